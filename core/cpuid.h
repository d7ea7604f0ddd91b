#pragma once
// Processor identification (feature words of the standard and extended CPUID leaves),
// and the seam through which drivers of a hypervisor's devices reach it: CPUID leaves,
// model-specific registers and calls into a hypercall page.
//
// The efi build runs the processor's instructions (arch/x86_64/cpu.cpp); the host build
// answers from a hypervisor a test scripts (tests/platform/scripted_hypervisor.h).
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

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
uint64_t read_msr(uint32_t msr);
void write_msr(uint32_t msr, uint64_t value);

// How arguments reach the hypervisor: Xen takes them in rdi, rsi and rdx and is entered
// at 32 bytes per call number into its page; Hyper-V takes them in rcx, rdx and r8 and
// is entered at the start of its page.
enum class hypercall_abi : uint8_t { xen, hyperv };
// Calls the code at `entry` inside a hypercall page the hypervisor filled; rax comes back.
uint64_t hypercall(hypercall_abi abi, const void* entry, uint64_t a1, uint64_t a2, uint64_t a3);
// 0 when the CPUID instruction exists and the leaf lies within the range it reports.
int cpuid_supported(uint32_t leaf);
void x86_features(struct x86_features* features);

} // namespace tarn
