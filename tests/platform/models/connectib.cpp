// The Connect-IB adapter model (see connectib.h).
#include <algorithm>
#include <map>
#include <set>
#include <string.h>
#include <vector>
#include "tests/platform/models/connectib.h"
#include "support/endian.h"
#include "tests/platform/sim_fabric.h"

namespace tarn::test {

namespace {

// Plays the adapter's side of its command queue and datagram queues, in host memory the driver
// owns. A command doorbell reaches write(), then execute(), which checks the entry and its
// mailboxes, lets run() change the modelled state and hands the entry back. A send doorbell
// reaches send(), which builds packets from the work queue, completes them and passes them to
// route(); arrivals go through deliver() to receive_on(), and both directions end in write_cqe().
// The commands need an order: enable (0x104), lend pages (0x108), initialise (0x102), and only
// then create event, completion and packet queues, whose records the data path reads.
constexpr uint8_t ST_BAD_OP = 0x02, ST_BAD_PARAM = 0x03, ST_BAD_STATE = 0x04, ST_BAD_RES = 0x05, ST_BAD_IN_LEN = 0x50,
		  ST_BAD_OUT_LEN = 0x51;
// HDR is the part of a command or reply held in the queue entry itself, so a mailbox carries the
// length less 16 and offsets into mailbox data start after it.
constexpr size_t PAGE = 4096, MBOX_DATA = 0x200, HDR = 16;

// A subnet-management packet as the firmware's agent reads it: 256 bytes, the class at
// byte 1, the method at 3, the status at 4, the attribute at 16 and the data from 64.
constexpr size_t SMP_LEN = 256, SMP_CLASS = 1, SMP_METHOD = 3, SMP_STATUS = 4, SMP_ATTR = 16, SMP_DATA_AT = 64;
constexpr uint8_t SMP_LID_ROUTED = 0x01, SMP_GET = 0x01, SMP_SET = 0x02, SMP_GET_RESP = 0x81;
constexpr uint16_t SMP_NODE_INFO = 0x0011, SMP_PORT_INFO = 0x0015, SMP_UNSUPPORTED = 0x000c;

// Each command's input and output lengths as the firmware requires them (0: any).
struct shape {
	uint16_t opcode;
	uint32_t in, out;
};
// 0x108 has no fixed lengths because they grow with its page count, and 0x765 no fixed output
// length; run() checks both itself.
const shape shapes[] = {
	{0x100, 16, 0x110}, {0x102, 16, 16},    {0x103, 16, 16},    {0x104, 16, 16},    {0x105, 16, 16},
	{0x107, 16, 16},    {0x108, 0, 0},      {0x109, 0x110, 16}, {0x200, 0x110, 16}, {0x202, 16, 16},
	{0x301, 0x118, 16}, {0x302, 16, 16},    {0x400, 0x118, 16}, {0x401, 16, 16},    {0x500, 0x118, 16},
	{0x501, 16, 16},    {0x502, 0x100, 16}, {0x503, 0x100, 16}, {0x504, 0x100, 16}, {0x505, 0x100, 16},
	{0x50a, 16, 16},    {0x762, 16, 0xe0},  {0x764, 16, 0x20},  {0x765, 16, 0},     {0x800, 16, 16},
	{0x801, 16, 16},    {0x802, 16, 16},    {0x803, 16, 16},    {0x806, 0x20, 16},  {0x807, 0x20, 16},
};

// A signed block XORs to 0xff as a whole, because its signature byte is the complement of the XOR
// of the others: if those give 0x5a, the signature is 0xa5 and the total 0xff.
uint8_t xor_all(const uint8_t* p, size_t len) {
	uint8_t x = 0;
	for (size_t i = 0; i < len; i++)
		x ^= p[i];
	return x;
}

} // namespace

connectib_model::connectib_model(uint32_t bdf, uint16_t device) : mlx_nodnic_model(bdf, device) {
	nic_status = 0; // no NODNIC interface: the command queue it is
	caps[0x11] = 8; // send queues of up to 256 WQEs
	put_be16(caps + 0x32, 0);
	caps[0x37] = 2;
	put_be16(caps + 0x52, 512);
	put_be16(caps + 0x56, 512);
	caps[0x45] = 0x40;
}

// Counts commands that failed as well, since execute() records them too; one held back by hang is
// counted only once it is answered.
unsigned connectib_model::count(uint16_t opcode) const {
	return unsigned(
		std::count_if(commands.begin(), commands.end(), [&](const command& c) { return c.opcode == opcode; }));
}

// Searches from the newest command back and gives null if there is none. The pointer is into the
// commands vector, so a later command may invalidate it.
const connectib_model::command* connectib_model::last(uint16_t opcode) const {
	for (auto it = commands.rbegin(); it != commands.rend(); ++it)
		if (it->opcode == opcode)
			return &*it;
	return nullptr;
}

std::vector<uint16_t> connectib_model::opcodes() const {
	std::vector<uint16_t> v;
	for (const auto& c : commands)
		v.push_back(c.opcode);
	return v;
}

// ---- BAR 0: command registers and UAR pages ----------------------------------------------

uint64_t connectib_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "connectib: %u-byte read at %#llx", width, (unsigned long long)off);
	if (off == 0x10)
		return bswap_32(reg_hi);
	// The low 12 bits never come from what the driver wrote: they report the queue's geometry, by
	// default 0x56.
	if (off == 0x14)
		return bswap_32((reg_lo & ~0xfffu) | cmdq_geometry);
	DEVICE_EXPECT(false, "connectib: read at %#llx", (unsigned long long)off);
	return 0;
}

