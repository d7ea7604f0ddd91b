// WEP: ARC4 keyed with a per-frame IV and the shared key, with a CRC-32 check value.
#include "core/timer.h"
#include "crypto/arc4.h"
#include "crypto/crc32.h"
#include "libc/string.h"
#include "net/wlan/crypto_order.h"
#include "net/wlan/crypto_wlan.h"

namespace tarn {

namespace {

constexpr size_t WEP_IV_LEN = 3;
constexpr size_t WEP_HEADER_LEN = 4;
constexpr size_t WEP_ICV_LEN = 4;
constexpr size_t WEP_MAX_KEY = 16;

struct wep_ctx {
	// Both directions overwrite the first three bytes for each frame, so ARC4 can read IV and
	// secret as one run. That makes the context scratch space as well as key storage: it serves
	// one frame at a time.
	uint8_t key[WEP_IV_LEN + WEP_MAX_KEY]; // IV slot, then the key
	int32_t keylen;
};

wep_ctx* wep_of(net80211_crypto* crypto) { return static_cast<wep_ctx*>(crypto->priv); }

} // namespace

// Leaves the IV slot alone. A negative length counts as 0 and a long key is cut to 16 bytes; a
// 5-byte key gives ARC4 3 + 5 = 8 bytes.
int wep_init(net80211_crypto* crypto, const void* key, int keylen, const void*) {
	wep_ctx* ctx = wep_of(crypto);
	size_t n = keylen < 0 ? 0 : static_cast<size_t>(keylen);
	if (n > WEP_MAX_KEY)
		n = WEP_MAX_KEY;
	memcpy(ctx->key + WEP_IV_LEN, key, n);
	ctx->keylen = static_cast<int32_t>(n);
	return 0;
}

// The result is a new buffer; the input is neither changed nor freed here. Null means a frame
// shorter than its header, or no memory.
static io_buffer* wep_encrypt(net80211_crypto* crypto, io_buffer* iobuf) {
	wep_ctx* ctx = wep_of(crypto);
	size_t len = iob_len(iobuf);
	if (len < IEEE80211_HDR_LEN)
		return nullptr;
	size_t body_len = len - IEEE80211_HDR_LEN;
	io_buffer* out = alloc_iob(len + WEP_HEADER_LEN + WEP_ICV_LEN);
	if (!out)
		return nullptr;
	auto* p = static_cast<uint8_t*>(iob_put(out, len + WEP_HEADER_LEN + WEP_ICV_LEN));
	memcpy(p, iobuf->data, IEEE80211_HDR_LEN);
	reinterpret_cast<ieee80211_frame*>(p)->fc |= IEEE80211_FC_PROTECTED;
	uint32_t iv = static_cast<uint32_t>(random()) & 0xffffff;
	uint8_t* hdr = p + IEEE80211_HDR_LEN;
	// The IV goes low byte first into frame and key alike, since the receiver rebuilds the key
	// from the frame: 0x123456 is sent as 56 34 12.
	for (unsigned i = 0; i < WEP_IV_LEN; i++)
		hdr[i] = ctx->key[i] = static_cast<uint8_t>(iv >> (8 * i));
	hdr[3] = 0;
	uint8_t* body = hdr + WEP_HEADER_LEN;
	memcpy(body, iob_c(iobuf->data) + IEEE80211_HDR_LEN, body_len);
	// The check value covers the plaintext, so it must be stored before ARC4 runs in place over
	// the body and these four bytes.
	put_le32(body + body_len, ~crc32_le(0xffffffff, body, body_len));
	arc4_skip(ctx->key, WEP_IV_LEN + static_cast<size_t>(ctx->keylen), 0, body, body, body_len + WEP_ICV_LEN);
	return out;
}

static io_buffer* wep_decrypt(net80211_crypto* crypto, io_buffer* iobuf) {
	wep_ctx* ctx = wep_of(crypto);
	size_t len = iob_len(iobuf);
	if (len < IEEE80211_HDR_LEN + WEP_HEADER_LEN + WEP_ICV_LEN)
		return nullptr;
	// Cannot wrap, because the length test above covers all three parts. A body of zero bytes is
	// accepted.
	size_t body_len = len - IEEE80211_HDR_LEN - WEP_HEADER_LEN - WEP_ICV_LEN;
	io_buffer* out = alloc_iob(IEEE80211_HDR_LEN + body_len + WEP_ICV_LEN);
	if (!out)
		return nullptr;
	auto* in = static_cast<const uint8_t*>(iobuf->data);
	auto* p = static_cast<uint8_t*>(iob_put(out, IEEE80211_HDR_LEN + body_len + WEP_ICV_LEN));
	memcpy(p, in, IEEE80211_HDR_LEN);
	reinterpret_cast<ieee80211_frame*>(p)->fc &= ~IEEE80211_FC_PROTECTED;
	// The IV travels unencrypted and must be in the key slot before ARC4 starts.
	memcpy(ctx->key, in + IEEE80211_HDR_LEN, WEP_IV_LEN);
	uint8_t* body = p + IEEE80211_HDR_LEN;
	arc4_skip(ctx->key, WEP_IV_LEN + static_cast<size_t>(ctx->keylen), 0, in + IEEE80211_HDR_LEN + WEP_HEADER_LEN,
		  body, body_len + WEP_ICV_LEN);
	bool ok = get_le32(body + body_len) == ~crc32_le(0xffffffff, body, body_len);
	// Drops the check value from the result; it was needed in the buffer only for the comparison
	// above.
	iob_unput(out, WEP_ICV_LEN);
	if (!ok) {
		free_iob(out);
		return nullptr;
	}
	return out;
}

NET80211_CRYPTO(NET80211_CRYPTO_ORDER_WEP)
wep_crypto = {
	.algorithm = NET80211_CRYPT_WEP,
	.init = wep_init,
	.encrypt = wep_encrypt,
	.decrypt = wep_decrypt,
	.priv_len = sizeof(wep_ctx),
	.priv = nullptr,
};

// Rewrites key and length in the existing context, so the instance and its private area stay where
// they are.
void wep_replace_key(net80211_crypto* crypto, const void* key, int keylen) { wep_init(crypto, key, keylen, nullptr); }

} // namespace tarn
