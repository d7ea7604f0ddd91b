// The processor seam answered by a scripted hypervisor (see scripted_hypervisor.h).
#include "tests/platform/scripted_hypervisor.h"
#include <cpuid.h>
#include <cstring>

namespace tarn::test {

// Answers CPUID, MSR accesses and hypercalls from the scripted_hypervisor that `current` points
// at, the one constructed last. A CPUID leaf comes from the script if set there and otherwise from
// the host processor or, in the hypervisor range, as zeros. An MSR must have been created by the
// test, and a hypercall must enter the page that a write to page_msr installed. An MSR access or
// hypercall that fails its check adds to hypervisor_faults and carries on instead of trapping.
unsigned hypervisor_faults;
scripted_hypervisor* scripted_hypervisor::current;

constexpr uint32_t CPUID_HYPERVISOR_FIRST = 0x40000000;
constexpr uint32_t CPUID_HYPERVISOR_LAST = 0x4fffffff;
constexpr uint32_t CPUID_ECX_HYPERVISOR = 1u << 31;
constexpr uint64_t PAGE_ENABLE = 1;
constexpr uint64_t PAGE_ADDRESS_MASK = ~uint64_t(0xfff);
// What a hypervisor's page holds before its code: a return, so a stray call comes back.
constexpr uint8_t PAGE_FILL = 0xc3;

scripted_hypervisor::scripted_hypervisor() { current = this; }
// Clears `current` only if it is still this object, so destroying an older one leaves a newer one
// in place.
scripted_hypervisor::~scripted_hypervisor() {
	if (current == this)
		current = nullptr;
}

void scripted_hypervisor::set_signature(uint32_t leaf, const char (&text)[13], uint32_t max_leaf) {
	cpuid_regs regs{max_leaf, 0, 0, 0};
	// The array of 13 is twelve characters and the terminating NUL, which is not copied.
	memcpy(&regs.ebx, text, 4);
	memcpy(&regs.ecx, text + 4, 4);
	memcpy(&regs.edx, text + 8, 4);
	set_cpuid(leaf, 0, regs);
}

// The hypervisor writes its page itself: the guest's memory must hold all of it.
static void install_page(scripted_hypervisor* hv, uint64_t value) {
	// Cleared first, so a write that disables the page leaves none and later hypercalls fault.
	hv->page = 0;
	if (hv->page_enable_bit && !(value & PAGE_ENABLE))
		return;
	// A value of 0x5001 gives the page 0x5000. The address is used as a host pointer, so page_len
	// bytes there must be writable.
	hv->page = value & PAGE_ADDRESS_MASK;
	memset(reinterpret_cast<void*>(static_cast<uintptr_t>(hv->page)), PAGE_FILL, hv->page_len);
}

} // namespace tarn::test

namespace tarn {
using test::scripted_hypervisor;

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
	scripted_hypervisor* hv = scripted_hypervisor::current;
	scripted_hypervisor::cpuid_regs regs{};
	bool hidden = leaf >= test::CPUID_HYPERVISOR_FIRST && leaf <= test::CPUID_HYPERVISOR_LAST;
	const scripted_hypervisor::cpuid_regs* scripted = nullptr;
	if (hv) {
		auto it = hv->leaves.find({leaf, subleaf});
		scripted = it != hv->leaves.end() ? &it->second : nullptr;
	}
	if (scripted)
		regs = *scripted;
	else if (!hv || !hidden)
		__cpuid_count(leaf, subleaf, regs.eax, regs.ebx, regs.ecx, regs.edx);
	// Runs after the lookup, so hypervisor_bit decides bit 31 even when the test scripted this
	// leaf itself.
	if (hv && leaf == CPUID_FEATURES)
		regs.ecx = (regs.ecx & ~test::CPUID_ECX_HYPERVISOR) |
			   (hv->hypervisor_bit ? test::CPUID_ECX_HYPERVISOR : 0);
	*eax = regs.eax;
	*ebx = regs.ebx;
	*ecx = regs.ecx;
	*edx = regs.edx;
}

uint64_t read_msr(uint32_t msr) {
	scripted_hypervisor* hv = scripted_hypervisor::current;
	if (!hv || !hv->has_msr(msr)) {
		test::hypervisor_faults++;
		return 0;
	}
	return hv->on_msr_read ? hv->on_msr_read(msr, hv->msr(msr)) : hv->msr(msr);
}

void write_msr(uint32_t msr, uint64_t value) {
	scripted_hypervisor* hv = scripted_hypervisor::current;
	if (!hv || !hv->has_msr(msr)) {
		test::hypervisor_faults++;
		return;
	}
	// Stored and logged before the page and the hook are handled, so on_msr_write already sees the
	// new state.
	hv->msrs[msr] = value;
	hv->msr_writes.emplace_back(msr, value);
	if (hv->page_msr && msr == hv->page_msr)
		test::install_page(hv, value);
	if (hv->on_msr_write)
		hv->on_msr_write(msr, value);
}

uint64_t hypercall(hypercall_abi abi, const void* entry, uint64_t a1, uint64_t a2, uint64_t a3) {
	scripted_hypervisor* hv = scripted_hypervisor::current;
	uint64_t at = reinterpret_cast<uintptr_t>(entry);
	// Outside the installed page there is no hypervisor code to call.
	if (!hv || !hv->page || at < hv->page || at - hv->page >= hv->page_len) {
		test::hypervisor_faults++;
		return ~uint64_t(0);
	}
	scripted_hypervisor::call c{abi, at - hv->page, a1, a2, a3};
	hv->calls.push_back(c);
	return hv->on_hypercall ? hv->on_hypercall(c) : 0;
}

} // namespace tarn