void connectib_model::write(uint64_t off, unsigned width, uint64_t value) {
	uint64_t uar = uint64_t(UAR_INDEX) * PAGE;
	if (off == 0x10 || off == 0x14) {
		DEVICE_EXPECT(width == 4, "connectib: %u-byte command queue address", width);
		(off == 0x10 ? reg_hi : reg_lo) = bswap_32(uint32_t(value));
		// Each half recomputes the whole address, so cmdq is right only after both have been
		// written. The low 12 bits are dropped because the queue is page-aligned.
		cmdq = uint64_t(reg_hi) << 32 | (reg_lo & ~0xfffu);
		return;
	}
	if (off == 0x18) {
		DEVICE_EXPECT(width == 4, "connectib: %u-byte command doorbell", width);
		// One doorbell may ring several slots, which run in ascending order whatever order the
		// driver filled them in.
		uint32_t mask = bswap_32(uint32_t(value));
		for (unsigned slot = 0; slot < 32; slot++)
			if (mask & (1u << slot))
				execute(slot);
		return;
	}
	// From here on only the one UAR page is valid, at 3 * 4096 = 0x3000, and only between the
	// commands that allocate and free it (0x802 and 0x803).
	DEVICE_EXPECT(uar_allocated && off >= uar && off < uar + PAGE, "connectib: write at %#llx",
		      (unsigned long long)off);
	if (off == uar + 0x48) {
		DEVICE_EXPECT(width == 4, "connectib: %u-byte EQ doorbell", width);
		// The top byte names the queue and the low 24 bits are the driver's consumer index, which
		// causes_standing() subtracts from the producer.
		eq_doorbell = bswap_32(uint32_t(value));
		DEVICE_EXPECT(eq_doorbell >> 24 == EQN, "connectib: EQ doorbell %#x", eq_doorbell);
		return;
	}
	if (off == uar + 0x800 || off == uar + 0x900) {
		DEVICE_EXPECT(width == 8, "connectib: %u-byte send doorbell", width);
		uint8_t first[8];
		memcpy(first, &value, 8);
		uar_sends++;
		send_doorbell_offsets.insert(off - uar);
		// The doorbell carries the first 8 bytes of the work entry in memory order, so its second
		// big-endian word holds the queue pair number above a low byte: 0x00004805 rings queue
		// pair 0x48.
		send(get_be32(first + 4) >> 8);
		return;
	}
	DEVICE_EXPECT(false, "connectib: UAR write at %#llx", (unsigned long long)(off - uar));
}

// ---- the command queue -------------------------------------------------------------------

