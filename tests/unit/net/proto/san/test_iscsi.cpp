/*
 * Plays an iSCSI target by hand against a real initiator session whose TCP connection is a fake
 * socket. A test opens a root path through the requester's block interface, takes the session's
 * PDUs out of the socket's sent bytes, and feeds back replies built from their task tags. Nothing
 * moves until the scheduler is stepped, so the helpers that read or feed the socket also step it.
 * Login has to be answered stage by stage, then the unit test, before a command is accepted. The
 * last test hands the target's part to a scheduler process, because the SAN device calls return
 * only once their command has ended.
 */
#include <gtest/gtest.h>
#include <map>
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/uri.h"
#include "crypto/chap.h"
#include "crypto/md5.h"
#include "net/proto/san/sanboot.h"
#include "net/resolv.h"
#include "tests/unit/net/proto/san/iscsi_test.h"
#include "tests/unit/net/proto/san/scsi_test.h"

namespace tarn {

RESOLVER("00") iscsi_test::target_resolver = {"TEST", iscsi_test::target_resolv};
SOCKET_OPENER("00") iscsi_test::target_opener = {SOCK_STREAM, iscsi_test::target_open};

namespace {

using namespace iscsi_test;
using scsi_test::requester;

// One PDU as the session sent it: the 48-byte header, and the data segment without its padding.
struct sent_pdu {
	bytes bhs;
	bytes data;
	// The low six bits are the opcode. The immediate bit, 0x40, is masked off, so a first byte of
	// 0x43 gives 0x03.
	uint8_t opcode() const { return bhs[0] & 0x3f; }
	uint32_t itt() const { return get32(&bhs[16]); }
	uint32_t field(size_t at) const { return get32(&bhs[at]); }
	// Splits login text into its pairs: "A=1\0B\0" gives A -> "1" and B -> "". Each pair has to
	// end in a NUL, since the string constructor reads up to one. A repeated key keeps its last
	// value.
	std::map<std::string, std::string> keys() const {
		std::map<std::string, std::string> k;
		size_t i = 0;
		while (i < data.size()) {
			std::string s(reinterpret_cast<const char*>(&data[i]));
			i += s.size() + 1;
			// Extra NULs are skipped. The index has already moved on, so the loop still advances.
			if (s.empty())
				continue;
			size_t eq = s.find('=');
			k[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
		}
		return k;
	}
};

std::string hex(const uint8_t* p, size_t n) {
	static const char digits[] = "0123456789abcdef";
	std::string s = "0x";
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

// Reverses hex(): starts after the "0x" and takes two digits a byte, so "0x2a" gives one byte,
// 0x2a. An empty string gives no bytes, so a missing key shows up in the caller's size check
// rather than here.
bytes unhex(const std::string& text) {
	bytes b;
	for (size_t i = 2; i + 1 < text.size(); i += 2)
		b.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
	return b;
}

// MD5 over identifier, secret and challenge.
std::string chap_md5(uint8_t id, const std::string& secret, const bytes& challenge) {
	// Works out the response independently of the session's answer, feeding the three parts in the
	// order CHAP hashes them; another order would give another digest.
	chap_response chap{};
	EXPECT_EQ(chap_init(&chap, &md5_algorithm), 0);
	chap_update(&chap, &id, 1);
	chap_update(&chap, secret.data(), secret.size());
	chap_update(&chap, challenge.data(), challenge.size());
	chap_respond(&chap);
	std::string r = hex(chap.response, size_t(chap.response_len));
	chap_finish(&chap);
	return r;
}

const setting* const credential_settings[] = {&username_setting, &password_setting, &reverse_username_setting,
					      &reverse_password_setting, &initiator_iqn_setting};

// The value is stored without its terminating NUL. A failed assertion returns from this helper
// only, and the calling test runs on.
void store(const setting& s, const char* value) { ASSERT_EQ(settings_store(nullptr, &s, value, strlen(value)), 0); }

// Byte 2 holds the sense key, 2, which the tests expect to get back as scsi_eio(2).
const bytes not_ready_sense = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01};

// Holds both ends of a session: the socket below it and the block consumer above it. TearDown
// closes whatever the test left open and compares the heap with its level at the start.
struct Iscsi : testing::Test {
	fake_socket sock;
	requester req;
	size_t heap_used = 0;

