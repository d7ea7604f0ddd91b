// The Hyper-V hypervisor interface and VMBus against the Hyper-V model.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "tests/platform/hyperv_model.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/virtual_clock.h"
#include "core/device.h"
#include "core/timer.h"
#include "core/version.h"
#include "drivers/bus/hyperv/hyperv.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Runs the hypervisor driver's probe, remove and reset through hyperv_root_device against a
// simulated host, then checks the MSR writes, posted messages and event signals which that host
// recorded. HypervTest builds a new model for each test; tests fill its offers before calling
// probe, because probe turns them into devices. The test driver logs its calls in script and
// returns the codes set there. VmbusRingTest goes one level lower: it gives a probed channel two
// rings in memory, plays the host's side by hand and gathers received packets in packets.
constexpr uint32_t MSR_GUEST_OS_ID = 0x40000000, MSR_HYPERCALL = 0x40000001, MSR_SCONTROL = 0x40000080;
constexpr uint32_t MSR_SIEFP = 0x40000082, MSR_SIMP = 0x40000083, MSR_SINT2 = 0x40000092;
constexpr unsigned HYPERV_OBJECT = error_object(driver_object::hyperv);
constexpr unsigned VMBUS_OBJECT = error_object(driver_object::vmbus);
// An error magnitude carries its object in eleven bits from bit 13. For 0x7f000000 |
// (HYPERV_OBJECT << 13) | 0x34 the shift drops the 0x34, and the mask drops the 0x7f, which has
// moved up to bits 11 to 17.
constexpr unsigned object_of(int rc) { return (error_magnitude(rc) >> 13) & 0x7ff; }

// A VMBus driver of this test's own device class, scripted per channel.
struct test_driver_script {
	// Both arrays are indexed by channel number, so a test may offer channels 0 to 7. SetUp zeroes
	// them, and zero means success.
	int probe_rc[8];
	int reset_rc[8];
	std::vector<std::string> calls;
	std::vector<std::string> received;
} script;
constexpr uint8_t TEST_TYPE = 0xab;

// The call is logged before the scripted code is returned, so a refused probe still shows in
// calls.
int test_probe(vmbus_device* vmdev) {
	script.calls.push_back("probe " + std::to_string(vmdev->channel));
	return script.probe_rc[vmdev->channel];
}
int test_reset(vmbus_device* vmdev) {
	script.calls.push_back("reset " + std::to_string(vmdev->channel));
	return script.reset_rc[vmdev->channel];
}
void test_remove(vmbus_device* vmdev) { script.calls.push_back("remove " + std::to_string(vmdev->channel)); }

} // namespace

namespace tarn {
// The entry joins the driver table the bus itself searches, so an offer reaches it by the ordinary
// match on all sixteen type bytes, which test_offer sets to the same value.
VMBUS_DRIVER("99")
vmbus_test_driver = {
	.name = "vmbus-test",
	.type = {TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE,
		 TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE, TEST_TYPE},
	.probe = test_probe,
	.reset = test_reset,
	.remove = test_remove,
};
} // namespace tarn

namespace {

// Starts from a network offer and replaces its type, so the test driver matches in place of a
// network one. The instance bytes count up from channel << 4: channel 3 gets 0x30 to 0x3f, which
// keeps the device names apart.
hyperv_model::offer test_offer(uint32_t channel, bool monitor = false) {
	hyperv_model::offer o = hyperv_model::netvsc_offer(channel, uint8_t(channel << 4));
	memset(o.type, TEST_TYPE, sizeof(o.type));
	// The monitor number is present even when monitor_allocated is false, so an unmonitored
	// channel also shows that the number alone does not select monitor signalling.
	o.monitor = 37;
	o.monitor_allocated = monitor;
	return o;
}

struct HypervTest : ::testing::Test {
	std::unique_ptr<hyperv_model> model;
	size_t heap_before = 0;

