// The Connect-IB driver in its native mode against a model of the adapter's firmware:
// the command queue, firmware pages, start and stop, queues and the two ports' traffic.
#include <gtest/gtest.h>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string.h>
#include <unistd.h>
#include <vector>
#include "tests/platform/command_output.h"
#include "tests/platform/peers.h"
#include "tests/platform/fake_efi.h"
#include "tests/platform/models/connectib.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/virtual_clock.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "drivers/infiniband/connectx4/connectib.h"
#include "drivers/infiniband/nodnic/nodnic_hca.h"
#include "support/endian.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 11, 0);
using ops = std::vector<uint16_t>;

// The commands of a start and of a stop, with the model's 3 boot and 5 init pages.
const ops START = {0x104, 0x107, 0x108, 0x100, 0x109, 0x107, 0x108, 0x102, 0x802, 0x301, 0x800, 0x200};
const ops STOP = {0x202, 0x801, 0x302, 0x803, 0x103, 0x107, 0x108, 0x105};
const ops PORT_QUERY = {0x762, 0x764, 0x765};

ops cat(std::initializer_list<ops> parts) {
	ops all;
	for (const ops& p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

struct connectib_fixture : testing::Test {
	std::unique_ptr<connectib_model> model;
	std::unique_ptr<pci_device_holder> dev;
	pci_device* pci = nullptr;
	bool probed = false;
	size_t heap_before = 0, pages_before = 0;

	void SetUp() override {
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
		virtual_clock_set(100000);
		heap_before = heap_statistics.used_bytes;
		pages_before = fake_efi::current->pages_outstanding();
		make();
	}
	void TearDown() override {
		remove();
		model.reset();
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "heap blocks left behind";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
	}
	connectib_model& make(uint16_t device = CONNECTIB_DEVICE) {
		remove();
		dev.reset();
		model.reset();
		model = std::make_unique<connectib_model>(BDF, device);
		dev = std::make_unique<pci_device_holder>(BDF);
		pci = &dev->pci;
		return *model;
	}
	int probe() {
		int rc = pci_bus_probe(pci);
		probed = rc == 0;
		return rc;
	}
	// The stack's poll of a port's events: every event taken is handed back.
	void poll_eq(unsigned port) {
		ib_poll_eq(ibdev(port));
		EXPECT_EQ(model->causes_standing(), 0u) << "events left on the queue";
	}
	void remove() {
		if (probed)
			pci_remove(pci);
		probed = false;
	}
	connectib* cib() { return pci_priv<connectib>(pci); }
	ib_device* ibdev(unsigned port) { return cib()->port[port - 1]; }
	// The commands the model ran from `from` on.
	ops since(size_t from) const {
		ops all = model->opcodes();
		return ops(all.begin() + long(from), all.end());
	}
};

// Probe starts the adapter, reads both ports and stops it again; every page comes back
// and nothing of the adapter's is left allocated.
TEST_F(connectib_fixture, probe_starts_reads_the_ports_and_stops) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->opcodes(), cat({START, PORT_QUERY, PORT_QUERY, STOP}));
	EXPECT_EQ(cib()->mode, MLX_MODE_NATIVE);
	EXPECT_EQ(cib()->num_ports, 2u);
	EXPECT_FALSE(cib()->started);
	EXPECT_FALSE(model->enabled);
	EXPECT_TRUE(model->held.empty());
	EXPECT_EQ(ibdev(2)->lid, 2);
	EXPECT_EQ(memcmp(ibdev(1)->node_guid, model->node_guid, 8), 0);
	EXPECT_EQ(ibdev(2)->gid.bytes[15], uint8_t(model->node_guid[7] + 2));
	// Each start set the ports' InfiniBand speeds through a passing utility context.
	EXPECT_EQ(model->ptys[1][7] & 0xffff, model->ptys[1][4] & 1);
	EXPECT_EQ(cib()->utils, nullptr);
	remove();
	EXPECT_EQ(pci->priv, nullptr);
	EXPECT_EQ(fake_efi::current->pages_outstanding(), pages_before);
}

