// The supplicant side of the WPA key handshakes: answering EAPOL-Key messages 1 and 3
// of the 4-way handshake and the group-key messages, and installing the ciphers.
#include "core/malloc.h"
#include "crypto/aes.h"
#include "crypto/arc4.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/prf.h"
#include "crypto/rbg.h"
#include "crypto/sha1.h"
#include "libc/string.h"
#include "net/eapol.h"
#include "net/eapol_handler_order.h"
#include "net/wlan/wpa.h"
#include "net/wlan/wpa_kie_order.h"

namespace tarn {

TARN_TABLE_DEFINE(wpa_kies);

// Contexts of running handshakes: wpa_start adds one, wpa_stop takes it off, and received key
// frames find theirs by device.
static list_head wpa_contexts = LIST_HEAD_INIT(wpa_contexts);

namespace {

constexpr size_t EAPOL_HDR_LEN = 4;
constexpr size_t WPA_FRAME_HEADROOM = MAX_LL_HEADER_LEN + EAPOL_HDR_LEN;
const uint8_t wpa_oui_type[4] = {0x00, 0x50, 0xf2, 0x01};
const uint8_t gtk_kde_prefix[4] = {0x00, 0x0f, 0xac, 0x01};

// The 64-byte PTK is laid out as 16 bytes of KCK for MICs, 16 of KEK for key data and 32 of TK for
// traffic.
const uint8_t* kck_of(const uint8_t* ptk) { return ptk; }
const uint8_t* kek_of(const uint8_t* ptk) { return ptk + 16; }
const uint8_t* tk_of(const uint8_t* ptk) { return ptk + 32; }

void hmac_over(const digest_algorithm* digest, const void* kck, const void* msg, size_t len, uint8_t* out) {
	digest_context dctx;
	// The HMAC functions get writable pointers to the key and its length, so they work on a
	// scratch copy and the PTK stays untouched. The caller's out must hold a full digest, 16 bytes
	// for MD5 or 20 for SHA-1.
	uint8_t key[16];
	memcpy(key, kck, 16);
	size_t key_len = 16;
	hmac_init(digest, dctx, key, &key_len);
	hmac_update(digest, dctx, msg, len);
	hmac_final(digest, dctx, key, &key_len, out);
	memzero_explicit(key, sizeof(key));
}

void tkip_key_data_mic(const void* kck, const void* msg, size_t len, void* mic) {
	uint8_t out[16];
	hmac_over(&md5_algorithm, kck, msg, len, out);
	memcpy(mic, out, 16);
}

int tkip_key_data_decrypt(const void* kek, const void* iv, void* msg, uint16_t* len) {
	uint8_t key[32];
	// The ARC4 key is the frame's IV followed by the KEK, and the first 256 keystream bytes are
	// thrown away. The data is decrypted in place and keeps its length.
	memcpy(key, iv, 16);
	memcpy(key + 16, kek, 16);
	arc4_skip(key, sizeof(key), 256, msg, msg, *len);
	memzero_explicit(key, sizeof(key));
	return 0;
}

void ccmp_key_data_mic(const void* kck, const void* msg, size_t len, void* mic) {
	uint8_t out[20];
	hmac_over(&sha1_algorithm, kck, msg, len, out);
	// The MIC field has 16 bytes, so the last four of the 20-byte SHA-1 result are dropped.
	memcpy(mic, out, 16);
	memzero_explicit(out, sizeof(out));
}

int ccmp_key_data_decrypt(const void* kek, const void*, void* msg, uint16_t* len) {
	// At least the integrity block and two key blocks: shorter data cannot hold a key.
	if (*len < 24 || *len % 8)
		return CCMP_EINVAL;
	// AES key unwrap works in place and checks integrity itself, so a wrong KEK shows up as an
	// error. The output is one 8-byte block shorter: 32 wrapped bytes leave 24.
	if (aes_unwrap(kek, msg, msg, *len) != 0)
		return CCMP_EINVAL;
	*len = static_cast<uint16_t>(*len - 8);
	return 0;
}

} // namespace

WPA_KIE(WPA_KIE_ORDER_TKIP) tkip_kie = {.version = 1, .mic = tkip_key_data_mic, .decrypt = tkip_key_data_decrypt};
WPA_KIE(WPA_KIE_ORDER_CCMP) ccmp_kie = {.version = 2, .mic = ccmp_key_data_mic, .decrypt = ccmp_key_data_decrypt};

const wpa_kie* wpa_find_kie(int version) {
	for (auto& kie : TARN_TABLE(wpa_kies)) {
		if (kie.version == version)
			return &kie;
	}
	return nullptr;
}

static wpa_common_ctx* wpa_find_ctx(net80211_device* dev) {
	list_for_each_entry(ctx, &wpa_contexts, wpa_common_ctx, list) {
		if (ctx->dev == dev)
			return ctx;
	}
	return nullptr;
}

// ---- the station's element ------------------------------------------------------------------

static const uint8_t* wpa_network_rsn(net80211_wlan* wlan, int* is_rsn, const uint8_t** end) {
	if (!wlan || !wlan->beacon || iob_len(wlan->beacon) < IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED)
		return nullptr;
	// The result points into the beacon's buffer and lasts no longer than it does, which is why
	// wpa_start takes a copy.
	auto* ies = static_cast<const uint8_t*>(wlan->beacon->data) + IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED;
	return sec80211_find_rsn(ies, static_cast<const uint8_t*>(wlan->beacon->tail), is_rsn, end);
}

static void put_suite(uint8_t* p, uint32_t selector) { put_be32(p, selector); }

// Builds the element that tells the access point which ciphers and key management the station
// chose. The caller's pointer is replaced only on success, and what it held before is freed, so it
// must be null or a malloc result.
int wpa_make_rsnie(net80211_device* dev, uint8_t** ie) {
	int is_rsn;
	const uint8_t* end;
	const uint8_t* rsn = wpa_network_rsn(dev->associating, &is_rsn, &end);
	// Six bytes cover the two-byte version and the four-byte group suite, which is read at offset
	// 2.
	if (!rsn || end - rsn < 6)
		return WPA_EINVAL;
	int gcrypt = sec80211_rsn_get_net80211_crypt(get_be32(rsn + 2));
	if (!sec80211_cipher_supported(gcrypt) || !sec80211_cipher_supported(dev->associating->crypto))
		return WPA_ENOTSUP;
	// Both forms come to 24 bytes. RSN has 2 of header, three fields of 6 and 4 of trailing zeros;
	// WPA has 2 of header, 4 of OUI and type, and the same three fields.
	auto* p = static_cast<uint8_t*>(malloc(WPA_RSNIE_LEN));
	if (!p)
		return WPA_ENOMEM;
	uint8_t* q = p;
	if (is_rsn) {
		*q++ = IEEE80211_IE_RSN;
		*q++ = 22;
	} else {
		*q++ = IEEE80211_IE_VENDOR;
		*q++ = 22;
		memcpy(q, wpa_oui_type, 4);
		q += 4;
	}
	put_le16(q, 1);
	memcpy(q + 2, rsn + 2, 4); // the group suite as the access point sent it
	q += 6;
	// One pairwise suite and, below, one key management suite are listed, each behind a count of
	// 1.
	put_le16(q, 1);
	put_suite(q + 2, sec80211_rsn_get_crypto_desc(dev->associating->crypto, is_rsn));
	q += 6;
	put_le16(q, 1);
	put_suite(q + 2, sec80211_rsn_get_akm_desc(dev->associating->handshaking, is_rsn));
	q += 6;
	if (is_rsn) {
		put_le16(q, 0);     // capabilities
		put_le16(q + 2, 0); // PMKID count
	}
	free(*ie);
	*ie = p;
	return 0;
}

// ---- context -------------------------------------------------------------------------------

int wpa_start(net80211_device* dev, wpa_common_ctx* ctx, const void* pmk, size_t pmk_len) {
	// wpa_make_rsnie must have run for this association, since message 2 carries the element it
	// built.
	if (!dev->rsn_ie || !dev->associating)
		return WPA_EINVAL;
	int is_rsn;
	const uint8_t* end;
	const uint8_t* rsn = wpa_network_rsn(dev->associating, &is_rsn, &end);
	if (!rsn)
		return WPA_ENOENT;
	auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(end - rsn)));
	if (!copy)
		return WPA_ENOMEM;
	memcpy(copy, rsn, static_cast<size_t>(end - rsn));
	// The new copy exists by now, so the earlier failures leave the context as it was. From here
	// on nothing can fail.
	free(ctx->ap_rsnie);
	ctx->dev = dev;
	memcpy(ctx->pmk, pmk, pmk_len);
	ctx->pmk_len = static_cast<int32_t>(pmk_len);
	ctx->state = WPA_READY;
	// A new association may start its replay counter anywhere, so the earlier counters must not be
	// held against it.
	ctx->have_replay = 0;
	ctx->have_msg1_replay = 0;
	ctx->ap_rsnie = copy;
	ctx->ap_rsnie_len = static_cast<int32_t>(end - rsn);
	ctx->ap_rsnie_is_rsn = is_rsn;
	// The group cipher becomes known from the element in message 3.
	ctx->gcrypt = NET80211_CRYPT_UNKNOWN;
	ctx->crypt = dev->associating->crypto;
	ctx->have_tptk = 0;
	ctx->ptk_installed = 0;
	ctx->gtk_len = 0;
	list_add_tail(&ctx->list, &wpa_contexts);
	return 0;
}

