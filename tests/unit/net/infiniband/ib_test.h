#pragma once
// A fixture of ports on the simulated fabric, a scripted subnet administrator at LID 1,
// and helpers to poll the stack and pick MADs out of the capture.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "core/malloc.h"
#include "core/timer.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"
#include "tests/platform/command_output.h"
#include "tests/platform/peers.h"
#include "tests/platform/sim_fabric.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::ib_test {

using sim::bytes;

// The scripted subnet administrator: answers PathRecord and MCMemberRecord requests that
// reach the port registered as `sa`.
struct scripted_sa {
	ib_device* ibdev = nullptr;
	uint16_t path_status = 0; // nonzero: every path query fails with it
	uint16_t join_status = 0;
	uint8_t path_sl = 3;                           // byte 53 of the record (the QoS class above the SL)
	uint8_t path_rate = 6, path_rate_selector = 2; // byte 55: the selector above the rate
	int path_dlid = -1;                            // the DLID answered: -1, the destination's LID
	uint16_t mlid = 0xc000;
	uint32_t qkey = 0x0b1b;
	int join_rate = -1;        // byte 42 of the join's answer: -1, the request's
	int64_t join_sl_word = -1; // the word at 44 (SL, flow label, hop limit): -1, the request's
	int path_queries = 0, joins = 0, deletes = 0;
	uint64_t last_mask = 0;
	bool silent = false;
};
scripted_sa& sa();

// Polls every open port and fires due timers, a bounded number of rounds.
inline void run(unsigned rounds = 6) {
	for (unsigned i = 0; i < rounds; i++) {
		ib_step();
		retry_timers_fire();
	}
}

// The MAD carried by a captured UD packet (the 256 bytes after the headers), or empty.
bytes mad_of(const bytes& packet);
// Captured MADs of one class and attribute.
std::vector<bytes> mads(uint8_t mgmt_class, uint16_t attr_id);

// tshark's InfiniBand dissectors over a capture of the fabric (link type 147). The test
// needs TARN_NEED_PEER("tshark") first: without it the output is empty.
inline std::string tshark(const std::string& file, const std::string& args) {
	std::string cmd = test::peer_path("tshark") + " -r " + file +
			  " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"infiniband\",\"0\",\"\",\"0\",\"\"' " + args +
			  " 2>/dev/null";
	return test::command_output(cmd);
}

struct ib_fixture : testing::Test {
	size_t used_at_start = 0;
	sim::port* sm = nullptr; // LID 1, also the subnet administrator

	void SetUp() override {
		virtual_clock_set(100000);
		used_at_start = heap_statistics.used_bytes;
		sa() = scripted_sa{};
	}
	void TearDown() override {
		sim::remove_all();
		sa() = scripted_sa{};
		EXPECT_EQ(heap_statistics.used_bytes, used_at_start) << "heap blocks left behind";
	}
	sim::port* open_port(uint16_t lid) {
		sim::port* p = sim::add_port(lid);
		EXPECT_NE(p, nullptr);
		EXPECT_EQ(ib_open(p->ibdev), 0);
		return p;
	}
	sim::port* open_sa() {
		sm = open_port(1);
		sa().ibdev = sm->ibdev;
		return sm;
	}
};

} // namespace tarn::ib_test
