// The IBA7220 driver against its register-level model: two adapters wired back to back,
// each packet also in a capture that tshark decodes.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include "tests/platform/models/qib7220.h"
#include "tests/unit/drivers/infiniband/qib_test.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/sim_fabric.h"
#include "tests/platform/virtual_clock.h"
#include "tests/unit/net/infiniband/ib_test.h"
#include "core/malloc.h"
#include "drivers/infiniband/qib7220.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"

using namespace tarn;
using namespace tarn::test;
using bytes = std::vector<uint8_t>;

namespace {

// The two GUIDs differ only in their last byte, 0x0a against 0x0b, so a GUID read from the wrong
// adapter cannot pass for the right one.
constexpr uint8_t GUID_A[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x70, 0x22, 0x0a};
constexpr uint8_t GUID_B[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x70, 0x22, 0x0b};

// The model's stand-in for the microcontroller image: any 8 KiB the load must carry intact.
const uint8_t* test_image() {
	// Static, because iba7220_microcode still points at it after the return. The i >> 8 term tells
	// the 256-byte pages apart, as i * 7 alone repeats every 256 bytes: image[0] is 3 but
	// image[256] is 4, so a page loaded to the wrong place shows up.
	static uint8_t image[IBA7220_MICROCODE_LEN];
	for (size_t i = 0; i < sizeof(image); i++)
		image[i] = uint8_t(i * 7 + (i >> 8) + 3);
	return image;
}

using adapter = qib_adapter<qib7220_model>;

// Each test starts with two unprobed adapters whose wires lead to each other. A test probes them
// itself, or calls open_both and later close_both. TearDown then removes the drivers and checks
// that no IB device, heap block or unclaimed register access is left.
struct Qib7220 : testing::Test {
	std::unique_ptr<adapter> a, b;
	size_t heap_before = 0;
	void SetUp() override {
		virtual_clock_set(100000);
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
		// Both lists outlive the fixture, so completions collected by an earlier test must go
		// before this one counts its own.
		recvs.clear();
		sends.clear();
		iba7220_microcode = {.data = test_image(), .len = IBA7220_MICROCODE_LEN};
		// Taken before any probe and compared in TearDown after remove(), so everything from probe
		// to remove has to balance.
		heap_before = heap_statistics.used_bytes;
		a = std::make_unique<adapter>(PCI_BUSDEVFN(0, 0, 4, 0), 0xe0000000, GUID_A);
		b = std::make_unique<adapter>(PCI_BUSDEVFN(0, 0, 5, 0), 0xe0400000, GUID_B);
		// Back to back: what one sends the other receives, and the capture sees.
		a->model->wire = [this](unsigned, const bytes& p) { sim::record(p), b->model->receive(p); };
		// The lambdas capture the fixture, not a model, so they look up the adapter when a packet
		// is sent. The wire itself belongs to the model: a test that replaces an adapter has to
		// connect the new one again.
		b->model->wire = [this](unsigned, const bytes& p) { sim::record(p), a->model->receive(p); };
	}
	void TearDown() override {
		sim::stop_capture();
		sim::the_fabric().packets.clear();
		// Some tests have already called remove() by now, so a second call has to be harmless. The
		// adapter objects are destroyed only after the checks below.
		if (a)
			a->remove();
		if (b)
			b->remove();
		EXPECT_TRUE(list_empty(&ib_devices));
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "heap blocks left behind";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		a.reset();
		b.reset();
		iba7220_microcode = {.data = nullptr, .len = 0};
	}
	void probe_both() {
		ASSERT_EQ(a->probe(), 0);
		ASSERT_EQ(b->probe(), 0);
	}
	// Both ports open with LIDs 2 and 3, each with a UD queue pair on its own CQ.
	ib_completion_queue *cq_a = nullptr, *cq_b = nullptr;
	ib_queue_pair *qp_a = nullptr, *qp_b = nullptr;
	// Opening a port takes two contexts for its own queue pairs, so the ones made here land on
	// context 2 with QP number 4. The send test relies on both numbers. The default of four
	// receive WQEs is the fill level that later tests expect to find again after a poll.
	void open_both(unsigned recv_wqes = 4) {
		probe_both();
		for (adapter* x : {a.get(), b.get()})
			ASSERT_EQ(ib_open(x->ibdev), 0);
		a->ibdev->lid = 2;
		b->ibdev->lid = 3;
		ASSERT_EQ(ib_create_cq(a->ibdev, 8, &cq_ops, &cq_a), 0);
		ASSERT_EQ(ib_create_cq(b->ibdev, 8, &cq_ops, &cq_b), 0);
		ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 4, cq_a, recv_wqes, cq_a, &qp_ops, "a", &qp_a), 0);
		ASSERT_EQ(ib_create_qp(b->ibdev, IB_QPT_UD, 4, cq_b, recv_wqes, cq_b, &qp_ops, "b", &qp_b), 0);
		// Has to equal the qkey that to_b() puts into the address vector.
		qp_a->qkey = qp_b->qkey = 0x11111111;
		ib_refill_recv(a->ibdev, qp_a);
		ib_refill_recv(b->ibdev, qp_b);
	}
	// Takes things down in reverse: the queue pairs before the completion queues they report to,
	// and both before the port is closed.
	void close_both() {
		ib_destroy_qp(a->ibdev, qp_a);
		ib_destroy_qp(b->ibdev, qp_b);
		ib_destroy_cq(a->ibdev, cq_a);
		ib_destroy_cq(b->ibdev, cq_b);
		ib_close(a->ibdev);
		ib_close(b->ibdev);
	}
	// Needs open_both() first, since it reads qp_b. gid_present stays zero, so packets carry no
	// GRH unless the test adds one.
	ib_address_vector to_b() const {
		ib_address_vector av{};
		av.lid = 3;
		av.qpn = qp_b->qpn;
		av.qkey = 0x11111111;
		return av;
	}
};

