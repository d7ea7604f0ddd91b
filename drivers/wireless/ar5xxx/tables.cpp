// The AR5xxx register tables, each at the size the chips need. Only the rows below are
// carried; every other row of the initial-value, baseband gain, RF gain, RF bank, RF
// field and gain-step tables is not provided, so the driver refuses to bring the radio
// up (ENOTSUP) until a table is complete.
#include "drivers/wireless/ar5xxx/hw.h"

namespace tarn {

// The DCU local-IFS registers open the AR5212 mode table.
static const ath5212_mode_ini ar5212_mode[] = {
	{0x1040, {0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f}},
	{0x1044, {0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f}},
	{0x1048, {0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f}},
	{0x104c, {0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f}},
};
static const ath5212_ini bb_gain_b[] = {{0x9b00, 0, 0}, {0x9b04, 1, 0}, {0x9b08, 2, 0}, {0x9b0c, 3, 0}};
static const ath5212_rf_field rf1_fields[] = {
	{6, 0, 3, 119, 0}, {6, 2, 3, 122, 0}, {6, 1, 3, 104, 0}, {6, 3, 3, 107, 0}};

template <typename Row, size_t N> constexpr ath5212_table<Row> rows(const Row (&r)[N], uint16_t size) {
	return {r, size, uint16_t(N)};
}
template <typename Row> constexpr ath5212_table<Row> none(uint16_t size) { return {nullptr, size, 0}; }

const ath5212_table_set ath5212_builtin_tables = {
	.mode = {rows(ar5212_mode, 25), none<ath5212_mode_ini>(14), none<ath5212_mode_ini>(16),
		 none<ath5212_mode_ini>(16), none<ath5212_mode_ini>(30), none<ath5212_mode_ini>(23),
		 none<ath5212_mode_ini>(35), none<ath5212_mode_ini>(0)},
	.common = {none<ath5212_ini>(193), none<ath5212_ini>(14), none<ath5212_ini>(11), none<ath5212_ini>(81),
		   none<ath5212_ini>(70), none<ath5212_ini>(77), none<ath5212_ini>(116), none<ath5212_ini>(203)},
	.bb_gain_a = none<ath5212_ini>(64),
	.bb_gain_b = rows(bb_gain_b, 64),
	.rf_gain = {none<ath5212_gain_entry>(64), none<ath5212_gain_entry>(64), none<ath5212_gain_entry>(64),
		    none<ath5212_gain_entry>(64), none<ath5212_gain_entry>(64), none<ath5212_gain_entry>(64)},
	.rf = {{none<ath5212_rf_reg>(45), rows(rf1_fields, 15), &ath5212_builtin_tables.g1},
	       {none<ath5212_rf_reg>(56), none<ath5212_rf_field>(34), &ath5212_builtin_tables.g2},
	       {none<ath5212_rf_reg>(54), none<ath5212_rf_field>(24), &ath5212_builtin_tables.g2},
	       {none<ath5212_rf_reg>(33), none<ath5212_rf_field>(2), nullptr},
	       {none<ath5212_rf_reg>(43), none<ath5212_rf_field>(6), nullptr},
	       {none<ath5212_rf_reg>(35), none<ath5212_rf_field>(2), nullptr},
	       {none<ath5212_rf_reg>(36), none<ath5212_rf_field>(2), nullptr},
	       {none<ath5212_rf_reg>(36), none<ath5212_rf_field>(2), nullptr},
	       {none<ath5212_rf_reg>(36), none<ath5212_rf_field>(2), nullptr}},
	.g1 = {.default_step = 4, .steps = none<ath5212_gain_step>(9)},
	.g2 = {.default_step = 1, .steps = none<ath5212_gain_step>(8)},
};

const ath5212_table_set* ath5212_tables = &ath5212_builtin_tables;

} // namespace tarn
