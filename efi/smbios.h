#pragma once
// SMBIOS: the firmware's structure table, found through the SMBIOS configuration table
// (the 32-bit entry point only), its structures and their strings.
#include "support/types.h"

namespace tarn {

struct smbios_table {
	uintptr_t address; // of the structure table
	size_t len;
	unsigned count;   // of structures
	uint16_t version; // major << 8 | minor
};

struct smbios_header {
	uint8_t type;
	uint8_t len; // of the formatted area, header included
	uint16_t handle;
};

struct smbios_structure {
	smbios_header header;
	size_t offset;      // in the table
	size_t strings_len; // up to and including the first NUL of the closing double NUL
};

int find_smbios_efi(smbios_table* table);
int smbios_find_structure(unsigned type, unsigned instance, smbios_structure* structure);
// Copies at most `len` bytes of the formatted area.
void smbios_read_structure(const smbios_structure* structure, void* data, size_t len);
// Copies the string without its NUL, cut to `len`; returns its full length.
int smbios_read_string(const smbios_structure* structure, unsigned index, void* data, size_t len);
uint16_t smbios_version();

void smbios_settings_init();

} // namespace tarn
