// AR9xxx hardware reset and power: the RTC resets, power modes, the PLL, the full reset
// onto a channel and the fast channel change, the MAC timing, and the small register
// routines (station mode, antenna, filters, BSSID, GPIO).
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/hw.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Brings the chip from any power state to a working channel, and holds the small register routines
// this needs. ar5416_hw_reset wakes the chip, saves the last noise reading, and tries the fast
// change; if that is refused or fails, it resets the chip, sets up the PLL, writes the channel's
// tables and restores the registers the reset wiped. The resets and wake-up depend on each other
// in a fixed order: RTC forced awake, reset released, PLL programmed. State shared by these paths
// lives in hw, mainly power_mode, chip_fullsleep, curchan and caldata.
constexpr uint32_t RC = 0x4000, WA = 0x4004, INTR_SYNC_CAUSE = 0x4028, INTR_SYNC_ENABLE = 0x402c,
		   INTR_SYNC_MASK = 0x4034;
constexpr uint32_t RTC_RC = 0x7000, RTC_PLL = 0x7014, RTC_RESET = 0x7040, RTC_STATUS = 0x7044, RTC_DERIVED_CLK = 0x7048,
		   RTC_FORCE_WAKE = 0x704c;
constexpr uint32_t STA_ID0 = 0x8000, STA_ID1 = 0x8004, DEF_ANTENNA = 0x8058, MAC_LED = 0x1f04;
constexpr uint32_t RTC_STATUS_MASK = 0xf, RTC_STATUS_SHUTDOWN = 1, RTC_STATUS_ON = 2;
constexpr uint32_t STA_ID1_PWR_SAV = 0x40000, STA_ID1_PRESERVE_SEQ = 0x20000000, STA_ID1_ADHOC = 0x10000,
		   STA_ID1_STA_AP = 0x10000000;
constexpr uint32_t FAST_CHANGE_FLAGS = 0x701e0;
constexpr unsigned WAKE_TRIES = 200, PLL_MEASURE_TRIES = 100;

static bool at_least_9300(const ar5416_hw* hw) { return hw->macversion >= 0x1c0; }
static bool is_9340(const ar5416_hw* hw) { return hw->macversion == 0x300; }
// Registers that moved on the 0x300 MAC.
static uint32_t reg_alt(const ar5416_hw* hw, uint32_t normal, uint32_t alt) { return is_9340(hw) ? alt : normal; }

static void wa_write(ar5416_hw* hw, uint32_t value) {
	REG_WRITE(hw, reg_alt(hw, WA, 0x40c4), value);
	udelay(10);
}

// ---- RTC resets -----------------------------------------------------------------------------

bool ar5416_hw_chip_reset_rtc(ar5416_hw* hw, uint32_t kind) {
	if (at_least_9300(hw))
		wa_write(hw, hw->wa_value);
	REG_WRITE(hw, RTC_FORCE_WAKE, 3);
	uint32_t cause = REG_READ(hw, reg_alt(hw, INTR_SYNC_CAUSE, 0x4010));
	// With either of these causes pending, the sync interrupts are turned off and every family
	// gets a write to RC. Otherwise only the chips before the 9300 do.
	if (cause & 0x3000) {
		REG_WRITE(hw, reg_alt(hw, INTR_SYNC_ENABLE, 0x4014), 0);
		REG_WRITE(hw, RC, at_least_9300(hw) ? 0x100 : 0x101);
	} else if (!at_least_9300(hw)) {
		REG_WRITE(hw, RC, 1);
	}
	// Reset is held for 50 us and then released. The wait needs both low bits to read 0 before RC
	// is let go; on a timeout RC is left as written above.
	REG_WRITE(hw, RTC_RC, kind == AR5416_RESET_COLD ? 3 : 1);
	udelay(50);
	REG_WRITE(hw, RTC_RC, 0);
	if (!ar5416_hw_wait(hw, RTC_RC, 3, 0, 100000))
		return false;
	REG_WRITE(hw, RC, 0);
	return true;
}

