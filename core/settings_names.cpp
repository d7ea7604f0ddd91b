// The settings the system knows by name, the text syntax that names a setting, and the
// expansion of setting references in texts.
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

// Defines the table of settings known by name, turns text such as "net0/ip:ipv4" into a block and
// a setting, and replaces "${...}" references with values. settings_expand works on a heap copy,
// cuts out one reference at a time and hands its text to reference_value. That calls
// setting_parse_name, which finds the block, completes the setting from the predefined table and
// applies a type override; the value is then fetched as text. Parsing writes into the text it is
// given, so the caller must pass a writable buffer and keep it while the parsed setting is in use.
TARN_TABLE_DEFINE(predefined_settings);

// These must stay three separate objects, because a scope is told apart by its address and its
// content means nothing.
const settings_scope builtin_scope = {};
const settings_scope smbios_settings_scope = {};
const settings_scope ipv6_settings_scope = {};

PREDEFINED_SETTING(SETTING_ORDER_BUSID) busid_setting = {"busid", "Bus ID", &setting_type_hex, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_BUSLOC) busloc_setting = {"busloc", "Bus location", &setting_type_uint32, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_BUSTYPE) bustype_setting = {"bustype", "Bus type", &setting_type_string, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_CHIP) chip_setting = {"chip", "Chip", &setting_type_string, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_HWADDR) hwaddr_setting = {"hwaddr", "Hardware address", &setting_type_hex, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_IFNAME)
ifname_setting = {"ifname", "Interface name", &setting_type_string, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_MAC) mac_setting = {"mac", "MAC address", &setting_type_hex, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_MTU) mtu_setting = {"mtu", "MTU", &setting_type_int16, 26, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_ACTIVE_SCAN)
active_scan_setting = {"active-scan", "Actively scan for wireless networks", &setting_type_int8, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_KEY)
key_setting = {"key", "Wireless encryption key", &setting_type_string, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_SSID) ssid_setting = {"ssid", "Wireless SSID", &setting_type_string, 0, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_GATEWAY)
gateway_setting = {"gateway", "Default gateway", &setting_type_ipv4, 3, nullptr};
// A tag of the form (175 << 8) | 2 is 44802, the same number that numeric_tag computes for the
// text "175.2".
PREDEFINED_SETTING(SETTING_ORDER_IP) ip_setting = {"ip", "IP address", &setting_type_ipv4, (175 << 8) | 2, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_NETMASK) netmask_setting = {"netmask", "Subnet mask", &setting_type_ipv4, 1, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_DNS) dns_setting = {"dns", "DNS server", &setting_type_ipv4, 6, nullptr};
// The scope matters here: 23 is a tag within the IPv6 numbering and must not be taken for DHCP
// option 23, which has no scope.
PREDEFINED_SETTING(SETTING_ORDER_DNS6)
dns6_setting = {"dns6", "DNS server", &setting_type_ipv6, 23, &ipv6_settings_scope};
PREDEFINED_SETTING(SETTING_ORDER_DNSSL) dnssl_setting = {"dnssl", "DNS search list", &setting_type_dnssl, 119, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_DOMAIN) domain_setting = {"domain", "DNS domain", &setting_type_string, 15, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_FILENAME)
filename_setting = {"filename", "Boot filename", &setting_type_string, 67, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_NEXT_SERVER)
next_server_setting = {"next-server", "TFTP server", &setting_type_ipv4, (175 << 8) | 3, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_ROOT_PATH)
root_path_setting = {"root-path", "SAN root path", &setting_type_string, 17, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_SAN_FILENAME)
san_filename_setting = {"san-filename", "SAN filename", &setting_type_string, (175 << 8) | 188, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_INITIATOR_IQN)
initiator_iqn_setting = {"initiator-iqn", "iSCSI initiator name", &setting_type_string, 203, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_KEEP_SAN)
keep_san_setting = {"keep-san", "Preserve SAN connection", &setting_type_int8, (175 << 8) | 8, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_SAN_DRIVE)
san_drive_setting = {"san-drive", "SAN drive number", &setting_type_uint8, (175 << 8) | 189, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_SAN_RETRIES)
san_retries_setting = {"san-retries", "SAN retry count", &setting_type_int8, (175 << 8) | 187, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_SKIP_SAN_BOOT)
skip_san_boot_setting = {"skip-san-boot", "Do not boot from SAN device", &setting_type_int8, (175 << 8) | 9, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_HOSTNAME)
hostname_setting = {"hostname", "Host name", &setting_type_string, 12, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_UUID)
uuid_setting = {"uuid", "UUID", &setting_type_uuid, 0x10810, &smbios_settings_scope};
PREDEFINED_SETTING(SETTING_ORDER_ASSET)
asset_setting = {"asset", "Asset tag", &setting_type_string, 0x30800, &smbios_settings_scope};
PREDEFINED_SETTING(SETTING_ORDER_BOARD_SERIAL)
board_serial_setting = {"board-serial", "Base board serial", &setting_type_string, 0x20700, &smbios_settings_scope};
PREDEFINED_SETTING(SETTING_ORDER_MANUFACTURER)
manufacturer_setting = {"manufacturer", "Manufacturer", &setting_type_string, 0x10400, &smbios_settings_scope};
PREDEFINED_SETTING(SETTING_ORDER_PRODUCT)
product_setting = {"product", "Product name", &setting_type_string, 0x10500, &smbios_settings_scope};
PREDEFINED_SETTING(SETTING_ORDER_SERIAL)
serial_setting = {"serial", "Serial number", &setting_type_string, 0x10700, &smbios_settings_scope};
PREDEFINED_SETTING(SETTING_ORDER_USER_CLASS)
user_class_setting = {"user-class", "DHCP user class", &setting_type_string, 77, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_VENDOR_CLASS)
vendor_class_setting = {"vendor-class", "DHCP vendor class", &setting_type_string, 60, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_PASSWORD)
password_setting = {"password", "Password", &setting_type_string, (175 << 8) | 191, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_USERNAME)
username_setting = {"username", "User name", &setting_type_string, (175 << 8) | 190, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_REVERSE_PASSWORD)
reverse_password_setting = {"reverse-password", "Reverse password", &setting_type_string, (175 << 8) | 193, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_REVERSE_USERNAME)
reverse_username_setting = {"reverse-username", "Reverse user name", &setting_type_string, (175 << 8) | 192, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_BUILDARCH)
buildarch_setting = {"buildarch", "Build architecture", &setting_type_string, 0, &builtin_scope};
PREDEFINED_SETTING(SETTING_ORDER_DHCP_SERVER)
dhcp_server_setting = {"dhcp-server", "DHCP server", &setting_type_ipv4, 54, nullptr};
// Tag 0 means that no option number stands for this setting, so its name and scope have to
// identify it.
PREDEFINED_SETTING(SETTING_ORDER_ERRNO)
errno_setting = {"errno", "Last error", &setting_type_uint32, 0, &builtin_scope};
PREDEFINED_SETTING(SETTING_ORDER_PLATFORM)
platform_setting = {"platform", "Platform", &setting_type_string, 0, &builtin_scope};
PREDEFINED_SETTING(SETTING_ORDER_PRIORITY)
priority_setting = {"priority", "Settings priority", &setting_type_int8, (175 << 8) | 1, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_SCRIPTLET)
scriptlet_setting = {"scriptlet", "Boot scriptlet", &setting_type_string, (175 << 8) | 81, nullptr};
PREDEFINED_SETTING(SETTING_ORDER_UNIXTIME)
unixtime_setting = {"unixtime", "Seconds since the Epoch", &setting_type_uint32, 0, &builtin_scope};
PREDEFINED_SETTING(SETTING_ORDER_VERSION)
version_setting = {"version", "Version", &setting_type_string, 0, &builtin_scope};

