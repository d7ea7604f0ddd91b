// The ConnectX adapter model: the command registers and the firmware behind them,
// queues reached through the translation entries the driver wrote, and a fabric that
// links the ports of every live adapter model by LID.
#include <algorithm>
#include <map>
#include <memory>
#include <string.h>
#include <vector>
#include "tests/platform/models/connectx.h"
#include "support/endian.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

namespace {

// The list is a function-local static, so it exists by the time the first constructor registers
// itself. It holds bare pointers: the constructor adds one and the destructor takes it out, and
// route walks the list to find receiving ports.
std::vector<connectx_model*>& adapters() {
	static std::vector<connectx_model*> all;
	return all;
}

using command_shape = connectx_model::command_shape;
// Each command as the firmware reads it: input and output lengths and where they travel.
const command_shape shapes[] = {
	{0x003, 0, 256, false, true},  {0x004, 0, 256, false, true}, {0x007, 512, 0, true, false},
	{0x008, 0, 0, false, false},   {0x009, 0, 0, false, false},  {0x00a, 0, 0, false, false},
	{0x00c, 1024, 0, true, false}, {0x00d, 64, 0, true, false},  {0x011, 24, 0, true, false},
	{0x012, 8, 0, false, false},   {0x013, 64, 0, true, false},  {0x014, 0, 64, false, true},
	{0x016, 64, 0, true, false},   {0x017, 0, 64, false, true},  {0x019, 512, 0, true, false},
	{0x01a, 512, 0, true, false},  {0x01b, 512, 0, true, false}, {0x01c, 512, 0, true, false},
	{0x021, 0, 0, false, false},   {0x023, 0, 0, false, false},  {0x024, 512, 512, true, true},
	{0x025, 0, 64, false, true},   {0x026, 64, 0, true, false},  {0x027, 16, 8, true, false},
	{0x043, 0, 64, false, true},   {0x04d, 0, 8, false, false},  {0xff6, 0, 0, false, false},
	{0xff9, 8, 0, false, false},   {0xffa, 16, 0, true, false},  {0xffb, 0, 0, false, false},
	{0xffc, 16, 0, true, false},   {0xffd, 8, 8, false, false},  {0xffe, 0, 0, false, false},
	{0xfff, 16, 0, true, false},
};

// A status of zero means success. execute puts the value in the top byte of command word 6, where
// the driver reads it.
constexpr uint8_t STATUS_BAD_PARAM = 0x03, STATUS_BAD_STATE = 0x04, STATUS_BAD_OP = 0x01;
constexpr size_t PAGE = 4096;

uint64_t be64_at(const uint8_t* p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }

} // namespace

connectx_model::connectx_model(uint32_t bdf, bool with_vpd, uint16_t device) : nic_chip(bdf) {
	if (with_vpd) {
		auto* v = new pci_vpd_function(bdf);
		v->cycle_usecs = 10;
		// fn takes ownership of the object just below; vpd only borrows it and stays null for a
		// card without VPD.
		vpd = v;
		fn.reset(v);
	} else {
		fn = std::make_unique<pci_function_model>(bdf);
	}
	fn->set_ids(0x15b3, device, 0x0c0600);
	fn->set_bar(0, uint32_t(CONFIG_BAR), CONFIG_SIZE);
	fn->set_bar(2, uint32_t(DOORBELL_BAR), DOORBELL_SIZE);
	fn->attach();
	config = std::make_unique<config_window>(this, CONFIG_BAR, CONFIG_SIZE);
	doorbells = std::make_unique<doorbell_window>(this, DOORBELL_BAR, DOORBELL_SIZE);
	// Reserved QPs 16, SRQs 1, CQs 2, EQs 4, 2 translation entries, 1 memory key; two
	// ports with sensing; entry sizes of 256 bytes except the 64-byte keys and 8-byte
	// translation entries.
	put_be32(dev_cap + 0x10, 4u << 8);
	put_be32(dev_cap + 0x18, 1u << 8 | 4u << 24);
	// The top four bits are a log2 that reserved_xlats decodes: 1 here gives 2 reserved entries.
	put_be32(dev_cap + 0x20, 1u << 28 | 0u << 8);
	put_be32(dev_cap + 0x34, 2);
	put_be32(dev_cap + 0x44, 1u << 12);
	put_be32(dev_cap + 0x48, 1u << 28);
	put_be32(dev_cap + 0x80, 256);
	put_be32(dev_cap + 0x84, 64 | 64u << 16);
	put_be32(dev_cap + 0x88, 64 | 64u << 16);
	put_be32(dev_cap + 0x8c, 256 | 64u << 16);
	// xlat_size reads the upper half of this word, so changing the 8 also changes the stride
	// translate uses between page entries.
	put_be32(dev_cap + 0x90, 64 | 8u << 16);
	adapters().push_back(this);
}

// Leaving the list first keeps other adapters' route calls from reaching this model. The two
// register windows detach in their own destructors, after this body has run.
connectx_model::~connectx_model() {
	adapters().erase(std::find(adapters().begin(), adapters().end(), this));
	fn->detach();
}

uint32_t connectx_model::xlat_size() const { return get_be32(dev_cap + 0x90) >> 16; }
uint32_t connectx_model::reserved_xlats() const { return 1u << (get_be32(dev_cap + 0x20) >> 28); }

