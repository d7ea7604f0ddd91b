/*
 * Finds out which CPUID leaves may be asked for and collects the feature words from them;
 * cpuid_supported has to pass before a feature leaf is read.
 */
#include "core/cpuid.h"
#include "core/errno.h"

namespace tarn {

namespace {
constexpr unsigned CPUID_OBJECT = error_object(core_object::cpuid);
constexpr int ENOTSUP_NO_CPUID = make_error(ENOTSUP, CPUID_OBJECT);
constexpr int EINVAL_NO_RANGE = make_error(EINVAL, CPUID_OBJECT);
constexpr int ENOTTY_NO_LEAF = make_error(ENOTTY, CPUID_OBJECT);
static_assert(ENOTSUP_NO_CPUID == -0x3c912083 && EINVAL_NO_RANGE == -0x1c912082);
static_assert(ENOTTY_NO_LEAF == -0x3d912083);

constexpr uint64_t FLAGS_ID = 1u << 21;

// The instruction exists when the ID flag can be toggled. The stack pointer steps over
// the red zone first, since the host build's code may keep data there.
bool cpuid_instruction_exists() {
	uint64_t original, toggled;
	// Both outputs are written before the mask is read, hence the early-clobber marks. The
	// original flags are put back at the end.
	__asm__ volatile("addq $-128, %%rsp\n\t"
			 "pushfq\n\t"
			 "popq %0\n\t"
			 "movq %0, %1\n\t"
			 "xorq %2, %1\n\t"
			 "pushq %1\n\t"
			 "popfq\n\t"
			 "pushfq\n\t"
			 "popq %1\n\t"
			 "pushq %0\n\t"
			 "popfq\n\t"
			 "subq $-128, %%rsp"
			 : "=&r"(original), "=&r"(toggled)
			 : "r"(FLAGS_ID)
			 : "cc", "memory");
	return ((original ^ toggled) & FLAGS_ID) != 0;
}
} // namespace

int cpuid_supported(uint32_t leaf) {
	if (!cpuid_instruction_exists())
		return ENOTSUP_NO_CPUID;
	uint32_t max_leaf, ebx, ecx, edx;
	// Leaf 0 or 0x80000000 returns the highest leaf of its range in eax.
	cpuid(leaf & CPUID_EXTENDED, 0, &max_leaf, &ebx, &ecx, &edx);
	// The upper halves must agree: a maximum of 0x80000008 accepts leaf 0x80000001, while an
	// answer of 0x16 means that the extended range is absent.
	if ((max_leaf ^ leaf) & 0xffff0000)
		return EINVAL_NO_RANGE;
	if (leaf > max_leaf)
		return ENOTTY_NO_LEAF;
	return 0;
}

void x86_features(struct x86_features* features) {
	*features = {};
	uint32_t eax, ebx;
	if (cpuid_supported(CPUID_FEATURES) == 0)
		cpuid(CPUID_FEATURES, 0, &eax, &ebx, &features->intel_ecx, &features->intel_edx);
	if (cpuid_supported(CPUID_AMD_FEATURES) == 0)
		cpuid(CPUID_AMD_FEATURES, 0, &eax, &ebx, &features->amd_ecx, &features->amd_edx);
}

} // namespace tarn
