// The "smbios" settings block: values read straight out of the firmware's SMBIOS
// structure table, by structure type, instance, offset and length.
#include "efi/smbios.h"
#include "core/errno.h"
#include "core/init.h"
#include "core/settings.h"
#include "efi/env.h"
#include "libc/string.h"

namespace tarn {

constexpr unsigned SMBIOS_OBJECT = error_object(platform_object::smbios);
constexpr int SMBIOS_ENODEV = make_error(ENODEV, SMBIOS_OBJECT);
constexpr int SMBIOS_ENOENT = make_error(ENOENT, SMBIOS_OBJECT);
// The extra number separates a missing string, and below it a range outside the structure, from a
// missing structure, though all three are ENOENT.
constexpr int SMBIOS_ENOENT_STRING = make_error(ENOENT, SMBIOS_OBJECT, 1);
constexpr int SMBIOS_ENOENT_RANGE = make_error(ENOENT, SMBIOS_OBJECT, 2);

// Fields of the 32-bit entry point.
constexpr size_t SMBIOS_EP_MAJOR = 0x06;
constexpr size_t SMBIOS_EP_MINOR = 0x07;
constexpr size_t SMBIOS_EP_TABLE_LEN = 0x16;
constexpr size_t SMBIOS_EP_TABLE_ADDR = 0x18;
constexpr size_t SMBIOS_EP_COUNT = 0x1c;

// Built byte by byte, so the source needs no alignment and the host's byte order does not matter.
static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
static uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }

// Fills the table description from the entry point, and leaves it untouched when the entry point
// is absent or lacks the "_SM_" anchor.
int find_smbios_efi(smbios_table* table) {
	const auto* ep = static_cast<const uint8_t*>(efi_smbios_table);
	if (!ep || memcmp(ep, "_SM_", 4) != 0)
		return SMBIOS_ENODEV;
	table->len = le16(ep + SMBIOS_EP_TABLE_LEN);
	table->address = le32(ep + SMBIOS_EP_TABLE_ADDR);
	table->count = le16(ep + SMBIOS_EP_COUNT);
	// Major in the high byte, so versions compare as numbers: 2.6 becomes 0x0206.
	table->version = static_cast<uint16_t>((ep[SMBIOS_EP_MAJOR] << 8) | ep[SMBIOS_EP_MINOR]);
	return 0;
}

// Read afresh from the entry point at each use: it is a few bytes, and nothing stale
// can then outlive a table the firmware moved.
static smbios_table smbios;

// On failure the shared description keeps its old contents, so callers check the result before
// using it.
static int smbios_found() { return find_smbios_efi(&smbios); }

// Relies on an earlier successful smbios_found; the 32-bit table address is used directly as a
// pointer.
static const uint8_t* smbios_bytes() { return reinterpret_cast<const uint8_t*>(smbios.address); }

// Walks the table from the start, as structures have variable length and no index. instance counts
// from zero among structures of the same type, and the result is written only on success.
int smbios_find_structure(unsigned type, unsigned instance, smbios_structure* structure) {
	int rc = smbios_found();
	if (rc != 0)
		return rc;
	const uint8_t* bytes = smbios_bytes();
	size_t offset = 0;
	// Both limits apply: the byte length keeps the header read inside the table, and the count
	// stops at the declared number of structures.
	for (unsigned seen = 0; offset + sizeof(smbios_header) <= smbios.len && seen < smbios.count; seen++) {
		smbios_header header;
		memcpy(&header, bytes + offset, sizeof(header));
		// A formatted area shorter than its header, or past the table, ends the walk.
		size_t strings = offset + header.len;
		if (header.len < sizeof(header) || strings > smbios.len)
			break;
		// The string set ends with two NULs, and end stops on the first. For "AB" followed by two
		// NULs, end is strings + 2, strings_len is 3 and the next structure begins at strings + 4.
		// With no strings at all, strings_len is 1.
		size_t end = strings;
		while (end + 2 <= smbios.len && (bytes[end] || bytes[end + 1]))
			end++;
		// No terminator was found before the table ran out, so this structure is not reported even
		// if its type matches.
		if (end + 2 > smbios.len)
			break;
		if (header.type == type) {
			if (instance == 0) {
				structure->header = header;
				structure->offset = offset;
				structure->strings_len = end + 1 - strings;
				return 0;
			}
			instance--;
		}
		offset = end + 2;
	}
	return SMBIOS_ENOENT;
}

// Copies the formatted area up to len and leaves the remainder of data alone. The structure must
// come from smbios_find_structure, as its offset is relative to the current table.
void smbios_read_structure(const smbios_structure* structure, void* data, size_t len) {
	size_t n = structure->header.len < len ? structure->header.len : len;
	memcpy(data, smbios_bytes() + structure->offset, n);
}