	void SetUp() override {
		dma_heap_below_4gib();
		hypervisor_faults = 0;
		script = {};
		model = std::make_unique<hyperv_model>();
		// The model's own offers go, so a test sees just the devices it asks for.
		model->offers.clear();
		INIT_LIST_HEAD(&hyperv_root_device.dev.children);
		// Taken before the test body runs, so TearDown's comparison covers whatever probe, remove
		// and the test allocate.
		heap_before = heap_statistics.used_bytes;
	}
	int probe() { return hyperv_root_device.driver->probe(&hyperv_root_device); }
	// The root's priv serves as the sign of a live probe. A test may therefore call this itself
	// and TearDown may call it again, or call it after a probe that failed, without removing
	// twice.
	void remove() {
		if (hyperv_root_device.priv)
			hyperv_root_device.driver->remove(&hyperv_root_device);
	}
	void TearDown() override {
		// Removal comes first because it still writes MSRs and posts messages to the model, and
		// because the heap is level again only after it.
		remove();
		EXPECT_EQ(heap_statistics.used_bytes, heap_before);
		EXPECT_EQ(hypervisor_faults, 0u);
		model.reset();
	}
	hv_hypervisor* hv() { return static_cast<hv_hypervisor*>(hyperv_root_device.priv); }
	// The cast from device to vmbus_device needs dev to stay the first member. The pointers are in
	// list order and are good until remove.
	std::vector<vmbus_device*> devices() {
		std::vector<vmbus_device*> out;
		list_for_each_entry(dev, &hyperv_root_device.dev.children, device, siblings)
			out.push_back(reinterpret_cast<vmbus_device*>(dev));
		return out;
	}
	// Takes the first payload byte as the message type, which is enough for the types compared
	// here, the largest being 16.
	std::vector<uint32_t> posted_types() {
		std::vector<uint32_t> out;
		for (const auto& m : model->posted)
			out.push_back(m[0]);
		return out;
	}
};

// Returns the table's own entry, not a copy, so that a caller can also compare addresses to find
// its place in the table.
const tick_source* hyperv_ticks_source() {
	for (const tick_source& source : TARN_TABLE(tick_sources)) {
		if (strcmp(source.name, "Hyper-V") == 0)
			return &source;
	}
	return nullptr;
}

// ---- the hypervisor interface -------------------------------------------------------------

TEST_F(HypervTest, an_absent_or_unfit_hypervisor_leaves_the_root_empty) {
	// The feature rows each take one bit out of a working set: EAX 0x26 has bits 1, 2 and 5, and
	// EBX 0x30 has bits 4 and 5. Bit 1, the reference counter, stays set in all of them, which is
	// why the tick source still probes there.
	const struct {
		const char* name;
		void (*script)(hyperv_model&);
		unsigned code;
		bool ticks; // the tick source still probes
	} cases[] = {
		{"no hypervisor", [](hyperv_model& m) { m.hv.hypervisor_bit = false; }, ENODEV, false},
		{"another interface",
		 [](hyperv_model& m) {
			 m.hv.set_cpuid(0x40000001, 0, {0x31237649, 0, 0, 0});
		 },
		 ENODEV, false},
		{"no SynIC",
		 [](hyperv_model& m) {
			 m.hv.set_cpuid(0x40000003, 0, {(1u << 1) | (1u << 5), 0x30, 0, 0});
		 },
		 ENODEV, true},
		{"no hypercalls",
		 [](hyperv_model& m) {
			 m.hv.set_cpuid(0x40000003, 0, {(1u << 1) | (1u << 2), 0x30, 0, 0});
		 },
		 ENODEV, true},
		{"no posting",
		 [](hyperv_model& m) {
			 m.hv.set_cpuid(0x40000003, 0, {0x26, 0x20, 0, 0});
		 },
		 EACCES, true},
		{"no signalling",
		 [](hyperv_model& m) {
			 m.hv.set_cpuid(0x40000003, 0, {0x26, 0x10, 0, 0});
		 },
		 EACCES, true},
		{"identity 1 << 40", [](hyperv_model& m) { m.hv.set_msr(MSR_GUEST_OS_ID, uint64_t(1) << 40); }, ENOTSUP,
		 true},
	};
	const tick_source* ticks = hyperv_ticks_source();
	ASSERT_NE(ticks, nullptr);
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		// A new model keeps one row's CPUID and MSR changes out of the next and starts with an
		// empty write log.
		model = std::make_unique<hyperv_model>();
		c.script(*model);
		int rc = probe();
		EXPECT_EQ(error_code_of(rc), c.code);
		EXPECT_EQ(object_of(rc), HYPERV_OBJECT);
		EXPECT_EQ(hyperv_root_device.priv, nullptr);
		// Every check has to come before the first MSR write, so a refused hypervisor has nothing
		// to be undone.
		EXPECT_TRUE(model->hv.msr_writes.empty());
		EXPECT_EQ(heap_statistics.used_bytes, heap_before);
		EXPECT_EQ(ticks->probe() == 0, c.ticks);
	}
	// Without the reference counter the firmware's timer keeps the clock.
	model->hv.set_cpuid(0x40000003, 0, {0x24, 0x30, 0, 0});
	// EAX 0x24 is the working 0x26 without bit 1, so this time the tick source is the one to
	// refuse.
	EXPECT_EQ(error_code_of(ticks->probe()), unsigned(ENODEV));
	// The table is walked once: "efi" must be met after this flag is set. Where "efi" is not
	// linked, the loop has nothing to compare.
	bool later = false;
	for (const tick_source& source : TARN_TABLE(tick_sources)) {
		if (&source == ticks) {
			later = true;
		} else if (strcmp(source.name, "efi") == 0) {
			EXPECT_TRUE(later) << "\"Hyper-V\" comes before \"efi\"";
		}
	}
}

