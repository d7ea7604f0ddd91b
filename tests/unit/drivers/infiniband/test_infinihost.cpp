// The InfiniHost III driver against a model of the adapter: its command registers and
// firmware, context memory reached through the driver's chunks, rings at bus addresses
// under the one memory key, and two ports on the models' fabric.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <map>
#include <memory>
#include <string.h>
#include <vector>
#include "tests/platform/models/infinihost.h"
#include "tests/unit/drivers/infiniband/qib_test.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/virtual_clock.h"
#include "tests/unit/net/infiniband/ib_test.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "drivers/infiniband/infinihost/hca.h"
#include "net/infiniband/packet.h"
#include "support/endian.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 11, 0);

// An IB driver of the test binary that, when armed, opens port 1 as it registers and
// refuses port 2, as an upper layer may.
struct registration_hook {
	bool armed = false;
	bool open_port1 = false;
	int fail_port2 = 0;
} hook;
bool hooked(ib_device* ibdev) { return hook.armed && ibdev->op == &mt25218_ib_operations; }
int hook_probe(ib_device* ibdev) {
	if (hooked(ibdev) && ibdev->port == 1 && hook.open_port1)
		return ib_open(ibdev);
	return hooked(ibdev) && ibdev->port == 2 ? hook.fail_port2 : 0;
}
void hook_remove(ib_device* ibdev) {
	if (hooked(ibdev) && ibdev->port == 1 && hook.open_port1)
		ib_close(ibdev);
}
IB_DRIVER("96") mt25218_hook = {.name = "hook", .probe = hook_probe, .notify = nullptr, .remove = hook_remove};

struct infinihost_fixture : testing::Test {
	std::unique_ptr<infinihost_model> model;
	std::unique_ptr<pci_device_holder> dev;
	pci_device* pci = nullptr;
	bool probed = false;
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
		hook = registration_hook{};
		model.reset();
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "heap blocks left behind";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
	}
	infinihost_model& make() {
		remove();
		dev.reset();
		model.reset();
		model = std::make_unique<infinihost_model>(BDF);
		dev = std::make_unique<pci_device_holder>(BDF);
		pci = &dev->pci;
		return *model;
	}
	int probe() {
		int rc = pci_bus_probe(pci);
		probed = rc == 0;
		return rc;
	}
	void remove() {
		if (probed)
			pci_remove(pci);
		probed = false;
	}
	mt25218* hca() { return pci_priv<mt25218>(pci); }
	ib_device* ibdev(unsigned port) { return hca()->ibdev[port - 1]; }
	uint32_t word(uint16_t opcode, size_t off) {
		const auto* c = model->last(opcode);
		EXPECT_NE(c, nullptr) << std::hex << opcode;
		return c && off + 4 <= c->in.size() ? get_be32(c->in.data() + off) : 0xdeadbeef;
	}
};

// The context layout for the model's capabilities: twelve tables each aligned to its
// own size, the doorbell pages after them, and the fixed words of the memory key and
// event queue.
TEST_F(infinihost_fixture, start_hands_the_firmware_its_layout_key_and_event_queue) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	EXPECT_EQ(model->fw_prestart, 2u); // once per firmware start: probe and open
	EXPECT_EQ(model->last(0xff8)->op_mod, 1);
	EXPECT_EQ(model->icm_size_asked, 0x7000u);
	const struct {
		uint16_t opcode;
		size_t off;
		uint32_t value;
	} words[] = {
		{0x007, 0x34, 0x00000005}, {0x007, 0x44, 0x6000},     {0x007, 0x4c, 0x6100},
		{0x007, 0x54, 0x2800 | 4}, {0x007, 0x64, 0x2000},     {0x007, 0x74, 0x6400},
		{0x007, 0x84, 0x4000 | 7}, {0x007, 0x94, 0x6200},     {0x007, 0xc4, 0x6600},
		{0x007, 0xd0, 6},          {0x007, 0xd4, 8},          {0x007, 0xd8, 3},
		{0x007, 0xf4, 0x6180},     {0x007, 0xf8, 1},          {0x007, 0x104, 0x6800},
		{0x007, 0x128, 0x100},     {0x007, 0x134, 0x6880},    {0x007, 0x13c, 0x8000},
		{0x00d, 0x00, 0x00007f00}, {0x00d, 0x08, 0x77000001}, {0x00d, 0x0c, 0x10123456},
		{0x00d, 0x18, 0xffffffff}, {0x00d, 0x1c, 0xffffffff}, {0x013, 0x00, 0x00000a00},
		{0x013, 0x0c, 0x02000000}, {0x013, 0x18, 0x00123456}, {0x013, 0x1c, 0x177},
		{0x012, 0x00, 0xffffffff}, {0x012, 0x04, 0xffffffff}, {0x009, 0x00, 0x00004310},
		{0x009, 0x04, 0x00000001}, {0x009, 0x08, 0x00000040},
	};
	for (const auto& w : words)
		EXPECT_EQ(word(w.opcode, w.off), w.value) << std::hex << w.opcode << " " << w.off;
	EXPECT_EQ(model->last(0x00d)->in_mod, 1u);
	EXPECT_EQ(model->last(0x013)->in_mod, infinihost_model::EQN);
	EXPECT_EQ(model->last(0x012)->in_mod, infinihost_model::EQN);
	EXPECT_EQ(model->last(0x009)->in_mod, 1u);
	EXPECT_EQ(hca()->dbrec_virt, 0x9000u);
	EXPECT_EQ(ibdev(1)->rdma_key, 0x177u);
	// The page the adapter keeps its own record in.
	EXPECT_EQ(get_be32(model->dbrec(21) + 4), 0xe0u);
	ib_close(ibdev(1));
	EXPECT_FALSE(model->fw_running);
	EXPECT_TRUE(model->icm_chunks.empty());
	EXPECT_TRUE(model->aux_chunks.empty());
	// Unmapping events gives 0x200 with the unmap bit on the EQ number.
	EXPECT_EQ(model->last(0x012)->in_mod, infinihost_model::EQN | 0x80000000u);
	EXPECT_EQ(get_be32(model->last(0x012)->in.data() + 4), 0x200u);
}