// Strings are numbered from 1, and zero means the field has none. Returns the full length even
// when len cut the copy short, and adds no NUL.
int smbios_read_string(const smbios_structure* structure, unsigned index, void* data, size_t len) {
	if (index == 0)
		return SMBIOS_ENOENT_STRING;
	const auto* s = reinterpret_cast<const char*>(smbios_bytes() + structure->offset + structure->header.len);
	const char* end = s + structure->strings_len;
	for (unsigned i = 1; s < end; i++) {
		size_t n = strnlen(s, static_cast<size_t>(end - s));
		// Strings are never empty: an empty one is the end of the set.
		if (n == 0)
			break;
		if (i == index) {
			memcpy(data, s, n < len ? n : len);
			return static_cast<int>(n);
		}
		// Steps over the string and its NUL to the next one.
		s += n + 1;
	}
	return SMBIOS_ENOENT_STRING;
}

// Zero without a table, which compares below every real version.
uint16_t smbios_version() { return smbios_found() == 0 ? smbios.version : 0; }

// ---- the settings block ----------------------------------------------------------------

static int smbios_settings_applies(settings*, const setting* s) { return s->scope == &smbios_settings_scope; }

static int smbios_settings_fetch(settings*, setting* s, void* data, size_t len) {
	// The tag packs four bytes: 0x00010400 is instance 0, type 1, offset 4, length 0, the string
	// whose number is held in byte 4.
	unsigned instance = (s->tag >> 24) & 0xff;
	unsigned type = (s->tag >> 16) & 0xff;
	unsigned offset = (s->tag >> 8) & 0xff;
	unsigned length = s->tag & 0xff;
	smbios_structure structure;
	int rc = smbios_find_structure(type, instance, &structure);
	if (rc != 0)
		return rc;
	// An 8-bit offset always lands inside these 256 bytes, and clearing them keeps the part beyond
	// a short structure defined.
	uint8_t buf[256] = {};
	smbios_read_structure(&structure, buf, sizeof(buf));
	size_t formatted = structure.header.len;

	// A zero in either place selects a string. With offset zero, length is the string number
	// itself; with length zero, the byte at offset holds the number. Both zero ask for string 0
	// and give ENOENT.
	if (!offset || !length) {
		unsigned index;
		if (!offset)
			index = length;
		else if (offset < formatted)
			index = buf[offset];
		else
			return SMBIOS_ENOENT_RANGE;
		rc = smbios_read_string(&structure, index, data, len);
		if (rc < 0)
			return rc;
		// A type is supplied only when the caller named none, so an explicit type decides how the
		// bytes are read.
		if (!s->type)
			s->type = &setting_type_string;
		return rc;
	}

	// Bytes past the formatted area are not part of the structure.
	if (offset + length > formatted)
		return SMBIOS_ENOENT_RANGE;
	uint8_t* raw = buf + offset;
	// From version 2.6 the first three UUID fields are little-endian.
	if (s->type == &setting_type_uuid && length == 16 && smbios_version() > 0x0205) {
		// Reversed from a copy, since writing in place would overwrite bytes still to be read. 33
		// 22 11 00 55 44 77 66 becomes 00 11 22 33 44 55 66 77; the last eight bytes stay. raw
		// points into buf, so the firmware's table is unchanged.
		uint8_t swapped[16];
		memcpy(swapped, raw, 16);
		for (int i = 0; i < 4; i++)
			raw[i] = swapped[3 - i];
		raw[4] = swapped[5];
		raw[5] = swapped[4];
		raw[6] = swapped[7];
		raw[7] = swapped[6];
	}
	memcpy(data, raw, length < len ? length : len);
	if (!s->type)
		s->type = &setting_type_hex;
	// The full length, not the amount copied, so a caller with a small buffer can see that it was
	// cut.
	return static_cast<int>(length);
}

// Without store and clear handlers the block is read-only.
static const settings_operations smbios_settings_operations = {
	.redirect = nullptr,
	.applies = smbios_settings_applies,
	.store = nullptr,
	.fetch = smbios_settings_fetch,
	.clear = nullptr,
};
static settings smbios_settings_block;

void smbios_settings_init() {
	// Operations and scope are set before registering, so the block is complete when it becomes
	// reachable as "smbios".
	settings_init(&smbios_settings_block, &smbios_settings_operations, nullptr, &smbios_settings_scope);
	settings_register(&smbios_settings_block, nullptr, "smbios");
}

INIT_FN(INIT_ORDER_SMBIOS_SETTINGS) smbios_settings_init_fn = {.initialise = smbios_settings_init};

} // namespace tarn
