// The AR9300 family's register arrays and EEPROM templates, each at the size the chips
// need. Only the rows and bytes below are carried: every other row of the system, MAC,
// baseband, radio, gain, fast-clock, extra and PCI Express arrays, and every template
// byte but the few fields listed, are not provided, so the driver refuses to bring the
// radio up (ENOTSUP) until the arrays it writes and its image's template are complete.
#include "drivers/wireless/ar9xxx/ar9003/family.h"

namespace tarn {

namespace {

const uint32_t mac_core_first[] = {0x0008, 0x00000000};
const uint32_t bb_core_first[] = {0x9800, 0xafe68e30};
const uint32_t radio_core_first[] = {0x16000, 0x36db6db6};
const uint32_t system_post[] = {0x7010, 0x23, 0x23, 0x23, 0x23};

template <size_t N> constexpr ar9003_table rows(const uint32_t (&v)[N], uint16_t size, uint8_t cols) {
	return {v, size, uint16_t(N / cols), cols};
}
constexpr ar9003_table none(uint16_t size, uint8_t cols) { return {nullptr, size, 0, cols}; }
constexpr ar9003_table absent() { return {nullptr, 0, 0, 0}; }

// ---- templates -----------------------------------------------------------------------
// The fields every template is known to hold; the rest of each image is not provided.
struct template_image {
	uint8_t b[AR9003_IMAGE_SIZE];
};
constexpr template_image make_template(uint8_t id, bool placeholder_mac, uint8_t chains, uint8_t opflags,
				       uint8_t gains) {
	template_image t{};
	t.b[0x00] = 2;
	t.b[0x01] = id;
	const uint8_t mac[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, oui[6] = {0x00, 0x03, 0x7f, 0, 0, 0};
	for (unsigned i = 0; i < 6; i++)
		t.b[0x02 + i] = placeholder_mac ? mac[i] : oui[i];
	t.b[0x1e] = 0x1f; // regulatory domain words 0x0000, 0x001F
	t.b[0x20] = chains;
	t.b[0x21] = opflags;
	t.b[0x30] = gains;
	t.b[0x8a] = 2412 - 2300, t.b[0x8b] = 2437 - 2300, t.b[0x8c] = 2472 - 2300;
	const uint8_t ctl2[12] = {0x11, 0x12, 0x15, 0x17, 0x41, 0x42, 0x45, 0x47, 0x31, 0x32, 0x35, 0x37};
	const uint8_t ctl5[9] = {0x10, 0x16, 0x18, 0x40, 0x46, 0x48, 0x30, 0x36, 0x38};
	for (unsigned i = 0; i < 12; i++)
		t.b[0x136 + i] = ctl2[i];
	for (unsigned i = 0; i < 9; i++)
		t.b[0x3a7 + i] = ctl5[i];
	return t;
}
constexpr template_image template_2 = make_template(2, true, 0x77, 3, 0x00);
constexpr template_image template_5 = make_template(5, false, 0x77, 3, 0x00);
constexpr template_image template_4 = make_template(4, false, 0x33, 3, 0x10);
constexpr template_image template_3 = make_template(3, false, 0x77, 3, 0x10);
constexpr template_image template_6 = make_template(6, false, 0x77, 1, 0x21);

} // namespace

const uint8_t ar9003_template_ids[AR9003_TEMPLATES] = {2, 5, 4, 3, 6};

const ar9003_table_set ar9003_builtin_tables =
	{
		.variant =
			{
				// MAC version 0x300
				{.stage = {{none(5, 2), absent(), rows(system_post, 1, 5)},
					   {absent(), rows(mac_core_first, 160, 2), none(8, 5)},
					   {absent(), rows(bb_core_first, 172, 2), none(43, 5)},
					   {absent(), rows(radio_core_first, 102, 2), none(5, 5)}},
				 .tx_gain = {none(69, 5), none(69, 5), none(69, 5), none(69, 5)},
				 .rx_gain = {none(256, 2), none(256, 2)},
				 .fast_clock = none(9, 3),
				 .extra = none(3, 2),
				 .pcie = absent()},
				// MAC version 0x240, revision 1
				{.stage = {{none(8, 2), absent(), absent()},
					   {absent(), rows(mac_core_first, 158, 2), none(8, 5)},
					   {none(16, 2), rows(bb_core_first, 133, 2), none(41, 5)},
					   {absent(), rows(radio_core_first, 61, 2), none(5, 2)}},
				 .tx_gain = {none(69, 5), none(69, 5), none(69, 5), none(69, 5)},
				 .rx_gain = {none(128, 2), none(128, 2)},
				 .fast_clock = absent(),
				 .extra = absent(),
				 .pcie = none(3, 2)},
				// every other version
				{.stage = {{none(6, 2), absent(), rows(system_post, 1, 5)},
					   {absent(), rows(mac_core_first, 155, 2), none(8, 5)},
					   {absent(), rows(bb_core_first, 159, 2), none(52, 5)},
					   {absent(), rows(radio_core_first, 140, 2), none(9, 5)}},
				 .tx_gain = {none(102, 5), none(102, 5), none(102, 5), none(102, 5)},
				 .rx_gain = {none(256, 2), none(256, 2)},
				 .fast_clock = none(9, 3),
				 .extra = absent(),
				 .pcie = none(3, 2)},
			},
		.templates = {{template_2.b, false},
			      {template_5.b, false},
			      {template_4.b, false},
			      {template_3.b, false},
			      {template_6.b, false}},
};

const ar9003_table_set* ar9003_tables = &ar9003_builtin_tables;

} // namespace tarn
