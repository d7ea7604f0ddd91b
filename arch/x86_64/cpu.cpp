// CPUID, model-specific registers and hypercall pages with the processor's instructions.
#include "core/cpuid.h"

namespace tarn {

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
	__asm__ volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(leaf), "2"(subleaf));
}

uint64_t read_msr(uint32_t msr) {
	uint32_t lo, hi;
	__asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return (uint64_t(hi) << 32) | lo;
}

void write_msr(uint32_t msr, uint64_t value) {
	__asm__ volatile("wrmsr"
			 :
			 : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
			 : "memory");
}

// The page's code follows neither of the compiler's conventions: the arguments are
// placed by hand and every register a hypervisor may change is given up.
uint64_t hypercall(hypercall_abi abi, const void* entry, uint64_t a1, uint64_t a2, uint64_t a3) {
	uint64_t rax = reinterpret_cast<uintptr_t>(entry);
	if (abi == hypercall_abi::xen) {
		register uint64_t rdi __asm__("rdi") = a1;
		register uint64_t rsi __asm__("rsi") = a2;
		register uint64_t rdx __asm__("rdx") = a3;
		__asm__ volatile("call *%%rax"
				 : "+a"(rax), "+r"(rdi), "+r"(rsi), "+r"(rdx)
				 :
				 : "rcx", "r8", "r9", "r10", "r11", "memory", "cc");
		return rax;
	}
	register uint64_t rcx __asm__("rcx") = a1;
	register uint64_t rdx __asm__("rdx") = a2;
	register uint64_t r8 __asm__("r8") = a3;
	__asm__ volatile("call *%%rax"
			 : "+a"(rax), "+r"(rcx), "+r"(rdx), "+r"(r8)
			 :
			 : "rdi", "rsi", "r9", "r10", "r11", "memory", "cc");
	return rax;
}

} // namespace tarn
