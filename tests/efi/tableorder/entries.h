/*
 * Gives both entry files and main.cpp one entry type and table.
 */
#pragma once
#include "core/tables.h"
struct tableorder_entry {
	const char* name;
	void (*fn)();
};
TARN_TABLE_DECLARE(tableorder_entry, tableorder);
