/*
 * Checks how setting names are parsed, formatted and expanded, on a small tree of blocks: a root,
 * `net0` below it and `dhcp` below that. Each test starts with a hardware address in `net0`, an IP
 * address in `dhcp` and the builtin block registered, and the teardown expects an empty root and a
 * consistent heap. Names go through setting_parse_name, which splits them into block, setting and
 * type, or through settings_expand, which replaces `${...}` references in a text. Tests that store
 * values in the root also remove them again, since the root is shared.
 */
#include <gtest/gtest.h>
#include <string>
#include "core/settings.h"
#include "core/malloc.h"
#include "libc/string.h"
#include "tests/platform/fake_efi.h"

using namespace tarn;

namespace {

// The setting carries just a name and the string type, with tag 0, so it is found by name alone.
// The length leaves out the terminating zero.
void set(settings* block, const char* name, const char* value) {
	const setting s = {name, nullptr, &setting_type_string, 0, nullptr};
	ASSERT_EQ(settings_store(block, &s, value, tarn::strlen(value)), 0);
}

void unset(settings* block, const char* name) {
	const setting s = {name, nullptr, &setting_type_string, 0, nullptr};
	delete_setting(block, &s);
}

// A tree with net0 (holding mac and a "dhcp" child holding ip), for the whole suite.
struct SettingNames : testing::Test {
	generic_settings net0, dhcp;
	void SetUp() override {
		generic_settings_init(&net0, nullptr);
		generic_settings_init(&dhcp, nullptr);
		// Parents come first: `dhcp` can be attached only to a block that is already there.
		settings_register(&net0.settings, nullptr, "net0");
		settings_register(&dhcp.settings, &net0.settings, "dhcp");
		ASSERT_EQ(settings_store(&net0.settings, &mac_setting, "\x52\x54\x00\x12\x34\x56", 6), 0);
		ASSERT_EQ(settings_store(&dhcp.settings, &ip_setting, "\x0a\x00\x00\x02", 4), 0);
		builtin_settings_init();
	}
	void TearDown() override {
		settings_unregister(settings_find("builtin"));
		// The blocks are unregistered before their contents are cleared, and the root is cleared
		// last, so that the checks below find nothing left.
		settings_unregister(&net0.settings);
		generic_settings_clear(&net0.settings);
		generic_settings_clear(&dhcp.settings);
		settings_clear(nullptr);
		EXPECT_TRUE(list_empty(&settings_root()->children));
		EXPECT_EQ(heap_check(), 0);
	}
};

// Maps a null result to the text "<null>", so that failures can be compared like any other result.
// The text is copied before it goes back to the heap it came from.
std::string expand(const char* text, int* rc = nullptr) {
	char* out = settings_expand(text, rc);
	if (!out)
		return "<null>";
	std::string s(out);
	tarn::free(out);
	return s;
}

} // namespace

