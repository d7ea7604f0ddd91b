#pragma once
// A fake HII database for host tests: keeps a copy of each package list added, with the
// driver handle it was added for, and records misuse (removing an unknown handle, a list
// whose header length does not cover it).
#include <map>
#include <string>
#include <vector>

#include "efi/protocols/hii_database.h"

namespace tarn {

struct fake_hii {
	efi_hii_database_protocol db{}; // first, so a method finds its instance from `self`
	struct package_list {
		std::vector<uint8_t> data;
		efi_handle driver;
	};
	std::map<efi_hii_handle, package_list> lists;
	efi_status new_status = EFI_SUCCESS; // anything else: NewPackageList refuses
	std::vector<std::string> faults;
	uintptr_t next_handle = 0x1000;

	fake_hii();
};

} // namespace tarn
