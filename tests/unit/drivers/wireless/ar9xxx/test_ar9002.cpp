// The AR9002 family against the register model: the synthesiser words of both PHYs, spur
// masks, RF banks and revision, PCI Express power save, the calibration list with its
// post-processing, the offset calibration's skip rule, temperature compensation, the
// AR5416-format transmit descriptor and the interrupt-status decode.
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <vector>
#include "tests/platform/models/ar9xxx.h"
#include "tests/unit/drivers/wireless/ar9xxx/ar9002_bench.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Fills only the frequency and the mode: below 4000 the mode is CHANNEL_G, otherwise CHANNEL_A.
// The record stands apart from the bench's own channel list, so a test may overwrite chanmode to
// get a combination no listed channel has.
ar5416_channel make_channel(uint16_t freq) {
	ar5416_channel c{};
	c.channel = freq;
	c.channel_flags = c.chanmode = freq < 4000 ? CHANNEL_G : CHANNEL_A;
	return c;
}

// ---- synthesiser -----------------------------------------------------------------------------

TEST(Ar9002Phy, Ar9280ChannelWords) {
	struct row {
		uint16_t freq;
		uint32_t frac_n_param;
		uint32_t word;
	};
	// Worked forms of the word: 2412 / 15 = 160.8, which in 16.16 fixed point is 0xA0CCCC. 5180 /
	// 20 = 259 = 0x103, and 0x103 << 17 is 0x2060000. 5170 is no multiple of 20, so it counts in
	// tens as 517, its low nine bits and the rest placed separately. 4915 fits neither grid and
	// takes the fractional form, as does 5180 once its parameter is 1.
	static const row rows[] = {
		{2412, 0, 0xA0CCCC | 1u << 29 | 1u << 28},
		{5180, 0, 0x2060000 | 3u << 26},
		{5170, 0, ((517u & 0x1ff) << 17 | (517u & ~0x1ffu) << 1) | 2u << 26},
		{4915, 0, ((4915u << 15) / 15) | 1u << 28},
		{5180, 1, ((5180u << 15) / 15) | 1u << 28},
	};
	ar9002_bench b(AR9XXX_AR9280);
	for (const row& r : rows) {
		// The driver reads parameters through the bench at call time, so a row's value must be in
		// place before set_channel.
		b.params[EEP_FRAC_N_5G] = r.frac_n_param;
		ar5416_channel c = make_channel(r.freq);
		ASSERT_EQ(b.hw.ops.set_channel(&b.hw, &c), 0);
		EXPECT_EQ(b.m.synth_word, r.word) << r.freq;
		EXPECT_EQ(b.hw.curchan, &c);
		// Bit 28 marks the fractional form, but the 2412 word carries it too, hence the frequency
		// test beside it.
		if (r.word & (1u << 28) && r.freq > 4800) {
			EXPECT_EQ(b.m.reg(0x7868) >> 27, 1u);
		}
	}
	// The last row tuned 5180 by the fractional form, and the model must still arrive at the same
	// frequency.
	EXPECT_EQ(b.m.freq, 5180);
	// Bit 4 of 0xA204 belongs to 2484 alone. Going back to 2412 checks that it is cleared again
	// and not merely set once.
	ar5416_channel c = make_channel(2484);
	b.hw.ops.set_channel(&b.hw, &c);
	EXPECT_TRUE(b.m.reg(0xA204) & 0x10);
	c = make_channel(2412);
	b.hw.ops.set_channel(&b.hw, &c);
	EXPECT_FALSE(b.m.reg(0xA204) & 0x10);
}

TEST(Ar9002Phy, Ar5008ChannelWords) {
	struct row {
		uint16_t freq;
		int rc;
		uint32_t word;
	};
	// 2413 and 4917 have no synthesiser word. They must be refused with the register left alone,
	// which shows as a word of 0.
	static const row rows[] = {
		{2412, 0, 0xD21},  {2484, 0, 0xB23},         {5180, 0, 0x3229},        {5170, 0, 0x5229},
		{4915, 0, 0xE829}, {2413, AR9002_EINVAL, 0}, {4917, AR9002_EINVAL, 0},
	};
	ar9002_bench b(AR9XXX_AR5416);
	for (const row& r : rows) {
		// Without this, a refused frequency would read back the word of the row before it.
		b.m.regs.erase(0x98DC);
		ar5416_channel c = make_channel(r.freq);
		EXPECT_EQ(b.hw.ops.set_channel(&b.hw, &c), r.rc) << r.freq;
		EXPECT_EQ(b.m.reg(0x98DC), r.word) << r.freq;
		if (r.freq < 4800 && r.rc == 0) {
			EXPECT_EQ(bool(b.m.reg(0xA204) & 0x10), r.freq == 2484) << r.freq;
		}
	}
}

