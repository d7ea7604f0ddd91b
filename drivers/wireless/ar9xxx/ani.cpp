// Adaptive noise immunity: every period the OFDM and CCK PHY-error rates per second of
// listening raise or lower the receiver's immunity on the current channel. The AR9300
// family moves through level tables; earlier chips step single controls, through the
// AR5008 control below.
#include "drivers/wireless/ar9xxx/hw.h"

#include "support/utility.h"

namespace tarn {

using support::max;
using support::min;

namespace {

// Runs a feedback loop per channel, with its state in curchan->ani so that each channel remembers
// its own immunity. ar5416_ani_setup sets thresholds and starting state, ar5416_ani_reapply puts a
// channel's stored state back on the chip, and ar5416_ani_monitor is then called repeatedly to
// judge the error counters. It calls raise_ofdm, raise_cck or lower, which send commands through
// hw->ops.ani_control. ar5416_ani_counters_restart begins each new measuring window.
constexpr uint32_t PHY_ERR_OFDM = 0x812c, PHY_ERR_OFDM_MASK = 0x8130, PHY_ERR_CCK = 0x8134, PHY_ERR_CCK_MASK = 0x8138;
constexpr uint32_t OFDM_MASK = 0x20000, CCK_MASK = 0x2000000, COUNTER_TOP = 0xc00000;
constexpr uint32_t MIB_COUNTERS[5] = {0x8090, 0x808c, 0x8094, 0x8088, 0x8098};
constexpr uint32_t RX_FILTER_PHYERR = 0x100;

constexpr uint32_t CMD_PRESENT = 0x1, CMD_NOISE_IMMUNITY = 0x2, CMD_OFDM_WEAK = 0x4, CMD_CCK_WEAK = 0x8,
		   CMD_SPUR = 0x10, CMD_FIRSTEP = 0x20, CMD_LEVELS = 0x40, CMD_MRC = 0x100;
constexpr unsigned PERIODS_TO_LOWER = 5;

struct ofdm_level {
	uint8_t firstep, spur;
};
// The third column of the OFDM level table is not used.
constexpr ofdm_level OFDM_LEVELS[10] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {7, 7}, {7, 8}};
struct cck_level {
	uint8_t spur, mrc;
};
constexpr cck_level CCK_LEVELS[9] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}};
constexpr unsigned OFDM_TOP = 9, CCK_TOP = 8;

// False means the control is absent or refused the command; the step-based callers then try their
// next control.
bool apply(ar5416_hw* hw, uint32_t cmd, int param) {
	return hw->ops.ani_control && hw->ops.ani_control(hw, cmd, param);
}

bool active(ar5416_hw* hw) { return hw->ani_active && hw->curchan; }
bool level_based(ar5416_hw* hw) { return ar5416_ani_is_level_based(hw->macversion); }

// Masking after the shift lets negative values in as two's complement: -62 in eight bits is
// written as 0xc2.
void field(ar5416_hw* hw, uint32_t reg, unsigned lo, unsigned width, int32_t v) {
	uint32_t mask = ((1u << width) - 1) << lo;
	REG_RMW(hw, reg, (uint32_t(v) << lo) & mask, mask);
}

} // namespace

bool ar5416_ani_is_level_based(uint32_t macversion) { return macversion >= AR_SREV_9300; }

