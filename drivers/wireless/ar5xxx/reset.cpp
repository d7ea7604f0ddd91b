// AR5xxx queues, reset control, wake-up, the full reset onto a channel, initial register
// values, GPIO and RF-kill.
#include "core/timer.h"
#include "drivers/wireless/ar5xxx/hw.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Brings the radio onto one channel and carries the transmit queue, station address and GPIO state
// across the chip reset that this needs. ath5212_hw_reset drives it: it checks the mode and
// tables, saves registers, resets the chip through ath5212_hw_nic_wakeup, writes initial values,
// tunes, restores what it saved and programs the queue. Queue settings live in hw->txq, so they
// must be stored there before ath5212_hw_reset_txq copies them to registers. hw->version picks the
// register layout throughout, with 0 taking a much shorter path than 1 and 2.
constexpr uint32_t AR5K_QCU_MISC = 0x09c0, AR5K_DCU_QCUMASK = 0x1000, AR5K_DCU_LCL_IFS = 0x1040,
		   AR5K_DCU_RETRY = 0x1080, AR5K_DCU_MISC = 0x1100, AR5K_QCU_CBR = 0x08c0, AR5K_QCU_RDYTIME = 0x0900,
		   AR5K_DCU_CHAN_TIME = 0x10c0;
constexpr uint32_t AR5K_SEQ_MASK = 0x801c;
constexpr unsigned AR5K_GPIO_PINS = 6;

// ---- the transmit queue --------------------------------------------------------------------

int ath5212_hw_setup_txq(ath5212_hw* hw, uint32_t type, const ath5212_txq_info* info) {
	memset(&hw->txq, 0, sizeof(hw->txq));
	// The type is stored first because ath5212_hw_set_txq_props refuses a queue whose type is
	// still inactive.
	hw->txq.type = type;
	if (info) {
		// ath5212_hw_set_txq_props replaces the whole of hw->txq, type included, so the copy
		// carries the type argument in place of whatever *info holds.
		ath5212_txq_info copy = *info;
		copy.type = type;
		hw->txq_used |= 1;
		int rc = ath5212_hw_set_txq_props(hw, &copy);
		if (rc != 0)
			return rc;
	}
	hw->txq_used |= 1;
	return 0;
}

// Changes the software copy alone; the registers keep the old settings until ath5212_hw_reset_txq
// runs.
int ath5212_hw_set_txq_props(ath5212_hw* hw, const ath5212_txq_info* info) {
	if (hw->txq.type == AR5K_TXQ_INACTIVE)
		return AR5K_EIO;
	hw->txq = *info;
	if ((info->type == AR5K_TXQ_DATA && (info->subtype == 2 || info->subtype == 3)) || info->type == 5)
		hw->txq.flags |= 0x1000;
	return 0;
}

// An inactive type makes a later ath5212_hw_set_txq_props fail with AR5K_EIO and
// ath5212_hw_reset_txq return 0 without writing a register.
void ath5212_hw_release_txq(ath5212_hw* hw) {
	hw->txq.type = AR5K_TXQ_INACTIVE;
	hw->txq_used &= ~1u;
}

// Rounds cw up to a power of two minus one, at most 1023, then doubles or halves the window shift
// times. Positive shifts fill the new low bits with ones: 15 shifted by 1 gives 31, and by -2
// gives 3. Shifts are limited to 10 up and 31 down.
static uint32_t cw_shift(uint32_t cw, int32_t shift) {
	uint32_t v = 1;
	while (v - 1 < cw && v < 0x400)
		v <<= 1;
	cw = v - 1;
	if (shift < 0)
		return cw >> (-shift > 31 ? 31 : -shift);
	if (shift > 10)
		shift = 10;
	return (cw << shift) | ((1u << shift) - 1);
}

