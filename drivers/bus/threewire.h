#pragma once
// Three-wire (93Cx6-type) serial EEPROMs on an SPI bus: a start bit and two opcode bits,
// the word address, then the data. Drivers install threewire_read and threewire_write
// as their spi_device's nvs operations, with command_len THREEWIRE_CMD_LEN.
#include "drivers/bus/spi.h"

namespace tarn {

constexpr unsigned int THREEWIRE_CMD_LEN = 3;
constexpr unsigned int THREEWIRE_READ = 0x6;  // start bit, opcode 10
constexpr unsigned int THREEWIRE_WRITE = 0x5; // start bit, opcode 01
constexpr unsigned int THREEWIRE_EWEN = 0x4;  // start bit, opcode 00, address of all ones

int threewire_read(nvs_device* nvs, unsigned int address, void* data, size_t len);
int threewire_write(nvs_device* nvs, unsigned int address, const void* data, size_t len);
// Measures the address length (one word read at address 0, data dropped).
int threewire_detect_address_len(spi_device* device);

constexpr unsigned THREEWIRE_OBJECT = error_object(driver_object::threewire);
// The EEPROM never reported the end of its write cycle.
constexpr int THREEWIRE_ETIMEDOUT = make_error(ETIMEDOUT, THREEWIRE_OBJECT);

} // namespace tarn
