// The AR9xxx reset and power layer and the noise-floor helpers against the register
// model: the RTC resets and their time-outs, the full reset and the fast channel change,
// the MAC timing, the bounded PLL measurement and the five-sample noise-floor median.
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <vector>
#include "tests/platform/models/ar9xxx.h"
#include "tests/platform/virtual_clock.h"
#include "tests/unit/drivers/wireless/ar9xxx/ar9002_bench.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// ---- full reset -------------------------------------------------------------------------------

TEST(Ar9xxxReset, FullResetBringsTheChipUpOnTheChannel) {
	ar9002_bench b(AR9XXX_AR9280);
	ASSERT_EQ(b.reset(2412), 0);
	EXPECT_EQ(b.m.rtc_state, 2u);
	// The first wake finds the chip shut down: a power-on reset, which ends warm, then
	// the reset's own warm reset.
	EXPECT_EQ(b.m.power_on_resets, 1u);
	EXPECT_EQ(b.m.warm_resets, 2u);
	EXPECT_EQ(b.m.freq, 2412);
	EXPECT_EQ(b.hw.curchan, b.chan(2412));
	EXPECT_EQ(b.hw.chip_fullsleep, 0u);
	EXPECT_EQ(b.m.reg(AR_IMR), 0x81000964u);
	EXPECT_EQ(b.m.reg(AR_STA_ID0), 0x017f0300u);
	EXPECT_EQ(b.m.reg(AR_STA_ID1), 0x88000000u | 0x10000000u | 0x20000000u | 0x800000u | 0x0302u);
	EXPECT_EQ(b.m.reg(0x1F04) & 7, 3u);
	EXPECT_EQ(b.m.reg(0x2c), 500u | 2000u << 16);
	EXPECT_EQ(b.m.reg(0x8340), 0x700u);
	// Each of the ten consecutive words holds a single bit that matches its index: 0x1000 gets 1,
	// 0x1004 gets 2, and 0x1024 (q = 9) gets 0x200.
	for (unsigned q = 0; q < 10; q++)
		EXPECT_EQ(b.m.reg(0x1000 + 4 * q), 1u << q);
	EXPECT_EQ(b.board_calls, 1u);
}

// The index of the first write to `reg` (whose value has `bits`) at or after `from`.
size_t write_at(const ar9002_bench& b, uint32_t reg, uint32_t bits = 0, size_t from = 0) {
	// With `bits` 0 the mask test holds for any value, so only the register counts. A `from` of
	// SIZE_MAX skips the loop and gives SIZE_MAX again, so a search chained on a failed one fails
	// too.
	for (size_t i = from; i < b.m.writes.size(); i++)
		if (b.m.writes[i].first == reg && (b.m.writes[i].second & bits) == bits)
			return i;
	return SIZE_MAX;
}

TEST(Ar9xxxReset, FullResetOrder) {
	ar9002_bench b(AR9XXX_AR9280);
	// Waking first takes the power-on reset out of the way. Clearing the log after it leaves only
	// the writes of the reset under test, which matters because the wake also writes reset
	// registers.
	ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_AWAKE));
	b.m.writes.clear();
	ASSERT_EQ(b.reset(2412), 0);
	// Deactivate, warm reset, PLL, RF mode, arrays, channel, masks, activate, calibrate, LED.
	const std::pair<uint32_t, uint32_t> steps[] = {{0x981C, 0}, {AR_RTC_RC, 1}, {AR_RTC_PLL_CONTROL, 0},
						       {0xA200, 0}, {0xE000, 0},    {0x9874, 0},
						       {AR_IMR, 0}, {0x981C, 1},    {0x9860, 1},
						       {0x1F04, 0}};
	// Each search starts one past the previous hit, so the steps must be found in this order. That
	// is also how 0x981C can appear twice: once near the start for deactivation, and again with
	// bit 0 set after the masks.
	size_t at = 0;
	for (auto& s : steps) {
		size_t i = write_at(b, s.first, s.second, at);
		ASSERT_NE(i, SIZE_MAX) << std::hex << s.first;
		at = i + 1;
	}
}

