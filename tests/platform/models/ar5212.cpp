// The AR5212 model: what the chip does with each register the driver touches.
#include <string.h>
#include <map>
#include <vector>
#include "tests/platform/models/ar5212.h"
#include "tests/platform/dma_check.h"
#include "tests/platform/sim80211.h"

namespace tarn::test {

namespace {

uint32_t bitswap(uint32_t v, unsigned n) {
	uint32_t r = 0;
	for (unsigned i = 0; i < n; i++, v >>= 1)
		r = (r << 1) | (v & 1);
	return r;
}

// The chip's rate codes, in 100 kbit/s.
uint16_t rate_of(uint32_t code) {
	static const std::map<uint32_t, uint16_t> rates = {
		{0x1b, 10}, {0x1a, 20},  {0x19, 55},  {0x18, 110}, {0x1e, 20},  {0x1d, 55},  {0x1c, 110}, {0x0b, 60},
		{0x0f, 90}, {0x0a, 120}, {0x0e, 180}, {0x09, 240}, {0x0d, 360}, {0x08, 480}, {0x0c, 540}};
	auto it = rates.find(code);
	return it == rates.end() ? 0 : it->second;
}

} // namespace

ar5212_model::ar5212_model(uint32_t busdevfn, unsigned v, uint16_t device)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn), version(v) {
	fn.set_ids(0x168c, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	// An EEPROM of version 5.0 with b and g, format 0 calibration and no limits.
	eeprom[0xc1] = 0x5002;
	eeprom[0xc2] = 0x0006;
	set_mac(MAC);
	attach();
	fn.attach();
}

ar5212_model::~ar5212_model() {
	fn.detach();
	detach();
}

void ar5212_model::set_mac(const uint8_t* mac) {
	for (unsigned i = 0; i < 3; i++)
		eeprom[0x1f - i] = uint16_t(mac[2 * i] << 8 | mac[2 * i + 1]);
}

bool ar5212_model::wrote(uint32_t r) const {
	for (auto& w : writes)
		if (w.first == r)
			return true;
	return false;
}

unsigned ar5212_model::channel() const {
	if (freq == 2484)
		return 14;
	return freq < 2484 ? (freq - 2407) / 5 : freq / 5 - 1000;
}

uint64_t ar5212_model::read(uint64_t off, unsigned) {
	uint32_t r = uint32_t(off);
	if (version == 0) {
		// The AR5210 keeps its one transmit queue in the command register, its
		// descriptor pointer at 0, and its status (read and cleared) at 0x001c.
		switch (r) {
		case 0x0000:
			return txdp;
		case 0x001c: {
			uint32_t v = isr;
			isr = 0;
			return v;
		}
		case 0x00c0:
		case 0x00c4:
		case 0x0800:
		case 0x0840:
		case 0x0a00:
			return reg(r);
		default:
			break;
		}
	}
	switch (r) {
	case 0x0008:
		return (rx_enabled || rx_stuck ? 4 : 0) | (version == 0 && tx_running ? 1 : 0);
	case 0x000c:
		return rxdp;
	case 0x0800:
		return txdp;
	case 0x0840:
		return tx_running ? 1 : 0;
	case 0x0a00:
		return tx_running || tx_stuck ? 1 : 0;
	case 0x00c0: {
		// Reading the primary status clears it, as the read-and-clear copy does.
		uint32_t v = isr;
		isr = 0;
		return v;
	}
	case 0x00c4: {
		uint32_t v = sisr0;
		sisr0 = 0;
		return v;
	}
	case 0x4008:
		return isr ? 1 : 0;
	case 0x4010:
		return reg(r) & ~0x10000u;
	case 0x4020:
		return srev;
	case 0x9818:
		return phy_rev;
	case 0x9820:
		return reg(r) & ~stuck_bits_9820;
	case 0x9c00: {
		uint32_t want = (reg(0x9800) == 0x4007) ? radio2 : radio5, x = bitswap(want, 8);
		return ((x >> 4) << 24) | ((x & 0xf) << 28);
	}
	case 0x9c24:
		return 0;
	case 0x9864:
		return 0x1a4u << 19; // a noise floor of -90
	case 0x9860:
		return 0;
	case 0x9930:
		return reg(r) & ~0x8000u;
	case 0x600c:
	case 0x6c00: {
		uint32_t word = version == 0 ? reg(0xfff0) : reg(0x6000);
		auto f = eeprom_fault.find(word);
		if (f != eeprom_fault.end())
			return f->second == 1 ? 3 : 0;
		return 2;
	}
	case 0x6004:
	case 0x6800: {
		uint32_t word = version == 0 ? reg(0xfff0) : reg(0x6000);
		return word < eeprom.size() ? eeprom[word] : 0xffff;
	}
	default:
		break;
	}
	if (version == 0 && r >= 0x6000 && r < 0x6000 + 4 * 0x400) {
		regs[0xfff0] = (r - 0x6000) / 4;
		return 0;
	}
	return reg(r);
}

void ar5212_model::write(uint64_t off, unsigned, uint64_t value) {
	uint32_t r = uint32_t(off), v = uint32_t(value);
	writes.emplace_back(r, v);
	if (version == 0 && r == 0x0000) {
		DEVICE_EXPECT(!tx_running, "TXDP written while the queue runs");
		txdp = v, tx_last = 0;
		return;
	}
	if (version == 0 && (r == 0x0800 || r == 0x0840 || r == 0x0880)) {
		regs[r] = v; // no queue control units on the AR5210
		return;
	}
	switch (r) {
	case 0x0008:
		// A disable bit wins over its enable bit written with it.
		if (v & 0x20)
			rx_enabled = false;
		else if (v & 4)
			rx_enabled = true;
		if (version == 0 && (v & 8)) {
			tx_running = false;
		} else if (version == 0 && (v & 1)) {
			tx_running = true;
			walk_tx();
		}
		return;
	case 0x000c:
		rxdp = v;
		return;
	case 0x0800:
		DEVICE_EXPECT(!tx_running, "TXDP written while the queue runs");
		txdp = v, tx_last = 0;
		return;
	case 0x0840:
		if (v & 1) {
			tx_running = true;
			walk_tx();
		}
		return;
	case 0x0880:
		if (v & 1)
			tx_running = false;
		return;
	case 0x4000:
		if (v & 1) {
			chip_resets++;
			rx_enabled = tx_running = false;
		}
		break;
	case 0x6008:
		return; // starts the read; the status answers at once
	case 0x989c: {
		regs[r] = v;
		return;
	}
	case 0x98d8: {
		// The synthesiser of radios 2-6 tunes when its second word lands.
		uint32_t D = (reg(0x989c) & 0xfe) | ((v & 0x7f) << 8);
		uint32_t c = bitswap(D >> 4, 8), b = (D >> 2) & 3, s = (D >> 1) & 1;
		if (b == 0)
			freq = uint16_t(s ? 2224 + 5 * (c >> 2) : 2192 + 5 * (c >> 2));
		else if (b == 3)
			freq = uint16_t(4800 + 20 * (c >> 2));
		else if (b == 1)
			freq = uint16_t(4800 + 10 * (c >> 1));
		else
			freq = uint16_t(4800 + 5 * c);
		regs[r] = v;
		return;
	}
	default:
		break;
	}
	regs[r] = v;
}

void ar5212_model::walk_tx() {
	if (tx_held || !tx_running)
		return;
	uint32_t addr = txdp;
	for (unsigned guard = 0; addr && guard < 64; guard++) {
		uint32_t d[8];
		dma_read(addr, d, sizeof(d));
		if (addr == tx_last) {
			// Already sent: follow a link added since.
			if (!d[0])
				break;
			addr = d[0];
			continue;
		}
		unsigned len = d[3] & 0xfff;
		std::vector<uint8_t> frame(len);
		if (len)
			dma_read(d[1], frame.data(), len);
		uint32_t code = version == 2 ? d[5] & 0x1f : (d[2] >> 18) & 0xf;
		// The AR5211's four-bit codes name CCK rates while its clock is in CCK mode.
		if (version == 1 && (reg(0xa200) & 3) == 3)
			code |= 0x10;
		uint16_t rate = rate_of(code);
		sent.push_back(frame);
		sent_rates.push_back(rate);
		sent_ctl.emplace_back(d[2], d[3]);
		if (air_fd >= 0)
			sim80211_air_send(air_fd, {frame, 0, rate, int(channel())});
		uint32_t s0 = 1, s1 = 1 | (uint32_t(sent.size() & 0xfff) << 1);
		dma_write32(addr + (version == 2 ? 24 : 16), s0);
		dma_write32(addr + (version == 2 ? 28 : 20), s1);
		// Descriptors asking for an interrupt raise the descriptor and queue bits.
		isr |= 0x40;
		if (d[2] & (1u << 29))
			isr |= 0x80, sisr0 |= 1u << 16;
		sisr0 |= 1;
		tx_last = addr;
		txdp = addr;
		if (!d[0])
			break;
		addr = d[0];
	}
	isr |= 0x400; // the end of the list
	tx_running = false;
}

bool ar5212_model::inject_rx(const std::vector<uint8_t>& frame, int8_t rssi, uint8_t rate_code, long len_field,
			     uint32_t status_extra) {
	if (!rx_enabled || !rxdp)
		return false;
	uint32_t addr = rxdp;
	uint32_t d[8];
	dma_read(addr, d, 24);
	if (d[5] & 1) {
		// Not ours: move on only if the driver has linked a fresh descriptor after it.
		if (!d[0] || d[0] == addr)
			return false;
		addr = rxdp = d[0];
		dma_read(addr, d, 24);
		if (d[5] & 1)
			return false;
	}
	unsigned size = d[3] & 0xfff;
	std::vector<uint8_t> data = frame;
	data.insert(data.end(), {0, 0, 0, 0}); // the FCS, which the stack strips unchecked
	unsigned n = data.size() < size ? unsigned(data.size()) : size;
	if (n)
		dma_write(d[1], data.data(), n);
	uint32_t len = len_field >= 0 ? uint32_t(len_field) : n;
	uint32_t w4, w5 = 1 | 2 | status_extra;
	if (status_extra & 0x7c)
		w5 &= ~2u;
	if (version == 2)
		w4 = (len & 0xfff) | uint32_t(rate_code & 0x1f) << 15 | uint32_t(uint8_t(rssi)) << 20;
	else
		w4 = (len & 0xfff) | uint32_t(rate_code & 0xf) << 15 | uint32_t(uint8_t(rssi)) << 19;
	dma_write32(addr + 16, w4);
	dma_write32(addr + 20, w5);
	isr |= 1 | 4;
	if (d[0] && d[0] != addr)
		rxdp = d[0];
	return true;
}

bool ar5212_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, 20, 0x1b, 3000);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 20, 0x1b, 0);
	case RX_ERROR_STATUS:
		return inject_rx(frame, 20, 0x1b, -1, 4); // a CRC error
	default:
		return false;
	}
}

void ar5212_model::hold_tx(bool hold) {
	tx_held = hold;
	if (!hold)
		walk_tx();
}

void ar5212_model::pump_air() {
	if (air_fd < 0)
		return;
	sim80211_frame f;
	for (int i = 0; i < 64 && sim80211_air_recv(air_fd, &f); i++) {
		if (f.channel && unsigned(f.channel) != channel())
			continue;
		static const std::map<uint16_t, uint8_t> codes = {{10, 0x1b},  {20, 0x1a},  {55, 0x19},  {110, 0x18},
								  {60, 0x0b},  {90, 0x0f},  {120, 0x0a}, {180, 0x0e},
								  {240, 0x09}, {360, 0x0d}, {480, 0x08}, {540, 0x0c}};
		auto c = codes.find(f.rate);
		inject_rx(f.frame, int8_t(f.signal), c == codes.end() ? 0x1b : c->second);
	}
}

} // namespace tarn::test