// ---- names ----------------------------------------------------------------------------

// "."-separated numbers give a tag; anything else gives none.
static uint64_t numeric_tag(const char* name) {
	// An empty name never enters the loop and gives 0, the same answer as a name that is not
	// numeric.
	uint64_t tag = 0;
	const char* p = name;
	while (*p) {
		bool negative;
		uint64_t component;
		const char* end = settings_read_number(p, &negative, &component);
		if (!end || negative)
			return 0;
		// Each further component moves the earlier ones up by eight bits: "175.3" gives 175, then
		// 175 * 256 + 3 = 44803. Components may also be hexadecimal or octal, so "0xaf.3" gives
		// the same tag.
		tag = (tag << 8) + component;
		// A dot is skipped only when something follows it, so "175." is no tag and gives 0.
		if (*end == '.' && end[1])
			end++;
		else if (*end)
			return 0;
		p = end;
	}
	return tag;
}

// Splits "block/name:type" in place, where block and type are optional and a missing block means
// the root. On success the separators stay overwritten, because s->name may point into `text`; on
// failure they are put back, so the caller can still report the whole text. An unknown block
// leaves *block null.
int setting_parse_name(char* text, settings* (*lookup)(settings* parent, const char* name), settings** block,
		       setting* s) {
	*block = settings_root();
	memset(s, 0, sizeof(*s));
	s->name = "";

	char* name = text;
	char* slash = strchr(text, '/');
	if (slash) {
		*slash = '\0';
		name = slash + 1;
	}
	// The search starts after the slash, so a colon within the block part is not mistaken for the
	// start of a type.
	char* colon = strchr(name, ':');
	if (colon)
		*colon = '\0';
	const char* type_name = colon ? colon + 1 : nullptr;
	int rc;

	// The slash is already a terminator here, so `text` holds the block path alone. `lookup`
	// decides how each child along that path is found.
	if (slash) {
		*block = settings_walk_dotted_name(text, lookup);
		if (!*block) {
			rc = SETTINGS_ENODEV;
			goto fail;
		}
	}
	s->name = name;
	s->tag = numeric_tag(name);
	// Name, tag and scope must be filled in before the table search, which compares against them.
	// A setting without a predefined entry keeps this default scope of its block.
	s->scope = (*block)->default_scope;
	// The first match in table order wins. The copy replaces name, tag, type and scope together,
	// so a setting given by number also gains its usual name and type.
	for (auto& predefined : TARN_TABLE(predefined_settings)) {
		if (setting_compare(&predefined, s) == 0) {
			*s = predefined;
			break;
		}
	}
	// An explicit type is applied after the table copy, which would otherwise overwrite it:
	// "ip:hex" keeps the tag of "ip" but is shown as hexadecimal. Without one, an unlisted setting
	// keeps a null type.
	if (type_name) {
		s->type = find_setting_type(type_name);
		if (!s->type) {
			rc = SETTINGS_ENOTSUP;
			goto fail;
		}
	}
	return 0;

fail:
	if (slash)
		*slash = '/';
	if (colon)
		*colon = ':';
	return rc;
}