// Failed commands count too, since execute records a command before it runs. Opcodes without a
// shape are not recorded, and a reset does not clear the log.
unsigned connectx_model::count(uint16_t opcode) const {
	return unsigned(
		std::count_if(commands.begin(), commands.end(), [&](const command& c) { return c.opcode == opcode; }));
}

// Searches from the newest entry back. The pointer refers into commands, so a later command may
// invalidate it when the vector grows.
const connectx_model::command* connectx_model::last(uint16_t opcode) const {
	for (auto it = commands.rbegin(); it != commands.rend(); ++it)
		if (it->opcode == opcode)
			return &*it;
	return nullptr;
}

// ---- registers -------------------------------------------------------------------------------

uint64_t connectx_model::config_window::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "connectx: %u-byte read at %#llx", width, (unsigned long long)off);
	// The seven command words are kept in host order and swapped here because the registers are
	// big-endian. Every other offset reads as 0.
	if (off >= HCR && off < HCR + 28)
		return bswap_32(chip->hcr[(off - HCR) / 4]);
	return 0;
}

void connectx_model::config_window::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "connectx: %u-byte write at %#llx", width, (unsigned long long)off);
	uint32_t v = bswap_32(uint32_t(value));
	// Only the value 1, after the swap, resets the chip; another value written at this offset goes
	// on to config_write.
	if (off == RESET && v == 1)
		return chip->reset();
	if (off < HCR || off >= HCR + 28)
		return chip->config_write(off, v);
	unsigned i = unsigned(off - HCR) / 4;
	chip->hcr[i] = v;
	// Words 0 to 5 are merely latched; writing word 6 with GO set runs the command before the
	// write returns. With hang set nothing runs, so the driver goes on reading GO as set.
	if (i == 6 && (v & GO) && !chip->hang)
		chip->execute();
}

void connectx_model::reset() {
	// Everything the firmware held is gone; the toggle reads 0 again.
	reset_count++;
	// The command log and the reset and doorbell counters are left alone, so a test can still look
	// at what happened before the reset.
	memset(hcr, 0, sizeof(hcr));
	toggle_seen = 0;
	fw_running = hca_up = false;
	fa_chunks.clear(), icm_chunks.clear(), aux_chunks.clear();
	xlat.clear(), cqs.clear(), qps.clear(), mcg.clear();
	eq.up = false;
	port_up[0] = port_up[1] = false;
}

// The send doorbell carries the queue pair number in its upper 24 bits: 0x00004100 rings queue
// pair 0x41. For the event queue, number 5 has its doorbell at 1 * 0x1000 + 0x800 + 1 * 8 =
// 0x1808.
void connectx_model::doorbell(uint64_t off, uint32_t v) {
	if (off == SEND_DOORBELL) {
		send(v >> 8);
		return;
	}
	// The event queue's consumer doorbell: four queues to a page from 0x800, 8 bytes apart.
	if (eq.up && off == uint64_t(eq.eqn / 4) * PAGE + 0x800 + (eq.eqn % 4) * 8) {
		eq.consumer = v & 0xffffff;
		eq_doorbell_rung();
	}
}

// While event_flood is nonzero, each consumer doorbell puts one more event on the queue, so a
// driver that polls until the queue is empty keeps finding work until the count runs out.
void connectx_model::eq_doorbell_rung() {
	eq_doorbells++;
	if (event_flood) {
		event_flood--;
		raw_event(3, 0, 0); // an event of no interest to the driver
	}
}

// ---- commands --------------------------------------------------------------------------------

void connectx_model::execute() {
	uint32_t word = hcr[6];
	uint32_t toggle = (word & TOGGLE) ? 1 : 0;
	if (toggles()) {
		// toggle_seen is 0 after a reset, so the first command must carry toggle 1, the next 0,
		// and so on.
		DEVICE_EXPECT(toggle == 1 - toggle_seen, "connectx: command toggle %u repeated", toggle);
		toggle_seen = toggle;
	} else {
		DEVICE_EXPECT(toggle == 0, "mt25218: a toggle bit on a command");
	}
	// The low 12 bits of word 6 are the opcode and the next four its modifier. Words 0 and 1 hold
	// the input parameter, 2 the input modifier, 3 and 4 the output parameter.
	command c{.opcode = uint16_t(word & 0xfff), .op_mod = uint8_t((word >> 12) & 0xf), .in_mod = hcr[2], .in = {}};
	const command_shape* shape = shape_of(c.opcode);
	// This status stands when the opcode has no shape; such a command is neither recorded nor run.
	uint8_t status = STATUS_BAD_OP;
	if (shape) {
		uint64_t in_addr = uint64_t(hcr[0]) << 32 | hcr[1];
		uint64_t out_addr = uint64_t(hcr[3]) << 32 | hcr[4];
		if (shape->in_mbox) {
			DEVICE_EXPECT(in_addr % PAGE == 0, "connectx: input mailbox %#llx unaligned",
				      (unsigned long long)in_addr);
			c.in.resize(shape->in_len);
			dma_read(in_addr, c.in.data(), shape->in_len);
		} else if (shape->in_len) {
			// Without a mailbox the input is the parameter itself, laid out big-endian so that run
			// parses both kinds the same way.
			c.in.resize(8);
			put_be32(c.in.data(), hcr[0]);
			put_be32(c.in.data() + 4, hcr[1]);
		}
		commands.push_back(c);
		uint8_t out[512] = {};
		bool imm = false;
		// fail_skip is tested and lowered only when the opcode matches. With 2, the first two runs
		// go through and the third fails; the unsigned counter then wraps, so later runs go
		// through again until a test sets it anew.
		if (c.opcode == fail_opcode && fail_skip-- == 0) {
			status = fail_status;
		} else {
			status = run(c, out, out_addr, &imm);
		}
		// Output reaches the driver only on success, so run may fill the buffer before it decides
		// to refuse.
		if (status == 0 && shape->out_mbox) {
			DEVICE_EXPECT(out_addr % PAGE == 0, "connectx: output mailbox unaligned");
			dma_write(out_addr, out, shape->out_len);
		} else if (status == 0 && shape->out_len) {
			hcr[3] = get_be32(out);
			hcr[4] = get_be32(out + 4);
		}
	}
	// Leaving GO out of the new value is what tells the driver the command is done. Opcode 0x016
	// refused with status 3 while the toggle is set reads 0x03200016.
	hcr[6] = uint32_t(status) << 24 | (word & TOGGLE) | (word & 0xffff);
}