// ConnectX-4 without the NODNIC interface runs natively and keeps a utility context.
TEST_F(connectib_fixture, connectx4_without_nodnic_runs_natively) {
	make(0x1013);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(cib()->mode, MLX_MODE_NATIVE);
	EXPECT_NE(cib()->utils, nullptr);
	EXPECT_EQ(model->starts, 0u); // the NODNIC interface was never started
	EXPECT_EQ(model->ptys[2][7] & 0xffff, model->ptys[2][4] & 1);
}

// The entry's and mailboxes' fields as the firmware read them, for each command.
TEST_F(connectib_fixture, command_layouts) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	struct field {
		uint16_t opcode;
		size_t at; // in the 16 entry bytes, then the mailbox data from 16
		bytes value;
	};
	const field fields[] = {
		{0x100, 0x06, {0x00, 0x01}},                        // modifier 1: current capabilities
		{0x109, 16 + 0x45, {0x00}},                         // bit 6 cleared
		{0x109, 16 + 0x37, {0x02}},                         // the rest is the block read
		{0x109, 16 + 0x90, {0, 0, 0, 0}},                   //
		{0x109, 16 + 0x12, {0x01, 0x00}},                   //
		{0x108, 0x06, {0x00, 0x01}},                        // give
		{0x108, 0x0c, {0, 0, 0, 5}},                        // the 5 init pages
		{0x301, 16 + 0x0c, {0x03, 0x00, 0x00, 0x03}},       // 8 entries, UAR 3
		{0x301, 16 + 0x48, {0, 0, 0, 0, 0, 0, 0x02, 0x00}}, // port changes
		{0x200, 16 + 0x02, {0x0c}},                         //
		{0x200, 16 + 0x04, {0xff, 0xff, 0xff, 0x00}},       //
		{0x200, 16 + 0x0c, {0x80, 0x00, 0x00, 0x15}},       // PD 0x15, whole space
		{0x762, 0x09, {0x01}},                              // port 1
		{0x765, 0x0e, {0xff, 0xff}},                        //
		{0x400, 16 + 0x0c, {0x03, 0x00, 0x00, 0x03}},       // 8 CQEs (SMI's CQ), UAR 3
		{0x400, 16 + 0x16, {0x00, 0x07}},                   // EQ 7
		{0x500, 16 + 0x08, {0x00, 0x08, 0x18, 0x00}},       // GSI, the last created
		{0x500, 16 + 0x0c, {0x00, 0x00, 0x00, 0x15}},       //
		{0x500, 16 + 0x11, {(1 << 3) | 1, 3 << 3, 0x00}},   // 2 receive WQEs, 4 x 128 bytes
		{0x502, 16 + 0xb0, {0x80, 0x01, 0x00, 0x00}},       // the GSI Q_Key
		{0x502, 16 + 0x45, {0x01}},                         // port 1
		{0x502, 16 + 0x0a, {0x18}},                         //
	};
	for (const field& f : fields) {
		const connectib_model::command* c = model->last(f.opcode);
		ASSERT_NE(c, nullptr) << std::hex << f.opcode;
		ASSERT_GE(c->in.size(), f.at + f.value.size()) << std::hex << f.opcode;
		EXPECT_EQ(bytes(c->in.begin() + long(f.at), c->in.begin() + long(f.at + f.value.size())), f.value)
			<< std::hex << f.opcode << " at " << f.at;
	}
	const uint64_t buffers[] = {get_be64(model->last(0x301)->in.data() + 16 + 0x100),
				    get_be64(model->last(0x400)->in.data() + 16 + 0x100),
				    get_be64(model->last(0x500)->in.data() + 16 + 0x100)};
	for (uint64_t b : buffers)
		EXPECT_EQ(b % 4096, 0u);
	EXPECT_EQ(ibdev(1)->rdma_key, connectib_model::LKEY);
	ib_close(ibdev(1));
}

