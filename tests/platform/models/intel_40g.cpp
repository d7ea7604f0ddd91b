// The Intel 40 GbE models (see intel_40g.h).
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/intel_40g.h"
#include "drivers/bus/pci/pci_msix.h"

namespace tarn::test {

// Turns a register offset into its index in off and reg, or -1 if it is not one of this queue's
// five registers. The chip's read and write ask both admin queues this way before they consider
// any other register.
int intel_40g_admin_queue::find(uint32_t o) const {
	for (int i = 0; i < 5; i++)
		if (off[i] == o)
			return i;
	return -1;
}

intel_40g_chip::function::function(uint32_t busdevfn, intel_40g_chip* owner)
    : pci_msix_function(busdevfn, 8, 3), chip(owner) {
	// The capability's offset is kept so that write can recognise Device Control.
	pcie = add_capability(PCI_CAP_ID_EXP, 0x3c);
}

// Intercepts only 16-bit writes to Device Control. The value is stored without the reset bit
// before flr runs, and every other access goes to the MSI-X function unchanged.
int intel_40g_chip::function::write(uint32_t off, unsigned width, uint32_t value) {
	if (off == pcie + PCI_EXP_DEVCTL && width == 2) {
		// The reset bit reads back as zero.
		set16(off, uint16_t(value & ~PCI_EXP_DEVCTL_FLR));
		if (value & PCI_EXP_DEVCTL_FLR)
			chip->flr();
		return 0;
	}
	return pci_msix_function::write(off, width, value);
}

intel_40g_chip::intel_40g_chip(uint32_t busdevfn, uint16_t device, uint32_t bar_size, const uint32_t* command_regs,
			       const uint32_t* event_regs, uint32_t dyn_ctl0_reg)
    : nic_chip(busdevfn), register_model(MMIO, BAR, bar_size), fn(busdevfn, this), dyn_ctl0(dyn_ctl0_reg) {
	fn.set_ids(0x8086, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), bar_size);
	// Each derived chip passes five offsets per admin queue, in the order of the HEAD, TAIL and
	// LEN indices, because find's result indexes reg directly.
	std::copy(command_regs, command_regs + 5, command.off);
	std::copy(event_regs, event_regs + 5, event.off);
	fn.attach();
	attach();
}

intel_40g_chip::~intel_40g_chip() {
	detach();
	fn.detach();
}

bool intel_40g_chip::msix_enabled() const { return fn.get16(fn.cap + PCI_MSIX_CTRL) & PCI_MSIX_CTRL_ENABLE; }

// Sends the message of MSI-X table entry 0: words 0 and 1 are the address, word 2 the data, word 3
// the control with the mask bit. While MSI-X is off or the entry is masked the signal is dropped,
// not kept for later.
void intel_40g_chip::signal() {
	if (!msix_enabled() || (fn.entry(0, 3) & PCI_MSIX_CONTROL_MASK))
		return;
	uint64_t address = fn.entry(0, 0) | (uint64_t(fn.entry(0, 1)) << 32);
	dma_write32(address, fn.entry(0, 2));
	irq_messages++;
	vector_fired = true;
}

// ---- admin queue -----------------------------------------------------------------------------

void intel_40g_chip::reset_admin() {
	command.clear();
	event.clear();
	// Events still waiting for a descriptor go too, so none from before a reset reaches the queue
	// set up after it.
	pending_events.clear();
}