// With doorbell page 0 there is one doorbell context, and the record page sits right
// after the context memory.
TEST_F(infinihost_fixture, doorbell_page_zero_puts_the_records_after_the_context_memory) {
	put_be32(model->dev_cap + 0x48, 0);
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	EXPECT_EQ(word(0x007, 0x128), 0u);
	EXPECT_EQ(word(0x007, 0x134), 0x6840u);
	EXPECT_EQ(word(0x007, 0x13c), 0x7000u);
	EXPECT_EQ(model->icm_size_asked, 0x7000u);
	EXPECT_EQ(hca()->dbrec_virt, 0x7000u);
	EXPECT_EQ(get_be32(model->dbrec(21) + 4), 0xe0u);
	ib_close(ibdev(1));
}

// A status is an I/O error and a command the firmware never takes a time-out; either
// way the probe leaves nothing behind, and a firmware area whose mapping failed part way
// is taken back before it is freed.
TEST_F(infinihost_fixture, command_failures_fail_the_probe_cleanly) {
	const struct {
		uint16_t opcode;
		unsigned skip;
		bool hang;
		int rc;
	} cases[] = {
		{0x004, 0, false, EIO_MT25218}, {0xfff, 1, false, EIO_MT25218}, {0xff6, 0, false, EIO_MT25218},
		{0x003, 0, false, EIO_MT25218}, {0xffd, 0, false, EIO_MT25218}, {0xffa, 1, false, EIO_MT25218},
		{0x007, 0, false, EIO_MT25218}, {0x00d, 0, false, EIO_MT25218}, {0x013, 0, false, EIO_MT25218},
		{0x012, 0, false, EIO_MT25218}, {0x023, 1, false, EIO_MT25218}, {0, 0, true, EBUSY_MT25218},
	};
	for (const auto& c : cases) {
		make();
		model->fail_opcode = c.opcode;
		model->fail_skip = c.skip;
		model->hang = c.hang;
		EXPECT_EQ(probe(), c.rc) << std::hex << c.opcode;
		EXPECT_EQ(pci->priv, nullptr);
		EXPECT_FALSE(model->fw_running) << std::hex << c.opcode;
		if (!c.hang) {
			EXPECT_TRUE(model->fa_chunks.empty()) << std::hex << c.opcode;
			EXPECT_TRUE(model->icm_chunks.empty()) << std::hex << c.opcode;
			EXPECT_FALSE(model->eq.up) << std::hex << c.opcode;
		}
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << std::hex << c.opcode;
	}
}

// An event queue the firmware will not give back keeps its entries: it may still write
// there. A failing open leaves the adapter stopped.
TEST_F(infinihost_fixture, an_event_queue_kept_by_the_firmware_is_not_freed) {
	ASSERT_EQ(probe(), 0);
	size_t before = heap_statistics.used_bytes;
	model->fail_opcode = 0x012; // mapping events fails: the queue comes back and is freed
	EXPECT_EQ(ib_open(ibdev(1)), EIO_MT25218);
	EXPECT_FALSE(model->fw_running);
	EXPECT_FALSE(model->eq.up);
	EXPECT_EQ(heap_statistics.used_bytes, before);
	model->fail_opcode = 0x014; // taking it back at close fails
	model->fail_skip = 0;
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	mt25218_eq kept = hca()->eq;
	ib_close(ibdev(1));
	EXPECT_FALSE(model->fw_running);
	EXPECT_EQ(heap_statistics.used_bytes, before + 128);
	// Once the adapter is gone nothing can write there: the test gives the ring back, so
	// that the tests after it find the heap as this one did.
	remove();
	model.reset();
	free_memblock(kept.entries, kept.len);
}

