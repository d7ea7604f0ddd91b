// Channel lists, rate sets and information elements: keeping what the station uses
// within what the hardware can do and what the access point announces.
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Appends to the list rather than replacing it, and stops quietly once the list is full. A zero or
// negative count adds nothing.
void net80211_add_channels(net80211_device* dev, int first, int count, int maxpower) {
	int nr = first;
	for (int i = 0; i < count && dev->nr_channels < NET80211_MAX_CHANNELS; i++) {
		net80211_channel* chan = &dev->channels[dev->nr_channels++];
		chan->channel_nr = static_cast<uint8_t>(nr);
		// Stays 0 until net80211_filter_hw_channels copies in the driver's own value.
		chan->hw_value = 0;
		chan->maxpower = static_cast<uint8_t>(maxpower);
		if (nr >= 1 && nr <= 14) {
			chan->band = NET80211_BAND_2GHZ;
			// Channels 1 to 13 lie 5 MHz apart, so 6 gives 2407 + 30 = 2437; channel 14 is off
			// that grid and needs its own value.
			chan->center_freq = static_cast<uint16_t>(nr == 14 ? 2484 : 2407 + 5 * nr);
			nr += 1;
		} else {
			chan->band = NET80211_BAND_5GHZ;
			chan->center_freq = static_cast<uint16_t>(5000 + 5 * nr);
			// Numbers in this band step by four: first 36 with count 4 yields 36, 40, 44 and 48,
			// starting at 5000 + 180 = 5180 MHz.
			nr += 4;
		}
	}
}

// Compacts the channel list in place to those the hardware also lists, matched by frequency. A
// hardware description with no channels means no restriction, and the list is left as it is.
void net80211_filter_hw_channels(net80211_device* dev) {
	const net80211_hw_info* hw = dev->hw;
	if (!hw->nr_channels)
		return;
	// Remembered as a frequency because the index may shift when earlier entries are dropped; 0
	// stands for no valid current channel.
	uint16_t old_freq = dev->channel < dev->nr_channels ? dev->channels[dev->channel].center_freq : 0;
	unsigned kept = 0;
	int current = -1;
	for (unsigned i = 0; i < dev->nr_channels; i++) {
		net80211_channel chan = dev->channels[i];
		const net80211_channel* hwc = nullptr;
		for (unsigned j = 0; j < hw->nr_channels && !hwc; j++) {
			if (hw->channels[j].center_freq == chan.center_freq)
				hwc = &hw->channels[j];
		}
		if (!hwc)
			continue;
		chan.hw_value = hwc->hw_value;
		// The lower limit wins, and 0 on either side means no limit given: 20 against a hardware
		// 17 becomes 17, while 20 against 0 stays 20.
		if (hwc->maxpower && (!chan.maxpower || hwc->maxpower < chan.maxpower))
			chan.maxpower = hwc->maxpower;
		if (chan.center_freq == old_freq && current < 0)
			current = static_cast<int>(kept);
		// Safe to write while reading, as kept never runs ahead of i and chan is a copy.
		dev->channels[kept++] = chan;
	}
	dev->nr_channels = static_cast<uint8_t>(kept);
	dev->channel = static_cast<uint8_t>(current < 0 ? 0 : current);
	// Compares frequencies, not indexes, so a channel that merely moved from index 2 to 1 causes
	// no driver call.
	uint16_t new_freq = dev->channel < dev->nr_channels ? dev->channels[dev->channel].center_freq : 0;
	if (new_freq != old_freq)
		net80211_config(dev, NET80211_CFG_CHANNEL);
}

// Takes a channel number, not an index. Returns 0 without touching the radio when that channel is
// already current, and NET80211_ENOENT when the list lacks it. The index is stored before the
// driver is called, so it stays changed even if the driver reports an error.
int net80211_change_channel(net80211_device* dev, int channel_nr) {
	for (unsigned i = 0; i < dev->nr_channels; i++) {
		if (dev->channels[i].channel_nr != channel_nr)
			continue;
		if (i == dev->channel)
			return 0;
		dev->channel = static_cast<uint8_t>(i);
		return net80211_config(dev, NET80211_CFG_CHANNEL);
	}
	return NET80211_ENOENT;
}

