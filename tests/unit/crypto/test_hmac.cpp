/*
 * Tests what is built on the digests: HMAC, the 802.11i PRF, PBKDF2 and the CHAP responder, mostly
 * against published vectors. Who owns the key matters here: HMAC may shorten a long key in the
 * caller's buffer, while prf_sha1 must leave it untouched. A CHAP record goes through init,
 * updates in protocol order, respond and finish, and is empty again afterwards. One test reads
 * memory after it was freed, which is why AddressSanitizer's interface is included.
 */
#include <sanitizer/asan_interface.h>
#include "tests/unit/crypto/crypto_test.h"
#include "core/malloc.h"
#include "crypto/chap.h"
#include "crypto/md5.h"
#include "crypto/pbkdf2.h"
#include "crypto/prf.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// The expected hex also serves as the label of a failing case, since it is unique to its row.
struct hmac_case {
	std::vector<uint8_t> key, data;
	const char* expected;
};

// RFC 2202 test cases 1-7 for HMAC-MD5 and HMAC-SHA1.
TEST(hmac, rfc2202) {
	// 80 bytes exceed the 64-byte block of MD5 and SHA-1, so HMAC has to hash this key first.
	auto big = std::vector<uint8_t>(80, 0xaa);
	std::vector<uint8_t> k25;
	// Bytes 0x01 to 0x19, the 25-byte key of case 4.
	for (uint8_t i = 1; i <= 25; i++)
		k25.push_back(i);
	auto hash_first = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
	auto larger_data = bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
	hmac_case md5_cases[] = {
		{std::vector<uint8_t>(16, 0x0b), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
		{bytes("Jefe"), bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
		{std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
		{k25, std::vector<uint8_t>(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
		{std::vector<uint8_t>(16, 0x0c), bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
		{big, hash_first, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
		{big, larger_data, "6f630fad67cda0ee1fb1f562db3aa53e"},
	};
	// The data is the same as for MD5, but the repeated-byte keys of cases 1, 3 and 5 are 20 bytes
	// long, the SHA-1 digest size, where MD5 uses 16.
	hmac_case sha1_cases[] = {
		{std::vector<uint8_t>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
		{bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
		{std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
		 "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
		{k25, std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
		{std::vector<uint8_t>(20, 0x0c), bytes("Test With Truncation"),
		 "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
		{big, hash_first, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
		{big, larger_data, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
	};
	for (auto& c : md5_cases)
		EXPECT_EQ(hmac_hex(&md5_algorithm, c.key, c.data), c.expected) << c.expected;
	for (auto& c : sha1_cases)
		EXPECT_EQ(hmac_hex(&sha1_algorithm, c.key, c.data), c.expected) << c.expected;
}

// RFC 4231 test cases 1-4, 6 and 7 for HMAC-SHA256 (case 5 is a truncation).
TEST(hmac, rfc4231) {
	std::vector<uint8_t> k25;
	for (uint8_t i = 1; i <= 25; i++)
		k25.push_back(i);
	// Longer than SHA-256's 64-byte block, so both cases that use it go through the key hashing.
	auto big = std::vector<uint8_t>(131, 0xaa);
	hmac_case cases[] = {
		{std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
		 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
		{bytes("Jefe"), bytes("what do ya want for nothing?"),
		 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
		{std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
		 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
		{k25, std::vector<uint8_t>(50, 0xcd),
		 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
		{big, bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
		 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
		{big,
		 bytes("This is a test using a larger than block-size key and a larger than block-size "
		       "data. The key needs to be hashed before being used by the HMAC algorithm."),
		 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
	};
	for (auto& c : cases)
		EXPECT_EQ(hmac_hex(&sha256_algorithm, c.key, c.data), c.expected) << c.expected;
}

// An 80-byte key is replaced in the caller's buffer by its digest, and the reduced key
// gives the same HMAC when used again.
TEST(hmac, long_key_is_reduced_in_place) {
	auto key = std::vector<uint8_t>(80, 0xaa);
	auto msg = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
	std::vector<uint8_t> reduced;
	// The last argument hands back the key buffer as HMAC left it.
	std::string first = hmac_hex(&sha1_algorithm, key, msg, &reduced);
	EXPECT_EQ(hex(reduced), digest_hex(&sha1_algorithm, key.data(), key.size()));
	// The reduced key is 20 bytes and fits in a block, so it is used as it stands. A caller may
	// therefore keep using the buffer, as long as it also keeps the new length.
	EXPECT_EQ(hmac_hex(&sha1_algorithm, reduced, msg), first);
}

// IEEE 802.11i PRF test vectors (cases 2-4); a shorter request is a prefix.
TEST(prf_sha1, ieee80211_vectors) {
	struct {
		std::vector<uint8_t> key;
		const char* label;
		std::string data;
		const char* expected;
	} rows[] = {
		{bytes("Jefe"), "prefix-2", "what do ya want for nothing?",
		 "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c"},
		{std::vector<uint8_t>(80, 0xaa), "prefix-3", "Test Using Larger Than Block-Size Key - Hash Key First",
		 "0ab6c33ccf70d0d736f4b04c8a7373255511abc5073713163bd0b8c9eeb7e1956fa066820a73ddee3f6d3bd407e0682a"},
		{std::vector<uint8_t>(20, 0x0b), "prefix-4", "Hi There Again",
		 "248cfbc532ab38ffa483c8a2e40bf170eb542a2e0916d7bf6d97da2c4c5ca877736c53a65b03fa4b3745ce7613f6ad68"
		 "e0e4a798b7cf691c96176fd634a59a49"},
	};
	for (auto& r : rows) {
		// The call gets a copy, so that the row still has the original key for the comparison
		// below.
		auto key = r.key;
		// Two hex digits make a byte, so the expected text sets the request: 32, 48 and 64 bytes
		// for the three rows.
		size_t len = std::strlen(r.expected) / 2;
		std::vector<uint8_t> out(len);
		prf_sha1(key.data(), key.size(), r.label, r.data.data(), r.data.size(), out.data(), len);
		EXPECT_EQ(hex(out), r.expected) << r.label;
		EXPECT_EQ(key, r.key) << "the caller's key is left alone";
	}
	auto key = std::vector<uint8_t>(20, 0x0b);
	// 48 bytes are two whole SHA-1 outputs and 8 bytes of a third, so the last block is cut short.
	std::vector<uint8_t> out(48);
	prf_sha1(key.data(), key.size(), "prefix-4", "Hi There Again", 14, out.data(), out.size());
	// 96 hex digits are the first 48 of that row's 64 bytes: the requested length does not
	// influence the bytes produced.
	EXPECT_EQ(hex(out), std::string(rows[2].expected).substr(0, 96));
}

// RFC 6070, and IEEE 802.11i passphrase-to-PSK (SSID as salt, 4096 iterations, 32 bytes).
TEST(pbkdf2_sha1, rfc6070_and_psk_vectors) {
	// Strings with an explicit length keep the zero bytes inside "pass\0word" and "sa\0lt"; built
	// from a plain literal they would end at the first zero.
	struct {
		std::string pass, salt;
		int iter;
		const char* expected;
	} rows[] = {
		{"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
		{"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
		{"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
		{"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
		 "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
		{std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
		{"password", "IEEE", 4096, "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
		{"ThisIsAPassword", "ThisIsASSID", 4096,
		 "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
	};
	for (auto& r : rows) {
		// Requests of 20 bytes fit one SHA-1 block, 25 and 32 need a second that is cut short, and
		// 16 cuts the first.
		size_t len = std::strlen(r.expected) / 2;
		std::vector<uint8_t> out(len);
		pbkdf2_sha1(r.pass.data(), r.pass.size(), r.salt.data(), r.salt.size(), r.iter, out.data(), len);
		EXPECT_EQ(hex(out), r.expected) << r.pass << " " << r.iter;
	}
}

TEST(pbkdf2_sha1, no_iterations_give_zeros) {
	for (int iter : {0, -1}) {
		// Filled with 0xff so that the zeros must come from the call. 25 bytes reach past the
		// first 20-byte block, so the second is checked too.
		std::vector<uint8_t> out(25, 0xff);
		pbkdf2_sha1("p", 1, "s", 1, iter, out.data(), out.size());
		EXPECT_EQ(out, std::vector<uint8_t>(25, 0));
	}
}

// RFC 1994: the response is MD5 over identifier, secret and challenge.
TEST(chap, md5_response) {
	chap_response chap{};
	ASSERT_EQ(chap_init(&chap, &md5_algorithm), 0);
	EXPECT_EQ(chap.response_len, 16u);
	uint8_t id = 0x2a;
	auto secret = bytes("top secret");
	auto challenge = unhex("0123456789abcdeffedcba9876543210");
	// The updates are hashed in the order they arrive, so identifier, secret and challenge must be
	// fed in just this sequence.
	chap_update(&chap, &id, 1);
	chap_update(&chap, secret.data(), secret.size());
	chap_update(&chap, challenge.data(), challenge.size());
	chap_respond(&chap);

	// Builds the same message in one piece, so the response is checked against a plain digest as
	// well as the fixed value.
	std::vector<uint8_t> all{id};
	all.insert(all.end(), secret.begin(), secret.end());
	all.insert(all.end(), challenge.begin(), challenge.end());
	EXPECT_EQ(hex(chap.response, 16), digest_hex(&md5_algorithm, all.data(), all.size()));
	EXPECT_EQ(hex(chap.response, 16), "583f3d5d7241ae7dab8a97a940256729");

	// After finish the pointers are null and the length is zero, so the record no longer refers to
	// the freed memory.
	chap_finish(&chap);
	EXPECT_EQ(chap.digest, nullptr);
	EXPECT_EQ(chap.digest_ctx, nullptr);
	EXPECT_EQ(chap.response, nullptr);
	EXPECT_EQ(chap.response_len, 0u);
}

// The context and response are wiped before the memory goes back to the heap.
TEST(chap, finish_wipes_the_secret) {
	chap_response chap{};
	ASSERT_EQ(chap_init(&chap, &md5_algorithm), 0);
	auto secret = bytes("secretsecretsecretsecret");
	// These 24 bytes are less than one MD5 block, so they wait unhashed in the context, where the
	// search below can find them.
	chap_update(&chap, secret.data(), secret.size());
	// Saved now because finish clears the pointer. The context and the response share one
	// allocation that starts here: 88 + 16 = 104 bytes for MD5.
	auto* block = static_cast<uint8_t*>(chap.digest_ctx);
	size_t len = md5_algorithm.ctxsize + md5_algorithm.digestsize;
	// Proves that the search can find the secret; without this the check after finish could pass
	// for the wrong reason.
	ASSERT_NE(std::string(reinterpret_cast<char*>(block), len).find("secret"), std::string::npos);
	chap_finish(&chap);
	// The heap poisons what it frees (except its own free-list header): look at the
	// block all the same, then put the poison back where it was.
	std::vector<bool> poisoned(len);
	for (size_t i = 0; i < len; i++)
		poisoned[i] = __asan_address_is_poisoned(block + i);
	// Reading the freed bytes while they are poisoned would end the test with an AddressSanitizer
	// report.
	ASAN_UNPOISON_MEMORY_REGION(block, len);
	EXPECT_EQ(std::string(reinterpret_cast<char*>(block), len).find("secret"), std::string::npos);
	// Only bytes that were poisoned before are poisoned again, since the heap still needs access
	// to its free-list header.
	for (size_t i = 0; i < len; i++)
		if (poisoned[i])
			ASAN_POISON_MEMORY_REGION(block + i, 1);
}

TEST(chap, failed_init_leaves_an_empty_record) {
	chap_response chap{};
	// Larger than the whole heap, so the allocation must fail.
	digest_algorithm huge = md5_algorithm;
	// Changes a local copy, so the shared md5_algorithm record keeps its real size for other
	// tests.
	huge.ctxsize = HEAP_SIZE * 2;
	EXPECT_EQ(chap_init(&chap, &huge), -0x3101e089);
	EXPECT_EQ(chap.digest, nullptr);
	// The calls that normally follow init must cope with the empty record, so a caller that missed
	// the error does not write through a null pointer.
	chap_update(&chap, "x", 1);
	chap_respond(&chap);
	chap_finish(&chap);
	EXPECT_EQ(chap.response, nullptr);
}

} // namespace