TEST(Ar9002Phy, ChannelArraysRefuseAModeOutsideTheTable) {
	ar9002_bench b(AR9XXX_AR9280);
	ar5416_channel c = make_channel(2412);
	// 0x40 stands for a mode with no column in the arrays. The refusal must come before transmit
	// power is set, as the count at the end shows.
	c.chanmode = 0x40;
	EXPECT_EQ(b.hw.ops.write_arrays(&b.hw, &c), AR9002_EINVAL);
	c.chanmode = CHANNEL_A;
	// The bench's arrays all begin at 0xE000, so one array overwrites another there. The log is
	// therefore counted rather than the register read, and it has to start empty.
	b.m.writes.clear();
	ASSERT_EQ(b.hw.ops.write_arrays(&b.hw, &c), 0);
	// Mode column 1 for 5 GHz: the mode array's first row carries (1 << 16) | 0.
	EXPECT_EQ(b.writes_of(0xe000, 1u << 16), 4u); // modes, receive gain, transmit gain, common
	// One call for two attempts: the refused one must not have reached the power step.
	EXPECT_EQ(b.txpower_calls, 1u);
}

// ---- spur mitigation ------------------------------------------------------------------------

TEST(Ar9002Phy, SpurWindows) {
	{
		// AR5008: 100 kHz units around the channel; 9.4 MHz away is handled, 9.5 is not.
		ar9002_bench b(AR9XXX_AR5416);
		ar5416_channel c = make_channel(2412);
		// 24215 is 2421.5 MHz, 95 units above 2412, and so just outside; 24214 is 94 units above
		// and inside. The cases that write nothing run first, because the write log is not emptied
		// between calls.
		b.spurs = {24215};
		b.hw.ops.spur_mitigate(&b.hw, &c);
		EXPECT_FALSE(b.m.wrote(0x994C));
		b.spurs = {0x8000, 24214};
		b.hw.ops.spur_mitigate(&b.hw, &c);
		EXPECT_FALSE(b.m.wrote(0x994C)); // 0x8000 ends the list
		b.spurs = {24214};
		b.hw.ops.spur_mitigate(&b.hw, &c);
		EXPECT_EQ(b.m.reg(0x994C), 0x3FFFF28u);
		// s = 94 × 32 = 3008: the third window's last bin and the fourth's first.
		EXPECT_EQ(b.m.reg(0xA3B0), 1u << 29);
		EXPECT_EQ(b.m.reg(0xA3B4), 1u);
		EXPECT_EQ(b.m.reg(0x9998), 0u);
	}
	{
		// AR9002: MHz offsets from the synthesiser; 9 is handled, 10 is not.
		ar9002_bench b(AR9XXX_AR9280);
		ar5416_channel c = make_channel(2412);
		// Bit 6 is set beforehand so that its clearing can be seen when no spur is found.
		b.m.regs[0xA22C] = 0x40;
		// Here a code counts tenths of a MHz above 2300: 1220 is 2422, 10 MHz from the channel,
		// and 1210 is 2421, 9 MHz from it.
		b.spurs = {1220};
		b.hw.ops.spur_mitigate(&b.hw, &c);
		EXPECT_EQ(b.hw.spur_mode, 2u);
		EXPECT_EQ(b.m.reg(0xA22C), 0u);
		EXPECT_FALSE(b.m.wrote(0x99A0));
		b.spurs = {1210};
		b.hw.ops.spur_mitigate(&b.hw, &c);
		EXPECT_EQ(b.m.reg(0x99A0), 0x5A273333u);
		EXPECT_EQ(b.m.reg(0x99C0), 0u);
	}
}

TEST(Ar9002Phy, SpurMaskPacking) {
	ar9002_bench b(AR9XXX_AR9280);
	// Offsets step by 100 per mask entry: -4800 marks entry 48 on the negative side, and 100 below
	// marks entry 1 on the positive side.
	ar5008_spur_mask_write(&b.hw, -4800);
	EXPECT_EQ(b.m.reg(0x9900), 1u << 26);
	EXPECT_EQ(b.m.reg(0x9904), 1u << 14); // the bit-14 field takes entry 48
	EXPECT_EQ(b.m.reg(0xA3A4), 1u << 14);
	EXPECT_EQ(b.m.reg(0x9994), 0u);
	ar5008_spur_mask_write(&b.hw, 100);
	EXPECT_EQ(b.m.reg(0x9988), 1u << 0); // p[1] sits in the lowest field
	// The second call has to rewrite the negative side as well, or the first spur's bit would
	// still be set.
	EXPECT_EQ(b.m.reg(0x9900), 0u);
}

// ---- RF banks, RF revision and PCI Express power save ------------------------------------------

