// The vmxnet3 device model (see vmxnet3.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/vmxnet3.h"

namespace tarn::test {

namespace {

// The passthrough page (BAR 0) and the virtual-device page (BAR 1), as one window.
constexpr uint64_t PT_TXPROD = 0x600, PT_RXPROD = 0x800;
constexpr uint64_t VD_VRRS = 0x1000, VD_UVRS = 0x1008, VD_DSAL = 0x1010, VD_DSAH = 0x1018, VD_CMD = 0x1020,
		   VD_MACL = 0x1028, VD_MACH = 0x1030, VD_ECR = 0x1040;

// The driver-shared area: its magic, the number of queues, where the queue
// descriptors are and how long they are.
constexpr uint32_t SHARED_MAGIC = 0x00, SHARED_QUEUE_DESC = 0x28, SHARED_QUEUE_DESC_LEN = 0x34;
constexpr uint32_t SHARED_NUM_TXQ = 0x3e, SHARED_NUM_RXQ = 0x3f;
constexpr uint32_t MAGIC = 0xbabefee1;
// A queue descriptor: one transmit queue's, then one receive queue's, each 0x100 bytes.
// Transmit: its ring and its completion ring, with their sizes. Receive: ring 0 and
// ring 1, the completion ring, and the three sizes.
constexpr uint32_t QUEUE_DESC_LEN = 0x100;
constexpr uint32_t TXQ_RING = 0x10, TXQ_COMP = 0x20, TXQ_RING_SIZE = 0x38, TXQ_COMP_SIZE = 0x40;
constexpr uint32_t RXQ_RING0 = 0x10, RXQ_COMP = 0x20, RXQ_RING0_SIZE = 0x38, RXQ_RING1_SIZE = 0x3c,
		   RXQ_COMP_SIZE = 0x40;
constexpr uint32_t RING_SIZE_MAX = 4096;

// Descriptor dwords. Transmit: dword 2 length and generation, dword 3 the offload
// mode, end of packet and completion request. Receive: dword 2 length, buffer type
// (0: head) and generation.
constexpr uint32_t LEN_MASK = 0x3fff;
constexpr uint32_t TXD_GEN = 1u << 14;
constexpr uint32_t TXD_OM_MASK = 3u << 10, TXD_EOP = 1u << 12, TXD_CQ = 1u << 13;
constexpr uint32_t RXD_BTYPE_BODY = 1u << 14, RXD_GEN = 1u << 31;
// Completions: dword 0 the descriptor index (receive: with start and end of packet),
// dword 2 the receive length, dword 3 the type and the generation.
constexpr uint32_t RXCD_EOP = 1u << 14, RXCD_SOP = 1u << 15;
constexpr uint32_t CD_TYPE_SHIFT = 24, CD_TYPE_TX = 0, CD_TYPE_RX = 3, CD_GEN = 1u << 31;

uint64_t qword(uint64_t bus) { return dma_word(bus) | (uint64_t(dma_word(bus + 4)) << 32); }
uint8_t byte_at(uint64_t bus) { return *dma_ptr<uint8_t>(bus); }

// A ring from the queue descriptor's address and size words.
vmxnet3_model::ring ring_of(uint64_t address, uint64_t size) {
	vmxnet3_model::ring r;
	r.base = qword(address);
	r.size = dma_word(size);
	DEVICE_EXPECT(r.base && r.size && r.size <= RING_SIZE_MAX, "vmxnet3: ring at %#llx of %u descriptors",
		      (unsigned long long)r.base, r.size);
	if (!r.size)
		r.size = 1; // keeps the model's arithmetic defined; the fault is reported
	return r;
}

} // namespace

vmxnet3_model::vmxnet3_model(uint32_t busdevfn) : nic_chip(busdevfn), register_model(MMIO, PT, 0x2000), fn(busdevfn) {
	fn.set_ids(0x15ad, 0x07b0, 0x020000);
	fn.set_bar(0, uint32_t(PT), 0x1000);
	fn.set_bar(1, uint32_t(VD), 0x1000);
	fn.attach();
	attach();
}

vmxnet3_model::~vmxnet3_model() {
	detach();
	fn.detach();
}

uint64_t vmxnet3_model::read(uint64_t off, unsigned) {
	switch (off) {
	case VD_VRRS:
		return vrrs;
	case VD_UVRS:
		return uvrs;
	case VD_CMD:
		return cmd_result;
	default:
		return 0;
	}
}

void vmxnet3_model::write(uint64_t off, unsigned, uint64_t v) {
	uint32_t value = uint32_t(v);
	switch (off) {
	case PT_TXPROD:
		process_tx();
		break;
	case PT_RXPROD:
		break; // the receive ring is read by generation as frames arrive
	case VD_DSAL:
		dsal = value;
		break;
	case VD_DSAH:
		dsah = value;
		break;
	case VD_MACL:
		macl = value;
		break;
	case VD_MACH:
		mach = value;
		break;
	case VD_ECR:
		// Ones acknowledge.
		ecr_acks.push_back(value);
		if (shared)
			dma_word(shared + SHARED_ECR) &= ~value;
		break;
	case VD_CMD:
		command(value);
		break;
	default:
		break;
	}
}

void vmxnet3_model::command(uint32_t cmd) {
	commands.push_back(cmd);
	cmd_result = 0;
	switch (cmd) {
	case CMD_RESET:
		cmd_result = reset_result;
		shared = 0;
		break;
	case CMD_ACTIVATE:
		cmd_result = activate_result;
		if (activate_result == 0)
			activate();
		break;
	case CMD_GET_LINK:
		cmd_result = link;
		break;
	case CMD_GET_PERM_MAC_LO:
		cmd_result = mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24;
		break;
	case CMD_GET_PERM_MAC_HI:
		cmd_result = mac[4] | mac[5] << 8;
		break;
	default:
		break;
	}
}

// Reads the shared area and the two queue descriptors it points at.
void vmxnet3_model::activate() {
	shared = dsal | (uint64_t(dsah) << 32);
	DEVICE_EXPECT(dma_word(shared + SHARED_MAGIC) == MAGIC, "vmxnet3: shared area without its magic");
	DEVICE_EXPECT(byte_at(shared + SHARED_NUM_TXQ) == 1 && byte_at(shared + SHARED_NUM_RXQ) == 1,
		      "vmxnet3: %u transmit and %u receive queues", byte_at(shared + SHARED_NUM_TXQ),
		      byte_at(shared + SHARED_NUM_RXQ));
	DEVICE_EXPECT(dma_word(shared + SHARED_QUEUE_DESC_LEN) == 2 * QUEUE_DESC_LEN,
		      "vmxnet3: queue descriptors of %#x bytes", dma_word(shared + SHARED_QUEUE_DESC_LEN));
	uint64_t txq = qword(shared + SHARED_QUEUE_DESC), rxq = txq + QUEUE_DESC_LEN;
	tx = ring_of(txq + TXQ_RING, txq + TXQ_RING_SIZE);
	txc = ring_of(txq + TXQ_COMP, txq + TXQ_COMP_SIZE);
	rx = ring_of(rxq + RXQ_RING0, rxq + RXQ_RING0_SIZE);
	rxc = ring_of(rxq + RXQ_COMP, rxq + RXQ_COMP_SIZE);
	DEVICE_EXPECT(dma_word(rxq + RXQ_RING1_SIZE) == 0, "vmxnet3: receive ring 1 given, not modelled");
}

void vmxnet3_model::complete(ring& comp, uint32_t index, uint32_t len) {
	uint64_t d = comp.at(comp.next);
	bool rx_comp = &comp == &rxc;
	dma_word(d) = index | (rx_comp ? RXCD_SOP | RXCD_EOP : 0);
	dma_word(d + 4) = 0;
	dma_word(d + 8) = len;
	dma_word(d + 12) = (rx_comp ? CD_TYPE_RX : CD_TYPE_TX) << CD_TYPE_SHIFT | (comp.gen(comp.next) ? CD_GEN : 0);
	comp.next++;
}

// Sends every packet the driver has handed over (descriptors up to the one with end
// of packet), completing those that ask for it.
void vmxnet3_model::process_tx() {
	for (unsigned n = 0; n < tx.size && !tx_held && shared; n++) {
		uint64_t d = tx.at(tx.next);
		if (bool(dma_word(d + 8) & TXD_GEN) != tx.gen(tx.next))
			return;
		bytes packet;
		uint32_t w3 = 0, parts = 0;
		for (; parts < tx.size && !(w3 & TXD_EOP); parts++) {
			uint64_t p = tx.at(tx.next + parts);
			uint32_t w2 = dma_word(p + 8);
			if (bool(w2 & TXD_GEN) != tx.gen(tx.next + parts))
				return; // the rest of the packet is not written yet
			w3 = dma_word(p + 12);
			DEVICE_EXPECT(!(w3 & TXD_OM_MASK), "vmxnet3: transmit offload mode %u",
				      (w3 & TXD_OM_MASK) >> 10);
			// Length 0 is the largest.
			uint32_t len = w2 & LEN_MASK ? w2 & LEN_MASK : LEN_MASK + 1;
			auto* data = static_cast<uint8_t*>(dma_at(qword(p), len));
			packet.insert(packet.end(), data, data + len);
		}
		DEVICE_EXPECT(w3 & TXD_EOP, "vmxnet3: a packet without its end at descriptor %u", tx.next % tx.size);
		if (!(w3 & TXD_EOP))
			return;
		sent.push_back(std::move(packet));
		uint32_t eop = (tx.next + parts - 1) % tx.size;
		tx.next += parts;
		if (w3 & TXD_CQ)
			complete(txc, eop);
	}
}

bool vmxnet3_model::inject_rx(const bytes& frame) {
	if (!shared)
		return false; // a reset device touches no memory
	uint64_t d = rx.at(rx.next);
	uint32_t w2 = dma_word(d + 8);
	if (bool(w2 & RXD_GEN) != rx.gen(rx.next))
		return false;
	DEVICE_EXPECT(!(w2 & RXD_BTYPE_BODY), "vmxnet3: a body buffer in receive ring 0");
	DEVICE_EXPECT((w2 & LEN_MASK) >= frame.size(), "vmxnet3: a %zu-byte frame for a %u-byte buffer", frame.size(),
		      w2 & LEN_MASK);
	memcpy(dma_at(qword(d), frame.size()), frame.data(), frame.size());
	complete(rxc, rx.next % rx.size, uint32_t(frame.size()));
	rx.next++;
	return true;
}

unsigned vmxnet3_model::rx_posted() const {
	unsigned n = 0;
	while (n < rx.size && bool(dma_word(rx.at(rx.next + n) + 8) & RXD_GEN) == rx.gen(rx.next + n))
		n++;
	return n;
}

void vmxnet3_model::raise(uint32_t ecr) {
	if (shared)
		dma_word(shared + SHARED_ECR) |= ecr;
}

uint32_t vmxnet3_model::causes_standing() const { return shared ? dma_word(shared + SHARED_ECR) : 0; }

void vmxnet3_model::set_mac(const uint8_t* m) { memcpy(mac, m, 6); }

void vmxnet3_model::set_link(bool up) {
	link = up;
	raise(ECR_LINK);
}

bool vmxnet3_model::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	if (!shared || bool(dma_word(rx.at(rx.next) + 8) & RXD_GEN) != rx.gen(rx.next))
		return false;
	if (field == RX_LENGTH) {
		memcpy(dma_at(qword(rx.at(rx.next)), frame.size()), frame.data(), frame.size());
		complete(rxc, rx.next % rx.size, value);
		rx.next++;
		return true;
	}
	if (field != RX_BUFFER)
		return false;
	// An index within the ring names a buffer only while it is the next one.
	if (value >= rx.size) {
		complete(rxc, value, uint32_t(frame.size()));
		return true;
	}
	return value == rx.next % rx.size && inject_rx(frame);
}

