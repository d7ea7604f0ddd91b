// Setup forms of exposed network devices: the package list a form is built from, the
// child handle it lives on, and the configuration strings its values travel in.
#include "tests/platform/fake_hii.h"
#include "tests/unit/efi/expose_fixture.h"
#include "core/settings.h"
#include "core/version.h"
#include "efi/protocols/hii_config_access.h"
#include "net/dhcp_opts.h"

namespace tarn {
namespace {

// Bytes are assembled one at a time, so a field can sit at any offset without an aligned load:
// 0x04 0x01 reads as 0x0104.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
// The top byte is made unsigned before the shift, because a byte of 0x80 or more moved up by 24 as
// an int would land in the sign bit.
uint32_t le32(const uint8_t* p) { return le24(p) | (static_cast<uint32_t>(p[3]) << 24); }

// A package list taken apart, every length checked against what holds it.
struct parsed_form {
	// Each opcode is kept whole, with its two header bytes, so the offsets the tests use count
	// from the opcode byte itself.
	std::vector<std::vector<uint8_t>> ops;
	std::vector<std::u16string> strings; // string id n at n - 1
	std::string language;
	uint16_t language_name = 0;

	// Ids start at 1, so id 1 reads strings[0]. A bad id yields a marker text instead of an index
	// out of range, and the caller's comparison then fails with it visible. Characters are cut to
	// their low byte, which is enough for the ASCII texts compared here.
	std::string text(uint16_t id) const {
		std::string s;
		if (id == 0 || id > strings.size())
			return "<bad id>";
		for (char16_t c : strings[id - 1])
			s += static_cast<char>(c);
		return s;
	}
};

// Walks the list with one cursor: a 20-byte header with the total length at offset 16, then the
// forms, strings and end packages. Each package opens with a 24-bit length and a type byte, and
// `at` advances by that length. Failures are EXPECTs because ASSERT needs a function that returns
// void.
parsed_form parse(const std::vector<uint8_t>& d) {
	parsed_form f;
	EXPECT_EQ(le32(d.data() + 16), d.size());
	size_t at = 20;
	// Forms package.
	uint32_t forms_len = le24(d.data() + at);
	EXPECT_EQ(d[at + 3], 0x02);
	for (size_t p = at + 4; p < at + forms_len;) {
		// The top bit of the length byte is the scope flag and must be masked off: 0x86 is an
		// opcode of 6 bytes that opens a scope.
		size_t len = d[p + 1] & 0x7f;
		EXPECT_GE(len, 2u);
		EXPECT_LE(p + len, at + forms_len);
		// The EXPECTs only record a failure. This return is what keeps a zero length from looping
		// forever and an overlong one from copying past the package.
		if (len < 2 || p + len > at + forms_len)
			return f;
		f.ops.emplace_back(d.begin() + p, d.begin() + p + len);
		p += len;
	}
	at += forms_len;
	// Strings package.
	uint32_t strings_len = le24(d.data() + at);
	EXPECT_EQ(d[at + 3], 0x04);
	// Header size and string offset must agree, meaning that the string blocks start right behind
	// the header.
	uint32_t hdr = le32(d.data() + at + 4);
	EXPECT_EQ(le32(d.data() + at + 8), hdr);
	for (size_t i = 12; i < 44; i++)
		EXPECT_EQ(d[at + i], 0) << "language window byte " << i;
	f.language_name = le16(d.data() + at + 44);
	f.language = reinterpret_cast<const char*>(d.data() + at + 46);
	// The language code starts at 46 and is followed by a NUL, so "en-us" gives a header of 46 + 5
	// + 1 = 52 bytes.
	EXPECT_EQ(hdr, 47 + f.language.size());
	size_t p = at + hdr;
	// Blocks carry no id of their own; a string's id is its position, so the order of push_back
	// matters. Any other block type ends the walk.
	while (p < at + strings_len && d[p] == 0x14) {
		std::u16string s;
		// Steps over the block type, then over two-byte units up to the zero one. The bound stops
		// a string that lacks its terminator at the end of the package.
		for (p++; p + 1 < at + strings_len && le16(d.data() + p); p += 2)
			s += static_cast<char16_t>(le16(d.data() + p));
		p += 2;
		f.strings.push_back(s);
	}
	EXPECT_EQ(p + 1, at + strings_len) << "the end block closes the string package";
	EXPECT_EQ(d[p], 0x00);
	at += strings_len;
	// End package.
	EXPECT_EQ(at + 4, d.size());
	EXPECT_EQ(le24(d.data() + at), 4u);
	EXPECT_EQ(d[at + 3], 0xdf);
	return f;
}

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// A null pointer gives an empty string, which is how extract() shows a call that handed back no
// results.
std::string narrow(const char16_t* s) {
	std::string out;
	for (; s && *s; s++)
		out += static_cast<char>(*s);
	return out;
}

// The option store as the NIC drivers register it: DHCP-tagged settings without scope.
int test_nvo_applies(settings*, const setting* s) {
	// A scoped setting is refused before its tag is looked at; the rest is left to the DHCP tag
	// test.
	return !s->scope && dhcpopt_applies(static_cast<unsigned>(s->tag));
}
// Storage is the generic kind; the applies hook is what makes this block behave as an option
// store.
const settings_operations test_nvo_operations = {nullptr, test_nvo_applies, generic_settings_store,
						 generic_settings_fetch, generic_settings_clear};

// Each test starts with the fake database in place and one exposed NIC but no option store, so a
// test can look at the form before and after add_nvo(). The extract() and route() helpers call the
// protocol on the child handle and turn its progress pointer into a character offset.
class HiiTest : public ExposeTest {
protected:
	fake_hii hii;
	test_nic* nic = nullptr;
	// Looked up, not owned. It goes stale when the NIC is removed, so a test that adds another one
	// must look it up again.
	efi_snp_device* snpdev = nullptr;
	generic_settings nvo{};
	bool nvo_registered = false;