bool ar5416_hw_chip_reset(ar5416_hw* hw, uint32_t kind) {
	if (at_least_9300(hw))
		wa_write(hw, hw->wa_value);
	REG_WRITE(hw, RTC_FORCE_WAKE, 3);
	// Warm and cold go straight to the RTC reset. Only power-on pulses RTC_RESET first, waits
	// until the RTC reports on, and then adds a warm reset.
	if (kind != AR5416_RESET_POWER_ON)
		return ar5416_hw_chip_reset_rtc(hw, kind);
	if (at_least_9300(hw))
		wa_write(hw, hw->wa_value);
	REG_WRITE(hw, RTC_FORCE_WAKE, 3);
	if (!at_least_9300(hw))
		REG_WRITE(hw, RC, 1);
	REG_WRITE(hw, RTC_RESET, 0);
	if (!at_least_9300(hw)) {
		udelay(2);
		REG_WRITE(hw, RC, 0);
	}
	REG_WRITE(hw, RTC_RESET, 1);
	if (!ar5416_hw_wait(hw, RTC_STATUS, RTC_STATUS_MASK, RTC_STATUS_ON, 100000))
		return false;
	return ar5416_hw_chip_reset_rtc(hw, AR5416_RESET_WARM);
}

// ---- power modes ----------------------------------------------------------------------------

static bool wake(ar5416_hw* hw) {
	if (at_least_9300(hw))
		wa_write(hw, hw->wa_value);
	// A chip that is shut down will not answer to the wake bit alone, so it gets a power-on reset
	// first. The older families then also need their PLL, which is set up without a channel.
	if ((REG_READ(hw, RTC_STATUS) & RTC_STATUS_MASK) == RTC_STATUS_SHUTDOWN) {
		if (!ar5416_hw_chip_reset(hw, AR5416_RESET_POWER_ON))
			return false;
		if (!at_least_9300(hw))
			ar5416_hw_pll_setup(hw, nullptr);
	}
	REG_RMW(hw, RTC_FORCE_WAKE, 1, 0);
	udelay(50);
	unsigned i = 0;
	// Polls for up to 200 times 50 us, about 10 ms, and asks again on each round.
	for (; i < WAKE_TRIES; i++) {
		if ((REG_READ(hw, RTC_STATUS) & RTC_STATUS_MASK) == RTC_STATUS_ON)
			break;
		udelay(50);
		REG_RMW(hw, RTC_FORCE_WAKE, 1, 0);
	}
	if (i == WAKE_TRIES)
		return false;
	// Undoes the power-save bit that full_sleep sets, once the chip is known to be up.
	REG_RMW(hw, STA_ID1, 0, STA_ID1_PWR_SAV);
	return true;
}

static void full_sleep(ar5416_hw* hw) {
	unsigned mv = hw->macversion;
	REG_RMW(hw, STA_ID1, STA_ID1_PWR_SAV, 0);
	REG_RMW(hw, RTC_FORCE_WAKE, 0, 1);
	if (!at_least_9300(hw))
		REG_WRITE(hw, RC, 0x101);
	if (mv != 0x0c && mv != 0x0d && mv != 0x140)
		REG_RMW(hw, RTC_RESET, 0, 1);
	if (at_least_9300(hw))
		REG_WRITE(hw, reg_alt(hw, WA, 0x40c4), hw->wa_value & ~0x4000u);
	// Waking does not clear this; only a full chip reset does. Until then ar5416_hw_reset skips
	// the noise reading and refuses the fast change, as the chip's channel state cannot be relied
	// on.
	hw->chip_fullsleep = 1;
}

bool ar5416_hw_power_mode(ar5416_hw* hw, uint32_t mode) {
	// The mode is cached, so asking for the current one touches no register. A failed wake leaves
	// the cached mode unchanged, and the next request tries again.
	if (mode == hw->power_mode)
		return true;
	switch (mode) {
	case AR5416_PM_AWAKE:
		if (!wake(hw))
			return false;
		break;
	case AR5416_PM_FULL_SLEEP:
		full_sleep(hw);
		break;
	default:
		return false;
	}
	hw->power_mode = mode;
	return true;
}

// ---- PLL ------------------------------------------------------------------------------------