// The AR5008 object's controls, for every chip below the AR9300 family.
bool ar5416_ani_command(ar5416_hw* hw, uint32_t cmd, int param) {
	ar5416_channel* chan = hw->curchan;
	// A command not enabled in ani_function becomes 0, reaches the default case and returns false.
	cmd &= hw->ani_function;
	if (!chan)
		return false;
	ar5416_ani_state& a = chan->ani;
	bool on = param != 0;
	switch (cmd) {
	case CMD_PRESENT:
		return true;
	case CMD_NOISE_IMMUNITY:
		if (param < 0 || param > 4)
			return false;
		// Needs the values from ar5416_ani_level_tables, which has five entries, hence the range 0
		// to 4.
		field(hw, 0x9850, 20, 8, hw->ani_totaldesired[param]);
		field(hw, 0x985c, 7, 8, hw->ani_coarse_low[param]);
		field(hw, 0x985c, 15, 7, hw->ani_coarse_high[param]);
		field(hw, 0x9858, 18, 8, hw->ani_firpwr[param]);
		a.noise_immunity_level = uint8_t(param);
		return true;
	case CMD_OFDM_WEAK: {
		// Turning weak-signal detection off writes the largest value each field can hold: 127 in
		// seven bits, 63 in six and 31 in five.
		int32_t m1_thresh_low = on ? 50 : 127, m2_thresh_low = on ? 40 : 127, m1_thresh = on ? 77 : 127,
			m2_thresh = on ? 64 : 127;
		field(hw, 0x986c, 14, 7, m1_thresh_low);
		field(hw, 0x986c, 21, 7, m2_thresh_low);
		field(hw, 0x9868, 17, 7, m1_thresh);
		field(hw, 0x9868, 24, 7, m2_thresh);
		field(hw, 0x9868, 0, 5, on ? 16 : 31);
		field(hw, 0x986c, 8, 6, on ? 48 : 63);
		field(hw, 0x99c0, 14, 7, m1_thresh_low);
		field(hw, 0x99c0, 21, 7, m2_thresh_low);
		field(hw, 0x99c0, 0, 7, m1_thresh);
		field(hw, 0x99c0, 7, 7, m2_thresh);
		field(hw, 0x986c, 0, 1, on);
		a.ofdm_weak_on = on;
		return true;
	}
	case CMD_CCK_WEAK:
		field(hw, 0xa208, 0, 6, on ? 6 : 8);
		a.cck_weak_on = on;
		return true;
	case CMD_SPUR:
		if (param < 0 || param > 2)
			return false;
		field(hw, 0x9858, 12, 6, 4 * param);
		a.spur_immunity_level = uint8_t(param);
		return true;
	case CMD_FIRSTEP:
		if (param < 0 || param > 7)
			return false;
		// Levels 0 to 7 become 2 to 16 in steps of two.
		field(hw, 0x9924, 1, 7, 2 * (param + 1));
		a.firstep_level = uint8_t(param);
		return true;
	default:
		return false;
	}
}

// Needs a current channel. It sends commands just for controls whose stored level differs from the
// table's.
void ar5416_ani_set_ofdm_level(ar5416_hw* hw, unsigned level) {
	ar5416_ani_state& a = hw->curchan->ani;
	if (level > OFDM_TOP)
		level = OFDM_TOP;
	a.ofdm_level = uint8_t(level);
	const ofdm_level& t = OFDM_LEVELS[level];
	if (t.firstep != a.firstep_level)
		apply(hw, CMD_FIRSTEP, t.firstep);
	// OFDM and CCK share one spur control, so a value below what the other side's level asks for
	// is not applied. OFDM level 4 wants 3 and CCK level 2 wants 2, so 3 is sent; OFDM level 1
	// wants 1 and is held back.
	if (t.spur != a.spur_immunity_level && t.spur >= CCK_LEVELS[min(unsigned(a.cck_level), CCK_TOP)].spur)
		apply(hw, CMD_SPUR, t.spur);
}

void ar5416_ani_set_cck_level(ar5416_hw* hw, unsigned level) {
	ar5416_ani_state& a = hw->curchan->ani;
	// With a beacon signal at or below rssi_low, CCK immunity stops at level 6.
	if (hw->ani_beacon_rssi <= a.rssi_low && level > 6)
		level = 6;
	if (level > CCK_TOP)
		level = CCK_TOP;
	a.cck_level = uint8_t(level);
	const cck_level& t = CCK_LEVELS[level];
	if (t.spur != a.spur_immunity_level && t.spur >= OFDM_LEVELS[min(unsigned(a.ofdm_level), OFDM_TOP)].spur)
		apply(hw, CMD_SPUR, t.spur);
	// The stored MRC flag is set when MRC is off: equal to the wanted "on" means a change.
	if (hw->macversion >= AR_SREV_9300 && hw->macversion != AR_SREV_9485 && a.mrc == t.mrc)
		apply(hw, CMD_MRC, t.mrc);
}

