/*
 * Checks DNS names in wire form first, then drives whole lookups over a simulated network card.
 * The lookup tests store name servers in the device's settings, start resolv() on a sink object
 * and step the processes under a virtual clock. Outgoing frames are parsed back into queries, and
 * replies are built from those queries and injected, so the resolver sees its own ID and port
 * again. The sink keeps the address and the close code, which tell how the lookup ended. A test
 * has to step before it collects queries, and the fixture remembers which frames it has already
 * read.
 */
#include "tests/unit/net/ip_frames.h"
#include <string>
#include "core/job.h"
#include "core/open.h"
#include "net/dns.h"
#include "net/resolv.h"

namespace tarn::net_test {
namespace {

bytes wire(const char* text) {
	// A null buffer of length zero turns the first call into a measurement. The second call
	// encodes into a buffer of exactly that size and must report the same length.
	dns_name sizing{nullptr, 0, 0};
	int n = dns_encode(text, &sizing);
	EXPECT_GT(n, 0) << text;
	// A negative error code cast to size_t would ask for an enormous buffer, so the helper stops
	// here.
	if (n <= 0)
		return {};
	bytes out(size_t(n), 0xee);
	dns_name name{out.data(), 0, out.size()};
	EXPECT_EQ(dns_encode(text, &name), n);
	return out;
}

TEST(DnsName, Encode) {
	EXPECT_EQ(wire("boot.example.com"), cat({{4},
						 bytes{'b', 'o', 'o', 't'},
						 {7},
						 bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e'},
						 {3},
						 bytes{'c', 'o', 'm'},
						 {0}}));
	EXPECT_EQ(wire("a."), (bytes{1, 'a', 0}));
	// The empty string is the root name, a single zero byte, whereas a lone dot is refused below.
	EXPECT_EQ(wire(""), (bytes{0}));
	std::string label63(63, 'x'), label64(64, 'x');
	// One length byte, 63 characters and the closing zero make 65.
	EXPECT_EQ(wire(label63.c_str()).size(), 65u);
	for (const char* bad : {".a", "a..b", ".", "a.."}) {
		dns_name sizing{nullptr, 0, 0};
		EXPECT_EQ(dns_encode(bad, &sizing), DNS_EINVAL) << bad;
	}
	dns_name sizing{nullptr, 0, 0};
	// The top two bits of a length byte are reserved for pointers, so six bits remain and 63 is
	// the longest label.
	EXPECT_EQ(dns_encode(label64.c_str(), &sizing), DNS_EINVAL);
	// A short buffer is written only within itself but the full size comes back.
	uint8_t small[3] = {0, 0, 0xaa};
	// The buffer is declared one byte shorter than the array, which leaves small[2] as a guard.
	// The full size of "abc.d" is 1 + 3 + 1 + 1 + 1 = 7.
	dns_name name{small, 0, 2};
	EXPECT_EQ(dns_encode("abc.d", &name), 7);
	EXPECT_EQ(small[2], 0xaa);
}

TEST(DnsName, PointersDecodeCompareAndSkip) {
	// "www.Example.COM" at 12, then "ftp" + pointer to "example.com" (offset 16).
	bytes msg = cat({zeros(12), wire("www.Example.COM"), {3, 'f', 't', 'p', 0xc0, 16}});
	// The first name takes 1 + 3 + 1 + 7 + 1 + 3 + 1 = 17 bytes, so the second starts at 29.
	size_t second = 12 + 17;
	char text[64];
	dns_name n{msg.data(), second, msg.size()};
	EXPECT_EQ(dns_decode(&n, text, sizeof(text)), 15);
	EXPECT_STREQ(text, "ftp.Example.COM");
	// Skipping returns an offset into the message, not a length. A pointer ends the name, so the
	// result is 29 + 4 + 2 = 35, without following it.
	EXPECT_EQ(dns_skip(&n), int(msg.size()));
	bytes other = wire("FTP.example.com");
	dns_name o{other.data(), 0, other.size()};
	// Comparison follows pointers and ignores case, although the two names are stored quite
	// differently.
	EXPECT_EQ(dns_compare(&n, &o), 0);
	bytes differ = wire("ftp.example.org");
	dns_name d{differ.data(), 0, differ.size()};
	EXPECT_EQ(dns_compare(&n, &d), DNS_ENOENT);
	bytes copy(64, 0);
	dns_name c{copy.data(), 0, copy.size()};
	// The copy is written without compression, so 6 bytes in the message become 17, with the case
	// kept.
	EXPECT_EQ(dns_copy(&n, &c), 17);
	EXPECT_EQ(bytes(copy.begin(), copy.begin() + 17), wire("ftp.Example.COM"));
	// Decoding truncates to the buffer but reports the whole length.
	char tiny[4];
	EXPECT_EQ(dns_decode(&n, tiny, sizeof(tiny)), 15);
	EXPECT_STREQ(tiny, "ftp");

	// Pointers forward, to themselves, or cut short are refused.
	for (bytes bad : {cat({zeros(12), {0xc0, 14, 0, 0}}), cat({zeros(12), {0xc0, 12}}), cat({zeros(12), {0xc0}}),
			  cat({zeros(12), {5, 'a', 'b'}}), cat({zeros(12), {0x40, 'a'}})}) {
		// In order: a pointer to 14, ahead of the name at 12; a pointer to 12 itself; a pointer
		// without its second byte; a label of 5 with two bytes left; and a length byte whose top
		// bits are neither label nor pointer.
		dns_name b{bad.data(), 12, bad.size()};
		EXPECT_EQ(dns_decode(&b, text, sizeof(text)), DNS_EINVAL) << testing::PrintToString(bad);
		EXPECT_EQ(dns_compare(&b, &o), DNS_EINVAL);
	}
}

TEST(DnsName, SearchListFormatsAndSkipsFill) {
	bytes list = cat({wire("a.example"), {0, 0}, wire("b.example")});
	char text[64];
	// Two names of 9 characters and one space give 19; the zero fill between them adds nothing.
	EXPECT_EQ(dnssl_format(nullptr, list.data(), list.size(), text, sizeof(text)), 19);
	EXPECT_STREQ(text, "a.example b.example");
	dns_name n{list.data(), 0, list.size()};
	// The first name takes 11 bytes and the two fill bytes are skipped with it, so the next name
	// starts at 13.
	EXPECT_EQ(dns_skip_search(&n), 13);
	bytes bad = {3, 'a'};
	EXPECT_LT(dnssl_format(nullptr, bad.data(), bad.size(), text, sizeof(text)), 0);
}

// ---- resolution over the test NIC -----------------------------------------------------

struct resolv_sink {
	refcount refcnt{};
	object_interface intf{};
	bool answered = false;
	sockaddr_in answer{};
	// The value 1 stands for "not closed yet"; the polling loops below run while it is still
	// there.
	int closed_rc = 1;