// Runs on a write of the command tail. Each 32-byte descriptor from head to tail is copied in,
// carried out by the derived chip's admin and written back in place with its result.
void intel_40g_chip::run_commands() {
	if (!command.enabled())
		return;
	DEVICE_EXPECT(command.reg[command.TAIL] < command.entries(), "intelxl: command tail %u past the queue",
		      command.reg[command.TAIL]);
	// The tail is also checked against the queue size because the head wraps: with 32 entries and
	// a tail of 40 the head would go from 31 to 0 and never meet it.
	while (command.reg[command.HEAD] != command.reg[command.TAIL] &&
	       command.reg[command.TAIL] < command.entries()) {
		uint64_t at = command.base() + command.reg[command.HEAD] * 32u;
		uint8_t desc[32];
		dma_read(at, desc, sizeof(desc));
		uint16_t flags = get16(desc, 0), len = get16(desc, 4);
		DEVICE_EXPECT(!(flags & FL_DD), "intelxl: command descriptor already done");
		bytes buf;
		uint64_t buf_addr = 0;
		if (flags & FL_BUF) {
			// The high half of the address comes first: 0x1 at byte 24 and 0x2000 at byte 28 give
			// 0x100002000.
			buf_addr = (uint64_t(get32(desc, 24)) << 32) | get32(desc, 28);
			DEVICE_EXPECT(len && len <= 4096, "intelxl: command buffer of %u bytes", len);
			DEVICE_EXPECT(dma_mapped(buf_addr, len), "intelxl: command buffer outside memory");
			// FL_RD marks a buffer the device reads. Without it the command starts from zeros and
			// the buffer is copied out afterwards.
			buf.assign(len, 0);
			if (flags & FL_RD)
				dma_read(buf_addr, buf.data(), len);
		} else {
			DEVICE_EXPECT(len == 0, "intelxl: data length %u without a buffer", len);
		}
		uint16_t opcode = get16(desc, 2);
		opcodes.push_back(opcode);
		uint16_t ret = admin(desc, buf);
		// The reply data goes out before the descriptor is marked done, so a driver that polls the
		// done flag finds the buffer already filled.
		if ((flags & FL_BUF) && !(flags & FL_RD))
			dma_write(buf_addr, buf.data(), buf.size());
		put16(desc, 0, uint16_t(flags | FL_DD | FL_CMP));
		put16(desc, 6, ret);
		// Spoils the returned cookie on request, to test a driver that matches completions by it.
		if (corrupt_cookie)
			put32(desc, 8, get32(desc, 8) ^ 0x5a5a);
		dma_write(at, desc, sizeof(desc));
		// The head moves on before after_admin, which may reset the queue and clear these
		// registers.
		command.reg[command.HEAD] = (command.reg[command.HEAD] + 1) % command.entries();
		after_admin(opcode);
		// after_admin can take the queue down, as a VF reset does. The remaining descriptors then
		// belong to a ring no longer in use.
		if (!command.enabled())
			break;
	}
}

// Queues an event and delivers it at once if a descriptor is free; otherwise it waits for
// flush_events to run again. params, if given, must point to 16 bytes, of which the first 8 are
// delivered.
void intel_40g_chip::post_event(uint16_t opcode, uint32_t cookie, uint32_t cookie_hi, const bytes& payload,
				const uint8_t* params) {
	posted p{opcode, cookie, cookie_hi, {}, payload};
	if (params)
		memcpy(p.params, params, 16);
	pending_events.push_back(p);
	flush_events();
}

