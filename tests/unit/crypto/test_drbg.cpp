/*
 * Tests the random generator layer by layer: the HMAC_DRBG core, the entropy input with its health
 * tests, the drbg built on both, and the shared rbg instance behind identifiers and secrets. A
 * scripted noise source counts samples, enables and disables, which lets the tests tell exactly
 * when entropy was drawn and whether the source was switched off again. The noise source pointer,
 * the health test state and rbg are global, so the fixture resets them around each test. A state
 * must be instantiated before it can generate or reseed.
 */
#include "tests/unit/crypto/crypto_test.h"
#include "core/init.h"
#include "core/settings.h"
#include "crypto/drbg.h"
#include "crypto/entropy.h"
#include "crypto/hmac_drbg.h"
#include "crypto/rbg.h"
#include "crypto/sha256.h"
#include "tests/platform/test_noise.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// All fields are hex text. add1 and add2 are the additional input of the first and second
// generate.
struct cavp_case {
	const char *entropy, *nonce, *add1, *add2, *expected;
};

// NIST CAVP HMAC_DRBG, SHA-256, no prediction resistance, no reseed: instantiate, two
// generates of 1024 bits, the second one's output.
const cavp_case cavp_cases[] = {
	{"ca851911349384bffe89de1cbdc46e6831e44d34a4fb935ee285dd14b71a7488", "659ba96c601dc69fc902940805ec0ca8", "", "",
	 "e528e9abf2dece54d47c7e75e5fe302149f817ea9fb4bee6f4199697d04d5b89d54fbb978a15b5c443c9ec21036d2460"
	 "b6f73ebad0dc2aba6e624abf07745bc107694bb7547bb0995f70de25d6b29e2d3011bb19d27676c07162c8b5ccde0668"
	 "961df86803482cb37ed6d5c0bb8d50cf1f50d476aa0458bdaba806f48be9dcb8"},
	{"79737479ba4e7642a221fcfd1b820b134e9e3540a35bb48ffae29c20f5418ea3", "3593259c092bef4129bc2c6c9e19f343", "", "",
	 "cf5ad5984f9e43917aa9087380dac46e410ddc8a7731859c84e9d0f31bd43655b924159413e2293b17610f211e09f770"
	 "f172b8fb693a35b85d3b9e5e63b1dc252ac0e115002e9bedfb4b5b6fd43f33b8e0eafb2d072e1a6fee1f159df9b51e6c"
	 "8da737e60d5032dd30544ec51558c6f080bdbdab1de8a939e961e06b5f1aca37"},
	{"d3cc4d1acf3dde0c4bd2290d262337042dc632948223d3a2eaab87da44295fbd", "0109b0e729f457328aa18569a9224921",
	 "3c311848183c9a212a26f27f8c6647e40375e466a0857cc39c4e47575d53f1f6",
	 "fcb9abd19ccfbccef88c9c39bfb3dd7b1c12266c9808992e305bc3cff566e4e4",
	 "9c7b758b212cd0fcecd5daa489821712e3cdea4467b560ef5ddc24ab47749a1f1ffdbbb118f4e62fcfca3371b8fbfc5b"
	 "0646b83e06bfbbab5fac30ea09ea2bc76f1ea568c9be0444b2cc90517b20ca825f2d0eccd88e7175538b85d90ab39018"
	 "3ca6395535d34473af6b5a5b88f5a59ee7561573337ea819da0dcc3573a22974"},
	{"13c752b9e745ce77bbc7c0dbda982313d3fe66f903e83ebd8dbe4ff0c11380e9", "f1a533095d6174164bd7c82532464ae7",
	 "4f53db89b9ba7fc00767bc751fb8f3c103fe0f76acd6d5c7891ab15b2b7cf67c",
	 "582c2a7d34679088cca6bd28723c99aac07db46c332dc0153d1673256903b446",
	 "6311f4c0c4cd1f86bd48349abb9eb930d4f63df5e5f7217d1d1b91a71d8a6938b0ad2b3e897bd7e3d8703db125fab30e"
	 "03464fad41e5ddf5bf9aeeb5161b244468cfb26a9d956931a5412c97d64188b0da1bd907819c686f39af82e91cfeef0c"
	 "bffb5d1e229e383bed26d06412988640706815a6e820796876f416653e464961"},
};

