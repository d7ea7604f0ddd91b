// Settings of network devices: the device-derived values, "netX" and the MTU applicator.
#include "tests/unit/net/net_test.h"
#include "libc/string.h"

namespace tarn {
namespace {
using namespace net_test;

// Each test starts with the "netX" redirector registered and must end with an empty settings root.
// The base teardown runs first, so the last check sees a device block that outlived its device as
// well as a leftover "netX".
struct NetdevSettingsTest : netdev_fixture {
	void SetUp() override { netdev_redirect_settings_init(); }
	void TearDown() override {
		netdev_fixture::TearDown();
		// Other suites expect an empty settings root.
		settings_unregister(settings_find("netX"));
		EXPECT_TRUE(list_empty(&settings_root()->children));
	}
	// A negative result becomes an empty vector, so a failure and a zero-length value look the
	// same here. Tests that expect an error call settings_fetch_raw directly.
	static bytes fetch(settings* block, const setting* s) {
		uint8_t buf[64];
		int len = settings_fetch_raw(block, s, buf, sizeof(buf));
		if (len < 0)
			return {};
		return bytes(buf, buf + len);
	}
	// The terminating NUL is left out because string settings are fetched without it: "net0" has
	// length 4.
	static bytes text(const char* t) { return bytes(t, t + strlen(t)); }
};

TEST_F(NetdevSettingsTest, DeviceDerivedValues) {
	test_nic* nic = make(mac_a);
	nic->dev.desc.bus_type = BUS_TYPE_PCI;
	nic->dev.desc.location = (0x00 << 8) | (0x03 << 3) | 0; // 00:03.0
	nic->dev.desc.vendor = 0x8086;
	nic->dev.desc.device = 0x100e;
	ASSERT_EQ(test_nic_register(nic), 0);
	settings* block = settings_find("net0");
	ASSERT_EQ(block, netdev_settings(nic->netdev));

	// The vendor and device numbers follow a leading 0x01, high byte first: 0x8086 gives 80 86 and
	// 0x100e gives 10 0e.
	EXPECT_EQ(fetch(block, &busid_setting), (bytes{0x01, 0x80, 0x86, 0x10, 0x0e}));
	// Device 3 shifted left by 3 is 0x18, fetched as a four-byte big-endian number.
	EXPECT_EQ(fetch(block, &busloc_setting), (bytes{0, 0, 0, 0x18}));
	EXPECT_EQ(fetch(block, &bustype_setting), text("PCI"));
	EXPECT_EQ(fetch(block, &chip_setting), text("test_nic"));
	EXPECT_EQ(fetch(block, &ifname_setting), text("net0"));
	EXPECT_EQ(fetch(block, &hwaddr_setting), addr(mac_a));
	EXPECT_EQ(fetch(block, &mac_setting), addr(mac_a));

	// Truncated fetches still give the full length.
	char two[2];
	EXPECT_EQ(settings_fetch_raw(block, &ifname_setting, two, sizeof(two)), 4);
	EXPECT_EQ(memcmp(two, "ne", 2), 0);

	// Bus types 0 and 11 have no name, so the fetch fails instead of returning an empty string.
	// The descriptor is changed after registration, which shows that the value is worked out at
	// each fetch.
	for (uint32_t type : {0u, 11u}) {
		nic->dev.desc.bus_type = type;
		EXPECT_LT(settings_fetch_raw(block, &bustype_setting, nullptr, 0), 0);
	}
	nic->dev.desc.bus_type = BUS_TYPE_TAP;
	EXPECT_EQ(fetch(block, &bustype_setting), text("TAP"));
}

TEST_F(NetdevSettingsTest, OnlyTheMacIsWritable) {
	test_nic* nic = add(mac_a);
	settings* block = netdev_settings(nic->netdev);
	for (const setting* s :
	     {&hwaddr_setting, &bustype_setting, &busloc_setting, &busid_setting, &chip_setting, &ifname_setting}) {
		SCOPED_TRACE(s->name);
		EXPECT_EQ(error_code_of(settings_store(block, s, "x", 1)), ENOTSUP);
	}
	EXPECT_EQ(fetch(block, &ifname_setting), text("net0"));

	// An Ethernet address has six bytes, so five are refused before the valid store is tried.
	EXPECT_EQ(error_code_of(settings_store(block, &mac_setting, mac_b, 5)), EINVAL);
	EXPECT_EQ(settings_store(block, &mac_setting, mac_b, 6), 0);
	EXPECT_EQ(addr(nic->netdev->ll_addr), addr(mac_b));
	// Storing "mac" changes only the link-layer address in use. The hardware address stays as it
	// was, and deleting the setting goes back to it.
	EXPECT_EQ(fetch(block, &hwaddr_setting), addr(mac_a));
	EXPECT_EQ(delete_setting(block, &mac_setting), 0);
	EXPECT_EQ(addr(nic->netdev->ll_addr), addr(mac_a));

	// Anything else is stored in the block itself.
	EXPECT_EQ(settings_store_formatted(block, &hostname_setting, "tarn"), 0);
	EXPECT_EQ(fetch(block, &hostname_setting), text("tarn"));
}

TEST_F(NetdevSettingsTest, NetXFollowsTheLastOpenedDevice) {
	test_nic* a = add(mac_a);
	test_nic* b = add(mac_b);
	settings* netx = settings_find("netX");
	ASSERT_NE(netx, nullptr);
	// The block exists with no device open, but has nothing to redirect to, so fetches fail.
	EXPECT_LT(settings_fetch_raw(netx, &mac_setting, nullptr, 0), 0);
	ASSERT_EQ(netdev_open(a->netdev), 0);
	EXPECT_EQ(fetch(netx, &mac_setting), addr(mac_a));
	ASSERT_EQ(netdev_open(b->netdev), 0);
	EXPECT_EQ(fetch(netx, &mac_setting), addr(mac_b));
	// With b closed, a is again the most recently opened device still open. The same block pointer
	// serves throughout because the target is looked up on each fetch.
	netdev_close(b->netdev);
	EXPECT_EQ(fetch(netx, &mac_setting), addr(mac_a));
	netdev_close(a->netdev);
	EXPECT_LT(settings_fetch_raw(netx, &mac_setting, nullptr, 0), 0);
}

TEST_F(NetdevSettingsTest, MtuIsCappedAndReopensOnlyToGrow) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	settings* block = netdev_settings(netdev);
	ASSERT_EQ(settings_store_number(block, &mtu_setting, 9000), 0);
	// 9000 is cut to 1500, which the device already had, so nothing grew and no reopen was needed.
	EXPECT_EQ(netdev->mtu, 1500u);
	EXPECT_EQ(nic->opens, 1u);
	ASSERT_EQ(settings_store_number(block, &mtu_setting, 1400), 0);
	EXPECT_EQ(netdev->mtu, 1400u);
	EXPECT_EQ(nic->opens, 1u);
	// Going from 1400 to 1500 is growth, so the device is closed and opened again: opens rises
	// from 1 to 2.
	ASSERT_EQ(settings_store_number(block, &mtu_setting, 1500), 0);
	EXPECT_EQ(netdev->mtu, 1500u);
	EXPECT_EQ(nic->opens, 2u);
	EXPECT_TRUE(netdev_is_open(netdev));

	// A failing reopen is the applicator's result.
	ASSERT_EQ(settings_store_number(block, &mtu_setting, 1000), 0);
	// The error is planted after shrinking to 1000, so that 1200 counts as growth and has to
	// reopen. The failed reopen leaves the device closed.
	nic->open_rc = NETDEV_EINVAL;
	EXPECT_EQ(settings_store_number(block, &mtu_setting, 1200), NETDEV_EINVAL);
	EXPECT_FALSE(netdev_is_open(netdev));
	nic->open_rc = 0;
	EXPECT_EQ(delete_setting(block, &mtu_setting), 0);
}

} // namespace
} // namespace tarn
