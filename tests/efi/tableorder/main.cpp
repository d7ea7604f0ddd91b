// Prints the table as linked: "table order: a b c z" when the linker kept the order.
#include "../efi_mini.h"
#include "entries.h"

TARN_TABLE_DEFINE(tableorder);

extern "C" uint64_t EFIAPI efi_main(void*, efi_mini_system_table* st) {
	char line[96] = "table order:";
	size_t len = 12;
	for (auto& e : TARN_TABLE(tableorder)) {
		if (len + 3 >= sizeof(line))
			break;
		line[len++] = ' ';
		for (const char* p = e.name; *p && len + 3 < sizeof(line); p++)
			line[len++] = *p;
	}
	line[len++] = '\r';
	line[len++] = '\n';
	line[len] = '\0';
	efi_mini_print(st, line);
	return 0;
}