// Events go only into descriptors between head and tail, each armed with a buffer.
void intel_40g_chip::flush_events() {
	bool any = false;
	while (!pending_events.empty() && event.enabled() && event.reg[event.HEAD] != event.reg[event.TAIL] &&
	       event.reg[event.TAIL] < event.entries()) {
		// A reference into the queue, so the event may be popped only after its last field has
		// been copied out.
		const posted& p = pending_events.front();
		uint64_t at = event.base() + event.reg[event.HEAD] * 32u;
		uint8_t desc[32];
		dma_read(at, desc, sizeof(desc));
		uint16_t flags = get16(desc, 0), len = get16(desc, 4);
		uint64_t buf_addr = (uint64_t(get32(desc, 24)) << 32) | get32(desc, 28);
		DEVICE_EXPECT((flags & FL_BUF) && !(flags & FL_DD), "intelxl: event descriptor not armed (%#x)", flags);
		DEVICE_EXPECT(p.payload.size() <= len, "intelxl: event buffer of %u bytes", len);
		// The copy is limited to the buffer length the driver gave, even when the expectation
		// above has failed.
		if (!p.payload.empty())
			dma_write(buf_addr, p.payload.data(), std::min<size_t>(len, p.payload.size()));
		memcpy(desc + 16, p.params, 8); // the buffer address stays in bytes 24-31
		put16(desc, 0, uint16_t(flags | FL_DD | FL_CMP));
		put16(desc, 2, p.opcode);
		put16(desc, 4, uint16_t(p.payload.size()));
		put16(desc, 6, 0);
		put32(desc, 8, p.cookie);
		put32(desc, 12, p.cookie_hi);
		dma_write(at, desc, sizeof(desc));
		event.reg[event.HEAD] = (event.reg[event.HEAD] + 1) % event.entries();
		pending_events.pop_front();
		any = true;
	}
	// One interrupt covers the whole batch, so a driver must drain all finished descriptors each
	// time.
	if (any)
		signal();
}

// ---- queue pair ------------------------------------------------------------------------------

void intel_40g_chip::stop_queues() { tx_on = rx_on = false; }

// Sends everything from head to tail, joining descriptors into one frame until the end-of-packet
// bit. The partial frame lives only for this call, so one tail write must cover all descriptors of
// a packet.
void intel_40g_chip::process_tx() {
	if (!tx_on || tx_held)
		return;
	DEVICE_EXPECT(tx_tail < TX_ENTRIES, "intelxl: transmit tail %u", tx_tail);
	bytes frame;
	bool any = false;
	while (tx_head != tx_tail && tx_tail < TX_ENTRIES) {
		uint64_t at = tx_base + tx_head * 16u;
		uint8_t desc[16];
		dma_read(at, desc, sizeof(desc));
		uint32_t cmd = get32(desc, 8);
		DEVICE_EXPECT((cmd & 0xf) == 0, "intelxl: transmit descriptor type %u", cmd & 0xf);
		// The buffer size is 14 bits starting at bit 2 of this word: 0xf0 means 60 bytes.
		size_t size = (get32(desc, 12) >> 2) & 0x3fff;
		size_t at_frame = frame.size();
		frame.resize(at_frame + size);
		dma_read(get64(desc, 0), frame.data() + at_frame, size);
		if (cmd & (1u << 4)) { // end of packet
			DEVICE_EXPECT(cmd & (1u << 6), "intelxl: frame sent without its CRC");
			sent.push_back(frame);
			frame.clear();
		}
		put32(desc, 8, cmd | 0xf); // written back: done
		// Only the word with the type and command bits is written back; the address and size stay
		// as the driver wrote them.
		dma_write(at + 8, desc + 8, 4);
		tx_head = (tx_head + 1) % TX_ENTRIES;
		any = true;
	}
	if (any)
		signal();
}

// Puts one frame into the descriptor at the head and signals. forced_len changes only the length
// reported, not the bytes written, and a negative value means the true length. Returns false, with
// nothing written, if the queue is not ready or the frame is too long.
bool intel_40g_chip::write_rx(const bytes& frame, long forced_len, uint32_t status, uint16_t tag) {
	if (!rx_ready())
		return false;
	if (frame.size() > rx_buffer || frame.size() > rx_max)
		return false; // one buffer per frame in this model
	uint64_t at = rx_base + rx_head * 32u;
	uint8_t desc[32];
	dma_read(at, desc, sizeof(desc));
	// The buffer address has to be used before the write-back below, which covers the same bytes
	// of the descriptor.
	dma_write(get64(desc, 0), frame.data(), frame.size());
	size_t len = forced_len >= 0 ? size_t(forced_len) : frame.size();
	memset(desc, 0, 16);
	put16(desc, 2, tag);
	put32(desc, 8, status | (1u << 0) | (1u << 1) | (tag ? 1u << 2 : 0)); // done, end of packet
	// The length occupies 14 bits from bit 6: 60 bytes are stored as 0xf00.
	put32(desc, 12, uint32_t(len & 0x3fff) << 6);
	dma_write(at, desc, 16);
	rx_head = (rx_head + 1) % RX_ENTRIES;
	signal();
	return true;
}