TEST(Ar9xxxReset, FastChangeOrder) {
	ar9002_bench b(AR9XXX_AR9285);
	ASSERT_EQ(b.reset(2412), 0);
	b.m.writes.clear();
	ASSERT_EQ(b.reset(2437, true), 0);
	// Request the RF bus, retune, give it back, then the noise floor.
	size_t req = write_at(b, 0x997C, 1), synth = write_at(b, 0x9874, 0, req),
	       release = write_at(b, 0x997C, 0, synth), nf = write_at(b, 0x9860, 2, release);
	// If the request is missing, `req` is SIZE_MAX and the chained search makes `synth` SIZE_MAX
	// as well, so the strict comparison fails for either one missing.
	EXPECT_LT(req, synth);
	EXPECT_NE(release, SIZE_MAX);
	EXPECT_NE(nf, SIZE_MAX);
	// A fast change must touch neither the RTC reset register nor the interrupt mask. A write to
	// either means the full path ran.
	EXPECT_EQ(write_at(b, AR_RTC_RC), SIZE_MAX);
	EXPECT_EQ(write_at(b, AR_IMR), SIZE_MAX);
}

TEST(Ar9xxxReset, Ar9280WithOpenLoopPowerControlTakesAPowerOnReset) {
	ar9002_bench b(AR9XXX_AR9280);
	ASSERT_EQ(b.reset(2412), 0);
	// The count is taken after the first bring-up, which has its own power-on reset, and the chip
	// stays awake. The one added below therefore comes from the open-loop setting and not from a
	// wake.
	unsigned before = b.m.power_on_resets;
	b.params[EEP_OL_PWRCTRL] = 1;
	ASSERT_EQ(b.reset(2437), 0);
	EXPECT_EQ(b.m.power_on_resets, before + 1);
}

TEST(Ar9xxxReset, RtcFailuresBecomeErrors) {
	{
		// A warm reset whose bits never clear inside the full path.
		ar9002_bench b(AR9XXX_AR9280);
		// The wake must succeed before the reset bits are made to stick, or the failure would come
		// from the wake and not from the warm reset inside the full path.
		ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_AWAKE));
		b.m.rtc_rc_stuck = true;
		EXPECT_EQ(b.reset(2412), AR9K_EINVAL);
	}
	{
		// A clock that never reports "on" fails the first wake.
		ar9002_bench b(AR9XXX_AR9280);
		b.m.rtc_never_on = true;
		// The time is virtual, so the bound of one second checks that the driver's polling gives
		// up, without the test itself waiting.
		unsigned long long t0 = virtual_clock_usecs();
		EXPECT_EQ(b.reset(2412), AR9K_EIO);
		EXPECT_EQ(b.hw.power_mode, AR5416_PM_UNDEFINED);
		EXPECT_LT(virtual_clock_usecs() - t0, 1000000ull);
	}
}

TEST(Ar9xxxReset, RegisterArraysNotIncludedRefuseTheReset) {
	ar9002_bench b(AR9XXX_AR9280, false);
	EXPECT_EQ(b.reset(2412), AR9K_ENOTSUP_ARRAYS);
}

