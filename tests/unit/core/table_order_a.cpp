// Entries of one table spread over several objects, defined out of order.
#include "table_order.h"
TARN_TABLE_ENTRY(order_test, "03") order_third = {"third"};
TARN_TABLE_ENTRY(order_test, "01") order_first = {"first"};
