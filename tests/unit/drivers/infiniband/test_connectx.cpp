// The ConnectX driver against a model of the adapter: its command registers and
// firmware, queues reached through the driver's translation entries, two ports on a
// small fabric, Ethernet ports through the NIC suite.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <map>
#include <memory>
#include <string.h>
#include <vector>
#include "tests/platform/command_output.h"
#include "tests/platform/peers.h"
#include "tests/platform/models/connectx.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/virtual_clock.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "drivers/infiniband/connectx/hca.h"
#include "net/infiniband/packet.h"
#include "support/endian.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);
constexpr uint32_t BDF2 = PCI_BUSDEVFN(0, 0, 10, 0);

// ---- the Ethernet port through the NIC suite -------------------------------------------------

connectx_model* make_eth(uint32_t bdf) {
	auto* m = new connectx_model(bdf, false);
	m->port_caps[0] = m->port_caps[1] = connectx_model::PORT_ETH;
	put_be32(m->dev_cap + 0x34, 1);
	return m;
}

int connectx_bus_probe(nic_chip* chip, net_device** netdev) {
	static pci_device_holder* holder = nullptr;
	delete holder;
	holder = new pci_device_holder(chip->busdevfn);
	pci_device* pci = &holder->pci;
	int rc = pci_bus_probe(pci);
	*netdev = rc == 0 ? pci_priv<mt25408>(pci)->port[0].netdev : nullptr;
	return rc;
}

void connectx_bus_remove(nic_chip*, net_device* netdev) {
	pci_device* pci = container_of(netdev->dev, pci_device, dev);
	pci_remove(pci);
}

const nic_chip_kind connectx_kind = {
	.name = "connectx",
	.make = []() -> nic_chip* { return make_eth(BDF); },
	.driver_name = "mt25408",
	.tx_ring = 2,
	.link_state = true,
	.hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS,
	.rx_trailer = 0,
	.bus_probe = connectx_bus_probe,
	.bus_remove = connectx_bus_remove,
	.starts_at_link_poll = true, // the link event of the port's start arrives on a poll
	// Receive scatter entries of 2048 bytes.
	.rx_bounds = {rx_len_max(2048, 2048)},
};
INSTANTIATE_TEST_SUITE_P(connectx, nic_conformance, ::testing::Values(&connectx_kind), nic_chip_kind_name);

// ---- the adapter -----------------------------------------------------------------------------

struct connectx_fixture : testing::Test {
	std::unique_ptr<connectx_model> model, model2;
	std::unique_ptr<pci_device_holder> dev, dev2;
	pci_device* pci = nullptr;
	bool probed = false, probed2 = false;
	size_t heap_before = 0;

	void SetUp() override {
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
		virtual_clock_set(100000);
		heap_before = heap_statistics.used_bytes;
		make();
	}
	void TearDown() override {
		remove();
		if (probed2)
			pci_remove(&dev2->pci);
		model.reset();
		model2.reset();
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "heap blocks left behind";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
	}
	connectx_model& make(bool vpd = true) {
		remove();
		dev.reset();
		model = std::make_unique<connectx_model>(BDF, vpd);
		dev = std::make_unique<pci_device_holder>(BDF);
		pci = &dev->pci;
		return *model;
	}
	static int probe_pci(pci_device* p) {
		int rc = pci_bus_probe(p);
		return rc;
	}
	int probe() {
		int rc = probe_pci(pci);
		probed = rc == 0;
		return rc;
	}
	void remove() {
		if (probed)
			pci_remove(pci);
		probed = false;
	}
	mt25408* hca() { return pci_priv<mt25408>(pci); }
	ib_device* ibdev(unsigned port) { return hca()->port[port - 1].ibdev; }
};