void ar5416_ani_counters_restart(ar5416_hw* hw) {
	if (!active(hw))
		return;
	ar5416_ani_state& a = hw->curchan->ani;
	a.listen_time = 0;
	if (level_based(hw)) {
		hw->ofdm_phyerr_base = hw->cck_phyerr_base = 0;
	} else {
		// The counters start just below COUNTER_TOP, so trig_high errors bring them exactly to it.
		// A reading under this base later tells the monitor that the chip was reset.
		hw->ofdm_phyerr_base = COUNTER_TOP - hw->config.ani_ofdm_trig_high;
		hw->cck_phyerr_base = COUNTER_TOP - hw->config.ani_cck_trig_high;
	}
	REG_WRITE(hw, PHY_ERR_OFDM, hw->ofdm_phyerr_base);
	REG_WRITE(hw, PHY_ERR_CCK, hw->cck_phyerr_base);
	REG_WRITE(hw, PHY_ERR_OFDM_MASK, OFDM_MASK);
	REG_WRITE(hw, PHY_ERR_CCK_MASK, CCK_MASK);
	// Adds the readings to running totals in hw->mib_stats.
	for (unsigned i = 0; i < 5; i++)
		hw->mib_stats[i] += REG_READ(hw, MIB_COUNTERS[i]);
	a.ofdm_errors = a.cck_errors = 0;
}

void ar5416_ani_reapply(ar5416_hw* hw) {
	if (!active(hw))
		return;
	ar5416_ani_state& a = hw->curchan->ani;
	if (level_based(hw)) {
		hw->ani_function |= CMD_LEVELS;
		ar5416_ani_set_ofdm_level(hw, a.ofdm_level);
		ar5416_ani_set_cck_level(hw, a.cck_level);
	} else {
		// The step-based branch sends just the settings that differ from the controls' plain
		// state: non-zero levels, OFDM weak detection off or CCK weak detection on.
		if (a.noise_immunity_level)
			apply(hw, CMD_NOISE_IMMUNITY, a.noise_immunity_level);
		if (a.firstep_level)
			apply(hw, CMD_FIRSTEP, a.firstep_level);
		if (!a.ofdm_weak_on)
			apply(hw, CMD_OFDM_WEAK, 0);
		if (a.cck_weak_on)
			apply(hw, CMD_CCK_WEAK, 1);
		if (a.spur_immunity_level)
			apply(hw, CMD_SPUR, a.spur_immunity_level);
		ar5416_hw_rx_filter_set(hw, ar5416_hw_rx_filter_get(hw) & ~RX_FILTER_PHYERR);
	}
	ar5416_ani_counters_restart(hw);
	REG_WRITE(hw, PHY_ERR_OFDM_MASK, OFDM_MASK);
	REG_WRITE(hw, PHY_ERR_CCK_MASK, CCK_MASK);
}

