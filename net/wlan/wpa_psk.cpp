// The PSK handshaker: the pairwise master key from the "key" setting, then the WPA
// key handshakes.
#include "core/settings.h"
#include "crypto/pbkdf2.h"
#include "libc/ctype.h"
#include "libc/string.h"
#include "net/wlan/handshaker_order.h"
#include "net/wlan/wpa.h"

namespace tarn {

namespace {
// Turns the "key" setting into a pairwise master key and hands it to the WPA code, as one
// handshaker registered by the table entry at the end. Start fetches the setting into a stack
// buffer, wpa_psk_pmk decodes or derives the key, and wpa_start receives it with the context kept
// in the handshaker's private area. Step then only reads the state in that context.
int hex_digit(char c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

wpa_common_ctx* psk_ctx(net80211_device* dev) { return static_cast<wpa_common_ctx*>(dev->handshaker->priv); }
} // namespace

int wpa_psk_pmk(const char* key, const char* ssid, uint8_t pmk[WPA_PMK_LEN]) {
	size_t len = strlen(key);
	if (len == 2 * WPA_PMK_LEN) {
		for (size_t i = 0; i < WPA_PMK_LEN; i++) {
			int hi = hex_digit(key[2 * i]), lo = hex_digit(key[2 * i + 1]);
			if (hi < 0 || lo < 0) {
				// Bytes decoded before the bad digit are wiped, so the caller is not left with
				// part of a key.
				memzero_explicit(pmk, WPA_PMK_LEN);
				return WPA_PSK_EINVAL_LENGTH;
			}
			// Two digits make one byte, high half first: "a5" gives 10 << 4 | 5 = 165.
			pmk[i] = static_cast<uint8_t>(hi << 4 | lo);
		}
		return 0;
	}
	// Passphrases have 8 to 63 characters; the network name is the salt, so one passphrase gives
	// different keys on different networks.
	if (len < 8 || len > 63)
		return WPA_PSK_EINVAL_LENGTH;
	pbkdf2_sha1(key, len, ssid, strlen(ssid), 4096, pmk, WPA_PMK_LEN);
	return 0;
}

static int wpa_psk_init(net80211_device* dev) { return wpa_make_rsnie(dev, &dev->rsn_ie); }

static int wpa_psk_start(net80211_device* dev) {
	// One more than the longest usable value, so a longer one is told apart.
	char key[2 * WPA_PMK_LEN + 2];
	uint8_t pmk[WPA_PMK_LEN];
	int len = settings_fetch_string(netdev_settings(dev->netdev), &key_setting, key, sizeof(key));
	int rc;
	if (len <= 0)
		rc = WPA_PSK_EACCES;
	else if (len > static_cast<int>(2 * WPA_PMK_LEN))
		rc = WPA_PSK_EINVAL_LENGTH;
	else
		rc = wpa_psk_pmk(key, dev->essid, pmk);
	if (rc == 0)
		rc = wpa_start(dev, psk_ctx(dev), pmk, WPA_PMK_LEN);
	// Both stack buffers are wiped whether or not the start succeeded.
	memzero_explicit(key, sizeof(key));
	memzero_explicit(pmk, sizeof(pmk));
	if (rc != 0)
		net80211_deauthenticate(dev, rc);
	return rc;
}

static int wpa_psk_step(net80211_device* dev) { return psk_ctx(dev)->state == WPA_SUCCESS ? 1 : 0; }

static int wpa_psk_change_key(net80211_device*) { return 0; }

static void wpa_psk_stop(net80211_device* dev) { wpa_stop(dev); }

NET80211_HANDSHAKER(NET80211_HANDSHAKER_ORDER_PSK)
wpa_psk_handshaker = {
	.protocol = NET80211_SECPROT_PSK,
	.init = wpa_psk_init,
	.start = wpa_psk_start,
	.step = wpa_psk_step,
	.change_key = wpa_psk_change_key,
	.stop = wpa_psk_stop,
	.priv_len = sizeof(wpa_common_ctx),
	.started = 0,
	.priv = nullptr,
};

} // namespace tarn