TEST_F(SettingNames, ParseTable) {
	// Dotted numbers pack into a tag, one byte each: 175.81 is 0xaf and 0x51, so 0xaf51. A tag
	// with a predefined setting takes on its name and type, while 43.6 has none and keeps the text
	// as typed. Malformed numbers such as "43." become plain names with tag 0.
	struct {
		const char* text;
		settings* block;
		const char* name;
		uint64_t tag;
		const setting_type* type;
		int rc;
	} cases[] = {
		{"net0/mac", &net0.settings, "mac", 0, &setting_type_hex, 0},
		{"net0.dhcp/ip", &dhcp.settings, "ip", 0xaf02, &setting_type_ipv4, 0},
		{"ip:hex", settings_root(), "ip", 0xaf02, &setting_type_hex, 0},
		{"175.81", settings_root(), "scriptlet", 0xaf51, &setting_type_string, 0},
		{"67", settings_root(), "filename", 67, &setting_type_string, 0},
		{"43.6", settings_root(), "43.6", 0x2b06, nullptr, 0},
		{"0x2b.6", settings_root(), "0x2b.6", 0x2b06, nullptr, 0},
		{"43.", settings_root(), "43.", 0, nullptr, 0},
		{"-1", settings_root(), "-1", 0, nullptr, 0},
		{"newname", settings_root(), "newname", 0, nullptr, 0},
		{"builtin/platform", nullptr, "platform", 0, &setting_type_string, 0},
		{"nosuch/ip", nullptr, nullptr, 0, nullptr, SETTINGS_ENODEV},
		{"net0.nosuch/ip", nullptr, nullptr, 0, nullptr, SETTINGS_ENODEV},
		{"ip:foo", nullptr, nullptr, 0, nullptr, SETTINGS_ENOTSUP},
		{"net0/ip:foo", nullptr, nullptr, 0, nullptr, SETTINGS_ENOTSUP},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.text);
		// Parsing works on a writable copy, because it may alter the text while splitting it;
		// after a failure the text must read as before.
		char text[64];
		tarn::strcpy(text, c.text);
		settings* block;
		setting s;
		int rc = setting_parse_name(text, settings_find_child, &block, &s);
		ASSERT_EQ(rc, c.rc);
		if (rc) {
			EXPECT_STREQ(text, c.text) << "text restored on failure";
			continue;
		}
		// The builtin block has no fixed address to compare with, so its row leaves this null and
		// skips the check.
		if (c.block) {
			EXPECT_EQ(block, c.block);
		}
		EXPECT_STREQ(s.name, c.name);
		EXPECT_EQ(s.tag, c.tag);
		EXPECT_EQ(s.type, c.type);
	}
	// The builtin block gives its scope to names made through it.
	char text[] = "builtin/platform";
	settings* block;
	setting s;
	ASSERT_EQ(setting_parse_name(text, settings_find_child, &block, &s), 0);
	EXPECT_EQ(s.scope, &builtin_scope);
}

TEST_F(SettingNames, AutovivifyingLookupCreatesBlocks) {
	char text[] = "net0.new.deeper/x";
	settings* block;
	setting s;
	// Unlike settings_find_child, this lookup creates the missing blocks `new` and `deeper` on the
	// way.
	ASSERT_EQ(setting_parse_name(text, settings_autovivify_child, &block, &s), 0);
	EXPECT_EQ(settings_find("net0.new.deeper"), block);
}

TEST_F(SettingNames, FormatName) {
	char buf[32];
	// The result is the length without the terminating zero: 9 for "net0.dhcp", 1 for the slash, 2
	// for "ip", 1 for the colon and 4 for "ipv4" make 17. A null block, as below, adds no prefix.
	EXPECT_EQ(setting_format_name(&dhcp.settings, &ip_setting, buf, sizeof(buf)), 17);
	EXPECT_STREQ(buf, "net0.dhcp/ip:ipv4");
	EXPECT_EQ(setting_format_name(nullptr, &priority_setting, buf, sizeof(buf)), 13);
	EXPECT_STREQ(buf, "priority:int8");
}

TEST_F(SettingNames, Builtins) {
	// 1700000000 is 0x6553f100, which the two unixtime rows show once as a number and once as
	// bytes, highest first.
	fake_efi::current->set_unix_time(1700000000);
	struct {
		const char* name;
		const char* text;
	} cases[] = {
		{"builtin/platform", "efi"},
		{"platform", "efi"},
		{"buildarch", "x86_64"},
		{"unixtime", "0x6553f100"},
		{"builtin/unixtime:hex", "65:53:f1:00"},
		{"errno", "0x3c0c2083"},
		{"version", "1.0.0"},
	};
	// The errno row reads this value back, so expanding the rows before it must leave it
	// unchanged.
	tarn::errno = SETTINGS_ENOTSUP;
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		std::string ref = std::string("${") + c.name + "}";
		EXPECT_EQ(expand(ref.c_str()), c.text);
	}
	tarn::errno = 0;
	// Nothing can be stored there.
	EXPECT_EQ(settings_store(settings_find("builtin"), &platform_setting, "x", 1), SETTINGS_ENOTSUP);
	EXPECT_EQ(settings_store(settings_find("builtin"), &ip_setting, "x", 1), SETTINGS_ENOTTY);
}

