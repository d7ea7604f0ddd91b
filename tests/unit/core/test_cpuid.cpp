// The processor seam as a hypervisor's drivers use it: CPUID leaves, model-specific
// registers and hypercall pages, answered by a scripted hypervisor.
#include <gtest/gtest.h>
#include "tests/platform/scripted_hypervisor.h"
#include "core/cpuid.h"
#include "core/malloc.h"
#include "drivers/io.h"

using namespace tarn;
using namespace tarn::test;

namespace {

struct cpu_seam : ::testing::Test {
	scripted_hypervisor hv;
	unsigned faults_before = hypervisor_faults;
	unsigned faults() { return hypervisor_faults - faults_before; }
	void TearDown() override { hypervisor_faults = faults_before; }
};

uint32_t ebx_of(uint32_t leaf) {
	uint32_t eax, ebx, ecx, edx;
	cpuid(leaf, 0, &eax, &ebx, &ecx, &edx);
	return ebx;
}

TEST_F(cpu_seam, leaves_are_scripted_and_the_hosts_hypervisor_is_hidden) {
	hv.set_signature(0x40000100, "XenVMMXenVMM", 0x40000105);
	EXPECT_EQ(ebx_of(0x40000100), 0x566e6558u); // "XenV"
	EXPECT_EQ(ebx_of(0x40000000), 0u) << "whatever runs this test is not seen";

	uint32_t eax, ebx, ecx, edx;
	cpuid(CPUID_FEATURES, 0, &eax, &ebx, &ecx, &edx);
	EXPECT_TRUE(ecx & (1u << 31));
	hv.hypervisor_bit = false;
	cpuid(CPUID_FEATURES, 0, &eax, &ebx, &ecx, &edx);
	EXPECT_FALSE(ecx & (1u << 31));
	EXPECT_NE(edx, 0u) << "the other feature bits stay the processor's";
}

TEST_F(cpu_seam, only_registers_the_hypervisor_has_answer) {
	hv.set_msr(0x40000000, 0);
	write_msr(0x40000000, 0x8000'0000'0000'0000);
	EXPECT_EQ(read_msr(0x40000000), 0x8000'0000'0000'0000u);
	EXPECT_EQ(faults(), 0u);
	EXPECT_EQ(read_msr(0x40000001), 0u);
	write_msr(0x40000001, 1);
	EXPECT_EQ(faults(), 2u);
	EXPECT_FALSE(hv.has_msr(0x40000001));
}

// Hyper-V's form: the page exists while bit 0 of its register is set; calls elsewhere fault.
TEST_F(cpu_seam, hypercalls_land_only_in_the_installed_page) {
	hv.page_msr = 0x40000001;
	hv.page_enable_bit = true;
	hv.set_msr(hv.page_msr, 0);
	hv.on_hypercall = [](const scripted_hypervisor::call& c) { return c.a1 + 1; };
	void* page = alloc_memblock(4096, 4096, 0);
	ASSERT_NE(page, nullptr);
	auto* code = static_cast<uint8_t*>(page);

	EXPECT_EQ(hypercall(hypercall_abi::hyperv, page, 0x5c, 0, 0), ~uint64_t(0)) << "no page yet";
	write_msr(hv.page_msr, virt_to_bus(page) | 1);
	EXPECT_EQ(hv.page, virt_to_bus(page));
	EXPECT_EQ(code[4095], 0xc3) << "the hypervisor wrote the whole page";
	EXPECT_EQ(hypercall(hypercall_abi::hyperv, page, 0x5c, 0x1000, 0), 0x5du);
	EXPECT_EQ(hypercall(hypercall_abi::xen, code + 32 * 17, 0, 0, 0), 1u);
	EXPECT_EQ(hypercall(hypercall_abi::xen, code + 4096, 0, 0, 0), ~uint64_t(0)) << "past the page";
	ASSERT_EQ(hv.calls.size(), 2u);
	EXPECT_EQ(hv.calls[0].abi, hypercall_abi::hyperv);
	EXPECT_EQ(hv.calls[0].a2, 0x1000u);
	EXPECT_EQ(hv.calls[1].offset, 32u * 17);

	write_msr(hv.page_msr, virt_to_bus(page));
	EXPECT_EQ(hv.page, 0u) << "bit 0 clear removes the page";
	EXPECT_EQ(hypercall(hypercall_abi::hyperv, page, 0x5c, 0, 0), ~uint64_t(0));
	EXPECT_EQ(faults(), 3u);
	free_memblock(page, 4096);
}

} // namespace
