// The AR9300 family object: its attach, the choice of register arrays, PCI Express power
// save, the 23-word transmit descriptor, the transmit status ring, the receive status at
// the head of each buffer, and the interrupt decode.
#include "core/iobuf.h"
#include "core/malloc.h"
#include "libc/string.h"
#include "drivers/wireless/ar9xxx/ar9003/family.h"

#include "support/utility.h"

namespace tarn {

using support::max;
using support::min;

namespace {

// ---- descriptor layout ------------------------------------------------------------------
constexpr unsigned TXD_CHECKSUM = 10;
constexpr uint32_t TXD_WORD0 = 0x168cc017; // signature, bits 15 and 14, length 0x17 words
// Both ar9003_desc_frame_fields and ar9003_desc_rate_series store this word, so word 19 holds the
// same value whichever of them ran last.
constexpr uint32_t TXD_WORD19 = 0x20000000;
constexpr uint32_t SIGNATURE = 0x168c;

constexpr unsigned TXS_WORDS = AR9300_TXS_WORDS, TXS_BYTES = 4 * TXS_WORDS;

// Receive: the chip writes a 48-byte status at the head of every buffer it fills and
// leaves the AR5416-format descriptor that carried the buffer to it untouched.
//   word 0 bits 31-16 0x168C, bit 15 valid      word 3 time stamp
//   word 1 bits 11-0 data length                word 4 bit 0 done, bits 1-5 CRC, PHY,
//   word 2 bits 7-0 rate code, 15-8 combined            decrypt, MIC errors and more
//          RSSI, 23-16 antenna, 31-24 key index         fragments, bits 15-8 PHY error
//   words 5-11 zero
constexpr unsigned RXS_BYTES = 48;
constexpr uint32_t RXS_DONE = 0x1, RXS_CRC = 0x2, RXS_PHY = 0x4, RXS_DECRYPT = 0x8, RXS_MIC = 0x10, RXS_MORE = 0x20;

uint32_t* words(void* desc) { return static_cast<uint32_t*>(desc); }

} // namespace

// Adds words 0 to 9, then folds the high half of the sum into the low half. A carry out of the
// fold is dropped: a sum of 0x0001ffff gives 0xffff + 1, stored as 0. The signed shift does not
// matter, as only the low 16 bits are returned. Word 10 is outside the sum, so storing the result
// does not alter it, but a later change to any of words 0 to 9 needs a new checksum.
uint16_t ar9003_desc_checksum(const uint32_t* desc) {
	uint32_t sum = 0;
	for (unsigned i = 0; i < TXD_CHECKSUM; i++)
		sum += desc[i];
	return uint16_t(sum + uint32_t(int32_t(sum) >> 16));
}

// ---- arrays ------------------------------------------------------------------------------

const ar9003_array_set* ar9003_arrays_of(const ar5416_hw* hw) {
	// An AR_SREV_9485 chip of any revision other than 1 takes the OTHER arrays.
	unsigned v = hw->macversion == AR_SREV_9340                      ? AR9003_VARIANT_0300
		     : hw->macversion == AR_SREV_9485 && hw->macrev == 1 ? AR9003_VARIANT_9485_1
									 : AR9003_VARIANT_OTHER;
	return &ar9003_tables->variant[v];
}

namespace {

// The row count handed on is `rows`, not `provided`, so a partly carried table looks whole from
// here on. ar9003_tables_ready must therefore pass before the array is written.
ar5416_array to_array(const ar9003_table& t) {
	if (t.absent() || !t.values)
		return {nullptr, 0, 0};
	return {t.values, t.rows, t.cols};
}

// A gain type above 3 has no table of its own and falls back to entry 0, which also keeps the
// index inside tx_gain.
const ar9003_table& tx_gain_table(ar5416_hw* hw) {
	const ar9003_array_set* set = ar9003_arrays_of(hw);
	unsigned type = ar9003_tx_gain_type(hw);
	// The 0x300 chip has one transmit gain table for every type.
	if (type > 3 || hw->macversion == AR_SREV_9340)
		type = 0;
	return set->tx_gain[type];
}
const ar9003_table& rx_gain_table(ar5416_hw* hw) {
	return ar9003_arrays_of(hw)->rx_gain[ar9003_rx_gain_type(hw) == 1 ? 1 : 0];
}

// Fills the array slots from the chip version alone. The two gain slots start with entry 0 and are
// replaced by ar9003_choose_gain_arrays, which asks for the board's gain types.
void ar9003_choose_arrays(ar5416_hw* hw) {
	const ar9003_array_set* set = ar9003_arrays_of(hw);
	for (unsigned s = 0; s < 3; s++) {
		hw->arrays.soc[s] = to_array(set->stage[0][s]);
		hw->arrays.mac[s] = to_array(set->stage[1][s]);
		hw->arrays.bb[s] = to_array(set->stage[2][s]);
		hw->arrays.radio[s] = to_array(set->stage[3][s]);
	}
	hw->arrays.ar9300_fast_clock = to_array(set->fast_clock);
	hw->arrays.ar9340_extra = to_array(set->extra);
	// One table serves both directions, so ar9003_pcie_power_save writes the same rows whichever
	// way the power goes.
	hw->arrays.pcie_power_off = hw->arrays.pcie_power_on = to_array(set->pcie);
	hw->arrays.ar9300_rx_gain = to_array(set->rx_gain[0]);
	hw->arrays.ar9300_tx_gain = to_array(set->tx_gain[0]);
}

void ar9003_choose_gain_arrays(ar5416_hw* hw) {
	hw->arrays.ar9300_tx_gain = to_array(tx_gain_table(hw));
	hw->arrays.ar9300_rx_gain = to_array(rx_gain_table(hw));
}

} // namespace

// A table with no rows counts as complete, so an array that a variant does not have never blocks
// the chip. What blocks it is a table with a known row count and missing rows, or an incomplete
// EEPROM image. ar9003_write_arrays calls this before its first register write.
int ar9003_tables_ready(ar5416_hw* hw) {
	const ar9003_array_set* set = ar9003_arrays_of(hw);
	// Only what this chip will write is required.
	bool ok = tx_gain_table(hw).complete() && rx_gain_table(hw).complete() && !hw->ar9300.image_incomplete;
	// Each test reads "not needed, or complete". Its condition has to match the one under which
	// the array is written, here the fast clock test in ar9003_write_arrays.
	ok = ok && (!(hw->caps.hw_caps & AR_CAP_FASTCLOCK) || set->fast_clock.complete());
	ok = ok && (hw->macversion != AR_SREV_9340 || set->extra.complete());
	ok = ok && (!hw->ar9300.pcie_serdes_write || set->pcie.complete());
	for (auto& group : set->stage)
		for (auto& t : group)
			ok = ok && t.complete();
	return ok ? 0 : AR9003_ENOTSUP_ARRAYS;
}

namespace {

// Does nothing off PCI Express or with the power save setting at 2. The workaround registers are
// written only when `restore` is 0, while the serdes rows are written on either value.
void ar9003_pcie_power_save(ar5416_hw* hw, int restore, int power_off) {
	if (!hw->is_pciexpress || hw->config.pcie_powersave_enable == 2)
		return;
	bool is_0300 = hw->macversion == AR_SREV_9340;
	if (restore == 0) {
		REG_SET_BIT(hw, is_0300 ? AR_WA : AR_PCIE_PM_CTRL, 1u << 19);
		// A nonzero pcie_wa takes precedence over the general wa_value.
		REG_WRITE(hw, is_0300 ? AR_WA_AR9340 : AR_WA, hw->ar9300.pcie_wa ? hw->ar9300.pcie_wa : hw->wa_value);
	}
	// The same flag makes ar9003_tables_ready demand a complete pcie table.
	if (!hw->ar9300.pcie_serdes_write)
		return;
	const ar5416_array& a = power_off ? hw->arrays.pcie_power_off : hw->arrays.pcie_power_on;
	if (!ar5416_array_present(a))
		return;
	for (uint32_t r = 0; r < a.rows; r++)
		REG_WRITE(hw, ar5416_array_value(a, r, 0), ar5416_array_value(a, r, 1));
}

// ---- MAC and descriptors -------------------------------------------------------------------

void ar9003_start_receive(ar5416_hw* hw) { REG_WRITE(hw, AR_CR, 0); }

// Replaces only the low 16 bits of word 10 and keeps the upper half, unlike ar9003_desc_fill,
// which stores the whole word.
void ar9003_set_checksum(uint32_t* d) { d[TXD_CHECKSUM] = (d[TXD_CHECKSUM] & 0xffff0000) | ar9003_desc_checksum(d); }

// The link is word 1, which the checksum covers, so word 10 is computed again after each change.
void ar9003_desc_set_link(ar5416_hw*, void* desc, uint32_t link) {
	uint32_t* d = words(desc);
	d[1] = link;
	ar9003_set_checksum(d);
}

// A store through this pointer changes word 1 without touching the checksum in word 10;
// ar9003_desc_set_link does both.
void ar9003_desc_link_address(ar5416_hw*, void* desc, uint32_t** link) { *link = &words(desc)[1]; }

// Writes the per-buffer words of one descriptor in a frame's chain. Words 1, 5, 7 and 9 are not
// set here, yet they are part of the checksum, so they must hold their values beforehand or the
// checksum must be redone.
void ar9003_desc_fill(ar5416_hw*, void* desc, uint32_t seglen, bool first, bool last, const void* first_desc,
		      uint32_t buf_addr, uint32_t qcu) {
	uint32_t* d = words(desc);
	d[0] = TXD_WORD0 | (qcu & 0x1f) << 8;
	d[2] = buf_addr;
	d[3] = (seglen & 0xfff) << 16;
	d[4] = d[6] = d[8] = 0;
	d[TXD_CHECKSUM] = ar9003_desc_checksum(d);
	// Bit 12 of word 12 says that more buffers follow. On the first descriptor it is OR-ed in to
	// keep the key and type bits. ar9003_desc_frame_fields assigns word 12 outright, so it has to
	// run before this function or the bit is lost.
	if (first) {
		if (!last)
			d[12] |= 0x1000;
	} else if (last) {
		// The last descriptor repeats the tries and rates of the first. If the rates are set
		// later, ar9003_desc_rate_series copies the same two words itself.
		const uint32_t* f = static_cast<const uint32_t*>(first_desc);
		d[11] = d[12] = 0;
		d[13] = f[13];
		d[14] = f[14];
	} else {
		d[11] = 0;
		d[12] = 0x1000;
		d[13] = d[14] = 0;
	}
}

// Assigns words 11, 12 and 17 to 22 outright. Bits 22, 24 and 31 of word 11 and the contents of
// word 18 are lost, so ar9003_desc_rate_series and ar9003_desc_control_bit must come after this
// call.
void ar9003_desc_frame_fields(ar5416_hw* hw, void* desc, uint32_t pktlen, uint32_t type, uint32_t power, uint32_t keyix,
			      uint32_t keytype, uint32_t flags) {
	uint32_t* d = words(desc);
	// The lowest of the request, the 6-bit field limit and the board's cap wins: a power of 70
	// with a cap of 40 gives 40.
	uint32_t p = min(min(power, uint32_t(63)), uint32_t(hw->ar9300.power_cap));
	// An index of all ones means no key; bit 30 of word 11 and the key index field then stay 0.
	bool key = keyix != 0xffffffff;
	d[11] = (pktlen & 0xfff) | ((flags >> 8) & 1) << 12 | ((flags >> 10) & 1) << 14 | p << 16 |
		((flags >> 5) & 1) << 23 | (key ? 1u << 30 : 0);
	d[12] = (key ? (keyix & 0x7f) << 13 : 0) | (type & 0xf) << 20 | ((flags >> 1) & 1) << 24 |
		((flags >> 6) & 1) << 27 | ((flags >> 7) & 1) << 28;
	d[17] = (keytype & 3) << 26 | ((flags >> 16) & 1) << 31;
	d[18] = 0;
	d[19] = TXD_WORD19;
	d[20] = d[21] = d[22] = 0;
}

void ar9003_desc_rate_series(ar5416_hw*, void* first, void* last, uint32_t dur_update, uint32_t rtscts_rate, uint32_t,
			     const ar5416_rate_series* s, uint32_t nseries, uint32_t flags) {
	uint32_t* d = words(first);
	// Bits 22 and 31 exclude each other. If both flags are given, 0x4 wins, and with neither both
	// bits are cleared, so a reused descriptor keeps no old choice.
	if (flags & 0x4)
		d[11] = (d[11] & ~(1u << 31)) | 1u << 22;
	else if (flags & 0x8)
		d[11] = (d[11] & ~(1u << 22)) | 1u << 31;
	else
		d[11] &= ~(1u << 22 | 1u << 31);
	// Series beyond nseries stay zero and so have 0 tries. The copy also keeps the code below from
	// reading past the caller's array.
	ar5416_rate_series z[AR5416_RATE_SERIES] = {};
	for (unsigned i = 0; i < AR5416_RATE_SERIES && i < nseries; i++)
		z[i] = s[i];
	// Each try count has four bits, so a count of 16 would be stored as 0.
	d[13] = (dur_update ? 1u << 15 : 0) | (z[0].tries & 0xf) << 16 | (z[1].tries & 0xf) << 20 |
		(z[2].tries & 0xf) << 24 | (z[3].tries & 0xf) << 28;
	d[14] = (z[0].rate & 0xff) | (z[1].rate & 0xff) << 8 | (z[2].rate & 0xff) << 16 | (z[3].rate & 0xff) << 24;
	d[15] = (z[0].duration & 0x7fff) | (z[0].flags & 1) << 15 | (z[1].duration & 0x7fff) << 16 |
		(z[1].flags & 1) << 31;
	d[16] = (z[2].duration & 0x7fff) | (z[2].flags & 1) << 15 | (z[3].duration & 0x7fff) << 16 |
		(z[3].flags & 1) << 31;
	uint32_t w18 = (rtscts_rate & 0xff) << 20;
	// Each series takes five bits: flag bits 1 and 2, then three chain mask bits. Series 1 with
	// flags 0x2 and chain mask 3 adds 0x20 | 0x180 = 0x1a0. Series 3 ends at bit 19, just below
	// the RTS/CTS rate, and flag bit 3 goes to bits 28 to 31.
	for (unsigned i = 0; i < 4; i++) {
		w18 |= ((z[i].flags >> 1) & 3) << (5 * i) | (z[i].chainmask & 7) << (5 * i + 2);
		w18 |= ((z[i].flags >> 3) & 1) << (28 + i);
	}
	d[18] = w18;
	d[19] = TXD_WORD19;
	// The last descriptor carries the tries and rates too; a one-descriptor frame already has
	// them.
	if (last && last != first) {
		words(last)[13] = d[13];
		words(last)[14] = d[14];
	}
}

void ar9003_desc_control_bit(ar5416_hw*, void* desc, uint32_t value) {
	uint32_t* d = words(desc);
	d[11] = (d[11] & ~(1u << 24)) | (value ? 1u << 24 : 0);
}

// Nothing in this driver calls the four further setters; they keep the slots filled.
void ar9003_desc_unused(ar5416_hw*, void*, uint32_t, uint32_t) {}

// The status ring entry at the tail, not the descriptor, tells of the next completed frame:
// there is one transmit queue, so entries come in the order frames were queued.
int ar9003_desc_tx_status(ar5416_hw* hw, void*, ar5416_tx_report* ts) {
	ar9300_txs_ring& ring = hw->ar9300.ts_ring;
	if (!ring.mem || !ring.count)
		return AR9K_EINPROGRESS;
	uint32_t* e = ring.mem + unsigned(ring.tail) * TXS_WORDS;
	// Bit 0 of word 8 marks a finished entry. The tail stays put here, so the next call looks at
	// the same entry.
	if (!(e[8] & 1))
		return AR9K_EINPROGRESS;
	// The tail moves on before the signature is checked, so a bad entry is used up with AR9003_EIO
	// and cannot stall the ring.
	ring.tail = uint16_t((ring.tail + 1) % ring.count);
	if ((e[0] >> 16) != SIGNATURE || !(e[0] & 0x8000)) {
		memset(e, 0, TXS_BYTES);
		return AR9003_EIO;
	}
	uint32_t w3 = e[3];
	bool ba = e[2] & (1u << 30);
	*ts = {};
	ts->tstamp = e[4];
	ts->seqnum = uint16_t((e[8] >> 1) & 0xfff);
	// Reorders the error bits: bits 1, 3, 2 and 19 of word 3 become status bits 0, 1, 2 and 4. A
	// word of 0x8 gives status 2.
	ts->status =
		uint8_t(((w3 >> 1) & 1) << 0 | ((w3 >> 3) & 1) << 1 | ((w3 >> 2) & 1) << 2 | ((w3 >> 19) & 1) << 4);
	ts->rateindex = uint8_t((e[8] >> 21) & 3);
	ts->rssi = int8_t(e[7] >> 24);
	ts->shortretry = uint8_t((w3 >> 4) & 0xf);
	ts->longretry = uint8_t((w3 >> 8) & 0xf);
	ts->virtcol = uint8_t((w3 >> 12) & 0xf);
	ts->flags = uint8_t((ba ? 1 : 0) | ((w3 >> 18) & 1) << 2 | ((w3 >> 17) & 1) << 3 | ((w3 >> 16) & 1) << 4);
	for (unsigned i = 0; i < 3; i++) {
		ts->rssi_ctl[i] = int8_t(e[2] >> (8 * i));
		ts->rssi_ext[i] = int8_t(e[7] >> (8 * i));
	}
	ts->qid = uint8_t((e[0] >> 8) & 0xf);
	ts->desc_id = uint16_t(e[1] >> 16);
	ts->tid = uint8_t((e[8] >> 28) & 0xf);
	// Without the block acknowledgement bit the bitmap stays zero from the reset of *ts.
	if (ba) {
		ts->ba_low = e[5];
		ts->ba_high = e[6];
	}
	// Each of these bits that is set raises the transmit trigger once, so an entry with bits 2 and
	// 17 raises it by two steps.
	static const unsigned raise_bits[] = {2, 16, 17};
	for (unsigned bit : raise_bits)
		if (w3 & (1u << bit))
			ar5416_tx_trigger_step(hw, true);
	// Clears the done bit, or the entry would be taken for a new completion when the tail comes
	// round again.
	memset(e, 0, TXS_BYTES);
	return 0;
}

// ---- receive ------------------------------------------------------------------------------

// The buffer's status head is cleared before the chip sees the buffer, so an old status
// is never read as new.
void ar9003_setup_rxdesc(ar5416_hw*, void* desc, uint32_t size, uint32_t flags) {
	uint32_t* d = words(desc);
	d[2] = 0;
	d[3] = (size & 0xfff) | (flags & 0x20 ? 1u << 13 : 0);
	for (unsigned i = 4; i <= 12; i++)
		d[i] = 0;
	// The buffer address must already be in word 1, or the head is not cleared. A buffer shorter
	// than the status is left alone, since the clear would run past its end.
	if (d[1] && size >= RXS_BYTES)
		memset(bus_to_virt(d[1]), 0, RXS_BYTES);
}

// With an io_buffer the status is read from its data pointer, so the caller must not have stripped
// the 48-byte head yet.
int ar9003_proc_rxdesc(ar5416_hw*, void* desc, io_buffer* iob, ar5416_rx_report* rs) {
	const uint32_t* d = words(desc);
	if (!d[1])
		return AR9K_EINPROGRESS;
	const uint32_t* s = static_cast<const uint32_t*>(iob ? iob->data : bus_to_virt(d[1]));
	if (!(s[4] & RXS_DONE))
		return AR9K_EINPROGRESS;
	*rs = {};
	rs->keyix = 0xff;
	if ((s[0] >> 16) != SIGNATURE || !(s[0] & 0x8000))
		return 0; // a length of 0: dropped
	rs->datalen = uint16_t(s[1] & 0xfff);
	rs->rate = uint8_t(s[2]);
	rs->rssi = int8_t(s[2] >> 8);
	rs->antenna = uint8_t(s[2] >> 16);
	rs->keyix = uint8_t(s[2] >> 24);
	rs->tstamp = s[3];
	rs->status = uint8_t((s[4] & RXS_CRC ? AR_RXERR_CRC : 0) | (s[4] & RXS_PHY ? AR_RXERR_PHY : 0) |
			     (s[4] & RXS_DECRYPT ? AR_RXERR_DECRYPT : 0) | (s[4] & RXS_MIC ? AR_RXERR_MIC : 0));
	rs->phyerr = uint8_t(s[4] >> 8);
	rs->more = s[4] & RXS_MORE ? 1 : 0;
	// The status holds only one combined RSSI, so the per-chain values are marked invalid.
	for (unsigned i = 0; i < 3; i++)
		rs->rssi_ctl[i] = rs->rssi_ext[i] = AR_RSSI_INVALID;
	return 0;
}

// ---- interrupts ----------------------------------------------------------------------------

bool ar9003_read_interrupts(ar5416_hw* hw, uint32_t* masked) {
	*masked = 0;
	uint32_t isr = 0, sync_cause = 0;
	uint32_t cause_reg = ar5416_intr_reg(hw, AR_INTR_SYNC_CAUSE, AR_INTR_SYNC_CAUSE_AR9340);
	// With interrupts enabled, false means that the interrupt was not raised by this chip. With
	// them disabled this is a plain poll, which returns true with an empty mask when nothing is
	// pending.
	if (hw->intr_enable & 1) {
		uint32_t async = REG_READ(hw, ar5416_intr_reg(hw, AR_INTR_ASYNC_CAUSE, AR_INTR_ASYNC_CAUSE_AR9340));
		// AR_ISR is read only while the RTC reports the chip awake.
		if ((async & AR_INTR_MAC_IRQ) && (REG_READ(hw, AR_RTC_STATUS) & AR_RTC_STATUS_M) == AR_RTC_STATUS_ON)
			isr = REG_READ(hw, AR_ISR);
		sync_cause = REG_READ(hw, cause_reg) & AR_INTR_SYNC_DEFAULT;
		if (!isr && !sync_cause)
			return false;
	} else {
		isr = REG_READ(hw, AR_ISR);
		if (!isr)
			return true;
	}
	if (isr) {
		uint32_t extra = 0;
		// Bit 23 points to causes held in the S2 register, which are moved to their places in the
		// driver's mask: S2 bit 24, for one, becomes bit 21.
		if (isr & (1u << 23)) {
			uint32_t s2 = REG_READ(hw, AR_ISR_S2);
			extra = ((s2 >> 24) & 1) << 21 | ((s2 >> 29) & 1) << 22 | ((s2 >> 25) & 1) << 25 |
				((s2 >> 26) & 1) << 19 | ((s2 >> 22) & 3) << 28 | ((s2 >> 30) & 1) << 26 |
				((s2 >> 16) & 1) << 10;
		}
		uint32_t s = REG_READ(hw, AR_ISR_RAC);
		// A device that no longer answers reads as all ones, so such a value is not decoded.
		if (s == 0xffffffff)
			return false;
		uint32_t bits = s & AR_INT_COMMON;
		// Mitigated receive is still receive: the poll reads only 0x1.
		if (hw->config.rx_intr_mitigation && (s & 0x81000000))
			bits |= AR_INT_RX;
		if (hw->config.tx_intr_mitigation && (s & 0x40080000))
			bits |= AR_INT_TX;
		if (s & 6)
			bits |= 0x2;
		if (s & 1)
			bits |= AR_INT_RX;
		if (s & 0x540)
			bits |= AR_INT_TX;
		// The low half of S5 holds the timers that fired and the high half those past their
		// threshold. Both are kept for the timer code, but only a fired timer sets the mask bit.
		if (s & (1u << 28)) {
			uint32_t s5 = REG_READ(hw, AR_ISR_S5_S_AR9300);
			hw->ar9300.timer_trigger = s5 & 0xff80;
			hw->ar9300.timer_threshold = (s5 >> 16) & 0xff80;
			if (hw->ar9300.timer_trigger)
				bits |= 0x8000000;
		}
		*masked = bits | extra;
		// The status ring, not a per-queue cause register, says which frames are done;
		// a transmit interrupt sends the tasklet to it for every queue.
		if (bits & AR_INT_TX)
			hw->intr_txqs |= (1u << AR5416_TX_QUEUES) - 1;
	}
	if (sync_cause) {
		if (sync_cause & (1u << 12)) {
			REG_WRITE(hw, AR_RC, 0x100);
			REG_WRITE(hw, AR_RC, 0);
			*masked |= AR_INT_FATAL;
		}
		// Writing the bits back acknowledges them, and the read that follows pushes the posted
		// write out to the chip.
		REG_WRITE(hw, cause_reg, sync_cause);
		(void)REG_READ(hw, cause_reg);
	}
	return true;
}

} // namespace

// ---- status ring ---------------------------------------------------------------------------

void ar9003_set_rx_buffer_size(ar5416_hw* hw, uint32_t size) { REG_WRITE(hw, 0x0060, size & 0xfff); }

// Zeroes the entries and the tail before the chip is given the ring again, so both sides start at
// entry 0 and no old done bit is taken for a completion.
void ar9003_clear_status_ring(ar5416_hw* hw) {
	ar9300_txs_ring& ring = hw->ar9300.ts_ring;
	if (!ring.mem)
		return;
	memset(ring.mem, 0, ring.count * TXS_BYTES);
	ring.tail = 0;
	REG_WRITE(hw, AR_Q_STATUS_RING_START, ring.start);
	REG_WRITE(hw, AR_Q_STATUS_RING_END, ring.end);
}

// Installs the family's routines and describes the status ring, whose memory lies inside the hw
// object. The chip learns the ring's addresses only when reset_tx_status_ring runs.
void ar9003_family_attach(ar5416_hw* hw) {
	ar5416_family_ops& ops = hw->ops;
	ops.choose_arrays = ar9003_choose_arrays;
	ops.choose_gain_arrays = ar9003_choose_gain_arrays;
	ops.pcie_power_setup = ar9003_pcie_power_save;
	ar9003_phy_attach(hw);
	ar9003_cal_attach(hw);
	ops.rx_enable = ar9003_start_receive;
	ops.set_desc_link = ar9003_desc_set_link;
	ops.desc_link_ptr = ar9003_desc_link_address;
	ops.get_isr = ar9003_read_interrupts;
	ops.fill_txdesc = ar9003_desc_fill;
	ops.proc_txdesc = ar9003_desc_tx_status;
	ops.set_txdesc_fields = ar9003_desc_frame_fields;
	ops.set_rate_series = ar9003_desc_rate_series;
	ops.desc_setter_37 = ops.desc_setter_38 = ops.desc_setter_39 = ops.desc_setter_40 = ar9003_desc_unused;
	ops.set_desc_ctl_bit = ar9003_desc_control_bit;
	ops.setup_rxdesc = ar9003_setup_rxdesc;
	ops.proc_rxdesc = ar9003_proc_rxdesc;
	ops.reset_rx_bufsize = ar9003_set_rx_buffer_size;
	ops.reset_tx_status_ring = ar9003_clear_status_ring;

	ar9300_txs_ring& ring = hw->ar9300.ts_ring;
	ring.mem = hw->ar9300.ts_ring_mem;
	ring.count = AR9300_TXS_ENTRIES;
	ring.start = uint32_t(virt_to_bus(ring.mem));
	// The end address is exclusive, one past the last byte of the ring.
	ring.end = ring.start + uint32_t(sizeof(hw->ar9300.ts_ring_mem));
	ring.tail = 0;
}

} // namespace tarn
