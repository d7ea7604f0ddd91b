/*
 * Checks the MD5, SHA-1 and SHA-256 records and the CRC-32 routine against published values, and
 * shows that cutting a message into pieces does not change the result. A digest is driven through
 * its record: init prepares the context, update may be called repeatedly, and final writes
 * digestsize bytes. The digest_hex helper gives the digest of a whole message; the published
 * vectors confirm it first, and the split test then uses it as its reference.
 */
#include "tests/unit/crypto/crypto_test.h"
#include "crypto/crc32.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

using namespace tarn;
using namespace tarn::test;

namespace {

struct digest_vector {
	const digest_algorithm* digest;
	std::string message;
	const char* expected;
};

// RFC 1321 appendix A.5 and the FIPS 180-4 examples.
const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"; // 56 bytes
// The rows copy two_blocks, so it must stay defined above this table: objects in one file are
// initialised in order. Its 56 bytes plus the 0x80 marker and the 8-byte length make 65, one more
// than a block holds.
const digest_vector vectors[] = {
	{&md5_algorithm, "", "d41d8cd98f00b204e9800998ecf8427e"},
	{&md5_algorithm, "a", "0cc175b9c0f1b6a831c399e269772661"},
	{&md5_algorithm, "abc", "900150983cd24fb0d6963f7d28e17f72"},
	{&md5_algorithm, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
	{&md5_algorithm, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
	{&md5_algorithm, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
	 "d174ab98d277d9f5a5611c2c9f419d9f"},
	{&md5_algorithm, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
	 "57edf4a22be3c955ac49da2e2107b67a"},
	{&sha1_algorithm, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
	{&sha1_algorithm, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
	{&sha1_algorithm, two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
	{&sha256_algorithm, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
	{&sha256_algorithm, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	{&sha256_algorithm, two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(digest, published_vectors) {
	for (auto& v : vectors)
		EXPECT_EQ(digest_hex(v.digest, v.message.data(), v.message.size()), v.expected)
			<< v.digest->name << " of \"" << v.message << "\"";
}

TEST(digest, records_match_their_algorithms) {
	struct {
		const digest_algorithm* d;
		const char* name;
		size_t ctx, block, size;
	} rows[] = {
		{&md5_algorithm, "md5", 88, 64, 16},
		{&sha1_algorithm, "sha1", 92, 64, 20},
		{&sha256_algorithm, "sha256", 112, 64, 32},
	};
	for (auto& r : rows) {
		EXPECT_STREQ(r.d->name, r.name);
		EXPECT_EQ(r.d->ctxsize, r.ctx);
		EXPECT_EQ(r.d->blocksize, r.block);
		EXPECT_EQ(r.d->digestsize, r.size);
		// The tests below use one digest_context type for whichever record is in turn, so no
		// record may need more than the common maximum.
		EXPECT_LE(r.d->ctxsize, DIGEST_CTX_MAX);
	}
}

// A million 'a's, fed in pieces that straddle block boundaries.
TEST(digest, million_a_in_pieces) {
	// 999 = 15 * 64 + 39, so the offset within a block moves with every piece. After 1001 pieces a
	// single byte is left for the last update.
	std::string chunk(999, 'a');
	struct {
		const digest_algorithm* d;
		const char* expected;
	} rows[] = {
		{&sha1_algorithm, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
		{&sha256_algorithm, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	};
	for (auto& r : rows) {
		digest_context ctx;
		r.d->init(ctx);
		size_t left = 1000000;
		while (left) {
			size_t n = std::min(left, chunk.size());
			r.d->update(ctx, chunk.data(), n);
			left -= n;
		}
		// Sized for SHA-256, the longest digest here; only digestsize bytes are compared.
		uint8_t out[32];
		r.d->final(ctx, out);
		EXPECT_EQ(hex(out, r.d->digestsize), r.expected) << r.d->name;
	}
}

// Every split of messages around the one- and two-block padding boundaries (55, 56, 63,
// 64 and 65 bytes) gives the digest of the whole, and a context is reusable after init.
TEST(digest, any_split_gives_the_same_digest) {
	std::vector<uint8_t> msg(130);
	// The factor 7 is odd, so all 130 bytes differ and a lost or swapped byte changes the digest.
	for (size_t i = 0; i < msg.size(); i++)
		msg[i] = static_cast<uint8_t>(i * 7 + 1);
	for (const digest_algorithm* d : {&md5_algorithm, &sha1_algorithm, &sha256_algorithm}) {
		// The marker and length take 9 bytes: 55 and 119 just fill one and two blocks, while 56
		// and 120 spill into a further one.
		for (size_t len : {55, 56, 63, 64, 65, 119, 120, 130}) {
			std::string whole = digest_hex(d, msg.data(), len);
			digest_context ctx;
			// Split 0 begins with an empty update, and split len leaves nothing for the inner
			// loop.
			for (size_t split = 0; split <= len; split++) {
				for (size_t step : {1, 3, 64}) {
					d->init(ctx);
					d->update(ctx, msg.data(), split);
					for (size_t off = split; off < len; off += step)
						d->update(ctx, msg.data() + off, std::min(step, len - off));
					uint8_t out[32];
					d->final(ctx, out);
					ASSERT_EQ(hex(out, d->digestsize), whole)
						<< d->name << " len " << len << " split " << split << " step " << step;
				}
			}
		}
	}
}

TEST(crc32, check_value_and_continuation) {
	const char* s = "123456789";
	// The usual check value includes a final inversion, which crc32_le leaves to the caller.
	EXPECT_EQ(~crc32_le(0xffffffff, s, 9), 0xcbf43926u);
	// The seed is used as given and the result is not inverted, so pieces chain.
	EXPECT_EQ(crc32_le(crc32_le(0xffffffff, s, 4), s + 4, 5), crc32_le(0xffffffff, s, 9));
	// No input returns the seed unchanged, so an empty piece in a chain does no harm.
	EXPECT_EQ(crc32_le(0x12345678, s, 0), 0x12345678u);
}

} // namespace
