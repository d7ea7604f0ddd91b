// The Hyper-V network adapter and its RNDIS layer against the Hyper-V model, through the
// "Hyper-V" root device and VMBus as a guest finds them.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "tests/platform/hyperv_model.h"
#include "tests/platform/nic_fixture.h"
#include "core/device.h"
#include "core/version.h"
#include "drivers/bus/hyperv/hyperv.h"
#include "drivers/bus/hyperv/rndis.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Runs the adapter through the shared conformance suite and then through tests of its own, against
// a model host whose answers and faults each test scripts. netvsc_chip fits the model to the
// interface the suite drives, and netvsc_bus_probe reaches the network device by probing the root
// device and taking its first child. NetvscTest builds on the same pieces and requires the
// hypervisor fault count to be zero after each test. The usual course is to inject a packet, call
// netdev_poll so the driver takes it, and then look at the received frames, the error counters and
// the model's state.
constexpr uint64_t XID_BASE = uint64_t(program_tag) << 16;
constexpr unsigned NETVSC_OBJECT = error_object(driver_object::netvsc);

// Copies the value's in-memory bytes, so the type decides the field width; host_packet names T
// outright because a literal would otherwise go in as an int.
template <typename T> void append(bytes& b, T v) {
	size_t at = b.size();
	b.resize(at + sizeof(v));
	memcpy(b.data() + at, &v, sizeof(v));
}
bytes words(std::initializer_list<uint32_t> w) {
	bytes b;
	for (uint32_t v : w)
		append(b, v);
	return b;
}

// A host packet: type, header length in bytes, flags, xid, then the rest.
bytes host_packet(uint16_t type, size_t header_len, uint64_t xid, const bytes& rest) {
	// The header length is only stated, never checked against the bytes present: header_len 80
	// with a 16-byte rest says 10 units of 8 over a packet of 32 bytes, which is how the over-long
	// header case is made.
	bytes p;
	append<uint16_t>(p, type);
	append<uint16_t>(p, uint16_t(header_len / 8));
	append<uint16_t>(p, 0);
	append<uint16_t>(p, 0);
	append<uint64_t>(p, xid);
	p.insert(p.end(), rest.begin(), rest.end());
	return p;
}

// The adapter as a NIC: its wire, its receive path and its faults.
struct netvsc_chip : nic_chip {
	hyperv_model hv;
	netvsc_chip() : nic_chip(0x0300) {
		hv.wire = &sent;
		// The root device is a global that outlives each model, so its child list is emptied here;
		// a stale child would be the first entry netvsc_bus_probe picks up.
		INIT_LIST_HEAD(&hyperv_root_device.dev.children);
	}
	void set_mac(const uint8_t* m) override { memcpy(hv.mac, m, 6); }
	void set_link(bool up) override { hv.set_link(up); }
	bool receive(const bytes& frame) override { return hv.receive_frame(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override {
		switch (fault) {
		case RX_LONGER_THAN_BUFFER:
			// 65530 + 10 = 65540, four bytes past the end of the 65536-byte receive buffer.
			return hv.receive_raw(hyperv_model::rndis_packet(frame), 65530, 10, hyperv_model::PAGESET);
		case RX_SHORTER_THAN_HEADER:
			// Four bytes cannot hold the type and length words that begin an RNDIS message.
			return hv.receive_rndis(bytes(4, 1));
		case RX_UNKNOWN_BUFFER:
			return hv.receive_raw(hyperv_model::rndis_packet(frame), UINT32_MAX, UINT32_MAX, 0x1234);
		default:
			return false;
		}
	}
	// RX_LENGTH: the RNDIS packet's data length over the frame it carries.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		bytes message = hyperv_model::rndis_packet(frame);
		// Bytes 0 to 11 hold the type, message length and data offset. Only the data length is
		// overwritten, so the message length stays true and a value too large runs past the
		// message's end.
		memcpy(&message[12], &value, 4);
		// For a field other than RX_LENGTH the && stops before anything is delivered, and false is
		// returned.
		return field == RX_LENGTH && hv.receive_rndis(message);
	}
	void hold_tx(bool hold) override {
		if (hold)
			hv.hold_tx = true;
		else
			hv.release_tx();
	}
	unsigned resets() const override { return hv.rndis_inits; }
	// A host message in the SynIC slot stands until the guest empties the slot (packets
	// come through the channel's ring, which has no cause of its own here).
	uint32_t causes_standing() const override { return hv.message_standing(); }
};

int netvsc_bus_probe(nic_chip*, net_device** netdev) {
	// The root driver's error is passed on unchanged, because the failing-start test examines both
	// its code and its object.
	int rc = hyperv_root_device.driver->probe(&hyperv_root_device);
	if (rc != 0)
		return rc;
	// The root probe can succeed without yielding an adapter. That is turned into a failure, and
	// the root is removed at once since the caller gets no device to remove later.
	if (list_empty(&hyperv_root_device.dev.children)) {
		hyperv_root_device.driver->remove(&hyperv_root_device);
		return -1;
	}
	// Relies on the network channel being the first child, and on its priv being the rndis_device;
	// another kind of child in front would make the cast wrong.
	auto* vmdev = list_first_entry(&hyperv_root_device.dev.children, vmbus_device, dev.siblings);
	*netdev = static_cast<rndis_device*>(vmdev->priv)->netdev;
	return 0;
}
void netvsc_bus_remove(nic_chip*, net_device*) { hyperv_root_device.driver->remove(&hyperv_root_device); }

// The faults listed as hostile are exactly those receive_hostile has a case for, so the two must
// change together.
const nic_chip_kind netvsc_kind = {
	.name = "netvsc",
	.make = []() -> nic_chip* { return new netvsc_chip; },
	.driver_name = "netvsc",
	.tx_ring = 0, // a transmit beyond the ids in flight is deferred, not refused
	.link_state = true,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_UNKNOWN_BUFFER,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_UNKNOWN_BUFFER,
	.rx_trailer = 0,
	.bus_probe = netvsc_bus_probe,
	.bus_remove = netvsc_bus_remove,
	// An RNDIS packet's data runs at most to the end of its message: here one that holds
	// the link's largest frame.
	.rx_bounds = {rx_len_max(1514, 1514)},
};

} // namespace