// ---- probe -----------------------------------------------------------------------------------

TEST_F(Qib7220, probe_reads_the_guid_loads_the_image_and_runs_the_serdes_sequences) {
	// The key is built from element 0x08, channel 2 and unit 6, the place serdes_at(6, 2, 0x08)
	// reads below. The sequence sets the low nibble to 3 and must keep the high one, so 0xa5
	// becomes 0xa3, while the channels that were not preloaded read 0x03.
	a->model->serdes[0x10000 | 0x08 << 9 | 2 << 4 | 6] = 0xa5; // kept outside the mask
	ASSERT_EQ(a->probe(), 0);
	EXPECT_STREQ(a->dev->pci.dev.driver_name, "iba7220");
	EXPECT_EQ(bytes(a->ibdev->node_guid, a->ibdev->node_guid + 8), bytes(GUID_A, GUID_A + 8));
	EXPECT_EQ(bytes(a->ibdev->gid.guid(), a->ibdev->gid.guid() + 8), bytes(GUID_A, GUID_A + 8));
	EXPECT_EQ(memcmp(a->model->uc_mem, test_image(), IBA7220_MICROCODE_LEN), 0);
	// Matching contents alone would not reveal a load that wrote parts of the image twice, so the
	// number of writes is checked as well.
	EXPECT_EQ(a->model->uc_writes, IBA7220_MICROCODE_LEN);
	for (unsigned ch = 0; ch < 4; ch++) {
		EXPECT_EQ(a->model->serdes_at(6, ch, 0x08), ch == 2 ? 0xa3 : 0x03) << ch;
		EXPECT_EQ(a->model->serdes_at(9, ch, 0x0a), 0xb4) << ch;
		EXPECT_EQ(a->model->serdes_at(7, ch, 0x28), 0x30) << ch;
		EXPECT_EQ(a->model->serdes_at(7, ch, 0x27), 0x00) << ch; // the last sequence's masked clear
		EXPECT_EQ(a->model->serdes_at(0, ch, 0x15), 0) << ch;
	}
	// This write is addressed to channel 7 and must not show up in channels 0 to 3, which the loop
	// has just found to be 0.
	EXPECT_EQ(a->model->serdes_at(0, 7, 0x15), 0x80);
	EXPECT_EQ(a->model->reg(qib7220_model::SEND_CTRL), 0xcu);
	EXPECT_EQ(a->model->reg(0x3d8) & 5, 0u);
}

