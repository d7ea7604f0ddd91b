// The "builtin" block: values the program supplies itself.
#include "core/init.h"
#include "core/settings.h"
#include "core/version.h"
#include "core/platform.h"
#include "libc/string.h"

namespace tarn {

// Copies as much as fits but returns the full length, so a caller can see that its buffer was too
// small.
static int copy_builtin(const void* value, size_t value_len, void* data, size_t len) {
	memcpy(data, value, len < value_len ? len : value_len);
	return static_cast<int>(value_len);
}

// The value is stored most significant byte first: 0x01020304 becomes 01 02 03 04. With a 2-byte
// buffer only 01 02 is copied, and the result is still 4.
static int copy_builtin_u32(uint32_t value, void* data, size_t len) {
	const uint8_t be[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
	return copy_builtin(be, sizeof(be), data, len);
}

static int unixtime_fetch(void* data, size_t len) {
	return copy_builtin_u32(static_cast<uint32_t>(efi_get_time()), data, len);
}
static int version_fetch(void* data, size_t len) {
	return copy_builtin(product_version, strlen(product_version), data, len);
}
// The length leaves out the NUL, so the copied text is not terminated.
static int platform_fetch(void* data, size_t len) { return copy_builtin("efi", 3, data, len); }
static int buildarch_fetch(void* data, size_t len) { return copy_builtin("x86_64", 6, data, len); }
static int errno_fetch(void* data, size_t len) {
	// Error codes are negative numbers; the setting gives the magnitude, so -0x1c112082 is
	// returned as the bytes 1c 11 20 82.
	return copy_builtin_u32(static_cast<uint32_t>(errno < 0 ? -errno : errno), data, len);
}

namespace {
struct builtin_setting {
	const setting* def;
	int (*fetch)(void* data, size_t len);
};
const builtin_setting builtin_settings_table[] = {
	{&unixtime_setting, unixtime_fetch},   {&version_setting, version_fetch}, {&platform_setting, platform_fetch},
	{&buildarch_setting, buildarch_fetch}, {&errno_setting, errno_fetch},
};
} // namespace

static int builtin_applies(settings*, const setting* s) { return s->scope == &builtin_scope; }

static int builtin_fetch(settings*, setting* s, void* data, size_t len) {
	for (auto& builtin : builtin_settings_table) {
		// The matching definition decides which function computes the value; nothing is cached
		// here, so a fetch sees the current time and errno.
		if (setting_compare(s, builtin.def) == 0)
			return builtin.fetch(data, len);
	}
	return SETTINGS_ENOENT;
}

static const settings_operations builtin_settings_operations = {
	nullptr, builtin_applies, nullptr, builtin_fetch, nullptr,
};

// The list heads point at themselves, so both lists are empty before the block is registered.
static settings builtin_settings_block = {
	nullptr,
	"builtin",
	nullptr,
	LIST_HEAD_INIT(builtin_settings_block.siblings),
	LIST_HEAD_INIT(builtin_settings_block.children),
	&builtin_settings_operations,
	&builtin_scope,
	0,
};

void builtin_settings_init() { settings_register(&builtin_settings_block, nullptr, "builtin"); }

INIT_FN(INIT_ORDER_BUILTIN_SETTINGS) builtin_settings_init_fn = {builtin_settings_init};

} // namespace tarn