// Picks the fastest basic rate that does not exceed the current data rate. With rates 10, 20, 55,
// 110, the first two basic and 55 in use, the result is the index of 20. If none qualifies, index
// 0 is used.
void net80211_set_rtscts_rate(net80211_device* dev) {
	int best = -1;
	if (dev->rate < dev->nr_rates) {
		uint16_t limit = dev->rates[dev->rate];
		for (unsigned i = 0; i < dev->nr_rates; i++) {
			if (!(dev->basic_rates & (1u << i)) || dev->rates[i] > limit)
				continue;
			if (best < 0 || dev->rates[i] > dev->rates[best])
				best = static_cast<int>(i);
		}
	}
	dev->rtscts_rate = static_cast<uint8_t>(best < 0 ? 0 : best);
}

// An index that is out of range or already in use is ignored. The RTS/CTS rate is worked out
// before the driver call, so the driver finds both indexes up to date.
void net80211_set_rate_idx(net80211_device* dev, int index) {
	if (index < 0 || index >= dev->nr_rates || index == dev->rate)
		return;
	dev->rate = static_cast<uint8_t>(index);
	net80211_set_rtscts_rate(dev);
	net80211_config(dev, NET80211_CFG_RATE);
}

// Accepts only networks with the ESS bit set and the IBSS bit clear, that is, infrastructure ones;
// others get NET80211_ENOSYS before anything is changed.
int net80211_process_capab(net80211_device* dev, uint16_t capab) {
	if ((capab & (IEEE80211_CAPAB_ESS | IEEE80211_CAPAB_IBSS)) != IEEE80211_CAPAB_ESS)
		return NET80211_ENOSYS;
	uint32_t old = dev->phy_flags;
	dev->phy_flags &= ~(NET80211_PHY_USE_SHORT_PREAMBLE | NET80211_PHY_USE_SHORT_SLOT);
	if (capab & IEEE80211_CAPAB_SHORT_PMBL)
		dev->phy_flags |= NET80211_PHY_USE_SHORT_PREAMBLE;
	if (capab & IEEE80211_CAPAB_SHORT_SLOT)
		dev->phy_flags |= NET80211_PHY_USE_SHORT_SLOT;
	// Both flags were rebuilt from scratch, so comparing with the old word avoids a driver call
	// when the result is the same.
	if (dev->phy_flags != old)
		net80211_config(dev, NET80211_CFG_PHY_PARAMS);
	return 0;
}

// Keeps only the rates the hardware has in `band`, then sorts them ascending; the
// current rate follows its value through both.
static void net80211_settle_rates(net80211_device* dev, unsigned band, uint16_t old_rate) {
	const net80211_hw_info* hw = dev->hw;
	unsigned kept = 0;
	uint32_t basic = 0;
	int current = -1;
	// Basic-rate bits follow list positions, so they are rebuilt in a separate mask while entries
	// close up: if entry 0 is dropped, bit 1 becomes bit 0. The old mask must stay intact until
	// the loop ends.
	for (unsigned i = 0; i < dev->nr_rates; i++) {
		bool supported = false;
		for (unsigned j = 0; j < hw->nr_rates[band] && !supported; j++)
			supported = hw->rates[band][j] == dev->rates[i];
		if (!supported)
			continue;
		if (dev->basic_rates & (1u << i))
			basic |= 1u << kept;
		dev->rates[kept++] = dev->rates[i];
	}
	dev->nr_rates = static_cast<uint8_t>(kept);
	dev->basic_rates = basic;
	// Insertion sort that moves each rate's basic bit along with its value. The bit of the rate
	// being placed is saved in b first, since shifting its neighbours overwrites it.
	for (unsigned i = 1; i < dev->nr_rates; i++) {
		uint16_t r = dev->rates[i];
		bool b = dev->basic_rates & (1u << i);
		unsigned j = i;
		for (; j > 0 && dev->rates[j - 1] > r; j--) {
			dev->rates[j] = dev->rates[j - 1];
			if (dev->basic_rates & (1u << (j - 1)))
				dev->basic_rates |= 1u << j;
			else
				dev->basic_rates &= ~(1u << j);
		}
		dev->rates[j] = r;
		if (b)
			dev->basic_rates |= 1u << j;
		else
			dev->basic_rates &= ~(1u << j);
	}
	for (unsigned i = 0; i < dev->nr_rates && current < 0; i++) {
		if (dev->rates[i] == old_rate)
			current = static_cast<int>(i);
	}
	// A rate that did not survive falls back to index 0, the slowest after sorting.
	dev->rate = static_cast<uint8_t>(current < 0 ? 0 : current);
}