	void SetUp() override {
		// Measured before the first setting is stored, so TearDown has to delete the settings
		// before it compares.
		heap_used = heap_statistics.used_bytes;
		current_socket = &sock;
		store(initiator_iqn_setting, "iqn.2026-12.test.tarn:init");
	}
	void TearDown() override {
		// The session is closed and stepped while the socket is still current, so that its
		// processes can finish and release their memory before the heap is compared.
		interface_shutdown(&req.block, 0);
		steps();
		current_socket = nullptr;
		for (const setting* s : credential_settings)
			delete_setting(nullptr, s);
		EXPECT_EQ(heap_check(), 0);
		EXPECT_EQ(heap_statistics.used_bytes, heap_used); // every session freed
	}
	static void steps(unsigned n = 6) {
		for (unsigned i = 0; i < n; i++)
			scheduler_step();
	}
	// Opens a session and lets its connection come up.
	int open(const char* uri = "iscsi:10.0.0.2::::iqn.2026-12.test.tarn:disk") {
		// The return code covers what is known at once, such as a bad root path. A login that
		// fails later is reported through req.block_rc.
		int rc = xfer_open_uri_string(&req.block, uri);
		steps();
		return rc;
	}
	// The PDUs sent since the last call.
	std::vector<sent_pdu> out() {
		// Lets the session send what it has ready before the bytes are cut up.
		steps();
		std::vector<sent_pdu> r;
		// read_pos marks how much of the sent stream has been consumed. It moves by whole PDUs, so
		// it stands at the start of a header and does not pass the end of the stream.
		while (sock.sent.size() - sock.read_pos >= 48) {
			sent_pdu p;
			p.bhs.assign(sock.sent.begin() + long(sock.read_pos),
				     sock.sent.begin() + long(sock.read_pos) + 48);
			// The data length is a 24-bit big-endian number in header bytes 5 to 7. It leaves out
			// the padding: 5 bytes of data occupy 8 on the wire, and 8 occupy 8.
			size_t len = size_t(p.bhs[5]) << 16 | size_t(p.bhs[6]) << 8 | p.bhs[7];
			size_t padded = (len + 3) & ~size_t(3);
			// A PDU whose data has not all been sent stays unread, and a later call returns it
			// whole.
			if (sock.sent.size() - sock.read_pos < 48 + padded)
				break;
			auto data = sock.sent.begin() + long(sock.read_pos) + 48;
			p.data.assign(data, data + long(len));
			sock.read_pos += 48 + padded;
			r.push_back(p);
		}
		return r;
	}
	sent_pdu one() {
		auto o = out();
		EXPECT_EQ(o.size(), 1u);
		return o.empty() ? sent_pdu{bytes(48, 0xff), {}} : o[0];
	}
	void rx(const bytes& b) {
		sock.rx(b);
		steps();
	}
	// Answers the SCSI device's TEST UNIT READY so that it becomes ready.
	void answer_unit_test() {
		// Sending the unit test is the session's first act after login. Byte 32 starts the SCSI
		// command block, where TEST UNIT READY has code 0x00.
		sent_pdu tur = one();
		ASSERT_EQ(tur.opcode(), 0x01);
		EXPECT_EQ(tur.bhs[32], 0x00);
		rx(scsi_response_pdu(tur.itt(), 0));
		// The count must be exactly 1, so a test that logs in repeatedly has to reset
		// window_changes first.
		ASSERT_EQ(req.window_changes, 1u);
	}
	// The two login stages without authentication, then the unit test.
	void log_in() {
		ASSERT_EQ(open(), 0);
		sent_pdu first = one();
		ASSERT_EQ(first.opcode(), 0x03);
		// In the login flags 0x80 asks to move on, bits 2 and 3 hold the current stage and bits 0
		// and 1 the next. So 0x81 goes from security (0) to operational (1), and 0x87 from
		// operational to full feature (3).
		rx(login_response(0x81, {}));
		sent_pdu second = one();
		ASSERT_EQ(second.bhs[1], 0x87);
		rx(login_response(0x87, {}));
		answer_unit_test();
	}
};

TEST_F(Iscsi, RootPathsGiveServerPortLunAndTarget) {
	// Empty fields take defaults: port 3260 and LUN 0. Everything after the LUN's separator is the
	// target name, so "iqn.2026-12.test:disk:one" keeps its own colon, and square brackets keep
	// those of an IPv6 address from splitting it.
	struct {
		const char* uri;
		const char* server;
		uint16_t port;
		// The LUN is laid out as four 16-bit levels: "4-1" becomes 00 04 00 01 and "1" becomes 00
		// 01, with the remaining bytes zero.
		uint8_t lun[8];
		const char* target;
	} cases[] = {
		{"iscsi:10.0.0.2::::iqn.2026-12.test:disk:one", "10.0.0.2", 3260, {}, "iqn.2026-12.test:disk:one"},
		{"iscsi:[fe80::1:2]:6:3261:4-1:iqn.x", "[fe80::1:2]", 3261, {0, 4, 0, 1}, "iqn.x"},
		{"iscsi:host::0:1:iqn.y", "host", 3260, {0, 1}, "iqn.y"},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.uri);
		ASSERT_EQ(open(c.uri), 0);
		iscsi_session* s = sock.session();
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(sock.name, c.server);
		EXPECT_EQ(sock.port, c.port);
		EXPECT_EQ(memcmp(s->lun, c.lun, 8), 0);
		EXPECT_STREQ(s->target_iqn, c.target);
		EXPECT_EQ(one().keys()["TargetName"], c.target);
		// Restarting the block interface closes the session but leaves the interface usable for
		// the next case. The steps after it let the session be freed.
		interface_restart(&req.block, 0);
		steps();
		EXPECT_EQ(sock.session(), nullptr);
	}
}

TEST_F(Iscsi, BadRootPathsAndCredentialsFailBeforeConnecting) {
	// The first row lacks one separator, and 99999 does not fit a 16-bit port. A LUN that is no
	// number gives the SCSI layer's own error. Credentials must come in pairs, and the reverse
	// pair needs the forward one as well; an empty target name is accepted at this point.
	struct {
		const char* uri;
		std::vector<std::pair<const setting*, const char*>> settings;
		int rc;
	} cases[] = {
		{"iscsi:10.0.0.2:::iqn.x", {}, ISCSI_EINVAL_ROOT_PATH},
		{"iscsi:10.0.0.2::::", {}, 0},
		{"iscsi://10.0.0.2/iqn.x", {}, ISCSI_EINVAL_NO_ROOT_PATH},
		{"iscsi:10.0.0.2:::zz:iqn.x", {}, SCSI_EINVAL},
		{"iscsi:10.0.0.2::99999::iqn.x", {}, ISCSI_EINVAL_ROOT_PATH},
		{"iscsi:10.0.0.2::::iqn.x", {{&username_setting, "u"}}, ISCSI_EINVAL_BAD_CREDENTIALS},
		{"iscsi:10.0.0.2::::iqn.x", {{&password_setting, "p"}}, ISCSI_EINVAL_BAD_CREDENTIALS},
		{"iscsi:10.0.0.2::::iqn.x",
		 {{&reverse_username_setting, "t"}, {&reverse_password_setting, "q"}},
		 ISCSI_EINVAL_BAD_CREDENTIALS},
		{"iscsi:10.0.0.2::::iqn.x",
		 {{&username_setting, "u"}, {&password_setting, "p"}, {&reverse_username_setting, "t"}},
		 ISCSI_EINVAL_BAD_CREDENTIALS},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.uri);
		// Settings outlive a case, so each one starts again from the initiator name alone.
		for (const setting* s : credential_settings)
			delete_setting(nullptr, s);
		store(initiator_iqn_setting, "iqn.2026-12.test.tarn:init");
		for (auto& [s, v] : c.settings)
			store(*s, v);
		unsigned opens = sock.opens;
		EXPECT_EQ(open(c.uri), c.rc);
		// A refused root path or credential set must not reach the socket; the one case that
		// returns 0 opens it once.
		EXPECT_EQ(sock.opens, opens + (c.rc == 0 ? 1 : 0));
		interface_restart(&req.block, 0);
		steps();
	}
}

TEST_F(Iscsi, DefaultInitiatorNameFromHostname) {
	delete_setting(nullptr, &initiator_iqn_setting);
	store(hostname_setting, "tarnbox");
	ASSERT_EQ(open(), 0);
	EXPECT_EQ(one().keys()["InitiatorName"], "iqn.2026-12.boot.tarn:tarnbox");
	// The host name is not among credential_settings, so TearDown would leave it behind and its
	// memory would fail the heap comparison.
	delete_setting(nullptr, &hostname_setting);
}

TEST_F(Iscsi, LoginWithoutAuthenticationReachesFullFeature) {
	ASSERT_EQ(open(), 0);
	sent_pdu first = one();
	// Opcode 0x03 with the immediate bit, 0x40.
	EXPECT_EQ(first.bhs[0], 0x43);
	EXPECT_EQ(first.bhs[1], 0x81);
	EXPECT_EQ(first.bhs[8], 0x40);
	auto keys = first.keys();
	EXPECT_EQ(keys["InitiatorName"], "iqn.2026-12.test.tarn:init");
	EXPECT_EQ(keys["SessionType"], "Normal");
	EXPECT_EQ(keys["AuthMethod"], "None");
	// Operational keys belong to the second stage, so the first request must not carry them.
	EXPECT_EQ(keys.count("MaxRecvDataSegmentLength"), 0u);
	// The window stays shut until the SCSI device is ready, which holds back block commands during
	// login.
	EXPECT_EQ(xfer_window(&req.block), 0u);

	// Header, then data, in chunks of every size: the receiver must put them together.
	bytes rsp = login_response(0x81, {"TargetPortalGroupTag=1"});
	// The next request has to follow these numbers: it expects status 41 + 1 = 42 and takes 9 as
	// its own command number.
	put32(rsp, 24, 41); // StatSN
	put32(rsp, 28, 9);  // ExpCmdSN
	// Pieces of five bytes do not line up with the 48-byte header: the tenth covers bytes 45 to
	// 49, three of header and two of data.
	for (size_t i = 0; i < rsp.size(); i += 5)
		sock.rx(bytes(rsp.begin() + long(i), rsp.begin() + long(std::min(i + 5, rsp.size()))));
	sent_pdu second = one();
	EXPECT_EQ(second.bhs[1], 0x87);
	EXPECT_EQ(second.field(24), 9u);  // CmdSN
	EXPECT_EQ(second.field(28), 42u); // ExpStatSN
	keys = second.keys();
	EXPECT_EQ(keys["MaxRecvDataSegmentLength"], "8192");
	EXPECT_EQ(keys["ErrorRecoveryLevel"], "0");
	EXPECT_EQ(keys.count("InitiatorName"), 0u);
	rx(login_response(0x87, {}));
	answer_unit_test();
	EXPECT_EQ(xfer_window(&req.block), 1u);
	// The tests use 1 to mean that no close has been reported; a session that ends puts its own
	// code here.
	EXPECT_EQ(req.block_rc, 1);
}

TEST_F(Iscsi, ReadThroughDataInAndWriteThroughR2t) {
	log_in();
	bytes buf(1024, 0xee);
	ASSERT_EQ(req.read(5, 2, buf.data(), buf.size()), 0);
	// One command at a time: the window is shut while the read is outstanding and opens again when
	// it completes.
	EXPECT_EQ(xfer_window(&req.block), 0u);
	sent_pdu cmd = one();
	EXPECT_EQ(cmd.opcode(), 0x01);
	// Final (0x80), read (0x40) and the simple task attribute (1). The write further down has 0x20
	// in place of 0x40, which gives 0xa1.
	EXPECT_EQ(cmd.bhs[1], 0xc1);
	EXPECT_EQ(cmd.field(20), 1024u);
	EXPECT_EQ(cmd.bhs[32], 0x28);
	EXPECT_EQ(cmd.bhs[9], 0x00);
	// The 600 + 424 bytes make up the 1024 asked for but split inside a block, so placing the data
	// has to follow the byte offset in the PDU.
	bytes first(600, 0x11), second(424, 0x22);
	rx(data_in_pdu(cmd.itt(), 0, first, false));
	// Still 1: data without status does not complete the command. The second Data-In carries the
	// status and does.
	EXPECT_EQ(req.data_rc, 1);
	rx(data_in_pdu(cmd.itt(), 600, second, true));
	EXPECT_EQ(req.data_rc, 0);
	EXPECT_EQ(bytes(buf.begin(), buf.begin() + 600), first);
	EXPECT_EQ(bytes(buf.begin() + 600, buf.end()), second);
	EXPECT_EQ(xfer_window(&req.block), 1u);

	bytes data(1500);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i * 7);
	// The target asks for the data in one burst or in several. Each burst's last
	// Data-Out, and only it, is final, also when it fills the largest PDU exactly.
	const std::vector<std::vector<uint32_t>> splits = {{1500}, {1024, 476}};
	for (auto& split : splits) {
		SCOPED_TRACE(split.size());
		ASSERT_EQ(req.write(9, 3, data.data(), data.size()), 0);
		cmd = one();
		EXPECT_EQ(cmd.bhs[1], 0xa1);
		EXPECT_EQ(cmd.bhs[32], 0x2a);
		bytes sent;
		uint32_t burst_offset = 0;
		for (uint32_t burst : split) {
			rx(r2t_pdu(cmd.itt(), 0x7777, burst_offset, burst));
			auto outs = out();
			// Rounds up to whole PDUs of 512 bytes: 1500 needs 3, 1024 needs 2 and 476 needs 1.
			size_t n = (burst + 511) / 512;
			ASSERT_EQ(outs.size(), n) << burst;
			for (size_t i = 0; i < n; i++) {
				EXPECT_EQ(outs[i].opcode(), 0x05);
				// For a burst of 1500 the sizes are 512, 512 and 476. The subtraction cannot go
				// below zero, because i stays under the rounded-up count.
				EXPECT_EQ(outs[i].data.size(), std::min<size_t>(512, burst - 512 * i));
				EXPECT_EQ(outs[i].bhs[1], i == n - 1 ? 0x80 : 0x00);
				// The tag from the R2T comes back in each Data-Out, which is how a target matches
				// data to its request.
				EXPECT_EQ(outs[i].field(20), 0x7777u);
				EXPECT_EQ(outs[i].field(36), i);                      // DataSN, afresh each burst
				EXPECT_EQ(outs[i].field(40), burst_offset + 512 * i); // buffer offset
				EXPECT_EQ(outs[i].itt(), cmd.itt());
				sent.insert(sent.end(), outs[i].data.begin(), outs[i].data.end());
			}
			burst_offset += burst;
		}
		EXPECT_EQ(sent, data);
		// Having sent all the data does not end a write; it waits for the target's SCSI Response.
		EXPECT_EQ(req.data_rc, 1);
		rx(scsi_response_pdu(cmd.itt(), 0));
		EXPECT_EQ(req.data_rc, 0);
	}
}

