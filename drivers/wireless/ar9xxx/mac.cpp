// The AR9xxx MAC layer every family shares: transmit queue 0, DMA start and drain,
// receive DMA, the AR5416-format receive status and the interrupt masks.
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/hw.h"
#include "libc/string.h"

namespace tarn {

// Queue control unit and DCU fields.
constexpr uint32_t AR_D_LCL_IFS_CWMIN = 0x3FF, AR_D_LCL_IFS_CWMAX = 0xFFC00, AR_D_LCL_IFS_AIFS = 0xFF00000;
constexpr uint32_t AR_D_RETRY_LIMIT_FR_SH = 0xF, AR_D_RETRY_LIMIT_STA_SH_LG = 0x82000;
constexpr uint32_t AR_Q_MISC_DEFAULT = 0x800, AR_Q_MISC_FSP_CBR = 0x1, AR_Q_MISC_CBR_EXP_CNTR_LIMIT = 0x100,
		   AR_Q_MISC_RDYTIME_EXP_POLICY = 0x200;
constexpr uint32_t AR_D_MISC_DEFAULT = 0x1102, AR_D_MISC_DEFAULT_AR9340 = 0x1101, AR_D_MISC_POST_FR_BKOFF = 0x200000,
		   AR_D_MISC_FRAG_BKOFF = 0x200, AR_D_MISC_EXTRA = 0x240000;
constexpr uint32_t AR_Q_RDYTIMECFG_EN = 0x1000000, AR_D_CHNTIME_EN = 0x100000;
constexpr uint32_t AR_QSTS_PEND_FR_CNT = 0x3;
constexpr uint32_t AR_Q_TXD_ALL = 0x3FF;
constexpr uint32_t AR_PCU_FORCE_QUIET_COLL = 0x1040000, AR_DIAG_FORCE_CH_IDLE_HIGH = 0x400000,
		   AR_D_GBL_IFS_MISC_IGNORE_BACKOFF = 0x10000000;
constexpr uint32_t AR_DIAG_RX_ABORT = 0x2000020, AR_OBS_BUS_1_RX_STATE = 0x1F00000;
constexpr uint32_t AR_MACMISC = 0x8100, AR_MACMISC_DMA_OBS_LINE_8 = 0x58;
constexpr uint32_t AR_DMADBG_RX_STATE = 0x7F0, AR_DMADBG_RX_STUCK = 0x1C0;
constexpr uint32_t AR_TXCFG_FTRIG = 0x3F0;
constexpr uint32_t AR_IMR_S5_TIM_TIMER = 0x10;

constexpr uint32_t AR5416_AIFS_DEFAULT = 2, AR5416_AIFS_MAX = 255, AR5416_CWMIN_DEFAULT = 15,
		   AR5416_CWMAX_DEFAULT = 0x3FF, AR5416_CW_MAX = 1023, AR5416_RETRY_DEFAULT = 10, AR5416_RETRY_MAX = 15;
// End-of-list interrupts are left out, so a queue claimed without settings does not raise them.
constexpr uint32_t AR5416_TXQ_DEFAULT_FLAGS = AR_TXQ_FLAG_TXOK_ERR_INT | AR_TXQ_FLAG_TXDESC_INT | AR_TXQ_FLAG_TXURN_INT;

// ---- transmit queue --------------------------------------------------------------------------

// The smallest 2^k - 1 at or above v, at most the 10-bit field's 1023.
static uint32_t ar5416_cw_round(uint32_t v) {
	// 20 climbs through 1, 3, 7 and 15 to 31, while 0 gives 1 and anything above 1023 gives 1023.
	// The register needs this form because a contention window is a run of one bits.
	uint32_t cw = 1;
	v = v < AR5416_CW_MAX ? v : AR5416_CW_MAX;
	while (cw < v)
		cw = (cw << 1) | 1;
	return cw;
}

// Zero asks for the default of 10; larger values are capped at 15, the most a four-bit field
// holds.
static uint16_t ar5416_retry_round(uint16_t v) {
	if (v == 0)
		return AR5416_RETRY_DEFAULT;
	return v < AR5416_RETRY_MAX ? v : AR5416_RETRY_MAX;
}

// Claims the single queue. The 0 returned on success is also its number; -1 means it is already
// taken. Nothing reaches the chip until ar5416_hw_txq_program.
int ar5416_hw_txq_claim(ar5416_hw* hw, uint32_t type, const ar5416_txq_settings* settings) {
	ar5416_txq_settings* q = &hw->txq[0];
	if (q->type != AR_TXQ_INACTIVE)
		return -1;
	memset(q, 0, sizeof(*q));
	// Must be set before ar5416_hw_txq_settings is called, which refuses an inactive queue.
	q->type = type;
	if (!settings) {
		q->flags = AR5416_TXQ_DEFAULT_FLAGS;
		q->aifs = AR5416_AIFS_DEFAULT;
		q->cwmin = AR_TXQ_USEDEFAULT;
		q->cwmax = AR5416_CWMAX_DEFAULT;
		q->short_retry = q->long_retry = AR5416_RETRY_DEFAULT;
		q->comp_buf = 0;
	} else {
		// Copied here because ar5416_hw_txq_settings does not carry this field over.
		q->comp_buf = settings->comp_buf;
		ar5416_hw_txq_settings(hw, 0, settings);
	}
	return 0;
}

// Stores a cleaned-up copy of the settings in hw->txq and writes no register. Returns false for
// another queue number or an unclaimed queue.
bool ar5416_hw_txq_settings(ar5416_hw* hw, uint32_t qn, const ar5416_txq_settings* s) {
	if (qn != 0 || hw->txq[0].type == AR_TXQ_INACTIVE)
		return false;
	ar5416_txq_settings* q = &hw->txq[0];
	q->version = s->version;
	q->subtype = s->subtype;
	q->flags = s->flags;
	q->priority = s->priority;
	q->aifs = s->aifs == AR_TXQ_USEDEFAULT ? AR5416_AIFS_DEFAULT
					       : (s->aifs < AR5416_AIFS_MAX ? s->aifs : AR5416_AIFS_MAX);
	// The default marker is kept for cwmin and resolved when the queue is programmed, whereas
	// cwmax gets its number at once.
	q->cwmin = s->cwmin == AR_TXQ_USEDEFAULT ? AR_TXQ_USEDEFAULT : ar5416_cw_round(s->cwmin);
	q->cwmax = s->cwmax == AR_TXQ_USEDEFAULT ? AR5416_CWMAX_DEFAULT : ar5416_cw_round(s->cwmax);
	q->short_retry = ar5416_retry_round(s->short_retry);
	q->long_retry = ar5416_retry_round(s->long_retry);
	q->cbr_period = s->cbr_period;
	q->cbr_overflow_limit = s->cbr_overflow_limit;
	q->burst_time = s->burst_time;
	q->ready_time = s->ready_time;
	return true;
}

// Writes the per-queue masks to the secondary registers. Each holds two groups of ten queue bits,
// so queue 0 with both TXOK and TXDESC enabled gives 0x00010001 in the first.
void ar5416_hw_txq_irq_masks(ar5416_hw* hw) {
	constexpr uint32_t Q = 0x3FF;
	REG_WRITE(hw, AR_IMR_S0, (hw->txok_interrupt_mask & Q) | (hw->txdesc_interrupt_mask & Q) << 16);
	REG_WRITE(hw, AR_IMR_S1, (hw->txerr_interrupt_mask & Q) | (hw->txeol_interrupt_mask & Q) << 16);
	// This register also carries the bits set by ar5416_hw_irq_masks, so the shadow copy is
	// changed in its low ten bits and the rest is kept.
	hw->imrs2_reg = (hw->imrs2_reg & ~Q) | (hw->txurn_interrupt_mask & Q);
	REG_WRITE(hw, AR_IMR_S2, hw->imrs2_reg);
}

// Gives queue 0 back and silences its interrupts. It does not stop DMA, so the queue must be
// drained beforehand.
bool ar5416_hw_txq_free(ar5416_hw* hw, uint32_t qn) {
	if (qn != 0 || hw->txq[0].type == AR_TXQ_INACTIVE)
		return false;
	hw->txq[0].type = AR_TXQ_INACTIVE;
	uint32_t bit = 1u << qn;
	hw->txok_interrupt_mask &= ~bit;
	hw->txerr_interrupt_mask &= ~bit;
	hw->txdesc_interrupt_mask &= ~bit;
	hw->txeol_interrupt_mask &= ~bit;
	hw->txurn_interrupt_mask &= ~bit;
	ar5416_hw_txq_irq_masks(hw);
	return true;
}

static void ar5416_mask_bit(uint32_t* mask, uint32_t bit, bool on) { *mask = on ? *mask | bit : *mask & ~bit; }

// Writes the stored settings of the queue to the chip. An unclaimed queue returns true, as there
// is nothing to programme.
bool ar5416_hw_txq_program(ar5416_hw* hw, uint32_t qn) {
	if (qn != 0 || hw->txq[0].type == AR_TXQ_INACTIVE)
		return true;
	ar5416_txq_settings* q = &hw->txq[0];
	uint32_t o = 4 * qn;
	// Every channel mode this driver uses is OFDM, whose default window is 15.
	uint32_t cwmin = q->cwmin == AR_TXQ_USEDEFAULT ? AR5416_CWMIN_DEFAULT : q->cwmin;
	// The defaults of 15, 1023 and an AIFS of 2 combine to 0x2FFC0F: the minimum window in bits 0
	// to 9, the maximum from bit 10 and the AIFS from bit 20.
	REG_WRITE(hw, AR_DLCL_IFS + o,
		  (cwmin & AR_D_LCL_IFS_CWMIN) | ((q->cwmax << 10) & AR_D_LCL_IFS_CWMAX) |
			  ((q->aifs << 20) & AR_D_LCL_IFS_AIFS));
	REG_WRITE(hw, AR_DRETRY_LIMIT + o, (q->short_retry & AR_D_RETRY_LIMIT_FR_SH) | AR_D_RETRY_LIMIT_STA_SH_LG);
	// Both misc registers are written whole here and extended bit by bit below, so these writes
	// must stay first or they would wipe the added flags.
	REG_WRITE(hw, AR_QMISC + o, AR_Q_MISC_DEFAULT);
	REG_WRITE(hw, AR_DMISC + o, hw->macversion == AR_SREV_9340 ? AR_D_MISC_DEFAULT_AR9340 : AR_D_MISC_DEFAULT);
	if (q->cbr_period) {
		// The period takes the low 24 bits and the overflow limit the top eight.
		REG_WRITE(hw, AR_QCBRCFG + o, (q->cbr_period & 0xFFFFFF) | q->cbr_overflow_limit << 24);
		REG_SET_BIT(hw, AR_QMISC + o,
			    AR_Q_MISC_FSP_CBR | (q->cbr_overflow_limit ? AR_Q_MISC_CBR_EXP_CNTR_LIMIT : 0));
	}
	if (q->ready_time)
		REG_WRITE(hw, AR_QRDYTIMECFG + o, (q->ready_time & 0xFFFFFF) | AR_Q_RDYTIMECFG_EN);
	// A burst time of 0 writes 0, which also leaves the enable bit clear.
	REG_WRITE(hw, AR_DCHNTIME + o, (q->burst_time & 0xFFFFF) | (q->burst_time ? AR_D_CHNTIME_EN : 0));
	if (q->burst_time && (q->flags & AR_TXQ_FLAG_FRAG_BURST_BACKOFF))
		REG_SET_BIT(hw, AR_QMISC + o, AR_Q_MISC_RDYTIME_EXP_POLICY);
	if (q->flags & AR_TXQ_FLAG_BACKOFF_DISABLE)
		REG_SET_BIT(hw, AR_DMISC + o, AR_D_MISC_POST_FR_BKOFF);
	if (q->flags & AR_TXQ_FLAG_FRAG_DUR)
		REG_SET_BIT(hw, AR_DMISC + o, AR_D_MISC_FRAG_BKOFF);
	if (hw->txq_extra_flags & 1)
		REG_SET_BIT(hw, AR_DMISC + o, AR_D_MISC_EXTRA);
	if (ar5416_is_ar9300(hw))
		REG_WRITE(hw, AR_AR9300_TXQ_44, 1);

	uint32_t bit = 1u << qn;
	// One flag governs both the success and the error interrupt, so they cannot be chosen
	// separately.
	ar5416_mask_bit(&hw->txok_interrupt_mask, bit, q->flags & AR_TXQ_FLAG_TXOK_ERR_INT);
	ar5416_mask_bit(&hw->txerr_interrupt_mask, bit, q->flags & AR_TXQ_FLAG_TXOK_ERR_INT);
	ar5416_mask_bit(&hw->txdesc_interrupt_mask, bit, q->flags & AR_TXQ_FLAG_TXDESC_INT);
	ar5416_mask_bit(&hw->txeol_interrupt_mask, bit, q->flags & AR_TXQ_FLAG_TXEOL_INT);
	ar5416_mask_bit(&hw->txurn_interrupt_mask, bit, q->flags & AR_TXQ_FLAG_TXURN_INT);
	// ar5416_hw_irq_masks consults these same masks to pick its primary bits, so a change made
	// here reaches the primary mask at its next call.
	ar5416_hw_txq_irq_masks(hw);
	return true;
}

// On entry mask names the queues the caller asks about; on return it holds those that had an
// interrupt noted, and they are forgotten. With intr_txqs 5 and a mask of 1, the caller gets 1 and
// 4 stays noted.
void ar5416_hw_txq_irq_take(ar5416_hw* hw, uint32_t* mask) {
	*mask &= hw->intr_txqs;
	hw->intr_txqs &= ~*mask;
}

// ---- transmit DMA ---------------------------------------------------------------------------

void ar5416_hw_txq_head(ar5416_hw* hw, uint32_t q, uint32_t addr) { REG_WRITE(hw, AR_QTXDP + 4 * q, addr); }

// DMA starts from the address given to ar5416_hw_txq_head, so that must be set first.
void ar5416_hw_txq_kick(ar5416_hw* hw, uint32_t q) { REG_WRITE(hw, AR_Q_TXE, 1u << q); }

// Returns the pending frame count. The counter can read 0 while the queue is still enabled; that
// is reported as 1, so that a caller does not take the queue for idle too early.
uint32_t ar5416_hw_num_tx_pending(ar5416_hw* hw, uint32_t q) {
	uint32_t n = REG_READ(hw, AR_QSTS + 4 * q) & AR_QSTS_PEND_FR_CNT;
	if (n == 0 && (REG_READ(hw, AR_Q_TXE) & (1u << q)))
		n = 1;
	return n;
}

constexpr unsigned AR5416_DRAIN_POLLS = 1000, AR5416_DRAIN_POLL_US = 5;

// Stops every transmit queue and waits for it to empty. There is no result, so a caller who must
// know whether a queue really drained has to ask ar5416_hw_num_tx_pending.
void ar5416_hw_tx_drain_all(ar5416_hw* hw) {
	REG_WRITE(hw, AR_Q_TXD, AR_Q_TXD_ALL);
	// These three overrides keep the transmitter from waiting for a quiet medium or a backoff,
	// which could hold frames past the polling limit.
	REG_SET_BIT(hw, AR_PCU_MISC, AR_PCU_FORCE_QUIET_COLL);
	REG_SET_BIT(hw, AR_DIAG_SW, AR_DIAG_FORCE_CH_IDLE_HIGH);
	REG_SET_BIT(hw, AR_D_GBL_IFS_MISC, AR_D_GBL_IFS_MISC_IGNORE_BACKOFF);
	// Each queue gets up to 1000 polls of 5 us, about 5 ms, before the loop moves on regardless.
	for (uint32_t q = 0; q < AR_NUM_QUEUES; q++)
		for (unsigned i = 0; i < AR5416_DRAIN_POLLS && ar5416_hw_num_tx_pending(hw, q); i++)
			udelay(AR5416_DRAIN_POLL_US);
	// The overrides and the disable bits are taken back even after a timeout; left in place, they
	// would disturb or block later transmission.
	REG_CLR_BIT(hw, AR_PCU_MISC, AR_PCU_FORCE_QUIET_COLL);
	REG_CLR_BIT(hw, AR_DIAG_SW, AR_DIAG_FORCE_CH_IDLE_HIGH);
	REG_CLR_BIT(hw, AR_D_GBL_IFS_MISC, AR_D_GBL_IFS_MISC_IGNORE_BACKOFF);
	REG_WRITE(hw, AR_Q_TXD, 0);
}

// ---- receive ----------------------------------------------------------------------------------

void ar5416_hw_rx_head(ar5416_hw* hw, uint32_t addr) { REG_WRITE(hw, AR_RXDP, addr); }

constexpr uint32_t AR5416_RX_ABORT_US = 100000;

// Sets or lifts the receive abort. Setting it waits up to 100 ms for the receive state to reach
// zero and returns false if it does not; lifting it always returns true.
bool ar5416_hw_rx_abort_bits(ar5416_hw* hw, bool set) {
	if (!set) {
		REG_CLR_BIT(hw, AR_DIAG_SW, AR_DIAG_RX_ABORT);
		return true;
	}
	REG_SET_BIT(hw, AR_DIAG_SW, AR_DIAG_RX_ABORT);
	if (!ar5416_hw_wait(hw, AR_OBS_BUS_1, AR_OBS_BUS_1_RX_STATE, 0, AR5416_RX_ABORT_US)) {
		// The abort is withdrawn on a timeout, so a false result leaves reception as allowed as
		// before the call.
		REG_CLR_BIT(hw, AR_DIAG_SW, AR_DIAG_RX_ABORT);
		(void)REG_READ(hw, AR_OBS_BUS_1);
		return false;
	}
	return true;
}

// The counters are restarted before the abort is lifted, so they begin with the first frame
// received.
void ar5416_hw_rx_pcu_start(ar5416_hw* hw) {
	ar5416_ani_counters_restart(hw);
	REG_CLR_BIT(hw, AR_DIAG_SW, AR_DIAG_RX_ABORT);
}

void ar5416_hw_rx_pcu_stop(ar5416_hw* hw) { REG_SET_BIT(hw, AR_DIAG_SW, AR_DIAG_RX_ABORT); }

constexpr unsigned AR5416_RX_STOP_POLLS = 1000, AR5416_RX_STOP_POLL_US = 10;

// Asks receive DMA to stop and polls for about 10 ms. True means it stopped or was found stuck,
// false that time ran out. reset_needed is written just in the stuck case, so the caller must set
// it to false beforehand and check it even after true.
bool ar5416_hw_rx_dma_stop(ar5416_hw* hw, bool* reset_needed) {
	REG_WRITE(hw, AR_MACMISC, AR_MACMISC_DMA_OBS_LINE_8);
	REG_WRITE(hw, AR_CR, AR_CR_RXD);
	uint32_t busy = ar5416_is_ar9300(hw) ? AR_CR_RXE_AR9300 : AR_CR_RXE;
	// Zero differs from the stuck state, so the first poll cannot match and two successive
	// readings are needed.
	uint32_t prev = 0;
	for (unsigned i = 0; i < AR5416_RX_STOP_POLLS; i++) {
		if ((REG_READ(hw, AR_CR) & busy) == 0)
			return true;
		if (!ar5416_is_ar9300(hw)) {
			// A receive engine parked in this state twice running will not stop by itself.
			uint32_t st = REG_READ(hw, AR_DMADBG_7) & AR_DMADBG_RX_STATE;
			if (st == AR_DMADBG_RX_STUCK && st == prev) {
				*reset_needed = true;
				return true;
			}
			prev = st;
		}
		udelay(AR5416_RX_STOP_POLL_US);
	}
	return false;
}

// AR5416-format receive descriptor: link, buffer, two control words, nine status words.
enum : unsigned { RXD_LINK = 0, RXD_DATA = 1, RXD_CTL0 = 2, RXD_CTL1 = 3, RXD_STATUS0 = 4 };
constexpr uint32_t AR_RXS1_DATA_LEN = 0xFFF, AR_RXS1_MORE = 0x1000;
// The key index with its valid bit occupies the same bits 8 to 15 as the PHY error code. The code
// is therefore taken just in the PHY error branch of the decoder.
constexpr uint32_t AR_RXS8_DONE = 0x1, AR_RXS8_FRAME_OK = 0x2, AR_RXS8_CRC_ERR = 0x4, AR_RXS8_DECRYPT_CRC_ERR = 0x8,
		   AR_RXS8_PHY_ERR = 0x10, AR_RXS8_MIC_ERR = 0x20, AR_RXS8_POST_DELIM_CRC_ERR = 0x40,
		   AR_RXS8_KEY_IDX_VALID = 0x100, AR_RXS8_KEY_IDX = 0xFE00, AR_RXS8_MORE_AGGR = 0x10000,
		   AR_RXS8_AGGR = 0x20000, AR_RXS8_PRE_DELIM_CRC_ERR = 0x40000, AR_RXS8_HI_RX_CHAIN = 0x40000000,
		   AR_RXS8_KEY_MISS = 0x80000000, AR_RXS8_PHY_ERR_CODE = 0xFF00;

// Translates one receive descriptor into rs. While the chip has not finished with it, returns
// AR9K_EINPROGRESS and leaves rs untouched.
int ar5416_hw_rx_status_decode(ar5416_hw* hw, const void* desc, ar5416_rx_report* rs) {
	const volatile uint32_t* d = static_cast<const volatile uint32_t*>(desc);
	uint32_t s[9];
	// The last status word holds the done bit, so it is read first. Words read before seeing that
	// bit could still be old ones, which would then be mixed with a finished status.
	s[8] = d[RXD_STATUS0 + 8];
	if (!(s[8] & AR_RXS8_DONE))
		return AR9K_EINPROGRESS;
	for (unsigned i = 0; i < 8; i++)
		s[i] = d[RXD_STATUS0 + i];

	memset(rs, 0, sizeof(*rs));
	rs->tstamp = s[2];
	rs->datalen = uint16_t(s[1] & AR_RXS1_DATA_LEN);
	if (s[8] & AR_RXS8_PRE_DELIM_CRC_ERR) {
		rs->rssi = AR_RSSI_INVALID;
		for (unsigned c = 0; c < 3; c++)
			rs->rssi_ctl[c] = rs->rssi_ext[c] = AR_RSSI_INVALID;
	} else {
		// Signal strengths are signed bytes: 0xF6 reads as -10. The top byte of word 4 is the
		// combined value and the lower three are the extension channel's chains.
		rs->rssi = int8_t(s[4] >> 24);
		for (unsigned c = 0; c < 3; c++) {
			rs->rssi_ctl[c] = int8_t(s[0] >> (8 * c));
			rs->rssi_ext[c] = int8_t(s[4] >> (8 * c));
		}
	}
	// A word with 0x0B00 in these bits is valid and names key 5; without the valid bit the index
	// is 0xFF.
	rs->keyix = (s[8] & AR_RXS8_KEY_IDX_VALID) ? uint8_t(ar5416_field_get(s[8], AR_RXS8_KEY_IDX)) : 0xFF;
	// The first AR5416 revisions report the rate in another word.
	bool old = (hw->macversion == AR_SREV_5418 || hw->macversion == AR_SREV_5416) && hw->macrev == 0;
	rs->rate = old ? uint8_t(s[3] >> 2) : uint8_t(s[0] >> 24);
	rs->antenna = uint8_t(s[3] >> 8);
	rs->isaggr = (s[8] & AR_RXS8_AGGR) ? 1 : 0;
	rs->moreaggr = (s[8] & AR_RXS8_MORE_AGGR) ? 1 : 0;
	rs->more = (s[1] & AR_RXS1_MORE) ? 1 : 0;
	rs->flags = uint8_t((s[3] & 3) << 2);
	if (s[8] & AR_RXS8_POST_DELIM_CRC_ERR)
		rs->flags |= 0x10;
	if (s[8] & AR_RXS8_PRE_DELIM_CRC_ERR)
		rs->flags |= 0x20;
	if (s[8] & AR_RXS8_HI_RX_CHAIN)
		rs->flags |= 0x40;
	// The tests run in order and the first match wins, so a frame with both a CRC and a MIC error
	// is reported as CRC. A missing key counts as a decryption error.
	if (!(s[8] & AR_RXS8_FRAME_OK)) {
		if (s[8] & AR_RXS8_CRC_ERR) {
			rs->status = AR_RXERR_CRC;
		} else if (s[8] & AR_RXS8_PHY_ERR) {
			rs->status = AR_RXERR_PHY;
			rs->phyerr = uint8_t(ar5416_field_get(s[8], AR_RXS8_PHY_ERR_CODE));
		} else if (s[8] & AR_RXS8_DECRYPT_CRC_ERR) {
			rs->status = AR_RXERR_DECRYPT;
		} else if (s[8] & AR_RXS8_MIC_ERR) {
			rs->status = AR_RXERR_MIC;
		} else if (s[8] & AR_RXS8_KEY_MISS) {
			rs->status = AR_RXERR_DECRYPT;
		}
	}
	return 0;
}

// ---- interrupts --------------------------------------------------------------------------

bool ar5416_hw_irq_pending(ar5416_hw* hw) {
	// With interrupts not enabled the cause registers are not consulted and the answer is true.
	if (!hw->intr_enable)
		return true;
	uint32_t v = REG_READ(hw, ar5416_intr_reg(hw, AR_INTR_ASYNC_CAUSE, AR_INTR_ASYNC_CAUSE_AR9340));
	// A register that reads as all ones usually means the device does not answer on the bus, so
	// that value is not taken for an interrupt even though the wanted bit is set in it.
	if ((v & AR_INTR_MAC_IRQ) && v != 0xFFFFFFFF)
		return true;
	v = REG_READ(hw, ar5416_intr_reg(hw, AR_INTR_SYNC_CAUSE, AR_INTR_SYNC_CAUSE_AR9340));
	return (v & AR_INTR_SYNC_DEFAULT) && v != 0xFFFFFFFF;
}

void ar5416_hw_irq_off(ar5416_hw* hw) {
	REG_WRITE(hw, AR_IER, hw->intr_enable);
	(void)REG_READ(hw, AR_IER);
	uint32_t async = ar5416_intr_reg(hw, AR_INTR_ASYNC_ENABLE, AR_INTR_ASYNC_ENABLE_AR9340);
	uint32_t sync = ar5416_intr_reg(hw, AR_INTR_SYNC_ENABLE, AR_INTR_SYNC_ENABLE_AR9340);
	// Reading the register back pushes the write out to the chip before the code goes on.
	REG_WRITE(hw, async, 0);
	(void)REG_READ(hw, async);
	REG_WRITE(hw, sync, 0);
	(void)REG_READ(hw, sync);
}

void ar5416_hw_irq_on(ar5416_hw* hw) {
	// imask is what ar5416_hw_irq_masks stored last. A caller that brackets its work with
	// ar5416_hw_irq_off and this function thus does not turn on interrupts that were meant to stay
	// off.
	if (!(hw->imask & AR_INT_GLOBAL))
		return;
	REG_WRITE(hw, AR_IER, hw->intr_enable);
	REG_WRITE(hw, ar5416_intr_reg(hw, AR_INTR_ASYNC_ENABLE, AR_INTR_ASYNC_ENABLE_AR9340), AR_INTR_MAC_IRQ);
	REG_WRITE(hw, ar5416_intr_reg(hw, AR_INTR_ASYNC_MASK, AR_INTR_ASYNC_MASK_AR9340), AR_INTR_MAC_IRQ);
	uint32_t sync = hw->macversion == AR_SREV_9340 ? AR_INTR_SYNC_DEFAULT_AR9340 : AR_INTR_SYNC_DEFAULT;
	REG_WRITE(hw, ar5416_intr_reg(hw, AR_INTR_SYNC_ENABLE, AR_INTR_SYNC_ENABLE_AR9340), sync);
	REG_WRITE(hw, ar5416_intr_reg(hw, AR_INTR_SYNC_MASK, AR_INTR_SYNC_MASK_AR9340), sync);
}

// Primary mask bits.
constexpr uint32_t AR_IMR_RXOK = 0x1, AR_IMR_RXDESC = 0x2, AR_IMR_RXERR = 0x4, AR_IMR_TXOK = 0x40, AR_IMR_TXDESC = 0x80,
		   AR_IMR_TXERR = 0x100, AR_IMR_TXEOL = 0x400, AR_IMR_TXINTM = 0x40000, AR_IMR_TXMINTR = 0x80000,
		   AR_IMR_BCNMISC = 0x800000, AR_IMR_RXINTM = 0x80000000, AR_IMR_RXMINTR = 0x1000000,
		   AR_IMR_GENTMR = 0x10000000;
// The bits outside this mask include each one that ar5416_hw_irq_masks can put in mask2, so an
// interrupt no longer asked for disappears. The per-queue underrun bits at the bottom are kept.
constexpr uint32_t AR_IMR_S2_KEEP = 0x883FFFFF;

// Translates the driver's interrupt set into the primary and secondary masks. Transmit bits depend
// on the per-queue masks, so the queue should be programmed before this is called.
void ar5416_hw_irq_masks(ar5416_hw* hw, uint32_t ints) {
	if (!(ints & AR_INT_GLOBAL))
		ar5416_hw_irq_off(hw);
	uint32_t mask = ints & AR_INT_COMMON, mask2 = 0;
	if (ints & AR_INT_TX) {
		// Mitigation replaces the per-frame success interrupts with two timer-driven ones. Errors
		// and end of list are still reported directly.
		if (hw->config.tx_intr_mitigation)
			mask |= AR_IMR_TXMINTR | AR_IMR_TXINTM;
		else {
			if (hw->txok_interrupt_mask)
				mask |= AR_IMR_TXOK;
			if (hw->txdesc_interrupt_mask)
				mask |= AR_IMR_TXDESC;
		}
		if (hw->txerr_interrupt_mask)
			mask |= AR_IMR_TXERR;
		if (hw->txeol_interrupt_mask)
			mask |= AR_IMR_TXEOL;
	}
	if (ints & AR_INT_RX) {
		// With mitigation the AR9300 family drops the descriptor interrupt but keeps RXOK and
		// RXERR beside the two mitigation bits; older chips get the mitigation bits alone.
		if (ar5416_is_ar9300(hw)) {
			if (hw->config.rx_intr_mitigation)
				mask = (mask & ~AR_IMR_RXDESC) | AR_IMR_RXMINTR | AR_IMR_RXINTM | AR_IMR_RXOK |
				       AR_IMR_RXERR;
			else
				mask |= AR_IMR_RXOK | AR_IMR_RXDESC | AR_IMR_RXERR;
		} else {
			if (hw->config.rx_intr_mitigation)
				mask |= AR_IMR_RXMINTR | AR_IMR_RXINTM;
			else
				mask |= AR_IMR_RXOK | AR_IMR_RXDESC;
		}
		// Capability 0x10 is never present, so the generic timer interrupt rides along.
		mask |= AR_IMR_GENTMR;
	}
	if (ints & (1u << 27))
		mask |= AR_IMR_GENTMR;
	// These events share one primary bit, and the secondary mask tells them apart. Bit 21 of ints,
	// for instance, sets AR_IMR_BCNMISC and 0x1000000 in mask2.
	if (ints & (0x7u << 21 | 0x3u << 25)) {
		mask |= AR_IMR_BCNMISC;
		if (ints & (1u << 21))
			mask2 |= 0x1000000;
		if (ints & (1u << 22))
			mask2 |= 0x20000000;
		if (ints & (1u << 23))
			mask2 |= 0x4000000;
		if (ints & (1u << 25))
			mask2 |= 0x2000000;
		if (ints & (1u << 26))
			mask2 |= 0x40000000;
	}
	if (ints & (0x3u << 28)) {
		mask |= AR_IMR_BCNMISC;
		if (ints & (1u << 29))
			mask2 |= 0x800000;
		if (ints & (1u << 28))
			mask2 |= 0x400000;
	}
	REG_WRITE(hw, AR_IMR, mask);
	hw->imrs2_reg = (hw->imrs2_reg & AR_IMR_S2_KEEP) | mask2;
	REG_WRITE(hw, AR_IMR_S2, hw->imrs2_reg);
	if (ints & AR_INT_TIM_TIMER)
		REG_SET_BIT(hw, AR_IMR_S5, AR_IMR_S5_TIM_TIMER);
	else
		REG_CLR_BIT(hw, AR_IMR_S5, AR_IMR_S5_TIM_TIMER);
	// Has to be stored before ar5416_hw_irq_on, which returns at once if the global bit is missing
	// from imask.
	hw->imask = ints;
	if (ints & AR_INT_GLOBAL)
		ar5416_hw_irq_on(hw);
}

// Moves the transmit FIFO trigger level by one step and returns whether it changed. Interrupts are
// held off while the register is updated.
bool ar5416_tx_trigger_step(ar5416_hw* hw, bool increase) {
	if (hw->tx_trig_level >= hw->config.max_txtrig_level)
		return false;
	ar5416_hw_irq_off(hw);
	// The register is the reference for the current level, and tx_trig_level is brought in line
	// with it at the end.
	uint32_t cur = REG_READ_FIELD(hw, AR_TXCFG, AR_TXCFG_FTRIG);
	uint32_t level = cur;
	if (increase) {
		// A rise ends at the configured maximum and a fall ends at 1; at either limit the register
		// is not rewritten and the result is false.
		if (level < hw->config.max_txtrig_level)
			level++;
	} else if (level > 1) {
		level--;
	}
	if (level != cur)
		REG_RMW_FIELD(hw, AR_TXCFG, AR_TXCFG_FTRIG, level);
	ar5416_hw_irq_on(hw);
	hw->tx_trig_level = uint16_t(level);
	return level != cur;
}

} // namespace tarn