	static void done(resolv_sink* s, sockaddr* sa) {
		s->answered = true;
		memcpy(&s->answer, sa, sizeof(s->answer));
	}
	static void close(resolv_sink* s, int rc) {
		s->closed_rc = rc;
		interface_shutdown(&s->intf, rc);
	}
	resolv_sink();
	// Shut down before the memory goes, so that nothing still plugged in can call back into a dead
	// sink.
	~resolv_sink() { interface_shutdown(&intf, 0); }
};
constexpr interface_operation resolv_sink_ops[] = {
	INTF_OP(resolv_done, resolv_sink, resolv_sink::done),
	INTF_OP(interface_close, resolv_sink, resolv_sink::close),
};
constexpr interface_descriptor resolv_sink_desc = INTF_DESC(resolv_sink, intf, resolv_sink_ops);
resolv_sink::resolv_sink() {
	// The sink lives on the stack or inside the fixture, so dropping the last reference must not
	// free it.
	ref_init(&refcnt, ref_no_free);
	intf_init(&intf, &resolv_sink_desc, &refcnt);
}

// Both servers are in the device's own /24, so queries go to them directly and no gateway is
// needed.
const in_addr me = ip(10, 0, 0, 1);
const in_addr server1 = ip(10, 0, 0, 53), server2 = ip(10, 0, 0, 54);

struct query {
	in_addr server;
	uint16_t sport;
	bytes msg; // the whole DNS message
	std::string name;
	uint16_t type;
};

struct DnsTest : ip_fixture {
	test_nic* nic = nullptr;
	// Index of the first sent frame that queries() has not looked at, so that a query is returned
	// only once.
	size_t seen = 0;
	resolv_sink sink;