void ar5416_hw_pll_setup(ar5416_hw* hw, ar5416_channel* chan) {
	unsigned mv = hw->macversion;
	if (mv == 0x240) {
		// Each row is a register, the bits to set and the bits to clear. The rows are applied in
		// order, the first setting bit 16 of 0x16184 and the last clearing it once the other
		// values are in place.
		static const uint32_t steps[][3] = {{0x16184, 0x10000, 0x10000},
						    {0x16184, 0x2000000, 0x3f80000},
						    {0x16184, 0x10000000, 0x3c000000},
						    {0x16180, 0x28000000, 0xf8000000},
						    {0x16180, 0x1600000, 0x7fc0000},
						    {0x16180, 0, 0x3ffff},
						    {0x16184, 0x2000, 0xe000},
						    {0x16184, 0x40000000, 0x40000000},
						    {0x16184, 0x40000, 0x40000},
						    {0x16188, 0x3000000, 0x3f800000},
						    {0x16184, 0, 0x10000}};
		for (auto& s : steps)
			REG_RMW(hw, s[0], s[1], s[2]);
		udelay(1000);
	} else if (mv == 0x300) {
		REG_WRITE(hw, RTC_PLL, 0x1142c);
		udelay(1000);
		REG_RMW(hw, 0x16184, 0x10000, 0);
		udelay(100);
		REG_RMW(hw, 0x16184, 0x10000, 0);
		udelay(100);
		REG_WRITE(hw, 0x16180, 0x29600000);
		udelay(100);
		// Keeps the bits in the mask and replaces the rest in one write; bit 16 is released only
		// after it.
		REG_WRITE(hw, 0x16184, (REG_READ(hw, 0x16184) & 0x80071fff) | 0x50c02000);
		REG_RMW(hw, 0x16184, 0, 0x10000);
		udelay(1000);
	}
	// The family's hook picks the word for the channel. It is also called with a null channel, by
	// the wake-up and by the resets that only restart the clock.
	uint32_t pll = hw->ops.pll_word ? hw->ops.pll_word(hw, chan) : 0;
	REG_WRITE(hw, RTC_PLL, pll);
	if (mv == 0x240 || mv == 0x300) {
		udelay(1000);
	} else if (mv == 0x140) {
		udelay(500);
		REG_WRITE(hw, 0x50040, 0x304);
	}
	udelay(mv == 0x300 ? 1000 : 100);
	// Written only after the delay above, so that the PLL has had time to settle.
	REG_WRITE(hw, RTC_DERIVED_CLK, 2);
	if (mv == 0x300) {
		REG_WRITE(hw, 0x7038, 0x4c2);
		REG_WRITE(hw, 0x8244, 0x10f400);
		REG_WRITE(hw, 0x824c, 0x1e800);
		udelay(100);
	}
}

uint32_t ar5416_hw_pll_measure(ar5416_hw* hw) {
	// Bit 30 falls and rises to start a new measurement.
	REG_RMW(hw, 0x16188, 0, 1u << 30);
	udelay(100);
	REG_RMW(hw, 0x16188, 1u << 30, 0);
	// A PLL that never finishes measuring is as bad as one measured out of range: give it
	// 10 ms, then report a value the PLL check counts against it.
	for (unsigned i = 0; i < PLL_MEASURE_TRIES; i++) {
		// Bit 3 signals the end. The result is 20 bits from bit 3 up, and the mask also removes
		// the start bit, which lands on bit 27. A raw 0x200000 gives 0x40000, just over the limit
		// of 0x3FFFF that ar5416_pll_check applies.
		if (REG_READ(hw, 0x1618c) & 8)
			return (REG_READ(hw, 0x16188) >> 3) & 0xfffff;
		udelay(100);
	}
	return AR5416_PLL_MEASURE_FAILED;
}

bool ar5416_hw_warm_reset_pll(ar5416_hw* hw) {
	// A reset is followed by a PLL setup here, since the chip needs its clock programmed again.
	// Unlike the cold variant, this does not wake the chip first.
	if (!ar5416_hw_chip_reset_rtc(hw, AR5416_RESET_WARM))
		return false;
	ar5416_hw_pll_setup(hw, nullptr);
	return true;
}