const connectx_model::command_shape* connectx_model::shape_of(uint16_t opcode) const {
	for (const auto& s : shapes)
		if (s.opcode == opcode)
			return &s;
	return nullptr;
}

// The low six bits of the physical address are the log2 of the chunk's size in 4 KiB pages. A
// value of 0x400002 means 16 KiB at 0x400000.
uint8_t connectx_model::map_chunk(std::vector<chunk>& into, const uint8_t* e) {
	uint64_t virt = be64_at(e), phys = be64_at(e + 8);
	unsigned log = unsigned(phys & 0x3f) + 12;
	phys &= ~uint64_t(0xfff);
	uint64_t size = uint64_t(1) << log;
	// A chunk is naturally aligned in both address spaces.
	DEVICE_EXPECT(phys % size == 0 && virt % size == 0, "connectx: chunk %#llx/%#llx of %#llx unaligned",
		      (unsigned long long)phys, (unsigned long long)virt, (unsigned long long)size);
	// The same test again turns a misaligned chunk into a refused command and keeps it off the
	// list.
	if (phys % size || virt % size)
		return STATUS_BAD_PARAM;
	into.push_back({virt, phys, size});
	return 0;
}

static uint64_t total(const std::vector<connectx_model::chunk>& v) {
	uint64_t n = 0;
	for (const auto& c : v)
		n += c.size;
	return n;
}

