// AES with one 8-byte table entry per byte value and direction: the 32-bit word at
// offsets 1 to 4 of an entry is one rotation of that byte's MixColumns column, so a
// round is sixteen lookups. The tables are computed at the first key setup.
#include "crypto/aes.h"
#include "crypto/bytes.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

namespace {

uint8_t aes_enc_table[256][8]; // S, S, S, 3S, 2S, S, S, 3S
uint8_t aes_dec_table[256][8]; // Si, 9Si, 13Si, 11Si, 14Si, 9Si, 13Si, 11Si
bool aes_tables_ready;

uint8_t gf_double(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

uint8_t gf_mul(uint8_t a, uint8_t b) {
	uint8_t r = 0;
	for (; b; b >>= 1, a = gf_double(a))
		if (b & 1)
			r ^= a;
	return r;
}

uint8_t rol8(uint8_t x, unsigned n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

void aes_build_tables() {
	// Powers of the generator 3 give every nonzero element and its inverse.
	uint8_t exp[256], log[256] = {};
	uint8_t x = 1;
	for (unsigned i = 0; i < 255; i++) {
		exp[i] = x;
		log[x] = static_cast<uint8_t>(i);
		x ^= gf_double(x);
	}
	for (unsigned v = 0; v < 256; v++) {
		uint8_t inv = v ? exp[(255 - log[v]) % 255] : 0;
		uint8_t s = inv ^ rol8(inv, 1) ^ rol8(inv, 2) ^ rol8(inv, 3) ^ rol8(inv, 4) ^ 0x63;
		uint8_t s2 = gf_double(s), s3 = s2 ^ s;
		uint8_t* e = aes_enc_table[v];
		e[0] = e[1] = e[2] = e[5] = e[6] = s;
		e[3] = e[7] = s3;
		e[4] = s2;
		uint8_t* d = aes_dec_table[s];
		d[0] = static_cast<uint8_t>(v);
		d[1] = d[5] = gf_mul(static_cast<uint8_t>(v), 9);
		d[2] = d[6] = gf_mul(static_cast<uint8_t>(v), 13);
		d[3] = d[7] = gf_mul(static_cast<uint8_t>(v), 11);
		d[4] = gf_mul(static_cast<uint8_t>(v), 14);
	}
	aes_tables_ready = true;
}

// The column contribution of byte `b` taken from row `row` of the input.
inline uint32_t enc_column(uint32_t b, unsigned row) { return get_le32(&aes_enc_table[b & 0xff][4 - row]); }
inline uint32_t dec_column(uint32_t b, unsigned row) { return get_le32(&aes_dec_table[b & 0xff][4 - row]); }

uint32_t sub_word(uint32_t w) {
	return uint32_t(aes_enc_table[w & 0xff][0]) | uint32_t(aes_enc_table[(w >> 8) & 0xff][0]) << 8 |
	       uint32_t(aes_enc_table[(w >> 16) & 0xff][0]) << 16 | uint32_t(aes_enc_table[w >> 24][0]) << 24;
}

uint32_t inv_mix_column(uint32_t w) {
	uint8_t a[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
	uint32_t r = 0;
	for (unsigned i = 0; i < 4; i++) {
		uint8_t v = gf_mul(a[i], 14) ^ gf_mul(a[(i + 1) % 4], 11) ^ gf_mul(a[(i + 2) % 4], 13) ^
			    gf_mul(a[(i + 3) % 4], 9);
		r |= uint32_t(v) << (8 * i);
	}
	return r;
}

int aes_setkey(void* ctx, const void* key, size_t keylen) {
	auto* c = static_cast<aes_context*>(ctx);
	if (keylen != 16 && keylen != 24 && keylen != 32)
		return EINVAL_AES_KEY;
	if (!aes_tables_ready)
		aes_build_tables();
	unsigned nk = static_cast<unsigned>(keylen / 4);
	unsigned rounds = nk + 6;
	unsigned words = 4 * (rounds + 1);
	uint32_t* w = c->encrypt_keys;
	for (unsigned i = 0; i < nk; i++)
		w[i] = get_le32(static_cast<const uint8_t*>(key) + 4 * i);
	uint8_t rcon = 1;
	for (unsigned i = nk; i < words; i++) {
		uint32_t t = w[i - 1];
		if (i % nk == 0) {
			t = sub_word(crypto_bytes::ror32(t, 8)) ^ rcon;
			rcon = gf_double(rcon);
		} else if (nk > 6 && i % nk == 4) {
			t = sub_word(t);
		}
		w[i] = w[i - nk] ^ t;
	}
	// The equivalent inverse cipher: round keys in reverse, the middle ones unmixed.
	uint32_t* d = c->decrypt_keys;
	for (unsigned r = 0; r <= rounds; r++) {
		for (unsigned j = 0; j < 4; j++) {
			uint32_t k = w[4 * (rounds - r) + j];
			d[4 * r + j] = (r == 0 || r == rounds) ? k : inv_mix_column(k);
		}
	}
	c->round_keys = rounds + 1;
	return 0;
}

void aes_setiv(void*, const void*) {}

template <bool Decrypt> void aes_block(const aes_context* c, const uint8_t* src, uint8_t* dst) {
	const uint32_t* k = Decrypt ? c->decrypt_keys : c->encrypt_keys;
	unsigned rounds = c->round_keys - 1;
	// Row r of output column j comes from column j + r (encrypt) or j - r (decrypt).
	constexpr unsigned s1 = Decrypt ? 3 : 1, s3 = Decrypt ? 1 : 3;
	auto col = [](uint32_t b, unsigned row) { return Decrypt ? dec_column(b, row) : enc_column(b, row); };
	uint32_t s[4], t[4];
	for (unsigned j = 0; j < 4; j++)
		s[j] = get_le32(src + 4 * j) ^ k[j];
	for (unsigned r = 1; r < rounds; r++) {
		k += 4;
		for (unsigned j = 0; j < 4; j++)
			t[j] = col(s[j], 0) ^ col(s[(j + s1) % 4] >> 8, 1) ^ col(s[(j + 2) % 4] >> 16, 2) ^
			       col(s[(j + s3) % 4] >> 24, 3) ^ k[j];
		for (unsigned j = 0; j < 4; j++)
			s[j] = t[j];
	}
	k += 4;
	const uint8_t(*box)[8] = Decrypt ? aes_dec_table : aes_enc_table;
	for (unsigned j = 0; j < 4; j++) {
		uint32_t v = uint32_t(box[s[j] & 0xff][0]) | uint32_t(box[(s[(j + s1) % 4] >> 8) & 0xff][0]) << 8 |
			     uint32_t(box[(s[(j + 2) % 4] >> 16) & 0xff][0]) << 16 |
			     uint32_t(box[s[(j + s3) % 4] >> 24][0]) << 24;
		put_le32(dst + 4 * j, v ^ k[j]);
	}
}

// Whole 16-byte blocks; the WPA and CCMP users pass exactly one.
void aes_encrypt(void* ctx, const void* src, void* dst, size_t len) {
	for (size_t off = 0; off + AES_BLOCK_SIZE <= len; off += AES_BLOCK_SIZE)
		aes_block<false>(static_cast<aes_context*>(ctx), static_cast<const uint8_t*>(src) + off,
				 static_cast<uint8_t*>(dst) + off);
}

void aes_decrypt(void* ctx, const void* src, void* dst, size_t len) {
	for (size_t off = 0; off + AES_BLOCK_SIZE <= len; off += AES_BLOCK_SIZE)
		aes_block<true>(static_cast<aes_context*>(ctx), static_cast<const uint8_t*>(src) + off,
				static_cast<uint8_t*>(dst) + off);
}

} // namespace

const cipher_algorithm aes_algorithm = {
	"aes", AES_CTX_SIZE, AES_BLOCK_SIZE, aes_setkey, aes_setiv, aes_encrypt, aes_decrypt,
};

uint8_t aes_sbox(uint8_t v) {
	if (!aes_tables_ready)
		aes_build_tables();
	return aes_enc_table[v][0];
}

int aes_unwrap(const void* kek, const void* src, void* dst, size_t src_len) {
	// At least the integrity block and one key block, in whole 8-byte blocks.
	if (src_len < 16 || src_len % 8)
		return -1;
	size_t n = src_len / 8 - 1;
	aes_context ctx;
	aes_setkey(&ctx, kek, 16);
	uint8_t block[16];
	memcpy(block, src, 8);
	auto* r = static_cast<uint8_t*>(dst);
	memmove(r, static_cast<const uint8_t*>(src) + 8, n * 8);
	for (int j = 5; j >= 0; j--) {
		for (size_t i = n; i >= 1; i--) {
			// A ^= t with t as a 64-bit big-endian number, as long as n may be.
			uint64_t t = n * static_cast<uint64_t>(j) + i;
			for (unsigned b = 0; b < 8; b++)
				block[7 - b] ^= static_cast<uint8_t>(t >> (8 * b));
			memcpy(block + 8, r + (i - 1) * 8, 8);
			aes_block<true>(&ctx, block, block);
			memcpy(r + (i - 1) * 8, block + 8, 8);
		}
	}
	static const uint8_t iv[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
	int ok = memcmp_consttime(block, iv, 8) == 0;
	memzero_explicit(&ctx, sizeof(ctx));
	memzero_explicit(block, sizeof(block));
	if (!ok) {
		memzero_explicit(dst, n * 8);
		return -1;
	}
	return 0;
}

} // namespace tarn
