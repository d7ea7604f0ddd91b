#pragma once
// The firmware environment as the rest of the EFI layer sees it: the records set once
// at entry, the protocols and configuration tables located at start, and the network
// claim.
#include "core/tables.h"
#include "core/timer.h"
#include "efi/config_table_order.h"
#include "efi/protocol_order.h"
#include "efi/types.h"
#include "efi/protocols/device_path.h"
#include "efi/protocols/loaded_image.h"

namespace tarn {

// Agent of every OpenProtocol and CloseProtocol, parent of every LoadImage.
extern efi_handle efi_image_handle;
extern efi_system_table* efi_systab;
extern efi_loaded_image_protocol* efi_loaded_image;
// A pool copy of the boot device's path, end node included.
extern efi_device_path_protocol* efi_loaded_image_path;
// Set for good once an operating system has taken over: no boot service may be called.
extern int efi_boot_services_gone;
extern efi_event efi_exit_boot_event;
// Keeps pushing the firmware watchdog back while the cooperative loop runs.
extern retry_timer efi_watchdog;

// A protocol located once at start.
struct efi_protocol {
	efi_guid guid;
	void** protocol;
	int required; // a required protocol that cannot be located fails start-up
};
TARN_TABLE_DECLARE(efi_protocol, efi_protocols);
#define EFI_REQUEST_PROTOCOL(order) TARN_TABLE_ENTRY(efi_protocols, order)

// A configuration table found once at start (its pointer stays null when absent).
struct efi_config_table {
	efi_guid guid;
	void** table;
	int required;
};
TARN_TABLE_DECLARE(efi_config_table, efi_config_tables);
#define EFI_USE_TABLE(order) TARN_TABLE_ENTRY(efi_config_tables, order)

// The optional protocols and tables, null when the firmware has none.
struct efi_console_control_protocol;
struct efi_hii_database_protocol;
struct efi_thunder_config_protocol;
struct efi_acpi_table_protocol;
struct efi_rng_protocol;
extern efi_console_control_protocol* efi_console_control;
extern efi_hii_database_protocol* efi_hii_db;
extern efi_thunder_config_protocol* efi_thunder_config;
extern efi_acpi_table_protocol* efi_acpi_table;
extern efi_rng_protocol* efi_rng;
extern void* efi_smbios_table;

efi_status efi_init(efi_handle image_handle, efi_system_table* systab);
efi_status EFIAPI efi_entry(efi_handle image_handle, efi_system_table* systab);
efi_status EFIAPI efi_unload(efi_handle image_handle);
void EFIAPI efi_exit_boot_hook(efi_event event, void* context);
void efi_set_autoboot();
void efi_watchdog_fired(retry_timer* timer, int fail);

// The current task priority level (the firmware has no call that reads it).
efi_tpl efi_current_tpl();

// Length in bytes of a device path, end node included. A node shorter than its own
// header ends the walk, so a damaged path cannot loop or overrun.
size_t efi_devpath_len(const efi_device_path_protocol* path);

// The network claim: while the count is not zero Tarn owns the network and the
// cooperative flow runs at TPL_CALLBACK.
void efi_snp_add_claim(int delta);

// The boot flow Tarn runs once the environment stands; 0 or an error number. Its own
// header comes with it; until then these are declared here.
int main_flow();
// Boots from one network device (all devices in turn when it is null).
struct net_device;
int boot_main(net_device* netdev);
// Names the NIC with this link-layer address as the one to boot from first.
void set_autoboot_ll_addr(const void* ll_addr, size_t len);

} // namespace tarn
