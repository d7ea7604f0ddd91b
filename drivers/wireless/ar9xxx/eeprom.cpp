// The AR9xxx EEPROM core: the layout chosen by MAC version, the numeric routines that
// turn stored calibration into register values, and the pieces the 4K, AR9287 and
// default layouts share (reading, checking, target powers, CTL limits, rate and
// power-detector registers).
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/eeprom.h"
#include "libc/string.h"

namespace tarn {

// ---- the core -----------------------------------------------------------------------------

const ar5416_eeprom_ops* ar5416_eeprom_choose(uint32_t macversion) {
	// Only this first test is a range: versions from AR_SREV_9300 upward share one layout. The
	// others match single versions, so a lower version not named here gets the default layout.
	if (macversion >= AR_SREV_9300)
		return &ar9003_eeprom_ops;
	if (macversion == AR_SREV_9287)
		return &ar5416_ar9287_eeprom_ops;
	if (macversion == AR_SREV_9285 || macversion == AR_SREV_9271)
		return &ar5416_4k_eeprom_ops;
	return &ar5416_def_eeprom_ops;
}

// The two callbacks report in opposite senses: fill returns nonzero for success, while check
// returns 0 for success and its error code is passed on. eep_ops is set before either runs and
// stays set when they fail.
int ar5416_eeprom_init(ar5416_hw* hw) {
	hw->eep_ops = ar5416_eeprom_choose(hw->macversion);
	if (!hw->eep_ops->fill(hw))
		return AR9E_EIO;
	return hw->eep_ops->check(hw);
}

// The offset counts 16-bit words, not bytes. On a false result the callers here give up without
// using the data.
bool ar5416_eeprom_word(ar5416_shared* common, uint32_t offset, uint16_t* data) {
	return common->bus_ops->eeprom_read(common, offset, data);
}

// The pause of 100 microseconds comes after a write, and only when the configuration asks for it.
static void analog_delay(ar5416_hw* hw) {
	if (hw->config.analog_shiftreg)
		udelay(100);
}

void ar5416_analog_write_delayed(ar5416_hw* hw, uint32_t reg, uint32_t value) {
	REG_WRITE(hw, reg, value);
	analog_delay(hw);
}

// Bits outside the mask keep their old value, and value bits that do not fit the mask are dropped:
// with mask 0xF0 and shift 4, writing 0x13 stores 3.
void ar5416_analog_field_write(ar5416_hw* hw, uint32_t reg, uint32_t mask, uint32_t shift, uint32_t value) {
	uint32_t old = REG_READ(hw, reg);
	REG_WRITE(hw, reg, (old & ~mask) | ((value << shift) & mask));
	analog_delay(hw);
}

// ---- numeric routines ----------------------------------------------------------------------

uint16_t ar5416_bin_to_freq(uint8_t bin, bool is_2ghz) {
	// A 2 GHz bin counts single MHz from 2300, so 137 is 2437; a 5 GHz bin counts steps of 5 MHz
	// from 4800, so 76 is 5180. The unused marker gives 255, which no real bin can produce.
	if (bin == AR5416_BCHAN_UNUSED)
		return 255;
	return uint16_t(is_2ghz ? 2300 + bin : 4800 + 5 * bin);
}

// Inverse of ar5416_bin_to_freq. A 5 GHz frequency between two steps rounds down, so 5183 gives 76
// just as 5180 does. The result is cut to eight bits, so the frequency has to belong to the band
// named.
uint8_t ar5416_freq_to_bin(uint16_t mhz, bool is_2ghz) { return uint8_t(is_2ghz ? mhz - 2300 : (mhz - 4800) / 5); }

// Each end is weighted by the target's distance from the other end. For 2422 between 2412 and 2442
// with values 40 and 34, that is (10 * 34 + 20 * 40) / 30 = 38. Equal sources return the left
// value, which avoids dividing by zero.
int16_t ar5416_linear_interp(uint16_t target, uint16_t src_left, uint16_t src_right, int16_t left, int16_t right) {
	if (src_left == src_right)
		return left;
	int32_t num = (int32_t(target) - src_left) * right + (int32_t(src_right) - target) * left;
	return int16_t(num / (int32_t(src_right) - src_left));
}

// True means one entry serves alone, with both indices equal: an exact hit, or a target at or
// beyond either end. False means the target lies between two neighbours. In {10, 20, 30}, 25 gives
// 1 and 2 with false, and 40 gives 2 and 2 with true. The list must ascend. An empty list returns
// false without writing the indices, so callers set them first.
bool ar5416_find_bracket(uint8_t target, const uint8_t* list, uint16_t n, uint16_t* lower, uint16_t* upper) {
	if (n == 0)
		return false;
	if (target <= list[0]) {
		*lower = *upper = 0;
		return true;
	}
	if (target >= list[n - 1]) {
		*lower = *upper = uint16_t(n - 1);
		return true;
	}
	for (uint16_t i = 0; i + 1 < n; i++) {
		if (target == list[i]) {
			*lower = *upper = i;
			return true;
		}
		if (target < list[i + 1]) {
			*lower = i;
			*upper = uint16_t(i + 1);
			return false;
		}
	}
	return false;
}

// The bytes a curve from pwr_min to pwr_max takes: one per half-dB pair, at least one and
// never more than the 64-byte tables hold, however the stored powers lie.
static unsigned curve_size(int pwr_min, int pwr_max) {
	// Powers from 20 to 60 take (60 - 20) / 2 + 1 = 21 bytes. A maximum below the minimum would
	// give zero or less, hence the floor of one.
	int n = (pwr_max - pwr_min) / 2 + 1;
	return n < 1 ? 1 : n > int(AR5416_PD_CURVE) ? AR5416_PD_CURVE : unsigned(n);
}

// Samples the detector value at pwr_min, pwr_min + 2 and so on, interpolating between the stored
// intercepts. Returns the number of bytes written; the rest of the curve keeps its old contents.
unsigned ar5416_fill_power_curve(uint8_t pwr_min, uint8_t pwr_max, const uint8_t* pwr, const uint8_t* vpd, uint16_t n,
				 uint8_t curve[AR5416_PD_CURVE]) {
	unsigned size = curve_size(pwr_min, pwr_max);
	for (unsigned i = 0; i < size; i++) {
		// A single intercept has no slope: the curve is its detector value throughout.
		if (n < 2) {
			curve[i] = vpd[0];
			continue;
		}
		uint8_t p = uint8_t(pwr_min + 2 * i);
		uint16_t lo = 0, hi = 0;
		ar5416_find_bracket(p, pwr, n, &lo, &hi);
		// At either end the bracket is a single point, so it is widened to a neighbouring pair to
		// obtain a slope, and a power outside the stored range is extrapolated from that pair. An
		// exact hit in the middle keeps lo equal to hi, and the equal-power test below then avoids
		// a division by zero.
		if (hi == 0)
			hi = 1;
		if (lo == n - 1)
			lo = uint16_t(n - 2);
		if (pwr[hi] == pwr[lo])
			curve[i] = vpd[lo];
		else
			curve[i] = uint8_t(((int(p) - pwr[lo]) * vpd[hi] + (int(pwr[hi]) - p) * vpd[lo]) /
					   (int(pwr[hi]) - pwr[lo]));
	}
	return size;
}

// Target powers of one table (entries of 1 + rates bytes) at `freq`.
static void targets_at(uint16_t freq, bool is_2ghz, const uint8_t* table, unsigned stride, uint16_t n, uint8_t* out,
		       uint16_t rates) {
	auto freq_of = [&](unsigned i) { return ar5416_bin_to_freq(table[i * stride], is_2ghz); };
	auto copy = [&](unsigned i) { memcpy(out, table + i * stride, stride); };
	// An empty table leaves out untouched; ar5416_eep_target_powers has zeroed it beforehand, so
	// those targets read as 0.
	if (n == 0)
		return;
	if (freq <= freq_of(0))
		return copy(0);
	unsigned last = 0;
	// The walk ends at the first unused entry, and last remembers the final used one, which serves
	// frequencies above the table. When two entries are interpolated only the power bytes are
	// written, not the channel byte out[0].
	for (unsigned i = 0; i < n && table[i * stride] != AR5416_BCHAN_UNUSED; i++) {
		last = i;
		uint16_t f = freq_of(i);
		if (f == freq)
			return copy(i);
		if (i > 0 && f > freq && freq_of(i - 1) < freq) {
			for (unsigned r = 0; r < rates && r + 1 < stride; r++)
				out[1 + r] = uint8_t(ar5416_linear_interp(freq, freq_of(i - 1), f,
									  table[(i - 1) * stride + 1 + r],
									  table[i * stride + 1 + r]));
			return;
		}
	}
	copy(last);
}

// The table is passed on as raw bytes starting at bchannel, with the entry size as the stride, so
// the powers have to follow bchannel directly in the structure. ext selects the centre of the
// extension channel instead of the control channel.
void ar5416_targets_legacy(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_target_power_legacy* table,
			   uint16_t n, ar5416_target_power_legacy* out, uint16_t rates, bool ext) {
	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	targets_at(ext ? c.ext_center : c.ctl_center, ar5416_chan_2ghz(chan), &table->bchannel, sizeof(*table), n,
		   &out->bchannel, rates);
}

// A 40 MHz transmission covers both channels, so its targets are looked up at the synthesiser
// centre rather than at the control channel.
void ar5416_targets_ht(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_target_power_ht* table, uint16_t n,
		       ar5416_target_power_ht* out, uint16_t rates, bool ht40) {
	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	targets_at(ht40 ? c.synth_center : c.ctl_center, ar5416_chan_2ghz(chan), &table->bchannel, sizeof(*table), n,
		   &out->bchannel, rates);
}

// The low six bits of an edge are its power and the top two a flag that extends it up to the next
// edge. With edges at 2412 and 2462 and the first holding 0x5E, 2437 gets 30; with 0x1E there it
// gets 63, the largest six-bit value, which limits nothing.
uint16_t ar5416_ctl_edge_power(uint16_t freq, const ar5416_ctl_edge* edges, bool is_2ghz, uint16_t n) {
	for (uint16_t i = 0; i < n && edges[i].bchannel != AR5416_BCHAN_UNUSED; i++) {
		uint16_t f = ar5416_bin_to_freq(edges[i].bchannel, is_2ghz);
		if (f == freq)
			return edges[i].ctl & 0x3F;
		if (i > 0 && f > freq) {
			if (ar5416_bin_to_freq(edges[i - 1].bchannel, is_2ghz) < freq && (edges[i - 1].ctl & 0xC0))
				return edges[i - 1].ctl & 0x3F;
			break;
		}
	}
	return 63;
}

// The shape of a pier record in each layout.
struct pier_shape {
	unsigned gains, intercepts, stride, vpd;
};
// The versions must be grouped as in ar5416_eeprom_choose, or pier records would be read at the
// wrong offsets. In each shape the detector values start right after the powers, at gains *
// intercepts: 4, 10 or 20.
static pier_shape pier_shape_of(uint32_t macversion) {
	if (macversion == AR_SREV_9287)
		return {4, 1, 40, 4};
	if (macversion == AR_SREV_9285 || macversion == AR_SREV_9271)
		return {2, 5, 20, 10};
	return {4, 5, 40, 20};
}

// Work tables; the routine is never re-entered.
static uint8_t pd_left[AR5416_PD_GAINS][AR5416_PD_CURVE], pd_right[AR5416_PD_GAINS][AR5416_PD_CURVE],
	pd_curve[AR5416_PD_GAINS][AR5416_PD_CURVE];

// Works in two stages: it derives one detector curve per gain at the channel's frequency, then
// lays the curves one after another into pdadc, each running past its boundary by the overlap.
// Table positions count steps of two stored power units, hence the divisions by 2 and 4.
void ar5416_pdadc_table(ar5416_hw* hw, const ar5416_channel* chan, const uint8_t* piers, const uint8_t* bins,
			uint16_t count, uint16_t overlap, uint16_t bounds[AR5416_PD_GAINS],
			uint8_t pdadc[AR5416_PDADC_VALUES], uint16_t gains) {
	pier_shape sh = pier_shape_of(hw->macversion);
	bool is_4k = sh.gains == 2;
	if (gains > sh.gains)
		gains = uint16_t(sh.gains);
	uint16_t n = 0;
	while (n < count && bins[n] != AR5416_BCHAN_UNUSED)
		n++;
	// With no calibrated pier at all the first record is the only one there is.
	if (n == 0)
		n = 1;

	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	uint8_t target = ar5416_freq_to_bin(c.synth_center, ar5416_chan_2ghz(chan));
	uint16_t lo = 0, hi = 0;
	// exact is also true for a channel outside the calibrated piers, which then uses the nearest
	// pier alone.
	bool exact = ar5416_find_bracket(target, bins, n, &lo, &hi);

	const unsigned last = sh.intercepts - 1;
	// A pier record holds the powers of all its gains first, then the detector values in the same
	// order.
	auto pwr = [&](unsigned pier, unsigned g) { return piers + pier * sh.stride + g * sh.intercepts; };
	auto vpd = [&](unsigned pier, unsigned g) { return piers + pier * sh.stride + sh.vpd + g * sh.intercepts; };
	int min[AR5416_PD_GAINS] = {}, max[AR5416_PD_GAINS] = {};
	unsigned size[AR5416_PD_GAINS] = {};
	for (unsigned g = 0; g < gains; g++) {
		uint16_t ni = uint16_t(sh.intercepts);
		if (exact) {
			min[g] = pwr(lo, g)[0];
			max[g] = pwr(lo, g)[last];
			size[g] = ar5416_fill_power_curve(uint8_t(min[g]), uint8_t(max[g]), pwr(lo, g), vpd(lo, g), ni,
							  pd_curve[g]);
			continue;
		}
		// Only the power range that both piers cover is kept, so both curves start at the same
		// power and have the same length. Piers covering 20 to 60 and 24 to 56 give 24 to 56.
		min[g] = pwr(lo, g)[0] > pwr(hi, g)[0] ? pwr(lo, g)[0] : pwr(hi, g)[0];
		max[g] = pwr(lo, g)[last] < pwr(hi, g)[last] ? pwr(lo, g)[last] : pwr(hi, g)[last];
		size[g] = ar5416_fill_power_curve(uint8_t(min[g]), uint8_t(max[g]), pwr(lo, g), vpd(lo, g), ni,
						  pd_left[g]);
		ar5416_fill_power_curve(uint8_t(min[g]), uint8_t(max[g]), pwr(hi, g), vpd(hi, g), ni, pd_right[g]);
		for (unsigned j = 0; j < size[g]; j++)
			pd_curve[g][j] = uint8_t(
				ar5416_linear_interp(target, bins[lo], bins[hi], pd_left[g][j], pd_right[g][j]));
	}

	unsigned k = 0;
	// The loops that lay out the curves stop one byte short of the end, so the final fill has at
	// least that byte to set.
	const unsigned end = AR5416_PDADC_VALUES - 1;
	for (unsigned g = 0; g < gains; g++) {
		const uint8_t* v = pd_curve[g];
		// Between two gains the boundary is the midpoint of this gain's maximum and the next one's
		// minimum, in table steps: 60 and 52 give 112 / 4 = 28. The last gain ends at its own
		// maximum. Boundaries must fit six bits, hence the cap at 63.
		int b = g == unsigned(gains - 1) ? max[g] / 2 : (max[g] + min[g + 1]) / 4;
		bounds[g] = uint16_t(b > 63 ? 63 : b);
		int s;
		if (g == 0) {
			bool rev2 = (hw->macversion == AR_SREV_5418 || hw->macversion == AR_SREV_5416) && hw->macrev;
			if (hw->macversion <= 0x13 && !rev2)
				bounds[0] = 23;
			// On versions above 0x7F the table begins at power 0, so a first curve with minimum 20
			// starts at -10 and gets ten extrapolated entries in front of it. Other versions begin
			// with the curve's first byte.
			s = hw->macversion > 0x7F ? -(min[0] / 2) : 0;
		} else {
			// A later gain starts before the previous boundary by the overlap. With boundary 28,
			// minimum 52 and overlap 6 this is 28 - 26 - 6 + 1 = -3, three entries below its own
			// curve.
			s = int(bounds[g - 1]) - min[g] / 2 - int(overlap) + 1;
		}
		// A curve of one byte is flat on both sides.
		int step = size[g] < 2 ? 0 : int(v[1]) - v[0] < 1 ? 1 : int(v[1]) - v[0];
		// Negative positions extend the curve's first step downward, stopping at 0. A flat or
		// falling step counts as 1.
		for (; s < 0 && k < end; s++) {
			int x = v[0] + s * step;
			pdadc[k++] = uint8_t(x < 0 ? 0 : x);
		}
		// t is the last position wanted from this gain. With overlap 6, boundary 28 and minimum 20
		// it is 24; a curve of 21 bytes covers 0 to 20, and the loop below extrapolates 21 to 24
		// from the curve's last step, capped at 255.
		int t = uint8_t(overlap + bounds[g] - min[g] / 2);
		int m = t < int(size[g]) ? t : int(size[g]);
		while (s < m && k < end)
			pdadc[k++] = v[s++];
		if (t >= m) {
			int top = v[size[g] - 1];
			int step2 = size[g] < 2 ? 0 : top - v[size[g] - 2] < 1 ? 1 : top - v[size[g] - 2];
			for (; s <= t && k < end; s++) {
				int x = top + (s - m + 1) * step2;
				pdadc[k++] = uint8_t(x > 255 ? 255 : x);
			}
		}
	}
	// Gains not in use still get a boundary: a fixed 58 in the two-gain layouts, otherwise a
	// repeat of the last one in use.
	for (unsigned g = gains; g < AR5416_PD_GAINS; g++)
		bounds[g] = is_4k ? 58 : gains ? bounds[gains - 1] : 0;
	uint8_t fill = k ? pdadc[k - 1] : 0;
	for (; k < AR5416_PDADC_VALUES; k++)
		pdadc[k] = fill;
}

// ---- reading and checking an image ----------------------------------------------------------

int ar5416_eep_load(ar5416_hw* hw, const ar5416_eep_layout& layout) {
	// Each word is stored low byte first whatever the host's byte order. A failed read returns 0
	// at once and leaves the image partly filled; 1 means it is complete.
	for (unsigned i = 0; i < layout.words; i++) {
		uint16_t w;
		if (!ar5416_eeprom_word(hw, layout.first_word + i, &w))
			return 0;
		hw->eeprom.bytes[2 * i] = uint8_t(w);
		hw->eeprom.bytes[2 * i + 1] = uint8_t(w >> 8);
	}
	return 1;
}

static void swap_bytes(uint8_t* p, unsigned a, unsigned b) {
	uint8_t t = p[a];
	p[a] = p[b];
	p[b] = t;
}

// Corrects the byte order of the loaded image in place, then checks it. The order is judged from
// the magic read again from the part, not from the image, so this must run once per load: a second
// run would swap the bytes back.
int ar5416_eep_validate(ar5416_hw* hw, const ar5416_eep_layout& layout) {
	uint8_t* img = hw->eeprom.bytes;
	uint16_t magic;
	// Without the magic nothing about the image is known: it must not pass.
	if (!ar5416_eeprom_word(hw, 0, &magic))
		return AR9E_EIO_MAGIC;
	bool swapped;
	if (magic == 0xA55A)
		swapped = false;
	else if (magic == 0x5AA5)
		swapped = true;
	else
		return AR9E_EINVAL;
	// Swapping every word puts the single-byte fields in their places but reverses the wider ones.
	// That is why the length is turned round by hand below and the listed fields are swapped again
	// later.
	if (swapped)
		for (unsigned i = 0; i < layout.words; i++)
			swap_bytes(img, 2 * i, 2 * i + 1);
	uint16_t len = ar5416_eep16(hw, 0x00);
	if (swapped)
		len = uint16_t(len >> 8 | len << 8);
	// len is in bytes and count in words. A length above the layout's limit is not used; the sum
	// then covers the whole layout.
	unsigned count = len > layout.length_limit ? layout.words : len / 2u;
	// A good image XORs to 0xFFFF, which reads the same in either byte order. The sum must come
	// before the wider fields are restored, because afterwards the words would have mixed orders.
	uint16_t sum = 0;
	for (unsigned i = 0; i < count; i++)
		sum ^= ar5416_eep16(hw, 2 * i);
	// The part stores its 16- and 32-bit fields whole: undo the word swap for those.
	if (swapped) {
		for (unsigned i = 0; i < layout.n16; i++)
			swap_bytes(img, layout.swap16[i], layout.swap16[i] + 1u);
		for (unsigned i = 0; i < layout.n32; i++) {
			swap_bytes(img, layout.swap32[i], layout.swap32[i] + 3u);
			swap_bytes(img, layout.swap32[i] + 1u, layout.swap32[i] + 2u);
		}
	}
	if (sum != 0xFFFF || ar5416_eep_major(hw) != 14 || ar5416_eep_minor(hw) < 1)
		return AR9E_EINVAL;
	return 0;
}

// The three address words are put together byte by byte, high byte first, so they do not depend on
// the swapping done in ar5416_eep_validate. An unknown parameter returns false and leaves value
// unwritten.
bool ar5416_eep_base_param(ar5416_hw* hw, uint32_t param, uint32_t* value) {
	auto be16 = [&](unsigned off) { return uint32_t(ar5416_eep8(hw, off) << 8 | ar5416_eep8(hw, off + 1)); };
	switch (param) {
	case EEP_MAC_MSW:
		*value = be16(0x10);
		return true;
	case EEP_MAC_MID:
		*value = be16(0x0E);
		return true;
	case EEP_MAC_LSW:
		*value = be16(0x0C);
		return true;
	case EEP_REG_0:
		*value = ar5416_eep16(hw, 0x08);
		return true;
	case EEP_REG_1:
		*value = ar5416_eep16(hw, 0x0A);
		return true;
	case EEP_OP_CAP:
		*value = ar5416_eep16(hw, 0x18);
		return true;
	case EEP_OP_MODE:
		*value = ar5416_eep8(hw, 0x06);
		return true;
	case EEP_RF_SILENT:
		*value = ar5416_eep16(hw, 0x14);
		return true;
	case EEP_MINOR_REV:
		*value = uint32_t(ar5416_eep_minor(hw));
		return true;
	case EEP_TX_MASK:
		*value = ar5416_eep8(hw, 0x13);
		return true;
	case EEP_RX_MASK:
		*value = ar5416_eep8(hw, 0x12);
		return true;
	default:
		return false;
	}
}

constexpr unsigned SPUR_ENTRIES = 5;

uint16_t ar5416_eep_spur(ar5416_hw* hw, unsigned list, uint16_t index) {
	// The list has five entries; what follows it is calibration data, not spurs.
	if (hw->spur_mode != 2 || index >= SPUR_ENTRIES)
		return AR_NO_SPUR;
	// Entries are four bytes apart and only the first two bytes are returned, so index 2 reads at
	// list + 8.
	return ar5416_eep16(hw, list + 4u * index);
}

void ar5416_eep_no_addac(ar5416_hw*, ar5416_channel*) {}

bool ar5416_eep_pier_bracket(ar5416_hw* hw, const ar5416_channel* chan, const uint8_t* bins, uint16_t count,
			     uint16_t* lower, uint16_t* upper) {
	uint16_t n = 0;
	while (n < count && bins[n] != AR5416_BCHAN_UNUSED)
		n++;
	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	*lower = *upper = 0;
	// The indices are zeroed first because an empty list leaves them unwritten. False with equal
	// indices therefore means that no pier is calibrated, while false with different ones means
	// the channel lies between two piers.
	return ar5416_find_bracket(ar5416_freq_to_bin(c.synth_center, ar5416_chan_2ghz(chan)), bins, n, lower, upper);
}

// The clear mask 0x7FF spans both fields, 0x7E0 and 0x1F, so no old gain bits remain under the new
// ones.
void ar5416_eep_chain_gain(ar5416_hw* hw, uint32_t off, uint8_t iq_i, uint8_t iq_q) {
	REG_RMW(hw, AR_PHY_GAIN_2GHZ + off, ar5416_field_make(iq_i, 0x7E0) | ar5416_field_make(iq_q, 0x1F), 0x7FF);
}

// Each value is written twice, the first in the upper two bytes and the second in the lower two:
// 0x12 and 0x34 give 0x12123434.
void ar5416_eep_rf_ctl4(ar5416_hw* hw, uint8_t txrx_atten, uint8_t txend_to_xpa) {
	uint32_t a = txrx_atten, e = txend_to_xpa;
	REG_WRITE(hw, AR_PHY_RF_CTL4, a << 24 | a << 16 | e << 8 | e);
}

void ar5416_eep_cca_thresh(ar5416_hw* hw, uint8_t thresh62) {
	REG_RMW_FIELD(hw, AR_PHY_CCA, 0xFF000, thresh62);
	REG_RMW_FIELD(hw, AR_PHY_EXT_CCA0, 0xFF, thresh62);
}

// ---- transmit power ---------------------------------------------------------------------------

uint8_t ar5416_eep_tx_chains(const ar5416_hw* hw) { return uint8_t(__builtin_popcount(hw->caps.tx_chainmask & 7)); }

// An antenna gain above the reduction lowers the limit, but a gain below it never raises it.
// Reduction 4 and gain 6 turn a regulatory 40 into 38, and power_limit may lower that further.
int ar5416_eep_allowed_power(uint8_t antenna_reduction, int antenna_gain, uint8_t regulatory_max, uint8_t power_limit) {
	int allowance = int(antenna_reduction) - antenna_gain;
	if (allowance > 0)
		allowance = 0;
	int allowed = regulatory_max + allowance;
	return power_limit < allowed ? power_limit : allowed;
}

// What one CTL mode caps.
enum ctl_target { CAP_CCK, CAP_OFDM, CAP_HT20, CAP_HT40, CAP_CCK_EXT, CAP_OFDM_EXT };

// Bit 15 marks the extension-channel modes; the low nibble is what the CTL index is matched on.
// Modes 0x0000 and 0x0002 take the default.
static ctl_target ctl_cap_of(uint16_t mode) {
	switch (mode) {
	case 0x0001:
		return CAP_CCK;
	case 0x0005:
	case 0x0006:
		return CAP_HT20;
	case 0x0007:
	case 0x0008:
		return CAP_HT40;
	case 0x8001:
		return CAP_CCK_EXT;
	case 0x8000:
	case 0x8002:
		return CAP_OFDM_EXT;
	default:
		return CAP_OFDM;
	}
}

static void cap_bytes(uint8_t* p, unsigned n, int limit) {
	for (unsigned i = 0; i < n; i++)
		if (p[i] > limit)
			p[i] = uint8_t(limit);
}

// Looks up the targets of every rate group at the channel, then lowers each group to the smaller
// of scaled and its CTL edge. A nonzero band.cck offset also selects the CTL modes of the band
// with CCK rates.
void ar5416_eep_target_powers(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_eep_band& band, uint16_t code,
			      int scaled, ar5416_eep_targets* t) {
	bool ht40 = ar5416_chan_ht40(chan), is_2ghz = ar5416_chan_2ghz(chan);
	memset(t, 0, sizeof(*t));
	if (band.cck)
		ar5416_targets_legacy(hw, chan, ar5416_eep_legacy(hw, band.cck), band.n_cck, &t->cck, 4, false);
	ar5416_targets_legacy(hw, chan, ar5416_eep_legacy(hw, band.ofdm), band.n_ofdm, &t->ofdm, 4, false);
	ar5416_targets_ht(hw, chan, ar5416_eep_ht(hw, band.ht20), band.n_ht20, &t->ht20, 8, false);
	// Six is the most this can hold: CCK, OFDM and HT20, plus two extension modes and HT40 on a 40
	// MHz channel.
	uint16_t modes[6];
	unsigned nmodes = 0;
	if (band.cck)
		modes[nmodes++] = 0x0001;
	modes[nmodes++] = band.cck ? 0x0002 : 0x0000;
	modes[nmodes++] = band.cck ? 0x0005 : 0x0006;
	if (ht40) {
		ar5416_targets_ht(hw, chan, ar5416_eep_ht(hw, band.ht40), band.n_ht40, &t->ht40, 8, true);
		if (band.cck)
			ar5416_targets_legacy(hw, chan, ar5416_eep_legacy(hw, band.cck), band.n_cck, &t->cck_ext, 4,
					      true);
		ar5416_targets_legacy(hw, chan, ar5416_eep_legacy(hw, band.ofdm), band.n_ofdm, &t->ofdm_ext, 4, true);
		if (band.cck)
			modes[nmodes++] = 0x8001;
		modes[nmodes++] = band.cck ? 0x8002 : 0x8000;
		modes[nmodes++] = band.cck ? 0x0007 : 0x0008;
	}

	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	// Records hold one entry per chain; a chain mask the records do not cover takes the
	// nearest entry they have.
	int entry = int(ar5416_eep_tx_chains(hw)) - 1;
	if (entry < 0)
		entry = 0;
	if (entry >= band.chains)
		entry = band.chains - 1;
	// An edge takes two bytes. With 3 chains of 8 edges a record is 48 bytes, and the edges for
	// two active chains start 16 bytes into it.
	const unsigned record = 2u * band.chains * band.edges;
	bool old_rev = band.old_rev_reset && ar5416_eep_major(hw) == 14 && ar5416_eep_minor(hw) <= 2;
	int edge = 63;
	for (unsigned mi = 0; mi < nmodes; mi++) {
		uint16_t mode = modes[mi];
		ctl_target cap = ctl_cap_of(mode);
		uint16_t freq = cap == CAP_HT40 ? c.synth_center : (mode & 0x8000) ? c.ext_center : c.ctl_center;
		if (old_rev)
			edge = 63;
		// The wanted index joins the upper part of code with the mode's low nibble: code 0x10 and
		// mode 0x8001 want 0x11. If the upper part is 0xE0, records of any group with that nibble
		// match and the lowest edge counts; otherwise the first match ends the search. A zero
		// index byte ends the list.
		uint16_t want = uint16_t((code & 0xFFF0) | (mode & 0xF));
		for (unsigned i = 0; i < band.n_ctl; i++) {
			uint8_t idx = ar5416_eep8(hw, band.ctl_index + i);
			if (!idx)
				break;
			if (want != idx && want != ((idx & 0xF) | 0xE0))
				continue;
			const ar5416_ctl_edge* edges = reinterpret_cast<const ar5416_ctl_edge*>(
				hw->eeprom.bytes + band.ctl_data + i * record + 2u * band.edges * unsigned(entry));
			int p = ar5416_ctl_edge_power(freq, edges, is_2ghz, band.edges);
			if ((code & 0xFFF0) == 0xE0) {
				edge = p < edge ? p : edge;
				continue;
			}
			edge = p;
			break;
		}
		int limit = scaled < edge ? scaled : edge;
		// The powers are unsigned bytes, so a negative limit is raised to 0 before it is stored.
		if (limit < 0)
			limit = 0;
		switch (cap) {
		case CAP_CCK:
			cap_bytes(t->cck.power, 4, limit);
			break;
		case CAP_OFDM:
			cap_bytes(t->ofdm.power, 4, limit);
			break;
		case CAP_HT20:
			cap_bytes(t->ht20.power, 8, limit);
			break;
		case CAP_HT40:
			cap_bytes(t->ht40.power, 8, limit);
			break;
		case CAP_CCK_EXT:
			// Only the first rate is capped, because ar5416_eep_rate_table reads no other from the
			// extension sets.
			cap_bytes(t->cck_ext.power, 1, limit);
			break;
		case CAP_OFDM_EXT:
			cap_bytes(t->ofdm_ext.power, 1, limit);
			break;
		}
	}
}

void ar5416_eep_rate_table(const ar5416_channel* chan, const ar5416_eep_targets& t, bool cck,
			   int16_t rates[AR5416_RATES]) {
	// Positions of rate groups the channel lacks stay 0. The lowest OFDM target fills 0 to 4 and
	// 15, and the other three fill 5 to 7. Each CCK target after the first fills two positions: i
	// = 2 sets 11 and 12.
	memset(rates, 0, AR5416_RATES * sizeof(rates[0]));
	for (unsigned i = 0; i < 5; i++)
		rates[i] = t.ofdm.power[0];
	for (unsigned i = 1; i < 4; i++)
		rates[4 + i] = t.ofdm.power[i];
	rates[15] = t.ofdm.power[0];
	if (cck) {
		rates[8] = t.cck.power[0];
		for (unsigned i = 1; i < 4; i++)
			rates[7 + 2 * i] = rates[8 + 2 * i] = t.cck.power[i];
	}
	for (unsigned i = 0; i < 8; i++)
		rates[16 + i] = t.ht20.power[i];
	if (ar5416_chan_ht40(chan)) {
		for (unsigned i = 0; i < 8; i++)
			rates[24 + i] = t.ht40.power[i];
		rates[32] = rates[33] = t.ht40.power[0];
		if (cck)
			rates[34] = t.cck_ext.power[0];
		rates[35] = t.ofdm_ext.power[0];
	}
}

static int16_t clamp_rate(int v) { return int16_t(v < 0 ? 0 : v > 63 ? 63 : v); }

// Clamps the table in place to 0 to 63 and returns the highest rate left in it.
uint16_t ar5416_eep_cap_rates(int16_t rates[AR5416_RATES]) {
	int16_t top = 0;
	for (unsigned i = 0; i < AR5416_RATES; i++) {
		rates[i] = clamp_rate(rates[i]);
		if (rates[i] > top)
			top = rates[i];
	}
	return uint16_t(top);
}

void ar5416_eep_add_rates(int16_t rates[AR5416_RATES], int delta) {
	// Each offset keeps the rate inside its 6-bit register field.
	for (unsigned i = 0; i < AR5416_RATES; i++)
		rates[i] = clamp_rate(rates[i] + delta);
}

// The first rate goes in the lowest byte: 10, 20, 30 and 40 give 0x281E140A. Clamping each one
// after its offset is added keeps a negative sum from spilling into its neighbours.
static uint32_t pack_rates(int a, int b, int c, int d) {
	return uint32_t(clamp_rate(a)) | uint32_t(clamp_rate(b)) << 8 | uint32_t(clamp_rate(c)) << 16 |
	       uint32_t(clamp_rate(d)) << 24;
}

// The offsets in adj go only into the registers; the table r is unchanged. Without adj.cck,
// registers 3 and 4 are not written, and 7 to 9 are written only for HT40.
void ar5416_eep_write_rates(ar5416_hw* hw, const ar5416_channel* chan, const int16_t r[AR5416_RATES],
			    const ar5416_eep_rate_adjust& adj) {
	ar5416_eep_batch_begin(hw);
	REG_WRITE(hw, AR_PHY_POWER_TX_RATE1, pack_rates(r[0], r[1], r[2], r[3]));
	REG_WRITE(hw, AR_PHY_POWER_TX_RATE2, pack_rates(r[4], r[5], r[6], r[7]));
	if (adj.cck) {
		int d = adj.cck_delta;
		// r[15] sits among the CCK rates but holds an OFDM target, so it takes no CCK offset.
		REG_WRITE(hw, AR_PHY_POWER_TX_RATE3, pack_rates(r[8] + d, r[15], r[9] + d, r[10] + d));
		REG_WRITE(hw, AR_PHY_POWER_TX_RATE4, pack_rates(r[11] + d, r[12] + d, r[13] + d, r[14] + d));
	}
	REG_WRITE(hw, AR_PHY_POWER_TX_RATE5, pack_rates(r[16], r[17], r[18], r[19]));
	REG_WRITE(hw, AR_PHY_POWER_TX_RATE6, pack_rates(r[20], r[21], r[22], r[23]));
	if (ar5416_chan_ht40(chan)) {
		int h = adj.ht40_inc;
		REG_WRITE(hw, AR_PHY_POWER_TX_RATE7, pack_rates(r[24] + h, r[25] + h, r[26] + h, r[27] + h));
		REG_WRITE(hw, AR_PHY_POWER_TX_RATE8, pack_rates(r[28] + h, r[29] + h, r[30] + h, r[31] + h));
		REG_WRITE(hw, AR_PHY_POWER_TX_RATE9,
			  pack_rates(r[32] + adj.r32_delta, r[33], r[34] + adj.r32_delta, r[35]));
	}
	ar5416_eep_batch_end(hw);
}

// A test run reports the highest rate and writes no register. Otherwise the level reported is the
// rate at level_rate, which must be below AR5416_RATES, taken before the offset of 10 so that it
// stays on the scale of the targets.
void ar5416_eep_finish_rates(ar5416_hw* hw, const ar5416_channel* chan, int16_t rates[AR5416_RATES], bool test,
			     unsigned level_rate, const ar5416_eep_rate_adjust& adj) {
	ar5416_regulatory& reg = hw->common.regulatory;
	reg.max_power_level = ar5416_eep_cap_rates(rates);
	if (test)
		return;
	reg.max_power_level = uint16_t(rates[level_rate]);
	if (ar5416_is_ar9280_or_later(hw))
		ar5416_eep_add_rates(rates, 10);
	ar5416_eep_write_rates(hw, chan, rates, adj);
}

// ---- power-detector registers --------------------------------------------------------------------

uint16_t ar5416_eep_pd_gains(ar5416_hw* hw, uint8_t mask, unsigned max_gains) {
	// Gains are taken from the highest mask bit down, and the register holds the count less one
	// and up to three of them. Mask 0x6 gives gains 2 and 1, count field 1 and the value 0x64000.
	// The return value is the number of gains found, 0 for an empty mask.
	uint32_t gain[3] = {};
	uint16_t n = 0;
	for (int bit = 3; bit >= 0 && n < max_gains; bit--) {
		if (!((mask >> bit) & 1))
			continue;
		if (n < 3)
			gain[n] = uint32_t(bit);
		n++;
	}
	uint32_t count = n ? n - 1u : 0;
	REG_RMW(hw, AR_PHY_TPCRG1, count << 14 | gain[0] << 16 | gain[1] << 18 | gain[2] << 20, 0x3FC000);
	return n;
}

uint32_t ar5416_eep_overlap(ar5416_hw* hw, bool stored, uint8_t value) {
	return stored ? value : REG_READ(hw, AR_PHY_TPCRG5) & 0xF;
}

// The overlap takes four bits and each boundary six above it. Overlap 6 with boundaries 28, 40, 58
// and 58 packs to 0xEBAA1C6.
uint32_t ar5416_eep_boundaries(uint32_t overlap, const uint16_t b[AR5416_PD_GAINS]) {
	return (overlap & 0xF) | uint32_t(b[0] & 0x3F) << 4 | uint32_t(b[1] & 0x3F) << 10 |
	       uint32_t(b[2] & 0x3F) << 16 | uint32_t(b[3] & 0x3F) << 22;
}

// Two table positions make one dB, and -5 is the neutral offset. An offset of -2 gives d = 6, so
// entry 6 moves to entry 0.
void ar5416_eep_pdadc_shift(uint8_t pdadc[AR5416_PDADC_VALUES], int offset_db) {
	// The shift is bounded by the table however the stored offset reads; an offset
	// below neutral would shift upward and is left alone.
	int d = 2 * (offset_db + 5);
	if (d <= 0)
		return;
	if (d > int(AR5416_PDADC_VALUES) - 1)
		d = AR5416_PDADC_VALUES - 1;
	unsigned j = 0;
	// Copying from the front works in place, because each source lies d entries ahead and has not
	// yet been overwritten.
	for (; j < AR5416_PDADC_VALUES - unsigned(d); j++)
		pdadc[j] = pdadc[j + unsigned(d)];
	uint8_t last = pdadc[AR5416_PDADC_VALUES - unsigned(d)];
	for (; j < AR5416_PDADC_VALUES; j++)
		pdadc[j] = last;
}

// Four entries go into each register, the lowest index in the lowest byte, whatever the host's
// byte order.
void ar5416_eep_write_pdadc(ar5416_hw* hw, uint32_t base, const uint8_t pdadc[AR5416_PDADC_VALUES]) {
	for (unsigned i = 0; i < AR5416_PDADC_VALUES / 4; i++) {
		const uint8_t* p = pdadc + 4 * i;
		REG_WRITE(hw, base + 4 * i,
			  uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
	}
}

// Either batch hook may be null, and its step is then skipped. Calls to begin and end belong in
// pairs around a run of register writes, as in ar5416_eep_write_rates.
void ar5416_eep_batch_begin(ar5416_hw* hw) {
	if (hw->reg_ops.begin_batch)
		hw->reg_ops.begin_batch(hw);
}

void ar5416_eep_batch_end(ar5416_hw* hw) {
	if (hw->reg_ops.flush_batch)
		hw->reg_ops.flush_batch(hw);
}

} // namespace tarn
