#include "table_order.h"
TARN_TABLE_DEFINE(order_test);
TARN_TABLE_ENTRY(order_test, "02") order_second = {"second"};
TARN_TABLE_ENTRY(order_test, "99") order_last = {"last"};
