// The AR9xxx driver's face towards the 802.11 stack: the six operations, the resets
// behind them, and the software timers and interrupt service that poll drives.
#include "drivers/wireless/ar9xxx/driver.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Interrupt causes the tasklet handles.
constexpr uint32_t AR5416_TASKLET_INTS = 0x5C040473;
constexpr uint32_t AR5416_RESET_INTS = AR_INT_FATAL | 0x400, AR5416_RX_INTS = AR_INT_RX | AR_INT_RXEOL | AR_INT_RXORN;
constexpr uint64_t AR5416_LONG_CAL_MS = 30000, AR5416_LONG_CAL_PENDING_MS = 1000, AR5416_SHORT_CAL_MS = 1000,
		   AR5416_CAL_RESET_MS = 1200000, AR5416_CAL_MAX_MS = 30000, AR5416_HW_CHECK_FIRST_MS = 500;
constexpr uint32_t AR5416_PLL_BAD = 0x3FFFF, AR5416_PLL_BAD_LIMIT = 3;
constexpr uint32_t AR5416_ANI_ASSOC_RSSI = 0x127;
constexpr uint32_t AR5416_SLOT_SHORT = 9, AR5416_SLOT_LONG = 20;

static ar5416_priv* ar5416_sc(net80211_device* dev) { return net80211_priv<ar5416_priv>(dev); }

static void ar5416_update_txpow(ar5416_priv* sc) {
	ar5416_power_update(sc->hw, sc->curtxpow, sc->txpowlimit, &sc->curtxpow);
}

// ---- helpers shared with the other layers -----------------------------------------------------

void ar5416_bssid_mask_write(ar5416_shared* common) {
	// The first address byte goes into the lowest bits, the same order in which the BSSID and the
	// MAC address are written.
	const uint8_t* m = common->bssidmask;
	REG_WRITE(common->ah, AR_BSSMSKL,
		  uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24);
	REG_WRITE(common->ah, AR_BSSMSKU, uint32_t(m[4]) | uint32_t(m[5]) << 8);
}

constexpr uint32_t AR_MIBC_FMC = 0x2;

void ar5416_cycle_counters(ar5416_shared* common) {
	ar5416_hw* hw = common->ah;
	// The counters are frozen while they are read and zeroed, so all four cover the same span;
	// writing 0 below lets them run again.
	REG_WRITE(hw, AR_MIBC, AR_MIBC_FMC);
	ar5416_cycle_count c = {
		.cycles = REG_READ(hw, AR_CCCNT),
		.rx_busy = REG_READ(hw, AR_RCCNT),
		.rx_frame = REG_READ(hw, AR_RFCNT),
		.tx_frame = REG_READ(hw, AR_TFCNT),
	};
	REG_WRITE(hw, AR_CCCNT, 0);
	REG_WRITE(hw, AR_RFCNT, 0);
	REG_WRITE(hw, AR_RCCNT, 0);
	REG_WRITE(hw, AR_TFCNT, 0);
	REG_WRITE(hw, AR_MIBC, 0);
	// The hardware counters are zeroed on each read, so every reading is added to two totals.
	// Noise-immunity control and the survey can then each clear their own without taking time from
	// the other.
	ar5416_cycle_count* both[] = {&common->cc_ani, &common->cc_survey};
	for (ar5416_cycle_count* cc : both) {
		cc->cycles += c.cycles;
		cc->rx_busy += c.rx_busy;
		cc->rx_frame += c.rx_frame;
		cc->tx_frame += c.tx_frame;
	}
}

int ar5416_listen_ms(ar5416_shared* common) {
	ar5416_cycle_count* cc = &common->cc_ani;
	// Time neither receiving nor sending, in clocks. At a clock rate of 44, 4400000 cycles with
	// 440000 of receive leave 3960000, which divided by 44000 gives 90 ms.
	int64_t clocks = int64_t(cc->cycles) - cc->rx_frame - cc->tx_frame;
	int64_t per_ms = int64_t(common->clockrate) * 1000;
	// The total is cleared even when the clock rate is zero and 0 is returned, so each call starts
	// a new span.
	memset(cc, 0, sizeof(*cc));
	return per_ms ? int(clocks / per_ms) : 0;
}