bool ar5416_hw_cold_reset_pll(ar5416_hw* hw) {
	if (!ar5416_hw_power_mode(hw, AR5416_PM_AWAKE))
		return false;
	if (!ar5416_hw_chip_reset_rtc(hw, AR5416_RESET_COLD))
		return false;
	ar5416_hw_pll_setup(hw, nullptr);
	return true;
}

// ---- MAC timing and power -------------------------------------------------------------------

void ar5416_hw_mac_timing(ar5416_hw* hw) {
	if (hw->misc_mode)
		REG_RMW(hw, 0x8120, hw->misc_mode, 0);
	const net80211_channel* chan = net80211_current_channel(hw->dev);
	bool five = chan->band == NET80211_BAND_5GHZ;
	uint32_t clock = hw->common.clockrate;
	// Times are in microseconds and are turned into clocks below. On 5 GHz a slot of 9 with
	// coverage class 0 gives 25, and at a clock of 40 that is 1000 clocks; on 2.4 GHz the base is
	// 64 whatever the slot.
	uint32_t ack = five ? hw->slottime + 16 + 3 * hw->coverage_class : 64 + 3 * hw->coverage_class;
	uint32_t slot = hw->slottime * clock;
	REG_WRITE(hw, 0x1070, slot > 0xffff ? 0xffff : slot);
	uint32_t ack_clk = ack * clock;
	// The same value goes into two 14-bit fields, so it is capped rather than allowed to spill
	// into the neighbouring one.
	if (ack_clk > 0x3fff)
		ack_clk = 0x3fff;
	REG_RMW(hw, 0x8014, ack_clk | ack_clk << 16, 0x3fff | 0x3fff0000);
	uint32_t gto = hw->globaltxtimeout;
	// All ones means no timeout has been set, and the register is left alone. A value over 16 bits
	// is turned into that mark.
	if (gto == 0xffffffff)
		return;
	if (gto > 0xffff) {
		hw->globaltxtimeout = 0xffffffff;
		return;
	}
	REG_RMW(hw, 0x64, gto << 16, 0xffff0000);
}

// Twice the stack channel's maximum power, in the EEPROM layer's half-dB steps.
static uint8_t channel_max_power2(const ar5416_channel* chan) {
	// Doubling is done in a wider type and then capped: 128 would give 256, which becomes 255
	// instead of wrapping to 0. Without a stack channel the result is 0.
	unsigned p = chan->chan ? 2u * chan->chan->maxpower : 0;
	return uint8_t(p > 255 ? 255 : p);
}

void ar5416_hw_channel_txpower(ar5416_hw* hw, ar5416_channel* chan, bool test) {
	uint16_t limit = hw->common.regulatory.power_limit;
	if (hw->eep_ops && hw->eep_ops->set_txpower)
		hw->eep_ops->set_txpower(hw, chan, ar5416_hw_get_ctl(hw, chan), 0, channel_max_power2(chan),
					 uint8_t(limit > 63 ? 63 : limit), test);
}

void ar5416_hw_tx_power_limit(ar5416_hw* hw, uint32_t limit, bool test) {
	// Stored even without a current channel, so a later ar5416_hw_channel_txpower uses it.
	hw->common.regulatory.power_limit = uint16_t(limit > 63 ? 63 : limit);
	if (hw->curchan)
		ar5416_hw_channel_txpower(hw, hw->curchan, test);
}

// ---- small register routines ----------------------------------------------------------------

void ar5416_hw_station_mode(ar5416_hw* hw) {
	REG_RMW(hw, 0x14, 0, 0x20);
	REG_RMW(hw, STA_ID1, STA_ID1_STA_AP, STA_ID1_ADHOC | 0x20000);
}

uint32_t ar5416_hw_antenna_get(ar5416_hw* hw) { return REG_READ(hw, DEF_ANTENNA) & 7; }
void ar5416_hw_antenna_set(ar5416_hw* hw, uint32_t antenna) { REG_WRITE(hw, DEF_ANTENNA, antenna & 7); }