// One array the reset would write not provided: the reset writes none and leaves the
// radio off. An array this channel does not need stands in nobody's way.
TEST(Ar9xxxReset, EachArrayTheResetWritesMustBeProvided) {
	static const ar9xxx_chip AR9271_REV0 = {0x9271, 0x140, 0, true, false, 0xC0};
	using drop = void (*)(ar9002_array_set&);
	// Each row removes one array through a captureless lambda, which converts to the plain
	// function pointer `drop`. The frequency decides whether the reset needs that array, so the
	// same edit can be refused on one channel and harmless on another.
	const struct {
		const char* what;
		const ar9xxx_chip& chip;
		drop edit;
		uint16_t freq;
		bool refused;
	} cases[] = {
		{"bank 0", AR9XXX_AR5416, [](ar9002_array_set& s) { s.ar5416.bank0.given = 0; }, 2412, true},
		{"bank 1", AR9XXX_AR5416, [](ar9002_array_set& s) { s.ar5416.bank1.given = 0; }, 2412, true},
		{"bank 2", AR9XXX_AR5416, [](ar9002_array_set& s) { s.ar5416.bank2.given = 0; }, 2412, true},
		{"bank 3", AR9XXX_AR5416, [](ar9002_array_set& s) { s.ar5416.bank3.given = 0; }, 2412, true},
		{"bank 7", AR9XXX_AR5416, [](ar9002_array_set& s) { s.ar5416.bank7.given = 0; }, 2412, true},
		{"RF gain", AR9XXX_AR5416, [](ar9002_array_set& s) { s.ar5416.rf_gain.given = 0; }, 2412, true},
		{"fast clock, 5 GHz", AR9XXX_AR9280, [](ar9002_array_set& s) { s.ar9280.fast_clock.given = 0; }, 5180,
		 true},
		{"fast clock, 2.4 GHz", AR9XXX_AR9280, [](ar9002_array_set& s) { s.ar9280.fast_clock.given = 0; }, 2412,
		 false},
		{"PCI Express", AR9XXX_AR9280, [](ar9002_array_set& s) { s.ar9280.pcie[0].given = 0; }, 2412, true},
		{"AR9287 channels", AR9XXX_AR9287, [](ar9002_array_set& s) { s.ar9287.ar9287_chan.given = 0; }, 2412,
		 true},
		{"AR9287 2484 MHz", AR9XXX_AR9287, [](ar9002_array_set& s) { s.ar9287.ar9287_ch14.given = 0; }, 2484,
		 true},
		{"AR9287 2484 MHz, elsewhere", AR9XXX_AR9287,
		 [](ar9002_array_set& s) { s.ar9287.ar9287_ch14.given = 0; }, 2412, false},
		{"AR9271 revision 0", AR9271_REV0, [](ar9002_array_set& s) { s.ar9271.ar9271_rev0.given = 0; }, 2412,
		 true},
		{"AR9271 transmit", AR9271_REV0, [](ar9002_array_set& s) { s.ar9271.ar9271_tx[1].given = 0; }, 2412,
		 true},
		{"AR9271 channel step", AR9271_REV0, [](ar9002_array_set& s) { s.ar9271.ar9271_8x6.given = 0; }, 2412,
		 true},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		ar9002_bench b(c.chip, true, c.edit);
		// The fast-clock array is needed only with this capability and on 5 GHz. Setting it for
		// every row makes 5180 MHz fail without the array, while 2412 MHz still passes.
		b.hw.caps.hw_caps |= AR_CAP_FASTCLOCK;
		ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_AWAKE));
		b.m.writes.clear();
		EXPECT_EQ(b.reset(c.freq), c.refused ? AR9K_ENOTSUP_ARRAYS : 0);
		if (!c.refused)
			continue;
		// Checks that a refusal comes before any register in 0xE000 to 0xEFFF is written, not
		// halfway through the arrays.
		for (auto& w : b.m.writes)
			EXPECT_FALSE(w.first >= 0xe000 && w.first < 0xf000) << std::hex << w.first;
		// Writing 1 to 0x981C activates the PHY, so a count of zero shows that the radio stayed
		// off.
		EXPECT_EQ(b.writes_of(0x981C, 1), 0u);
	}
}

// ---- fast channel change ---------------------------------------------------------------------

struct fast_case {
	const char* what;
	uint32_t macversion;
	uint16_t from, to;
	bool fast, asleep;
	bool expect_fast;
};

// Each row checks the decision twice: first by asking the eligibility function, then by running
// the reset and seeing which path it took.
TEST(Ar9xxxReset, FastChangeEligibility) {
	static const fast_case cases[] = {
		{"another 2 GHz channel", 0xC0, 2412, 2437, true, false, true},
		{"not asked for", 0xC0, 2412, 2437, false, false, false},
		{"same channel twice", 0xC0, 2412, 2412, true, false, false},
		{"another band", 0xC0, 2412, 5180, true, false, false},
		{"asleep since", 0xC0, 2412, 2437, true, true, false},
		{"AR9280 never", 0x80, 2412, 2437, true, false, false},
		{"AR9287", 0x180, 2412, 2437, true, false, true},
	};
	for (const fast_case& c : cases) {
		SCOPED_TRACE(c.what);
		ar9002_bench b(c.macversion == 0x80    ? AR9XXX_AR9280
			       : c.macversion == 0x180 ? AR9XXX_AR9287
						       : AR9XXX_AR9285);
		ASSERT_EQ(b.reset(c.from), 0);
		if (c.asleep) {
			ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_FULL_SLEEP));
		}
		// Ask before the reset below, because the reset makes the target the current channel and
		// the answer would then be for a different starting point.
		EXPECT_EQ(ar5416_hw_fast_change_allowed(&b.hw, b.chan(c.to), c.fast), c.expect_fast);
		unsigned warm = b.m.warm_resets;
		ASSERT_EQ(b.reset(c.to, c.fast), 0);
		// Only an unchanged count proves the fast path. The full path is not held to exactly one
		// warm reset here, since waking a sleeping chip can add another.
		EXPECT_EQ(b.m.warm_resets == warm, c.expect_fast);
		EXPECT_EQ(b.m.freq, c.to);
		EXPECT_EQ(b.m.reg(0x997C), 0u); // the RF bus is given back
	}
}

