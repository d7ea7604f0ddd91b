// The Xen platform device, store client, grant references and bus against the Xen model.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/platform/xen_model.h"
#include "tests/platform/nic_fixture.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/xen/xen.h"
#include "net/netdevice.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Drives the Xen platform driver, its store client and its grant allocator against a simulated
// hypervisor. XenTest probes a PCI function while a xen_model answers; tests plant faults or store
// keys in the model, then check return codes, mapped pages and heap use. Its TearDown removes a
// device that is still bound and then requires the heap to be back at its level before the last
// probe, with no faults counted. GrantTable needs no model and works on a plain page of memory.
// Return codes carry the error number from bit 24 up in their negated value; code_of extracts it,
// so that comparisons ignore the detail bits below.
constexpr int code_of(int rc) { return (-rc) >> 24; }

struct XenTest : ::testing::Test {
	std::unique_ptr<xen_model> xen_hv;
	pci_device_holder dev{0x0300};
	size_t heap_before = 0;
	bool probed = false;

	void SetUp() override {
		dma_heap_below_4gib();
		hypervisor_faults = 0;
		xen_hv = std::make_unique<xen_model>();
	}
	int probe() {
		// Taken anew at each probe, so TearDown compares with the latest one. A test that never
		// probes would be compared with 0.
		heap_before = heap_statistics.used_bytes;
		int rc = pci_bus_probe(&dev.pci);
		probed = rc == 0;
		return rc;
	}
	xen_hypervisor* xen() { return pci_priv<xen_hypervisor>(&dev.pci); }
	void TearDown() override {
		// Removal has to come before the heap check, and xen_hv is still alive here to answer the
		// driver.
		if (probed)
			pci_remove(&dev.pci);
		EXPECT_EQ(heap_statistics.used_bytes, heap_before);
		EXPECT_EQ(hypervisor_faults, 0u);
		EXPECT_EQ(xen_hv->faults, 0u);
	}
};

TEST_F(XenTest, probe_maps_the_pages_finds_the_store_and_binds_netfront) {
	ASSERT_EQ(probe(), 0);
	EXPECT_STREQ(dev.pci.dev.driver_name, "hvm");
	// Mappings are keyed by page number, the address divided by 4096. The window's first page
	// takes the shared info and the second the single grant frame, hence two mappings and a table
	// length of 4096.
	uint64_t window = reinterpret_cast<uintptr_t>(xen_hv->window);
	EXPECT_EQ(xen()->shared_info, xen_hv->window);
	EXPECT_EQ(xen()->grant.table, xen_hv->window + 4096);
	EXPECT_EQ(xen()->grant.len, 4096u);
	EXPECT_EQ(xen_hv->mapped.size(), 2u);
	EXPECT_EQ(xen_hv->mapped[window / 4096].first, 0u);
	EXPECT_EQ(xen_hv->mapped[window / 4096 + 1].first, 1u);
	EXPECT_EQ(xen_hv->hv.page, reinterpret_cast<uintptr_t>(xen()->hypercall));
	// The bus found "vif/0" and netfront registered a device under it.
	ASSERT_FALSE(list_empty(&dev.pci.dev.children));
	auto* xendev = list_first_entry(&dev.pci.dev.children, xen_device, dev.siblings);
	EXPECT_STREQ(xendev->dev.name, "vif/0");
	EXPECT_STREQ(xendev->key, "device/vif/0");
	EXPECT_STREQ(xendev->backend, "backend/vif/1/0");
	EXPECT_EQ(xendev->dev.desc.bus_type, BUS_TYPE_XEN);
	EXPECT_STREQ(xendev->dev.driver_name, "netfront");
	auto* netdev = static_cast<net_device*>(xendev->priv);
	const uint8_t mac[6] = {0x00, 0x16, 0x3e, 0x12, 0x34, 0x56};
	EXPECT_EQ(memcmp(netdev->hw_addr, mac, 6), 0);
	// Removed here so that the unmapping can be checked; clearing `probed` keeps TearDown from
	// removing the device twice.
	pci_remove(&dev.pci);
	probed = false;
	EXPECT_TRUE(xen_hv->mapped.empty());
}