// The length fault reports 64 bytes more than the buffer holds, such as 2112 for a 2048-byte
// buffer, while only the real frame is written. False for any other fault means this model cannot
// produce it.
bool intel_40g_chip::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (fault == RX_LONGER_THAN_BUFFER)
		return write_rx(frame, long(rx_buffer + 64), 0, 0);
	if (fault == RX_ERROR_STATUS)
		return write_rx(frame, -1, 1u << 19, 0);
	return false;
}

// ---- registers -------------------------------------------------------------------------------

uint64_t intel_40g_chip::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "intelxl: %u-byte read of %#x", width, unsigned(off));
	auto o = uint32_t(off);
	int r = command.find(o);
	if (r >= 0)
		return command.reg[r];
	r = event.find(o);
	if (r >= 0)
		return event.reg[r];
	// The derived chip answers for registers whose value is computed; the rest return what was
	// last stored.
	uint32_t v;
	if (read_reg(o, &v))
		return v;
	return reg(o);
}

void intel_40g_chip::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "intelxl: %u-byte write of %#x", width, unsigned(off));
	auto o = uint32_t(off);
	auto v = uint32_t(value);
	int r = command.find(o);
	if (r >= 0) {
		command.reg[r] = v;
		// Only the tail starts work; the other command registers are just stored.
		if (r == command.TAIL)
			run_commands();
		return;
	}
	r = event.find(o);
	if (r >= 0) {
		event.reg[r] = v;
		// Events may have been queued before the ring was usable, so a length write retries them
		// as well as a tail write.
		if (r == event.TAIL || r == event.LEN)
			flush_events();
		return;
	}
	// Enabling the interrupt again ends the fired state that signal set. The write then carries on
	// and is handled like any other.
	if (o == dyn_ctl0 && (v & DYN_CTL_INTENA))
		vector_fired = false;
	if (!write_reg(o, v))
		reg(o) = v;
}

// ---- the physical function -------------------------------------------------------------------

static constexpr uint32_t pf_command_regs[] = {0x80000, 0x80100, 0x80200, 0x80300, 0x80400};
// Same order as the command registers above, since both lists are indexed alike.
static constexpr uint32_t pf_event_regs[] = {0x80080, 0x80180, 0x80280, 0x80380, 0x80480};

intel_40g_model::intel_40g_model(uint32_t busdevfn, uint16_t device)
    : intel_40g_chip(busdevfn, device, BAR_SIZE, pf_command_regs, pf_event_regs, DYN_CTL0) {
	nvm_load();
}

// Loads the station address in little-endian order, with the port's frame limit in the upper half
// of SAH. For 02:00:00:00:00:01, SAL is 0x00000002 and the lower half of SAH is 0x0100.
void intel_40g_model::nvm_load() {
	reg(SAL) = mac[0] | (mac[1] << 8) | (mac[2] << 16) | (uint32_t(mac[3]) << 24);
	reg(SAH) = mac[4] | (mac[5] << 8) | (uint32_t(port_mfs) << 16);
}

void intel_40g_model::set_mac(const uint8_t* m) {
	memcpy(mac, m, 6);
	nvm_load();
}

void intel_40g_model::set_link(bool up) {
	link = up;
	// An event is sent only if the driver asked for it with command 0x0607. The state goes into
	// parameter byte 4, which becomes descriptor byte 20, where the direct answer to 0x0607 also
	// puts it.
	if (link_events) {
		uint8_t params[16] = {};
		params[4] = up ? 1 : 0;
		post_event(0x0607, 0, 0, {}, params);
	}
}