TEST_F(HypervTest, ticks_are_the_reference_counter_at_1024_a_second) {
	// The counter runs at 10000000 a second, so a tick is 9765.625 counts and the result is
	// rounded down: 9765 gives 0 and 9766 gives 1. In the last row count * 1024 no longer fits in
	// 64 bits, so a plain multiplication would give a wrong answer.
	const struct {
		uint64_t count;
		unsigned long ticks;
	} cases[] = {
		{0, 0},
		{9765, 0},
		{9766, 1},
		{10000000, 1024},
		{36000000000, 3686400},
		{uint64_t(1) << 40, 112589990},
		{UINT64_MAX, 1888946593147858},
	};
	for (const auto& c : cases)
		EXPECT_EQ(hyperv_ticks(c.count), c.ticks) << c.count;

	const tick_source* ticks = hyperv_ticks_source();
	ASSERT_EQ(ticks->probe(), 0);
	unsigned long start = ticks->currticks();
	virtual_clock_advance(TICKS_PER_SEC);
	EXPECT_NEAR(double(ticks->currticks() - start), 1024.0, 1.0);

	// A delay whose start lies just before the low 32 bits wrap still ends on time.
	uint64_t base = (uint64_t(1) << 32) - 3000 - virtual_clock_usecs() * 10;
	// The counter moves 10 per microsecond and base places it 3000 short of 1 << 32 now. The wrap
	// thus comes 300 microseconds into the 1000 microsecond delay, where a comparison of the low
	// halves alone would go wrong.
	model->hv.on_msr_read = [base](uint32_t msr, uint64_t value) {
		return msr == 0x40000020 ? base + virtual_clock_usecs() * 10 : value;
	};
	unsigned long long before = virtual_clock_usecs();
	ticks->udelay(1000);
	EXPECT_GE(virtual_clock_usecs() - before, 1000u);
	EXPECT_LT(virtual_clock_usecs() - before, 3000u);
}

TEST_F(HypervTest, probe_enables_the_interface_in_order_and_remove_hands_it_back) {
	// An identity left by someone else does not in itself stop the probe: 0x1234 is accepted where
	// 1 << 40 was refused.
	model->hv.set_msr(MSR_GUEST_OS_ID, 0x1234);
	model->hv.set_msr(MSR_SIMP, 0x800); // a reserved bit the guest keeps
	ASSERT_EQ(probe(), 0);
	auto& hvm = model->hv;
	EXPECT_EQ(hvm.msr(MSR_GUEST_OS_ID), (uint64_t(1) << 63) | (uint64_t(program_tag) << 48));
	// Bit 0 of these page registers is the enable bit and the page's bus address fills the upper
	// part, so the pages must be page aligned.
	EXPECT_EQ(hvm.msr(MSR_HYPERCALL), virt_to_bus(hv()->hypercall) | 1);
	EXPECT_EQ(hvm.msr(MSR_SIMP), virt_to_bus(hv()->synic_message) | 0x800 | 1);
	EXPECT_EQ(hvm.msr(MSR_SIEFP), virt_to_bus(hv()->synic_event) | 1);
	EXPECT_EQ(hvm.msr(MSR_SCONTROL) & 1, 1u);
	// Bit 16 is the interrupt source's mask. It is clear here and set again by remove.
	EXPECT_EQ(hvm.msr(MSR_SINT2), 0x75u | (1u << 17));
	// Other registers are filtered out, but repeated writes to these five are kept, so the
	// comparison also fails if one is written twice. The identity has to precede the hypercall
	// page, because the hypervisor does not enable that page while the identity is zero.
	std::vector<uint32_t> order;
	for (auto& [msr, value] : hvm.msr_writes) {
		if (msr == MSR_GUEST_OS_ID || msr == MSR_HYPERCALL || msr == MSR_SIMP || msr == MSR_SIEFP ||
		    msr == MSR_SCONTROL)
			order.push_back(msr);
	}
	EXPECT_EQ(order, (std::vector<uint32_t>{MSR_GUEST_OS_ID, MSR_HYPERCALL, MSR_SIMP, MSR_SIEFP, MSR_SCONTROL}));
	// 3.0 asked and given up, then 0.13.
	EXPECT_EQ(posted_types(), (std::vector<uint32_t>{14, 16, 14, 3}));
	// The version is a little-endian word at byte 8 with the major number in its upper half: 3.0
	// is 0x00030000, so byte 8 is 0x00 and byte 10 is 0x03, while 0.13 is 0x0000000d.
	EXPECT_EQ(model->posted[0][8], 0x00);
	EXPECT_EQ(model->posted[0][10], 0x03);
	EXPECT_EQ(model->posted[2][8], 0x0d);

	remove();
	// The parting message needs the hypercall page, so it has to be posted before that page is
	// given up.
	EXPECT_EQ(posted_types().back(), 16u);
	// The identity goes to zero rather than back to the 0x1234 found at probe, whereas the
	// reserved bit in MSR_SIMP survives both the enabling and the disabling.
	EXPECT_EQ(hvm.msr(MSR_GUEST_OS_ID), 0u);
	EXPECT_EQ(hvm.msr(MSR_HYPERCALL), 0u);
	EXPECT_EQ(hvm.msr(MSR_SIMP), 0x800u);
	EXPECT_EQ(hvm.msr(MSR_SIEFP), 0u);
	EXPECT_EQ(hvm.msr(MSR_SCONTROL) & 1, 0u);
	EXPECT_TRUE(hvm.msr(MSR_SINT2) & (1u << 16));
	EXPECT_EQ(hyperv_root_device.priv, nullptr);
}