// Walks the elements and stops at the first one that does not fit before end; what came earlier
// still counts. Channel changes reach the driver during the walk, whereas rate and PHY changes are
// gathered and sent in one call at the end. Returns 0 even when nothing could be read.
int net80211_process_ie(net80211_device* dev, const uint8_t* ie, const uint8_t* end) {
	if (!net80211_ie_fits(ie, end))
		return 0;
	uint32_t old_phy = dev->phy_flags;
	// Saved as a value, since the rate list may be rebuilt below and its indexes would then mean
	// something else.
	uint16_t old_rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
	unsigned band = dev->channel < NET80211_MAX_CHANNELS ? dev->channels[dev->channel].band : 0;
	if (band >= NET80211_NR_BANDS)
		band = 0;
	bool have_rates = false;
	int changed = 0;

	for (; net80211_ie_fits(ie, end); ie = net80211_ie_next(ie)) {
		const uint8_t* body = ie + 2;
		uint8_t len = ie[1];
		switch (ie[0]) {
		case IEEE80211_IE_SSID:
			if (len <= NET80211_ESSID_LEN) {
				memcpy(dev->essid, body, len);
				dev->essid[len] = '\0';
			}
			break;
		case IEEE80211_IE_RATES:
		case IEEE80211_IE_EXT_RATES:
			// Both rate elements feed one list. Whichever comes first clears the old rates, and
			// the second appends.
			if (!have_rates) {
				dev->nr_rates = 0;
				dev->basic_rates = 0;
				have_rates = true;
			}
			for (unsigned i = 0; i < len && dev->nr_rates < NET80211_MAX_RATES; i++) {
				// The top bit marks a basic rate; the rest counts units of 500 kbit/s, stored here
				// in units of 100. So 0x96 is basic with 22 * 5 = 110, or 11 Mbit/s.
				if (body[i] & 0x80)
					dev->basic_rates |= 1u << dev->nr_rates;
				dev->rates[dev->nr_rates++] = static_cast<uint16_t>((body[i] & 0x7f) * 5);
			}
			break;
		case IEEE80211_IE_DS_PARAM:
			if (len >= 1)
				net80211_change_channel(dev, body[0]);
			break;
		case IEEE80211_IE_ERP_INFO:
			if (len >= 1) {
				dev->phy_flags &= ~(NET80211_PHY_USE_PROTECTION | NET80211_PHY_USE_SHORT_PREAMBLE);
				if (body[0] & 0x02)
					dev->phy_flags |= NET80211_PHY_USE_PROTECTION;
				// Bit 2 asks for long preambles, hence the inverted test.
				if (!(body[0] & 0x04))
					dev->phy_flags |= NET80211_PHY_USE_SHORT_PREAMBLE;
			}
			break;
		case IEEE80211_IE_COUNTRY: {
			if (len < 3)
				break;
			// The list is rebuilt; the channel in use stays current by its number.
			int current_nr = dev->channel < dev->nr_channels ? dev->channels[dev->channel].channel_nr : -1;
			dev->nr_channels = 0;
			// The first three bytes are the country string. Division drops a trailing pad byte: a
			// length of 8 gives 5 / 3 = 1 triplet.
			for (unsigned t = 0; t < (len - 3u) / 3u; t++) {
				const uint8_t* triplet = body + 3 + 3 * t;
				// First bytes of 201 and above mark extension triplets, which do not describe a
				// channel range.
				if (triplet[0] <= 200)
					net80211_add_channels(dev, triplet[0], triplet[1], triplet[2]);
			}
			dev->channel = 0;
			for (unsigned i = 0; i < dev->nr_channels; i++) {
				if (dev->channels[i].channel_nr == current_nr) {
					dev->channel = static_cast<uint8_t>(i);
					break;
				}
			}
			net80211_filter_hw_channels(dev);
			break;
		}
		default:
			break;
		}
	}

	if (have_rates) {
		net80211_settle_rates(dev, band, old_rate);
		net80211_set_rtscts_rate(dev);
		uint16_t now_rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
		if (now_rate != old_rate)
			changed |= NET80211_CFG_RATE;
	}
	// Applied after the walk so that hardware limits override whatever the access point announced.
	if (dev->hw->flags & NET80211_HW_NO_SHORT_PREAMBLE)
		dev->phy_flags &= ~NET80211_PHY_USE_SHORT_PREAMBLE;
	if (dev->hw->flags & NET80211_HW_NO_SHORT_SLOT)
		dev->phy_flags &= ~NET80211_PHY_USE_SHORT_SLOT;
	if (dev->phy_flags != old_phy)
		changed |= NET80211_CFG_PHY_PARAMS;
	if (changed)
		net80211_config(dev, changed);
	return 0;
}