TEST(Ar9xxxReset, FastChangeFallsBackWithoutTheRfBusOrWithFramesQueued) {
	ar9002_bench b(AR9XXX_AR9285);
	ASSERT_EQ(b.reset(2412), 0);
	// With the bus request denied, the driver must still reach the channel, at the cost of one
	// warm reset. Each step here goes to a different channel, so the fallback cannot be put down
	// to a repeated channel.
	b.m.rf_bus_deny = true;
	unsigned warm = b.m.warm_resets;
	ASSERT_EQ(b.reset(2437, true), 0);
	EXPECT_EQ(b.m.warm_resets, warm + 1);
	b.m.rf_bus_deny = false;
	// Queue 3 now has a descriptor pointer and is running but held, so its frame stays pending and
	// rules out a fast change even though the bus is available again.
	b.m.tx_held = true;
	b.m.txdp[3] = 0x1000;
	b.m.tx_running[3] = true;
	ASSERT_EQ(b.reset(2412, true), 0);
	EXPECT_EQ(b.m.warm_resets, warm + 2);
}

TEST(Ar9xxxReset, CalibrationRecordKeptWhenOnlyTheInterferenceBitDiffers) {
	ar9002_bench b(AR9XXX_AR9285);
	ar5416_chan_cal cal{};
	ASSERT_EQ(b.reset(2412, false, &cal), 0);
	EXPECT_EQ(cal.channel, 2412);
	cal.channel_flags |= CHANNEL_INTERFERENCE;
	// The value -77 is a marker. It survives only if the reset keeps the record. A reset that
	// starts a new history overwrites it with -118, as the move to 2437 MHz shows.
	cal.nf[0].readings[3] = -77;
	ASSERT_EQ(b.reset(2412, false, &cal), 0);
	EXPECT_EQ(cal.nf[0].readings[3], -77);
	ASSERT_EQ(b.reset(2437, false, &cal), 0);
	EXPECT_EQ(cal.channel, 2437);
	EXPECT_EQ(cal.nf[0].readings[3], -118);
}

// ---- power, PLL and timing -------------------------------------------------------------------

TEST(Ar9xxxReset, SleepAndWake) {
	ar9002_bench b(AR9XXX_AR9280);
	ASSERT_EQ(b.reset(2412), 0);
	ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_FULL_SLEEP));
	EXPECT_EQ(b.m.rtc_state, 1u); // the RTC is held in reset
	EXPECT_TRUE(b.m.reg(AR_STA_ID1) & 0x40000);
	EXPECT_EQ(b.hw.chip_fullsleep, 1u);
	ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_AWAKE));
	EXPECT_EQ(b.m.rtc_state, 2u);
	EXPECT_FALSE(b.m.reg(AR_STA_ID1) & 0x40000);
	// Mode 2 is not one the function accepts, and it reports this by returning false.
	EXPECT_FALSE(ar5416_hw_power_mode(&b.hw, 2));
}

TEST(Ar9xxxReset, PllMeasurementIsBounded) {
	ar9002_bench b(AR9XXX_AR9280);
	// Only the version is changed, to reach the measuring path. The model's registers do not yet
	// report a result, so the first call has to time out, within 20 ms of virtual time.
	b.hw.macversion = AR_SREV_9485;
	unsigned long long t0 = virtual_clock_usecs();
	EXPECT_EQ(ar5416_hw_pll_measure(&b.hw), AR5416_PLL_MEASURE_FAILED);
	EXPECT_LE(virtual_clock_usecs() - t0, 20000ull);
	// The result sits above three low bits, so 0x12345 is stored as 0x91A28 and must come back
	// shifted down. Bit 3 of 0x1618C marks the measurement as done.
	b.m.regs[0x16188] = 0x12345u << 3;
	b.m.regs[0x1618C] = 8;
	EXPECT_EQ(ar5416_hw_pll_measure(&b.hw), 0x12345u);
}