// Writes hw->txq to the chip. It must run again after each chip reset, and hw_value must be the
// channel being set up, since the contention windows depend on it.
int ath5212_hw_reset_txq(ath5212_hw* hw, uint16_t hw_value) {
	const ath5212_txq_info& q = hw->txq;
	if (q.type == AR5K_TXQ_INACTIVE)
		return 0;
	if (hw->version == 0) {
		if (q.type != AR5K_TXQ_DATA)
			return 0;
		bool T = hw->turbo;
		uint32_t aifs = hw->aifs;
		ar5k_write(hw, 0x8010, T ? 0x1e0 : 0x18c);
		ar5k_write(hw, 0x8010, T ? 0x08000800 : 0x400);
		ar5k_write(hw, 0x8020, T ? 0x7d8fcf : 0x7d8fa7);
		// Outside turbo, a combined aifs of 2 gives 2 * 0x18c + 0x230 = 0x548 for the field at bit
		// 11, with 0x230 in the low bits.
		ar5k_write(hw, 0x8040,
			   T ? ((uint32_t(int(aifs) + q.aifs + 1) * 0x1e0) << 11) | 0x1e0
			     : ((uint32_t(int(aifs) + q.aifs) * 0x18c + 0x230) << 11) | 0x230);
		ar5k_write(hw, 0x8044, T ? 0x05ae03c0 : 0x04d70398);
		ar5k_field(hw, 0x9844, 0x7f, 0, T ? 0x38 : 0x1c);
		ar5k_write(hw, 0x9804, T ? 0x6f002023 : 0x6f001020);
	}
	// These are the defaults; the queue's own aifs is added to hw->aifs, while its cw_min and
	// cw_max act as shifts on the windows.
	hw->aifs = 2, hw->cw_min = 15, hw->cw_max = 1023;
	if (hw->version == 2 && (hw_value & 0x800))
		hw->aifs = 0, hw->cw_min = 3, hw->cw_max = 7;
	else if (hw->version != 0 && (hw_value & (CHANNEL_CCK | CHANNEL_2GHZ)))
		hw->cw_min = 31;
	uint32_t cw_min = cw_shift(hw->cw_min, q.cw_min), cw_max = cw_shift(hw->cw_max, q.cw_max);
	// The retry count has four bits in each of two fields, hence the limit of 15. The default of
	// 10 yields 0x820aa.
	uint32_t retry = hw->retry_override ? (hw->retry_value > 15 ? 15 : hw->retry_value) : 10;
	// Version 0 packs the minimum window and both retry fields into one register and has none of
	// the per-queue setup below.
	if (hw->version == 0) {
		ar5k_write(hw, AR5K_SEQ_MASK, (cw_min << 20) | 0x82000 | (retry << 4) | retry);
		return 0;
	}
	ar5k_write(hw, AR5K_DCU_RETRY, 0x82000 | (retry << 4) | retry);
	// With aifs 2, cw_min 15 and cw_max 1023 this is 0x200000 | 0xffc00 | 0xf = 0x2ffc0f, the
	// value the mode table holds for these registers.
	ar5k_write(hw, AR5K_DCU_LCL_IFS,
		   ((uint32_t(int(hw->aifs) + q.aifs) << 20) & 0x0ff00000) | ((cw_max << 10) & 0x000ffc00) |
			   (cw_min & 0x3ff));
	ar5k_set(hw, AR5K_QCU_MISC, 0x800);
	ar5k_set(hw, AR5K_DCU_MISC, 0x100);
	ar5k_set(hw, AR5K_DCU_MISC, 0x01000000);
	if (q.cbr_period) {
		ar5k_write(hw, AR5K_QCU_CBR, (q.cbr_overflow << 24) | (q.cbr_period & 0xffffff));
		ar5k_set(hw, AR5K_QCU_MISC, 1);
		if (q.cbr_overflow)
			ar5k_set(hw, AR5K_QCU_MISC, 0x100);
	}
	// A queue of type 4 keeps its ready time in hw->txq but does not get it programmed here.
	if (q.ready_time && q.type != 4)
		ar5k_write(hw, AR5K_QCU_RDYTIME, (q.ready_time & 0xffffff) | 0x01000000);
	if (q.burst_time) {
		ar5k_write(hw, AR5K_DCU_CHAN_TIME, (q.burst_time & 0xfffff) | 0x100000);
		if (q.flags & 0x300)
			ar5k_set(hw, AR5K_QCU_MISC, 0x200);
	}
	if (q.flags & 0x200)
		ar5k_write(hw, AR5K_DCU_MISC, 0x200000);
	if (q.flags & 0x800)
		ar5k_write(hw, AR5K_DCU_MISC, 0x200);
	// Flag bits 0 to 8 become one interrupt enable each, and the AND with txq_used keeps them zero
	// while the queue is unused. The SIMR writes below place them in their register fields.
	for (unsigned k = 0; k < 9; k++)
		hw->txq_irq[k] = ((q.flags >> k) & 1) & hw->txq_used;
	const uint32_t* b = hw->txq_irq;
	ar5k_write(hw, AR5K_SIMR0, (b[3] << 16) | b[0]);
	ar5k_write(hw, AR5K_SIMR1, (b[2] << 16) | b[1]);
	ar5k_field(hw, AR5K_SIMR2, 0x3ff, 0, b[4]);
	ar5k_write(hw, AR5K_SIMR3, (b[6] << 16) | b[5]);
	ar5k_write(hw, AR5K_SIMR4, b[7]);
	ar5k_write(hw, 0x004c, b[8] << 10);
	ar5k_write(hw, AR5K_DCU_QCUMASK, 1);
	return 0;
}

// ---- reset control and power -----------------------------------------------------------------

