// AR5xxx attach: chip and radio identification, the register self-test, capabilities,
// the descriptor formats of each chip version, and DMA and interrupt control.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/wireless/ar5xxx/hw.h"
#include "libc/string.h"

namespace tarn {

// Each self-test loop writes its counter into both halves of a register, and 256 loops take each
// half through 0 to 255. The two rest values are what the register holds between patterns.
constexpr unsigned AR5K_SELFTEST_LOOPS = 256;
constexpr uint32_t AR5K_SELFTEST_REST1 = 0x0039080f, AR5K_SELFTEST_REST2 = 0x003b080f;
constexpr uint32_t AR5K_SERDES[9] = {0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
				     0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007};

// Reads before each delay, so a register already in the wanted state costs no wait. The call
// busy-waits for up to tries * usecs, and value must lie within mask or it can never match.
bool ar5k_wait(ath5212_hw* hw, uint32_t reg, uint32_t mask, uint32_t value, unsigned tries, unsigned usecs) {
	for (unsigned i = 0; i < tries; i++) {
		if ((ar5k_read(hw, reg) & mask) == value)
			return true;
		udelay(usecs);
	}
	return false;
}

// The radio type from the 5 GHz radio revision, the MAC version and the PHY revision.
int ath5212_hw_radio_type(ath5212_hw* hw) {
	unsigned mv = hw->mac_version;
	// Only the high nibble picks the family: revisions 0x50 to 0x5f all give radio 3. Unlisted
	// nibbles, zero included, fall through to the guesses from the MAC and PHY below.
	switch (hw->radio_5ghz_revision & 0xf0) {
	case 0x10:
		hw->radio = 1;
		return 0;
	case 0x30:
	case 0x40:
		hw->radio = 2;
		hw->radio_2ghz_revision = ath5212_hw_radio_revision(hw, CHANNEL_2GHZ);
		return 0;
	case 0x50:
		hw->radio = 3;
		return 0;
	case 0x60:
		hw->radio = 4;
		return 0;
	case 0x70:
		hw->radio = 5;
		return 0;
	case 0x80:
		hw->radio = 6;
		return 0;
	case 0xa0:
		// Nibble 0xa is shared by two radio types, so the MAC version settles it: 14 or 15 gives
		// type 7, anything else type 4.
		hw->radio = (mv == 14 || mv == 15) ? 7 : 4;
		return 0;
	default:
		break;
	}
	// The order of these tests matters, since a chip can match several and the first one wins.
	// From the third branch on, a matching revision is stored too, so an unreadable radio on MAC
	// version 11 ends as type 5 with revision 0x70.
	if (hw->version == 0) {
		hw->radio = 0;
	} else if (hw->version == 1) {
		hw->radio = 1;
	} else if (mv == 14 || mv == 15 || hw->phy_revision == 0x70) {
		hw->radio = 7, hw->radio_5ghz_revision = 0xa2;
	} else if (hw->srev == 0x59 && hw->phy_revision == 0x43) {
		hw->radio = 2, hw->radio_5ghz_revision = 0x36;
	} else if (mv == 11) {
		hw->radio = 5, hw->radio_5ghz_revision = 0x70;
	} else if (hw->phy_revision == 0x61 || mv == 10) {
		hw->radio = 4, hw->radio_5ghz_revision = 0x60;
	} else if (mv == 7 || hw->phy_revision == 0x45) {
		hw->radio = 3, hw->radio_5ghz_revision = 0x50;
	} else {
		return AR5K_ENOTSUP;
	}
	return 0;
}

// Walks patterns through a register; a bit that does not hold means a broken chip.
static int ath5212_hw_selftest_reg(ath5212_hw* hw, uint32_t reg) {
	static constexpr uint32_t patterns[4] = {0x55555555, 0xaaaaaaaa, 0x66666666, 0x99999999};
	// The contents are kept and put back once every pattern has held, so a passing test leaves the
	// register as it was found.
	uint32_t saved = ar5k_read(hw, reg);
	for (uint32_t i = 0; i < AR5K_SELFTEST_LOOPS; i++) {
		// Loop 3 writes 0x00030003, so a fault in either half shows up in the comparison.
		uint32_t v = (i << 16) | i;
		ar5k_write(hw, reg, v);
		if (ar5k_read(hw, reg) != v)
			return AR5K_EAGAIN;
		ar5k_write(hw, reg, AR5K_SELFTEST_REST1);
	}
	for (uint32_t v : patterns) {
		ar5k_write(hw, reg, v);
		if (ar5k_read(hw, reg) != v)
			return AR5K_EAGAIN;
		ar5k_write(hw, reg, AR5K_SELFTEST_REST2);
	}
	ar5k_write(hw, reg, saved);
	return 0;
}

int ath5212_hw_attach(void* sc, pci_device* pci, io_window regs, unsigned version, ath5212_hw** out) {
	if (version > 2)
		return AR5K_ENOTSUP;
	// The structure starts zeroed, which the error path relies on: a failure before the EEPROM or
	// rfb is set up still goes through the full detach.
	auto* hw = static_cast<ath5212_hw*>(zalloc(sizeof(ath5212_hw)));
	if (!hw)
		return AR5K_ENOMEM;
	// Declared ahead of the first goto because C++ does not allow a jump past an initialised
	// variable in the same scope.
	int rc;
	hw->sc = sc, hw->pci = pci, hw->regs = regs, hw->version = version;
	hw->retry_value = 10;
	// Only version 2 uses the four-word transmit layout; versions 0 and 1 share the two-word one.
	hw->ops = version == 2 ? ath5212_desc_ops_4word : ath5212_desc_ops_2word;

	// The chip is woken before its identity is read, and everything after this point, the radio
	// type included, is derived from those reads.
	rc = ath5212_hw_nic_wakeup(hw, CHANNEL_B, true);
	if (rc != 0)
		goto err;
	hw->srev = ar5k_read(hw, AR5K_SREV);
	// A silicon revision of 0x59 splits into MAC version 5 and MAC revision 9.
	hw->mac_version = (hw->srev >> 4) & 0xf;
	hw->mac_revision = hw->srev & 0xf;
	hw->phy_revision = ar5k_read(hw, AR5K_PHY_CHIP_ID) & 0xffff;
	hw->radio_5ghz_revision = ath5212_hw_radio_revision(hw, CHANNEL_5GHZ);
	hw->phy_base = AR5K_PHY_BASE;
	rc = ath5212_hw_radio_type(hw);
	if (rc != 0)
		goto err;
	// These revisions belong to a later chip family this driver does not know.
	if (hw->srev >= 0xc0 && hw->srev <= 0xdf) {
		rc = AR5K_ENOTSUP;
		goto err;
	}
	// All nine words go to the same register one after another, so the table order is the
	// programming sequence. It runs only on a version 2 chip that has the PCI Express capability.
	if (version == 2 && pci_find_capability(pci, PCI_CAP_ID_EXP) != 0) {
		for (uint32_t v : AR5K_SERDES)
			ar5k_write(hw, AR5K_PCIE_SERDES, v);
		ar5k_write(hw, AR5K_PCIE_SERDES_RESET, 0);
		mdelay(1);
	}
	// Both registers must pass before the EEPROM is touched; the second is not tried if the first
	// fails.
	rc = ath5212_hw_selftest_reg(hw, AR5K_STA_ID0);
	if (rc == 0)
		rc = ath5212_hw_selftest_reg(hw, AR5K_PHY_TST);
	if (rc != 0)
		goto err;
	if (hw->srev > 0x58)
		ar5k_write(hw, AR5K_PCICFG, 0x1000);
	// This has to precede the capability step, which takes the bands and modes from the EEPROM
	// header.
	rc = ath5212_hw_eeprom_init(hw);
	if (rc != 0)
		goto err;
	ath5212_hw_fill_capabilities(hw);
	// Above 0x6f means MAC version 7 and later.
	if (hw->srev > 0x6f) {
		hw->rxbuf_flag = 1;
		ar5k_set(hw, 0x8120, 4);
	}
	// All ones is the broadcast address, used as the BSSID until a real association sets another.
	memset(hw->bssid, 0xff, 6);
	ath5212_hw_set_associd(hw, hw->bssid, 0);
	ath5212_hw_set_opmode(hw);
	ath5212_hw_rfgain_opt_init(hw);
	*out = hw;
	return 0;
err:
	ath5212_hw_detach(hw);
	return rc;
}

// Accepts null and a partly attached hw, as attach calls it for each failure after the allocation.
// The structure itself goes last because the other two are reached through it.
void ath5212_hw_detach(ath5212_hw* hw) {
	if (!hw)
		return;
	ath5212_hw_eeprom_free(hw);
	free(hw->rfb);
	free(hw);
}

void ath5212_hw_fill_capabilities(ath5212_hw* hw) {
	// Version 0 has fixed 5 GHz limits and no 2 GHz band, and it does not consult the EEPROM
	// header.
	if (hw->version == 0) {
		hw->modes |= 0x3;
		hw->range_5ghz_min = 5120, hw->range_5ghz_max = 5430;
		hw->range_2ghz_min = hw->range_2ghz_max = 0;
	} else {
		if (hw->ee.header & 1) {
			hw->range_5ghz_min = 5005, hw->range_5ghz_max = 6100;
			hw->modes |= hw->version == 2 ? 0x13 : 0x3;
		}
		// Header bits 1 and 2 announce b and g, but version 1 never gets g. A header of 6 on
		// version 1 therefore gives b alone, with the 5 GHz range left at zero.
		bool b = hw->ee.header & 2, g = (hw->ee.header & 4) && hw->version != 1;
		if (b || g)
			hw->range_2ghz_min = 2412, hw->range_2ghz_max = 2732;
		if (b)
			hw->modes |= AR5K_MODE_BIT_B;
		if (g)
			hw->modes |= AR5K_MODE_BIT_G;
	}
	hw->tx_queue_count = 6;
	hw->cap_flag = 1;
}

// The return code is the answer: 0 means supported. Only id 6 stores a value, and only if the
// caller passes a pointer, so value stays untouched for the other ids.
int ath5212_hw_get_capability(ath5212_hw* hw, unsigned id, unsigned, uint32_t* value) {
	switch (id) {
	case 6:
		if (value)
			*value = 1;
		return 0;
	case 7:
	case 9:
	case 12:
		return 0;
	case 8:
	case 13:
	case 16:
		return hw->version == 2 ? 0 : AR5K_EINVAL;
	default:
		return AR5K_EINVAL;
	}
}

// ---- descriptors ---------------------------------------------------------------------------

static int setup_rx(ath5212_hw*, uint32_t* d, uint32_t size, unsigned flags) {
	// The size field is 12 bits wide, so a buffer of 4096 bytes or more would spill into the flag
	// bits.
	if (size > 0xfff)
		return AR5K_EINVAL;
	d[2] = 0;
	d[3] = size | ((flags & 0x20) ? 1u << 13 : 0);
	// Words 4 and 5 are where the receive status is read from. Clearing them drops the done bit,
	// so a reused descriptor is not taken for a finished one.
	d[4] = d[5] = 0;
	return 0;
}

// Covers the flags placed alike in both transmit layouts. Flags 0x02 and 0x08 differ between them
// and are left to the callers.
static uint32_t tx_flag_bits(unsigned flags) {
	uint32_t w = 0;
	if (flags & 0x04)
		w |= 1u << 22;
	if (flags & 0x20)
		w |= 1u << 23;
	if (flags & 0x01)
		w |= 1u << 24;
	if (flags & 0x10)
		w |= 1u << 29;
	return w;
}

static int setup_tx_2word(ath5212_hw* hw, uint32_t* d, unsigned pkt_len, unsigned hdr_len, unsigned type, unsigned,
			  unsigned rate, unsigned tries, int, unsigned antenna, unsigned flags, unsigned,
			  unsigned duration) {
	// The frame length counts the 4-byte checksum on top of the packet, so 4091 is the longest
	// packet accepted. Checking pkt_len as well catches values so large that adding 4 wraps round
	// to a small number.
	unsigned frame_len = pkt_len + 4;
	if (rate == 0 || tries == 0 || frame_len > 0xfff || pkt_len > 0xfff)
		return AR5K_EINVAL;
	uint32_t w2 = frame_len | tx_flag_bits(flags), w3 = pkt_len | ((flags & 0x02) ? 1u << 23 : 0);
	// The versions share words 2 and 3 but place fields differently: version 0 has header length
	// and type in word 2, while version 1 puts the antenna there and moves the type to word 3.
	if (hw->version == 0) {
		if (hdr_len > 0x3f)
			return AR5K_EINVAL;
		w2 |= hdr_len << 12 | (rate & 0xf) << 18 | (type & 7) << 26;
		// The duration field is the top 13 bits of the second control word.
		if (flags & (0x04 | 0x08))
			w3 |= (duration << 19) & 0xfff80000;
	} else {
		w2 |= (rate & 0xf) << 18 | (antenna & 0xf) << 25;
		w3 |= (type & 7) << 20;
	}
	d[2] = w2, d[3] = w3, d[4] = d[5] = 0;
	return 0;
}

static int setup_tx_4word(ath5212_hw* hw, uint32_t* d, unsigned pkt_len, unsigned, unsigned type, unsigned power,
			  unsigned rate, unsigned tries, int, unsigned antenna, unsigned flags, unsigned rtscts_rate,
			  unsigned duration) {
	unsigned frame_len = pkt_len + 4;
	if (rate == 0 || tries == 0 || frame_len > 0xfff || pkt_len > 0xfff)
		return AR5K_EINVAL;
	// The two protection flags exclude each other, as there is one rate and one duration field to
	// serve either.
	if ((flags & 0x0c) == 0x0c)
		return AR5K_EINVAL;
	// Signed arithmetic lets a negative offset go below zero before the clamp to the 6-bit field.
	// Power 70 with offset -3 gives 67 and is stored as 63.
	int p = int(power) + hw->power_offset;
	p = p < 0 ? 0 : p > 63 ? 63 : p;
	d[2] = frame_len | uint32_t(p) << 16 | (antenna & 0xf) << 25 | tx_flag_bits(flags) |
	       ((flags & 0x08) ? 1u << 31 : 0);
	d[3] = pkt_len | (type & 0xf) << 20 | ((flags & 0x02) ? 1u << 24 : 0);
	// The count is stored with 4 added, in a 4-bit field: 10 tries become 14.
	d[4] = ((tries + 4) & 0xf) << 16;
	d[5] = rate & 0x1f;
	if (flags & 0x0c) {
		d[4] |= duration & 0x7fff;
		d[5] |= (rtscts_rate & 0x1f) << 20;
	}
	// This layout keeps its transmit status in words 6 and 7, since 4 and 5 hold control data.
	// Zeroing them clears the old done bit.
	d[6] = d[7] = 0;
	return 0;
}

static int tx_status_words(uint32_t s0, uint32_t s1, bool v2, ath5212_tx_status* ts) {
	// Bit 0 of the second word is the done bit. Until it is set nothing is written to ts, and the
	// caller has to poll again.
	if (!(s1 & 1))
		return AR5K_EINPROGRESS;
	ts->seq = (s1 >> 1) & 0xfff;
	ts->ack_rssi = (s1 >> 13) & 0xff;
	ts->final_idx = v2 ? (s1 >> 21) & 3 : 0;
	ts->antenna = (v2 && (s1 & (1u << 24))) ? 2 : 1;
	ts->tstamp = s0 >> 16;
	ts->short_retry = (s0 >> 4) & 0xf;
	ts->retry = ts->long_retry = (s0 >> 8) & 0xf;
	ts->status = 0;
	// The error bits count only when the success bit is clear, and more than one may be set.
	if (!(s0 & 1)) {
		if (s0 & 2)
			ts->status |= 1;
		if (s0 & 4)
			ts->status |= 4;
		if (s0 & 8)
			ts->status |= 2;
	}
	return 0;
}

static int tx_status_2word(ath5212_hw*, const uint32_t* d, ath5212_tx_status* ts) {
	int rc = tx_status_words(d[4], d[5], false, ts);
	// The status words carry no rate, so it is taken back from the control word that setup wrote.
	if (rc == 0)
		ts->rate = (d[2] >> 18) & 0xf;
	return rc;
}

static int tx_status_4word(ath5212_hw*, const uint32_t* d, ath5212_tx_status* ts) {
	int rc = tx_status_words(d[6], d[7], true, ts);
	if (rc == 0)
		ts->rate = d[5] & 0x1f;
	return rc;
}

static int rx_status_2word(ath5212_hw*, const uint32_t* d, ath5212_rx_status* rs) {
	uint32_t w4 = d[4], w5 = d[5];
	if (!(w5 & 1))
		return AR5K_EINPROGRESS;
	*rs = {.data_len = uint16_t(w4 & 0xfff),
	       .tstamp = uint16_t((w5 >> 15) & 0x1fff),
	       .status = 0,
	       .phyerr = 0,
	       .rssi = int8_t((w4 >> 19) & 0xff),
	       .keyix = 0xff,
	       .rate = uint8_t((w4 >> 15) & 0xf),
	       .antenna = uint8_t((w4 >> 27) & 7),
	       .more = uint8_t((w4 >> 12) & 1)};
	if (!(w5 & 2)) {
		if (w5 & 4)
			rs->status |= AR5K_RXERR_CRC;
		if (w5 & 8)
			rs->status |= AR5K_RXERR_FIFO;
		// There is no separate PHY error flag here: a nonzero 3-bit code is itself the sign. The
		// four-word format has a flag in bit 4 and an 8-bit code.
		if (w5 & 0xe0)
			rs->status |= AR5K_RXERR_PHY, rs->phyerr = uint8_t((w5 >> 5) & 7);
		if (w5 & 0x10)
			rs->status |= AR5K_RXERR_DECRYPT;
	}
	return 0;
}

static int rx_status_4word(ath5212_hw*, const uint32_t* d, ath5212_rx_status* rs) {
	uint32_t w4 = d[4], w5 = d[5];
	if (!(w5 & 1))
		return AR5K_EINPROGRESS;
	*rs = {.data_len = uint16_t(w4 & 0xfff),
	       .tstamp = uint16_t((w5 >> 16) & 0x7fff),
	       .status = 0,
	       .phyerr = 0,
	       .rssi = int8_t((w4 >> 20) & 0xff),
	       .keyix = 0xff,
	       .rate = uint8_t((w4 >> 15) & 0x1f),
	       .antenna = uint8_t(w4 >> 28),
	       .more = uint8_t((w4 >> 12) & 1)};
	if (!(w5 & 2)) {
		if (w5 & 4)
			rs->status |= AR5K_RXERR_CRC;
		if (w5 & 0x10)
			rs->status |= AR5K_RXERR_PHY, rs->phyerr = uint8_t((w5 >> 8) & 0xff);
		if (w5 & 8)
			rs->status |= AR5K_RXERR_DECRYPT;
		if (w5 & 0x20)
			rs->status |= AR5K_RXERR_MIC;
	}
	return 0;
}

// Attach copies one of these tables into hw->ops, so setup and status decoding always agree on the
// layout. Receive setup is common to both.
const ath5212_desc_ops ath5212_desc_ops_2word = {
	.setup_rx = setup_rx, .setup_tx = setup_tx_2word, .tx_status = tx_status_2word, .rx_status = rx_status_2word};
const ath5212_desc_ops ath5212_desc_ops_4word = {
	.setup_rx = setup_rx, .setup_tx = setup_tx_4word, .tx_status = tx_status_4word, .rx_status = rx_status_4word};

// ---- DMA -------------------------------------------------------------------------------------

void ath5212_hw_start_rx(ath5212_hw* hw) { ar5k_write(hw, AR5K_CR, AR5K_CR_RXE); }

int ath5212_hw_stop_rx_dma(ath5212_hw* hw) {
	ar5k_write(hw, AR5K_CR, AR5K_CR_RXD);
	// Polls until the enable bit drops, for up to 1000 * 10 microseconds, or about 10 ms.
	return ar5k_wait(hw, AR5K_CR, AR5K_CR_RXE, 0, 1000, 10) ? 0 : AR5K_EBUSY;
}

void ath5212_hw_put_rx_buf(ath5212_hw* hw, uint32_t addr) { ar5k_write(hw, AR5K_RXDP, addr); }

int ath5212_hw_tx_start(ath5212_hw* hw, unsigned q) {
	// One transmit queue is kept, so only number 0 is valid, and it must have been given a type.
	if (q != 0 || hw->txq.type == AR5K_TXQ_INACTIVE)
		return AR5K_EIO;
	if (hw->version == 0) {
		ar5k_set(hw, AR5K_CR_V0, AR5K_CR_TXE0_V0);
		return 0;
	}
	// A queue whose disable bit is still set is refused; stop clears that bit on its way out.
	if (ar5k_read(hw, AR5K_QCU_TXD) & (1u << q))
		return AR5K_EIO;
	ar5k_write(hw, AR5K_QCU_TXE, 1u << q);
	return 0;
}

int ath5212_hw_stop_tx_dma(ath5212_hw* hw, unsigned q) {
	if (q != 0 || hw->txq.type == AR5K_TXQ_INACTIVE)
		return AR5K_EIO;
	if (hw->version == 0) {
		ar5k_set(hw, AR5K_CR_V0, AR5K_CR_TXD0_V0);
		return 0;
	}
	uint32_t sts = AR5K_QCU_STS + 4 * q;
	ar5k_write(hw, AR5K_QCU_TXD, 1u << q);
	// Waits up to 40 * 100 microseconds, about 4 ms, for the two low status bits to reach zero.
	bool idle = ar5k_wait(hw, sts, 3, 0, 40, 100);
	if (!idle && hw->mac_version > 6) {
		// A queue that will not drain is forced quiet by a short channel-busy window.
		ar5k_write(hw, 0x8100, 0x000a0064);
		ar5k_write(hw, 0x80fc, ((ar5k_read(hw, 0x804c) >> 10) & 0xffff) | 0x10000);
		ar5k_set(hw, AR5K_DIAG_SW, 0x40000);
		udelay(200);
		ar5k_clear(hw, 0x80fc, 0x10000);
		idle = ar5k_wait(hw, sts, 3, 0, 40, 100);
		// Cleared whether or not the queue drained, so the forced busy state does not outlast the
		// stop.
		ar5k_clear(hw, AR5K_DIAG_SW, 0x40000);
	}
	// The disable bit is lifted even after a timeout; otherwise the next start on this queue would
	// fail.
	ar5k_write(hw, AR5K_QCU_TXD, 0);
	return idle ? 0 : AR5K_EBUSY;
}

int ath5212_hw_put_tx_buf(ath5212_hw* hw, unsigned q, uint32_t addr) {
	if (q != 0 || hw->txq.type == AR5K_TXQ_INACTIVE)
		return AR5K_EIO;
	if (hw->version == 0) {
		ar5k_write(hw, AR5K_TXDP_V0, addr);
		return 0;
	}
	// The descriptor pointer may not change while the queue is enabled, so a new chain is loaded
	// first and started afterwards.
	if (ar5k_read(hw, AR5K_QCU_TXE) & (1u << q))
		return AR5K_EIO;
	ar5k_write(hw, AR5K_QCU_TXDP + 4 * q, addr);
	return 0;
}

// Compares with exactly 1 rather than testing a bit, so an all-ones read from a vanished device
// does not count as pending.
bool ath5212_hw_is_intr_pending(ath5212_hw* hw) { return ar5k_read(hw, AR5K_INTPEND) == 1; }

int ath5212_hw_get_isr(ath5212_hw* hw, uint32_t* out) {
	uint32_t v = ar5k_read(hw, hw->version == 0 ? AR5K_ISR_V0 : AR5K_PISR);
	// All ones is what a PCI read returns when the device no longer answers. The raw value is
	// passed on with the error.
	if (v == 0xffffffff) {
		*out = v;
		return AR5K_ENODEV;
	}
	// Only the common bits share positions with the driver's mask and are filtered by it. The rest
	// are translated one by one below, without that filter.
	uint32_t st = v & hw->imr & AR5K_INT_COMMON;
	if (hw->version == 0) {
		if (v & 0x780000)
			st |= AR5K_INT_FATAL;
		*out = st;
		return 0;
	}
	uint32_t s2 = ar5k_read(hw, AR5K_SISR2);
	if (v & (1u << 19))
		st |= 0x80000;
	if (v & (1u << 20))
		st |= 0x100000;
	if (s2 & 0x700000)
		st |= 0x80000;
	if (v & (1u << 23)) {
		// Bit 23 is a summary whose cause lies in the secondary register: with bit 29 set there,
		// both 0x200000 and 0x400000 are reported.
		st |= (s2 & (1u << 29)) ? 0x600000 : 0x200000;
		if (s2 & (1u << 26))
			st |= 0x800000;
		if (s2 & (1u << 27))
			st |= 0x2000000;
		if (s2 & (1u << 28))
			st |= 0x4000000;
	}
	if (v & (1u << 22))
		st |= 0x8000000;
	if (v & (1u << 25))
		st |= 0x10000000;
	if (v & (1u << 26))
		st |= 0x20000000;
	if (v & (1u << 27))
		st |= 0x40000000;
	// Each queue cause adds its 10-bit queue set to txq_pending, from the low or high half of a
	// secondary register. The bits only accumulate here, so whoever handles the queues has to
	// clear them.
	if (v & (1u << 6))
		hw->txq_pending |= ar5k_read(hw, AR5K_SISR0) & 0x3ff;
	if (v & (1u << 7))
		hw->txq_pending |= (ar5k_read(hw, AR5K_SISR0) >> 16) & 0x3ff;
	if (v & (1u << 8))
		hw->txq_pending |= ar5k_read(hw, AR5K_SISR1) & 0x3ff;
	if (v & (1u << 10))
		hw->txq_pending |= (ar5k_read(hw, AR5K_SISR1) >> 16) & 0x3ff;
	if (v & (1u << 11))
		hw->txq_pending |= s2 & 0x3ff;
	if (v & (1u << 25))
		hw->txq_pending |= ar5k_read(hw, AR5K_SISR3) & 0x3ff;
	if (v & (1u << 26))
		hw->txq_pending |= (ar5k_read(hw, AR5K_SISR3) >> 16) & 0x3ff;
	if (v & (1u << 27))
		hw->txq_pending |= ar5k_read(hw, AR5K_SISR4) & 0x3ff;
	*out = st;
	return 0;
}

uint32_t ath5212_hw_set_imr(ath5212_hw* hw, uint32_t nw) {
	uint32_t old = hw->imr;
	// Delivery is switched off while the masks change, so no interrupt arrives under a
	// half-written set. The read back pushes the posted write out to the chip.
	if (old & AR5K_INT_GLOBAL) {
		ar5k_write(hw, AR5K_IER, 0);
		ar5k_read(hw, AR5K_IER);
	}
	if (hw->version != 0) {
		// The low ten bits of the secondary mask are carried over, as the rest is rebuilt from nw.
		uint32_t pri = nw & AR5K_INT_COMMON, sec = ar5k_read(hw, AR5K_SIMR2) & 0x3ff;
		// One driver bit can stand for several hardware causes; this one opens a primary bit and
		// three secondary ones, the same set that get_isr folds back into 0x80000.
		if (nw & (1u << 19))
			pri |= 0x80000, sec |= 0x700000;
		if (nw & (1u << 20))
			pri |= 0x100000;
		if (nw & (1u << 21))
			pri |= 0x800000, sec |= 0x1000000;
		if (nw & (1u << 22))
			sec |= 0x20000000;
		if (nw & (1u << 23))
			sec |= 0x4000000;
		if (nw & (1u << 25))
			sec |= 0x8000000;
		if (nw & (1u << 26))
			sec |= 0x10000000;
		if (nw & (1u << 27))
			pri |= 0x400000;
		ar5k_write(hw, AR5K_PIMR, pri);
		ar5k_write(hw, AR5K_SIMR2, sec);
	} else {
		uint32_t pri = nw & AR5K_INT_COMMON;
		if (nw & (1u << 19))
			pri |= 0x780000;
		ar5k_write(hw, AR5K_IMR_V0, pri);
	}
	if (!(nw & 0x8))
		ar5k_write(hw, AR5K_SISR_IMR_V0, 0);
	// Stored in the driver's own bit layout, before delivery is turned on again, because get_isr
	// filters with it.
	hw->imr = nw;
	if (nw & AR5K_INT_GLOBAL) {
		ar5k_write(hw, AR5K_IER, hw->ier);
		ar5k_read(hw, AR5K_IER);
	}
	return old;
}

int ath5212_hw_update_tx_triglevel(ath5212_hw* hw, bool increase) {
	// Interrupts are held off during the change. The returned old mask still has the global bit if
	// it was on, so handing it back at the end restores the earlier state.
	uint32_t imr = ath5212_hw_set_imr(hw, hw->imr & ~AR5K_INT_GLOBAL);
	int cur = int((ar5k_read(hw, AR5K_TXCFG) >> 4) & 0x3f), level;
	int rc = 0;
	if (increase) {
		// Raising goes half the remaining way to 37, so 5 becomes 21 and then 29, with rounding
		// stopping it at 36. Lowering goes one step at a time.
		level = cur + (37 - cur) / 2;
	} else {
		level = cur - 1;
		// The level never drops below 1. The error leaves through done so that the interrupt mask
		// is still restored.
		if (level <= 0) {
			rc = AR5K_EIO;
			goto done;
		}
	}
	if (hw->version == 0)
		ar5k_write(hw, 0x8064, uint32_t(level));
	else
		ar5k_field(hw, AR5K_TXCFG, 0x3f0, 4, uint32_t(level));
done:
	ath5212_hw_set_imr(hw, imr);
	return rc;
}

} // namespace tarn
