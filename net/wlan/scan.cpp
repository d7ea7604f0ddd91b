// Scanning: the channel plan, hopping with probe requests or listening, and the merge
// of what was heard into one entry per network name, keeping the strongest.
#include "core/malloc.h"
#include "core/timer.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

static const uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Builds the channel plan that net80211_probe_start and net80211_probe_step hop over, so it has to
// run before them. Active scans are refused as soon as the 5 GHz bit is set, even together with
// 2.4 GHz, and cover channels 1 to 11; listening extends 2.4 GHz to channel 14.
int net80211_prepare_probe(net80211_device* dev, int bands, int active) {
	if (!bands || (active && (bands & NET80211_BAND_BIT_5GHZ)))
		return NET80211_EINVAL_ACTIVE_SCAN;
	dev->nr_channels = 0;
	if (active) {
		net80211_add_channels(dev, 1, 11, 20);
	} else {
		if (bands & NET80211_BAND_BIT_2GHZ)
			net80211_add_channels(dev, 1, 14, 20);
		if (bands & NET80211_BAND_BIT_5GHZ)
			net80211_add_channels(dev, 36, 8, 20);
	}
	net80211_filter_hw_channels(dev);
	// A hardware list that shares no channel with the plan leaves nothing to hop over.
	if (!dev->nr_channels)
		return NET80211_EINVAL_ACTIVE_SCAN;
	dev->channel = 0;
	net80211_config(dev, NET80211_CFG_CHANNEL);
	// While scanning the device has a single rate, the first one the hardware lists for the first
	// channel's band, or 10 if it lists none.
	unsigned band = dev->channels[0].band;
	dev->nr_rates = 1;
	dev->rates[0] = dev->hw->nr_rates[band] ? dev->hw->rates[band][0] : 10;
	dev->basic_rates = 0;
	dev->rate = 0;
	net80211_config(dev, NET80211_CFG_RATE);
	return 0;
}

// Euclid's algorithm: gcd(5, 10) goes through (10, 5) to (5, 0) and returns 5.
static unsigned gcd(unsigned a, unsigned b) {
	while (b) {
		unsigned t = a % b;
		a = b;
		b = t;
	}
	return a;
}

// Sets up a scan for one name, or for any network if the name is empty. The caller owns the
// context and ends it with one of the two finish functions, which also restore the device's
// keep_mgmt.
net80211_probe_ctx* net80211_probe_start(net80211_device* dev, const char* essid, int active) {
	auto* ctx = static_cast<net80211_probe_ctx*>(zalloc(sizeof(net80211_probe_ctx)));
	if (!ctx)
		return nullptr;
	ctx->dev = dev;
	// The scan keeps its own copy of the name, so that a scan for any network leaves
	// the device's name alone.
	strncpy(ctx->essid, essid, NET80211_ESSID_LEN);
	ctx->essid[NET80211_ESSID_LEN] = '\0';
	ctx->beacons = static_cast<list_head*>(malloc(sizeof(list_head)));
	if (!ctx->beacons) {
		free(ctx);
		return nullptr;
	}
	INIT_LIST_HEAD(ctx->beacons);
	if (active) {
		ctx->probe = alloc_iob(128);
		if (!ctx->probe) {
			free(ctx->beacons);
			free(ctx);
			return nullptr;
		}
		// Leaves room in front for the 802.11 header, so the template holds the request body
		// alone.
		iob_reserve(ctx->probe, IEEE80211_HDR_LEN);
		// The marshalling call is given the device and not the scan, so the scan's name stands in
		// for the device's during that call and is put back right after.
		char saved[NET80211_ESSID_LEN + 1];
		memcpy(saved, dev->essid, sizeof(saved));
		memcpy(dev->essid, ctx->essid, sizeof(saved));
		auto* start = static_cast<uint8_t*>(ctx->probe->data);
		uint8_t* end = net80211_marshal_request_info(dev, start);
		memcpy(dev->essid, saved, sizeof(saved));
		iob_put(ctx->probe, static_cast<size_t>(end - start));
	}
	// Received management frames have to be queued for net80211_probe_step to read. The earlier
	// setting is kept for the finish functions.
	ctx->old_keep_mgmt = dev->keep_mgmt;
	dev->keep_mgmt = 1;
	ctx->ticks_start = ctx->ticks_channel = static_cast<uint32_t>(currticks());
	ctx->ticks_beacon = 0;
	ctx->hop_time = active ? NET80211_PROBE_DWELL_ACTIVE : NET80211_PROBE_DWELL_PASSIVE;
	// A step sharing a factor with the channel count would visit only some channels.
	unsigned n = dev->nr_channels ? dev->nr_channels : 1;
	// With 11 channels a step of 5 works. With 10 channels 5 and 4 share a factor, so the step
	// becomes 3 and visits 0, 3, 6, 9, 2, 5, 8, 1, 4, 7. A step of 1 fits any count, which ends
	// the loop.
	int step = 5;
	while (step > 1 && gcd(static_cast<unsigned>(step), n) != 1)
		step--;
	ctx->hop_step = step;
	dev->channel = 0;
	net80211_config(dev, NET80211_CFG_CHANNEL);
	return ctx;
}

