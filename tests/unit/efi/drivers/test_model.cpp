/*
 * Runs the EFI driver model against a fake firmware, from installing the binding through Start,
 * Stop, connect and disconnect to the root device's probe and remove. Two test drivers, registered
 * through EFI_DRIVER, compete for handles carrying TEST_GUID and count their calls in two global
 * records that are cleared before each test. Tests build handles with device paths, drive Tarn
 * through its binding or the efi_driver_* calls, then compare efidev_find and the firmware's open
 * records with what should be held. The last fixture adds a settings block posing as SMBIOS and
 * checks which firmware driver a root probe unloads.
 */
#include "tests/unit/efi/driver_fixture.h"
#include "core/init.h"
#include "core/settings.h"
#include "efi/protocols/component_name.h"
#include "efi/protocols/component_name2.h"
#include "efi/protocols/pci_io.h"
#include "tests/platform/fake_undi.h"

using namespace tarn;

namespace {

// Handles carrying this protocol are what the two test drivers take.
constexpr efi_guid TEST_GUID = {0x7e57d21e, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
// Held by a fake firmware driver.
constexpr efi_guid FW_GUID = {0x7e57d21e, 0x0002, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};

// One test driver's orders and call counts. A successful start stores it in the device's priv,
// which is how the shared test_stop knows whose counter to raise.
struct test_driver_state {
	// When nonzero, start returns this value before opening anything, so a refused start has
	// nothing to release.
	int fail_start = 0;
	int starts = 0, stops = 0;
	bool closed_on_stop = true;
};
test_driver_state first_state, second_state;

// Looks in the fake's database without opening the protocol, so asking leaves no open record. Both
// drivers accept the same handles, so table order and the result of start decide which one gets a
// device.
int test_supported(efi_handle device) { return fake_efi::current->find(device, TEST_GUID) ? 0 : -1; }
int test_start(efi_device* efidev, test_driver_state* s) {
	// Counted before the failure check, so refused starts count as well.
	s->starts++;
	if (s->fail_start)
		return s->fail_start;
	void* intf;
	// The device handle is also the controller of this open, and test_stop has to name the same
	// one for the record to be found again.
	efi_status st = efi_systab->boot_services->open_protocol(
		efidev->device, &TEST_GUID, &intf, efi_image_handle, efidev->device,
		EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	if (efi_is_error(st))
		return -2;
	// Set on success only; test_stop dereferences priv without a check, so it relies on running
	// only after a start that returned 0.
	efidev->priv = s;
	return 0;
}
void test_stop(efi_device* efidev) {
	auto* s = static_cast<test_driver_state*>(efidev->priv);
	s->stops++;
	efi_close_protocol(efidev->device, &TEST_GUID, efidev->device);
}
int first_start(efi_device* efidev) { return test_start(efidev, &first_state); }
int second_start(efi_device* efidev) { return test_start(efidev, &second_state); }

// The first driver is tried before the second: with both willing, the tests expect
// test_first_driver on the device, and the second only after the first has failed.
EFI_DRIVER("90") test_first_driver = {"TEST1", test_supported, first_start, test_stop};
EFI_DRIVER("91") test_second_driver = {"TEST2", test_supported, second_start, test_stop};

class EfiDriver : public EfiDriverTest {
protected:
	// Interface pointer for protocols whose mere presence on a handle matters; nothing reads its
	// value.
	int dummy = 0;
	void SetUp() override {
		EfiDriverTest::SetUp();
		// Cleared after the base SetUp has run efi_init, so every test counts from zero.
		first_state = {};
		second_state = {};
	}
	// The open records of a protocol on a handle.
	std::vector<fake_efi_open> opens(efi_handle h, const efi_guid& g) { return fw.find(h, g)->opens; }
};

TEST_F(EfiDriver, InstalledOnTheImageWithComponentName) {
	efi_driver_binding_protocol* b = binding();
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->image_handle, fw.image);
	EXPECT_EQ(b->driver_binding_handle, fw.image);
	EXPECT_EQ(b->version, 0x017D6371u);
	auto* cn2 = static_cast<efi_component_name2_protocol*>(
		fw.find(fw.image, EFI_COMPONENT_NAME2_PROTOCOL_GUID)->interface);
	EXPECT_STREQ(cn2->supported_languages, "en");
	// The unload handler takes both away again.
	efi_unload(fw.image);
	EXPECT_EQ(fw.find(fw.image, EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr);
	EXPECT_EQ(fw.find(fw.image, EFI_COMPONENT_NAME2_PROTOCOL_GUID), nullptr);
}

TEST_F(EfiDriver, InstallFailureUndoesInit) {
	// A second firmware of its own, since the fixture's fw has already been initialised
	// successfully.
	fake_efi other;
	other.make_image(simple_path());
	// The firmware already has a binding on that image: installing fails as a whole.
	int stand_in = 0;
	other.install(&other.image, EFI_DRIVER_BINDING_PROTOCOL_GUID, &stand_in);
	EXPECT_TRUE(efi_is_error(efi_init(other.image, &other.systab)));
	EXPECT_TRUE(other.pools.empty());
	EXPECT_EQ(other.live_events(), 1u); // only the fake's own key event
	EXPECT_EQ(other.find(other.image, EFI_COMPONENT_NAME2_PROTOCOL_GUID), nullptr);
	// Initialises Tarn on the fixture's firmware again before `other` goes out of scope, because
	// TearDown still unloads fw.image.
	efi_init(fw.image, &fw.systab);
}

TEST_F(EfiDriver, SupportedStartStopFollowTheBindingRules) {
	efi_driver_binding_protocol* b = binding();
	efi_handle plain = make_handle(path_of({1}), {});
	efi_handle nic = make_handle(path_of({2, 3}), {{TEST_GUID, &dummy}});

	EXPECT_EQ(b->supported(b, plain, nullptr), EFI_UNSUPPORTED);
	// Start makes its own check and does not depend on the caller having asked Supported first.
	EXPECT_EQ(b->start(b, plain, nullptr), EFI_UNSUPPORTED);
	EXPECT_EQ(efidev_find(plain), nullptr);
	EXPECT_EQ(b->stop(b, plain, 0, nullptr), EFI_DEVICE_ERROR);

	EXPECT_EQ(b->supported(b, nic, nullptr), EFI_SUCCESS);
	ASSERT_EQ(b->start(b, nic, nullptr), EFI_SUCCESS);
	efi_device* efidev = efidev_find(nic);
	ASSERT_NE(efidev, nullptr);
	EXPECT_EQ(efidev->driver, &test_first_driver);
	EXPECT_EQ(efidev->dev.desc.bus_type, BUS_TYPE_EFI);
	EXPECT_STREQ(efidev->dev.name, "");
	// Its own copy of the path, end node included; the Device Path open is gone again.
	EXPECT_NE(static_cast<void*>(efidev->path), paths.back().data());
	EXPECT_EQ(memcmp(efidev->path, paths.back().data(), paths.back().size()), 0);
	// Two hardware nodes of 6 bytes each put the end node at offset 12: the helper returns the
	// start of the end node, not the byte after it.
	EXPECT_EQ(reinterpret_cast<uint8_t*>(efi_devpath_end(efidev->path)) - reinterpret_cast<uint8_t*>(efidev->path),
		  12);
	EXPECT_TRUE(opens(nic, EFI_DEVICE_PATH_PROTOCOL_GUID).empty());
	// Start and Stop ran at TPL_CALLBACK.
	EXPECT_NE(std::find(fw.tpl_history.begin(), fw.tpl_history.end(), TPL_CALLBACK), fw.tpl_history.end());

	EXPECT_EQ(b->supported(b, nic, nullptr), EFI_ALREADY_STARTED);
	// The second Start is turned away before any driver is called, which is why the start count
	// stays at 1.
	EXPECT_EQ(b->start(b, nic, nullptr), EFI_ALREADY_STARTED);
	EXPECT_EQ(first_state.starts, 1);

	EXPECT_EQ(b->stop(b, nic, 0, nullptr), EFI_SUCCESS);
	EXPECT_EQ(first_state.stops, 1);
	EXPECT_EQ(efidev_find(nic), nullptr);
	EXPECT_TRUE(opens(nic, TEST_GUID).empty());
	// The raised priority level has to be restored on every way out, the refused calls above
	// included.
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

TEST_F(EfiDriver, FailingStartPassesTheHandleToTheNextDriver) {
	efi_driver_binding_protocol* b = binding();
	efi_handle nic = make_handle(path_of({2}), {{TEST_GUID, &dummy}});
	first_state.fail_start = -5;
	// The first driver's -5 never reaches the caller: Start moves on to the second driver and
	// reports that one's success.
	ASSERT_EQ(b->start(b, nic, nullptr), EFI_SUCCESS);
	EXPECT_EQ(efidev_find(nic)->driver, &test_second_driver);
	EXPECT_EQ(b->stop(b, nic, 0, nullptr), EFI_SUCCESS);

	// When every start fails nothing is left behind.
	second_state.fail_start = -5;
	// With both drivers refusing, the result is EFI_UNSUPPORTED, whatever codes they returned.
	EXPECT_EQ(b->start(b, nic, nullptr), EFI_UNSUPPORTED);
	EXPECT_EQ(efidev_find(nic), nullptr);
}

TEST_F(EfiDriver, ConnectAllDisplacesFirmwareDriversAndReconnectGivesThemBack) {
	fake_firmware_driver fwdrv;
	fwdrv.install(fw, FW_GUID);
	efi_handle nic = make_handle(path_of({2}), {{TEST_GUID, &dummy}, {FW_GUID, &dummy}});
	efi_handle other = make_handle(path_of({3}), {{FW_GUID, &dummy}});
	// A null-terminated list of driver handles that limits ConnectController to the firmware
	// driver, so Tarn does not take nic at this point.
	efi_handle firmware_only[] = {fwdrv.handle, nullptr};
	ASSERT_EQ(fw.bs.connect_controller(nic, firmware_only, nullptr, 0), EFI_SUCCESS);
	ASSERT_EQ(fw.bs.connect_controller(other, firmware_only, nullptr, 0), EFI_SUCCESS);
	ASSERT_EQ(fwdrv.bound.size(), 2u);

	// While Tarn disconnects, a Start from the firmware is refused.
	efi_status start_inside_disconnect = EFI_SUCCESS;
	// Runs inside the firmware driver's Stop, while it still holds FW_GUID, and tries to start
	// Tarn on the handle being released.
	fwdrv.on_stop = [&](efi_handle c) { start_inside_disconnect = binding()->start(binding(), c, nullptr); };

	EXPECT_EQ(efi_driver_connect_all(), 0);
	EXPECT_EQ(start_inside_disconnect, EFI_NOT_READY);
	ASSERT_NE(efidev_find(nic), nullptr);
	// This handle lacks TEST_GUID, so no Tarn driver supports it.
	EXPECT_EQ(efidev_find(other), nullptr);
	// Only the handle Tarn takes loses its firmware driver.
	EXPECT_EQ(fwdrv.bound, std::vector<efi_handle>{other});
	// Removed so that later Stops no longer call back into Tarn's Start.
	fwdrv.on_stop = nullptr;

	efi_driver_disconnect_all();
	EXPECT_EQ(efidev_find(nic), nullptr);
	EXPECT_EQ(first_state.stops, 1);
	EXPECT_TRUE(opens(nic, TEST_GUID).empty());

	efi_driver_reconnect_all();
	// `other` was never released and nic has been given back, which makes two again.
	EXPECT_EQ(fwdrv.bound.size(), 2u);
}

TEST_F(EfiDriver, FirmwareThatRefusesConnectIsBypassed) {
	efi_handle nic = make_handle(path_of({2}), {{TEST_GUID, &dummy}});
	// Makes the fake's ConnectController fail, so the device below can only be bound by Tarn
	// starting it without the firmware's help.
	fw.connect_status = EFI_ACCESS_DENIED;
	EXPECT_EQ(efi_driver_connect_all(), 0);
	ASSERT_NE(efidev_find(nic), nullptr);
	EXPECT_EQ(efidev_find(nic)->driver, &test_first_driver);
}

TEST_F(EfiDriver, RootDeviceConnectsAndRemovesAndStaysQuietOnceTheOsOwnsTheMachine) {
	root_device* efi_root = nullptr;
	for (root_device* r : TARN_TABLE(root_devices)) {
		if (strcmp(r->dev.name, "EFI") == 0)
			efi_root = r;
	}
	ASSERT_NE(efi_root, nullptr);
	efi_handle nic = make_handle(path_of({2}), {{TEST_GUID, &dummy}});

	ASSERT_EQ(efi_root->driver->probe(efi_root), 0);
	ASSERT_NE(efidev_find(nic), nullptr);
	efi_root->driver->remove(efi_root);
	EXPECT_EQ(efidev_find(nic), nullptr);

	ASSERT_EQ(efi_root->driver->probe(efi_root), 0);
	// Taken after the second probe, so any later change comes from the remove or the exit steps.
	unsigned connects = fw.connects, disconnects = fw.disconnects;
	// Plays the state after ExitBootServices, when boot services may no longer be called.
	efi_boot_services_gone = 1;
	// The device must still be stopped and forgotten here; the second stop counted below belongs
	// to this call, the first to the earlier remove.
	efi_root->driver->remove(efi_root);
	// The driver stopped, but neither DisconnectController nor CloseProtocol ran.
	EXPECT_EQ(first_state.stops, 2);
	EXPECT_EQ(efidev_find(nic), nullptr);
	EXPECT_EQ(fw.disconnects, disconnects);
	// The record stays because closing it would have been a boot service call.
	EXPECT_EQ(opens(nic, TEST_GUID).size(), 1u);
	// Nor do the exit steps touch the firmware's handles.
	efi_driver_disconnect_all();
	efi_driver_reconnect_all();
	efi_driver_uninstall();
	EXPECT_EQ(fw.connects, connects);
	EXPECT_NE(binding(), nullptr);
	// Restored so that TearDown's unload can work through the firmware again.
	efi_boot_services_gone = 0;
	// Stop left this record behind, so it is dropped by hand before TearDown.
	fw.find(nic, TEST_GUID)->opens.clear();
}

TEST_F(EfiDriver, ComponentNames) {
	auto* cn2 = static_cast<efi_component_name2_protocol*>(
		fw.find(fw.image, EFI_COMPONENT_NAME2_PROTOCOL_GUID)->interface);
	char16_t* name = nullptr;
	char lang_en[] = "en", lang_xx[] = "xx-YY";
	ASSERT_EQ(cn2->get_driver_name(cn2, lang_en, &name), EFI_SUCCESS);
	EXPECT_EQ(std::u16string(name), u"tarn.efi");
	// A language that is not in the supported list still gets the same name instead of an error.
	ASSERT_EQ(cn2->get_driver_name(cn2, lang_xx, &name), EFI_SUCCESS);
	EXPECT_EQ(std::u16string(name), u"tarn.efi");

	efi_handle nic = make_handle(path_of({2}), {});
	EXPECT_EQ(cn2->get_controller_name(cn2, nic, nullptr, lang_en, &name), EFI_UNSUPPORTED);
	// A child without a name of its own.
	efi_handle bare = make_handle(path_of({2, 4}), {});
	EXPECT_EQ(cn2->get_controller_name(cn2, nic, bare, lang_en, &name), EFI_UNSUPPORTED);

	// A child answers for itself.
	static efi_handle asked_controller, asked_child;
	efi_component_name2_protocol child_cn2{};
	child_cn2.get_controller_name = [](efi_component_name2_protocol*, efi_handle c, efi_handle ch, char*,
					   char16_t** n) EFIAPI -> efi_status {
		// Static because the caller reads the name through the returned pointer after the call has
		// ended.
		static char16_t child_name[] = u"net0";
		asked_controller = c;
		asked_child = ch;
		*n = child_name;
		return EFI_SUCCESS;
	};
	efi_handle child = make_handle(path_of({2, 5}), {{EFI_COMPONENT_NAME2_PROTOCOL_GUID, &child_cn2}});
	ASSERT_EQ(cn2->get_controller_name(cn2, nic, child, lang_en, &name), EFI_SUCCESS);
	EXPECT_EQ(std::u16string(name), u"net0");
	EXPECT_EQ(asked_controller, nic);
	EXPECT_EQ(asked_child, child);
}

TEST_F(EfiDriver, PathHelpersFindTheNearestHandleAndTheBoundAncestor) {
	fake_pci_io pci_io; // no root bridge answers for it: no PCI description
	efi_handle bridge = make_handle(path_of({1}), {{EFI_PCI_IO_PROTOCOL_GUID, &pci_io}});
	efi_handle function = make_handle(path_of({1, 2}), {{EFI_PCI_IO_PROTOCOL_GUID, &pci_io}});
	efi_handle nic = make_handle(path_of({1, 2, 3}), {{TEST_GUID, &dummy}});
	efi_handle found = nullptr;
	// Both bridge {1} and function {1,2} are prefixes of nic's path {1,2,3} and carry PCI I/O; the
	// longer match wins.
	ASSERT_EQ(efi_locate_device(nic, &EFI_PCI_IO_PROTOCOL_GUID, &found), 0);
	EXPECT_EQ(found, function);
	// A handle that carries the protocol itself is its own nearest match.
	ASSERT_EQ(efi_locate_device(bridge, &EFI_PCI_IO_PROTOCOL_GUID, &found), 0);
	EXPECT_EQ(found, bridge);
	EXPECT_NE(efi_locate_device(nic, &FW_GUID, &found), 0);
	EXPECT_TRUE(opens(nic, EFI_DEVICE_PATH_PROTOCOL_GUID).empty());

	// Without PCI information the device is named after the handle.
	device dev{};
	efi_device_info(nic, "SNP", &dev);
	char want[DEVICE_NAME_LEN];
	snprintf(want, sizeof(want), "SNP-%p", nic);
	EXPECT_STREQ(dev.name, want);
	EXPECT_EQ(dev.desc.bus_type, BUS_TYPE_EFI);

	// The nearest bound ancestor, never the device itself.
	ASSERT_EQ(binding()->start(binding(), nic, nullptr), EFI_SUCCESS);
	efi_device* efidev = efidev_find(nic);
	device child{}, grandchild{};
	// Builds the chain grandchild, child, efidev->dev; efidev_parent has to climb it until it
	// meets a bound EFI device.
	child.parent = &efidev->dev;
	grandchild.parent = &child;
	EXPECT_EQ(efidev_parent(&grandchild), efidev);
	EXPECT_EQ(efidev_parent(&child), efidev);
	EXPECT_EQ(efidev_parent(&efidev->dev), nullptr);

	// A child controller opens the parent's path on its own behalf.
	efi_handle kid = make_handle(path_of({1, 2, 3, 9}), {});
	ASSERT_EQ(efi_child_add(nic, kid), 0);
	auto o = opens(nic, EFI_DEVICE_PATH_PROTOCOL_GUID);
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].controller, kid);
	EXPECT_EQ(o[0].attributes, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
	efi_child_del(nic, kid);
	EXPECT_TRUE(opens(nic, EFI_DEVICE_PATH_PROTOCOL_GUID).empty());
}

} // namespace

namespace {

// A manufacturer as SMBIOS would report it.
const char* test_manufacturer;
int maker_applies(settings*, const setting* s) { return s->scope == &smbios_settings_scope; }
// Returns the full length even when the copy was cut short: a 9-character name with len 4 copies 4
// bytes and returns 9. No terminator is written, and with no manufacturer set the setting does not
// exist.
int maker_fetch(settings*, setting* s, void* data, size_t len) {
	if (!test_manufacturer || setting_compare(s, &manufacturer_setting) != 0)
		return SETTINGS_ENOENT;
	size_t n = strlen(test_manufacturer);
	memcpy(data, test_manufacturer, std::min(n, len));
	return static_cast<int>(n);
}
const settings_operations maker_operations = {nullptr, maker_applies, nullptr, maker_fetch, nullptr};

// A firmware driver's Component Name that notes the language it was asked in. `cn` has to stay the
// first member, because get_driver_name casts the protocol pointer back to the whole struct.
struct fake_component_name {
	efi_component_name_protocol cn{};
	const char16_t* name;
	std::string asked_language;
	static efi_status EFIAPI get_driver_name(efi_component_name_protocol* self, char* language, char16_t** n) {
		auto* f = reinterpret_cast<fake_component_name*>(self);
		f->asked_language = language;
		*n = const_cast<char16_t*>(f->name);
		return EFI_SUCCESS;
	}
};

// Adds a settings block in the SMBIOS scope, so the manufacturer can be chosen for each case.
class EfiVeto : public EfiDriver {
protected:
	settings maker{};
	void SetUp() override {
		EfiDriver::SetUp();
		settings_init(&maker, &maker_operations, nullptr, &smbios_settings_scope);
		ASSERT_EQ(settings_register(&maker, nullptr, "maker"), 0);
	}
	void TearDown() override {
		settings_unregister(&maker);
		// Reset because it is global and would otherwise carry over into the next test.
		test_manufacturer = nullptr;
		EfiDriver::TearDown();
	}
	// Whether the root probe unloads a driver of that name on a machine of that maker.
	bool unloaded(const char16_t* name, const char* manufacturer) {
		fake_firmware_driver drv;
		// The binding gets a handle of its own, so unloading by binding handle instead of by image
		// would show up in the check below.
		drv.install(fw, FW_GUID, true);
		fake_component_name cn;
		cn.cn.get_driver_name = fake_component_name::get_driver_name;
		cn.name = name;
		fw.install(&drv.handle, EFI_COMPONENT_NAME_PROTOCOL_GUID, &cn);
		test_manufacturer = manufacturer;
		// One test calls this helper several times, so an unload from an earlier case must not
		// count here.
		fw.unloaded.clear();
		root_device* efi_root = nullptr;
		for (root_device* r : TARN_TABLE(root_devices)) {
			if (strcmp(r->dev.name, "EFI") == 0)
				efi_root = r;
		}
		EXPECT_EQ(efi_root->driver->probe(efi_root), 0);
		efi_root->driver->remove(efi_root);
		// The older Component Name protocol uses three-letter language codes, unlike the "en" of
		// Component Name 2.
		EXPECT_EQ(cn.asked_language, "eng");
		// Nothing opened is left open.
		EXPECT_TRUE(opens(drv.handle, EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
		EXPECT_TRUE(opens(drv.handle, EFI_COMPONENT_NAME_PROTOCOL_GUID).empty());
		EXPECT_TRUE(opens(drv.image, EFI_LOADED_IMAGE_PROTOCOL_GUID).empty());
		// A vetoed driver goes by its image, not by the handle its binding sits on.
		EXPECT_TRUE(fw.unloaded.empty() || fw.unloaded == std::vector<efi_handle>{drv.image});
		bool gone = !fw.unloaded.empty();
		// The driver leaves the database for the next case.
		fw.bs.uninstall_protocol_interface(drv.handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &drv.binding);
		fw.bs.uninstall_protocol_interface(drv.handle, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &cn);
		fw.bs.uninstall_protocol_interface(drv.image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &drv.loaded);
		return gone;
	}
};

TEST_F(EfiVeto, OnlyTheNamedDriverOnTheNamedMakersMachines) {
	const char16_t* ip4 = u"IP4 CONFIG Network Service Driver";
	EXPECT_TRUE(unloaded(ip4, "Dell Inc."));
	// The whole maker's name counts, not its first nine characters.
	EXPECT_FALSE(unloaded(ip4, "Dell Inc.X"));
	EXPECT_FALSE(unloaded(ip4, "Dell Inc. and Partners"));
	EXPECT_FALSE(unloaded(ip4, "Dell"));
	// With no manufacturer to read, nothing is unloaded.
	EXPECT_FALSE(unloaded(ip4, nullptr));
	// The driver's name must match in full as well: neither a longer name nor a mere prefix of it
	// counts.
	EXPECT_FALSE(unloaded(u"IP4 CONFIG Network Service Driver 2", "Dell Inc."));
	EXPECT_FALSE(unloaded(u"IP4 CONFIG", "Dell Inc."));
	EXPECT_FALSE(unloaded(u"", "Dell Inc."));
}

} // namespace
