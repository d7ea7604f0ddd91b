// The firmware driver model: Tarn's driver binding on its own image, the record of every
// handle it binds, the "EFI" root device that connects it everywhere, its component
// names, and the unloading of firmware drivers known to get in the way.
#include "efi/drivers/model.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "efi/env.h"
#include "efi/drivers/pci.h"
#include "efi/expose/snp.h"
#include "efi/protocols/component_name.h"
#include "efi/protocols/component_name2.h"
#include "efi/protocols/driver_binding.h"
#include "efi/protocols/network_interface_identifier.h"
#include "efi/protocols/pci_io.h"
#include "efi/protocols/simple_network.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

TARN_TABLE_DEFINE(efi_drivers);
TARN_TABLE_DEFINE(efi_vetoes);

constexpr int EFI_DRIVER_ENOTTY_OWN = make_error(ENOTTY, EFI_DRIVER_OBJECT, 1);

// Seconds since 1970 when this interface was last changed; the binding's version.
constexpr uint32_t TARN_BUILD_TIMESTAMP = 0x5F58DC77;

static list_head efi_devices = LIST_HEAD_INIT(efi_devices);
// Set only while Tarn itself calls DisconnectController, so the firmware cannot start
// Tarn again on the handle in the middle of it.
static int efi_disconnecting;

static efi_status EFIAPI efi_driver_supported(efi_driver_binding_protocol*, efi_handle, efi_device_path_protocol*);
static efi_status EFIAPI efi_driver_start(efi_driver_binding_protocol*, efi_handle, efi_device_path_protocol*);
static efi_status EFIAPI efi_driver_stop(efi_driver_binding_protocol*, efi_handle, uintptr_t, efi_handle*);
static efi_status EFIAPI efi_driver_name(efi_component_name2_protocol*, char*, char16_t**);
static efi_status EFIAPI efi_driver_controller_name(efi_component_name2_protocol*, efi_handle, efi_handle, char*,
						    char16_t**);

static efi_driver_binding_protocol efi_driver_binding = {
	.supported = efi_driver_supported,
	.start = efi_driver_start,
	.stop = efi_driver_stop,
	.version = 0,
	.image_handle = nullptr,
	.driver_binding_handle = nullptr,
};
static char efi_languages[] = "en";
static efi_component_name2_protocol efi_component_name2 = {
	.get_driver_name = efi_driver_name,
	.get_controller_name = efi_driver_controller_name,
	.supported_languages = efi_languages,
};

static efi_boot_services* bs() { return efi_systab->boot_services; }

// ---- records of bound handles ----------------------------------------------------------

efi_device* efidev_find(efi_handle device) {
	list_for_each_entry(efidev, &efi_devices, efi_device, dev.siblings) {
		if (efidev->device == device)
			return efidev;
	}
	return nullptr;
}

efi_device* efidev_parent(device* dev) {
	for (device* up = dev->parent; up; up = up->parent) {
		list_for_each_entry(efidev, &efi_devices, efi_device, dev.siblings) {
			if (&efidev->dev == up)
				return efidev;
		}
	}
	return nullptr;
}

// Stops the bound driver and forgets the handle.
static void efidev_remove(efi_device* efidev) {
	efidev->driver->stop(efidev);
	list_del(&efidev->dev.siblings);
	free(efidev);
}

void efi_close_protocol(efi_handle handle, const efi_guid* protocol, efi_handle controller) {
	if (efi_boot_services_gone)
		return;
	bs()->close_protocol(handle, protocol, efi_image_handle, controller);
}

// ---- device paths ----------------------------------------------------------------------

efi_device_path_protocol* efi_devpath_end(efi_device_path_protocol* path) {
	auto* bytes = reinterpret_cast<uint8_t*>(path);
	return reinterpret_cast<efi_device_path_protocol*>(bytes + efi_devpath_len(path) -
							   sizeof(efi_device_path_protocol));
}

int efi_locate_device(efi_handle device, const efi_guid* protocol, efi_handle* found) {
	void* intf;
	efi_status st = bs()->open_protocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &intf, efi_image_handle, device,
					    EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_DRIVER_OBJECT, 1);
	auto* path = static_cast<efi_device_path_protocol*>(intf);
	st = bs()->locate_device_path(protocol, &path, found);
	bs()->close_protocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, device);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_DRIVER_OBJECT, 2);
	return 0;
}

int efi_child_add(efi_handle parent, efi_handle child) {
	void* intf;
	efi_status st = bs()->open_protocol(parent, &EFI_DEVICE_PATH_PROTOCOL_GUID, &intf, efi_image_handle, child,
					    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_DRIVER_OBJECT, 3);
	return 0;
}