TEST_F(Qib7220, eeprom_at_either_address_or_none) {
	const struct {
		unsigned addr;
		unsigned errno_value;
	} cases[] = {{0x51, 0}, {0x50, 0}, {0x52, ENODEV}};
	for (auto& c : cases) {
		// Each case needs an unprobed adapter, because the EEPROM's address has to be set before
		// the probe looks for it.
		a = std::make_unique<adapter>(PCI_BUSDEVFN(0, 0, 4, 0), 0xe0000000, GUID_A);
		a->model->eeprom.device_address = c.addr;
		int rc = a->probe();
		EXPECT_EQ(error_code_of(rc), c.errno_value) << std::hex << c.addr;
		if (rc == 0) {
			EXPECT_EQ(a->ibdev->node_guid[7], GUID_A[7]);
		}
		// Called after a failed probe too, which must leave remove() nothing to trip over. The
		// heap is compared inside the loop so that a leak is reported with the address that caused
		// it.
		a->remove();
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << std::hex << c.addr;
	}
}

TEST_F(Qib7220, probe_failures_leave_nothing_behind) {
	// Each entry breaks one step of the probe and names the error it must give. The image is
	// corrupted at byte 4100, in the second half of its 8192 bytes, so a read-back check that
	// stopped halfway would miss it.
	const struct {
		const char* name;
		void (*arrange)(qib7220_model&);
		unsigned errno_value;
	} cases[] = {
		{"no image", [](qib7220_model&) { iba7220_microcode = {.data = nullptr, .len = 0}; }, ENOENT},
		{"access fails", [](qib7220_model& m) { m.access_fails = true; }, EIO},
		{"access never done", [](qib7220_model& m) { m.access_never_done = true; }, ETIMEDOUT},
		{"claim never granted", [](qib7220_model& m) { m.claim_granted = false; }, ETIMEDOUT},
		{"image reads back wrong", [](qib7220_model& m) { m.uc_corrupt_at = 4100; }, EIO},
		{"serdes never ready", [](qib7220_model& m) { m.serdes_ready = false; }, ETIMEDOUT},
	};
	for (auto& c : cases) {
		// The first case clears this global, so it is set again before each probe; otherwise the
		// later cases would fail with ENOENT and never reach their own fault.
		iba7220_microcode = {.data = test_image(), .len = IBA7220_MICROCODE_LEN};
		a = std::make_unique<adapter>(PCI_BUSDEVFN(0, 0, 4, 0), 0xe0000000, GUID_A);
		c.arrange(*a->model);
		int rc = a->probe();
		EXPECT_LT(rc, 0) << c.name;
		EXPECT_EQ(error_code_of(rc), c.errno_value) << c.name;
		EXPECT_TRUE(list_empty(&ib_devices)) << c.name;
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << c.name;
		// Zero here means that a probe which failed late has also switched sending off again, not
		// just freed its memory.
		EXPECT_EQ(a->model->reg(qib7220_model::SEND_CTRL), 0u) << c.name;
	}
	iba7220_microcode = {.data = test_image(), .len = IBA7220_MICROCODE_LEN};
}

// ---- contexts and send WQEs ------------------------------------------------------------------

