// Setting types: conversions between stored bytes, the text users read and type, and
// numbers.
#include "core/settings.h"
#include "core/base16.h"
#include "core/base64.h"
#include "core/uri.h"
#include "libc/ctype.h"
#include "libc/stdio.h"
#include "libc/stdlib.h"
#include "libc/string.h"

namespace tarn {

// Converts setting values between raw bytes, text and numbers, with one table entry for each type.
// Callers go through the setting_type_* wrappers, which dispatch to the type's function or answer
// SETTINGS_ENOTSUP when it has none. Text for a number goes through settings_read_number and a
// range check before it becomes big-endian bytes, and numeric_raw_to_value takes the way back.
// Related types share functions, which use the address of the type they are passed to choose
// width, sign or separator. Results are full lengths even when the buffer was shorter, and
// negative values are errors.
TARN_TABLE_DEFINE(setting_types);

// The match is exact and case-sensitive; an unknown name gives null, which callers must check.
const setting_type* find_setting_type(const char* name) {
	for (auto& type : TARN_TABLE(setting_types)) {
		if (strcmp(type.name, name) == 0)
			return &type;
	}
	return nullptr;
}

// A type without a parser can be shown but not entered as text; "uuid" and "busdevfn" are such
// types.
int setting_type_parse(const setting_type* type, const char* text, void* buf, size_t len) {
	return type->parse ? type->parse(type, text, buf, len) : SETTINGS_ENOTSUP;
}

int setting_type_format(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len) {
	return type->format ? type->format(type, raw, raw_len, buf, len) : SETTINGS_ENOTSUP;
}

int setting_type_denumerate(const setting_type* type, int64_t value, void* buf, size_t len) {
	return type->denumerate ? type->denumerate(type, value, buf, len) : SETTINGS_ENOTSUP;
}

int setting_type_numerate(const setting_type* type, const void* raw, size_t raw_len, int64_t* value) {
	return type->numerate ? type->numerate(type, raw, raw_len, value) : SETTINGS_ENOTSUP;
}

// ---- "string" -------------------------------------------------------------------------

static int parse_string_setting(const setting_type*, const char* text, void* buf, size_t len) {
	// The terminator is not part of the stored value. With "abcdef" and room for 4 bytes, "abcd"
	// is copied and 6 is returned, so the caller can see how much space is needed.
	size_t text_len = strlen(text);
	memcpy(buf, text, len < text_len ? len : text_len);
	return static_cast<int>(text_len);
}

// Raw strings carry no terminator, so the buffer is zeroed first; that ends the text whenever the
// value is shorter than the buffer.
static int format_string_setting(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	if (len)
		memset(buf, 0, len);
	memcpy(buf, raw, len < raw_len ? len : raw_len);
	return static_cast<int>(raw_len);
}

// ---- numbers --------------------------------------------------------------------------

int numeric_raw_to_value(int is_signed, const void* raw, size_t len, int64_t* value) {
	// Starting from all ones for a negative value extends the sign of short input: the bytes ff fe
	// give -2 when signed and 65534 when unsigned. Empty input gives 0.
	const uint8_t* bytes = static_cast<const uint8_t*>(raw);
	bool negative = is_signed && len && (bytes[0] & 0x80);
	uint8_t fill = negative ? 0xff : 0x00;
	uint64_t v = negative ? ~uint64_t(0) : 0;
	for (size_t i = 0; i < len; i++) {
		// Only the last eight bytes fit; anything before them must be sign fill.
		if (len - i > sizeof(v) && bytes[i] != fill)
			return SETTINGS_ERANGE;
		v = (v << 8) | bytes[i];
	}
	*value = static_cast<int64_t>(v);
	return static_cast<int>(len);
}

// The sign is taken off before strtoull, which would otherwise fold it into the unsigned result
// and turn "-5" into a huge number. The digit check also rejects "- 5" and "+-5", and in that case
// `magnitude` is left unset.
const char* settings_read_number(const char* text, bool* negative, uint64_t* magnitude) {
	while (isspace(*text))
		text++;
	*negative = (*text == '-');
	if (*text == '+' || *text == '-')
		text++;
	// One sign only, directly before the digits.
	if (!isdigit(*text))
		return nullptr;
	char* end;
	*magnitude = strtoull(text, &end, 0);
	return end;
}

namespace {

// What the shared numeric functions need to know about a type; `width` is in bytes.
struct numeric_kind {
	const setting_type* type;
	unsigned width;
	bool is_signed;
};

// Finds the row by the type's address, so a copy of a type would not be recognised. The numeric
// functions use the result without a check, so each type defined through NUMERIC_SETTING_TYPE
// needs a row here.
const numeric_kind* numeric_kind_of(const setting_type* type) {
	static const numeric_kind kinds[] = {
		{&setting_type_uint32, 4, false}, {&setting_type_uint16, 2, false}, {&setting_type_uint8, 1, false},
		{&setting_type_int32, 4, true},   {&setting_type_int16, 2, true},   {&setting_type_int8, 1, true},
	};
	for (auto& kind : kinds) {
		if (kind.type == type)
			return &kind;
	}
	return nullptr;
}

// A value fits a width of n bits when it is a signed or an unsigned n-bit number:
// "int8" takes -128 to 255, so both -1 and 0xff are the byte ff.
bool fits_width(int64_t value, unsigned width) {
	// The 64-bit arithmetic leaves room for the upper limit of a 4-byte type, 2^32 - 1. An 8-byte
	// width would shift by 64 bits, which is undefined, so it needs another test.
	int64_t bits = 8 * width;
	return value >= -(int64_t(1) << (bits - 1)) && value <= (int64_t(1) << bits) - 1;
}

} // namespace

static int denumerate_numeric_setting(const setting_type* type, int64_t value, void* buf, size_t len) {
	const numeric_kind* kind = numeric_kind_of(type);
	if (!fits_width(value, kind->width))
		return SETTINGS_ERANGE;
	// Writes the most significant byte first: 1500 as "int16" becomes 05 dc. A short buffer
	// receives the leading bytes only, while the full width is still returned.
	uint8_t* out = static_cast<uint8_t*>(buf);
	for (unsigned i = 0; i < kind->width && i < len; i++)
		out[i] = static_cast<uint8_t>(value >> (8 * (kind->width - 1 - i)));
	return static_cast<int>(kind->width);
}

static int parse_numeric_setting(const setting_type* type, const char* text, void* buf, size_t len) {
	bool negative;
	uint64_t magnitude;
	// The whole text must be a number: an empty text and trailing characters, as in "12x", are
	// both invalid.
	const char* end = settings_read_number(text, &negative, &magnitude);
	if (!end || *end)
		return SETTINGS_EINVAL;
	// Every numeric type is at most 32 bits wide, so a larger magnitude never fits.
	if (magnitude > 0xffffffffULL)
		return SETTINGS_ERANGE;
	// The magnitude check above keeps this conversion and negation within int64_t. The exact range
	// of the type is tested in the call below, where "300" fails for "uint8" but "-1" passes and
	// is stored as ff.
	int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
	return denumerate_numeric_setting(type, value, buf, len);
}

// The raw length need not equal the type's width: a single byte ff read as "int32" gives -1.
// Success is reported as 0 here, not as the length that numeric_raw_to_value returns.
static int numerate_numeric_setting(const setting_type* type, const void* raw, size_t raw_len, int64_t* value) {
	int rc = numeric_raw_to_value(numeric_kind_of(type)->is_signed, raw, raw_len, value);
	return rc < 0 ? rc : 0;
}

static int format_numeric_setting(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len) {
	int64_t value;
	int rc = numerate_numeric_setting(type, raw, raw_len, &value);
	if (rc < 0)
		return rc;
	// Signed types print in decimal and unsigned ones in hexadecimal with a prefix, so the bytes
	// 05 dc give "1500" or "0x5dc"; an unsigned zero prints as plain "0". settings_read_number
	// accepts all of these forms.
	if (numeric_kind_of(type)->is_signed)
		return snprintf(buf, len, "%lld", static_cast<long long>(value));
	return snprintf(buf, len, "%#llx", static_cast<unsigned long long>(value));
}

// ---- hexadecimal, Base64, percent-encoded text -----------------------------------------

static char hex_separator(const setting_type* type) {
	// Chooses by address among the three types that share the hexadecimal functions; "hexraw"
	// falls through to 0.
	if (type == &setting_type_hex)
		return ':';
	if (type == &setting_type_hexhyp)
		return '-';
	return 0;
}

static int format_hex_setting(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len) {
	return static_cast<int>(hex_encode(hex_separator(type), raw, raw_len, buf, len));
}

static int parse_hex_setting(const setting_type* type, const char* text, void* buf, size_t len) {
	return hex_decode(hex_separator(type), text, buf, len);
}

static int format_base64_setting(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	return static_cast<int>(base64_encode(raw, raw_len, buf, len));
}

static int parse_base64_setting(const setting_type*, const char* text, void* buf, size_t len) {
	return base64_decode(text, buf, len);
}

static int format_uristring_setting(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	// The scheme field escapes the most: every reserved character is encoded.
	return static_cast<int>(uri_percent_encode(URI_SCHEME, raw, raw_len, buf, len));
}

static int parse_uristring_setting(const setting_type*, const char* text, void* buf, size_t len) {
	return static_cast<int>(uri_percent_decode(text, static_cast<char*>(buf), len));
}

// ---- UUID and bus address -------------------------------------------------------------

static int format_uuid_setting(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	// Checked first because uuid_to_text receives only a pointer and could not notice a shorter
	// value.
	if (raw_len != 16)
		return SETTINGS_ERANGE;
	return snprintf(buf, len, "%s", uuid_to_text(static_cast<const uint8_t*>(raw)));
}

static int format_busdevfn_setting(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	int64_t value;
	int rc = numeric_raw_to_value(0, raw, raw_len, &value);
	if (rc < 0)
		return rc;
	auto v = static_cast<uint64_t>(value);
	// From the low end, the fields take 3, 5, 8 and 16 bits. The value 0x00010319 splits into
	// 0001, 03, 0x19 >> 3 = 3 and 0x19 & 7 = 1, and prints as "0001:03:03.1".
	return snprintf(buf, len, "%04x:%02x:%02x.%x", unsigned((v >> 16) & 0xffff), unsigned((v >> 8) & 0xff),
			unsigned((v >> 3) & 0x1f), unsigned(v & 7));
}

// ---- the table ------------------------------------------------------------------------

SETTING_TYPE(SETTING_TYPE_ORDER_BUSDEVFN)
setting_type_busdevfn = {"busdevfn", nullptr, format_busdevfn_setting, nullptr, nullptr};
SETTING_TYPE(SETTING_TYPE_ORDER_UUID) setting_type_uuid = {"uuid", nullptr, format_uuid_setting, nullptr, nullptr};
SETTING_TYPE(SETTING_TYPE_ORDER_BASE64)
setting_type_base64 = {"base64", parse_base64_setting, format_base64_setting, nullptr, nullptr};
SETTING_TYPE(SETTING_TYPE_ORDER_HEXRAW)
setting_type_hexraw = {"hexraw", parse_hex_setting, format_hex_setting, nullptr, nullptr};
SETTING_TYPE(SETTING_TYPE_ORDER_HEXHYP)
setting_type_hexhyp = {"hexhyp", parse_hex_setting, format_hex_setting, nullptr, nullptr};
SETTING_TYPE(SETTING_TYPE_ORDER_HEX)
setting_type_hex = {"hex", parse_hex_setting, format_hex_setting, nullptr, nullptr};

// Builds both the object's name and its text name from `type_name`, so the two cannot differ. All
// these types get the same four functions, which look up width and sign through numeric_kind_of.
#define NUMERIC_SETTING_TYPE(order, type_name)                                                                         \
	SETTING_TYPE(order)                                                                                            \
	setting_type_##type_name = {#type_name, parse_numeric_setting, format_numeric_setting,                         \
				    denumerate_numeric_setting, numerate_numeric_setting}
