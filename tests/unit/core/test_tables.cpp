/*
 * Walks one test table and expects its four entries, and no others, in order.
 */
#include <gtest/gtest.h>
#include <string>
#include "table_order.h"

TEST(Tables, EntriesFromSeveralObjectsComeInOrder) {
	std::string seen;
	for (auto& e : TARN_TABLE(order_test))
		seen += std::string(e.name) + " ";
	EXPECT_EQ(seen, "first second third last ");
	EXPECT_EQ(TARN_TABLE(order_test).size(), 4u);
}