void wpa_stop(net80211_device* dev) {
	// The safe form of the loop is needed because entries are unlinked while walking.
	list_for_each_entry_safe(ctx, &wpa_contexts, wpa_common_ctx, list) {
		if (ctx->dev != dev)
			continue;
		list_del(&ctx->list);
		free(ctx->ap_rsnie);
		ctx->ap_rsnie = nullptr;
		// Keys must not survive in memory the booted system receives.
		memzero_explicit(ctx->pmk, sizeof(ctx->pmk));
		memzero_explicit(ctx->ptk, sizeof(ctx->ptk));
		memzero_explicit(ctx->tptk, sizeof(ctx->tptk));
		memzero_explicit(ctx->gtk, sizeof(ctx->gtk));
		memzero_explicit(ctx->snonce, sizeof(ctx->snonce));
		// In this state wpa_handle_1 turns down a message 1.
		ctx->state = WPA_WAITING;
	}
}

// ---- frames ----------------------------------------------------------------------------------

static void desc_parse(const uint8_t* p, eapol_key_desc* d) {
	d->type = p[0];
	d->info = get_be16(p + 1);
	d->keysize = get_be16(p + 3);
	d->replay = get_be64(p + 5);
	memcpy(d->nonce, p + 13, 32);
	memcpy(d->iv, p + 45, 16);
	memcpy(d->rsc, p + 61, 8);
	memcpy(d->reserved, p + 69, 8);
	memcpy(d->mic, p + 77, 16);
	d->datalen = get_be16(p + 93);
}

