/*
 * Order 20 must land between a.cpp's 10 and 30, 99 last.
 */
#include "entries.h"
TARN_TABLE_ENTRY(tableorder, "20") order_b = {"b", nullptr};
TARN_TABLE_ENTRY(tableorder, "99") order_z = {"z", nullptr};
