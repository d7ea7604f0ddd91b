/*
 * Runs the AES and ARC4 cipher records and the AES key unwrap against published vectors, and pins
 * the refusals and in-place uses that callers can depend on. A cipher is driven through its
 * record: cipher_setkey fills a context, then cipher_encrypt or cipher_decrypt works on it. An
 * ARC4 context also holds the position in the keystream, so a call carries on where the last one
 * stopped and only a new setkey starts over. The unwrap takes the raw key itself and reports
 * tampering through its return value.
 */
#include "tests/unit/crypto/crypto_test.h"
#include "crypto/aes.h"
#include "crypto/arc4.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Handles exactly one block, so in must hold at least 16 bytes. A refused key is recorded as a
// failure but does not stop the helper.
std::string aes_hex(bool decrypt, const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
	aes_context ctx;
	EXPECT_EQ(cipher_setkey(&aes_algorithm, &ctx, key.data(), key.size()), 0);
	uint8_t out[16];
	if (decrypt)
		cipher_decrypt(&aes_algorithm, &ctx, in.data(), out, 16);
	else
		cipher_encrypt(&aes_algorithm, &ctx, in.data(), out, 16);
	return hex(out, 16);
}

// FIPS 197 appendices B and C.
TEST(aes, fips197_examples_both_ways) {
	struct {
		const char *key, *plain, *cipher;
	} rows[] = {
		{"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
		 "3925841d02dc09fbdc118597196a0b32"},
		{"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
		 "69c4e0d86a7b0430d8cdb78070b4c55a"},
		{"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
		 "dda97ca4864cdfe06eaf70a0ec0d7191"},
		{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
		 "8ea2b7ca516745bfeafc49904b496089"},
	};
	for (auto& r : rows) {
		// The key length picks the variant: 32, 48 or 64 hex digits give 16, 24 or 32 key bytes.
		EXPECT_EQ(aes_hex(false, unhex(r.key), unhex(r.plain)), r.cipher) << r.key;
		EXPECT_EQ(aes_hex(true, unhex(r.key), unhex(r.cipher)), r.plain) << r.key;
	}
}

TEST(aes, record_and_key_lengths) {
	EXPECT_STREQ(aes_algorithm.name, "aes");
	EXPECT_EQ(aes_algorithm.ctxsize, 484u);
	EXPECT_EQ(aes_algorithm.blocksize, 16u);
	aes_context ctx;
	uint8_t key[33] = {};
	// None of these is 16, 24 or 32. The buffer has 33 bytes so that even the longest length stays
	// inside it.
	for (size_t len : {0, 8, 15, 17, 20, 31, 33})
		EXPECT_EQ(cipher_setkey(&aes_algorithm, &ctx, key, len), -0x1c08e082) << len;
}

