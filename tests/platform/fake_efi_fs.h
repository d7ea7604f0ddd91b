#pragma once
// Firmware volumes for host tests: handles carrying Simple File System over files held
// in memory, with a volume label, and the fake firmware's LocateDevicePath. Open files
// are counted so a test sees every one closed.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/fake_efi.h"
#include "efi/protocols/simple_file_system.h"

namespace tarn {

struct fake_efi_volume;

struct fake_efi_file {
	efi_file_protocol protocol{};
	fake_efi_volume* volume;
	std::string name; // empty for the root
	size_t pos = 0;
	bool closed = false;
	bool reading = false;
};

struct fake_efi_volume {
	efi_simple_file_system_protocol fs{};
	efi_handle handle = nullptr;
	std::vector<uint8_t> path;
	std::u16string label;
	std::map<std::string, std::string> files; // by '\' path
	std::vector<std::string> opened;          // every name asked for, in order
	int open_files = 0;
	efi_status read_status = EFI_SUCCESS;
	// Runs inside every read, as a disk driver's work does (a SAN disk runs Tarn's own
	// scheduler there).
	std::function<void()> during_read;
	// Uses of a handle the firmware would not survive: a read or close of a closed
	// file, a read of a file inside its own read, a close of a file being read.
	int faults = 0;
	std::vector<std::unique_ptr<fake_efi_file>> all;
};

// Installs the volume's handle (its device path, then Simple File System) in `fw` and
// LocateDevicePath in its boot services.
void fake_efi_volume_install(fake_efi& fw, fake_efi_volume& vol);

} // namespace tarn