// The event-queue doorbell lies where the firmware says; a place outside the register
// window fails the start instead of being written.
TEST_F(infinihost_fixture, an_event_doorbell_outside_the_window_fails_the_start) {
	for (uint64_t base : {uint64_t(infinihost_model::CONFIG_SIZE) - 8, uint64_t(1) << 40}) {
		make();
		model->eq_doorbell_base = base; // EQ 2's doorbell at base + 16
		EXPECT_EQ(probe(), EIO_MT25218) << std::hex << base;
		EXPECT_FALSE(model->fw_running);
		EXPECT_EQ(heap_statistics.used_bytes, heap_before);
	}
}

// Reset keeps a backup of the header but dwords 0x58 and 0x5C, writes the reset word
// and waits for the vendor ID: 1000 ms at most, then carries on.
TEST_F(infinihost_fixture, reset_waits_for_the_function_and_restores_its_header) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->reset_count, 2u); // at probe, and the stop once registered
	EXPECT_EQ(model->fn->get32(0x10), uint32_t(infinihost_model::CONFIG_BAR));
	EXPECT_EQ(model->fn->get32(0x18), uint32_t(infinihost_model::DOORBELL_BAR));
	EXPECT_EQ(model->fn->get32(0x58), 0x5a5a5a5au);
	EXPECT_EQ(model->fn->count(true, 0x58), 0u);
	EXPECT_EQ(model->fn->count(true, 0x5c), 0u);
	remove();

	make();
	model->reset_busy_reads = ~0u;
	unsigned long start = currticks();
	ASSERT_EQ(probe(), 0);
	EXPECT_GE(model->vendor_reads, 2000u);
	EXPECT_GE(currticks() - start, 2u * 1000 * 1024 / 1000 - 2);
	EXPECT_EQ(model->fn->get32(0x10), uint32_t(infinihost_model::CONFIG_BAR));
}

TEST_F(infinihost_fixture, opens_start_the_adapter_and_place_the_special_queue_pairs) {
	ASSERT_EQ(probe(), 0);
	EXPECT_FALSE(model->fw_running);
	EXPECT_EQ(hca()->open_count, 0u);
	ASSERT_EQ(ib_open(ibdev(1)), 0);
	ASSERT_EQ(ib_open(ibdev(2)), 0);
	EXPECT_EQ(hca()->open_count, 2u);
	// Reserved QPs 16: SMI 16/17, GSI 18/19 (each placed by its own command), ordinary from 20.
	EXPECT_EQ(model->special_base, 16u);
	EXPECT_EQ(model->gsi_base, 18u);
	for (uint32_t qpn : {16u, 17u, 18u, 19u})
		EXPECT_EQ(model->qps.count(qpn), 1u) << qpn;
	EXPECT_EQ(model->qps.at(16).port, 1u);
	EXPECT_EQ(model->qps.at(17).port, 2u);
	EXPECT_EQ(model->qps.at(19).port, 2u);
	EXPECT_EQ(hca()->qpn_base, 20u);
	EXPECT_EQ(ibdev(1)->lid, 1);
	EXPECT_EQ(ibdev(2)->lid, 2);
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_ACTIVE);
	// The MADs went through the firmware with opcode modifier 3 and the port.
	EXPECT_EQ(model->last(0x024)->op_mod, 3);
	ib_close(ibdev(1));
	EXPECT_TRUE(model->fw_running);
	ib_close(ibdev(2));
	EXPECT_FALSE(model->fw_running);
	EXPECT_TRUE(model->qps.empty());
	EXPECT_EQ(model->reset_count, 3u);
}