namespace {

bool is_2ghz(const ar5416_channel* chan) { return chan->channel_flags & CHANNEL_2GHZ; }

// Makes one raising move. Step-based chips use up noise immunity (to 4) and then firstep (to 7)
// before the beacon signal decides; a refused command falls through to the next control.
void raise_ofdm(ar5416_hw* hw) {
	ar5416_channel* chan = hw->curchan;
	ar5416_ani_state& a = chan->ani;
	if (level_based(hw)) {
		if (a.ofdm_level <= 8)
			ar5416_ani_set_ofdm_level(hw, a.ofdm_level + 1u);
		return;
	}
	if (a.noise_immunity_level <= 3 && apply(hw, CMD_NOISE_IMMUNITY, a.noise_immunity_level + 1))
		return;
	if (a.firstep_level <= 6 && apply(hw, CMD_FIRSTEP, a.firstep_level + 1))
		return;
	uint32_t r = hw->ani_beacon_rssi;
	// A strong beacon allows weak-signal detection to be given up, with firstep going back to 0. A
	// middling one keeps detection on and raises spur immunity instead. A weak one drops detection
	// and spur immunity, on 2 GHz channels alone.
	if (r > a.rssi_high) {
		if (a.ofdm_weak_on && apply(hw, CMD_OFDM_WEAK, 0)) {
			apply(hw, CMD_FIRSTEP, 0);
			return;
		}
		if (a.spur_immunity_level <= 1)
			apply(hw, CMD_SPUR, a.spur_immunity_level + 1);
	} else if (r > a.rssi_low) {
		if (!a.ofdm_weak_on)
			apply(hw, CMD_OFDM_WEAK, 1);
		if (a.spur_immunity_level <= 1)
			apply(hw, CMD_SPUR, a.spur_immunity_level + 1);
	} else if (is_2ghz(chan)) {
		if (a.ofdm_weak_on)
			apply(hw, CMD_OFDM_WEAK, 0);
		if (a.spur_immunity_level)
			apply(hw, CMD_SPUR, 0);
	}
}

// Like raise_ofdm, but without the firstep and weak-signal controls.
void raise_cck(ar5416_hw* hw) {
	ar5416_channel* chan = hw->curchan;
	ar5416_ani_state& a = chan->ani;
	if (level_based(hw)) {
		if (a.cck_level <= 7)
			ar5416_ani_set_cck_level(hw, a.cck_level + 1u);
		return;
	}
	if (a.noise_immunity_level <= 3 && apply(hw, CMD_NOISE_IMMUNITY, a.noise_immunity_level + 1))
		return;
	if (hw->ani_beacon_rssi > a.rssi_low) {
		if (a.spur_immunity_level <= 1)
			apply(hw, CMD_SPUR, a.spur_immunity_level + 1);
	} else if (is_2ghz(chan) && a.spur_immunity_level) {
		apply(hw, CMD_SPUR, 0);
	}
}

// The two steps that end every step-based lowering.
bool lower_firstep_or_noise(ar5416_hw* hw, ar5416_ani_state& a) {
	if (a.firstep_level > 0 && apply(hw, CMD_FIRSTEP, a.firstep_level - 1))
		return true;
	return a.noise_immunity_level > 0 && apply(hw, CMD_NOISE_IMMUNITY, a.noise_immunity_level - 1);
}

// Undoes at most one step per call, so sensitivity returns gradually.
void lower(ar5416_hw* hw) {
	ar5416_ani_state& a = hw->curchan->ani;
	if (level_based(hw)) {
		// The monitor flips alternate after each lowering, so the two levels take turns; when one
		// is already 0, the other is lowered.
		if (a.ofdm_level > 0 && (a.alternate || a.cck_level == 0))
			ar5416_ani_set_ofdm_level(hw, a.ofdm_level - 1u);
		else if (a.cck_level > 0)
			ar5416_ani_set_cck_level(hw, a.cck_level - 1u);
		return;
	}
	uint32_t r = hw->ani_beacon_rssi;
	if (r > a.rssi_high) {
		lower_firstep_or_noise(hw, a);
		return;
	}
	// Outside the strong-signal case, weak-signal detection comes back first, then spur immunity
	// falls, then firstep or noise immunity.
	if (r > a.rssi_low && !a.ofdm_weak_on && apply(hw, CMD_OFDM_WEAK, 1))
		return;
	if (a.spur_immunity_level > 0 && apply(hw, CMD_SPUR, a.spur_immunity_level - 1))
		return;
	lower_firstep_or_noise(hw, a);
}

} // namespace

