// The AR5212 model: what the chip does with each register the driver touches.
#include <string.h>
#include <algorithm>
#include <map>
#include <vector>
#include "tests/platform/models/ar5212.h"
#include "tests/platform/dma_check.h"
#include "tests/platform/sim80211.h"

namespace tarn::test {

namespace {

// Registers, as the chip decodes them.
constexpr uint32_t TXDP_5210 = 0x0000, CR = 0x0008, RXDP = 0x000c, ISR_5210 = 0x001c, PISR = 0x0080, PISR_RAC = 0x00c0,
		   SISR_LATCHED = 0x00c4, QCU_TXDP0 = 0x0800, QCU_TXE = 0x0840, QCU_TXD = 0x0880, QCU_STS0 = 0x0a00,
		   RESET_CTL = 0x4000, INTPEND = 0x4008, PCICFG = 0x4010, SREV = 0x4020;
constexpr uint32_t EEP_ADDR = 0x6000, EEP_DATA = 0x6004, EEP_CMD = 0x6008, EEP_STATUS = 0x600c,
		   EEP_WINDOW_5210 = 0x6000, EEP_DATA_5210 = 0x6800, EEP_STATUS_5210 = 0x6c00;
constexpr uint32_t EEP_DONE = 0x2, EEP_FAILED = 0x1;
constexpr uint32_t PHY_SHIFT = 0x9800, PHY_CHIP_ID = 0x9818, PHY_TEST = 0x9820, PHY_AGC = 0x9860, PHY_NF = 0x9864,
		   PHY_RF_BUFFER = 0x989c, PHY_RF_CTL3 = 0x98d8, PHY_GAIN_PROBE = 0x9930, PHY_RADIO_ID = 0x9c00,
		   PHY_ADC_STATUS = 0x9c24, PHY_CLOCK_MODE = 0xa200;
constexpr uint32_t PHY_SHIFT_2GHZ = 0x4007, PCICFG_SLEEPING = 0x10000, GAIN_PROBE_RUNNING = 0x8000;
constexpr uint32_t CR_RXE = 0x04, CR_RXD = 0x20, CR_TXE0_5210 = 0x01, CR_TXD0_5210 = 0x08;
// Primary interrupt causes, and their per-queue detail in the secondaries: 0 (ok in bits
// 0-9, descriptor in 16-25) and 1 (end of list in 16-25).
constexpr uint32_t INT_RXOK = 0x1, INT_RXERR = 0x4, INT_TXOK = 0x40, INT_TXDESC = 0x80, INT_TXEOL = 0x400;
// Receive status, word 5: done, received without error, then the errors of each layout.
constexpr uint32_t RXS_DONE = 1u << 0, RXS_OK = 1u << 1, RXS_CRC = 1u << 2;
constexpr uint32_t RXS_5211_FIFO = 1u << 3, RXS_5211_DECRYPT = 1u << 4, RXS_5211_PHY_SHIFT = 5;
constexpr uint32_t RXS_5212_DECRYPT = 1u << 3, RXS_5212_PHY = 1u << 4, RXS_5212_MIC = 1u << 5,
		   RXS_5212_PHY_CODE_SHIFT = 8;
// Transmit control: word 2 bit 29 asks for an interrupt; status 0 bit 0 sent, status 1
// bit 0 done with the sequence number in bits 1-12.
constexpr uint32_t TXC_INTREQ = 1u << 29, TXS_SENT = 1u << 0, TXS_DONE = 1u << 0;
constexpr uint8_t PHY_CODE = 5; // the PHY error a faulty frame carries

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
		case TXDP_5210:
			return txdp;
		case ISR_5210: {
			uint32_t v = isr;
			isr = 0;
			return v;
		}
		case PISR:
		case PISR_RAC:
		case SISR_LATCHED:
		case QCU_TXDP0:
		case QCU_TXE:
		case QCU_STS0:
			return reg(r);
		default:
			break;
		}
	}
	if (r >= SISR_LATCHED && r < SISR_LATCHED + 4 * 5)
		return sisr_latched[(r - SISR_LATCHED) / 4];
	switch (r) {
	case CR:
		return (rx_enabled || rx_stuck ? CR_RXE : 0) | (version == 0 && tx_running ? CR_TXE0_5210 : 0);
	case RXDP:
		return rxdp;
	case QCU_TXDP0:
		return txdp;
	case QCU_TXE:
		return tx_running ? 1 : 0;
	case QCU_STS0:
		return tx_running || tx_stuck ? 1 : 0;
	case PISR:
		return isr;
	case PISR_RAC: {
		// The read-and-clear copy: the causes go, and the secondaries are latched for
		// the reads that follow.
		uint32_t v = isr;
		isr = 0;
		for (unsigned i = 0; i < 5; i++)
			sisr_latched[i] = sisr[i], sisr[i] = 0;
		return v;
	}
	case INTPEND:
		return isr ? 1 : 0;
	case PCICFG:
		return reg(r) & ~PCICFG_SLEEPING; // always awake
	case SREV:
		return srev;
	case PHY_CHIP_ID:
		return phy_rev;
	case PHY_TEST:
		return reg(r) & ~stuck_bits_9820;
	case PHY_RADIO_ID: {
		uint32_t want = (reg(PHY_SHIFT) == PHY_SHIFT_2GHZ) ? radio2 : radio5, x = bitswap(want, 8);
		return ((x >> 4) << 24) | ((x & 0xf) << 28);
	}
	case PHY_ADC_STATUS:
	case PHY_AGC:
		return 0; // settled, calibrated
	case PHY_NF:
		return 0x1a4u << 19; // a noise floor of -90
	case PHY_GAIN_PROBE:
		return reg(r) & ~GAIN_PROBE_RUNNING;
	case EEP_STATUS:
	case EEP_STATUS_5210: {
		uint32_t word = version == 0 ? eeprom_word_5210 : reg(EEP_ADDR);
		auto f = eeprom_fault.find(word);
		if (f != eeprom_fault.end())
			return f->second == 1 ? EEP_DONE | EEP_FAILED : 0;
		return EEP_DONE;
	}
	case EEP_DATA:
	case EEP_DATA_5210: {
		uint32_t word = version == 0 ? eeprom_word_5210 : reg(EEP_ADDR);
		return word < eeprom.size() ? eeprom[word] : 0xffff;
	}
	default:
		break;
	}
	// The AR5210 starts an EEPROM read with a read of the word's own address.
	if (version == 0 && r >= EEP_WINDOW_5210 && r < EEP_WINDOW_5210 + 4 * 0x400) {
		eeprom_word_5210 = (r - EEP_WINDOW_5210) / 4;
		return 0;
	}
	return reg(r);
}