TEST(hmac_drbg, cavp_sha256_no_prediction_resistance) {
	for (auto& c : cavp_cases) {
		auto seed = unhex(c.entropy);
		auto nonce = unhex(c.nonce);
		// The core takes a single block of seed material, so the nonce is appended to the entropy:
		// 32 + 16 = 48 bytes.
		seed.insert(seed.end(), nonce.begin(), nonce.end());
		auto add1 = unhex(c.add1), add2 = unhex(c.add2);
		hmac_drbg_state st;
		hmac_drbg_instantiate(&sha256_algorithm, &st, seed.data(), seed.size(), nullptr, 0);
		uint8_t out[128];
		// This output is overwritten by the next call, but the call cannot be dropped: it moves
		// the state on to where the expected bytes come from.
		ASSERT_EQ(hmac_drbg_generate(&sha256_algorithm, &st, add1.data(), add1.size(), out, sizeof(out)), 0);
		ASSERT_EQ(hmac_drbg_generate(&sha256_algorithm, &st, add2.data(), add2.size(), out, sizeof(out)), 0);
		EXPECT_EQ(hex(out, sizeof(out)), c.expected) << c.entropy;
	}
}

TEST(hmac_drbg, refuses_past_the_reseed_interval) {
	hmac_drbg_state st;
	uint8_t seed[48] = {1, 2, 3};
	hmac_drbg_instantiate(&sha256_algorithm, &st, seed, sizeof(seed), nullptr, 0);
	uint8_t out[4];
	for (unsigned i = 0; i < 1024; i++)
		ASSERT_EQ(hmac_drbg_generate(&sha256_algorithm, &st, nullptr, 0, out, sizeof(out)), 0) << i;
	// One seeding covers 1024 requests. The core has no entropy of its own to draw on, so request
	// 1025 is an error until the caller reseeds.
	EXPECT_EQ(hmac_drbg_generate(&sha256_algorithm, &st, nullptr, 0, out, sizeof(out)), -0x4a24e098);
	hmac_drbg_reseed(&sha256_algorithm, &st, seed, 32, nullptr, 0);
	EXPECT_EQ(hmac_drbg_generate(&sha256_algorithm, &st, nullptr, 0, out, sizeof(out)), 0);
}

// The generator and its noise source, with the test source in place and the health
// tests starting afresh for each test.
class rbg_test : public ::testing::Test {
protected:
	// rbg is wiped as well, since it is global and could still be seeded from earlier.
	void SetUp() override {
		test_noise_reset();
		entropy_reset();
		entropy_noise = &test_entropy_source;
		drbg_uninstantiate(&rbg);
	}
	void TearDown() override {
		drbg_uninstantiate(&rbg);
		drbg_uninstantiate(&state);
		// Tests outside this fixture must find the platform source in place again.
		entropy_noise = &platform_entropy_source;
		entropy_reset();
		test_noise_reset();
	}
	// Starts zeroed, so valid is false until a test instantiates it.
	drbg_state state{};
};

uint8_t stuck_value;
// Reports success every time, so only the health tests can notice that the value never changes.
int stuck_noise(uint8_t* noise) {
	*noise = stuck_value;
	return 0;
}

// Runs of 20 equal samples separated by one other value.
unsigned pattern_index;
// Indexes 0 to 19 give 0xa5 and index 20 gives 0x5a, then the pattern repeats. A run of 20 stays
// below the 24 identical samples that trip the repetition test, which leaves the proportion test
// to catch it.
int runs_of_twenty(uint8_t* noise) {
	*noise = (pattern_index++ % 21 == 20) ? 0x5a : 0xa5;
	return 0;
}