static void desc_write(const eapol_key_desc* d, uint8_t* p) {
	p[0] = d->type;
	put_be16(p + 1, d->info);
	put_be16(p + 3, d->keysize);
	put_be64(p + 5, d->replay);
	memcpy(p + 13, d->nonce, 32);
	memcpy(p + 45, d->iv, 16);
	memcpy(p + 61, d->rsc, 8);
	memcpy(p + 69, d->reserved, 8);
	// The MIC is computed over the frame with this field zero, so it starts out that way and
	// wpa_send_eapol fills it in last.
	memset(p + 77, 0, 16);
	put_be16(p + 93, d->datalen);
}

static const net_protocol* eapol_net_protocol() {
	for (auto& proto : TARN_TABLE(net_protocols)) {
		if (proto.net_proto == htons(0x888e))
			return &proto;
	}
	return nullptr;
}

// Sends a descriptor and its key data, with the MIC under `kck`.
static int wpa_send_eapol(wpa_common_ctx* ctx, const eapol_key_desc* d, const void* key_data, const wpa_kie* kie,
			  const uint8_t* kck) {
	net80211_device* dev = ctx->dev;
	io_buffer* iobuf = alloc_iob(WPA_FRAME_HEADROOM + WPA_KEY_DESC_LEN + d->datalen);
	const net_protocol* proto = eapol_net_protocol();
	if (!iobuf || !proto) {
		free_iob(iobuf);
		return WPA_ENOMEM;
	}
	// Only link-layer headroom is reserved, because the EAPOL header is written here as part of
	// the frame.
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);
	auto* frame = static_cast<uint8_t*>(iob_put(iobuf, EAPOL_HDR_LEN + WPA_KEY_DESC_LEN + d->datalen));
	frame[0] = 1;
	frame[1] = EAPOL_TYPE_KEY;
	// The length leaves out the 4-byte EAPOL header: with 24 bytes of key data it is 95 + 24 = 119
	// in a frame of 123.
	put_be16(frame + 2, static_cast<uint16_t>(WPA_KEY_DESC_LEN + d->datalen));
	desc_write(d, frame + EAPOL_HDR_LEN);
	if (d->datalen)
		memcpy(frame + EAPOL_HDR_LEN + WPA_KEY_DESC_LEN, key_data, d->datalen);
	// The MIC covers the EAPOL header, descriptor and key data, so it has to come after everything
	// else is written. It lands at 4 + 77 = 81.
	kie->mic(kck, frame, EAPOL_HDR_LEN + WPA_KEY_DESC_LEN + d->datalen, frame + EAPOL_HDR_LEN + 77);
	return net_tx(iobuf, dev->netdev, proto, dev->bssid, dev->netdev->ll_addr);
}