TEST_F(Iscsi, CheckConditionCarriesTheSenseKey) {
	log_in();
	bytes buf(512);
	ASSERT_EQ(req.read(0, 1, buf.data(), buf.size()), 0);
	sent_pdu cmd = one();
	rx(scsi_response_pdu(cmd.itt(), 0x02, not_ready_sense));
	EXPECT_EQ(req.data_rc, scsi_eio(2));
	// A sense length claiming more than arrived is read only as far as the data goes.
	ASSERT_EQ(req.read(0, 1, buf.data(), buf.size()), 0);
	cmd = one();
	bytes rsp = scsi_response_pdu(cmd.itt(), 0x02, not_ready_sense);
	// Byte 48 is the first after the header, the high half of the two-byte sense length. With 0x7f
	// there the claim is at least 0x7f00, or 32512 bytes, far more than the PDU holds.
	rsp[48] = 0x7f;
	rx(rsp);
	EXPECT_EQ(req.data_rc, scsi_eio(2));
	// A failed command ends by itself and leaves the session open.
	EXPECT_EQ(req.block_rc, 1);
}

// One CHAP login. The initiator's stored settings stay the same among the mutual cases; what
// varies is how the target answers them.
struct chap_case {
	const char* name;
	bool mutual;
	const char* target_name; // what the target calls itself; none: it sends no CHAP_N/CHAP_R
	// The secret the target computes with, which in one case differs from the one the initiator
	// has stored.
	const char* target_secret;
	// How many bytes of the 16-byte MD5 response the target sends.
	size_t response_len;
	int rc; // 0: the SCSI device becomes ready
};

