// The "ib_srp" root path, field by field, and the sBFT layout.
#include "tests/unit/net/infiniband/ib_test.h"
#include <string>
#include "core/base16.h"
#include "net/proto/san/ib_srp.h"

namespace tarn::ib_test {
namespace {

// Thirty-two hex digits for 16 bytes; dropping one with substr(1) below leaves a field of the
// wrong length.
const std::string dgid = "fe800000000000000002c90300000003";
// The leading colon ends the P_Key field, so ":" + tail gives an empty P_Key and ":7fff" + tail a
// set one.
const std::string tail = ":0000000000000042:0:0102030405060708:1112131415161718";

struct IbSrpPath : ib_fixture {};

TEST_F(IbSrpPath, FieldsParseOrFailWithTheirErrors) {
	const std::string full =
		"fe800000000000000002c90300000002:a1a2a3a4a5a6a7a8:b1b2b3b4b5b6b7b8:" + dgid + ":7fff" + tail;
	uint8_t scratch[16];
	// The expected code for bad digits comes from hex_decode itself, so the parser must hand it
	// through unchanged. The assert keeps that row from expecting success.
	const int bad_hex = hex_decode(0, "xx000000000000000000000000000000", scratch, sizeof(scratch));
	ASSERT_LT(bad_hex, 0);
	const struct {
		std::string text;
		int rc;
	} cases[] = {
		{full, 0},
		{":::" + dgid + ":" + tail, 0},
		{":::" + dgid.substr(1) + ":" + tail, EINVAL_IBSRP_BYTE_STRING}, // 31 digits
		{":::" + dgid + ":12zz" + tail, EINVAL_IBSRP_PKEY},
		{":::" + dgid + ":ffff:0000000000000042:0:0102030405060708", EINVAL_IBSRP_FIELDS}, // eight fields
		{":::" + dgid + "::0000000000000042:0:0102030405060708:11121314151617", EINVAL_IBSRP_BYTE_STRING},
		{":::" + dgid + "::" + ":0:0102030405060708:1112131415161718",
		 EINVAL_IBSRP_BYTE_STRING},                               // no service id
		{":::xx000000000000000000000000000000:" + tail, bad_hex}, // hex_decode's own error
	};
	for (auto& c : cases) {
		ib_srp_root_path rp;
		EXPECT_EQ(ib_srp_parse_root_path(c.text.c_str(), &rp), c.rc) << c.text;
	}
	EXPECT_EQ(error_magnitude(EINVAL_IBSRP_BYTE_STRING), 0x1c226182u);
	EXPECT_EQ(error_magnitude(EINVAL_IBSRP_PKEY), 0x1c226382u);
	EXPECT_EQ(error_magnitude(EINVAL_IBSRP_FIELDS), 0x1c226482u);

	ib_srp_root_path rp;
	ASSERT_EQ(ib_srp_parse_root_path(full.c_str(), &rp), 0);
	EXPECT_EQ(rp.pkey, 0x7fff);
	// The second and third fields join into the 16-byte initiator port ID, a1 to a8 first and then
	// b1 to b8. The target port ID is built likewise from the last two.
	EXPECT_EQ(rp.initiator_port_id[0], 0xa1);
	EXPECT_EQ(rp.initiator_port_id[15], 0xb8);
	EXPECT_EQ(rp.dgid.bytes[15], 0x03);
	EXPECT_EQ(rp.service_id[7], 0x42);
	EXPECT_EQ(rp.target_port_id[0], 0x01);
	EXPECT_EQ(rp.target_port_id[15], 0x18);
}

TEST_F(IbSrpPath, EmptyFieldsTakeTheLastOpenedPortAndDefaults) {
	sim::port* p = open_port(0x0b0c);
	const uint8_t gid[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0xc9, 0x03, 0x00, 0x0a, 0x0b, 0x0c};
	// An empty first field takes this GID. Its lower eight bytes also fill the second half of the
	// initiator port ID, whose first half stays zero.
	memcpy(&p->ibdev->gid, gid, 16);
	ib_srp_root_path rp;
	ASSERT_EQ(ib_srp_parse_root_path((":::" + dgid + ":" + tail).c_str(), &rp), 0);
	EXPECT_EQ(memcmp(&rp.sgid, gid, 16), 0);
	EXPECT_EQ(bytes(rp.initiator_port_id, rp.initiator_port_id + 8), bytes(8, 0));
	EXPECT_EQ(bytes(rp.initiator_port_id + 8, rp.initiator_port_id + 16), bytes(gid + 8, gid + 16));
	EXPECT_EQ(rp.pkey, 0xffff);
	ASSERT_EQ(ib_srp_parse_root_path((":::" + dgid + ":ffff" + tail).c_str(), &rp), 0);
	EXPECT_EQ(rp.pkey, 0xffff);
}

TEST_F(IbSrpPath, SbftLayout) {
	sim::port* p = open_port(2);
	// Differs from the path's default of 0xffff, so the check at offset 128 shows that the table
	// takes the device's P_Key.
	p->ibdev->pkey = 0x8001;
	ib_srp_root_path rp;
	ASSERT_EQ(ib_srp_parse_root_path((":::" + dgid + ":" + tail).c_str(), &rp), 0);
	sbft_table sbft{};
	sbft_fill_from_path(&sbft, &rp);
	sbft_fill_for_install(&sbft, p->ibdev);
	auto* raw = reinterpret_cast<const uint8_t*>(&sbft);
	EXPECT_EQ(bytes(raw, raw + 4), (bytes{'s', 'B', 'F', 'T'}));
	EXPECT_EQ(get_le32(raw + 4), 136u);
	EXPECT_EQ(raw[8], 1);
	// The three parts start at 48, 56 and 88, stored low byte first; with the last one 48 bytes
	// long the table ends at 136.
	EXPECT_EQ(raw[36] | raw[37] << 8, 48);
	EXPECT_EQ(raw[38] | raw[39] << 8, 56);
	EXPECT_EQ(raw[40] | raw[41] << 8, 88);
	EXPECT_EQ(memcmp(raw + 88, &p->ibdev->gid, 16), 0);
	EXPECT_EQ(memcmp(raw + 104, &rp.dgid, 16), 0);
	EXPECT_EQ(raw[127], 0x42);
	EXPECT_EQ(raw[128] | raw[129] << 8, 0x8001);
	// 72 is 56 + 16: the target port ID follows the initiator's 16 bytes.
	EXPECT_EQ(raw[72], 0x01);
}

} // namespace
} // namespace tarn::ib_test
