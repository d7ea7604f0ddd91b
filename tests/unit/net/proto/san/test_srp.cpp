// SRP over InfiniBand against the scripted SRP target on the simulated fabric: the
// login in the CM request, READ and WRITE moved by RDMA, rejected logins, hostile
// responses, residuals and sense, and the sBFT the disk describes itself with.
#include "tests/unit/net/infiniband/ib_test.h"
#include <unistd.h>
#include <string>
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "net/infiniband/cm.h"
#include "net/proto/san/ib_srp.h"
#include "net/proto/san/srp.h"
#include "tests/unit/net/proto/san/scsi_test.h"
#include "tests/unit/net/proto/san/srp_target.h"

namespace tarn::ib_test {
namespace {

using srp_test::BLOCK;
using srp_test::the_target;

std::string hex(const uint8_t* p, size_t n) {
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

const uint8_t target_ext[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
const uint8_t ioc_guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x00, 0x0a, 0x0b};

struct IbSrp : ib_fixture {
	sim::port* a = nullptr;
	sim::port* b = nullptr;
	scsi_test::requester* req = nullptr;

	void SetUp() override {
		ib_fixture::SetUp();
		open_sa();
		a = open_port(2);
		b = open_port(3);
		srp_test::start(b, 64);
		req = new scsi_test::requester;
	}
	void TearDown() override {
		delete req;
		settle();
		srp_test::stop();
		ib_fixture::TearDown();
	}
	void settle(unsigned n = 16) {
		for (unsigned i = 0; i < n; i++) {
			run(1);
			scheduler_step();
		}
	}
	std::string root_path(const std::string& lun = "0") {
		return "ib_srp:" + hex(a->ibdev->gid.bytes, 16) + "::" + ":" + hex(b->ibdev->gid.bytes, 16) +
		       "::" + hex(the_target().service_id, 8) + ":" + lun + ":" + hex(target_ext, 8) + ":" +
		       hex(ioc_guid, 8);
	}
	int open(const std::string& text) {
		int rc = xfer_open_uri_string(&req->block, text.c_str());
		settle();
		return rc;
	}
	// Logged in and past the unit test.
	void ready() {
		ASSERT_EQ(open(root_path()), 0);
		ASSERT_EQ(req->block_rc, 1);
		ASSERT_GE(req->window_changes, 1u);
	}
	int read(uint64_t lba, uint32_t count, uint8_t* buf, size_t len) {
		int rc = req->read(lba, count, buf, len);
		settle();
		return rc;
	}
};

TEST_F(IbSrp, LoginThenReadAndWriteMovedByRdma) {
	ASSERT_EQ(open(root_path("1")), 0);
	const bytes& login = the_target().login_req;
	ASSERT_EQ(login.size(), 64u);
	EXPECT_EQ(login[0], 0x00);
	EXPECT_EQ(get_be32(&login[8]), SRP_TAG_MAGIC);
	EXPECT_EQ(get_be32(&login[16]), 80u);
	EXPECT_EQ(login[24], 0x02);
	EXPECT_EQ(login[25], 0x00);
	// Initiator port: a zero id extension, then the GUID half of the port's GID.
	EXPECT_EQ(bytes(&login[32], &login[40]), bytes(8, 0));
	EXPECT_EQ(bytes(&login[40], &login[48]), bytes(a->ibdev->gid.guid(), a->ibdev->gid.guid() + 8));
	EXPECT_EQ(bytes(&login[48], &login[56]), bytes(target_ext, target_ext + 8));
	EXPECT_EQ(bytes(&login[56], &login[64]), bytes(ioc_guid, ioc_guid + 8));
	ASSERT_GE(req->window_changes, 1u);
	ASSERT_FALSE(the_target().cmds.empty());
	EXPECT_EQ(the_target().cmds[0][32], 0x00); // TEST UNIT READY first

	auto* buf = static_cast<uint8_t*>(malloc(BLOCK));
	the_target().cmds.clear();
	ASSERT_EQ(read(5, 1, buf, BLOCK), 0);
	EXPECT_EQ(req->data_rc, 0);
	EXPECT_EQ(bytes(buf, buf + BLOCK), bytes(BLOCK, 5));
	ASSERT_EQ(the_target().cmds.size(), 1u);
	const bytes cmd = the_target().cmds[0];
	ASSERT_EQ(cmd.size(), 64u);
	EXPECT_EQ(cmd[0], 0x02);
	EXPECT_EQ(cmd[5], 0x01);
	EXPECT_EQ(get_be32(&cmd[8]), SRP_TAG_MAGIC);
	EXPECT_EQ(bytes(&cmd[20], &cmd[28]), (bytes{0, 1, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(cmd[32], 0x28);
	EXPECT_EQ(get_be64(&cmd[48]), uint64_t(uintptr_t(buf)));
	EXPECT_EQ(get_be32(&cmd[56]), a->ibdev->rdma_key);
	EXPECT_EQ(get_be32(&cmd[60]), BLOCK);

	memset(buf, 0xa5, BLOCK);
	the_target().cmds.clear();
	ASSERT_EQ(req->write(9, 1, buf, BLOCK), 0);
	settle();
	EXPECT_EQ(req->data_rc, 0);
	EXPECT_EQ(bytes(&the_target().disk[9 * BLOCK], &the_target().disk[10 * BLOCK]), bytes(BLOCK, 0xa5));
	ASSERT_EQ(the_target().cmds.size(), 1u);
	EXPECT_EQ(the_target().cmds[0].size(), 64u);
	EXPECT_EQ(the_target().cmds[0][5], 0x10);
	EXPECT_NE(get_be32(&the_target().cmds[0][12]), get_be32(&cmd[12])); // a new tag
	EXPECT_EQ(the_target().rdma_refused, 0u);
	free(buf);
}

// Refused before anything is sent: the command ends at once, with the device intact.
TEST_F(IbSrp, CommandBeforeTheLoginAnswerFailsWithEbusy) {
	ASSERT_EQ(xfer_open_uri_string(&req->block, root_path().c_str()), 0);
	auto* buf = static_cast<uint8_t*>(malloc(BLOCK));
	EXPECT_EQ(req->read(5, 1, buf, BLOCK), SRP_EBUSY);
	settle();
	EXPECT_EQ(req->block_rc, 1);
	ASSERT_EQ(read(5, 1, buf, BLOCK), 0);
	EXPECT_EQ(bytes(buf, buf + BLOCK), bytes(BLOCK, 5));
	free(buf);
}

TEST_F(IbSrp, RejectedLoginsMapToErrors) {
	const struct {
		uint32_t reason;
		int rc;
	} cases[] = {
		{0x00010002, srp_eperm(2)},
		{0x0001000f, srp_eperm(15)},
		{0x00020000, SRP_EACCES},
		{0x00010010, SRP_EACCES},
	};
	for (auto& c : cases) {
		delete req;
		req = new scsi_test::requester;
		the_target().login_reject = c.reason;
		open(root_path());
		EXPECT_EQ(req->block_rc, c.rc) << std::hex << c.reason;
		EXPECT_EQ(req->window_changes, 0u);
	}
}

TEST_F(IbSrp, HostileResponsesCloseTheDevice) {
	const struct {
		const char* what;
		void (*edit)(bytes& rsp);
		int rc;
	} cases[] = {
		{"a tag nothing waits for", [](bytes& r) { put_be32(&r[12], get_be32(&r[12]) ^ 0x8000); }, SRP_ENOENT},
		{"shorter than any IU", [](bytes& r) { r.resize(15); }, SRP_EINVAL},
		{"shorter than a response", [](bytes& r) { r.resize(35); }, SRP_EINVAL},
		{"sense beyond the IU",
		 [](bytes& r) {
			 r[18] |= SRP_SNS_VALID;
			 put_be32(&r[28], 1);
		 },
		 SRP_EINVAL},
		{"response data beyond the IU",
		 [](bytes& r) {
			 r[18] |= SRP_RSP_VALID;
			 put_be32(&r[32], 1);
		 },
		 SRP_EINVAL},
		{"lengths that wrap",
		 [](bytes& r) {
			 r[18] |= SRP_SNS_VALID | SRP_RSP_VALID;
			 put_be32(&r[28], 0xffffffff);
			 put_be32(&r[32], 0xffffffff);
			 r.resize(64);
		 },
		 SRP_EINVAL},
		{"an unknown type", [](bytes& r) { r[0] = 0x42; }, SRP_ENOTSUP},
	};
	for (auto& c : cases) {
		delete req;
		req = new scsi_test::requester;
		the_target().edit = nullptr;
		ready();
		the_target().edit = c.edit;
		uint8_t* buf = static_cast<uint8_t*>(malloc(BLOCK));
		read(1, 1, buf, BLOCK);
		EXPECT_EQ(req->block_rc, c.rc) << c.what;
		EXPECT_NE(req->data_rc, 0) << c.what;
		EXPECT_NE(req->data_rc, 1) << c.what; // the read ended too
		free(buf);
	}
}

// Each IU type at its least length (any IU 16 bytes, SRP_LOGIN_RSP 52, SRP_LOGIN_REJ 32)
// and one byte short of it, arriving once the device is logged in.
TEST_F(IbSrp, IusAtTheirLengthEdges) {
	const struct {
		const char* what;
		uint8_t type;
		size_t len;
		int rc; // the device's close, 1: still open
	} cases[] = {
		{"SRP_LOGIN_RSP of 52 bytes", 0xc0, 52, 1},
		{"SRP_LOGIN_RSP of 51 bytes", 0xc0, 51, SRP_EINVAL},
		{"SRP_LOGIN_REJ of 32 bytes", 0xc2, 32, SRP_EACCES},
		{"SRP_LOGIN_REJ of 31 bytes", 0xc2, 31, SRP_EINVAL},
		{"an unknown IU of 16 bytes", 0x42, 16, SRP_ENOTSUP},
		{"an unknown IU of 15 bytes", 0x42, 15, SRP_EINVAL},
	};
	for (auto& c : cases) {
		delete req;
		req = new scsi_test::requester;
		ready();
		bytes iu(c.len, 0);
		iu[0] = c.type;
		srp_test::send_iu(iu);
		settle();
		EXPECT_EQ(req->block_rc, c.rc) << c.what;
	}
}

// The residual flags of SRP_RSP: a read the target filled short (data-in underflow, with a
// residual) fails; one with more to give (overflow) or a zero underflow does not.
TEST_F(IbSrp, ResidualsByTheirFlags) {
	const struct {
		const char* what;
		uint8_t flags;
		uint32_t di_residual, do_residual;
		int rc;
	} cases[] = {
		{"data-in underflow", SRP_DIUNDER, 512, 0, SCSI_EIO_UNDERRUN},
		{"data-in underflow of 0 bytes", SRP_DIUNDER, 0, 0, 0},
		{"data-in overflow", SRP_DIOVER, 512, 0, 0},
		{"data-out overflow", SRP_DOOVER, 0, 512, 0},
	};
	ready();
	auto* buf = static_cast<uint8_t*>(malloc(BLOCK));
	for (auto& c : cases) {
		static uint8_t flags;
		static uint32_t di, dout;
		flags = c.flags, di = c.di_residual, dout = c.do_residual;
		the_target().edit = [](bytes& r) {
			r[18] = flags;
			put_be32(&r[20], dout);
			put_be32(&r[24], di);
		};
		read(2, 1, buf, BLOCK);
		EXPECT_EQ(req->data_rc, c.rc) << c.what;
		EXPECT_EQ(req->block_rc, 1) << c.what;
	}
	free(buf);
}

TEST_F(IbSrp, StatusSenseAndResiduals) {
	ready();
	auto* buf = static_cast<uint8_t*>(malloc(2 * BLOCK));
	// One block asked into a two-block buffer: the target reports data-in underflow.
	read(2, 1, buf, 2 * BLOCK);
	EXPECT_EQ(req->data_rc, SCSI_EIO_UNDERRUN);
	EXPECT_EQ(req->block_rc, 1);

	the_target().status = SCSI_STATUS_CHECK_CONDITION;
	the_target().sense = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00};
	read(2, 1, buf, BLOCK);
	EXPECT_EQ(req->data_rc, scsi_eio(3));
	// Sense behind response data is found behind it.
	the_target().edit = [](bytes& r) {
		bytes data = {0, 0, 0, 0};
		r[18] |= SRP_RSP_VALID;
		put_be32(&r[32], 4);
		r.insert(r.begin() + 36, data.begin(), data.end());
	};
	the_target().sense[2] = 0x04;
	read(2, 1, buf, BLOCK);
	EXPECT_EQ(req->data_rc, scsi_eio(4));
	EXPECT_EQ(req->block_rc, 1);
	free(buf);
}

TEST_F(IbSrp, TsharkDecodesSendsAndRdmaOfTheSession) {
	TARN_NEED_PEER("tshark");
	std::string file = "/tmp/tarn-srp-capture-" + std::to_string(::getpid()) + ".pcap";
	ASSERT_TRUE(sim::start_capture(file.c_str()));
	ready();
	auto* buf = static_cast<uint8_t*>(malloc(8 * BLOCK));
	ASSERT_EQ(read(8, 8, buf, 8 * BLOCK), 0); // two MTUs: RDMA WRITE First and Last
	EXPECT_EQ(req->data_rc, 0);
	ASSERT_EQ(read(1, 1, buf, BLOCK), 0); // RDMA WRITE Only
	EXPECT_EQ(req->data_rc, 0);
	ASSERT_EQ(req->write(3, 1, buf, BLOCK), 0); // RDMA READ request and its response
	settle();
	EXPECT_EQ(req->data_rc, 0);
	free(buf);
	sim::stop_capture();
	std::string info = tshark(file, "-T fields -e _ws.col.Info");
	EXPECT_EQ(info.find("Malformed"), std::string::npos) << info;
	EXPECT_EQ(info.find("Invalid"), std::string::npos) << info;
	std::string ops = tshark(file, "-T fields -e infiniband.bth.opcode");
	for (const char* op : {"4\n", "6\n", "8\n", "10\n", "12\n", "16\n"})
		EXPECT_NE(ops.find(op), std::string::npos) << "opcode " << op << " in\n" << ops;
	if (!std::getenv("TARN_KEEP_CAPTURE"))
		::unlink(file.c_str());
}

int last_table_len;
bytes last_table;
int keep_table(acpi_header* t) {
	auto* p = reinterpret_cast<uint8_t*>(t);
	last_table.assign(p, p + t->length);
	last_table_len = int(t->length);
	return 0;
}

TEST_F(IbSrp, DiskDescribesItselfWithAnSbft) {
	ready();
	a->ibdev->pkey = 0x8001;
	acpi_descriptor* desc = acpi_describe(&req->block);
	ASSERT_NE(desc, nullptr);
	EXPECT_EQ(desc->model, &sbft_model);
	EXPECT_EQ(desc->model->complete(desc), 0);
	acpi_descriptor_add(desc);
	ASSERT_EQ(acpi_install_tables(keep_table), 0);
	acpi_descriptor_remove(desc);
	ASSERT_EQ(last_table_len, 136);
	const uint8_t* t = last_table.data();
	EXPECT_EQ(bytes(t, t + 4), (bytes{'s', 'B', 'F', 'T'}));
	EXPECT_EQ(t[8], 1);
	EXPECT_EQ(get_le16(t + 36), 48);
	EXPECT_EQ(get_le16(t + 38), 56);
	EXPECT_EQ(get_le16(t + 40), 88);
	EXPECT_EQ(bytes(t + 48, t + 56), bytes(8, 0));
	EXPECT_EQ(bytes(t + 64, t + 72), bytes(a->ibdev->gid.guid(), a->ibdev->gid.guid() + 8));
	EXPECT_EQ(bytes(t + 72, t + 80), bytes(target_ext, target_ext + 8));
	EXPECT_EQ(bytes(t + 88, t + 104), bytes(a->ibdev->gid.bytes, a->ibdev->gid.bytes + 16));
	EXPECT_EQ(bytes(t + 104, t + 120), bytes(b->ibdev->gid.bytes, b->ibdev->gid.bytes + 16));
	EXPECT_EQ(bytes(t + 120, t + 128), bytes(the_target().service_id, the_target().service_id + 8));
	EXPECT_EQ(get_le16(t + 128), 0x8001);
}

TEST_F(IbSrp, OpenerRefusesBeforeMakingAnything) {
	EXPECT_NE(find_uri_opener("ib_srp"), nullptr);
	std::string unknown_sgid = root_path();
	unknown_sgid.replace(7, 32, std::string(32, 'e'));
	const struct {
		std::string text;
		int rc;
		uint32_t magnitude;
	} cases[] = {
		{"ib_srp://host/x", EINVAL_IBSRP, 0x1c226082},
		{unknown_sgid, ENODEV_IBSRP, 0x2c226087},
		{root_path().substr(0, root_path().rfind(':')), EINVAL_IBSRP_FIELDS, 0x1c226482},
	};
	for (auto& c : cases) {
		EXPECT_EQ(open(c.text), c.rc) << c.text;
		EXPECT_EQ(error_magnitude(c.rc), c.magnitude);
	}
	EXPECT_TRUE(the_target().login_req.empty());
	EXPECT_TRUE(mads(IB_MGMT_CLASS_CM, IB_CM_ATTR_CONNECT_REQUEST).empty());
	EXPECT_EQ(error_magnitude(ENOMEM_IBSRP), 0x31226089u);
}

} // namespace
} // namespace tarn::ib_test
