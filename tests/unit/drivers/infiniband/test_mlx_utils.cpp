// The vendor register-access layer against the adapter model's gateway, ICMD mailbox
// and NODNIC space.
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "tests/platform/models/mlx_nodnic.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/infiniband/mlx_regs/mlx_utils.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);

// The model is built before the holder because both use BDF, and SetUp reads the model's config
// space through it. TearDown runs before members are destroyed, so the context gives its semaphore
// back while the model still exists. It also runs after a failed init and after a test's own free,
// so freeing twice through the same pointer must be harmless.
struct mlx_utils_test : ::testing::Test {
	std::unique_ptr<mlx_nodnic_model> chip = std::make_unique<mlx_nodnic_model>(BDF);
	pci_device_holder dev{BDF};
	mlx_utils* utils = nullptr;
	void SetUp() override { ASSERT_EQ(pci_read_config(&dev.pci), 0); }
	void TearDown() override { free_mlx_utils(&utils); }
	// A failed ASSERT leaves only this helper, so the calling test carries on.
	void init() { ASSERT_EQ(init_mlx_utils(&utils, &dev.pci), MLX_SUCCESS); }
};

TEST_F(mlx_utils_test, no_vendor_capability_means_no_context_and_no_nodnic) {
	chip->fn.set8(chip->vsc, 0x05); // the capability becomes another kind
	EXPECT_EQ(init_mlx_utils(&utils, &dev.pci), MLX_OUT_OF_RESOURCES);
	EXPECT_EQ(utils, nullptr);
	EXPECT_EQ(nodnic_hca_is_supported(&dev.pci), 0);
	// 9 is the PCI vendor-specific capability ID.
	chip->fn.set8(chip->vsc, 9);
	EXPECT_EQ(nodnic_hca_is_supported(&dev.pci), 1);
	EXPECT_EQ(chip->semaphore, 0u) << "the probe's question gives the semaphore back";
	// With the capability present again, the cleared bit 26 alone must turn the answer to 0.
	chip->nic_status &= ~(1u << 26);
	EXPECT_EQ(nodnic_hca_is_supported(&dev.pci), 0);
}

TEST_F(mlx_utils_test, gateway_holds_its_semaphore_and_selects_a_space_only_on_change) {
	init();
	EXPECT_EQ(chip->semaphore, chip->counter);
	uint32_t v;
	ASSERT_EQ(mlx_pci_gw_read(utils, 4, 0x240, &v), MLX_SUCCESS);
	EXPECT_EQ(v, mlx_nodnic_model::NODNIC_BASE);
	ASSERT_EQ(mlx_pci_gw_read(utils, 4, 0x1fc, &v), MLX_SUCCESS);
	ASSERT_EQ(mlx_pci_gw_write(utils, 10, 0, 0), MLX_SUCCESS);
	ASSERT_EQ(mlx_pci_gw_read(utils, 4, 0x1fc, &v), MLX_SUCCESS);
	// The accesses ask for spaces 4, 4, 10, 4: the second finds its space current, so three
	// selects remain, and init itself adds none.
	EXPECT_EQ(chip->selects, (std::vector<uint16_t>{4, 10, 4}));
	// A space the adapter lacks fails and is not recorded as current.
	EXPECT_EQ(mlx_pci_gw_read(utils, 7, 0, &v), MLX_FAILED);
	// Were 7 recorded, a retry would skip the select and read whatever space was really current.
	EXPECT_EQ(utils->space, 4);
	free_mlx_utils(&utils);
	EXPECT_EQ(chip->semaphore, 0u);
}

TEST_F(mlx_utils_test, register_access_builds_the_tlv_mailbox) {
	init();
	ASSERT_EQ(mlx_set_port_mtu(utils, 1, 1522), MLX_SUCCESS);
	ASSERT_EQ(chip->icmd_mailboxes.size(), 1u);
	const auto& m = chip->icmd_mailboxes[0];
	EXPECT_EQ(chip->icmd_opcodes[0], 0x9001);
	EXPECT_EQ(m[0], 0x08040000u);
	// The upper half is the register number and the next byte the 2, the same pair passed to
	// mlx_reg_access below.
	EXPECT_EQ(m[1], 0x50030201u);
	EXPECT_EQ(m[2] | m[3], 0u);
	EXPECT_EQ(m[4], 0x18050000u); // (16 + 7) / 4 = 5 words
	// Register data starts here, after four operation words and one header word; the port sits
	// from bit 16 up.
	EXPECT_EQ(m[5], 0x00010000u);
	EXPECT_EQ(m[7], 1522u << 16);
	EXPECT_EQ(chip->port_mtu[1], 1522u);
	EXPECT_EQ(chip->icmd_sem, 0u) << "the ICMD semaphore is given back";
	// The command itself completes here; the register's own status must still surface as a
	// failure.
	chip->reg_status = 3;
	EXPECT_EQ(mlx_set_port_mtu(utils, 1, 1500), MLX_FAILED);
	chip->reg_status = 0;

	// Protocol 0, selector 4: enabled InfiniBand speeds become bit 0 of the supported.
	ASSERT_EQ(mlx_set_link_speed(utils, 2, 0, 4), MLX_SUCCESS);
	EXPECT_EQ(chip->ptys[2][7], 1u);
	EXPECT_EQ(chip->icmd_mailboxes.back()[5], 0x00020001u);

	uint8_t big[240] = {};
	uint32_t status = 0;
	size_t before = chip->icmd_opcodes.size();
	// The five leading words take 20 bytes, so 236 bytes of data fill 256 exactly and 237
	// overflow. The opcode count shows that the refused call sent nothing.
	EXPECT_EQ(mlx_reg_access(utils, 0x5003, 2, big, 236, &status), MLX_SUCCESS);
	EXPECT_EQ(mlx_reg_access(utils, 0x5003, 2, big, 237, &status), MLX_INVALID_PARAMETER);
	EXPECT_EQ(chip->icmd_opcodes.size(), before + 1);
}