TEST_F(SettingNames, Expansion) {
	set(nullptr, "x", "1");
	set(nullptr, "b", "c");
	set(nullptr, "ac", "nested");
	set(nullptr, "indirect", "<${x}>");
	// Inner references go first: in `${a${b}}`, `b` gives "c" and the result `${ac}` gives
	// "nested". Values are expanded in turn, as `indirect` shows. Unknown names, blocks and types
	// yield nothing without an error, and text without a complete `${...}` stays as it is.
	struct {
		const char* text;
		const char* result;
	} cases[] = {
		{"plain", "plain"},
		{"${x}-${y}", "1-"},
		{"${a${b}}", "nested"},
		{"[${indirect}]", "[<1>]"},
		{"${net0/mac}", "52:54:00:12:34:56"},
		{"${net0.dhcp/ip}", "10.0.0.2"},
		{"${ip}", "10.0.0.2"},
		{"${ip:hexhyp}", "0a-00-00-02"},
		{"${nosuch/ip}", ""},
		{"${x:nosuchtype}", ""},
		{"$x {x} ${x", "$x {x} ${x"},
		{"}${x}", "}1"},
		{"${}", ""},
	};
	for (auto& c : cases) {
		// Starts at 1 so that the check for 0 proves the status was written.
		int rc = 1;
		EXPECT_EQ(expand(c.text, &rc), c.result) << c.text;
		EXPECT_EQ(rc, 0) << c.text;
	}
	// References never create blocks.
	EXPECT_EQ(settings_find("nosuch"), nullptr);
	for (const char* name : {"x", "b", "ac", "indirect"})
		unset(nullptr, name);
}

TEST_F(SettingNames, ExpansionStopsOnLoopsAndRunawayGrowth) {
	int rc;
	// A value that names itself.
	set(nullptr, "filename", "boot-${filename}");
	// Each round replaces the reference with "boot-" and the same reference, so it would never end
	// by itself; the limits turn it into an error with no text.
	EXPECT_EQ(expand("${filename}", &rc), "<null>");
	EXPECT_EQ(rc, SETTINGS_ELOOP);
	// Two settings that name each other.
	set(nullptr, "ping", "${pong}");
	set(nullptr, "pong", "${ping}");
	EXPECT_EQ(expand("x${ping}", &rc), "<null>");
	EXPECT_EQ(rc, SETTINGS_ELOOP);
	// Each value doubles the text: the length bound stops it before the heap runs out.
	set(nullptr, "grow", "${grow}${grow}");
	EXPECT_EQ(expand("${grow}", &rc), "<null>");
	EXPECT_EQ(rc, SETTINGS_ELOOP);
	// A long value used often enough goes past the length bound too.
	std::string big(1000, 'a');
	set(nullptr, "big", big.c_str());
	// Four values make 4000 characters and pass, five make 5000 and fail, so the length bound lies
	// between the two.
	EXPECT_EQ(expand("${big}${big}${big}${big}", &rc), big + big + big + big);
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(expand("${big}${big}${big}${big}${big}", &rc), "<null>");
	EXPECT_EQ(rc, SETTINGS_ELOOP);
	// Exactly as many references as allowed still expand.
	std::string many;
	// The name is not set, so each reference expands to nothing and the text never grows. This
	// leaves the substitution count as the only limit in play, and one reference more exceeds it.
	for (unsigned i = 0; i < SETTINGS_EXPAND_MAX_SUBSTITUTIONS; i++)
		many += "${ping-unset}";
	EXPECT_EQ(expand(many.c_str(), &rc), "");
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(expand((many + "${one-more}").c_str(), &rc), "<null>");
	EXPECT_EQ(rc, SETTINGS_ELOOP);
	for (const char* name : {"filename", "ping", "pong", "grow", "big"})
		unset(nullptr, name);
}

TEST_F(SettingNames, PredefinedTableInOrder) {
	std::string first, last;
	unsigned count = 0;
	for (auto& s : TARN_TABLE(predefined_settings)) {
		// The count is zero only for the first entry, while `last` is overwritten on every pass
		// and ends up with the final one.
		if (!count++)
			first = s.name;
		last = s.name;
	}
	EXPECT_EQ(first, "busid");
	EXPECT_EQ(last, "version");
	// Adding or removing a predefined setting changes this number, and the names above change if
	// the new entry sorts first or last.
	EXPECT_EQ(count, 48u);
	EXPECT_EQ(uuid_setting.tag, 0x10810u);
	EXPECT_EQ(uuid_setting.scope, &smbios_settings_scope);
	EXPECT_EQ(san_filename_setting.tag, 0xafbcu);
}
