#pragma once
// The block buffering shared by MD5, SHA-1 and SHA-256: a byte count and one 64-byte
// block, compressed into the algorithm's state whenever it fills.
#include "support/types.h"

namespace tarn {

constexpr size_t MD_BLOCK_SIZE = 64;

// Four-byte alignment keeps the contexts at their published sizes (SHA-1: 92 bytes).
struct __attribute__((packed, aligned(4))) md_buffer {
	uint64_t count; // bytes fed so far
	uint8_t block[MD_BLOCK_SIZE];
};

// Compresses `nblocks` consecutive 64-byte blocks into `state`.
using md_compress_fn = void (*)(void* state, const uint8_t* blocks, size_t nblocks);

void md_update(md_buffer* buf, void* state, md_compress_fn compress, const void* data, size_t len);
// Appends 0x80, zeros to 56 mod 64 and the bit length (big- or little-endian).
void md_pad(md_buffer* buf, void* state, md_compress_fn compress, bool big_endian_length);

} // namespace tarn
