// The NetXen NX adapter model (see netxen.h).
#include <string.h>
#include <deque>
#include <map>
#include <vector>
#include "tests/platform/models/netxen.h"

namespace tarn::test {

namespace {
// Accesses arrive as BAR offsets, decode() turns them into chip register numbers through the
// current window, and chip_read() and chip_write() act on those. Many registers are plain storage
// in `regs`, while firmware commands, settings and ring indices have effects. fw_command() takes
// its arguments from registers written earlier and builds the receive and transmit contexts from
// request blocks in host memory. Until a context exists its ring registers are plain storage;
// afterwards a producer write takes receive descriptors or runs send commands. inject_rx() pairs a
// posted buffer with a status entry, which the host returns through the status consumer register.
constexpr uint32_t CRB = 0x2202000;
constexpr uint32_t FW_CMD = 0x2202218, FW_ARG1 = 0x220221c, FW_ARG2 = 0x2202220, FW_ARG3 = 0x2202224,
		   FW_SIGNATURE = 0x2202228;
constexpr uint32_t SET_CMD = 0x22020c0, SET_HI = 0x22020c4, SET_LO = 0x22020c8, SET_CTRL = 0x22020cc;
constexpr uint32_t RING_RX = 32, RING_TX = 8;
constexpr size_t RX_BUF = 1546;

// The 2 MiB map: which chip block each window base opens.
struct block_base {
	uint32_t block, base;
};
constexpr block_base BLOCKS[] = {{0x01, 0x773}, {0x22, 0x416}, {0x33, 0x421}, {0x02, 0x295}, {0x11, 0x340},
				 {0x12, 0x341}, {0x13, 0x342}, {0x14, 0x343}, {0x0f, 0x34b}};

template <typename T> T get(uint64_t addr) {
	T v;
	dma_read(addr, &v, sizeof(v));
	return v;
}
template <typename T> void put(uint64_t addr, T v) { dma_write(addr, &v, sizeof(v)); }
} // namespace

// The port is the PCI function number, the low three bits of busdevfn, and it selects the port's
// signature, MAC slot, link bits and interrupt vector bit.
netxen_model::netxen_model(uint32_t busdevfn, uint32_t size)
    : nic_chip(busdevfn), register_model(MMIO, BAR, size), fn(busdevfn), bar_size(size), port(busdevfn & 7) {
	fn.set_ids(0x4040, 0x0100, 0x020000);
	fn.set_bar(0, uint32_t(BAR), size);
	regs[RCVPEG_STATE] = 0xff01;
	regs[COLD_BOOT] = 0x55555555;
	regs[BOOT_CHECK] = 0x0080000f;
	regs[PORT_MASK] = 0xff;
	// One nibble per port, where 1 is up, so all eight start with link.
	regs[LINK] = 0x11111111;
	set_mac(MAC);
	fn.attach();
	attach();
}

netxen_model::~netxen_model() {
	detach();
	fn.detach();
}

// The BAR offset as a chip register, through the window the map has open.
bool netxen_model::decode(uint64_t off, uint32_t* reg) {
	// The largest BAR shows chip registers from 0x6000000 on, with the window ORed in: offset
	// 0x6202218 under window 0x2000000 is register 0x2202218.
	if (bar_size == 128u << 20) {
		if (off < 0x6000000 || off >= 0x8000000)
			return false;
		*reg = uint32_t(off - 0x6000000) | window;
		return true;
	}
	if (bar_size == 32u << 20) {
		*reg = uint32_t(off) | window;
		return true;
	}
	if (off < 0x1e0000 || off >= 0x1f0000)
		return false;
	// The small BAR has one 64 KiB opening at 0x1e0000. The window's top 12 bits pick the block
	// and bits 16 to 19 pick the part of it: window 0x41600000 matches base 0x416, block 0x22, so
	// offset 0x1e2218 is register 0x2202218. A window matching no entry decodes to nothing.
	for (const block_base& b : BLOCKS) {
		if (b.base == window >> 20) {
			*reg = b.block << 20 | (window & 0xf0000) | uint32_t(off - 0x1e0000);
			return true;
		}
	}
	return false;
}

uint64_t netxen_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "netxen: %u-byte read", width);
	uint64_t window_reg = bar_size == 128u << 20 ? 0x6110210 : bar_size == 32u << 20 ? 0x110210 : 0x130060;
	// Tested before decode(), so the window can be read whatever it is currently set to.
	if (off == window_reg)
		return window;
	uint32_t reg;
	return decode(off, &reg) ? chip_read(reg) : 0;
}

