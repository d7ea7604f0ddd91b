// Non-volatile storage: block-bounded chunks for the device's own operations.
#include "drivers/bus/nvs.h"
#include "core/malloc.h"
#include "libc/string.h"

namespace tarn {

// Bytes of the next chunk at `address`: all that remains, or up to the block's end.
static size_t nvs_chunk(const nvs_device* nvs, unsigned int address, size_t len) {
	if (!nvs->block_size)
		return len;
	size_t to_end = size_t(nvs->block_size - (address & (nvs->block_size - 1))) << nvs->word_len_log2;
	return len < to_end ? len : to_end;
}

int nvs_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	auto* p = static_cast<uint8_t*>(data);
	while (len) {
		size_t chunk = nvs_chunk(nvs, address, len);
		int rc = nvs->read(nvs, address, p, chunk);
		if (rc != 0)
			return rc;
		p += chunk;
		len -= chunk;
		address += static_cast<unsigned int>(chunk >> nvs->word_len_log2);
	}
	return 0;
}

// Reads the chunk just written back and compares it.
static int nvs_verify(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	void* back = malloc(len);
	if (!back)
		return NVS_ENOMEM;
	int rc = nvs_read(nvs, address, back, len);
	if (rc == 0 && memcmp(back, data, len) != 0)
		rc = NVS_EIO;
	free(back);
	return rc;
}

int nvs_write(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	auto* p = static_cast<const uint8_t*>(data);
	while (len) {
		size_t chunk = nvs_chunk(nvs, address, len);
		int rc = nvs->write(nvs, address, p, chunk);
		if (rc == 0)
			rc = nvs_verify(nvs, address, p, chunk);
		if (rc != 0)
			return rc;
		p += chunk;
		len -= chunk;
		address += static_cast<unsigned int>(chunk >> nvs->word_len_log2);
	}
	return 0;
}

} // namespace tarn