// Never touches its argument, so a test may call it with a null pointer just to learn the error
// code.
int failing_noise(uint8_t*) { return make_error(EIO, error_object(ERRCLASS_PLATFORM, 0x41)); }

// A stream that repeats from its start whenever the test rewinds it.
uint32_t replay_seed;
// The sequence depends on replay_seed alone: setting the same seed again gives the same samples,
// and so the same generator state.
int replayable_noise(uint8_t* noise) {
	replay_seed = replay_seed * 1103515245 + 12345;
	*noise = static_cast<uint8_t>(replay_seed >> 16);
	return 0;
}

TEST_F(rbg_test, stuck_source_fails_the_repetition_test_for_good) {
	test_noise.source = stuck_noise;
	uint8_t out[32];
	EXPECT_EQ(drbg_instantiate(&state, nullptr, 0), -0x4226e195);
	EXPECT_EQ(test_noise.samples, 24u) << "the 24th identical sample fails";
	EXPECT_FALSE(state.valid);
	// The source has to be switched off on the failure path too.
	EXPECT_EQ(test_noise.enables, test_noise.disables);
	EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out, sizeof(out)), EINVAL_DRBG);

	// The failure is latched: no further sampling, the same error every time.
	test_noise.source = nullptr;
	EXPECT_EQ(drbg_instantiate(&state, nullptr, 0), EPIPE_REPETITION_COUNT);
	EXPECT_EQ(test_noise.samples, 24u);
	// A direct request for entropy meets the same latch as one made through the generator.
	EXPECT_EQ(get_entropy_input(98, out, 32), EPIPE_REPETITION_COUNT);
	EXPECT_EQ(test_noise.enables, test_noise.disables);
}

TEST_F(rbg_test, latched_failure_stops_reseeds_of_a_running_generator) {
	uint8_t out[32];
	ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
	// The generator was seeded from good noise. A reseed draws 98 samples, far more than the 24
	// equal ones needed, so the failure falls within the next call.
	test_noise.source = stuck_noise;
	EXPECT_EQ(drbg_reseed(&state, nullptr, 0), EPIPE_REPETITION_COUNT);
	// The fourth argument asks for prediction resistance, which forces a reseed before any output,
	// and that reseed fails.
	EXPECT_EQ(drbg_generate(&state, nullptr, 0, 1, out, sizeof(out)), EPIPE_REPETITION_COUNT);
	// Without prediction resistance the seeded generator still answers until it must reseed.
	EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out, sizeof(out)), 0);
}

TEST_F(rbg_test, runs_of_twenty_fail_the_adaptive_proportion_test) {
	pattern_index = 0;
	test_noise.source = runs_of_twenty;
	// Of the first 55 samples only 21 and 42 are 0x5a, leaving 53 of 0xa5: the one that opened the
	// window and 52 repeats. That lies beyond the 51 startup samples, so the window runs on into
	// the first delivery.
	EXPECT_EQ(drbg_instantiate(&state, nullptr, 0), -0x4226e295);
	// The window opened at sample 1; its 52nd repeat after that is sample 55.
	EXPECT_EQ(test_noise.samples, 55u);
	EXPECT_FALSE(state.valid);
}

TEST_F(rbg_test, noise_source_errors_are_returned_and_latched) {
	test_noise.enable_result = make_error(EIO, error_object(ERRCLASS_PLATFORM, 0x41), 1);
	uint8_t out[32];
	EXPECT_EQ(get_entropy_input(98, out, 32), test_noise.enable_result);
	EXPECT_EQ(test_noise.disables, 0u) << "nothing to disable after a failed enable";

	// The failed enable was not latched: the next request reaches the source and comes back with
	// the source's own error.
	test_noise.enable_result = 0;
	test_noise.source = failing_noise;
	int rc = failing_noise(nullptr);
	EXPECT_EQ(get_entropy_input(98, out, 32), rc);
	EXPECT_EQ(test_noise.disables, 1u);
	test_noise.source = nullptr;
	EXPECT_EQ(get_entropy_input(98, out, 32), rc);
	// Only the read that failed was counted; the repeat call returned the latched error without
	// sampling.
	EXPECT_EQ(test_noise.samples, 1u);
}