void connectib_model::execute(unsigned slot) {
	// The low nibble is the log of the entry size and the high one the log of the entry count:
	// 0x56 gives 64-byte entries and 32 of them, so slot 2 lies at byte 128.
	unsigned stride = cmdq_geometry & 0xf, entries = 1u << (cmdq_geometry >> 4);
	DEVICE_EXPECT(slot < entries && cmdq, "connectib: doorbell for slot %u", slot);
	if (slot >= entries || !cmdq)
		return;
	auto* e = static_cast<uint8_t*>(dma_at(cmdq + (uint64_t(slot) << stride), 64));
	// Bit 0 of the last byte is set while the firmware owns the entry. A doorbell for an entry the
	// driver still owns is ignored.
	if (!(e[0x3f] & 1))
		return;
	// The entry stays owned by the firmware and is not recorded in commands. It is read from host
	// memory only when answer_late() runs the slot again.
	if (hang) {
		hung.insert(slot);
		return;
	}
	DEVICE_EXPECT(e[0] == 7, "connectib: entry type %u", e[0]);
	DEVICE_EXPECT(xor_all(e, 64) == 0xff, "connectib: entry signature");
	command c{.opcode = get_be16(e + 0x10),
		  .op_mod = get_be16(e + 0x16),
		  .in_len = get_be32(e + 0x04),
		  .out_len = get_be32(e + 0x38),
		  .in = bytes(e + 0x10, e + 0x20)};
	uint8_t token = e[0x3c];
	uint64_t in_addr = get_be64(e + 0x08), out_addr = get_be64(e + 0x30);
	uint8_t status = 0;
	// Lengths beyond the entry need a mailbox, and one mailbox (no chain) holds 0x200 bytes.
	auto check_mbox = [&](uint64_t addr, uint32_t len, bool input) -> uint8_t* {
		// The length fits in the entry, so there is no mailbox to look at and its address is not
		// checked.
		if (len <= HDR)
			return nullptr;
		DEVICE_EXPECT(addr && addr % 1024 == 0, "connectib: %s mailbox %#llx", input ? "input" : "output",
			      (unsigned long long)addr);
		// This limit also bounds a page command: 62 pages take 16 + 8 * 62 = 512 bytes of input
		// mailbox, and a 63rd answers a bad input length.
		if (!addr || len - HDR > MBOX_DATA) {
			status = input ? ST_BAD_IN_LEN : ST_BAD_OUT_LEN;
			return nullptr;
		}
		auto* m = static_cast<uint8_t*>(dma_at(addr, 0x240));
		DEVICE_EXPECT(m[0x23d] == token, "connectib: %s mailbox token %u, entry %u", input ? "input" : "output",
			      m[0x23d], token);
		DEVICE_EXPECT(get_be64(m + 0x230) == 0, "connectib: chained mailbox");
		// The signature covers the 63 bytes from 0x200 to 0x23e, that is the control part and not
		// the data; byte 0x23f lies outside it.
		if (input)
			DEVICE_EXPECT(xor_all(m + 0x200, 0x3f) == 0xff, "connectib: input mailbox signature");
		return m;
	};
	uint8_t* in_m = check_mbox(in_addr, c.in_len, true);
	// Both mailboxes are checked before anything runs. If both are too long, the output's status
	// replaces the input's.
	uint8_t* out_m = check_mbox(out_addr, c.out_len, false);
	if (in_m)
		c.in.insert(c.in.end(), in_m, in_m + (c.in_len - HDR));
	const shape* s = nullptr;
	for (const auto& sh : shapes)
		if (sh.opcode == c.opcode)
			s = &sh;
	// Zeroed, so fields run() leaves alone read as 0. The spare 0x200 bytes let it write a full
	// reply before it is cut to the length the driver asked for.
	bytes out(std::max<uint32_t>(c.out_len, HDR) + MBOX_DATA, 0);
	// The first failing check decides the status. An injected failure comes after the length
	// checks and instead of run(), so it leaves the modelled state as it was.
	if (status == 0) {
		if (!s)
			status = ST_BAD_OP;
		else if (s->in && c.in_len != s->in)
			status = ST_BAD_IN_LEN;
		else if (s->out && c.out_len != s->out)
			status = ST_BAD_OUT_LEN;
		else if (c.opcode == fail_opcode)
			status = fail_status;
		else
			status = run(c, out.data());
	}
	commands.push_back(c);
	// The reply's first 16 bytes go into the entry even on failure, and the status then overwrites
	// byte 0. The output mailbox is written only on success.
	memcpy(e + 0x20, out.data(), HDR);
	e[0x20] = status;
	if (out_m && status == 0) {
		memcpy(out_m, out.data() + HDR, c.out_len - HDR);
		out_m[0x23d] = token;
		out_m[0x23e] = uint8_t(~xor_all(out_m + 0x200, 0x3e));
	}
	e[0x3f] &= uint8_t(~1u); // handed back last
}

void connectib_model::answer_late() {
	// Must be cleared first, or execute() would put each slot straight back into hung. The set is
	// swapped out so that the loop walks a copy nothing else changes.
	hang = false;
	std::set<unsigned> slots;
	slots.swap(hung);
	for (unsigned slot : slots)
		execute(slot);
}

// Finds the queue pair that serves a management service on a port. A queue pair has port 0 until
// command 0x502 gives it one, so it can't match before then. On failure *qpn is left alone.
connectib_model::qp_state* connectib_model::special(unsigned port, uint32_t service, uint32_t* qpn) {
	for (auto& [n, q] : qps)
		if (q.service == service && q.port == port) {
			*qpn = n;
			return &q;
		}
	return nullptr;
}

