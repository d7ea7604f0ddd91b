#pragma once
// The time-stamp counter, read directly: a cheap, fast-moving value.
#include "support/types.h"

namespace tarn {

inline uint64_t efi_rdtsc() {
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (static_cast<uint64_t>(hi) << 32) | lo;
}

} // namespace tarn