void netxen_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "netxen: %u-byte write", width);
	uint64_t window_reg = bar_size == 128u << 20 ? 0x6110210 : bar_size == 32u << 20 ? 0x110210 : 0x130060;
	if (off == window_reg) {
		window = uint32_t(value);
		window_writes++;
		return;
	}
	uint32_t reg;
	if (decode(off, &reg))
		chip_write(reg, uint32_t(value));
	else
		DEVICE_EXPECT(false, "netxen: write to %#llx outside the window", (unsigned long long)off);
}

uint32_t netxen_model::chip_read(uint32_t reg) {
	switch (reg) {
	case CMDPEG_STATE:
		// State 0xf00f is final and is returned as it stands. Otherwise, after BOOT_START, each
		// read uses up one of boot_polls: with 3, the third read stores and returns 0xff01.
		if (regs[reg] == 0xf00f)
			return 0xf00f;
		if (boot_started && boot_polls && --boot_polls == 0)
			regs[reg] = 0xff01;
		return regs[reg];
	case FW_CMD:
		// The count drops before the test, so fw_busy_reads of 3 gives two busy reads and then the
		// answer; 0 or 1 gives the answer at once.
		if (fw_reads && --fw_reads)
			return fw_cmd | 0x80000000;
		return fw_cmd;
	case SET_CTRL:
		return settings_ctrl;
	case SET_LO:
		return data_lo;
	case SET_HI:
		return data_hi;
	default:
		return regs[reg];
	}
}

void netxen_model::chip_write(uint32_t reg, uint32_t value) {
	touched.push_back(reg);
	switch (reg) {
	case BOOT_START:
		boot_started = value == 0x31;
		break;
	case FW_CMD:
		fw_command(value);
		return;
	case SET_CMD:
		settings_command = value;
		return;
	case SET_LO:
		data_lo = value;
		return;
	case SET_HI:
		data_hi = value;
		return;
	case SET_CTRL:
		// The command and data registers must be written first, since the settings command runs
		// within this write.
		if (value & 1)
			settings_run();
		return;
	default:
		break;
	}
	// These offsets are the ones create_rx() and create_tx() report to the host, relative to CRB.
	if (rx_context && reg == CRB + RX_PRODUCER_OFF)
		return take_rx_descriptors(value);
	if (rx_context && reg == CRB + STATUS_CONSUMER_OFF) {
		host_status_cons = value % RING_RX;
		return;
	}
	if (tx_context && reg == CRB + CMD_PRODUCER_OFF) {
		// The producer is remembered even while sending is held, so hold_tx(false) can catch up to
		// the latest value.
		held_producer = value % RING_TX;
		if (!tx_held)
			run_commands(held_producer);
		return;
	}
	regs[reg] = value;
}

// ---- firmware commands -----------------------------------------------------------------------

void netxen_model::fw_command(uint32_t value) {
	DEVICE_EXPECT(value & 0x80000000, "netxen: command %#x without its busy bit", value);
	// The low byte of the signature carries the port: port 1 must have written 0xcafe0101 before
	// the command.
	DEVICE_EXPECT(regs[FW_SIGNATURE] == (0xcafe0100 | port), "netxen: signature %#x", regs[FW_SIGNATURE]);
	uint32_t cmd = value & 0x7fffffff;
	// For the create commands the two arguments are the request's address, high half first. The
	// destroy commands read the first one as a context id instead.
	uint64_t req = uint64_t(regs[FW_ARG1]) << 32 | regs[FW_ARG2];
	uint32_t answer = 1;
	switch (cmd) {
	case 7:
		answer = create_rx(req, regs[FW_ARG3]);
		break;
	case 9:
		answer = create_tx(req, regs[FW_ARG3]);
		break;
	case 8:
		DEVICE_EXPECT(rx_context && regs[FW_ARG1] == rx_id, "netxen: destroy receive context %#x",
			      regs[FW_ARG1]);
		// A forced answer leaves the context alive, so the rings go on working after the refused
		// destroy.
		if (destroy_answer >= 0) {
			answer = uint32_t(destroy_answer);
			break;
		}
		rx_context = false;
		rx_posted.clear();
		break;
	case 10:
		DEVICE_EXPECT(tx_context && regs[FW_ARG1] == tx_id, "netxen: destroy transmit context %#x",
			      regs[FW_ARG1]);
		if (destroy_answer >= 0) {
			answer = uint32_t(destroy_answer);
			break;
		}
		tx_context = false;
		break;
	default:
		answer = 4;
	}
	fw_cmd = answer;
	fw_reads = fw_busy_reads;
}

