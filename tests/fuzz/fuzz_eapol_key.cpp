// EAPOL-Key frames in every handshake state: the first byte picks the state (waiting,
// started, after message 1, done), the rest is the key descriptor and its key data.
#include <stdlib.h>
#include <string.h>
#include "core/malloc.h"
#include "net/wlan/wpa.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/platform/sim80211.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static sim80211* sim;
	static wpa_common_ctx ctx;
	static uint8_t rsn_ie[24] = {48, 22, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 2};
	const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
	if (!sim) {
		fuzz_runtime_init();
		const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
		sim = sim80211_alloc(mac);
		if (sim80211_register(sim) != 0 || netdev_open(sim->dev->netdev) != 0)
			abort();
	}
	if (size < 1 || size > 1024)
		return 0;
	net80211_device* dev = sim->dev;
	memcpy(dev->bssid, bssid, 6);
	// The chosen network, as the scan leaves it: a beacon with its RSN element.
	auto* wlan = static_cast<net80211_wlan*>(zalloc(sizeof(net80211_wlan)));
	wlan->crypto = NET80211_CRYPT_CCMP;
	wlan->handshaking = NET80211_SECPROT_PSK;
	wlan->beacon = alloc_iob(36 + sizeof(rsn_ie));
	uint8_t* b = static_cast<uint8_t*>(iob_put(wlan->beacon, 36 + sizeof(rsn_ie)));
	memset(b, 0, 36);
	b[34] = 0x11;
	memcpy(b + 36, rsn_ie, sizeof(rsn_ie));
	net80211_free_wlan(dev->associating);
	dev->associating = wlan;
	dev->rsn_ie = rsn_ie;
	memset(&ctx, 0, sizeof(ctx));
	uint8_t pmk[32] = {7};
	if (wpa_start(dev, &ctx, pmk, 32) != 0)
		abort();
	ctx.state = data[0] % 4;
	ctx.have_tptk = data[0] & 4;
	ctx.ptk_installed = data[0] & 8;
	if (data[0] & 16)
		ctx.replay = 5;
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + 4 + size);
	iob_reserve(iobuf, MAX_LL_HEADER_LEN + 4);
	memcpy(iob_put(iobuf, size - 1), data + 1, size - 1);
	wpa_eapol_key_rx(iobuf, dev->netdev, dev->netdev->ll_addr, bssid);
	wpa_stop(dev);
	dev->rsn_ie = nullptr;
	net80211_crypto_free(&dev->crypto);
	net80211_crypto_free(&dev->gcrypto);
	sim->sent.clear();
	return 0;
}