// Carries out one command whose lengths have passed the table and returns its status; out is the
// zeroed reply, header first and mailbox data from HDR. The first switch holds the commands that
// work before initialisation, the second those that need it.
uint8_t connectib_model::run(command& c, uint8_t* out) {
	const uint8_t* in = c.in.data();
	const uint8_t* d = in + HDR; // input mailbox data
	uint32_t arg = get_be32(in + 0x08);
	unsigned port = in[0x09] & 0xf;
	switch (c.opcode) {
	case 0x104:
		enabled = true;
		return 0;
	case 0x105:
		// Lent pages stay in held, so the driver can still take them back with 0x108 after
		// disabling.
		enabled = initialised = false;
		return 0;
	case 0x107: {
		if (!enabled)
			return ST_BAD_STATE;
		// A positive count asks for pages and a negative one offers them back: with the defaults,
		// 3 at boot, 5 for initialisation, and -8 once all 8 are lent.
		int32_t n = c.op_mod == 1 ? boot_pages : c.op_mod == 2 ? init_pages : -int32_t(held.size());
		put_be16(out + 0x0a, 0);
		put_be32(out + 0x0c, uint32_t(n));
		return c.op_mod >= 1 && c.op_mod <= 3 ? 0 : ST_BAD_PARAM;
	}
	case 0x108: {
		uint32_t m = get_be32(in + 0x0c);
		// Both directions carry a list of m addresses and so share one length rule: m = 2 needs
		// 0x30 bytes in and 0x20 out.
		if (c.in_len != 0x20 + 8 * m || c.out_len != 0x10 + 8 * m)
			return ST_BAD_IN_LEN;
		if (c.op_mod == 1) {
			for (uint32_t i = 0; i < m; i++) {
				uint64_t page = get_be64(d + 0x10 + 8 * i);
				DEVICE_EXPECT(page % PAGE == 0 && dma_mapped(page, PAGE), "connectib: page %#llx lent",
					      (unsigned long long)page);
				DEVICE_EXPECT(!held.count(page), "connectib: page %#llx lent twice",
					      (unsigned long long)page);
				held.insert(page);
			}
			give_sizes.push_back(m);
			return 0;
		}
		if (c.op_mod != 2)
			return ST_BAD_PARAM;
		take_requests.push_back(m);
		// Gives back no more than is held, lowest addresses first because the set is ordered.
		uint32_t n = std::min<uint32_t>(m, uint32_t(held.size()));
		for (uint32_t i = 0; i < n; i++) {
			put_be64(out + HDR + 8 * i, *held.begin());
			held.erase(held.begin());
		}
		// The override changes only the reported count; the n pages have already left held.
		put_be32(out + 0x08, return_override >= 0 ? uint32_t(return_override) : n);
		return 0;
	}
	case 0x100:
		if (!enabled || held.size() < size_t(boot_pages))
			return ST_BAD_STATE;
		memcpy(out + HDR, caps, sizeof(caps));
		return c.op_mod == 1 ? 0 : ST_BAD_PARAM;
	case 0x109:
		return enabled ? 0 : ST_BAD_STATE;
	case 0x102:
		// Needs the boot and the initialisation pages together, 8 by default, so boot pages
		// already taken back count against it.
		if (!enabled || held.size() < size_t(boot_pages + init_pages))
			return ST_BAD_STATE;
		initialised = true;
		return 0;
	case 0x103:
		initialised = false;
		return 0;
	}
	// Everything below answers a bad state until 0x102 succeeds, and again after 0x103 or 0x105.
	if (!initialised)
		return ST_BAD_STATE;
	switch (c.opcode) {
	case 0x802:
		uar_allocated = true;
		put_be32(out + 0x08, UAR_INDEX);
		return 0;
	case 0x803:
		if (arg != UAR_INDEX || !uar_allocated)
			return ST_BAD_RES;
		uar_allocated = false;
		return 0;
	case 0x301: {
		uint64_t buf = get_be64(d + 0x100);
		uint32_t w = get_be32(d + 0x0c);
		DEVICE_EXPECT(buf % PAGE == 0 && dma_mapped(buf, 8 * 64), "connectib: EQ buffer %#llx",
			      (unsigned long long)buf);
		// Bits 24-28 are the log of the queue's size. Only 3 is accepted, because event() wraps at
		// 8 entries.
		if ((w & 0xffffff) != UAR_INDEX || !uar_allocated || ((w >> 24) & 0x1f) != 3)
			return ST_BAD_PARAM;
		// Port changes are raised as event type 9, so a queue that doesn't ask for bit 9 in its
		// event mask is refused.
		if (!(get_be64(d + 0x48) & (1u << 9)))
			return ST_BAD_PARAM;
		// A new queue's consumer index starts at 0 with its producer.
		eq_buf = buf, eq_up = true, eq_producer = 0, eq_doorbell = EQN << 24;
		out[0x0b] = EQN;
		return 0;
	}
	case 0x302:
		if (in[0x0b] != EQN || !eq_up)
			return ST_BAD_RES;
		eq_up = false;
		return 0;
	case 0x800:
		pd_allocated = true;
		put_be32(out + 0x08, PD);
		return 0;
	case 0x801:
		if (arg != PD || !pd_allocated)
			return ST_BAD_RES;
		pd_allocated = false;
		return 0;
	case 0x200:
		if ((get_be32(d + 0x0c) & 0xffffff) != PD || !pd_allocated)
			return ST_BAD_PARAM;
		// Every key gets the same index, so this count alone tells how many are outstanding.
		mkeys++;
		put_be32(out + 0x08, MKEY_INDEX);
		return 0;
	case 0x202:
		if (arg != MKEY_INDEX || !mkeys)
			return ST_BAD_RES;
		mkeys--;
		return 0;
	case 0x762:
		if (port < 1 || port > 2)
			return ST_BAD_PARAM;
		out[HDR + 0x23] = port_state[port - 1];
		memcpy(out + HDR + 0x38, node_guid, 8);
		put_be16(out + HDR + 0x60, lid[port - 1]);
		put_be16(out + HDR + 0x64, 1);
		out[HDR + 0x66] = 0;
		return 0;
	case 0x764: {
		if (port < 1 || port > 2)
			return ST_BAD_PARAM;
		uint8_t* g = out + HDR;
		g[0] = 0xfe, g[1] = 0x80;
		memcpy(g + 8, node_guid, 8);
		// Adding the port number makes the port GUID: the default node GUID ends in 0x90, so port
		// 1 ends in 0x91. The source GID in send() and the NodeInfo answer are formed the same way
		// and must agree.
		g[15] = uint8_t(g[15] + port);
		return 0;
	}
	case 0x765:
		if (port < 1 || port > 2 || get_be16(in + 0x0e) != 0xffff)
			return ST_BAD_PARAM;
		if (c.out_len < HDR + 4)
			return ST_BAD_OUT_LEN;
		put_be16(out + HDR, 0xffff);
		return 0;
	case 0x400: {
		cq_state q{
			.buf = get_be64(d + 0x100), .doorbell = get_be64(d + 0x38), .log_n = unsigned(d[0x0c] & 0x1f)};
		uint32_t w = get_be32(d + 0x0c);
		DEVICE_EXPECT(q.buf % PAGE == 0 && dma_mapped(q.buf, PAGE), "connectib: CQ buffer");
		DEVICE_EXPECT(q.doorbell % 8 == 0 && dma_mapped(q.doorbell, 8), "connectib: CQ doorbell record");
		// 64 entries of 64 bytes fill the one page checked above, which is why the log size may
		// not pass 6. The event queue has to exist first.
		if (q.log_n > 6 || (w & 0xffffff) != UAR_INDEX || get_be16(d + 0x16) != EQN || !eq_up)
			return ST_BAD_PARAM;
		uint32_t cqn = next_cqn++;
		cqs[cqn] = q;
		put_be32(out + 0x08, cqn);
		return 0;
	}
	case 0x401:
		return cqs.erase(arg) ? 0 : ST_BAD_RES;
	case 0x500: {
		qp_state q{.service = (get_be32(d + 0x08) >> 16) & 0xff,
			   .buf = get_be64(d + 0x100),
			   .doorbell = get_be64(d + 0xa8),
			   .log_recv = unsigned(d[0x11] >> 3),
			   .log_send_bb = unsigned(get_be16(d + 0x12) >> 11),
			   .send_cqn = get_be32(d + 0x84),
			   .recv_cqn = get_be32(d + 0xa4)};
		DEVICE_EXPECT(q.buf % PAGE == 0 && dma_mapped(q.buf, PAGE), "connectib: QP buffer");
		DEVICE_EXPECT(q.doorbell % 8 == 0 && dma_mapped(q.doorbell, 8), "connectib: QP doorbell record");
		// Both completion queues must exist already, so the driver has to create them before the
		// queue pair.
		if ((d[0x11] & 7) != 1 || (get_be32(d + 0x14) & 0xffffff) != UAR_INDEX || get_be32(d + 0x0c) != PD ||
		    !cqs.count(q.send_cqn) || !cqs.count(q.recv_cqn) || (get_be32(d + 0x08) & 0xffff) != 0x1800)
			return ST_BAD_PARAM;
		if (q.service != 2 && q.service != 7 && q.service != 8)
			return ST_BAD_PARAM;
		// The receive ring of 32-byte entries and the send ring after it share one page: 64
		// receives (2048) and 32 send blocks (2048) just fit.
		if ((32u << q.log_recv) + (64u << q.log_send_bb) > PAGE)
			return ST_BAD_PARAM;
		uint32_t qpn = next_qpn++;
		qps[qpn] = q;
		put_be32(out + 0x08, qpn);
		return 0;
	}
	case 0x501:
		return qps.erase(arg) ? 0 : ST_BAD_RES;
	case 0x502:
	case 0x503:
	case 0x504:
	case 0x505:
	case 0x50a: {
		auto it = qps.find(arg);
		if (it == qps.end())
			return ST_BAD_RES;
		qp_state& q = it->second;
		if (c.opcode == 0x50a) {
			q.state = 0;
			return 0;
		}
		// 0x502, 0x503 and 0x504 step the state from 0 to 1, 2 and 3, each accepted only from the
		// state before. 0x505 needs state 3 and stays there, while 0x50a goes back to 0 from
		// anywhere.
		uint32_t from = c.opcode == 0x505 ? 3 : c.opcode - 0x502;
		if (q.state != from)
			return ST_BAD_STATE;
		if (c.opcode == 0x502) {
			if (d[0x45] < 1 || d[0x45] > 2 || (d[0x0a] & 0x18) != 0x18)
				return ST_BAD_PARAM;
			q.port = d[0x45];
			q.qkey = get_be32(d + 0xb0);
		}
		if (c.opcode == 0x505) {
			if (get_be32(d) & 0x20)
				q.qkey = get_be32(d + 0xb0);
			return 0;
		}
		q.state++;
		return 0;
	}
	case 0x806:
	case 0x807: {
		if (!qps.count(arg))
			return ST_BAD_RES;
		// Groups are keyed by the GID's last 32 bits, the word deliver() looks up, so GIDs that
		// differ only above it share one member list.
		auto& members = mcast[get_be32(d + 12)];
		if (c.opcode == 0x806)
			members.insert(arg);
		else if (!members.erase(arg))
			return ST_BAD_PARAM;
		return 0;
	}
	}
	return ST_BAD_OP;
}