namespace tarn::test {
INSTANTIATE_TEST_SUITE_P(netvsc, nic_conformance, ::testing::Values(&netvsc_kind), nic_chip_kind_name);
}

namespace {

// Tells whether the code has been counted at any time since the statistics began, not whether the
// last packet caused it. Tests whose cases repeat a code therefore also compare the bad total
// before and after.
bool counted(const net_device_stats& stats, unsigned code) {
	for (const net_device_error& e : stats.errors) {
		if (e.count && error_code_of(e.rc) == code)
			return true;
	}
	return false;
}

struct NetvscTest : pci_nic_test<netvsc_chip> {
	void SetUp() override {
		pci_nic_test::SetUp();
		// Cleared before the model is made, so that the check in TearDown covers everything the
		// model sees in this test.
		hypervisor_faults = 0;
		make();
	}
	int bus_probe(net_device** found) override { return netvsc_bus_probe(model.get(), found); }
	void bus_remove(net_device* nd) override { netvsc_bus_remove(model.get(), nd); }
	hyperv_model& hv() { return model->hv; }
	// Needs a model that already has a channel; hypervisor() in the same way is null after a
	// failed probe.
	hyperv_model::channel& channel() { return *hv().first_channel(); }
	hv_hypervisor* hypervisor() { return static_cast<hv_hypervisor*>(hyperv_root_device.priv); }
	void TearDown() override {
		// The base tears down first, so a fault raised during that work is still in the count
		// checked after it.
		pci_nic_test::TearDown();
		EXPECT_EQ(hypervisor_faults, 0u);
	}
	bytes frame(uint8_t fill) { return nic_frame(60, fill, netdev->hw_addr); }
	// Sends one frame each way, filled with fill and fill + 1, to show that both directions still
	// work. It needs an open device and no frames waiting in received(). A failed ASSERT ends only
	// this helper, and the calling test goes on.
	void expect_frame_flows(uint8_t fill) {
		bytes out = frame(fill);
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
		netdev_poll(netdev);
		ASSERT_FALSE(model->sent.empty());
		EXPECT_EQ(model->sent.back(), out);
		ASSERT_TRUE(hv().receive_frame(frame(fill + 1)));
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], frame(fill + 1));
	}
};

TEST_F(NetvscTest, open_lends_the_buffer_and_sets_the_filter_and_close_revokes_it) {
	open();
	hyperv_model::channel& ch = channel();
	EXPECT_NE(ch.rx_gpadl, 0u);
	EXPECT_EQ(hv().gpadls.at(ch.rx_gpadl).len, 65536u);
	EXPECT_EQ(ch.filter, 0x2fu);
	EXPECT_TRUE(netdev_link_ok(netdev));
	// Taken after the open, so exactly one revoke has to come from the close itself.
	unsigned revokes = hv().revokes;
	netdev_close(netdev);
	EXPECT_EQ(hv().revokes, revokes + 1);
	EXPECT_EQ(ch.filter, 0u);
	EXPECT_FALSE(ch.open);
	EXPECT_TRUE(hv().gpadls.empty()) << "rings and receive buffer torn down";
}

