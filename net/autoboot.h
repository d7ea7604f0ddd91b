#pragma once
// What Tarn does when it starts: the banner, then the built-in script, the shell, the
// boot scriptlet, or each network device in turn booted from what DHCP names.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

struct net_device;
struct settings;
struct uri;

constexpr unsigned BOOT_OBJECT = error_object(platform_object::boot);
constexpr int BOOT_ENOTSUP_PXE_MENU = make_error(ENOTSUP, BOOT_OBJECT);
constexpr int BOOT_ENOENT_NOTHING = make_error(ENOENT, BOOT_OBJECT, 1);
constexpr int BOOT_ENODEV = make_error(ENODEV, BOOT_OBJECT);
static_assert(BOOT_ENOTSUP_PXE_MENU == -0x3c03e083 && BOOT_ENOENT_NOTHING == -0x2d03e18e && BOOT_ENODEV == -0x2c03e087);

// uriboot flags
constexpr unsigned URIBOOT_NO_SAN_DESCRIBE = 0x1;
constexpr unsigned URIBOOT_NO_SAN_BOOT = 0x2;
constexpr unsigned URIBOOT_NO_SAN_UNHOOK = 0x4;
constexpr unsigned URIBOOT_NO_SAN = URIBOOT_NO_SAN_DESCRIBE | URIBOOT_NO_SAN_BOOT | URIBOOT_NO_SAN_UNHOOK;

// Only the device with this link-layer address is booted automatically from now on.
void set_autoboot_ll_addr(const void* ll_addr, size_t len);
// Every device may be booted automatically again.
void clear_autoboot_filter();

int main_flow();
int boot_main(net_device* netdev);
// 1 when Ctrl-B was pressed within two seconds.
int shell_banner();
int netboot(net_device* netdev);
uri* fetch_next_server_and_filename(settings* block);
int uriboot(uri* filename, uri** root_paths, unsigned int root_path_count, unsigned int drive, const char* san_filename,
	    unsigned int flags);
int pxe_menu_boot(net_device* netdev);

} // namespace tarn
