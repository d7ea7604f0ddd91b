/*
 * Builds iBFT tables from stub iSCSI sessions and checks their bytes at fixed offsets. Each
 * session_stub puts its descriptor on the model's list for as long as it lives, and ibft_install()
 * hands the finished table to capture(), which keeps a copy in a global and counts the calls. The
 * tests then decode that copy with small readers for numbers, strings and addresses. Devices,
 * addresses and settings must be in place before the install, because the NIC entries are filled
 * from them.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/settings.h"
#include "net/proto/san/ibft.h"
#include "net/proto/san/iscsi.h"
#include "tests/unit/net/ip_frames.h"

namespace tarn::net_test {
namespace {

std::vector<uint8_t> installed;
unsigned installs;

int capture(acpi_header* table) {
	installs++;
	auto* p = reinterpret_cast<uint8_t*>(table);
	installed.assign(p, p + table->length);
	return 0;
}

uint16_t le16(const std::vector<uint8_t>& t, size_t at) { return uint16_t(t[at] | t[at + 1] << 8); }
// A string field is a 16-bit length and a 16-bit offset from the table's start; offset 0 means no
// string. The initiator name, for example, is 26 bytes at offset 512, and its NUL is not counted.
std::string str_at(const std::vector<uint8_t>& t, size_t field) {
	uint16_t len = le16(t, field), off = le16(t, field + 2);
	if (off == 0)
		return "(absent)";
	EXPECT_LE(size_t(off) + len + 1, t.size());
	EXPECT_EQ(t[off + len], 0);
	return std::string(reinterpret_cast<const char*>(&t[off]), len);
}
std::vector<uint8_t> mapped(in_addr a) {
	std::vector<uint8_t> v(16, 0);
	v[10] = v[11] = 0xff;
	memcpy(&v[12], &a, 4);
	return v;
}
std::vector<uint8_t> at16(const std::vector<uint8_t>& t, size_t at) {
	return {t.begin() + long(at), t.begin() + long(at) + 16};
}

// A session as the iBFT sees it: only the fields the table is built from.
struct session_stub {
	iscsi_session s{};
	session_stub(in_addr target, const char* user = nullptr, const char* pass = nullptr,
		     const char* ruser = nullptr, const char* rpass = nullptr) {
		// The session is part of the stub, so ref_no_free keeps the last reference from freeing
		// it.
		ref_init(&s.refcnt, ref_no_free);
		acpi_init(&s.desc, &ibft_model, &s.refcnt);
		s.initiator_iqn = const_cast<char*>("iqn.2026-12.test.tarn:init");
		s.target_iqn = const_cast<char*>("iqn.2026-12.test.tarn:disk");
		s.target_port = 3260;
		s.lun[1] = 1;
		s.initiator_username = const_cast<char*>(user);
		s.initiator_password = const_cast<char*>(pass);
		s.target_username = const_cast<char*>(ruser);
		s.target_password = const_cast<char*>(rpass);
		// The flags follow from the names given: none, forward only or both, which the tests see
		// as CHAP type 0, 1 and 2.
		if (user)
			s.status |= ISCSI_STATUS_AUTH_FORWARD_REQUIRED;
		if (ruser)
			s.status |= ISCSI_STATUS_AUTH_REVERSE_REQUIRED;
		auto* sin = reinterpret_cast<sockaddr_in*>(&s.target_sockaddr);
		sin->sin_family = AF_INET;
		sin->sin_port = htons(3260);
		sin->sin_addr = target;
		acpi_descriptor_add(&s.desc);
	}
	// The descriptor is on the global list only while the stub lives, so scope decides which
	// sessions the next install sees.
	~session_stub() { acpi_descriptor_remove(&s.desc); }
};

struct Ibft : ip_fixture {
	void SetUp() override {
		installed.clear();
		installs = 0;
	}
	void TearDown() override {
		delete_setting(nullptr, &hostname_setting);
		delete_setting(nullptr, &dns_setting);
		ip_fixture::TearDown();
	}
};

TEST_F(Ibft, NoSessionNoTable) {
	EXPECT_EQ(ibft_install(capture), 0);
	EXPECT_EQ(installs, 0u);
}

TEST_F(Ibft, OneSessionReservesTwoSlotsAndFillsTheLayout) {
	test_nic* nic = configured(mac_a, ip(10, 0, 0, 1), ip(255, 255, 255, 0), ip(10, 0, 0, 254));
	in_addr dns[2] = {ip(10, 0, 0, 53), ip(10, 0, 0, 54)};
	ASSERT_EQ(settings_store(nullptr, &dns_setting, dns, sizeof(dns)), 0);
	ASSERT_EQ(settings_store(nullptr, &hostname_setting, "tarnbox", 7), 0);
	session_stub one(ip(10, 0, 0, 2));
	EXPECT_EQ(ibft_complete(&one.s.desc), 0);
	ASSERT_EQ(ibft_install(capture), 0);
	ASSERT_EQ(installs, 1u);
	const auto& t = installed;

	EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "iBFT");
	EXPECT_EQ(t[8], 1);
	// control at 48: 10 + 4 * 2 bytes; the initiator at the next 16-byte boundary (80)
	EXPECT_EQ(t[48], 1);
	EXPECT_EQ(t[49], 1);
	EXPECT_EQ(le16(t, 50), 18);
	EXPECT_EQ(le16(t, 56), 80);
	EXPECT_EQ(le16(t, 58), 160);       // NIC 0
	EXPECT_EQ(le16(t, 60), 160 + 224); // target 0 after two NIC slots
	EXPECT_EQ(le16(t, 62), 0);         // NIC 1 unused
	EXPECT_EQ(le16(t, 64), 0);         // target 1 unused
	// Two slots of 112 bytes for NICs, then two of 64 for targets, so the strings begin at 160 +
	// 224 + 128 = 512.
	size_t strings = 160 + 224 + 128;
	EXPECT_GT(t.size(), strings);

	EXPECT_EQ(t[80], 2);
	EXPECT_EQ(le16(t, 82), 74);
	EXPECT_EQ(t[85], 3);
	EXPECT_EQ(str_at(t, 80 + 70), "iqn.2026-12.test.tarn:init");
	EXPECT_EQ(le16(t, 80 + 72), strings); // the first string

	size_t n = 160;
	EXPECT_EQ(t[n], 3);
	EXPECT_EQ(le16(t, n + 2), 102);
	EXPECT_EQ(t[n + 4], 0);
	EXPECT_EQ(at16(t, n + 6), mapped(ip(10, 0, 0, 1)));
	EXPECT_EQ(t[n + 22], 24);
	EXPECT_EQ(t[n + 23], 1); // stored on the device itself
	EXPECT_EQ(at16(t, n + 24), mapped(ip(10, 0, 0, 254)));
	EXPECT_EQ(at16(t, n + 40), mapped(dns[0]));
	EXPECT_EQ(at16(t, n + 56), mapped(dns[1]));
	// An unset address is sixteen zero bytes, without the ff ff marker of a mapped one.
	EXPECT_EQ(at16(t, n + 72), std::vector<uint8_t>(16, 0));
	EXPECT_EQ(std::vector<uint8_t>(t.begin() + long(n) + 90, t.begin() + long(n) + 96), addr(mac_a));
	EXPECT_EQ(str_at(t, n + 98), "tarnbox");

	size_t g = 160 + 224;
	EXPECT_EQ(t[g], 4);
	EXPECT_EQ(le16(t, g + 2), 54);
	EXPECT_EQ(at16(t, g + 6), mapped(ip(10, 0, 0, 2)));
	EXPECT_EQ(le16(t, g + 22), 3260);
	EXPECT_EQ(std::vector<uint8_t>(t.begin() + long(g) + 24, t.begin() + long(g) + 32),
		  (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(t[g + 32], 0);
	EXPECT_EQ(t[g + 33], 0);
	EXPECT_EQ(str_at(t, g + 34), "iqn.2026-12.test.tarn:disk");
	for (size_t f = 38; f <= 50; f += 4)
		EXPECT_EQ(str_at(t, g + f), "(absent)") << f;
	(void)nic;
}

TEST_F(Ibft, AddressFromDhcpReportsItsOrigin) {
	test_nic* nic = add_open(mac_a);
	struct block {
		refcount refcnt;
		generic_settings generics;
	} dhcp{};
	ref_init(&dhcp.refcnt, ref_no_free);
	generic_settings_init(&dhcp.generics, &dhcp.refcnt);
	ASSERT_EQ(settings_register(&dhcp.generics.settings, netdev_settings(nic->netdev), "dhcp"), 0);
	in_addr a = ip(10, 0, 0, 1), mask = ip(255, 255, 0, 0);
	ASSERT_EQ(settings_store(&dhcp.generics.settings, &netmask_setting, &mask, 4), 0);
	ASSERT_EQ(settings_store(&dhcp.generics.settings, &ip_setting, &a, 4), 0);
	{
		session_stub one(ip(10, 0, 7, 2));
		ASSERT_EQ(ibft_install(capture), 0);
		EXPECT_EQ(installed[160 + 22], 16);
		// 3 marks an address from the DHCP block, where one stored on the device itself gives 1.
		EXPECT_EQ(installed[160 + 23], 3);
		EXPECT_EQ(str_at(installed, 160 + 98), "(absent)"); // no hostname
	}
	// The block is a local, so it must leave the settings tree before the function returns.
	settings_unregister(&dhcp.generics.settings);
	generic_settings_clear(&dhcp.generics.settings);
}

TEST_F(Ibft, ChapTypesCarryTheirStrings) {
	configured(mac_a, ip(10, 0, 0, 1), ip(255, 255, 255, 0));
	struct {
		const char *user, *pass, *ruser, *rpass;
		uint8_t type;
	} cases[] = {
		{"me", "my-secret", nullptr, nullptr, 1},
		{"me", "my-secret", "tgt", "target-secret", 2},
	};
	for (auto& c : cases) {
		session_stub one(ip(10, 0, 0, 2), c.user, c.pass, c.ruser, c.rpass);
		ASSERT_EQ(ibft_install(capture), 0);
		size_t g = 160 + 224;
		EXPECT_EQ(installed[g + 32], c.type);
		EXPECT_EQ(str_at(installed, g + 38), "me");
		EXPECT_EQ(str_at(installed, g + 42), "my-secret");
		EXPECT_EQ(str_at(installed, g + 46), c.ruser ? c.ruser : "(absent)");
		EXPECT_EQ(str_at(installed, g + 50), c.rpass ? c.rpass : "(absent)");
	}
}

TEST_F(Ibft, ThreeSessionsOnTheSecondNic) {
	configured(mac_a, ip(10, 0, 0, 1), ip(255, 255, 255, 0));
	configured(mac_b, ip(10, 1, 0, 1), ip(255, 255, 255, 0));
	session_stub a(ip(10, 1, 0, 2)), b(ip(10, 1, 0, 3)), c(ip(10, 1, 0, 4));
	ASSERT_EQ(ibft_install(capture), 0);
	const auto& t = installed;
	// 48 + 10 + 12 = 70 rounds up to 80. Three NIC slots of 112 bytes start at 160 and the targets
	// at 496.
	size_t initiator = (48 + 10 + 12 + 15) & ~size_t(15); // 80
	size_t nics = initiator + 80, targets = nics + 3 * 112;
	EXPECT_EQ(le16(t, 50), 22);
	EXPECT_EQ(le16(t, 58), nics);
	EXPECT_EQ(le16(t, 62), 0); // only the device that reaches a target is written
	for (size_t j = 0; j < 3; j++) {
		EXPECT_EQ(le16(t, 60 + 4 * j), targets + 64 * j);
		EXPECT_EQ(t[targets + 64 * j + 4], j);
		// Targets name the NIC by its slot in the table, so the second device is number 0 here.
		EXPECT_EQ(t[targets + 64 * j + 33], 0);
	}
	EXPECT_EQ(std::vector<uint8_t>(t.begin() + long(nics) + 90, t.begin() + long(nics) + 96), addr(mac_b));
}

TEST_F(Ibft, IncompleteAndUnreachableSessions) {
	configured(mac_a, ip(10, 0, 0, 1), ip(255, 255, 255, 0));
	// No gateway is configured, so no route leads to this address and the install fails before the
	// installer runs.
	session_stub one(ip(192, 0, 2, 9));
	EXPECT_EQ(ibft_install(capture), IBFT_EHOSTUNREACH);
	EXPECT_EQ(installs, 0u);
	// With the address cleared the session counts as not ready, so ibft_complete() gives its own
	// error instead.
	memset(&one.s.target_sockaddr, 0, sizeof(one.s.target_sockaddr));
	EXPECT_EQ(ibft_complete(&one.s.desc), IBFT_EAGAIN);
}

} // namespace
} // namespace tarn::net_test