TEST(Ar9xxxReset, PllWords) {
	ar9002_bench b(AR9XXX_AR9280);
	ar5416_hw_pll_setup(&b.hw, nullptr);
	EXPECT_EQ(b.m.reg(AR_RTC_PLL_CONTROL), 0x142Cu);
	ar5416_hw_pll_setup(&b.hw, b.chan(2412));
	EXPECT_EQ(b.m.reg(AR_RTC_PLL_CONTROL), 0x142Cu);
	ar5416_hw_pll_setup(&b.hw, b.chan(5180));
	EXPECT_EQ(b.m.reg(AR_RTC_PLL_CONTROL), 0x2850u);
	EXPECT_EQ(b.m.reg(AR_RTC_SLEEP_CLK), 2u);
	// With the fast clock, 5180 MHz takes the same word as 2.4 GHz, 0x142C, in place of 0x2850.
	b.hw.caps.hw_caps |= AR_CAP_FASTCLOCK;
	EXPECT_EQ(ar9002_pll_word(&b.hw, b.chan(5180)), 0x142Cu);
	b.hw.macversion = AR_SREV_9160;
	// The attach runs after the version change so that `ops.pll_word` gives the older family's
	// words. There, no channel (0x1458) and 5 GHz (0x1450) differ.
	ar5008_phy_attach(&b.hw);
	EXPECT_EQ(b.hw.ops.pll_word(&b.hw, b.chan(5180)), 0x1450u);
	EXPECT_EQ(b.hw.ops.pll_word(&b.hw, nullptr), 0x1458u);
}

TEST(Ar9xxxReset, MacTimingSaturatesAndDropsAnOversizedTimeout) {
	ar9002_bench b(AR9XXX_AR9280);
	b.chan(2412);
	b.hw.common.clockrate = 44;
	// One more than 16 bits can hold. The driver must drop it, setting the field to 0xffffffff and
	// leaving register 0x64 alone, rather than write a truncated 0.
	b.hw.globaltxtimeout = 0x10000;
	ar5416_hw_mac_timing(&b.hw);
	// Times are in microseconds and registers in clocks: a 20 us slot at 44 MHz is 880, and the 64
	// us time-outs are 2816 in each half of 0x8014.
	EXPECT_EQ(b.m.reg(0x1070), 20u * 44);
	EXPECT_EQ(b.m.reg(0x8014), (64u * 44) | (64u * 44) << 16);
	EXPECT_EQ(b.hw.globaltxtimeout, 0xffffffffu);
	EXPECT_FALSE(b.m.wrote(0x64));
	// 5000 us at 44 MHz is already 220000 clocks, past both the 16-bit slot field and the 14-bit
	// time-out fields. Each must stop at its maximum, as wrapping would give a short time.
	b.hw.slottime = 5000;
	b.hw.coverage_class = 200;
	b.hw.globaltxtimeout = 0x1234;
	ar5416_hw_mac_timing(&b.hw);
	EXPECT_EQ(b.m.reg(0x1070), 0xffffu);
	EXPECT_EQ(b.m.reg(0x8014), 0x3fffu | 0x3fffu << 16);
	EXPECT_EQ(b.m.reg(0x64) >> 16, 0x1234u);
}

TEST(Ar9xxxReset, GpioPins) {
	ar9002_bench b(AR9XXX_AR9280);
	// On this chip the input levels start at bit 10, so pin 3 reads bit 13. Pin 10 is out of range
	// and reads as all ones.
	b.m.gpio_in = 1u << (10 + 3);
	EXPECT_EQ(ar5416_gpio_read(&b.hw, 3), 1u);
	EXPECT_EQ(ar5416_gpio_read(&b.hw, 2), 0u);
	EXPECT_EQ(ar5416_gpio_read(&b.hw, 10), 0xffffffffu);
	ar5416_gpio_output(&b.hw, 7, 0x1f);
	// The output selector takes five bits a pin, six pins to a register, so pin 7 is the second
	// field of the second register, at bit 5. The direction takes two bits a pin, hence bit 14: 3
	// drives the pin, 0 makes it an input.
	EXPECT_EQ(b.m.reg(0x4064) >> 5 & 0x1f, 0x1fu);
	EXPECT_EQ(b.m.reg(AR_GPIO_OE_OUT) >> 14 & 3, 3u);
	ar5416_gpio_input(&b.hw, 7);
	EXPECT_EQ(b.m.reg(AR_GPIO_OE_OUT) >> 14 & 3, 0u);
}