TEST_F(HypervTest, messages_are_waited_for_and_their_size_checked) {
	ASSERT_EQ(probe(), 0);
	// The message page has one 256-byte slot for each interrupt source, so source 2 starts at byte
	// 512. A zero type at its start marks it free for the host.
	const uint8_t* slot = static_cast<const uint8_t*>(hv()->synic_message) + 2 * 256;

	std::vector<uint8_t> payload(240);
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = uint8_t(i + 1);
	unsigned long long start = virtual_clock_usecs();
	// Delivery is set 400 ms ahead, so the wait has to keep polling; the bounds below allow it at
	// most 10 ms to notice.
	model->queue_message(payload, start + 400000);
	ASSERT_EQ(hyperv_wait_for_message(hv(), 2), 0);
	EXPECT_GE(virtual_clock_usecs() - start, 400000u);
	EXPECT_LT(virtual_clock_usecs() - start, 410000u);
	// The message is read from hv()->message, which is also the buffer for outgoing posts, so a
	// caller must be done with it before posting again.
	EXPECT_EQ(hv()->message->len, 240);
	EXPECT_EQ(memcmp(hv()->message->data, payload.data(), 240), 0);
	EXPECT_EQ(slot[0], 0) << "the slot is handed back";

	// A size byte beyond the slot.
	model->queue_message(payload, 0, 1, 250);
	int rc = hyperv_wait_for_message(hv(), 2);
	EXPECT_EQ(error_code_of(rc), unsigned(EPROTO));
	EXPECT_EQ(object_of(rc), HYPERV_OBJECT);
	// The slot is freed even for a refused message. Otherwise the next wait would meet the same
	// message again instead of timing out.
	EXPECT_EQ(slot[0], 0);

	start = virtual_clock_usecs();
	rc = hyperv_wait_for_message(hv(), 2);
	EXPECT_EQ(error_code_of(rc), unsigned(ETIMEDOUT));
	EXPECT_GE(virtual_clock_usecs() - start, 1000000u);
	EXPECT_LT(virtual_clock_usecs() - start, 1100000u);
}

TEST_F(HypervTest, a_post_fills_the_buffer_and_a_status_carries_its_low_byte) {
	ASSERT_EQ(probe(), 0);
	model->record_only = true;
	std::vector<uint8_t> payload(240, 0x5a);
	ASSERT_EQ(hyperv_post_message(hv(), 1, 1, payload.data(), payload.size()), 0);
	const auto& call = model->hv.calls.back();
	// The call code goes in a1, the bus address of the message buffer in a2 and zero in a3, as
	// there is no output.
	EXPECT_EQ(call.a1, 0x5cu);
	EXPECT_EQ(call.a2, virt_to_bus(hv()->message));
	EXPECT_EQ(call.a3, 0u);
	EXPECT_EQ(model->posted.back(), payload);
	const uint8_t* buffer = reinterpret_cast<const uint8_t*>(hv()->message);
	// The size sits at byte 12 of the 16-byte header, so 240 bytes of payload end exactly at byte
	// 255.
	EXPECT_EQ(buffer[12], 240);
	EXPECT_EQ(buffer[255], 0x5a);

	model->post_status = 0x1234;
	int rc = hyperv_post_message(hv(), 1, 1, payload.data(), 8);
	EXPECT_EQ(rc, -static_cast<int>(0x7f000000u | (HYPERV_OBJECT << 13) | 0x34));
	// The model has to answer normally again, because the removal in TearDown posts a message of
	// its own.
	model->post_status = 0;
	model->record_only = false;
}

TEST_F(HypervTest, quiesce_and_unquiesce_touch_nothing_that_is_not_theirs) {
	quiesce();
	unquiesce();
	EXPECT_TRUE(model->hv.msr_writes.empty()) << "no hypervisor record";
	ASSERT_EQ(probe(), 0);
	size_t writes = model->hv.msr_writes.size(), posted = model->posted.size();
	// No quiesce came before this one, so the interface is still up and setting it up again would
	// disturb a live connection.
	unquiesce();
	EXPECT_EQ(model->hv.msr_writes.size(), writes) << "the message page is still enabled";
	EXPECT_EQ(model->posted.size(), posted);
}

// ---- VMBus --------------------------------------------------------------------------------

TEST_F(HypervTest, a_host_refusing_3_0_fails_the_probe_and_everything_goes) {
	model->refuse_v3 = true;
	// The offer is there to be ignored: had the probe gone on after the refusal, "probe 1" would
	// appear in calls.
	model->offers.push_back(test_offer(1));
	int rc = probe();
	EXPECT_EQ(error_code_of(rc), unsigned(ENOTSUP));
	EXPECT_EQ(object_of(rc), VMBUS_OBJECT);
	EXPECT_EQ(posted_types(), (std::vector<uint32_t>{14, 16}));
	EXPECT_TRUE(script.calls.empty());
	EXPECT_TRUE(model->hv.msr(MSR_SINT2) & (1u << 16));
	EXPECT_EQ(model->hv.msr(MSR_SIMP) & 1, 0u);
	EXPECT_EQ(model->hv.msr(MSR_HYPERCALL) & 1, 0u);
}