// Each failing start step undoes what the steps before it did, in reverse; a status
// is an I/O error, never a positive number.
TEST_F(connectib_fixture, a_failure_at_each_start_step_is_undone_in_reverse) {
	const ops RETURN = {0x107, 0x108};
	const struct {
		uint16_t opcode;
		ops after;
	} cases[] = {
		{0x104, {}},
		{0x107, {0x105}},
		{0x108, {0x105}},
		{0x100, cat({RETURN, {0x105}})},
		{0x109, cat({RETURN, {0x105}})},
		{0x102, cat({RETURN, {0x105}})},
		{0x802, cat({{0x103}, RETURN, {0x105}})},
		{0x301, cat({{0x803, 0x103}, RETURN, {0x105}})},
		{0x800, cat({{0x302, 0x803, 0x103}, RETURN, {0x105}})},
		{0x200, cat({{0x801, 0x302, 0x803, 0x103}, RETURN, {0x105}})},
	};
	for (const auto& c : cases) {
		make();
		model->fail_opcode = c.opcode;
		EXPECT_EQ(probe(), EIO_CONNECTIB) << std::hex << c.opcode;
		ops all = model->opcodes();
		auto failed = std::find(all.begin(), all.end(), c.opcode);
		ASSERT_NE(failed, all.end());
		EXPECT_EQ(ops(failed + 1, all.end()), c.after) << std::hex << c.opcode;
		EXPECT_TRUE(model->held.empty()) << std::hex << c.opcode;
		EXPECT_FALSE(model->enabled);
		EXPECT_EQ(pci->priv, nullptr);
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << std::hex << c.opcode;
	}
	// The port speeds (step 8) go through the gateway: a failed register access there
	// is undone like the steps around it.
	make();
	model->icmd_status = 1;
	EXPECT_LT(probe(), 0);
	EXPECT_EQ(model->opcodes(), cat({ops(START.begin(), START.begin() + 7), RETURN, {0x105}}));
}

// An entry the adapter never hands back is a time-out after 10,000 polls a millisecond
// apart; the slot's in-flight bit is clear again.
TEST_F(connectib_fixture, ownership_never_returned_is_busy) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	model->hang = true;
	unsigned long start = currticks();
	ib_completion_queue* cq = nullptr;
	EXPECT_EQ(ib_create_cq(ibdev(1), 8, nullptr, &cq), EBUSY_CONNECTIB);
	EXPECT_GE(currticks() - start, 10000u * 1024 / 1000);
	EXPECT_EQ(cib()->inflight, 0u);
	model->hang = false;
	ib_close(ibdev(1));
}

// A failed probe whose first command was never handed back leaves the adapter its queue:
// the firmware's late answer lands in memory still allocated (it is freed here, once the
// model has answered).
TEST_F(connectib_fixture, a_late_answer_lands_in_the_queue_it_was_asked_from) {
	model->hang = true;
	EXPECT_EQ(probe(), EBUSY_CONNECTIB);
	EXPECT_EQ(pci->priv, nullptr);
	unsigned faults = device_faults();
	model->answer_late();
	EXPECT_EQ(device_faults(), faults);
	EXPECT_EQ(model->count(0x104), 1u);
	free_memblock(bus_to_virt(model->cmdq), CONNECTIB_PAGE);
}

TEST_F(connectib_fixture, pages_go_in_runs_of_62) {
	model->boot_pages = 130;
	model->init_pages = -7; // a negative count is supplied as its size
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->give_sizes, (std::vector<uint32_t>{62, 62, 6, 7}));
	EXPECT_EQ(model->take_requests, (std::vector<uint32_t>{62, 62, 13}));
	EXPECT_EQ(cib()->pages[0].count, 130u);
	// A later start that wants more pages of a kind gets a larger buffer; the earlier
	// pages are not lent twice (the model checks).
	model->give_sizes.clear();
	model->init_pages = 20;
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	EXPECT_EQ(model->give_sizes, (std::vector<uint32_t>{62, 62, 6, 20}));
	EXPECT_EQ(cib()->pages[1].count, 20u);
	ib_close(ibdev(1));
	EXPECT_TRUE(model->held.empty());
}

