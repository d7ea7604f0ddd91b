#include <gtest/gtest.h>
#include <string>
#include "core/errno.h"

using namespace tarn;

// The packing, checked against numbers that other modules print in full.
static_assert(error_object(ERRCLASS_CORE, 14) == 0x071);
static_assert(make_error(EPIPE, error_object(ERRCLASS_CORE, 14)) == -0x420e2095);
static_assert(make_error(ENOMEM, error_object(ERRCLASS_CORE, 14)) == -0x310e2089);
static_assert(make_error(ENOBUFS, error_object(ERRCLASS_CORE, 4)) == -0x2a042089);
static_assert(make_error(EIO, error_object(ERRCLASS_NET, 12), 5) == -0x1d0c6598);
static_assert(make_error(ECONNREFUSED, error_object(ERRCLASS_NET, 31), 12) == -0x0e1f6c90);
static_assert(make_error(ENOTCONN, error_object(ERRCLASS_NET, 8), 1) == -0x38086193);
static_assert(make_error(ENOEXEC, 0) == -0x2e000081);
static_assert(make_error(E2BIG, 0) == -0x01000000); // no firmware status: byte 0
static_assert(make_error(EXDEV, 0) == -0x4f00008a);
// Distinct codes that share a meaning stay distinct numbers.
static_assert(ENOTSUP != EOPNOTSUPP && EAGAIN != EWOULDBLOCK);
// A firmware status comes back unchanged from an error made of it.
constexpr uint64_t EFI_DEVICE_ERROR = (1ull << 63) | 7;
static_assert(make_platform_error(EFI_DEVICE_ERROR, error_object(ERRCLASS_IMAGE, 4), 2) == -0x7f048287);
static_assert(error_to_efi(-0x7f048287) == EFI_DEVICE_ERROR);
static_assert(error_to_efi(make_error(ENOENT, 0)) == ((1ull << 63) | 14));
static_assert(error_to_efi(0) == 0);

static std::string link(const char* hex) { return std::string(" (https://tarn.invalid/") + hex + ")"; }

TEST(Strerror, LooksUpExactThenGenericThenFormats) {
	struct {
		int rc;
		std::string text;
		const char* hex;
	} cases[] = {
		{0, "Operation completed successfully", "00000000"},
		{-0x420e2095, "Error 0x420e2095", "420e2095"}, // EPIPE: no entry at all
		{-0x310e2089, "Not enough space", "310e2089"}, // through the generic ENOMEM
		{0x310e2089, "Not enough space", "310e2089"},  // the sign is ignored
		{-0x7f048287, "Error 0x7f048287", "7f048287"}, // firmware status
		{-0x0e1f6e90, "Error 0xe1f6e90", "0e1f6e90"},  // "%#08x" adds no zero here
		{-0x00000123, "Error 0x000123", "00000123"},   // ... but pads short numbers
		{-0x1a086194, "Unknown", "1a086194"},          // exact entry wins
		{-0x1a0861a0, "Error 0x1a0861a0", "1a0861a0"}, // generic mask keeps the firmware byte
	};
	// The whole text is cut to 63 characters.
	for (auto& c : cases)
		EXPECT_EQ(tarn::strerror(c.rc), (c.text + link(c.hex)).substr(0, 63)) << std::hex << c.rc;
}

TEST(Strerror, CutsLongTextsToOneBuffer) {
	// 37 characters of text plus the link exceed the 63 that the buffer holds.
	std::string full = "Association denied for another reason" + link("0e1f6c90");
	const char* text = tarn::strerror(-0x0e1f6c90);
	EXPECT_EQ(text, full.substr(0, 63));
	// The same buffer serves the next call.
	EXPECT_EQ(tarn::strerror(-0x1c000082), text);
	EXPECT_EQ(std::string(text), "Invalid argument" + link("1c000082"));
}

// The registry refuses a list in which two objects share an index.
constexpr unsigned registry_with_a_clash[] = {0x60, 0x65, 0x60};
static_assert(!error_registry::unique(registry_with_a_clash));