int ath5212_hw_nic_reset(ath5212_hw* hw, uint32_t bits) {
	ar5k_write(hw, AR5K_RESET_CTL, bits);
	udelay(15);
	// With bits 0, the release call, the wait covers the whole mask and expects zeros. Bit 0x10 is
	// written but not polled: bits 0x13 on version 2 waits for 0x3.
	uint32_t mask = (bits ? bits : 0xffffffff) & (hw->version == 0 ? 0xf : 0x3);
	bool ok = ar5k_wait(hw, AR5K_RESET_CTL, mask, bits & mask, 20000, 15);
	if (!(bits & 1))
		ar5k_write(hw, 0x0014, 0);
	return ok ? 0 : AR5K_EAGAIN;
}

int ath5212_hw_set_power_awake(ath5212_hw* hw) {
	uint32_t id1 = ar5k_read(hw, AR5K_STA_ID1);
	uint32_t sleep = ar5k_read(hw, AR5K_SLEEP_CTL);
	// The old sleep value is kept, minus bits 16 and 17, if its top ten bits are zero; otherwise 0
	// is written.
	uint32_t v = (sleep & 0xffc00000) == 0 ? sleep & ~0x30000u : 0;
	ar5k_write(hw, AR5K_SLEEP_CTL, v);
	udelay(15);
	unsigned tries = 0;
	// PCICFG bit 16 must clear before the chip counts as awake. The request is repeated after each
	// 200 us pause, and after 50 pauses, about 10 ms, the call gives up.
	while (ar5k_read(hw, AR5K_PCICFG) & 0x10000) {
		if (++tries > 50)
			return AR5K_EIO;
		udelay(200);
		ar5k_write(hw, AR5K_SLEEP_CTL, v);
	}
	ar5k_write(hw, AR5K_STA_ID1, id1 & ~(1u << 18));
	return 0;
}

// Wakes the chip, asserts and releases its reset, then sets the PHY mode. On versions 1 and 2 a
// flag combination it cannot map returns AR5K_EINVAL before the reset is asserted. Register
// contents must be taken as lost afterwards, which is why the caller saves and rewrites them.
int ath5212_hw_nic_wakeup(ath5212_hw* hw, uint16_t flags, bool) {
	int rc = ath5212_hw_set_power_awake(hw);
	if (rc != 0)
		return rc;
	uint32_t M = 0, C = 0, Tu = 0;
	if (hw->version != 0) {
		if (hw->radio >= 2)
			M = 0x40, C = 8;
		if (flags & CHANNEL_2GHZ) {
			// The 0x40 set above for radio 2 and up survives here. Version 2 with radio 2 on a 2
			// GHz OFDM channel ends with M = 0xab | 0x40 = 0xeb and C = 8 | 6 = 0xe.
			M = hw->version == 1 ? 0x19 : (0xab | (M & 0x40));
			if (flags & CHANNEL_CCK)
				C |= 3;
			else if (flags & CHANNEL_OFDM)
				C |= hw->version == 1 ? 2 : 6;
			else
				return AR5K_EINVAL;
		} else if (flags & CHANNEL_5GHZ) {
			M = hw->radio == 4 ? 4 : hw->version == 1 ? 0x18 : (0xaa | (M & 0x40));
			if (!(flags & CHANNEL_OFDM))
				return AR5K_EINVAL;
		} else {
			return AR5K_EINVAL;
		}
		Tu = (flags & CHANNEL_TURBO) ? 3 : 0;
	} else if (flags & CHANNEL_TURBO) {
		ar5k_write(hw, 0x9804, 1);
	}
	// Versions 1 and 2 add bit 0x10 to the reset when the device has no PCI Express capability;
	// Express devices are reset without it.
	uint32_t R = 3;
	if (hw->version == 0)
		R = 0x1f;
	else if (pci_find_capability(hw->pci, PCI_CAP_ID_EXP) == 0)
		R |= 0x10;
	if (ath5212_hw_nic_reset(hw, R) != 0)
		return AR5K_EIO;
	if (hw->version == 0)
		mdelay(2);
	// The chip has to be awake again before the reset is released, since asserting it may have
	// undone the first wake-up.
	if ((rc = ath5212_hw_set_power_awake(hw)) != 0)
		return rc;
	if (ath5212_hw_nic_reset(hw, 0) != 0)
		return AR5K_EIO;
	if (hw->version != 0) {
		// The 300 us settling time is spent only when the value really changes.
		if (ar5k_read(hw, 0x987c) != M) {
			ar5k_write(hw, 0x987c, M);
			udelay(300);
		}
		ar5k_write(hw, 0xa200, C);
		ar5k_write(hw, 0x9804, Tu);
	}
	return 0;
}

// ---- initial values ------------------------------------------------------------------------