// An adapter that reports no pages returned (or more than asked) ends the return at
// once; the pages it may still hold are never freed under it.
TEST_F(connectib_fixture, a_return_of_no_pages_ends_the_loop) {
	for (long reported : {0L, 63L}) {
		make();
		model->return_override = reported;
		ASSERT_EQ(probe(), 0) << reported;
		EXPECT_EQ(model->take_requests, (std::vector<uint32_t>{8})) << reported;
		EXPECT_EQ(cib()->pages[0].buf, nullptr);
		EXPECT_EQ(cib()->pages_given, 0u);
		remove();
	}
}

// Closing one port leaves the other's queues running; the last close stops the adapter.
TEST_F(connectib_fixture, the_adapter_stops_with_its_last_open_port) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	ASSERT_EQ(ib_open(ibdev(2)), 0);
	EXPECT_EQ(model->count(0x104), 2u); // probe's start and one more
	EXPECT_EQ(ibdev(2)->port_state, IB_PORT_STATE_ACTIVE);
	ib_close(ibdev(1));
	EXPECT_TRUE(cib()->started);
	EXPECT_TRUE(model->eq_up);
	// A closed port's change only moves the event queue on.
	unsigned queries = model->count(0x762);
	model->set_port_state(1, IB_PORT_STATE_DOWN);
	poll_eq(2);
	EXPECT_EQ(model->count(0x762), queries);
	EXPECT_EQ(cib()->eq.cons, model->eq_producer);
	ib_close(ibdev(2));
	EXPECT_FALSE(cib()->started);
	EXPECT_FALSE(model->enabled);
	EXPECT_TRUE(model->qps.empty());
	EXPECT_TRUE(model->cqs.empty());
}

// A later start that reports fewer ports keeps the ports probe registered.
TEST_F(connectib_fixture, the_port_count_is_fixed_at_probe) {
	ASSERT_EQ(probe(), 0);
	model->caps[0x37] = 1;
	ASSERT_EQ(ib_open(ibdev(2)), 0);
	EXPECT_EQ(cib()->num_ports, 2u);
	model->set_port_state(2, IB_PORT_STATE_DOWN);
	poll_eq(2);
	EXPECT_EQ(ibdev(2)->port_state, IB_PORT_STATE_DOWN);
	ib_close(ibdev(2));
}

// The P_Key query's length is read from capability 0x32 big-endian; a table larger than
// one mailbox is asked for as far as one mailbox holds.
TEST_F(connectib_fixture, pkey_query_length_from_the_capability) {
	const struct {
		uint16_t v;
		uint32_t len;
	} cases[] = {{0, 16 + 512}, {1, 16 + 512}, {0x0100, 16 + 512}, {0xffff, 16 + 512}};
	for (const auto& c : cases) {
		make();
		put_be16(model->caps + 0x32, c.v);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(model->last(0x765)->out_len, c.len) << c.v;
		remove();
	}
	make();
	model->caps[0x32] = 0, model->caps[0x33] = 0;
	// The model's table of 128 entries fills the mailbox exactly.
	ASSERT_EQ(probe(), 0);
}

// ---- queues between the two ports ------------------------------------------------------------

struct cib_ud_pair : connectib_fixture {
	ib_completion_queue* cq[2] = {};
	ib_queue_pair* qp[2] = {};
	std::vector<std::pair<io_buffer*, ib_address_vector>> received;
	std::vector<ib_address_vector> received_dest;
	std::vector<int> recv_rc, send_rc;

	static cib_ud_pair*& self() {
		static cib_ud_pair* s;
		return s;
	}
	static void on_send(ib_device*, ib_queue_pair*, io_buffer* iob, int rc) {
		self()->send_rc.push_back(rc);
		free_iob(iob);
	}
	static void on_recv(ib_device*, ib_queue_pair*, ib_address_vector* dest, ib_address_vector* src, io_buffer* iob,
			    int rc) {
		self()->recv_rc.push_back(rc);
		if (rc == 0) {
			self()->received.push_back({iob, *src});
			self()->received_dest.push_back(*dest);
		} else {
			free_iob(iob);
		}
	}
	static constexpr ib_completion_queue_operations ops = {.complete_send = on_send, .complete_recv = on_recv};
	static constexpr ib_queue_pair_operations qp_ops = {.alloc_iob = alloc_iob};