TEST_F(Qib7220, five_contexts_then_enoent_and_a_destroyed_one_is_reused) {
	// The port is probed but not opened, so no context is taken yet and all five can be handed out
	// here.
	ASSERT_EQ(a->probe(), 0);
	ib_device* ibdev = a->ibdev;
	ib_completion_queue* cq;
	ASSERT_EQ(ib_create_cq(ibdev, 4, &cq_ops, &cq), 0);
	EXPECT_EQ(cq->cqn, 1u);
	ib_queue_pair* qps[5];
	for (unsigned i = 0; i < 5; i++) {
		ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &qps[i]), 0);
		// The QP number is twice the context number, so the five queue pairs get 0, 2, 4, 6 and 8.
		EXPECT_EQ(qps[i]->qpn, 2 * i);
		// Context i has two bits in this register, i and i + 17; for context 2 these are bits 2
		// and 19, the pair that must both be clear once it is destroyed.
		EXPECT_TRUE(a->model->reg(qib7220_model::RCV_CTRL) & (1u << i | 1u << (i + 17)));
	}
	ib_queue_pair* sixth = nullptr;
	EXPECT_EQ(error_code_of(ib_create_qp(ibdev, IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &sixth)), ENOENT);
	ib_destroy_qp(ibdev, qps[2]);
	EXPECT_FALSE(a->model->reg(qib7220_model::RCV_CTRL) & (1u << 2 | 1u << 19));
	ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &qps[2]), 0);
	// Context 2 was the only free one, so the new queue pair must get it, and with it QP number 2
	// * 2 = 4.
	EXPECT_EQ(qps[2]->qpn, 4u);
	for (auto* qp : qps)
		ib_destroy_qp(ibdev, qp);
	ib_destroy_cq(ibdev, cq);
}

TEST_F(Qib7220, thirty_two_send_wqes_in_all) {
	ASSERT_EQ(a->probe(), 0);
	ib_device* ibdev = a->ibdev;
	ib_completion_queue* cq;
	ASSERT_EQ(ib_create_cq(ibdev, 4, &cq_ops, &cq), 0);
	ib_queue_pair *q1, *q2, *q3 = nullptr;
	ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 16, cq, 2, cq, &qp_ops, "q1", &q1), 0);
	ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 16, cq, 2, cq, &qp_ops, "q2", &q2), 0);
	// Only two of the five contexts are in use, so the refusal comes from the send side: 16 + 16
	// WQEs have used up all 32, and even one more is too many.
	EXPECT_EQ(error_code_of(ib_create_qp(ibdev, IB_QPT_UD, 1, cq, 2, cq, &qp_ops, "q3", &q3)), ENOBUFS);
	// The refused queue pair's context is switched off again and free.
	EXPECT_FALSE(a->model->reg(qib7220_model::RCV_CTRL) & (1u << 2 | 1u << 19));
	ib_destroy_qp(ibdev, q2);
	ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 16, cq, 2, cq, &qp_ops, "q3", &q3), 0);
	// Destroying q2 freed both its 16 send WQEs and context 1, hence QP number 2.
	EXPECT_EQ(q3->qpn, 2u);
	ib_destroy_qp(ibdev, q1);
	ib_destroy_qp(ibdev, q3);
	ib_destroy_cq(ibdev, cq);
}

// ---- send and receive ------------------------------------------------------------------------