// A port opened while it registers finds the adapter running (no second firmware start)
// and keeps it running after the probe; port 2 refused then unregisters port 1, whose
// close stops the adapter, and the probe fails with port 2's error.
TEST_F(infinihost_fixture, registration_opens_and_failures_unwind_once) {
	hook = {.armed = true, .open_port1 = true, .fail_port2 = 0};
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->count(0x004), 1u);
	EXPECT_EQ(hca()->open_count, 1u);
	EXPECT_TRUE(model->fw_running);
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_ACTIVE);
	remove();
	EXPECT_FALSE(model->fw_running);

	make();
	hook = {.armed = true, .open_port1 = true, .fail_port2 = ENOMEM_MT25218};
	EXPECT_EQ(probe(), ENOMEM_MT25218);
	EXPECT_EQ(pci->priv, nullptr);
	EXPECT_FALSE(model->fw_running);
	EXPECT_EQ(model->count(0xffe), 1u); // the firmware area is given back once
	EXPECT_EQ(model->reset_count, 2u);
	EXPECT_TRUE(list_empty(&ib_devices));

	make();
	hook = {.armed = true, .open_port1 = false, .fail_port2 = ENOMEM_MT25218};
	EXPECT_EQ(probe(), ENOMEM_MT25218);
	EXPECT_FALSE(model->fw_running);
	EXPECT_EQ(model->count(0xffe), 1u);
	EXPECT_TRUE(list_empty(&ib_devices));
}

// ---- queues between the two ports ------------------------------------------------------------

struct ih_pair : infinihost_fixture {
	ib_completion_queue* cq[2] = {};
	ib_queue_pair* qp[2] = {};

	void SetUp() override {
		infinihost_fixture::SetUp();
		recvs.clear();
		sends.clear();
		ASSERT_EQ(probe(), 0);
		for (unsigned p = 0; p < 2; p++) {
			ASSERT_EQ(ib_open(ibdev(p + 1)), 0);
			ASSERT_EQ(ib_create_cq(ibdev(p + 1), 8, &cq_ops, &cq[p]), 0);
			ASSERT_EQ(ib_create_qp(ibdev(p + 1), IB_QPT_UD, 8, cq[p], 4, cq[p], &qp_ops, "ud", &qp[p]), 0);
			qp[p]->qkey = 0x0b1b;
			ASSERT_EQ(ib_modify_qp(ibdev(p + 1), qp[p]), 0);
			ib_refill_recv(ibdev(p + 1), qp[p]);
		}
	}
	void TearDown() override {
		for (unsigned p = 0; p < 2; p++) {
			if (qp[p])
				ib_destroy_qp(ibdev(p + 1), qp[p]);
			if (cq[p])
				ib_destroy_cq(ibdev(p + 1), cq[p]);
			ib_close(ibdev(p + 1));
		}
		recvs.clear();
		sends.clear();
		infinihost_fixture::TearDown();
	}
	// A UD send of `len` bytes of 0x5a to the other port's queue pair.
	int send(unsigned from, size_t len, bool grh) {
		ib_address_vector av{};
		av.qpn = qp[2 - from]->qpn;
		av.qkey = 0x0b1b;
		av.lid = model->lid[2 - from];
		av.rate = 3;
		av.sl = 2;
		av.gid_present = grh;
		av.gid = ibdev(3 - from)->gid;
		return post_payload(ibdev(from), qp[from - 1], av, bytes(len, 0x5a));
	}
	std::vector<int> recv_rcs() const {
		std::vector<int> v;
		for (const auto& r : recvs)
			v.push_back(r.rc);
		return v;
	}
	void poll() {
		ib_poll_eq(ibdev(1));
		ib_poll_eq(ibdev(2));
	}
};

