// Non-volatile storage and option stores over an in-memory device.
#include <gtest/gtest.h>
#include <string.h>
#include <utility>
#include <vector>
#include "core/malloc.h"
#include "core/settings.h"
#include "drivers/bus/nvo.h"
#include "net/ipv4_addr.h"
#include "support/endian.h"
#include "tests/unit/drivers/bus/nvo_parent.h"

using namespace tarn;

namespace {

using bytes = std::vector<uint8_t>;
using chunk = std::pair<unsigned, size_t>; // word address, length in bytes

// An error number of the test device's own, so an expectation can tell a device error passed up
// unchanged from NVS_EIO, which nvs_write returns itself.
constexpr int MEM_EIO = make_error(EIO, error_object(ERRCLASS_DRIVER, 0xf1));

// Word-addressed memory that logs every operation it receives.
struct mem_nvs {
	// Must stay the first member: of() turns a pointer to it back into the whole mem_nvs, and the
	// static_assert below holds it there.
	nvs_device nvs{};
	bytes mem;
	std::vector<chunk> reads, writes;
	bool fail_reads = false;
	bool flip_writes = false; // stores the complement, as a worn cell would

	// The size is given in bytes but kept in words: 64 bytes of two-byte words (word_len_log2 of
	// 1) make a device of 32 words.
	mem_nvs(size_t size_bytes, unsigned word_len_log2, unsigned block_size, uint8_t fill = 0)
	    : mem(size_bytes, fill) {
		nvs = {word_len_log2, unsigned(size_bytes >> word_len_log2), block_size, read, write};
	}
	static mem_nvs* of(nvs_device* nvs) { return reinterpret_cast<mem_nvs*>(nvs); }
	size_t offset(unsigned address) const { return size_t(address) << nvs.word_len_log2; }
	// The log entry comes before the failure check, so a refused read still counts as one the
	// device received.
	static int read(nvs_device* nvs, unsigned address, void* data, size_t len) {
		mem_nvs* m = of(nvs);
		m->reads.emplace_back(address, len);
		if (m->fail_reads)
			return MEM_EIO;
		EXPECT_LE(m->offset(address) + len, m->mem.size());
		memcpy(data, m->mem.data() + m->offset(address), len);
		return 0;
	}
	// With flip_writes set, the first byte of each chunk is inverted after the copy and the call
	// still returns 0, so only reading back can reveal the damage.
	static int write(nvs_device* nvs, unsigned address, const void* data, size_t len) {
		mem_nvs* m = of(nvs);
		m->writes.emplace_back(address, len);
		EXPECT_LE(m->offset(address) + len, m->mem.size());
		memcpy(m->mem.data() + m->offset(address), data, len);
		if (m->flip_writes)
			m->mem[m->offset(address)] ^= 0xff;
		return 0;
	}
};
static_assert(offsetof(mem_nvs, nvs) == 0);

// ---- block splitting ------------------------------------------------------------------------

struct split_case {
	unsigned word_len_log2, block_size, address;
	size_t len;
	std::vector<chunk> chunks;
};

TEST(nvs, reads_and_writes_never_cross_a_block) {
	// Addresses and block sizes count words, lengths count bytes. In {1, 4, 3, 12}, word 3 is the
	// last of its four-word block, so 2 bytes go there, 8 fill words 4 to 7, and the last 2 land
	// at word 8. A block size of 0 means no boundaries, hence one chunk of 20.
	const split_case cases[] = {
		{0, 16, 10, 20, {{10, 6}, {16, 14}}},   {0, 0, 10, 20, {{10, 20}}},
		{1, 1, 0, 6, {{0, 2}, {1, 2}, {2, 2}}}, {1, 4, 3, 12, {{3, 2}, {4, 8}, {8, 2}}},
		{0, 8, 8, 16, {{8, 8}, {16, 8}}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(::testing::Message() << "block " << c.block_size << " at " << c.address);
		mem_nvs m(64, c.word_len_log2, c.block_size);
		bytes data(c.len);
		for (size_t i = 0; i < c.len; i++)
			data[i] = uint8_t(i + 1);
		ASSERT_EQ(nvs_write(&m.nvs, c.address, data.data(), c.len), 0);
		EXPECT_EQ(m.writes, c.chunks);
		EXPECT_TRUE(std::equal(data.begin(), data.end(), m.mem.begin() + m.offset(c.address)));
		// nvs_write reads back what it wrote, so the log is emptied to leave only the chunks of
		// the nvs_read below.
		m.reads.clear();
		bytes back(c.len);
		ASSERT_EQ(nvs_read(&m.nvs, c.address, back.data(), c.len), 0);
		EXPECT_EQ(m.reads, c.chunks);
		EXPECT_EQ(back, data);
	}
}

// Two ways for verification to fail: the data comes back different (the 1 is stored as 0xfe),
// giving NVS_EIO, or the read back itself fails, giving the device's own error.
TEST(nvs, write_that_does_not_read_back_fails) {
	mem_nvs m(32, 0, 16);
	m.flip_writes = true;
	const uint8_t data[4] = {1, 2, 3, 4};
	EXPECT_EQ(nvs_write(&m.nvs, 0, data, 4), NVS_EIO);
	m.flip_writes = false;
	m.fail_reads = true;
	EXPECT_EQ(nvs_write(&m.nvs, 0, data, 4), MEM_EIO);
}

// ---- option stores --------------------------------------------------------------------------

uint8_t sum(const bytes& b, size_t from, size_t len) {
	uint8_t s = 0;
	for (size_t i = 0; i < len; i++)
		s = uint8_t(s + b[from + i]);
	return s;
}

// An option store in a region of the in-memory device.
struct nvo_fixture : test::nvo_parent {
	static constexpr unsigned REGION = 0x20; // word address
	static constexpr size_t LEN = 100;
	// One-byte words in 16-byte blocks. The region starts on a block boundary, so its 100 bytes
	// take seven writes: six of 16 and one of 4.
	mem_nvs m{256, 0, 16};

	void fill_region(const bytes& content) { std::copy(content.begin(), content.end(), m.mem.begin() + REGION); }
	// The region as stored: checksum first so that the whole sums to zero.
	void store_region(bytes options) {
		bytes region(LEN, 0);
		std::copy(options.begin(), options.end(), region.begin() + 1);
		// Byte 0 is still zero while the sum is taken, so its negation brings the total to zero
		// modulo 256. For {67, 3, 'a', 'b', 'c', 255} the sum is 619, or 107 modulo 256, and the
		// checksum is 149.
		region[0] = uint8_t(-sum(region, 0, LEN));
		fill_region(region);
	}
	int attach(int (*resize)(nvo_block*, size_t) = nullptr, size_t len = LEN) {
		nvo_init(&nvo, &m.nvs, REGION, len, resize, nullptr);
		return register_store();
	}
	// Registers the store anew, so what the test fetches next has come from the device. The
	// current resize operation and length are passed by value, so they outlast the nvo_init that
	// sets the block up again.
	void reattach() {
		unregister_store();
		ASSERT_EQ(attach(nvo.resize, nvo.len), 0);
	}
};

TEST_F(nvo_fixture, store_writes_the_whole_region_with_a_zero_sum_and_fetches_back) {
	std::fill(m.mem.begin() + REGION, m.mem.begin() + REGION + LEN, 0xff); // sum is not 0
	ASSERT_EQ(attach(), 0);
	EXPECT_EQ(settings_find_child(&nic.settings, "nvo"), &nvo.settings);
	EXPECT_EQ(filename(), "<none>");
	EXPECT_TRUE(m.writes.empty()); // a bad store is only replaced on the next store

	in_addr server{};
	server.s_addr = htonl(0x0a000201);
	size_t before = heap_statistics.used_bytes;
	ASSERT_EQ(settings_store(&nvo.settings, &next_server_setting, &server, sizeof(server)), 0);
	// A fixed region allocates nothing to store; what appeared is the TFTP base URI
	// the settings applicators keep for the new server.
	heap_used += heap_statistics.used_bytes - before;
	ASSERT_EQ(settings_store_formatted(&nvo.settings, &filename_setting, "boot.efi"), 0);
	EXPECT_EQ(sum(m.mem, REGION, LEN), 0);
	EXPECT_EQ(m.writes.front(), chunk(REGION, 16)); // the whole region, block by block
	size_t written = 0;
	// The last seven writes are those of the second store, which must again cover the full 100
	// bytes.
	for (size_t i = m.writes.size() - 7; i < m.writes.size(); i++)
		written += m.writes[i].second;
	EXPECT_EQ(written, LEN);
	// Untouched outside the region.
	EXPECT_EQ(m.mem[REGION - 1], 0);
	EXPECT_EQ(m.mem[REGION + LEN], 0);

	reattach();
	EXPECT_EQ(filename(), "boot.efi");
	in_addr back{};
	ASSERT_GE(settings_fetch_ipv4(&nvo.settings, &next_server_setting, &back), 0);
	EXPECT_EQ(back.s_addr, server.s_addr);
	// Only DHCP-tagged settings without a scope live here.
	EXPECT_TRUE(setting_applies(&nvo.settings, &filename_setting));
	EXPECT_FALSE(setting_applies(&nvo.settings, &mac_setting));
}

// Options start at byte 1, after the checksum. The sum is valid here, so the leading pad alone
// must make the filename after it invisible.
TEST_F(nvo_fixture, region_is_empty_when_its_first_option_byte_is_zero) {
	store_region({0, 67, 3, 'a', 'b', 'c', 255}); // sums to 0, but byte 1 is pad
	ASSERT_EQ(attach(), 0);
	EXPECT_EQ(filename(), "<none>");
	EXPECT_TRUE(m.writes.empty());
}

TEST_F(nvo_fixture, stored_lengths_are_bounded_by_the_region) {
	// A valid first option, then one whose length runs past the region's end.
	bytes options = {67, 3, 'a', 'b', 'c', 17};
	options.resize(LEN - 2, 'x');
	// This is the length byte of option 17. It lands at region byte 7, leaving 92 bytes for data,
	// so a length of 200 cannot fit.
	options[6] = 200;
	store_region(options);
	ASSERT_EQ(attach(), 0);
	EXPECT_EQ(filename(), "abc");
	char buf[256];
	EXPECT_LT(settings_fetch_string(&nvo.settings, &root_path_setting, buf, sizeof(buf)), 0);
}

TEST_F(nvo_fixture, store_that_does_not_fit_leaves_the_device_untouched) {
	store_region({67, 3, 'a', 'b', 'c', 255});
	// Only zeros follow the options, so the first 16 bytes sum to zero by themselves and the
	// shorter region is still valid. The 29-character name needs 31 bytes with its tag and length,
	// against the 15 after the checksum.
	ASSERT_EQ(attach(nullptr, 16), 0);
	bytes before = m.mem;
	EXPECT_LT(settings_store_formatted(&nvo.settings, &filename_setting, "a-name-longer-than-the-region"), 0);
	EXPECT_TRUE(m.writes.empty());
	EXPECT_EQ(m.mem, before);
	EXPECT_EQ(filename(), "abc");
}

// A read error, unlike a bad checksum, makes registration fail; neither the settings child nor the
// data buffer may remain afterwards.
TEST_F(nvo_fixture, unreadable_region_fails_registration_and_keeps_nothing) {
	m.fail_reads = true;
	EXPECT_EQ(attach(), MEM_EIO);
	EXPECT_EQ(settings_find_child(&nic.settings, "nvo"), nullptr);
	EXPECT_EQ(nvo.data, nullptr);
}

size_t resized_to = 0;
// Records the requested length even when it refuses it. The variable outlives a test, so a test
// using it resets it first.
int grow_region(nvo_block*, size_t len) {
	resized_to = len;
	return len <= 64 ? 0 : MEM_EIO;
}

TEST_F(nvo_fixture, region_with_a_resize_operation_grows_and_shrinks) {
	resized_to = 0;
	// A length of zero is a valid start: there is nothing to read, and the first store makes the
	// region grow.
	ASSERT_EQ(attach(grow_region, 0), 0);
	EXPECT_TRUE(m.reads.empty());
	ASSERT_EQ(settings_store_formatted(&nvo.settings, &filename_setting, "abc"), 0);
	EXPECT_EQ(resized_to, 6u); // checksum, tag, length, three bytes
	EXPECT_EQ(nvo.len, 6u);
	EXPECT_EQ(sum(m.mem, REGION, 6), 0);
	EXPECT_EQ(m.mem[REGION + 1], 67);
	// Storing null data of length 0 deletes the setting. With no options left the region shrinks
	// to nothing, without even a checksum byte.
	EXPECT_EQ(settings_store(&nvo.settings, &filename_setting, nullptr, 0), 0);
	EXPECT_EQ(resized_to, 0u);
	EXPECT_EQ(nvo.len, 0u);
	EXPECT_EQ(filename(), "<none>");
}

} // namespace