// ---- events and completions --------------------------------------------------------------

void connectib_model::event(uint8_t type, uint8_t subtype, unsigned port) {
	if (!eq_up)
		return;
	auto* e = static_cast<uint8_t*>(dma_at(eq_buf + (eq_producer & 7) * 64, 64));
	// Clears all but the last byte, so the entry keeps its old ownership bit until the rest has
	// been written.
	memset(e, 0, 63);
	e[0x01] = type;
	e[0x03] = subtype;
	e[0x28] = uint8_t(port << 4);
	// The bit flips on each lap of the 8 entries, which is how the driver tells a new entry from
	// an old one: event 9 goes to slot 1 with the bit at 1.
	e[0x3f] = uint8_t((eq_producer >> 3) & 1);
	eq_producer++;
}

void connectib_model::raw_event(uint8_t type, uint8_t subtype, unsigned port) { event(type, subtype, port); }

void connectib_model::set_port_state(unsigned port, uint8_t state) {
	port_state[port - 1] = state;
	// Any state but 4 reports sub-type 1, so a move from 1 to 2 also reads as a port going down.
	event(9, state == 4 ? 4 : 1, port);
}

void connectib_model::write_cqe(uint32_t cqn, uint32_t qpn, unsigned opcode, uint16_t counter, uint32_t byte_count,
				uint32_t flags_sqpn, uint16_t slid) {
	auto it = cqs.find(cqn);
	DEVICE_EXPECT(it != cqs.end(), "connectib: completion for CQ %#x", cqn);
	if (it == cqs.end())
		return;
	cq_state& q = it->second;
	uint32_t n = 1u << q.log_n;
	uint32_t consumer = get_be32(dma_at(q.doorbell, 8)) & 0xffffff;
	// The indexes run freely in 24 bits, so their masked difference is the number of unread
	// entries even across a wrap. With 64 entries, producer 70 and consumer 6 mean a full queue,
	// and the completion is dropped.
	if (((q.producer - consumer) & 0xffffff) >= n) {
		dropped++;
		return;
	}
	auto* e = static_cast<uint8_t*>(dma_at(q.buf + (q.producer & (n - 1)) * 64, 64));
	memset(e, 0, 63);
	put_be16(e + 0x16, slid);
	put_be32(e + 0x18, flags_sqpn);
	put_be32(e + 0x2c, byte_count);
	put_be32(e + 0x38, qpn);
	put_be16(e + 0x3c, counter);
	// The ownership bit flips on each lap: with 64 entries, producer 64 lands in slot 0 again with
	// the bit at 1.
	e[0x3f] = uint8_t((opcode & 0xf) << 4 | ((q.producer >> q.log_n) & 1)); // ownership last
	q.producer++;
}

