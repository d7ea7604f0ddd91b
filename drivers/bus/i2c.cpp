// The bit-bashed I2C master: SCL line 0, SDA line 1, every line change followed by
// 5 us (a bus clock of about 50 kHz).
#include "drivers/bus/i2c.h"
#include "core/timer.h"
#include "support/utility.h"

namespace tarn {

constexpr unsigned long I2C_UDELAY = 5;
constexpr unsigned int I2C_RESET_MAX_CYCLES = 32;
constexpr unsigned int I2C_WRITE = 0;
constexpr unsigned int I2C_READ = 1;
// A serial EEPROM programs what it received at the stop and does not acknowledge its
// address until done (about 5-10 ms); each poll is some 200 us.
constexpr unsigned int I2C_WRITE_CYCLE_POLLS = 100;
constexpr unsigned long I2C_WRITE_CYCLE_UDELAY = 100;

static bit_basher* i2c_to_basher(i2c_interface* i2c) { return &container_of(i2c, i2c_bit_basher, i2c)->basher; }

static void i2c_bit_set_scl(bit_basher* basher, int state) {
	write_bit(basher, I2C_BIT_SCL, state);
	udelay(I2C_UDELAY);
}

static void i2c_bit_set_sda(bit_basher* basher, int state) {
	write_bit(basher, I2C_BIT_SDA, state);
	udelay(I2C_UDELAY);
}

static void i2c_bit_start(bit_basher* basher) {
	i2c_bit_set_scl(basher, 1);
	i2c_bit_set_sda(basher, 0);
	i2c_bit_set_scl(basher, 0);
	i2c_bit_set_sda(basher, 1);
}

static void i2c_bit_stop(bit_basher* basher) {
	i2c_bit_set_sda(basher, 0);
	i2c_bit_set_scl(basher, 1);
	i2c_bit_set_sda(basher, 1);
}

static void i2c_bit_send_bit(bit_basher* basher, int bit) {
	i2c_bit_set_sda(basher, bit);
	i2c_bit_set_scl(basher, 1);
	i2c_bit_set_scl(basher, 0);
	i2c_bit_set_sda(basher, 1);
}

static int i2c_bit_receive_bit(bit_basher* basher) {
	i2c_bit_set_scl(basher, 1);
	int bit = read_bit(basher, I2C_BIT_SDA);
	i2c_bit_set_scl(basher, 0);
	return bit;
}

static int i2c_bit_send_byte(bit_basher* basher, uint8_t byte) {
	for (int i = 7; i >= 0; i--)
		i2c_bit_send_bit(basher, (byte >> i) & 1);
	return i2c_bit_receive_bit(basher) ? I2C_EIO : 0;
}

static uint8_t i2c_bit_receive_byte(bit_basher* basher) {
	uint8_t byte = 0;
	for (int i = 0; i < 8; i++)
		byte = uint8_t((byte << 1) | (i2c_bit_receive_bit(basher) & 1));
	return byte;
}

// `len` bytes of `value`, most significant first.
static int i2c_bit_send_bytes(bit_basher* basher, uint32_t value, unsigned int len) {
	while (len--) {
		int rc = i2c_bit_send_byte(basher, len < 4 ? uint8_t(value >> (8 * len)) : 0);
		if (rc != 0)
			return rc;
	}
	return 0;
}

// A start condition and the device address for `offset`, with the direction bit.
static int i2c_bit_select(bit_basher* basher, const i2c_device* device, unsigned int offset, unsigned int direction) {
	unsigned int shift = 8 * device->word_addr_len;
	unsigned int high = shift < 32 ? offset >> shift : 0;
	i2c_bit_start(basher);
	return i2c_bit_send_bytes(basher, ((device->dev_addr | high) << 1) | direction, device->dev_addr_len);
}

// Start, device address and word address of `offset`.
static int i2c_bit_address(bit_basher* basher, const i2c_device* device, unsigned int offset) {
	int rc = i2c_bit_select(basher, device, offset, I2C_WRITE);
	if (rc == 0)
		rc = i2c_bit_send_bytes(basher, offset, device->word_addr_len);
	return rc;
}

// After the stop that committed a byte: the device answers its address again once
// its write cycle is over.
static int i2c_bit_wait_write_cycle(bit_basher* basher, const i2c_device* device, unsigned int offset) {
	for (unsigned int i = 0; i < I2C_WRITE_CYCLE_POLLS; i++) {
		int rc = i2c_bit_select(basher, device, offset, I2C_WRITE);
		i2c_bit_stop(basher);
		if (rc == 0)
			return 0;
		udelay(I2C_WRITE_CYCLE_UDELAY);
	}
	return I2C_ETIMEDOUT_WRITE;
}

static int i2c_bit_read(i2c_interface* i2c, i2c_device* device, unsigned int offset, uint8_t* data, unsigned int len) {
	bit_basher* basher = i2c_to_basher(i2c);
	int rc;
	open_bit(basher);
	for (unsigned int i = 0;; i++) {
		rc = i2c_bit_select(basher, device, offset + i, I2C_WRITE);
		if (rc != 0 || i == len)
			break;
		rc = i2c_bit_send_bytes(basher, offset + i, device->word_addr_len);
		if (rc == 0)
			rc = i2c_bit_select(basher, device, offset + i, I2C_READ);
		if (rc != 0)
			break;
		data[i] = i2c_bit_receive_byte(basher);
		i2c_bit_send_bit(basher, 1); // not acknowledged: the last byte wanted
	}
	i2c_bit_stop(basher);
	close_bit(basher);
	return rc;
}

// Each byte is its own write, committed by a stop, and the next waits for the write
// cycle to end.
static int i2c_bit_write(i2c_interface* i2c, i2c_device* device, unsigned int offset, const uint8_t* data,
			 unsigned int len) {
	bit_basher* basher = i2c_to_basher(i2c);
	int rc = 0;
	bool stopped = false;
	open_bit(basher);
	if (!len)
		rc = i2c_bit_select(basher, device, offset, I2C_WRITE);
	for (unsigned int i = 0; i < len; i++) {
		stopped = false;
		rc = i2c_bit_address(basher, device, offset + i);
		if (rc == 0)
			rc = i2c_bit_send_byte(basher, data[i]);
		if (rc != 0)
			break;
		i2c_bit_stop(basher);
		rc = i2c_bit_wait_write_cycle(basher, device, offset + i);
		stopped = true;
		if (rc != 0)
			break;
	}
	// A second stop on an idle bus would be a start condition.
	if (!stopped)
		i2c_bit_stop(basher);
	close_bit(basher);
	return rc;
}

int init_i2c_bit_basher(i2c_bit_basher* i2cbit, const bit_basher_operations* op) {
	bit_basher* basher = &i2cbit->basher;
	i2cbit->i2c.read = i2c_bit_read;
	i2cbit->i2c.write = i2c_bit_write;
	basher->op = op;

	open_bit(basher);
	i2c_bit_set_scl(basher, 0);
	i2c_bit_set_sda(basher, 1);
	// A device interrupted mid-byte holds SDA low until clocked past it.
	for (unsigned int i = 0; i < I2C_RESET_MAX_CYCLES; i++) {
		i2c_bit_set_scl(basher, 1);
		if (read_bit(basher, I2C_BIT_SDA)) {
			i2c_bit_start(basher);
			i2c_bit_stop(basher);
			close_bit(basher);
			return 0;
		}
		i2c_bit_set_scl(basher, 0);
	}
	close_bit(basher);
	return I2C_ETIMEDOUT;
}

// ---- EEPROM as non-volatile storage ---------------------------------------------------

static i2c_nvs_device* nvs_to_i2c(nvs_device* nvs) { return container_of(nvs, i2c_nvs_device, nvs); }

static int i2c_nvs_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	i2c_nvs_device* eeprom = nvs_to_i2c(nvs);
	return eeprom->i2c->read(eeprom->i2c, &eeprom->device, address, static_cast<uint8_t*>(data), unsigned(len));
}

static int i2c_nvs_write(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	i2c_nvs_device* eeprom = nvs_to_i2c(nvs);
	return eeprom->i2c->write(eeprom->i2c, &eeprom->device, address, static_cast<const uint8_t*>(data),
				  unsigned(len));
}

void i2c_nvs_init(i2c_nvs_device* eeprom, i2c_interface* i2c, unsigned int size) {
	eeprom->nvs = nvs_device{
		.word_len_log2 = 0,
		.size = size,
		.block_size = 0,
		.read = i2c_nvs_read,
		.write = i2c_nvs_write,
	};
	eeprom->i2c = i2c;
}

} // namespace tarn