uint32_t netxen_model::create_rx(uint64_t req, uint32_t size) {
	// A forced answer returns before the request is read, so no context is made and no response is
	// written.
	if (fw_answer >= 0)
		return uint32_t(fw_answer);
	DEVICE_EXPECT(size == 0xe0, "netxen: receive request of %u bytes", size);
	// The request begins with the address where the response goes.
	uint64_t rsp = get<uint64_t>(req);
	DEVICE_EXPECT(get<uint32_t>(req + 8) == 5 && get<uint64_t>(req + 0x18) == 1 &&
			      get<uint32_t>(req + 0x24) == 0x18,
		      "netxen: receive request words");
	DEVICE_EXPECT(get<uint64_t>(req + 0xb8) == RX_BUF && get<uint64_t>(req + 0xc0) == RING_RX &&
			      get<uint32_t>(req + 0xd0) == RING_RX,
		      "netxen: receive ring sizes");
	rxdesc_ring = get<uint64_t>(req + 0xb0);
	status_ring = get<uint64_t>(req + 0xc8);
	DEVICE_EXPECT(dma_mapped(rxdesc_ring, RING_RX * 16) && dma_mapped(status_ring, RING_RX * 16),
		      "netxen: receive rings outside memory");
	// A new context starts at index 0 on every ring, and buffers left from an earlier one are
	// forgotten.
	rxdesc_cons = status_prod = host_status_cons = 0;
	rx_posted.clear();
	put<uint32_t>(rsp + 0x14, rx_id);
	put<uint32_t>(rsp + 0x98, RX_PRODUCER_OFF);
	put<uint32_t>(rsp + 0xa0, STATUS_CONSUMER_OFF);
	put<uint32_t>(rsp + 0xa4, IRQ_MASK_OFF);
	rx_context = true;
	return 1;
}

uint32_t netxen_model::create_tx(uint64_t req, uint32_t size) {
	if (fw_answer >= 0)
		return uint32_t(fw_answer);
	DEVICE_EXPECT(size == 0xd0, "netxen: transmit request of %u bytes", size);
	uint64_t rsp = get<uint64_t>(req);
	// The host address that receives the consumer index after each run of commands.
	consumer_addr = get<uint64_t>(req + 8);
	cmd_ring = get<uint64_t>(req + 0x38);
	DEVICE_EXPECT(get<uint32_t>(req + 0x40) == RING_TX, "netxen: command ring size");
	cmd_cons = held_producer = 0;
	put<uint32_t>(rsp + 0x04, tx_id);
	put<uint32_t>(rsp + 0x08, CMD_PRODUCER_OFF);
	tx_context = true;
	return 1;
}

// ---- rings -----------------------------------------------------------------------------------

void netxen_model::take_rx_descriptors(uint32_t producer) {
	// Takes descriptors up to but not including the producer, wrapping at 32: from 30 with
	// producer 2 it takes 30, 31, 0 and 1. Equal indices mean nothing new.
	for (unsigned n = 0; rxdesc_cons != producer % RING_RX && n < RING_RX; n++) {
		uint64_t d = rxdesc_ring + rxdesc_cons * 16;
		uint64_t word0 = get<uint64_t>(d);
		// Keeps the handle from the low 16 bits of the first word with the buffer's address;
		// inject_rx() reports that handle so the host can tell which buffer was filled.
		rx_posted.push_back({uint16_t(word0 & 0xffff), get<uint64_t>(d + 8)});
		rxdesc_cons = (rxdesc_cons + 1) % RING_RX;
	}
}

void netxen_model::write_consumer(uint32_t value) { put<uint32_t>(consumer_addr, value); }

