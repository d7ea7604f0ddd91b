#pragma once
// I2C: the operations every master offers, the master bit-bashed on two lines of a
// driver's basher, and a serial EEPROM on it as non-volatile storage.
#include "core/errno.h"
#include "drivers/bus/bitbash.h"
#include "drivers/bus/nvs.h"

namespace tarn {

// An addressed target. Offset bits beyond the word address go into the device address
// (small EEPROMs answer to several addresses, one per 256-byte block).
struct i2c_device {
	unsigned int dev_addr;
	unsigned int dev_addr_len;  // bytes of device address sent
	unsigned int word_addr_len; // bytes of word address sent
};

struct i2c_interface {
	int (*read)(i2c_interface* i2c, i2c_device* device, unsigned int offset, uint8_t* data, unsigned int len);
	// A write of length 0 only addresses the device: 0 when it acknowledged.
	int (*write)(i2c_interface* i2c, i2c_device* device, unsigned int offset, const uint8_t* data,
		     unsigned int len);
};

// Lines of the bit-bashed master.
constexpr unsigned int I2C_BIT_SCL = 0;
constexpr unsigned int I2C_BIT_SDA = 1;

struct i2c_bit_basher {
	i2c_interface i2c;
	bit_basher basher;
};

// Installs the bit-bashed operations and frees the bus from a device stuck mid-byte.
int init_i2c_bit_basher(i2c_bit_basher* i2cbit, const bit_basher_operations* op);

// A serial EEPROM as non-volatile storage (byte-addressed).
struct i2c_nvs_device {
	nvs_device nvs;
	i2c_interface* i2c;
	i2c_device device;
};
// `size` in bytes; the caller fills in `device`.
void i2c_nvs_init(i2c_nvs_device* eeprom, i2c_interface* i2c, unsigned int size);

constexpr unsigned I2C_OBJECT = error_object(driver_object::i2c);
constexpr int I2C_EIO = make_error(EIO, I2C_OBJECT);                      // not acknowledged
constexpr int I2C_ETIMEDOUT = make_error(ETIMEDOUT, I2C_OBJECT);          // data line held low
constexpr int I2C_ETIMEDOUT_WRITE = make_error(ETIMEDOUT, I2C_OBJECT, 1); // write cycle never ended

} // namespace tarn