// Works on hw->curchan; the channel argument is not used. Does nothing until ANI is active and a
// channel is set.
void ar5416_ani_monitor(ar5416_hw* hw, ar5416_channel*) {
	if (!active(hw))
		return;
	ar5416_ani_state& a = hw->curchan->ani;
	ar5416_cycle_counters(&hw->common);
	int listen = ar5416_listen_ms(&hw->common);
	// Without positive listening time a rate has no meaning, so the window starts over.
	if (listen <= 0) {
		hw->ani_stats.listen_time_errors++;
		ar5416_ani_counters_restart(hw);
		return;
	}
	a.listen_time += uint32_t(listen);
	uint32_t o = REG_READ(hw, PHY_ERR_OFDM), c = REG_READ(hw, PHY_ERR_CCK);
	// Level-based chips count from base 0, so an unsigned reading cannot fall below it and the
	// test is skipped.
	if (!level_based(hw) && (o < hw->ofdm_phyerr_base || c < hw->cck_phyerr_base)) {
		// The chip was reset under the counters: start them again, judge nothing.
		if (o < hw->ofdm_phyerr_base) {
			REG_WRITE(hw, PHY_ERR_OFDM, hw->ofdm_phyerr_base);
			REG_WRITE(hw, PHY_ERR_OFDM_MASK, OFDM_MASK);
		}
		if (c < hw->cck_phyerr_base) {
			REG_WRITE(hw, PHY_ERR_CCK, hw->cck_phyerr_base);
			REG_WRITE(hw, PHY_ERR_CCK_MASK, CCK_MASK);
		}
		return;
	}
	a.ofdm_errors = o - hw->ofdm_phyerr_base;
	a.cck_errors = c - hw->cck_phyerr_base;
	uint64_t ofdm_rate = uint64_t(a.ofdm_errors) * 1000 / uint32_t(listen);
	uint64_t cck_rate = uint64_t(a.cck_errors) * 1000 / uint32_t(listen);
	const ar5416_config& cfg = hw->config;
	// After five periods of listening without a raise, immunity drops if both rates are at or
	// below their low marks. The window restarts either way. With a 1000 ms period this takes more
	// than 5000 ms.
	if (a.listen_time > PERIODS_TO_LOWER * cfg.ani_period) {
		if (ofdm_rate <= cfg.ani_ofdm_trig_low && cck_rate <= cfg.ani_cck_trig_low) {
			lower(hw);
			a.alternate = !a.alternate;
		}
		ar5416_ani_counters_restart(hw);
		return;
	}
	if (a.listen_time <= cfg.ani_period)
		return;
	// When both rates are too high, alternate decides: 1 raises OFDM and sets it to 0, so the next
	// such window raises CCK and sets it back. If neither is high, the counters keep running.
	if (ofdm_rate > cfg.ani_ofdm_trig_high && (cck_rate <= cfg.ani_cck_trig_high || a.alternate)) {
		raise_ofdm(hw);
		ar5416_ani_counters_restart(hw);
		a.alternate = 0;
	} else if (cck_rate > cfg.ani_cck_trig_high) {
		raise_cck(hw);
		ar5416_ani_counters_restart(hw);
		a.alternate = 1;
	}
}

// Must run before a noise immunity command. Levels 0 to 3 hold the same values, so the registers
// change only on moving to or from level 4.
void ar5416_ani_level_tables(ar5416_hw* hw) {
	static const int32_t A[5] = {-55, -55, -55, -55, -62}, B[5] = {-14, -14, -14, -14, -12},
			     C[5] = {-64, -64, -64, -64, -70}, D[5] = {-78, -78, -78, -78, -80};
	for (unsigned i = 0; i < 5; i++) {
		hw->ani_totaldesired[i] = A[i];
		hw->ani_coarse_high[i] = B[i];
		hw->ani_coarse_low[i] = C[i];
		hw->ani_firpwr[i] = D[i];
	}
}

// Resets the stored state of all channels, so whatever was learned before is dropped. Level-based
// chips get higher trigger rates and a period ten times longer.
void ar5416_ani_setup(ar5416_hw* hw) {
	bool lb = level_based(hw);
	ar5416_config& cfg = hw->config;
	cfg.ani_ofdm_trig_low = lb ? 400 : 200;
	cfg.ani_ofdm_trig_high = lb ? 1000 : 500;
	cfg.ani_cck_trig_high = lb ? 600 : 200;
	cfg.ani_cck_trig_low = lb ? 300 : 100;
	cfg.ani_period = lb ? 1000 : 100;
	cfg.ani_poll_interval = uint16_t(cfg.ani_period);
	for (auto& chan : hw->channels) {
		ar5416_ani_state& a = chan.ani;
		a.noise_immunity_level = 0;
		a.ofdm_level = 0;
		a.cck_level = 2;
		a.alternate = lb ? 1 : 0;
		a.mrc = 0;
		a.firstep_level = lb ? 3 : 7;
		a.spur_immunity_level = lb ? 2 : 0;
		a.ofdm_weak_on = 1;
		a.cck_weak_on = 0;
		a.listen_time = 0;
		a.rssi_low = 7;
		a.rssi_high = 40;
		a.ofdm_errors = a.cck_errors = 0;
	}
	if (cfg.enable_ani)
		hw->ani_active = 1;
	// Has no effect unless ANI was just enabled, or already active, and a current channel exists.
	ar5416_ani_counters_restart(hw);
}

} // namespace tarn
