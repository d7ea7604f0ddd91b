// The AR9300 family's calibrations: the initial calibration with its transmit I/Q
// measurement turned into per-chain corrections, and the periodic receive I/Q one.
#include "drivers/wireless/ar9xxx/ar9003/family.h"

#include "support/utility.h"

namespace tarn {

using support::max;
using support::min;

namespace {

// PHY_IQ_MEAS and PHY_IQ_CORR are chain 0's registers; chain i's copy is 0x1000 * i higher.
constexpr uint32_t PHY_TIMING4 = 0x980c, PHY_IQ_MEAS = 0x98c0, PHY_IQ_CORR = 0x98dc, PHY_TX_IQCAL_CTRL = 0x98b0,
		   PHY_CAL_CTRL = 0xa2c4, PHY_IQ_CLEAR = 0xa2c8, PHY_CHAN_INFO_TAB = 0xa370, PHY_PAPRD = 0xa458,
		   PHY_ACTIVE = 0xa20c, TX_IQ_START = 0x03c4, TX_IQ_CTRL = 0x03c8, TX_IQ_STATUS0 = 0x03f0;
// Set to start a measurement, then polled: the sums are read once it is clear again.
constexpr uint32_t TIMING4_DO_CAL = 1u << 16;
// MAX_MEAS sizes the arrays in ar9003_tx_iq_cal, whose count comes from a five-bit hardware field
// that could hold up to 31.
constexpr unsigned CAL_WAIT_US = 100000, CHAINS = 3, MAX_MEAS = 8;

constexpr uint32_t KIND_IQ = 1;

unsigned chains_in(uint8_t mask) { return unsigned(__builtin_popcount(mask & 7)); }

// Three slots per chain, in the order power I, power Q, correlation: chain 2's correlation is slot
// 8.
uint32_t& sum(ar5416_hw* hw, unsigned chain, unsigned k) { return hw->cal_samples[3 * chain + k]; }

int32_t clamp63(int64_t v) { return int32_t(v < -63 ? -63 : v > 63 ? 63 : v); }

} // namespace

void ar9003_iq_collect(ar5416_hw* hw) {
	for (unsigned i = 0; i < CHAINS; i++)
		if (hw->common.tx_chainmask & (1u << i))
			for (unsigned k = 0; k < 3; k++)
				sum(hw, i, k) += ar9003_read(hw, PHY_IQ_MEAS + 4 * k + 0x1000 * i);
}

// Turns the sums into two signed 7-bit corrections per chain. With both powers at 0x100000, d_i is
// 4096 and d_q 16384, so cq is 64 - 64 = 0; a correlation of +40960 gives ci = -10.
void ar9003_iq_post(ar5416_hw* hw, uint8_t n) {
	for (unsigned i = 0; i < n && i < CHAINS; i++) {
		uint32_t power_i = sum(hw, i, 0), power_q = sum(hw, i, 1), corr = sum(hw, i, 2);
		bool negative = corr > 0x80000000u;
		if (negative)
			corr = 0u - corr;
		// Each power is halved before the addition so that the sum cannot overflow 32 bits.
		uint32_t d_i = (power_i / 2 + power_q / 2) / 256, d_q = power_q / 64;
		// Too little power would divide by zero below; such a chain keeps the correction it has.
		if (!d_i || !d_q)
			continue;
		int32_t ci = clamp63(corr / d_i);
		if (!negative)
			ci = -ci;
		int32_t cq = clamp63(int64_t(power_i / d_q) - 64);
		ar9003_field(hw, PHY_IQ_CORR + 0x1000 * i, 7, 7, uint32_t(ci));
		ar9003_field(hw, PHY_IQ_CORR + 0x1000 * i, 0, 7, uint32_t(cq));
	}
	// Set once, in chain 0's register, after the loop has written the coefficients.
	ar9003_rmw(hw, PHY_IQ_CORR, 1u << 14, 0);
}

namespace {

// With one sample per calibration, the first collect is followed at once by post.
const ar5416_cal_data iq_cal = {
	.kind = KIND_IQ,
	.samples = 1,
	.count_shift = 10,
	.collect = ar9003_iq_collect,
	.post = ar9003_iq_post,
};

// Must run before ar9003_cal_periodic, which follows the entry's data pointer without checking it.
void ar9003_cal_setup(ar5416_hw* hw) { hw->cal_list_entries[0].data = &iq_cal; }

void ar9003_cal_start(ar5416_hw* hw, ar5416_cal_entry* cal) {
	switch (cal->data->kind) {
	case 1:
		ar9003_field(hw, PHY_TIMING4, 12, 4, cal->data->count_shift);
		ar9003_write(hw, PHY_IQ_CLEAR, 0);
		// This bit starts the measurement, so the count and the write to PHY_IQ_CLEAR come first.
		ar9003_rmw(hw, PHY_TIMING4, TIMING4_DO_CAL, 0);
		break;
	case 2: {
		uint32_t reg = hw->macversion == AR_SREV_9300 ? 0x16290 : 0x1628c;
		ar9003_rmw(hw, reg, 1u << 31, 0);
		ar9003_rmw(hw, reg, 1u << 29, 0);
		break;
	}
	default:
		break;
	}
}

// One polling step that does not wait for the hardware; false means a calibration is still
// outstanding and the caller should come back.
bool ar9003_cal_periodic(ar5416_hw* hw, ar5416_channel* chan, uint8_t rx_chainmask, bool longcal) {
	ar5416_cal_entry* cur = hw->cal_list_curr;
	bool done = true;
	if (cur && cur->state == AR5416_CAL_RUNNING) {
		if (ar9003_read(hw, PHY_TIMING4) & TIMING4_DO_CAL) {
			done = false;
		} else {
			cur->data->collect(hw);
			hw->cal_sample_count++;
			if (hw->cal_sample_count >= cur->data->samples) {
				cur->data->post(hw, uint8_t(chains_in(rx_chainmask)));
				// Without a calibration record there is nowhere to keep the result.
				if (hw->caldata)
					hw->caldata->cal_valid |= cur->data->kind;
				cur->state = AR5416_CAL_DONE;
				hw->cal_list_curr = cur = cur->next;
				// ar9003_init_cal links its one entry to itself, so next is the entry just marked
				// done and the step reports completion.
				if (cur && cur->state == AR5416_CAL_WAITING) {
					ar5416_cal_reset(hw, cur);
					done = false;
				}
			} else {
				ar9003_cal_start(hw, cur);
				done = false;
			}
		}
	} else if (cur && cur->state == AR5416_CAL_WAITING) {
		if (!hw->caldata || !(hw->caldata->cal_valid & cur->data->kind))
			ar5416_cal_reset(hw, cur);
		done = false;
	}
	if (longcal) {
		// The finished reading is fetched and loaded before a new one is started.
		ar5416_get_nf(hw, chan);
		ar5416_load_nf(hw, hw->curchan);
		ar5416_start_nf_cal(hw, false);
	}
	return done;
}

bool ar9003_init_cal(ar5416_hw* hw, ar5416_channel*) {
	if (ar9003_read(hw, AR_AR9300_40D8) & (1u << 17))
		ar9003_set_chain_masks(hw, 3, 3);
	else
		ar9003_set_chain_masks(hw, hw->caps.rx_chainmask, hw->caps.tx_chainmask);
	ar9003_field(hw, TX_IQ_CTRL, 18, 7, 0x20);

	bool tx_iq = true;
	// Before the 9485 the transmit I/Q measurement is a separate run. If it times out, only its
	// corrections are skipped; the main calibration still goes ahead.
	if (hw->macversion < AR_SREV_9485) {
		if (ar9003_read(hw, PHY_PAPRD) & 1)
			ar9003_rmw(hw, PHY_PAPRD, 0, 1);
		ar9003_rmw(hw, TX_IQ_START, 1, 0);
		tx_iq = ar5416_hw_wait(hw, TX_IQ_START, 1, 0, CAL_WAIT_US);
		ar9003_write(hw, PHY_ACTIVE, 0);
		udelay(5);
		ar9003_write(hw, PHY_ACTIVE, 1);
	}

	ar9003_rmw(hw, PHY_CAL_CTRL, 1, 0);
	if (!ar5416_hw_wait(hw, PHY_CAL_CTRL, 1, 0, CAL_WAIT_US))
		return false;
	if (tx_iq)
		ar9003_tx_iq_cal(hw);

	// The calibration ran on masks chosen above, so the configured ones are put back here.
	ar9003_set_chain_masks(hw, hw->common.rx_chainmask, hw->common.tx_chainmask);
	ar5416_start_nf_cal(hw, true);

	hw->supp_cals = KIND_IQ;
	ar5416_cal_entry* e = &hw->cal_list_entries[0];
	e->state = AR5416_CAL_WAITING;
	e->next = e;
	hw->cal_list = hw->cal_list_last = hw->cal_list_curr = e;
	if (e->data)
		ar5416_cal_reset(hw, e);
	// Clearing the record makes the periodic calibration measure again after each successful
	// initial one.
	if (hw->caldata)
		hw->caldata->cal_valid = 0;
	return true;
}

// ---- transmit I/Q ----------------------------------------------------------------------------

int32_t s12(uint32_t v) {
	// Twelve-bit two's complement, except that 0x800 stays +2048: 0xfff gives -1 and 0x801 gives
	// -2047.
	v &= 0xfff;
	return v > 0x800 ? int32_t(v) - 0x1000 : int32_t(v);
}
int32_t s7(int32_t v) { return (v & 0x40) ? (v & 0x7f) - 0x80 : (v & 0x7f); }
int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// The magnitude estimate of (d, e) the chip's maths uses in place of a square root.
int32_t magnitude(int32_t d, int32_t e) {
	// The result is about eight times the true length: (3000, 4000) gives 6000 + 31000 + 3000 =
	// 40000. That is why solve scales by 262144, or 8 * 32768, to get fractions of 32768.
	int32_t x = iabs(8 * d), y = iabs(8 * e);
	int32_t h = max(x, y), l = min(x, y);
	return l / 4 + (h - h / 32) + l / 8;
}

// One measurement's twelve fields into the chain's correction (low and high halves).
bool solve(const int32_t u[12], int32_t* low, int32_t* high) {
	// These four fields are the divisors of the ratios below.
	if (!u[1] || !u[4] || !u[7] || !u[10])
		return false;
	int32_t p0 = u[0] * 32768 / u[1], q0 = u[2] * 32768 / u[1];
	int32_t p1 = u[6] * 32768 / u[7], q1 = u[8] * 32768 / u[7];
	int32_t d0 = p0 - u[3] * 32768 / u[4], e0 = u[5] * 32768 / u[4] - q0;
	int32_t d1 = p1 - u[9] * 32768 / u[10], e1 = u[11] * 32768 / u[10] - q1;
	int32_t g0 = magnitude(d0, e0), g1 = magnitude(d1, e1);
	if (!g0 || !g1)
		return false;
	int32_t c0 = int32_t(int64_t(d0) * 262144 / g0), s0 = int32_t(int64_t(e0) * 262144 / g0);
	int32_t s = s0 - int32_t(int64_t(e1) * 262144 / g1), t = c0 - int32_t(int64_t(d1) * 262144 / g1);
	int32_t r = int32_t((int64_t(s) * s + int64_t(t) * t) >> 15);
	if (!r)
		return false;
	int32_t m = int32_t((int64_t(p0 - p1) * s + int64_t(t) * (q0 - q1)) / r);
	int32_t p = int32_t((int64_t(p1 - p0) * t + int64_t(s) * (q0 - q1)) / r);
	// Would make the divisor 0x8000 - m zero.
	if (m == 0x8000)
		return false;
	int32_t cq = clamp63(-p / 128);
	int32_t ci = clamp63((int64_t(m) * 32768 / (0x8000 - m)) / 256);
	// Packing lets a negative low half borrow from the high one: cq = -1 and ci = 5 make 639,
	// which splits into low -1 and high 4.
	int32_t v = cq + 128 * ci;
	*low = s7(v & 0x7f);
	*high = s7(v >> 7);
	return true;
}

uint32_t tx_status_reg(unsigned i) { return i == 0 ? TX_IQ_STATUS0 : 0xb68c + 0x1000 * (i - 1); }
uint32_t tx_meas_base(unsigned i) { return 0x9b00 + 0x1000 * i; }
uint32_t tx_corr_base(ar5416_hw* hw, unsigned i) {
	if (i == 0)
		return hw->macversion == AR_SREV_9485 ? 0xa5d0 : 0xa650;
	return 0xa650 + 0x1000 * i;
}

} // namespace

void ar9003_outlier_fix(int32_t* a, unsigned n, int32_t threshold) {
	// Also keeps n - 1 from being a zero divisor.
	if (n < 2)
		return;
	int32_t s = 0, largest = -64, smallest = 63;
	unsigned li = 0, si = 0;
	for (unsigned i = 0; i < n; i++) {
		s += a[i];
		if (a[i] > largest) {
			largest = a[i], li = i;
		} else if (a[i] < smallest) {
			smallest = a[i], si = i;
		}
	}
	for (unsigned i = 0; i < n; i++)
		if (iabs(a[i]) < iabs(largest) || iabs(a[i]) < iabs(smallest))
			s += a[i];
	int32_t avg = s / int32_t(n - 1);
	// Only an outlier is replaced; a spread within the threshold leaves every value.
	if (iabs(largest - smallest) <= threshold)
		return;
	// The extreme farther from avg is replaced; on a tie it is the smallest.
	unsigned idx = iabs(largest - avg) <= iabs(smallest - avg) ? si : li;
	a[idx] = avg;
}

void ar9003_tx_iq_cal(ar5416_hw* hw) {
	unsigned c = chains_in(hw->common.tx_chainmask);
	if (hw->macversion == AR_SREV_9485)
		c = min(c, 1u);
	unsigned n = min(MAX_MEAS, unsigned(ar9003_bits(ar9003_read(hw, TX_IQ_STATUS0), 1, 5)));
	int32_t low[CHAINS][MAX_MEAS], high[CHAINS][MAX_MEAS];
	// Every measurement is solved before any correction is written, so a failure on any chain
	// leaves the correction registers and enable bits alone.
	for (unsigned i = 0; i < c; i++)
		for (unsigned m = 0; m < n; m++) {
			if (ar9003_read(hw, tx_status_reg(i)) & 1)
				return;
			int32_t u[12];
			for (unsigned k = 0; k < 3; k++) {
				uint32_t reg = tx_meas_base(i) + 4 * (3 * m + k);
				// Bit 3 selects which part of the 48-bit entry the same address returns: 32 bits
				// when clear, 16 more when set.
				ar9003_rmw(hw, PHY_CHAN_INFO_TAB, 0, 1u << 3);
				uint32_t a = ar9003_read(hw, reg);
				ar9003_rmw(hw, PHY_CHAN_INFO_TAB, 1u << 3, 0);
				uint32_t b = ar9003_read(hw, reg) & 0xffff;
				// With a = 0x12345678 and b = 0x9abc the raw fields are 0x678, 0x345, 0xc12 and
				// 0x9ab.
				u[4 * k + 0] = s12(a);
				u[4 * k + 1] = s12(a >> 12);
				u[4 * k + 2] = s12((b & 0xf) << 8 | a >> 24);
				u[4 * k + 3] = s12(b >> 4);
			}
			if (!solve(u, &low[i][m], &high[i][m]))
				return;
		}
	for (unsigned i = 0; i < c; i++) {
		if (n > 1) {
			ar9003_outlier_fix(low[i], n, 11);
			ar9003_outlier_fix(high[i], n, 10);
		}
		for (unsigned m = 0; m < n; m++) {
			uint32_t v = uint32_t(high[i][m] & 0x7f) << 7 | uint32_t(low[i][m] & 0x7f);
			// Two measurements share a register: m = 3 goes to base + 4, bits 14 to 27.
			ar9003_field(hw, tx_corr_base(hw, i) + 4 * (m / 2), m % 2 ? 14 : 0, 14, v);
		}
	}
	// Enabled last, once all the coefficients are in place.
	ar9003_rmw(hw, PHY_TX_IQCAL_CTRL, 1u << 31, 0);
	ar9003_rmw(hw, PHY_IQ_CORR, 1u << 29, 0);
}

void ar9003_cal_attach(ar5416_hw* hw) {
	hw->ops.cal_setup = ar9003_cal_setup;
	hw->ops.init_cal = ar9003_init_cal;
	hw->ops.cal_start = ar9003_cal_start;
	hw->ops.cal_periodic = ar9003_cal_periodic;
}

} // namespace tarn
