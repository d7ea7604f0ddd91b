#pragma once
// The host build's side of the processor seam (core/cpuid.h): a hypervisor a test
// programs. It answers the CPUID leaves the test gives it, owns the model-specific
// registers the test creates, installs its hypercall page where the guest writes the
// page's address, and hands each hypercall that lands in that page to the test.
//
// While one exists the host processor's own hypervisor leaves are hidden behind it;
// without one, CPUID is the host processor's and every MSR access or hypercall faults.
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>
#include "core/cpuid.h"

namespace tarn::test {

// MSR accesses and hypercalls a processor would fault on. Tests expect this to stay 0.
extern unsigned hypervisor_faults;

struct scripted_hypervisor {
	struct cpuid_regs {
		uint32_t eax, ebx, ecx, edx;
	};
	struct call {
		hypercall_abi abi;
		uint64_t offset; // into the hypercall page
		uint64_t a1, a2, a3;
	};

	// Leaf 1 ECX bit 31: the processor runs under a hypervisor.
	bool hypervisor_bit = true;
	// The register whose write installs the hypercall page at the written address (bits
	// 12 and up), `page_len` bytes long. With `page_enable_bit` (Hyper-V's form) bit 0
	// of the value enables the page and a write without it removes the page.
	uint32_t page_msr = 0;
	bool page_enable_bit = false;
	size_t page_len = 4096;
	// What a hypercall returns in rax; 0 when unset.
	std::function<uint64_t(const call&)> on_hypercall;
	// Side effects of an MSR write, after the value is stored.
	std::function<void(uint32_t msr, uint64_t value)> on_msr_write;
	// What an MSR read returns, given the stored value (a counter that moves on its own).
	std::function<uint64_t(uint32_t msr, uint64_t value)> on_msr_read;

	std::vector<call> calls;
	std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
	uint64_t page = 0; // the installed hypercall page's address; 0 for none

	scripted_hypervisor();
	~scripted_hypervisor();
	scripted_hypervisor(const scripted_hypervisor&) = delete;
	scripted_hypervisor& operator=(const scripted_hypervisor&) = delete;

	void set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs regs) { leaves[{leaf, subleaf}] = regs; }
	// Twelve bytes of vendor text in EBX, ECX, EDX, with `max_leaf` in EAX.
	void set_signature(uint32_t leaf, const char (&text)[13], uint32_t max_leaf);
	// Creates the register with its value.
	void set_msr(uint32_t msr, uint64_t value) { msrs[msr] = value; }
	bool has_msr(uint32_t msr) const { return msrs.count(msr) != 0; }
	uint64_t msr(uint32_t msr) const { return msrs.at(msr); }

	static scripted_hypervisor* current;
	std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> leaves;
	std::map<uint32_t, uint64_t> msrs;
};

} // namespace tarn::test