	void SetUp() override {
		virtual_clock_set(5000);
		nic = configured(mac_a, me, ip(255, 255, 255, 0));
	}
	void TearDown() override {
		// The sink is closed while the device still exists. The settings are then cleared and
		// applied, so this test's servers and domain do not stay behind.
		interface_shutdown(&sink.intf, 0);
		generic_settings_clear(netdev_settings(nic->netdev));
		settings_apply_all();
		ip_fixture::TearDown();
	}
	void servers(std::initializer_list<in_addr> list) {
		std::vector<in_addr> v(list);
		ASSERT_EQ(settings_store(netdev_settings(nic->netdev), &dns_setting, v.data(), v.size() * 4), 0);
	}
	void steps() {
		// A query waits until the server's link address is known. Each round runs some steps and
		// then supplies both addresses, which releases what the steps have queued.
		for (unsigned i = 0; i < 4; i++) {
			run_steps(8);
			for (in_addr s : {server1, server2})
				neighbour_update(nic->netdev, &ipv4_protocol, &s, mac_peer);
		}
	}
	std::vector<query> queries() {
		std::vector<query> r;
		for (; seen < nic->sent.size(); seen++) {
			const bytes& f = nic->sent[seen];
			// Offsets assume a 20-byte IP header: 14 + 20 + 8 = 42 bytes come before the DNS
			// message. Byte 12 is 8 for ARP as well as IPv4, so the protocol byte and destination
			// port 53 do the real sorting.
			if (f.size() < 42 || f[12] != 8 || f[23] != 17 || rd16(&f[36]) != 53)
				continue;
			query q;
			memcpy(&q.server, &f[30], 4);
			q.sport = rd16(&f[34]);
			q.msg = bytes(f.begin() + 42, f.end());
			dns_name n{q.msg.data(), 12, q.msg.size()};
			char text[256];
			EXPECT_GE(dns_decode(&n, text, sizeof(text)), 0);
			q.name = text;
			// The question type follows directly after the name, at the offset that dns_skip()
			// returns.
			int end = dns_skip(&n);
			q.type = rd16(&q.msg[size_t(end)]);
			r.push_back(q);
		}
		return r;
	}
	static uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
	// A response to q with the given answer records.
	void answer(const query& q, const bytes& records, unsigned ancount, in_addr from = {0}) {
		// The reply reuses the query's ID and question. Setting the top bit of byte 2 makes it a
		// response, bytes 6 and 7 hold the answer count, and the records follow the question.
		bytes msg = q.msg;
		msg[2] |= 0x80;
		msg[6] = 0;
		msg[7] = uint8_t(ancount);
		msg.insert(msg.end(), records.begin(), records.end());
		test_nic_inject(nic, udp_frame(mac_a, from.s_addr ? from : q.server, me, 53, q.sport, msg));
		steps();
	}
	static bytes rr(const bytes& name, uint16_t type, const bytes& rdata) {
		// After the name come type, class 1, a lifetime of 60, the data length and the data.
		return cat({name, be16(type), be16(1), {0, 0, 0, 60}, be16(uint16_t(rdata.size())), rdata});
	}
};

TEST_F(DnsTest, NumericNamesNeedNoTraffic) {
	servers({server1});
	ASSERT_EQ(resolv(&sink.intf, "10.0.0.9", nullptr), 0);
	EXPECT_FALSE(sink.answered); // answered from a process, never inside the call
	steps();
	EXPECT_TRUE(sink.answered);
	EXPECT_EQ(sink.answer.sin_addr.s_addr, ip(10, 0, 0, 9).s_addr);
	EXPECT_EQ(sink.closed_rc, 0);
	EXPECT_TRUE(queries().empty());
}

TEST_F(DnsTest, NoServersFailsWithNoNameserver) {
	ASSERT_EQ(resolv(&sink.intf, "boot.example", nullptr), 0);
	steps();
	// resolv() itself returned 0; the missing server is reported later, through the close code.
	EXPECT_EQ(sink.closed_rc, DNS_ENXIO_NO_NAMESERVER);
	EXPECT_TRUE(queries().empty());
}

TEST_F(DnsTest, BadNumericFallsThroughToDnsAndCnameWithAddressResolvesAtOnce) {
	servers({server1});
	// The template supplies the port, which must come back in the answer next to the resolved
	// address.
	sockaddr_in tmpl{};
	tmpl.sin_port = htons(69);
	ASSERT_EQ(resolv(&sink.intf, "10.0.0.300", reinterpret_cast<sockaddr*>(&tmpl)), 0);
	steps();
	auto q = queries();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0].name, "10.0.0.300");
	EXPECT_EQ(q[0].type, DNS_TYPE_A); // no IPv6 layer: A only
	EXPECT_EQ(q[0].msg[2], 0x01);     // recursion desired
	// CNAME to a name compressed against the question, then that name's address.
	bytes canon = cat({{5, 'r', 'e', 'a', 'l', '1'}, {0xc0, 12}});
	// Offset 12 is the question's name, so "real1" plus the pointer expands to real1.10.0.0.300.
	// The second record spells that name out, and the resolver has to match the two forms to
	// finish without another query.
	bytes recs =
		cat({rr({0xc0, 12}, DNS_TYPE_CNAME, canon), rr(wire("real1.10.0.0.300"), DNS_TYPE_A, {10, 0, 0, 7})});
	answer(q[0], recs, 2);
	EXPECT_TRUE(sink.answered);
	EXPECT_EQ(sink.answer.sin_addr.s_addr, ip(10, 0, 0, 7).s_addr);
	EXPECT_EQ(sink.answer.sin_port, htons(69));
	EXPECT_EQ(sink.closed_rc, 0);
}