static unsigned radio_table_index(ath5212_hw* hw) {
	// Radios 3 and 5 share a table, which ath5212_hw_write_initvals then adjusts for radio 5.
	// Radios 6 and 7 fall to the default.
	switch (hw->radio) {
	case 1:
		return 1;
	case 2:
		return 2;
	case 3:
	case 5:
		return 3;
	case 4:
		return 4;
	default:
		return 5;
	}
}

// Radios 1 to 5 use index radio - 1, and 6 and up share index 5. Radio 0 would fall outside the
// array, so ath5212_initvals_present rejects it before calling here.
static const ath5212_table<ath5212_gain_entry>& rf_gain_table(ath5212_hw* hw) {
	return ath5212_tables->rf_gain[hw->radio >= 6 ? 5 : hw->radio - 1];
}

// Must cover each table that ath5212_hw_write_initvals writes for the same version and radio,
// because ath5212_hw_reset relies on this answer to refuse before the chip is disturbed.
bool ath5212_initvals_present(ath5212_hw* hw) {
	const ath5212_table_set* t = ath5212_tables;
	if (hw->version == 0)
		return t->common[7].complete();
	const ath5212_rf_tables* rf = ath5212_hw_rf_tables(hw);
	// Some radios have no gain steps, so a null gains pointer is accepted and a non-null one must
	// be complete.
	if (!rf || !rf->banks.complete() || !rf->fields.complete() || (rf->gains && !rf->gains->steps.complete()))
		return false;
	if (hw->radio == 0 || hw->radio > 7 || !rf_gain_table(hw).complete())
		return false;
	if (hw->version == 1)
		return t->mode[6].complete() && t->common[6].complete() && t->bb_gain_a.complete();
	unsigned r = radio_table_index(hw);
	return t->mode[0].complete() && t->common[0].complete() && t->mode[r].complete() && t->common[r].complete() &&
	       (hw->radio == 1 ? t->bb_gain_a : t->bb_gain_b).complete();
}

// mode selects the value column and is not checked here; ath5212_hw_write_initvals bounds it
// first, to 0-2 for version 1 and 0-4 for version 2.
static void write_mode_values(ath5212_hw* hw, const ath5212_table<ath5212_mode_ini>& t, unsigned mode) {
	for (unsigned i = 0; i < t.size; i++) {
		ar5k_write(hw, t.rows[i].reg, t.rows[i].values[mode]);
		udelay(1);
	}
}

static void write_values(ath5212_hw* hw, const ath5212_table<ath5212_ini>& t, bool preserve_pcu) {
	for (unsigned i = 0; i < t.size; i++) {
		const ath5212_ini& e = t.rows[i];
		// A channel change keeps the station, BSSID and key registers.
		if (preserve_pcu && e.reg >= 0x8000 && e.reg <= 0x8fff)
			continue;
		if (i % 64)
			udelay(1);
		// For rows of kind 1 the read itself is the action, and its result is dropped.
		if (e.kind == 1)
			ar5k_read(hw, e.reg);
		else
			ar5k_write(hw, e.reg, e.value);
	}
}

int ath5212_hw_write_initvals(ath5212_hw* hw, unsigned mode, bool change_channel) {
	if (!ath5212_initvals_present(hw))
		return AR5K_ENOTSUP_INITVALS;
	const ath5212_table_set* t = ath5212_tables;
	if (hw->version == 0) {
		write_values(hw, t->common[7], change_channel);
		return 0;
	}
	if (hw->version == 1) {
		if (mode > 2)
			return AR5K_EINVAL;
		write_mode_values(hw, t->mode[6], mode);
		write_values(hw, t->common[6], change_channel);
		write_values(hw, t->bb_gain_a, change_channel);
		return 0;
	}
	if (mode > 4)
		return AR5K_EINVAL;
	unsigned r = radio_table_index(hw);
	// The shared tables go first and the radio's own follow, so where both name a register the
	// radio's value stands.
	write_mode_values(hw, t->mode[0], mode);
	write_values(hw, t->common[0], change_channel);
	write_mode_values(hw, t->mode[r], mode);
	write_values(hw, t->common[r], change_channel);
	// Radio 5 has just been given radio 3's tables; these two values must come after them to take
	// effect.
	if (hw->radio == 5) {
		ar5k_write(hw, 0x9808, 0x4000);
		ar5k_write(hw, 0xa274, 0x081b7caa);
	}
	write_values(hw, hw->radio == 1 ? t->bb_gain_a : t->bb_gain_b, change_channel);
	return 0;
}

// ---- the reset --------------------------------------------------------------------------

