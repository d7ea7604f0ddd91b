// Received 802.11 frames through the whole receive path of an associated station with
// a pairwise and a group cipher: management bodies and elements, fragments, protected
// frames. The first byte picks the signal; the rest is the frame.
#include <stdlib.h>
#include <string.h>
#include "core/process.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/platform/sim80211.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static sim80211* sim;
	if (!sim) {
		fuzz_runtime_init();
		const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
		sim = sim80211_alloc(mac);
		if (sim80211_register(sim) != 0 || netdev_open(sim->dev->netdev) != 0)
			abort();
	}
	if (size < 1 || size > 2400)
		return 0;
	net80211_device* dev = sim->dev;
	// An associated station waiting for answers, keys in place.
	const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
	memcpy(dev->bssid, bssid, 6);
	dev->state = NET80211_PROBED | NET80211_AUTHENTICATED | NET80211_ASSOCIATED | NET80211_WAITING;
	dev->keep_mgmt = 1;
	if (!dev->crypto) {
		uint8_t key[32] = {1, 2, 3};
		sec80211_install(&dev->crypto, NET80211_CRYPT_CCMP, key, 16, nullptr);
		sec80211_install(&dev->gcrypto, NET80211_CRYPT_TKIP, key, 32, nullptr);
	}
	sim80211_inject(sim, std::vector<uint8_t>(data + 1, data + size), static_cast<int8_t>(data[0]));
	netdev_poll(dev->netdev);
	int signal;
	while (io_buffer* iobuf = net80211_mgmt_dequeue(dev, &signal))
		free_iob(iobuf);
	for (int i = 0; i < 2; i++)
		scheduler_step();
	sim->sent.clear();
	return 0;
}