TEST(Ar9002Phy, RfBankFieldsAndTheirByteSteps) {
	uint32_t buf[4] = {};
	// The first bit counts from 1 and the value goes in with its lowest bit last, so the 1 lands
	// in bit 8. Each word holds eight bits per column, which makes that bit 0 of column 1 in the
	// second word.
	ar5008_bank_field_set(buf, 1, 7, 1); // bits 6-8: crosses into the next word
	EXPECT_EQ(buf[0], 0u);
	EXPECT_EQ(buf[1], 1u << 8);
	ar9002_bench b(AR9XXX_AR5416);
	// Row 24 starts as 0x18. OB 5 (101) fills bits 4-6, giving 0x50, and DB 3 (011) goes in
	// reversed as 110 into bits 1-3, giving 0x0C; together they make 0x5C.
	b.params[EEP_OB_2] = 5;
	b.params[EEP_DB_2] = 3;
	ASSERT_EQ(b.reset(2412), 0);
	// Bank 6 row 24 (bits 192-199) at frequency index 2, with O at bit 197 and D at 194.
	EXPECT_EQ(b.m.reg(0xe000 + 4 * 24), (2u << 16) | 0x5C);
}

TEST(Ar9002Phy, RfRevision) {
	struct row {
		uint8_t analog;
		int rc;
		uint16_t rev;
	};
	// A high nibble of 0 is reported as 0xC0, whatever the low nibble holds: both 0x00 and 0x0A
	// become 0xC0. 0x50 is a radio the driver does not take.
	static const row rows[] = {{0xC0, 0, 0xC0}, {0x00, 0, 0xC0}, {0x0A, 0, 0xC0},
				   {0xD1, 0, 0xD1}, {0xF0, 0, 0xF0}, {0x50, AR9002_EOPNOTSUPP, 0}};
	for (const row& r : rows) {
		ar9002_bench b(AR9XXX_AR9280);
		b.m.chip.analog_rev = r.analog;
		EXPECT_EQ(ar9002_read_rf_revision(&b.hw), r.rc) << int(r.analog);
		if (!r.rc) {
			EXPECT_EQ(b.hw.analog_rev, r.rev) << int(r.analog);
		}
	}
}

TEST(Ar9002Phy, PciePowerSave) {
	{
		ar9002_bench b(AR9XXX_AR9280);
		b.hw.ops.pcie_power_setup(&b.hw, 0, 0);
		EXPECT_EQ(b.writes_of(0xe000 + 4 * 9, 1u << 16 | 9), 1u); // the last PCI Express row
		EXPECT_EQ(b.m.reg(AR_WA), 0x40073Bu);
		EXPECT_TRUE(b.m.reg(AR_PCIE_PM_CTRL) & (1u << 19));
		// Starting from 0xFF shows what the power-off call drops: bits 6 and 7 are gone from the
		// expected word.
		b.m.regs[AR_WA] = 0xFF;
		b.hw.ops.pcie_power_setup(&b.hw, 1, 1);
		EXPECT_EQ(b.m.reg(AR_WA), 0x40003Fu);
		EXPECT_FALSE(b.m.reg(AR_PCIE_PM_CTRL) & (1u << 19));
	}
	{
		ar9002_bench b(AR9XXX_AR9280);
		b.hw.config.pcie_powersave_enable = 2;
		b.hw.ops.pcie_power_setup(&b.hw, 0, 0);
		// The log was not emptied after construction, so this also holds the bench's own set-up to
		// writing no register.
		EXPECT_TRUE(b.m.writes.empty());
	}
	{
		ar9002_bench b(AR9XXX_AR5416); // plain PCI
		b.hw.ops.pcie_power_setup(&b.hw, 0, 0);
		EXPECT_TRUE(b.m.writes.empty());
	}
}

TEST(Ar9002Phy, NoiseFloorChains) {
	// The array is shared, and the one-chain chip goes first: its second entry can only be 0 if
	// the driver left it alone.
	int16_t nf[AR5416_NF_CHAINS] = {};
	{
		ar9002_bench b(AR9XXX_AR9285);
		b.m.noise_floor = -100;
		b.hw.ops.read_noise_floor(&b.hw, nf);
		EXPECT_EQ(nf[0], -100);
		EXPECT_EQ(nf[1], 0); // one chain only
	}
	{
		ar9002_bench b(AR9XXX_AR9280);
		b.m.noise_floor = -101;
		b.hw.ops.read_noise_floor(&b.hw, nf);
		EXPECT_EQ(nf[1], -101);
	}
}

TEST(Ar9002Phy, Ar9287StepsOnlyFromRevisionThree) {
	for (uint16_t rev : {2, 3}) {
		ar9xxx_chip chip = AR9XXX_AR9287;
		// The revision must be set before the bench is built, because the constructor copies it
		// into the hardware record and then attaches the family.
		chip.macrev = rev;
		ar9002_bench b(chip);
		ASSERT_EQ(b.reset(2412), 0);
		// Each comparison checks both ways: the step is taken at revision 3 and is absent at
		// revision 2.
		EXPECT_EQ(b.m.reg(0x1030) == 0x3AB, rev >= 3) << rev;
		EXPECT_EQ(b.m.reg(0x8014) == 0x16001D56, rev >= 3) << rev;
		EXPECT_EQ(bool(b.m.reg(AR_PCU_MISC_MODE2) & (1u << 17)), rev >= 3) << rev;
		EXPECT_EQ(bool(b.m.reg(0x8358) & (1u << 31)), rev >= 3) << rev;
	}
}

