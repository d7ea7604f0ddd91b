/*
 * Cuts a byte stream arriving in pieces of any length into 64-byte blocks, holding back an
 * incomplete one until more data comes. Finishing feeds the padding through the same path, so the
 * last block is compressed like the others.
 */
#include "crypto/md_block.h"
#include "crypto/bytes.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

void md_update(md_buffer* buf, void* state, md_compress_fn compress, const void* data, size_t len) {
	auto* p = static_cast<const uint8_t*>(data);
	size_t used = buf->count % MD_BLOCK_SIZE;
	buf->count += len;
	if (used) {
		size_t n = MD_BLOCK_SIZE - used;
		if (len < n) {
			memcpy(buf->block + used, p, len);
			return;
		}
		memcpy(buf->block + used, p, n);
		compress(state, buf->block, 1);
		p += n;
		len -= n;
	}
	// Whole blocks straight from the caller's data.
	if (len >= MD_BLOCK_SIZE) {
		compress(state, p, len / MD_BLOCK_SIZE);
		p += len - len % MD_BLOCK_SIZE;
		len %= MD_BLOCK_SIZE;
	}
	memcpy(buf->block, p, len);
}

void md_pad(md_buffer* buf, void* state, md_compress_fn compress, bool big_endian_length) {
	// Taken first, because feeding the padding raises the count.
	uint64_t bits = buf->count * 8;
	uint8_t pad[MD_BLOCK_SIZE + 8] = {0x80};
	size_t used = buf->count % MD_BLOCK_SIZE;
	// With 10 bytes held this is 46; with 60 held it is 60, which spills into another block to
	// leave room for the length.
	size_t padlen = (used < 56 ? 56 : 56 + MD_BLOCK_SIZE) - used;
	uint8_t len_bytes[8];
	if (big_endian_length)
		put_be64(len_bytes, bits);
	else
		put_le64(len_bytes, bits);
	md_update(buf, state, compress, pad, padlen);
	md_update(buf, state, compress, len_bytes, 8);
}

} // namespace tarn
