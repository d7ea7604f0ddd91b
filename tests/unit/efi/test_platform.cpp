#include <cstring>
#include "tests/unit/efi/fixture.h"
#include "core/errno.h"
#include "core/init.h"
#include "core/platform.h"
#include "efi/timer.h"
#include "efi/protocols/rng.h"
#include "libc/time.h"
#include "tests/platform/virtual_clock.h"

using namespace tarn;

namespace {

using EfiClaim = EfiTest;
using EfiTick = EfiTest;
using EfiUserMemory = EfiTest;
using EfiTime = EfiTest;
using EfiEntropy = EfiTest;

TEST_F(EfiClaim, RaisesOnFirstClaimAndRestoresOnLastRelease) {
	efi_snp_add_claim(+1);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	efi_snp_add_claim(+1);
	efi_snp_add_claim(-1);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	efi_snp_add_claim(-1);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
	// A stray release neither lowers the level nor leaves a negative count behind.
	efi_snp_add_claim(-1);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
	efi_snp_add_claim(+1);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	efi_snp_add_claim(-1);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

TEST_F(EfiClaim, TakenAboveCallbackLeavesLevelAlone) {
	fw.tpl = TPL_NOTIFY;
	efi_snp_add_claim(+1);
	EXPECT_EQ(fw.tpl, TPL_NOTIFY);
	efi_snp_add_claim(-1);
	EXPECT_EQ(fw.tpl, TPL_NOTIFY); // faults (a RaiseTPL below NOTIFY) fail at teardown
	fw.tpl = TPL_APPLICATION;
}

// The claimed flow sees time move only because currticks opens a window for the tick.
TEST_F(EfiTick, TicksAdvanceThroughTheWindowAtCallback) {
	efi_tick_startup();
	efi_snp_add_claim(+1);
	unsigned long t0 = efi_currticks();
	virtual_clock_advance(TICKS_PER_SEC / 32 + 1);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	EXPECT_EQ(efi_currticks() - t0, TICKS_PER_SEC / 32);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	efi_snp_add_claim(-1);
	efi_tick_shutdown(SHUTDOWN_EXIT);
	EXPECT_EQ(fw.live_events(), 1u);
}

// currticks returns at the level it was called at, not always at TPL_CALLBACK.
TEST_F(EfiTick, LevelOutsideCallbackIsLeftAsItWas) {
	for (efi_tpl level : {TPL_APPLICATION, TPL_NOTIFY}) {
		fw.tpl = level;
		fw.tpl_history.clear();
		efi_currticks();
		EXPECT_EQ(fw.tpl, level);
		for (efi_tpl t : fw.tpl_history)
			EXPECT_TRUE(t == level || t == TPL_HIGH_LEVEL) << t;
	}
	fw.tpl = TPL_APPLICATION;
}

TEST_F(EfiTick, AfterExitBootServicesEachCallIsOnePeriod) {
	efi_tick_startup();
	efi_boot_services_gone = 1;
	fw.tpl_history.clear();
	unsigned long t0 = efi_currticks();
	for (int i = 0; i < 31; i++)
		efi_currticks();
	EXPECT_EQ(efi_currticks() - t0, TICKS_PER_SEC);
	EXPECT_TRUE(fw.tpl_history.empty()); // no boot service was called
	// The shutdown with flags 1 leaves the firmware's events alone.
	const size_t events = fw.live_events();
	efi_tick_shutdown(SHUTDOWN_BOOT);
	EXPECT_EQ(fw.live_events(), events);
	efi_boot_services_gone = 0;
	efi_tick_shutdown(SHUTDOWN_EXIT);
}

TEST_F(EfiUserMemory, PagesIncludeOneHeaderPage) {
	const struct {
		size_t size;
		size_t pages;
	} cases[] = {{1, 2}, {4096, 2}, {4097, 3}, {3 * 4096 + 1, 5}};
	for (auto& c : cases) {
		void* p = user_realloc(nullptr, c.size);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
		EXPECT_EQ(fw.pages_outstanding(), c.pages) << c.size;
		memset(p, 0x5a, c.size);
		EXPECT_EQ(user_realloc(p, 0), UNOWHERE);
		EXPECT_EQ(fw.pages_outstanding(), 0u);
	}
	// Device-visible memory is always asked for below 4 GiB.
	EXPECT_EQ(fw.any_address_allocations, 0u);
	EXPECT_LE(fw.lowest_max_address, 0xffffffffULL);
}

TEST_F(EfiUserMemory, ResizeKeepsContentsAndFailureKeepsOldBlock) {
	auto* p = static_cast<uint8_t*>(user_realloc(UNOWHERE, 100));
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 100; i++)
		p[i] = static_cast<uint8_t>(i);
	auto* grown = static_cast<uint8_t*>(user_realloc(p, 10000));
	ASSERT_NE(grown, nullptr);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(grown[i], i);
	auto* shrunk = static_cast<uint8_t*>(user_realloc(grown, 10));
	ASSERT_NE(shrunk, nullptr);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(shrunk[i], i);
	EXPECT_EQ(fw.pages_outstanding(), 2u);

	fw.fail_allocations = 1;
	EXPECT_EQ(user_realloc(shrunk, 20000), nullptr);
	EXPECT_EQ(fw.pages_outstanding(), 2u);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(shrunk[i], i);
	EXPECT_EQ(user_realloc(nullptr, ~size_t(0)), nullptr);
	EXPECT_EQ(user_realloc(UNOWHERE, 0), UNOWHERE);
	EXPECT_EQ(user_realloc(shrunk, 0), UNOWHERE);
	EXPECT_EQ(fw.pages_outstanding(), 0u);
}

TEST_F(EfiUserMemory, NoPageCallsOnceTheOperatingSystemOwnsMemory) {
	void* p = user_realloc(nullptr, 100);
	efi_boot_services_gone = 1;
	fw.in_exit_boot_services = true; // any page call now is recorded as a fault
	EXPECT_EQ(user_realloc(nullptr, 100), nullptr);
	EXPECT_EQ(user_realloc(p, 0), UNOWHERE);
	fw.in_exit_boot_services = false;
	efi_boot_services_gone = 0;
	user_realloc(p, 0);
}

TEST_F(EfiTime, ClockReadAsUtcAndFailureIsZero) {
	fw.time = {2026, 12, 27, 14, 15, 41, 0, 0, 60, 1, 0}; // zone and daylight ignored
	EXPECT_EQ(efi_get_time(), 1798380941);
	EXPECT_EQ(tarn::time(nullptr), 1798380941);
	// The epoch, leap day 2000, the last second of 2099, 1 March 2100 (no leap day).
	for (int64_t t : {0LL, 951782400LL, 4102444799LL, 4107542400LL}) {
		fw.set_unix_time(t);
		EXPECT_EQ(efi_get_time(), t);
	}
	fw.time_status = EFI_DEVICE_ERROR;
	EXPECT_EQ(efi_get_time(), 0);
}

TEST_F(EfiTime, RebootWarmOrCold) {
	efi_reboot(1);
	efi_reboot(0);
	EXPECT_EQ(fw.resets, (std::vector<efi_reset_type>{EfiResetWarm, EfiResetCold}));
}

// A firmware RNG handing out a scripted series of 32-byte blocks.
struct fake_rng {
	efi_rng_protocol rng;
	std::vector<uint8_t> fill; // one fill byte per call
	size_t calls = 0;
};
fake_rng* rng_self;
efi_status EFIAPI fake_get_rng(efi_rng_protocol*, efi_rng_algorithm*, uintptr_t len, uint8_t* value) {
	uint8_t b = rng_self->fill[rng_self->calls++ % rng_self->fill.size()];
	memset(value, b, len);
	return EFI_SUCCESS;
}

TEST_F(EfiEntropy, RepeatingGeneratorIsDroppedForTimerSamples) {
	fake_rng r{{nullptr, fake_get_rng}, {1, 2, 2}};
	rng_self = &r;
	efi_rng = &r.rng;
	efi_snp_add_claim(+1);
	ASSERT_EQ(efi_entropy_enable(), 0);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION); // samples wait on a firmware timer
	uint8_t noise;
	EXPECT_EQ(efi_get_noise(&noise), 0);
	EXPECT_EQ(efi_get_noise(&noise), 0);
	EXPECT_EQ(r.calls, 2u);
	EXPECT_EQ(efi_get_noise(&noise), 0); // the same block again: never asked again
	EXPECT_EQ(efi_rng, nullptr);
	EXPECT_EQ(efi_get_noise(&noise), 0);
	EXPECT_EQ(r.calls, 3u);
	efi_entropy_disable();
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	efi_snp_add_claim(-1);
	EXPECT_EQ(fw.live_events(), 1u);
}

TEST_F(EfiEntropy, FailedEnableKeepsTheLevelAndCarriesTheStatus) {
	efi_snp_add_claim(+1);
	fw.fail_events = 1;
	int rc = efi_entropy_enable();
	EXPECT_LT(rc, 0);
	EXPECT_EQ(error_to_efi(rc), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	efi_snp_add_claim(-1);
}

TEST_F(EfiEntropy, DisableRestoresTheLevelEnableFound) {
	ASSERT_EQ(efi_entropy_enable(), 0);
	uint8_t noise;
	EXPECT_EQ(efi_get_noise(&noise), 0);
	efi_entropy_disable();
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

} // namespace