static void net80211_probe_consider(net80211_probe_ctx* ctx, io_buffer* iobuf, int signal, uint32_t now) {
	net80211_device* dev = ctx->dev;
	if (iob_len(iobuf) < IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED)
		return;
	auto* frame = static_cast<ieee80211_frame*>(iobuf->data);
	uint16_t subtype = frame->fc & IEEE80211_FC_SUBTYPE;
	if (subtype != IEEE80211_STYPE_BEACON && subtype != IEEE80211_STYPE_PROBE_RESP)
		return;
	auto* ie = static_cast<const uint8_t*>(iobuf->data) + IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED;
	auto* end = static_cast<const uint8_t*>(iobuf->tail);
	const uint8_t* ssid = nullptr;
	for (; net80211_ie_fits(ie, end); ie = net80211_ie_next(ie)) {
		if (ie[0] == IEEE80211_IE_SSID) {
			ssid = ie;
			break;
		}
	}
	// The length byte comes from the air and must fit name, which has one more byte for the
	// terminator.
	if (!ssid || ssid[1] > NET80211_ESSID_LEN)
		return;
	char name[NET80211_ESSID_LEN + 1];
	memcpy(name, ssid + 2, ssid[1]);
	name[ssid[1]] = '\0';
	if (ctx->essid[0] && strcmp(ctx->essid, name) != 0)
		return;
	net80211_wlan* wlan = nullptr;
	list_for_each_entry(w, ctx->beacons, net80211_wlan, list) {
		if (strcmp(w->essid, name) == 0) {
			wlan = w;
			break;
		}
	}
	// Access points sharing a name compete for one entry. An equally strong newcomer replaces the
	// old one and so refreshes its beacon.
	if (wlan && wlan->signal > signal)
		return;
	// The caller frees the received frame, so the entry needs its own copy. Making it before the
	// entry is created or changed leaves the list intact if memory runs out.
	io_buffer* copy = alloc_iob(iob_len(iobuf));
	if (!copy)
		return;
	memcpy(iob_put(copy, iob_len(iobuf)), iobuf->data, iob_len(iobuf));
	if (!wlan) {
		wlan = static_cast<net80211_wlan*>(zalloc(sizeof(net80211_wlan)));
		if (!wlan) {
			free_iob(copy);
			return;
		}
		memcpy(wlan->essid, name, sizeof(name));
		list_add_tail(&wlan->list, ctx->beacons);
	}
	memcpy(wlan->bssid, frame->addr3, 6);
	wlan->signal = signal;
	wlan->channel = dev->channels[dev->channel].channel_nr;
	free_iob(wlan->beacon);
	wlan->beacon = copy;
	sec80211_detect(copy, &wlan->handshaking, &wlan->crypto);
	ctx->ticks_beacon = now;
}

