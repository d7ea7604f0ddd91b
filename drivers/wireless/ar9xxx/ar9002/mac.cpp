// AR9002 MAC operations: the AR5416-format transmit descriptor and its status, receive
// descriptor set-up, and the interrupt status read and decode.
#include "drivers/wireless/ar9xxx/ar9002/ar9002.h"
#include "libc/string.h"

namespace tarn {

// Descriptor words: link, buffer, control 0-11, status 0-9.
constexpr unsigned DS_LINK = 0, DS_DATA = 1, DS_CTL = 2, DS_STATUS = 14, DS_WORDS = 24;
// Ten status words starting at word 14 end at word 24, or 96 bytes. A change to the layout that no
// longer matches the descriptor length fails to build.
static_assert(DS_WORDS * 4 == AR9002_DESC_LEN);

constexpr uint32_t ISR = 0x80, ISR_RAC = 0xc0, ISR_S2 = 0x8c, ISR_S0 = 0xc4, ISR_S1 = 0xc8, ISR_TIMER = 0xd8;
constexpr uint32_t ASYNC_CAUSE = 0x4038, SYNC_CAUSE = 0x4028, RTC_STATUS = 0x7044, RESET_CTL = 0x4000;
constexpr uint32_t SYNC_MASK = 0x23f60;
// ISR_DIRECT covers bits that have the same position in the register and in the reported mask, so
// they are copied unmapped. The other two groups each collapse into one flag.
constexpr uint32_t ISR_BCNMISC = 0x800000, ISR_GENTMR = 0x10000000, ISR_DIRECT = 0x105d8ba, ISR_RX_ANY = 0x81000005,
		   ISR_TX_ANY = 0x5c0;

static inline uint32_t* ctl(void* d) { return static_cast<uint32_t*>(d) + DS_CTL; }
static inline uint32_t* sts(void* d) { return static_cast<uint32_t*>(d) + DS_STATUS; }

void ar9002_rx_enable(ar5416_hw* hw) { REG_WRITE(hw, 0x8, 4); }

void ar9002_set_desc_link(ar5416_hw*, void* desc, uint32_t link) { static_cast<uint32_t*>(desc)[DS_LINK] = link; }

// The pointer leads into the descriptor itself, so a later write through it changes the chain in
// place.
void ar9002_desc_link_ptr(ar5416_hw*, void* desc, uint32_t** link) { *link = static_cast<uint32_t*>(desc) + DS_LINK; }

// Handles one buffer of a frame that may span several descriptors. Run it after
// ar9002_set_txdesc_fields, which assigns control words 0 and 1 outright and would erase the
// length stored here.
void ar9002_fill_txdesc(ar5416_hw*, void* desc, uint32_t seg_len, bool first, bool last, const void* first_desc,
			uint32_t buf_addr, unsigned) {
	uint32_t* c = ctl(desc);
	static_cast<uint32_t*>(desc)[DS_DATA] = buf_addr;
	if (first) {
		// The OR keeps the type, key and flags already in the word. It also means a second call
		// would mix two lengths.
		c[1] |= seg_len | (last ? 0 : AR9002_TXC1_MORE);
	} else {
		c[0] = 0;
		if (last) {
			// The last descriptor repeats the first one's tries and rates; those in between carry
			// zeros.
			const uint32_t* fc = ctl(const_cast<void*>(first_desc));
			c[1] = seg_len;
			c[2] = fc[2];
			c[3] = fc[3];
		} else {
			c[1] = seg_len | AR9002_TXC1_MORE;
			c[2] = c[3] = 0;
		}
	}
	// Also clears the done bit that ar9002_proc_txdesc polls, so an old completion is not taken
	// for a new one.
	memset(sts(desc), 0, 10 * sizeof(uint32_t));
}

void ar9002_set_txdesc_fields(ar5416_hw* hw, void* desc, uint32_t pkt_len, uint32_t type, uint32_t power,
			      uint32_t key_index, uint32_t key_type, uint32_t flags) {
	uint32_t* c = ctl(desc);
	bool key_valid = key_index != AR9002_KEY_NONE;
	// The power field is bits 16 to 21; a larger value would spill into the bits above.
	if (power > 63)
		power = 63;
	c[0] = (pkt_len & 0xfff) | (flags & AR9002_TXF_CLRDMASK ? 1u << 12 : 0) |
	       (flags & AR9002_TXF_VEOL ? 1u << 23 : 0) | (flags & AR9002_TXF_NOINT ? 1u << 29 : 0) | power << 16 |
	       (key_valid ? 1u << 30 : 0);
	c[1] = (key_valid ? (key_index << 13) & 0xfe000 : 0) | ((type << 20) & 0xf00000) |
	       (flags & AR9002_TXF_NOACK ? 1u << 24 : 0) | (flags & AR9002_TXF_EXT_ONLY ? 1u << 27 : 0) |
	       (flags & AR9002_TXF_EXT_AND_CTL ? 1u << 28 : 0);
	c[6] = (key_type << 26) & 0xc000000;
	if (hw->macversion == 0xc0 || hw->macversion == 0x140)
		c[8] = c[9] = c[10] = c[11] = 0;
}

void ar9002_set_rate_series(ar5416_hw*, void* first, void* last, uint32_t dur_update, uint32_t rts_rate, uint32_t,
			    const ar5416_rate_series* series, uint32_t count, uint32_t flags) {
	uint32_t* c = ctl(first);
	// Unused series stay zero, which means no tries, and entries beyond the fourth are ignored.
	ar5416_rate_series s[4] = {};
	for (unsigned i = 0; i < count && i < 4; i++)
		s[i] = series[i];
	// RTS wins when both flags are given, and the two bits are never left set together.
	if (flags & AR9002_TXF_RTS)
		c[0] = (c[0] | AR9002_TXC0_RTS) & ~AR9002_TXC0_CTS;
	else if (flags & AR9002_TXF_CTS)
		c[0] = (c[0] | AR9002_TXC0_CTS) & ~AR9002_TXC0_RTS;
	else
		c[0] &= ~(AR9002_TXC0_RTS | AR9002_TXC0_CTS);
	c[2] = (dur_update ? 0x8000 : 0);
	c[3] = 0;
	c[7] = (rts_rate & 0xff) << 20;
	for (unsigned i = 0; i < 4; i++) {
		c[2] |= uint32_t(s[i].tries & 0xf) << (16 + 4 * i);
		c[3] |= uint32_t(s[i].rate & 0xff) << (8 * i);
		uint32_t dur = (s[i].duration & 0x7fff) | (s[i].flags & AR9002_RATE_RTSCTS ? 0x8000 : 0);
		// Two durations share a word. An even series assigns it, dropping stale contents, and the
		// odd one adds the upper half.
		c[4 + i / 2] = (i % 2 ? c[4 + i / 2] : 0) | dur << (16 * (i % 2));
		// Each series takes five bits from 5 * i plus one at 28 + i. Series 2 uses bits 10 to 14
		// and bit 30, so the four stay clear of the RTS rate at bits 20 to 27.
		c[7] |= ((s[i].flags >> 1) & 3) << (5 * i) | uint32_t(s[i].chainmask & 7) << (5 * i + 2) |
			uint32_t((s[i].flags >> 3) & 1) << (28 + i);
	}
	uint32_t* lc = ctl(last);
	lc[2] = c[2];
	lc[3] = c[3];
}

void ar9002_set_desc_bit24(ar5416_hw*, void* desc, uint32_t value) {
	uint32_t* c = ctl(desc);
	c[0] = value ? c[0] | 1u << 24 : c[0] & ~(1u << 24);
}

int ar9002_proc_txdesc(ar5416_hw* hw, void* desc, ar5416_tx_report* ts) {
	const uint32_t* s = sts(desc);
	// Until the done bit is set nothing in the report is touched.
	if (!(s[9] & 1))
		return AR9K_EINPROGRESS;
	ts->tstamp = s[2];
	ts->status = 0;
	ts->flags = 0;
	if (s[9] & (1u << 17))
		ts->status |= AR_TXERR_TIMER_EXPIRED;
	ts->rateindex = uint8_t(s[9] >> 28);
	ts->seqnum = uint16_t((s[9] >> 1) & 0xfff);
	ts->ba_bits = uint8_t((s[9] >> 21) & 3);
	for (unsigned i = 0; i < 3; i++)
		ts->rssi_ctl[i] = int8_t(s[0] >> (8 * i));
	// Without this bit ba_low and ba_high keep their previous contents, so check AR9002_TXS_BA
	// before using them.
	if (s[0] & (1u << 30)) {
		ts->flags |= AR9002_TXS_BA;
		ts->ba_low = s[3];
		ts->ba_high = s[4];
	}
	if (s[1] & 1) {
		// A frame the MAC filtered after running out of retries never went out: keep the
		// retry error beside the filtered bit, so the transmit path completes it with EIO.
		ts->status |= AR_TXERR_FILT | (s[1] & 2 ? AR_TXERR_XRETRY : 0);
	} else {
		if (s[1] & 2)
			ts->status |= AR_TXERR_XRETRY;
		if (s[1] & 8)
			ts->status |= AR_TXERR_FIFO;
		if (s[1] & 4) {
			ts->status |= AR_TXERR_XTXOP;
			ar5416_tx_trigger_step(hw, true);
		}
	}
	if (s[1] & (1u << 19))
		ts->status |= AR_TXERR_10;
	if (s[1] & (1u << 18))
		ts->flags |= AR9002_TXS_DESC_CFG;
	// Each underrun kind steps the trigger separately, so one report can step it more than once.
	if (s[1] & (1u << 17)) {
		ts->flags |= AR9002_TXS_DATA_UNDERRUN;
		ar5416_tx_trigger_step(hw, true);
	}
	if (s[1] & (1u << 16)) {
		ts->flags |= AR9002_TXS_DELIM_UNDERRUN;
		ar5416_tx_trigger_step(hw, true);
	}
	ts->shortretry = uint8_t((s[1] >> 4) & 0xf);
	ts->longretry = uint8_t((s[1] >> 8) & 0xf);
	ts->virtcol = uint8_t((s[1] >> 12) & 0xf);
	for (unsigned i = 0; i < 3; i++)
		ts->rssi_ext[i] = int8_t(s[5] >> (8 * i));
	ts->rssi = int8_t(s[5] >> 24);
	ts->evm[0] = s[5];
	ts->evm[1] = s[6];
	ts->evm[2] = s[7];
	return 0;
}

void ar9002_setup_rxdesc(ar5416_hw*, void* desc, uint32_t size, uint32_t flags) {
	uint32_t* d = static_cast<uint32_t*>(desc);
	// The size field has 12 bits, so 4095 is the largest buffer; 4096 would be stored as 0.
	d[3] = (size & 0xfff) | (flags & AR9002_RXF_INTREQ ? 1u << 13 : 0);
	d[12] &= ~1u;
	memset(d + 4, 0, (DS_WORDS - 4) * sizeof(uint32_t));
}

// False means nothing is pending here or the read failed. True can still come with no bits set,
// when the unconditional read below returns 0.
bool ar9002_get_isr(ar5416_hw* hw, uint32_t* bits) {
	uint32_t p = 0, s = 0, q = 0, secondary = 0;
	*bits = 0;
	if (hw->macversion == 0x14 || !(hw->intr_enable & 1)) {
		p = REG_READ(hw, ISR);
	} else {
		// The primary status is read only while the RTC reports state 2; otherwise just the
		// synchronous causes count.
		if ((REG_READ(hw, ASYNC_CAUSE) & 2) && (REG_READ(hw, RTC_STATUS) & 0xf) == 2)
			p = REG_READ(hw, ISR);
		s = REG_READ(hw, SYNC_CAUSE) & SYNC_MASK;
		if (!p && !s)
			return false;
	}
	if (p) {
		if (p & ISR_BCNMISC) {
			static const uint8_t from[7] = {24, 29, 26, 25, 23, 22, 30};
			static const uint32_t to[7] = {0x200000,   0x400000,   0x800000, 0x2000000,
						       0x20000000, 0x10000000, 0x4000000};
			// Read before ISR_RAC, whose read clears the pending causes. The tables pair up by
			// index: status bit 24 becomes 0x200000.
			uint32_t s2 = REG_READ(hw, ISR_S2);
			for (unsigned i = 0; i < 7; i++)
				if (s2 & (1u << from[i]))
					secondary |= to[i];
		}
		q = REG_READ(hw, ISR_RAC);
		// All ones is what a device that no longer answers on the bus returns, so the mapped
		// causes are dropped too.
		if (q == 0xffffffff) {
			*bits = 0;
			return false;
		}
		*bits = q & ISR_DIRECT;
		if (q & ISR_RX_ANY)
			*bits |= AR_INT_RX;
		if (q & ISR_TX_ANY) {
			*bits |= AR_INT_TX;
			uint32_t s0 = REG_READ(hw, ISR_S0), s1 = REG_READ(hw, ISR_S1);
			// Queue bits accumulate across calls, ten from each half of both registers, until the
			// consumer clears them.
			hw->intr_txqs |= (s0 & 0x3ff) | ((s0 >> 16) & 0x3ff) | (s1 & 0x3ff) | ((s1 >> 16) & 0x3ff);
		}
		*bits |= secondary;
	}
	if (hw->macversion == 0x14)
		return true;
	if (q & ISR_GENTMR) {
		uint32_t t = REG_READ(hw, ISR_TIMER);
		// The timer fields are overwritten on each such interrupt, and a threshold alone does not
		// raise AR9002_INT_GENTIMER.
		hw->intr_gen_timer_trigger = t & 0xff80;
		hw->intr_gen_timer_thresh = (t >> 16) & 0xff80;
		if (t & 0xff80)
			*bits |= AR9002_INT_GENTIMER;
		if (t & 0x10)
			*bits |= AR_INT_TIM_TIMER;
	}
	if (s) {
		if (s & 0x60)
			*bits |= AR_INT_FATAL;
		if (s & 0x1000) {
			REG_WRITE(hw, RESET_CTL, 0x100);
			REG_WRITE(hw, RESET_CTL, 0);
			*bits |= AR_INT_FATAL;
		}
		// Writes back just the causes that were seen; the read after it pushes the posted write
		// out to the device.
		REG_WRITE(hw, SYNC_CAUSE, s);
		REG_READ(hw, SYNC_CAUSE);
	}
	return true;
}

// ar9002_family_attach calls this for each version it attaches, so the handlers test macversion
// themselves where chips differ.
void ar9002_mac_attach(ar5416_hw* hw) {
	ar5416_family_ops& ops = hw->ops;
	ops.rx_enable = ar9002_rx_enable;
	ops.set_desc_link = ar9002_set_desc_link;
	ops.desc_link_ptr = ar9002_desc_link_ptr;
	ops.get_isr = ar9002_get_isr;
	ops.fill_txdesc = ar9002_fill_txdesc;
	ops.proc_txdesc = ar9002_proc_txdesc;
	ops.set_txdesc_fields = ar9002_set_txdesc_fields;
	ops.set_rate_series = ar9002_set_rate_series;
	ops.set_desc_ctl_bit = ar9002_set_desc_bit24;
}

} // namespace tarn