// Writes text in the syntax that setting_parse_name reads, with the type always spelled out, as in
// "net0/ip:ipv4". A block whose full name is empty gets no slash. As with snprintf, the result is
// the full length even when `buf` is too short.
int setting_format_name(settings* block, const setting* s, char* buf, size_t len) {
	const char* block_name = settings_full_name(block);
	const setting_type* type = s->type ? s->type : &setting_type_string;
	return snprintf(buf, len, "%s%s%s:%s", block_name, block_name[0] ? "/" : "", s->name, type->name);
}

// ---- expansion ------------------------------------------------------------------------

// The formatted value of the reference `name` (cut in place), or an empty text when it
// names nothing or a setting that `withheld` keeps out; null only when memory runs out.
static char* reference_value(char* name, bool (*withheld)(const setting* s)) {
	settings* block;
	setting s;
	char* value = nullptr;
	// `withheld` is asked only after parsing, so it judges the setting completed from the table
	// and not the spelling used in the reference.
	if (setting_parse_name(name, settings_find_child, &block, &s) == 0 && !(withheld && withheld(&s))) {
		int rc = settings_fetch_formatted_copy(block, &s, nullptr, nullptr, &value);
		// Only lack of memory is passed on. Other fetch errors, such as a setting with no value,
		// fall through to the empty text.
		if (rc < 0 && error_code_of(rc) == ENOMEM)
			return nullptr;
	}
	return value ? value : strdup("");
}

// Returns a heap text that the caller must free. The caller's `text` stays unchanged, since the
// cuts are made in the working copy.
char* settings_expand(const char* text, int* rc, bool (*withheld)(const setting* s)) {
	// A text that is already longer than the limit may keep its own length but may not grow beyond
	// it during expansion.
	size_t bound = strlen(text);
	if (bound < SETTINGS_EXPAND_MAX_LEN)
		bound = SETTINGS_EXPAND_MAX_LEN;
	// Starting from the out-of-memory status covers a failed copy, a null reference value and a
	// failed allocation below; the other outcomes set their own status.
	int status = SETTINGS_ENOMEM;
	char* expanded = strdup(text);

	// Inserted values are scanned again, so nested references work; the bounds stop a
	// value that refers to itself, or one that grows with every pass.
	for (unsigned substitutions = 0; expanded; substitutions++) {
		char* start = nullptr;
		char* end = nullptr;
		// Finds the last "${" before the first "}" that follows one, which is the innermost
		// reference: in "${a${b}}" it picks "b", whose value then becomes part of the outer name.
		// A "}" with no "${" before it is plain text.
		for (char* p = expanded; *p; p++) {
			if (p[0] == '$' && p[1] == '{') {
				start = p++;
			} else if (p[0] == '}' && start) {
				end = p;
				break;
			}
		}
		// An unclosed "${" also ends up here and stays in the result as it is.
		if (!end) {
			status = 0;
			break;
		}
		// Checked only once another reference has been found, so a text that needs exactly 64
		// substitutions still succeeds.
		if (substitutions == SETTINGS_EXPAND_MAX_SUBSTITUTIONS) {
			status = SETTINGS_ELOOP;
			free(expanded);
			expanded = nullptr;
			break;
		}
		*start = '\0';
		*end = '\0';
		// The two terminators split the copy into head, name and tail: "x${ip}y" becomes "x", "ip"
		// and "y". All three still lie in `expanded`, so it can be freed only after the new text
		// is built.
		const char* tail = end + 1;
		char* value = reference_value(start + 2, withheld);
		char* next = nullptr;
		if (value) {
			size_t head_len = strlen(expanded), value_len = strlen(value), tail_len = strlen(tail);
			size_t len = head_len + value_len + tail_len;
			if (len > bound) {
				status = SETTINGS_ELOOP;
			} else if ((next = static_cast<char*>(malloc(len + 1)))) {
				memcpy(next, expanded, head_len);
				memcpy(next + head_len, value, value_len);
				memcpy(next + head_len + value_len, tail, tail_len + 1);
			}
			free(value);
		}
		free(expanded);
		expanded = next;
	}
	if (rc)
		*rc = status;
	return expanded;
}

} // namespace tarn