// Chunks are naturally aligned powers of two, filled outward from the aligned middle,
// downwards first; a remainder under 4 KiB stays unmapped.
TEST_F(connectx_fixture, chunk_mapping_fills_outward_from_the_aligned_middle) {
	struct chunk_case {
		uint64_t start, len;
		std::vector<connectx_model::chunk> chunks; // virt, phys, size
	};
	const chunk_case cases[] = {
		{0x3000, 0x6000, {{0, 0x4000, 0x4000}, {0x4000, 0x3000, 0x1000}, {0x5000, 0x8000, 0x1000}}},
		{0x10000, 0x3000, {{0, 0x10000, 0x2000}, {0x2000, 0x12000, 0x1000}}},
		{0x5000, 0, {}},
		{0x2800, 0x1000, {}},
	};
	ASSERT_EQ(probe(), 0);
	for (const auto& c : cases) {
		model->fa_chunks.clear();
		EXPECT_EQ(mt25408_map_chunks(hca(), &MT25408_MAP_FA, 0, c.start, c.len), 0);
		ASSERT_EQ(model->fa_chunks.size(), c.chunks.size()) << std::hex << c.start;
		for (size_t i = 0; i < c.chunks.size(); i++) {
			EXPECT_EQ(model->fa_chunks[i].virt, c.chunks[i].virt) << i;
			EXPECT_EQ(model->fa_chunks[i].phys, c.chunks[i].phys) << i;
			EXPECT_EQ(model->fa_chunks[i].size, c.chunks[i].size) << i;
		}
	}
}

// A status is an I/O error with no output copied; a command the firmware never takes
// is a time-out. Either way the probe leaves nothing behind.
TEST_F(connectx_fixture, command_status_and_time_out_fail_the_probe_cleanly) {
	const struct {
		uint16_t opcode;
		bool hang;
		int rc;
	} cases[] = {
		{0x004, false, EIO_MT25408}, {0xff6, false, EIO_MT25408}, {0x003, false, EIO_MT25408},
		{0xffd, false, EIO_MT25408}, {0x007, false, EIO_MT25408}, {0x013, false, EIO_MT25408},
		{0x023, false, EIO_MT25408}, {0x043, false, EIO_MT25408}, {0, true, EBUSY_MT25408},
	};
	for (const auto& c : cases) {
		make();
		model->fail_opcode = c.opcode;
		model->hang = c.hang;
		EXPECT_EQ(probe(), c.rc) << std::hex << c.opcode;
		EXPECT_EQ(pci->priv, nullptr);
		EXPECT_FALSE(model->fw_running) << std::hex << c.opcode;
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << std::hex << c.opcode;
	}
}

TEST_F(connectx_fixture, ib_opens_start_the_adapter_and_place_the_special_queue_pairs) {
	put_be32(model->dev_cap + 0x34, 4); // more than two ports count as two
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(hca()->num_ports, 2u);
	// Nothing opened a port: stopped, firmware area unmapped.
	EXPECT_FALSE(model->fw_running);
	EXPECT_EQ(hca()->open_count, 0u);
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	ASSERT_EQ(ib_open(ibdev(2)), 0);
	EXPECT_TRUE(model->fw_running);
	EXPECT_EQ(hca()->open_count, 2u);
	// Reserved QPs 16: SMI 16/17, GSI 18/19, ordinary QPNs from 24.
	EXPECT_EQ(model->special_base, 16u);
	for (uint32_t qpn : {16u, 17u, 18u, 19u})
		EXPECT_EQ(model->qps.count(qpn), 1u) << qpn;
	EXPECT_EQ(model->qps.at(16).port, 1u);
	EXPECT_EQ(model->qps.at(17).port, 2u);
	EXPECT_EQ(hca()->qpn_base, 24u);
	EXPECT_EQ(ibdev(1)->lid, 1);
	EXPECT_EQ(ibdev(2)->lid, 2);
	EXPECT_EQ(ibdev(1)->rdma_key, model->lkey);
	ib_close(ibdev(1));
	EXPECT_TRUE(model->fw_running);
	ib_close(ibdev(2));
	EXPECT_FALSE(model->fw_running);
	EXPECT_TRUE(model->qps.empty());
}

// Key-context entries of size 0 leave context regions 0 to 3 empty: nothing is mapped
// there, and each stop unmaps only region 4.
TEST_F(connectx_fixture, empty_context_regions_are_not_unmapped) {
	put_be32(model->dev_cap + 0x8c, 0 | 64u << 16);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->count(0xff9), 1u);
	EXPECT_EQ(model->last(0xff9)->in, (bytes{0, 0, 0, 0, 0, 0, 0, 0})) << "region 4 starts at 4S = 0";
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	ib_close(ibdev(1));
	EXPECT_EQ(model->count(0xff9), 2u);
	EXPECT_TRUE(model->icm_chunks.empty());
}