TEST(Ar9002Phy, Ar9271ChannelStepByMode) {
	static const ar9xxx_chip ar9271 = {0x002b, 0x140, 1, true, false, 0xC0};
	ar9002_bench b(ar9271);
	// Two rows of an address followed by five mode columns. Column 4 of the first row, 0xFF4, has
	// bits above bit 5 so that the masked write to 0xA208 can be told from a plain one.
	static const uint32_t rows[] = {0xA208, 1, 2, 3, 0xFF4, 5, 0xB000, 11, 12, 13, 14, 15};
	b.hw.arrays.ar9271_8x6 = {rows, 2, 6};
	b.m.regs[0xA208] = 0x1234500;
	ar5416_channel c = make_channel(2412); // mode 0xC0: column 4
	ar9002_ar9271_channel_array(&b.hw, &c);
	// 0xFF4 cut to six bits is 0x34; the rest of the register keeps the value placed there.
	EXPECT_EQ(b.m.reg(0xA208), 0x1234500u | 0x34); // only bits 0-5 of that row
	EXPECT_EQ(b.m.reg(0xB000), 14u);
	c = make_channel(5180); // mode 0x140: column 1
	ar9002_ar9271_channel_array(&b.hw, &c);
	EXPECT_EQ(b.m.reg(0xB000), 11u);
	c.chanmode = 0x40; // no column: nothing written
	b.m.writes.clear();
	ar9002_ar9271_channel_array(&b.hw, &c);
	EXPECT_TRUE(b.m.writes.empty());
}

// ---- calibration ------------------------------------------------------------------------------

std::vector<uint32_t> cal_kinds(const ar5416_hw& hw) {
	std::vector<uint32_t> kinds;
	ar5416_cal_entry* e = hw.cal_list;
	// The list is a ring, so the walk ends when the next entry is the head. The bound of four
	// stops a ring that never returns to its head, and a null head gives an empty result.
	for (unsigned i = 0; e && i < 4; i++, e = e->next) {
		kinds.push_back(e->data->kind);
		if (e->next == hw.cal_list)
			break;
	}
	return kinds;
}

TEST(Ar9002Cal, ListPerMacVersion) {
	static const ar9xxx_chip ar9100 = {0x0023, 0x14, 0, false, false, 0xC0};
	struct row {
		const ar9xxx_chip* chip;
		std::vector<uint32_t> kinds;
	};
	const row rows[] = {
		{&AR9XXX_AR9280, {1, 2, 4}}, {&AR9XXX_AR9287, {2, 4}}, {&ar9100, {4}}, {&AR9XXX_AR5416, {}}};
	for (const row& r : rows) {
		ar9002_bench b(*r.chip);
		ar5416_channel c = make_channel(5180);
		// A chip with nothing to calibrate also succeeds: the AR5416 row expects true with an
		// empty list.
		ASSERT_TRUE(b.hw.ops.init_cal(&b.hw, &c));
		EXPECT_EQ(cal_kinds(b.hw), r.kinds) << r.chip->macversion;
		if (!r.kinds.empty()) {
			// Initialisation already starts the first entry; only a chip with a list has a current
			// entry to look at.
			EXPECT_EQ(b.hw.cal_list_curr->state, AR5416_CAL_RUNNING);
		}
	}
	// CCK on 2 GHz lists nothing; HT20 on 2 GHz leaves out the ADC kinds.
	ar5416_channel c = make_channel(2412);
	c.chanmode = CHANNEL_B;
	// 7 is kinds 1, 2 and 4 together, so a refusal here is down to the channel mode.
	EXPECT_FALSE(ar9002_cal_kind_allowed(7, &c, 4));
	c.chanmode = 0x10080;
	EXPECT_FALSE(ar9002_cal_kind_allowed(7, &c, 1));
	EXPECT_TRUE(ar9002_cal_kind_allowed(7, &c, 4));
	EXPECT_FALSE(ar9002_cal_kind_allowed(6, &c, 1));
}

TEST(Ar9002Cal, InitialCalibrationTimesOut) {
	ar9002_bench b(AR9XXX_AR9280);
	b.m.cal_busy_reads = 1u << 30;
	ar5416_channel c = make_channel(2412);
	EXPECT_FALSE(b.hw.ops.init_cal(&b.hw, &c));
	// A reset that meets one busy read must succeed. That ties the EIO of the next reset to the
	// calibration that never ends.
	b.m.cal_busy_reads = 1;
	ASSERT_EQ(b.reset(2412), 0);
	b.m.cal_busy_reads = 1u << 30;
	EXPECT_EQ(b.reset(2437), AR9K_EIO);
}

