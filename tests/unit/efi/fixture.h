#pragma once
// A fresh fake firmware per test, with Tarn's EFI records cleared around it, and the
// check every test ends with: no misuse recorded, nothing leaked.
#include <gtest/gtest.h>
#include "tests/platform/fake_efi.h"
#include "efi/env.h"

namespace tarn {

class EfiTest : public ::testing::Test {
protected:
	fake_efi fw;

	void SetUp() override {
		efi_boot_services_gone = 0;
		efi_image_handle = nullptr;
		efi_loaded_image = nullptr;
		efi_loaded_image_path = nullptr;
		efi_exit_boot_event = nullptr;
	}
	void TearDown() override {
		efi_boot_services_gone = 0;
		for (auto& f : fw.faults)
			ADD_FAILURE() << "firmware misuse: " << f;
	}
	// A device path of one hardware node and the end node.
	static std::vector<uint8_t> simple_path() { return {1, 1, 6, 0, 0xaa, 0xbb, 0x7f, 0xff, 4, 0}; }
};

} // namespace tarn
