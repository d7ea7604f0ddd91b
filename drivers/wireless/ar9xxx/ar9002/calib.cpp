// AR9002 calibration: the initial calibration through the noise-floor control register,
// the circular list of ADC gain, ADC DC and I/Q measurements, the analog offset
// calibration with its skip rule, and the temperature compensation of open-loop chips.
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/ar9002/ar9002.h"

namespace tarn {

// Runs the chip's self-calibrations and writes the corrections they yield. Set-up attaches
// measurement descriptors to the entries, the initial calibration links those allowed on the
// channel into a ring, and repeated periodic calls advance it: a measurement is started, polled,
// collected into hw->cal_samples and, after enough samples, turned into corrections by the
// descriptor's post function. Set-up must come first, because entries without a descriptor are
// skipped. Long periodic calls also see to the noise floor, the offset search and the temperature
// steps.
constexpr uint32_t NF_CTL = 0x9860; // register N: bit 0 calibrate, 1 noise floor, 16 initial
constexpr uint32_t N_CAL = 1u << 0, N_NF = 1u << 1, N_INIT = 1u << 16;
constexpr uint32_t TIMING_CTRL4 = 0x9920, CAL_MODE = 0x99f0, ADC_CORR = 0x99b4, ADC_CTL = 0x982c, TPC = 0xa358;
constexpr uint32_t TIMING_DO_CAL = 1u << 16, TIMING_IQ_ENABLE = 1u << 11;
constexpr uint32_t CAL_WAIT_US = 100000;
constexpr uint32_t KIND_ADC_GAIN = 1, KIND_ADC_DC = 2, KIND_IQ = 4;

static void iq_collect(ar5416_hw* hw);
static void adc_collect(ar5416_hw* hw);
static void iq_post(ar5416_hw* hw, uint8_t chains);
static void adc_gain_post(ar5416_hw* hw, uint8_t chains);
static void adc_dc_post(ar5416_hw* hw, uint8_t chains);

// After the kind come the number of collections to sum and the count shift given to the chip. The
// short form sums 64 runs at shift 2; the long form takes a single run at shift 10.
static const ar5416_cal_data iq_64 = {KIND_IQ, 64, 2, iq_collect, iq_post};
static const ar5416_cal_data iq_1 = {KIND_IQ, 1, 10, iq_collect, iq_post};
static const ar5416_cal_data adc_gain_64 = {KIND_ADC_GAIN, 64, 2, adc_collect, adc_gain_post};
static const ar5416_cal_data adc_gain_1 = {KIND_ADC_GAIN, 1, 10, adc_collect, adc_gain_post};
static const ar5416_cal_data adc_dc_64 = {KIND_ADC_DC, 64, 2, adc_collect, adc_dc_post};
static const ar5416_cal_data adc_dc_1 = {KIND_ADC_DC, 1, 10, adc_collect, adc_dc_post};

enum : unsigned { ENTRY_IQ = 0, ENTRY_ADC_GAIN = 1, ENTRY_ADC_DC = 2 };

// Sums A-D of chain i: registers 0x9C10-0x9C1C of that chain.
static uint32_t& sum(ar5416_hw* hw, unsigned which, unsigned chain) { return hw->cal_samples[3 * which + chain]; }

static void iq_collect(ar5416_hw* hw) {
	for (unsigned i = 0; i < 3; i++)
		for (unsigned k = 0; k < 3; k++)
			sum(hw, k, i) += REG_READ(hw, 0x9c10 + 4 * k + 0x1000 * i);
}

static void adc_collect(ar5416_hw* hw) {
	for (unsigned i = 0; i < 3; i++)
		for (unsigned k = 0; k < 4; k++)
			sum(hw, k, i) += REG_READ(hw, 0x9c10 + 4 * k + 0x1000 * i);
}

static void iq_post(ar5416_hw* hw, uint8_t chains) {
	for (unsigned i = 0; i < chains && i < 3; i++) {
		uint32_t pwr_i = sum(hw, 0, i), pwr_q = sum(hw, 1, i), corr = sum(hw, 2, i);
		bool negative = false;
		// The correlation is a signed sum held in an unsigned word, so a value above 0x80000000 is
		// negated and its sign kept aside.
		if (corr > 0x80000000) {
			corr = 0u - corr;
			negative = true;
		}
		uint32_t di = (pwr_i / 2 + pwr_q / 2) / 128, dq = pwr_q / 64;
		// A zero divisor skips the chain, which keeps its former correction.
		if (!di || !dq)
			continue;
		// A correlation that is not negative is stored as 64 minus the ratio, in six-bit two's
		// complement. Sums of 660000, 640000 and 50780 give di 5078 and dq 10000, so ci is 64 - 10
		// = 54, cq is 66 - 64 = 2 and the register field is 0x6c2.
		uint32_t ci = (corr / di) & 0x3f;
		if (!negative)
			ci = 64 - ci;
		int32_t cq = int32_t(pwr_i / dq) - 64;
		if (cq > 15)
			cq = 15;
		if (cq < -16)
			cq = -16;
		REG_RMW(hw, TIMING_CTRL4 + 0x1000 * i, (ci & 0x3f) << 5 | (uint32_t(cq) & 0x1f), 0x7ff);
	}
	REG_SET_BIT(hw, TIMING_CTRL4, TIMING_IQ_ENABLE);
}

static void adc_gain_post(ar5416_hw* hw, uint8_t chains) {
	for (unsigned i = 0; i < chains && i < 3; i++) {
		uint32_t a = sum(hw, 0, i), b = sum(hw, 1, i), c = sum(hw, 2, i), d = sum(hw, 3, i);
		if (!a || !d)
			continue;
		// Equal sums give 32, so that value means no mismatch; b = 1050 against a = 1000 gives 33.
		uint32_t ig = (b * 32) / a, qg = (c * 32) / d;
		REG_RMW(hw, ADC_CORR + 0x1000 * i, (ig & 0x3f) << 6 | (qg & 0x3f), 0xfff);
	}
	REG_SET_BIT(hw, ADC_CORR, 1u << 30);
}

static void adc_dc_post(ar5416_hw* hw, uint8_t chains) {
	const ar5416_cal_data* k = hw->cal_list_curr ? hw->cal_list_curr->data : &adc_dc_1;
	// cal_list_curr must still name this measurement, as it supplies the total: 64 << 7 = 8192 in
	// the short form, 1 << 15 = 32768 in the long. Advancing the ring before calling post could
	// pick the wrong divisor.
	uint32_t total = k->samples << (k->count_shift + 5);
	for (unsigned i = 0; i < chains && i < 3; i++) {
		uint32_t a = sum(hw, 0, i), b = sum(hw, 1, i), c = sum(hw, 2, i), d = sum(hw, 3, i);
		uint32_t io = (2 * (b - a)) / total, qo = (2 * (c - d)) / total;
		REG_RMW(hw, ADC_CORR + 0x1000 * i, (io & 0x1ff) << 21 | (qo & 0x1ff) << 12, 0x3ffff000);
	}
	REG_SET_BIT(hw, ADC_CORR, 1u << 31);
}

// ---- set-up and start -------------------------------------------------------------------------

void ar9002_cal_setup(ar5416_hw* hw) {
	unsigned mv = hw->macversion;
	ar5416_cal_entry* e = hw->cal_list_entries;
	if (mv == AR_SREV_9100) {
		e[ENTRY_IQ].data = &iq_64;
		hw->supp_cals = KIND_IQ;
		return;
	}
	// Apart from the AR9100 handled above, chips below 0x40 get no descriptors and ar9002_init_cal
	// builds no ring for them.
	if (mv < 0x40)
		return;
	bool single = mv > 0x7f;
	e[ENTRY_IQ].data = single ? &iq_1 : &iq_64;
	e[ENTRY_ADC_GAIN].data = single ? &adc_gain_1 : &adc_gain_64;
	e[ENTRY_ADC_DC].data = single ? &adc_dc_1 : &adc_dc_64;
	hw->supp_cals = mv == AR_SREV_9287 ? KIND_ADC_DC | KIND_IQ : KIND_ADC_GAIN | KIND_ADC_DC | KIND_IQ;
}

void ar9002_cal_start(ar5416_hw* hw, ar5416_cal_entry* entry) {
	static const uint32_t codes[5] = {0, 1, 2, 0, 0}; // by kind bit: ADC gain 1, ADC DC 2, I/Q 0
	uint32_t kind = entry->data->kind;
	REG_RMW_FIELD(hw, TIMING_CTRL4, 0xf000, entry->data->count_shift);
	REG_WRITE(hw, CAL_MODE, kind < 5 ? codes[kind] : 0);
	// The start bit goes last, once count and mode are in place. ar9002_cal_periodic takes its
	// clearing as the end of the run.
	REG_SET_BIT(hw, TIMING_CTRL4, TIMING_DO_CAL);
}

bool ar9002_cal_kind_allowed(uint32_t supported, const ar5416_channel* chan, uint32_t kind) {
	// Mode B allows no measurement. Elsewhere a supported I/Q kind is accepted, while the ADC
	// kinds are refused on 2 GHz channels in modes 0x10080 and 0x10100. A kind with several
	// supported bits is refused too.
	uint32_t k = kind & supported;
	if (!k || chan->chanmode == CHANNEL_B)
		return false;
	if (k == KIND_IQ)
		return true;
	if (k != KIND_ADC_GAIN && k != KIND_ADC_DC)
		return false;
	if (!(chan->channel_flags & CHANNEL_2GHZ))
		return true;
	return chan->chanmode != 0x10080 && chan->chanmode != 0x10100;
}

// ---- initial calibration ---------------------------------------------------------------------

static bool run_cal(ar5416_hw* hw) {
	REG_SET_BIT(hw, NF_CTL, N_CAL);
	return ar5416_hw_wait(hw, NF_CTL, N_CAL, 0, CAL_WAIT_US);
}

bool ar9002_init_cal_pass(ar5416_hw* hw, uint32_t chanmode) {
	REG_SET_BIT(hw, TPC, 1u << 1);
	// These two modes get an extra run first, with N_INIT clear; the run shared by the other modes
	// follows with it set.
	if (chanmode == 0x10080 || chanmode == 0x10100) {
		REG_SET_BIT(hw, TPC, 1u << 0);
		REG_SET_BIT(hw, 0x9804, 1u << 2);
		REG_CLR_BIT(hw, NF_CTL, N_INIT);
		REG_CLR_BIT(hw, 0xa258, 1u << 22);
		if (!run_cal(hw))
			return false;
		REG_CLR_BIT(hw, 0x9804, 1u << 2);
		REG_CLR_BIT(hw, TPC, 1u << 0);
		REG_CLR_BIT(hw, TPC, 1u << 1);
	}
	REG_CLR_BIT(hw, ADC_CTL, 1u << 15);
	REG_SET_BIT(hw, NF_CTL, N_INIT);
	REG_SET_BIT(hw, 0xa258, 1u << 22);
	if (!run_cal(hw))
		return false;
	REG_SET_BIT(hw, ADC_CTL, 1u << 15);
	REG_CLR_BIT(hw, TPC, 1u << 1);
	REG_CLR_BIT(hw, NF_CTL, N_INIT);
	return true;
}

// AR9285: a gain table with more than one zero field needs the pass redone at another
// synthesiser setting.
static bool ar9285_gain_check(ar5416_hw* hw, ar5416_channel* chan) {
	// Counts the distinct four-bit indices among at most 64 gain entries, then examines that many
	// table words, two fields in each. Indices 3, 3 and 7 give two words and four fields.
	unsigned n = REG_READ_FIELD(hw, 0xa274, 0x7e000) + 1;
	uint32_t seen = 0;
	unsigned d = 0;
	for (unsigned j = 0; j < n && j < 64; j++) {
		unsigned v = REG_READ_FIELD(hw, 0xa300 + 4 * j, 0x1e);
		if (!(seen & (1u << v))) {
			seen |= 1u << v;
			d++;
		}
	}
	unsigned zeros = 0;
	for (unsigned j = 0; j < d; j++) {
		uint32_t v = REG_READ(hw, 0xa35c + 4 * j);
		zeros += ((v >> 16) & 0x7ff) == 0;
		zeros += ((v >> 6) & 0x3ff) == 0;
	}
	if (zeros <= 1)
		return true;
	// The changed setting serves the repeated pass alone and is put back whether or not that pass
	// succeeds.
	uint32_t saved = REG_READ(hw, 0x7830);
	REG_WRITE(hw, 0x7830, (saved & ~0x700u) | ((REG_READ(hw, 0x7868) & 7) == 1 ? 5u : 4u) << 8);
	bool ok = ar9002_init_cal_pass(hw, chan->chanmode);
	REG_WRITE(hw, 0x7830, saved);
	return ok;
}

static void offset_cal(ar5416_hw* hw, bool reset) {
	// The AR9271 must be tested first, since its version also exceeds 0xbf.
	if (hw->macversion == AR_SREV_9271)
		ar9002_offset_cal_v140(hw, reset);
	else if (hw->macversion > 0xbf)
		ar9002_offset_cal_v0c0(hw, reset);
}

bool ar9002_init_cal(ar5416_hw* hw, ar5416_channel* chan) {
	unsigned mv = hw->macversion;
	if (mv == AR_SREV_9271) {
		if (!ar9002_init_cal_pass(hw, chan->chanmode))
			return false;
	} else if (mv == AR_SREV_9285) {
		if (!ar9002_init_cal_pass(hw, chan->chanmode) || !ar9285_gain_check(hw, chan))
			return false;
	} else {
		if (mv > 0x7f) {
			if (mv <= 0x17f)
				REG_CLR_BIT(hw, ADC_CTL, 1u << 15);
			REG_SET_BIT(hw, NF_CTL, N_INIT);
		}
		if (!run_cal(hw))
			return false;
		if (mv > 0x7f) {
			if (mv <= 0x17f)
				REG_SET_BIT(hw, ADC_CTL, 1u << 15);
			REG_CLR_BIT(hw, NF_CTL, N_INIT);
		}
	}
	offset_cal(hw, true);
	ar5416_start_nf_cal(hw, true);
	hw->cal_list_curr = hw->cal_list = hw->cal_list_last = nullptr;
	if (mv == AR_SREV_9100 || mv > 0x3f) {
		hw->supp_cals = mv == AR_SREV_9100 ? KIND_IQ : mv == AR_SREV_9287 ? KIND_ADC_DC | KIND_IQ : 7;
		static const unsigned order[3] = {ENTRY_ADC_GAIN, ENTRY_ADC_DC, ENTRY_IQ};
		for (unsigned idx : order) {
			ar5416_cal_entry* e = &hw->cal_list_entries[idx];
			if (!e->data || !ar9002_cal_kind_allowed(hw->supp_cals, chan, e->data->kind))
				continue;
			e->state = AR5416_CAL_WAITING;
			if (!hw->cal_list) {
				hw->cal_list = hw->cal_list_last = e;
			} else {
				hw->cal_list_last->next = e;
				hw->cal_list_last = e;
			}
			// Pointing the newest entry at the head after each append keeps the list circular; a
			// lone entry points to itself.
			e->next = hw->cal_list;
		}
		hw->cal_list_curr = hw->cal_list;
		if (hw->cal_list_curr)
			ar5416_cal_reset(hw, hw->cal_list_curr);
	}
	if (hw->caldata)
		hw->caldata->cal_valid = 0;
	return true;
}

// ---- offset calibration -----------------------------------------------------------------------

void ar9002_offset_cal_skip(ar5416_hw* hw, uint32_t result, bool reset) {
	if (reset || result != hw->pacal_result) {
		hw->pacal_skip = 1;
		hw->pacal_countdown = 0;
		hw->pacal_result = result;
		return;
	}
	// Repeated equal results skip 2, then 4, then 8 long calibrations; 8 is the ceiling because
	// doubling stops above 7. A different result or a reset makes the next long calibration
	// measure.
	if (hw->pacal_skip <= 7)
		hw->pacal_skip = uint8_t(hw->pacal_skip * 2);
	hw->pacal_countdown = hw->pacal_skip;
}

static void offset_prepare(ar5416_hw* hw) {
	// Callers save the registers changed here beforehand, except 0x7834 and 0x9808, whose bits
	// they put back individually.
	REG_CLR_BIT(hw, 0x7834, 1);
	REG_SET_BIT(hw, 0x9808, 1u << 27);
	REG_SET_BIT(hw, 0x786c, 1u << 23);
	REG_SET_BIT(hw, 0x7854, 1u << 5);
	REG_SET_BIT(hw, 0x7854, 1u << 7);
	REG_SET_BIT(hw, 0x7854, 1u << 8);
	REG_CLR_BIT(hw, 0x7824, 1u << 12);
	REG_CLR_BIT(hw, 0x7838, 1u << 1);
	REG_CLR_BIT(hw, 0x7820, 1u << 11);
	REG_CLR_BIT(hw, 0x7820, 1u << 25);
	REG_CLR_BIT(hw, 0x7820, 1u << 24);
	REG_CLR_BIT(hw, 0x7820, 1u << 23);
	REG_SET_BIT(hw, 0x783c, 0x1c000);
	REG_CLR_BIT(hw, 0x7838, 0xe0000000);
}

static uint32_t comparator(ar5416_hw* hw) { return REG_READ(hw, 0x7840) & 1; }

void ar9002_offset_cal_v140(ar5416_hw* hw, bool reset) {
	static const uint32_t regs[8] = {0x786c, 0x7854, 0x7820, 0x7824, 0x7868, 0x783c, 0x7838, 0x7828};
	uint32_t saved[8];
	for (unsigned i = 0; i < 8; i++)
		saved[i] = REG_READ(hw, regs[i]);
	offset_prepare(hw);
	REG_SET_BIT(hw, 0x7828, 0xfff);
	REG_WRITE(hw, 0x7868, 0xca0358a0);
	udelay(30);
	REG_CLR_BIT(hw, 0x7834, 0x7f00000);
	uint32_t word = REG_READ(hw, 0x7834);
	// Successive approximation from the high bit down: a bit is set, given 1 µs to settle, and
	// kept if the comparator reads 1. Bits 26 and 23 alone give a result of 64 + 8 = 72. Bit 20
	// stays clear, so the result is even.
	for (int bit = 26; bit >= 21; bit--) {
		REG_SET_BIT(hw, 0x7834, 1u << bit);
		udelay(1);
		word = (REG_READ(hw, 0x7834) & ~(1u << bit)) | comparator(hw) << bit;
		REG_WRITE(hw, 0x7834, word);
	}
	uint32_t result = (word >> 20) & 0x7f;
	ar9002_offset_cal_skip(hw, result, reset);
	if (hw->reg_ops.begin_batch)
		hw->reg_ops.begin_batch(hw);
	REG_SET_BIT(hw, 0x7834, 1);
	REG_CLR_BIT(hw, 0x9808, 1u << 27);
	for (unsigned i = 0; i < 8; i++)
		REG_WRITE(hw, regs[i], saved[i]);
	if (hw->reg_ops.flush_batch)
		hw->reg_ops.flush_batch(hw);
}

void ar9002_offset_cal_v0c0(ar5416_hw* hw, bool reset) {
	if (hw->eep_ops && hw->eep_ops->get_param(hw, EEP_TXGAIN_TYPE) == 1)
		return;
	// 0x7834 and 0x7828 are left out of this list because they carry the result away from the
	// search; restoring them whole would undo it.
	static const uint32_t regs[7] = {0x786c, 0x7854, 0x7820, 0x7824, 0x7868, 0x783c, 0x7838};
	uint32_t saved[7];
	for (unsigned i = 0; i < 7; i++)
		saved[i] = REG_READ(hw, regs[i]);
	offset_prepare(hw);
	uint32_t kept = REG_READ(hw, 0x7834);
	REG_SET_BIT(hw, 0x7834, 0x7800);
	REG_WRITE(hw, 0x7868, 0xca0358a0);
	udelay(30);
	REG_CLR_BIT(hw, 0x7834, 0x3f00000);
	REG_CLR_BIT(hw, 0x7828, 1u << 25);
	for (int bit = 25; bit >= 20; bit--) {
		REG_SET_BIT(hw, 0x7834, 1u << bit);
		udelay(1);
		uint32_t w = REG_READ(hw, 0x7834);
		REG_WRITE(hw, 0x7834, (w & ~(1u << bit)) | comparator(hw) << bit);
	}
	REG_SET_BIT(hw, 0x7828, 1u << 25);
	udelay(1);
	REG_RMW(hw, 0x7828, comparator(hw) << 25, 1u << 25);
	// The seven-bit result spans two registers: 21 in the field and 1 in bit 25 make 43, which is
	// split into 21 and 1 again below.
	uint32_t result = ((REG_READ(hw, 0x7834) >> 20) & 0x3f) * 2 + ((REG_READ(hw, 0x7828) >> 25) & 1);
	ar9002_offset_cal_skip(hw, result, reset);
	REG_RMW_FIELD(hw, 0x7834, 0x3f00000, result / 2);
	REG_RMW_FIELD(hw, 0x7828, 1u << 25, result & 1);
	REG_SET_BIT(hw, 0x7834, 1);
	REG_CLR_BIT(hw, 0x9808, 1u << 27);
	for (unsigned i = 0; i < 7; i++)
		REG_WRITE(hw, regs[i], saved[i]);
	// Bits 11 to 14 were forced on for the search; this returns them to their former value without
	// touching the result field.
	REG_RMW(hw, 0x7834, kept & 0x7800, 0x7800);
}

// ---- periodic calibration ----------------------------------------------------------------------

static void temp_compensate(ar5416_hw* hw) {
	if (hw->macversion <= 0x7f || !hw->eep_ops || !hw->eep_ops->get_param(hw, EEP_OL_PWRCTRL))
		return;
	int32_t t = int32_t(REG_READ_FIELD(hw, 0xa264, 0x1fe)), r = int32_t(hw->initpdadc);
	if (!t || !r)
		return;
	if (hw->macversion == AR_SREV_9287) {
		int32_t s = int32_t(hw->eep_ops->get_param(hw, EEP_TEMPSENSE_SLOPE));
		int32_t step = s ? 4 * (t - r) / s : 0;
		REG_RMW_FIELD(hw, 0xa398, 0xfc00, uint32_t(step) & 0x3f);
		REG_RMW_FIELD(hw, 0xb398, 0xfc00, uint32_t(step) & 0x3f);
		return;
	}
	// Adding about half the divisor rounds a positive difference: 130 against 100 gives 34 / 8 = 4
	// or 35 / 10 = 3. An unchanged step returns early and saves 21 register updates.
	int32_t step = hw->eep_ops->get_param(hw, EEP_DAC_HPWR_5G) ? (t - r + 4) / 8 : (t - r + 5) / 10;
	if (uint32_t(step) == hw->last_temp_step)
		return;
	hw->last_temp_step = uint32_t(step);
	for (unsigned j = 1; j < 22; j++) {
		// The step is taken from the original gains, not from the registers, so steps do not add
		// up over calls. A gain that would go negative is held at 0.
		int32_t g = int32_t(hw->originalgain[j]) - step;
		REG_RMW_FIELD(hw, 0xa300 + 4 * j, 0x7f000, uint32_t(g < 0 ? 0 : g));
	}
}

bool ar9002_cal_periodic(ar5416_hw* hw, ar5416_channel* chan, uint8_t rx_chainmask, bool longcal) {
	ar5416_chan_cal* cal = hw->caldata;
	bool pending = cal && cal->nf_cal_pending;
	bool done = true;
	ar5416_cal_entry* cur = hw->cal_list_curr;
	// The ring does not advance while a noise-floor run is in progress.
	if (cur && !(REG_READ(hw, NF_CTL) & N_NF)) {
		if (cur->state == AR5416_CAL_RUNNING) {
			if (REG_READ(hw, TIMING_CTRL4) & TIMING_DO_CAL) {
				done = false;
			} else {
				cur->data->collect(hw);
				// A short-form measurement passes here 64 times, at most one run per call; false
				// tells the caller that work remains.
				hw->cal_sample_count++;
				if (hw->cal_sample_count < cur->data->samples) {
					ar9002_cal_start(hw, cur);
					done = false;
				} else {
					// The post function takes a chain count, not a mask: mask 7 gives 3.
					cur->data->post(hw, uint8_t(__builtin_popcount(rx_chainmask & 7)));
					// Without a calibration record the result is applied but remembered nowhere.
					if (cal)
						cal->cal_valid |= cur->data->kind;
					cur->state = AR5416_CAL_DONE;
					hw->cal_list_curr = cur->next;
					if (hw->cal_list_curr && hw->cal_list_curr->state == AR5416_CAL_WAITING) {
						ar5416_cal_reset(hw, hw->cal_list_curr);
						done = false;
					}
				}
			}
		} else if (cur->state == AR5416_CAL_WAITING) {
			if (!cal || !(cal->cal_valid & cur->data->kind))
				ar5416_cal_reset(hw, cur);
			done = false;
		}
	}
	if (!pending && !longcal)
		return done;
	// Reached on long calls, and on short ones while a noise-floor result is pending. The result
	// is loaded before a long call starts the next noise-floor run.
	if (ar5416_get_nf(hw, chan))
		ar5416_load_nf(hw, hw->curchan);
	if (!longcal)
		return done;
	ar5416_start_nf_cal(hw, false);
	if (hw->macversion == AR_SREV_9271 || hw->macversion > 0xbf) {
		// The countdown from ar9002_offset_cal_skip is used up here, one long call at a time.
		if (hw->pacal_countdown == 0)
			offset_cal(hw, false);
		else
			hw->pacal_countdown--;
	}
	temp_compensate(hw);
	return done;
}

void ar9002_cal_attach(ar5416_hw* hw) {
	hw->ops.cal_setup = ar9002_cal_setup;
	hw->ops.init_cal = ar9002_init_cal;
	hw->ops.cal_start = ar9002_cal_start;
	hw->ops.cal_periodic = ar9002_cal_periodic;
}

} // namespace tarn
