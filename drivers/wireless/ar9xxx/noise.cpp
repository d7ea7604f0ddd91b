// Noise-floor calibration with its per-chain history, the periodic-calibration list
// helpers, and the helpers that map the stack's channel onto the hardware's records.
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/hw.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Keeps a noise-floor estimate for each receive chain and feeds it back to the chip. ar5416_get_nf
// clamps a finished reading, pushes it into the chain's ring of five in hw->caldata and reduces
// the ring to one filtered value; ar5416_load_nf writes that value to the chain registers, and
// ar5416_start_nf_cal begins the next measurement. NF_START in the control register ties them
// together: it is set to begin and reads 0 once the chip is done. Without caldata there is no
// history, and the band's nominal value is loaded instead.
constexpr uint32_t NF_ENABLE = 1u << 15, NF_NO_UPDATE = 1u << 17, NF_START = 1u << 1;
constexpr int16_t NF_SANE_HIGH = -59;
constexpr uint32_t NF_LOADED = 0x19c; // -50 dB doubled, as a 9-bit value

static uint32_t nf_reg(const ar5416_hw* hw) { return hw->macversion >= 0x1c0 ? 0xa2c4 : 0x9860; }

struct nf_limit {
	int16_t max, min, nominal;
};

// The 5 GHz limits for a 5 GHz channel; the 2 GHz ones otherwise, also without a channel.
static nf_limit nf_limits(const ar5416_hw* hw, const ar5416_channel* chan) {
	if (chan && (chan->channel_flags & CHANNEL_5GHZ))
		return {hw->nf_5g_max, hw->nf_5g_min, hw->nf_5g_nominal};
	return {hw->nf_2g_max, hw->nf_2g_min, hw->nf_2g_nominal};
}

void ar5416_nf_control_bit_clear(ar5416_hw* hw) { REG_RMW(hw, 0x9e24, 0, 1); }

void ar5416_cal_reset(ar5416_hw* hw, ar5416_cal_entry* entry) {
	if (hw->ops.cal_start)
		hw->ops.cal_start(hw, entry);
	entry->state = AR5416_CAL_RUNNING;
	memset(hw->cal_samples, 0, sizeof(hw->cal_samples));
	hw->cal_sample_count = 0;
}

// True means there is nothing to redo, false that the current calibration went back to waiting;
// ar5416_cal_timer stores the result straight into cal_done. Only a finished entry of a supported
// kind is put back.
bool ar5416_cal_invalidate(ar5416_hw* hw) {
	ar5416_chan_cal* cal = hw->caldata;
	ar5416_cal_entry* cur = hw->cal_list_curr;
	if (!cal || !(hw->macversion == 0x14 || hw->macversion > 0x3f) || !cur || cur->state != AR5416_CAL_DONE ||
	    !(cur->data->kind & hw->supp_cals))
		return true;
	cal->cal_valid &= ~cur->data->kind;
	cur->state = AR5416_CAL_WAITING;
	return false;
}

void ar5416_start_nf_cal(ar5416_hw* hw, bool update) {
	uint32_t n = nf_reg(hw);
	if (hw->caldata)
		hw->caldata->nf_cal_pending = 1;
	REG_RMW(hw, n, NF_ENABLE, 0);
	if (update)
		REG_RMW(hw, n, 0, NF_NO_UPDATE);
	else
		REG_RMW(hw, n, NF_NO_UPDATE, 0);
	REG_RMW(hw, n, NF_START, 0);
}

void ar5416_load_nf(ar5416_hw* hw, ar5416_channel* chan) {
	uint32_t n = nf_reg(hw);
	uint8_t rx = hw->common.rx_chainmask;
	unsigned mask = rx | rx << 3;
	nf_limit lim = nf_limits(hw, chan);
	for (unsigned i = 0; i < 3; i++) {
		if (!(mask & (1u << i)))
			continue;
		int16_t v = hw->caldata ? hw->caldata->nf[i].filtered : lim.nominal;
		uint32_t r = hw->nf_regs[i];
		// The register holds the value doubled in its low nine bits: -95 becomes -190, stored as
		// 322 (0x142). The higher bits are kept.
		REG_WRITE(hw, r, (REG_READ(hw, r) & ~0x1ffu) | (uint32_t(2 * v) & 0x1ff));
	}
	REG_RMW(hw, n, 0, NF_ENABLE);
	REG_RMW(hw, n, 0, NF_NO_UPDATE);
	REG_RMW(hw, n, NF_START, 0);
	unsigned tries = 0;
	// Waits up to 10000 times 10 us, about 100 ms, for the chip to take the values. After a
	// timeout the -50 below is not written, since it could overwrite values the chip has yet to
	// load.
	for (; tries < 10000; tries++) {
		if (!(REG_READ(hw, n) & NF_START))
			break;
		udelay(10);
	}
	if (tries == 10000)
		return;
	if (hw->reg_ops.begin_batch)
		hw->reg_ops.begin_batch(hw);
	for (unsigned i = 0; i < 3; i++) {
		if (!(mask & (1u << i)))
			continue;
		uint32_t r = hw->nf_regs[i];
		REG_WRITE(hw, r, (REG_READ(hw, r) & ~0x1ffu) | NF_LOADED);
	}
	if (hw->reg_ops.flush_batch)
		hw->reg_ops.flush_batch(hw);
}