TEST_F(rbg_test, startup_test_runs_once_before_the_first_delivery) {
	uint8_t out[32];
	ASSERT_EQ(get_entropy_input(98, out, 32), 0);
	// The startup test takes 51 samples, and the first argument is the number of samples for the
	// request itself. The second request adds just its own 147.
	EXPECT_EQ(test_noise.samples, 51u + 98u);
	ASSERT_EQ(get_entropy_input(147, out, 32), 0);
	EXPECT_EQ(test_noise.samples, 51u + 98u + 147u);
	EXPECT_EQ(test_noise.enables, 2u);
	EXPECT_EQ(test_noise.disables, 2u);
	// The buffer holds only 32 bytes, so the refusal must come before anything is written.
	EXPECT_EQ(get_entropy_input(1, out, ENTROPY_MAX_LEN + 1), ERANGE_ENTROPY);
}

TEST_F(rbg_test, request_and_input_limits) {
	// One byte more than the largest request allowed, so the refused and the accepted size both
	// fit.
	std::vector<uint8_t> out(65536);
	EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out.data(), 16), EINVAL_DRBG);
	EXPECT_EQ(drbg_reseed(&state, nullptr, 0), EINVAL_DRBG);
	// One past the 32-bit range, which needs a 64-bit size_t. The pointer is null, so the length
	// has to be rejected before the input is read.
	EXPECT_EQ(drbg_instantiate(&state, nullptr, size_t(0xffffffff) + 1), ERANGE_DRBG);
	// Refused calls must not use up noise or run the startup test.
	EXPECT_EQ(test_noise.samples, 0u);

	ASSERT_EQ(drbg_instantiate(&state, "pers", 4), 0);
	EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out.data(), 65536), ERANGE_DRBG);
	EXPECT_EQ(drbg_generate(&state, nullptr, size_t(0xffffffff) + 1, 0, out.data(), 16), ERANGE_DRBG);
	EXPECT_EQ(drbg_reseed(&state, nullptr, size_t(0xffffffff) + 1), ERANGE_DRBG);
	EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out.data(), 65535), 0);
}

TEST_F(rbg_test, generate_1025_reseeds_first) {
	ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
	uint8_t out[16];
	// These use up the whole reseed interval, so the next request has to reseed by itself.
	for (unsigned i = 0; i < 1024; i++)
		ASSERT_EQ(drbg_generate(&state, nullptr, 0, 0, out, sizeof(out)), 0);
	EXPECT_EQ(test_noise.enables, 1u);
	EXPECT_EQ(drbg_generate(&state, "more", 4, 0, out, sizeof(out)), 0);
	EXPECT_EQ(test_noise.enables, 2u);
	// Startup test, instantiation and reseed, in that order.
	EXPECT_EQ(test_noise.samples, 51u + 147u + 98u);
	// The reseed sets the counter to 1, and the request that caused it adds one.
	EXPECT_EQ(state.internal.reseed_counter, 2u);
}

TEST_F(rbg_test, prediction_resistance_reseeds_every_time) {
	ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
	uint8_t a[32], b[32];
	ASSERT_EQ(drbg_generate(&state, nullptr, 0, 1, a, sizeof(a)), 0);
	ASSERT_EQ(drbg_generate(&state, nullptr, 0, 1, b, sizeof(b)), 0);
	// One enable for the instantiation and one for each of the two requests.
	EXPECT_EQ(test_noise.enables, 3u);
	EXPECT_NE(hex(a, 32), hex(b, 32));
}

TEST_F(rbg_test, uninstantiate_wipes_the_whole_state) {
	ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
	drbg_uninstantiate(&state);
	drbg_state zero{};
	EXPECT_EQ(std::memcmp(&state, &zero, sizeof(state)), 0);
}