static int wpa_send_final(wpa_common_ctx* ctx, const eapol_key_desc* rx, const wpa_kie* kie, const uint8_t* kck) {
	// Message 4 and the group reply are the received descriptor sent back without nonce, IV or key
	// data. Keeping the replay counter and version lets the access point match the reply to its
	// request.
	eapol_key_desc d = *rx;
	d.info &= static_cast<uint16_t>(~(EAPOL_KEY_INFO_INSTALL | EAPOL_KEY_INFO_KEY_ACK | EAPOL_KEY_INFO_KEY_ENC));
	if (d.type == EAPOL_KEY_TYPE_RSN)
		d.keysize = 0;
	memset(d.nonce, 0, sizeof(d.nonce));
	memset(d.iv, 0, sizeof(d.iv));
	d.datalen = 0;
	return wpa_send_eapol(ctx, &d, nullptr, kie, kck);
}

void wpa_derive_ptk(const uint8_t* pmk, size_t pmk_len, const uint8_t aa[6], const uint8_t spa[6],
		    const uint8_t anonce[32], const uint8_t snonce[32], uint8_t ptk[WPA_PTK_LEN]) {
	// Two 6-byte addresses and two 32-byte nonces make 76 bytes. Each pair goes in with the
	// smaller value first, so both ends build the same input whichever side they are on.
	uint8_t data[76];
	bool sta_first = memcmp(spa, aa, 6) < 0;
	memcpy(data, sta_first ? spa : aa, 6);
	memcpy(data + 6, sta_first ? aa : spa, 6);
	bool snonce_first = memcmp(snonce, anonce, 32) < 0;
	memcpy(data + 12, snonce_first ? snonce : anonce, 32);
	memcpy(data + 44, snonce_first ? anonce : snonce, 32);
	prf_sha1(pmk, pmk_len, "Pairwise key expansion", data, sizeof(data), ptk, WPA_PTK_LEN);
	memzero_explicit(data, sizeof(data));
}

// Installs a group key; the same key again keeps its cipher and receive counter.
static int wpa_install_gtk(wpa_common_ctx* ctx, const uint8_t* gtk, size_t len, const uint8_t* rsc) {
	net80211_device* dev = ctx->dev;
	if (len > WPA_GTK_MAX)
		return WPA_EINVAL;
	// Installing again would restart the receive counter, and frames already accepted could then
	// be accepted once more. The algorithm is compared too, as the same bytes under another cipher
	// need a new install.
	if (dev->gcrypto && dev->gcrypto->algorithm == ctx->gcrypt && ctx->gtk_len == static_cast<int32_t>(len) &&
	    memcmp(ctx->gtk, gtk, len) == 0)
		return 0;
	memcpy(ctx->gtk, gtk, len);
	ctx->gtk_len = static_cast<int32_t>(len);
	return sec80211_install(&dev->gcrypto, ctx->gcrypt, ctx->gtk, static_cast<int>(len), rsc);
}

