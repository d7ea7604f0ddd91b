#pragma once
#include "core/tables.h"
struct order_entry {
	const char* name;
};
TARN_TABLE_DECLARE(order_entry, order_test);
