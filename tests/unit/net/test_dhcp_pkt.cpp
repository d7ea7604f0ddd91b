// DHCP packets as settings, the request options, synthetic packets.
#include "tests/unit/net/ip_frames.h"
#include "net/dhcp_pkt.h"

namespace tarn {
namespace {
using namespace net_test;

using DhcpPktTest = ip_fixture;

// The top-level option tags of a packet, in order.
std::vector<unsigned> tags(dhcp_packet& pkt) {
	std::vector<unsigned> out;
	auto* p = static_cast<const uint8_t*>(pkt.options.data);
	for (size_t i = 0; i < pkt.options.used_len && p[i] != DHCP_END;) {
		if (p[i] == DHCP_PAD) {
			i++;
			continue;
		}
		out.push_back(p[i]);
		i += 2 + p[i + 1];
	}
	return out;
}

bytes option(dhcp_packet& pkt, unsigned tag) {
	uint8_t buf[256];
	int len = dhcppkt_fetch(&pkt, tag, buf, sizeof(buf));
	return len < 0 ? bytes{} : bytes(buf, buf + len);
}

TEST_F(DhcpPktTest, FixedFieldsAndOptions) {
	test_nic* nic = add(mac_a);
	uint8_t buf[DHCP_MIN_LEN];
	dhcp_packet pkt;
	ASSERT_EQ(dhcp_create_packet(&pkt, nic->netdev, DHCPOFFER, 0x11223344, nullptr, 0, buf, sizeof(buf)), 0);
	EXPECT_EQ(pkt.dhcphdr->op, BOOTP_REPLY);
	EXPECT_EQ(pkt.dhcphdr->htype, 1);
	EXPECT_EQ(pkt.dhcphdr->hlen, 6);
	EXPECT_EQ(memcmp(pkt.dhcphdr->chaddr, mac_a, 6), 0);
	EXPECT_EQ(memcmp(&buf[236], "\x63\x82\x53\x63", 4), 0);
	EXPECT_EQ(option(pkt, DHCP_MESSAGE_TYPE), bytes{DHCPOFFER});

	// An empty file field falls back to option 67; storing the field deletes it.
	ASSERT_EQ(dhcppkt_store(&pkt, DHCP_BOOTFILE_NAME, nullptr, 0), 0);
	ASSERT_EQ(dhcpopt_store(&pkt.options, DHCP_BOOTFILE_NAME, "opt.efi", 7), 0);
	EXPECT_EQ(option(pkt, DHCP_BOOTFILE_NAME), (bytes{'o', 'p', 't', '.', 'e', 'f', 'i'}));
	ASSERT_EQ(dhcppkt_store(&pkt, DHCP_BOOTFILE_NAME, "a.efi", 5), 0);
	EXPECT_EQ(std::string(pkt.dhcphdr->file), "a.efi");
	EXPECT_EQ(dhcpopt_fetch(&pkt.options, DHCP_BOOTFILE_NAME, nullptr, 0), DHCPOPTS_ENOENT);
	EXPECT_EQ(option(pkt, DHCP_BOOTFILE_NAME).size(), 5u);

	std::string name(65, 's');
	EXPECT_EQ(dhcppkt_store(&pkt, DHCP_TFTP_SERVER_NAME, name.data(), 65), DHCPPKT_ENOSPC);
	EXPECT_EQ(dhcppkt_store(&pkt, DHCP_TFTP_SERVER_NAME, name.data(), 64), 0);
	EXPECT_EQ(option(pkt, DHCP_TFTP_SERVER_NAME).size(), 64u);

	// yiaddr as 175.2, only while non-zero; through the settings block too.
	EXPECT_EQ(option(pkt, DHCP_EB_YIADDR), bytes{});
	in_addr yi = ip(10, 0, 0, 9);
	ASSERT_EQ(settings_store(&pkt.settings, &ip_setting, &yi, 4), 0);
	EXPECT_EQ(pkt.dhcphdr->yiaddr.s_addr, yi.s_addr);
	in_addr got{0};
	EXPECT_EQ(settings_fetch_ipv4(&pkt.settings, &ip_setting, &got), 4);
	EXPECT_EQ(got.s_addr, yi.s_addr);
	// Scoped settings do not apply.
	EXPECT_FALSE(setting_applies(&pkt.settings, &uuid_setting));
	EXPECT_EQ(dhcp_create_packet(&pkt, nic->netdev, DHCPOFFER, 0, buf, sizeof(buf) - 239, buf, sizeof(buf)),
		  DHCPPKT_ENOSPC);
}

TEST_F(DhcpPktTest, RequestOptionsInOrder) {
	test_nic* nic = add(mac_a);
	uint8_t buf[DHCP_MIN_LEN];
	dhcp_packet pkt;
	ASSERT_EQ(dhcp_create_request(&pkt, nic->netdev, DHCPDISCOVER, 0x5a5a5a5a, ip(0, 0, 0, 0), buf, sizeof(buf)),
		  0);
	EXPECT_EQ(tags(pkt), (std::vector<unsigned>{53, 57, 93, 94, 60, 77, 55, 175, 61}));
	EXPECT_EQ(option(pkt, DHCP_MESSAGE_TYPE), bytes{DHCPDISCOVER});
	EXPECT_EQ(pkt.dhcphdr->op, BOOTP_REQUEST);
	EXPECT_EQ(pkt.dhcphdr->flags, 0);
	EXPECT_EQ(option(pkt, DHCP_USER_CLASS_ID), (bytes{'T', 'a', 'r', 'n'}));
	EXPECT_EQ(option(pkt, DHCP_CLIENT_ID), cat({{1}, addr(mac_a)}));
	// The feature list starts with the bus id, then the version item.
	bytes eb = option(pkt, DHCP_EB_ENCAP);
	ASSERT_GE(eb.size(), 12u);
	EXPECT_EQ(bytes(eb.begin(), eb.begin() + 2), (bytes{177, 5}));
	EXPECT_EQ(bytes(eb.begin() + 7, eb.begin() + 9), (bytes{235, 3}));
	EXPECT_EQ(eb.size(), 7u + 5u + 24u);

	// A configured "user-class" replaces the template's value in place.
	ASSERT_EQ(settings_store(nullptr, &user_class_setting, "lab", 3), 0);
	ASSERT_EQ(dhcp_create_request(&pkt, nic->netdev, DHCPREQUEST, 1, ip(0, 0, 0, 0), buf, sizeof(buf)), 0);
	EXPECT_EQ(settings_store(nullptr, &user_class_setting, nullptr, 0), 0);
	EXPECT_EQ(tags(pkt), (std::vector<unsigned>{53, 57, 93, 94, 60, 77, 55, 175, 61}));
	EXPECT_EQ(option(pkt, DHCP_USER_CLASS_ID), (bytes{'l', 'a', 'b'}));
	// A configured device asks for broadcast answers.
	set_ipv4(nic->netdev, ip_setting, ip(10, 0, 0, 2));
	ASSERT_EQ(dhcp_create_request(&pkt, nic->netdev, DHCPREQUEST, 1, ip(10, 0, 0, 2), buf, sizeof(buf)), 0);
	EXPECT_EQ(pkt.dhcphdr->flags, htons(BOOTP_FL_BROADCAST));
	EXPECT_EQ(pkt.dhcphdr->ciaddr.s_addr, ip(10, 0, 0, 2).s_addr);
}

// A DHCP answer registered under the device, as the client does.
struct answer {
	uint8_t buf[DHCP_MIN_LEN];
	dhcp_packet pkt;
	answer(net_device* netdev, in_addr yiaddr) {
		EXPECT_EQ(dhcp_create_packet(&pkt, netdev, DHCPACK, 0, nullptr, 0, buf, sizeof(buf)), 0);
		ref_init(&pkt.refcnt, ref_no_free);
		pkt.dhcphdr->yiaddr = yiaddr;
	}
};

TEST_F(DhcpPktTest, SyntheticAckPrefersDeviceValues) {
	test_nic* nic = add_open(mac_a);
	answer dhcp(nic->netdev, ip(10, 0, 0, 7));
	ASSERT_EQ(dhcppkt_store(&dhcp.pkt, DHCP_HOST_NAME, "dev", 3), 0);
	ASSERT_EQ(settings_register(&dhcp.pkt.settings, netdev_settings(nic->netdev), DHCP_SETTINGS_NAME), 0);
	// A global value of higher priority elsewhere in the tree.
	answer global(nic->netdev, ip(0, 0, 0, 0));
	ASSERT_EQ(dhcppkt_store(&global.pkt, DHCP_HOST_NAME, "global", 6), 0);
	ASSERT_EQ(dhcppkt_store(&global.pkt, DHCP_ROUTERS, "\x0a\x00\x00\x01", 4), 0);
	int8_t prio = 100;
	ASSERT_EQ(dhcppkt_store(&global.pkt, DHCP_EB_PRIORITY, &prio, 1), 0);
	ASSERT_EQ(settings_register(&global.pkt.settings, nullptr, "other"), 0);

	uint8_t buf[1024];
	ASSERT_EQ(fake_dhcp_ack(nic->netdev, buf, sizeof(buf)), 0);
	dhcp_packet ack;
	dhcppkt_init(&ack, buf, sizeof(buf));
	EXPECT_EQ(ack.dhcphdr->yiaddr.s_addr, ip(10, 0, 0, 7).s_addr);
	EXPECT_EQ(option(ack, DHCP_MESSAGE_TYPE), bytes{DHCPACK});
	EXPECT_EQ(option(ack, DHCP_HOST_NAME), (bytes{'d', 'e', 'v'}));
	EXPECT_EQ(option(ack, DHCP_ROUTERS), (bytes{10, 0, 0, 1}));

	// Without "proxydhcp" or "pxebs" the boot-server ACK is the same packet.
	uint8_t buf2[1024];
	ASSERT_EQ(fake_pxebs_ack(nic->netdev, buf2, sizeof(buf2)), 0);
	EXPECT_EQ(memcmp(buf, buf2, sizeof(buf)), 0);

	// With a "proxydhcp" block its values are used, ciaddr the device's address.
	answer proxy(nic->netdev, ip(0, 0, 0, 0));
	ASSERT_EQ(dhcppkt_store(&proxy.pkt, DHCP_BOOTFILE_NAME, "pxe.efi", 7), 0);
	ASSERT_EQ(settings_register(&proxy.pkt.settings, nullptr, PROXYDHCP_SETTINGS_NAME), 0);
	ASSERT_EQ(fake_pxebs_ack(nic->netdev, buf2, sizeof(buf2)), 0);
	dhcp_packet bs;
	dhcppkt_init(&bs, buf2, sizeof(buf2));
	EXPECT_EQ(std::string(bs.dhcphdr->file), "pxe.efi");
	EXPECT_EQ(bs.dhcphdr->ciaddr.s_addr, ip(10, 0, 0, 7).s_addr);
	EXPECT_EQ(option(bs, DHCP_HOST_NAME), bytes{});

	settings_unregister(&proxy.pkt.settings);
	settings_unregister(&global.pkt.settings);
	settings_unregister(&dhcp.pkt.settings);
}

} // namespace
} // namespace tarn