void ar5212_model::write(uint64_t off, unsigned, uint64_t value) {
	uint32_t r = uint32_t(off), v = uint32_t(value);
	writes.emplace_back(r, v);
	if (version == 0 && r == TXDP_5210) {
		DEVICE_EXPECT(!tx_running, "TXDP written while the queue runs");
		txdp = v, tx_last = 0;
		return;
	}
	if (version == 0 && (r == QCU_TXDP0 || r == QCU_TXE || r == QCU_TXD || r == PISR)) {
		regs[r] = v; // no queue control units on the AR5210
		return;
	}
	switch (r) {
	case CR:
		// A disable bit wins over its enable bit written with it.
		if (v & CR_RXD)
			rx_enabled = false;
		else if (v & CR_RXE)
			rx_enabled = true;
		if (version == 0 && (v & CR_TXD0_5210)) {
			tx_running = false;
		} else if (version == 0 && (v & CR_TXE0_5210)) {
			tx_running = true;
			walk_tx();
		}
		return;
	case RXDP:
		rxdp = v;
		return;
	case PISR:
		isr &= ~v; // ones clear their causes
		return;
	case QCU_TXDP0:
		DEVICE_EXPECT(!tx_running, "TXDP written while the queue runs");
		txdp = v, tx_last = 0;
		return;
	case QCU_TXE:
		if (v & 1) {
			tx_running = true;
			walk_tx();
		}
		return;
	case QCU_TXD:
		if (v & 1)
			tx_running = false;
		return;
	case RESET_CTL:
		// A reset of the MAC stops its engines and forgets its causes.
		if (v & 1) {
			chip_resets++;
			rx_enabled = tx_running = false;
			isr = 0;
			for (uint32_t& x : sisr)
				x = 0;
		}
		break;
	case EEP_CMD:
		return; // starts the read; the status answers at once
	case PHY_RF_CTL3: {
		// The synthesiser of radios 2-6 tunes when its second word lands.
		uint32_t D = (reg(PHY_RF_BUFFER) & 0xfe) | ((v & 0x7f) << 8);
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
		// The air takes the frame length of the first control word, less the FCS the
		// chip adds, out of the buffer.
		unsigned buf_len = d[3] & 0xfff, frame_len = d[2] & 0xfff;
		std::vector<uint8_t> frame(frame_len > 4 ? frame_len - 4 : 0);
		if (!frame.empty() && buf_len)
			dma_read(d[1], frame.data(), std::min<size_t>(frame.size(), buf_len));
		uint32_t code = version == 2 ? d[5] & 0x1f : (d[2] >> 18) & 0xf;
		// The AR5211's four-bit codes name CCK rates while its clock is in CCK mode.
		if (version == 1 && (reg(PHY_CLOCK_MODE) & 3) == 3)
			code |= 0x10;
		uint16_t rate = rate_of(code);
		sent.push_back(frame);
		sent_rates.push_back(rate);
		sent_ctl.emplace_back(d[2], d[3]);
		if (air_fd >= 0)
			sim80211_air_send(air_fd, {frame, 0, rate, int(channel())});
		uint32_t s0 = TXS_SENT, s1 = TXS_DONE | (uint32_t(sent.size() & 0xfff) << 1);
		dma_write32(addr + (version == 2 ? 24 : 16), s0);
		dma_write32(addr + (version == 2 ? 28 : 20), s1);
		// Descriptors asking for an interrupt raise the descriptor cause too.
		isr |= INT_TXOK;
		sisr[0] |= 1;
		if (d[2] & TXC_INTREQ)
			isr |= INT_TXDESC, sisr[0] |= 1u << 16;
		tx_last = addr;
		txdp = addr;
		if (!d[0])
			break;
		addr = d[0];
	}
	isr |= INT_TXEOL; // the end of the list
	sisr[1] |= 1u << 16;
	tx_running = false;
}

bool ar5212_model::inject_rx(const std::vector<uint8_t>& frame, int8_t rssi, uint8_t rate_code, long len_field,
			     unsigned errors) {
	if (!rx_enabled || !rxdp)
		return false;
	if ((version == 2 && (errors & FIFO)) || (version != 2 && (errors & MIC)))
		return false; // an error this chip has no bit for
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
	uint32_t w4, w5 = RXS_DONE | (errors ? 0 : RXS_OK) | (errors & CRC ? RXS_CRC : 0);
	if (version == 2) {
		w4 = (len & 0xfff) | uint32_t(rate_code & 0x1f) << 15 | uint32_t(uint8_t(rssi)) << 20;
		w5 |= (errors & DECRYPT ? RXS_5212_DECRYPT : 0) | (errors & MIC ? RXS_5212_MIC : 0) |
		      (errors & PHY ? RXS_5212_PHY | uint32_t(PHY_CODE) << RXS_5212_PHY_CODE_SHIFT : 0);
	} else {
		w4 = (len & 0xfff) | uint32_t(rate_code & 0xf) << 15 | uint32_t(uint8_t(rssi)) << 19;
		w5 |= (errors & FIFO ? RXS_5211_FIFO : 0) | (errors & DECRYPT ? RXS_5211_DECRYPT : 0) |
		      (errors & PHY ? uint32_t(PHY_CODE & 7) << RXS_5211_PHY_SHIFT : 0);
	}
	dma_write32(addr + 16, w4);
	dma_write32(addr + 20, w5);
	isr |= errors ? INT_RXERR : INT_RXOK;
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
		return inject_rx(frame, 20, 0x1b, -1, CRC);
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
