/*
 * Checks that init functions, startup entries, root devices and quiescers run in the order of
 * their table keys, and that shutdown goes through its table backwards. The callbacks append short
 * marks to the shared string trace, which a test clears before a run and compares afterwards. Most
 * checks use private tables and a local started flag, so they do not depend on the state of the
 * real ones.
 */
#include <gtest/gtest.h>
#include <string>
#include "core/console.h"
#include "core/device.h"
#include "core/init.h"

using namespace tarn;

namespace {

std::string trace;

void s_a() { trace += "+a "; }
void s_b() { trace += "+b "; }
// The flags value becomes part of the mark, so the trace shows that it was passed on: "-a1" for
// SHUTDOWN_BOOT, "-a0" for 0.
void d_a(int f) { trace += "-a" + std::to_string(f) + " "; }
void d_c(int f) { trace += "-c" + std::to_string(f) + " "; }
void init_1() { trace += "i1 "; }
void init_2() { trace += "i2 "; }

} // namespace

// Test tables of their own, so the product's entries never run inside a unit test.
TARN_TABLE_DECLARE(startup_entry, test_startup);
TARN_TABLE_DEFINE(test_startup);
// The entries are defined as b, a, c but their keys give a, b, c, so a table left in definition
// order would fail the test.
TARN_TABLE_ENTRY(test_startup, "02") test_entry_b = {"b", s_b, nullptr};
TARN_TABLE_ENTRY(test_startup, "01") test_entry_a = {"a", s_a, d_a};
// Either callback may be null: c has nothing to start and b nothing to shut down, and both are
// passed over in that phase.
TARN_TABLE_ENTRY(test_startup, "03") test_entry_c = {"c", nullptr, d_c};

TARN_TABLE_DECLARE(init_function, test_init);
TARN_TABLE_DEFINE(test_init);
TARN_TABLE_ENTRY(test_init, "02") test_init_2 = {init_2};
TARN_TABLE_ENTRY(test_init, "01") test_init_1 = {init_1};

TEST(Startup, InitFunctionsRunInTableOrder) {
	trace.clear();
	run_init_fns(TARN_TABLE(test_init));
	EXPECT_EQ(trace, "i1 i2 ");
}

TEST(Startup, StartsOnceAndShutsDownInReverseWithFlags) {
	bool started = false;
	trace.clear();
	run_shutdown(TARN_TABLE(test_startup), &started, 0); // never started: nothing
	run_startup(TARN_TABLE(test_startup), &started);
	run_startup(TARN_TABLE(test_startup), &started);
	EXPECT_TRUE(started);
	// Any width other than the default 80 will do here; it makes the reset during shutdown
	// visible.
	console_width = 132;
	run_shutdown(TARN_TABLE(test_startup), &started, SHUTDOWN_BOOT);
	EXPECT_EQ(console_width, 80); // the consoles are back to their defaults
	run_shutdown(TARN_TABLE(test_startup), &started, SHUTDOWN_BOOT);
	EXPECT_FALSE(started);
	// Startup gives "+a +b" and skips c. Shutdown goes c, b, a and skips b, giving "-c1 -a1". The
	// repeated calls add nothing, because started already has the value they would set.
	EXPECT_EQ(trace, "+a +b -c1 -a1 ");
	// A new run after shutdown starts again.
	run_startup(TARN_TABLE(test_startup), &started);
	run_shutdown(TARN_TABLE(test_startup), &started, 0);
	EXPECT_EQ(trace, "+a +b -c1 -a1 +a +b -c0 -a0 ");
}

TEST(Startup, ProductTableHoldsTheDevicesEntry) {
	bool found = false;
	for (auto& e : TARN_TABLE(startup_entries))
		found |= std::string(e.name) == "devices" && e.startup == devices_startup &&
			 e.shutdown == devices_shutdown;
	EXPECT_TRUE(found);
}

namespace {

// A non-null priv makes the probe fail. Only root_y has one, and it points to fail_marker just to
// be non-null.
int fake_probe(root_device* root) {
	trace += std::string("probe:") + root->dev.name + " ";
	return root->priv ? -1 : 0;
}
void fake_remove(root_device* root) { trace += std::string("remove:") + root->dev.name + " "; }
const root_driver fake_bus = {fake_probe, fake_remove};
int fail_marker;
root_device root_x = {{"X", nullptr, {}, {}, {}, nullptr}, &fake_bus, nullptr};
root_device root_y = {{"Y", nullptr, {}, {}, {}, nullptr}, &fake_bus, &fail_marker};
root_device root_z = {{"Z", nullptr, {}, {}, {}, nullptr}, &fake_bus, nullptr};

} // namespace

TARN_TABLE_DECLARE(root_device*, test_roots);
TARN_TABLE_DEFINE(test_roots);
TARN_TABLE_ENTRY(test_roots, "03") test_root_z = &root_z;
TARN_TABLE_ENTRY(test_roots, "01") test_root_x = &root_x;
TARN_TABLE_ENTRY(test_roots, "02") test_root_y = &root_y; // probe fails

TEST(Devices, RootsProbeInOrderAndAreRemovedLastFirst) {
	// The product's own roots are not probed in unit tests; start from an empty list.
	ASSERT_TRUE(list_empty(&devices));
	trace.clear();
	probe_root_devices(TARN_TABLE(test_roots));
	EXPECT_EQ(trace, "probe:X probe:Y probe:Z ");
	// Y's failure did not keep Z from being probed, but Y itself must be out of the device list
	// and self-linked again.
	EXPECT_TRUE(list_empty(&root_y.dev.siblings));
	EXPECT_TRUE(list_empty(&root_x.dev.children));
	trace.clear();
	devices_shutdown(1);
	// A root whose probe failed is not removed.
	EXPECT_EQ(trace, "remove:Z remove:X ");
	EXPECT_TRUE(list_empty(&devices));
}

namespace {
struct identified {
	object_interface intf;
	device dev;
};
device* identified_identify(identified* obj) { return &obj->dev; }
const interface_operation identified_ops[] = {INTF_OP(device_identify, identified, identified_identify)};
const interface_descriptor identified_desc = INTF_DESC(identified, intf, identified_ops);
} // namespace

TEST(Devices, IdentifyAsksThePeerAndDefaultsToAbsent) {
	identified obj{};
	// The object lives on the stack and has no reference counter, hence the null pointer. dev is
	// not the first member, so a wrong conversion from interface to object would give a different
	// address.
	intf_init(&obj.intf, &identified_desc, nullptr);
	object_interface caller;
	intf_init(&caller, &null_descriptor, nullptr);
	EXPECT_EQ(device_identify(&caller), nullptr);
	interface_plug(&caller, &obj.intf);
	EXPECT_EQ(device_identify(&caller), &obj.dev);
	interface_unplug(&caller);
}

namespace {
void q_on() { trace += "q "; }
void q_off() { trace += "u "; }
} // namespace
// In the real table: it only records, so other tests that quiesce are not disturbed.
QUIESCER("99") test_quiescer = {q_on, q_off};

TEST(Quiescers, RunInTableOrder) {
	trace.clear();
	quiesce();
	unquiesce();
	// Only test_quiescer writes to trace, so the exact match holds whatever else the real table
	// contains.
	EXPECT_EQ(trace, "q u ");
}