	void SetUp() override {
		ExposeTest::SetUp();
		// Must be set before the NIC is added, because the form is made while the device is being
		// exposed.
		efi_hii_db = &hii.db;
		nic = add_nic();
		snpdev = efi_snp_find_by_netdev(nic->netdev);
		ASSERT_NE(snpdev, nullptr);
	}
	void TearDown() override {
		// The option store goes while the network device it hangs under still exists. The database
		// pointer stays set through the base teardown, and the list check comes last so that it
		// sees what the whole teardown left behind.
		drop_nvo();
		ExposeTest::TearDown();
		efi_hii_db = nullptr;
		EXPECT_TRUE(hii.lists.empty());
		for (auto& f : hii.faults)
			ADD_FAILURE() << "HII misuse: " << f;
	}
	// Registered after the network device, as drivers do.
	void add_nvo() {
		generic_settings_init(&nvo, nullptr);
		// Replaces the operations before registration, so that whoever looks at the new block
		// already sees the DHCP-only filter.
		nvo.settings.op = &test_nvo_operations;
		ASSERT_EQ(settings_register(&nvo.settings, netdev_settings(nic->netdev), "nvo"), 0);
		nvo_registered = true;
	}
	// The flag makes a second call do nothing, so a test can drop the store itself and TearDown
	// can still call this.
	void drop_nvo() {
		if (!nvo_registered)
			return;
		settings_clear(&nvo.settings);
		settings_unregister(&nvo.settings);
		nvo_registered = false;
	}
	// The reference points into the fake database. Ask again after anything that rebuilds the
	// form, as the child-handle test does around add_nvo().
	const std::vector<uint8_t>& package_list() {
		EXPECT_EQ(hii.lists.size(), 1u);
		return hii.lists.begin()->second.data;
	}
	efi_hii_config_access_protocol* access() {
		return snpdev->hii_child_handle ? protocol<efi_hii_config_access_protocol>(
							  snpdev->hii_child_handle, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID)
						: nullptr;
	}
	struct answer {
		efi_status status;
		std::string results;
		size_t progress; // characters into the request
	};
	answer extract(const std::string& request) {
		std::u16string req = u16(request);
		char16_t* progress = nullptr;
		// A non-null start value shows whether the method sets the pointer on failure too: left at
		// 1, it would be read by narrow() and passed to free_pool.
		char16_t* results = reinterpret_cast<char16_t*>(1);
		efi_status st = access()->extract_config(access(), req.c_str(), &progress, &results);
		// The offset has to be taken here, while the string that `progress` points into is still
		// alive.
		answer a{st, narrow(results), static_cast<size_t>(progress - req.c_str())};
		if (results)
			fw.bs.free_pool(results);
		return a;
	}
	answer route(const std::string& config) {
		std::u16string cfg = u16(config);
		char16_t* progress = nullptr;
		efi_status st = access()->route_config(access(), cfg.c_str(), &progress);
		return {st, "", static_cast<size_t>(progress - cfg.c_str())};
	}
	std::string value(const setting& s) {
		char buf[300];
		// A negative result means no such value, which is kept apart from a stored empty text. The
		// buffer has room for the longest value, 255 characters and a NUL.
		return settings_fetch_string(&nvo.settings, &s, buf, sizeof(buf)) < 0 ? "<unset>" : std::string(buf);
	}
};

// The opcodes come in a fixed order: form set, two class GUIDs, value store, form and four texts
// make indexes 0 to 8. The questions follow from 9, and two end opcodes close the form and the
// form set.
TEST_F(HiiTest, FormShowsTheDeviceAndOneQuestionPerOptionStoreSetting) {
	add_nvo();
	parsed_form f = parse(package_list());
	ASSERT_GE(f.ops.size(), 9u);

	const auto& set = f.ops[0];
	EXPECT_EQ(set[0], 0x0e);
	// 23 fixed bytes and two 16-byte GUIDs make 55, and the scope flag on top gives 0xb7.
	EXPECT_EQ(set[1], 0x80 | (23 + 32)) << "scoped, two class GUIDs";
	EXPECT_EQ(f.text(le16(&set[18])), "Tarn (02:00:00:00:00:0a)");
	EXPECT_EQ(f.text(le16(&set[20])), "Configure Tarn");
	EXPECT_EQ(set[22], 2);
	// The GUIDs lie at 23 and 23 + 16 = 39; the first four bytes of each are compared.
	EXPECT_EQ(le32(&set[23]), 0x93039971u);
	EXPECT_EQ(le32(&set[39]), 0x5c8e9746u);
	// Class "network device", subclass "single use".
	for (int i : {1, 2}) {
		EXPECT_EQ(f.ops[i][0], 0x5f);
		EXPECT_EQ(f.ops[i][1], 21);
		EXPECT_EQ(le32(&f.ops[i][2]), 0x0f0b1735u);
	}
	// Offset 18 is the first byte behind the 2-byte opcode header and the 16-byte GUID, with a
	// 16-bit value next to it.
	EXPECT_EQ(f.ops[1][18], 3);
	EXPECT_EQ(le16(&f.ops[1][19]), 4);
	EXPECT_EQ(f.ops[2][18], 4);
	EXPECT_EQ(le16(&f.ops[2][19]), 3);
	EXPECT_EQ(f.ops[3][0], 0x25);
	// This id is the one each question names as its store at offset 8.
	EXPECT_EQ(le16(&f.ops[3][2]), 1);
	EXPECT_EQ(f.ops[4][0], 0x01);
	EXPECT_EQ(f.ops[4][1], 0x86);
	EXPECT_EQ(le16(&f.ops[4][4]), le16(&set[18]));

	std::vector<std::string> texts;
	for (int i = 5; i < 9; i++) {
		ASSERT_EQ(f.ops[i][0], 0x03);
		texts.push_back(f.text(le16(&f.ops[i][2])) + "|" + f.text(le16(&f.ops[i][6])));
	}
	EXPECT_EQ(texts[0], "Name|Tarn");
	EXPECT_EQ(texts[1], "Version|" + std::string(product_version));
	EXPECT_EQ(texts[2].substr(0, 7), "Driver|");
	EXPECT_EQ(texts[3].substr(0, 7), "Device|");

	// The questions, then two ends.
	std::map<std::string, std::vector<uint8_t>> questions;
	uint16_t last_tag = 0;
	size_t i = 9;
	for (; i < f.ops.size() && f.ops[i][0] == 0x1c; i++) {
		const auto& q = f.ops[i];
		ASSERT_EQ(q[1], 16);
		// The setting's tag doubles as the question id, so two neighbours with one tag would
		// clash. Because last_tag starts at 0, a first question with id 0 fails too.
		EXPECT_NE(le16(&q[6]), last_tag) << "adjacent settings of one tag make one question";
		last_tag = le16(&q[6]);
		EXPECT_EQ(le16(&q[8]), 1) << "the name/value store";
		questions[f.text(le16(&q[10]))] = q;
	}
	// Exactly two opcodes may be left, so an unexpected opcode among the questions stops the loop
	// early and fails here.
	ASSERT_EQ(i + 2, f.ops.size());
	EXPECT_EQ(f.ops[i][0], 0x29);
	EXPECT_EQ(f.ops[i + 1][0], 0x29);

	ASSERT_TRUE(questions.count("filename"));
	const auto& q = questions["filename"];
	EXPECT_EQ(f.text(le16(&q[2])), "Boot filename");
	EXPECT_EQ(f.text(le16(&q[4])), "https://tarn.invalid/settings/filename");
	EXPECT_EQ(le16(&q[6]), 67);
	// Question flags, shortest length, longest length and string flags. A minimum of 0 lets the
	// user empty the field, and 255 matches the longest value that route_config is shown to take
	// further down.
	EXPECT_EQ(q[12], 0);
	EXPECT_EQ(q[13], 0);
	EXPECT_EQ(q[14], 255);
	EXPECT_EQ(q[15], 0);
	EXPECT_TRUE(questions.count("password"));
	// Builtin, SMBIOS and scoped settings never reach an option store.
	EXPECT_FALSE(questions.count("platform"));
	EXPECT_FALSE(questions.count("uuid"));
	EXPECT_FALSE(questions.count("dns6"));

	EXPECT_EQ(f.language, "en-us");
	EXPECT_EQ(f.text(f.language_name), "English");
}

TEST_F(HiiTest, FormLivesOnAChildOfTheExposedDevice) {
	ASSERT_NE(access(), nullptr);
	EXPECT_EQ(hii.lists.begin()->second.driver, snpdev->hii_child_handle);
	// The exposed device's path with a vendor node before the end.
	auto* path = protocol<uint8_t>(snpdev->hii_child_handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
	// Leaves out the parent's 4-byte end node, since the child's path puts its vendor node of 4 +
	// 16 bytes there and then an end node of its own.
	size_t parent_len = efi_devpath_len(snpdev->path) - 4;
	ASSERT_EQ(efi_devpath_len(reinterpret_cast<efi_device_path_protocol*>(path)), parent_len + 20 + 4);
	EXPECT_EQ(std::memcmp(path, snpdev->path, parent_len), 0);
	EXPECT_EQ(path[parent_len], 1);
	EXPECT_EQ(path[parent_len + 1], 4);
	EXPECT_EQ(path[parent_len + 2], 20);
	// Held as a child of the exposed device's handle.
	bool child = false;
	for (auto& open : fw.find(snpdev->handle, EFI_DEVICE_PATH_PROTOCOL_GUID)->opens)
		child |= open.controller == snpdev->hii_child_handle &&
			 open.attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
	EXPECT_TRUE(child);

	// Without an option store the form has no questions; one registered later rebuilds it.
	for (const auto& op : parse(package_list()).ops)
		EXPECT_NE(op[0], 0x1c);
	add_nvo();
	// Counts string questions, opcode 0x1c, not entries of the string package.
	size_t strings = 0;
	for (const auto& op : parse(package_list()).ops)
		strings += op[0] == 0x1c;
	EXPECT_GT(strings, 10u);

	// Saved first, because the device record may not be read once the NIC is removed.
	efi_handle hii_child = snpdev->hii_child_handle;
	drop_nvo();
	remove_nic(nic);
	EXPECT_TRUE(hii.lists.empty());
	// The child counts as gone if the handle is no longer valid or if it is valid but carries no
	// protocol.
	EXPECT_FALSE(fw.valid(hii_child) && !static_cast<fake_efi_handle*>(hii_child)->protocols.empty());
}

TEST_F(HiiTest, DeviceIsExposedWithoutAFormWhenTheDatabaseIsMissingOrRefuses) {
	// The NIC from SetUp already has its form, so it is replaced to go through exposure again
	// without a database.
	remove_nic(nic);
	efi_hii_db = nullptr;
	nic = add_nic(net_test::mac_b);
	snpdev = efi_snp_find_by_netdev(nic->netdev);
	ASSERT_NE(snpdev, nullptr);
	EXPECT_EQ(snpdev->hii_child_handle, nullptr);
	remove_nic(nic);

	efi_hii_db = &hii.db;
	hii.new_status = EFI_OUT_OF_RESOURCES;
	// The fake keeps emptied handles in its vector, so the loop below starts at this count and
	// looks for those that still carry a protocol.
	size_t handles = fw.handles.size();
	nic = add_nic(net_test::mac_a);
	snpdev = efi_snp_find_by_netdev(nic->netdev);
	ASSERT_NE(snpdev, nullptr);
	EXPECT_EQ(snpdev->hii_child_handle, nullptr);
	EXPECT_EQ(snpdev->package_list, nullptr);
	EXPECT_TRUE(hii.lists.empty());
	// The child handle made for the form is gone again.
	size_t live = 0;
	for (size_t h = handles; h < fw.handles.size(); h++)
		live += !fw.handles[h]->protocols.empty();
	EXPECT_EQ(live, 2u) << "only the NIC's handle and its exposed device";
}

TEST_F(HiiTest, ValuesRoundTripAsFourHexDigitsPerCharacter) {
	add_nvo();
	const std::string header = "GUID=0011&NAME=0061&PATH=0102";
	answer r = route(header + "&filename=00610062");
	EXPECT_EQ(r.status, EFI_SUCCESS);
	// "&filename=" is 10 characters and the two groups are 8, so progress stands at the end of the
	// string.
	EXPECT_EQ(r.progress, header.size() + 18);
	EXPECT_EQ(value(filename_setting), "ab");

	answer e = extract(header + "&filename&next-server");
	EXPECT_EQ(e.status, EFI_SUCCESS);
	EXPECT_EQ(e.results, header + "&filename=00610062&next-server=");
	// "&filename" is 9 characters and "&next-server" 12. An unset setting still gets its name and
	// an equals sign in the answer.
	EXPECT_EQ(e.progress, header.size() + 21);

	// A short last group is ignored; digits of either case; a NUL ends the text.
	EXPECT_EQ(route("filename=0061006").status, EFI_SUCCESS);
	// "0061006" holds one full group, 'a', and three leftover digits.
	EXPECT_EQ(value(filename_setting), "a");
	EXPECT_EQ(route("FileName=0061").status, EFI_DEVICE_ERROR) << "setting names are exact";
	EXPECT_EQ(route("filename=004A004b00000063").status, EFI_SUCCESS);
	// The groups are 'J', 'K', NUL and 'c'; the last one lies behind the NUL and is dropped.
	EXPECT_EQ(value(filename_setting), "JK");
	// An empty value deletes.
	EXPECT_EQ(route("filename=").status, EFI_SUCCESS);
	EXPECT_EQ(value(filename_setting), "<unset>");

	// Only the header: it comes back with every option-store setting.
	EXPECT_EQ(route("filename=0078").status, EFI_SUCCESS);
	e = extract(header);
	EXPECT_EQ(e.status, EFI_SUCCESS);
	// Searching backwards from position 0 can match only at the start, which makes this a prefix
	// test.
	EXPECT_EQ(e.results.rfind(header + "&", 0), 0u);
	EXPECT_NE(e.results.find("&filename=0078&"), std::string::npos);
	EXPECT_NE(e.results.find("&hostname=&"), std::string::npos);
	EXPECT_EQ(e.results.find("platform="), std::string::npos);
}

TEST_F(HiiTest, MalformedConfigurationIsRefusedBeforeUse) {
	add_nvo();
	ASSERT_EQ(route("filename=0078").status, EFI_SUCCESS);
	struct {
		std::string config;
		efi_status status;
		// On a refusal, progress is the start of the element at fault: "GUID=1&" is 7 characters,
		// so an error in the second element reports 7 and one in the first reports 0.
		size_t progress;
	} cases[] = {
		{"filename=00zz", EFI_INVALID_PARAMETER, 0},
		{"filename=00 61", EFI_INVALID_PARAMETER, 0},
		{"filename=0161", EFI_INVALID_PARAMETER, 0}, // wider than Tarn's 8-bit texts
		{"GUID=1&filename=-061", EFI_INVALID_PARAMETER, 7},
		{"GUID=1&no-such-setting=0061", EFI_DEVICE_ERROR, 7},
		{"GUID=1&platform=0061", EFI_DEVICE_ERROR, 7}, // not an option-store setting
		{"filename", EFI_SUCCESS, 8},                  // no value: deleted, as an empty one
		{"filename=" + std::string(4 * 256, '6'), EFI_INVALID_PARAMETER, 0},
		{"filename=" + std::string(5000, '6'), EFI_INVALID_PARAMETER, 0},
	};
	for (auto& c : cases) {
		// Set again for each case, because the bare "filename" case deletes the value that later
		// cases compare with.
		ASSERT_EQ(route("filename=0078").status, EFI_SUCCESS);
		answer r = route(c.config);
		EXPECT_EQ(r.status, c.status) << c.config.substr(0, 40);
		EXPECT_EQ(r.progress, c.progress) << c.config.substr(0, 40);
		if (c.status != EFI_SUCCESS) {
			// The old value must survive, so a bad element has to be found before the setting is
			// written.
			EXPECT_EQ(value(filename_setting), "x") << c.config.substr(0, 40);
		}
	}
	// 255 characters are the question's maximum.
	std::string longest;
	for (int i = 0; i < 255; i++)
		longest += "0061";
	EXPECT_EQ(route("filename=" + longest).status, EFI_SUCCESS);
	EXPECT_EQ(value(filename_setting), std::string(255, 'a'));

	// A character beyond 8 bits in a name is not narrowed into another name.
	std::u16string wide = u"filen\u0161me=0061";
	char16_t* progress = nullptr;
	// Called directly because route() widens from bytes and cannot carry this character. Cut to 8
	// bits, 0x0161 would be 0x61, 'a', and the name would wrongly match "filename".
	EXPECT_EQ(access()->route_config(access(), wide.c_str(), &progress), EFI_INVALID_PARAMETER);
	EXPECT_EQ(progress, wide.c_str());

	answer e = extract("GUID=1&no-such-setting");
	EXPECT_EQ(e.status, EFI_DEVICE_ERROR);
	EXPECT_EQ(e.results, "") << "nothing half-built is handed back";
	EXPECT_EQ(e.progress, 7u);
	e = extract("filename&" + std::string(5000, 'x'));
	EXPECT_EQ(e.status, EFI_INVALID_PARAMETER);
	EXPECT_EQ(e.progress, 9u);
}

TEST_F(HiiTest, ParameterChecksAndMissingOptionStore) {
	efi_hii_config_access_protocol* hii_access = access();
	ASSERT_NE(hii_access, nullptr);
	std::u16string req = u"filename";
	char16_t* progress = nullptr;
	char16_t* results = nullptr;
	EXPECT_EQ(hii_access->extract_config(hii_access, nullptr, &progress, &results), EFI_INVALID_PARAMETER);
	EXPECT_EQ(hii_access->extract_config(hii_access, u"", &progress, &results), EFI_INVALID_PARAMETER);
	EXPECT_EQ(hii_access->extract_config(hii_access, req.c_str(), nullptr, &results), EFI_INVALID_PARAMETER);
	EXPECT_EQ(hii_access->extract_config(hii_access, req.c_str(), &progress, nullptr), EFI_INVALID_PARAMETER);
	EXPECT_EQ(hii_access->route_config(hii_access, req.c_str(), nullptr), EFI_INVALID_PARAMETER);
	// Routing nothing succeeds, whereas extracting with a null or empty request is refused above.
	EXPECT_EQ(hii_access->route_config(hii_access, nullptr, &progress), EFI_SUCCESS);
	EXPECT_EQ(hii_access->route_config(hii_access, u"", &progress), EFI_SUCCESS);
	uintptr_t request = 0;
	EXPECT_EQ(hii_access->callback(hii_access, 0, 67, 0, nullptr, &request), EFI_UNSUPPORTED);

	// No option store: a named setting is unsupported; the header alone still answers.
	EXPECT_EQ(extract("filename").status, EFI_UNSUPPORTED);
	EXPECT_EQ(route("filename=0061").status, EFI_UNSUPPORTED);
	// With no store to ask, the header elements come back unchanged and nothing is added behind
	// them.
	answer e = extract("GUID=1&NAME=2&PATH=3");
	EXPECT_EQ(e.status, EFI_SUCCESS);
	EXPECT_EQ(e.results, "GUID=1&NAME=2&PATH=3");
}

TEST_F(HiiTest, PasswordsAreNeverReportedAndAnUnchangedFormKeepsThem) {
	add_nvo();
	ASSERT_EQ(route("password=0073006500630072006500740031").status, EFI_SUCCESS);
	EXPECT_EQ(value(password_setting), "secret1");
	answer e = extract("password&reverse-password&username");
	EXPECT_EQ(e.status, EFI_SUCCESS);
	// A password that is set looks just like a username that is not, so the answer does not even
	// tell that one exists.
	EXPECT_EQ(e.results, "password=&reverse-password=&username=");
	e = extract("GUID=1");
	EXPECT_NE(e.results.find("&password=&"), std::string::npos);
	EXPECT_EQ(e.results.find("0073006500630072"), std::string::npos);
	// What the browser routes back from an untouched form leaves the secret alone.
	EXPECT_EQ(route("password=&username=0075").status, EFI_SUCCESS);
	// An empty value deletes other settings, such as filename, but for a password it has to mean
	// "unchanged", since the form was shown an empty one.
	EXPECT_EQ(value(password_setting), "secret1");
	EXPECT_EQ(value(username_setting), "u");
	EXPECT_EQ(route("password=0078").status, EFI_SUCCESS);
	EXPECT_EQ(value(password_setting), "x");
}

} // namespace
} // namespace tarn
