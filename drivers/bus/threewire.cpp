// Three-wire EEPROMs. Writes are enabled before each word and the EEPROM's own
// ready status ends the write, so a write the part ignored is never reported as done.
#include "drivers/bus/threewire.h"
#include "core/timer.h"

namespace tarn {

// The write cycle of these parts lasts up to about 10 ms; polls 100 us apart give it
// twice that.
constexpr unsigned int THREEWIRE_READY_POLLS = 200;
constexpr unsigned long THREEWIRE_READY_UDELAY = 100;

int threewire_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	spi_device* device = nvs_to_spi(nvs);
	spi_bus* bus = device->bus;
	return bus->rw(bus, device, THREEWIRE_READ, int(address), nullptr, data, len);
}

// After a programming instruction the EEPROM shows its status on the data line once
// it is selected again: low while busy, high when ready. Leading zeros are not a start
// bit, so a transaction of a zero command only reads that status.
static int threewire_wait_ready(spi_device* device) {
	spi_bus* bus = device->bus;
	for (unsigned int i = 0; i < THREEWIRE_READY_POLLS; i++) {
		uint8_t status = 0;
		int rc = bus->rw(bus, device, 0, SPI_NO_ADDRESS, nullptr, &status, sizeof(status));
		if (rc != 0)
			return rc;
		if (status)
			return 0;
		udelay(THREEWIRE_READY_UDELAY);
	}
	return THREEWIRE_ETIMEDOUT;
}

int threewire_write(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	spi_device* device = nvs_to_spi(nvs);
	spi_bus* bus = device->bus;
	int rc;

	// The enable pattern is an address of all ones of the EEPROM's own length, which
	// must be known first: a missing address phase would leave writes disabled.
	if (!device->address_len) {
		rc = threewire_detect_address_len(device);
		if (rc != 0)
			return rc;
	}
	int ewen = int((1u << device->address_len) - 1);
	rc = bus->rw(bus, device, THREEWIRE_EWEN, ewen, nullptr, nullptr, 0);
	if (rc != 0)
		return rc;
	rc = bus->rw(bus, device, THREEWIRE_WRITE, int(address), data, nullptr, len);
	if (rc != 0)
		return rc;
	return threewire_wait_ready(device);
}

int threewire_detect_address_len(spi_device* device) {
	uint8_t discard[2];
	size_t len = size_t(1) << device->nvs.word_len_log2;
	device->address_len = 0;
	return threewire_read(&device->nvs, 0, discard, len <= sizeof(discard) ? len : sizeof(discard));
}

} // namespace tarn