struct channel_mode {
	uint16_t flags;
	uint8_t mode, ee_mode, band;
};
// Maps the exact channel flags to the initial-value column, the index into hw->ee.mode and the
// band for ath5212_hw_rfgain_init. Turbo G, for example, uses column 4 but shares entry 2 with
// plain G.
static const channel_mode channel_modes[] = {
	{CHANNEL_B, 2, 1, 1},
	{CHANNEL_G, 3, 2, 1},
	{CHANNEL_G | CHANNEL_TURBO, 4, 2, 1},
	{CHANNEL_A, 0, 0, 0},
	{CHANNEL_A | CHANNEL_TURBO, 1, 0, 0},
};

static void reset_ee_fields(ath5212_hw* hw, uint16_t freq, uint16_t hw_value, unsigned m) {
	const ath5212_ee_mode& md = hw->ee.mode[m];
	uint32_t ant = ar5k_read(hw, 0x8058) & 7;
	// Antenna setting 0 loads entries 1 and 2 into the two registers; setting 1 loads entry 1 into
	// both, and other settings load entry 2 into both.
	uint32_t a1 = ant == 0 ? md.ant_table[1] : ant == 1 ? md.ant_table[1] : md.ant_table[2];
	uint32_t a2 = ant == 0 ? md.ant_table[2] : ant == 1 ? md.ant_table[1] : md.ant_table[2];
	int P = (hw->ee.g_delta - (freq == 2484 ? hw->ee.g_delta14 : 0)) / 5, G = hw->ee.g_gain;
	// Later PHYs take the negated values as 6-bit fields in a register: P = 2 becomes 0x3e at bit
	// 18. Turbo G does not equal CHANNEL_G, so it writes 0. Earlier PHYs keep the values in hw
	// instead.
	if (hw->phy_revision > 0x41)
		ar5k_write(hw, 0x994c,
			   hw_value == CHANNEL_G ? ((uint32_t(-P) << 18) & 0xfc0000) | ((uint32_t(-G) << 6) & 0xfc0)
						 : 0);
	else
		hw->g_p = int16_t(P), hw->g_g = int16_t(G);
	ar5k_write(hw, 0x9910, (ar5k_read(hw, 0x9910) & ~0x3f0u) | 0x10 | ((md.ant_table[0] << 4) & 0x3e0));
	ar5k_write(hw, 0x9960, a1);
	ar5k_write(hw, 0x9964, a2);
	// The noise floor is stored as nine-bit two's complement with bit 0x200 added, so -95 becomes
	// 0x1a1 | 0x200 = 0x3a1.
	ar5k_write(hw, 0x9968, (uint32_t(md.noise_floor) & 0x1ff) | 0x200);
	ar5k_field(hw, 0x9844, 0x3f80, 7, md.f9844);
	ar5k_field(hw, 0x9848, 0x3f000, 12, md.f9848);
	ar5k_field(hw, 0x9850, 0xff, 0, md.f9850_lo);
	ar5k_field(hw, 0x9850, 0xff00, 8, md.f9850_hi);
	if (hw->ee.version > 0x4000)
		ar5k_field(hw, 0xa20c, 0xfc0000, 18, md.fa20c);
	// Each 8-bit field fills both bytes of its half.
	uint32_t lo = md.f9834_lo & 0xff, hi = md.f9834_hi & 0xff;
	ar5k_write(hw, 0x9834, lo | lo << 8 | hi << 16 | hi << 24);
	ar5k_field(hw, 0x9828, 0xff00, 8, md.f9828);
	ar5k_field(hw, 0x9864, 0x7f000, 12, md.f9864);
	unsigned div = (hw->radio == 2 || hw->radio == 4 || hw->mac_version == 15) ? 40 : 32, r = freq % div;
	uint32_t fd = ar5k_read(hw, 0x9924) & 1;
	// Frequencies on or near certain multiples of div get the fixed value 4. With div 32, 2412
	// leaves 12 and gets 4; with div 40, 2432 leaves 32, so a false_detect of 5 gives 2 * 5 + 4 =
	// 14. Bit 0 is preserved.
	ar5k_write(hw, 0x9924, (r == 0 || (r >= 10 && r <= 22)) ? fd | 4 : fd | ((2u * md.false_detect + 4) & 0xff));
	ar5k_set(hw, 0x9920, (uint32_t(md.iq_i) << 5) | md.iq_q | 0x800);
	if (hw->ee.version > 0x5000)
		ar5k_write(hw, 0x99e0, 0);
}