// The middle of five readings.
static int16_t nf_median(const int16_t* readings) {
	int16_t s[AR5416_NF_HISTORY];
	memcpy(s, readings, sizeof(s));
	// Insertion sort, largest first, on the copy, because the ring itself must stay in order of
	// arrival.
	for (unsigned i = 1; i < AR5416_NF_HISTORY; i++)
		for (unsigned j = i; j > 0 && s[j - 1] < s[j]; j--) {
			int16_t t = s[j];
			s[j] = s[j - 1];
			s[j - 1] = t;
		}
	return s[AR5416_NF_HISTORY / 2];
}

bool ar5416_get_nf(ar5416_hw* hw, ar5416_channel* chan) {
	int16_t nf[6] = {};
	chan->channel_flags &= ~CHANNEL_INTERFERENCE;
	// While a measurement is still running, the stored noise floor and the history stay as they
	// were.
	if (REG_READ(hw, nf_reg(hw)) & NF_START)
		return false;
	if (hw->ops.read_noise_floor)
		hw->ops.read_noise_floor(hw, nf);
	nf_limit lim = nf_limits(hw, hw->curchan);
	for (int16_t& v : nf) {
		if (v != 0 && v >= NF_SANE_HIGH)
			v = lim.max;
		else if (v < lim.min)
			v = lim.nominal;
	}
	bool five = chan->channel_flags & CHANNEL_5GHZ;
	int8_t threshold = int8_t(hw->eep_ops->get_param(hw, five ? EEP_NFTHRESH_5 : EEP_NFTHRESH_2));
	if (nf[0] > threshold)
		chan->channel_flags |= CHANNEL_INTERFERENCE;
	ar5416_chan_cal* cal = hw->caldata;
	if (!cal) {
		chan->noisefloor = nf[0];
		return false;
	}
	cal->nf_cal_pending = 0;
	uint8_t rx = hw->common.rx_chainmask;
	unsigned mask = rx | rx << 3;
	bool high = false;
	for (unsigned i = 0; i < 3; i++) {
		if (!(mask & (1u << i)))
			continue;
		ar5416_nf_history& h = cal->nf[i];
		h.readings[h.index] = nf[i];
		h.index = uint8_t((h.index + 1) % AR5416_NF_HISTORY);
		// ar5416_init_nf_history sets this to five, so the first five readings are used as they
		// come. The median takes over at the sixth, when no nominal filler is left in the ring.
		if (h.invalid) {
			h.invalid--;
			h.filtered = nf[i];
		} else {
			h.filtered = nf_median(h.readings);
		}
		if (h.filtered != 0 && h.filtered > lim.max) {
			high = true;
			if (!cal->interference)
				h.filtered = lim.max;
		}
	}
	if (!high)
		cal->interference = 0;
	chan->noisefloor = cal->nf[0].filtered;
	return true;
}

void ar5416_init_nf_history(ar5416_hw* hw, ar5416_channel* chan) {
	ar5416_chan_cal* cal = hw->caldata;
	if (!cal)
		return;
	int16_t nominal = nf_limits(hw, chan).nominal;
	cal->channel = chan->channel;
	// The interference mark comes and goes with each reading, so it is left out of the identity
	// that ar5416_hw_reset compares.
	cal->channel_flags = chan->channel_flags & ~CHANNEL_INTERFERENCE;
	for (ar5416_nf_history& h : cal->nf) {
		h.index = 0;
		h.invalid = AR5416_NF_HISTORY;
		h.filtered = nominal;
		for (int16_t& r : h.readings)
			r = nominal;
	}
}

void ar5416_channel_update(ar5416_channel* rec, net80211_channel* chan) {
	rec->chan = chan;
	rec->channel = chan->center_freq;
	// Replaces the flags whole, so an interference mark set by ar5416_get_nf is lost here.
	rec->channel_flags = rec->chanmode = chan->band == NET80211_BAND_5GHZ ? CHANNEL_A : CHANNEL_G;
}

ar5416_channel* ar5416_current_channel(net80211_device* dev, ar5416_hw* hw) {
	if (dev->channel >= NET80211_MAX_CHANNELS)
		return nullptr;
	net80211_channel* chan = &dev->channels[dev->channel];
	// The stack hands back the hw_value the driver gave it; anything else has no record.
	if (chan->hw_value >= AR5416_NUM_CHANNELS)
		return nullptr;
	ar5416_channel* rec = &hw->channels[chan->hw_value];
	ar5416_channel_update(rec, chan);
	return rec;
}

void ar5416_power_update(ar5416_hw* hw, uint16_t current, uint16_t wanted, uint16_t* result) {
	if (current == wanted)
		return;
	// The limit is capped at 63, so the caller gets back what was really set: a wish of 80 yields
	// 63.
	ar5416_hw_tx_power_limit(hw, wanted, false);
	*result = hw->common.regulatory.power_limit;
}

} // namespace tarn