// Carries out one command on run_commands' copy of the descriptor and returns the code stored at
// its byte 6. Changes to desc and buf reach the driver only when the caller writes them back.
uint16_t intel_40g_model::admin(uint8_t* desc, bytes& buf) {
	uint16_t opcode = get16(desc, 2);
	// A test can make any opcode fail; the command then has no other effect.
	auto fail = failing.find(opcode);
	if (fail != failing.end())
		return fail->second;
	uint8_t* p = desc + 16;
	switch (opcode) {
	case 0x0001:
		put16(desc, 28, api_major);
		put16(desc, 30, api_minor);
		return 0;
	case 0x0002:
		DEVICE_EXPECT(buf.size() == 32 && (get16(desc, 0) & FL_RD), "intelxl: driver version buffer");
		driver_major = p[0];
		driver_minor = p[1];
		driver_name.assign(reinterpret_cast<const char*>(buf.data()),
				   strnlen((const char*)buf.data(), buf.size()));
		return 0;
	case 0x0003:
		shutdowns++;
		return 0;
	case 0x0110:
		if (p[0] != 2)
			return 14; // invalid argument
		pxe = false;
		return 0;
	case 0x0200: {
		DEVICE_EXPECT(buf.size() >= 32, "intelxl: switch configuration buffer of %zu", buf.size());
		switch_requests++;
		if (elements.empty() || buf.size() < 32)
			return 0;
		// Each request returns one element and the position to go on from, or 0 after the last:
		// three elements give 1, 2, 0. With endless set the list repeats and 0 is not used to end
		// it, which tests a driver's limit on the walk.
		const element& e = elements[cursor % elements.size()];
		cursor++;
		put16(buf.data(), 0, 1);
		put16(buf.data(), 2, uint16_t(elements.size()));
		buf[16] = e.type;
		put16(buf.data(), 18, e.seid);
		bool more = endless || cursor < elements.size();
		put16(desc, 16, more ? uint16_t(cursor) : 0);
		if (!more)
			cursor = 0;
		return 0;
	}
	case 0x0212: {
		DEVICE_EXPECT(buf.size() >= 128, "intelxl: VSI parameters buffer of %zu", buf.size());
		bool known = false;
		// Only a type 19 element from the switch configuration is accepted, so the driver has to
		// ask with an seid it found there.
		for (auto& e : elements)
			known |= e.type == 19 && e.seid == get16(desc, 16);
		if (!known || buf.size() < 128)
			return 2; // no such element
		put16(buf.data(), 30, vsi_queue);
		// enable later expects this queue set in the transmit context.
		put16(buf.data(), 96, qset);
		return 0;
	}
	case 0x0254:
		promisc = get32(desc, 16);
		promisc_vsi = get16(desc, 20);
		return 0;
	case 0x0605:
		restarts += (p[0] & 2) != 0;
		return 0;
	case 0x0607:
		// Events are on only if both low bits are set; any other request turns them off.
		link_events = (p[0] & 3) == 3;
		desc[20] = link ? 1 : 0;
		return 0;
	default:
		return 9; // not supported
	}
}