uint32_t ar5416_hw_rx_filter_get(ar5416_hw* hw) {
	// The reverse of ar5416_hw_rx_filter_set: two of the filter bits live in a second register,
	// and this folds them back in so that ar5416_rx_start can read, keep and rewrite them.
	uint32_t bits = REG_READ(hw, 0x803c), phy = REG_READ(hw, 0x810c);
	if (phy & 0x20)
		bits |= 0x2000;
	if (phy & 0x2020000)
		bits |= 0x100;
	return bits;
}

void ar5416_hw_rx_filter_set(ar5416_hw* hw, uint32_t bits) {
	REG_WRITE(hw, 0x803c, bits);
	uint32_t phy = (bits & 0x2000 ? 0x20 : 0) | (bits & 0x100 ? 0x2020000 : 0);
	REG_WRITE(hw, 0x810c, phy);
	// This bit follows the second register: set while any of its filters is on, cleared otherwise.
	if (phy)
		REG_RMW(hw, 0x34, 0x10, 0);
	else
		REG_RMW(hw, 0x34, 0, 0x10);
}

void ar5416_hw_mcast_words(ar5416_hw* hw, uint32_t w0, uint32_t w1) {
	REG_WRITE(hw, 0x8040, w0);
	REG_WRITE(hw, 0x8044, w1);
}

// The first byte lands in the lowest bits: 00 11 22 33 gives 0x33221100.
static uint32_t le32_of(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }

void ar5416_hw_bssid_write(ar5416_hw* hw) {
	const uint8_t* b = hw->common.curbssid;
	REG_WRITE(hw, 0x8008, le32_of(b));
	// The last two address bytes fill the low half and the association ID, cut to 14 bits, sits
	// above them: an ID of 5 adds 0x50000.
	REG_WRITE(hw, 0x800c, (b[4] | b[5] << 8) | uint32_t(hw->common.curaid & 0x3fff) << 16);
}

// ---- GPIO -----------------------------------------------------------------------------------

static uint32_t gpio_dir_reg(const ar5416_hw* hw) { return is_9340(hw) ? 0x4030 : at_least_9300(hw) ? 0x4050 : 0x404c; }

void ar5416_gpio_input(ar5416_hw* hw, uint32_t pin) {
	if (pin >= hw->caps.num_gpio_pins)
		return;
	// Each pin has two direction bits; both clear makes it an input, both set an output.
	REG_RMW(hw, gpio_dir_reg(hw), 0, 3u << (2 * pin));
}

void ar5416_gpio_output(ar5416_hw* hw, uint32_t pin, uint32_t function) {
	if (pin >= hw->caps.num_gpio_pins)
		return;
	static const uint32_t mux[3][3] = {
		{0x4060, 0x4064, 0x4068}, {0x4068, 0x406c, 0x4070}, {0x4048, 0x404c, 0x4050}};
	unsigned set = is_9340(hw) ? 2 : at_least_9300(hw) ? 1 : 0;
	// Six pins share a mux register with five bits each: pin 8 is in the second one at shift 10,
	// field 0x7c00.
	uint32_t reg = mux[set][pin < 6 ? 0 : pin < 12 ? 1 : 2];
	unsigned shift = 5 * (pin % 6);
	uint32_t field = 0x1fu << shift;
	if (hw->macversion <= 0x7f && reg == 0x4060) {
		// The oldest MACs read this mux back shifted by one bit.
		uint32_t v = REG_READ(hw, reg);
		// Moves bits 4 to 8 up by one, into 5 to 9 where pin 1's field lies, so that writing the
		// word back does not disturb it.
		v = (v & 0xfffffe0f) | ((v << 1) & 0x3e0);
		v = (v & ~field) | ((function << shift) & field);
		REG_WRITE(hw, reg, v);
	} else {
		REG_RMW(hw, reg, (function << shift) & field, field);
	}
	// The function is chosen before the pin starts to drive, so it does not put out the old one.
	REG_RMW(hw, gpio_dir_reg(hw), 3u << (2 * pin), 3u << (2 * pin));
}