	void SetUp() override {
		connectib_fixture::SetUp();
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
		connectib_fixture::TearDown();
	}
	ib_address_vector av_to(unsigned port, bool grh) {
		ib_address_vector av{};
		av.qpn = qp[port - 1]->qpn;
		av.qkey = 0x0b1b;
		av.lid = model->lid[port - 1];
		av.rate = 3;
		av.sl = 2;
		av.gid_present = grh;
		av.gid = ibdev(port)->gid;
		return av;
	}
	int send(unsigned from, size_t len, bool grh) {
		ib_address_vector av = av_to(3 - from, grh);
		io_buffer* iob = alloc_iob(len);
		memset(iob_put(iob, len), 0x5a, len);
		int rc = ib_post_send(ibdev(from), qp[from - 1], &av, iob);
		if (rc != 0)
			free_iob(iob);
		return rc;
	}
	void poll() {
		poll_eq(1);
		poll_eq(2);
		for (unsigned p = 0; p < 2; p++)
			ib_poll_cq(ibdev(p + 1), cq[p]);
	}
	connectib_model::qp_state& mqp(unsigned port) { return model->qps.at(uint32_t(qp[port - 1]->qpn)); }
};

// Service types per queue-pair type, RC refused, the walk to RTS, and a new Q_Key on a
// running queue pair reaching the adapter.
TEST_F(cib_ud_pair, queue_pairs_walk_to_rts_and_take_a_new_qkey) {
	EXPECT_EQ(mqp(1).state, 3u);
	EXPECT_EQ(mqp(1).service, 2u);
	EXPECT_EQ(mqp(1).port, 1u);
	EXPECT_EQ(mqp(2).port, 2u);
	// Each open port has its SMI (7) and GSI (8) queue pair.
	std::map<uint32_t, unsigned> services;
	for (const auto& [n, q] : model->qps)
		services[q.service]++;
	EXPECT_EQ(services, (std::map<uint32_t, unsigned>{{2, 2}, {7, 2}, {8, 2}}));
	ib_queue_pair* rc = nullptr;
	EXPECT_EQ(ib_create_qp(ibdev(1), IB_QPT_RC, 4, cq[0], 2, cq[0], &qp_ops, "rc", &rc), EINVAL_CONNECTIB);
	// Too much for the queue pair's one page.
	EXPECT_EQ(ib_create_qp(ibdev(1), IB_QPT_UD, 32, cq[0], 8, cq[0], &qp_ops, "big", &rc), EINVAL_CONNECTIB);
	ib_completion_queue* big = nullptr;
	EXPECT_EQ(ib_create_cq(ibdev(1), 128, &ops, &big), EINVAL_CONNECTIB);

	unsigned walks = model->count(0x505);
	EXPECT_EQ(ib_modify_qp(ibdev(1), qp[0]), 0); // same key: nothing to do
	EXPECT_EQ(model->count(0x505), walks);
	qp[0]->qkey = 0x12345678;
	EXPECT_EQ(ib_modify_qp(ibdev(1), qp[0]), 0);
	EXPECT_EQ(model->count(0x505), walks + 1);
	EXPECT_EQ(mqp(1).qkey, 0x12345678u);
}

