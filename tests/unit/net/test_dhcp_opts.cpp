// DHCP option blocks: search, in-place edits, encapsulated options, fixed buffers.
#include <gtest/gtest.h>
#include <vector>
#include "core/malloc.h"
#include "net/dhcp_opts.h"

namespace tarn {
namespace {

using bytes = std::vector<uint8_t>;

int grow(dhcp_options* options, size_t new_len) {
	void* data = realloc(options->data, new_len);
	if (new_len && !data)
		return DHCPOPTS_ENOSPC;
	options->data = data;
	options->alloc_len = new_len;
	return 0;
}

struct growable {
	dhcp_options opts{};
	growable() { dhcpopt_init(&opts, nullptr, 0, grow); }
	~growable() { free(opts.data); }
	bytes content() const {
		auto* p = static_cast<const uint8_t*>(opts.data);
		return bytes(p, p + opts.used_len);
	}
};

// A fixed buffer over given bytes (with optional spare room).
struct fixed {
	bytes buf;
	dhcp_options opts{};
	explicit fixed(bytes b, size_t spare = 0) : buf(std::move(b)) {
		buf.resize(buf.size() + spare);
		dhcpopt_init(&opts, buf.data(), buf.size(), dhcpopt_no_realloc);
	}
};

TEST(DhcpOpts, EncapsulatedStoreAndDelete) {
	growable g;
	uint8_t five = 5;
	ASSERT_EQ(dhcpopt_store(&g.opts, DHCP_ENCAP_OPT(175, 1), &five, 1), 0);
	EXPECT_EQ(g.content(), (bytes{175, 4, 1, 1, 5, 255}));
	EXPECT_EQ(g.opts.used_len, 6u);
	uint8_t out = 0;
	EXPECT_EQ(dhcpopt_fetch(&g.opts, DHCP_ENCAP_OPT(175, 1), &out, 1), 1);
	EXPECT_EQ(out, 5);
	// A second sub-option goes in front of the first.
	uint8_t two[2] = {7, 8};
	ASSERT_EQ(dhcpopt_store(&g.opts, DHCP_ENCAP_OPT(175, 2), two, 2), 0);
	EXPECT_EQ(g.content(), (bytes{175, 8, 2, 2, 7, 8, 1, 1, 5, 255}));
	ASSERT_EQ(dhcpopt_store(&g.opts, DHCP_ENCAP_OPT(175, 2), nullptr, 0), 0);
	ASSERT_EQ(dhcpopt_store(&g.opts, DHCP_ENCAP_OPT(175, 1), nullptr, 0), 0);
	EXPECT_EQ(g.content(), bytes{});
	EXPECT_EQ(dhcpopt_fetch(&g.opts, 175, &out, 1), DHCPOPTS_ENOENT);
	// Deleting an absent sub-option creates nothing.
	ASSERT_EQ(dhcpopt_store(&g.opts, DHCP_ENCAP_OPT(43, 6), nullptr, 0), 0);
	EXPECT_EQ(g.content(), bytes{});
}

TEST(DhcpOpts, SizeLimitsAndTopLevelPlacement) {
	growable g;
	bytes big(253, 0xaa);
	EXPECT_EQ(dhcpopt_store(&g.opts, 12, big.data(), 253), 0);
	big.push_back(0xaa);
	EXPECT_EQ(dhcpopt_store(&g.opts, 12, big.data(), 254), DHCPOPTS_ENOSPC);
	EXPECT_EQ(g.opts.used_len, 255u);
	EXPECT_EQ(dhcpopt_store(&g.opts, 0, big.data(), 1), DHCPOPTS_ENOTTY);
	EXPECT_EQ(dhcpopt_store(&g.opts, 255, big.data(), 1), DHCPOPTS_ENOTTY);

	// New options go in front of END; an edited one keeps its place.
	fixed f({1, 4, 'a', 'b', 'c', 'd', 12, 4, 'h', 'o', 's', 't', 3, 1, 'z', 255}, 8);
	const uint8_t six[] = {'h', 'o', 's', 't', 'n', 'm'};
	ASSERT_EQ(dhcpopt_store(&f.opts, 12, six, 6), 0);
	ASSERT_EQ(dhcpopt_store(&f.opts, 4, "q", 1), 0);
	bytes want = {1, 4, 'a', 'b', 'c', 'd', 12, 6, 'h', 'o', 's', 't', 'n', 'm', 3, 1, 'z', 4, 1, 'q', 255};
	EXPECT_EQ(bytes(f.buf.begin(), f.buf.begin() + f.opts.used_len), want);
	// A fixed buffer refuses growth and stays as it was.
	EXPECT_EQ(dhcpopt_store(&f.opts, 5, "xyz", 3), DHCPOPTS_ENOSPC_FIXED);
	EXPECT_EQ(bytes(f.buf.begin(), f.buf.begin() + f.opts.used_len), want);
	// Shrinking leaves PAD behind.
	ASSERT_EQ(dhcpopt_store(&f.opts, 12, nullptr, 0), 0);
	EXPECT_EQ(f.opts.used_len, want.size() - 8);
	EXPECT_EQ(f.buf[f.opts.used_len], 0);
}

TEST(DhcpOpts, SearchStopsAtEndAndAtOverrun) {
	fixed f({1, 4, 'a', 'b', 'c', 'd', 255, 3, 4, 'w', 'x', 'y', 'z'});
	char buf[4];
	EXPECT_EQ(dhcpopt_fetch(&f.opts, 3, buf, 4), DHCPOPTS_ENOENT);
	EXPECT_EQ(dhcpopt_fetch(&f.opts, 1, buf, 2), 4);
	EXPECT_EQ(memcmp(buf, "ab", 2), 0);
	EXPECT_EQ(dhcpopt_fetch(&f.opts, 255, buf, 4), DHCPOPTS_ENOENT);

	fixed pads({1, 1, 'x', 0, 0, 255, 0, 0});
	EXPECT_EQ(pads.opts.used_len, 6u);

	// The last option claims more than remains: it and what follows are not found.
	fixed overrun({1, 1, 'x', 6, 9, 'y'});
	EXPECT_EQ(overrun.opts.used_len, 3u);
	EXPECT_EQ(dhcpopt_fetch(&overrun.opts, 1, buf, 4), 1);
	EXPECT_EQ(dhcpopt_fetch(&overrun.opts, 6, buf, 4), DHCPOPTS_ENOENT);
	// An encapsulator whose value overruns its block, and a sub-option overrunning it.
	fixed encap({43, 9, 6, 1, 3});
	EXPECT_EQ(dhcpopt_fetch(&encap.opts, DHCP_ENCAP_OPT(43, 6), buf, 4), DHCPOPTS_ENOENT);
	// A sub-option ending where its encapsulator ends is found; one byte further is not.
	const struct {
		uint8_t sub_len;
		int want;
	} subs[] = {{1, 1}, {2, DHCPOPTS_ENOENT}, {5, DHCPOPTS_ENOENT}};
	for (auto& s : subs) {
		fixed sub({43, 3, 6, s.sub_len, 3, 8, 1, 0});
		EXPECT_EQ(dhcpopt_fetch(&sub.opts, DHCP_ENCAP_OPT(43, 6), buf, 4), s.want) << int(s.sub_len);
		EXPECT_EQ(dhcpopt_fetch(&sub.opts, 8, buf, 4), 1);
	}
}

TEST(DhcpOpts, EncapsulatorValueLimit) {
	growable g;
	bytes v(200, 1);
	ASSERT_EQ(dhcpopt_store(&g.opts, DHCP_ENCAP_OPT(43, 1), v.data(), 200), 0);
	// 1 END + 202 + 52 = 255 fits; one byte more does not.
	bytes w(50, 2);
	ASSERT_EQ(dhcpopt_store(&g.opts, DHCP_ENCAP_OPT(43, 2), w.data(), 50), 0);
	EXPECT_EQ(static_cast<uint8_t*>(g.opts.data)[1], 255);
	EXPECT_EQ(dhcpopt_store(&g.opts, DHCP_ENCAP_OPT(43, 3), "a", 1), DHCPOPTS_ENOSPC);
	EXPECT_EQ(g.opts.used_len, 257u);
}

} // namespace
} // namespace tarn