// Runs the periodic calibration until the list is back at a finished entry.
bool run_periodic(ar9002_bench& b, ar5416_channel* c, bool longcal = false) {
	// Bounded so that a calibration that never finishes fails the test instead of hanging it. With
	// no list there is no current entry, and the answer is false.
	for (unsigned i = 0; i < 20; i++) {
		bool done = b.hw.ops.cal_periodic(&b.hw, c, b.hw.common.rx_chainmask, longcal);
		if (done && b.hw.cal_list_curr && b.hw.cal_list_curr->state == AR5416_CAL_DONE)
			return true;
	}
	return false;
}

TEST(Ar9002Cal, IqCorrectionFromTheMeasuredSums) {
	struct row {
		uint32_t power_i, power_q, corr;
		uint32_t field; // bits 0-10 of 0x9920
	};
	static const row rows[] = {
		{0x100000, 0x100000, 0, 0},                  // I = 64, written as 0
		{0x100000, 0x100000, 0x80000000, 0},         // exactly 0x80000000 is not negated
		{0x100000, 0x100000, 0x80000001, 0x3F << 5}, // negated: I = 0x3F
		{0x200000, 0x100000, 0, 0xF},                // Q = 64 clamped to 15
		{0x100000, 0, 0x1234, 0x555},                // dQ = 0: the chain is left as it was
	};
	for (const row& r : rows) {
		ar9002_bench b(AR9XXX_AR9280);
		ar5416_chan_cal cal{};
		ASSERT_EQ(b.reset(5180, false, &cal), 0);
		// A recognisable old correction is put in after the reset. The rows with a usable
		// measurement must replace it; the row with zero Q power must leave it.
		b.m.regs[0x9920] = (b.m.regs[0x9920] & ~0x7ffu) | 0x555;
		b.m.regs[0x9C10] = r.power_i;
		b.m.regs[0x9C14] = r.power_q;
		b.m.regs[0x9C18] = r.corr;
		ASSERT_TRUE(run_periodic(b, b.hw.curchan));
		EXPECT_EQ(b.m.reg(0x9920) & 0x7ff, r.field) << r.corr;
		EXPECT_TRUE(b.m.reg(0x9920) & (1u << 11));
		EXPECT_EQ(b.m.reg(0x99B4) >> 30, 3u); // gain and offset correction on
		// 7 is kinds 1, 2 and 4: all three have left their results in the record handed to the
		// reset.
		EXPECT_EQ(cal.cal_valid, 7u);
	}
}

TEST(Ar9002Cal, PeriodicWithoutARecordTouchesNone) {
	ar9002_bench b(AR9XXX_AR9280);
	// No calibration record is passed, so the results have nowhere to be kept, yet the list must
	// still finish and the corrections must still be switched on.
	ASSERT_EQ(b.reset(5180), 0);
	EXPECT_TRUE(run_periodic(b, b.hw.curchan));
	EXPECT_EQ(b.hw.cal_list_curr->state, AR5416_CAL_DONE);
	EXPECT_EQ(b.m.reg(0x99B4) >> 30, 3u);
	b.hw.ops.cal_periodic(&b.hw, b.hw.curchan, 3, true);
	EXPECT_EQ(b.hw.curchan->noisefloor, -100); // the channel keeps the reading
}

TEST(Ar9002Cal, OffsetCalibrationSkipSequence) {
	struct row {
		bool tx_gain_type_1;
		std::vector<unsigned> measured;
	};
	// The gaps grow while the result stays the same: 2 calls are skipped after the first
	// measurement, then 4, then 8, and 8 again as the ceiling. With transmit gain type 1 nothing
	// is measured.
	const row rows[] = {{false, {1, 4, 9, 18, 27}}, {true, {}}};
	for (const row& r : rows) {
		ar9002_bench b(AR9XXX_AR9285);
		b.params[EEP_TXGAIN_TYPE] = r.tx_gain_type_1;
		ar5416_chan_cal cal{};
		ASSERT_EQ(b.reset(2412, false, &cal), 0);
		// The write of this value to 0x7868 serves as the mark of a measurement. The reset makes
		// one itself, before any periodic call.
		EXPECT_EQ(b.writes_of(0x7868, 0xCA0358A0), r.tx_gain_type_1 ? 0u : 1u);
		std::vector<unsigned> measured;
		for (unsigned n = 1; n <= 27; n++) {
			b.m.writes.clear();
			b.hw.ops.cal_periodic(&b.hw, b.hw.curchan, 1, true);
			if (b.writes_of(0x7868, 0xCA0358A0))
				measured.push_back(n);
		}
		EXPECT_EQ(measured, r.measured);
	}
}

TEST(Ar9002Cal, OffsetResultChangeRestartsTheRhythm) {
	ar9002_bench b(AR9XXX_AR9285);
	// The last argument marks the call made by a reset. The two equal results after it take the
	// countdown to 2 and then 4; a different result brings the skip back to 1 with nothing left to
	// wait for.
	ar9002_offset_cal_skip(&b.hw, 5, true);
	ar9002_offset_cal_skip(&b.hw, 5, false);
	ar9002_offset_cal_skip(&b.hw, 5, false);
	EXPECT_EQ(b.hw.pacal_countdown, 4u);
	ar9002_offset_cal_skip(&b.hw, 6, false);
	EXPECT_EQ(b.hw.pacal_skip, 1u);
	EXPECT_EQ(b.hw.pacal_countdown, 0u);
	EXPECT_EQ(b.hw.pacal_result, 6u);
}

