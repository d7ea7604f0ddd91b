// The AR9002 family's register arrays, each at the shape its chip needs. Only the rows
// below are carried; every other row of the mode, common, RF bank, RF gain, ADDAC, PCI
// Express, fast-clock, receive-gain and transmit-gain arrays, and all of the AR9271 and
// AR9287 channel arrays, are not provided. An incomplete array is never installed, and
// the reset refuses to bring the radio up while a required one is missing.
#include "drivers/wireless/ar9xxx/ar9002/ar9002.h"

namespace tarn {

// The MAC timing rows that open the AR5416 and AR9280 mode arrays.
static const uint32_t modes_head[] = {
	0x1030, 0x230, 0x460,  0x2c0,  0x160,  0x1e0,  //
	0x1070, 0x168, 0x2d0,  0x318,  0x18c,  0x1e0,  //
	0x10b0, 0xe60, 0x1cc0, 0x7c70, 0x3e38, 0x1180, //
};
static const uint32_t ar9280_common_head[] = {0xc, 0, 0x30, 0x20015, 0x34, 5};
static const uint32_t ar9280_pcie_head[] = {0x4040, 0x9248fd00, 0x4040, 0x24924924, 0x4040, 0xa8000019};

template <size_t N> constexpr ar9002_shape rows(const uint32_t (&v)[N], uint32_t nrows, uint32_t columns) {
	return {v, uint32_t(N / columns), nrows, columns};
}
constexpr ar9002_shape none(uint32_t nrows, uint32_t columns) { return {nullptr, 0, nrows, columns}; }

// The chips up to the AR9160 carry RF banks and an ADDAC array.
constexpr ar9002_version_arrays with_banks(ar9002_shape modes, ar9002_shape addac0, ar9002_shape addac1) {
	ar9002_version_arrays v{};
	v.modes = modes;
	v.common = none(374, 2);
	v.bank0 = v.bank1 = v.bank2 = v.bank7 = none(2, 2);
	v.bank3 = none(1, 3);
	v.bank6 = v.bank6tpc = none(33, 3);
	v.rf_gain = none(64, 3);
	v.addac[0] = addac0;
	v.addac[1] = addac1;
	return v;
}

constexpr ar9002_version_arrays ar9280() {
	ar9002_version_arrays v{};
	v.modes = rows(modes_head, 46, 6);
	v.common = rows(ar9280_common_head, 340, 2);
	v.pcie[0] = rows(ar9280_pcie_head, 10, 2);
	v.pcie[1] = none(10, 2);
	v.fast_clock = none(13, 3);
	v.rx_gain[0] = v.rx_gain[1] = v.rx_gain[2] = none(130, 6);
	v.tx_gain[0] = v.tx_gain[1] = none(31, 6);
	return v;
}

constexpr ar9002_version_arrays ar9285() {
	ar9002_version_arrays v{};
	v.modes = none(302, 6);
	v.common = none(316, 2);
	v.pcie[0] = v.pcie[1] = none(10, 2);
	for (ar9002_shape& t : v.tx_gain)
		t = none(37, 6);
	return v;
}

constexpr ar9002_version_arrays ar9271() {
	ar9002_version_arrays v{};
	v.modes = none(303, 6);
	v.common = none(325, 2);
	v.ar9271_rev0 = none(2, 6);
	v.ar9271_3x2[0] = v.ar9271_3x2[1] = none(3, 2);
	v.ar9271_8x6 = none(8, 6);
	v.ar9271_tx[0] = v.ar9271_tx[1] = none(33, 6);
	return v;
}

constexpr ar9002_version_arrays ar9287() {
	ar9002_version_arrays v{};
	v.modes = none(43, 6);
	v.common = none(365, 2);
	v.pcie[0] = v.pcie[1] = none(10, 2);
	v.rx_gain[0] = none(258, 6);
	v.tx_gain[0] = none(45, 6);
	// These write 0xA1F4, 0xA1F8 and 0xA1FC.
	v.ar9287_ch14 = v.ar9287_chan = none(3, 2);
	return v;
}

constinit const ar9002_array_set ar9002_builtin_arrays = {
	.ar5416 = with_banks(rows(modes_head, 63, 6), none(37, 2), {}),
	.ar9160 = with_banks(none(64, 6), none(32, 2), none(32, 2)),
	.ar9280 = ar9280(),
	.ar9285 = ar9285(),
	.ar9271 = ar9271(),
	.ar9287 = ar9287(),
};

const ar9002_array_set* ar9002_arrays = &ar9002_builtin_arrays;

} // namespace tarn