// Queue contexts as the firmware gets them, and an RC queue pair's walk from Reset to
// RTS; its sends carry one data segment.
TEST_F(ih_pair, queue_contexts_and_the_state_walk) {
	ib_queue_pair* rc = nullptr;
	ASSERT_EQ(ib_create_qp(ibdev(1), IB_QPT_RC, 2, cq[0], 2, cq[0], &qp_ops, "rc", &rc), 0);
	uint32_t qpn = uint32_t(rc->qpn);
	EXPECT_EQ(qpn & 0xfff, 22u); // the third ordinary slot
	const connectx_model::command* init = model->last(0x019);
	EXPECT_EQ(init->in_mod, qpn);
	uint32_t cqn = uint32_t(cq[0]->cqn), slot = uint32_t(cq[1]->cqn) - 2; // the last CQ made
	const struct {
		uint16_t opcode;
		size_t off;
		uint32_t value;
	} words[] = {
		{0x016, 0x00, 0x00000a00},
		{0x016, 0x0c, 3u << 24 | 1},
		{0x016, 0x14, infinihost_model::EQN},
		{0x016, 0x18, 0x00123456},
		{0x016, 0x1c, 0x177},
		{0x016, 0x30, uint32_t(cq[1]->cqn)},
		{0x016, 0x34, 511 - slot},
		{0x016, 0x38, slot},
		{0x019, 0x08, 0x00001900},
		{0x019, 0x10, 1u << 19 | 2u << 16 | 1u << 11 | 3u << 8},
		{0x019, 0x14, 1},
		{0x019, 0x28, 1u << 24},
		{0x019, 0x6c, 0x00123456},
		{0x019, 0x74, 0x177},
		{0x019, 0x78, 8},
		{0x019, 0x84, cqn},
		{0x019, 0x8c, 8 + 6},
		{0x019, 0x98, 0x00008e00},
		{0x019, 0xa4, cqn},
		{0x019, 0xac, 503 - 6},
	};
	for (const auto& w : words)
		EXPECT_EQ(word(w.opcode, w.off), w.value) << std::hex << w.opcode << " " << w.off;
	EXPECT_EQ(model->qps.at(qpn).service, 0u);
	EXPECT_EQ(model->qps.at(uint32_t(qp[0]->qpn)).service, 3u);
	EXPECT_EQ(model->qps.at(16).service, 7u);

	rc->av.qpn = qp[1]->qpn;
	rc->av.lid = 2;
	rc->av.rate = 3;
	rc->recv.psn = 0x111;
	rc->send.psn = 0x222;
	rc->qkey = 0x5555;
	ASSERT_EQ(ib_modify_qp(ibdev(1), rc), 0);
	EXPECT_EQ(model->qps.at(qpn).state, 3u);
	const struct {
		uint16_t opcode;
		size_t off;
		uint32_t value;
	} walk[] = {
		{0x01a, 0x10, 0x9f000000},   {0x01a, 0x1c, uint32_t(qp[1]->qpn)},
		{0x01a, 0x2c, 0xe0000002},   {0x01a, 0x30, 0x70000800},
		{0x01a, 0x78, 0x00070000},   {0x01a, 0x9c, 0x111},
		{0x01a, 0xa0, (6 + 2) * 32}, {0x01b, 0x2c, 0xe0000000},
		{0x01b, 0x30, 0x70000000},   {0x01b, 0x78, 0x00070010},
		{0x01b, 0x80, 0x222},        {0x01c, 0x00, 0x20},
		{0x01c, 0xb0, 0x5555},
	};
	for (const auto& w : walk)
		EXPECT_EQ(word(w.opcode, w.off), w.value) << std::hex << w.opcode << " " << w.off;
	// Again from RTS: only the Q_Key changes.
	rc->qkey = 0x6666;
	unsigned rtr = model->count(0x01a);
	ASSERT_EQ(ib_modify_qp(ibdev(1), rc), 0);
	EXPECT_EQ(model->count(0x01a), rtr);
	EXPECT_EQ(model->qps.at(qpn).qkey, 0x6666u);

	model->sent.clear();
	ASSERT_EQ(post_payload(ibdev(1), rc, rc->av, payload(24)), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], payload(24));
	poll();
	ib_destroy_qp(ibdev(1), rc);
	EXPECT_EQ(model->last(0x021)->op_mod, 3);
	EXPECT_EQ(model->qps.count(qpn), 0u);
}

// Each queue's doorbell records: a CQ in slot s uses 511 - s and s; a QP d above the
// special base uses 8 + d and 503 - d. QPN 20 gets 12 and 499.
TEST_F(ih_pair, doorbell_records_follow_the_slots) {
	// The management agents of each open port hold CQ slots too; CQ numbers start after
	// the 2 reserved ones.
	unsigned s0 = unsigned(cq[0]->cqn) - 2, s1 = unsigned(cq[1]->cqn) - 2;
	const struct {
		unsigned record;
		uint32_t name;
	} records[] = {
		{511 - s0, uint32_t(cq[0]->cqn) << 8 | 0x20},
		{s0, uint32_t(cq[0]->cqn) << 8 | 0x40},
		{511 - s1, uint32_t(cq[1]->cqn) << 8 | 0x20},
		{s1, uint32_t(cq[1]->cqn) << 8 | 0x40},
		{12, uint32_t(qp[0]->qpn) << 8 | 0x60},
		{499, uint32_t(qp[0]->qpn) << 8 | 0x80},
		{13, uint32_t(qp[1]->qpn) << 8 | 0x60},
		{498, uint32_t(qp[1]->qpn) << 8 | 0x80},
		{8, uint32_t(16) << 8 | 0x60},
		{503, uint32_t(16) << 8 | 0x80},
		{11, uint32_t(19) << 8 | 0x60},
		{500, uint32_t(19) << 8 | 0x80},
	};
	EXPECT_EQ(qp[0]->qpn & 0xfff, 20u);
	EXPECT_EQ(qp[1]->qpn & 0xfff, 21u);
	for (const auto& r : records)
		EXPECT_EQ(get_be32(model->dbrec(r.record) + 4), r.name) << r.record;
	// Four receives posted: the receive record counts them.
	EXPECT_EQ(get_be32(model->dbrec(499)), 4u);
	uint32_t qpn = uint32_t(qp[0]->qpn);
	ib_destroy_qp(ibdev(1), qp[0]);
	qp[0] = nullptr;
	EXPECT_EQ(get_be32(model->dbrec(12) + 4), 0u);
	EXPECT_EQ(get_be32(model->dbrec(499) + 4), 0u);
	EXPECT_EQ(model->qps.count(qpn), 0u);
}