TEST_F(DnsTest, SearchSuffixThenPlainNameThenNoRecord) {
	servers({server1});
	const char* domain = "example.com";
	ASSERT_EQ(settings_store(netdev_settings(nic->netdev), &domain_setting, domain, strlen(domain)), 0);
	ASSERT_EQ(resolv(&sink.intf, "boot", nullptr), 0);
	steps();
	std::vector<std::pair<std::string, uint16_t>> asked;
	// Each empty answer moves the resolver on to its next question. The limit of 8 stops the test
	// if it keeps asking.
	for (unsigned i = 0; i < 8 && sink.closed_rc == 1; i++) {
		auto q = queries();
		ASSERT_EQ(q.size(), 1u);
		asked.push_back({q[0].name, q[0].type});
		answer(q[0], {}, 0);
	}
	std::vector<std::pair<std::string, uint16_t>> expect = {{"boot.example.com", DNS_TYPE_A},
								{"boot.example.com", DNS_TYPE_CNAME},
								{"boot", DNS_TYPE_A},
								{"boot", DNS_TYPE_CNAME}};
	EXPECT_EQ(asked, expect);
	EXPECT_EQ(sink.closed_rc, DNS_ENXIO_NO_RECORD);
}

TEST_F(DnsTest, DottedNameIgnoresTheSearchList) {
	servers({server1});
	// The search list is stored in wire format, unlike the plain text of the domain setting.
	bytes list = wire("example.com");
	ASSERT_EQ(settings_store(netdev_settings(nic->netdev), &dnssl_setting, list.data(), list.size()), 0);
	ASSERT_EQ(resolv(&sink.intf, "boot.srv", nullptr), 0);
	steps();
	auto q = queries();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0].name, "boot.srv");
}

