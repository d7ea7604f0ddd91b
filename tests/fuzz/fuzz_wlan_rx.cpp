// Received 802.11 frames through a station at each stage of its life (scanning,
// authenticating, associating, handshaking, after message 1, keys in place) on each kind
// of network, so that every receive branch meets them: management bodies and their
// elements, the scan's merge and the choice that follows, authentication and association
// replies, fragments and the duplicate filter, frames under each cipher, the link layer's
// pull and the protocols above it. The first byte picks the stage and the network; frames
// follow, each as a flags byte, a 16-bit little-endian length and the frame. Flags: 1 the
// access point seals the frame under its pairwise cipher, 2 under its group cipher, 4 the
// addresses become those of a frame from the access point to the station (a group address
// with 2); the high nibble picks the signal and the rate it is heard at.
#include <stdlib.h>
#include <string.h>
#include "tests/fuzz/fuzz_env.h"
#include "tests/platform/wlan_station.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr unsigned NR_SECS = 4;
const uint16_t RATES[16] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540, 0, 15, 540, 10};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	fuzz_runtime_init_once();
	if (size < 1 || size > 8192)
		return 0;
	auto stage = wlan_stage(data[0] % WLAN_STAGES);
	auto sec = wlan_sec((data[0] / WLAN_STAGES) % NR_SECS);
	wlan_station* st = wlan_station_at(sec, stage);
	size_t at = 1;
	fuzz_record r;
	while (fuzz_next_record(data, size, &at, &r)) {
		wlan_bytes frame(r.data, r.data + r.len);
		uint8_t flags = r.flags;
		bool group = flags & 2;
		if ((flags & 4) && frame.size() >= IEEE80211_HDR_LEN) {
			if (group)
				memset(&frame[4], 0xff, 6);
			else
				memcpy(&frame[4], wlan_station::sta_mac, 6);
			memcpy(&frame[10], wlan_station::bssid, 6);
			memcpy(&frame[16], wlan_station::bssid, 6);
		}
		if (flags & 3) {
			wlan_bytes sealed = st->protect(frame, group);
			if (!sealed.empty())
				frame = sealed;
		}
		st->hear(frame, -88 + 8 * (flags >> 4), RATES[flags >> 4]);
		st->run(4);
	}
	// Time passes: a scan ends and chooses, requests time out, the association goes on.
	st->run(8, 64);
	virtual_clock_advance(NET80211_PROBE_GATHER);
	st->run(8);
	return 0;
}