TEST(Ar9002Cal, TemperatureCompensation) {
	struct row {
		uint32_t dac_param;
		int32_t delta; // t - r
		int32_t step;  // subtracted from the gain entries
	};
	// The rows fit (delta + 5) / 10 cut towards zero: 14 gives 1, -14 gives 0 and -25 gives -2.
	// With the DAC parameter set they fit (delta + 4) / 8, so 14 gives 2.
	static const row rows[] = {{0, -14, 0}, {0, 14, 1}, {1, 14, 2}, {0, -25, -2}};
	for (const row& r : rows) {
		ar9002_bench b(AR9XXX_AR9280);
		b.params[EEP_OL_PWRCTRL] = 1;
		b.params[EEP_DAC_HPWR_5G] = r.dac_param;
		// The gain sits in bits 12-18, entry j holding 10 + j. Entry 1 is 0 instead, to show that
		// a positive step stops at 0 while a negative one still raises it.
		for (unsigned j = 0; j < 22; j++)
			b.m.regs[0xA300 + 4 * j] = (j == 1 ? 0 : 10 + j) << 12;
		ASSERT_EQ(b.reset(2412), 0);
		b.hw.initpdadc = 100;
		// The reading lies one bit up in the register, hence the shift; it is compared with the
		// reference of 100 set just above.
		b.m.regs[0xA264] = uint32_t(100 + r.delta) << 1;
		b.m.writes.clear();
		b.hw.ops.cal_periodic(&b.hw, b.hw.curchan, 3, true);
		EXPECT_FALSE(b.m.wrote(0xA300)) << r.delta;
		if (r.step == 0) { // the step the reset left: nothing to write
			EXPECT_FALSE(b.m.wrote(0xA304)) << r.delta;
			continue;
		}
		EXPECT_EQ(int32_t(b.hw.last_temp_step), r.step);
		EXPECT_EQ(b.m.reg(0xA308) >> 12 & 0x7f, uint32_t(12 - r.step)) << r.delta;
		EXPECT_EQ(b.m.reg(0xA304) >> 12 & 0x7f, r.step > 0 ? 0u : uint32_t(-r.step))
			<< r.delta; // never below 0
		// The same step again writes nothing.
		b.m.writes.clear();
		b.hw.ops.cal_periodic(&b.hw, b.hw.curchan, 3, true);
		EXPECT_FALSE(b.m.wrote(0xA308));
	}
}

TEST(Ar9002Cal, Ar9287TemperatureSlope) {
	ar9002_bench b(AR9XXX_AR9287);
	b.params[EEP_OL_PWRCTRL] = 1;
	b.params[EEP_TEMPSENSE_SLOPE] = 3;
	ASSERT_EQ(b.reset(2412), 0);
	b.hw.initpdadc = 100;
	b.m.regs[0xA264] = 92u << 1; // 4 × -8 / 3 = -10
	b.hw.ops.cal_periodic(&b.hw, b.hw.curchan, 3, true);
	// The slope is a six-bit two's complement field, so -10 reads as 0x36. Both chains get it,
	// their registers 0x1000 apart.
	EXPECT_EQ(b.m.reg(0xA398) >> 10 & 0x3f, uint32_t(-10) & 0x3f);
	EXPECT_EQ(b.m.reg(0xB398) >> 10 & 0x3f, uint32_t(-10) & 0x3f);
}

// ---- descriptors ------------------------------------------------------------------------------

struct txdesc {
	// Control words start at word 2 and transmit status at word 14, which is why the tests index
	// from 2 and 14.
	alignas(16) uint32_t w[24] = {};
};

