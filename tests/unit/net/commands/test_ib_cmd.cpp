// "ibstat" over ports of the simulated fabric.
#include "tests/unit/net/infiniband/ib_test.h"
#include <string>
#include "tests/platform/test_console.h"
#include "shell/command.h"

namespace tarn::ib_test {
namespace {

// Adds a named parent device to the simulated fabric, because ibstat prints the device and driver
// names for each port.
struct IbstatCommand : ib_fixture {
	device hca{};
	void SetUp() override {
		ib_fixture::SetUp();
		test_console::reset();
		strcpy(hca.name, "0000:02:00.0");
		hca.driver_name = "simhca";
	}
	// Clears earlier output first and drops carriage returns, so expected text can use bare
	// newlines.
	std::string run(const char* line, int* rc) {
		test_console::clear_output();
		*rc = system(line);
		std::string plain;
		for (const char* c = test_console::output(); *c; c++)
			if (*c != '\r')
				plain += *c;
		return plain;
	}
};

TEST_F(IbstatCommand, OpenAndClosedPorts) {
	sim::port* a = sim::add_port(0x12, 1, &hca);
	sim::port* b = sim::add_port(0x13, 2, &hca);
	ASSERT_EQ(ib_open(a->ibdev), 0);
	// Port b is never opened, so its link line shows the raw state number instead of a LID and
	// prefix.
	b->ibdev->port_state = IB_PORT_STATE_INIT;
	int rc;
	std::string out = run("ibstat", &rc);
	EXPECT_EQ(rc, 0);
	char smi[64], gsi[64];
	// Queue pair numbers are read from the open port rather than written as constants, so the
	// expected text follows whatever was allocated.
	snprintf(smi, sizeof(smi), "  QPN %#lx send 0/4 recv 2/2 SMI\n", a->ibdev->smi->qp->qpn);
	snprintf(gsi, sizeof(gsi), "  QPN %#lx send 0/4 recv 2/2 GSI\n", a->ibdev->gsi->qp->qpn);
	EXPECT_EQ(out, std::string("inf0: 0002c903:00000012 using simhca on 0000:02:00.0 port 1 (open)\n"
				   "  [Link:up LID 18 prefix fe800000:00000000]\n") +
			       smi + gsi +
			       "inf1: 0002c903:00000013 using simhca on 0000:02:00.0 port 2 (closed)\n"
			       "  [Link:down, port state 2]\n");
	EXPECT_NE(run("ibstat extra", &rc), "");
	EXPECT_NE(rc, 0);
}

} // namespace
} // namespace tarn::ib_test