uint16_t ar5416_band_ctl_code(const ar5416_regulatory* reg, uint32_t band) {
	// No regulatory domain pair is ever installed, so no band has a CTL code of its own.
	(void)reg;
	(void)band;
	return 0xFF;
}

// ---- survey ---------------------------------------------------------------------------------

int ar5416_survey_update(ar5416_priv* sc) {
	// Moves the survey total into the current channel's record and returns the busy share in
	// percent, or -1 when there is no channel, no clock rate or less than a millisecond of data.
	// It must run while curchan is still the channel the counters were gathered on.
	ar5416_hw* hw = sc->hw;
	if (!hw->curchan)
		return -1;
	// The registers are read only with the chip awake; otherwise just what was gathered before is
	// counted.
	if (hw->power_mode == AR5416_PM_AWAKE)
		ar5416_cycle_counters(&hw->common);
	ar5416_survey* rec = &sc->survey[hw->curchan - hw->channels];
	ar5416_cycle_count* cc = &hw->common.cc_survey;
	uint64_t clock = uint64_t(hw->common.clockrate) * 1000;
	if (!clock)
		return -1;
	if (cc->cycles) {
		rec->time += cc->cycles / clock;
		rec->time_busy += cc->rx_busy / clock;
		rec->time_rx += cc->rx_frame / clock;
		rec->time_tx += cc->tx_frame / clock;
		rec->filled |= AR5416_SURVEY_TIMES;
	}
	// Under one millisecond the divisions above added 0, so the total is kept and grows until the
	// next call. At a clock rate of 44 the bound is 44000 cycles.
	if (cc->cycles < clock)
		return -1;
	int ret = int(uint64_t(cc->rx_busy) * 100 / cc->cycles);
	memset(cc, 0, sizeof(*cc));
	if (hw->curchan->noisefloor) {
		rec->noise = int8_t(hw->curchan->noisefloor);
		rec->filled |= AR5416_SURVEY_NOISE;
	}
	return ret;
}

// ---- timers ---------------------------------------------------------------------------------

void ar5416_cal_timer_start(ar5416_shared* common) {
	// Without an association the timer stays unarmed, so a caller must set the flag first. A
	// cal_next of 0 means disarmed throughout.
	if (!(common->priv->flags & AR5416_SC_ASSOCIATED))
		return;
	uint64_t now = ar5416_now_ms();
	common->cal_last_long = common->cal_last_short = common->cal_last_ani = now;
	common->cal_next = now + common->ah->config.ani_poll_interval;
}