// ---- noise floor ------------------------------------------------------------------------------

// An AR9280 on 2412 MHz with a calibration record and its history at the nominal value.
struct nf_bench {
	// `b` must stay declared before `c`, which is initialised from it. The hardware state keeps a
	// pointer to `cal` in the same object, so a copied bench would still point into the original.
	ar9002_bench b{AR9XXX_AR9280};
	ar5416_chan_cal cal{};
	ar5416_channel* c;
	nf_bench() : c(b.chan(2412)) {
		b.hw.caldata = &cal;
		b.hw.curchan = c;
		ar5416_init_nf_history(&b.hw, c);
	}
};

TEST(Ar9xxxNoise, FiveSampleMedian) {
	nf_bench n;
	ar9002_bench& b = n.b;
	ar5416_chan_cal& cal = n.cal;
	ar5416_channel* c = n.c;
	EXPECT_EQ(cal.nf[0].filtered, -112);
	struct step {
		int16_t reading, filtered;
	};
	// The first five are taken as they come; from the sixth on, the median of five.
	static const step steps[] = {{-100, -100}, {-120, -120}, {-105, -105}, {-110, -110}, {-101, -101},
				     {-115, -110}, {-104, -105}, {-100, -104}, {-99, -101}};
	// At the sixth reading the window is -120, -105, -110, -101, -115. Sorted, its middle is -110.
	// The seventh pushes out -120 and the middle becomes -105.
	for (const step& s : steps) {
		b.m.noise_floor = s.reading;
		// Set again before each reading, so that finding it cleared below shows this reading did
		// it.
		cal.nf_cal_pending = 1;
		ASSERT_TRUE(ar5416_get_nf(&b.hw, c));
		EXPECT_EQ(cal.nf[0].filtered, s.filtered) << s.reading;
		EXPECT_EQ(c->noisefloor, s.filtered);
		EXPECT_EQ(cal.nf_cal_pending, 0u);
	}
}

TEST(Ar9xxxNoise, SanitisingAndThreshold) {
	ar9002_bench b(AR9XXX_AR9280);
	ar5416_channel* c = b.chan(2412);
	b.hw.curchan = c;
	struct row {
		int16_t reading, stored;
		bool interference;
	};
	// 2 GHz limits of the AR9280: maximum -97, minimum -127, nominal -112; threshold -60.
	static const row rows[] = {{-59, -97, false}, {-130, -112, false}, {0, 0, true}, {-100, -100, false}};
	// The limits apply before the threshold: -59 is above -60 but is first capped to -97, so it is
	// not marked. A reading of 0 is left as it is and is marked. The last row also shows that a
	// normal reading clears the mark.
	for (const row& r : rows) {
		b.m.noise_floor = r.reading;
		EXPECT_FALSE(ar5416_get_nf(&b.hw, c)); // no calibration record: only the channel's value
		EXPECT_EQ(c->noisefloor, r.stored) << r.reading;
		EXPECT_EQ(bool(c->channel_flags & CHANNEL_INTERFERENCE), r.interference) << r.reading;
	}
	// A calibration still running reports not ready.
	b.m.regs[0x9860] = 2;
	b.m.cal_busy[0x9860] = 100;
	EXPECT_FALSE(ar5416_get_nf(&b.hw, c));
}

TEST(Ar9xxxNoise, HighValuesCappedUnlessInterference) {
	nf_bench n;
	ar9002_bench& b = n.b;
	ar5416_chan_cal& cal = n.cal;
	ar5416_channel* c = n.c;
	// Ends the start-up phase in which readings are taken as they come, so the median and the cap
	// apply from the first reading.
	for (auto& h : cal.nf)
		h.invalid = 0;
	b.m.noise_floor = -90; // above the maximum -97, within the sane range
	// Three readings of -90 outnumber the two -112 left in the window of five, so the median is
	// -90 and the cap brings it to -97.
	for (int i = 0; i < 3; i++)
		ar5416_get_nf(&b.hw, c);
	EXPECT_EQ(cal.nf[0].filtered, -97);
	cal.interference = 1;
	ar5416_get_nf(&b.hw, c);
	EXPECT_EQ(cal.nf[0].filtered, -90);
	b.m.noise_floor = -120;
	// Five readings replace the whole window, so no -90 is left to keep the interference state
	// alive.
	for (int i = 0; i < 5; i++)
		ar5416_get_nf(&b.hw, c);
	EXPECT_EQ(cal.interference, 0u);
}