TEST_F(XenTest, signature_is_found_within_the_leaf_range_only) {
	// Base 0x4000ff00 is the last one the search accepts, and 0x40010000 lies just past it.
	struct {
		uint32_t base;
		bool found;
	} cases[] = {{0x40000100, true}, {0x4000ff00, true}, {0x40010000, false}};
	for (auto c : cases) {
		// The old model goes first, because make_unique alone would build the new one while the
		// old still existed.
		xen_hv.reset();
		xen_hv = std::make_unique<xen_model>(c.base);
		// Another hypervisor's signature at the bottom of the range must not end the search before
		// Xen's is reached.
		if (c.base != 0x40000100)
			xen_hv->hv.set_signature(0x40000000, "Microsoft Hv", 0x40000005);
		int rc = probe();
		EXPECT_EQ(rc == 0, c.found) << std::hex << c.base;
		if (rc == 0) {
			EXPECT_EQ(xen()->cpuid_base, c.base);
			pci_remove(&dev.pci);
		} else {
			EXPECT_EQ(code_of(rc), int(ENODEV));
		}
		probed = false;
	}
}

TEST_F(XenTest, probe_failures_undo_what_was_done) {
	// A window too small for the grant table: the shared-info page is taken back.
	xen_hv->grant_frames = 16;
	int rc = probe();
	EXPECT_EQ(code_of(rc), int(ENODEV));
	EXPECT_TRUE(xen_hv->mapped.empty());
	// A single removal, the shared-info page, shows that the size was refused before any grant
	// page was mapped.
	EXPECT_EQ(xen_hv->removed.size(), 1u);
	EXPECT_EQ(heap_statistics.used_bytes, heap_before);

	// Each fault is lifted before the next is planted, so every probe below fails for one reason
	// only.
	xen_hv->grant_frames = 1;
	xen_hv->fail_extraversion = true;
	rc = probe();
	// The whole code is compared here: the error number from bit 24, the Xen driver's object
	// number from bit 13, and 1 in the low bits.
	EXPECT_EQ(rc, -int((EPLATFORM << 24) | (error_object(driver_object::xen) << 13) | 1));
	EXPECT_EQ(heap_statistics.used_bytes, heap_before);

	xen_hv->fail_extraversion = false;
	// Xen defines grant table versions 1 and 2, so 3 must be refused and the pages already mapped
	// taken back.
	xen_hv->grant_version = 3;
	EXPECT_EQ(code_of(probe()), int(ENOTSUP));
	EXPECT_TRUE(xen_hv->mapped.empty());

	xen_hv->grant_version = 1;
	xen_hv->fail_query_size = true;
	EXPECT_EQ(code_of(probe()), int(EPLATFORM));
	xen_hv->fail_query_size = false;

	// A back-end domain id no grant can name.
	xen_hv->keys["device/vif/0/backend-id"] = "32752";
	// 32752 is 0x7ff0, where Xen's reserved domain ids begin. The id is read from the store, by
	// which time the pages are mapped and have to be undone.
	EXPECT_EQ(code_of(probe()), int(EINVAL));
	EXPECT_TRUE(xen_hv->mapped.empty());
	EXPECT_EQ(heap_statistics.used_bytes, heap_before);
}

TEST_F(XenTest, a_failed_page_removes_the_pages_before_it) {
	xen_hv->grant_frames = 4;
	xen_hv->fail_physmap_at = 1 + 3; // the shared-info page, then grant pages 0, 1, 2, 3
	EXPECT_NE(probe(), 0);
	// The page number of grant page 0; the shared-info page is the one before it. Removal runs
	// backwards from grant page 2, and page 3, which failed, is not removed.
	uint64_t first = reinterpret_cast<uintptr_t>(xen_hv->window) / 4096 + 1;
	std::vector<uint64_t> want = {first + 2, first + 1, first, first - 1};
	EXPECT_EQ(xen_hv->removed, want);
	EXPECT_TRUE(xen_hv->mapped.empty());
}