bool vmxnet3_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (!shared)
		return false;
	switch (fault) {
	case RX_LONGER_THAN_BUFFER: {
		// The device used the next buffer and claims more than it holds.
		uint64_t d = rx.at(rx.next);
		uint32_t posted = dma_word(d + 8) & LEN_MASK;
		memcpy(dma_at(qword(d), frame.size()), frame.data(), frame.size());
		complete(rxc, rx.next % rx.size, posted + 1);
		rx.next++;
		return true;
	}
	case RX_UNKNOWN_BUFFER:
		complete(rxc, rx.size + 8, uint32_t(frame.size()));
		return true;
	default:
		return false;
	}
}

bool vmxnet3_model::complete_tx_past(unsigned past) {
	if (!shared)
		return false;
	uint32_t pending = 0;
	while (pending < tx.size && bool(dma_word(tx.at(tx.next + pending) + 8) & TXD_GEN) == tx.gen(tx.next + pending))
		pending++;
	if (!pending)
		return false;
	if (past == 0) {
		hold_tx(false); // sends them all, and holds again
		hold_tx(true);
		return true;
	}
	complete(txc, (tx.next + pending - 1 + past) % tx.size);
	return true;
}

void vmxnet3_model::hold_tx(bool hold) {
	tx_held = hold;
	process_tx();
}

unsigned vmxnet3_model::resets() const {
	unsigned n = 0;
	for (uint32_t c : commands)
		n += c == CMD_RESET;
	return n;
}

} // namespace tarn::test
