#pragma once
// Processor identification: feature words of the standard and extended CPUID leaves.
#include "support/types.h"

namespace tarn {

constexpr uint32_t CPUID_FEATURES = 0x00000001;
constexpr uint32_t CPUID_EXTENDED = 0x80000000;
constexpr uint32_t CPUID_AMD_FEATURES = 0x80000001;

// Zero where the leaf that supplies them is absent.
struct x86_features {
	uint32_t intel_ecx, intel_edx; // leaf 1
	uint32_t amd_ecx, amd_edx;     // leaf 0x80000001
};

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
	   uint32_t* edx);
// 0 when the CPUID instruction exists and the leaf lies within the range it reports.
int cpuid_supported(uint32_t leaf);
void x86_features(struct x86_features* features);

} // namespace tarn