TEST(Ar9002Desc, RateSeriesAndFrameFields) {
	ar9002_bench b(AR9XXX_AR9285);
	txdesc first, last;
	// Old contents in word 10 make the clearing on this chip visible.
	first.w[2 + 8] = last.w[2 + 8] = 0xdead;
	ar5416_rate_series s[4];
	// Each series gets its own duration so that a swapped order would show. Only the first carries
	// flag 1, which appears as 0x8000 beside its duration of 100.
	for (unsigned i = 0; i < 4; i++)
		s[i] = {.tries = 13, .rate = 0x1E, .duration = 100u + i, .chainmask = 1, .flags = i == 0 ? 1u : 0u};
	b.hw.ops.set_txdesc_fields(&b.hw, first.w, 0x1234, 3, 70, AR9002_KEY_NONE, 0, AR9002_TXF_CLRDMASK);
	// A power of 70 is held to 63, the most its six bits can carry.
	EXPECT_EQ(first.w[2], 0x234u | 1u << 12 | 63u << 16);
	EXPECT_EQ(first.w[3], 3u << 20);
	EXPECT_EQ(first.w[2 + 8], 0u); // cleared on the AR9285
	b.hw.ops.set_rate_series(&b.hw, first.w, last.w, 1, 0x1B, 0, s, 4, AR9002_TXF_CTS);
	EXPECT_EQ(first.w[2] >> 22 & 1, 0u);
	EXPECT_EQ(first.w[2] >> 31, 1u);
	EXPECT_EQ(first.w[4], 0xDDDD8000u);
	EXPECT_EQ(first.w[5], 0x1E1E1E1Eu); // 2 Mbit/s short preamble in every series
	EXPECT_EQ(first.w[6], (100u | 0x8000) | 101u << 16);
	EXPECT_EQ(first.w[7], 102u | 103u << 16);
	// Chain mask 1 is repeated for the four series at bits 2, 7, 12 and 17, and the CTS rate
	// follows from bit 20.
	EXPECT_EQ(first.w[9], 1u << 2 | 1u << 7 | 1u << 12 | 1u << 17 | 0x1Bu << 20);
	// Tries and rates are repeated in the frame's last descriptor.
	EXPECT_EQ(last.w[4], first.w[4]);
	EXPECT_EQ(last.w[5], first.w[5]);
	b.hw.ops.set_txdesc_fields(&b.hw, first.w, 100, 0, 10, 5, 2, 0);
	// With a real key, bit 30 marks the index in word 3 as valid, and the key type goes to word 8.
	EXPECT_EQ(first.w[2], 100u | 10u << 16 | 1u << 30);
	EXPECT_EQ(first.w[3], 5u << 13);
	EXPECT_EQ(first.w[8], 2u << 26);
}

TEST(Ar9002Desc, FillSegments) {
	ar9002_bench b(AR9XXX_AR9280);
	txdesc d1, d2;
	for (unsigned i = 14; i < 24; i++)
		d1.w[i] = d2.w[i] = 0xffffffff;
	// Words 4 and 5 of the first descriptor stand for its rate series; filling the last segment
	// must copy them over.
	d1.w[4] = 0x11, d1.w[5] = 0x22;
	b.hw.ops.fill_txdesc(&b.hw, d1.w, 60, true, false, d1.w, 0x1000, 0);
	EXPECT_EQ(d1.w[1], 0x1000u);
	// Bit 12 says that more segments follow, so the last segment below carries its length alone.
	EXPECT_EQ(d1.w[3], 60u | 1u << 12);
	b.hw.ops.fill_txdesc(&b.hw, d2.w, 40, false, true, d1.w, 0x2000, 0);
	EXPECT_EQ(d2.w[3], 40u);
	EXPECT_EQ(d2.w[4], 0x11u);
	EXPECT_EQ(d2.w[5], 0x22u);
	for (unsigned i = 14; i < 24; i++)
		EXPECT_EQ(d1.w[i] | d2.w[i], 0u);
	b.hw.ops.set_desc_ctl_bit(&b.hw, d1.w, 1);
	EXPECT_TRUE(d1.w[2] & 1u << 24);
	// Reusing a filled transmit descriptor proves that the old control words are wiped. The size
	// is cut to 12 bits, 0x1234 becoming 0x234.
	ar9002_setup_rxdesc(&b.hw, d1.w, 0x1234, AR9002_RXF_INTREQ);
	EXPECT_EQ(d1.w[3], 0x234u | 1u << 13);
	for (unsigned i = 4; i < 24; i++)
		EXPECT_EQ(d1.w[i], 0u);
}

