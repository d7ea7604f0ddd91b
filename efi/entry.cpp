// The image entry point and the firmware environment every other EFI unit reads.
#include "core/errno.h"
#include "core/init.h"
#include "core/timer.h"
#include "efi/cpu.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "efi/protocols/acpi_table.h"
#include "efi/protocols/hii_database.h"
#include "efi/protocols/simple_network.h"
#include "libc/string.h"

namespace tarn {

efi_handle efi_image_handle;
efi_system_table* efi_systab;
efi_loaded_image_protocol* efi_loaded_image;
efi_device_path_protocol* efi_loaded_image_path;
int efi_boot_services_gone;
efi_event efi_exit_boot_event;
retry_timer efi_watchdog;

TARN_TABLE_DEFINE(efi_protocols);
TARN_TABLE_DEFINE(efi_config_tables);

// Located here until the code that uses each of them exists.
efi_hii_database_protocol* efi_hii_db;
efi_acpi_table_protocol* efi_acpi_table;
void* efi_smbios_table;
EFI_REQUEST_PROTOCOL(EFI_PROTOCOL_ORDER_HII_DATABASE)
efi_hii_db_protocol = {
	.guid = EFI_HII_DATABASE_PROTOCOL_GUID, .protocol = reinterpret_cast<void**>(&efi_hii_db), .required = 0};
EFI_REQUEST_PROTOCOL(EFI_PROTOCOL_ORDER_ACPI_TABLE)
efi_acpi_table_protocol_entry = {
	.guid = EFI_ACPI_TABLE_PROTOCOL_GUID, .protocol = reinterpret_cast<void**>(&efi_acpi_table), .required = 0};
EFI_USE_TABLE(EFI_CONFIG_TABLE_ORDER_SMBIOS)
efi_smbios_config_table = {.guid = EFI_SMBIOS_TABLE_GUID, .table = &efi_smbios_table, .required = 0};

// Set while Tarn's own flow is on the stack, so an unload from outside is refused.
static int efi_flow_running;

size_t efi_devpath_len(const efi_device_path_protocol* path) {
	const auto* node = reinterpret_cast<const uint8_t*>(path);
	size_t len = 0;
	for (;;) {
		auto* n = reinterpret_cast<const efi_device_path_protocol*>(node + len);
		size_t node_len = efi_devpath_node_len(n);
		if (efi_devpath_is_end(n) || node_len < sizeof(*n))
			return len + sizeof(*n);
		len += node_len;
	}
}

efi_tpl efi_current_tpl() {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_tpl tpl = bs->raise_tpl(TPL_HIGH_LEVEL);
	bs->restore_tpl(tpl);
	return tpl;
}

efi_status efi_init(efi_handle image_handle, efi_system_table* systab) {
	efi_image_handle = image_handle;
	efi_systab = systab;
	if (!systab || !systab->con_out || !systab->boot_services || !systab->runtime_services)
		return EFI_NOT_AVAILABLE_YET;
	efi_boot_services* bs = systab->boot_services;

	for (auto& prot : TARN_TABLE(efi_protocols)) {
		efi_status st = bs->locate_protocol(&prot.guid, nullptr, prot.protocol);
		if (efi_is_error(st)) {
			*prot.protocol = nullptr;
			if (prot.required)
				return st;
		}
	}

	const efi_configuration_table* tables = systab->configuration_table;
	for (auto& want : TARN_TABLE(efi_config_tables)) {
		*want.table = nullptr;
		for (uintptr_t i = 0; tables && i < systab->number_of_table_entries; i++) {
			if (tables[i].vendor_guid == want.guid) {
				*want.table = tables[i].vendor_table;
				break;
			}
		}
		if (!*want.table && want.required)
			return EFI_NOT_AVAILABLE_YET;
	}

	void* intf;
	efi_status st = bs->open_protocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &intf, image_handle, nullptr,
					  EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_is_error(st))
		return st;
	efi_loaded_image = static_cast<efi_loaded_image_protocol*>(intf);

	st = bs->open_protocol(efi_loaded_image->device_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &intf, image_handle,
			       nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_is_error(st))
		return st;
	auto* path = static_cast<efi_device_path_protocol*>(intf);
	size_t path_len = efi_devpath_len(path);
	void* copy;
	st = bs->allocate_pool(EfiBootServicesData, path_len, &copy);
	if (efi_is_error(st))
		return st;
	memcpy(copy, path, path_len);
	efi_loaded_image_path = static_cast<efi_device_path_protocol*>(copy);

	st = bs->create_event(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, efi_exit_boot_hook, nullptr,
			      &efi_exit_boot_event);
	if (efi_is_error(st)) {
		bs->free_pool(efi_loaded_image_path);
		efi_loaded_image_path = nullptr;
		return st;
	}