void ar5416_cal_timer(ar5416_priv* sc) {
	ar5416_hw* hw = sc->hw;
	ar5416_shared* common = &hw->common;
	uint64_t now = ar5416_now_ms();
	// A noise-floor measurement that has been started but not yet read shortens the long interval
	// from 30 s to 1 s, so its result is fetched soon.
	uint64_t interval =
		(hw->caldata && hw->caldata->nf_cal_pending) ? AR5416_LONG_CAL_PENDING_MS : AR5416_LONG_CAL_MS;
	if (hw->power_mode == AR5416_PM_AWAKE) {
		bool longcal = now - common->cal_last_long >= interval;
		if (longcal)
			common->cal_last_long = now;
		bool shortcal = false;
		// Until calibration is done, a short step is due each second. Once done, it is left alone
		// for 20 minutes and then invalidated; if that returns false, the short steps start again
		// at a later run of the timer.
		if (!common->cal_done) {
			shortcal = now - common->cal_last_short >= AR5416_SHORT_CAL_MS;
			if (shortcal)
				common->cal_last_short = common->cal_last_reset = now;
		} else if (now - common->cal_last_reset >= AR5416_CAL_RESET_MS) {
			common->cal_done = ar5416_cal_invalidate(hw);
			if (common->cal_done)
				common->cal_last_reset = now;
		}
		bool ani = now - common->cal_last_ani >= hw->config.ani_poll_interval;
		if (ani) {
			common->cal_last_ani = now;
			ar5416_ani_monitor(hw, hw->curchan);
			ar5416_survey_update(sc);
		}
		if ((longcal || shortcal) && hw->ops.cal_periodic && hw->curchan)
			common->cal_done = hw->ops.cal_periodic(hw, hw->curchan, common->rx_chainmask, longcal);
	}
	// The shortest wait that applies wins: 30 s by default, the noise-immunity interval when that
	// is enabled, and at most 1 s while calibration is unfinished. The timer is armed again even
	// when the chip sleeps, so it carries on after waking.
	uint64_t p = AR5416_CAL_MAX_MS;
	if (hw->config.enable_ani && hw->config.ani_poll_interval < p)
		p = hw->config.ani_poll_interval;
	if (!common->cal_done && p > AR5416_SHORT_CAL_MS)
		p = AR5416_SHORT_CAL_MS;
	common->cal_next = now + p;
}

void ar5416_pll_check(ar5416_priv* sc) {
	ar5416_hw* hw = sc->hw;
	// Other chips leave before the deadline is set again. ar5416_poll has already zeroed it, so
	// for them the check runs once and stops.
	if (hw->macversion != AR_SREV_9485)
		return;
	// Three bad measurements in a row are needed for a recovery; one good value sets the count
	// back to 0. A measurement that times out is meant to count as bad too.
	if (ar5416_hw_pll_measure(hw) > AR5416_PLL_BAD) {
		if (++sc->pll_bad_count >= AR5416_PLL_BAD_LIMIT) {
			ar5416_recover(sc, true);
			sc->pll_bad_count = 0;
		}
	} else {
		sc->pll_bad_count = 0;
	}
	sc->hw_check_deadline = ar5416_now_ms() + AR5416_PLL_CHECK_MS;
}

// ---- resets ---------------------------------------------------------------------------------

int ar5416_recover(ar5416_priv* sc, bool retry_tx) {
	ar5416_hw* hw = sc->hw;
	// The timer is disarmed and interrupts are masked before the queues are touched, so nothing
	// restarts work halfway through. Sending and receiving must both be stopped before the chip is
	// reset.
	hw->common.cal_next = 0;
	ar5416_hw_irq_off(hw);
	ar5416_tx_drain(sc, retry_tx);
	ar5416_rx_stop(sc);
	ar5416_rx_flush(sc);
	int rc = hw->curchan ? ar5416_hw_reset(hw, hw->curchan, hw->caldata, false) : AR9K_EIO;
	// Reception, power and interrupt masks are set up again whether or not the reset worked; the
	// caller learns of a failure from the result alone.
	ar5416_rx_start(sc);
	ar5416_update_txpow(sc);
	ar5416_hw_irq_masks(hw, hw->imask);
	ar5416_cal_timer_start(&hw->common);
	return rc;
}

int ar5416_channel_switch(ar5416_priv* sc, net80211_device* dev, ar5416_channel* hchan) {
	(void)dev;
	ar5416_hw* hw = sc->hw;
	if (sc->flags & AR5416_SC_INVALID)
		return AR9K_EIO;
	// All three deadlines go to 0 first and are set again only at the end, so after an early error
	// return none of these timers is running.
	hw->common.cal_next = 0;
	sc->tx_complete_deadline = 0;
	sc->hw_check_deadline = 0;
	ar5416_hw_irq_off(hw);
	ar5416_tx_drain(sc, false);
	ar5416_rx_stop(sc);
	// Unlike ar5416_recover, this asks for the fast change and hands over the driver's own
	// calibration record, which the reset wipes if it belongs to another channel.
	int rc = ar5416_hw_reset(hw, hchan, &sc->caldata, true);
	if (rc != 0)
		return rc;
	if (ar5416_rx_start(sc) != 0)
		return AR9K_EIO;
	ar5416_update_txpow(sc);
	ar5416_hw_irq_masks(hw, hw->imask);
	ar5416_tx_watchdog(sc);
	sc->hw_check_deadline = ar5416_now_ms() + AR5416_HW_CHECK_FIRST_MS;
	ar5416_cal_timer_start(&hw->common);
	return 0;
}

