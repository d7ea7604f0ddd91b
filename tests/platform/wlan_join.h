#pragma once
// A station's wait to join the scripted access point: the chip's air side and the stack
// pumped, on the virtual clock, until the 802.11 layer is associated and the link is up.
// Host-only; include host headers before this one.
#include <unistd.h>
#include "net/netdevice.h"
#include "net/wlan/net80211.h"
#include "tests/platform/virtual_clock.h"
#include "tests/platform/wlan_ap_runner.h"

namespace tarn::test {

// True once associated, within 15000 rounds; the access point's output is gathered meanwhile.
template <typename Pump> bool wlan_ap_wait_associated(wlan_ap_runner& ap, net80211_device* dev, Pump pump) {
	for (unsigned round = 0; round < 15000; round++) {
		pump();
		virtual_clock_advance(2);
		ap.gather();
		if ((dev->state & NET80211_ASSOCIATED) && netdev_link_ok(dev->netdev))
			return true;
		usleep(500);
	}
	return false;
}

} // namespace tarn::test