TEST(Ar9002Desc, TransmitStatus) {
	struct row {
		const char* what;
		uint32_t s1, s9;
		int rc;
		uint8_t status, flags;
		unsigned trigger_steps;
	};
	// Bit 0 of s9 marks the descriptor as done. Without it the report must stay untouched, so that
	// row expects the 0xEE it was filled with.
	static const row rows[] = {
		{"not done", 0, 0, AR9K_EINPROGRESS, 0xEE, 0xEE, 0},
		{"sent", 3u << 4 | 5u << 8, 1, 0, 0, 0, 0},
		{"filtered", 1, 1, 0, AR_TXERR_FILT, 0, 0},
		// Filtered after running out of retries keeps the retry error: not a success.
		{"filtered with retries", 3, 1, 0, AR_TXERR_FILT | AR_TXERR_XRETRY, 0, 0},
		{"excessive retries", 2, 1, 0, AR_TXERR_XRETRY, 0, 0},
		{"FIFO", 8, 1, 0, AR_TXERR_FIFO, 0, 0},
		{"underrun", 4, 1, 0, AR_TXERR_XTXOP, 0, 1},
		{"both delimiter and data underrun", 3u << 16, 1, 0, 0, 0x18, 2},
		{"timer", 0, 1 | 1u << 17, 0, AR_TXERR_TIMER_EXPIRED, 0, 0},
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		ar9002_bench b(AR9XXX_AR9280);
		ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_AWAKE));
		// Matches the trigger level of 8 the bench gives the hardware record. Each kind of
		// underrun raises it by one, so two at once end at 10.
		b.m.regs[AR_TXCFG] = 8u << 4;
		txdesc d;
		d.w[14 + 0] = 0x00302010;
		d.w[14 + 1] = r.s1;
		d.w[14 + 2] = 0x12345678;
		d.w[14 + 5] = 0xF0030201;
		// Adds sequence number 7 from bit 1 and rate index 3 from bit 28 to every row; the row
		// that is not done still lacks bit 0.
		d.w[14 + 9] = r.s9 | 0x7u << 1 | 0x3u << 28;
		ar5416_tx_report ts;
		::memset(static_cast<void*>(&ts), 0xEE, sizeof(ts));
		EXPECT_EQ(b.hw.ops.proc_txdesc(&b.hw, d.w, &ts), r.rc);
		EXPECT_EQ(ts.status, r.status);
		EXPECT_EQ(ts.flags, r.flags);
		EXPECT_EQ(b.hw.tx_trig_level, 8u + r.trigger_steps);
		if (r.rc)
			continue;
		EXPECT_EQ(ts.tstamp, 0x12345678u);
		EXPECT_EQ(ts.seqnum, 7u);
		EXPECT_EQ(ts.rateindex, 3u);
		// The combined signal strength is the top byte of word 5 and is signed: 0xF0 is -16.
		EXPECT_EQ(ts.rssi, int8_t(0xF0));
		EXPECT_EQ(ts.rssi_ctl[2], 0x30);
		EXPECT_EQ(ts.rssi_ext[0], 1);
		EXPECT_EQ(ts.shortretry, r.s1 == (3u << 4 | 5u << 8) ? 3u : 0u);
		EXPECT_EQ(ts.longretry, r.s1 == (3u << 4 | 5u << 8) ? 5u : 0u);
		// What the transmit path completes with EIO.
		EXPECT_EQ(bool(ts.status & AR_TXERR_MASK), r.status & AR_TXERR_MASK ? true : false);
	}
}

// ---- interrupt status -------------------------------------------------------------------------

TEST(Ar9002Isr, Decode) {
	struct row {
		const char* what;
		uint32_t isr, s0, s1, sync, timer;
		bool result;
		uint32_t bits, queues;
	};
	// The transmit row reports queue 0 in the low half of s0 and queue 3 in the high half; merged
	// they are 0x9. A status of all ones is not taken as a set of causes.
	static const row rows[] = {
		{"nothing", 0, 0, 0, 0, 0, false, 0, 0},
		{"receive", 0x1, 0, 0, 0, 0, true, AR_INT_RX, 0},
		{"receive end of list", 0x10, 0, 0, 0, 0, true, AR_INT_RXEOL, 0},
		{"transmit on queues 0 and 3", 0x40, 0x1 | 0x8u << 16, 0, 0, 0, true, AR_INT_TX | 0x40, 0x9},
		{"all ones", 0xffffffff, 0, 0, 0, 0, false, 0, 0},
		{"fatal bus error", 0, 0, 0, 0x40, 0, true, AR_INT_FATAL, 0},
		{"generic timer", 0x10000000, 0, 0, 0, 0x00800080, true, AR9002_INT_GENTIMER, 0},
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		ar9002_bench b(AR9XXX_AR9280);
		ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_AWAKE));
		b.hw.intr_enable = 1;
		b.m.isr = r.isr, b.m.isr_s0 = r.s0, b.m.isr_s1 = r.s1, b.m.sync_cause = r.sync;
		b.m.regs[AR_ISR_S5_S] = r.timer;
		// Filled beforehand so that the rows returning false also prove the result is set to 0.
		uint32_t bits = 0xdead;
		EXPECT_EQ(b.hw.ops.get_isr(&b.hw, &bits), r.result);
		EXPECT_EQ(bits, r.bits);
		EXPECT_EQ(b.hw.intr_txqs, r.queues);
		EXPECT_EQ(b.m.sync_cause, 0u); // written back
		if (r.timer) {
			EXPECT_EQ(b.hw.intr_gen_timer_trigger, 0x80u);
		}
	}
	// A host bus reset request is acknowledged through the reset register.
	ar9002_bench b(AR9XXX_AR9280);
	ASSERT_TRUE(ar5416_hw_power_mode(&b.hw, AR5416_PM_AWAKE));
	b.hw.intr_enable = 1;
	b.m.sync_cause = 0x1000;
	b.m.writes.clear();
	uint32_t bits;
	EXPECT_TRUE(b.hw.ops.get_isr(&b.hw, &bits));
	EXPECT_EQ(bits, AR_INT_FATAL);
	// The request is answered by a pulse: 0x100 is written once, and the register must be back at
	// 0 afterwards.
	EXPECT_EQ(b.writes_of(AR_RC, 0x100), 1u);
	EXPECT_EQ(b.m.reg(AR_RC), 0u);
}

} // namespace