void ar5416_radio_off(ar5416_priv* sc, net80211_device* dev) {
	ar5416_hw* hw = sc->hw;
	sc->hw_check_deadline = 0;
	// The pin is driven high before it becomes an input, so the level is set before the driver
	// lets go of it.
	if (hw->led_pin != AR5416_NO_LED) {
		ar5416_gpio_write(hw, hw->led_pin, 1);
		ar5416_gpio_input(hw, hw->led_pin);
	}
	ar5416_hw_irq_off(hw);
	ar5416_tx_drain(sc, false);
	ar5416_rx_stop(sc);
	ar5416_rx_flush(sc);
	// The reset rejects a null channel, so one is looked up when none has been set yet.
	if (!hw->curchan)
		hw->curchan = ar5416_current_channel(dev, hw);
	ar5416_hw_reset(hw, hw->curchan, hw->caldata, false);
	ar5416_hw_warm_reset_pll(hw);
	if (hw->ops.pcie_power_setup)
		hw->ops.pcie_power_setup(hw, 1, 1);
}

// ---- interrupt service -------------------------------------------------------------------

void ar5416_tasklet(ar5416_priv* sc) {
	ar5416_hw* hw = sc->hw;
	uint32_t status = sc->intrstatus;
	// A fatal cause makes the other bits pointless. ar5416_recover writes the interrupt masks
	// itself, so this path returns without the enable at the end.
	if (status & AR5416_RESET_INTS) {
		ar5416_recover(sc, true);
		return;
	}
	if (status & AR5416_RX_INTS)
		ar5416_rx_service(sc, false);
	if (status & AR_INT_TX)
		ar5416_tx_service(sc);
	ar5416_hw_irq_on(hw);
}

// ---- the six operations -----------------------------------------------------------------------

int ar5416_open(net80211_device* dev) {
	ar5416_priv* sc = ar5416_sc(dev);
	ar5416_hw* hw = sc->hw;
	ar5416_channel* hchan = ar5416_current_channel(dev, hw);
	if (!hchan)
		return AR9K_EINVAL;
	// The link is brought to full power before the reset touches the chip's registers;
	// ar5416_close makes the opposite call.
	if (hw->ops.pcie_power_setup)
		hw->ops.pcie_power_setup(hw, 0, 0);
	int rc = ar5416_hw_reset(hw, hchan, hw->caldata, false);
	if (rc != 0)
		return rc;
	ar5416_update_txpow(sc);
	if (ar5416_rx_start(sc) != 0)
		return AR9K_EIO;
	// Cleared only once reset and receive start have worked. Until then ar5416_poll ignores the
	// device and ar5416_close does nothing but zero the deadlines.
	sc->flags &= ~AR5416_SC_INVALID;
	ar5416_hw_irq_masks(hw, AR5416_DEFAULT_INTS);
	ar5416_tx_watchdog(sc);
	if (hw->caps.pcie_lcr_extsync_en && hw->common.bus_ops->sync_enable)
		hw->common.bus_ops->sync_enable(&hw->common);
	return 0;
}