uint8_t connectx_model::run(const command& c, uint8_t* out, uint64_t, bool* imm) {
	// The shape's in_len sets how many bytes are here. A case that reads further into its input
	// needs a longer length in the shapes table; a command without input has nothing to read.
	const uint8_t* in = c.in.data();
	// Meaningful only for the port commands; elsewhere in_mod is a queue number, an index or a
	// count.
	unsigned port = c.in_mod & 0xff;
	switch (c.opcode) {
	case 0x003:
		memcpy(out, dev_cap, 256);
		return fw_running ? 0 : STATUS_BAD_STATE;
	case 0x004:
		put_be32(out, uint32_t(fw_pages) << 16);
		return 0;
	case 0xfff:
		return c.in_mod == 1 ? map_chunk(fa_chunks, in) : STATUS_BAD_PARAM;
	case 0xff6:
		// Starting needs enough memory mapped for the pages reported by 0x004: with fw_pages at 3,
		// a single 8 KiB chunk is refused.
		if (total(fa_chunks) < uint64_t(fw_pages) * PAGE)
			return STATUS_BAD_STATE;
		fw_running = true;
		return 0;
	case 0xffe:
		fa_chunks.clear();
		fw_running = false;
		return 0;
	case 0xffd:
		icm_size_asked = get_be32(in + 4);
		put_be32(out + 4, aux_pages);
		*imm = true;
		return fw_running ? 0 : STATUS_BAD_STATE;
	case 0xffc:
		return map_chunk(aux_chunks, in);
	case 0xffa:
		return map_chunk(icm_chunks, in);
	case 0xffb:
		aux_chunks.clear();
		return 0;
	case 0xff9: {
		// in_mod counts 4 KiB pages: base 0x10000 with 4 pages ends at 0x14000. A chunk that
		// starts inside the range is removed whole, even if it reaches beyond it.
		uint64_t base = be64_at(in), end = base + uint64_t(c.in_mod) * PAGE;
		std::erase_if(icm_chunks, [&](const chunk& k) { return k.virt >= base && k.virt < end; });
		return 0;
	}
	case 0x007:
		// The order is enforced here: running firmware, enough auxiliary pages for what 0xffd
		// asked, and at least one ICM chunk.
		if (!fw_running || total(aux_chunks) < uint64_t(aux_pages) * PAGE || icm_chunks.empty())
			return STATUS_BAD_STATE;
		hca_up = true;
		return 0;
	case 0x008:
		hca_up = false;
		return 0;
	case 0x00d:
		// The key is the index shifted up by a byte, with the entry's top byte below it: index 5
		// and byte 0x12 give 0x512. One key is kept, and data segments are checked against it on
		// both send and receive.
		lkey = c.in_mod << 8 | get_be32(in + 8) >> 24;
		return hca_up ? 0 : STATUS_BAD_STATE;
	case 0x011:
		DEVICE_EXPECT(get_be32(in + 0x14) & 1, "connectx: translation entry not present");
		// Entries are filed under their byte address, the form in which queues name their base and
		// translate looks them up.
		xlat[get_be32(in + 4)] = bytes(in, in + 24);
		return c.in_mod == 1 ? 0 : STATUS_BAD_PARAM;
	case 0x012:
		return 0;
	case 0x013:
		// event wraps its producer at 8 entries, so the driver's queue has to be exactly that long
		// (log2 of 3).
		DEVICE_EXPECT(((get_be32(in + 0x0c) >> 24) & 0x1f) == 3, "connectx: event queue not 8 entries");
		eq.up = true;
		eq.eqn = c.in_mod;
		eq.page_offset = get_be32(in + 0x08);
		eq.xlat = get_be32(in + 0x1c);
		eq.producer = eq.consumer = 0;
		return 0;
	case 0x014:
		eq.up = false;
		return 0;
	case 0x016:
		if (cqs.count(c.in_mod))
			return STATUS_BAD_PARAM;
		cqs[c.in_mod] = {.log_size = (get_be32(in + 0x0c) >> 24) & 0x1f,
				 .page_offset = get_be32(in + 0x08),
				 .xlat = get_be32(in + 0x1c),
				 .doorbell = be64_at(in + 0x38)};
		return 0;
	case 0x017:
		return cqs.erase(c.in_mod) ? 0 : STATUS_BAD_PARAM;
	case 0x019: {
		// A queue pair needs an unused number and both of its completion queues already created.
		if (qps.count(c.in_mod) || !cqs.count(get_be32(in + 0x84)) || !cqs.count(get_be32(in + 0xa4)))
			return STATUS_BAD_PARAM;
		uint32_t w10 = get_be32(in + 0x10);
		qp_state q{.service = (get_be32(in + 0x08) >> 16) & 0xff,
			   .log_recv = (w10 >> 19) & 0x1f,
			   .log_send = (w10 >> 11) & 0x1f,
			   .send_cqn = get_be32(in + 0x84),
			   .recv_cqn = get_be32(in + 0xa4),
			   .page_offset = get_be32(in + 0x98) & 0xfc0,
			   .xlat = get_be32(in + 0xd4),
			   .recv_doorbell = be64_at(in + 0xa8)};
		// The four special queue pairs alternate between the ports: offsets 0 to 3 belong to ports
		// 1, 2, 1, 2. A nonzero port is also what makes send treat their WQEs as management
		// packets.
		if (c.in_mod >= special_base && c.in_mod < special_base + 4)
			q.port = (c.in_mod - special_base) % 2 + 1;
		qps[c.in_mod] = q;
		return 0;
	}
	case 0x01a:
	case 0x01b:
	case 0x01c: {
		auto it = qps.find(c.in_mod);
		// A new queue pair is in state 1; 0x01a takes it to 2 and 0x01b to 3. 0x01c needs state 3
		// and leaves it there, changing only the Q_Key.
		uint32_t from = c.opcode == 0x01a ? 1 : c.opcode == 0x01b ? 2 : 3;
		if (it == qps.end() || it->second.state != from)
			return STATUS_BAD_STATE;
		// On reaching state 3 the send queue is run at once, since the doorbells for work posted
		// earlier have already passed.
		if (c.opcode == 0x01c)
			it->second.qkey = get_be32(in + 0xb0);
		else if (++it->second.state == 3)
			send(c.in_mod);
		return 0;
	}
	case 0x021:
		return qps.erase(c.in_mod) ? 0 : STATUS_BAD_PARAM;
	case 0x023:
		special_base = c.in_mod;
		return 0;
	case 0x024:
		if (port < 1 || port > 2)
			return STATUS_BAD_PARAM;
		memcpy(out, in, 256);
		answer_mad(port, out);
		return 0;
	case 0x025: {
		// An index not yet written reads back as all zeros, because the output buffer starts
		// zeroed.
		auto it = mcg.find(c.in_mod);
		if (it != mcg.end())
			memcpy(out, it->second.data(), 64);
		return 0;
	}
	case 0x026:
		mcg[c.in_mod] = c.in;
		return 0;
	case 0x027:
		// The hash is the low three bits of the GID's last byte, so collisions are easy to bring
		// about: GIDs ending in 0x01 and 0x09 both give index 1.
		put_be32(out + 4, in[15] & 7);
		return 0;
	case 0x043:
		if (port < 1 || port > 2)
			return STATUS_BAD_PARAM;
		put_be32(out, port_caps[port - 1]);
		memcpy(out + 0x12, mac[port - 1], 6);
		return 0;
	case 0x04d: {
		if (port < 1 || port > 2)
			return STATUS_BAD_PARAM;
		virtual_clock_advance(1); // sensing takes the firmware a moment
		// Answers are used up until one is left, which then repeats: {0, 2} gives 0, 2, 2 and so
		// on. An empty list answers 1.
		auto& answers = sense_answers[port - 1];
		uint32_t a = answers.empty() ? 1 : answers.front();
		if (answers.size() > 1)
			answers.erase(answers.begin());
		put_be32(out + 4, a);
		return 0;
	}
	case 0x00c:
		if (c.in_mod & 0x100)
			eth_qpn[(port - 1) & 1] = get_be32(in) & 0xffffff;
		return 0;
	case 0x009:
	case 0x00a:
		if (port < 1 || port > 2 || !hca_up)
			return STATUS_BAD_STATE;
		port_up[port - 1] = c.opcode == 0x009;
		if (c.opcode == 0x009 && link_up[port - 1])
			raw_event(9, 4, port); // the link comes up once the port runs
		return 0;
	}
	return STATUS_BAD_OP;
}

