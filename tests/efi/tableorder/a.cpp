// Entries spread over objects and defined out of order; the linked image must list
// them by order, not by object or definition order.
#include "entries.h"
TARN_TABLE_ENTRY(tableorder, "30") order_c = {"c", nullptr};
TARN_TABLE_ENTRY(tableorder, "10") order_a = {"a", nullptr};
