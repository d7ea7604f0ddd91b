#pragma once
// CRC-32 over the reflected IEEE 802.3 polynomial.
#include "support/types.h"

namespace tarn {

// Runs the CRC over `data` from `seed`, with no inversion at either end: the IEEE
// CRC-32 is ~crc32_le(0xffffffff, data, len).
uint32_t crc32_le(uint32_t seed, const void* data, size_t len);

} // namespace tarn