void netxen_model::run_commands(uint32_t producer) {
	// Entries are 64 bytes and hold either a MAC filter request, recognised by its exact first
	// word, or one frame to send.
	for (unsigned n = 0; cmd_cons != producer && n < RING_TX; n++) {
		uint64_t c = cmd_ring + cmd_cons * 64;
		uint64_t w0 = get<uint64_t>(c);
		if (w0 == 0x0a000000) {
			DEVICE_EXPECT(get<uint64_t>(c + 8) == (uint64_t(port) << 16 | 1), "netxen: filter port word");
			uint64_t w2 = get<uint64_t>(c + 16);
			std::vector<uint8_t> mac(6);
			// The address starts at bit 16 with its first octet lowest; the low 16 bits are
			// recorded beside it.
			for (unsigned k = 0; k < 6; k++)
				mac[k] = uint8_t(w2 >> (16 + 8 * k));
			filters.emplace_back(w2 & 0xffff, mac);
		} else {
			// The length sits above bit 40 and the 40 bits below it are fixed, so a 60-byte frame
			// has the first word 0x3c0100800000. The same length must appear again at offset 40.
			size_t len = size_t(w0 >> 40);
			DEVICE_EXPECT((w0 & 0xffffffffff) == ((uint64_t(1) << 32) | 0x800000),
				      "netxen: command word %#llx", (unsigned long long)w0);
			DEVICE_EXPECT(get<uint64_t>(c + 40) == len, "netxen: transmit lengths differ");
			DEVICE_EXPECT(get<uint64_t>(c + 16) == (uint64_t(port) << 36 | uint64_t(port) << 32),
				      "netxen: transmit port word");
			auto* p = static_cast<const uint8_t*>(dma_at(get<uint64_t>(c + 32), len));
			sent.emplace_back(p, p + len);
		}
		cmd_cons = (cmd_cons + 1) % RING_TX;
	}
	// The index is written back once per run, after the frames have been copied out of host
	// memory, so the host can then reuse their buffers.
	write_consumer(cmd_cons);
}

void netxen_model::hold_tx(bool hold) {
	tx_held = hold;
	if (!hold && tx_context)
		run_commands(held_producer);
}

// Status entries the host has not taken back raise the port's interrupt. Once the host
// unmasks it, the chip shows it through the function's vector bit and the asserted
// state: a port whose vector bit is clear, or whose state is not asserted, holds none.
uint32_t netxen_model::causes_standing() const {
	if (!rx_context)
		return 0;
	auto reg = [&](uint32_t at) {
		// Looks up without inserting, which a const method needs; a register never written counts
		// as 0.
		auto it = regs.find(at);
		return it == regs.end() ? 0u : it->second;
	};
	if (reg(CRB + IRQ_MASK_OFF) == 1 && (!(reg(IRQ_VECTOR) & 1u << (port + 7)) || ((reg(IRQ_STATE) >> 8) & 3) != 2))
		return 0;
	// Counts entries across the wrap: producer 1 with consumer 31 gives (1 + 32 - 31) % 32 = 2.
	return (status_prod + RING_RX - host_status_cons) % RING_RX;
}

bool netxen_model::inject_rx(const bytes& frame, long len, long handle, unsigned opcode) {
	if (!rx_context || rx_posted.empty())
		return false;
	uint64_t entry = status_ring + status_prod * 16;
	// One entry always stays free, because equal indices mean empty, so at most 31 can be
	// outstanding. The host must also clear the two bits at 56 before an entry is used again.
	if ((status_prod + 1) % RING_RX == host_status_cons || (get<uint64_t>(entry) >> 56) & 3)
		return false; // the host has not handed the entry back yet
	// A forced handle names a buffer the host never posted: none of the posted is used.
	posted buf = rx_posted.front();
	if (handle < 0)
		rx_posted.pop_front();
	// The frame is cut to what fits after rx_offset in the 1546-byte buffer. A forced length
	// changes the report below but not this copy.
	size_t n = frame.size() + rx_offset <= RX_BUF ? frame.size() : RX_BUF - rx_offset;
	if (handle < 0)
		dma_write(buf.addr + rx_offset, frame.data(), n);
	uint64_t l = len >= 0 ? uint64_t(len) : n;
	uint64_t h = handle >= 0 ? uint64_t(handle) : buf.handle;
	// Length goes in from bit 12 and the handle from bit 28: 60 bytes in buffer 3 contribute
	// 0x3003c000.
	uint64_t w0 = uint64_t(1) << 56 | uint64_t(opcode) << 58 | (l & 0xffff) << 12 | (h & 0xfff) << 28 |
		      uint64_t(rx_offset & 0x1f) << 48;
	// The second word goes first, so the entry is complete when the bits at 56 in the first word
	// hand it to the host.
	put<uint64_t>(entry + 8, 0);
	put<uint64_t>(entry, w0);
	status_prod = (status_prod + 1) % RING_RX;
	return true;
}