// Without an SMBIOS UUID, "rbg" instantiates with an empty personalisation; shutdown
// wipes the generator.
TEST_F(rbg_test, startup_entry_instantiates_and_shutdown_wipes) {
	test_noise.source = replayable_noise;
	replay_seed = 7;
	rbg_startup();
	ASSERT_TRUE(rbg.valid);

	// Makes the startup test run again. Otherwise the second instantiation would begin 51 samples
	// earlier in the replayed stream and the two states would differ.
	entropy_reset();
	replay_seed = 7;
	ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
	// Equal states show that rbg was given the same noise and no personalisation.
	EXPECT_EQ(std::memcmp(&state, &rbg, sizeof(state)), 0);

	rbg_shutdown(0);
	drbg_state zero{};
	EXPECT_EQ(std::memcmp(&rbg, &zero, sizeof(rbg)), 0);
}

// With an SMBIOS UUID, "rbg" is personalised with its 16 bytes.
TEST_F(rbg_test, startup_entry_is_personalised_with_the_uuid) {
	generic_settings smbios;
	generic_settings_init(&smbios, nullptr);
	smbios.settings.default_scope = &smbios_settings_scope;
	// The UUID must be stored and registered before rbg_startup, which looks it up while it
	// instantiates.
	ASSERT_EQ(settings_register(&smbios.settings, nullptr, "smbios"), 0);
	auto uuid = unhex("0123456789abcdef0011223344556677");
	ASSERT_EQ(settings_store(&smbios.settings, &uuid_setting, uuid.data(), uuid.size()), 0);

	test_noise.source = replayable_noise;
	replay_seed = 7;
	rbg_startup();
	// Comes before the assertion below, because a failed ASSERT returns at once and would leave a
	// registered block pointing into this stack frame.
	settings_unregister(&smbios.settings);
	generic_settings_clear(&smbios.settings);
	ASSERT_TRUE(rbg.valid);

	entropy_reset();
	replay_seed = 7;
	// Same noise, with the UUID passed by hand; the states match only if startup used these 16
	// bytes.
	ASSERT_EQ(drbg_instantiate(&state, uuid.data(), uuid.size()), 0);
	EXPECT_EQ(std::memcmp(&state, &rbg, sizeof(state)), 0);
}

TEST(rbg, is_a_startup_entry) {
	int found = 0;
	for (auto& e : TARN_TABLE(startup_entries))
		if (std::strcmp(e.name, "rbg") == 0 && e.startup == rbg_startup && e.shutdown == rbg_shutdown)
			found++;
	// Exactly one entry: with none the generator would not be started from the table, and a
	// duplicate would run it twice.
	EXPECT_EQ(found, 1);
}

TEST_F(rbg_test, identifiers_come_from_the_generator_once_it_runs) {
	uint8_t id[17];
	// Not instantiated: the plain generator answers and the noise source is untouched.
	rbg_random_bytes(id, sizeof(id));
	EXPECT_EQ(test_noise.samples, 0u);

	rbg_startup();
	ASSERT_TRUE(rbg.valid);
	uint32_t before = rbg.internal.reseed_counter;
	rbg_random_bytes(id, sizeof(id));
	uint32_t a = rbg_random_u32(), b = rbg_random_u32();
	// Each of the three calls is one generate request, so the counter shows that rbg answered them
	// and not the plain generator.
	EXPECT_EQ(rbg.internal.reseed_counter, before + 3);
	EXPECT_NE(a, b);

	// A generator that can no longer reseed falls back rather than leaving ids unset.
	rbg.internal.reseed_counter = HMAC_DRBG_RESEED_INTERVAL + 1;
	// The exhausted counter forces a reseed and the stuck source makes it fail, so the generator
	// cannot answer.
	test_noise.source = stuck_noise;
	uint8_t marker[8] = {};
	rbg_random_bytes(marker, sizeof(marker));
	EXPECT_NE(std::string(reinterpret_cast<char*>(marker), 8), std::string(8, '\0'));
	EXPECT_NE(rbg_generate(id, sizeof(id)), 0) << "secrets get no fallback";
}

} // namespace
