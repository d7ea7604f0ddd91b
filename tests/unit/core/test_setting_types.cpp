/*
 * Checks that setting types turn text into raw bytes and back, and that numbers and type names are
 * handled at their edges. The helpers parse and format reduce each result to one string, holding
 * either the converted value or the error number in decimal, so one column of a case table can
 * hold success and failure alike. Both helpers call the library twice, first without a buffer to
 * learn the length and then with a buffer made to fit.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "core/settings.h"
#include "core/malloc.h"

using namespace tarn;

namespace {

std::string hex_of(const uint8_t* raw, int len) {
	std::string out;
	// Room for two hex digits and the terminator that snprintf writes.
	char two[3];
	for (int i = 0; i < len; i++) {
		std::snprintf(two, sizeof(two), "%02x", raw[i]);
		out += two;
	}
	return out;
}

std::vector<uint8_t> bytes_of(const std::string& hex) {
	std::vector<uint8_t> out;
	// Comparing i + 1 with the size, rather than i with size - 1, keeps an empty string from
	// wrapping the unsigned size; a lone last digit is ignored.
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
	return out;
}

// Parses with the two-call protocol (measure, then fill); the raw bytes as hex, or the
// error number.
std::string parse(const setting_type* type, const char* text) {
	int len = setting_type_parse(type, text, nullptr, 0);
	// The decimal text of an error starts with a minus sign, which hex output cannot contain; the
	// case table relies on that.
	if (len < 0)
		return std::to_string(len);
	// The spare last byte is a guard: the fill call is told only len, so 0xcc must still be there
	// afterwards.
	std::vector<uint8_t> raw(len + 1, 0xcc);
	EXPECT_EQ(setting_type_parse(type, text, raw.data(), len), len);
	EXPECT_EQ(raw[len], 0xcc) << "wrote past the measured length";
	return hex_of(raw.data(), len);
}

// The reverse of parse: hex in, text or error number out.
std::string format(const setting_type* type, const std::string& raw_hex) {
	auto raw = bytes_of(raw_hex);
	int len = setting_type_format(type, raw.data(), raw.size(), nullptr, 0);
	if (len < 0)
		return std::to_string(len);
	// The reported length leaves out the terminator, so the buffer gets one more byte and resize
	// drops it again. Working by length keeps zero bytes inside a value, such as "a\0b".
	std::string text(len + 1, '\0');
	EXPECT_EQ(setting_type_format(type, raw.data(), raw.size(), text.data(), len + 1), len);
	text.resize(len);
	return text;
}

std::string err(int rc) { return std::to_string(rc); }

} // namespace

TEST(SettingTypes, ParseAndFormatTable) {
	const std::string einval = err(SETTINGS_EINVAL), erange = err(SETTINGS_ERANGE), enotsup = err(SETTINGS_ENOTSUP),
			  hex_einval = err(-0x1c112082);
	// Text that is not in the type's own output form needs `formatted`: "037" is octal for 31,
	// stored as 1f and written back as 0x1f. A signed type also takes the unsigned reading of its
	// bits, so int8 accepts 255 as ff and writes it back as -1, while -129 and 300 are out of
	// range.
	struct {
		const char* type;
		const char* text;
		std::string raw;       // parse result: bytes in hex, or an error number
		std::string formatted; // format of `raw` (when it is bytes); empty: same as text
	} cases[] = {
		{"string", "hello", "68656c6c6f", ""},
		{"string", "", "", ""},
		{"uint8", "0x1f", "1f", ""},
		{"uint8", "31", "1f", "0x1f"},
		{"uint8", "037", "1f", "0x1f"},
		{"uint8", " +7", "07", "0x7"},
		{"uint8", "12abc", einval, ""},
		{"uint8", "", einval, ""},
		{"uint8", "0x", einval, ""},
		{"uint8", "256", erange, ""},
		{"uint8", "-1", "ff", "0xff"},
		{"uint16", "70000", erange, ""},
		{"uint32", "0xffffffff", "ffffffff", ""},
		{"uint32", "0x100000000", erange, ""},
		{"uint32", "99999999999999999999999", erange, ""},
		{"int8", "-128", "80", ""},
		{"int8", "-129", erange, ""},
		{"int8", "255", "ff", "-1"},
		{"int8", "300", erange, ""},
		{"int16", "1500", "05dc", ""},
		{"int16", "70000", erange, ""},
		{"int32", "-1", "ffffffff", ""},
		{"int32", "-2147483648", "80000000", ""},
		{"int32", "0x80000000", "80000000", "-2147483648"},
		{"hex", "01:ab", "01ab", ""},
		{"hex", "01:AB", "01ab", "01:ab"},
		{"hex", "01ab", hex_einval, ""},
		{"hex", "01::ab", hex_einval, ""},
		{"hex", ":01", hex_einval, ""},
		{"hex", "01:a", hex_einval, ""},
		{"hexhyp", "01-02-ff", "0102ff", ""},
		{"hexhyp", "01:02", hex_einval, ""},
		{"hexraw", "01ab", "01ab", ""},
		{"hexraw", "012", hex_einval, ""},
		{"hexraw", "", "", ""},
		{"ipv4", "10.0.0.1", "0a000001", ""},
		{"ipv4", "0x0a.010.0.1", "0a080001", "10.8.0.1"},
		{"ipv4", "10.0.0.256", einval, ""},
		{"ipv4", "10.0.0", einval, ""},
		{"ipv4", "10.0.0.1.", einval, ""},
		{"ipv4", "10..0.1", einval, ""},
		{"base64", "AAEC/w==", "000102ff", ""},
		{"base64", "Zm9v", "666f6f", ""},
		{"base64", "Zm9v!", err(-0x1c102082), ""},
		{"uristring", "a%20b%2F%3a", "6120622f3a", "a%20b%2F%3A"},
		{"uristring", "plain", "706c61696e", ""},
		{"ipv6", "::1", enotsup, ""},
		{"uuid", "00112233-4455-6677-8899-aabbccddeeff", enotsup, ""},
		{"busdevfn", "0000:00:1f.3", enotsup, ""},
		{"dnssl", "example.com", enotsup, ""},
	};
	for (auto& c : cases) {
		const setting_type* type = find_setting_type(c.type);
		// A null type must not reach the calls below, so this ends the test.
		ASSERT_NE(type, nullptr) << c.type;
		SCOPED_TRACE(std::string(c.type) + " \"" + c.text + "\"");
		EXPECT_EQ(parse(type, c.text), c.raw);
		// An error number leaves no bytes to format. An empty result is a success of zero bytes
		// and still goes through format.
		if (!c.raw.empty() && c.raw[0] == '-')
			continue;
		EXPECT_EQ(format(type, c.raw), c.formatted.empty() ? std::string(c.text) : c.formatted);
	}
}

TEST(SettingTypes, FormatOnlyTable) {
	// Raw values that parsing would not give, or types that only format. Nine bytes are fine for a
	// number if the first merely extends the sign: 00..01 gives 1, but 01..01 does not fit in 64
	// bits. In busdevfn the last byte 3b is 00111 011 in binary, so device 07 and function 3.
	struct {
		const char* type;
		std::string raw;
		std::string text;
	} cases[] = {
		{"int32", "ffffffff", "-1"},
		{"uint32", "ffffffff", "0xffffffff"},
		{"int8", "ffffffff", "-1"}, // the value's own length counts, not the type's width
		{"uint8", "0102", "0x102"},
		{"uint16", "", "0"},
		{"int16", "000000000000000001", "1"},
		{"int16", "010000000000000001", err(SETTINGS_ERANGE)},
		{"int16", "ffffffffffffffffff", "-1"},
		{"hex", "", ""},
		{"hex", "0102ff", "01:02:ff"},
		{"hexhyp", "0102ff", "01-02-ff"},
		{"hexraw", "0102ff", "0102ff"},
		{"uuid", "00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
		{"uuid", "00112233445566778899aabbccddee", err(SETTINGS_ERANGE)},
		{"busdevfn", "0001fa3b", "0001:fa:07.3"},
		{"ipv4", "0a0000", err(SETTINGS_EINVAL)},
		{"ipv6", "00000000000000000000000000000001", err(SETTINGS_ENOTSUP)},
		{"string", "610062", std::string("a\0b", 3)},
		{"uristring", "252f233a403f3d2620007e", "%25%2F%23%3A%40%3F%3D%26%20%00~"},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(std::string(c.type) + " " + c.raw);
		EXPECT_EQ(format(find_setting_type(c.type), c.raw), c.text);
	}
}

TEST(SettingTypes, FormatTruncatesButReportsTheFullLength) {
	const uint8_t raw[] = {1, 2, 3};
	char buf[5];
	// The full text "01:02:03" has 8 characters; five bytes hold four of them and the terminator.
	EXPECT_EQ(setting_type_format(&setting_type_hex, raw, sizeof(raw), buf, sizeof(buf)), 8);
	EXPECT_STREQ(buf, "01:0");
	// The three bytes are read as big-endian 0x010203, so the full text is "0x10203", 7
	// characters.
	EXPECT_EQ(setting_type_format(&setting_type_uint32, raw, sizeof(raw), buf, sizeof(buf)), 7);
	EXPECT_STREQ(buf, "0x10");
}

TEST(SettingTypes, NumerateAndDenumerate) {
	int64_t value;
	const uint8_t ff[] = {0xff};
	EXPECT_EQ(setting_type_numerate(&setting_type_int8, ff, 1, &value), 0);
	EXPECT_EQ(value, -1);
	EXPECT_EQ(setting_type_numerate(&setting_type_uint8, ff, 1, &value), 0);
	EXPECT_EQ(value, 255);
	EXPECT_EQ(setting_type_numerate(&setting_type_string, ff, 1, &value), SETTINGS_ENOTSUP);
	uint8_t out[4] = {};
	// The return value is the full width of the type, 2, though only one byte may be written. -2
	// is ff fe, so the first byte is ff and the second keeps its zero.
	EXPECT_EQ(setting_type_denumerate(&setting_type_int16, -2, out, 1), 2);
	EXPECT_EQ(out[0], 0xff); // at most `len` bytes written
	EXPECT_EQ(out[1], 0x00);
	EXPECT_EQ(setting_type_denumerate(&setting_type_uint32, 0x12345678, out, 4), 4);
	EXPECT_EQ(hex_of(out, 4), "12345678");
	EXPECT_EQ(setting_type_denumerate(&setting_type_uint8, 256, out, 4), SETTINGS_ERANGE);
	EXPECT_EQ(setting_type_denumerate(&setting_type_hex, 1, out, 4), SETTINGS_ENOTSUP);
	// No bytes at all count as the number 0, and the null pointer is allowed with length 0.
	EXPECT_EQ(numeric_raw_to_value(1, nullptr, 0, &value), 0);
	EXPECT_EQ(value, 0);
}

TEST(SettingTypes, TableOrderAndLookup) {
	std::string names;
	for (auto& type : TARN_TABLE(setting_types))
		names += std::string(type.name) + " ";
	// Each name is followed by a space, hence the one at the end. A new type has to be added here
	// at its place.
	EXPECT_EQ(names, "dnssl busdevfn uuid base64 hexraw hexhyp hex uint32 uint16 uint8 int32 "
			 "int16 int8 ipv6 ipv4 uristring string ");
	// Lookup is case-sensitive: the table holds "hex" only.
	EXPECT_EQ(find_setting_type("Hex"), nullptr);
}