TEST_F(Iscsi, ChapAndMutualChap) {
	const chap_case cases[] = {
		{"forward only", false, nullptr, nullptr, 16, 0},
		{"mutual", true, "tgt", "target-secret", 16, 0},
		{"wrong target secret", true, "tgt", "guess", 16, ISCSI_EACCES_BAD_TARGET_PASSWORD},
		{"wrong target name", true, "other", "target-secret", 16, ISCSI_EACCES_BAD_TARGET_USERNAME},
		{"short response", true, "tgt", "target-secret", 15, ISCSI_EPROTO_INVALID_CHAP_RESPONSE},
		{"target stays silent", true, nullptr, nullptr, 16, ISCSI_EPROTO_NO_REVERSE_AUTH},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		for (const setting* s : credential_settings)
			delete_setting(nullptr, s);
		store(initiator_iqn_setting, "iqn.2026-12.test.tarn:init");
		store(username_setting, "me");
		store(password_setting, "my-secret");
		if (c.mutual) {
			store(reverse_username_setting, "tgt");
			store(reverse_password_setting, "target-secret");
		}
		// Both carry over from the previous case: a failure code would look like a closed session,
		// and an old window change would break answer_unit_test().
		req.block_rc = 1;
		req.window_changes = 0;
		ASSERT_EQ(open(), 0);
		// With reverse credentials set the target has to prove itself, so going without
		// authentication is no longer offered.
		EXPECT_EQ(one().keys()["AuthMethod"], c.mutual ? "CHAP" : "CHAP,None");
		// Without 0x80 the login stays in the security stage, and the exchange continues there
		// over several requests.
		rx(login_response(0x01, {"AuthMethod=CHAP"}));
		// Algorithm 5 is MD5, the one chap_md5() computes.
		EXPECT_EQ(one().keys()["CHAP_A"], "5");
		bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
		rx(login_response(0x01,
				  {"CHAP_A=5", "CHAP_I=0x2a", "CHAP_C=" + hex(challenge.data(), challenge.size())}));
		auto keys = one().keys();
		EXPECT_EQ(keys["CHAP_N"], "me");
		EXPECT_EQ(keys["CHAP_R"], chap_md5(0x2a, "my-secret", challenge));
		EXPECT_EQ(keys.count("CHAP_C"), c.mutual ? 1u : 0u);
		std::vector<std::string> answer;
		// Answers the initiator's own challenge, using the identifier and bytes taken from its
		// last request. With no target name the answer stays empty.
		if (c.target_name) {
			bytes our_challenge = unhex(keys["CHAP_C"]);
			EXPECT_EQ(our_challenge.size(), 16u);
			std::string r = chap_md5(uint8_t(std::stoi(keys["CHAP_I"])), c.target_secret, our_challenge);
			// Two characters for "0x" and two a byte: 34 keeps the whole response, 32 leaves out
			// its last byte.
			answer = {std::string("CHAP_N=") + c.target_name,
				  "CHAP_R=" + r.substr(0, 2 + 2 * c.response_len)};
		}
		rx(login_response(0x81, answer));
		// A login that was refused has no second stage to answer, so this goes on only while no
		// close has been reported.
		if (req.block_rc == 1) {
			EXPECT_EQ(one().bhs[1], 0x87);
			rx(login_response(0x87, {}));
		}
		if (c.rc == 0) {
			answer_unit_test();
			EXPECT_EQ(req.block_rc, 1);
		} else {
			EXPECT_EQ(req.block_rc, c.rc);
		}
		interface_restart(&req.block, 0);
		steps();
	}
}