TEST_F(XenTest, store_requests_and_replies) {
	ASSERT_EQ(probe(), 0);
	xen_hv->requests.clear();
	unsigned long n = 99;
	EXPECT_EQ(xen_store_write_num(xen(), 3, "device", "vif", "0", "state", nullptr), 0);
	// 11 is the store protocol's message type for a write. The path parts are joined with slashes
	// up to the closing nullptr.
	EXPECT_EQ(xen_hv->requests.back(), "11 device/vif/0/state");
	EXPECT_EQ(xen_hv->keys["device/vif/0/state"], "3");

	struct {
		const char* text;
		int code;
		unsigned long value;
	} nums[] = {{"0", 0, 0}, {"12a", EINVAL, 99}, {"", EINVAL, 99}, {"-1", EINVAL, 99}, {"4096", 0, 4096}};
	for (auto c : nums) {
		xen_hv->keys["k"] = c.text;
		// 99 marks an untouched result: text that is not wholly a decimal number must fail without
		// storing anything.
		n = 99;
		int rc = xen_store_read_num(xen(), &n, "k", nullptr);
		EXPECT_EQ(rc == 0 ? 0 : code_of(rc), c.code) << c.text;
		EXPECT_EQ(n, c.value) << c.text;
	}
	// An address that is never dereferenced, used to show that a failed read leaves the caller's
	// pointer alone.
	char* value = reinterpret_cast<char*>(1);
	EXPECT_EQ(code_of(xen_store_read(xen(), &value, "missing", nullptr)), int(EIO));
	EXPECT_EQ(value, reinterpret_cast<char*>(1));
	EXPECT_EQ(xen_store_rm(xen(), "k", nullptr), 0);
	EXPECT_EQ(xen_hv->keys.count("k"), 0u);

	char* names;
	size_t len;
	ASSERT_EQ(xen_store_directory(xen(), &names, &len, "device", nullptr), 0);
	// A directory reply is a run of NUL-terminated names, so the length counts the NUL: 3 + 1 = 4.
	// The caller owns the buffer, and TearDown's heap check would catch it if it were not freed.
	EXPECT_EQ(std::string(names, len), std::string("vif\0", 4));
	tarn::free(names);

	// A foreign length that would wrap the buffer size, and a reply to another request.
	xen_hv->hostile_reply = true, xen_hv->hostile_type = 2, xen_hv->hostile_len = 0xffffffff;
	// Type 2 is a read, which matches the request, so the length is what has to be refused:
	// 0xffffffff plus one byte for a terminator comes to 0 in 32 bits.
	EXPECT_EQ(code_of(xen_store_read(xen(), &value, "name", nullptr)), int(EPROTO));
}

// A request longer than the ring goes in as the store reads it out: a full ring waits,
// and no byte is written over one the store has not read.
TEST_F(XenTest, a_request_longer_than_the_ring_waits_for_the_store_to_read) {
	ASSERT_EQ(probe(), 0);
	xen_hv->store_reads_per_nap = 3;
	// The store's ring holds 1024 bytes, so this part alone cannot fit at once. The distinct first
	// and last characters would show a loss or shift at either end.
	std::string part(1100, 'k');
	part[0] = 'a', part[1099] = 'z';
	EXPECT_EQ(xen_store_write_num(xen(), 42, "data", part.c_str(), nullptr), 0);
	EXPECT_EQ(xen_hv->requests.back(), "11 data/" + part);
	EXPECT_EQ(xen_hv->keys["data/" + part], "42");
	xen_hv->store_reads_per_nap = 0;
}

TEST_F(XenTest, store_reply_for_another_request_is_refused) {
	ASSERT_EQ(probe(), 0);
	xen_hv->wrong_reply_id = true;
	char* value;
	EXPECT_EQ(code_of(xen_store_read(xen(), &value, "name", nullptr)), int(EPROTO));
	xen_hv->wrong_reply_id = false;
}

// One frame of version-1 entries, as the platform device maps it.
struct GrantTable : ::testing::Test {
	// 4096 bytes hold 512 entries of 8 bytes, references 0 to 511. The first eight are reserved.
	alignas(4096) uint8_t table[4096] = {};
	xen_hypervisor xen{};
	void SetUp() override {
		xen.grant.table = table;
		xen.grant.len = sizeof(table);
	}
	// Sets the low byte of the entry's flags, which marks it granted without touching the
	// allocator's `used` count.
	void grant_elsewhere(uint32_t ref) { table[8 * ref] = 1; }
};