// Starts or stops one direction after a write to its enable register. Starting takes the ring's
// place and sizes from the context the driver wrote earlier, so the context must come first.
bool intel_40g_model::enable(bool tx, bool on) {
	if (!on) {
		// With never_disable the queue keeps running and its status bit stays set, which tests a
		// driver's wait for the stop.
		if (!never_disable)
			(tx ? tx_on : rx_on) = false;
		return true;
	}
	auto& ctx = context(tx);
	if (ctx.empty())
		return false; // no context: the queue does not start
	if (tx) {
		DEVICE_EXPECT(get16(ctx.data(), 2) & 0x4000, "intelxl: transmit context not new");
		DEVICE_EXPECT(get16(ctx.data(), 122) == uint16_t(qset << 4), "intelxl: transmit queue set %#x",
			      get16(ctx.data(), 122));
		DEVICE_EXPECT((reg(q(QTX_CTL)) & 3) == 2, "intelxl: transmit queue not the PF's");
		// The ring base is kept in units of 128 bytes in the low 57 bits: 0x2000 means address
		// 0x100000.
		tx_base = (get64(ctx.data(), 4) & ((uint64_t(1) << 57) - 1)) << 7;
		tx_head = tx_tail = 0;
		tx_on = true;
		return true;
	}
	uint64_t word = get64(ctx.data(), 4);
	// In the receive context the seven bits above the base hold the ring length.
	DEVICE_EXPECT((word >> 57) == RX_ENTRIES, "intelxl: receive queue of %u", unsigned(word >> 57));
	DEVICE_EXPECT((ctx[14] & 0x30) == 0x30, "intelxl: receive context %#x: 32-byte descriptors, CRC strip",
		      ctx[14]);
	rx_base = (word & ((uint64_t(1) << 57) - 1)) << 7;
	// The buffer size is in units of 128 bytes, so 16 means 2048; the frame limit is read in units
	// of four, so 380 means 1520.
	rx_buffer = ((get16(ctx.data(), 12) >> 6) & 0x7f) * 128u;
	rx_max = size_t(get16(ctx.data(), 22) & 0x3fff) << 2;
	rx_head = rx_tail = 0;
	rx_on = true;
	return true;
}

// Supplies the registers whose value is model state. In the enable registers bit 0 is what the
// driver asked for and bit 2 whether the queue really runs, so the two can differ.
bool intel_40g_model::read_reg(uint32_t off, uint32_t* value) {
	if (off == PORTNUM)
		*value = port;
	else if (off == QALLOC)
		*value = base_queue | (1u << 31);
	else if (off == PXE)
		*value = pxe ? 1 : 0;
	else if (off == CTXSTAT)
		*value = ctx_wait && --ctx_wait ? 0 : 1;
	else if (off == q(QTX_ENA))
		*value = (reg(off) & 1) | (tx_on ? 4 : 0);
	else if (off == q(QRX_ENA))
		*value = (reg(off) & 1) | (rx_on ? 4 : 0);
	else if (off == q(QTX_TAIL))
		*value = tx_tail;
	else if (off == q(QRX_TAIL))
		*value = rx_tail;
	else
		return false;
	return true;
}

bool intel_40g_model::write_reg(uint32_t off, uint32_t v) {
	if (off == PFGEN_CTRL) {
		if (v & 1) {
			// A software reset takes the queues and the admin queue down and
			// reloads the port's set-up; the bit clears itself.
			reset_count++;
			reset_admin();
			stop_queues();
			// Without its context a queue cannot start, so the driver has to write contexts again
			// after a reset.
			contexts.clear();
			nvm_load();
		}
		reg(off) = v & ~1u;
	} else if (off == CTXCTL) {
		DEVICE_EXPECT(v & 0x20000, "intelxl: context command %#x is no write", v);
		// A context is written in 16-byte chunks through four data registers 0x80 apart. The
		// command 0x2a000 selects type 0x8000, queue 0 and chunk 2, which is bytes 32 to 47.
		uint32_t type = v & 0x8000, queue = v & 0x7ff, chunk = (v >> 12) & 7;
		auto& ctx = contexts[{type, queue}];
		// The context grows to hold the highest chunk written, so chunks may come in any order and
		// gaps read as zero.
		if (ctx.size() < (chunk + 1) * 16u)
			ctx.resize((chunk + 1) * 16u);
		for (unsigned i = 0; i < 4; i++)
			put32(ctx.data(), chunk * 16 + i * 4, reg(CTXDATA + i * 0x80));
		// CTXSTAT counts this down on reads: a delay of 3 gives two busy reads, then ready.
		ctx_wait = context_delay;
	} else if (off == q(QTX_ENA) || off == q(QRX_ENA)) {
		bool tx = off == q(QTX_ENA);
		// The request is stored even if the queue does not start, and the status bit shows the
		// failure.
		reg(off) = v;
		enable(tx, v & 1);
	} else if (off == q(QTX_TAIL)) {
		tx_tail = v;
		process_tx();
	} else if (off == q(QRX_TAIL)) {
		DEVICE_EXPECT(v < RX_ENTRIES, "intelxl: receive tail %u", v);
		rx_tail = v % RX_ENTRIES;
	} else if (off == SAL || off == SAH) {
		// A driver's own address lasts until nvm_load runs again, on a reset or set_mac.
		reg(off) = v;
	} else
		return false;
	return true;
}