// An in-place block works too (the key unwrap relies on it).
TEST(aes, in_place_block) {
	auto key = unhex("000102030405060708090a0b0c0d0e0f");
	auto block = unhex("00112233445566778899aabbccddeeff");
	aes_context ctx;
	cipher_setkey(&aes_algorithm, &ctx, key.data(), key.size());
	cipher_encrypt(&aes_algorithm, &ctx, block.data(), block.data(), 16);
	EXPECT_EQ(hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

const auto kek = unhex("000102030405060708090a0b0c0d0e0f");
// 24 bytes: an 8-byte integrity block followed by the 16 bytes of wrapped key.
const auto wrapped = unhex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");

// RFC 3394 section 4.1: 128 bits of key data under a 128-bit KEK.
TEST(aes_unwrap, rfc3394_example_and_tampering) {
	uint8_t out[16];
	EXPECT_EQ(aes_unwrap(kek.data(), wrapped.data(), out, wrapped.size()), 0);
	EXPECT_EQ(hex(out, 16), "00112233445566778899aabbccddeeff");

	// Flips the lowest bit of one byte at a time, so damage to the integrity block and to the key
	// data must both be caught.
	for (size_t i = 0; i < wrapped.size(); i++) {
		auto bad = wrapped;
		bad[i] ^= 0x01;
		uint8_t junk[16];
		// A non-zero fill shows that the zeros expected below were written by the unwrap.
		std::memset(junk, 0x55, sizeof(junk));
		EXPECT_EQ(aes_unwrap(kek.data(), bad.data(), junk, bad.size()), -1) << i;
		// Unauthenticated output is not left for the caller to pick up.
		EXPECT_EQ(hex(junk, 16), std::string(32, '0')) << i;
	}
}

TEST(aes_unwrap, in_place_like_the_key_handshake) {
	// Works on a copy, because the unwrap overwrites its own input here: the 16 bytes of key land
	// at the start of the 24-byte buffer.
	auto buf = wrapped;
	EXPECT_EQ(aes_unwrap(kek.data(), buf.data(), buf.data(), buf.size()), 0);
	EXPECT_EQ(hex(buf.data(), 16), "00112233445566778899aabbccddeeff");
}

// Lengths that are no whole number of blocks, or hold no key block, are refused before
// anything is read or written (length 0 and 8 included).
TEST(aes_unwrap, refuses_unusable_lengths) {
	// Starts with the RFC 3394 initial value. At length 8 there are no key blocks to process, so
	// an unwrap that skipped the length check would find the value intact and report success.
	uint8_t src[24] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
	uint8_t dst[24];
	for (size_t len : {0, 1, 7, 8, 9, 15, 17, 23}) {
		std::memset(dst, 0x77, sizeof(dst));
		EXPECT_EQ(aes_unwrap(kek.data(), src, dst, len), -1) << len;
		EXPECT_EQ(dst[0], 0x77) << len;
	}
	EXPECT_EQ(aes_unwrap(kek.data(), nullptr, nullptr, 0), -1);
}

// A wrap per RFC 3394 section 2.2.1, written out in the test, round-trips through the
// unwrap for key data long enough that the step counter passes 255.
TEST(aes_unwrap, long_key_data_uses_the_full_step_counter) {
	// Six passes over 50 blocks make 300 steps. The counter reaches 256 at j = 5, i = 6 and ends
	// at 300 = 0x12c, so its second byte matters too.
	const size_t n = 50;
	std::vector<uint8_t> plain(n * 8);
	for (size_t i = 0; i < plain.size(); i++)
		plain[i] = static_cast<uint8_t>(i * 13);
	aes_context ctx;
	cipher_setkey(&aes_algorithm, &ctx, kek.data(), 16);
	// The first 8 bytes are the running integrity register; key block i then sits at w[i * 8],
	// which is why i counts from 1.
	std::vector<uint8_t> w(8, 0xa6);
	w.insert(w.end(), plain.begin(), plain.end());
	for (uint64_t j = 0; j <= 5; j++) {
		for (size_t i = 1; i <= n; i++) {
			uint8_t b[16];
			std::memcpy(b, w.data(), 8);
			std::memcpy(b + 8, &w[i * 8], 8);
			cipher_encrypt(&aes_algorithm, &ctx, b, b, 16);
			uint64_t t = n * j + i;
			// XORs the counter in big-endian order: k = 0 goes to b[7]. For t = 300, b[7] takes
			// 0x2c and b[6] takes 0x01.
			for (unsigned k = 0; k < 8; k++)
				b[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
			std::memcpy(w.data(), b, 8);
			std::memcpy(&w[i * 8], b + 8, 8);
		}
	}
	std::vector<uint8_t> out(n * 8);
	EXPECT_EQ(aes_unwrap(kek.data(), w.data(), out.data(), w.size()), 0);
	EXPECT_EQ(out, plain);
}

// ARC4 XORs its keystream into the data, so encrypting zeros yields the keystream itself.
std::vector<uint8_t> keystream(const std::vector<uint8_t>& key, size_t len) {
	arc4_context ctx;
	EXPECT_EQ(cipher_setkey(&arc4_algorithm, &ctx, key.data(), key.size()), 0);
	std::vector<uint8_t> zeros(len), out(len);
	cipher_encrypt(&arc4_algorithm, &ctx, zeros.data(), out.data(), len);
	return out;
}

// RFC 6229 with the 40-bit key 0x0102030405.
TEST(arc4, rfc6229_keystream) {
	// 528 bytes just cover the last row checked, 32 bytes at offset 496.
	auto ks = keystream(unhex("0102030405"), 528);
	EXPECT_EQ(hex(ks.data(), 32), "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
	EXPECT_EQ(hex(ks.data() + 240, 32), "28cb1132c96ce286421dcaadb8b69eae1cfcf62b03eddb641d77dfcf7f8d8c93");
	EXPECT_EQ(hex(ks.data() + 496, 32), "42b7d0cdd918a8a33dd51781c81f40416459844432a7da923cfb3eb4980661f6");
}

TEST(arc4, skip_and_advance_match_the_keystream) {
	auto key = unhex("0102030405");
	auto ks = keystream(key, 272);
	std::vector<uint8_t> zeros(16), out(16);
	// Drops 256 bytes of keystream, then ciphers 16 zeros, which gives the second half of the row
	// at offset 240 above.
	arc4_skip(key.data(), key.size(), 256, zeros.data(), out.data(), 16);
	EXPECT_EQ(hex(out), "1cfcf62b03eddb641d77dfcf7f8d8c93");

	// Without source or destination the keystream advances silently, in any pieces.
	arc4_context ctx;
	cipher_setkey(&arc4_algorithm, &ctx, key.data(), key.size());
	cipher_encrypt(&arc4_algorithm, &ctx, nullptr, nullptr, 100);
	// 100 + 156 = 256, the same position that arc4_skip reached in one go.
	cipher_encrypt(&arc4_algorithm, &ctx, nullptr, nullptr, 156);
	cipher_decrypt(&arc4_algorithm, &ctx, zeros.data(), out.data(), 16);
	EXPECT_EQ(out, std::vector<uint8_t>(ks.begin() + 256, ks.begin() + 272));
}

TEST(arc4, encrypt_twice_restores_and_empty_key_is_refused) {
	auto key = unhex("0102030405060708090a0b0c0d0e0f10");
	auto text = bytes("attack at dawn, bring the wep keys");
	std::vector<uint8_t> c(text.size()), p(text.size());
	arc4_context a, b;
	cipher_setkey(&arc4_algorithm, &a, key.data(), key.size());
	cipher_encrypt(&arc4_algorithm, &a, text.data(), c.data(), text.size());
	// Decryption needs a freshly keyed context: a has already used up 34 bytes of keystream and
	// would go on from there.
	cipher_setkey(&arc4_algorithm, &b, key.data(), key.size());
	cipher_decrypt(&arc4_algorithm, &b, c.data(), p.data(), c.size());
	EXPECT_NE(c, text);
	EXPECT_EQ(p, text);

	EXPECT_EQ(cipher_setkey(&arc4_algorithm, &a, key.data(), 0), EINVAL_ARC4_KEY);
	EXPECT_STREQ(arc4_algorithm.name, "ARC4");
	EXPECT_EQ(arc4_algorithm.ctxsize, 264u);
	EXPECT_EQ(arc4_algorithm.blocksize, 1u);
}

} // namespace