TEST_F(Iscsi, LoginFailuresAndRejections) {
	// Rows with a nonzero class fail on the login status: 2 blames the initiator, 3 the target,
	// and 5 is not a defined class. The others report success and fail on their flags or keys:
	// 0x82 names next stage 2, which does not exist, a challenge needs its identifier first, and 2
	// * 1025 digits make a value of 1025 bytes, which is too long.
	struct {
		uint8_t flags;
		std::vector<std::string> keys;
		uint8_t cls, detail;
		int rc;
	} cases[] = {
		{0x81, {}, 2, 1, ISCSI_EPERM_INITIATOR_AUTHENTICATION},
		{0x81, {}, 2, 2, ISCSI_EPERM_INITIATOR_AUTHORISATION},
		{0x81, {}, 2, 3, ISCSI_ENODEV},
		{0x81, {}, 2, 4, ISCSI_ENODEV},
		{0x81, {}, 2, 9, ISCSI_ENOTSUP_INITIATOR_STATUS},
		{0x81, {}, 3, 1, ISCSI_EIO_TARGET_UNAVAILABLE},
		{0x81, {}, 3, 2, ISCSI_EIO_TARGET_NO_RESOURCES},
		{0x81, {}, 3, 7, ISCSI_ENOTSUP_TARGET_STATUS},
		{0x81, {}, 5, 0, ISCSI_EINVAL_LOGIN_CLASS},
		{0x82, {}, 0, 0, ISCSI_EIO_NEXT_STAGE},
		{0x01, {"AuthMethod=CHAP", "CHAP_A=Reject"}, 0, 0, ISCSI_EPROTO_VALUE_REJECTED},
		{0x01, {"CHAP_A=7"}, 0, 0, ISCSI_EPROTO_INVALID_CHAP_ALGORITHM},
		{0x01, {"CHAP_I=1x"}, 0, 0, ISCSI_EPROTO_INVALID_CHAP_IDENTIFIER},
		{0x01, {"CHAP_I="}, 0, 0, ISCSI_EPROTO_INVALID_CHAP_IDENTIFIER},
		{0x01, {"CHAP_C=0x0102"}, 0, 0, ISCSI_EPROTO_INVALID_CHAP_IDENTIFIER},
		{0x01, {"CHAP_I=1", "CHAP_C=zz"}, 0, 0, ISCSI_EPROTO_INVALID_LARGE_BINARY},
		{0x01, {"CHAP_I=1", "CHAP_C=0x" + std::string(2 * 1025, 'a')}, 0, 0, ISCSI_EPROTO_INVALID_LARGE_BINARY},
		{0x01, {"NoEqualsSign"}, 0, 0, ISCSI_EPROTO_INVALID_KEY_VALUE_PAIR},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message()
			     << int(c.cls) << "/" << int(c.detail) << " " << (c.keys.empty() ? "" : c.keys.back()));
		req.block_rc = 1;
		ASSERT_EQ(open(), 0);
		one();
		rx(login_response(c.flags, c.keys, c.cls, c.detail));
		EXPECT_EQ(req.block_rc, c.rc);
		// The session has already gone by itself, before the restart below.
		EXPECT_EQ(sock.session(), nullptr);
		interface_restart(&req.block, 0);
		steps();
	}
}