// The packet at the port, byte for byte; the receive CQE counts the GRH entry (100 → 140)
// and the stack gets 100 bytes with the sender's GID from the GRH.
TEST_F(ih_pair, ud_send_is_on_the_wire_and_received_with_its_grh) {
	model->wire_ib.clear();
	ASSERT_EQ(send(1, 100, true), 0);
	ib_poll_eq(ibdev(1));
	ib_poll_eq(ibdev(2));
	ASSERT_EQ(model->wire_ib.size(), 1u);
	const bytes& pkt = model->wire_ib[0].data;
	ASSERT_EQ(pkt.size(), 8u + 40 + 12 + 8 + 100);
	EXPECT_EQ(pkt[1], 0x23);         // SL 2, a GRH follows
	EXPECT_EQ(get_be16(&pkt[2]), 2); // DLID
	EXPECT_EQ(get_be16(&pkt[6]), 1); // SLID
	EXPECT_EQ(memcmp(&pkt[8 + 24], &ibdev(2)->gid, 16), 0);
	const uint8_t* bth = &pkt[48];
	EXPECT_EQ(bth[0], 0x64);
	EXPECT_EQ(get_be32(bth + 4) & 0xffffff, qp[1]->qpn);
	EXPECT_EQ(get_be32(bth + 12), 0x0b1bu);
	EXPECT_EQ(get_be32(bth + 16), qp[0]->qpn);
	EXPECT_EQ(bytes(pkt.begin() + 68, pkt.end()), bytes(100, 0x5a));
	EXPECT_EQ(model->last_recv_count, 140u);
	ASSERT_EQ(sends, std::vector<int>{0});
	ASSERT_EQ(recvs.size(), 1u);
	EXPECT_EQ(recvs[0].rc, 0);
	EXPECT_EQ(recvs[0].data, bytes(100, 0x5a));
	const ib_address_vector& src = recvs[0].source;
	EXPECT_EQ(src.qpn, qp[0]->qpn);
	EXPECT_EQ(src.lid, 1u);
	EXPECT_TRUE(src.gid_present);
	EXPECT_EQ(memcmp(&src.gid, &pkt[8 + 8], 16), 0);

	// tshark's dissectors read the packet as the port sent it (ICRC and VCRC appended).
	TARN_NEED_PEER("tshark");
	std::string file = "infinihost-ud-" + std::to_string(::getpid()) + ".pcap";
	ASSERT_TRUE(sim::start_capture(file.c_str()));
	bytes with_icrc = pkt;
	with_icrc.insert(with_icrc.end(), 4, 0);
	sim::record(with_icrc);
	sim::stop_capture();
	sim::the_fabric().packets.clear();
	std::string info = ib_test::tshark(
		file,
		"-T fields -e infiniband.lrh.dlid -e infiniband.bth.destqp -e infiniband.deth.q_key -e _ws.col.Info");
	::unlink(file.c_str());
	EXPECT_EQ(info.find("Malformed"), std::string::npos) << info;
	EXPECT_EQ(info.find("Invalid Packet Length"), std::string::npos) << info;
	EXPECT_EQ(info.rfind("2\t", 0), 0u) << info; // DLID 2
	EXPECT_NE(info.find("0b1b\tUD Send Only"), std::string::npos) << info;
}

// Sends without a GID carry 0x02 at 0x2C of the address segment; forty of them walk
// the 8-WQE ring five times over its links (the model follows each WQE's link and
// checks its opcode and size), and the CQ and the receive ring wrap as often.
TEST_F(ih_pair, linked_rings_wrap_and_a_full_queue_refuses) {
	for (unsigned i = 0; i < 40; i++) {
		ASSERT_EQ(send(1, 60, false), 0) << i;
		poll();
	}
	EXPECT_EQ(model->qps.at(uint32_t(qp[0]->qpn)).send_cons, 40u);
	EXPECT_EQ(sends.size(), 40u);
	EXPECT_EQ(recvs.size(), 40u);
	EXPECT_EQ(model->wire_ib.back().data[1] & 3, 2); // no GRH
	auto* last = static_cast<uint8_t*>(bus_to_virt(model->qps.at(uint32_t(qp[0]->qpn)).send_prev));
	EXPECT_EQ(last[0x2c], 0x02);
	EXPECT_EQ(bytes(last + 0x20, last + 0x2c), bytes(12, 0));
	// Eight sends outstanding fill the queue; the ninth is refused.
	for (unsigned i = 0; i < 8; i++)
		ASSERT_EQ(send(2, 60, false), 0);
	EXPECT_EQ(send(2, 60, false), ENOBUFS_IB);
}