// The packet at the port byte for byte; the receive completion counts the GRH entry
// (100 → 140) and the stack gets 100 bytes with both GIDs from the GRH.
TEST_F(cib_ud_pair, ud_send_is_on_the_wire_and_received_with_its_grh) {
	model->sent_ib.clear();
	ASSERT_EQ(send(1, 100, true), 0);
	poll();
	ASSERT_EQ(model->sent_ib.size(), 1u);
	const bytes pkt = model->sent_ib[0].data;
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
	EXPECT_EQ(get_be32(bth + 12), 0x0b1bu);
	EXPECT_EQ(get_be32(bth + 16), qp[0]->qpn);
	EXPECT_EQ(bytes(pkt.begin() + 68, pkt.end()), bytes(100, 0x5a));
	ASSERT_EQ(send_rc, std::vector<int>{0});
	ASSERT_EQ(received.size(), 1u);
	EXPECT_EQ(iob_len(received[0].first), 100u);
	const ib_address_vector& src = received[0].second;
	EXPECT_EQ(src.qpn, qp[0]->qpn);
	EXPECT_EQ(src.lid, 1u);
	EXPECT_EQ(src.sl, 2u);
	EXPECT_TRUE(src.gid_present);
	EXPECT_EQ(memcmp(&src.gid, &pkt[8 + 8], 16), 0);
	EXPECT_TRUE(received_dest[0].gid_present);
	EXPECT_EQ(memcmp(&received_dest[0].gid, &ibdev(2)->gid, 16), 0);
	// Without a GRH neither vector has a GID; both doorbells went to the same offset.
	ASSERT_EQ(send(1, 60, false), 0);
	poll();
	ASSERT_EQ(received.size(), 2u);
	EXPECT_EQ(iob_len(received[1].first), 60u);
	EXPECT_FALSE(received[1].second.gid_present);
	EXPECT_FALSE(received_dest[1].gid_present);
	EXPECT_EQ(model->send_doorbell_offsets, (std::set<uint64_t>{0x900}));

	// tshark's dissectors read the packet as the port sent it (ICRC and VCRC appended).
	TARN_NEED_PEER("tshark");
	std::string file = "connectib-ud-" + std::to_string(::getpid()) + ".pcap";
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
	EXPECT_EQ(info.rfind("2\t", 0), 0u) << info;
	EXPECT_NE(info.find("0b1b\tUD Send Only"), std::string::npos) << info;
}

// A ninth outstanding send is refused without touching the adapter; the slots fill
// again as completions arrive.
TEST_F(cib_ud_pair, a_full_send_queue_refuses) {
	for (unsigned i = 0; i < 20; i++) {
		ASSERT_EQ(send(1, 60, false), 0) << i;
		poll();
	}
	EXPECT_EQ(send_rc.size(), 20u);
	unsigned sends = model->uar_sends;
	for (unsigned i = 0; i < 8; i++)
		ASSERT_EQ(send(1, 60, false), 0);
	EXPECT_EQ(send(1, 60, false), ENOBUFS_IB);
	EXPECT_EQ(model->uar_sends, sends + 8);
	poll();
	EXPECT_EQ(send_rc.size(), 28u);
}

// Completions the adapter got wrong: a stranger's QPN or an odd send counter is a stray,
// a byte count below the GRH or beyond the posted room and an error opcode complete the
// buffer with an error instead of delivering it.
TEST_F(cib_ud_pair, hostile_completions_are_dropped) {
	uint32_t cqn = uint32_t(cq[1]->cqn), qpn = uint32_t(qp[1]->qpn);
	model->write_cqe(cqn, 0x123456, 2, 0, 140);
	model->write_cqe(cqn, qpn, 0, 1, 0); // a send with an odd counter
	poll();
	EXPECT_EQ(ibdev(2)->stray_completions, 2u);
	const struct {
		uint32_t byte_count;
		unsigned opcode;
	} cases[] = {{140, 14}, {39, 2}, {40 + 4096, 2}, {0, 2}};
	for (const auto& c : cases) {
		recv_rc.clear();
		model->write_cqe(cqn, qpn, c.opcode, uint16_t(qp[1]->recv.next_idx - qp[1]->recv.fill), c.byte_count);
		poll();
		ASSERT_EQ(recv_rc.size(), 1u) << c.byte_count;
		EXPECT_EQ(recv_rc[0], EIO_CONNECTIB) << c.byte_count;
		ib_refill_recv(ibdev(2), qp[1]);
	}
	EXPECT_TRUE(received.empty());
	// An entry marked invalid stops the poll even when its owner bit matches.
	unsigned long next = cq[1]->next_idx;
	model->write_cqe(cqn, qpn, 15, 0, 140);
	poll();
	EXPECT_EQ(cq[1]->next_idx, next);
	model->cqs.at(cqn).producer--; // the adapter takes that entry back
	// An error send completion is reported as such (the send is posted as the driver
	// would, without the doorbell that would have the model complete it).
	ib_work_queue* sq = &qp[0]->send;
	model->write_cqe(uint32_t(cq[0]->cqn), uint32_t(qp[0]->qpn), 13, uint16_t(2 * sq->next_idx), 0);
	sq->iobufs[sq->next_idx++ & (sq->num_wqes - 1)] = alloc_iob(4);
	sq->fill++;
	poll();
	EXPECT_EQ(send_rc, std::vector<int>{EIO_CONNECTIB});
}