TEST_F(HypervTest, offers_of_a_known_class_become_devices_named_by_their_instance) {
	hyperv_model::offer other = test_offer(2);
	memset(other.type, 0x55, sizeof(other.type));
	model->offers = {test_offer(1), other, test_offer(3)};
	model->offers[0].instance[0] = 0x11;
	ASSERT_EQ(probe(), 0);
	auto found = devices();
	ASSERT_EQ(found.size(), 2u);
	// The first three fields of the name are little-endian and the rest is in byte order: bytes 11
	// 11 12 13 print as 13121111, but 18 19 as 1819.
	EXPECT_STREQ(found[0]->dev.name, "{13121111-1514-1716-1819-1a1b1c1d1e1f}");
	EXPECT_STREQ(found[1]->dev.name, "{33323130-3534-3736-3839-3a3b3c3d3e3f}");
	for (vmbus_device* vmdev : found) {
		EXPECT_EQ(vmdev->dev.desc.bus_type, BUS_TYPE_HV);
		EXPECT_STREQ(vmdev->dev.driver_name, "vmbus-test");
		EXPECT_EQ(vmdev->dev.parent, &hyperv_root_device.dev);
	}
	EXPECT_EQ(script.calls, (std::vector<std::string>{"probe 1", "probe 3"}));
	remove();
	// After a good probe devices are removed in list order, so channel 3 comes last. The unwinding
	// of a failed probe runs the other way.
	EXPECT_EQ(script.calls.back(), "remove 3");
}

TEST_F(HypervTest, a_failing_device_probe_removes_those_before_it_last_first) {
	model->offers = {test_offer(1), test_offer(2), test_offer(3)};
	int err = make_error(EIO, VMBUS_OBJECT, 9);
	script.probe_rc[3] = err;
	EXPECT_EQ(probe(), err);
	// Channel 3 gets no remove call: a driver whose probe fails has to clean up after itself.
	EXPECT_EQ(script.calls, (std::vector<std::string>{"probe 1", "probe 2", "probe 3", "remove 2", "remove 1"}));
	EXPECT_TRUE(list_empty(&hyperv_root_device.dev.children));
}

TEST_F(HypervTest, a_reset_obsoletes_old_gpadls_and_returns_the_first_device_error) {
	model->offers = {test_offer(1), test_offer(2), test_offer(3)};
	ASSERT_EQ(probe(), 0);
	vmbus_device* vmdev = devices()[0];

	// 8192 bytes from offset 0x10 of a page span three pages.
	auto* block = static_cast<uint8_t*>(alloc_memblock(3 * 4096, 4096, 0));
	// The range ends at 0x10 + 8192 = 0x2010, which is 16 bytes into the third page, so the page
	// count must include the starting offset.
	int gpadl = vmbus_establish_gpadl(vmdev, block + 0x10, 8192);
	ASSERT_GT(gpadl, 0);
	const auto& g = model->gpadls.at(uint32_t(gpadl));
	EXPECT_EQ(g.pfns.size(), 3u);
	EXPECT_EQ(g.offset, 0x10u);
	EXPECT_EQ(g.len, 8192u);
	EXPECT_EQ(g.pfns[0], virt_to_bus(block) / 4096);
	int next = vmbus_establish_gpadl(vmdev, block, 4096);
	EXPECT_GT(next, gpadl);
	ASSERT_EQ(vmbus_gpadl_teardown(vmdev, uint32_t(next)), 0);
	EXPECT_EQ(model->gpadls.count(uint32_t(next)), 0u);

	// Two different errors show that the first one is returned, and that channel 3 is still reset
	// after channel 2 has failed.
	int first = make_error(EIO, VMBUS_OBJECT, 10), second = make_error(EIO, VMBUS_OBJECT, 11);
	script.reset_rc[2] = first;
	script.reset_rc[3] = second;
	script.calls.clear();
	EXPECT_EQ(vmbus_reset(hv(), &hyperv_root_device.dev), first);
	EXPECT_EQ(script.calls, (std::vector<std::string>{"reset 1", "reset 2", "reset 3"}));
	size_t posted = model->posted.size();
	EXPECT_EQ(vmbus_gpadl_teardown(vmdev, uint32_t(gpadl)), 0);
	EXPECT_EQ(model->posted.size(), posted) << "an obsolete GPADL is gone without a message";
	free_memblock(block, 3 * 4096);
}

// ---- rings --------------------------------------------------------------------------------

struct received_packet {
	// The packet type as it stands on the ring, filled in by whichever callback ran: 6 for
	// in-band, 7 for transfer pages, 10 for a cancellation and 11 for a completion.
	unsigned kind;
	uint64_t xid;
	std::vector<uint8_t> data;
	std::vector<std::vector<uint8_t>> buffers;
};
std::vector<received_packet> packets;