// Completions the hardware got wrong: an unknown QPN or a WQE address outside the ring
// (or inside a WQE) names no buffer; an error opcode, a count below the GRH and a count
// beyond the posted buffer complete the buffer with an error instead of delivering it.
TEST_F(ih_pair, hostile_completions_are_dropped) {
	uint32_t cqn = uint32_t(cq[1]->cqn);
	uint64_t recv_base = model->qps.at(uint32_t(qp[1]->qpn)).recv_next;
	auto cqe_for = [&](uint32_t qpn, uint32_t wqe, uint32_t count, uint8_t opcode) {
		static uint8_t cqe[32];
		memset(cqe, 0, sizeof(cqe));
		put_be32(cqe, qpn);
		put_be32(cqe + 0x14, count);
		put_be32(cqe + 0x18, wqe);
		cqe[28] = opcode;
		return cqe;
	};
	uint32_t qpn = uint32_t(qp[1]->qpn);
	const struct {
		uint32_t qpn, wqe;
	} strays[] = {
		{0x123456, uint32_t(recv_base)},
		{qpn, uint32_t(recv_base) + 4 * 64},
		{qpn, uint32_t(recv_base) - 64},
		{qpn, uint32_t(recv_base) + 0x1000000},
	};
	unsigned strays_before = ibdev(2)->stray_completions;
	for (const auto& s : strays) {
		model->write_cqe(cqn, cqe_for(s.qpn, s.wqe, 140, 0));
		poll();
	}
	EXPECT_EQ(ibdev(2)->stray_completions - strays_before, 4u);
	EXPECT_TRUE(recvs.empty());

	const struct {
		uint32_t byte_count;
		uint8_t opcode;
	} cases[] = {{40 + 100, 0xfe}, {20, 0}, {40 + 4096, 0}};
	unsigned slot = 0;
	for (const auto& c : cases) {
		recvs.clear();
		model->write_cqe(cqn, cqe_for(qpn, uint32_t(recv_base) + slot++ * 64, c.byte_count, c.opcode));
		poll();
		EXPECT_EQ(recv_rcs(), std::vector<int>{EIO_MT25218}) << c.byte_count;
	}
	// A send error completion (0xFF) completes that send with an error; one naming the
	// middle of a send WQE names none.
	uint64_t send_addr = model->qps.at(uint32_t(qp[0]->qpn)).send_next;
	model->tx_held = true; // the chip leaves the WQE alone
	ASSERT_EQ(ib_post_send(ibdev(1), qp[0], &qp[0]->av, alloc_iob(8)), 0);
	strays_before = ibdev(1)->stray_completions;
	model->write_cqe(uint32_t(cq[0]->cqn), cqe_for(uint32_t(qp[0]->qpn), uint32_t(send_addr) + 64, 0, 0xff));
	poll();
	EXPECT_EQ(ibdev(1)->stray_completions - strays_before, 1u);
	EXPECT_TRUE(sends.empty());
	model->write_cqe(uint32_t(cq[0]->cqn), cqe_for(uint32_t(qp[0]->qpn), uint32_t(send_addr), 0, 0xff));
	poll();
	EXPECT_EQ(sends, std::vector<int>{EIO_MT25218});
}

// Port changes reach the stack through the event queue; an event naming port 3 is
// consumed without action, and every event's consumption is written to the doorbell.
TEST_F(ih_pair, port_state_changes_reach_the_stack) {
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_ACTIVE);
	poll(); // the ports' own up events
	uint32_t cons = model->eq_cons;
	model->set_port_state(1, IB_PORT_STATE_DOWN);
	poll();
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_DOWN);
	EXPECT_EQ(ibdev(2)->port_state, IB_PORT_STATE_ACTIVE);
	EXPECT_EQ(model->eq_cons, cons + 1);
	unsigned mads = model->count(0x024);
	model->port_state[0] = IB_PORT_STATE_ACTIVE;
	model->raw_event(9, 4, 3);
	poll();
	EXPECT_EQ(model->eq_cons, cons + 2);
	// Only the down port's own re-read ran; the event for port 3 did nothing.
	EXPECT_EQ(ibdev(1)->port_state, IB_PORT_STATE_ACTIVE);
	EXPECT_EQ(model->count(0x024) - mads, 4u);
	// More events than the queue holds: every one is seen as the driver gives entries back.
	for (unsigned i = 0; i < 10; i++) {
		model->set_port_state(2, i % 2 ? IB_PORT_STATE_ACTIVE : IB_PORT_STATE_DOWN);
		poll();
	}
	EXPECT_EQ(model->eq_cons, cons + 12);
	EXPECT_EQ(model->dropped, 0u);
}

