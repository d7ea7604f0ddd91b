#pragma once
// Non-volatile storage on a NIC (EEPROM, flash, VPD): word-addressed, optionally cut
// into blocks that one device operation may not cross.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

struct nvs_device {
	uint32_t word_len_log2; // bytes per word as a power of two (0: byte-addressed)
	uint32_t size;          // in words
	uint32_t block_size;    // in words, a power of two; 0: unblocked
	int (*read)(nvs_device* nvs, unsigned int address, void* data, size_t len);
	int (*write)(nvs_device* nvs, unsigned int address, const void* data, size_t len);
};

constexpr unsigned NVS_OBJECT = error_object(driver_object::nvs);
constexpr int NVS_EIO = make_error(EIO, NVS_OBJECT);
constexpr int NVS_ENOMEM = make_error(ENOMEM, NVS_OBJECT);

// Both split the transfer at block boundaries; a write is read back and compared.
int nvs_read(nvs_device* nvs, unsigned int address, void* data, size_t len);
int nvs_write(nvs_device* nvs, unsigned int address, const void* data, size_t len);

} // namespace tarn