// Writes one rate element for the indexes from up to, but not including, to, and returns the
// position after it. It reverses the decoding in net80211_process_ie: a basic 110 becomes 110 / 5
// = 22, plus the top bit, 0x96.
static uint8_t* net80211_put_rates(const net80211_device* dev, uint8_t* p, uint8_t id, unsigned from, unsigned to) {
	*p++ = id;
	*p++ = static_cast<uint8_t>(to - from);
	for (unsigned i = from; i < to; i++) {
		uint8_t byte = static_cast<uint8_t>(dev->rates[i] / 5);
		if (dev->basic_rates & (1u << i))
			byte |= 0x80;
		*p++ = byte;
	}
	return p;
}

// Writes the elements without a bounds check and returns the end. The caller must provide room for
// up to 311 bytes: 34 for the name, 20 for sixteen rates in two elements and 257 for the largest
// security element.
uint8_t* net80211_marshal_request_info(net80211_device* dev, uint8_t* buf) {
	uint8_t* p = buf;
	size_t essid_len = strnlen(dev->essid, NET80211_ESSID_LEN);
	*p++ = IEEE80211_IE_SSID;
	*p++ = static_cast<uint8_t>(essid_len);
	memcpy(p, dev->essid, essid_len);
	p += essid_len;
	// The basic rates element holds at most eight rates; the remainder goes into the extended one
	// further down.
	unsigned first = dev->nr_rates < 8 ? dev->nr_rates : 8;
	p = net80211_put_rates(dev, p, IEEE80211_IE_RATES, 0, first);
	// Element ids are written in ascending order, so an RSN element (48) goes before the extended
	// rates (50), and a vendor one (221) after them.
	if (dev->rsn_ie && dev->rsn_ie[0] == IEEE80211_IE_RSN) {
		memcpy(p, dev->rsn_ie, dev->rsn_ie[1] + 2u);
		p += dev->rsn_ie[1] + 2u;
	}
	if (dev->nr_rates > 8)
		p = net80211_put_rates(dev, p, IEEE80211_IE_EXT_RATES, 8, dev->nr_rates);
	if (dev->rsn_ie && dev->rsn_ie[0] == IEEE80211_IE_VENDOR) {
		memcpy(p, dev->rsn_ie, dev->rsn_ie[1] + 2u);
		p += dev->rsn_ie[1] + 2u;
	}
	return p;
}

} // namespace tarn
