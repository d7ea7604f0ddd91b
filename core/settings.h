#pragma once
// The settings tree: blocks of values under one root, each answering fetches and stores
// through its own operations; setting types converting raw values to and from text;
// the predefined settings; setting names and the expansion of setting references.
#include "core/errno.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "core/setting_order.h"
#include "core/setting_type_order.h"
#include "core/settings_applicator_order.h"
#include "core/tables.h"
#include "support/types.h"

namespace tarn {

struct settings;
struct setting_type;
struct in_addr;

// An opaque identity: only its address matters.
struct settings_scope {
	char unused;
};

// The definition of one named setting; settings are compared, never identified by address.
struct setting {
	const char* name;
	const char* description;
	const setting_type* type; // absent means "string" when fetched
	uint64_t tag;             // DHCP option, (encapsulating option << 8) | sub-option, or 0
	const settings_scope* scope;
};

struct settings_operations {
	// The block that really answers for this one.
	settings* (*redirect)(settings* block);
	// Nonzero when the setting may be stored in or fetched from the block.
	int (*applies)(settings* block, const setting* s);
	// Stores a value; length 0 deletes it.
	int (*store)(settings* block, const setting* s, const void* data, size_t len);
	// Copies at most `len` bytes, returns the full length; may fill in s->type.
	int (*fetch)(settings* block, setting* s, void* data, size_t len);
	void (*clear)(settings* block);
};

struct settings {
	refcount* refcnt; // the owner's counter, absent for static blocks
	const char* name;
	settings* parent;
	list_head siblings;
	list_head children; // highest priority first, equal priorities in registration order
	const settings_operations* op;
	const settings_scope* default_scope;
	int32_t order;
};

inline void settings_init(settings* block, const settings_operations* op, refcount* refcnt,
			  const settings_scope* default_scope) {
	block->name = nullptr;
	block->parent = nullptr;
	block->order = 0;
	INIT_LIST_HEAD(&block->siblings);
	INIT_LIST_HEAD(&block->children);
	block->op = op;
	block->refcnt = refcnt;
	block->default_scope = default_scope;
}

// A block that stores its values itself.
struct generic_settings {
	tarn::settings settings;
	list_head list;
};
extern const settings_operations generic_settings_operations;
void generic_settings_init(generic_settings* generics, refcount* refcnt);
int generic_settings_store(settings* block, const setting* s, const void* data, size_t len);
int generic_settings_fetch(settings* block, setting* s, void* data, size_t len);
void generic_settings_clear(settings* block);

// Routines run after every registration and every store that reaches the root.
struct settings_applicator {
	int (*apply)();
};
TARN_TABLE_DECLARE(settings_applicator, settings_applicators);
#define SETTINGS_APPLICATOR(order) TARN_TABLE_ENTRY(settings_applicators, order)

// Errors of the settings object.
constexpr unsigned SETTINGS_OBJECT = error_object(core_object::settings);
constexpr int SETTINGS_ENOTSUP = make_error(ENOTSUP, SETTINGS_OBJECT);
constexpr int SETTINGS_ENOTTY = make_error(ENOTTY, SETTINGS_OBJECT);
constexpr int SETTINGS_ENOENT = make_error(ENOENT, SETTINGS_OBJECT);
constexpr int SETTINGS_ENOMEM = make_error(ENOMEM, SETTINGS_OBJECT);
constexpr int SETTINGS_ERANGE = make_error(ERANGE, SETTINGS_OBJECT);
constexpr int SETTINGS_EINVAL = make_error(EINVAL, SETTINGS_OBJECT);
constexpr int SETTINGS_ENODEV = make_error(ENODEV, SETTINGS_OBJECT);
// Expansion past its bounds (a reference loop or a value that keeps growing).
constexpr int SETTINGS_ELOOP = make_error(ELOOP, SETTINGS_OBJECT);
static_assert(SETTINGS_ENOTSUP == -0x3c0c2083 && SETTINGS_ENOENT == -0x2d0c208e);

// ---- the tree -------------------------------------------------------------------------

settings* settings_root();
settings* settings_target(settings* block);
int settings_register(settings* block, settings* parent, const char* name);
void settings_unregister(settings* block);
settings* settings_find_child(settings* parent, const char* name);
settings* settings_autovivify_child(settings* parent, const char* name);
settings* settings_walk_dotted_name(const char* text, settings* (*lookup)(settings* parent, const char* name));
settings* settings_find(const char* text);
const char* settings_full_name(settings* block);
void settings_reprioritise(settings* block);
int settings_apply_all();

// ---- settings -------------------------------------------------------------------------

int setting_applies(settings* block, const setting* s);
int setting_compare(const setting* a, const setting* b);
// True for the settings whose values screens, forms and "show" hide behind '*'.
bool setting_is_secret(const setting* s);
const setting* setting_find_by_name(const char* name);
void settings_clear(settings* block);

// ---- fetching (every variant zero-fills the caller's buffer first) ---------------------

int settings_fetch(settings* block, const setting* s, settings** origin, setting* fetched, void* data, size_t len);
int settings_fetch_raw(settings* block, const setting* s, void* data, size_t len);
int settings_fetch_string(settings* block, const setting* s, char* data, size_t len);
int settings_fetch_alloc(settings* block, const setting* s, settings** origin, setting* fetched, void** data,
			 void* (*alloc)(size_t len));
int settings_fetch_copy(settings* block, const setting* s, settings** origin, setting* fetched, void** data);
int settings_fetch_raw_copy(settings* block, const setting* s, void** data);
int settings_fetch_string_copy(settings* block, const setting* s, char** data);
int settings_fetch_ipv4_array(settings* block, const setting* s, in_addr* addrs, unsigned count);
int settings_fetch_ipv4(settings* block, const setting* s, in_addr* addr);
int settings_fetch_numeric(settings* block, const setting* s, int64_t* value, int is_signed);
int settings_fetch_int(settings* block, const setting* s, int64_t* value);
int settings_fetch_uint(settings* block, const setting* s, uint64_t* value);
int64_t settings_fetch_int_or_zero(settings* block, const setting* s);
uint64_t settings_fetch_uint_or_zero(settings* block, const setting* s);
int settings_fetch_uuid(settings* block, const setting* s, uint8_t uuid[16]);
int settings_fetch_formatted(settings* block, const setting* s, settings** origin, setting* fetched, char* buf,
			     size_t len);
int settings_fetch_formatted_copy(settings* block, const setting* s, settings** origin, setting* fetched, char** text);
int settings_fetch_number(settings* block, const setting* s, settings** origin, setting* fetched, int64_t* value);

// ---- storing --------------------------------------------------------------------------

int settings_store(settings* block, const setting* s, const void* data, size_t len);
int settings_store_formatted(settings* block, const setting* s, const char* text);
int settings_store_number(settings* block, const setting* s, int64_t value);
inline int delete_setting(settings* block, const setting* s) { return settings_store(block, s, nullptr, 0); }

// ---- setting types --------------------------------------------------------------------

struct setting_type {
	const char* name;
	// Text to raw bytes: writes at most `len`, returns the full raw length.
	int (*parse)(const setting_type* type, const char* text, void* buf, size_t len);
	// Raw bytes to text: writes at most `len`, returns the full text length.
	int (*format)(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len);
	// Number to raw bytes (numeric types).
	int (*denumerate)(const setting_type* type, int64_t value, void* buf, size_t len);
	// Raw bytes to number (numeric types).
	int (*numerate)(const setting_type* type, const void* raw, size_t raw_len, int64_t* value);
};
TARN_TABLE_DECLARE(setting_type, setting_types);
#define SETTING_TYPE(order) TARN_TABLE_ENTRY(setting_types, order)

extern const setting_type setting_type_dnssl, setting_type_busdevfn, setting_type_uuid, setting_type_base64,
	setting_type_hexraw, setting_type_hexhyp, setting_type_hex, setting_type_uint32, setting_type_uint16,
	setting_type_uint8, setting_type_int32, setting_type_int16, setting_type_int8, setting_type_ipv6,
	setting_type_ipv4, setting_type_uristring, setting_type_string;

const setting_type* find_setting_type(const char* name);
int setting_type_parse(const setting_type* type, const char* text, void* buf, size_t len);
int setting_type_format(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len);
int setting_type_denumerate(const setting_type* type, int64_t value, void* buf, size_t len);
int setting_type_numerate(const setting_type* type, const void* raw, size_t raw_len, int64_t* value);
// A big-endian value of up to 8 significant bytes; returns `len` or ERANGE.
int numeric_raw_to_value(int is_signed, const void* raw, size_t len, int64_t* value);
// Reads a number as strtoul does with base 0 (blanks, a sign, "0x" for hexadecimal, a
// leading "0" for octal), as a sign and a 64-bit magnitude that saturates, so that
// callers can tell a value too large for them even where `long` has 32 bits. Returns the
// position after the number, or null when there is no digit.
const char* settings_read_number(const char* text, bool* negative, uint64_t* magnitude);

// ---- predefined settings, builtin block, names, expansion ------------------------------

TARN_TABLE_DECLARE(setting, predefined_settings);
#define PREDEFINED_SETTING(order) TARN_TABLE_ENTRY(predefined_settings, order)

// The scopes that keep builtin, SMBIOS and IPv6 settings apart from DHCP ones.
extern const settings_scope builtin_scope, smbios_settings_scope, ipv6_settings_scope;

extern const setting busid_setting, busloc_setting, bustype_setting, chip_setting, hwaddr_setting, ifname_setting,
	mac_setting, mtu_setting, active_scan_setting, key_setting, ssid_setting, gateway_setting, ip_setting,
	netmask_setting, dns_setting, dns6_setting, dnssl_setting, domain_setting, filename_setting,
	next_server_setting, root_path_setting, san_filename_setting, initiator_iqn_setting, keep_san_setting,
	san_drive_setting, san_retries_setting, skip_san_boot_setting, hostname_setting, uuid_setting, asset_setting,
	board_serial_setting, manufacturer_setting, product_setting, serial_setting, user_class_setting,
	vendor_class_setting, password_setting, username_setting, reverse_password_setting, reverse_username_setting,
	buildarch_setting, dhcp_server_setting, errno_setting, platform_setting, priority_setting, scriptlet_setting,
	unixtime_setting, version_setting;

void builtin_settings_init();

int setting_parse_name(char* text, settings* (*lookup)(settings* parent, const char* name), settings** block,
		       setting* s);
int setting_format_name(settings* block, const setting* s, char* buf, size_t len);

// Bounds of one expansion: past them it fails with SETTINGS_ELOOP.
constexpr unsigned SETTINGS_EXPAND_MAX_SUBSTITUTIONS = 64;
constexpr size_t SETTINGS_EXPAND_MAX_LEN = 4096;
// A new heap text with every setting reference replaced, or null (out of memory or past
// the bounds; `rc`, when given, says which). References to a setting for which
// `withheld` holds expand to an empty text, at every level of nesting.
char* settings_expand(const char* text, int* rc = nullptr, bool (*withheld)(const setting* s) = nullptr);

} // namespace tarn
