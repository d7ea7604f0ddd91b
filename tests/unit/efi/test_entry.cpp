#include "tests/unit/efi/fixture.h"
#include "efi/protocols/simple_network.h"

using namespace tarn;

namespace {

using EfiEntry = EfiTest;

// Each missing part of the system table stops the entry before it touches anything.
TEST_F(EfiEntry, MissingSystemTablePartsFailBeforeAnything) {
	fw.make_image(simple_path());
	const size_t events_before = fw.live_events();
	for (int missing = 0; missing < 3; missing++) {
		efi_system_table st = fw.systab;
		if (missing == 0)
			st.con_out = nullptr;
		if (missing == 1)
			st.boot_services = nullptr;
		if (missing == 2)
			st.runtime_services = nullptr;
		EXPECT_EQ(efi_entry(fw.image, &st), 0xA000000000000002ULL) << missing;
		EXPECT_EQ(fw.live_events(), events_before);
		EXPECT_TRUE(fw.pools.empty());
		EXPECT_EQ(fw.loaded_image.unload, nullptr);
	}
	EXPECT_EQ(efi_entry(fw.image, nullptr), EFI_NOT_AVAILABLE_YET);
	efi_systab = &fw.systab;
}

TEST_F(EfiEntry, InitRecordsEnvironmentAndUnloadUndoesIt) {
	fw.make_image(simple_path());
	ASSERT_EQ(efi_init(fw.image, &fw.systab), EFI_SUCCESS);
	EXPECT_EQ(efi_image_handle, fw.image);
	EXPECT_EQ(efi_loaded_image, &fw.loaded_image);
	ASSERT_NE(efi_loaded_image_path, nullptr);
	// A copy in pool memory, end node included, not the firmware's own path.
	EXPECT_NE(static_cast<void*>(efi_loaded_image_path), fw.device_path.data());
	EXPECT_EQ(efi_devpath_len(efi_loaded_image_path), fw.device_path.size());
	EXPECT_EQ(memcmp(efi_loaded_image_path, fw.device_path.data(), fw.device_path.size()), 0);
	EXPECT_EQ(fw.loaded_image.unload, efi_unload);
	// Optional protocols the firmware lacks stay null.
	EXPECT_EQ(efi_rng, nullptr);
	EXPECT_EQ(efi_console_control, nullptr);
	EXPECT_EQ(efi_smbios_table, nullptr);

	EXPECT_EQ(fw.loaded_image.unload(fw.image), EFI_SUCCESS);
	EXPECT_TRUE(fw.pools.empty());
	EXPECT_EQ(fw.live_events(), 1u); // only the fake's own key event
}

TEST_F(EfiEntry, InitFailuresUndoEarlierSteps) {
	fw.make_image(simple_path());
	// The path copy cannot be allocated.
	fw.fail_allocations = 1;
	EXPECT_EQ(efi_init(fw.image, &fw.systab), EFI_OUT_OF_RESOURCES);
	EXPECT_TRUE(fw.pools.empty());
	// The loaded image's device has no device path.
	fake_efi other;
	other.make_image(simple_path());
	other.loaded_image.device_handle = other.new_handle();
	EXPECT_EQ(efi_init(other.image, &other.systab), EFI_UNSUPPORTED);
	EXPECT_TRUE(other.pools.empty());
}

TEST_F(EfiEntry, FindsConfigurationTable) {
	fw.make_image(simple_path());
	int smbios_table = 0;
	efi_configuration_table tables[2] = {{EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr},
					     {EFI_SMBIOS_TABLE_GUID, &smbios_table}};
	fw.systab.configuration_table = tables;
	fw.systab.number_of_table_entries = 2;
	ASSERT_EQ(efi_init(fw.image, &fw.systab), EFI_SUCCESS);
	EXPECT_EQ(efi_smbios_table, &smbios_table);
	efi_unload(fw.image);
}

TEST_F(EfiEntry, AutobootNicIsOpenedAndClosedAgain) {
	fw.make_image(simple_path());
	efi_simple_network_mode mode{};
	mode.hw_address_size = 6;
	efi_simple_network_protocol snp{};
	snp.mode = &mode;
	ASSERT_EQ(fw.install(&fw.device, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp), EFI_SUCCESS);
	ASSERT_EQ(efi_init(fw.image, &fw.systab), EFI_SUCCESS);
	efi_set_autoboot();
	EXPECT_TRUE(fw.find(fw.device, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)->opens.empty());
	// A size beyond the address field is not trusted.
	mode.hw_address_size = 33;
	efi_set_autoboot();
	efi_unload(fw.image);
}

TEST_F(EfiEntry, ExitBootServicesSetsFlagWithoutTouchingMemoryMap) {
	fw.make_image(simple_path());
	ASSERT_EQ(efi_init(fw.image, &fw.systab), EFI_SUCCESS);
	fw.exit_boot_services();
	EXPECT_EQ(efi_boot_services_gone, 1);
	// Faults (pool or page calls inside the notification) are checked at teardown.
	efi_boot_services_gone = 0;
	efi_unload(fw.image);
}

TEST_F(EfiEntry, WatchdogPushedBackWithTarnData) {
	fw.make_image(simple_path());
	ASSERT_EQ(efi_init(fw.image, &fw.systab), EFI_SUCCESS);
	efi_watchdog_fired(&efi_watchdog, 0);
	EXPECT_EQ(fw.watchdog_sets, 1u);
	EXPECT_EQ(fw.watchdog_timeout, 300u);
	EXPECT_EQ(fw.watchdog_code, 0x5461726E44454144ULL);
	EXPECT_EQ(fw.watchdog_data, std::u16string(u"Tarn\0", 5));
	EXPECT_TRUE(retry_timer_running(&efi_watchdog));
	retry_timer_stop(&efi_watchdog);
	efi_unload(fw.image);
}

TEST(EfiDevicePath, LengthStopsAtDamagedNode) {
	// A node claiming a length below its own header ends the walk.
	const uint8_t bad[] = {1, 1, 2, 0, 0x7f, 0xff, 4, 0};
	EXPECT_EQ(efi_devpath_len(reinterpret_cast<const efi_device_path_protocol*>(bad)), 4u);
}

} // namespace