TEST_F(connectx_fixture, port_type_comes_from_the_query_and_sensing) {
	using M = connectx_model;
	const struct {
		uint32_t caps;
		bool can_sense;
		std::vector<uint32_t> answers;
		int type; // 1 Ethernet, 0 InfiniBand, or the probe's error
		unsigned senses;
	} cases[] = {
		{M::PORT_ETH, true, {1}, 1, 0},
		{M::PORT_IB, true, {2}, 0, 0},
		{M::PORT_IB | M::PORT_ETH, false, {2}, 0, 0},
		{M::PORT_IB | M::PORT_ETH, true, {2}, 1, 1},
		{M::PORT_IB | M::PORT_ETH, true, {1}, 0, 1},
		{M::PORT_IB | M::PORT_ETH, true, {0, 0, 2}, 1, 3},
		{M::PORT_IB | M::PORT_ETH, true, {3}, EINVAL_MT25408, 1},
	};
	for (const auto& c : cases) {
		make();
		put_be32(model->dev_cap + 0x34, 1);
		put_be32(model->dev_cap + 0x44, c.can_sense ? 1u << 12 : 0);
		model->port_caps[0] = c.caps;
		model->sense_answers[0] = c.answers;
		int rc = probe();
		EXPECT_EQ(model->count(0x04d), c.senses);
		if (c.type < 0) {
			EXPECT_EQ(rc, c.type);
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(hca()->port[0].type, c.type ? &mt25408_eth_port_type : &mt25408_ib_port_type);
	}
}

// Sensing that keeps answering "none" settles on InfiniBand after 512 ticks.
TEST_F(connectx_fixture, sensing_that_never_decides_gives_infiniband) {
	put_be32(model->dev_cap + 0x34, 1);
	model->port_caps[0] = connectx_model::PORT_IB | connectx_model::PORT_ETH;
	model->sense_answers[0] = {0};
	unsigned long start = currticks();
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(hca()->port[0].type, &mt25408_ib_port_type);
	EXPECT_GT(currticks() - start, 511u);
}

std::vector<uint8_t> vpd_with_v5(size_t len) {
	std::vector<uint8_t> f = {'V', '5', uint8_t(len)};
	f.insert(f.end(), len, 0);
	std::vector<uint8_t> image = {0x82, 2, 0, 'C', 'X', 0x91, uint8_t(f.size()), 0};
	image.insert(image.end(), f.begin(), f.end());
	image.push_back(0x78);
	return image;
}

// Port 2's store is field V6: absent, so empty. Without VPD there is no store at all.
TEST_F(connectx_fixture, option_stores_live_in_vpd_fields_v5_and_v6) {
	model->port_caps[0] = model->port_caps[1] = connectx_model::PORT_ETH;
	model->vpd->load(0, vpd_with_v5(16));
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(hca()->have_vpd);
	EXPECT_EQ(hca()->port[0].nvo.len, 16u);
	EXPECT_EQ(hca()->port[1].nvo.len, 0u);
	make(false);
	model->port_caps[0] = model->port_caps[1] = connectx_model::PORT_ETH;
	ASSERT_EQ(probe(), 0);
	EXPECT_FALSE(hca()->have_vpd);
	EXPECT_EQ(memcmp(hca()->port[1].netdev->hw_addr, model->mac[1], 6), 0);
}

// ---- queues between the two ports ------------------------------------------------------------

struct ud_pair : connectx_fixture {
	ib_completion_queue* cq[2] = {};
	ib_queue_pair* qp[2] = {};
	std::vector<std::pair<io_buffer*, ib_address_vector>> received;
	std::vector<int> recv_rc, send_rc;
	unsigned resends = 0; // sends that each send completion posts from port 1

	static ud_pair*& self() {
		static ud_pair* s;
		return s;
	}
	static void on_send(ib_device*, ib_queue_pair*, io_buffer* iob, int rc) {
		self()->send_rc.push_back(rc);
		free_iob(iob);
		if (self()->resends) {
			self()->resends--;
			EXPECT_EQ(self()->send(1, 60, false), 0);
		}
	}
	static void on_recv(ib_device*, ib_queue_pair*, ib_address_vector*, ib_address_vector* src, io_buffer* iob,
			    int rc) {
		self()->recv_rc.push_back(rc);
		if (rc == 0)
			self()->received.push_back({iob, *src});
		else
			free_iob(iob);
	}
	static constexpr ib_completion_queue_operations ops = {.complete_send = on_send, .complete_recv = on_recv};
	static constexpr ib_queue_pair_operations qp_ops = {.alloc_iob = alloc_iob};

	void SetUp() override {
		connectx_fixture::SetUp();
		self() = this;
		ASSERT_EQ(probe(), 0);
		for (unsigned p = 0; p < 2; p++) {
			ASSERT_EQ(ib_open(ibdev(p + 1)), 0);
			ASSERT_EQ(ib_create_cq(ibdev(p + 1), 8, &ops, &cq[p]), 0);
			ASSERT_EQ(ib_create_qp(ibdev(p + 1), IB_QPT_UD, 8, cq[p], 4, cq[p], &qp_ops, "ud", &qp[p]), 0);
			qp[p]->qkey = 0x0b1b;
			ASSERT_EQ(ib_modify_qp(ibdev(p + 1), qp[p]), 0);
			ib_refill_recv(ibdev(p + 1), qp[p]);
		}
	}
	void TearDown() override {
		for (auto& r : received)
			free_iob(r.first);
		for (unsigned p = 0; p < 2; p++) {
			if (qp[p])
				ib_destroy_qp(ibdev(p + 1), qp[p]);
			if (cq[p])
				ib_destroy_cq(ibdev(p + 1), cq[p]);
			ib_close(ibdev(p + 1));
		}
		connectx_fixture::TearDown();
	}
	int send(unsigned from, size_t len, bool grh) {
		ib_address_vector av{};
		av.qpn = qp[2 - from]->qpn;
		av.qkey = 0x0b1b;
		av.lid = model->lid[2 - from];
		av.rate = 3;
		av.sl = 2;
		av.gid_present = grh;
		av.gid = ibdev(3 - from)->gid;
		io_buffer* iob = alloc_iob(len);
		memset(iob_put(iob, len), 0x5a, len);
		int rc = ib_post_send(ibdev(from), qp[from - 1], &av, iob);
		if (rc != 0)
			free_iob(iob);
		return rc;
	}
	void poll() {
		ib_poll_eq(ibdev(1));
		ib_poll_eq(ibdev(2));
	}
};

// The packet at the port, byte for byte; the receive CQE counts the GRH entry (100 → 140)
// and the stack gets 100 bytes with the sender's GID from the GRH.
TEST_F(ud_pair, ud_send_is_on_the_wire_and_received_with_its_grh) {
	model->wire_ib.clear();
	ASSERT_EQ(send(1, 100, true), 0);
	poll();
	ASSERT_EQ(model->wire_ib.size(), 1u);
	const bytes& pkt = model->wire_ib[0].data;
	ASSERT_EQ(pkt.size(), 8u + 40 + 12 + 8 + 100);
	EXPECT_EQ(pkt[0], 0);
	EXPECT_EQ(pkt[1], 0x23);         // SL 2, a GRH follows
	EXPECT_EQ(get_be16(&pkt[2]), 2); // DLID
	EXPECT_EQ(get_be16(&pkt[4]), (168 + 4) / 4);
	EXPECT_EQ(get_be16(&pkt[6]), 1); // SLID
	EXPECT_EQ(memcmp(&pkt[8 + 24], &ibdev(2)->gid, 16), 0);
	const uint8_t* bth = &pkt[48];
	EXPECT_EQ(bth[0], 0x64);
	EXPECT_EQ(get_be32(bth + 4) & 0xffffff, qp[1]->qpn);
	EXPECT_EQ(get_be32(bth + 12), 0x0b1bu); // DETH Q_Key
	EXPECT_EQ(get_be32(bth + 16), qp[0]->qpn);
	EXPECT_EQ(bytes(pkt.begin() + 68, pkt.end()), bytes(100, 0x5a));
	ASSERT_EQ(send_rc, std::vector<int>{0});
	ASSERT_EQ(received.size(), 1u);
	EXPECT_EQ(iob_len(received[0].first), 100u);
	const ib_address_vector& src = received[0].second;
	EXPECT_EQ(src.qpn, qp[0]->qpn);
	EXPECT_EQ(src.lid, 1u);
	EXPECT_TRUE(src.gid_present);
	EXPECT_EQ(memcmp(&src.gid, &pkt[8 + 8], 16), 0);

	// tshark's dissectors read the packet as the port sent it (ICRC and VCRC appended).
	TARN_NEED_PEER("tshark");
	std::string file = "connectx-ud-" + std::to_string(::getpid()) + ".pcap";
	std::FILE* f = std::fopen(file.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 147};
	uint32_t len = uint32_t(pkt.size() + 6), rec[4] = {0, 0, len, len};
	const uint8_t crcs[6] = {};
	std::fwrite(hdr, sizeof(hdr), 1, f);
	std::fwrite(rec, sizeof(rec), 1, f);
	std::fwrite(pkt.data(), pkt.size(), 1, f);
	std::fwrite(crcs, sizeof(crcs), 1, f);
	std::fclose(f);
	std::string info = command_output(
		test::peer_path("tshark") + " -r " + file +
		" -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"infiniband\",\"0\",\"\",\"0\",\"\"' -T fields -e "
		"infiniband.lrh.dlid -e infiniband.bth.destqp -e infiniband.deth.q_key -e _ws.col.Info 2>/dev/null");
	::unlink(file.c_str());
	EXPECT_EQ(info.find("Malformed"), std::string::npos) << info;
	EXPECT_EQ(info.find("Invalid Packet Length"), std::string::npos) << info;
	EXPECT_NE(info.find("UD Send Only"), std::string::npos) << info;
	EXPECT_EQ(info.rfind("2\t", 0), 0u) << info; // DLID 2
	EXPECT_NE(info.find("0b1b\tUD Send Only"), std::string::npos) << info;
}

// The owner bit flips on each pass over the 32-entry send ring; send slots follow the
// core's 8 and refuse a ninth outstanding send.
TEST_F(ud_pair, send_ring_owner_bit_flips_per_pass_and_full_queue_refuses) {
	for (unsigned i = 0; i < 40; i++) {
		ASSERT_EQ(send(1, 60, false), 0) << i;
		poll();
	}
	EXPECT_EQ(model->qps.at(uint32_t(qp[0]->qpn)).send_cons, 40u);
	EXPECT_EQ(send_rc.size(), 40u);
	model->hold_tx(true);
	for (unsigned i = 0; i < 8; i++)
		ASSERT_EQ(send(1, 60, false), 0);
	EXPECT_EQ(send(1, 60, false), ENOBUFS_IB);
	model->hold_tx(false);
	poll();
	EXPECT_EQ(send_rc.size(), 48u);
}

// Completions the hardware got wrong: an unknown QPN is a stray; an error opcode and a
// count beyond the posted buffer complete the buffer with an error instead of
// delivering it.
TEST_F(ud_pair, hostile_completions_are_dropped) {
	uint32_t cqn = uint32_t(cq[1]->cqn);
	uint8_t cqe[32] = {};
	put_be32(cqe, 0x123456);
	model->write_cqe(cqn, cqe);
	poll();
	EXPECT_EQ(ibdev(2)->stray_completions, 1u);

	const struct {
		uint32_t byte_count;
		uint8_t opcode;
	} cases[] = {{40 + 100, 0x1e}, {40 + 4096, 0}, {20, 0}};
	for (const auto& c : cases) {
		memset(cqe, 0, sizeof(cqe));
		put_be32(cqe, uint32_t(qp[1]->qpn));
		put_be32(cqe + 0x14, c.byte_count);
		put_be16(cqe + 0x18, uint16_t(qp[1]->recv.next_idx - qp[1]->recv.fill));
		cqe[31] = c.opcode;
		recv_rc.clear();
		model->write_cqe(cqn, cqe);
		poll();
		ASSERT_EQ(recv_rc.size(), 1u) << c.byte_count;
		EXPECT_EQ(recv_rc[0], EIO_MT25408) << c.byte_count;
	}
	EXPECT_TRUE(received.empty());
	// An error send completion is reported as such.
	model->hold_tx(true);
	ASSERT_EQ(send(1, 60, false), 0);
	memset(cqe, 0, sizeof(cqe));
	put_be32(cqe, uint32_t(qp[0]->qpn));
	cqe[31] = 0x40 | 0x1e;
	model->write_cqe(uint32_t(cq[0]->cqn), cqe);
	poll();
	EXPECT_EQ(send_rc, std::vector<int>{EIO_MT25408});
	model->tx_held = false;
	model->qps.at(uint32_t(qp[0]->qpn)).send_cons++; // the chip consumed it with the error
}

// An adapter that keeps handing entries cannot hold a poll: each send completion here
// brings the next, and one poll of the CQ takes at most its 8 entries; each event taken
// brings the next, and one poll of the event queue takes at most its 8.
TEST_F(ud_pair, polls_take_at_most_one_ring_of_entries) {
	resends = 100;
	ASSERT_EQ(send(1, 60, false), 0);
	ib_poll_cq(ibdev(1), cq[0]);
	EXPECT_EQ(send_rc.size(), 8u);
	resends = 0;
	ib_poll_cq(ibdev(1), cq[0]);
	EXPECT_EQ(send_rc.size(), 9u) << "the send in flight when the flood stopped";

	poll(); // the ports' own events first
	EXPECT_EQ(model->events_taken_in_a_flood([&] { ib_poll_eq(ibdev(1)); }), 8u);
	unsigned doorbells = model->eq_doorbells;
	ib_poll_eq(ibdev(1));
	EXPECT_EQ(model->eq_doorbells, doorbells + 1) << "the event pending when the flood stopped";
}

// Port changes reach the stack through the event queue; an event naming a port the
// adapter does not have is skipped.
TEST_F(ud_pair, port_state_changes_reach_the_stack) {
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_ACTIVE);
	model->set_port_state(1, IB_PORT_STATE_DOWN);
	poll();
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_DOWN);
	EXPECT_EQ(ibdev(2)->port_state, IB_PORT_STATE_ACTIVE);
	unsigned mads = model->count(0x024);
	model->port_state[0] = IB_PORT_STATE_ACTIVE;
	model->raw_event(9, 4, 3);
	poll();
	// Only the down port's own re-read ran; the event for port 3 did nothing.
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_ACTIVE);
	EXPECT_EQ(model->count(0x024) - mads, 4u);
}

