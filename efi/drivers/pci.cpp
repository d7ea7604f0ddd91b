// PCI over the firmware: configuration access through the segment's root bridge, and
// the "PCI" firmware driver.
#include "efi/drivers/pci.h"
#include "core/malloc.h"
#include "efi/env.h"
#include "efi/protocols/pci_io.h"

namespace tarn {

// Configuration accesses and the driver's own calls meet in the pci_device record, whose busdevfn
// efi_pci_open fills from the firmware's location of a handle. Each pci_config_read or
// pci_config_write then finds the root bridge of that segment, makes one access and closes the
// bridge again, keeping no state in between. The driver uses a temporary record to test a handle,
// and a heap record, owned by the efi_device from a successful start until stop, to run it.
constexpr unsigned EFI_PCI_OBJECT = error_object(driver_object::efi_pci);
constexpr int EFI_PCI_ENOENT = make_error(ENOENT, EFI_PCI_OBJECT);
constexpr int EFI_PCI_ENOMEM = make_error(ENOMEM, EFI_PCI_OBJECT);

// ---- configuration access ------------------------------------------------------------------

int efi_pci_root_bridge(uint32_t busdevfn, efi_handle* handle, efi_pci_root_bridge_io_protocol** root) {
	efi_boot_services* bs = efi_systab->boot_services;
	uintptr_t count = 0;
	efi_handle* handles = nullptr;
	efi_status st =
		bs->locate_handle_buffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &count, &handles);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_PCI_OBJECT, 1);
	int rc = EFI_PCI_ENOENT;
	for (uintptr_t i = 0; i < count; i++) {
		void* interface;
		st = bs->open_protocol(handles[i], &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &interface, efi_image_handle,
				       handles[i], EFI_OPEN_PROTOCOL_GET_PROTOCOL);
		if (efi_is_error(st))
			continue;
		auto* candidate = static_cast<efi_pci_root_bridge_io_protocol*>(interface);
		if (candidate->segment_number == PCI_SEG(busdevfn)) {
			*handle = handles[i];
			*root = candidate;
			rc = 0;
			break;
		}
		bs->close_protocol(handles[i], &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, efi_image_handle, handles[i]);
	}
	bs->free_pool(handles);
	return rc;
}

uint64_t efi_pci_address(uint32_t busdevfn, uint32_t offset) {
	uint64_t address = (uint64_t(PCI_BUS(busdevfn)) << 24) | (uint64_t(PCI_SLOT(busdevfn)) << 16) |
			   (uint64_t(PCI_FUNC(busdevfn)) << 8);
	if (offset <= 0xff)
		return address | offset;
	return address | (uint64_t(offset) << 32);
}

static int efi_pci_config_access(pci_device* pci, uint32_t where, void* value, bool write) {
	efi_handle handle;
	efi_pci_root_bridge_io_protocol* root;
	int rc = efi_pci_root_bridge(pci->busdevfn, &handle, &root);
	if (rc != 0)
		return rc;
	auto width = static_cast<efi_pci_width>(pci_config_width(where));
	uint64_t address = efi_pci_address(pci->busdevfn, pci_config_offset(where));
	efi_status st = (write ? root->pci.write : root->pci.read)(root, width, address, 1, value);
	efi_systab->boot_services->close_protocol(handle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, efi_image_handle,
						  handle);
	return efi_is_error(st) ? make_platform_error(st, EFI_PCI_OBJECT, write ? 3 : 2) : 0;
}

int pci_config_read(pci_device* pci, uint32_t where, void* value) {
	return efi_pci_config_access(pci, where, value, false);
}

int pci_config_write(pci_device* pci, uint32_t where, uint32_t value) {
	return efi_pci_config_access(pci, where, &value, true);
}

// ---- the function's handle -----------------------------------------------------------------

int efi_pci_open(efi_handle device, uint32_t attributes, pci_device* pci, bool enable) {
	efi_boot_services* bs = efi_systab->boot_services;
	void* interface;
	efi_status st =
		bs->open_protocol(device, &EFI_PCI_IO_PROTOCOL_GUID, &interface, efi_image_handle, device, attributes);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_PCI_OBJECT, 4);
	auto* pci_io = static_cast<efi_pci_io_protocol*>(interface);

	uintptr_t segment, bus, slot, function;
	st = pci_io->get_location(pci_io, &segment, &bus, &slot, &function);
	if (efi_is_error(st)) {
		efi_pci_close(device);
		return make_platform_error(st, EFI_PCI_OBJECT, 5);
	}
	pci->busdevfn = PCI_BUSDEVFN(static_cast<uint32_t>(segment & 0xffff), static_cast<uint32_t>(bus & 0xff),
				     static_cast<uint32_t>(slot & 0x1f), static_cast<uint32_t>(function & 0x7));
	if (enable) {
		// One at a time: a firmware that refuses one still grants the others.
		static const uint64_t enables[] = {EFI_PCI_IO_ATTRIBUTE_IO, EFI_PCI_IO_ATTRIBUTE_MEMORY,
						   EFI_PCI_IO_ATTRIBUTE_BUS_MASTER};
		for (uint64_t attr : enables)
			pci_io->attributes(pci_io, EfiPciIoAttributeOperationEnable, attr, nullptr);
	}
	int rc = pci_read_config(pci);
	if (rc != 0) {
		efi_pci_close(device);
		return rc;
	}
	return 0;
}

void efi_pci_close(efi_handle device) {
	efi_systab->boot_services->close_protocol(device, &EFI_PCI_IO_PROTOCOL_GUID, efi_image_handle, device);
}

int efi_pci_info(efi_handle device, pci_device* pci) {
	int rc = efi_pci_open(device, EFI_OPEN_PROTOCOL_GET_PROTOCOL, pci, false);
	if (rc != 0)
		return rc;
	efi_pci_close(device);
	return 0;
}

// ---- the "PCI" firmware driver ----------------------------------------------------------------

int efi_pci_supported(efi_handle device) {
	pci_device pci{};
	int rc = efi_pci_info(device, &pci);
	if (rc != 0)
		return rc;
	return pci_find_driver(&pci);
}

int efi_pci_start(efi_device* efidev) {
	efi_handle device = efidev->device;
	auto* pci = static_cast<pci_device*>(zalloc(sizeof(pci_device)));
	if (!pci)
		return EFI_PCI_ENOMEM;
	int rc = efi_pci_open(device, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, pci, true);
	if (rc != 0)
		goto err_open;
	rc = pci_find_driver(pci);
	if (rc != 0)
		goto err_find;
	pci->dev.parent = &efidev->dev;
	list_add(&pci->dev.siblings, &efidev->dev.children);
	rc = pci_probe(pci);
	if (rc != 0)
		goto err_probe;
	efidev->priv = pci;
	return 0;

err_probe:
	list_del(&pci->dev.siblings);
err_find:
	efi_pci_close(device);
err_open:
	free(pci);
	return rc;
}

void efi_pci_stop(efi_device* efidev) {
	auto* pci = static_cast<pci_device*>(efidev->priv);
	pci_remove(pci);
	list_del(&pci->dev.siblings);
	efi_pci_close(efidev->device);
	free(pci);
	efidev->priv = nullptr;
}

EFI_DRIVER(EFI_DRIVER_ORDER_PCI)
efi_pci_driver = {.name = "PCI", .supported = efi_pci_supported, .start = efi_pci_start, .stop = efi_pci_stop};

} // namespace tarn