TEST_F(mlx_utils_test, icmd_failures) {
	init();
	uint8_t buf[300] = {};
	// Larger than the adapter's mailbox: refused after the maximum was read, before the
	// semaphore is taken.
	EXPECT_EQ(mlx_icmd_send_command(utils, 0x9003, buf, 0, 257), MLX_INVALID_PARAMETER);
	EXPECT_EQ(utils->icmd_max_size, mlx_nodnic_model::ICMD_MAX);
	EXPECT_TRUE(std::find(chip->selects.begin(), chip->selects.end(), 10) == chip->selects.end());

	const struct {
		const char* what;
		bool busy_before, stuck;
		uint8_t status;
	} cases[] = {{"busy before go", true, false, 0},
		     {"never completes", false, true, 0},
		     {"failure status", false, false, 2}};
	// Every pass sets all three knobs, so no fault leaks into the next case. Whichever step fails,
	// both the adapter's semaphore and the context's held flag must end clear.
	for (const auto& c : cases) {
		chip->icmd_ctrl = c.busy_before ? 1 : 0;
		chip->icmd_stuck = c.stuck;
		chip->icmd_status = c.status;
		EXPECT_EQ(mlx_icmd_query_9003(utils, buf), MLX_FAILED) << c.what;
		EXPECT_EQ(chip->icmd_sem, 0u) << c.what;
		EXPECT_EQ(utils->icmd_semaphore_held, 0) << c.what;
	}
	chip->icmd_ctrl = 0, chip->icmd_stuck = false, chip->icmd_status = 0;
	ASSERT_EQ(mlx_icmd_query_9003(utils, buf), MLX_SUCCESS);
	EXPECT_EQ(buf[0], 0x00);
	EXPECT_EQ(buf[2], 0x03);
	// The ICMD semaphore held by another agent: no command, nothing released.
	chip->icmd_sem = 0x55;
	EXPECT_EQ(mlx_icmd_query_9003(utils, buf), MLX_FAILED);
	// The foreign value must survive: release depends on having taken the semaphore, not merely on
	// leaving the function.
	EXPECT_EQ(chip->icmd_sem, 0x55u);
}

TEST_F(mlx_utils_test, nodnic_start_checks_offer_and_revision) {
	init();
	nodnic_device nd{};
	nd.utils = utils;
	ASSERT_EQ(nodnic_device_init(&nd), MLX_SUCCESS);
	EXPECT_TRUE(chip->interface_on);
	EXPECT_EQ(nd.nodnic_offset, mlx_nodnic_model::NODNIC_BASE);
	ASSERT_EQ(nodnic_device_get_cap(&nd), MLX_SUCCESS);
	EXPECT_EQ(nd.port_count, 2);
	EXPECT_EQ(nd.promisc_supported, 1);
	EXPECT_EQ(nd.mkey, mlx_nodnic_model::MKEY);
	EXPECT_EQ(nd.guid, 0x0002c903004a5b6cull);
	EXPECT_EQ(nd.log_max_ring_size, 16);
	EXPECT_EQ(nd.log_uar_page_size, 12);
	ASSERT_EQ(nodnic_device_teardown(&nd), MLX_SUCCESS);
	EXPECT_FALSE(chip->interface_on);

	// The revision is only refused once the interface has been started, so init must switch it off
	// again itself, hence one more disable.
	chip->first_word = 2u << 24;
	unsigned disables = chip->disables;
	EXPECT_EQ(nodnic_device_init(&nd), MLX_UNSUPPORTED);
	EXPECT_EQ(chip->disables, disables + 1);
	EXPECT_FALSE(chip->interface_on);

	// Without the offer, init must stop before starting anything.
	chip->nic_status = 0;
	unsigned starts = chip->starts;
	EXPECT_EQ(nodnic_device_init(&nd), MLX_UNSUPPORTED);
	EXPECT_EQ(chip->starts, starts);
	// Bit 26 still makes the offer, so init passes that check and fails waiting, which gives
	// MLX_FAILED instead of MLX_UNSUPPORTED.
	chip->nic_status = 1u << 31 | 1u << 26; // never ready
	EXPECT_EQ(nodnic_device_init(&nd), MLX_FAILED);
}

TEST(mlx_utils, ilog2_and_status_mapping) {
	// The result rounds down, so 4097 gives 12 like 4096. Zero has no logarithm and yields all
	// ones, which a caller must rule out before shifting by it.
	const struct { uint32_t in, out; } cases[] = {{1, 0}, {4096, 12}, {4097, 12}, {0, 0xffffffff}};
	for (const auto& c : cases) {
		uint32_t out;
		mlx_utils_ilog2(c.in, &out);
		EXPECT_EQ(out, c.out) << c.in;
	}
	// Each failure carries this object in its error code, while success stays a plain 0.
	constexpr unsigned obj = error_object(ERRCLASS_DRIVER, 0xf1);
	EXPECT_EQ(mlx_status_rc(MLX_SUCCESS, obj), 0);
	EXPECT_EQ(mlx_status_rc(MLX_FAILED, obj), make_error(EIO, obj));
	EXPECT_EQ(mlx_status_rc(MLX_UNSUPPORTED, obj), make_error(ENOTSUP, obj));
	EXPECT_EQ(mlx_status_rc(MLX_OUT_OF_RESOURCES, obj), make_error(ENOMEM, obj));
	EXPECT_EQ(mlx_status_rc(3, obj), make_error(EIO, obj));
}

} // namespace