// An adapter that keeps handing entries cannot hold a poll: each send completion on a
// queue of its own brings the next send, and one poll of that CQ takes at most its 8
// entries; each event taken brings the next, and one poll of the event queue takes at
// most its 4.
struct flood {
	static inline unsigned resends = 0;
	static inline ib_queue_pair* qp = nullptr;
	static inline ib_address_vector to = {};
	static void on_send(ib_device* ibdev, ib_queue_pair* q, io_buffer* iob, int rc) {
		tarn::test::on_send(ibdev, q, iob, rc);
		if (resends) {
			resends--;
			EXPECT_EQ(post_payload(ibdev, qp, to, bytes(60, 0x5a)), 0);
		}
	}
	static constexpr ib_completion_queue_operations ops = {.complete_send = on_send, .complete_recv = on_recv};
};

TEST_F(ih_pair, polls_take_at_most_one_ring_of_entries) {
	ib_completion_queue* fcq = nullptr;
	ASSERT_EQ(ib_create_cq(ibdev(1), 8, &flood::ops, &fcq), 0);
	ASSERT_EQ(ib_create_qp(ibdev(1), IB_QPT_UD, 8, fcq, 1, fcq, &qp_ops, "flood", &flood::qp), 0);
	ASSERT_EQ(ib_modify_qp(ibdev(1), flood::qp), 0);
	flood::to = {.qpn = qp[1]->qpn,
		     .qkey = 0x0b1b,
		     .lid = model->lid[1],
		     .rate = 3,
		     .sl = 0,
		     .gid_present = 0,
		     .gid = {}};
	flood::resends = 100;
	ASSERT_EQ(post_payload(ibdev(1), flood::qp, flood::to, bytes(60, 0x5a)), 0);
	ib_poll_cq(ibdev(1), fcq);
	EXPECT_EQ(sends.size(), 8u);
	flood::resends = 0;
	ib_poll_cq(ibdev(1), fcq);
	EXPECT_EQ(sends.size(), 9u) << "the send in flight when the flood stopped";
	ib_destroy_qp(ibdev(1), flood::qp);
	ib_destroy_cq(ibdev(1), fcq);

	poll(); // the ports' own events first
	EXPECT_EQ(model->events_taken_in_a_flood([&] { ib_poll_eq(ibdev(1)); }), 4u);
	unsigned doorbells = model->eq_doorbells;
	ib_poll_eq(ibdev(1));
	EXPECT_EQ(model->eq_doorbells, doorbells + 1) << "the event pending when the flood stopped";
}

// One group per hash index, each member in a word of its own; the last to leave
// empties the entry.
TEST_F(ih_pair, multicast_groups_list_their_members) {
	ib_gid g1{}, g2{};
	g1.bytes[0] = g2.bytes[0] = 0xff;
	g1.bytes[15] = 0x01;
	g2.bytes[15] = 0x09; // the model hashes the last byte modulo 8
	ASSERT_EQ(ib_mcast_attach(ibdev(1), qp[0], &g1), 0);
	ASSERT_EQ(ib_mcast_attach(ibdev(2), qp[1], &g1), 0);
	ASSERT_EQ(ib_mcast_attach(ibdev(2), qp[1], &g1), 0); // already a member
	const bytes& entry = model->mcg.at(1);
	EXPECT_EQ(memcmp(entry.data() + 0x10, &g1, 16), 0);
	EXPECT_EQ(get_be32(entry.data() + 0x20), uint32_t(qp[0]->qpn) | 0x80000000u);
	EXPECT_EQ(get_be32(entry.data() + 0x24), uint32_t(qp[1]->qpn) | 0x80000000u);
	EXPECT_EQ(get_be32(entry.data() + 0x28), 0u);
	EXPECT_EQ(ib_mcast_attach(ibdev(1), qp[0], &g2), EBUSY_MT25218);
	ib_mcast_detach(ibdev(1), qp[0], &g1);
	EXPECT_EQ(get_be32(model->mcg.at(1).data() + 0x20), 0u);
	EXPECT_EQ(get_be32(model->mcg.at(1).data() + 0x24), uint32_t(qp[1]->qpn) | 0x80000000u);
	ib_mcast_detach(ibdev(2), qp[1], &g1);
	EXPECT_EQ(model->mcg.at(1), bytes(64, 0));
}

} // namespace