TEST_F(Iscsi, RedirectionReconnectsToTheNewAddress) {
	// Without a port the default of 3260 applies. The ",1" is a portal group tag and not part of
	// the port, and a port may be written in hex: 0x0cbf is 3263.
	struct {
		const char* address;
		const char* server;
		uint16_t port;
	} cases[] = {
		{"10.0.0.9", "10.0.0.9", 3260},
		{"10.0.0.9:3262,1", "10.0.0.9", 3262},
		{"10.0.0.9:0x0cbf", "10.0.0.9", 3263},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.address);
		ASSERT_EQ(open(), 0);
		one();
		unsigned opens = sock.opens;
		// Status class 1 is a redirection, and the new address comes in the same response.
		rx(login_response(0x81, {std::string("TargetAddress=") + c.address}, 1, 1));
		EXPECT_EQ(sock.opens, opens + 1);
		EXPECT_EQ(sock.name, c.server);
		EXPECT_EQ(sock.port, c.port);
		sent_pdu again = one();
		// Login starts over on the new connection, from the first stage and with the names sent
		// again.
		EXPECT_EQ(again.bhs[1], 0x81);
		EXPECT_EQ(again.keys().count("InitiatorName"), 1u);
		// The block consumer sees nothing of the move.
		EXPECT_EQ(req.block_rc, 1);
		interface_restart(&req.block, 0);
		steps();
	}
}

TEST_F(Iscsi, MalformedPdusAreRefused) {
	struct {
		const char* name;
		bool write;
		int rc;
	} cases[] = {
		{"data-in past the buffer", false, ISCSI_EPROTO_MALFORMED_PDU},
		{"data-in at a huge offset", false, ISCSI_EPROTO_MALFORMED_PDU},
		{"r2t past the data", true, ISCSI_EPROTO_MALFORMED_PDU},
		{"r2t with no data-out", false, ISCSI_EPROTO_MALFORMED_PDU},
		{"unknown opcode", false, ISCSI_ENOTSUP_OPCODE},
		{"response byte set", false, ISCSI_EIO_RESPONSE},
		{"oversized response data", false, ISCSI_EPROTO_MALFORMED_PDU},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		// The switch below builds its PDU by index, so its labels have to keep the order of this
		// table.
		auto& c = cases[i];
		SCOPED_TRACE(c.name);
		req.block_rc = 1;
		req.window_changes = 0;
		log_in();
		bytes buf(1024, 0xee);
		ASSERT_EQ(c.write ? req.write(0, 2, buf.data(), buf.size()) : req.read(0, 2, buf.data(), buf.size()),
			  0);
		uint32_t itt = one().itt();
		bytes pdu;
		switch (i) {
		case 0:
			// Bytes 1000 to 1031 overrun the 1024-byte buffer by 8.
			pdu = data_in_pdu(itt, 1000, bytes(32, 0x55), true);
			break;
		case 1:
			// In 32 bits 0xfffffff0 + 32 wraps to 16, which would pass for a valid end. The bounds
			// check must not rely on that sum.
			pdu = data_in_pdu(itt, 0xfffffff0, bytes(32, 0x55), true);
			break;
		case 2:
			// 512 + 513 is 1025, one byte more than the write has.
			pdu = r2t_pdu(itt, 1, 512, 513);
			break;
		case 3:
			// The command is a read, so there is no data to ask for.
			pdu = r2t_pdu(itt, 1, 0, 16);
			break;
		case 4:
			pdu = iscsi_test::pdu(0x3a, 0x80, bytes(8, 0), [](bytes&) {});
			break;
		case 5:
			pdu = scsi_response_pdu(itt, 0, {}, 1);
			break;
		case 6:
			// More than the 8192 bytes the session declared as its largest receive segment at
			// login.
			pdu = scsi_response_pdu(itt, 0, bytes(9000, 0));
			break;
		}
		rx(pdu);
		EXPECT_EQ(req.block_rc, c.rc);
		// A protocol violation ends the session, so the outstanding command and the block
		// interface both get the code.
		EXPECT_EQ(req.data_rc, c.rc);
		// Nothing was stored, not even the part of a Data-In that would have fitted.
		EXPECT_EQ(bytes(buf.begin(), buf.end()), bytes(1024, 0xee));
		EXPECT_EQ(out().size(), 0u); // nothing sent from outside the buffer
		interface_restart(&req.block, 0);
		steps();
	}
}

TEST_F(Iscsi, ResponseCuttingAWriteShortStopsItsDataOut) {
	log_in();
	bytes data(1500, 0x5a);
	ASSERT_EQ(req.write(0, 3, data.data(), data.size()), 0);
	uint32_t itt = one().itt();
	sock.window = 0; // the first Data-Out waits for the socket
	bytes both = r2t_pdu(itt, 1, 0, 1500);
	bytes rsp = scsi_response_pdu(itt, 0);
	// R2T and response arrive as one piece of the stream, so the command ends before a Data-Out
	// has had room to leave.
	both.insert(both.end(), rsp.begin(), rsp.end());
	rx(both);
	EXPECT_EQ(req.data_rc, 0);
	// The Data-Out not yet begun is dropped, not sent from the ended command's buffer.
	sock.window = 65536;
	// Changing the field in the fake socket tells nobody; this call makes the session look at the
	// window again.
	xfer_window_changed(&sock.xfer);
	EXPECT_EQ(out().size(), 0u);
	EXPECT_EQ(xfer_window(&req.block), 1u);
	// A login answer once logged in is a violation, not a new negotiation.
	rx(login_response(0x81, {}));
	EXPECT_EQ(req.block_rc, ISCSI_EPROTO_MALFORMED_PDU);
}