TEST_F(Qib7220, ud_send_leaves_byte_for_byte_and_arrives_with_its_grh_and_length) {
	// The process id keeps test runs going on at the same time from writing to one capture file.
	std::string cap = ::testing::TempDir() + "qib7220-" + std::to_string(::getpid()) + ".pcap";
	ASSERT_TRUE(sim::start_capture(cap.c_str()));
	open_both();
	bytes data = payload(100);
	bytes expected =
		sim::ud_packet(3, 2, uint32_t(qp_b->qpn), uint32_t(qp_a->qpn), 0x11111111, data.data(), data.size());
	// The LRH takes 8 bytes and the PSN is the last word of the 12-byte BTH, so it starts at 8 + 8
	// = 16. It is 24 bits wide, and it is read before the post because the send uses the number
	// that is current then.
	put_be32(&expected[16], qp_a->send.psn & 0xffffff);
	ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), data), 0);
	ASSERT_EQ(a->model->sent.size(), 1u);
	EXPECT_EQ(a->model->sent[0], expected);
	// The low bits give the length in 4-byte words: 8 of LRH, 12 of BTH, 8 of DETH, 100 of payload
	// and 4 more make 132 bytes, or 33 words.
	EXPECT_EQ(a->model->pbcs[0], (uint64_t(1) << 63) | (8 + 12 + 8 + 100 + 4) / 4);

	// With a GRH: the receiver sees the sender's GID, and the payload's own length.
	ib_address_vector av = to_b();
	av.gid_present = 1;
	// This is the destination's GID. The receiver must report the GID of a instead, which is
	// checked further down.
	memcpy(&av.gid, &b->ibdev->gid, 16);
	ASSERT_EQ(post_payload(a->ibdev, qp_a, av, data), 0);
	ib_poll_cq(a->ibdev, cq_a);
	EXPECT_EQ(sends, (std::vector<int>{0, 0}));
	ib_poll_cq(b->ibdev, cq_b);
	ASSERT_EQ(recvs.size(), 2u);
	for (auto& r : recvs) {
		EXPECT_EQ(r.rc, 0);
		EXPECT_EQ(r.qp, qp_b);
		EXPECT_EQ(r.data, data);
		EXPECT_EQ(r.source.lid, 2u);
		EXPECT_EQ(r.source.qpn, qp_a->qpn);
	}
	EXPECT_FALSE(recvs[0].source.gid_present);
	EXPECT_TRUE(recvs[1].source.gid_present);
	EXPECT_EQ(memcmp(&recvs[1].source.gid, &a->ibdev->gid, 16), 0);
	// The buffers were refilled and the header queue's head handed back.
	EXPECT_EQ(qp_b->recv.fill, 4u);
	// Context 2's head register counts in 4-byte words: two entries of 96 bytes are 48 words. Bit
	// 32 is written along with the head.
	EXPECT_EQ(b->model->reg(qib7220_model::USER + 2 * qib7220_model::USER_STRIDE + 8),
		  (uint64_t(1) << 32) | (2 * 96 / 4));
	close_both();

	// The capture has to be closed before tshark reads it.
	sim::stop_capture();
	// An independent decoder reads both packets, the second with its GRH.
	if (test::peer_path("tshark").empty())
		std::remove(cap.c_str());
	TARN_NEED_PEER("tshark");
	std::string info = ib_test::tshark(cap, "-T fields -e frame.number -e _ws.col.Info");
	EXPECT_EQ(info, "1\tUD Send Only QP=0x000004 \n2\tUD Send Only QP=0x000004 \n");
	std::string decoded = ib_test::tshark(cap, "-V");
	EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
	// The LRH counts 4-byte words. The 40-byte GRH raises the first packet's 132 bytes to 172, and
	// 172 / 4 = 43.
	EXPECT_NE(decoded.find("Packet Length: 43"), std::string::npos);
	EXPECT_NE(decoded.find("Global Route Header"), std::string::npos);
	std::remove(cap.c_str());
}

TEST_F(Qib7220, send_completion_waits_for_the_buffer_and_generations_wrap) {
	open_both();
	// While this is set the model keeps the send buffers busy, so the poll below must report
	// nothing although both sends were posted.
	a->model->hold_tx = true;
	ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(20)), 0);
	ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(21)), 0);
	ib_poll_cq(a->ibdev, cq_a);
	EXPECT_TRUE(sends.empty());
	a->model->release_tx();
	ib_poll_cq(a->ibdev, cq_a);
	EXPECT_EQ(sends.size(), 2u);
	// Every buffer is used twice over: the generation bit must flip each time.
	for (unsigned i = 0; i < 70; i++) {
		// Polling both sides in each round matters: the queue pairs have only four send and four
		// receive WQEs, so without it either queue would run out after a few rounds. With 32
		// buffers, 70 sends go round more than twice.
		ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(8, uint8_t(i))), 0) << i;
		ib_poll_cq(a->ibdev, cq_a);
		// Two sends completed before the loop, and round i adds the (i + 1)th of its own.
		ASSERT_EQ(sends.size(), 3u + i) << i;
		ib_poll_cq(b->ibdev, cq_b);
	}
	EXPECT_EQ(a->model->sent.size(), 72u);
	EXPECT_EQ(recvs.size(), 72u);
	close_both();
}

