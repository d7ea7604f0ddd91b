// Vital Product Data against a VPD capability model: dword cycles with their
// completion delay, byte ranges, the resource walk and resizing fields inside "RW".
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/platform/models/pci_vpd_function.h"
#include "tests/platform/virtual_clock.h"
#include "drivers/bus/pci/pci_vpd.h"

using namespace tarn;
using namespace tarn::test;

namespace {

using bytes = std::vector<uint8_t>;
// Checks Vital Product Data access on three levels: dword cycles and byte ranges, the search for a
// field, and resizing fields in place. Helpers build an image from lists of keywords, which is
// loaded straight into the model's store, and rw_fields parses the store again without the driver,
// so results are not judged by the code under test. Cycle counters and a virtual clock show how
// many device accesses a call made and how long it waited.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 2, 0, 0);

// A keyword field: name, then its data.
struct keyword {
	// Exactly two characters are written to the image, and the length goes into one byte, so data
	// may not exceed 255 bytes.
	std::string name;
	bytes data;
	bool operator==(const keyword&) const = default;
};
using keywords = std::vector<keyword>;
// Keeps failure messages short: a mismatch prints names and lengths, such as V5[8], instead of the
// data.
void PrintTo(const keyword& k, std::ostream* os) { *os << k.name << "[" << k.data.size() << "]"; }

keyword kw(const char* name, size_t len, uint8_t fill) { return {name, bytes(len, fill)}; }

// A large resource is a tag, a 16-bit length with its low byte first, then the data. The header is
// therefore 3 bytes, a number the offsets in the tests below rely on.
void put_large(bytes& image, uint8_t tag, const bytes& data) {
	image.push_back(tag);
	image.push_back(uint8_t(data.size()));
	image.push_back(uint8_t(data.size() >> 8));
	image.insert(image.end(), data.begin(), data.end());
}

bytes fields(const keywords& list) {
	bytes out;
	for (const auto& k : list) {
		out.push_back(uint8_t(k.name[0]));
		out.push_back(uint8_t(k.name[1]));
		out.push_back(uint8_t(k.data.size()));
		out.insert(out.end(), k.data.begin(), k.data.end());
	}
	return out;
}

// Identifier string, read-only and read-write resources, end tag.
bytes vpd_image(const keywords& ro, const keywords& rw) {
	// The identifier takes 3 + 4 = 7 bytes, so the read-only resource starts at offset 7.
	bytes image;
	put_large(image, PCI_VPD_TAG_ID, bytes{'T', 'a', 'r', 'n'});
	put_large(image, PCI_VPD_TAG_RO, fields(ro));
	put_large(image, PCI_VPD_TAG_RW, fields(rw));
	image.push_back(0x78);
	return image;
}

// The read-write resource's fields as the store holds them.
keywords rw_fields(const pci_vpd_function& fn, size_t image_len) {
	// Steps over whole resources by their lengths until the read-write tag. The image must consist
	// of large resources and contain that tag, as those from vpd_image do.
	const auto& s = fn.store;
	size_t at = 0;
	while (at < image_len && s[at] != PCI_VPD_TAG_RW)
		at += 3 + (s[at + 1] | (s[at + 2] << 8));
	size_t end = at + 3 + (s[at + 1] | (s[at + 2] << 8));
	keywords out;
	// Stops when fewer than three bytes remain, since no field header fits there.
	for (at += 3; at + 3 <= end; at += 3 + s[at + 2])
		out.push_back({std::string{char(s[at]), char(s[at + 1])}, bytes(&s[at + 3], &s[at + 3 + s[at + 2]])});
	return out;
}

// Init runs while the store holds no image yet; it only needs the capability. Tests that load a
// second image call init again, so that no dword cached from the old one is used.
struct vpd_fixture : ::testing::Test {
	pci_vpd_function fn{BDF};
	pci_device_holder dev{BDF};
	pci_vpd vpd{};
	void SetUp() override {
		fn.attach();
		ASSERT_EQ(pci_vpd_init(&vpd, &dev.pci), 0);
	}
	void load(const bytes& image) { fn.load(0, image); }
};

constexpr uint32_t FIELD(const char* name) { return PCI_VPD_FIELD(PCI_VPD_TAG_RW, name[0], name[1]); }

// ---- dword cycles -----------------------------------------------------------------------

TEST_F(vpd_fixture, a_function_without_the_capability_is_refused) {
	pci_function_model bare{PCI_BUSDEVFN(0, 2, 1, 0)};
	bare.set_ids(0x8086, 0x10d3, 0x020000);
	bare.attach();
	pci_device_holder other{PCI_BUSDEVFN(0, 2, 1, 0)};
	pci_vpd none{};
	EXPECT_EQ(pci_vpd_init(&none, &other.pci), PCI_VPD_ENOTTY);
	// A failed init leaves the capability offset at 0, and later reads recognise that and refuse.
	EXPECT_EQ(none.cap, 0u);
	uint8_t byte;
	EXPECT_EQ(pci_vpd_read(&none, 0, &byte, 1), PCI_VPD_ENOTTY);
}

TEST_F(vpd_fixture, neighbouring_bytes_share_one_read_cycle) {
	fn.load(4, {0x11, 0x22, 0x33, 0x44, 0x55});
	uint8_t a, b;
	unsigned long long start = virtual_clock_usecs();
	ASSERT_EQ(pci_vpd_read(&vpd, 4, &a, 1), 0);
	EXPECT_GE(virtual_clock_usecs() - start, fn.cycle_usecs); // waited for the flag
	ASSERT_EQ(pci_vpd_read(&vpd, 5, &b, 1), 0);
	EXPECT_EQ(a, 0x11);
	EXPECT_EQ(b, 0x22);
	EXPECT_EQ(fn.read_cycles, 1u);
	// Bytes 5 to 9 span two dwords. The one at 4 is still cached and only the one at 8 costs a
	// cycle; its second byte was never loaded and reads as erased, 0xff.
	bytes range(5);
	ASSERT_EQ(pci_vpd_read(&vpd, 5, range.data(), range.size()), 0); // dwords 4 (cached) and 8
	EXPECT_EQ(range, (bytes{0x22, 0x33, 0x44, 0x55, 0xff}));
	EXPECT_EQ(fn.read_cycles, 2u);
}

TEST_F(vpd_fixture, a_cycle_that_never_completes_times_out_after_100_polls) {
	fn.stuck = true;
	unsigned long long start = virtual_clock_usecs();
	uint8_t byte;
	fn.clear_log();
	EXPECT_EQ(pci_vpd_read(&vpd, 0, &byte, 1), PCI_VPD_ETIMEDOUT);
	// The flag is polled through the address register. A hundred polls in about 100 ms means a
	// wait of roughly 1 ms between them, so a dead device can't hang the caller.
	EXPECT_EQ(fn.count(false, uint16_t(fn.cap + PCI_VPD_ADDRESS)), 100u);
	unsigned long long elapsed = virtual_clock_usecs() - start;
	EXPECT_GE(elapsed, 99000u);
	EXPECT_LT(elapsed, 110000u);
	// A single byte is a partial dword, so the write has to start with a read cycle.
	EXPECT_EQ(pci_vpd_write(&vpd, 0, &byte, 1), PCI_VPD_ETIMEDOUT);
}

TEST_F(vpd_fixture, partial_dwords_are_read_modified_written) {
	fn.load(4, {1, 2, 3, 4, 5, 6, 7, 8});
	// Bytes 6 and 7 are the upper half of the dword at 4. The device writes whole dwords, so the
	// lower half, 1 and 2, has to be read and written back with them.
	const uint8_t two[2] = {0xaa, 0xbb};
	ASSERT_EQ(pci_vpd_write(&vpd, 6, two, 2), 0);
	EXPECT_EQ(fn.read_cycles, 1u); // the dword at 4
	EXPECT_EQ(fn.bytes(4, 4), (bytes{1, 2, 0xaa, 0xbb}));
	const uint8_t four[4] = {9, 9, 9, 9};
	ASSERT_EQ(pci_vpd_write(&vpd, 8, four, 4), 0);
	EXPECT_EQ(fn.read_cycles, 1u); // a whole dword is not read first
	EXPECT_EQ(fn.write_cycles, 2u);
	// Written data is read from the device again, not from a stale cache.
	uint8_t back[2];
	ASSERT_EQ(pci_vpd_read(&vpd, 6, back, 2), 0);
	EXPECT_EQ(back[0], 0xaa);
}

TEST_F(vpd_fixture, nothing_reaches_past_the_15_bit_space) {
	uint8_t buf[4];
	// 0x7ffe + 4 passes 0x8000, while 0x7ffc + 4 ends exactly on it and is allowed. The range is
	// checked before any cycle starts, so a refused write changes nothing.
	EXPECT_EQ(pci_vpd_read(&vpd, 0x7ffe, buf, 4), PCI_VPD_ENXIO_RANGE);
	EXPECT_EQ(pci_vpd_write(&vpd, 0x8000, buf, 1), PCI_VPD_ENXIO_RANGE);
	EXPECT_EQ(fn.read_cycles + fn.write_cycles, 0u);
	ASSERT_EQ(pci_vpd_read(&vpd, 0x7ffc, buf, 4), 0);
}

// ---- finding fields ---------------------------------------------------------------------

TEST_F(vpd_fixture, find_walks_resources_and_keywords) {
	bytes image = vpd_image({kw("PN", 5, 'p'), kw("SN", 3, 's')}, {kw("V5", 4, 0x55), kw("RW", 20, 0)});
	load(image);
	unsigned int address;
	size_t len;
	ASSERT_EQ(pci_vpd_find(&vpd, PCI_VPD_FIELD(PCI_VPD_TAG_RO, 'S', 'N'), &address, &len), 0);
	// The address is that of the data: 7 for the identifier, 3 for the resource header, 8 for the
	// PN field and 3 for SN's own header, 21 in all.
	EXPECT_EQ(address, 7u + 3 + 8 + 3);
	EXPECT_EQ(len, 3u);
	ASSERT_EQ(pci_vpd_find(&vpd, PCI_VPD_FIELD_RW, &address, &len), 0);
	EXPECT_EQ(len, 20u);
	// The tag sits above bit 16 with the keyword below; a zero keyword asks for the resource
	// itself.
	ASSERT_EQ(pci_vpd_find(&vpd, PCI_VPD_TAG_ID << 16, &address, &len), 0); // the whole resource
	EXPECT_EQ(address, 3u);
	EXPECT_EQ(len, 4u);
	EXPECT_EQ(pci_vpd_find(&vpd, FIELD("V6"), &address, &len), PCI_VPD_ENOENT);
}

TEST_F(vpd_fixture, malformed_contents_end_the_search_with_enoent) {
	struct image_case {
		const char* what;
		bytes image;
	};
	bytes long_keyword = vpd_image({}, {kw("V1", 2, 1), kw("RW", 4, 0)});
	// V1's length byte is at 15: the identifier's 7 bytes, the empty read-only header, the
	// read-write header and two name bytes.
	long_keyword[7 + 3 + 3 + 2] = 40; // V1's length runs past its resource
	bytes past_end;
	put_large(past_end, PCI_VPD_TAG_ID, {});
	// Its data would start at 6 and run for 0x7fff bytes to 0x8005, past the end of the space.
	past_end.insert(past_end.end(), {PCI_VPD_TAG_RO, 0xff, 0x7f}); // beyond 0x8000
	const image_case cases[] = {
		{"end tag first", {0x78}},
		{"keyword longer than its resource", long_keyword},
		{"resource running past the space", past_end},
		{"no end tag at all", bytes(16, 0x00)}, // small resources of length 0, then erased bytes
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		// Clears the whole store, so that nothing from a longer earlier image can end or satisfy
		// the search.
		std::fill(fn.store.begin(), fn.store.end(), 0x00);
		load(c.image);
		pci_vpd_init(&vpd, &dev.pci);
		fn.reads.clear();
		unsigned int address;
		size_t len;
		EXPECT_EQ(pci_vpd_find(&vpd, FIELD("V2"), &address, &len), PCI_VPD_ENOENT);
		for (unsigned at : fn.reads)
			EXPECT_LT(at, 0x8000u);
	}
}

// ---- resizing ---------------------------------------------------------------------------

TEST_F(vpd_fixture, resize_moves_the_fields_behind_and_adjusts_rw) {
	struct resize_case {
		const char* what;
		keywords before;
		const char* field;
		size_t len;
		int rc;
		keywords after; // the resized field's data is whatever the store held
	};
	// Growing V5 from 4 to 8 takes 4 bytes, 20 to 16. Removing an 8-byte field also frees its
	// 3-byte header: 10 + 11 = 21. Creating 10 bytes needs 13, so 12 fail and 13 leave RW empty.
	// Removing 100 bytes would make RW 303 long, more than its length byte can hold. Refused cases
	// must leave the fields as they were.
	const resize_case cases[] = {
		{"grow 4 to 8 with a field behind",
		 {kw("V5", 4, 5), kw("V7", 6, 7), kw("RW", 20, 0)},
		 "V5",
		 8,
		 0,
		 {kw("V5", 8, 0), kw("V7", 6, 7), kw("RW", 16, 0)}},
		{"shrink 8 to 2 with a field behind",
		 {kw("V5", 8, 5), kw("V7", 6, 7), kw("RW", 10, 0)},
		 "V5",
		 2,
		 0,
		 {kw("V5", 2, 0), kw("V7", 6, 7), kw("RW", 16, 0)}},
		{"remove, the space goes to RW",
		 {kw("V5", 8, 5), kw("V7", 6, 7), kw("RW", 10, 0)},
		 "V5",
		 0,
		 0,
		 {kw("V7", 6, 7), kw("RW", 21, 0)}},
		{"create 10 in 12 bytes",
		 {kw("V7", 6, 7), kw("RW", 12, 0)},
		 "V5",
		 10,
		 PCI_VPD_ENOSPC,
		 {kw("V7", 6, 7), kw("RW", 12, 0)}},
		{"create 10 in 13 bytes",
		 {kw("V7", 6, 7), kw("RW", 13, 0)},
		 "V5",
		 10,
		 0,
		 {kw("V7", 6, 7), kw("V5", 10, 0), kw("RW", 0, 0)}},
		{"grow past what RW frees",
		 {kw("V5", 4, 5), kw("RW", 20, 0)},
		 "V5",
		 25,
		 PCI_VPD_ENOSPC,
		 {kw("V5", 4, 5), kw("RW", 20, 0)}},
		{"RW would outgrow its length byte",
		 {kw("V5", 100, 5), kw("RW", 200, 0)},
		 "V5",
		 0,
		 PCI_VPD_ENOSPC_RW,
		 {kw("V5", 100, 5), kw("RW", 200, 0)}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		bytes image = vpd_image({kw("PN", 3, 'p')}, c.before);
		load(image);
		pci_vpd_init(&vpd, &dev.pci);
		unsigned int address = 0;
		ASSERT_EQ(pci_vpd_resize(&vpd, FIELD(c.field), c.len, &address), c.rc);
		keywords after = rw_fields(fn, image.size());
		// Compare contents except the resized field's, which the caller writes, and the
		// free space's.
		for (auto& k : after)
			if ((k.name == c.field && c.rc == 0) || k.name == "RW")
				std::fill(k.data.begin(), k.data.end(), 0);
		EXPECT_EQ(after, c.after);
		// Both sides have to match in order too: a new field goes behind the existing ones and
		// directly before RW.
		EXPECT_EQ(fn.store[image.size() - 1], 0x78); // the resource and end tag stay put
		// A removed field can't be found again. In the other successful cases the address returned
		// must be where the field's data now lies, because the caller writes there next.
		if (c.rc == 0 && c.len) {
			unsigned int found;
			size_t len;
			ASSERT_EQ(pci_vpd_find(&vpd, FIELD(c.field), &found, &len), 0);
			EXPECT_EQ(found, address);
			EXPECT_EQ(len, c.len);
		}
	}
}

TEST_F(vpd_fixture, resize_refuses_what_it_cannot_do_in_place) {
	load(vpd_image({kw("PN", 3, 'p')}, {kw("RW", 20, 0), kw("V9", 2, 9)}));
	unsigned int address;
	// Only fields in front of RW can trade space with it by moving what lies between, and only the
	// read-write resource may be changed at all. Both are refused before the first write.
	EXPECT_EQ(pci_vpd_resize(&vpd, FIELD("V9"), 4, &address), PCI_VPD_ENXIO); // behind RW
	EXPECT_EQ(pci_vpd_resize(&vpd, PCI_VPD_FIELD(PCI_VPD_TAG_RO, 'P', 'N'), 4, &address), PCI_VPD_EINVAL);
	EXPECT_EQ(fn.write_cycles, 0u);
}

// Resize searches for RW first and then for the field. If a timeout in the second search passed
// for a missing field, it would create a second V5 beside the first.
TEST_F(vpd_fixture, a_failed_search_is_not_taken_for_an_absent_field) {
	bytes image = vpd_image({}, {kw("V5", 4, 5), kw("RW", 20, 0)});
	load(image);
	unsigned int address;
	size_t len;
	// Let the search for "RW" succeed and the one for the field time out.
	ASSERT_EQ(pci_vpd_find(&vpd, PCI_VPD_FIELD_RW, &address, &len), 0);
	// The search for RW just cost some number of cycles. After a fresh init the resize repeats it
	// at the same cost, so a cycle just past twice that number falls into the search for V5.
	fn.stuck_read_cycle = int(fn.read_cycles) * 2 + 2;
	pci_vpd_init(&vpd, &dev.pci);
	EXPECT_EQ(pci_vpd_resize(&vpd, FIELD("V5"), 8, &address), PCI_VPD_ETIMEDOUT);
	EXPECT_EQ(fn.write_cycles, 0u);
	// The error alone is not enough: the store must still match the loaded image byte for byte.
	EXPECT_EQ(fn.bytes(0, image.size()), image);
}

} // namespace