// A receive completion names the oldest posted WQE: one naming a later WQE (still the
// adapter's to fill) or replaying an earlier one (since posted again) is a stray, and
// the buffers it named still take the adapter's next packets intact.
TEST_F(cib_ud_pair, completions_out_of_order_are_strays) {
	uint32_t cqn = uint32_t(cq[1]->cqn), qpn = uint32_t(qp[1]->qpn);
	ib_work_queue* rq = &qp[1]->recv;
	ASSERT_EQ(send(1, 60, false), 0);
	poll();
	ASSERT_EQ(received.size(), 1u);
	uint16_t oldest = uint16_t(rq->next_idx - rq->fill);
	for (uint16_t counter : {uint16_t(oldest + 1), uint16_t(oldest - 1)}) {
		unsigned strays = ibdev(2)->stray_completions;
		model->write_cqe(cqn, qpn, 2, counter, 140);
		poll();
		EXPECT_EQ(ibdev(2)->stray_completions, strays + 1) << counter;
		EXPECT_EQ(rq->fill, rq->num_wqes) << counter;
	}
	EXPECT_EQ(recv_rc, std::vector<int>{0});
	for (unsigned i = 0; i < 4; i++) {
		ASSERT_EQ(send(1, 60 + i, false), 0);
		poll();
	}
	ASSERT_EQ(received.size(), 5u);
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(iob_len(received[1 + i].first), 60u + i);
}

// Port changes reach the stack through the event queue; a closed port's events, and
// events for a port the adapter lacks, only advance the queue.
TEST_F(cib_ud_pair, port_state_changes_reach_the_stack) {
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_ACTIVE);
	model->set_port_state(1, IB_PORT_STATE_DOWN);
	poll();
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_DOWN);
	EXPECT_EQ(ibdev(2)->port_state, IB_PORT_STATE_ACTIVE);
	model->set_port_state(1, IB_PORT_STATE_ACTIVE);
	unsigned queries = model->count(0x762);
	model->raw_event(9, 4, 3);
	model->raw_event(3, 4, 1);
	poll();
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_ACTIVE);
	EXPECT_EQ(model->count(0x762), queries + 1);
	// More events than the queue's 8 entries over several polls: the doorbell follows.
	for (unsigned i = 0; i < 12; i++) {
		model->raw_event(3, 0, 1);
		poll();
	}
	EXPECT_EQ(model->eq_doorbell & 0xffffff, model->eq_producer);
}

TEST_F(cib_ud_pair, multicast_attach_and_detach) {
	ib_gid g{};
	g.bytes[0] = 0xff, g.bytes[15] = 0x21;
	ASSERT_EQ(ib_mcast_attach(ibdev(1), qp[0], &g), 0);
	EXPECT_EQ(model->mcast.at(0x21).count(uint32_t(qp[0]->qpn)), 1u);
	EXPECT_EQ(bytes(model->last(0x806)->in.begin() + 16, model->last(0x806)->in.begin() + 32),
		  bytes(g.bytes, g.bytes + 16));
	EXPECT_EQ(connectib_ib_operations.mcast_attach(ibdev(1), qp[0], nullptr), EFAULT_CONNECTIB);
	ib_mcast_detach(ibdev(1), qp[0], &g);
	EXPECT_TRUE(model->mcast.at(0x21).empty());
	EXPECT_EQ(connectib_ib_operations.set_port_info(ibdev(1), nullptr), EINVAL_CONNECTIB);
}

} // namespace
