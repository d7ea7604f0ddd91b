/*
 * Calls the PXE base code and Apple net boot protocols through their function pointers, as a
 * loaded boot program would, on a test NIC with a fixed address. Datagrams go in through inject()
 * and leave through the NIC's list of sent frames. A UDP call opens a connection that raises the
 * task priority and lasts until later scheduler steps close it, so tests run a few steps before
 * TearDown checks the priority. The TFTP and DHCP methods run the scheduler themselves, so the
 * server that answers them and the clock that ends them are processes in that same scheduler.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "tests/unit/efi/fixture.h"
#include "tests/unit/net/ip_frames.h"
#include "tests/unit/net/net_test.h"
#include "core/errno.h"
#include "core/settings.h"
#include "efi/expose/pxe.h"
#include "efi/protocols/pxe_base_code.h"
#include "net/dhcp_pkt.h"
#include "net/netdevice.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {
namespace {

using namespace net_test;

// Holds one NIC, opened and configured, with both protocols installed on a handle of its own. The
// protocol pointers are valid from SetUp until efi_pxe_uninstall in TearDown.
class PxeTest : public EfiTest {
protected:
	test_nic* nic = nullptr;
	efi_handle handle = nullptr;
	efi_pxe_base_code_protocol* pxe = nullptr;
	efi_apple_net_boot_protocol* apple = nullptr;
	in_addr station = ip(10, 0, 0, 2), peer = ip(10, 0, 0, 1);

	void SetUp() override {
		EfiTest::SetUp();
		nic = test_nic_alloc(mac_a);
		ASSERT_EQ(test_nic_register(nic), 0);
		ASSERT_EQ(netdev_open(nic->netdev), 0);
		// Address and mask are stored before the install, since the tests expect the protocol's
		// mode to show them from the start.
		set_ipv4(nic->netdev, ip_setting, station);
		set_ipv4(nic->netdev, netmask_setting, ip(255, 255, 255, 0));
		handle = fw.new_handle();
		ASSERT_EQ(efi_pxe_install(handle, nic->netdev), 0);
		pxe = static_cast<efi_pxe_base_code_protocol*>(
			fw.find(handle, EFI_PXE_BASE_CODE_PROTOCOL_GUID)->interface);
		apple = static_cast<efi_apple_net_boot_protocol*>(
			fw.find(handle, EFI_APPLE_NET_BOOT_PROTOCOL_GUID)->interface);
	}
	void TearDown() override {
		// The protocols go before the NIC they use. The priority check then catches a test that
		// left a connection open.
		efi_pxe_uninstall(handle);
		EXPECT_EQ(fw.find(handle, EFI_PXE_BASE_CODE_PROTOCOL_GUID), nullptr);
		EXPECT_EQ(fw.find(handle, EFI_APPLE_NET_BOOT_PROTOCOL_GUID), nullptr);
		test_nic_remove(nic);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EfiTest::TearDown();
	}
	static efi_ip_address ipa(in_addr a) {
		efi_ip_address e{};
		// An in_addr is already in network order, so a plain copy puts the first octet in v4[0];
		// the rest of the 16-byte address stays zero.
		memcpy(e.v4, &a, 4);
		return e;
	}
	// A datagram from the peer, taken in at once (the connection must be open).
	void inject(in_addr dest, uint16_t sport, uint16_t dport, const std::string& payload) {
		test_nic_inject(nic, udp_frame(mac_a, peer, dest, sport, dport, bytes(payload.begin(), payload.end())));
		net_poll();
	}
	// Opens the connection as a first read does.
	void open_connection() {
		// The read times out because nothing has arrived, but the connection it opened stays, so
		// the next inject() finds a listener.
		std::string got;
		uint16_t port = 0;
		EXPECT_EQ(read(0xff, nullptr, &port, got), EFI_TIMEOUT);
	}
	efi_status read(uint16_t flags, efi_ip_address* dest_ip, uint16_t* dport, std::string& out) {
		char buf[64];
		uintptr_t len = sizeof(buf);
		efi_status st =
			pxe->udp_read(pxe, flags, dest_ip, dport, nullptr, nullptr, nullptr, nullptr, &len, buf);
		// Any status but success empties the output, so text from an earlier read cannot pass for
		// a new datagram.
		out.assign(buf, st == EFI_SUCCESS ? len : 0);
		return st;
	}
};

TEST_F(PxeTest, ModeComesFromTarnsOwnConfiguration) {
	efi_pxe_base_code_mode* mode = pxe->mode;
	EXPECT_EQ(pxe->revision, 0x10000u);
	EXPECT_TRUE(mode->started);
	EXPECT_TRUE(mode->auto_arp);
	EXPECT_EQ(mode->ttl, 16);
	EXPECT_EQ(mode->ip_filter.filters, 0x0f);
	EXPECT_FALSE(mode->ipv6_available);
	EXPECT_EQ(memcmp(mode->station_ip.v4, &station, 4), 0);
	EXPECT_EQ(mode->subnet_mask.v4[0], 255);
	EXPECT_EQ(mode->subnet_mask.v4[3], 0);
	ASSERT_TRUE(mode->dhcp_ack_received);
	EXPECT_TRUE(mode->dhcp_discover_valid);
	auto* hdr = reinterpret_cast<const dhcphdr*>(mode->dhcp_ack.raw);
	// No DHCP exchange has run in this fixture, so the acknowledgement must have been built from
	// the stored settings.
	EXPECT_EQ(hdr->yiaddr.s_addr, station.s_addr);
	// The argument asks for IPv6, which is refused; starting again with IPv4 while already started
	// is accepted.
	EXPECT_EQ(pxe->start(pxe, 1), EFI_UNSUPPORTED);
	EXPECT_EQ(pxe->start(pxe, 0), EFI_SUCCESS);
}

TEST_F(PxeTest, UnsupportedMethodsAndParameterChecks) {
	EXPECT_EQ(pxe->discover(pxe, 0, nullptr, 0, nullptr), EFI_UNSUPPORTED);
	EXPECT_EQ(pxe->arp(pxe, nullptr, nullptr), EFI_UNSUPPORTED);
	efi_ip_address server = ipa(peer);
	uint64_t size = 16;
	char buf[16];
	uint8_t name[] = "file";
	// These operations are refused although the arguments are complete, so the status comes from
	// the opcode and not from a missing pointer.
	for (auto op : {EFI_PXE_BASE_CODE_TFTP_WRITE_FILE, EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY,
			EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE, EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY}) {
		EXPECT_EQ(pxe->mtftp(pxe, op, buf, 0, &size, nullptr, &server, name, nullptr, 0), EFI_UNSUPPORTED);
	}
	auto rd = EFI_PXE_BASE_CODE_TFTP_READ_FILE;
	// From here each call leaves out a single required argument and keeps the others valid, so a
	// failure points at one check.
	EXPECT_EQ(pxe->mtftp(pxe, rd, buf, 0, nullptr, nullptr, &server, name, nullptr, 0), EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->mtftp(pxe, rd, buf, 0, &size, nullptr, nullptr, name, nullptr, 0), EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->mtftp(pxe, rd, buf, 0, &size, nullptr, &server, nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->mtftp(pxe, rd, nullptr, 0, &size, nullptr, &server, name, nullptr, 0), EFI_INVALID_PARAMETER);

	uint16_t port = 69;
	uintptr_t len = 4, hlen = 4;
	EXPECT_EQ(pxe->udp_write(pxe, 0, nullptr, &port, nullptr, nullptr, nullptr, nullptr, nullptr, &len, buf),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->udp_write(pxe, 0, &server, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &len, buf),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->udp_write(pxe, 0, &server, &port, nullptr, nullptr, nullptr, nullptr, nullptr, &len, nullptr),
		  EFI_INVALID_PARAMETER);
	// A header length without a header pointer is an error, on the read side as well.
	EXPECT_EQ(pxe->udp_write(pxe, 0, &server, &port, nullptr, nullptr, nullptr, &hlen, nullptr, &len, buf),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->udp_read(pxe, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, buf),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->udp_read(pxe, 0, nullptr, nullptr, nullptr, nullptr, &hlen, nullptr, &len, buf),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->set_ip_filter(pxe, nullptr), EFI_INVALID_PARAMETER);
	// A protocol pointer that is not one Tarn installed is refused by every method.
	efi_pxe_base_code_protocol stray = *pxe;
	EXPECT_EQ(pxe->stop(&stray), EFI_INVALID_PARAMETER);
	EXPECT_EQ(pxe->set_parameters(&stray, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
	uintptr_t asize = 1472;
	efi_apple_net_boot_protocol stray_apple = *apple;
	EXPECT_EQ(apple->get_dhcp_response(&stray_apple, &asize, buf), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

TEST_F(PxeTest, UdpWritePayloadBoundedByTheMtu) {
	efi_ip_address bcast = ipa(ip(255, 255, 255, 255));
	uint16_t dport = 4011, sport = 0;
	std::vector<uint8_t> payload(1500, 0x5a);
	uintptr_t hlen = 8;
	// 28 is the IP header of 20 bytes and the UDP header of 8. With an MTU of 1500 and the 8-byte
	// caller header, 1464 bytes fit and this is 1465.
	uintptr_t len = nic->netdev->mtu - 28 - hlen + 1;
	EXPECT_EQ(pxe->udp_write(pxe, 0, &bcast, &dport, nullptr, nullptr, &sport, &hlen, payload.data(), &len,
				 payload.data()),
		  EFI_BAD_BUFFER_SIZE);
	// Added to the 8-byte header, this length would wrap round to 7 and look small, so the bound
	// must hold without trusting the plain sum.
	uintptr_t huge = ~static_cast<uintptr_t>(0);
	EXPECT_EQ(pxe->udp_write(pxe, 0, &bcast, &dport, nullptr, nullptr, &sport, &hlen, payload.data(), &huge,
				 payload.data()),
		  EFI_BAD_BUFFER_SIZE);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION); // refused before the connection opened

	// The largest payload that fits leaves as one frame, with a chosen source port.
	len--;
	size_t before = nic->sent.size();
	EXPECT_EQ(pxe->udp_write(pxe, EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT, &bcast, &dport, nullptr, nullptr,
				 &sport, &hlen, payload.data(), &len, payload.data()),
		  EFI_SUCCESS);
	// The caller passed 0 and asked for any source port, so the method picks one and writes it
	// back.
	EXPECT_GE(sport, 1024);
	ASSERT_EQ(nic->sent.size(), before + 1);
	// 14 bytes of Ethernet header in front of a full MTU, so nothing was split into fragments.
	EXPECT_EQ(nic->sent.back().size(), 14 + nic->netdev->mtu);
	// Lets the connection close, or the priority check in TearDown would fail.
	run_steps(2);
}

TEST_F(PxeTest, ConnectionReusedWithinAStepAndClosedAfterIt) {
	efi_ip_address bcast = ipa(ip(255, 255, 255, 255));
	uint16_t dport = 9, sport = 2000;
	uintptr_t len = 3;
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(pxe->udp_write(pxe, 0, &bcast, &dport, nullptr, nullptr, &sport, nullptr, nullptr, &len,
					 const_cast<char*>("abc")),
			  EFI_SUCCESS);
		// Without the any-source-port flag the caller's port is used and left as it was.
		EXPECT_EQ(sport, 2000);
		EXPECT_EQ(fw.tpl, TPL_CALLBACK); // claimed while the connection is open
	}
	run_steps(8);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

TEST_F(PxeTest, UdpReadOneDatagramPerCallByItsTests) {
	std::string got;
	efi_ip_address me = ipa(station);
	uint16_t dport = 1234;
	// Nothing waiting: one step, then a time-out.
	EXPECT_EQ(read(EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP | EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT, &me,
		       &dport, got),
		  EFI_TIMEOUT);

	const uint16_t any_src = EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP | EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT;
	inject(station, 69, 1234, "first");
	EXPECT_EQ(read(any_src, &me, &dport, got), EFI_SUCCESS);
	EXPECT_EQ(got, "first");

	// A datagram for another port is discarded by the call that takes it.
	inject(station, 69, 999, "other port");
	EXPECT_EQ(read(any_src, &me, &dport, got), EFI_TIMEOUT);
	uint16_t any_port = 0;
	// Reading again with any destination port accepted shows that the datagram for port 999 is
	// really gone and was not just skipped.
	EXPECT_EQ(read(any_src | EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_PORT, &me, &any_port, got), EFI_TIMEOUT);

	// Header and data split, with the rest reported as too small a buffer.
	inject(station, 69, 1234, "HDRpayload-longer");
	char hdr[3], buf[7];
	uintptr_t hlen = sizeof(hdr), len = sizeof(buf);
	efi_ip_address src{};
	uint16_t sport = 0;
	// The 17 bytes split into "HDR" for the header, "payload" for the 7-byte buffer and "-longer",
	// which does not fit. The status reports the shortfall, yet the parts that fit, their lengths
	// and the sender are still filled in.
	EXPECT_EQ(pxe->udp_read(pxe,
				EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP | EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT,
				&me, &dport, &src, &sport, &hlen, hdr, &len, buf),
		  EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(std::string(hdr, hlen), "HDR");
	EXPECT_EQ(std::string(buf, len), "payload");
	EXPECT_EQ(sport, 69);
	EXPECT_EQ(memcmp(src.v4, &peer, 4), 0);
	run_steps(2);
}

TEST_F(PxeTest, FilterAcceptsOnlyWhatItNames) {
	const uint16_t flags = EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP | EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT |
			       EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_PORT | EFI_PXE_BASE_CODE_UDP_OPFLAGS_USE_FILTER;
	efi_pxe_base_code_ip_filter filter{};
	filter.filters = EFI_PXE_BASE_CODE_IP_FILTER_STATION_IP;
	ASSERT_EQ(pxe->set_ip_filter(pxe, &filter), EFI_SUCCESS);
	open_connection();
	std::string got;
	uint16_t port = 0;
	struct {
		in_addr dest;
		bool accepted;
	} cases[] = {{ip(255, 255, 255, 255), false}, {ip(10, 0, 0, 2), true}};
	for (auto& c : cases) {
		inject(c.dest, 1, 2, "x");
		EXPECT_EQ(read(flags, nullptr, &port, got), c.accepted ? EFI_SUCCESS : EFI_TIMEOUT);
		// A rejected datagram is gone: nothing is left for the next call.
		EXPECT_EQ(read(flags, nullptr, &port, got), EFI_TIMEOUT);
	}
	filter.filters = EFI_PXE_BASE_CODE_IP_FILTER_BROADCAST;
	ASSERT_EQ(pxe->set_ip_filter(pxe, &filter), EFI_SUCCESS);
	inject(ip(255, 255, 255, 255), 1, 2, "b");
	EXPECT_EQ(read(flags, nullptr, &port, got), EFI_SUCCESS);

	// More list entries than the record holds are refused and leave the filter alone.
	filter.filters = 0;
	filter.ip_cnt = 9;
	EXPECT_EQ(pxe->set_ip_filter(pxe, &filter), EFI_INVALID_PARAMETER);
	// Still the broadcast filter, so the count was checked before anything was copied.
	EXPECT_EQ(pxe->mode->ip_filter.filters, EFI_PXE_BASE_CODE_IP_FILTER_BROADCAST);
	filter.ip_cnt = 8;
	// The last of the eight slots, with no filter bits set: the datagram can pass only if the
	// search covers the full list.
	filter.ip_list[7] = ipa(station);
	EXPECT_EQ(pxe->set_ip_filter(pxe, &filter), EFI_SUCCESS);
	inject(station, 1, 2, "listed");
	EXPECT_EQ(read(flags, nullptr, &port, got), EFI_SUCCESS);
	// A count written straight into the mode is bounded when it is used.
	pxe->mode->ip_filter.ip_cnt = 200;
	inject(ip(10, 0, 0, 9), 1, 2, "unlisted");
	EXPECT_EQ(read(flags, nullptr, &port, got), EFI_TIMEOUT);
	run_steps(2);
}

TEST_F(PxeTest, SettersCopyOnlyWhatIsGiven) {
	uint8_t ttl = 64;
	efi_boolean off = 0;
	EXPECT_EQ(pxe->set_parameters(pxe, &off, nullptr, &ttl, nullptr, nullptr), EFI_SUCCESS);
	EXPECT_FALSE(pxe->mode->auto_arp);
	EXPECT_EQ(pxe->mode->ttl, 64);
	// A parameter passed as null keeps its value: tos stays 0, and below, the mask stays when just
	// the station address is given.
	EXPECT_EQ(pxe->mode->tos, 0);
	efi_ip_address other = ipa(ip(192, 168, 1, 5));
	EXPECT_EQ(pxe->set_station_ip(pxe, &other, nullptr), EFI_SUCCESS);
	EXPECT_EQ(pxe->mode->station_ip.v4[0], 192);
	EXPECT_EQ(pxe->mode->subnet_mask.v4[0], 255);
	in_addr own{0};
	settings_fetch_ipv4(netdev_settings(nic->netdev), &ip_setting, &own);
	EXPECT_EQ(own.s_addr, station.s_addr); // the device's own setting stays

	efi_pxe_base_code_packet reply;
	memset(reply.raw, 0xab, sizeof(reply.raw));
	efi_boolean yes = 1;
	// The third flag and the third packet belong to the proxy offer; the null ones leave their
	// fields alone, so the acknowledgement is still marked as received.
	EXPECT_EQ(pxe->set_packets(pxe, nullptr, nullptr, &yes, nullptr, nullptr, nullptr, nullptr, nullptr, &reply,
				   nullptr, nullptr, nullptr),
		  EFI_SUCCESS);
	EXPECT_TRUE(pxe->mode->proxy_offer_received);
	// The last byte of a 1472-byte packet, showing that it was copied to its end.
	EXPECT_EQ(pxe->mode->proxy_offer.raw[1471], 0xab);
	EXPECT_TRUE(pxe->mode->dhcp_ack_received);
}

TEST_F(PxeTest, NetBootAnswersAreWholePackets) {
	std::vector<uint8_t> buf(2000);
	uintptr_t size = 1000;
	EXPECT_EQ(apple->get_bsdp_response(apple, &size, buf.data()), EFI_BUFFER_TOO_SMALL);
	// When the buffer is too small, the needed size replaces the caller's, so the caller can
	// allocate and ask again.
	EXPECT_EQ(size, 1472u);
	size = buf.size();
	EXPECT_EQ(apple->get_dhcp_response(apple, &size, buf.data()), EFI_SUCCESS);
	EXPECT_EQ(size, 1472u);
	EXPECT_EQ(memcmp(buf.data(), pxe->mode->dhcp_ack.raw, 1472), 0);
	EXPECT_EQ(apple->get_dhcp_response(apple, nullptr, buf.data()), EFI_INVALID_PARAMETER);
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

using namespace net_test;

// A TFTP server on the peer, run as a process inside the scheduler steps that Mtftp
// itself runs: it answers ARP for the peer and serves one file in 512-byte blocks,
// announcing its size first when `tsize` is set. Past its step budget it moves the
// clock on, so the client's own time-outs end any stuck transfer.
struct tftp_peer {
	refcount refcnt{};
	process proc{};
	test_nic* nic = nullptr;
	std::string file;
	bool tsize = true;
	// Index of the next frame in nic->sent to look at; it carries over between steps so that no
	// request is answered twice.
	size_t seen = 0;
	unsigned steps = 0;
	// Learned from the read request and used as the destination of each later packet, so nothing
	// can be sent before a request has come in.
	uint16_t client_port = 0;
	std::vector<uint16_t> acks;
	unsigned blocks_sent = 0;
	in_addr peer = ip(10, 0, 0, 1), station = ip(10, 0, 0, 2);

	void send(const bytes& payload) {
		// The transfer runs from port 3000, not 69: TFTP servers answer from a new port, and the
		// client must send its acknowledgements there.
		test_nic_inject(nic, udp_frame(mac_a, peer, station, 3000, client_port, payload));
	}
	void send_block(uint16_t n) {
		// Blocks count from 1, so block 3 of a 1304-byte file starts at 1024 and holds 280 bytes.
		// At or past the end the block is empty.
		size_t off = static_cast<size_t>(n - 1) * 512;
		size_t len = off < file.size() ? std::min<size_t>(512, file.size() - off) : 0;
		send(cat({be16(3), be16(n), bytes(file.begin() + off, file.begin() + off + len)}));
		blocks_sent++;
	}
	// Offsets count from the start of the Ethernet frame: type at 12, low byte of the ARP
	// operation at 21, IP protocol at 23. Frames that are neither ARP requests nor UDP over IPv4
	// are ignored.
	void handle(const bytes& f) {
		uint16_t type = (f[12] << 8) | f[13];
		if (type == 0x0806 && f[21] == 1) { // ARP request
			bytes reply = cat({be16(1),
					   be16(0x0800),
					   {6, 4},
					   be16(2),
					   addr(mac_peer),
					   addr_bytes(peer),
					   addr(mac_a),
					   addr_bytes(station)});
			test_nic_inject(nic, eth_frame(mac_a, mac_peer, 0x0806, reply));
			return;
		}
		if (type != 0x0800 || f[23] != 17)
			return;
		// The low four bits give the IP header length in 32-bit words: 0x45 means 20 bytes, so UDP
		// starts at 34.
		size_t udp = 14 + (f[14] & 0x0f) * 4;
		uint16_t sport = (f[udp] << 8) | f[udp + 1], dport = (f[udp + 2] << 8) | f[udp + 3];
		uint16_t op = (f[udp + 8] << 8) | f[udp + 9];
		if (dport == 69 && op == 1) {
			client_port = sport;
			if (tsize) {
				// Name and value each end in a NUL. The client acknowledges this packet as block
				// 0, and that acknowledgement brings out block 1.
				std::string oack = std::string("tsize") + '\0' + std::to_string(file.size()) + '\0';
				send(cat({be16(6), bytes(oack.begin(), oack.end())}));
			} else {
				send_block(1);
			}
		} else if (dport == 3000 && op == 4) {
			uint16_t n = (f[udp + 10] << 8) | f[udp + 11];
			acks.push_back(n);
			// A transfer ends with a block shorter than 512 bytes, so an exact multiple needs an
			// empty one. For 1024 bytes the acknowledgement of block 2 still passes and sends an
			// empty block 3; for 1304 bytes the one for block 3 gives 1536 and stops.
			if (static_cast<size_t>(n) * 512 <= file.size())
				send_block(static_cast<uint16_t>(n + 1));
		}
	}
	static void step(tftp_peer* p) {
		if (++p->steps > 2000)
			virtual_clock_advance(1000);
		for (; p->seen < p->nic->sent.size(); p->seen++)
			p->handle(p->nic->sent[p->seen]);
	}
};
const process_descriptor tftp_peer_desc = PROC_DESC(tftp_peer, proc, tftp_peer::step);

class PxeMtftpTest : public PxeTest {
protected:
	tftp_peer server;
	efi_ip_address server_ip = ipa(ip(10, 0, 0, 1));

	void SetUp() override {
		PxeTest::SetUp();
		server.nic = nic;
		// Started after the base SetUp, because the step reads the NIC's sent frames; TearDown
		// stops it before the NIC goes for the same reason.
		process_init(&server.proc, &tftp_peer_desc, nullptr);
	}
	void TearDown() override {
		process_del(&server.proc);
		PxeTest::TearDown();
	}
	efi_status mtftp(efi_pxe_base_code_tftp_opcode op, std::vector<uint8_t>& buf, uint64_t& size) {
		uint8_t name[] = "boot/file.bin";
		// Goes in as the room in the buffer and comes back as the size of the file, which the
		// tests read even when the call fails.
		size = buf.size();
		return pxe->mtftp(pxe, op, buf.data(), 0, &size, nullptr, &server_ip, name, nullptr, 0);
	}
};

TEST_F(PxeMtftpTest, ReadsAFileIntoTheCallersBuffer) {
	for (bool tsize : {true, false}) {
		SCOPED_TRACE(tsize);
		server.tsize = tsize;
		// 1304 bytes make two full blocks and one of 280, fetched once with the size announced and
		// once without.
		server.file = std::string(1300, 'a') + "tail";
		std::vector<uint8_t> buf(2048);
		uint64_t size;
		EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf, size), EFI_SUCCESS);
		EXPECT_EQ(size, server.file.size());
		EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), server.file);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
	}
}

TEST_F(PxeMtftpTest, TooSmallABufferReportsTheFileSize) {
	server.file = std::string(3000, 'z');
	std::vector<uint8_t> buf(2048);
	uint64_t size;
	// Announced: refused at the announcement, without fetching the data.
	EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf, size), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 3000u);
	// Checked before the second transfer, since this counter is never reset.
	EXPECT_EQ(server.blocks_sent, 0u);
	// Not announced: the whole file is counted, and the part that fits is kept.
	server.tsize = false;
	EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf, size), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 3000u);
	// The last byte of the 2048-byte buffer: four blocks fill it exactly, and the rest of the 3000
	// bytes must be counted without being stored.
	EXPECT_EQ(buf[2047], 'z');
}

TEST_F(PxeMtftpTest, SizeQueryAsksForTheSizeOnly) {
	// More than 65535, so a size cut to 16 bits on the way would show.
	server.file = std::string(70000, 's');
	std::vector<uint8_t> none;
	uint64_t size;
	EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, none, size), EFI_SUCCESS);
	EXPECT_EQ(size, 70000u);
	EXPECT_EQ(server.blocks_sent, 0u);
	server.file = std::string(1500, 's');
	// With no announcement, the size can be had only by taking in the whole file and counting: 512
	// + 512 + 476 = 1500.
	server.tsize = false;
	EXPECT_EQ(mtftp(EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, none, size), EFI_SUCCESS);
	EXPECT_EQ(size, 1500u);
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// Moves the clock on at every scheduler step, so time-outs inside a method that runs
// the scheduler itself come due.
struct clock_pusher {
	process proc{};
	unsigned steps = 0;
	static void step(clock_pusher* c) {
		c->steps++;
		virtual_clock_advance(100);
	}
};
const process_descriptor clock_pusher_desc = PROC_DESC(clock_pusher, proc, clock_pusher::step);

TEST_F(PxeTest, DhcpThatConfiguresNothingTimesOutAndKeepsTheMode) {
	clock_pusher pusher;
	// Must run before dhcp() is called, because that call does not return until its time-out and
	// nothing else here moves the clock.
	process_init(&pusher.proc, &clock_pusher_desc, nullptr);
	efi_pxe_base_code_mode before = *pxe->mode;
	EXPECT_EQ(pxe->dhcp(pxe, 0), EFI_TIMEOUT);
	// The process lives on this function's stack, so it has to leave the scheduler before the test
	// returns.
	process_del(&pusher.proc);
	// Shows that dhcp() stepped the scheduler itself, since the test runs no step of its own.
	EXPECT_GT(pusher.steps, 0u);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
	EXPECT_EQ(memcmp(&before, pxe->mode, sizeof(before)), 0);
	EXPECT_GT(nic->sent.size(), 0u); // discovery went out on this device
}

} // namespace
} // namespace tarn