// Returns 0 or an error code. A failure after the wake-up leaves the chip partly programmed, so
// the caller must reset again before using it. change_channel keeps the 0x1140 registers and skips
// initial values for 0x8000-0x8fff.
int ath5212_hw_reset(ath5212_hw* hw, net80211_device* dev, uint16_t freq, uint16_t hw_value, bool change_channel) {
	unsigned mode = 0, ee_mode = 0, band = 0;
	uint16_t flags = hw_value & CHANNEL_MODES;
	int rc;
	if (hw->version != 0) {
		const channel_mode* cm = nullptr;
		for (const channel_mode& c : channel_modes) {
			if (c.flags == flags)
				cm = &c;
		}
		// Version 1 has three value columns, so turbo G, which needs column 4, is refused up
		// front.
		if (!cm || (hw->version == 1 && flags == (CHANNEL_G | CHANNEL_TURBO)))
			return AR5K_EINVAL;
		mode = cm->mode, ee_mode = cm->ee_mode, band = cm->band;
	}
	// 1. Refuse before touching the chip when its tables are not there.
	if (!ath5212_initvals_present(hw))
		return AR5K_ENOTSUP_INITVALS;
	uint32_t saved_1140[10] = {}, saved_ant = 0;
	unsigned n1140 = hw->srev <= 0x3f ? 10 : 1;
	if (hw->version != 0 && change_channel) {
		for (unsigned i = 0; i < n1140; i++)
			saved_1140[i] = ar5k_read(hw, 0x1140 + 4 * i);
		saved_ant = ar5k_read(hw, 0x8058);
		if (hw->version == 2 && hw->rfb)
			ath5212_hw_rfgain_opt_step(hw);
	} else {
		saved_ant = ar5k_read(hw, 0x8058);
	}
	// These must be read before ath5212_hw_nic_wakeup, whose reset would lose them. They are
	// written back once the initial values are in place.
	uint32_t s_pcicfg = ar5k_read(hw, AR5K_PCICFG), s_gpiocr = ar5k_read(hw, AR5K_GPIOCR),
		 s_gpiodo = ar5k_read(hw, AR5K_GPIODO), s_id1 = ar5k_read(hw, AR5K_STA_ID1);
	if ((rc = ath5212_hw_nic_wakeup(hw, flags, false)) != 0)
		return rc;
	ar5k_write(hw, AR5K_PHY_BASE, hw->srev > 0x3f ? 7 : 0x47);
	if ((rc = ath5212_hw_write_initvals(hw, mode, change_channel)) != 0)
		return rc;
	if (hw->version != 0) {
		if ((rc = ath5212_hw_rfgain_init(hw, band)) != 0)
			return rc;
		mdelay(1);
		if (hw->version == 2 && hw->phy_revision > 0x41) {
			ar5k_write(hw, 0x982c, 0x0002a002);
			ar5k_clear(hw, 0xa228, 1u << 9);
			ar5k_write(hw, 0xa228, (ar5k_read(hw, 0xa228) & ~0x1fc00u) | 0x800);
			ar5k_write(hw, 0x8060, 0xf);
		}
		if (hw->version == 2 && hw->phy_revision > 0x42) {
			ar5k_write(hw, 0xa254, 0);
			if (hw->phy_revision != 0x43)
				ar5k_clear(hw, AR5K_TXCFG, 1u << 15);
		}
		if (hw->version == 2)
			ar5k_write(hw, 0x9878,
				   hw->mac_version == 15                       ? 10
				   : (hw->ee.flag_0b && hw->mac_version == 14) ? 50
									       : 14);
		if (hw->radio == 4 || hw->mac_version == 15) {
			uint32_t want = (freq == 2462 || freq == 2467) ? 0 : 1;
			if (ar5k_read(hw, 0xa24c) != want)
				ar5k_write(hw, 0xa24c, want);
		}
		if (hw->radio == 2 && hw->radio_5ghz_revision <= 0x34) {
			ar5k_write(hw, 0xa204, 0);
			ar5k_write(hw, 0x9944, (flags & CHANNEL_5GHZ) ? 0xffb81020 : 0xffb80d20);
		}
		if (hw->srev <= 0x3f) {
			ar5k_clear(hw, AR5K_SEQ_MASK, ~0x01ffffffu);
			ar5k_write(hw, 0x005c, 0);
			// Replaces the value chosen for 0x9878 above, so this block has to stay after it.
			ar5k_write(hw, 0x9878, 8);
			ar5k_set(hw, AR5K_DIAG_SW, 0x400);
		}
		if ((rc = ath5212_hw_txpower(hw, freq, flags, ee_mode, 25)) != 0)
			return rc;
		if (hw->version == 2 && dev && dev->hw) {
			// Fills a table of transmit times for a 14-byte frame, indexed by hardware rate code.
			// Rates 20, 55 and 110 also get an entry four codes higher.
			for (unsigned i = 0; i < dev->hw->nr_rates[0] && i < NET80211_MAX_RATES; i++) {
				uint16_t rate = dev->hw->rates[0][i];
				uint32_t code = ath5212_bitrate_to_hw(rate) & 0x1f;
				uint32_t d = net80211_duration(dev, 14, rate);
				ar5k_write(hw, 0x8700 + 4 * code, d);
				if (rate == 20 || rate == 55 || rate == 110)
					ar5k_write(hw, 0x8700 + 4 * ((code + 4) & 0x1f), d);
			}
		}
		if ((rc = ath5212_hw_rfregs(hw, freq, flags, mode)) != 0)
			return rc;
		if (hw->version == 2 && (flags & CHANNEL_OFDM)) {
			// Turns the frequency into a mantissa and exponent. For 5180, coef is 323884 and its
			// top bit e is 18; adding 8 and shifting right by 4 rounds to 20243, with exponent 22
			// - 18 = 4. An e below 15 would make the rounding shift negative, so it is refused.
			uint32_t coef = 0x64000000u / freq;
			int e = 31;
			while (e > 0 && !(coef & (1u << e)))
				e--;
			if (coef == 0 || e < 15)
				return AR5K_EINVAL;
			uint32_t mant = (coef + (1u << (e - 15))) >> (e - 14);
			ar5k_field(hw, 0x9814, 0xfffe0000, 17, mant);
			ar5k_field(hw, 0x9814, 0x1e000, 13, uint32_t(22 - e) & 0xf);
		}
		if (hw->radio == 1) {
			if (flags == CHANNEL_B)
				ar5k_set(hw, AR5K_TXCFG, 8);
			else
				ar5k_clear(hw, AR5K_TXCFG, 8);
		}
		reset_ee_fields(hw, freq, flags, ee_mode);
	} else {
		mdelay(1);
		ar5k_write(hw, 0x981c, 2);
		mdelay(1);
	}
	// Comes after the initial values so that they cannot overwrite the saved contents.
	if (hw->version != 0 && change_channel) {
		for (unsigned i = 0; i < n1140; i++)
			ar5k_write(hw, 0x1140 + 4 * i, saved_1140[i]);
	}
	if (hw->version != 0)
		ar5k_write(hw, 0x8058, saved_ant);
	ar5k_set(hw, AR5K_PCICFG, s_pcicfg & 0x00fe0060);
	ar5k_write(hw, AR5K_GPIOCR, s_gpiocr);
	ar5k_write(hw, AR5K_GPIODO, s_gpiodo);
	// The six address bytes go in lowest first: four here and two in STA_ID1, whose bits 21 to 26
	// come from the value saved before the reset.
	ar5k_write(hw, AR5K_STA_ID0,
		   hw->sta_id[0] | hw->sta_id[1] << 8 | hw->sta_id[2] << 16 | uint32_t(hw->sta_id[3]) << 24);
	ar5k_write(hw, AR5K_STA_ID1, (s_id1 & 0x07e00000) | hw->sta_id[4] | hw->sta_id[5] << 8);
	ath5212_hw_set_associd(hw, hw->bssid, 0);
	ath5212_hw_set_opmode(hw);
	if (hw->version != 0)
		ar5k_write(hw, 0x0080, 0xffffffff);
	ar5k_write(hw, 0x8018, 0x781);
	if (hw->srev > 0x77) {
		ar5k_write(hw, 0x8118, 0x000100aa);
		ar5k_write(hw, 0x811c, 0x3210);
	}
	if (hw->version == 2)
		ar5k_write(hw, 0x8108, 0x52);
	if ((rc = ath5212_hw_channel(hw, freq, flags)) != 0)
		return rc;
	ar5k_write(hw, 0x981c, 1);
	if (hw->version != 0) {
		// The register's count is scaled by the modulation, then doubled with 100 us added: 1000
		// waits 900 us for OFDM and 462 us for CCK.
		uint32_t delay = ar5k_read(hw, 0x9914) & 0x3fff;
		delay = (flags & CHANNEL_CCK) ? delay * 4 / 22 : delay * 4 / 10;
		udelay(2 * delay + 100);
	} else {
		mdelay(1);
	}
	// 0x9808 holds a temporary value while 0x9c24 is polled and then gets its own value back.
	uint32_t s9808 = ar5k_read(hw, 0x9808);
	ar5k_write(hw, 0x9808, 0x3800);
	ar5k_wait(hw, 0x9c24, 0x10, 0, 21, 200);
	ar5k_write(hw, 0x9808, s9808);
	// Setting bit 0 starts a calibration that the wait on the same bit below follows to its end.
	// For channels other than CHANNEL_B, the 0x9920 bits are set in between and hw->calib records
	// that.
	ar5k_set(hw, 0x9860, 1);
	if (flags == CHANNEL_B) {
		hw->calib = 0;
	} else {
		hw->calib = 1;
		ar5k_set(hw, 0x9920, 0xf000);
		ar5k_set(hw, 0x9920, 0x10000);
	}
	ar5k_wait(hw, 0x9860, 1, 0, 20000, 15);
	ath5212_hw_noise_floor(hw);
	// The chip reset cleared the queue registers, so they are rebuilt from hw->txq for the new
	// channel.
	if ((rc = ath5212_hw_reset_txq(hw, flags)) != 0)
		return rc;
	if (hw->version != 0) {
		ar5k_field(hw, AR5K_TXCFG, 7, 0, 5);
		ar5k_field(hw, AR5K_RXCFG, 7, 0, 5);
		// hw->imr outlives the reset and is the source for the interrupt mask, so sources enabled
		// earlier, GPIO included, come back.
		ath5212_hw_set_imr(hw, hw->imr);
	}
	ar5k_clear(hw, hw->version == 0 ? 0x8020 : 0x8024, 0x01800000);
	return 0;
}