TEST_F(Iscsi, PdusWithNothingOutstandingAreDropped) {
	log_in();
	rx(data_in_pdu(0x1234, 0, bytes(64, 0x55), true));
	rx(scsi_response_pdu(0x1234, 0));
	// A target tag of 0xffffffff marks a ping that wants no answer. Its 12 bytes of data still
	// have to be consumed to reach the next header.
	rx(iscsi_test::pdu(0x20, 0x80, bytes(12, 1), [](bytes& b) { put32(b, 20, 0xffffffff); })); // NOP-In
	EXPECT_EQ(req.block_rc, 1);
	EXPECT_EQ(xfer_window(&req.block), 1u);
	bytes buf(512, 0);
	// A normal read afterwards shows that the dropped PDUs left the receiver at a PDU boundary and
	// the session usable.
	ASSERT_EQ(req.read(0, 1, buf.data(), buf.size()), 0);
	rx(data_in_pdu(one().itt(), 0, bytes(512, 0x66), true));
	EXPECT_EQ(req.data_rc, 0);
	EXPECT_EQ(buf, bytes(512, 0x66));
}

TEST_F(Iscsi, SocketCloseEndsTheSession) {
	log_in();
	bytes buf(512);
	ASSERT_EQ(req.read(0, 1, buf.data(), buf.size()), 0);
	// The peer closes without an error code, yet an outstanding command has not been carried out,
	// so both interfaces must see a failure and not 0.
	interface_shutdown(&sock.xfer, 0);
	EXPECT_EQ(req.data_rc, ISCSI_ECONNRESET);
	EXPECT_EQ(req.block_rc, ISCSI_ECONNRESET);
}

TEST_F(Iscsi, TargetPingsAreAnsweredBetweenPdus) {
	log_in();
	rx(nop_in_pdu(0xffffffff));
	EXPECT_EQ(out().size(), 0u); // a ping that wants no answer gets none

	const bytes lun = {0, 4, 0, 1, 0, 0, 0, 0};
	rx(nop_in_pdu(0x0badf00d, lun, 77, 12));
	sent_pdu nop = one();
	EXPECT_EQ(nop.bhs[0], 0x40); // NOP-Out, immediate
	EXPECT_EQ(nop.bhs[1], 0x80);
	// The answer carries the reserved task tag, so the target does not reply to it in turn.
	EXPECT_EQ(nop.itt(), 0xffffffffu);
	// The target's tag and LUN come back unchanged, which lets it match the answer to its ping.
	EXPECT_EQ(nop.field(20), 0x0badf00du);
	EXPECT_EQ(bytes(nop.bhs.begin() + 8, nop.bhs.begin() + 16), lun);
	EXPECT_EQ(nop.field(24), 12u); // CmdSN, not used up
	EXPECT_EQ(nop.field(28), 77u); // the ping's StatSN is the next one, not yet used
	EXPECT_TRUE(nop.data.empty());

	// With no room on the socket the answer waits; commands are not held up by it, and
	// the answer goes out whole before the next command's header.
	sock.window = 0;
	rx(nop_in_pdu(0x1111, lun, 77, 12));
	EXPECT_EQ(out().size(), 0u);
	bytes buf(512);
	ASSERT_EQ(req.read(0, 1, buf.data(), buf.size()), 0);
	sock.window = 65536;
	xfer_window_changed(&sock.xfer);
	auto o = out();
	// Were the answer mixed into another PDU, out() would cut the stream at the wrong places and
	// this count or the opcodes would be off.
	ASSERT_EQ(o.size(), 2u);
	EXPECT_EQ(o[0].opcode(), 0x00);
	EXPECT_EQ(o[0].field(20), 0x1111u);
	EXPECT_EQ(o[1].opcode(), 0x01);
	// Still 77: the ping did not use up a status number.
	EXPECT_EQ(o[1].field(28), 77u);
	rx(data_in_pdu(o[1].itt(), 0, bytes(512, 0x66), true));
	EXPECT_EQ(req.data_rc, 0);

	// A ping that arrives while a Data-Out's header is out and its data waits is answered
	// after that data, never between the two.
	bytes data(100, 0x5a);
	ASSERT_EQ(req.write(0, 1, data.data(), data.size()), 0);
	uint32_t itt = one().itt();
	// Shuts the window after one delivery, so the Data-Out's header leaves and its 100 bytes wait.
	sock.window_closes_after = 1;
	rx(r2t_pdu(itt, 7, 0, 100));
	rx(nop_in_pdu(0x2222, lun, 78, 13));
	sock.window = 65536;
	xfer_window_changed(&sock.xfer);
	o = out();
	ASSERT_EQ(o.size(), 2u);
	EXPECT_EQ(o[0].opcode(), 0x05);
	EXPECT_EQ(o[0].data, data);
	EXPECT_EQ(o[1].opcode(), 0x00);
	EXPECT_EQ(o[1].field(20), 0x2222u);
	rx(scsi_response_pdu(itt, 0));
	EXPECT_EQ(req.data_rc, 0);
	EXPECT_EQ(req.block_rc, 1);
}

// A target that answers every PDU the session sends, from a disk in memory; the first
// `short_reads` READ (10) commands deliver `residual` bytes less and say so.
struct scripted_target {
	process proc{};
	fake_socket* sock;
	bytes disk;
	bool counting = false; // READs are counted (and cut short) from here on
	// READs seen since counting began; the test sets it back to 0 for each case.
	unsigned reads = 0;
	unsigned short_reads = 0;
	uint32_t residual = 0;
	bool status_in_data = false; // status in the last Data-In instead of a SCSI Response