bool netxen_model::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	if (field == RX_LENGTH)
		return inject_rx(frame, long(value));
	if (field != RX_BUFFER)
		return false;
	// A handle the host posted is used when its buffer comes up; any other names none.
	for (const posted& p : rx_posted) {
		// A handle posted but not at the front returns false with nothing consumed, so the caller
		// can try again once that buffer is next.
		if (p.handle == value)
			return p.handle == rx_posted.front().handle && inject_rx(frame);
	}
	return inject_rx(frame, -1, long(value));
}

bool netxen_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// One byte more than the 1546-byte receive buffer.
		return inject_rx(frame, 1547);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 2);
	case RX_UNKNOWN_BUFFER:
		return inject_rx(frame, -1, 16);
	default:
		return false;
	}
}

// ---- settings and identity -------------------------------------------------------------------

// A command with a length stores a piece of its tag's setting; one without reads the
// setting of the tag below. Pieces sit right-aligned in the eight data bytes.
void netxen_model::settings_run() {
	settings_cmds.push_back({settings_command, data_lo, data_hi});
	// The command word holds the tag in its low 7 bits, the port from bit 8, the total length from
	// bit 16 and the offset in units of eight bytes from bit 24. 0x01140002 is tag 2, port 0, 20
	// bytes in all, the piece at offset 8.
	unsigned tag = settings_command & 0x7f, len = (settings_command >> 16) & 0xff;
	unsigned offset = (settings_command >> 24) * 8;
	DEVICE_EXPECT(((settings_command >> 8) & 0xff) == port, "netxen: settings of port %u",
		      (settings_command >> 8) & 0xff);
	uint8_t buf[8];
	// Unpacks the registers high byte first, data_lo before data_hi.
	for (unsigned i = 0; i < 4; i++)
		buf[i] = uint8_t(data_lo >> (24 - 8 * i)), buf[4 + i] = uint8_t(data_hi >> (24 - 8 * i));
	uint32_t total;
	if (len) {
		std::vector<uint8_t>& s = settings[tag];
		// Resizing to the same length for each piece keeps the pieces already stored.
		s.resize(len);
		// A 20-byte setting arrives as 8, 8 and 4 bytes, and the last four lie in data_hi. An
		// offset beyond the length makes the subtraction wrap, so the test below must guard the
		// copy.
		unsigned piece = len - offset < 8 ? len - offset : 8;
		if (offset < len)
			memcpy(s.data() + offset, buf + 8 - piece, piece);
		total = len;
	} else {
		const std::vector<uint8_t>& s = settings[tag - 1];
		total = uint32_t(s.size());
		memset(buf, 0, 8);
		unsigned piece = total > offset ? (total - offset < 8 ? total - offset : 8) : 0;
		memcpy(buf + 8 - piece, s.data() + offset, piece);
		data_lo = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
		data_hi = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
	}
	// Reports the setting's whole length, not the piece's, from bit 16: 20 bytes give 0x00140002.
	// The host can work out from it how many more pieces to read.
	settings_ctrl = 2 | (total & 0xff) << 16;
}

// The MAC pair of ports 2k and 2k+1 lies in three dwords, each port's bytes reversed.
void netxen_model::set_mac(const uint8_t* mac) {
	// Two ports share 12 bytes, so the dwords are read, patched and written back to keep the
	// neighbour's address. Port 3 uses the second group, bytes 6 to 11, with its first octet in
	// byte 11.
	uint32_t base = MAC_BASE + (port / 2) * 12;
	uint8_t buf[12];
	for (unsigned i = 0; i < 3; i++) {
		uint32_t v = regs[base + 4 * i];
		for (unsigned b = 0; b < 4; b++)
			buf[4 * i + b] = uint8_t(v >> (8 * b));
	}
	for (unsigned k = 0; k < 6; k++)
		buf[(port % 2) * 6 + 5 - k] = mac[k];
	for (unsigned i = 0; i < 3; i++)
		regs[base + 4 * i] = uint32_t(buf[4 * i]) | uint32_t(buf[4 * i + 1]) << 8 |
				     uint32_t(buf[4 * i + 2]) << 16 | uint32_t(buf[4 * i + 3]) << 24;
}

void netxen_model::set_link(bool up) {
	uint32_t& l = regs[LINK];
	// Replaces this port's nibble and leaves the others: taking port 2 down turns 0x11111111 into
	// 0x11111211.
	l = (l & ~(0xfu << (4 * port))) | (up ? 1u : 2u) << (4 * port);
}

} // namespace tarn::test