void ar5416_close(net80211_device* dev) {
	ar5416_priv* sc = ar5416_sc(dev);
	ar5416_hw* hw = sc->hw;
	sc->tx_complete_deadline = 0;
	sc->hw_check_deadline = 0;
	if (sc->flags & AR5416_SC_INVALID)
		return;
	hw->imask &= ~AR_INT_GLOBAL;
	ar5416_hw_irq_off(hw);
	ar5416_tx_drain(sc, false);
	ar5416_rx_stop(sc);
	// Stopping comes before the resets, since the warm and cold resets take away the state the
	// drain and the receive stop work with.
	ar5416_hw_warm_reset_pll(hw);
	ar5416_hw_cold_reset_pll(hw);
	if (hw->ops.pcie_power_setup)
		hw->ops.pcie_power_setup(hw, 1, 1);
	ar5416_radio_off(sc, dev);
	sc->flags |= AR5416_SC_INVALID;
}

int ar5416_transmit(net80211_device* dev, io_buffer* iob) {
	ar5416_priv* sc = ar5416_sc(dev);
	if (!sc->tx_data)
		return AR9K_EIO;
	return ar5416_tx_frame(dev, iob, sc->tx_data);
}

void ar5416_poll(net80211_device* dev) {
	ar5416_priv* sc = ar5416_sc(dev);
	ar5416_hw* hw = sc->hw;
	if (sc->flags & AR5416_SC_INVALID)
		return;
	uint64_t now = ar5416_now_ms();
	// Each timer is disarmed before it runs; the routine arms it again when it wants to.
	if (hw->common.cal_next && ar5416_due(now, hw->common.cal_next)) {
		hw->common.cal_next = 0;
		ar5416_cal_timer(sc);
	}
	if (sc->tx_complete_deadline && ar5416_due(now, sc->tx_complete_deadline) && sc->tx_complete_work) {
		sc->tx_complete_deadline = 0;
		sc->tx_complete_work(sc);
	}
	if (sc->hw_check_deadline && ar5416_due(now, sc->hw_check_deadline) && sc->hw_check_work) {
		sc->hw_check_deadline = 0;
		sc->hw_check_work(sc);
	}
	// A recovery above may have failed and left the device closed.
	if ((sc->flags & AR5416_SC_INVALID) || !ar5416_hw_irq_pending(hw))
		return;
	uint32_t status = 0;
	if (!hw->ops.get_isr(hw, &status))
		return;
	// Causes that are not enabled are dropped here, so the tasklet sees only what imask asked for.
	status &= hw->imask;
	if (!status)
		return;
	sc->intrstatus = status;
	if (!(status & (AR_INT_FATAL | AR_INT_RXORN)) && (status & AR_INT_TXURN))
		ar5416_tx_trigger_step(hw, true);
	// Interrupts go off before the tasklet, which turns them on again when it has finished.
	if (status & AR5416_TASKLET_INTS) {
		ar5416_hw_irq_off(hw);
		sc->tasklet(sc);
	}
}

void ar5416_irq(net80211_device* dev, int enable) {
	ar5416_priv* sc = ar5416_sc(dev);
	// The wish is stored first and the masks are then rewritten, with imask itself unchanged.
	sc->hw->intr_enable = enable ? 1 : 0;
	ar5416_hw_irq_masks(sc->hw, sc->hw->imask);
}