// ---- the data path -----------------------------------------------------------------------

void connectib_model::send(uint32_t qpn) {
	auto it = qps.find(qpn);
	DEVICE_EXPECT(it != qps.end(), "connectib: send doorbell for QP %#x", qpn);
	if (it == qps.end())
		return;
	qp_state& q = it->second;
	// The doorbell record holds the receive index in bytes 2-3 and the send index in bytes 6-7.
	uint16_t producer = get_be16(static_cast<uint8_t*>(dma_at(q.doorbell, 8)) + 6);
	// The send index counts 64-byte blocks, but each work entry takes two. With 32 blocks there
	// are 16 entries, and index 34 is entry 17, which wraps to slot 1.
	uint32_t nsend = (64u << q.log_send_bb) / 128;
	uint64_t ring = q.buf + (32u << q.log_recv);
	// Work posted before the queue pair is ready to send waits for a doorbell in RTS.
	while (q.state == 3 && q.send_counter != producer) {
		auto* w = static_cast<uint8_t*>(dma_at(ring + ((q.send_counter >> 1) & (nsend - 1)) * 128, 128));
		DEVICE_EXPECT(get_be32(w) == (uint32_t(q.send_counter) << 8 | 0x0a), "connectib: WQE control %#x",
			      get_be32(w));
		DEVICE_EXPECT(get_be32(w + 4) == (qpn << 8 | 5), "connectib: WQE QPN word %#x", get_be32(w + 4));
		DEVICE_EXPECT(get_be32(w + 0x44) == LKEY, "connectib: send key %#x", get_be32(w + 0x44));
		uint32_t len = get_be32(w + 0x40);
		DEVICE_EXPECT(len <= PAGE, "connectib: send of %u bytes", len);
		bytes payload(std::min<uint32_t>(len, PAGE));
		dma_read(get_be64(w + 0x48), payload.data(), payload.size());
		bool grh = get_be32(w + 0x2c) & (1u << 30);
		// Rounds the payload up to whole 4-byte words: 5 bytes need 3 more and 8 need none.
		size_t pad = (4 - payload.size() % 4) % 4;
		bytes pkt(8 + (grh ? 40 : 0) + 12 + 8);
		uint8_t* p = pkt.data();
		unsigned port = q.port ? q.port : 1;
		p[0] = q.service == 7 ? 0xf0 : 0; // the subnet manager's lane
		p[1] = uint8_t((w[0x1c] & 0xf) << 4 | (grh ? 3 : 2));
		put_be16(p + 2, get_be16(w + 0x1e));
		// The length is in 4-byte words and counts the ICRC although pkt doesn't hold it: 256
		// bytes without a GRH give (28 + 256 + 4) / 4 = 72.
		put_be16(p + 4, uint16_t((pkt.size() + payload.size() + pad + 4) / 4));
		put_be16(p + 6, lid[port - 1]); // no LMC: the path bits select nothing
		uint8_t* bth = p + 8;
		if (grh) {
			put_be32(bth, 0x60000000);
			put_be16(bth + 4, uint16_t(20 + payload.size() + pad + 4));
			bth[6] = 0x1b;
			bth[7] = 0x40;
			bth[8] = 0xfe, bth[9] = 0x80;
			memcpy(bth + 16, node_guid, 8);
			bth[23] = uint8_t(bth[23] + port);
			memcpy(bth + 24, w + 0x30, 16);
			// Steps past the GRH, so the offsets below are the same with or without one.
			bth += 40;
		}
		uint32_t sqpn = q.service == 7 ? 0 : q.service == 8 ? 1 : qpn;
		bth[0] = 0x64;
		bth[1] = uint8_t(pad << 4);
		put_be16(bth + 2, 0xffff);
		put_be32(bth + 4, get_be32(w + 0x18) & 0xffffff);
		put_be32(bth + 12, get_be32(w + 0x10));
		put_be32(bth + 16, sqpn);
		pkt.insert(pkt.end(), payload.begin(), payload.end());
		pkt.insert(pkt.end(), pad, 0);
		write_cqe(q.send_cqn, qpn, 0, q.send_counter, 0);
		// Completed and advanced before route(), which may call the test's wire function: by then
		// the queue already stands past this entry.
		q.send_counter = uint16_t(q.send_counter + 2);
		route(port, pkt);
	}
}