static int wpa_maybe_install_gtk(wpa_common_ctx* ctx, const uint8_t* start, const uint8_t* end, const uint8_t* rsc) {
	for (const uint8_t* ie = start; net80211_ie_fits(ie, end); ie = net80211_ie_next(ie)) {
		// A group key element has a 4-byte prefix and two more bytes ahead of the key. A length
		// byte of 22 thus means a 16-byte key, starting at ie + 8.
		if (ie[0] != IEEE80211_IE_VENDOR || ie[1] < 6 || memcmp(ie + 2, gtk_kde_prefix, 4) != 0)
			continue;
		size_t len = ie[1] - 6u;
		if (len > WPA_GTK_MAX)
			return WPA_EINVAL;
		return wpa_install_gtk(ctx, ie + 8, len, rsc);
	}
	// Finding no group key has its own code because wpa_handle_3 accepts that while
	// wpa_handle_group does not.
	return WPA_ENOENT;
}

static int wpa_fail(net80211_device* dev, int rc) {
	net80211_deauthenticate(dev, rc);
	return rc;
}

static int wpa_handle_1(wpa_common_ctx* ctx, const eapol_key_desc* rx, const wpa_kie* kie) {
	net80211_device* dev = ctx->dev;
	if (ctx->state == WPA_WAITING)
		return WPA_EINVAL;
	// Anyone can send a message 1. Once keyed it is answered, but the handshake stays
	// finished with its key until a message 3 proves the new PTK.
	if (ctx->state != WPA_SUCCESS)
		ctx->state = WPA_WORKING;
	memcpy(ctx->anonce, rx->nonce, WPA_NONCE_LEN);
	// The nonce is kept until a message 3 succeeds. A repeated message 1 with the same ANonce then
	// yields the same PTK, and a message 3 answering either reply still verifies.
	if (!ctx->have_snonce) {
		int rc = rbg_generate(ctx->snonce, WPA_NONCE_LEN);
		// A nonce nobody can predict or none at all: never a zero one.
		if (rc != 0)
			return wpa_fail(dev, rc);
		ctx->have_snonce = 1;
	}
	// The new PTK goes to tptk, so a key in use stays valid for group messages while this exchange
	// is unproven.
	wpa_derive_ptk(ctx->pmk, static_cast<size_t>(ctx->pmk_len), dev->bssid, dev->netdev->ll_addr, ctx->anonce,
		       ctx->snonce, ctx->tptk);
	ctx->have_tptk = 1;
	eapol_key_desc d = *rx;
	// The reply asks for no acknowledgement and now carries a MIC, made with the new KCK, which
	// shows the access point that both sides hold the same PMK.
	d.info = static_cast<uint16_t>((d.info & ~EAPOL_KEY_INFO_KEY_ACK) | EAPOL_KEY_INFO_KEY_MIC);
	if (d.type == EAPOL_KEY_TYPE_RSN)
		d.keysize = 0;
	memcpy(d.nonce, ctx->snonce, WPA_NONCE_LEN);
	d.datalen = static_cast<uint16_t>(dev->rsn_ie[1] + 2);
	return wpa_send_eapol(ctx, &d, dev->rsn_ie, kie, kck_of(ctx->tptk));
}