void efi_child_del(efi_handle parent, efi_handle child) {
	efi_close_protocol(parent, &EFI_DEVICE_PATH_PROTOCOL_GUID, child);
}

void efi_device_info(efi_handle device, const char* prefix, struct device* dev) {
	efi_handle pci_handle;
	pci_device pci{};
	if (efi_locate_device(device, &EFI_PCI_IO_PROTOCOL_GUID, &pci_handle) == 0 &&
	    efi_pci_info(pci_handle, &pci) == 0) {
		dev->desc = pci.dev.desc;
		snprintf(dev->name, sizeof(dev->name), "%s-%s", prefix, pci.dev.name);
		return;
	}
	dev->desc.bus_type = BUS_TYPE_EFI;
	snprintf(dev->name, sizeof(dev->name), "%s-%p", prefix, device);
}

// ---- the supported tests of the firmware-NIC drivers -----------------------------------

static int efi_nic_supported(efi_handle device, const efi_guid* protocol) {
	// Never a handle Tarn exposes itself: it must not drive its own network devices.
	if (efi_snp_find_by_handle(device))
		return EFI_DRIVER_ENOTTY_OWN;
	efi_status st = bs()->open_protocol(device, protocol, nullptr, efi_image_handle, device,
					    EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_DRIVER_OBJECT, 4);
	return 0;
}

int snp_supported(efi_handle device) { return efi_nic_supported(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID); }

int nii_supported(efi_handle device) {
	return efi_nic_supported(device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31);
}

// ---- the driver binding ----------------------------------------------------------------

static efi_status EFIAPI efi_driver_supported(efi_driver_binding_protocol*, efi_handle device,
					      efi_device_path_protocol*) {
	if (efidev_find(device))
		return EFI_ALREADY_STARTED;
	for (auto& driver : TARN_TABLE(efi_drivers)) {
		if (driver.supported(device) == 0)
			return EFI_SUCCESS;
	}
	return EFI_UNSUPPORTED;
}

static efi_status efi_driver_start_locked(efi_handle device) {
	if (efi_disconnecting)
		return EFI_NOT_READY;

	void* intf;
	efi_status st = bs()->open_protocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &intf, efi_image_handle, device,
					    EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_is_error(st))
		return st;
	auto* path = static_cast<efi_device_path_protocol*>(intf);
	size_t path_len = efi_devpath_len(path);
	auto* efidev = static_cast<efi_device*>(zalloc(sizeof(efi_device) + path_len));
	if (!efidev) {
		bs()->close_protocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, device);
		return EFI_OUT_OF_RESOURCES;
	}
	efidev->device = device;
	efidev->dev.desc.bus_type = BUS_TYPE_EFI;
	INIT_LIST_HEAD(&efidev->dev.children);
	efidev->path = reinterpret_cast<efi_device_path_protocol*>(efidev + 1);
	memcpy(efidev->path, path, path_len);
	list_add(&efidev->dev.siblings, &efi_devices);
	bs()->close_protocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, device);

	// A driver whose start fails passes the handle on: a NIC whose UNDI cannot be
	// started is still driven through Simple Network.
	for (auto& driver : TARN_TABLE(efi_drivers)) {
		if (driver.supported(device) != 0)
			continue;
		if (driver.start(efidev) == 0) {
			efidev->driver = &driver;
			return EFI_SUCCESS;
		}
	}
	list_del(&efidev->dev.siblings);
	free(efidev);
	return EFI_UNSUPPORTED;
}

static efi_status EFIAPI efi_driver_start(efi_driver_binding_protocol*, efi_handle device, efi_device_path_protocol*) {
	if (efidev_find(device))
		return EFI_ALREADY_STARTED;
	// The firmware may call in at TPL_APPLICATION while an image Tarn started runs.
	efi_tpl tpl = bs()->raise_tpl(TPL_CALLBACK);
	efi_status st = efi_driver_start_locked(device);
	bs()->restore_tpl(tpl);
	return st;
}

static efi_status EFIAPI efi_driver_stop(efi_driver_binding_protocol*, efi_handle device, uintptr_t, efi_handle*) {
	efi_device* efidev = efidev_find(device);
	if (!efidev)
		return EFI_DEVICE_ERROR;
	efi_tpl tpl = bs()->raise_tpl(TPL_CALLBACK);
	efidev_remove(efidev);
	bs()->restore_tpl(tpl);
	return EFI_SUCCESS;
}

// ---- component names -------------------------------------------------------------------

