// The bit-bashed SPI master and the common SPI memory commands.
#include "drivers/bus/spi.h"
#include "core/timer.h"
#include "support/utility.h"

namespace tarn {

// Half a clock period.
constexpr unsigned long SPI_BIT_UDELAY = 1;
// Three-wire EEPROMs have at most 16 address bits; a line that never answers with the
// dummy zero bit (nothing there, the line floats high) ends the measurement.
constexpr unsigned int SPI_BIT_MAX_ADDRESS_LEN = 16;
// Polls of the write-in-progress bit after a write, 20 us apart.
constexpr unsigned int SPI_WRITE_POLLS = 50;
constexpr unsigned long SPI_WRITE_POLL_UDELAY = 20;

static spi_bit_basher* spi_to_bit(spi_bus* bus) { return container_of(bus, spi_bit_basher, bus); }

static void spi_bit_set_slave_select(spi_bit_basher* spibit, unsigned int slave, bool selected) {
	uint32_t state = selected ? 0 : SPI_MODE_SSPOL;
	udelay(SPI_BIT_UDELAY);
	write_bit(&spibit->basher, SPI_BIT_SS(slave), (spibit->bus.mode & SPI_MODE_SSPOL) ^ state);
	udelay(SPI_BIT_UDELAY);
}

// One bit: MOSI is driven while the clock sits at its idle level and MISO is sampled
// after the leading edge. That meets slaves of either phase: phase 0 latches on the
// leading edge and changes on the trailing one, phase 1 changes on the leading edge and
// latches on the trailing one. Returns the sampled level, 0 or 1.
static int spi_bit_clock(spi_bit_basher* spibit, int out) {
	bit_basher* basher = &spibit->basher;
	unsigned long idle = spibit->bus.mode & SPI_MODE_CPOL;
	write_bit(basher, SPI_BIT_MOSI, out);
	udelay(SPI_BIT_UDELAY);
	write_bit(basher, SPI_BIT_SCLK, !idle);
	int in = read_bit(basher, SPI_BIT_MISO) & 1;
	udelay(SPI_BIT_UDELAY);
	write_bit(basher, SPI_BIT_SCLK, idle);
	return in;
}

// Command and address: `len` bits of `value`, most significant first.
static void spi_bit_shift_number(spi_bit_basher* spibit, uint32_t value, unsigned int len) {
	while (len--)
		spi_bit_clock(spibit, len < 32 ? int((value >> len) & 1) : 0);
}

// The data phase, word by word in address order. Most significant first takes each
// word's bits from its top (a word is stored least significant byte first), so a
// transfer of several words keeps them in order.
static void spi_bit_shift_data(spi_bit_basher* spibit, const uint8_t* out, uint8_t* in, size_t len,
			       unsigned int word_len_log2) {
	size_t bits = len * 8;
	size_t word_bits = size_t(8) << word_len_log2;
	for (size_t i = 0; i < bits; i++) {
		size_t index = i;
		if (spibit->endianness == SPI_BIT_BIG_ENDIAN) {
			size_t base = i - i % word_bits;
			size_t width = support::min(word_bits, bits - base);
			index = base + width - 1 - i % word_bits;
		}
		uint8_t mask = uint8_t(1u << (index % 8));
		int bit = spi_bit_clock(spibit, out ? (out[index / 8] & mask) != 0 : 0);
		if (in)
			in[index / 8] = uint8_t(bit ? (in[index / 8] | mask) : (in[index / 8] & ~mask));
	}
}

// Shifts address bits until the device answers with its dummy zero bit; the count is
// its address length.
static int spi_bit_measure_address_len(spi_bit_basher* spibit, spi_device* device, int address) {
	for (unsigned int len = 1; len <= SPI_BIT_MAX_ADDRESS_LEN; len++) {
		if (spi_bit_clock(spibit, address & 1) == 0) {
			device->address_len = len;
			return 0;
		}
	}
	return SPI_ENODEV;
}

static int spi_bit_rw(spi_bus* bus, spi_device* device, unsigned int command, int address, const void* data_out,
		      void* data_in, size_t len) {
	spi_bit_basher* spibit = spi_to_bit(bus);
	int rc = 0;

	open_bit(&spibit->basher);
	spi_bit_set_slave_select(spibit, device->slave, false);
	write_bit(&spibit->basher, SPI_BIT_SCLK, bus->mode & SPI_MODE_CPOL);
	spi_bit_set_slave_select(spibit, device->slave, true);

	spi_bit_shift_number(spibit, command, device->command_len);
	if (address != SPI_NO_ADDRESS) {
		if (!device->address_len)
			rc = spi_bit_measure_address_len(spibit, device, address);
		else
			spi_bit_shift_number(spibit, uint32_t(address), device->address_len);
	}
	if (rc == 0)
		spi_bit_shift_data(spibit, static_cast<const uint8_t*>(data_out), static_cast<uint8_t*>(data_in), len,
				   device->nvs.word_len_log2);

	spi_bit_set_slave_select(spibit, device->slave, false);
	close_bit(&spibit->basher);
	return rc;
}

void init_spi_bit_basher(spi_bit_basher* spibit) { spibit->bus.rw = spi_bit_rw; }

// ---- SPI memories ---------------------------------------------------------------------

static unsigned int spi_command(const spi_device* device, unsigned int command, unsigned int address) {
	if (device->munge_address && (address & 0x100))
		command |= SPI_MUNGE_ADDRESS_BIT8;
	return command;
}

int spi_nvs_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	spi_device* device = nvs_to_spi(nvs);
	spi_bus* bus = device->bus;
	return bus->rw(bus, device, spi_command(device, SPI_READ, address), int(address), nullptr, data, len);
}

int spi_nvs_write(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	spi_device* device = nvs_to_spi(nvs);
	spi_bus* bus = device->bus;
	int rc = bus->rw(bus, device, SPI_WREN, SPI_NO_ADDRESS, nullptr, nullptr, 0);
	if (rc != 0)
		return rc;
	rc = bus->rw(bus, device, spi_command(device, SPI_WRITE, address), int(address), data, nullptr, len);
	if (rc != 0)
		return rc;
	for (unsigned int i = 0; i < SPI_WRITE_POLLS; i++) {
		udelay(SPI_WRITE_POLL_UDELAY);
		uint8_t status;
		rc = bus->rw(bus, device, SPI_RDSR, SPI_NO_ADDRESS, nullptr, &status, sizeof(status));
		if (rc != 0)
			return rc;
		if (!(status & SPI_STATUS_NRDY))
			return 0;
	}
	return SPI_ETIMEDOUT;
}

} // namespace tarn