// ---- the virtual function --------------------------------------------------------------------

static constexpr uint32_t vf_command_regs[] = {0x7c00, 0x7800, 0x6800, 0x6400, 0x8400};
static constexpr uint32_t vf_event_regs[] = {0x6c00, 0x6000, 0x8000, 0x7400, 0x7000};

intel_40g_vf_model::intel_40g_vf_model(uint32_t busdevfn, uint16_t device)
    : intel_40g_chip(busdevfn, device, BAR_SIZE, vf_command_regs, vf_event_regs, DYN_CTL0) {}

// The driver sees a new address only in the next reply to GET_RESOURCES; no message announces it.
void intel_40g_vf_model::set_mac(const uint8_t* m) { memcpy(mac, m, 6); }

void intel_40g_vf_model::link_event(bool up) {
	bytes msg(16, 0);
	put32(msg.data(), 0, 1);
	msg[8] = up ? 1 : 0;
	post_event(SEND_TO_VF, EVENT, 0, msg);
}

void intel_40g_vf_model::set_link(bool up) {
	link = up;
	link_event(up);
}

void intel_40g_vf_model::flr() {
	flrs++;
	reset_count++;
	reset_admin();
	stop_queues();
}

// Posts the PF's reply as an event, with the request's opcode in the low cookie and the result in
// the high one. The switches put a reply to some other request, or a link-down notice, ahead of
// it, so a driver must match the opcode and not take the first event.
void intel_40g_vf_model::answer(uint32_t opcode, uint32_t result, const bytes& payload) {
	if (foreign_first)
		post_event(SEND_TO_VF, opcode == GET_RESOURCES ? CONFIG_IRQ : GET_RESOURCES, 0, bytes(16, 0xee));
	if (link_during)
		link_event(false);
	post_event(SEND_TO_VF, opcode, result, payload);
}