TEST_F(DnsTest, CnameWithoutAddressAsksForTheCanonicalNameThenGivesUp) {
	servers({server1});
	ASSERT_EQ(resolv(&sink.intf, "www.example", nullptr), 0);
	steps();
	auto q = queries();
	ASSERT_EQ(q.size(), 1u);
	answer(q[0], rr({0xc0, 12}, DNS_TYPE_CNAME, wire("host.example")), 1);
	q = queries();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0].name, "host.example");
	// The follow-up goes straight to a CNAME question, so one empty answer is enough to end the
	// lookup.
	EXPECT_EQ(q[0].type, DNS_TYPE_CNAME);
	answer(q[0], {}, 0);
	EXPECT_EQ(sink.closed_rc, DNS_ENXIO_NO_RECORD);
}

TEST_F(DnsTest, ResponsesFromElsewhereOrMalformedAreDropped) {
	servers({server1});
	ASSERT_EQ(resolv(&sink.intf, "x.example", nullptr), 0);
	steps();
	auto q = queries();
	ASSERT_EQ(q.size(), 1u);
	bytes a = rr({0xc0, 12}, DNS_TYPE_A, {1, 2, 3, 4});
	answer(q[0], a, 1, ip(10, 0, 0, 99));
	EXPECT_FALSE(sink.answered);
	// Records that run past the message, and a name pointing at itself.
	answer(q[0], bytes(a.begin(), a.end() - 2), 1);
	// The record starts where the query's bytes end, 12 + 11 + 4 = 27, so a pointer to that offset
	// refers to itself.
	answer(q[0], rr({0xc0, uint8_t(q[0].msg.size())}, DNS_TYPE_A, {1, 2, 3, 4}), 1);
	EXPECT_FALSE(sink.answered);
	// Bad replies leave the lookup open, which lets the correct reply to the same query succeed
	// next.
	EXPECT_EQ(sink.closed_rc, 1);
	answer(q[0], a, 1);
	EXPECT_TRUE(sink.answered);
	EXPECT_EQ(sink.answer.sin_addr.s_addr, ip(1, 2, 3, 4).s_addr);
}

TEST_F(DnsTest, RetriesAlternateServersUntilTimeout) {
	servers({server1, server2});
	ASSERT_EQ(resolv(&sink.intf, "gone.example", nullptr), 0);
	std::vector<in_addr> to;
	std::vector<uint16_t> ids;
	// The clock moves 32 ticks a round, so the loop allows 64000 ticks for the resolver to give up
	// by itself.
	for (unsigned i = 0; i < 2000 && sink.closed_rc == 1; i++) {
		steps();
		for (auto& q : queries()) {
			to.push_back(q.server);
			ids.push_back(uint16_t(q.msg[0] << 8 | q.msg[1]));
		}
		virtual_clock_advance(32);
	}
	EXPECT_EQ(sink.closed_rc, DNS_ETIMEDOUT);
	ASSERT_GE(to.size(), 4u);
	// With two servers, alternating means that no two neighbouring queries have the same
	// destination.
	for (size_t i = 1; i < to.size(); i++)
		EXPECT_NE(to[i].s_addr, to[i - 1].s_addr);
	EXPECT_NE(ids[0], 0);
}

TEST_F(DnsTest, ProgressShowsTheFullName) {
	servers({server1});
	const char* domain = "example.com";
	ASSERT_EQ(settings_store(netdev_settings(nic->netdev), &domain_setting, domain, strlen(domain)), 0);
	ASSERT_EQ(resolv(&sink.intf, "boot", nullptr), 0);
	steps();
	// The numeric resolver has failed; DNS is the child now.
	job_progress_record progress{};
	EXPECT_EQ(job_progress(&sink.intf, &progress), 0);
	EXPECT_STREQ(progress.message, "boot.example.com");
}

TEST(UdpUri, NeedsAHost) {
	resolv_sink sink;
	// The URI has no host part, so opening fails at once with an error instead of starting a
	// lookup.
	EXPECT_EQ(xfer_open_uri_string(&sink.intf, "udp:nohost"), RESOLV_EINVAL_URI);
}

} // namespace
} // namespace tarn::net_test