// ---- GPIO and RF-kill ----------------------------------------------------------------------

int ath5212_hw_gpio_input(ath5212_hw* hw, unsigned pin) {
	if (pin >= AR5K_GPIO_PINS)
		return AR5K_EINVAL;
	// A pin owns two adjacent direction bits, so pin 2 uses bits 4 and 5. Both clear means input,
	// both set output.
	ar5k_clear(hw, AR5K_GPIOCR, 3u << (2 * pin));
	return 0;
}

int ath5212_hw_gpio_output(ath5212_hw* hw, unsigned pin) {
	if (pin >= AR5K_GPIO_PINS)
		return AR5K_EINVAL;
	ar5k_set(hw, AR5K_GPIOCR, 3u << (2 * pin));
	return 0;
}

// Returns 0 or 1, or 0xffffffff for a pin out of range, so a caller testing for non-zero sees a
// bad pin as high.
uint32_t ath5212_hw_gpio_get(ath5212_hw* hw, unsigned pin) {
	if (pin >= AR5K_GPIO_PINS)
		return 0xffffffff;
	return ((ar5k_read(hw, AR5K_GPIODI) & 0x2f) >> pin) & 1;
}

int ath5212_hw_gpio_set(ath5212_hw* hw, unsigned pin, uint32_t value) {
	if (pin >= AR5K_GPIO_PINS)
		return AR5K_EINVAL;
	// Read-modify-write leaves the other pins alone; only bit 0 of value counts.
	uint32_t v = ar5k_read(hw, AR5K_GPIODO) & ~(1u << pin);
	ar5k_write(hw, AR5K_GPIODO, v | ((value & 1) << pin));
	return 0;
}