void connectib_model::route(unsigned from, const bytes& pkt) {
	sent_ib.push_back({from, pkt});
	if (wire) {
		bytes with_icrc = pkt;
		// Four zero bytes take the ICRC's place, as a cabled packet is expected to end with one;
		// receive_ib() strips the same four.
		with_icrc.insert(with_icrc.end(), 4, 0);
		wire(from, with_icrc);
		return;
	}
	uint16_t dlid = get_be16(pkt.data() + 2);
	for (unsigned p = 1; p <= 2; p++) {
		// 0xffff is the permissive LID and not a multicast one. The sending port never gets its
		// own packet back, and a packet no port's LID matches vanishes without adding to dropped.
		bool multicast = dlid >= 0xc000 && dlid != 0xffff;
		if (p != from && (multicast || lid[p - 1] == dlid))
			deliver(p, pkt);
	}
}

void connectib_model::deliver(unsigned port, const bytes& pkt) {
	size_t at = 8;
	const uint8_t* grh = nullptr;
	if (pkt.size() < 8 + 20) {
		dropped++;
		return;
	}
	if ((pkt[1] & 3) == 3) {
		grh = pkt.data() + 8;
		at += 40;
	}
	// The GRH has moved the start by 40, so the 20 bytes of transport headers need a second check
	// before they are read.
	if (pkt.size() < at + 20) {
		dropped++;
		return;
	}
	const uint8_t* bth = pkt.data() + at;
	uint32_t dqpn = get_be32(bth + 4) & 0xffffff, qkey = get_be32(bth + 12), sqpn = get_be32(bth + 16) & 0xffffff;
	size_t pad = (bth[1] >> 4) & 3;
	size_t len = pkt.size() - at - 20 - pad;
	uint16_t slid = get_be16(pkt.data() + 6);
	uint8_t sl = pkt[1] >> 4;
	// A multicast packet needs a GRH, since the group is found by its destination GID. Without
	// one, or for an unknown group, it is dropped.
	if (dqpn == 0xffffff) {
		auto it = grh ? mcast.find(get_be32(grh + 24 + 12)) : mcast.end();
		if (it == mcast.end()) {
			dropped++;
			return;
		}
		for (uint32_t member : it->second) {
			qp_state& q = qps.at(member);
			// Members on the other port or with another key are passed over without counting a
			// drop.
			if (q.port == port && q.qkey == qkey)
				receive_on(q, member, grh, bth + 20, len, sqpn, slid, sl);
		}
		return;
	}
	// The firmware's agent sees packets for queue pair 0 first; those it declines go on to the
	// driver's own queue pair for that service.
	if (dqpn == 0 && answer_smp(port, slid, bth + 20, len))
		return;
	uint32_t qpn = dqpn;
	qp_state* q = nullptr;
	if (dqpn <= 1) {
		q = special(port, dqpn == 0 ? 7 : 8, &qpn);
	} else {
		auto it = qps.find(dqpn);
		if (it != qps.end() && it->second.port == port)
			q = &it->second;
	}
	// Queue pair 0 is exempt from the key check; the others take only packets carrying their own
	// key.
	if (!q || (dqpn != 0 && q->qkey != qkey)) {
		dropped++;
		return;
	}
	receive_on(*q, qpn, grh, bth + 20, len, sqpn, slid, sl);
}

