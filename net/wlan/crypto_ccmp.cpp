// CCMP: AES in counter mode with a CBC-MAC over the frame's addressing fields and body,
// and a 48-bit packet number that refuses replays.
#include "crypto/aes.h"
#include "libc/string.h"
#include "net/wlan/crypto_order.h"
#include "net/wlan/crypto_wlan.h"

namespace tarn {

namespace {

// Seals and opens single 802.11 frames, both directions running through ccmp_ccm, which works in
// place on a body already copied to a new buffer, so the caller's frame is left unchanged. The
// context sits in the cipher's priv area and holds the AES key schedule with one packet number per
// direction. ccmp_init has to load the key before either direction is used. Sending advances its
// number before building the nonce, while receiving stores the new number only after the MIC has
// matched.
constexpr size_t CCMP_HEADER_LEN = 8;
constexpr size_t CCMP_MIC_LEN = 8;
constexpr uint64_t CCMP_PN_MASK = 0xffffffffffffULL;
// Frame-control bits the MAC covers: subtype bits 4-6, retry, power management and
// more-data are masked; more-fragments and protected stay.
constexpr uint16_t CCMP_AAD_FC_MASK = 0xc78f;

struct ccmp_ctx {
	aes_context aes;
	// Last number sent. It is raised before use, so a zeroed context sends 1 first.
	uint64_t tx_pn;
	uint64_t rx_pn;
};

ccmp_ctx* ccmp_of(net80211_crypto* crypto) { return static_cast<ccmp_ctx*>(crypto->priv); }

// Runs CCM over `body` in place (encrypting or decrypting) and gives the MIC of the
// plain body; `hdr` is the protected 802.11 header.
void ccmp_ccm(ccmp_ctx* ctx, const uint8_t* hdr, uint64_t pn, uint8_t* body, size_t len, bool encrypting,
	      uint8_t mic[CCMP_MIC_LEN]) {
	auto* frame = reinterpret_cast<const ieee80211_frame*>(hdr);
	uint8_t nonce[13];
	// The nonce is a zero priority byte, the transmitter address and the packet number, high byte
	// first. A number of 0x0102 ends it with 00 00 00 00 01 02. Reusing a number under one key
	// would repeat the keystream.
	nonce[0] = 0;
	memcpy(nonce + 1, frame->addr2, 6);
	for (unsigned i = 0; i < 6; i++)
		nonce[7 + i] = static_cast<uint8_t>(pn >> (8 * (5 - i)));

	uint8_t aad[32] = {};
	// The authenticated data is 2 bytes of frame control, 18 of addresses and 2 of sequence
	// control, hence 22. Duration is skipped and only the fragment number is kept from the
	// sequence field. With the length prefix this makes 24 bytes, zero-padded to two AES blocks.
	put_be16(aad, 22);
	put_le16(aad + 2, frame->fc & CCMP_AAD_FC_MASK);
	memcpy(aad + 4, hdr + 4, 18);
	put_le16(aad + 22, frame->seq & 0x000f);

	uint8_t x[16], block[16], s[16];
	// The first CBC-MAC block: 0x59 flags authenticated data, an 8-byte MIC and a 2-byte length
	// field, which closes the block.
	x[0] = 0x59;
	memcpy(x + 1, nonce, 13);
	put_be16(x + 14, static_cast<uint16_t>(len));
	aes_algorithm.encrypt(&ctx->aes, x, x, 16);
	for (unsigned b = 0; b < 2; b++) {
		for (unsigned i = 0; i < 16; i++)
			x[i] ^= aad[16 * b + i];
		aes_algorithm.encrypt(&ctx->aes, x, x, 16);
	}
	uint8_t ctr[16];
	ctr[0] = 0x01;
	memcpy(ctr + 1, nonce, 13);
	// Counter blocks start at 1 because block 0 is kept for masking the MIC. A 40-byte body uses
	// counters 1, 2 and 3 with chunks of 16, 16 and 8.
	for (size_t off = 0, n = 1; off < len; off += 16, n++) {
		size_t chunk = len - off < 16 ? len - off : 16;
		put_be16(ctr + 14, static_cast<uint16_t>(n));
		aes_algorithm.encrypt(&ctx->aes, ctr, s, 16);
		memset(block, 0, sizeof(block));
		// The MAC runs over plaintext, so the block is taken before the XOR when encrypting and
		// after it when decrypting. The zeroed block pads a short last chunk.
		if (encrypting)
			memcpy(block, body + off, chunk);
		for (size_t i = 0; i < chunk; i++)
			body[off + i] ^= s[i];
		if (!encrypting)
			memcpy(block, body + off, chunk);
		for (unsigned i = 0; i < 16; i++)
			x[i] ^= block[i];
		aes_algorithm.encrypt(&ctx->aes, x, x, 16);
	}
	put_be16(ctr + 14, 0);
	aes_algorithm.encrypt(&ctx->aes, ctr, s, 16);
	for (unsigned i = 0; i < CCMP_MIC_LEN; i++)
		mic[i] = x[i] ^ s[i];
	memzero_explicit(x, sizeof(x));
	memzero_explicit(block, sizeof(block));
	memzero_explicit(s, sizeof(s));
}

} // namespace

static int ccmp_init(net80211_crypto* crypto, const void* key, int keylen, const void* rsc) {
	ccmp_ctx* ctx = ccmp_of(crypto);
	if (keylen != 16)
		return CCMP_EINVAL;
	if (rsc) {
		auto* r = static_cast<const uint8_t*>(rsc);
		// The starting receive number is six bytes, low byte first. Without it the zeroed context
		// accepts any number from 1 up.
		ctx->rx_pn = get_le32(r) | uint64_t(get_le16(r + 4)) << 32;
	}
	return aes_algorithm.setkey(&ctx->aes, key, 16);
}

static io_buffer* ccmp_encrypt(net80211_crypto* crypto, io_buffer* iobuf) {
	ccmp_ctx* ctx = ccmp_of(crypto);
	size_t len = iob_len(iobuf);
	if (len < IEEE80211_HDR_LEN)
		return nullptr;
	io_buffer* out = alloc_iob(len + CCMP_HEADER_LEN + CCMP_MIC_LEN);
	if (!out)
		return nullptr;
	// Taken after the allocation, so running out of memory uses up no number.
	uint64_t pn = ++ctx->tx_pn & CCMP_PN_MASK;
	auto* p = static_cast<uint8_t*>(iob_put(out, len + CCMP_HEADER_LEN + CCMP_MIC_LEN));
	memcpy(p, iobuf->data, IEEE80211_HDR_LEN);
	reinterpret_cast<ieee80211_frame*>(p)->fc |= IEEE80211_FC_PROTECTED;
	uint8_t* ch = p + IEEE80211_HDR_LEN;
	// The number is split around a zero byte and the extended-IV flag (key index 0):
	// 0x030405060708 goes out as 08 07 00 20 06 05 04 03.
	ch[0] = static_cast<uint8_t>(pn);
	ch[1] = static_cast<uint8_t>(pn >> 8);
	ch[2] = 0;
	ch[3] = 0x20;
	for (unsigned i = 0; i < 4; i++)
		ch[4 + i] = static_cast<uint8_t>(pn >> (16 + 8 * i));
	size_t body_len = len - IEEE80211_HDR_LEN;
	uint8_t* body = ch + CCMP_HEADER_LEN;
	memcpy(body, iob_c(iobuf->data) + IEEE80211_HDR_LEN, body_len);
	ccmp_ccm(ctx, p, pn, body, body_len, true, body + body_len);
	return out;
}

static io_buffer* ccmp_decrypt(net80211_crypto* crypto, io_buffer* iobuf) {
	ccmp_ctx* ctx = ccmp_of(crypto);
	size_t len = iob_len(iobuf);
	// Guards the body_len subtraction below against wrapping; an empty body is still accepted.
	if (len < IEEE80211_HDR_LEN + CCMP_HEADER_LEN + CCMP_MIC_LEN)
		return nullptr;
	auto* in = static_cast<const uint8_t*>(iobuf->data);
	const uint8_t* ch = in + IEEE80211_HDR_LEN;
	uint64_t pn = ch[0] | uint64_t(ch[1]) << 8;
	for (unsigned i = 0; i < 4; i++)
		pn |= uint64_t(ch[4 + i]) << (16 + 8 * i);
	if (pn <= ctx->rx_pn)
		return nullptr;
	size_t body_len = len - IEEE80211_HDR_LEN - CCMP_HEADER_LEN - CCMP_MIC_LEN;
	io_buffer* out = alloc_iob(IEEE80211_HDR_LEN + body_len);
	if (!out)
		return nullptr;
	auto* p = static_cast<uint8_t*>(iob_put(out, IEEE80211_HDR_LEN + body_len));
	memcpy(p + IEEE80211_HDR_LEN, ch + CCMP_HEADER_LEN, body_len);
	uint8_t mic[CCMP_MIC_LEN];
	// The MAC covers the header as sent, protected bit included.
	ccmp_ccm(ctx, in, pn, p + IEEE80211_HDR_LEN, body_len, false, mic);
	if (memcmp_consttime(mic, ch + CCMP_HEADER_LEN + body_len, CCMP_MIC_LEN) != 0) {
		free_iob(out);
		return nullptr;
	}
	memcpy(p, in, IEEE80211_HDR_LEN);
	reinterpret_cast<ieee80211_frame*>(p)->fc &= ~IEEE80211_FC_PROTECTED;
	// Moved only for a verified frame, so a forged high number cannot block later genuine ones.
	ctx->rx_pn = pn;
	return out;
}

NET80211_CRYPTO(NET80211_CRYPTO_ORDER_CCMP)
ccmp_crypto = {
	.algorithm = NET80211_CRYPT_CCMP,
	.init = ccmp_init,
	.encrypt = ccmp_encrypt,
	.decrypt = ccmp_decrypt,
	.priv_len = sizeof(ccmp_ctx),
	.priv = nullptr,
};

} // namespace tarn