NUMERIC_SETTING_TYPE(SETTING_TYPE_ORDER_UINT32, uint32);
NUMERIC_SETTING_TYPE(SETTING_TYPE_ORDER_UINT16, uint16);
NUMERIC_SETTING_TYPE(SETTING_TYPE_ORDER_UINT8, uint8);
NUMERIC_SETTING_TYPE(SETTING_TYPE_ORDER_INT32, int32);
NUMERIC_SETTING_TYPE(SETTING_TYPE_ORDER_INT16, int16);
NUMERIC_SETTING_TYPE(SETTING_TYPE_ORDER_INT8, int8);

// With no conversions of its own, this type can be looked up by name, but each of the four
// wrappers answers SETTINGS_ENOTSUP for it.
SETTING_TYPE(SETTING_TYPE_ORDER_IPV6) setting_type_ipv6 = {"ipv6", nullptr, nullptr, nullptr, nullptr};
SETTING_TYPE(SETTING_TYPE_ORDER_URISTRING)
setting_type_uristring = {"uristring", parse_uristring_setting, format_uristring_setting, nullptr, nullptr};
// Also the type that setting_format_name prints for a setting with no type.
SETTING_TYPE(SETTING_TYPE_ORDER_STRING)
setting_type_string = {"string", parse_string_setting, format_string_setting, nullptr, nullptr};

} // namespace tarn
