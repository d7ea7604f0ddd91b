// Finding ciphers and handshakers, reading the security a network advertises (RSN and
// WPA elements, the privacy bit), and the trivial handshake of open and WEP networks.
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/string.h"
#include "net/wlan/crypto_wlan.h"
#include "net/wlan/handshaker_order.h"

namespace tarn {

// Turns advertised security into cipher and handshake numbers, turns those numbers back into
// selectors and names, and creates cipher instances. Two link-time tables drive it: ciphers and
// handshakers register themselves, and lookups walk the tables, so what counts as supported
// depends on what is linked in. Detection finds an RSN or WPA element, then picks a cipher and a
// handshake from its lists. sec80211_install copies the matching table entry into a private
// instance, which the open and WEP handshaker at the end also relies on.
TARN_TABLE_DEFINE(net80211_crypto_table);
TARN_TABLE_DEFINE(net80211_handshakers);

namespace {
constexpr uint32_t RSN_OUI = 0x000fac;
constexpr uint32_t WPA_OUI = 0x0050f2;
const uint8_t wpa_ie_prefix[4] = {0x00, 0x50, 0xf2, 0x01};

// Takes only the last selector byte, since RSN and WPA number these suites alike. Types 1 and 5
// are the 40-bit and 104-bit WEP suites and share one result.
int cipher_from_type(uint8_t type) {
	switch (type) {
	case 1:
	case 5:
		return NET80211_CRYPT_WEP;
	case 2:
		return NET80211_CRYPT_TKIP;
	case 4:
		return NET80211_CRYPT_CCMP;
	default:
		return NET80211_CRYPT_UNKNOWN;
	}
}

int akm_from_type(uint8_t type) {
	switch (type) {
	case 1:
		return NET80211_SECPROT_EAP;
	case 2:
		return NET80211_SECPROT_PSK;
	default:
		return NET80211_SECPROT_UNKNOWN;
	}
}

bool handshaker_supported(int protocol) {
	for (auto& hs : TARN_TABLE(net80211_handshakers)) {
		if (hs.protocol == protocol)
			return true;
	}
	return false;
}

// Reads a count and its selectors; the first supported mapping wins, else the first
// selector's. -1 when the list is empty or overruns `end`.
int rsn_get(const uint8_t** pos, const uint8_t* end, int (*map)(uint8_t), bool (*supported)(int)) {
	const uint8_t* p = *pos;
	if (end - p < 2)
		return -1;
	unsigned count = get_le16(p);
	p += 2;
	// The count is 16 bits wide, so four times it cannot overflow. On failure the caller's
	// position stays where it was.
	if (count == 0 || static_cast<size_t>(end - p) < 4u * count)
		return -1;
	int first = map(p[3]);
	int found = -1;
	// The network's own order decides: with types 2 and 4 listed and only CCMP registered, the
	// result is CCMP; with both registered it is TKIP.
	for (unsigned i = 0; i < count && found < 0; i++) {
		int id = map(p[4 * i + 3]);
		if (supported(id))
			found = id;
	}
	*pos = p + 4 * count;
	return found >= 0 ? found : first;
}

} // namespace

bool sec80211_cipher_supported(int algorithm) {
	for (auto& c : TARN_TABLE(net80211_crypto_table)) {
		if (c.algorithm == algorithm)
			return true;
	}
	return false;
}

int sec80211_install(net80211_crypto** slot, int algorithm, const void* key, int keylen, const void* rsc) {
	// The old cipher goes first, so the slot ends up empty for an open network or an algorithm
	// with no table entry.
	net80211_crypto_free(slot);
	if (algorithm == NET80211_CRYPT_NONE)
		return 0;
	for (auto& c : TARN_TABLE(net80211_crypto_table)) {
		if (c.algorithm != algorithm)
			continue;
		// One zeroed block holds the instance and its private context right behind it, so a single
		// allocation covers both and packet counters start at 0.
		auto* inst = static_cast<net80211_crypto*>(zalloc(sizeof(c) + static_cast<size_t>(c.priv_len)));
		if (!inst)
			return SEC80211_ENOMEM;
		memcpy(inst, &c, sizeof(c));
		inst->priv = inst + 1;
		*slot = inst;
		// The slot already owns the instance here, so it stays there even when init reports an
		// error.
		return inst->init(inst, key, keylen, rsc);
	}
	return sec80211_enotsup(algorithm);
}

// Returns the first usable element in frame order, whichever kind it is. The outputs are written
// only on a match, so they must not be read after a null result.
const uint8_t* sec80211_find_rsn(const uint8_t* start, const uint8_t* end, int* is_rsn, const uint8_t** rsn_end) {
	for (const uint8_t* ie = start; net80211_ie_fits(ie, end); ie = net80211_ie_next(ie)) {
		const uint8_t* body = ie + 2;
		const uint8_t* ie_end = net80211_ie_next(ie);
		if (ie[0] == IEEE80211_IE_RSN && ie[1] >= 2 && get_le16(body) == 1) {
			*is_rsn = 1;
			*rsn_end = ie_end;
			return body;
		}
		if (ie[0] == IEEE80211_IE_VENDOR && ie[1] >= 6 && memcmp(body, wpa_ie_prefix, 4) == 0 &&
		    get_le16(body + 4) == 1) {
			*is_rsn = 0;
			*rsn_end = ie_end;
			// Skips the vendor prefix so that both kinds of element are returned at their version
			// field and can be parsed alike.
			return body + 4;
		}
	}
	return nullptr;
}

// An element may end early, and whatever it leaves out keeps the default set here: CCMP for RSN,
// TKIP for WPA, and 802.1X for the handshake.
int sec80211_detect_ie(int is_rsn, const uint8_t* rsn, const uint8_t* rsn_end, int* handshaking, int* crypto) {
	*crypto = is_rsn ? NET80211_CRYPT_CCMP : NET80211_CRYPT_TKIP;
	*handshaking = NET80211_SECPROT_EAP;
	if (rsn_end - rsn < 6)
		return 0;
	// Steps over the 2-byte version and the 4-byte group cipher, which plays no part in the
	// choice.
	const uint8_t* pos = rsn + 6;
	if (rsn_end - pos < 2)
		return 0;
	int c = rsn_get(&pos, rsn_end, cipher_from_type, sec80211_cipher_supported);
	if (c < 0)
		return SEC80211_EINVAL;
	*crypto = c;
	if (rsn_end - pos < 2)
		return 0;
	// Relies on the cipher list having moved pos to its end, where the handshake list begins.
	int h = rsn_get(&pos, rsn_end, akm_from_type, handshaker_supported);
	if (h < 0)
		return SEC80211_EINVAL;
	*handshaking = h;
	return 0;
}

int sec80211_detect(io_buffer* iobuf, int* handshaking, int* crypto) {
	constexpr size_t ies_at = IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED;
	*handshaking = NET80211_SECPROT_NONE;
	*crypto = NET80211_CRYPT_NONE;
	// Also covers the capability read further down, which lies inside the fixed fields.
	if (iob_len(iobuf) < ies_at)
		return SEC80211_EINVAL;
	auto* frame = static_cast<const uint8_t*>(iobuf->data);
	int is_rsn;
	const uint8_t* rsn_end;
	const uint8_t* rsn =
		sec80211_find_rsn(frame + ies_at, static_cast<const uint8_t*>(iobuf->tail), &is_rsn, &rsn_end);
	if (rsn) {
		int rc = sec80211_detect_ie(is_rsn, rsn, rsn_end, handshaking, crypto);
		if (rc != 0) {
			*handshaking = NET80211_SECPROT_UNKNOWN;
			*crypto = NET80211_CRYPT_UNKNOWN;
		}
		return rc;
	}
	// Capability follows the 8-byte timestamp and the 2-byte interval. Without a security element
	// the privacy bit can only be read as WEP, and the handshake stays NONE.
	uint16_t capab = get_le16(frame + IEEE80211_HDR_LEN + 10);
	if (capab & IEEE80211_CAPAB_PRIVACY)
		*crypto = NET80211_CRYPT_WEP;
	return 0;
}

// Puts the type below the three OUI bytes: CCMP under RSN gives 0x000fac04.
static uint32_t selector(int is_rsn, uint8_t type) { return ((is_rsn ? RSN_OUI : WPA_OUI) << 8) | type; }

uint32_t sec80211_rsn_get_crypto_desc(int crypto, int is_rsn) {
	switch (crypto) {
	case NET80211_CRYPT_WEP:
		return selector(is_rsn, 1);
	case NET80211_CRYPT_TKIP:
		return selector(is_rsn, 2);
	case NET80211_CRYPT_CCMP:
		return selector(is_rsn, 4);
	default:
		return 0;
	}
}

uint32_t sec80211_rsn_get_akm_desc(int handshaking, int is_rsn) {
	switch (handshaking) {
	case NET80211_SECPROT_EAP:
		return selector(is_rsn, 1);
	case NET80211_SECPROT_PSK:
		return selector(is_rsn, 2);
	default:
		return 0;
	}
}

// Drops the OUI, so 0x000fac04 and 0x0050f204 both give CCMP.
int sec80211_rsn_get_net80211_crypt(uint32_t desc) { return cipher_from_type(static_cast<uint8_t>(desc)); }

const char* sec80211_crypto_name(int crypto) {
	static const char* const names[] = {"Open", "WEP ", "WPA ", "WPA2", "UNK "};
	return crypto >= 0 && crypto <= 4 ? names[crypto] : nullptr;
}

const char* sec80211_handshake_name(int handshaking) {
	static const char* const names[] = {"", "PSK", "802.1X", "UNK"};
	return handshaking >= 0 && handshaking <= 3 ? names[handshaking] : nullptr;
}

// ---- open and static-WEP networks ------------------------------------------------------------

namespace {
constexpr size_t WEP_KEY_BUF = 16;

// An installed cipher is a copy of its table entry, so its init pointer still tells which entry it
// came from.
bool wep_current(net80211_device* dev) { return dev->crypto && dev->crypto->init == wep_init; }
} // namespace

// An open network, or no association in progress, needs no key. Otherwise a key of 5, 13 or 16
// bytes must be set; a missing one gives WEP_EACCES and another length WEP_EINVAL.
static int no_security_init(net80211_device* dev) {
	if (!dev->associating || dev->associating->crypto == NET80211_CRYPT_NONE)
		return 0;
	uint8_t key[WEP_KEY_BUF];
	int len = settings_fetch_raw(netdev_settings(dev->netdev), &key_setting, key, sizeof(key));
	int rc;
	if (len <= 0)
		rc = WEP_EACCES;
	else if (len != 5 && len != 13 && len != 16)
		rc = WEP_EINVAL;
	else
		rc = sec80211_install(&dev->crypto, NET80211_CRYPT_WEP, key, len, nullptr);
	memzero_explicit(key, sizeof(key));
	// Positive results count as success and are folded to 0.
	return rc > 0 ? 0 : rc;
}

// A key can only be swapped while WEP is running. Setting one without WEP, or clearing it under
// WEP, is an error; having neither key nor WEP is fine.
static int no_security_change_key(net80211_device* dev) {
	uint8_t key[WEP_KEY_BUF];
	int len = settings_fetch_raw(netdev_settings(dev->netdev), &key_setting, key, sizeof(key));
	int rc = 0;
	if (len > 0) {
		if (wep_current(dev))
			wep_replace_key(dev->crypto, key, len);
		else
			rc = WEP_EINVAL;
	} else if (wep_current(dev)) {
		rc = WEP_EINVAL;
	}
	memzero_explicit(key, sizeof(key));
	return rc;
}

NET80211_HANDSHAKER(NET80211_HANDSHAKER_ORDER_NONE)
no_security_handshaker = {
	.protocol = NET80211_SECPROT_NONE,
	.init = no_security_init,
	.start = nullptr,
	.step = nullptr,
	.change_key = no_security_change_key,
	.stop = nullptr,
	.priv_len = 0,
	.started = 0,
	.priv = nullptr,
};

} // namespace tarn