int record_control(vmbus_device*, uint64_t xid, const void* data, size_t len) {
	auto* p = static_cast<const uint8_t*>(data);
	packets.push_back({6, xid, {p, p + len}, {}});
	return 0;
}
int record_data(vmbus_device*, uint64_t xid, const void* data, size_t len, list_head* list) {
	auto* p = static_cast<const uint8_t*>(data);
	received_packet r{7, xid, {p, p + len}, {}};
	// The callback owns the buffers it is handed. Each is unlinked and freed during the walk,
	// hence the safe form of the loop, and a buffer left over would fail TearDown's heap check.
	list_for_each_entry_safe(iobuf, list, io_buffer, list) {
		auto* b = static_cast<uint8_t*>(iobuf->data);
		r.buffers.emplace_back(b, b + iob_len(iobuf));
		list_del(&iobuf->list);
		free_iob(iobuf);
	}
	packets.push_back(r);
	return 0;
}
int record_completion(vmbus_device*, uint64_t xid, const void* data, size_t len) {
	auto* p = static_cast<const uint8_t*>(data);
	packets.push_back({11, xid, {p, p + len}, {}});
	return 0;
}
int record_cancellation(vmbus_device*, uint64_t xid) {
	packets.push_back({10, xid, {}, {}});
	return 0;
}
const vmbus_channel_operations recording = {
	.recv_control = record_control,
	.recv_data = record_data,
	.recv_completion = record_completion,
	.recv_cancellation = record_cancellation,
};

uint8_t xfer_source[1024];
int xfer_copy(vmbus_xfer_pages*, void* data, size_t offset, size_t len) {
	// The offset is tested first so that the subtraction cannot wrap. With offset 1020 just 4
	// bytes remain, and a length of 10 is refused.
	if (offset > sizeof(xfer_source) || len > sizeof(xfer_source) - offset)
		return make_error(ERANGE, VMBUS_OBJECT, 20);
	memcpy(data, xfer_source + offset, len);
	return 0;
}
const vmbus_xfer_pages_operations xfer_operations = {.copy = xfer_copy};

// A channel whose rings the test plays the host of (the model knows it only by its
// offer, so it reads neither ring).
struct VmbusRingTest : HypervTest {
	static constexpr uint32_t LEN = 4096;
	vmbus_device* vmdev = nullptr;
	uint8_t* block = nullptr;
	uint8_t* packet = nullptr;
	vmbus_xfer_pages pages{};

	void open_rings(bool monitor = false) {
		model->offers = {test_offer(5, monitor)};
		ASSERT_EQ(probe(), 0);
		vmdev = devices()[0];
		// Each ring is a 4096-byte page of indices followed by LEN bytes of data. The outgoing
		// ring comes first, so the incoming one starts at LEN + 4096.
		block = static_cast<uint8_t*>(alloc_memblock(2 * LEN + 2 * 4096, 4096, 0));
		memset(block, 0, 2 * LEN + 2 * 4096);
		packet = static_cast<uint8_t*>(tarn::malloc(256));
		vmdev->out = block;
		vmdev->in = block + LEN + 4096;
		vmdev->out_len = vmdev->in_len = LEN;
		vmdev->op = &recording;
		vmdev->packet = packet;
		vmdev->mtu = 256;
		pages = {.list = {}, .id = 0x77, .op = &xfer_operations};
		list_add(&pages.list, &vmdev->pages);
		packets.clear();
	}
	void TearDown() override {
		// vmdev is null when open_rings did not get as far as a device, and then there is nothing
		// to take down. Otherwise the page set must leave the device's list, and the base TearDown
		// must come last, since it removes the device and then compares the heap.
		if (vmdev) {
			list_del(&pages.list);
			vmdev->out = vmdev->in = nullptr;
			free_memblock(block, 2 * LEN + 2 * 4096);
			tarn::free(packet);
		}
		HypervTest::TearDown();
	}
	// In both rings the write index is at byte 0, the read index at byte 4 and the interrupt mask
	// at byte 8.
	uint32_t& out_index(size_t at) { return *reinterpret_cast<uint32_t*>(vmdev->out + at); }
	uint32_t& in_index(size_t at) { return *reinterpret_cast<uint32_t*>(vmdev->in + at); }
	uint8_t* out_data() { return vmdev->out + 4096; }
	// The host writes a packet (its total length filled in, unless `qlen` gives one in
	// 8-byte units) and its trailer.
	void host_write(std::vector<uint8_t> p, int qlen_given = -1) {
		// Packets are padded to 8 bytes, since lengths are stored in units of 8. The length at
		// byte 4 leaves out the trailer, whose upper half holds the offset where the packet began.
		p.resize((p.size() + 7) & ~size_t(7));
		uint16_t qlen = uint16_t(qlen_given >= 0 ? qlen_given : p.size() / 8);
		memcpy(p.data() + 4, &qlen, 2);
		uint32_t at = in_index(0);
		uint64_t trailer = uint64_t(at) << 32;
		p.insert(p.end(), reinterpret_cast<uint8_t*>(&trailer), reinterpret_cast<uint8_t*>(&trailer) + 8);
		// Copying byte by byte modulo LEN lets a packet run over the end of the area. The read
		// index is not looked at, so the caller must keep unread data within LEN. The write index
		// moves last, once the packet is complete.
		for (size_t i = 0; i < p.size(); i++)
			vmdev->in[4096 + (at + i) % LEN] = p[i];
		in_index(0) = uint32_t((at + p.size()) % LEN);
	}
};

