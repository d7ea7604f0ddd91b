// The SMBIOS structure walk and the "smbios" settings block over arbitrary tables: the
// first byte picks the minor version and the next four a setting tag; the rest is the
// structure table the entry point names.
#include <initializer_list>
#include <stdint.h>
#include <string.h>
#include "core/malloc.h"
#include "core/settings.h"
#include "efi/env.h"
#include "core/platform.h"
#include "efi/smbios.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static settings* block;
	if (!block) {
		heap_init();
		smbios_settings_init();
		block = settings_find("smbios");
	}
	if (size < 5 || size - 5 > 0xffff)
		return 0;
	uint8_t minor = data[0];
	uint32_t tag;
	::memcpy(&tag, data + 1, 4);
	size_t len = size - 5;
	auto* table = static_cast<uint8_t*>(umalloc(len ? len : 1));
	if (!table)
		return 0;
	::memcpy(table, data + 5, len);

	static uint8_t entry[0x1f];
	::memcpy(entry, "_SM_", 4);
	entry[6] = 2;
	entry[7] = minor;
	entry[0x16] = uint8_t(len);
	entry[0x17] = uint8_t(len >> 8);
	uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
	::memcpy(&entry[0x18], &addr, 4);
	entry[0x1c] = 0xff;
	efi_smbios_table = entry;

	for (unsigned type = 0; type < 4; type++) {
		for (unsigned instance = 0; instance < 3; instance++) {
			smbios_structure st;
			if (smbios_find_structure(type, instance, &st) != 0)
				break;
			if (st.offset + st.header.len + st.strings_len > len)
				__builtin_trap();
			char buf[16];
			for (unsigned index = 0; index < 6; index++) {
				int rc = smbios_read_string(&st, index, buf, sizeof(buf));
				if (rc > 0 && static_cast<size_t>(rc) > st.strings_len)
					__builtin_trap();
			}
		}
	}
	char out[128];
	for (const setting* s : {&uuid_setting, &manufacturer_setting, &board_serial_setting})
		settings_fetch_formatted(block, s, nullptr, nullptr, out, sizeof(out));
	setting probe = {"probe", "", nullptr, tag, &smbios_settings_scope};
	uint8_t raw[300];
	int rc = settings_fetch(block, &probe, nullptr, nullptr, raw, sizeof(raw));
	// A raw field is at most 255 bytes; a string can be longer, but never longer than
	// the table it came from.
	if (rc > 0 && static_cast<size_t>(rc) > len)
		__builtin_trap();

	efi_smbios_table = nullptr;
	ufree(table);
	return 0;
}