TEST(Ar9xxxNoise, LoadWritesTheFilteredValuesThenTheMidpoint) {
	nf_bench n;
	ar9002_bench& b = n.b;
	ar5416_chan_cal& cal = n.cal;
	ar5416_channel* c = n.c;
	cal.nf[0].filtered = -105;
	cal.nf[1].filtered = -101;
	b.m.writes.clear();
	ar5416_load_nf(&b.hw, c);
	std::map<uint32_t, std::vector<uint32_t>> loaded;
	// Groups the writes by register in the order made, keeping the nine-bit field. It holds
	// half-dB steps in two's complement: -105 becomes -210, or 0x12E, and the midpoint 0x19C is
	// -50.
	for (auto& w : b.m.writes)
		loaded[w.first].push_back(w.second & 0x1ff);
	EXPECT_EQ(loaded[0x9864], (std::vector<uint32_t>{uint32_t(-210) & 0x1ff, 0x19C}));
	EXPECT_EQ(loaded[0xA864], (std::vector<uint32_t>{uint32_t(-202) & 0x1ff, 0x19C}));
	EXPECT_EQ(b.m.reg(0x9864) & 0x1ff, 0x19Cu);
	EXPECT_EQ(b.m.reg(0xA864) & 0x1ff, 0x19Cu);
	EXPECT_FALSE(b.m.wrote(0xB864)); // chain 2 is not in the mask
	// A calibration that never finishes leaves the loaded values.
	b.m.cal_busy_reads = 1u << 30;
	ar5416_load_nf(&b.hw, c);
	EXPECT_EQ(b.m.reg(0x9864) & 0x1ff, uint32_t(-210) & 0x1ff);
}

TEST(Ar9xxxNoise, InvalidateMarksTheFinishedEntryWaiting) {
	ar9002_bench b(AR9XXX_AR9280);
	ar5416_chan_cal cal{};
	EXPECT_TRUE(ar5416_cal_invalidate(&b.hw)); // no record
	b.hw.caldata = &cal;
	// The entry is linked to itself below, making a ring of one, so moving along the list never
	// leaves it.
	ar5416_cal_entry e = {b.hw.cal_list_entries[0].data, AR5416_CAL_DONE, nullptr};
	e.next = &e;
	b.hw.cal_list_curr = &e;
	cal.cal_valid = 7;
	EXPECT_FALSE(ar5416_cal_invalidate(&b.hw));
	EXPECT_EQ(e.state, AR5416_CAL_WAITING);
	// Only the bit of this entry's calibration is dropped: 7 without 4 is 3. The other valid bits
	// stay.
	EXPECT_EQ(cal.cal_valid, 3u);
	EXPECT_TRUE(ar5416_cal_invalidate(&b.hw)); // not done now
}

} // namespace

namespace {

TEST(Ar9xxxNoise, CurrentChannelOnlyForARecordTheDriverHas) {
	ar9002_bench b(AR9XXX_AR9280);
	b.dev.channel = 3; // 5180 MHz, hw_value 3 in the bench
	// The lookup goes through `hw_value` as an index into the driver's own table, and returns that
	// entry itself with its flags and mode filled in.
	ar5416_channel* rec = ar5416_current_channel(&b.dev, &b.hw);
	ASSERT_EQ(rec, &b.hw.channels[3]);
	EXPECT_EQ(rec->channel, 5180);
	EXPECT_EQ(rec->channel_flags, CHANNEL_A);
	EXPECT_EQ(rec->chanmode, CHANNEL_A);
	// The table's size is the first index outside it, so the lookup must give null. The reset in
	// turn refuses a null channel with an error.
	b.dev.channels[3].hw_value = AR5416_NUM_CHANNELS;
	EXPECT_EQ(ar5416_current_channel(&b.dev, &b.hw), nullptr);
	EXPECT_EQ(ar5416_hw_reset(&b.hw, nullptr, nullptr, false), AR9K_EINVAL);
}

} // namespace
