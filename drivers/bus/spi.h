#pragma once
// SPI buses and the memories on them. A bus is either a controller's own transaction
// engine or the bit-bashed master here; SPI memories with the common command set and
// three-wire EEPROMs (threewire.h) are reached through an spi_device's nvs_device.
#include "core/errno.h"
#include "drivers/bus/bitbash.h"
#include "drivers/bus/nvs.h"
#include "support/utility.h"

namespace tarn {

struct spi_device;

// Bus mode bits.
constexpr uint32_t SPI_MODE_CPHA = 0x01;  // clock phase
constexpr uint32_t SPI_MODE_CPOL = 0x02;  // clock polarity: the idle clock level
constexpr uint32_t SPI_MODE_SSPOL = 0x10; // slave select is active high
constexpr uint32_t SPI_MODE_0 = 0;
constexpr uint32_t SPI_MODE_1 = SPI_MODE_CPHA;
constexpr uint32_t SPI_MODE_2 = SPI_MODE_CPOL;
constexpr uint32_t SPI_MODE_3 = SPI_MODE_CPOL | SPI_MODE_CPHA;

// The address of a transaction without an address phase.
constexpr int SPI_NO_ADDRESS = -1;

struct spi_bus {
	uint32_t mode;
	// One transaction: `command`, the address (none for SPI_NO_ADDRESS), then `len`
	// bytes out of `data_out` and/or into `data_in` (either may be absent).
	int (*rw)(spi_bus* bus, spi_device* device, unsigned int command, int address, const void* data_out,
		  void* data_in, size_t len);
};

// Lines of the bit-bashed master.
constexpr unsigned int SPI_BIT_SCLK = 0;
constexpr unsigned int SPI_BIT_MOSI = 1;
constexpr unsigned int SPI_BIT_MISO = 2;
constexpr unsigned int SPI_BIT_SS0 = 3;
constexpr unsigned int SPI_BIT_SS(unsigned int slave) { return SPI_BIT_SS0 + slave; }

// Bit order of the data phase; command and address always go most significant first.
constexpr uint32_t SPI_BIT_BIG_ENDIAN = 0;
constexpr uint32_t SPI_BIT_LITTLE_ENDIAN = 1;

struct spi_bit_basher {
	spi_bus bus;
	bit_basher basher;
	uint32_t endianness;
};

struct spi_device {
	nvs_device nvs; // word_len_log2: bytes per word; addresses are in words
	spi_bus* bus;
	unsigned int slave;
	unsigned int command_len; // bits
	unsigned int address_len; // bits; 0: the next transaction measures it
	int munge_address;        // address bit 8 goes in command bit 3 (4-kbit EEPROMs)
};

inline spi_device* nvs_to_spi(nvs_device* nvs) { return container_of(nvs, spi_device, nvs); }

// Installs the bit-bashed transaction; the driver sets mode, endianness and the
// basher's operations.
void init_spi_bit_basher(spi_bit_basher* spibit);

// SPI memories with the common command set.
constexpr unsigned int SPI_WRSR = 0x01;
constexpr unsigned int SPI_WRITE = 0x02;
constexpr unsigned int SPI_READ = 0x03;
constexpr unsigned int SPI_WRDI = 0x04;
constexpr unsigned int SPI_RDSR = 0x05;
constexpr unsigned int SPI_WREN = 0x06;
constexpr unsigned int SPI_MUNGE_ADDRESS_BIT8 = 0x08; // command bit carrying address bit 8
constexpr uint8_t SPI_STATUS_NRDY = 0x01;             // write in progress

int spi_nvs_read(nvs_device* nvs, unsigned int address, void* data, size_t len);
int spi_nvs_write(nvs_device* nvs, unsigned int address, const void* data, size_t len);

constexpr unsigned SPI_OBJECT = error_object(driver_object::spi);
constexpr int SPI_ETIMEDOUT = make_error(ETIMEDOUT, SPI_OBJECT);
// No device answered while the address length was measured.
constexpr int SPI_ENODEV = make_error(ENODEV, SPI_OBJECT);
static_assert(SPI_ETIMEDOUT == -0x4c114092);

} // namespace tarn