static efi_status EFIAPI efi_driver_name(efi_component_name2_protocol*, char*, char16_t** name) {
	static char16_t driver_name[] = u"tarn.efi";
	if (!name)
		return EFI_INVALID_PARAMETER;
	*name = driver_name;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_driver_controller_name(efi_component_name2_protocol*, efi_handle controller,
						    efi_handle child, char* language, char16_t** name) {
	// Only the network devices Tarn exposes have names; each answers for itself.
	if (!child)
		return EFI_UNSUPPORTED;
	void* intf;
	if (efi_is_error(bs()->open_protocol(child, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &intf, efi_image_handle,
					     nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
		return EFI_UNSUPPORTED;
	auto* cn2 = static_cast<efi_component_name2_protocol*>(intf);
	return cn2->get_controller_name(cn2, controller, child, language, name);
}

// ---- installation ----------------------------------------------------------------------

int efi_driver_install() {
	efi_driver_binding.version = TARN_BUILD_TIMESTAMP >> 6;
	efi_driver_binding.image_handle = efi_image_handle;
	efi_driver_binding.driver_binding_handle = efi_image_handle;
	efi_status st = bs()->install_multiple_protocol_interfaces(
		&efi_image_handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &efi_driver_binding,
		&EFI_COMPONENT_NAME2_PROTOCOL_GUID, &efi_component_name2, nullptr);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_DRIVER_OBJECT, 5);
	return 0;
}

void efi_driver_uninstall() {
	if (efi_boot_services_gone)
		return;
	bs()->uninstall_multiple_protocol_interfaces(efi_image_handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
						     &efi_driver_binding, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
						     &efi_component_name2, nullptr);
}

// ---- connecting every handle -----------------------------------------------------------

// Disconnecting a NIC's PCI handle alone fails under some firmware while its network
// stack sits on the Simple Network child, and the PCI I/O stays held. Let the stack go
// from every Simple Network below the device first.
static void efi_disconnect_firmware_nics(efi_handle device) {
	void* intf;
	if (efi_is_error(bs()->open_protocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &intf, efi_image_handle, device,
					     EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
		return;
	auto* path = static_cast<efi_device_path_protocol*>(intf);
	// Compare without the end node, so that children whose paths extend this one match.
	size_t len = efi_devpath_len(path);
	if (len < 4)
		return;
	len -= 4;
	uintptr_t count;
	efi_handle* handles;
	if (efi_is_error(bs()->locate_handle_buffer(ByProtocol, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, nullptr, &count,
						    &handles)))
		return;
	for (uintptr_t i = 0; i < count; i++) {
		if (handles[i] == device || efidev_find(handles[i]))
			continue;
		if (efi_is_error(bs()->open_protocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &intf,
						     efi_image_handle, handles[i], EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
			continue;
		auto* child = static_cast<efi_device_path_protocol*>(intf);
		if (efi_devpath_len(child) <= len + 4 || memcmp(child, path, len) != 0)
			continue;
		bs()->disconnect_controller(handles[i], nullptr, nullptr);
	}
	bs()->free_pool(handles);
}

static int efi_driver_connect(efi_handle device) {
	if (efi_driver_supported(&efi_driver_binding, device, nullptr) != EFI_SUCCESS)
		return 0;
	// The firmware's own drivers let go first; Tarn's exclusive opens would fail
	// against them.
	efi_disconnecting = 1;
	efi_disconnect_firmware_nics(device);
	bs()->disconnect_controller(device, nullptr, nullptr);
	efi_disconnecting = 0;
	efi_handle drivers[2] = {efi_driver_binding.driver_binding_handle, nullptr};
	efi_status st = bs()->connect_controller(device, drivers, nullptr, 0);
	if (!efi_is_error(st))
		return 0;
	// A firmware that will not hand the handle over is bypassed.
	st = efi_driver_start(&efi_driver_binding, device, nullptr);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_DRIVER_OBJECT, 6);
	return 0;
}

static int efi_driver_disconnect(efi_handle device) {
	efi_disconnecting = 1;
	bs()->disconnect_controller(device, efi_driver_binding.driver_binding_handle, nullptr);
	efi_disconnecting = 0;
	return 0;
}

static int efi_driver_reconnect(efi_handle device) {
	bs()->connect_controller(device, nullptr, nullptr, 0);
	return 0;
}

static int efi_driver_handles(int (*fn)(efi_handle device)) {
	uintptr_t count;
	efi_handle* handles;
	efi_status st = bs()->locate_handle_buffer(AllHandles, nullptr, nullptr, &count, &handles);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_DRIVER_OBJECT, 7);
	// Failures on single handles leave the others to be tried.
	for (uintptr_t i = 0; i < count; i++)
		fn(handles[i]);
	bs()->free_pool(handles);
	return 0;
}

int efi_driver_connect_all() { return efi_driver_handles(efi_driver_connect); }

void efi_driver_disconnect_all() {
	if (efi_boot_services_gone)
		return;
	efi_driver_handles(efi_driver_disconnect);
}

void efi_driver_reconnect_all() {
	if (efi_boot_services_gone)
		return;
	efi_driver_handles(efi_driver_reconnect);
}

// ---- vetoed firmware drivers -----------------------------------------------------------

static void efi_unload_vetoed_drivers() {
	uintptr_t count;
	efi_handle* handles;
	if (efi_is_error(bs()->locate_handle_buffer(ByProtocol, &EFI_DRIVER_BINDING_PROTOCOL_GUID, nullptr, &count,
						    &handles)))
		return;
	for (uintptr_t i = 0; i < count; i++) {
		efi_handle driver = handles[i];
		void* intf;
		if (efi_is_error(bs()->open_protocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &intf, efi_image_handle,
						     nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
			continue;
		auto* binding = static_cast<efi_driver_binding_protocol*>(intf);
		efi_handle image = binding->image_handle;
		if (efi_is_error(bs()->open_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &intf, efi_image_handle,
						     nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
			bs()->close_protocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, efi_image_handle, nullptr);
			continue;
		}
		auto* loaded = static_cast<efi_loaded_image_protocol*>(intf);
		efi_component_name_protocol* old_name = nullptr;
		if (!efi_is_error(bs()->open_protocol(driver, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &intf,
						      efi_image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
			old_name = static_cast<efi_component_name_protocol*>(intf);

		int veto = 0;
		for (auto& v : TARN_TABLE(efi_vetoes)) {
			if (v.check(binding, loaded, old_name))
				veto = 1;
		}

		if (old_name)
			bs()->close_protocol(driver, &EFI_COMPONENT_NAME_PROTOCOL_GUID, efi_image_handle, nullptr);
		bs()->close_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, efi_image_handle, nullptr);
		bs()->close_protocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, efi_image_handle, nullptr);
		// The image is what gets unloaded; a binding may sit on a handle of its own.
		if (veto)
			bs()->unload_image(image);
	}
	bs()->free_pool(handles);
}

static bool efi_wide_equal(const char16_t* a, const char16_t* b) {
	for (; *a || *b; a++, b++) {
		if (*a != *b)
			return false;
	}
	return true;
}

// This driver breaks networking on some of that maker's machines.
static int efi_veto_dell_ip4config(efi_driver_binding_protocol*, efi_loaded_image_protocol*,
				   efi_component_name_protocol* old_name) {
	static char language[] = "eng";
	char16_t* name;
	if (!old_name || efi_is_error(old_name->get_driver_name(old_name, language, &name)) || !name)
		return 0;
	if (!efi_wide_equal(name, u"IP4 CONFIG Network Service Driver"))
		return 0;
	// The whole manufacturer name must match, not only its beginning.
	static const char dell[] = "Dell Inc.";
	char manufacturer[sizeof(dell) + 1];
	int len = settings_fetch_string(nullptr, &manufacturer_setting, manufacturer, sizeof(manufacturer));
	return len == static_cast<int>(sizeof(dell) - 1) && strcmp(manufacturer, dell) == 0;
}

EFI_VETO(EFI_VETO_ORDER_DELL_IP4CONFIG)
efi_veto_dell_ip4config_entry = {.name = "Dell Ip4Config", .check = efi_veto_dell_ip4config};

// ---- the "EFI" root device -------------------------------------------------------------

static int efi_root_probe(root_device*) {
	efi_unload_vetoed_drivers();
	return efi_driver_connect_all();
}

static void efi_root_remove(root_device*) {
	if (!efi_boot_services_gone) {
		efi_driver_disconnect_all();
		return;
	}
	// An operating system is taking over: the NICs still stop, but the firmware's
	// handle bookkeeping is left alone.
	list_for_each_entry_safe(efidev, &efi_devices, efi_device, dev.siblings)
		efidev_remove(efidev);
}

static const root_driver efi_root_driver = {.probe = efi_root_probe, .remove = efi_root_remove};
static root_device efi_root_device = {
	.dev = {.name = "EFI", .driver_name = nullptr, .desc = {}, .siblings = {}, .children = {}, .parent = nullptr},
	.driver = &efi_root_driver,
	.priv = nullptr,
};
ROOT_DEVICE(ROOT_DEVICE_ORDER_EFI) efi_root_device_entry = &efi_root_device;

} // namespace tarn