std::vector<uint8_t> header(uint16_t type, size_t header_len, uint64_t xid, size_t total = 0) {
	// The buffer has at least 16 bytes even if header_len is 8, so the transaction id fits while
	// the length field makes its false claim.
	std::vector<uint8_t> p(header_len > 16 ? header_len : 16);
	uint16_t hq = uint16_t(header_len / 8);
	memcpy(p.data(), &type, 2);
	memcpy(p.data() + 2, &hq, 2);
	memcpy(p.data() + 8, &xid, 8);
	if (total > p.size())
		p.resize(total);
	return p;
}

TEST_F(VmbusRingTest, a_send_needs_room_for_itself_and_a_trailer) {
	open_rings();
	const struct {
		uint32_t write, read;
		size_t len; // in-band bytes after the 16-byte header
		bool fits;
	} cases[] = {
		{4000, 0, 80, false}, // 4000 + 96 + 8 reaches the end
		{4000, 0, 72, false}, // to the last byte: the write index would come round to the read
		{4000, 0, 64, true},  // 8 bytes to spare
		{8, 16, 0, false},    // only 8 bytes free
		{16, 16, 3000, true},
	};
	uint8_t data[3000] = {};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.write);
		out_index(0) = c.write;
		out_index(4) = c.read;
		int rc = vmbus_send_control(vmdev, 0, data, c.len);
		if (c.fits)
			EXPECT_EQ(rc, 0);
		else
			EXPECT_EQ(error_code_of(rc), unsigned(ENOBUFS));
		// Equal indices mean an empty ring, so a send may not fill the last free byte. From 4000
		// with the reader at 0 there are 96 bytes free: 16 + 64 + 8 = 88 fits and moves the index
		// to 4088. A refused send leaves it where it was.
		EXPECT_EQ(out_index(0), c.fits ? (c.write + 16 + c.len + 8) % LEN : c.write);
	}
}

TEST_F(VmbusRingTest, a_packet_at_4072_wraps_with_its_trailer) {
	open_rings();
	// From 4072 there are 24 bytes to the end, taken by the 16-byte header and 8 bytes of data.
	// The other 32 bytes and the 8-byte trailer wrap to the start, so the index ends at 40.
	out_index(0) = out_index(4) = 4072;
	uint8_t data[40];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = uint8_t(0x80 + i);
	ASSERT_EQ(vmbus_send_control(vmdev, 0x99, data, sizeof(data)), 0);
	const uint8_t* ring = out_data();
	EXPECT_EQ(ring[4072], 6);    // type
	EXPECT_EQ(ring[4074], 2);    // header length
	EXPECT_EQ(ring[4076], 7);    // total length in 8 bytes
	EXPECT_EQ(ring[4078], 1);    // completion requested
	EXPECT_EQ(ring[4080], 0x99); // xid
	EXPECT_EQ(ring[4088], 0x80); // the first 8 data bytes end the area
	EXPECT_EQ(ring[0], 0x88);    // the rest starts it
	EXPECT_EQ(ring[31], 0x80 + 39);
	uint64_t trailer;
	memcpy(&trailer, ring + 32, 8);
	EXPECT_EQ(trailer, uint64_t(4072) << 32);
	EXPECT_EQ(out_index(0), 40u);
}

TEST_F(VmbusRingTest, the_host_is_signalled_only_into_an_empty_ring) {
	open_rings();
	uint8_t data[8] = {};
	const uint32_t* intr = static_cast<const uint32_t*>(hv()->vmbus->intr);
	unsigned events = model->events;
	ASSERT_EQ(vmbus_send_control(vmdev, 0, data, 8), 0);
	EXPECT_EQ(model->events, events + 1);
	EXPECT_TRUE(intr[512] & (1u << 5)) << "the channel's bit in the second half";
	ASSERT_EQ(vmbus_send_control(vmdev, 0, data, 8), 0);
	EXPECT_EQ(model->events, events + 1) << "the host had not read the first";
	// Moving the read index up to the write index plays a host that has caught up, so from here
	// the mask alone decides whether it is signalled.
	out_index(4) = out_index(0);
	out_index(8) = 1;
	ASSERT_EQ(vmbus_send_control(vmdev, 0, data, 8), 0);
	EXPECT_EQ(model->events, events + 1) << "the host masked its interrupt";
	out_index(4) = out_index(0);
	out_index(8) = 0;
	ASSERT_EQ(vmbus_send_cancellation(vmdev, 7), 0);
	EXPECT_EQ(model->events, events + 2);
}

TEST_F(VmbusRingTest, a_monitored_channel_signals_through_its_monitor_bit) {
	open_rings(true);
	uint8_t data[8] = {};
	unsigned events = model->events;
	ASSERT_EQ(vmbus_send_control(vmdev, 0, data, 8), 0);
	EXPECT_EQ(model->events, events);
	const uint32_t* monitor = static_cast<const uint32_t*>(hv()->vmbus->monitor_out);
	// The groups start at byte 8 and take 8 bytes each, so group 1 is at byte 16, which is word 4
	// of the page.
	EXPECT_EQ(monitor[(8 + 8 * 1) / 4], 1u << 5) << "monitor 37: group 1, bit 5";
}