// Queue pairs destroyed with sends in flight give their buffers back: afterwards a full
// queue still finds 24 distinct buffers (a lost one would be handed out twice).
TEST_F(Qib7220, destroy_with_sends_outstanding_keeps_every_buffer) {
	open_both();
	// Losing the three buffers held in each round would cost 4 * 3 = 12 of the 32, leaving 20, too
	// few for the 24 sends at the end.
	for (unsigned round = 0; round < 4; round++) {
		ib_destroy_qp(a->ibdev, qp_a);
		ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 24, cq_a, 4, cq_a, &qp_ops, "a", &qp_a), 0);
		a->model->hold_tx = true;
		for (unsigned i = 0; i < 3; i++)
			ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(16)), 0);
		// The order is the point: the queue pair goes while the hardware still holds its buffers,
		// and these are released only afterwards, when no queue pair is left to complete them.
		ib_destroy_qp(a->ibdev, qp_a);
		a->model->release_tx();
		ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 24, cq_a, 4, cq_a, &qp_ops, "a", &qp_a), 0);
	}
	// Drops whatever the rounds above reported, so that the final count covers the last 24 sends
	// alone.
	sends.clear();
	a->model->hold_tx = true;
	for (unsigned i = 0; i < 24; i++)
		ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(8, uint8_t(i))), 0) << i;
	a->model->release_tx();
	ib_poll_cq(a->ibdev, cq_a);
	EXPECT_EQ(sends.size(), 24u);
	close_both();
}

TEST_F(Qib7220, error_flags_complete_with_eio_and_consume_the_buffer) {
	open_both();
	b->model->wire = nullptr;
	// The packet is delivered during the post, so changing the wire between the two posts puts the
	// error flag, bit 60, on the first packet only.
	a->model->wire = [this](unsigned, const bytes& p) { b->model->receive(p, uint64_t(1) << 60); };
	ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(30)), 0);
	a->model->wire = [this](unsigned, const bytes& p) { b->model->receive(p); };
	ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(31)), 0);
	ib_poll_cq(b->ibdev, cq_b);
	ASSERT_EQ(recvs.size(), 2u);
	// The bad packet completes the first buffer with an error, and the good one behind it must
	// arrive in the next buffer with its own data.
	EXPECT_EQ(error_code_of(recvs[0].rc), EIO);
	EXPECT_EQ(recvs[1].rc, 0);
	EXPECT_EQ(recvs[1].data, payload(31));
	close_both();
}

// The entry's flags name eager buffer `index`.
void name_buffer(uint8_t* entry, uint64_t index) {
	// The flags are the last 8 bytes of the 96-byte entry and hold the index in bits 16 to 27.
	// They are copied out and back because the entry is only a byte pointer.
	uint64_t f;
	memcpy(&f, entry + 0x58, 8);
	f = (f & ~(uint64_t(0xfff) << 16)) | index << 16;
	memcpy(entry + 0x58, &f, 8);
}

