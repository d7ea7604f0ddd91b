// The fake firmware is a test library of its own: its protocol database must keep
// OpenProtocol's rules, or driver tests built on it prove nothing.
#include "tests/unit/efi/fixture.h"
#include "efi/protocols/simple_network.h"

using namespace tarn;

namespace {

using FakeEfi = EfiTest;

constexpr efi_guid guid_a = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr efi_guid guid_b = {0x11111111, 0x2222, 0x3333, {5, 5, 5, 5, 5, 5, 5, 5}};

TEST_F(FakeEfi, InstallMultipleIsAllOrNothing) {
	efi_boot_services* bs = &fw.bs;
	int a, b;
	efi_handle h = nullptr;
	ASSERT_EQ(bs->install_multiple_protocol_interfaces(&h, &guid_a, &a, &guid_b, &b, nullptr), EFI_SUCCESS);
	void* intf;
	EXPECT_EQ(bs->handle_protocol(h, &guid_b, &intf), EFI_SUCCESS);
	EXPECT_EQ(intf, &b);
	// guid_a is already there: nothing of this call stays installed.
	efi_handle h2 = h;
	EXPECT_NE(bs->install_multiple_protocol_interfaces(&h2, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &a, &guid_a, &a,
							   nullptr),
		  EFI_SUCCESS);
	EXPECT_EQ(fw.find(h, EFI_SIMPLE_NETWORK_PROTOCOL_GUID), nullptr);
	// Uninstalling is all or nothing too, and the handle goes with its last protocol.
	EXPECT_EQ(bs->uninstall_multiple_protocol_interfaces(h, &guid_a, &a, &guid_b, &a, nullptr),
		  EFI_INVALID_PARAMETER);
	EXPECT_NE(fw.find(h, guid_a), nullptr);
	EXPECT_EQ(bs->uninstall_multiple_protocol_interfaces(h, &guid_a, &a, &guid_b, &b, nullptr), EFI_SUCCESS);
	EXPECT_EQ(bs->locate_protocol(&guid_a, nullptr, &intf), EFI_NOT_FOUND);
	EXPECT_FALSE(fw.valid(h));
}

TEST_F(FakeEfi, OpenProtocolAttributeRules) {
	efi_boot_services* bs = &fw.bs;
	int a;
	efi_handle h = nullptr;
	ASSERT_EQ(fw.install(&h, guid_a, &a), EFI_SUCCESS);
	efi_handle drv1 = fw.new_handle(), drv2 = fw.new_handle();
	void* intf;
	ASSERT_EQ(bs->open_protocol(h, &guid_a, &intf, drv1, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
	EXPECT_EQ(bs->open_protocol(h, &guid_a, &intf, drv1, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ALREADY_STARTED);
	EXPECT_EQ(bs->open_protocol(h, &guid_a, &intf, drv2, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
	EXPECT_EQ(bs->open_protocol(h, &guid_a, &intf, drv2, h, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_ACCESS_DENIED);
	// Looking is always allowed; a driver's open blocks uninstalling.
	EXPECT_EQ(bs->open_protocol(h, &guid_a, &intf, drv2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
	EXPECT_EQ(bs->open_protocol(h, &guid_a, nullptr, drv2, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
	EXPECT_EQ(bs->open_protocol(h, &guid_a, nullptr, drv2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(bs->uninstall_protocol_interface(h, &guid_a, &a), EFI_ACCESS_DENIED);
	EXPECT_EQ(bs->close_protocol(h, &guid_a, drv1, h), EFI_SUCCESS);
	EXPECT_EQ(bs->close_protocol(h, &guid_a, drv1, h), EFI_NOT_FOUND);
	EXPECT_EQ(bs->open_protocol(h, &guid_a, &intf, drv2, h,
				    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
		  EFI_SUCCESS);
	EXPECT_EQ(bs->open_protocol(h, &guid_a, &intf, drv1, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
	EXPECT_EQ(bs->close_protocol(h, &guid_a, drv2, h), EFI_SUCCESS);
	EXPECT_EQ(bs->open_protocol(h, &guid_b, &intf, drv1, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_UNSUPPORTED);
	EXPECT_EQ(bs->uninstall_protocol_interface(h, &guid_a, &a), EFI_SUCCESS);
	// That was its last protocol, so the handle is gone.
	EXPECT_EQ(bs->open_protocol(h, &guid_a, &intf, drv1, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
}

void EFIAPI count_notify(efi_event, void* ctx) { ++*static_cast<int*>(ctx); }

// Notifications run only once the level drops below theirs.
TEST_F(FakeEfi, SignalledEventsWaitForTheLevelToDrop) {
	efi_boot_services* bs = &fw.bs;
	int runs = 0;
	efi_event ev;
	ASSERT_EQ(bs->create_event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, count_notify, &runs, &ev), EFI_SUCCESS);
	efi_tpl old = bs->raise_tpl(TPL_CALLBACK);
	bs->signal_event(ev);
	EXPECT_EQ(runs, 0);
	bs->restore_tpl(old);
	EXPECT_EQ(runs, 1);
	bs->close_event(ev);
}

} // namespace