	// Runs as a process, so it gets its turn while a SAN device call is waiting inside the
	// scheduler. It handles all complete PDUs at hand and leaves a partial one for the next run.
	static void step(scripted_target* t) {
		fake_socket* s = t->sock;
		while (s->sent.size() - s->read_pos >= 48) {
			bytes bhs(s->sent.begin() + long(s->read_pos), s->sent.begin() + long(s->read_pos) + 48);
			size_t len = size_t(bhs[5]) << 16 | size_t(bhs[6]) << 8 | bhs[7];
			size_t padded = (len + 3) & ~size_t(3);
			if (s->sent.size() - s->read_pos < 48 + padded)
				return;
			// Moved on before answering, since the reply may set the session sending again and add
			// to the same stream.
			s->read_pos += 48 + padded;
			t->answer(bhs);
		}
	}
	// Replies by opcode and then by SCSI command. PDUs other than login requests and SCSI commands
	// get no reply.
	void answer(const bytes& bhs) {
		uint32_t itt = get32(&bhs[16]);
		if ((bhs[0] & 0x3f) == 0x03) {
			sock->rx(login_response(bhs[1], {})); // to the stage asked for
			return;
		}
		if ((bhs[0] & 0x3f) != 0x01)
			return;
		const uint8_t* cdb = &bhs[32];
		if (cdb[0] == 0x25) {
			bytes cap(8, 0);
			// READ CAPACITY (10) returns the number of the last block, not the count: 127 for 128
			// blocks.
			put32(cap, 0, uint32_t(disk.size() / 512 - 1));
			put32(cap, 4, 512);
			sock->rx(data_in_pdu(itt, 0, cap, true));
		} else if (cdb[0] == 0x28) {
			// The command block gives the start in bytes 2 to 5 and the number of blocks in bytes
			// 7 and 8.
			size_t lba = get32(&cdb[2]), len = size_t(cdb[7] << 8 | cdb[8]) * 512;
			// The increment sits behind counting, so reads made while the device registers use up
			// none of the short ones.
			bool cut = counting && reads++ < short_reads;
			uint32_t missing = cut ? residual : 0;
			bytes data(disk.begin() + long(lba * 512), disk.begin() + long(lba * 512 + len - missing));
			// The underflow bit, set with the byte count at offset 44. It is set for a residual of
			// 0 too, which the first case relies on.
			uint8_t underflow = cut ? 0x02 : 0x00;
			if (status_in_data) {
				bytes pdu = data_in_pdu(itt, 0, data, true);
				pdu[1] |= underflow;
				put32(pdu, 44, missing);
				sock->rx(pdu);
			} else {
				// No status here, so the command stays open until the SCSI Response that follows
				// reports the shortfall.
				sock->rx(data_in_pdu(itt, 0, data, false));
				bytes rsp = scsi_response_pdu(itt, 0);
				rsp[1] |= underflow;
				put32(rsp, 44, missing);
				sock->rx(rsp);
			}
		} else {
			// Other commands, such as TEST UNIT READY, succeed without data.
			sock->rx(scsi_response_pdu(itt, 0));
		}
	}
};
const process_descriptor scripted_target_desc = PROC_DESC(scripted_target, proc, scripted_target::step);

TEST_F(Iscsi, ShortReadFailsAndTheSanDeviceRetriesIt) {
	scripted_target target;
	target.sock = &sock;
	target.disk.resize(128 * 512);
	// Adding the block number makes blocks differ from one another, so a read from the wrong place
	// is noticed.
	for (size_t i = 0; i < target.disk.size(); i++)
		target.disk[i] = uint8_t(i * 13 + i / 512);
	// The target has to be running before registration, which waits for login and capacity to be
	// answered.
	process_init(&target.proc, &scripted_target_desc, nullptr);
	uint8_t retries = 2;
	ASSERT_EQ(settings_store(nullptr, &san_retries_setting, &retries, 1), 0);
	uri* u = uri_parse("iscsi:10.0.0.2::::iqn.2026-12.test.tarn:disk");
	san_device* sandev = sandev_alloc(&u, 1, 0);
	uri_put(u);
	ASSERT_EQ(sandev_register(sandev, 0x80, SAN_NO_DESCRIBE), 0);
	EXPECT_EQ(sandev->capacity.blocks, 128u);

	// Two retries allow three attempts. A read that stays short uses them all and fails, even when
	// only 8 bytes are missing; an underflow flag with nothing missing is a success at the first
	// attempt.
	struct {
		const char* name;
		bool status_in_data;
		unsigned short_reads;
		uint32_t residual;
		int rc;
		unsigned reads;
	} cases[] = {
		{"underflow flag with a residual of 0", false, 1, 0, 0, 1},
		{"one short read, then a whole one", false, 1, 256, 0, 2},
		{"one short read with its status in the Data-In", true, 1, 256, 0, 2},
		{"every read short", false, 99, 256, SCSI_EIO_UNDERRUN, 3},
		{"every read short, status in the Data-In", true, 99, 8, SCSI_EIO_UNDERRUN, 3},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		target.counting = true;
		target.reads = 0;
		target.short_reads = c.short_reads;
		target.residual = c.residual;
		target.status_in_data = c.status_in_data;
		bytes buf(512, 0xee);
		EXPECT_EQ(sandev_read(sandev, 3, 1, buf.data()), c.rc);
		EXPECT_EQ(target.reads, c.reads);
		if (c.rc == 0) {
			EXPECT_EQ(buf, bytes(target.disk.begin() + 3 * 512, target.disk.begin() + 4 * 512));
		}
		// A short read fails the command and not the path, so the retries go over the same
		// session. The single socket open checked after the loop confirms it.
		EXPECT_EQ(sandev->active, &sandev->path[0]); // the session stays up
	}
	EXPECT_EQ(sock.opens, 1u);
	sandev_unregister(sandev);
	sandev_put(sandev);
	process_del(&target.proc);
	// Storing no value deletes the setting, which TearDown does not cover.
	ASSERT_EQ(settings_store(nullptr, &san_retries_setting, nullptr, 0), 0);
}

} // namespace
} // namespace tarn