TEST_F(NetvscTest, the_thirty_third_frame_is_deferred_and_goes_out_after_a_completion) {
	open();
	// With completions held back no transmit id returns, so 32 frames use up all of them.
	hv().hold_tx = true;
	for (unsigned i = 0; i < 32; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(uint8_t(i)))), 0) << i;
	EXPECT_TRUE(list_empty(&netdev->tx_deferred));
	bytes last = frame(0xee);
	ASSERT_EQ(netdev_tx(netdev, iob_of(last)), 0);
	EXPECT_FALSE(list_empty(&netdev->tx_deferred));
	// Still 32: the last transmit returned 0, but its frame has not reached the host.
	EXPECT_EQ(hv().held.size(), 32u);
	hv().release_tx();
	// The first poll takes the 32 completions and lets the deferred frame go out; the second takes
	// that frame's own completion, which empties the queue.
	netdev_poll(netdev);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_deferred));
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	ASSERT_EQ(model->sent.size(), 33u);
	EXPECT_EQ(model->sent.back(), last) << "sent again with fresh headers";

	// A control message finds no such room.
	io_buffer* control = alloc_iob(64);
	memcpy(iob_put(control, 12), words({4, 12, 0}).data(), 12);
	// A refused message stays with the caller, which is why it is freed below.
	EXPECT_EQ(error_code_of(rndis_tx_defer(netdev_priv<rndis_device>(netdev), control)), unsigned(ENOTSUP));
	free_iob(control);
}

// Each bad packet is consumed and counted once, and the ring goes on.
TEST_F(NetvscTest, bad_host_packets_are_consumed_counted_and_passed) {
	open();
	bytes nvsp = words({107, 0, 0, 0, 0, 0, 0, 0});
	// XID_BASE + 5 is an id of the driver's own with no transmit outstanding. The last two packets
	// are well formed but of kinds the driver does not accept from a host, hence ENOTSUP rather
	// than EINVAL.
	const struct {
		const char* name;
		bytes packet;
		unsigned code;
	} cases[] = {
		{"completion for a free id", host_packet(11, 16, XID_BASE + 5, words({108, 1})), EPIPE},
		{"header longer than the packet", host_packet(6, 80, 1, bytes(16)), EINVAL},
		{"packet beyond the packet buffer", host_packet(6, 16, 1, bytes(600)), ERANGE},
		{"in-band message from the host", host_packet(6, 16, 1, nvsp), ENOTSUP},
		{"cancellation from the host", host_packet(10, 16, 1, {}), ENOTSUP},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		unsigned bad = netdev->rx_stats.bad;
		ASSERT_TRUE(hv().put_packet(channel(), c.packet));
		netdev_poll(netdev);
		EXPECT_EQ(netdev->rx_stats.bad, bad + 1);
		EXPECT_TRUE(counted(netdev->rx_stats, c.code));
		// Had the driver stepped over the bad packet by a wrong length, it would misread the next
		// one, so a good frame follows each case.
		expect_frame_flows(0x40);
	}
}

