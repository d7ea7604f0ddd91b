// The InfiniHost III adapter model: where its firmware and queues differ from the
// ConnectX model it is built on.
#include <algorithm>
#include <map>
#include <memory>
#include <string.h>
#include <vector>
#include "tests/platform/models/infinihost.h"
#include "support/endian.h"

namespace tarn::test {

namespace {

constexpr uint8_t STATUS_BAD_PARAM = 0x03;
constexpr size_t PAGE = 4096;
// The top bit of an entry's last byte: set while the entry is the adapter's to fill, clear once it
// belongs to the driver.
constexpr uint8_t HW_OWNED = 0x80;
constexpr uint32_t KEY_INVALID = 0x100;

uint64_t be64_at(const uint8_t* p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }

// Commands whose shape differs from the ConnectX firmware's.
const connectx_model::command_shape own_shapes[] = {
	{0x009, 256, 0, true, false},
	{0xff8, 0, 32, false, true},
};
// ConnectX commands this firmware does not have.
const uint16_t absent[] = {0x00c, 0x011, 0x043, 0x04d};

} // namespace

infinihost_model::infinihost_model(uint32_t bdf, uint16_t device) : connectx_model(bdf, false, device) {
	// The base constructor has already made a plain function. It is detached before being replaced
	// by this model's own type, which reset() relies on when it casts fn, and the new one is
	// attached once its IDs and BARs are set.
	fn->detach();
	fn = std::make_unique<function>(bdf, this);
	fn->set_ids(0x15b3, device, 0x0c0600);
	fn->set_bar(0, uint32_t(CONFIG_BAR), CONFIG_SIZE);
	fn->set_bar(2, uint32_t(DOORBELL_BAR), DOORBELL_SIZE);
	fn->attach();
	// Reserved QPs 16, SRQs 1, EECs 1, CQs 2, 2 translation entries, 1 memory key, a
	// doorbell scratch count of 2, EQ 2, doorbell page 1.
	memset(dev_cap, 0, sizeof(dev_cap));
	// Counts are stored as powers of two: the 16 reserved QPs go in as 4, the 2 CQs as 1.
	put_be32(dev_cap + 0x10, 4u << 8);
	put_be32(dev_cap + 0x18, 1u << 8);
	put_be32(dev_cap + 0x1c, EQN << 8);
	put_be32(dev_cap + 0x20, 1u << 28);
	put_be32(dev_cap + 0x2c, 1u << 28);
	// INIT_HCA below, opcode 0x007, reads this field back to find where the doorbell records
	// start.
	put_be32(dev_cap + 0x48, UAR << 28);
	put_be32(dev_cap + 0x80, 256 | 256u << 16);
	put_be32(dev_cap + 0x84, 64 | 64u << 16);
	put_be32(dev_cap + 0x88, 64 | 64u << 16);
	put_be32(dev_cap + 0x8c, 64 | 32u << 16);
	put_be32(dev_cap + 0x90, 64 | 8u << 16);
}

int infinihost_model::function::read(uint32_t off, unsigned width, uint32_t* value) {
	int rc = pci_function_model::read(off, width, value);
	if (off == 0) {
		chip->vendor_reads++;
		// While busy, the vendor ID reads as 0xffff. A busy count of 3 spoils three reads of
		// offset 0 and the fourth shows the real ID; a count of ~0u is not decremented, so the
		// function never comes back by itself.
		if (busy) {
			busy -= busy != ~0u;
			*value |= 0xffff;
		}
	}
	return rc;
}

const connectx_model::command_shape* infinihost_model::shape_of(uint16_t opcode) const {
	// The order matters: an entry here overrides the ConnectX shape for the same opcode, and the
	// absent list must be checked before falling back, or the base would supply a shape for a
	// command this firmware lacks.
	for (const auto& s : own_shapes)
		if (s.opcode == opcode)
			return &s;
	if (std::find(std::begin(absent), std::end(absent), opcode) != std::end(absent))
		return nullptr;
	return connectx_model::shape_of(opcode);
}

void infinihost_model::reset() {
	connectx_model::reset();
	init_block.clear();
	held.clear();
	dbrec_virt = eq_entries = 0;
	gsi_base = eq_cons = 0;
	// The function comes back with its header cleared, and reads all ones until then.
	auto* f = static_cast<function*>(fn.get());
	f->busy = reset_busy_reads;
	// Clearing the command register turns off memory decoding and bus mastering, and the loop
	// clears all six BARs, so the driver has to restore its configuration before using the
	// adapter.
	f->set16(0x04, 0);
	for (uint32_t bar = 0x10; bar <= 0x24; bar += 4)
		f->set32(bar, 0);
	f->set32(0x58, 0x5a5a5a5a);
	f->set32(0x5c, 0x5c5c5c5c);
}

void infinihost_model::config_write(uint64_t off, uint32_t value) {
	// Each event queue has an 8-byte slot from the base, so queue 2 rings at base + 0x10. The
	// value written is the new consumer index.
	bool eq_doorbell = eq.up && off == eq_doorbell_base + uint64_t(eq.eqn) * 8;
	DEVICE_EXPECT(eq_doorbell, "mt25218: write of %#x at %#llx", value, (unsigned long long)off);
	if (eq_doorbell) {
		eq_cons = value;
		eq_doorbell_rung();
	}
}

void* infinihost_model::icm(uint64_t virt, size_t len) {
	// Stands in for an unmapped range so that callers always get a usable pointer. It is one page,
	// so no caller may ask for more than PAGE bytes.
	static uint8_t scratch[PAGE];
	// The whole range has to lie inside one chunk; a range crossing two chunks counts as unmapped
	// even if both are present.
	for (const chunk& c : icm_chunks)
		if (virt >= c.virt && virt + len <= c.virt + c.size)
			return dma_at(c.phys + (virt - c.virt), len);
	DEVICE_EXPECT(false, "mt25218: context memory %#llx not mapped", (unsigned long long)virt);
	return scratch;
}

// A record is 8 bytes: a counter, then a tag of the owner's number shifted left by 8 with a type
// in the low byte. The types checked below are 0x20 for a CQ, 0x60 for a send queue and 0x80 for a
// receive queue, so CQ 0x85 is tagged 0x8520.
uint8_t* infinihost_model::dbrec(unsigned index) { return static_cast<uint8_t*>(icm(dbrec_virt + index * 8, 8)); }

uint8_t infinihost_model::run(const command& c, uint8_t* out, uint64_t out_addr, bool* imm) {
	const uint8_t* in = c.in.data();
	switch (c.opcode) {
	case 0x004:
		put_be32(out, uint32_t(fw_pages) << 16);
		// The driver learns the event doorbell address here, in two halves; config_write accepts
		// writes at the same address.
		put_be32(out + 0x48, uint32_t(eq_doorbell_base >> 32));
		put_be32(out + 0x4c, uint32_t(eq_doorbell_base));
		return 0;
	case 0xff8:
		fw_prestart++;
		return 0;
	case 0x007: {
		// The base command goes first, and its failure leaves this model's state untouched.
		uint8_t status = connectx_model::run(c, out, out_addr, imm);
		if (status)
			return status;
		// Every table the block names lies in mapped context memory; so does the
		// doorbell-record page after the doorbell contexts.
		static const struct {
			uint16_t off;
			uint32_t low_bits;
		} bases[] = {{0x34, 0x7f}, {0x44, 0x7f}, {0x4c, 0x1f}, {0x54, 0x3f}, {0x64, 0},  {0x74, 0},
			     {0x84, 0x3f}, {0x94, 0},    {0xc4, 0},    {0xf4, 0},    {0x104, 0}, {0x134, 0}};
		// The low bits of these words carry other fields and are masked off. The call is made for
		// its mapping check; the pointer is not used.
		for (const auto& b : bases)
			icm(get_be32(in + b.off) & ~b.low_bits, 1);
		init_block = c.in;
		// The field read back is a page count: a value of 1 puts the records 4096 bytes past the
		// address in the block.
		dbrec_virt = get_be32(in + 0x13c) + uint64_t(get_be32(dev_cap + 0x48) >> 28) * PAGE;
		icm(dbrec_virt, PAGE);
		hca_up = true;
		return 0;
	}
	case 0x00d:
		DEVICE_EXPECT(be64_at(in + 0x18) == ~uint64_t(0), "mt25218: the memory key does not cover memory");
		return connectx_model::run(c, out, out_addr, imm);
	case 0x013:
		// The size is a power of two, so 2 means 4 entries. event() relies on it by passing a
		// fixed 2 to write_entry.
		DEVICE_EXPECT(((get_be32(in + 0x0c) >> 24) & 0x1f) == 2, "mt25218: event queue not 4 entries");
		DEVICE_EXPECT(get_be32(in + 0x1c) == lkey, "mt25218: event queue key %#x", get_be32(in + 0x1c));
		eq.up = true;
		eq.eqn = c.in_mod;
		eq.producer = 0;
		eq_entries = be64_at(in + 0x04);
		return 0;
	case 0x016: {
		if (cqs.count(c.in_mod))
			return STATUS_BAD_PARAM;
		DEVICE_EXPECT(get_be32(in + 0x30) == c.in_mod, "mt25218: CQ context names CQ %#x", get_be32(in + 0x30));
		DEVICE_EXPECT(get_be32(in + 0x1c) == lkey, "mt25218: CQ key %#x", get_be32(in + 0x1c));
		// The driver must have filled in the consumer record before issuing this command, since
		// its tag is checked here.
		uint8_t* ci = dbrec(get_be32(in + 0x34));
		DEVICE_EXPECT(get_be32(ci + 4) == (c.in_mod << 8 | 0x20), "mt25218: CQ consumer record %#x",
			      get_be32(ci + 4));
		cqs[c.in_mod] = {.log_size = (get_be32(in + 0x0c) >> 24) & 0x1f,
				 .page_offset = 0,
				 .xlat = 0,
				 .doorbell = 0,
				 .producer = 0,
				 .entries = be64_at(in + 0x04)};
		return 0;
	}
	case 0x019: {
		// Both completion queues must already exist, and a number in use is refused.
		if (qps.count(c.in_mod) || !cqs.count(get_be32(in + 0x84)) || !cqs.count(get_be32(in + 0xa4)))
			return STATUS_BAD_PARAM;
		DEVICE_EXPECT(get_be32(in + 0x74) == lkey, "mt25218: QP key %#x", get_be32(in + 0x74));
		// Both work queues share one upper half of the address, so they lie in the same 4 GiB
		// region.
		uint64_t high = uint64_t(get_be32(in + 0x70)) << 32;
		// The ring sizes are powers of two packed in one word: 0x00181000 gives log_recv 3 and
		// log_send 2, that is 8 receive and 4 send entries.
		uint32_t w10 = get_be32(in + 0x10);
		qp_state q{.service = (get_be32(in + 0x08) >> 16) & 0xff,
			   .log_recv = (w10 >> 19) & 0x1f,
			   .log_send = (w10 >> 11) & 0x1f,
			   .send_cqn = get_be32(in + 0x84),
			   .recv_cqn = get_be32(in + 0xa4),
			   .page_offset = 0,
			   .xlat = 0,
			   .recv_doorbell = 0};
		q.send_next = high | get_be32(in + 0x88);
		q.recv_next = high | get_be32(in + 0xa8);
		q.send_record = get_be32(in + 0x8c);
		q.recv_record = get_be32(in + 0xac);
		// The four special queue pairs alternate between the ports: base and base + 2 serve port
		// 1, base + 1 and base + 3 port 2. The base must therefore be set before they are created.
		if (c.in_mod >= special_base && c.in_mod < special_base + 4)
			q.port = (c.in_mod - special_base) % 2 + 1;
		qps[c.in_mod] = q;
		return 0;
	}
	case 0x021:
		// Doorbells still waiting for this queue pair are dropped, so that send() cannot replay
		// them later.
		held.erase(c.in_mod);
		return connectx_model::run(c, out, out_addr, imm);
	case 0x023:
		if (c.op_mod == 0) {
			special_base = c.in_mod;
		} else if (c.op_mod == 1) {
			// The GSI pair follows the first two special queue pairs, so modifier 0 has to be
			// issued before modifier 1.
			DEVICE_EXPECT(c.in_mod == special_base + 2, "mt25218: GSI base %u", c.in_mod);
			gsi_base = c.in_mod;
		} else {
			return STATUS_BAD_PARAM;
		}
		return 0;
	}
	return connectx_model::run(c, out, out_addr, imm);
}

// ---- queues ----------------------------------------------------------------------------------

void infinihost_model::write_entry(uint64_t ring, uint32_t log_size, uint32_t* producer, const uint8_t* entry) {
	// The producer counts on without wrapping to the ring size; with log_size 2, producer 5 lands
	// in slot 1, at byte 32.
	auto* e = static_cast<uint8_t*>(dma_at(ring + (*producer % (1u << log_size)) * 32, 32));
	// An entry the driver has not given back would be overwritten: the queue overflowed.
	if (!(e[31] & HW_OWNED)) {
		// The producer stays where it is, so the next entry tries the same slot again.
		dropped++;
		return;
	}
	memcpy(e, entry, 31);
	e[31] = entry[31] & uint8_t(~HW_OWNED); // ownership last
	(*producer)++;
}

void infinihost_model::write_cqe(uint32_t cqn, const uint8_t* cqe) {
	auto it = cqs.find(cqn);
	DEVICE_EXPECT(it != cqs.end(), "mt25218: completion for unknown CQ %#x", cqn);
	if (it != cqs.end())
		write_entry(it->second.entries, it->second.log_size, &it->second.producer, cqe);
}

void infinihost_model::event(const uint8_t* eqe) {
	if (eq.up)
		write_entry(eq_entries, 2, &eq.producer, eqe);
}

// Every member word valid with bit 31.
std::vector<uint32_t> infinihost_model::mcg_members(const bytes& entry) const {
	std::vector<uint32_t> qpns;
	// The eight words from 0x20 to 0x3c are all looked at, so a gap does not end the list.
	// 0x80000412 yields queue pair 0x412.
	for (size_t at = 0x20; at < 64; at += 4)
		if (get_be32(entry.data() + at) & 0x80000000u)
			qpns.push_back(get_be32(entry.data() + at) & 0xffffff);
	return qpns;
}

void infinihost_model::doorbell(uint64_t off, uint32_t value) {
	DEVICE_EXPECT(off >> 12 == DRIVER_PAGE, "mt25218: doorbell on page %llu", (unsigned long long)(off >> 12));
	switch (off & 0xfff) {
	case 0x10:
		// The first half of a send doorbell is just remembered; the write at 0x14 acts on it, so
		// the driver must write 0x10 first. A latch of 0x50a followed by 0x41202 means counter 5,
		// queue pair 0x412 and WQE size 2.
		doorbell_latch = value;
		return;
	case 0x14:
		DEVICE_EXPECT((doorbell_latch & 0x1f) == 0x0a, "mt25218: send doorbell opcode %#x", doorbell_latch);
		send_wqe(value >> 8, (doorbell_latch >> 8) & 0xffff, value & 0x3f);
		return;
	}
	DEVICE_EXPECT(false, "mt25218: doorbell at %#llx", (unsigned long long)off);
}

void infinihost_model::send_wqe(uint32_t qpn, uint32_t counter, uint32_t size) {
	auto it = qps.find(qpn);
	DEVICE_EXPECT(it != qps.end(), "mt25218: doorbell for unknown QP %#x", qpn);
	if (it == qps.end())
		return;
	qp_state& q = it->second;
	if (tx_held)
		return;
	// Work posted before the queue pair is ready to send waits for it.
	if (q.state != 3)
		return held[qpn].push_back({counter, size});
	DEVICE_EXPECT(counter == (q.send_cons & 0xffff), "mt25218: doorbell counter %u, expected %u", counter,
		      q.send_cons & 0xffff);
	const uint8_t* rec = dbrec(q.send_record);
	DEVICE_EXPECT(get_be32(rec + 4) == (qpn << 8 | 0x60), "mt25218: send record %#x", get_be32(rec + 4));
	// The comparison is modulo 65536, so it survives the wrap: after counter 0xffff a record of 0
	// passes. A record not yet moved past this WQE gives a difference of 0xffff and fails.
	DEVICE_EXPECT(((get_be32(rec) - (counter + 1)) & 0xffff) < 0x8000, "mt25218: send record counter %u",
		      get_be32(rec));
	// Each WQE is handed over by the link in the one before; the first by the ring's last.
	{
		// send_prev is zero until the first send, when the last 128-byte slot stands in: with
		// log_send 2 it is at send_next + 0x180. The link there must name this WQE's address and
		// carry its size.
		uint64_t before = q.send_prev ? q.send_prev : q.send_next + ((uint64_t(1) << q.log_send) - 1) * 128;
		const uint8_t* prev = static_cast<uint8_t*>(dma_at(before, 8));
		DEVICE_EXPECT((get_be32(prev) & 0x1f) == 0x0a && (get_be32(prev) & ~0x3fu) == uint32_t(q.send_next) &&
				      get_be32(prev + 4) == (size | 0x80),
			      "mt25218: WQE link %#x %#x", get_be32(prev), get_be32(prev + 4));
	}
	uint64_t addr = q.send_next;
	auto* wqe = static_cast<uint8_t*>(dma_at(addr, 128));
	DEVICE_EXPECT(size == (q.port ? 3u : q.service == 3 ? 5u : 2u), "mt25218: WQE size %u", size);
	if (q.port) {
		route(q.port, mgmt_packet(wqe));
	} else if (q.service == 3) {
		unsigned port = 0;
		bytes pkt = ud_packet(qpn, wqe, &port);
		route(port, pkt);
	} else {
		sent.push_back(seg_data(wqe + 0x10, 0));
	}
	uint8_t e[32] = {};
	put_be32(e, qpn);
	put_be32(e + 0x18, uint32_t(addr));
	// Bit 23 is set for send completions and left clear in the entries receive_on builds.
	put_be32(e + 0x1c, 1u << 23);
	write_cqe(q.send_cqn, e);
	q.send_cons++;
	q.send_prev = addr;
	// The next WQE comes from this one's link, not from address arithmetic. The link holds the low
	// half of the address, with other fields in its low 6 bits: 0x108a in a WQE at 0x100001000
	// leads to 0x100001080.
	q.send_next = (addr & ~uint64_t(0xffffffff)) | (get_be32(wqe) & ~0x3fu);
}

void infinihost_model::send(uint32_t qpn) {
	auto it = held.find(qpn);
	if (it == held.end())
		return;
	// The list is moved out and erased before the replay, because send_wqe may add to held again
	// if the queue pair is still not ready.
	auto doorbells = std::move(it->second);
	held.erase(it);
	for (auto [counter, size] : doorbells)
		send_wqe(qpn, counter, size);
}

bool infinihost_model::receive_on(uint32_t qpn, const uint8_t* grh, const uint8_t* payload, size_t len, uint32_t sqpn,
				  uint16_t slid, uint32_t qkey, bool check_qkey, uint32_t hostile) {
	qp_state* taker = receiver(qpn, qkey, check_qkey);
	if (!taker)
		return false;
	qp_state& q = *taker;
	const uint8_t* rec = dbrec(q.recv_record);
	DEVICE_EXPECT(get_be32(rec + 4) == (qpn << 8 | 0x80), "mt25218: receive record %#x", get_be32(rec + 4));
	// The driver's counter equals the number consumed, so no receive buffer is posted.
	if ((get_be32(rec) & 0xffff) == (q.recv_cons & 0xffff)) {
		dropped++;
		return false;
	}
	uint64_t addr = q.recv_next;
	auto* wqe = static_cast<uint8_t*>(dma_at(addr, 64));
	// The message is the GRH room (UD and special queue pairs) and the payload,
	// scattered over the entries up to the first with the invalid key.
	size_t room = (q.service == 3 || q.port) ? 40 : 0;
	size_t total = room + len, at = 0;
	// At most three scatter entries fit, at 0x10, 0x20 and 0x30.
	for (size_t seg = 0x10; seg < 0x40 && at < total; seg += 0x10) {
		uint32_t count = get_be32(wqe + seg), key = get_be32(wqe + seg + 4);
		if (key == KEY_INVALID || (count == 0 && key == 0))
			break;
		DEVICE_EXPECT(key == lkey, "mt25218: receive key %#x", key);
		size_t n = std::min<size_t>(count, total - at);
		uint64_t dst = be64_at(wqe + seg + 8);
		// Copying byte by byte lets the boundary between GRH room and payload fall inside an
		// entry. Without a GRH the 40 bytes are skipped in the buffer but still counted.
		for (size_t i = 0; i < n; i++, at++) {
			if (at >= room)
				dma_write(dst + i, payload + (at - room), 1);
			else if (grh)
				dma_write(dst + i, grh + at, 1);
		}
	}
	uint8_t e[32] = {};
	put_be32(e, qpn);
	put_be32(e + 0x08, sqpn);
	put_be32(e + 0x0c, (grh ? 1u << 23 : 0) | slid);
	// Bit 0 of hostile makes the completion claim 65536 bytes more than the message has; bit 1
	// forces the error code below.
	last_recv_count = (hostile & 1) ? uint32_t(total + 0x10000) : uint32_t(total);
	put_be32(e + 0x14, last_recv_count);
	put_be32(e + 0x18, uint32_t(addr));
	if (at < total || (hostile & 2))
		e[28] = 0xfe; // local length error
	write_cqe(q.recv_cqn, e);
	// The buffer is used up even when the message did not fit, in which case the completion
	// carries the error and the result is false.
	q.recv_cons++;
	q.recv_next = (addr & ~uint64_t(0xffffffff)) | (get_be32(wqe) & ~0x3fu);
	return at == total;
}

} // namespace tarn::test