// One packet per poll; a bad one is consumed, so the next is read. A refused transfer is
// completed, so the host has its section back, but only when its length can be trusted:
// the transaction id of a packet with a garbled length is garbage too.
TEST_F(VmbusRingTest, poll_takes_one_packet_and_consumes_bad_ones) {
	open_rings();
	for (unsigned i = 0; i < sizeof(xfer_source); i++)
		xfer_source[i] = uint8_t(i);
	// The count is passed apart from the ranges so that it can disagree with them: two claimed
	// ranges need a 40-byte header, but one range supplies only 32. Each pair is a length, then an
	// offset into the page set.
	auto xfer = [](uint16_t set, std::vector<std::pair<uint32_t, uint32_t>> ranges, uint32_t count) {
		std::vector<uint8_t> p = header(7, 24 + 8 * ranges.size(), 3);
		memcpy(p.data() + 16, &set, 2);
		memcpy(p.data() + 20, &count, 4);
		for (size_t i = 0; i < ranges.size(); i++) {
			memcpy(p.data() + 24 + 8 * i, &ranges[i].first, 4);
			memcpy(p.data() + 28 + 8 * i, &ranges[i].second, 4);
		}
		p.resize(p.size() + 8, 0xdd);
		return p;
	};
	const struct {
		const char* name;
		std::vector<uint8_t> packet;
		unsigned code;  // 0: delivered
		bool completed; // Tarn completes its transaction 3
		int qlen = -1;  // a total length of its own (the packet then takes all that was written)
	} cases[] = {
		{"in-band", header(6, 16, 1, 40), 0, false},
		{"longer than the packet buffer", header(6, 16, 1, 256), ERANGE, false},
		{"header below 16", header(6, 8, 1, 32), EINVAL, false},
		{"header beyond the packet",
		 [] {
			 auto p = header(6, 48, 1);
			 p.resize(32);
			 return p;
		 }(),
		 EINVAL, false},
		{"ranges beyond the header", xfer(0x77, {{4, 0}}, 2), EINVAL, true},
		{"unknown page set", xfer(0x78, {{4, 0}}, 1), ENOENT, true},
		{"range outside the set", xfer(0x77, {{10, 1020}}, 1), ERANGE, true},
		{"transfer longer than the ring holds", xfer(0x77, {{4, 0}}, 1), EPROTO, false, 100},
		{"transfer shorter than its header", xfer(0x77, {{4, 0}}, 1), EPROTO, false, 1},
		{"two ranges", xfer(0x77, {{4, 10}, {3, 100}}, 2), 0, false},
		{"completion", header(11, 16, 2, 24), 0, false},
		{"cancellation", header(10, 16, 4), 0, false},
		{"unknown type", header(99, 16, 5), ENOTSUP, false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		uint32_t sent = out_index(0);
		host_write(c.packet, c.qlen);
		// With an honest length the next packet is already waiting, which shows that one poll does
		// not take two. A false length consumes whatever has been written, so there the next
		// packet has to be written after the poll.
		if (c.qlen < 0)
			host_write(header(6, 16, 0x42, 24));
		packets.clear();
		int rc = vmbus_poll(vmdev);
		if (c.code)
			EXPECT_EQ(error_code_of(rc), c.code);
		else
			EXPECT_EQ(rc, 0);
		EXPECT_EQ(packets.size(), c.code ? 0u : 1u);
		if (c.completed) {
			ASSERT_NE(out_index(0), sent);
			uint64_t xid;
			// The completion starts at the old write index and repeats the transaction id at byte
			// 8. The few completions sent here stay far from the end of the ring, so no wrap is
			// handled.
			memcpy(&xid, out_data() + sent + 8, 8);
			EXPECT_EQ(out_data()[sent], 11) << "a completion";
			EXPECT_EQ(xid, 3u);
		} else {
			EXPECT_EQ(out_index(0), sent) << "nothing answered";
		}
		if (c.qlen >= 0)
			host_write(header(6, 16, 0x42, 24));
		ASSERT_EQ(vmbus_poll(vmdev), 0);
		ASSERT_FALSE(packets.empty());
		EXPECT_EQ(packets.back().xid, 0x42u) << "the next packet is read";
		// Each case has to leave the ring empty, or its leftovers would be polled by the next.
		EXPECT_FALSE(vmbus_has_data(vmdev));
		if (std::string(c.name) == "two ranges") {
			ASSERT_EQ(packets.size(), 2u);
			// The data is what follows the 40-byte header, namely the 8 filler bytes; the ranges
			// arrive separately as buffers, in the order they were listed.
			EXPECT_EQ(packets[0].data.size(), 8u);
			EXPECT_EQ(packets[0].buffers,
				  (std::vector<std::vector<uint8_t>>{{10, 11, 12, 13}, {100, 101, 102}}));
		}
	}
	EXPECT_EQ(vmbus_poll(vmdev), 0) << "an empty ring";
}

} // namespace