void connectx_model::answer_mad(unsigned port, uint8_t* mad) {
	uint8_t* d = mad + 64;
	// The subnet manager's settings, as the port's agent passes them on.
	if (mad[3] == 0x02 && get_be16(mad + 16) == 0x0015) {
		// A Set is stored before the answer is built, so the PortInfo returned below already shows
		// the new values. State values outside 1 to 4, zero among them, leave the state as it was.
		lid[port - 1] = get_be16(d + 16);
		sm_lid[port - 1] = get_be16(d + 18);
		uint8_t state = d[32] & 0xf;
		if (state >= 1 && state <= 4)
			port_state[port - 1] = state;
	}
	// This overwrites the method byte, so the test for a Set has to come before it.
	mad[3] = 0x81; // GetResp
	put_be16(mad + 4, mad_status);
	switch (get_be16(mad + 16)) {
	case 0x0011: // NodeInfo
		d[4] = 2;
		memcpy(d + 12, node_guid, 8);
		break;
	case 0x0014: // GUIDInfo
		memcpy(d, node_guid, 8);
		// Each port's GUID is the node GUID plus the port number, the same sum ud_packet uses for
		// its source GID.
		d[7] = uint8_t(d[7] + port);
		break;
	case 0x0015: { // PortInfo
		static const uint8_t prefix[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
		memcpy(d + 8, prefix, 8);
		put_be16(d + 16, lid[port - 1]);
		put_be16(d + 18, sm_lid[port - 1]);
		d[29] = d[30] = d[31] = 2;
		d[32] = uint8_t(1 << 4 | port_state[port - 1]);
		d[35] = 1 << 4 | 1;
		break;
	}
	case 0x0016: // P_Key table
		put_be16(d, 0xffff);
		break;
	default:
		put_be16(mad + 4, 0x000c);
	}
}

// ---- queue memory through the translation entries --------------------------------------------

void* connectx_model::translate(uint32_t base, uint32_t page_offset, size_t off, size_t len) {
	// Returned when the lookup fails, so that callers still get memory they can read and write. It
	// is shared between calls and keeps what was last written.
	static uint8_t scratch[256];
	size_t at = page_offset + off;
	// One entry covers one page. With 8-byte entries, base 0x100, page offset 0xf00 and off 0x200,
	// the position is 0x1100: the entry at 0x108, byte 0x100 of its page.
	auto it = xlat.find(uint32_t(base + (at / PAGE) * xlat_size()));
	DEVICE_EXPECT(it != xlat.end(), "connectx: no translation entry for offset %#zx at %#x", at, base);
	DEVICE_EXPECT(at % PAGE + len <= PAGE, "connectx: access crosses a page");
	if (it == xlat.end() || at % PAGE + len > PAGE)
		return scratch;
	uint64_t page = be64_at(it->second.data() + 0x10) & ~uint64_t(0xfff);
	return dma_at(page + at % PAGE, len);
}

void connectx_model::complete(uint32_t cqn, uint32_t qpn, bool is_send, uint16_t counter, uint32_t byte_count,
			      const uint8_t* extra) {
	auto it = cqs.find(cqn);
	DEVICE_EXPECT(it != cqs.end(), "connectx: completion for unknown CQ %#x", cqn);
	if (it == cqs.end())
		return;
	cq_state& cq = it->second;
	uint32_t size = 1u << cq.log_size;
	uint32_t consumer = dma_read32(cq.doorbell);
	consumer = bswap_32(consumer) & 0xffffff;
	// The counters are compared modulo 2^24, so the difference holds across the wrap: producer 2
	// and consumer 0xfffffe are 4 entries apart, which fills a queue of 4.
	if (((cq.producer - consumer) & 0xffffff) >= size) {
		dropped++; // the CQ would overflow
		return;
	}
	auto* cqe = static_cast<uint8_t*>(translate(cq.xlat, cq.page_offset & ~0x1fu, (cq.producer % size) * 32, 32));
	uint8_t e[32] = {};
	if (extra)
		memcpy(e, extra, 32);
	put_be32(e, (get_be32(e) & 0xff000000) | (qpn & 0xffffff));
	put_be32(e + 0x14, byte_count);
	put_be16(e + 0x18, counter);
	// The top bit flips on each lap, which lets the driver tell a new entry from a leftover: in a
	// queue of 4, entries 0 to 3 carry 0 and 4 to 7 carry 0x80. The send and owner bits of a
	// caller's entry are replaced here.
	e[31] = uint8_t((e[31] & 0x3f) | (is_send ? 0x40 : 0) | ((cq.producer & size) ? 0x80 : 0));
	memcpy(cqe, e, 31);
	cqe[31] = e[31]; // ownership last
	cq.producer++;
}

void connectx_model::write_cqe(uint32_t cqn, const uint8_t* cqe) {
	// The fields are passed separately because complete rewrites them; the rest of the entry, such
	// as its opcode, goes through as extra.
	complete(cqn, get_be32(cqe), cqe[31] & 0x40, get_be16(cqe + 0x18), get_be32(cqe + 0x14), cqe);
}

void connectx_model::event(const uint8_t* eqe) {
	if (!eq.up)
		return;
	auto* e = static_cast<uint8_t*>(translate(eq.xlat, eq.page_offset & ~0x1fu, (eq.producer % 8) * 32, 32));
	memcpy(e, eqe, 31);
	// Ownership works as in complete, with a fixed lap of 8: events 0 to 7 have the bit clear, 8
	// to 15 set. It is computed here, so the caller's own bit is ignored.
	e[31] = uint8_t((eqe[31] & 0x7f) | (((eq.producer / 8) & 1) ? 0x80 : 0));
	eq.producer++;
}

void connectx_model::raw_event(uint32_t type, uint32_t subtype, unsigned port) {
	uint8_t e[32] = {};
	put_be32(e, type << 16 | subtype);
	put_be32(e + 0x0c, (port & 3) << 28);
	event(e);
}

// One event starts the chain and each doorbell adds the next. The result is the number of
// doorbells rung during poll, which equals the events taken if the driver rings once for each.
unsigned connectx_model::events_taken_in_a_flood(const std::function<void()>& poll) {
	unsigned before = eq_doorbells;
	event_flood = 1000;
	raw_event(3, 0, 0);
	poll();
	event_flood = 0;
	return eq_doorbells - before;
}

void connectx_model::set_link(bool up) {
	link_up[0] = up;
	raw_event(9, up ? 4 : 1, 1);
}

void connectx_model::set_port_state(unsigned port, uint8_t state) {
	port_state[port - 1] = state;
	raw_event(9, state == 4 ? 4 : 1, port);
}

// ---- the data path ---------------------------------------------------------------------------

void connectx_model::hold_tx(bool hold) {
	tx_held = hold;
	if (!hold) {
		// send can call out through wire, so the numbers are copied first and no iterator into qps
		// is held while it runs.
		std::vector<uint32_t> qpns;
		for (auto& [qpn, q] : qps)
			qpns.push_back(qpn);
		for (uint32_t qpn : qpns)
			send(qpn);
	}
}

// With a base of 0x40, port 2 receives QP0 traffic on 0x41 and QP1 traffic on 0x43; other numbers
// pass unchanged.
uint32_t connectx_model::qp_for(unsigned port, uint32_t dqpn) const {
	if (dqpn == 0)
		return special_base + port - 1;
	if (dqpn == 1)
		return special_base + port - 1 + 2;
	return dqpn;
}

// A segment is a length, a key and a 64-bit address. trim leaves bytes off the end, and a length
// below it is refused because the subtraction would wrap.
bytes connectx_model::seg_data(const uint8_t* seg, size_t trim) const {
	uint32_t len = get_be32(seg);
	DEVICE_EXPECT(get_be32(seg + 4) == lkey, "connectx: data segment key %#x", get_be32(seg + 4));
	DEVICE_EXPECT(len >= trim && len <= 4096, "connectx: data segment of %u bytes", len);
	if (len < trim || len > 4096)
		return {};
	bytes b(len - trim);
	dma_read(be64_at(seg + 8), b.data(), b.size());
	return b;
}

void connectx_model::send(uint32_t qpn) {
	auto it = qps.find(qpn);
	DEVICE_EXPECT(it != qps.end(), "connectx: doorbell for unknown QP %#x", qpn);
	if (it == qps.end() || tx_held)
		return;
	qp_state& q = it->second;
	uint32_t count = 1u << q.log_send;
	for (;;) {
		auto* wqe = static_cast<uint8_t*>(translate(q.xlat, q.page_offset, (q.send_cons % count) * 128, 128));
		// The top bit of the first word must match the lap: with 8 WQEs, numbers 0 to 7 need 0 and
		// 8 to 15 need 1. A WQE left from the last lap therefore ends the loop instead of going
		// out twice.
		uint32_t w0 = get_be32(wqe);
		// Work posted before the queue pair is ready to send waits for it.
		if ((w0 >> 31) != ((q.send_cons & count) ? 1u : 0u) || (w0 & 0x1f) != 0x0a || q.state != 3)
			return;
		if (q.port) {
			route(q.port, mgmt_packet(wqe));
		} else if (q.service == 3) {
			unsigned port = 0;
			bytes pkt = ud_packet(qpn, wqe, &port);
			route(port, pkt);
		} else if (q.service == 7) {
			sent.push_back(seg_data(wqe + 0x10, 0));
		}
		// The completion follows the packet and carries the WQE's running index. It is written for
		// any service type, even one that moves no data above.
		complete(q.send_cqn, qpn, true, uint16_t(q.send_cons), 0, nullptr);
		q.send_cons++;
	}
}

bytes connectx_model::mgmt_packet(const uint8_t* wqe) const {
	// The driver built the headers; the chip adds the ICRC.
	bytes pkt = seg_data(wqe + 0x10, 0);
	// The last four bytes of the second segment are cut off; that is where the ICRC belongs, and
	// route appends four zero bytes when the port is cabled.
	bytes payload = seg_data(wqe + 0x20, 4);
	pkt.insert(pkt.end(), payload.begin(), payload.end());
	return pkt;
}

bytes connectx_model::ud_packet(uint32_t qpn, const uint8_t* wqe, unsigned* out_port) const {
	unsigned port = wqe[0x10];
	*out_port = port;
	uint32_t w14 = get_be32(wqe + 0x14);
	bool grh = w14 & (1u << 23);
	bytes payload = seg_data(wqe + 0x40, 0);
	// Pads the payload to a multiple of four: 5 bytes need 3 more, 8 need none. The count goes
	// into the BTH, where deliver reads it back.
	size_t pad = (4 - payload.size() % 4) % 4;
	bytes pkt(8 + (grh ? 40 : 0) + 12 + 8);
	uint8_t* p = pkt.data();
	p[0] = 0; // VL 0, link version 0
	// The low bits tell deliver whether a GRH follows: 3 with one, 2 without.
	p[1] = uint8_t((get_be32(wqe + 0x1c) >> 28) << 4 | (grh ? 3 : 2));
	put_be16(p + 2, uint16_t(w14));
	// The length is in 4-byte words and includes the ICRC, although the packet is built without
	// it: 256 bytes without a GRH make (28 + 256 + 4) / 4 = 72.
	put_be16(p + 4, uint16_t((pkt.size() + payload.size() + pad + 4) / 4));
	put_be16(p + 6, lid[(port - 1) & 1]);
	uint8_t* bth = p + 8;
	if (grh) {
		put_be32(bth, 0x60000000);
		put_be16(bth + 4, uint16_t(20 + payload.size() + pad + 4));
		bth[6] = 0x1b;
		bth[7] = 0xff;
		uint8_t sgid[16] = {0xfe, 0x80};
		memcpy(sgid + 8, node_guid, 8);
		sgid[15] = uint8_t(sgid[15] + port);
		memcpy(bth + 8, sgid, 16);
		memcpy(bth + 24, wqe + 0x20, 16);
		// Stepping over the GRH lets the writes below serve both layouts.
		bth += 40;
	}
	bth[0] = 0x64;
	bth[1] = uint8_t(pad << 4);
	put_be16(bth + 2, 0xffff);
	put_be32(bth + 4, get_be32(wqe + 0x30) & 0xffffff);
	put_be32(bth + 8, 0);
	put_be32(bth + 12, get_be32(wqe + 0x34));
	put_be32(bth + 16, qpn);
	pkt.insert(pkt.end(), payload.begin(), payload.end());
	pkt.insert(pkt.end(), pad, 0);
	return pkt;
}

// As many queue pairs as the entry's eight QPN words hold.
std::vector<uint32_t> connectx_model::mcg_members(const bytes& entry) const {
	std::vector<uint32_t> qpns;
	uint32_t members = std::min<uint32_t>(get_be32(entry.data() + 4) & 0xffffff, 8);
	for (uint32_t i = 0; i < members; i++)
		qpns.push_back(get_be32(entry.data() + 0x20 + 4 * i) & 0xffffff);
	return qpns;
}

void connectx_model::deliver(unsigned port, const bytes& pkt) {
	size_t at = 8;
	const uint8_t* grh = nullptr;
	if (pkt.size() < 8 + 12 + 8)
		return void(dropped++);
	if ((pkt[1] & 3) == 3) {
		grh = pkt.data() + 8;
		at += 40;
	}
	if (pkt.size() < at + 20)
		return void(dropped++);
	const uint8_t* bth = pkt.data() + at;
	uint32_t dqpn = get_be32(bth + 4) & 0xffffff;
	uint32_t qkey = get_be32(bth + 12), sqpn = get_be32(bth + 16) & 0xffffff;
	size_t pad = (bth[1] >> 4) & 3;
	// There must be no ICRC on the packet by now, or it would count as payload; receive_ib cuts it
	// off before calling.
	size_t payload_len = pkt.size() - at - 20 - pad;
	uint16_t slid = get_be16(pkt.data() + 6);
	if (dqpn == 0xffffff && grh) {
		// Multicast: every member of the group on this adapter.
		for (auto& [index, entry] : mcg) {
			if (memcmp(entry.data() + 0x10, grh + 24, 16) != 0)
				continue;
			for (uint32_t member : mcg_members(entry))
				receive_on(member, grh, bth + 20, payload_len, sqpn, slid, qkey, true, 0);
		}
		return;
	}
	uint32_t qpn = qp_for(port, dqpn);
	// The Q_Key is checked for every destination but QP0.
	receive_on(qpn, grh, bth + 20, payload_len, sqpn, slid, qkey, dqpn != 0, 0);
}

void connectx_model::receive_ib(unsigned port, const bytes& pkt) {
	// The size test also keeps the end() - 4 below within the packet.
	if (port < 1 || port > 2 || !port_up[port - 1] || pkt.size() < 4)
		return void(dropped++);
	deliver(port, bytes(pkt.begin(), pkt.end() - 4)); // less the ICRC
}

void connectx_model::route(unsigned from, const bytes& pkt) {
	wire_ib.push_back({from, pkt});
	if (wire) {
		bytes with_icrc = pkt;
		with_icrc.insert(with_icrc.end(), 4, 0);
		wire(from, with_icrc);
		return;
	}
	uint16_t dlid = get_be16(pkt.data() + 2);
	for (connectx_model* a : adapters())
		for (unsigned p = 1; p <= 2; p++) {
			// Multicast LIDs run from 0xc000 to 0xfffe; 0xffff is left out because it is the
			// permissive LID.
			bool multicast = dlid >= 0xc000 && dlid != 0xffff;
			// Only the sending port is passed over, so the adapter's other port can still receive
			// the packet.
			if ((a == this && p == from) || !a->port_up[p - 1])
				continue;
			if (multicast || a->lid[p - 1] == dlid)
				a->deliver(p, pkt);
		}
}

connectx_model::qp_state* connectx_model::receiver(uint32_t qpn, uint32_t qkey, bool check_qkey) {
	auto it = qps.find(qpn);
	// Receiving is allowed from state 2 on, one step before sending.
	if (it == qps.end() || it->second.state < 2 || (check_qkey && qkey != it->second.qkey)) {
		dropped++;
		return nullptr;
	}
	return &it->second;
}

bool connectx_model::receive_on(uint32_t qpn, const uint8_t* grh, const uint8_t* payload, size_t len, uint32_t sqpn,
				uint16_t slid, uint32_t qkey, bool check_qkey, uint32_t hostile) {
	qp_state* taker = receiver(qpn, qkey, check_qkey);
	if (!taker)
		return false;
	qp_state& q = *taker;
	// The driver's count of posted buffers is 16 bits wide, so the model's own count is cut to 16
	// bits before the two are compared. Equal means no buffer is left.
	uint32_t posted = bswap_32(dma_read32(q.recv_doorbell)) & 0xffff;
	if (posted == (q.recv_cons & 0xffff)) {
		dropped++;
		return false;
	}
	uint32_t count = 1u << q.log_recv;
	// The receive ring lies directly behind the send ring: 8 send WQEs of 128 bytes put the first
	// receive WQE at 1024.
	size_t ring = (size_t(1) << q.log_send) * 128;
	auto* wqe = static_cast<uint8_t*>(translate(q.xlat, q.page_offset, ring + (q.recv_cons % count) * 32, 32));
	// These queue pairs set aside 40 bytes ahead of the data for the GRH. The space counts in
	// byte_count even when the packet brought none, and is then left unwritten.
	bool with_grh = q.service == 3 || q.port;
	const uint8_t* data_seg = wqe;
	uint32_t byte_count = uint32_t(len);
	if (with_grh) {
		DEVICE_EXPECT(get_be32(wqe) == 40, "connectx: GRH scatter entry of %u bytes", get_be32(wqe));
		if (grh)
			dma_write(be64_at(wqe + 8), grh, 40);
		data_seg = wqe + 16;
		byte_count += 40;
	}
	uint32_t room = get_be32(data_seg);
	DEVICE_EXPECT(get_be32(data_seg + 4) == lkey, "connectx: receive key %#x", get_be32(data_seg + 4));
	// A packet that does not fit leaves recv_cons alone, so its buffer stays available for the
	// next one.
	if (len > room) {
		dropped++;
		return false;
	}
	dma_write(be64_at(data_seg + 8), payload, len);
	uint8_t e[32] = {};
	put_be32(e + 0x08, (grh ? 1u << 31 : 0) | sqpn);
	put_be32(e + 0x0c, slid);
	if (hostile & 1)
		byte_count = room + 41;
	// Applied after the hostile length, so a forced count wins, and cleared at once so that it
	// affects a single completion.
	if (forced_byte_count >= 0)
		byte_count = uint32_t(forced_byte_count), forced_byte_count = -1;
	if (hostile & 2)
		e[31] = 0x1e;
	if (hostile & 4) { // a VLAN tag in the extra words: the chip stripped it
		put_be32(e, 1u << 29);
		put_be32(e + 0x0c, (hostile >> 8 & 0xfff) << 16);
	}
	complete(q.recv_cqn, qpn, false, uint16_t(q.recv_cons), byte_count, e);
	q.recv_cons++;
	return true;
}

bool connectx_model::receive_eth(unsigned port, const bytes& frame, uint32_t hostile) {
	bytes f = frame;
	if (f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00) {
		// The tag travels in hostile as flag 4 with the VLAN ID from bit 8 up: ID 5 gives 0x504.
		// The priority bits are masked off, and the four tag bytes then leave the frame.
		hostile |= 4 | (get_be16(f.data() + 14) & 0xfff) << 8;
		f.erase(f.begin() + 12, f.begin() + 16);
	}
	// A queue pair number of 0 means none was assigned to the port. Frames refused here are not
	// added to dropped.
	if (!port_up[port - 1] || !eth_qpn[port - 1])
		return false;
	return receive_on(eth_qpn[port - 1], nullptr, f.data(), f.size(), 0, 0, 0, false, hostile);
}

bool connectx_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// Bit 1 makes receive_on report more bytes than the buffer holds; bit 2, used below, gives
		// the completion an error opcode instead.
		return receive_eth(1, frame, 1);
	case RX_ERROR_STATUS:
		return receive_eth(1, frame, 2);
	default:
		return false;
	}
}

} // namespace tarn::test
