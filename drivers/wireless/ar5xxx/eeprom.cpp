// AR5xxx EEPROM: identity, per-mode radio settings, power calibration in its three
// formats, target powers and conformance limits, read once at attach.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/wireless/ar5xxx/hw.h"
#include "libc/string.h"

namespace tarn {

constexpr unsigned AR5K_EEPROM_TRIES = 20000, AR5K_EEPROM_DELAY = 15;
constexpr uint32_t AR5K_EEPROM_STAT_DONE = 2, AR5K_EEPROM_STAT_FAIL = 1;
constexpr uint16_t EE_V3_0 = 0x3000, EE_V3_2 = 0x3002, EE_V3_3 = 0x3003, EE_V3_4 = 0x3004, EE_V4_0 = 0x4000,
		   EE_V4_1 = 0x4001, EE_V4_3 = 0x4003, EE_V4_5 = 0x4005, EE_V5_0 = 0x5000;
constexpr unsigned EE_MAX_BLOCK = 12;

// Version 0 chips start a read by touching the word's mapped address, four bytes per word; the
// others take the word number in a register and then a command bit. *out is written only on
// success, and a word that never reports done gives up after 20000 tries of 15 microseconds, about
// 300 ms.
int ath5212_hw_eeprom_read(ath5212_hw* hw, uint32_t word, uint16_t* out) {
	uint32_t status_reg, data_reg;
	if (hw->version == 0) {
		ar5k_set(hw, AR5K_PCICFG, 1);
		ar5k_read(hw, AR5K_EEPROM_BASE + 4 * word);
		status_reg = AR5K_EEPROM_STATUS_V0, data_reg = AR5K_EEPROM_DATA_V0;
	} else {
		ar5k_write(hw, AR5K_EEPROM_BASE, word);
		ar5k_set(hw, AR5K_EEPROM_CMD, 1);
		status_reg = AR5K_EEPROM_STATUS, data_reg = AR5K_EEPROM_DATA;
	}
	for (unsigned i = 0; i < AR5K_EEPROM_TRIES; i++) {
		uint32_t st = ar5k_read(hw, status_reg);
		if (st & AR5K_EEPROM_STAT_DONE) {
			if (st & AR5K_EEPROM_STAT_FAIL)
				return AR5K_EIO;
			*out = uint16_t(ar5k_read(hw, data_reg));
			return 0;
		}
		udelay(AR5K_EEPROM_DELAY);
	}
	return AR5K_ETIMEDOUT;
}

// Stops at the first failed word, so after an error w is only partly filled and must not be
// decoded.
static int ee_block(ath5212_hw* hw, uint32_t word, unsigned count, uint16_t* w) {
	for (unsigned i = 0; i < count; i++) {
		int rc = ath5212_hw_eeprom_read(hw, word + i, &w[i]);
		if (rc != 0)
			return rc;
	}
	return 0;
}

// Fields packed from the top bit of the first word down, across word boundaries.
struct msb_bits {
	const uint16_t* w;
	unsigned pos; // bits consumed, counted from bit 15 of word 0
	// A field may straddle two words. At pos 14, take(6) uses bits 1 and 0 of word 0 as its top
	// bits, then bits 15 to 12 of word 1. Keeping pos inside the array is up to the caller.
	uint32_t take(unsigned n) {
		uint32_t v = 0;
		for (unsigned i = 0; i < n; i++, pos++)
			v = (v << 1) | ((w[pos / 16] >> (15 - pos % 16)) & 1);
		return v;
	}
};
// Fields packed from bit 0 of the first word up; a field's low bits come first.
struct lsb_bits {
	const uint16_t* w;
	unsigned pos;
	// With a first word of 0x0065, take(5) gives 5 and the next take(7) gives 3.
	uint32_t take(unsigned n) {
		uint32_t v = 0;
		for (unsigned i = 0; i < n; i++, pos++)
			v |= uint32_t((w[pos / 16] >> (pos % 16)) & 1) << i;
		return v;
	}
};

static inline unsigned bits(uint16_t w, unsigned lo, unsigned n) { return (w >> lo) & ((1u << n) - 1); }

// Turns a stored bin into MHz. From 3.3 on, 5 GHz bin 76 is 4800 + 380 = 5180 and 2.4 GHz bin 112
// is 2412. The unused mark 0xff passes through unchanged, so it can still be recognised
// afterwards.
uint16_t ath5212_ee_bin_to_freq(ath5212_hw* hw, uint16_t bin, unsigned mode) {
	if (bin == 0xff)
		return 0xff;
	bool v33 = hw->ee.version >= EE_V3_3;
	if (mode == AR5K_EEPROM_MODE_11A) {
		if (v33)
			return uint16_t(4800 + 5 * bin);
		// Two slopes that meet at bin 62: 10 MHz a step up to there, 5 above. Bin 62 gives 5720,
		// bin 63 gives 5725.
		return uint16_t(bin <= 62 ? 5100 + 10 * bin : 5410 + 5 * bin);
	}
	return uint16_t((v33 ? 2300 : 2400) + bin);
}

// The address lies in words 0x1f down to 0x1d, high byte first, so word 0x1f supplies mac[0] and
// mac[1].
int ath5212_hw_read_mac(ath5212_hw* hw, uint8_t mac[6]) {
	uint16_t w;
	int rc = ath5212_hw_eeprom_read(hw, 0x20, &w);
	if (rc != 0)
		return rc;
	uint32_t sum = 0;
	for (unsigned i = 0; i < 3; i++) {
		rc = ath5212_hw_eeprom_read(hw, 0x1f - i, &w);
		if (rc != 0)
			return rc;
		sum += w;
		mac[2 * i] = uint8_t(w >> 8);
		mac[2 * i + 1] = uint8_t(w);
	}
	// Three 16-bit words add up to zero only if all are zero, and to 3 * 0xffff only if all are
	// 0xffff, so the sum alone spots a blank address.
	if (sum == 0 || sum == 3 * 0xffffu)
		return AR5K_EINVAL;
	return 0;
}

// Fills the fields that later stages branch on: the version picks offsets and layouts, and header
// bits 0 to 2 say which of 11a, 11b and 11g are present.
static int ee_header(ath5212_hw* hw) {
	ath5212_eeprom& ee = hw->ee;
	uint16_t w;
	int rc;
	static constexpr uint32_t kept[3] = {0x3d, 0x3f, 0xbf};
	for (uint32_t word : kept) {
		if ((rc = ath5212_hw_eeprom_read(hw, word, &w)) != 0)
			return rc;
	}
	if ((rc = ath5212_hw_eeprom_read(hw, 0xc1, &ee.version)) != 0 ||
	    (rc = ath5212_hw_eeprom_read(hw, 0xc2, &ee.header)) != 0)
		return rc;
	if (ee.version < EE_V3_0)
		return 0;
	if ((rc = ath5212_hw_eeprom_read(hw, ee.version >= EE_V3_3 ? 0xc3 : 0xc4, &w)) != 0)
		return rc;
	if (ee.version >= EE_V4_0) {
		uint16_t misc2;
		if ((rc = ath5212_hw_eeprom_read(hw, 0xc4, &ee.misc0)) != 0 ||
		    (rc = ath5212_hw_eeprom_read(hw, 0xc5, &ee.misc1)) != 0 ||
		    (rc = ath5212_hw_eeprom_read(hw, 0xc6, &misc2)) != 0)
			return rc;
	}
	if (ee.version >= EE_V4_3 && (rc = ath5212_hw_eeprom_read(hw, 0xc7, &w)) != 0)
		return rc;
	if (ee.version >= EE_V5_0) {
		if ((rc = ath5212_hw_eeprom_read(hw, 0xc8, &ee.misc4)) != 0 ||
		    (rc = ath5212_hw_eeprom_read(hw, 0xc9, &w)) != 0 ||
		    (rc = ath5212_hw_eeprom_read(hw, 0xca, &w)) != 0)
			return rc;
	}
	// Before 3.3 this radio pair of the 11b and 11g modes sits in two header words; from 3.3 on
	// ee_mode_block takes it from the mode's own block.
	if (ee.version < EE_V3_3) {
		for (unsigned m = 0; m < 2; m++) {
			if ((rc = ath5212_hw_eeprom_read(hw, 0xec + m, &w)) != 0)
				return rc;
			ee.mode[1 + m].rf_pair[0][0] = uint8_t(bits(w, 0, 3));
			ee.mode[1 + m].rf_pair[0][1] = uint8_t(bits(w, 3, 3));
		}
	}
	if ((rc = ath5212_hw_eeprom_read(hw, 0x0b, &ee.flag_0b)) != 0 ||
	    (rc = ath5212_hw_eeprom_read(hw, 0x0f, &w)) != 0)
		return rc;
	ee.rfkill_pol = uint8_t(bits(w, 1, 1));
	ee.rfkill_pin = uint8_t(bits(w, 2, 3));
	return 0;
}

// Decodes one mode's settings from a block read whole beforehand. n is the index where the band
// layouts meet again: 11a has an extra word of radio pairs in front, so it uses 7 and the 2.4 GHz
// modes 6.
static int ee_mode_block(ath5212_hw* hw, unsigned m) {
	ath5212_eeprom& ee = hw->ee;
	ath5212_ee_mode& md = ee.mode[m];
	static constexpr uint16_t base_new[3] = {0xd4, 0xf2, 0x10d}, base_old[3] = {0xc5, 0xd0, 0xda};
	uint32_t b = ee.version >= EE_V3_3 ? base_new[m] : base_old[m];
	unsigned n = m == AR5K_EEPROM_MODE_11A ? 7 : 6;
	uint16_t w[18] = {};
	int rc = ee_block(hw, b, n + 11, w);
	if (rc != 0)
		return rc;
	// Bit 15 is skipped. 1 + 7 + 6 + 11 * 6 makes 80 bits, so this run ends exactly with w[4].
	msb_bits s{w, 1};
	md.f9844 = uint16_t(s.take(7));
	md.f9848 = uint16_t(s.take(6));
	uint32_t c[11];
	for (uint32_t& v : c)
		v = s.take(6);
	md.ant_table[0] = c[0] << 4;
	md.ant_table[1] = c[1] | c[2] << 6 | c[3] << 12 | c[4] << 18 | c[5] << 24;
	md.ant_table[2] = c[6] | c[7] << 6 | c[8] << 12 | c[9] << 18 | c[10] << 24;
	md.f9850_lo = bits(w[5], 8, 8);
	if (m == AR5K_EEPROM_MODE_11A) {
		// Four pairs of 3-bit values fill the low byte of w[5] and all of w[6], stored from index
		// 3 down to 0.
		msb_bits p{w, 5 * 16 + 8};
		for (int sub = 3; sub >= 0; sub--) {
			ee.rf_pair_11a[sub][0] = uint8_t(p.take(3));
			ee.rf_pair_11a[sub][1] = uint8_t(p.take(3));
		}
	} else {
		md.rf_pair[1][0] = uint8_t(bits(w[5], 4, 3));
		md.rf_pair[1][1] = uint8_t(bits(w[5], 0, 3));
	}
	bool v33 = ee.version >= EE_V3_3;
	md.f9864 = v33 ? bits(w[n], 0, 8) : (m == AR5K_EEPROM_MODE_11A ? 15 : 28);
	md.f9828 = bits(w[n], 8, 8);
	md.f9834_lo = bits(w[n + 1], 0, 8);
	md.f9834_hi = bits(w[n + 1], 8, 8);
	md.f9850_hi = bits(w[n + 2], 8, 8);
	md.noise_floor = v33 ? int8_t(bits(w[n + 2], 0, 8)) : int8_t(m == AR5K_EEPROM_MODE_11A ? -54 : -1);
	// The mask decides which gain curves the calibration readers fill, so this block must be read
	// before ee_calibration runs.
	md.pd_mask = uint8_t(bits(w[n + 3], 1, 4));
	md.rf_flag = uint8_t(bits(w[n + 3], 0, 1));
	if (v33) {
		md.false_detect = uint8_t(bits(w[n + 4], 6, 7));
		if (m != AR5K_EEPROM_MODE_11A) {
			md.rf_pair[0][0] = uint8_t(bits(w[n + 4], 0, 3));
			md.rf_pair[0][1] = uint8_t(bits(w[n + 4], 3, 3));
		}
	}
	// The gain is split over two words: its low three bits top w[n + 4], its high three are the
	// bottom of w[n + 5]. Parts 5 and 1 make 5 + 8 = 13.
	md.rf_gain = ee.version >= EE_V3_4 ? uint8_t(bits(w[n + 4], 13, 3) | bits(w[n + 5], 0, 3) << 3) : 10;
	if (m == AR5K_EEPROM_MODE_11G) {
		ee.g_delta = ee.version >= EE_V3_4 ? int16_t(bits(w[n + 5], 3, 8)) : 15;
		ee.g_delta14 = ee.version > EE_V4_5 ? int16_t(bits(w[n + 5], 11, 5)) : 0;
	}
	if (m == AR5K_EEPROM_MODE_11A) {
		if (ee.version >= EE_V4_0)
			md.iq_q = uint8_t(bits(w[n + 5], 3, 5)), md.iq_i = uint8_t(bits(w[n + 5], 8, 6));
		if (ee.version > EE_V4_0)
			md.fa20c = bits(w[n + 6], 0, 6);
	} else if (ee.version >= EE_V4_0) {
		// Kept for calibration format 1, which takes its 11b and 11g pier bins from here.
		md.pier_bins[0] = uint8_t(w[n + 6]);
		md.pier_bins[1] = uint8_t(w[n + 6] >> 8);
		if (m == AR5K_EEPROM_MODE_11B) {
			md.pier_bins[2] = uint8_t(w[n + 7]);
		} else {
			md.pier_bins[2] = uint8_t(w[n + 8]);
			md.iq_q = uint8_t(bits(w[n + 9], 3, 5)), md.iq_i = uint8_t(bits(w[n + 9], 8, 6));
			if (ee.version > EE_V4_1)
				ee.g_gain = int16_t(uint8_t(w[n + 10]));
		}
	}
	return 0;
}

// The 11a pier frequencies at `word`: packed 7-bit bins before 3.3, bytes after.
static int ee_11a_piers(ath5212_hw* hw, uint32_t word) {
	ath5212_eeprom& ee = hw->ee;
	uint16_t w[5];
	int rc = ee_block(hw, word, 5, w);
	if (rc != 0)
		return rc;
	msb_bits s{w, 0};
	unsigned count = 0;
	for (unsigned i = 0; i < AR5K_MAX_PIERS; i++) {
		uint16_t bin =
			ee.version >= EE_V3_3 ? uint16_t((w[i / 2] >> (8 * (i % 2))) & 0xff) : uint16_t(s.take(7));
		// A zero bin ends the list, and the count then tells the format readers how many curve
		// blocks to read.
		if (bin == 0)
			break;
		ee.piers[AR5K_EEPROM_MODE_11A][count++].freq = ath5212_ee_bin_to_freq(hw, bin, AR5K_EEPROM_MODE_11A);
	}
	ee.pier_count[AR5K_EEPROM_MODE_11A] = uint8_t(count);
	return 0;
}

// 2.4 GHz pier frequencies from bins; an empty bin ends the list.
static void ee_bins_to_piers(ath5212_hw* hw, unsigned m, const uint8_t* bins, unsigned max) {
	unsigned count = 0;
	for (unsigned i = 0; i < max && bins[i] != 0xff && bins[i] != 0; i++)
		hw->ee.piers[m][count++].freq = ath5212_ee_bin_to_freq(hw, bins[i], m);
	hw->ee.pier_count[m] = uint8_t(count);
}

// Lists the gains whose mask bit is set, in the order their curves are stored: lowest first for
// format 1, highest first for format 2. Mask 0b0101 gives 0, 2 or 2, 0.
static void ee_record_gains(ath5212_eeprom& ee, unsigned m, bool highest_first) {
	unsigned count = 0, mask = ee.mode[m].pd_mask;
	for (unsigned i = 0; i < AR5K_PD_GAINS; i++) {
		unsigned g = highest_first ? AR5K_PD_GAINS - 1 - i : i;
		if (mask & (1u << g))
			ee.pd_gains[m][count++] = uint8_t(g);
	}
	ee.pd_gain_count[m] = uint8_t(count);
}

// One zeroed array per pier with a slot for each gain, so curves are indexed by gain number and
// not by place in pd_gains. An array already there is reused.
static int ee_alloc_curves(ath5212_pier& p) {
	if (!p.curves)
		p.curves = static_cast<ath5212_pd_curve*>(zalloc(AR5K_PD_GAINS * sizeof(ath5212_pd_curve)));
	return p.curves ? 0 : AR5K_ENOMEM;
}

// One curve per pier in five words: two 6-bit end points and eleven 6-bit powers, 78 of 80 bits.
// The 2.4 GHz modes get fixed pier frequencies; for 11a, ee_11a_piers must have run first.
static int ee_format0(ath5212_hw* hw, unsigned m, uint32_t at) {
	ath5212_eeprom& ee = hw->ee;
	static constexpr uint8_t pct_old[11] = {0, 5, 10, 20, 30, 50, 70, 85, 90, 95, 100};
	static constexpr uint16_t fixed[2][3] = {{2412, 2447, 2484}, {2312, 2412, 2484}};
	if (m != AR5K_EEPROM_MODE_11A) {
		for (unsigned i = 0; i < 3; i++)
			ee.piers[m][i].freq = fixed[m - 1][i];
		ee.pier_count[m] = 3;
	}
	// The single curve sits at the first gain the mask leaves free; with none free there
	// is nowhere to keep it, and the EEPROM is refused.
	unsigned gain = 0;
	// Here a clear mask bit is wanted, unlike in the other two formats: mask 0b0011 puts the curve
	// at gain 2.
	while (gain < AR5K_PD_GAINS && (ee.mode[m].pd_mask & (1u << gain)))
		gain++;
	if (gain == AR5K_PD_GAINS)
		return AR5K_EINVAL;
	ee.pd_gains[m][0] = uint8_t(gain);
	ee.pd_gain_count[m] = 1;
	for (unsigned i = 0; i < ee.pier_count[m]; i++) {
		uint16_t w[5];
		int rc = ee_block(hw, at + 5 * i, 5, w);
		if (rc == 0)
			rc = ee_alloc_curves(ee.piers[m][i]);
		if (rc != 0)
			return rc;
		msb_bits s{w, 0};
		unsigned pmax = s.take(6), pmin = s.take(6);
		ath5212_pd_curve& c = ee.piers[m][i].curves[gain];
		c.count = AR5K_PD_POINTS;
		for (unsigned k = 0; k < AR5K_PD_POINTS; k++) {
			// Positions are percentages between the end points. With pmin 10 and pmax 60, k = 5
			// gives (70 * 10 + 30 * 60) / 100 = 25 before 3.2 and 35 from 3.2 on.
			unsigned p = ee.version < EE_V3_2 ? pct_old[k] : 10 * k;
			c.pd[k] = uint8_t(((100 - p) * pmin + p * pmax) / 100);
			c.pwr[k] = int16_t(2 * s.take(6));
		}
		ee.piers[m][i].min_pwr = c.pwr[0];
		ee.piers[m][i].max_pwr = c.pwr[AR5K_PD_POINTS - 1];
	}
	return 0;
}

// One or two curves per pier in five words: the first has four points, the second three at fixed
// positions. Other gain counts are refused, as the block has no room for more curves.
static int ee_format1(ath5212_hw* hw, unsigned m, uint32_t at) {
	ath5212_eeprom& ee = hw->ee;
	ee_record_gains(ee, m, false);
	unsigned ng = ee.pd_gain_count[m];
	if (ng < 1 || ng > 2)
		return AR5K_EINVAL;
	for (unsigned i = 0; i < ee.pier_count[m]; i++) {
		uint16_t w[5];
		int rc = ee_block(hw, at + 5 * i, 5, w);
		if (rc == 0)
			rc = ee_alloc_curves(ee.piers[m][i]);
		if (rc != 0)
			return rc;
		ath5212_pier& p = ee.piers[m][i];
		int8_t p0[4] = {int8_t(w[0]), int8_t(w[0] >> 8), int8_t(w[1]), int8_t(w[1] >> 8)};
		unsigned d[3] = {bits(w[2], 0, 5), bits(w[2], 5, 5), bits(w[2], 10, 5)};
		int8_t p3[3] = {int8_t(w[3]), int8_t(w[3] >> 8), int8_t(w[4])};
		// The high byte of w[4] depends on the version: from 4.3 on its low six bits are the first
		// position and the maximum is the fourth power; before that it is the maximum itself and
		// the first position is 1.
		unsigned first = ee.version >= EE_V4_3 ? bits(w[4], 8, 6) : 1;
		p.max_pwr = ee.version >= EE_V4_3 ? p0[3] : int8_t(w[4] >> 8);
		ath5212_pd_curve& c0 = p.curves[ee.pd_gains[m][0]];
		c0.count = 4;
		unsigned pd = first;
		// Positions add up: a first of 1 with steps 10, 20 and 20 gives 1, 11, 31 and 51.
		for (unsigned k = 0; k < 4; k++) {
			if (k > 0)
				pd += d[k - 1];
			c0.pd[k] = uint8_t(pd);
			c0.pwr[k] = p0[k];
		}
		p.min_pwr = c0.pwr[0];
		if (ng == 2) {
			static constexpr uint8_t pcdac[3] = {20, 35, 63};
			ath5212_pd_curve& c1 = p.curves[ee.pd_gains[m][1]];
			c1.count = 3;
			for (unsigned k = 0; k < 3; k++)
				c1.pd[k] = pcdac[k], c1.pwr[k] = p3[k];
			p.min_pwr = c1.pwr[0];
		}
	}
	return 0;
}

// Words per pier by number of gains. A curve takes 12 bits plus 10 for each further point, and the
// last curve has five points, the others four. Two gains need 42 + 52 = 94 bits, hence 6 words;
// four need 178, hence 12.
static const uint8_t ee_format2_pier_size[5] = {0, 4, 6, 9, 12};

static int ee_format2(ath5212_hw* hw, unsigned m, uint32_t at) {
	ath5212_eeprom& ee = hw->ee;
	ee_record_gains(ee, m, true);
	unsigned ng = ee.pd_gain_count[m];
	if (ng == 0)
		return AR5K_EINVAL;
	unsigned size = ee_format2_pier_size[ng];
	for (unsigned i = 0; i < ee.pier_count[m]; i++) {
		uint16_t w[EE_MAX_BLOCK] = {};
		int rc = ee_block(hw, at + size * i, size, w);
		if (rc == 0)
			rc = ee_alloc_curves(ee.piers[m][i]);
		if (rc != 0)
			return rc;
		ath5212_pier& p = ee.piers[m][i];
		lsb_bits s{w, 0};
		for (unsigned k = 0; k < ng; k++) {
			ath5212_pd_curve& c = p.curves[ee.pd_gains[m][k]];
			unsigned points = k + 1 == ng ? 5 : 4;
			// Powers start in units of four and grow in units of two: a first field of 5 and a
			// delta of 3 give 20, then 26. Positions add up unscaled.
			int pwr = int(s.take(5)) * 4;
			unsigned pd = s.take(7);
			c.count = uint8_t(points);
			c.pwr[0] = int16_t(pwr), c.pd[0] = uint8_t(pd);
			for (unsigned j = 1; j < points; j++) {
				pwr += 2 * int(s.take(4));
				pd += s.take(6);
				c.pwr[j] = int16_t(pwr), c.pd[j] = uint8_t(pd);
			}
		}
		p.min_pwr = p.curves[ee.pd_gains[m][0]].pwr[0];
		const ath5212_pd_curve& last = p.curves[ee.pd_gains[m][ng - 1]];
		p.max_pwr = last.pwr[last.count - 1];
	}
	return 0;
}

// The top two bits of misc0 choose the format: 1 means format 1, and 2 means format 2 but only
// from 5.0 on. Anything else, and any version before 4.0, falls back to format 0.
static int ee_calibration(ath5212_hw* hw) {
	ath5212_eeprom& ee = hw->ee;
	bool has_a = ee.header & 1, has_b = ee.header & 2, has_g = ee.header & 4;
	unsigned sel = ee.misc0 >> 14;
	ee.cal_format = ee.version < EE_V4_0 ? 0 : sel == 1 ? 1 : (sel == 2 && ee.version >= EE_V5_0) ? 2 : 0;
	uint32_t S = ee.version >= EE_V3_3 ? 0x150 : 0x100;
	int rc = 0;
	// Sections sit at fixed offsets: 0x37 is 55 words, five of 11a bins plus ten piers of five
	// words, and 0x46 adds 15 words for three 11b piers.
	if (ee.cal_format == 0) {
		if (has_a && ((rc = ee_11a_piers(hw, S)) != 0 || (rc = ee_format0(hw, 0, S + 5)) != 0))
			return rc;
		if (has_b && (rc = ee_format0(hw, 1, S + 0x37)) != 0)
			return rc;
		if (has_g && (rc = ee_format0(hw, 2, S + 0x46)) != 0)
			return rc;
		return 0;
	}
	if (ee.cal_format == 1) {
		if (has_a && ((rc = ee_11a_piers(hw, S)) != 0 || (rc = ee_format1(hw, 0, S + 5)) != 0))
			return rc;
		if (has_b) {
			ee_bins_to_piers(hw, 1, ee.mode[1].pier_bins, 3);
			if ((rc = ee_format1(hw, 1, S + (has_a ? 0x37 : 0))) != 0)
				return rc;
		}
		if (has_g) {
			ee_bins_to_piers(hw, 2, ee.mode[2].pier_bins, 3);
			if ((rc = ee_format1(hw, 2, S + (has_a ? 0x46 : has_b ? 5 : 0))) != 0)
				return rc;
		}
		return 0;
	}
	// Format 2 sections follow one another without gaps for absent modes, so the order a, b, g
	// matters and each length must be added up.
	uint32_t at = ee.misc4 >> 4;
	if (has_a) {
		if ((rc = ee_11a_piers(hw, at)) != 0 || (rc = ee_format2(hw, 0, at + 5)) != 0)
			return rc;
		// Uses the gain count ee_format2 has just set. Four piers with two gains take 5 + 4 * 6 =
		// 29 words.
		at += 5 + ee.pier_count[0] * ee_format2_pier_size[ee.pd_gain_count[0]];
	}
	for (unsigned m = 1; m < 3; m++) {
		if (!(ee.header & (1u << m)))
			continue;
		uint16_t w[2];
		if ((rc = ee_block(hw, at, 2, w)) != 0)
			return rc;
		// Two words hold four bins, but an 11b or 11g list has room for three piers.
		uint8_t b[3] = {uint8_t(w[0]), uint8_t(w[0] >> 8), uint8_t(w[1])};
		ee_bins_to_piers(hw, m, b, 3);
		if ((rc = ee_format2(hw, m, at + 2)) != 0)
			return rc;
		at += 2 + ee.pier_count[m] * ee_format2_pier_size[ee.pd_gain_count[m]];
	}
	return 0;
}

static int ee_target_powers(ath5212_hw* hw) {
	ath5212_eeprom& ee = hw->ee;
	bool v33 = ee.version >= EE_V3_3;
	uint32_t T = (ee.version >= EE_V4_0 ? ee.misc1 & 0xfff : 0) + (v33 ? 0 : 0x155);
	static constexpr uint32_t offs[3] = {0, 0x10, 0x14};
	static constexpr unsigned counts[3] = {10, 2, 3};
	for (unsigned m = 0; m < 3; m++) {
		if (!(ee.header & (1u << m)))
			continue;
		unsigned count = 0;
		for (unsigned i = 0; i < counts[m]; i++) {
			uint16_t w[2];
			int rc = ee_block(hw, T + offs[m] + 2 * i, 2, w);
			if (rc != 0)
				return rc;
			msb_bits s{w, 0};
			unsigned bin = s.take(v33 ? 8 : 7);
			// A 7-bit bin cannot reach 0xff, so before 3.3 an empty second word ends the list
			// instead.
			if (bin == 0xff || (!v33 && w[1] == 0))
				break;
			ath5212_target_power& t = ee.targets[m][count++];
			t.freq = ath5212_ee_bin_to_freq(hw, uint16_t(bin), m);
			for (uint8_t& p : t.power)
				p = uint8_t(s.take(6));
		}
		ee.target_count[m] = uint8_t(count);
	}
	return 0;
}

// Reads the limit ids, then eight band edges for each id in use. Edges sit in the slot of the id's
// own index, so a zero id leaves a hole and does not move the later ones.
static int ee_ctls(ath5212_hw* hw) {
	ath5212_eeprom& ee = hw->ee;
	bool v33 = ee.version >= EE_V3_3;
	// Before 3.3 a slot packs eight 7-bit bins and eight 6-bit powers, 104 bits in 7 words; later
	// a byte for each makes 8 words.
	unsigned ids = v33 ? 32 : 16, slot = v33 ? 8 : 7;
	uint32_t edges = ee.version >= EE_V4_0 ? (ee.misc1 & 0xfff) + 0x1a : v33 ? 0x1bf : 0x16f;
	uint16_t w[16];
	int rc = ee_block(hw, v33 ? 0x128 : 0xe4, ids / 2, w);
	if (rc != 0)
		return rc;
	for (unsigned i = 0; i < ids; i++)
		ee.ctl[i] = uint8_t(w[i / 2] >> (i % 2 ? 0 : 8));
	ee.ctl_count = uint8_t(ids);
	for (unsigned i = 0; i < ids; i++) {
		if (ee.ctl[i] == 0)
			continue;
		uint16_t s[8] = {};
		if ((rc = ee_block(hw, edges + slot * i, slot, s)) != 0)
			return rc;
		// The id's low four bits pick the frequency scale: 0 and 3 use the 5 GHz one, the rest the
		// 2.4 GHz one.
		unsigned mode = (ee.ctl[i] & 0xf) == 0 || (ee.ctl[i] & 0xf) == 3 ? 0 : 1;
		ath5212_edge* e = ee.edges[i];
		if (v33) {
			for (unsigned k = 0; k < 8; k++) {
				uint16_t pw = s[4 + k / 2];
				unsigned sh = k % 2 ? 0 : 8;
				e[k].freq = ath5212_ee_bin_to_freq(hw, uint16_t((s[k / 2] >> sh) & 0xff), mode);
				// Six bits of power with the flag above them: byte 0x54 is power 20 with the flag
				// set.
				e[k].power = uint8_t((pw >> sh) & 0x3f);
				e[k].flag = uint8_t((pw >> (sh + 6)) & 1);
			}
		} else {
			msb_bits b{s, 0};
			for (unsigned k = 0; k < 8; k++)
				e[k].freq = ath5212_ee_bin_to_freq(hw, uint16_t(b.take(7)), mode);
			for (unsigned k = 0; k < 8; k++)
				e[k].power = uint8_t(b.take(6)), e[k].flag = 0;
		}
	}
	return 0;
}

// The order matters: the header tells which modes exist and how they are laid out, and the mode
// blocks supply the gain masks and bins ee_calibration uses. The first error stops the run, but
// curve arrays allocated by then stay, so ath5212_hw_eeprom_free is needed after a failure too.
int ath5212_hw_eeprom_init(ath5212_hw* hw) {
	int rc = ee_header(hw);
	for (unsigned m = 0; rc == 0 && m < 3; m++) {
		if (hw->ee.header & (1u << m))
			rc = ee_mode_block(hw, m);
	}
	if (rc == 0)
		rc = ee_calibration(hw);
	if (rc == 0)
		rc = ee_target_powers(hw);
	if (rc == 0)
		rc = ee_ctls(hw);
	return rc;
}

// Clearing each pointer keeps a second call from releasing the same array twice and lets a later
// init allocate afresh.
void ath5212_hw_eeprom_free(ath5212_hw* hw) {
	for (auto& mode : hw->ee.piers) {
		for (ath5212_pier& p : mode) {
			free(p.curves);
			p.curves = nullptr;
		}
	}
}

} // namespace tarn