// Fields of a header-queue entry or tail no adapter writes: the entry is dropped, no
// live buffer is completed, and the next good packet still arrives.
TEST_F(Qib7220, hostile_entries_and_tails_are_dropped) {
	const struct {
		const char* name;
		void (*rewrite)(unsigned, uint8_t*);
		// -1 leaves the tail alone. A tail of 7 is a multiple of neither 96 bytes nor 24 words, so
		// it cannot mark the start of an entry.
		long tail;
	} cases[] = {
		{"buffer index not posted", [](unsigned, uint8_t* e) { name_buffer(e, 0x7ff); }, -1},
		// Four buffers are posted, 0 to 3: the first one not yet posted.
		{"buffer index just past the posted ones", [](unsigned, uint8_t* e) { name_buffer(e, 4); }, -1},
		{"headers beyond the entry",
		 [](unsigned, uint8_t* e) {
			 uint64_t f;
			 memcpy(&f, e + 0x58, 8);
			 // Sets all 11 bits of the header offset, which counts 4-byte words: 2047 * 4 = 8188
			 // bytes, far beyond the 96-byte entry.
			 f |= uint64_t(0x7ff) << 36;
			 memcpy(e + 0x58, &f, 8);
		 },
		 -1},
		{"tail past the queue", nullptr, 1000},
		{"tail between entries", nullptr, 7},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		recvs.clear();
		open_both();
		if (c.rewrite)
			b->model->rewrite_entry = c.rewrite;
		b->model->tail_override = c.tail;
		ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(40)), 0);
		ib_poll_cq(b->ibdev, cq_b);
		EXPECT_TRUE(recvs.empty());
		// The dropped packet must not have cost a posted buffer: all four still wait for a
		// completion.
		EXPECT_EQ(qp_b->recv.fill, 4u);
		if (c.rewrite) {
			b->model->rewrite_entry = nullptr;
			ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(41)), 0);
			ib_poll_cq(b->ibdev, cq_b);
			// The dropped packet's buffer is skipped (cancelled), the next one delivered.
			ASSERT_EQ(recvs.size(), 2u);
			EXPECT_EQ(error_code_of(recvs[0].rc), ECANCELED);
			// The good packet's entry names the second buffer, so the first, which the dropped
			// packet had used, is completed as cancelled to keep the queue in order.
			EXPECT_EQ(recvs[1].rc, 0);
			EXPECT_EQ(recvs[1].data, payload(41));
		}
		close_both();
		// The next case gets new adapters, so neither the queue positions nor the tail override
		// carry over.
		a->remove();
		b->remove();
		a = std::make_unique<adapter>(PCI_BUSDEVFN(0, 0, 4, 0), 0xe0000000, GUID_A);
		b = std::make_unique<adapter>(PCI_BUSDEVFN(0, 0, 5, 0), 0xe0400000, GUID_B);
		// Only this direction is connected again, which is enough because the test sends from a to
		// b alone.
		a->model->wire = [this](unsigned, const bytes& p) { b->model->receive(p); };
	}
}

TEST_F(Qib7220, lrh_length_claiming_more_than_arrived_completes_with_eio) {
	open_both();
	b->model->rewrite_entry = [](unsigned, uint8_t* e) {
		uint64_t f;
		memcpy(&f, e + 0x58, 8);
		size_t lrh = 4 * ((f >> 36) & 0x7ff);
		// Bytes 4 and 5 of the LRH hold the packet length in words. 0x7ff claims 8188 bytes where
		// only a 64-byte payload was sent, and trusting it would read past the data received.
		e[lrh + 4] = 0x07, e[lrh + 5] = 0xff;
	};
	ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(64)), 0);
	ib_poll_cq(b->ibdev, cq_b);
	ASSERT_EQ(recvs.size(), 1u);
	EXPECT_EQ(error_code_of(recvs[0].rc), EIO);
	EXPECT_TRUE(recvs[0].data.empty());
	close_both();
}

// ---- port state ------------------------------------------------------------------------------

