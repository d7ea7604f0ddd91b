#pragma once
// What the 802.11 ciphers share with the handshakers and with their tests.
#include "net/wlan/net80211.h"

namespace tarn {

int wep_init(net80211_crypto* crypto, const void* key, int keylen, const void* rsc);
// Puts a new key into an installed WEP instance.
void wep_replace_key(net80211_crypto* crypto, const void* key, int keylen);

// Michael over `len` bytes after the 16-byte header {DA, SA, priority, 0, 0, 0}.
void tkip_michael(const uint8_t key[8], const uint8_t da[6], const uint8_t sa[6], const void* data, size_t len,
		  uint8_t mic[8]);
// The TKIP phases: phase 1 from TK, TA and IV32; phase 2 gives the per-frame ARC4 key.
void tkip_mix_1(uint16_t p1k[5], const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32);
void tkip_mix_2(uint8_t rc4key[16], const uint16_t p1k[5], const uint8_t tk[16], uint16_t iv16);

} // namespace tarn