int ar5416_config(net80211_device* dev, int changed) {
	ar5416_priv* sc = ar5416_sc(dev);
	ar5416_hw* hw = sc->hw;
	ar5416_shared* common = &hw->common;
	if (changed & (NET80211_CFG_RATE | NET80211_CFG_PHY_PARAMS)) {
		// Stays -1 when no table entry has the wanted bitrate.
		sc->hw_rix = -1;
		uint16_t want = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
		for (unsigned i = 0; i < AR5416_NUM_RATES; i++)
			if (sc->rates[i].bitrate == want) {
				sc->hw_rix = int(i);
				break;
			}
	}
	if (changed & NET80211_CFG_ASSOC) {
		if (net80211_is_associated(dev)) {
			memcpy(common->curbssid, dev->bssid, ETH_ALEN);
			common->curaid = dev->aid;
			ar5416_hw_bssid_write(hw);
			hw->ani_beacon_rssi = AR5416_ANI_ASSOC_RSSI;
			// The flag must be set before the timer is started, because ar5416_cal_timer_start
			// does nothing without it.
			sc->flags |= AR5416_SC_ASSOCIATED;
			ar5416_cal_timer_start(common);
		} else {
			memset(common->curbssid, 0, ETH_ALEN);
			common->curaid = 0;
			ar5416_hw_bssid_write(hw);
			sc->flags &= ~AR5416_SC_ASSOCIATED;
			common->cal_next = 0;
		}
	}
	if (changed & NET80211_CFG_PHY_PARAMS) {
		// The slot time must be stored before ar5416_hw_mac_timing, which derives both the slot
		// register and the 5 GHz acknowledge timeout from it.
		hw->slottime = (dev->phy_flags & NET80211_PHY_USE_SHORT_SLOT) ? AR5416_SLOT_SHORT : AR5416_SLOT_LONG;
		ar5416_hw_mac_timing(hw);
		bool is5g = dev->channel < dev->nr_channels && dev->channels[dev->channel].band == NET80211_BAND_5GHZ;
		sc->flags &= ~(AR5416_SC_PREAMBLE_SHORT | AR5416_SC_PROTECT);
		if (dev->phy_flags & NET80211_PHY_USE_SHORT_PREAMBLE)
			sc->flags |= AR5416_SC_PREAMBLE_SHORT;
		if ((dev->phy_flags & NET80211_PHY_USE_PROTECTION) && !is5g)
			sc->flags |= AR5416_SC_PROTECT;
	}
	if (changed & NET80211_CFG_CHANNEL) {
		if (dev->channel >= dev->nr_channels)
			return AR9K_EINVAL;
		net80211_channel* chan = &dev->channels[dev->channel];
		uint16_t h = chan->hw_value;
		if (h >= AR5416_NUM_CHANNELS)
			return AR9K_EINVAL;
		ar5416_channel* old = hw->curchan;
		ar5416_channel* hchan = &hw->channels[h];
		ar5416_channel_update(hchan, chan);
		// Done before the switch, while curchan is still the old channel, so the time gathered so
		// far is credited there.
		ar5416_survey_update(sc);
		ar5416_survey* rec = &sc->survey[h];
		// A move to another channel starts its record from zero and takes the in-use mark from the
		// old one; staying on the same channel keeps what was gathered.
		if (sc->cur_survey != rec) {
			if (sc->cur_survey)
				sc->cur_survey->filled &= ~AR5416_SURVEY_IN_USE;
			sc->cur_survey = rec;
			memset(rec, 0, sizeof(*rec));
			rec->filled = AR5416_SURVEY_IN_USE;
		} else if (!(rec->filled & AR5416_SURVEY_IN_USE)) {
			memset(rec, 0, sizeof(*rec));
		}
		if (ar5416_channel_switch(sc, dev, hchan) < 0)
			return AR9K_EINVAL;
		// Saved after the switch because the reset may fetch a last reading for the old channel on
		// its way out.
		if (old && old->noisefloor) {
			ar5416_survey* orec = &sc->survey[old - hw->channels];
			orec->noise = int8_t(old->noisefloor);
			orec->filled |= AR5416_SURVEY_NOISE;
		}
		// Power is counted in half-dB steps: a maximum of 20 dBm becomes 40.
		sc->txpowlimit = uint16_t(2 * chan->maxpower);
		ar5416_update_txpow(sc);
	}
	return 0;
}

const net80211_device_operations ar5416_operations = {
	.open = ar5416_open,
	.close = ar5416_close,
	.transmit = ar5416_transmit,
	.poll = ar5416_poll,
	.irq = ar5416_irq,
	.config = ar5416_config,
};

} // namespace tarn
