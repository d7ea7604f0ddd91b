// TKIP: per-frame ARC4 keys from two phases of key mixing, the Michael message
// integrity code, and a sequence counter that refuses replays.
#include "core/malloc.h"
#include "crypto/aes.h"
#include "crypto/arc4.h"
#include "crypto/crc32.h"
#include "libc/string.h"
#include "net/wlan/crypto_order.h"
#include "net/wlan/crypto_wlan.h"

namespace tarn {

namespace {

// Protects frames in layers: a Michael MIC over addresses and body, a CRC over body and MIC, then
// ARC4 over all three under a key made for that frame. The key comes from tkip_mix_1, whose result
// is cached while the high counter half and transmitter stay the same, and tkip_mix_2, which runs
// per frame. Each direction has its own tkip_seq with counter and cache. Receiving undoes the
// layers in reverse on a trial copy of that state and commits it only when both checks pass.
constexpr size_t TKIP_IV_LEN = 8;
constexpr size_t TKIP_MIC_LEN = 8;
constexpr size_t TKIP_ICV_LEN = 4;
constexpr size_t TKIP_OVERHEAD = TKIP_IV_LEN + TKIP_MIC_LEN + TKIP_ICV_LEN;
constexpr size_t TKIP_KEY_LEN = 32;

// A 48-bit counter split into iv32 and iv16, with the phase 1 result for iv32 and ta. The cached
// p1k may be used only while p1k_valid is set.
struct tkip_seq {
	uint32_t iv32;
	uint16_t iv16;
	uint8_t ta[6];
	uint16_t p1k_valid;
	uint16_t p1k[5];
};

struct tkip_ctx {
	uint8_t key[TKIP_KEY_LEN]; // TK, the access point's MIC key, the station's MIC key
	tkip_seq tx;
	tkip_seq rx;
};

tkip_ctx* tkip_of(net80211_crypto* crypto) { return static_cast<tkip_ctx*>(crypto->priv); }

// Filled on the first call of tkip_s and shared by all instances.
uint16_t tkip_sbox_table[256];
bool tkip_sbox_ready;

// The TKIP S-box: each entry is 2·S(i) in the high byte and 3·S(i) in the low one.
uint16_t tkip_s(uint16_t v) {
	if (!tkip_sbox_ready) {
		for (unsigned i = 0; i < 256; i++) {
			uint8_t s = aes_sbox(static_cast<uint8_t>(i));
			// Doubling in the AES field: shift left, then fold an overflowing top bit back with
			// 0x1b. For input 0 the S-box gives 0x63, doubled 0xc6 and tripled 0xa5, so the entry
			// is 0xc6a5.
			uint8_t s2 = static_cast<uint8_t>((s << 1) ^ ((s & 0x80) ? 0x1b : 0));
			tkip_sbox_table[i] = static_cast<uint16_t>(s2 << 8 | (s2 ^ s));
		}
		tkip_sbox_ready = true;
	}
	// One table serves both bytes, because the high byte's entry is the same value with its halves
	// swapped. Input 0 gives 0xc6a5 ^ 0xa5c6 = 0x6363.
	uint16_t hi = tkip_sbox_table[v >> 8];
	return static_cast<uint16_t>(tkip_sbox_table[v & 0xff] ^ static_cast<uint16_t>(hi << 8 | hi >> 8));
}

uint16_t mk16(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>(hi << 8 | lo); }
// Reads the key as little-endian 16-bit words, n running from 0 to 7.
uint16_t tk16(const uint8_t* tk, unsigned n) { return mk16(tk[2 * n + 1], tk[2 * n]); }
uint16_t rotr1(uint16_t v) { return static_cast<uint16_t>(v >> 1 | v << 15); }

uint32_t rol32(uint32_t v, unsigned n) { return v << n | v >> (32 - n); }
uint32_t ror32(uint32_t v, unsigned n) { return v >> n | v << (32 - n); }

// The unkeyed mixing step of Michael. The order matters, as each line uses the value the one
// before it has just changed.
void michael_block(uint32_t& l, uint32_t& r) {
	r ^= rol32(l, 17);
	l += r;
	r ^= ((l & 0xff00ff00) >> 8) | ((l & 0x00ff00ff) << 8);
	l += r;
	r ^= rol32(l, 3);
	l += r;
	r ^= ror32(l, 2);
	l += r;
}

// Feeds bytes four at a time, keeping a partial word between calls.
struct michael_state {
	uint32_t l, r, word;
	unsigned have;
	void byte(uint8_t b) {
		// Words fill from the low byte: 01 02 03 04 becomes 0x04030201.
		word |= uint32_t(b) << (8 * have);
		if (++have == 4) {
			l ^= word;
			michael_block(l, r);
			word = 0;
			have = 0;
		}
	}
	void bytes(const uint8_t* p, size_t n) {
		for (size_t i = 0; i < n; i++)
			byte(p[i]);
	}
};

} // namespace

void tkip_michael(const uint8_t key[8], const uint8_t da[6], const uint8_t sa[6], const void* data, size_t len,
		  uint8_t mic[8]) {
	michael_state m = {get_le32(key), get_le32(key + 4), 0, 0};
	// The addresses and priority add 16 bytes, a whole number of words. With either address null
	// the MIC covers the data alone.
	if (da && sa) {
		static const uint8_t priority[4] = {0, 0, 0, 0};
		m.bytes(da, 6);
		m.bytes(sa, 6);
		m.bytes(priority, 4);
	}
	m.bytes(static_cast<const uint8_t*>(data), len);
	// Padding: 0x5a, then zeros up to a whole word and one more zero word.
	m.byte(0x5a);
	// Four zeros guarantee a full zero word at the end. Three leftover data bytes plus 0x5a fill
	// one word and these fill the next; with no leftover, three more zeros follow from the loop
	// below.
	for (int i = 0; i < 4; i++)
		m.byte(0);
	while (m.have)
		m.byte(0);
	put_le32(mic, m.l);
	put_le32(mic + 4, m.r);
	memzero_explicit(&m, sizeof(m));
}

// Phase 1 depends on the temporal key, the transmitter and the high counter half only, so its
// result holds for 65536 frames.
void tkip_mix_1(uint16_t p1k[5], const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32) {
	p1k[0] = static_cast<uint16_t>(iv32);
	p1k[1] = static_cast<uint16_t>(iv32 >> 16);
	p1k[2] = mk16(ta[1], ta[0]);
	p1k[3] = mk16(ta[3], ta[2]);
	p1k[4] = mk16(ta[5], ta[4]);
	for (unsigned i = 0; i < 8; i++) {
		// Alternates between the two 16-bit halves of each 32-bit key word, even rounds using the
		// first and odd rounds the second.
		unsigned j = 2 * (i & 1);
		p1k[0] = static_cast<uint16_t>(p1k[0] + tkip_s(p1k[4] ^ mk16(tk[1 + j], tk[0 + j])));
		p1k[1] = static_cast<uint16_t>(p1k[1] + tkip_s(p1k[0] ^ mk16(tk[5 + j], tk[4 + j])));
		p1k[2] = static_cast<uint16_t>(p1k[2] + tkip_s(p1k[1] ^ mk16(tk[9 + j], tk[8 + j])));
		p1k[3] = static_cast<uint16_t>(p1k[3] + tkip_s(p1k[2] ^ mk16(tk[13 + j], tk[12 + j])));
		p1k[4] = static_cast<uint16_t>(p1k[4] + tkip_s(p1k[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
	}
}

// Phase 2 brings in the low counter half, giving every frame its own ARC4 key. The S-box steps and
// rotations form a chain, each feeding the next, so they cannot be reordered.
void tkip_mix_2(uint8_t rc4key[16], const uint16_t p1k[5], const uint8_t tk[16], uint16_t iv16) {
	uint16_t ppk[6];
	for (unsigned i = 0; i < 5; i++)
		ppk[i] = p1k[i];
	ppk[5] = static_cast<uint16_t>(p1k[4] + iv16);
	ppk[0] = static_cast<uint16_t>(ppk[0] + tkip_s(ppk[5] ^ tk16(tk, 0)));
	ppk[1] = static_cast<uint16_t>(ppk[1] + tkip_s(ppk[0] ^ tk16(tk, 1)));
	ppk[2] = static_cast<uint16_t>(ppk[2] + tkip_s(ppk[1] ^ tk16(tk, 2)));
	ppk[3] = static_cast<uint16_t>(ppk[3] + tkip_s(ppk[2] ^ tk16(tk, 3)));
	ppk[4] = static_cast<uint16_t>(ppk[4] + tkip_s(ppk[3] ^ tk16(tk, 4)));
	ppk[5] = static_cast<uint16_t>(ppk[5] + tkip_s(ppk[4] ^ tk16(tk, 5)));
	ppk[0] = static_cast<uint16_t>(ppk[0] + rotr1(ppk[5] ^ tk16(tk, 6)));
	ppk[1] = static_cast<uint16_t>(ppk[1] + rotr1(ppk[0] ^ tk16(tk, 7)));
	ppk[2] = static_cast<uint16_t>(ppk[2] + rotr1(ppk[1]));
	ppk[3] = static_cast<uint16_t>(ppk[3] + rotr1(ppk[2]));
	ppk[4] = static_cast<uint16_t>(ppk[4] + rotr1(ppk[3]));
	ppk[5] = static_cast<uint16_t>(ppk[5] + rotr1(ppk[4]));
	// The first three key bytes are public and carry iv16, the middle one being forced into a form
	// that avoids known weak ARC4 keys. For 0x1234 they are 12 32 34.
	rc4key[0] = static_cast<uint8_t>(iv16 >> 8);
	rc4key[1] = static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7f);
	rc4key[2] = static_cast<uint8_t>(iv16);
	rc4key[3] = static_cast<uint8_t>(((ppk[5] ^ tk16(tk, 0)) >> 1) & 0xff);
	for (unsigned i = 0; i < 6; i++) {
		rc4key[4 + 2 * i] = static_cast<uint8_t>(ppk[i]);
		rc4key[5 + 2 * i] = static_cast<uint8_t>(ppk[i] >> 8);
	}
	memzero_explicit(ppk, sizeof(ppk));
}

// Leaves seq->iv32 alone, so the caller must store it or the cache will not match its counter.
static void tkip_frame_key(tkip_seq* seq, const uint8_t* tk, const uint8_t* ta, uint32_t iv32, uint16_t iv16,
			   uint8_t rc4key[16]) {
	if (!seq->p1k_valid || seq->iv32 != iv32 || memcmp(seq->ta, ta, 6) != 0) {
		tkip_mix_1(seq->p1k, tk, ta, iv32);
		memcpy(seq->ta, ta, 6);
		seq->p1k_valid = 1;
	}
	tkip_mix_2(rc4key, seq->p1k, tk, iv16);
}

static int tkip_init(net80211_crypto* crypto, const void* key, int keylen, const void* rsc) {
	tkip_ctx* ctx = tkip_of(crypto);
	if (keylen != static_cast<int>(TKIP_KEY_LEN))
		return TKIP_EINVAL;
	if (rsc) {
		auto* r = static_cast<const uint8_t*>(rsc);
		// The starting counter is low half first: bytes 05 00 01 00 00 00 give iv16 5 and iv32 1,
		// so the next frame accepted is at least 6 within that iv32.
		ctx->rx.iv16 = static_cast<uint16_t>(r[0] | r[1] << 8);
		ctx->rx.iv32 = get_le32(r + 2);
	}
	memcpy(ctx->key, key, TKIP_KEY_LEN);
	return 0;
}

static io_buffer* tkip_encrypt(net80211_crypto* crypto, io_buffer* iobuf) {
	tkip_ctx* ctx = tkip_of(crypto);
	size_t len = iob_len(iobuf);
	if (len < IEEE80211_HDR_LEN)
		return nullptr;
	io_buffer* out = alloc_iob(len + TKIP_OVERHEAD);
	if (!out)
		return nullptr;
	// The first counter used is 1; a wrap of the low half moves the high half on.
	uint16_t iv16 = static_cast<uint16_t>(ctx->tx.iv16 + 1);
	uint32_t iv32 = ctx->tx.iv32 + (iv16 == 0 ? 1 : 0);
	// The new iv32 is stored before tkip_frame_key compares it, so that test would see no change.
	// Clearing the flag is what forces phase 1 to run again.
	if (iv16 == 0)
		ctx->tx.p1k_valid = 0;
	ctx->tx.iv16 = iv16;
	ctx->tx.iv32 = iv32;

	auto* in = static_cast<const uint8_t*>(iobuf->data);
	auto* frame = reinterpret_cast<const ieee80211_frame*>(in);
	size_t body_len = len - IEEE80211_HDR_LEN;
	auto* p = static_cast<uint8_t*>(iob_put(out, len + TKIP_OVERHEAD));
	memcpy(p, in, IEEE80211_HDR_LEN);
	reinterpret_cast<ieee80211_frame*>(p)->fc |= IEEE80211_FC_PROTECTED;
	uint8_t rc4key[16];
	tkip_frame_key(&ctx->tx, ctx->key, frame->addr2, iv32, iv16, rc4key);
	uint8_t* ivh = p + IEEE80211_HDR_LEN;
	// Sends the public key bytes as they are, then the extended-IV flag with key index 0 and the
	// high counter half.
	ivh[0] = rc4key[0];
	ivh[1] = rc4key[1];
	ivh[2] = rc4key[2];
	ivh[3] = 0x20;
	put_le32(ivh + 4, iv32);
	uint8_t* body = ivh + TKIP_IV_LEN;
	memcpy(body, in + IEEE80211_HDR_LEN, body_len);
	// Towards the access point, addr3 is the destination and addr2 the source, and the station's
	// MIC key applies. Michael has to run before ARC4 because it covers plaintext.
	tkip_michael(ctx->key + 24, frame->addr3, frame->addr2, body, body_len, body + body_len);
	put_le32(body + body_len + TKIP_MIC_LEN, ~crc32_le(0xffffffff, body, body_len + TKIP_MIC_LEN));
	arc4_skip(rc4key, sizeof(rc4key), 0, body, body, body_len + TKIP_MIC_LEN + TKIP_ICV_LEN);
	memzero_explicit(rc4key, sizeof(rc4key));
	return out;
}

static io_buffer* tkip_decrypt(net80211_crypto* crypto, io_buffer* iobuf) {
	tkip_ctx* ctx = tkip_of(crypto);
	size_t len = iob_len(iobuf);
	if (len < IEEE80211_HDR_LEN + TKIP_OVERHEAD)
		return nullptr;
	auto* in = static_cast<const uint8_t*>(iobuf->data);
	auto* frame = reinterpret_cast<const ieee80211_frame*>(in);
	const uint8_t* ivh = in + IEEE80211_HDR_LEN;
	// Rebuilds iv16 from bytes 0 and 2; byte 1 is derived from byte 0 and adds nothing.
	uint16_t iv16 = static_cast<uint16_t>(ivh[0] << 8 | ivh[2]);
	uint32_t iv32 = get_le32(ivh + 4);
	// Compares the halves as one 48-bit number: after iv32 1 and iv16 0xffff, iv32 2 with iv16 0
	// is accepted, while an equal pair is refused.
	if (iv32 < ctx->rx.iv32 || (iv32 == ctx->rx.iv32 && iv16 <= ctx->rx.iv16))
		return nullptr;
	size_t body_len = len - IEEE80211_HDR_LEN - TKIP_OVERHEAD;
	io_buffer* out = alloc_iob(IEEE80211_HDR_LEN + body_len + TKIP_MIC_LEN + TKIP_ICV_LEN);
	if (!out)
		return nullptr;
	auto* p = static_cast<uint8_t*>(iob_put(out, IEEE80211_HDR_LEN + body_len + TKIP_MIC_LEN + TKIP_ICV_LEN));
	memcpy(p, in, IEEE80211_HDR_LEN);
	reinterpret_cast<ieee80211_frame*>(p)->fc &= ~IEEE80211_FC_PROTECTED;
	// A trial key for this frame: the cached phase 1 changes only once the frame passes.
	tkip_seq trial = ctx->rx;
	uint8_t rc4key[16];
	tkip_frame_key(&trial, ctx->key, frame->addr2, iv32, iv16, rc4key);
	uint8_t* body = p + IEEE80211_HDR_LEN;
	arc4_skip(rc4key, sizeof(rc4key), 0, ivh + TKIP_IV_LEN, body, body_len + TKIP_MIC_LEN + TKIP_ICV_LEN);
	memzero_explicit(rc4key, sizeof(rc4key));
	// The CRC is tested first, so a frame damaged on the air is dropped before Michael runs.
	bool ok = get_le32(body + body_len + TKIP_MIC_LEN) == ~crc32_le(0xffffffff, body, body_len + TKIP_MIC_LEN);
	if (ok) {
		uint8_t mic[TKIP_MIC_LEN];
		// From the access point, addr1 is the destination and addr3 the source, under the access
		// point's MIC key.
		tkip_michael(ctx->key + 16, frame->addr1, frame->addr3, body, body_len, mic);
		ok = memcmp_consttime(mic, body + body_len, TKIP_MIC_LEN) == 0;
	}
	if (!ok) {
		memzero_explicit(&trial, sizeof(trial));
		free_iob(out);
		return nullptr;
	}
	// The MIC and CRC were decrypted into the buffer for checking; this trims them so the caller
	// gets header and body only.
	iob_unput(out, TKIP_MIC_LEN + TKIP_ICV_LEN);
	// The trial still holds the old counter, so both halves are set after the copy, which also
	// makes iv32 agree with the cached phase 1.
	ctx->rx = trial;
	ctx->rx.iv32 = iv32;
	ctx->rx.iv16 = iv16;
	return out;
}

NET80211_CRYPTO(NET80211_CRYPTO_ORDER_TKIP)
tkip_crypto = {
	.algorithm = NET80211_CRYPT_TKIP,
	.init = tkip_init,
	.encrypt = tkip_encrypt,
	.decrypt = tkip_decrypt,
	.priv_len = sizeof(tkip_ctx),
	.priv = nullptr,
};

} // namespace tarn