TEST_F(ud_pair, multicast_groups_take_one_hash_index_each) {
	ib_gid g1{}, g2{};
	g1.bytes[0] = g2.bytes[0] = 0xff;
	g1.bytes[15] = 0x01;
	g2.bytes[15] = 0x09; // the model hashes the last byte modulo 8
	ASSERT_EQ(ib_mcast_attach(ibdev(1), qp[0], &g1), 0);
	EXPECT_EQ(get_be32(model->mcg.at(1).data() + 0x20), qp[0]->qpn);
	EXPECT_EQ(ib_mcast_attach(ibdev(1), qp[0], &g2), EBUSY_MT25408);
	ib_mcast_detach(ibdev(1), qp[0], &g1);
	EXPECT_EQ(get_be32(model->mcg.at(1).data() + 4), 0u);
}

// Both ports' queue pairs in one group share its entry, and a multicast packet reaches
// each; the last to leave empties the entry. A member count beyond the entry's eight QPN
// words is refused.
TEST_F(ud_pair, multicast_group_entry_lists_every_member) {
	ib_gid g{};
	g.bytes[0] = 0xff;
	g.bytes[15] = 0x03;
	ASSERT_EQ(ib_mcast_attach(ibdev(1), qp[0], &g), 0);
	ASSERT_EQ(ib_mcast_attach(ibdev(2), qp[1], &g), 0);
	ASSERT_EQ(ib_mcast_attach(ibdev(2), qp[1], &g), 0); // already a member
	const bytes& entry = model->mcg.at(3);
	EXPECT_EQ(get_be32(entry.data() + 4), 2u);
	EXPECT_EQ(get_be32(entry.data() + 0x20), qp[0]->qpn);
	EXPECT_EQ(get_be32(entry.data() + 0x24), qp[1]->qpn);

	bytes pkt(8 + 40 + 12 + 8 + 20, 0);
	pkt[1] = 0x03;
	put_be16(&pkt[2], 0xc000);
	put_be16(&pkt[6], 7);
	memcpy(&pkt[8 + 24], &g, 16);
	pkt[48] = 0x64;
	put_be32(&pkt[48 + 4], 0xffffff);
	put_be32(&pkt[48 + 12], 0x0b1b);
	put_be32(&pkt[48 + 16], 0x99);
	model->deliver(2, pkt);
	poll();
	ASSERT_EQ(received.size(), 2u);

	ib_mcast_detach(ibdev(1), qp[0], &g);
	EXPECT_EQ(get_be32(model->mcg.at(3).data() + 4), 1u);
	EXPECT_EQ(get_be32(model->mcg.at(3).data() + 0x20), qp[1]->qpn);
	ib_mcast_detach(ibdev(2), qp[1], &g);
	EXPECT_EQ(model->mcg.at(3), bytes(64, 0));

	bytes hostile(64, 0);
	put_be32(hostile.data() + 4, 9);
	memcpy(hostile.data() + 0x10, &g, 16);
	model->mcg[3] = hostile;
	EXPECT_EQ(ib_mcast_attach(ibdev(1), qp[0], &g), EIO_MT25408);
}

} // namespace