uint32_t ar5416_gpio_read(ar5416_hw* hw, uint32_t pin) {
	if (pin >= hw->caps.num_gpio_pins)
		return 0xffffffff;
	unsigned mv = hw->macversion;
	uint32_t v;
	// Input bits sit at a different place in each family. The test for 0x140 must come before the
	// wider range from 0xc0, which would otherwise catch it.
	if (mv >= 0x1c0)
		v = REG_READ(hw, is_9340(hw) ? 0x402c : 0x404c) & 0x1ffff;
	else if (mv == 0x140)
		v = REG_READ(hw, 0x4048) >> 16;
	else if (mv >= 0x180)
		v = (REG_READ(hw, 0x4048) >> 11) & 0x7ff;
	else if (mv >= 0xc0)
		v = (REG_READ(hw, 0x4048) >> 12) & 0xfff;
	else if (mv >= 0x80)
		v = (REG_READ(hw, 0x4048) >> 10) & 0x3ff;
	else
		v = (REG_READ(hw, 0x4048) >> 14) & 0x3fff;
	return (v >> pin) & 1;
}

void ar5416_gpio_write(ar5416_hw* hw, uint32_t pin, uint32_t value) {
	if (pin >= hw->caps.num_gpio_pins)
		return;
	// The 0x140 chip works with the opposite level, so a 1 is written as 0. Only the lowest bit of
	// the value counts.
	uint32_t bit = (hw->macversion == 0x140 ? ~value : value) & 1;
	REG_RMW(hw, reg_alt(hw, 0x4048, 0x4028), bit << pin, 1u << pin);
}

// ---- the reset ------------------------------------------------------------------------------

static bool is_ofdm_or_ht(const ar5416_channel* chan) {
	if (chan->channel_flags & CHANNEL_OFDM)
		return true;
	switch (chan->chanmode) {
	case 0x10080:
	case 0x20080:
	case 0x40080:
	case 0x10100:
	case 0x20100:
	case 0x40100:
		return true;
	default:
		return false;
	}
}

bool ar5416_hw_fast_change_allowed(const ar5416_hw* hw, const ar5416_channel* chan, bool fast) {
	// A fast change needs a chip that has not slept since its last full reset, a different
	// frequency, and equal band and mode bits under the mask. Setting the same channel again
	// therefore takes the full path.
	const ar5416_channel* cur = hw->curchan;
	return fast && !hw->chip_fullsleep && cur && cur->channel != chan->channel &&
	       !((cur->channel_flags ^ chan->channel_flags) & FAST_CHANGE_FLAGS) && hw->macversion != 0x80;
}

// The channel change without a chip reset; false sends the caller down the full path.
static bool fast_change(ar5416_hw* hw, ar5416_channel* chan) {
	// A queue with frames pending would send them on the wrong channel, so the fast change is
	// refused.
	for (unsigned q = 0; q < AR5416_TX_QUEUES; q++)
		if (ar5416_hw_num_tx_pending(hw, q))
			return false;
	if (!hw->ops.rf_bus_request(hw))
		return false;
	// The bus is held from here until the power is set, so the radio is quiet while its registers
	// change. If setting the channel fails, the full reset follows.
	hw->ops.channel_regs(hw, chan);
	if (hw->ops.set_channel(hw, chan) != 0)
		return false;
	ar5416_hw_set_mac_clock(hw);
	ar5416_hw_channel_txpower(hw, chan, false);
	hw->ops.rf_bus_release(hw);
	if (is_ofdm_or_ht(chan))
		hw->ops.freq_coefficients(hw, chan);
	hw->ops.spur_mitigate(hw, chan);
	// The stored noise values go in first, and then a new measurement starts on the new channel.
	ar5416_load_nf(hw, chan);
	ar5416_start_nf_cal(hw, true);
	if (hw->macversion == 0x140)
		ar9002_ar9271_channel_array(hw, chan);
	return true;
}