// The host lends 32 sections of its receive buffer; a transfer Tarn refuses must give
// its section back as a delivered one does, or frames stop once they are all gone.
TEST_F(NetvscTest, every_refused_transfer_gives_its_section_back) {
	open();
	constexpr uint32_t WHOLE = UINT32_MAX;
	// The shapes edit the finished packet. p[2] is the low byte of the header length, so 0x7f
	// claims 127 * 8 = 1016 bytes. p[20] is the low byte of the range count, and five ranges do
	// not fit a header made for one. p[32] is the first byte after the 32-byte header, so 106
	// replaces the message type.
	const struct {
		const char* name;
		uint32_t offset, len;
		uint16_t pageset;
		void (*shape)(bytes& packet);
		unsigned code;
	} cases[] = {
		{"beyond the packet buffer", WHOLE, WHOLE, hyperv_model::PAGESET,
		 [](bytes& p) { p.resize(p.size() + 600); }, ERANGE},
		{"header longer than the packet", WHOLE, WHOLE, hyperv_model::PAGESET, [](bytes& p) { p[2] = 0x7f; },
		 EINVAL},
		{"ranges beyond the header", WHOLE, WHOLE, hyperv_model::PAGESET, [](bytes& p) { p[20] = 5; }, EINVAL},
		{"range outside the lent buffer", 65530, 10, hyperv_model::PAGESET, nullptr, ERANGE},
		{"unknown page set", WHOLE, WHOLE, 0x1234, nullptr, ENOENT},
		{"not an RNDIS packet message", WHOLE, WHOLE, hyperv_model::PAGESET, [](bytes& p) { p[32] = 106; },
		 EINVAL},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(
			hv().receive_raw(hyperv_model::rndis_packet(frame(1)), c.offset, c.len, c.pageset, c.shape));
		netdev_poll(netdev);
		EXPECT_TRUE(received().empty());
		EXPECT_TRUE(counted(netdev->rx_stats, c.code));
		// A section stays listed until the guest completes its transfer, so an empty list shows
		// that the refusal was answered too.
		EXPECT_TRUE(channel().sections.empty());
	}
	{
		SCOPED_TRACE("no memory for the frame");
		heap_hog hog;
		// Falling block sizes fill the gaps the larger ones leave. The heap has to stay full
		// through the poll, which is where the driver needs a buffer for the frame.
		hog.take({4096, 1024, 256, 32});
		ASSERT_TRUE(hv().receive_frame(frame(2)));
		netdev_poll(netdev);
		hog.release();
		EXPECT_TRUE(received().empty());
		EXPECT_TRUE(counted(netdev->rx_stats, ENOMEM));
		EXPECT_TRUE(channel().sections.empty());
	}
	// A thousand transfers go round the 32 sections more than 31 times, so a section lost on each
	// delivery would stop the loop at the 33rd frame.
	for (unsigned i = 0; i < 1000; i++) {
		bytes in = frame(uint8_t(i));
		ASSERT_TRUE(hv().receive_frame(in)) << i;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		ASSERT_EQ(got[0], in) << i;
	}
	EXPECT_TRUE(channel().sections.empty());
}

TEST_F(NetvscTest, a_failing_protocol_start_undoes_everything) {
	// A short RNDIS initialise answer is not taken as the answer, so that wait runs out with
	// ETIMEDOUT, while a short media status fails as EPROTO.
	const struct {
		const char* name;
		void (*script)(hyperv_model&);
		unsigned code;
		unsigned object;
	} cases[] = {
		{"service initialise status 2", [](hyperv_model& m) { m.nvsp_init_status = 2; }, EPROTO, NETVSC_OBJECT},
		{"RNDIS initialise status", [](hyperv_model& m) { m.rndis_init_status = 0xc0000001; }, EIO,
		 error_object(driver_object::rndis)},
		{"RNDIS initialise body of 32 bytes", [](hyperv_model& m) { m.rndis_init_len = 32; }, ETIMEDOUT,
		 error_object(driver_object::rndis)},
		{"media status of 8 bytes", [](hyperv_model& m) { m.link_info_len = 8; }, EPROTO,
		 error_object(driver_object::rndis)},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets a fresh model, and its script runs before the probe because the host's
		// answers are used during it.
		make();
		c.script(hv());
		int rc = probe();
		EXPECT_EQ(error_code_of(rc), c.code);
		// Bits 13 to 23 of the magnitude name the object that raised the error, which tells a
		// failure of the adapter driver from one in the RNDIS layer.
		EXPECT_EQ((error_magnitude(rc) >> 13) & 0x7ff, c.object);
		EXPECT_EQ(hyperv_root_device.priv, nullptr);
		// The first byte of a posted message is its type: 8 sets up a GPADL and 11 tears one down.
		unsigned created = 0, torn_down = 0;
		for (const bytes& m : hv().posted) {
			created += m[0] == 8;
			torn_down += m[0] == 11;
		}
		// Without this, a probe that failed before making any GPADL would pass the next check as 0
		// == 0.
		EXPECT_GT(created, 0u);
		EXPECT_EQ(torn_down, created) << "every GPADL torn down";
		EXPECT_EQ(heap_statistics.used_bytes, heap_before);
	}
}