void ath5212_hw_gpio_irq(ath5212_hw* hw, unsigned pin, uint32_t level) {
	if (pin >= AR5K_GPIO_PINS)
		return;
	// Clears the pin's direction bits, making it an input, along with the previous interrupt
	// selection in bits 12 to 16. A single pin can therefore be the interrupt source. Pin 2 at
	// level 0 gives 0x2000 | 0x18000 = 0x1a000.
	uint32_t v = ar5k_read(hw, AR5K_GPIOCR) & ~(3u << (2 * pin)) & ~0x1f000u;
	v |= pin << 12;
	v |= level ? 0x8000 : 0x18000;
	ar5k_write(hw, AR5K_GPIOCR, v);
	// Recording the bit in hw->imr as well lets ath5212_hw_reset enable it again.
	hw->imr |= AR5K_INT_GPIO;
	ar5k_set(hw, AR5K_PIMR, AR5K_INT_GPIO);
}

// Drives the pin to the opposite of rfkill_pol. If header bit 0x4000 is set, the same pin then
// becomes an input with its interrupt level taken from its present state.
void ath5212_rfkill_start(ath5212_hw* hw) {
	unsigned pin = hw->ee.rfkill_pin;
	ath5212_hw_gpio_output(hw, pin);
	ath5212_hw_gpio_set(hw, pin, hw->ee.rfkill_pol == 0);
	if (hw->ee.header & 0x4000) {
		ath5212_hw_gpio_input(hw, pin);
		ath5212_hw_gpio_irq(hw, pin, ath5212_hw_gpio_get(hw, pin) != 0);
	}
}

// Reverses ath5212_rfkill_start: the interrupt level is chosen the other way round, and the pin
// ends as an output driven to rfkill_pol.
void ath5212_rfkill_stop(ath5212_hw* hw) {
	unsigned pin = hw->ee.rfkill_pin;
	if (hw->ee.header & 0x4000) {
		ath5212_hw_gpio_input(hw, pin);
		ath5212_hw_gpio_irq(hw, pin, ath5212_hw_gpio_get(hw, pin) == 0);
	}
	ath5212_hw_gpio_output(hw, pin);
	ath5212_hw_gpio_set(hw, pin, hw->ee.rfkill_pol);
}

} // namespace tarn
