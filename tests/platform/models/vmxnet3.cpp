// The vmxnet3 device model (see vmxnet3.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/vmxnet3.h"
#include "drivers/net/vmxnet3.h"

namespace tarn::test {

namespace {
uint64_t qword(uint64_t bus) { return dma_word(bus) | (uint64_t(dma_word(bus + 4)) << 32); }
bool gen_of(uint32_t count) { return !(count & 32); }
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
	case 0x1000 + VMXNET3_VD_VRRS:
		return vrrs;
	case 0x1000 + VMXNET3_VD_UVRS:
		return uvrs;
	case 0x1000 + VMXNET3_VD_CMD:
		return cmd_result;
	default:
		return 0;
	}
}

void vmxnet3_model::write(uint64_t off, unsigned, uint64_t v) {
	uint32_t value = uint32_t(v);
	switch (off) {
	case VMXNET3_PT_TXPROD:
		process_tx();
		break;
	case 0x1000 + VMXNET3_VD_DSAL:
		dsal = value;
		break;
	case 0x1000 + VMXNET3_VD_DSAH:
		dsah = value;
		break;
	case 0x1000 + VMXNET3_VD_MACL:
		macl = value;
		break;
	case 0x1000 + VMXNET3_VD_MACH:
		mach = value;
		break;
	case 0x1000 + VMXNET3_VD_ECR:
		ecr_acks.push_back(value);
		dma_word(shared + VMXNET3_SH_ECR) &= ~value;
		break;
	case 0x1000 + VMXNET3_VD_CMD:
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
	case VMXNET3_CMD_RESET_DEV:
		cmd_result = reset_result;
		shared = 0;
		break;
	case VMXNET3_CMD_ACTIVATE_DEV:
		cmd_result = activate_result;
		if (activate_result == 0)
			activate();
		break;
	case VMXNET3_CMD_GET_LINK:
		cmd_result = link;
		break;
	case VMXNET3_CMD_GET_PERM_MAC_LO:
		cmd_result = mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24;
		break;
	case VMXNET3_CMD_GET_PERM_MAC_HI:
		cmd_result = mac[4] | mac[5] << 8;
		break;
	default:
		break;
	}
}

void vmxnet3_model::activate() {
	shared = dsal | (uint64_t(dsah) << 32);
	DEVICE_EXPECT(dma_word(shared + VMXNET3_SH_MAGIC) == VMXNET3_SHARED_MAGIC,
		      "vmxnet3: shared area without its magic");
	uint64_t qd = qword(shared + VMXNET3_SH_QUEUE_DESC);
	tx_ring = qword(qd + VMXNET3_QD_RING);
	tx_comp = qword(qd + VMXNET3_QD_COMP_RING);
	rx_ring = qword(qd + VMXNET3_QD_LEN + VMXNET3_QD_RING);
	rx_comp = qword(qd + VMXNET3_QD_LEN + VMXNET3_QD_COMP_RING);
	tx_next = txc_next = rx_next = rxc_next = 0;
}

void vmxnet3_model::complete(uint64_t ring, uint32_t& count, uint32_t index, uint32_t len) {
	uint64_t d = desc(ring, count);
	dma_word(d) = index;
	dma_word(d + 8) = len;
	dma_word(d + 12) = gen_of(count) ? VMXNET3_COMP_GEN : 0;
	count++;
}

void vmxnet3_model::process_tx() {
	for (unsigned n = 0; n < 32 && !tx_held && shared; n++) {
		uint64_t d = desc(tx_ring, tx_next);
		uint32_t w2 = dma_word(d + 8);
		if (bool(w2 & VMXNET3_TXD_GEN) != gen_of(tx_next))
			return;
		DEVICE_EXPECT(dma_word(d + 12) == VMXNET3_TXD_EOP_CQ, "vmxnet3: transmit descriptor word 3 %#x",
			      dma_word(d + 12));
		uint32_t len = w2 & VMXNET3_LEN_MASK;
		auto* p = static_cast<uint8_t*>(dma_at(qword(d), len));
		sent.emplace_back(p, p + len);
		complete(tx_comp, txc_next, tx_next % 32);
		tx_next++;
	}
}

bool vmxnet3_model::inject_rx(const bytes& frame) {
	if (!shared)
		return false; // a reset device touches no memory
	uint64_t d = desc(rx_ring, rx_next);
	uint32_t w2 = dma_word(d + 8);
	if (bool(w2 & VMXNET3_RXD_GEN) != gen_of(rx_next))
		return false;
	DEVICE_EXPECT((w2 & VMXNET3_LEN_MASK) == VMXNET3_MTU, "vmxnet3: receive buffer of %u bytes",
		      w2 & VMXNET3_LEN_MASK);
	DEVICE_EXPECT((w2 & VMXNET3_LEN_MASK) >= frame.size(), "vmxnet3: frame longer than the buffer");
	memcpy(dma_at(qword(d), frame.size()), frame.data(), frame.size());
	complete(rx_comp, rxc_next, rx_next % 32, uint32_t(frame.size()));
	rx_next++;
	return true;
}

unsigned vmxnet3_model::rx_posted() const {
	unsigned n = 0;
	while (n < 32 && bool(dma_word(desc(rx_ring, rx_next + n) + 8) & VMXNET3_RXD_GEN) == gen_of(rx_next + n))
		n++;
	return n;
}

void vmxnet3_model::raise(uint32_t ecr) { dma_word(shared + VMXNET3_SH_ECR) |= ecr; }

void vmxnet3_model::set_mac(const uint8_t* m) { memcpy(mac, m, 6); }

void vmxnet3_model::set_link(bool up) {
	link = up;
	raise(VMXNET3_ECR_LINK);
}

bool vmxnet3_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (!shared)
		return false;
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// The device used the next buffer and claims more than it holds.
		memcpy(dma_at(qword(desc(rx_ring, rx_next)), frame.size()), frame.data(), frame.size());
		complete(rx_comp, rxc_next, rx_next % 32, VMXNET3_MTU + 1);
		rx_next++;
		return true;
	case RX_UNKNOWN_BUFFER:
		complete(rx_comp, rxc_next, 40, uint32_t(frame.size()));
		return true;
	default:
		return false;
	}
}

void vmxnet3_model::hold_tx(bool hold) {
	tx_held = hold;
	process_tx();
}

unsigned vmxnet3_model::resets() const {
	unsigned n = 0;
	for (uint32_t c : commands)
		n += c == VMXNET3_CMD_RESET_DEV;
	return n;
}

} // namespace tarn::test