	int rc = efi_driver_install();
	if (rc != 0) {
		bs->close_event(efi_exit_boot_event);
		efi_exit_boot_event = nullptr;
		bs->free_pool(efi_loaded_image_path);
		efi_loaded_image_path = nullptr;
		return error_to_efi(rc);
	}

	timer_init(&efi_watchdog, efi_watchdog_fired, nullptr);
	efi_loaded_image->unload = efi_unload;
	return EFI_SUCCESS;
}

void efi_set_autoboot() {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle device = efi_loaded_image->device_handle;
	void* intf;
	if (efi_is_error(bs->open_protocol(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &intf, efi_image_handle, nullptr,
					   EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
		return;
	auto* snp = static_cast<efi_simple_network_protocol*>(intf);
	efi_simple_network_mode* mode = snp->mode;
	// The size comes from the firmware: never read past the address field.
	if (mode && mode->hw_address_size <= sizeof(mode->current_address.addr))
		set_autoboot_ll_addr(mode->current_address.addr, mode->hw_address_size);
	bs->close_protocol(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, efi_image_handle, nullptr);
}

// Firmware watchdog code: "TarnDEAD", with the owner's name as its data.
constexpr uint64_t EFI_WATCHDOG_CODE = 0x5461726E44454144ULL;
constexpr uintptr_t EFI_WATCHDOG_SECONDS = 300;
constexpr unsigned long EFI_WATCHDOG_INTERVAL = 10 * TICKS_PER_SEC;

void efi_watchdog_fired(retry_timer* timer, int) {
	static char16_t name[] = u"Tarn";
	retry_timer_start_fixed(timer, EFI_WATCHDOG_INTERVAL);
	efi_systab->boot_services->set_watchdog_timer(EFI_WATCHDOG_SECONDS, EFI_WATCHDOG_CODE, sizeof(name), name);
}

efi_status EFIAPI efi_unload(efi_handle) {
	// An unload from outside while Tarn's own flow runs would pull its devices and
	// protocols from under it.
	if (efi_flow_running)
		return EFI_ACCESS_DENIED;
	shutdown(SHUTDOWN_EXIT);
	efi_driver_disconnect_all();
	efi_driver_uninstall();
	efi_boot_services* bs = efi_systab->boot_services;
	if (efi_exit_boot_event) {
		bs->close_event(efi_exit_boot_event);
		efi_exit_boot_event = nullptr;
	}
	if (efi_loaded_image_path) {
		bs->free_pool(efi_loaded_image_path);
		efi_loaded_image_path = nullptr;
	}
	return EFI_SUCCESS;
}

void EFIAPI efi_exit_boot_hook(efi_event, void*) {
	// From here on no boot service may run: the platform units check this flag, so the
	// shutdown routines stop their devices without touching the memory map, protocols
	// or events.
	efi_boot_services_gone = 1;
	// The firmware has stopped its timer: a halt in the shutdown waits would never end.
	cpu_nap_spins = 1;
	shutdown(SHUTDOWN_BOOT);
}

// Never folded into efi_main, whose frame must stay unguarded.
__attribute__((noinline)) efi_status EFIAPI efi_entry(efi_handle image_handle, efi_system_table* systab) {
	efi_status st = efi_init(image_handle, systab);
	if (efi_is_error(st))
		return st;
	efi_set_autoboot();

	efi_snp_add_claim(+1);
	retry_timer_start_fixed(&efi_watchdog, 0);
	efi_flow_running = 1;
	int rc = main_flow();
	efi_flow_running = 0;
	st = error_to_efi(rc);
	retry_timer_stop(&efi_watchdog);
	efi_snp_add_claim(-1);

	if (efi_loaded_image->unload)
		efi_loaded_image->unload(image_handle);
	efi_driver_reconnect_all();
	return st;
}

} // namespace tarn

#if defined(TARN_EFI)
extern "C" uintptr_t __security_cookie;
#endif

// The firmware's entry: set the stack-protector guard before any guarded frame exists,
// then enter Tarn. Nothing here may be guarded itself.
extern "C" __attribute__((no_stack_protector)) tarn::efi_status EFIAPI efi_main(tarn::efi_handle image_handle,
										tarn::efi_system_table* systab) {
#if defined(TARN_EFI)
	uint64_t tsc = tarn::efi_rdtsc();
	// Spread the fast-moving low bits over the whole word; never leave it zero.
	__security_cookie = static_cast<uintptr_t>((tsc * 0x9e3779b97f4a7c15ULL) | 1);
#endif
	return tarn::efi_entry(image_handle, systab);
}
