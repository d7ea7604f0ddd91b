// Beacons and probe responses through scanning. A station scans for its network, or for
// any network (its "ssid" setting empty), listening or probing; it hears the frames and
// chooses, the network chosen is prepared for association (its capabilities and elements
// taken in, its security found, the station's own element built), and its access point's
// replies take the station on through association to the start of the key handshake. Or
// the scan is one for every network, as "iwlist" runs it, ending with the whole list. The
// first byte picks the scan and the kind of network the station is set up for; frames
// follow, each as a flags byte, a 16-bit little-endian length and the body after the
// header (fixed fields, then elements). Flags: 1 a probe response (else a beacon), bits
// 1-2 which of four access points sends it, the high nibble the signal it is heard with.
#include <stdlib.h>
#include <string.h>
#include "core/settings.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/platform/wlan_station.h"

using namespace tarn;
using namespace tarn::test;

namespace {

enum scan_kind { NAMED, ANY, EVERY, NR_KINDS };
constexpr unsigned NR_SECS = 4;

void hear_all(wlan_station* st, const uint8_t* data, size_t size) {
	uint16_t seq = 0;
	size_t at = 0;
	fuzz_record r;
	while (fuzz_next_record(data, size, &at, &r)) {
		uint8_t flags = r.flags;
		uint8_t bssid[6];
		memcpy(bssid, wlan_station::bssid, 6);
		bssid[5] = uint8_t(1 + ((flags >> 1) & 3));
		bool probe_resp = flags & 1;
		wlan_bytes f = {probe_resp ? uint8_t(IEEE80211_STYPE_PROBE_RESP) : uint8_t(IEEE80211_STYPE_BEACON), 0,
				0, 0};
		if (probe_resp)
			f.insert(f.end(), wlan_station::sta_mac, wlan_station::sta_mac + 6);
		else
			f.insert(f.end(), 6, 0xff);
		f.insert(f.end(), bssid, bssid + 6);
		f.insert(f.end(), bssid, bssid + 6);
		seq = uint16_t(seq + 16);
		f.insert(f.end(), {uint8_t(seq), uint8_t(seq >> 8)});
		f.insert(f.end(), r.data, r.data + r.len);
		st->hear(f, -88 + 8 * (flags >> 4));
	}
}

// A reply of the access point the station chose.
wlan_bytes from_chosen(wlan_station* st, wlan_bytes frame) {
	memcpy(&frame[10], st->dev->bssid, 6);
	memcpy(&frame[16], st->dev->bssid, 6);
	return frame;
}

// As "iwlist" scans: the association process held off, every network listed.
void scan_every(wlan_station* st, bool active, const uint8_t* data, size_t size) {
	net80211_device* dev = st->dev;
	dev->state |= NET80211_NO_ASSOC;
	if (netdev_open(st->netdev) != 0)
		abort();
	int bands = int(dev->hw->bands) & (active ? ~int(NET80211_BAND_BIT_5GHZ) : ~0);
	if (net80211_prepare_probe(dev, bands, active) != 0)
		abort();
	net80211_probe_ctx* ctx = net80211_probe_start(dev, "", active);
	if (!ctx)
		return;
	hear_all(st, data, size);
	int rc = 0;
	for (unsigned i = 0; rc == 0 && i < 200; i++) {
		net_poll();
		rc = net80211_probe_step(ctx);
		virtual_clock_advance(64);
	}
	list_head* list = net80211_probe_finish_all(ctx);
	list_for_each_entry(wlan, list, net80211_wlan, list) {
		if (!sec80211_crypto_name(wlan->crypto) || !sec80211_handshake_name(wlan->handshaking))
			abort();
	}
	net80211_free_wlanlist(list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	fuzz_runtime_init_once();
	if (size < 1 || size > 8192)
		return 0;
	auto kind = scan_kind((data[0] & 3) % NR_KINDS);
	bool active = data[0] & 4;
	auto sec = wlan_sec((data[0] >> 3) % NR_SECS);
	wlan_station* st = wlan_station_for(sec);
	settings* s = netdev_settings(st->netdev);
	if (kind == ANY)
		delete_setting(s, &ssid_setting);
	else
		settings_store(s, &ssid_setting, wlan_station::ssid, strlen(wlan_station::ssid));
	if (active)
		settings_store_number(s, &active_scan_setting, 1);
	else
		delete_setting(s, &active_scan_setting);

	if (kind == EVERY) {
		scan_every(st, active, data + 1, size - 1);
		return 0;
	}
	if (netdev_open(st->netdev) != 0)
		abort();
	st->run();
	hear_all(st, data + 1, size - 1);
	st->run();
	virtual_clock_advance(2 * NET80211_PROBE_GATHER);
	st->run();
	if (st->dev->state & NET80211_PROBED) {
		st->hear(from_chosen(st, st->auth_reply(IEEE80211_AUTH_OPEN_SYSTEM, 2, 0)));
		st->run();
		st->hear(from_chosen(st, st->assoc_reply(0)));
		st->run();
	}
	st->run(8, 64);
	return 0;
}