TEST_F(NetvscTest, rndis_messages_are_taken_apart_by_their_lengths) {
	open();
	// 60 data bytes at offset 36 of the body: 44 bytes into the message.
	bytes message = words({1, 8 + 36 + 60, 36, 60, 0, 0, 0, 0, 0, 0, 0});
	bytes data = frame(0x77);
	message.insert(message.end(), data.begin(), data.end());
	ASSERT_TRUE(hv().receive_rndis(message));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], data);

	// Offsets count from the end of the 8-byte header. A 40-byte message has a 32-byte body, so
	// offset 33 is outside it; a 44-byte one has 36, so offset 32 leaves 4 bytes where 5 are
	// claimed.
	const struct {
		const char* name;
		bytes message;
		unsigned code;
	} bad[] = {
		{"shorter than its header", bytes(6), EINVAL},
		{"packet body of 16 bytes", words({1, 24, 8, 0, 0, 0}), EINVAL},
		{"data offset beyond the body", words({1, 40, 33, 0, 0, 0, 0, 0, 0, 0}), EINVAL},
		{"data beyond the body", words({1, 44, 32, 5, 0, 0, 0, 0, 0, 0, 0}), EINVAL},
		{"short indication", words({7, 16, 0x4001000b, 0}), EINVAL},
		{"unknown indication", words({7, 20, 0x40010099, 0, 0}), ENOTSUP},
		{"unknown message", words({0x99, 8}), EPROTO},
	};
	for (const auto& c : bad) {
		SCOPED_TRACE(c.name);
		unsigned before = netdev->rx_stats.bad;
		ASSERT_TRUE(hv().receive_rndis(c.message));
		netdev_poll(netdev);
		EXPECT_TRUE(received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, before + 1);
		EXPECT_TRUE(counted(netdev->rx_stats, c.code));
	}

	// An answer nobody awaits still applies its information, and only that.
	bytes mac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	// The length is 30: header 8, four body words 16, address 6. Offset 16 counts from after the
	// header, so the address directly follows the body words.
	bytes reply = words({0x80000004, 8 + 16 + 6, 0x1010102, 0, 6, 16});
	reply.insert(reply.end(), mac.begin(), mac.end());
	ASSERT_TRUE(hv().receive_rndis(reply));
	netdev_poll(netdev);
	EXPECT_EQ(memcmp(netdev->ll_addr, mac.data(), 6), 0);
	EXPECT_TRUE(netdev_link_ok(netdev));
	// Its information must lie within it.
	ASSERT_TRUE(hv().receive_rndis(words({0x80000004, 8 + 16, 0x1010102, 0, 6, 16})));
	netdev_poll(netdev);
	// The body ended at 16, just where its six bytes were said to start, so the earlier address
	// stands.
	EXPECT_EQ(memcmp(netdev->ll_addr, mac.data(), 6), 0);
	ASSERT_TRUE(hv().receive_rndis(words({7, 20, 0x4001000c, 0, 0})));
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
}

// Quiesce hands the hypervisor back; an unquiesce whose host does not answer leaves
// the old buffer obsolete, so transmits fail until a reset reopens the device.
TEST_F(NetvscTest, a_reset_obsoletes_the_channel_and_reopens_it) {
	open();
	// Keeps the first frame outstanding, so the reset below has something to cancel.
	hv().hold_tx = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(1))), 0);
	// Saved now, because the channel has another buffer handle after the reopen.
	uint32_t old_buffer = channel().rx_gpadl;
	quiesce();
	EXPECT_EQ(hv().hv.msr(0x40000083) & 1, 0u);
	EXPECT_EQ(hv().hv.msr(0x40000001) & 1, 0u);
	EXPECT_EQ(hv().hv.msr(0x40000000), 0u);
	// Bit 16 masks an interrupt source, and all sixteen must be masked so that none fires after
	// the handover.
	for (uint32_t n = 0; n < 16; n++)
		EXPECT_TRUE(hv().hv.msr(0x40000090 + n) & (1u << 16)) << n;
	EXPECT_EQ(hv().hv.msr(0x40000080) & 1, 1u) << "SynIC control stays enabled";

	hv().silent = true;
	unquiesce();
	EXPECT_TRUE(vmbus_gpadl_is_obsolete(old_buffer));
	int rc = netdev_tx(netdev, iob_of(frame(2)));
	EXPECT_EQ(error_code_of(rc), unsigned(EPIPE));
	EXPECT_EQ((error_magnitude(rc) >> 13) & 0x7ff, NETVSC_OBJECT);

	// The host must answer again before the reset, since reopening the channel waits for its
	// replies.
	hv().silent = false;
	hv().hold_tx = false;
	unsigned revokes = hv().revokes;
	unsigned bad = netdev->tx_stats.bad;
	ASSERT_EQ(vmbus_reset(hypervisor(), &hyperv_root_device.dev), 0);
	EXPECT_EQ(hv().revokes, revokes) << "the host forgot the buffer at the reset";
	EXPECT_TRUE(counted(netdev->tx_stats, ECANCELED)) << "the frame held over the reset was cancelled";
	EXPECT_GT(netdev->tx_stats.bad, bad);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	// The reopened channel must have lent a new buffer; a handle still obsolete would make
	// transmits fail as above.
	EXPECT_FALSE(vmbus_gpadl_is_obsolete(channel().rx_gpadl));
	expect_frame_flows(3);

	// A quiesce and unquiesce with the host answering reopens at once.
	quiesce();
	unquiesce();
	expect_frame_flows(5);
}

} // namespace
