// The test firmware driver: binds handles marked as test NICs and registers a test NIC
// below each, as the firmware-NIC drivers register theirs.
#include "tests/unit/efi/expose_fixture.h"

namespace tarn {

const uint8_t* test_efi_nic_mac = net_test::mac_a;
test_nic* test_efi_nic_started;

static int test_efi_nic_supported(efi_handle device) {
	void* intf;
	return efi_is_error(efi_systab->boot_services->handle_protocol(device, &TEST_NIC_PROTOCOL_GUID, &intf)) ? -1
														: 0;
}

static int test_efi_nic_start(efi_device* efidev) {
	void* intf;
	// Held BY_DRIVER, as a driver holds its controller, so DisconnectController stops it.
	efi_status st =
		efi_systab->boot_services->open_protocol(efidev->device, &TEST_NIC_PROTOCOL_GUID, &intf,
							 efi_image_handle, efidev->device, EFI_OPEN_PROTOCOL_BY_DRIVER);
	if (efi_is_error(st))
		return -1;
	test_nic* nic = test_nic_alloc(test_efi_nic_mac);
	nic->dev.parent = &efidev->dev;
	efidev->priv = nic;
	test_efi_nic_started = nic;
	return test_nic_register(nic);
}

static void test_efi_nic_stop(efi_device* efidev) {
	test_nic_remove(static_cast<test_nic*>(efidev->priv));
	efi_systab->boot_services->close_protocol(efidev->device, &TEST_NIC_PROTOCOL_GUID, efi_image_handle,
						  efidev->device);
}

EFI_DRIVER("99") test_efi_nic_driver = {"test", test_efi_nic_supported, test_efi_nic_start, test_efi_nic_stop};

} // namespace tarn