TEST_F(GrantTable, counts_leave_the_reserved_references_out) {
	std::vector<uint32_t> refs(505);
	// 512 - 8 = 504 references can be handed out, so 505 is refused with nothing taken.
	EXPECT_EQ(code_of(xen_grant_alloc(&xen, refs.data(), 505)), int(ENOBUFS));
	EXPECT_EQ(xen.grant.used, 0u);
	ASSERT_EQ(xen_grant_alloc(&xen, refs.data(), 504), 0);
	// The array is filled from its end: the first reference found, 8, lands in the last slot, and
	// 511 in slot 0.
	EXPECT_EQ(refs[503], 8u);
	EXPECT_EQ(refs[0], 511u);
	// Bytes 2 and 3 of an entry hold the domain id, low byte first. A reserved entry names
	// DOMID_SELF there until it is freed, which puts 0 back.
	EXPECT_EQ(table[8 * 8 + 2] | table[8 * 8 + 3] << 8, DOMID_SELF);
	xen_grant_free(&xen, refs.data(), 504);
	EXPECT_EQ(xen.grant.used, 0u);
	EXPECT_EQ(table[8 * 8 + 2], 0u);
}

TEST_F(GrantTable, search_skips_granted_entries_and_wraps_to_eight) {
	// The search resumes at 509, passes over 510, takes 511 and wraps to 8, not 0. The next one
	// will start at 9.
	xen.grant.ref = 509;
	grant_elsewhere(510);
	uint32_t refs[3];
	ASSERT_EQ(xen_grant_alloc(&xen, refs, 3), 0);
	EXPECT_EQ(refs[2], 509u);
	EXPECT_EQ(refs[1], 511u);
	EXPECT_EQ(refs[0], 8u);
	EXPECT_EQ(xen.grant.ref, 9u);
}

TEST_F(GrantTable, uncounted_grants_end_the_search_after_one_pass) {
	// Entries the firmware's own front ends left granted are in use but not counted.
	for (uint32_t ref = 8; ref < 512; ref++)
		if (ref != 100)
			grant_elsewhere(ref);
	uint32_t refs[2];
	// The count says 504 are free, yet only 100 is. The search must give up after one pass and
	// hand 100 back, so that the single request below can still have it.
	EXPECT_EQ(code_of(xen_grant_alloc(&xen, refs, 2)), int(ENOBUFS));
	EXPECT_EQ(xen.grant.used, 0u);
	EXPECT_EQ(table[8 * 100 + 2], 0u) << "nothing taken";
	ASSERT_EQ(xen_grant_alloc(&xen, refs, 1), 0);
	EXPECT_EQ(refs[0], 100u);
}

TEST_F(XenTest, a_store_that_stops_answering_times_out) {
	ASSERT_EQ(probe(), 0);
	xen_hv->store_silent = true;
	char* value;
	EXPECT_EQ(code_of(xen_store_read(xen(), &value, "name", nullptr)), int(ETIMEDOUT));
	xen_hv->store_silent = false;
}

TEST_F(XenTest, backend_wait_times_out_with_the_last_state) {
	ASSERT_EQ(probe(), 0);
	auto* xendev = list_first_entry(&dev.pci.dev.children, xen_device, dev.siblings);
	// The back end stays in state 3 and never reaches Connected, which is 4.
	xen_hv->keys[xendev->backend + std::string("/state")] = "3";
	unsigned long start = currticks();
	int rc = xen_backend_wait_state(xendev, XenbusStateConnected);
	EXPECT_EQ(code_of(rc), int(ETIMEDOUT));
	// Bits 8 to 12 of the negated code carry the last state seen, here 3.
	EXPECT_EQ(((-rc) >> 8) & 0x1f, 3);
	EXPECT_GE(currticks() - start, 5 * TICKS_PER_SEC);
	xen_hv->keys[xendev->backend + std::string("/state")] = "2";
}

TEST_F(XenTest, types_without_a_driver_are_ignored) {
	xen_hv->keys["device/vbd/768/backend"] = "backend/vbd/1/768";
	ASSERT_EQ(probe(), 0);
	unsigned n = 0;
	list_for_each_entry(d, &dev.pci.dev.children, device, siblings)
		n++;
	// The one child is vif/0: the block device that no driver claims neither fails the probe nor
	// stays on the list.
	EXPECT_EQ(n, 1u);
}

} // namespace