static int wpa_handle_3(wpa_common_ctx* ctx, const eapol_key_desc* rx, const wpa_kie* kie, const uint8_t* data,
			bool encrypted) {
	net80211_device* dev = ctx->dev;
	const uint8_t* end = data + rx->datalen;
	ctx->state = WPA_WORKING;
	// The nonce must be the one the PTK was derived from.
	if (memcmp(rx->nonce, ctx->anonce, WPA_NONCE_LEN) != 0)
		return wpa_fail(dev, WPA_EACCES);
	int is_rsn, is_rsn2 = 0;
	const uint8_t *rsn_end, *rsn2_end = nullptr;
	const uint8_t* rsn = sec80211_find_rsn(data, end, &is_rsn, &rsn_end);
	// The element in the authenticated message 3 has to equal the one from the beacon byte for
	// byte. A beacon forged to offer weaker ciphers would differ here and end the association.
	if (!rsn || rsn_end - rsn != ctx->ap_rsnie_len || is_rsn != ctx->ap_rsnie_is_rsn ||
	    memcmp(rsn, ctx->ap_rsnie, static_cast<size_t>(ctx->ap_rsnie_len)) != 0)
		return wpa_fail(dev, WPA_EACCES);
	const uint8_t* rsn2 = sec80211_find_rsn(rsn_end, end, &is_rsn2, &rsn2_end);
	const uint8_t* group_from = rsn;
	const uint8_t* group_end = rsn_end;
	// A second element of the same kind takes precedence, and the group suite is then read from
	// it.
	if (rsn2 && is_rsn2 == is_rsn) {
		if (dev->associating)
			sec80211_detect_ie(is_rsn, rsn2, rsn2_end, &dev->associating->handshaking,
					   &dev->associating->crypto);
		group_from = rsn2;
		group_end = rsn2_end;
	}
	if (group_end - group_from >= 6)
		ctx->gcrypt = sec80211_rsn_get_net80211_crypt(get_be32(group_from + 2));

	// A retransmitted message 3 for the key already in use gets its message 4, but the
	// cipher and its packet counter stay as they are.
	bool same_key = ctx->ptk_installed && dev->crypto && memcmp(ctx->ptk, ctx->tptk, WPA_PTK_LEN) == 0;
	if (encrypted) {
		int rc = wpa_maybe_install_gtk(ctx, data, end, rx->rsc);
		// Message 3 may come without a group key, which a later group message can deliver.
		if (rc != 0 && rc != WPA_ENOENT)
			return wpa_fail(dev, rc);
	}
	// Message 4 goes out before the new pairwise key is installed, so on a first handshake it is
	// sent in the clear, as the access point expects.
	int rc = wpa_send_final(ctx, rx, kie, kck_of(ctx->tptk));
	if (rc != 0)
		return wpa_fail(dev, rc);
	if (!same_key) {
		// The traffic key is the last 32 bytes of the PTK, and a larger size from the frame would
		// read past it.
		if (rx->keysize > WPA_PTK_LEN - 32)
			return wpa_fail(dev, WPA_EINVAL);
		memcpy(ctx->ptk, ctx->tptk, WPA_PTK_LEN);
		rc = sec80211_install(&dev->crypto, ctx->crypt, tk_of(ctx->ptk), rx->keysize, nullptr);
		if (rc != 0)
			return wpa_fail(dev, rc);
		ctx->ptk_installed = 1;
	}
	// The next handshake draws a new nonce. The proven tptk stays, so a repeated message 3 can
	// still be verified and recognised as the same key.
	ctx->have_snonce = 0;
	ctx->state = WPA_SUCCESS;
	return 0;
}

static int wpa_handle_group(wpa_common_ctx* ctx, const eapol_key_desc* rx, const wpa_kie* kie, uint8_t* data,
			    bool decrypted) {
	net80211_device* dev = ctx->dev;
	uint16_t len = rx->datalen;
	// RSN wraps the group key in an element, whereas the other branch takes the key data as the
	// bare key.
	if (rx->type == EAPOL_KEY_TYPE_RSN && decrypted) {
		int rc = wpa_maybe_install_gtk(ctx, data, data + len, rx->rsc);
		if (rc != 0)
			return wpa_fail(dev, rc);
	} else {
		// Key data that arrived without the encryption flag has not been through decrypt yet. The
		// call can shorten len, so the size is checked afterwards.
		if (!decrypted) {
			int rc = kie->decrypt(kek_of(ctx->ptk), rx->iv, data, &len);
			if (rc != 0)
				return rc;
		}
		if (len > WPA_GTK_MAX)
			return wpa_fail(dev, WPA_EINVAL);
		wpa_install_gtk(ctx, data, len, rx->rsc);
	}
	return wpa_send_final(ctx, rx, kie, kck_of(ctx->ptk));
}