// Runs one round of the scan without waiting for frames. It returns 0 to be called again, 1 when
// there are results and an error otherwise; the context stays allocated in each case.
int net80211_probe_step(net80211_probe_ctx* ctx) {
	net80211_device* dev = ctx->dev;
	uint32_t now = static_cast<uint32_t>(currticks());
	// A scan for any network gathers twice as long, since more than one name is wanted.
	uint32_t mult = ctx->essid[0] ? 1 : 2;
	// Unsigned subtraction keeps the elapsed time right when the 32-bit tick count wraps.
	if (now - ctx->ticks_start >= NET80211_PROBE_TIMEOUT)
		return list_empty(ctx->beacons) ? NET80211_ETIMEDOUT : 1;
	if (ctx->ticks_beacon && now - ctx->ticks_start >= mult * NET80211_PROBE_GATHER)
		return 1;
	if (now - ctx->ticks_channel >= ctx->hop_time && dev->nr_channels) {
		// With 11 channels and a step of 5 the indexes run 0, 5, 10, 4, 9 and so on.
		dev->channel = static_cast<uint8_t>((dev->channel + ctx->hop_step) % dev->nr_channels);
		net80211_config(dev, NET80211_CFG_CHANNEL);
		udelay(dev->hw->channel_change_time);
		ctx->ticks_channel = now;
		if (ctx->probe) {
			// The template is needed again on the next hop, so a copy is sent. If there is no
			// memory for one, this channel is just listened to.
			io_buffer* copy = alloc_iob(iob_len(ctx->probe) + IEEE80211_HDR_LEN);
			if (copy) {
				iob_reserve(copy, IEEE80211_HDR_LEN);
				memcpy(iob_put(copy, iob_len(ctx->probe)), ctx->probe->data, iob_len(ctx->probe));
				int rc = net80211_tx_mgmt(dev, IEEE80211_STYPE_PROBE_REQ, broadcast_addr, copy);
				if (rc != 0)
					return rc;
			}
		}
	}
	int signal;
	while (io_buffer* iobuf = net80211_mgmt_dequeue(dev, &signal)) {
		net80211_probe_consider(ctx, iobuf, signal, now);
		free_iob(iobuf);
	}
	return 0;
}

// Ends the scan and passes the list to the caller, who releases it with net80211_free_wlanlist.
list_head* net80211_probe_finish_all(net80211_probe_ctx* ctx) {
	list_head* list = ctx->beacons;
	ctx->dev->keep_mgmt = ctx->old_keep_mgmt;
	free_iob(ctx->probe);
	free(ctx);
	return list;
}

net80211_wlan* net80211_probe_finish_best(net80211_probe_ctx* ctx) {
	if (!ctx)
		return nullptr;
	net80211_wlan* best = nullptr;
	list_for_each_entry(w, ctx->beacons, net80211_wlan, list) {
		if (!best || w->signal > best->signal)
			best = w;
	}
	// Unlinked first, because the remaining list is freed with everything on it. The caller then
	// owns the entry and releases it with net80211_free_wlan.
	if (best)
		list_del(&best->list);
	net80211_free_wlanlist(net80211_probe_finish_all(ctx));
	return best;
}

void net80211_free_wlan(net80211_wlan* wlan) {
	if (!wlan)
		return;
	free_iob(wlan->beacon);
	free(wlan);
}

void net80211_free_wlanlist(list_head* list) {
	if (!list)
		return;
	while (!list_empty(list)) {
		auto* w = list_first_entry(list, net80211_wlan, list);
		list_del(&w->list);
		net80211_free_wlan(w);
	}
	// The list head was allocated by net80211_probe_start, so it goes too.
	free(list);
}

} // namespace tarn
