// The main flow and the boot sequence: the banner, then the built-in script, the shell,
// the boot scriptlet or each network device in turn; and the per-device boot ("autoboot")
// of the file or SAN disk that the device's DHCP answer names.
#include "net/autoboot.h"
#include "core/console.h"
#include "core/image.h"
#include "core/init.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/platform.h"
#include "core/settings.h"
#include "core/uri.h"
#include "core/version.h"
#include "net/proto/san/sanboot.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/dhcp_opts.h"
#include "net/dhcp_pkt.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/netdevice.h"

namespace tarn {

namespace {

constexpr unsigned long SHELL_BANNER_TIMEOUT = 2048;
constexpr size_t AUTOBOOT_LL_ADDR_MAX = 20;

uint8_t autoboot_ll_addr[AUTOBOOT_LL_ADDR_MAX];
size_t autoboot_ll_addr_len;
// Null means no filter: boot_main then tries every device.
int (*is_autoboot_device)(net_device* netdev);

int is_autoboot_ll_addr(net_device* netdev) {
	size_t len = netdev->ll_protocol->ll_addr_len;
	// A device whose address is longer than the stored field cannot match. The length test comes
	// first, so memcmp stays inside the array.
	return len <= sizeof(autoboot_ll_addr) && memcmp(netdev->ll_addr, autoboot_ll_addr, len) == 0;
}

const char* const features[] = {"DNS", "HTTP", "iSCSI", "TFTP", "SRP", "AoE", "EFI", "Menu"};

// Looked up by tag alone.
const setting pxe_vendor_class_setting = {
	.name = nullptr,
	.description = nullptr,
	.type = &setting_type_string,
	.tag = DHCP_VENDOR_CLASS_ID,
	.scope = nullptr,
};
const setting pxe_discovery_control_setting = {
	.name = nullptr,
	.description = nullptr,
	.type = &setting_type_uint8,
	.tag = DHCP_PXE_DISCOVERY_CONTROL,
	.scope = nullptr,
};
const setting pxe_boot_menu_setting = {
	.name = nullptr,
	.description = nullptr,
	.type = &setting_type_hex,
	.tag = DHCP_PXE_BOOT_MENU,
	.scope = nullptr,
};
constexpr uint64_t PXEBS_SKIP = 0x08;

// Credentials never go into a text that a DHCP server chose: such a server could put
// "${password}" into a URL of its own.
bool credential_setting(const setting* s) {
	const setting* const credentials[] = {&password_setting, &username_setting, &reverse_password_setting,
					      &reverse_username_setting};
	for (const setting* credential : credentials) {
		if (setting_compare(s, credential) == 0)
			return true;
	}
	return false;
}

bool from_dhcp_answer(settings* origin) {
	// The parents are searched too, so a block nested under a DHCP answer counts as part of it.
	// Blocks without a name are passed over.
	for (; origin; origin = origin->parent) {
		const char* name = origin->name;
		if (name && (strcmp(name, DHCP_SETTINGS_NAME) == 0 || strcmp(name, PROXYDHCP_SETTINGS_NAME) == 0 ||
			     strcmp(name, PXEBS_SETTINGS_NAME) == 0))
			return true;
	}
	return false;
}

// The expanded text of `s` as found from `block`, or absent when it is not set (or
// memory ran out); `*origin` is the block it was found in.
char* fetch_expanded(settings* block, const setting* s, settings** origin) {
	char* raw = nullptr;
	*origin = nullptr;
	if (settings_fetch_formatted_copy(block, s, origin, nullptr, &raw) < 0 || !raw)
		return nullptr;
	// What decides is the block the value was found in, not the one the search began at, since a
	// search from the root can end in either kind. The result belongs to the caller, who frees it.
	char* expanded = settings_expand(raw, nullptr, from_dhcp_answer(*origin) ? credential_setting : nullptr);
	free(raw);
	return expanded;
}

// Prints "<label>: <text>" with the password of a URI masked, the text otherwise as
// it is.
void print_masked(const char* label, const char* text) {
	const char* authority = strstr(text, "://");
	if (authority) {
		authority += 3;
		const char* at = nullptr;
		// The last '@' before the path, query or fragment ends the credentials, so a password that
		// itself contains '@' is masked whole. An '@' later in the path is not taken for one.
		for (const char* p = authority; *p && *p != '/' && *p != '?' && *p != '#'; p++) {
			if (*p == '@')
				at = p;
		}
		const char* colon =
			at ? static_cast<const char*>(memchr(authority, ':', static_cast<size_t>(at - authority)))
			   : nullptr;
		if (colon && colon + 1 < at) {
			printf("%s: %.*s***%s\n", label, static_cast<int>(colon + 1 - text), text, at);
			return;
		}
	}
	printf("%s: %s\n", label, text);
}

// A length of zero counts as existing: only a negative result means not set.
bool setting_exists(const setting* s) { return settings_fetch_raw(nullptr, s, nullptr, 0) >= 0; }

} // namespace

void set_autoboot_ll_addr(const void* ll_addr, size_t len) {
	autoboot_ll_addr_len = len < sizeof(autoboot_ll_addr) ? len : sizeof(autoboot_ll_addr);
	// Clearing first keeps bytes of an earlier, longer address from surviving behind a shorter
	// one.
	memset(autoboot_ll_addr, 0, sizeof(autoboot_ll_addr));
	memcpy(autoboot_ll_addr, ll_addr, autoboot_ll_addr_len);
	is_autoboot_device = is_autoboot_ll_addr;
}

void clear_autoboot_filter() { is_autoboot_device = nullptr; }

int shell_banner() {
	printf("\n");
	return prompt_for_key("Press Ctrl-B for the Tarn command line...", SHELL_BANNER_TIMEOUT, CTRL_B) == 0;
}

int pxe_menu_boot(net_device*) { return BOOT_ENOTSUP_PXE_MENU; }

// Returns null when no filename is set; otherwise the caller holds the URI and must put it.
uri* fetch_next_server_and_filename(settings* block) {
	settings* origin;
	char* filename = fetch_expanded(block, &filename_setting, &origin);
	if (!filename)
		return nullptr;
	// The server and the file always come from one answer.
	in_addr next_server{};
	// Read from `origin`, not from `block`. An address left at zero means no server, and the URI
	// is then built without one.
	settings_fetch_ipv4(origin, &next_server_setting, &next_server);
	sockaddr_in server{};
	if (next_server.s_addr) {
		printf("Next server: %s\n", ipv4_net_ntoa(&next_server));
		server.sin_family = AF_INET;
		server.sin_addr = next_server;
	}
	if (filename[0])
		print_masked("Filename", filename);
	uri* u = uri_for_tftp_server(next_server.s_addr ? reinterpret_cast<sockaddr*>(&server) : nullptr, filename);
	free(filename);
	return u;
}

// Runs in stages: hook the SAN drive, describe it, run the image, boot the drive, unhook. The
// flags switch off single stages. The URIs stay the caller's.
int uriboot(uri* filename, uri** root_paths, unsigned int root_path_count, unsigned int drive, const char* san_filename,
	    unsigned int flags) {
	int rc;
	if (root_path_count) {
		rc = efi_block_hook(drive, root_paths, root_path_count, flags & URIBOOT_NO_SAN_DESCRIBE);
		if (rc < 0) {
			printf("Could not open SAN device: %s\n", strerror(rc));
			// Nothing was hooked, so this returns directly; later failures have to go through
			// `unhook`.
			return rc;
		}
		// On success the hook returns the drive number in use, which may differ from the one asked
		// for; the later stages must use this one.
		drive = static_cast<unsigned int>(rc);
		printf("Registered SAN device %#02x\n", drive);
	}

	// `rc` may still hold the drive number, which must not be returned as a result when the later
	// stages are skipped.
	rc = 0;
	if (!(flags & URIBOOT_NO_SAN_DESCRIBE)) {
		rc = efi_block_describe();
		if (rc != 0) {
			printf("Could not describe SAN devices: %s\n", strerror(rc));
			goto unhook;
		}
	}

	if (filename) {
		image* img;
		rc = image_download(filename, 0, &img);
		if (rc != 0)
			goto unhook;
		image_stat(img);
		// The registry holds the image, and lets it go once it has run: from here on
		// it is not ours to use or to put.
		img->flags |= IMAGE_AUTO_UNREGISTER;
		// A failed image does not end the sequence: the SAN boot below is still tried, and its
		// result then replaces this one. If that boot is skipped, the image's result is returned.
		rc = image_exec(img);
		if (rc != 0)
			printf("Could not boot image: %s\n", strerror(rc));
		else
			printf("\n");
	}

	if (!(flags & URIBOOT_NO_SAN_BOOT)) {
		if (settings_fetch_int_or_zero(nullptr, &skip_san_boot_setting)) {
			printf("Skipping boot from SAN device %#02x\n", drive);
		} else {
			bool named = san_filename && san_filename[0];
			printf("Booting%s%s from SAN device %#02x\n", named ? " " : "", named ? san_filename : "",
			       drive);
			rc = efi_block_boot(drive, named ? san_filename : nullptr);
			// Coming back from the boot call counts as failure, whatever `rc` holds.
			printf("Boot from SAN device %#02x failed: %s\n", drive, strerror(rc));
		}
	}

unhook:
	if (!(flags & URIBOOT_NO_SAN_UNHOOK)) {
		// With the keep setting on, the drive stays registered after this function returns.
		if (settings_fetch_int_or_zero(nullptr, &keep_san_setting)) {
			printf("Preserving SAN device %#02x\n", drive);
		} else {
			efi_block_unhook(drive);
			printf("Unregistered SAN device %#02x\n", drive);
		}
	}
	return rc;
}

int netboot(net_device* netdev) {
	// Only the device being booted stays open.
	list_for_each_entry(other, &net_devices, net_device, list)
		ifclose_netdev(other);
	// The loop above closed this device too, so it is opened afresh before being configured.
	int rc = ifopen_netdev(netdev);
	if (rc != 0)
		return rc;
	ifstat_netdev(netdev);
	// Must succeed before the lookups below, which read the settings that configuration leaves
	// behind.
	rc = ifconf_netdev(netdev, nullptr, 0);
	if (rc != 0)
		return rc;
	print_routes();

	// Room for the nine letters of "PXEClient" and the terminator.
	char vendor[10];
	settings_fetch_string(nullptr, &pxe_vendor_class_setting, vendor, sizeof(vendor));
	uint64_t discovery = settings_fetch_uint_or_zero(nullptr, &pxe_discovery_control_setting);
	// The menu is used when the vendor class matches and a menu was given, unless the skip bit is
	// set and there is a filename to boot instead. With discovery 0x08 and a filename the file is
	// booted; with discovery 0 the menu wins.
	if (strcmp(vendor, "PXEClient") == 0 && setting_exists(&pxe_boot_menu_setting) &&
	    !((discovery & PXEBS_SKIP) && setting_exists(&filename_setting))) {
		printf("Booting from PXE menu\n");
		return pxe_menu_boot(netdev);
	}

	uri* filename = fetch_next_server_and_filename(nullptr);

	settings* origin;
	uri* root_path = nullptr;
	if (char* text = fetch_expanded(nullptr, &root_path_setting, &origin)) {
		if (text[0])
			print_masked("Root path", text);
		root_path = uri_parse(text);
		free(text);
	}
	char* san_filename = fetch_expanded(nullptr, &san_filename_setting, &origin);
	if (san_filename && san_filename[0])
		printf("SAN filename: %s\n", san_filename);

	// A root path that no opener handles is dropped only when a filename can be booted instead.
	// Without one it is kept, so that uriboot tries it and reports the error. Setting it to null
	// keeps the cleanup below from putting it twice.
	if (filename && root_path && (!root_path->scheme || !find_uri_opener(root_path->scheme))) {
		printf("Ignoring unsupported root path\n");
		uri_put(root_path);
		root_path = nullptr;
	}

	if (!filename && !root_path) {
		printf("Nothing to boot: %s\n", strerror(BOOT_ENOENT_NOTHING));
		rc = BOOT_ENOENT_NOTHING;
	} else {
		// Without a root path the count is 0 and the SAN flags are passed, so only the filename is
		// booted.
		rc = uriboot(filename, &root_path, root_path ? 1 : 0, san_default_drive(), san_filename,
			     root_path ? 0 : URIBOOT_NO_SAN);
	}
	// Reached by both branches. What was not set is null here, so these calls have to accept null.
	free(san_filename);
	uri_put(root_path);
	uri_put(filename);
	return rc;
}

int boot_main(net_device* netdev) {
	printf("\033[0m\n\n\n\033[1m%s %s\033[0m -- %s -- \033[36m%s\033[0m\nFeatures:", product_name, product_version,
	       "Open Source Network Boot Firmware", "https://tarn.invalid");
	for (const char* feature : features)
		printf(" %s", feature);
	printf("\n");

	// The built-in script decides everything itself.
	if (!list_empty(&images))
		return image_exec(list_first_entry(&images, image, list));

	// This prompt comes before any boot attempt; the one at the end gives another chance once the
	// attempts have come back.
	if (shell_banner())
		return shell();

	char* scriptlet = nullptr;
	// A result of 0 is an empty scriptlet, which is treated like none and falls through to the
	// devices.
	if (settings_fetch_string_copy(nullptr, &scriptlet_setting, &scriptlet) > 0 && scriptlet) {
		int rc = system(scriptlet);
		free(scriptlet);
		return rc;
	}
	free(scriptlet);

	int rc;
	if (netdev) {
		rc = netboot(netdev);
	} else {
		// Returned when no device passes the filter. Otherwise `rc` is the result of the last
		// device tried, since the loop goes on after each one.
		rc = BOOT_ENODEV;
		list_for_each_entry(each, &net_devices, net_device, list) {
			if (is_autoboot_device && !is_autoboot_device(each))
				continue;
			rc = netboot(each);
		}
		printf("No more network devices\n");
	}

	if (shell_banner())
		return shell();
	return rc;
}

// The order matters: devices are brought up by startup after initialise, and the boot flow needs
// them ready. Passing null makes boot_main go through the device list, and shutdown runs once it
// returns, whatever the result.
int main_flow() {
	initialise();
	printf("%s initialising devices...", product_name);
	startup();
	printf("ok\n");
	int rc = boot_main(nullptr);
	shutdown(SHUTDOWN_EXIT);
	return rc;
}

} // namespace tarn