TEST_F(Qib7220, link_changes_reach_the_stack) {
	ASSERT_EQ(a->probe(), 0);
	ib_device* ibdev = a->ibdev;
	const struct {
		unsigned state;
		bool wide, fast;
		uint8_t port_state, width, speed;
		uint64_t leds;
	} cases[] = {
		{0, false, false, IB_PORT_STATE_DOWN, 1, 1, 0},
		{1, true, false, IB_PORT_STATE_INIT, 2, 1, 1u << 3},
		{2, false, true, IB_PORT_STATE_ARMED, 1, 2, 1u << 3},
		{3, true, true, IB_PORT_STATE_ACTIVE, 2, 2, (1u << 3) | (1u << 2)},
	};
	for (auto& c : cases) {
		// Set before the link changes, so that the poll finds the width and speed together with
		// the new state. In the IB encoding width 1 is 1x and 2 is 4x, and speed 2 is twice speed
		// 1.
		a->model->wide = c.wide, a->model->fast = c.fast;
		a->model->set_link(c.state);
		ib_poll_eq(ibdev);
		EXPECT_EQ(ibdev->port_state, c.port_state) << c.state;
		EXPECT_EQ(ibdev->link_width_active, c.width) << c.state;
		EXPECT_EQ(ibdev->link_speed_active, c.speed) << c.state;
		EXPECT_EQ(a->model->reg(qib7220_model::EXT_CTRL) & 0xc, c.leds) << c.state;
		// The poll must also acknowledge the event, or the next one would see the same change
		// again.
		EXPECT_EQ(a->model->reg(qib7220_model::ERR_STATUS) & qib7220_model::ERR_IB_STATUS, 0u);
	}
	// Open enables the link, which trains; close takes it down.
	ASSERT_EQ(ib_open(ibdev), 0);
	EXPECT_TRUE(a->model->reg(qib7220_model::CONTROL) & 4);
	ib_poll_eq(ibdev);
	EXPECT_EQ(ibdev->port_state, IB_PORT_STATE_ACTIVE);
	ib_close(ibdev);
	EXPECT_FALSE(a->model->reg(qib7220_model::CONTROL) & 4);
}

TEST_F(Qib7220, set_port_info_takes_states_one_to_four_and_reports_a_time_out) {
	ASSERT_EQ(a->probe(), 0);
	ib_device* ibdev = a->ibdev;
	ib_mad mad{};
	// The low four bits of the field ask for a port state, and the link state is one less: 0x13
	// asks for 3 and gives link state 2. Zero changes nothing, and 5 and 15 are refused. Each case
	// starts from the state the one before it left, so their order matters.
	const struct {
		uint8_t field;
		bool obey;
		unsigned errno_value;
		unsigned state_after;
	} cases[] = {
		{0x04, true, 0, 3},      {0x13, true, 0, 2},      {0x02, true, 0, 1},          {0x00, true, 0, 1},
		{0x05, true, EINVAL, 1}, {0x0f, true, EINVAL, 1}, {0x04, false, ETIMEDOUT, 1},
	};
	for (auto& c : cases) {
		a->model->obey_link_cmd = c.obey;
		mad.bytes[0x60] = c.field;
		int rc = ib_set_port_info(ibdev, &mad);
		EXPECT_EQ(error_code_of(rc), c.errno_value) << int(c.field);
		EXPECT_EQ(a->model->link_state, c.state_after) << int(c.field);
		if (c.errno_value != EINVAL) {
			// Holds after the time-out as well: the device must report the state the link is
			// really in, not the one that was asked for.
			EXPECT_EQ(ibdev->port_state, a->model->link_state + 1) << int(c.field);
		}
	}
}

TEST_F(Qib7220, remove_leaves_nothing) {
	open_both();
	// The completion of this send is never polled, so closing has to clean up after it.
	ASSERT_EQ(post_payload(a->ibdev, qp_a, to_b(), payload(12)), 0);
	close_both();
	a->remove();
	b->remove();
	// The model outlives the driver, so its registers can still be read after remove().
	EXPECT_EQ(a->model->reg(qib7220_model::SEND_CTRL), 0u);
	EXPECT_EQ(a->model->reg(qib7220_model::RCV_CTRL) & 0x1f, 0u);
	EXPECT_TRUE(list_empty(&ib_devices));
}

} // namespace
