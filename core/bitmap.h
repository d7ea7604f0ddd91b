#pragma once
// A growable set of bits that tracks its lowest unset bit (blocks received so far).
#include "support/types.h"

namespace tarn {

struct bitmap {
	uint64_t* blocks; // bit n is bit (n % 64) of blocks[n / 64]
	uint32_t length;
	uint32_t first_gap; // lowest unset bit; length when every bit is set
};

int bitmap_resize(bitmap* bm, uint32_t new_length);
int bitmap_test(const bitmap* bm, uint32_t bit);
void bitmap_set(bitmap* bm, uint32_t bit);
inline bool bitmap_full(const bitmap* bm) { return bm->first_gap >= bm->length; }
inline uint32_t bitmap_first_gap(const bitmap* bm) { return bm->first_gap; }
void bitmap_free(bitmap* bm);

} // namespace tarn