// Handles the admin command that carries a message to the PF. A return of 0 says only that the
// message was taken; its result arrives separately through answer.
uint16_t intel_40g_vf_model::admin(uint8_t* desc, bytes& buf) {
	uint16_t opcode = get16(desc, 2);
	if (opcode == 0x0001) {
		put16(desc, 28, 1);
		return 0;
	}
	if (opcode == 0x0002 || opcode == 0x0003)
		return 0;
	if (opcode != SEND_TO_PF)
		return 9;
	uint32_t vc = get32(desc, 8);
	messages.push_back(vc);
	if (buf.size())
		DEVICE_EXPECT((get16(desc, 0) & FL_RD), "intelxl: message buffer not for the PF to read");
	if (vc == RESET) {
		// The reset waits for after_admin, so that this command's descriptor is written back
		// first. No reply is sent, and the refused and unanswered settings do not apply to it.
		reset_pending = true;
		return 0;
	}
	// Accepted but left without a reply, to test the driver's timeout.
	if (unanswered.count(vc))
		return 0;
	auto refuse = refused.find(vc);
	if (refuse != refused.end()) {
		answer(vc, refuse->second, {});
		return 0;
	}
	bytes reply(16, 0);
	const uint8_t* m = buf.data();
	switch (vc) {
	case GET_RESOURCES:
		// Only this reply is longer than 16 bytes: it carries the VSI number at byte 20 and the
		// station address at byte 30.
		reply.assign(40, 0);
		put16(reply.data(), 20, vsi);
		memcpy(reply.data() + 30, mac, 6);
		break;
	case CONFIG_QUEUES:
		DEVICE_EXPECT(buf.size() == 136, "intelxlvf: queue configuration of %zu bytes", buf.size());
		// The fields below reach up to byte 63, so a short message is not parsed.
		if (buf.size() < 136)
			break;
		queue_vsi = get16(m, 0);
		DEVICE_EXPECT(get16(m, 2) == 1 && get16(m, 8) == vsi && get16(m, 32) == vsi && queue_vsi == vsi,
			      "intelxlvf: queue configuration for another VSI");
		tx_entries = get16(m, 12);
		rx_entries = get32(m, 36);
		DEVICE_EXPECT(tx_entries == TX_ENTRIES && rx_entries == RX_ENTRIES, "intelxlvf: ring sizes %u/%u",
			      tx_entries, rx_entries);
		tx_base = get64(m, 16);
		rx_base = get64(m, 56);
		rx_buffer = get32(m, 44);
		rx_max = get32(m, 48);
		break;
	case CONFIG_IRQ:
		// The size is tested first, so the VSI field is read only from a message of the right
		// length.
		DEVICE_EXPECT(buf.size() == 26 && get16(m, 2) == vsi, "intelxlvf: interrupt map");
		break;
	case ENABLE:
	case DISABLE:
		DEVICE_EXPECT(buf.size() == 12 && get16(m, 0) == vsi, "intelxlvf: queue selection");
		if (vc == ENABLE) {
			DEVICE_EXPECT(tx_base && rx_base, "intelxlvf: queues enabled before configured");
			// Enabling starts both rings from entry 0, whatever was used before a DISABLE.
			tx_head = tx_tail = rx_head = rx_tail = 0;
			tx_on = rx_on = true;
		} else
			stop_queues();
		break;
	case PROMISC:
		DEVICE_EXPECT(buf.size() == 4, "intelxlvf: promiscuous request of %zu bytes", buf.size());
		promisc_flags = get16(m, 2);
		break;
	default:
		answer(vc, uint32_t(-64), {}); // not supported
		return 0;
	}
	// The reply is posted before the link notice, so the driver's request completes first.
	answer(vc, 0, reply);
	// Running queues are told the link.
	if (vc == ENABLE)
		link_event(link);
	return 0;
}

// The PF resets the function after completing the request: the admin queue goes down,
// and the reset status moves through "in progress" and "done" to "active".
void intel_40g_vf_model::after_admin(uint16_t) {
	if (!reset_pending)
		return;
	reset_pending = false;
	vf_resets++;
	reset_count++;
	reset_admin();
	stop_queues();
	// Starts the status over: read_reg returns 0 for two reads and from the third 2, or 1 for as
	// long as activates is false.
	rstat = 0;
	rstat_reads = 0;
}

bool intel_40g_vf_model::read_reg(uint32_t off, uint32_t* value) {
	if (off == RSTAT) {
		if (rstat != 2 && ++rstat_reads >= 3)
			rstat = activates ? 2 : 1;
		*value = rstat;
		return true;
	}
	return false;
}

// Only the two tails act here. The VF's rings are set up and started by messages, so other
// registers are merely stored.
bool intel_40g_vf_model::write_reg(uint32_t off, uint32_t v) {
	if (off == QTX_TAIL) {
		tx_tail = v;
		process_tx();
	} else if (off == QRX_TAIL) {
		DEVICE_EXPECT(v < RX_ENTRIES, "intelxlvf: receive tail %u", v);
		rx_tail = v % RX_ENTRIES;
	} else
		return false;
	return true;
}

} // namespace tarn::test