// Takes ownership of the buffer and frees it on each path. The checks run in order: shape and
// sender, context, MIC, replay counter, decryption; only then does a handler see the frame. Frames
// dropped for a bad MIC or an old counter return 0.
int wpa_eapol_key_rx(io_buffer* iobuf, net_device* netdev, const void*, const void* ll_source) {
	int rc = WPA_EINVAL;
	net80211_device* dev = net80211_get(netdev);
	size_t len = iob_len(iobuf);
	auto* p = static_cast<uint8_t*>(iobuf->data);
	eapol_key_desc d;
	wpa_common_ctx* ctx;
	const wpa_kie* kie;
	const uint8_t* kck;
	bool mic, pairwise, decrypted = false;
	// The EAPOL header was already stripped but is covered by the MIC, so its 4 bytes must still
	// lie in front of the data.
	if (len < WPA_KEY_DESC_LEN || !dev || iob_headroom(iobuf) < EAPOL_HDR_LEN)
		goto drop;
	desc_parse(p, &d);
	if ((d.type != EAPOL_KEY_TYPE_WPA && d.type != EAPOL_KEY_TYPE_RSN) || memcmp(ll_source, dev->bssid, 6) != 0 ||
	    !(d.info & EAPOL_KEY_INFO_KEY_ACK))
		goto drop;
	ctx = wpa_find_ctx(dev);
	if (!ctx) {
		rc = WPA_ENOENT;
		goto drop;
	}
	// The key data length comes from the frame and is checked against the received bytes before
	// anything reads that far.
	if (len < WPA_KEY_DESC_LEN + d.datalen)
		goto drop;
	kie = wpa_find_kie(d.info & EAPOL_KEY_INFO_VERSION);
	if (!kie) {
		free_iob(iobuf);
		return wpa_fail(dev, WPA_ENOTSUP);
	}
	mic = d.info & EAPOL_KEY_INFO_KEY_MIC;
	pairwise = d.info & EAPOL_KEY_INFO_TYPE;
	// Message 3 is checked against the PTK of message 1; group messages count only
	// once the pairwise handshake has ended.
	if (pairwise && mic) {
		if (!ctx->have_tptk)
			goto drop;
		kck = kck_of(ctx->tptk);
	} else if (!pairwise && mic) {
		if (ctx->state != WPA_SUCCESS || !ctx->ptk_installed)
			goto drop;
		kck = kck_of(ctx->ptk);
	} else if (pairwise) {
		kck = nullptr;
	} else {
		rc = 0;
		goto drop;
	}
	if (mic) {
		uint8_t* frame = p - EAPOL_HDR_LEN;
		uint8_t got[16], want[16];
		memcpy(got, p + 77, 16);
		// The sender computed the MIC with this field zero, so the received value is set aside and
		// the field cleared. The comparison takes constant time so that its duration does not tell
		// how many bytes matched.
		memset(p + 77, 0, 16);
		kie->mic(kck, frame, EAPOL_HDR_LEN + WPA_KEY_DESC_LEN + d.datalen, want);
		if (memcmp_consttime(got, want, 16) != 0) {
			rc = 0;
			goto drop;
		}
	}
	// Counters must rise strictly: after 5 a second 5 is dropped and 6 passes. Until one frame has
	// proved itself, any value is accepted.
	if (ctx->have_replay && d.replay <= ctx->replay) {
		rc = 0;
		goto drop;
	}
	// Only a frame that proved itself moves the counter on; a message 1 carries no MIC,
	// but one whose counter was answered already is a copy and gets no second answer.
	if (mic) {
		ctx->replay = d.replay;
		ctx->have_replay = 1;
	} else if (pairwise && ctx->have_msg1_replay && d.replay == ctx->msg1_replay) {
		rc = 0;
		goto drop;
	}
	if (d.info & EAPOL_KEY_INFO_KEY_ENC) {
		// Encrypted key data without a MIC is refused, since there is no proven key to decrypt it
		// with.
		if (!mic)
			goto drop;
		// Decryption is in place and updates d.datalen, so the handlers see the plain length.
		rc = kie->decrypt(kek_of(pairwise ? ctx->tptk : ctx->ptk), d.iv, p + WPA_KEY_DESC_LEN, &d.datalen);
		if (rc != 0)
			goto drop;
		decrypted = true;
	}
	if (pairwise && !mic) {
		rc = wpa_handle_1(ctx, &d, kie);
		// The counter is noted only after a reply went out, so if sending failed, a repeat of the
		// same message 1 is answered.
		if (rc == 0) {
			ctx->msg1_replay = d.replay;
			ctx->have_msg1_replay = 1;
		}
	} else if (pairwise)
		rc = wpa_handle_3(ctx, &d, kie, p + WPA_KEY_DESC_LEN, decrypted);
	else
		rc = wpa_handle_group(ctx, &d, kie, p + WPA_KEY_DESC_LEN, decrypted);
	free_iob(iobuf);
	return rc;
drop:
	free_iob(iobuf);
	return rc;
}

EAPOL_HANDLER(EAPOL_HANDLER_ORDER_KEY) wpa_eapol_key_handler = {.type = EAPOL_TYPE_KEY, .rx = wpa_eapol_key_rx};

} // namespace tarn
