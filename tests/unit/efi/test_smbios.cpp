#include <string>
#include <vector>
#include "tests/unit/efi/fixture.h"
#include "core/settings.h"
#include "core/platform.h"
#include "efi/smbios.h"

using namespace tarn;

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t uuid_stored[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
				 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// One structure: its formatted area (header included, length filled in) and strings.
bytes structure(uint8_t type, bytes body, std::vector<std::string> strings) {
	bytes s = {type, uint8_t(4 + body.size()), 0x00, type};
	s.insert(s.end(), body.begin(), body.end());
	for (auto& str : strings) {
		s.insert(s.end(), str.begin(), str.end());
		s.push_back(0);
	}
	if (strings.empty())
		s.push_back(0);
	s.push_back(0);
	return s;
}

// The machine: system information with a UUID, a second base board, a chassis.
bytes machine_table() {
	bytes system(23, 0);
	system[0] = 1;                       // manufacturer, offset 4
	system[1] = 2;                       // product, offset 5
	system[3] = 0;                       // serial (offset 7): none
	memcpy(&system[4], uuid_stored, 16); // offset 8
	system[22] = 0xff;                   // the last formatted byte, offset 0x1a
	bytes board(11, 0);
	bytes board2 = board;
	board[3] = 1; // serial at offset 7
	board2[3] = 2;
	bytes chassis(9, 0);
	chassis[4] = 1; // asset tag at offset 8
	bytes t;
	for (const bytes& s :
	     {structure(0, bytes(14, 0), {"BIOS vendor"}), structure(1, system, {"Tarn Systems Ltd", "Tarn Box 9"}),
	      structure(2, board, {"BOARD-A"}), structure(2, board2, {"x", "BOARD-B"}),
	      structure(3, chassis, {"ASSET-7"}), structure(127, {}, {})})
		t.insert(t.end(), s.begin(), s.end());
	return t;
}

class EfiSmbios : public EfiTest {
protected:
	uint8_t entry[0x1f] = {};
	uint8_t* table = nullptr;
	settings* block = nullptr;

	void install(const bytes& t, unsigned major = 2, unsigned minor = 8, const char* anchor = "_SM_",
		     unsigned count = 0) {
		if (table)
			ufree(table);
		table = static_cast<uint8_t*>(umalloc(t.size()));
		memcpy(table, t.data(), t.size());
		memset(entry, 0, sizeof(entry));
		memcpy(entry, anchor, 4);
		entry[6] = uint8_t(major);
		entry[7] = uint8_t(minor);
		entry[0x16] = uint8_t(t.size());
		entry[0x17] = uint8_t(t.size() >> 8);
		uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
		memcpy(&entry[0x18], &addr, 4);
		entry[0x1c] = uint8_t(count ? count : 100);
		efi_smbios_table = entry;
	}
	void SetUp() override {
		EfiTest::SetUp();
		smbios_settings_init();
		block = settings_find("smbios");
		ASSERT_NE(block, nullptr);
		install(machine_table());
	}
	void TearDown() override {
		settings_unregister(block);
		efi_smbios_table = nullptr;
		if (table)
			ufree(table);
		EfiTest::TearDown();
	}
	std::string text(const setting& s) {
		char buf[64];
		int rc = settings_fetch_formatted(block, &s, nullptr, nullptr, buf, sizeof(buf));
		return rc < 0 ? "<absent>" : std::string(buf);
	}
	std::string text_at(uint64_t tag, const setting_type* type = nullptr) {
		setting s = {"probe", "", type, tag, &smbios_settings_scope};
		return text(s);
	}
};

TEST_F(EfiSmbios, PredefinedSettingsReadTheMachine) {
	EXPECT_EQ(text(manufacturer_setting), "Tarn Systems Ltd");
	EXPECT_EQ(text(product_setting), "Tarn Box 9");
	EXPECT_EQ(text(board_serial_setting), "BOARD-A");
	EXPECT_EQ(text(asset_setting), "ASSET-7");
	// A string index of 0 means no string.
	EXPECT_EQ(text(serial_setting), "<absent>");
	// The whole tree finds them too.
	char buf[32];
	EXPECT_EQ(settings_fetch_string(nullptr, &manufacturer_setting, buf, sizeof(buf)), 16);
	EXPECT_STREQ(buf, "Tarn Systems Ltd");
	// A short buffer gets the beginning and learns the whole length.
	char small[5] = {};
	setting m = manufacturer_setting;
	EXPECT_EQ(settings_fetch(block, &m, nullptr, nullptr, small, 4), 16);
	EXPECT_EQ(std::string(small, 4), "Tarn");
}

TEST_F(EfiSmbios, UuidByteOrderFollowsTheVersion) {
	EXPECT_EQ(text(uuid_setting), "00112233-4455-6677-8899-aabbccddeeff");
	install(machine_table(), 2, 6);
	EXPECT_EQ(text(uuid_setting), "00112233-4455-6677-8899-aabbccddeeff");
	install(machine_table(), 2, 5);
	EXPECT_EQ(text(uuid_setting), "33221100-5544-7766-8899-aabbccddeeff");
	install(machine_table(), 2, 4);
	EXPECT_EQ(text(uuid_setting), "33221100-5544-7766-8899-aabbccddeeff");
}

TEST_F(EfiSmbios, TagsNameInstancesStringsAndRawBytes) {
	EXPECT_EQ(text_at(0x01020700), "BOARD-B");     // second base board, index at offset 7
	EXPECT_EQ(text_at(0x02020700), "<absent>");    // no third
	EXPECT_EQ(text_at(0x00000001), "BIOS vendor"); // type 0, string 1 named directly
	EXPECT_EQ(text_at(0x00000002), "<absent>");    // past the strings
	EXPECT_EQ(text_at(0x00010804), "33:22:11:00"); // raw bytes, shown as hex
	EXPECT_EQ(text_at(0x00011810), "<absent>");    // raw bytes past the formatted area
	EXPECT_EQ(text_at(0x00011b01), "<absent>");    // the last formatted byte is 0x1a
	EXPECT_EQ(text_at(0x00011a01), "ff");
	EXPECT_EQ(text_at(0x00014000), "<absent>"); // string index past the formatted area
	EXPECT_EQ(text_at(0x007f0001), "<absent>"); // a structure without strings
	EXPECT_EQ(text_at(0x00050400), "<absent>"); // no such type
	smbios_structure st;
	EXPECT_EQ(smbios_find_structure(2, 1, &st), 0);
	EXPECT_EQ(st.header.len, 15u);
	EXPECT_EQ(st.strings_len, 10u); // "x", "BOARD-B" and the first closing NUL
}

TEST_F(EfiSmbios, DamagedOrForeignTablesGiveNothing) {
	// Only the 64-bit entry point: no settings at all.
	install(machine_table(), 3, 0, "_SM3");
	EXPECT_EQ(text(manufacturer_setting), "<absent>");
	smbios_structure st;
	EXPECT_EQ(error_code_of(smbios_find_structure(1, 0, &st)), ENODEV);
	efi_smbios_table = nullptr;
	EXPECT_EQ(error_code_of(smbios_find_structure(1, 0, &st)), ENODEV);

	// The count ends the walk before the system structure.
	install(machine_table(), 2, 8, "_SM_", 1);
	EXPECT_EQ(text(manufacturer_setting), "<absent>");
	EXPECT_EQ(text_at(0x00000001), "BIOS vendor");

	// Cut inside the system structure's strings: no double NUL, no structure.
	bytes t = machine_table();
	t.resize(31 + 27 + 10);
	install(t);
	EXPECT_EQ(text(manufacturer_setting), "<absent>");
	// A header whose length runs past the table, or is shorter than a header.
	for (uint8_t bad : {uint8_t(0xff), uint8_t(2)}) {
		t = machine_table();
		t[1] = bad;
		install(t);
		EXPECT_EQ(text_at(0x00000001), "<absent>") << int(bad);
	}
}

} // namespace