void connectib_model::receive_ib(unsigned port, const bytes& pkt) {
	if (port < 1 || port > 2 || !initialised || pkt.size() < 4) {
		dropped++;
		return;
	}
	deliver(port, bytes(pkt.begin(), pkt.end() - 4));
}

// The firmware is the ports' subnet-management agent: NodeInfo and PortInfo are its own,
// and a port the subnet manager makes Active raises a port-change event.
bool connectib_model::answer_smp(unsigned port, uint16_t slid, const uint8_t* in, size_t len) {
	if (len < SMP_LEN || in[SMP_CLASS] != SMP_LID_ROUTED)
		return false;
	uint8_t mad[SMP_LEN];
	memcpy(mad, in, sizeof(mad));
	uint8_t* d = mad + SMP_DATA_AT;
	uint8_t method = mad[SMP_METHOD];
	uint16_t attr = get_be16(mad + SMP_ATTR);
	// Read before a Set can change the state, so the end of the method can tell a port that has
	// just become active.
	bool was_active = port_state[port - 1] == 4;
	put_be16(mad + SMP_STATUS, 0);
	if (attr == SMP_PORT_INFO && method == SMP_SET) {
		lid[port - 1] = get_be16(d + 16);
		sm_lid[port - 1] = get_be16(d + 18);
		uint8_t want = d[32] & 0xf, &state = port_state[port - 1];
		// A Set moves the port one step at a time, 2 to 3 or 3 to 4. Any other request leaves the
		// state alone, and the reply shows the state that stands.
		if ((want == 3 && state == 2) || (want == 4 && state == 3))
			state = want;
	} else if (method != SMP_GET) {
		put_be16(mad + SMP_STATUS, SMP_UNSUPPORTED);
	}
	// Has to follow the Set above, whose fields are read from this same buffer. The reply is then
	// filled from the model's state, not from the request.
	memset(d, 0, SMP_LEN - SMP_DATA_AT);
	if (attr == SMP_NODE_INFO) {
		d[0] = d[1] = 1;
		d[2] = 1; // a channel adapter
		d[3] = 2;
		memcpy(d + 12, node_guid, 8);
		memcpy(d + 20, node_guid, 8);
		d[27] = uint8_t(d[27] + port);
		d[36] = uint8_t(port);
	} else if (attr == SMP_PORT_INFO) {
		d[8] = 0xfe, d[9] = 0x80;
		put_be16(d + 16, lid[port - 1]);
		put_be16(d + 18, sm_lid[port - 1]);
		d[29] = d[30] = d[31] = 2;
		d[32] = uint8_t(1 << 4 | port_state[port - 1]);
		d[33] = 5 << 4 | 2; // LinkUp, polling by default
		d[35] = 1 << 4 | 1;
	} else {
		put_be16(mad + SMP_STATUS, SMP_UNSUPPORTED);
	}
	mad[SMP_METHOD] = SMP_GET_RESP;
	smps++;
	bytes pkt = sim::ud_packet(slid, lid[port - 1], 0, 0, 0, mad, sizeof(mad));
	pkt.resize(pkt.size() - 4); // the ICRC is the wire's
	route(port, pkt);
	// Any Set to an active port raises the event, even when it was active already, so a changed
	// LID also reaches the driver.
	if (port_state[port - 1] == 4 && (!was_active || method == SMP_SET))
		event(9, 4, port);
	return true;
}

void connectib_model::receive_on(qp_state& q, uint32_t qpn, const uint8_t* grh, const uint8_t* payload, size_t len,
				 uint32_t sqpn, uint16_t slid, uint8_t sl) {
	uint16_t posted = get_be16(static_cast<uint8_t*>(dma_at(q.doorbell, 8)) + 2);
	// Equal indexes mean no buffer is posted. State 2 is enough to receive, one step before
	// sending is possible.
	if (q.state < 2 || posted == q.recv_cons) {
		dropped++;
		return;
	}
	uint32_t n = 1u << q.log_recv;
	auto* w = static_cast<uint8_t*>(dma_at(q.buf + (q.recv_cons & (n - 1)) * 32, 32));
	DEVICE_EXPECT(get_be32(w) == 40 && get_be32(w + 4) == LKEY, "connectib: GRH scatter entry %u/%#x", get_be32(w),
		      get_be32(w + 4));
	DEVICE_EXPECT(get_be32(w + 0x14) == LKEY, "connectib: receive key %#x", get_be32(w + 0x14));
	// The index isn't advanced, so the buffer stays posted for the next packet.
	if (len > get_be32(w + 0x10)) {
		dropped++;
		return;
	}
	if (grh)
		dma_write(get_be64(w + 8), grh, 40);
	dma_write(get_be64(w + 0x18), payload, len);
	// The count includes 40 bytes for the GRH even when none came, because the payload goes to the
	// second scatter entry either way: 256 bytes are reported as 296. The GRH bits in the flags
	// tell whether the first 40 are meaningful.
	write_cqe(q.recv_cqn, qpn, 2, q.recv_cons, uint32_t(len + 40),
		  (grh ? 3u << 28 : 0) | uint32_t(sl & 0xf) << 24 | sqpn, slid);
	q.recv_cons++;
}

} // namespace tarn::test