int ar5416_hw_reset(ar5416_hw* hw, ar5416_channel* chan, ar5416_chan_cal* cal, bool fast) {
	unsigned mv = hw->macversion;
	if (!chan)
		return AR9K_EINVAL;
	hw->txchainmask_saved = hw->common.tx_chainmask;
	hw->rxchainmask_saved = hw->common.rx_chainmask;
	if (!ar5416_hw_power_mode(hw, AR5416_PM_AWAKE))
		return AR9K_EIO;
	// Must come before caldata is replaced, as the reading belongs to the channel being left. It
	// is skipped after a full sleep.
	if (hw->curchan && !hw->chip_fullsleep)
		ar5416_get_nf(hw, hw->curchan);
	hw->caldata = cal;
	// A record for another channel is wiped and its history refilled with nominal values.
	// ar5416_init_nf_history works on hw->caldata, so the assignment above has to precede it. The
	// interference mark is ignored, or a noisy reading would look like a new channel.
	if (cal &&
	    (cal->channel != chan->channel || ((cal->channel_flags ^ chan->channel_flags) & ~CHANNEL_INTERFERENCE))) {
		memset(cal, 0, sizeof(*cal));
		ar5416_init_nf_history(hw, chan);
	}
	if (ar5416_hw_fast_change_allowed(hw, chan, fast) && fast_change(hw, chan))
		return 0;

	// These registers are read before the reset because it clears them; an antenna value of 0 is
	// replaced by 1.
	uint32_t antenna = REG_READ(hw, DEF_ANTENNA);
	if (!antenna)
		antenna = 1;
	uint32_t saved_sta_id1 = REG_READ(hw, STA_ID1), saved_led = REG_READ(hw, MAC_LED);
	hw->ops.phy_deactivate(hw);
	if (hw->ops.reset_clear_cal)
		hw->ops.reset_clear_cal(hw);
	bool power_on = mv == 0x80 && hw->eep_ops->get_param(hw, EEP_OL_PWRCTRL);
	if (!ar5416_hw_chip_reset(hw, power_on ? AR5416_RESET_POWER_ON : AR5416_RESET_WARM) ||
	    !ar5416_hw_power_mode(hw, AR5416_PM_AWAKE))
		return AR9K_EINVAL;
	hw->chip_fullsleep = 0;
	ar5416_hw_pll_setup(hw, chan);
	hw->ops.rf_mode(hw, chan);
	if (mv > 0x7f)
		REG_RMW(hw, reg_alt(hw, at_least_9300(hw) ? 0x405c : 0x4054, 0x403c), 1u << 17, 0);
	if (!at_least_9300(hw))
		ar9002_ar9287_step_before_arrays(hw);
	int rc = hw->ops.write_arrays(hw, chan);
	if (rc != 0)
		return rc;
	if (mv > 0x7f) {
		REG_RMW(hw, 0x8060, 0xc7ff0000, 0xffff0000);
	} else if (mv >= 0x40) {
		REG_RMW(hw, 0x8344, 0, 2);
		REG_RMW(hw, 0x8344, 4, 0);
	}
	if (is_ofdm_or_ht(chan))
		hw->ops.freq_coefficients(hw, chan);
	hw->ops.spur_mitigate(hw, chan);
	if (hw->eep_ops->set_board_values)
		hw->eep_ops->set_board_values(hw, chan);

	const uint8_t* mac = hw->common.macaddr;
	REG_WRITE(hw, STA_ID0, le32_of(mac));
	REG_WRITE(hw, STA_ID1, (mac[4] | mac[5] << 8) | hw->sta_id1_defaults | 0x800000 | (saved_sta_id1 & 0x2000000));
	ar5416_bssid_mask_write(&hw->common);
	REG_WRITE(hw, DEF_ANTENNA, antenna);
	ar5416_hw_bssid_write(hw);
	REG_WRITE(hw, 0x80, 0xffffffff);
	REG_WRITE(hw, 0x8018, 0x700);
	ar5416_hw_station_mode(hw);
	rc = hw->ops.set_channel(hw, chan);
	if (rc != 0)
		return rc;
	ar5416_hw_set_mac_clock(hw);
	for (unsigned q = 0; q < AR5416_TX_QUEUES; q++)
		REG_WRITE(hw, 0x1000 + 4 * q, 1u << q);
	// No queue has asked for interrupts yet, so the record of those that did starts empty before
	// queue 0 is programmed.
	hw->intr_txqs = 0;
	ar5416_hw_txq_program(hw, 0);

	REG_WRITE(hw, AR_IMR, at_least_9300(hw) ? 0x81000965 : 0x81000964);
	REG_WRITE(hw, 0xac, hw->imrs2_reg);
	// Old sync causes are cleared by writing ones before the sources are enabled, so a stale one
	// does not fire at once.
	REG_WRITE(hw, reg_alt(hw, INTR_SYNC_CAUSE, 0x4010), 0xffffffff);
	REG_WRITE(hw, reg_alt(hw, INTR_SYNC_ENABLE, 0x4014), is_9340(hw) ? 0x23f40 : 0x23f60);
	REG_WRITE(hw, reg_alt(hw, INTR_SYNC_MASK, 0x401c), 0);
	if (at_least_9300(hw)) {
		static const uint32_t regs[2][4] = {{0x40d4, 0x40c8, 0x40c4, 0x40cc}, {0x4094, 0x408c, 0x4088, 0x4090}};
		for (uint32_t r : regs[is_9340(hw)])
			REG_WRITE(hw, r, 0);
	}
	if (hw->ops.ani_cache)
		hw->ops.ani_cache(hw);
	if (hw->caps.hw_caps & AR_CAP_RFSILENT)
		ar5416_gpio_input(hw, hw->rfkill_gpio);
	// Relies on the clock rate, so it comes after ar5416_hw_set_mac_clock; the timeouts are
	// computed in clocks.
	ar5416_hw_mac_timing(hw);
	if (!at_least_9300(hw))
		ar9002_ar9287_step_timing(hw);
	REG_RMW(hw, STA_ID1, STA_ID1_PRESERVE_SEQ, 0);
	if (!at_least_9300(hw))
		REG_RMW(hw, 0x4024, 4, 0);
	// Older chips also carry the transmit trigger level in bits 4 to 9: level 4 adds 0x40. Newer
	// ones leave that field out of the mask and so untouched.
	REG_RMW(hw, 0x30, at_least_9300(hw) ? 5 : 5 | (uint32_t(hw->tx_trig_level) << 4 & 0x3f0),
		at_least_9300(hw) ? 7 : 0x3f7);
	REG_RMW(hw, 0x34, 5, 7);
	REG_WRITE(hw, 0x8114, 0x200);
	if (at_least_9300(hw)) {
		REG_RMW(hw, 0x18, 0x101, 0x3f0f);
		// The buffer size includes the status block the chip writes ahead of the frame, so that
		// length is taken off again.
		if (hw->ops.reset_rx_bufsize)
			hw->ops.reset_rx_bufsize(hw, hw->common.rx_bufsize - hw->caps.rx_status_len);
	}
	if (mv == 0xc0)
		REG_WRITE(hw, 0x8340, 0x380);
	else if (mv != 0x140)
		REG_WRITE(hw, 0x8340, 0x700);
	if (at_least_9300(hw) && hw->ops.reset_tx_status_ring)
		hw->ops.reset_tx_status_ring(hw);
	REG_WRITE(hw, is_9340(hw) ? 0x405c : at_least_9300(hw) ? 0x4088 : 0x4080, 8);
	REG_WRITE(hw, 0x2c, 500 | 2000u << 16);
	hw->ops.phy_activate(hw, chan);
	if (!hw->ops.init_cal(hw, chan))
		return AR9K_EIO;
	if (hw->ops.rx_chains_restore)
		hw->ops.rx_chains_restore(hw);
	// Keeps bits 3 to 11 of the LED register as they were before the reset and sets the two
	// lowest.
	REG_WRITE(hw, MAC_LED, (saved_led & 0xff8) | 3);
	if (at_least_9300(hw))
		ar5416_nf_control_bit_clear(hw);
	// Pins the driver owns are made outputs again and given their recorded level, since the reset
	// takes both away.
	for (unsigned i = 0; i < 32; i++)
		if (hw->gpio_mask & (1u << i)) {
			ar5416_gpio_output(hw, i, 0);
			ar5416_gpio_write(hw, i, (hw->gpio_val >> i) & 1);
		}
	return 0;
}

} // namespace tarn
