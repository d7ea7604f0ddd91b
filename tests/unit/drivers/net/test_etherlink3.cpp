// The EtherLink III front ends against a board model: the ID-port isolation of two ISA
// boards and their tags across root probes, product ids and connectors of the shared
// probe, the PCI connector choice, FIFO framing with its pad, fragmented and hostile
// receives, and the acknowledge that must stay an acknowledge.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include "tests/platform/models/etherlink3.h"
#include "tests/platform/models/isapnp_cards.h"
#include "tests/platform/models/legacy_slots.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/test_console.h"
#include "drivers/bus/eisa/eisa.h"
#include "drivers/bus/isa/isapnp.h"
#include "drivers/bus/mca/mca.h"
#include "drivers/net/3com/etherlink3.h"
#include "drivers/net/3com/t509.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// The first three bytes agree and the fourth decides the ID-port contention between the two
// boards: 0x12 here beats 0x01 in second_mac. The two-board test depends on that order for its
// tags.
const uint8_t board_mac[6] = {0x00, 0x20, 0xaf, 0x12, 0x34, 0x56};
const uint8_t second_mac[6] = {0x00, 0x20, 0xaf, 0x01, 0x02, 0x03};
const uint8_t peer[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
constexpr uint32_t PCI_BDF = 0x0800;

// Looks the root up by name in the linked table, so the tests run the same entry the program
// would. The result is null when no "3c509" entry is linked in, and the callers here use it
// without a check.
root_device* t509_root() {
	for (root_device* r : TARN_TABLE(root_devices))
		if (strcmp(r->dev.name, "3c509") == 0)
			return r;
	return nullptr;
}

// Carriage returns are dropped so that the expected texts can be written with plain "\n" endings.
std::string console() {
	std::string text = test_console::output();
	std::erase(text, '\r');
	return text;
}

// An ISA board with the ID port it answers on, found through the "3c509" root.
struct t509_chip : etherlink3_board {
	// The bus keeps a bare pointer to the board it belongs to. It is a member of that board, so it
	// is gone before the board's base part is destroyed.
	t509_id_bus id_bus;
	t509_chip() : etherlink3_board(0x300, board_mac) { id_bus.boards.push_back(this); }
};
// Stands in for a bus probe in the conformance suite: it runs the root driver, then digs the net
// device out of the first child it registered. Any failure comes back as plain -1, so the driver's
// own code is lost here.
int t509_chip_probe(nic_chip*, net_device** found) {
	root_device* root = t509_root();
	// The root device outlives each chip the suite makes, so its child list and the driver's tag
	// count are set back before every probe. With a tag count left over, the driver would look for
	// boards already tagged instead of isolating this new one.
	INIT_LIST_HEAD(&root->dev.children);
	t509_tags = 0;
	int rc = root->driver->probe(root);
	*found = nullptr;
	// A return of 0 does not mean a board was found: with an ID port but no board the probe
	// succeeds and leaves the list empty. Taking the first entry of an empty list would yield a
	// bogus pointer.
	if (rc == 0 && !list_empty(&root->dev.children)) {
		// This local type must match the start of the record the driver allocates for a child,
		// field for field. If that layout changes, priv is read from the wrong offset and the
		// compiler says nothing.
		struct t509_record {
			device dev;
			uint32_t tag;
			uint16_t ioaddr;
			void* priv;
		};
		*found = static_cast<net_device*>(
			list_first_entry(&root->dev.children, t509_record, dev.siblings)->priv);
	}
	return *found ? 0 : -1;
}
// Removal goes through the root, which knows its children; the chip and net device passed in are
// not needed.
void t509_chip_remove(nic_chip*, net_device*) { t509_root()->driver->remove(t509_root()); }

// The old interface sends one frame at a time and has no link state; an error frame
// is discarded as the board flags it, not counted. The frames the wrapper takes from the
// FIFO are those of the link, 14 to 1514 bytes.
const nic_chip_kind t509_kind = {
	.name = "t509",
	.make = []() -> nic_chip* { return new t509_chip; },
	.driver_name = nullptr,
	.tx_ring = 0,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
	.rx_trailer = 0,
	.bus_probe = t509_chip_probe,
	.bus_remove = t509_chip_remove,
	.rx_bounds = {rx_len_max(1514, 1514), rx_len_min(14, 14)},
};
// It has no bus_probe of its own, unlike t509_kind: it is a PCI function, bound through the driver
// named here.
const nic_chip_kind c590_kind = {
	.name = "c590",
	.make = []() -> nic_chip* { return new etherlink3_board(0xe000, board_mac, PCI_BDF); },
	.driver_name = "3c590",
	.tx_ring = 0,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
	.rx_trailer = 0,
	.rx_bounds = {rx_len_max(1514, 1514), rx_len_min(14, 14)},
};
INSTANTIATE_TEST_SUITE_P(etherlink3, nic_conformance, ::testing::Values(&t509_kind, &c590_kind), nic_chip_kind_name);

// Builds an outgoing frame with a 14-byte header, so len must be at least 14. Each payload byte is
// its index xor fill, which makes a shifted, lost or repeated byte show up in a comparison where a
// constant fill would hide it.
bytes frame_to_peer(size_t len, uint8_t fill) {
	bytes f(len, fill);
	memcpy(f.data(), peer, 6);
	memcpy(f.data() + 6, board_mac, 6);
	f[12] = 0x08, f[13] = 0x00;
	for (size_t i = 14; i < len; i++)
		f[i] = uint8_t(i ^ fill);
	return f;
}

struct c590_test : pci_nic_test<etherlink3_board> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		make(0xe000, board_mac, PCI_BDF, 0x9000);
	}
	// Copies the commands issued after a mark. Take the mark from commands.size() just before the
	// step under test, so that what open() issued is left out.
	std::vector<uint16_t> commands_since(size_t from) {
		return {model->commands.begin() + ptrdiff_t(from), model->commands.end()};
	}
};

// The pad fills the last 32-bit word of the FIFO: 61 + 3 = 64, 1513 + 3 = 1516, 1514 + 2 = 1516,
// while 1512 is already a multiple of four. The pad is compared apart from the frame, so it must
// not be counted in the frame's length.
TEST_F(c590_test, frames_of_61_1512_and_1514_bytes_go_out_whole_with_their_pad) {
	open();
	EXPECT_STREQ(pci->dev.driver_name, "3c900-tpo"); // 10b7:9000 binds here
	struct {
		size_t len;
		unsigned pad;
	} cases[] = {{61, 3}, {1512, 0}, {1513, 3}, {1514, 2}};
	for (auto& c : cases) {
		bytes out = frame_to_peer(c.len, uint8_t(c.len));
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
		netdev_poll(netdev);
		ASSERT_FALSE(model->sent.empty()) << c.len;
		EXPECT_EQ(model->sent.back(), out) << c.len;
		EXPECT_EQ(model->pads.back(), c.pad) << c.len;
	}
	EXPECT_EQ(model->tx_faults, 0u);
}

// netdev_tx returns 0 even for a frame that is too long, so the drop shows only in the statistics.
// The 1514-byte frame at the end proves that three refusals leave the transmitter usable and add
// no further error.
TEST_F(c590_test, a_frame_longer_than_1514_bytes_is_dropped_and_counted_never_cut_short) {
	open();
	for (size_t len : {1515, 1518, 1600}) {
		unsigned bad = netdev->tx_stats.bad;
		size_t sent = model->sent.size();
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame_to_peer(len, 1))), 0) << len;
		netdev_poll(netdev);
		EXPECT_EQ(model->sent.size(), sent) << len;
		EXPECT_EQ(netdev->tx_stats.bad, bad + 1) << len;
	}
	EXPECT_EQ(nic_error_count(netdev->tx_stats, make_error(EMSGSIZE, ETHERLINK3_OBJECT)), 3u);
	bytes next = frame_to_peer(1514, 2);
	ASSERT_EQ(netdev_tx(netdev, iob_of(next)), 0);
	netdev_poll(netdev);
	ASSERT_FALSE(model->sent.empty());
	EXPECT_EQ(model->sent.back(), next);
	EXPECT_EQ(netdev->tx_stats.bad, 3u);
}

// The failed send still returns 0; its error stays on the status stack until the next transmit
// finds it. That transmit must issue the reset (0x5800) and then needs the enable (0x4800), or its
// own frame would not go out.
TEST_F(c590_test, a_transmit_error_on_the_stack_resets_and_reenables_the_transmitter) {
	open();
	model->next_tx_error = 0x10; // underrun
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame_to_peer(60, 1))), 0);
	EXPECT_TRUE(model->sent.empty());
	// Marked after the failing send, so the two commands searched for below can only come from the
	// second one.
	size_t mark = model->commands.size();
	bytes next = frame_to_peer(100, 2);
	ASSERT_EQ(netdev_tx(netdev, iob_of(next)), 0);
	auto after = commands_since(mark);
	EXPECT_NE(std::find(after.begin(), after.end(), 0x5800), after.end());
	EXPECT_NE(std::find(after.begin(), after.end(), 0x4800), after.end());
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], next);
	EXPECT_TRUE(model->tx_status.empty());
}

// The connector is the field starting at bit 20: 3 is bnc, 0 is utp. Forcing utp turns 0x003000ab
// into 0x000000ab, so the low bits must survive the rewrite.
TEST_F(c590_test, a_connector_the_board_lacks_is_forced_to_utp) {
	model->internal_config = 0x00300000 | 0x0000ab; // bnc, other bits kept
	model->available = 0x08 | 0x20;                 // utp and aui
	open();
	EXPECT_NE(console().find("utp/aui[*bnc*]"), std::string::npos) << console();
	EXPECT_NE(console().find("warning: strange connector type in EEPROM.\nselected utp. (forced)\n"),
		  std::string::npos)
		<< console();
	EXPECT_EQ(model->internal_config, 0x000000abu);
	EXPECT_EQ(model->media, 0x00c0);
	EXPECT_EQ(memcmp(netdev->hw_addr, board_mac, 6), 0); // from words 10-12
}

// 0x01400000 holds the auto select bit, 0x01000000, and connector 4 at bit 20. Only the first is
// cleared, leaving 0x00400000, and since the board has that connector nothing is forced.
TEST_F(c590_test, automatic_selection_is_reported_and_its_connector_kept) {
	model->internal_config = 0x01400000; // auto select, tx
	model->available = 0x02;
	open();
	EXPECT_NE(console().find("tx[*tx*]: disable 'auto select' with DOS util!"), std::string::npos) << console();
	EXPECT_NE(console().find("selected tx. (default)\n"), std::string::npos);
	EXPECT_EQ(model->internal_config, 0x00400000u); // auto select cleared
	EXPECT_EQ(model->media, 0x0080);
}

// A command carries its code in the top five bits and its argument below. Status bits copied from
// up there, such as command in progress, would turn 0x6800 into a different command. Only the
// causes may be merged in: 0x6800 | 0x0026 = 0x6826.
TEST_F(c590_test, poll_acknowledges_only_the_cause_bits) {
	open();
	size_t mark = model->commands.size();
	model->latched = 0x0026;
	model->cmd_busy = 1; // the status read shows a command still in progress
	netdev_poll(netdev);
	auto after = commands_since(mark);
	ASSERT_EQ(after.size(), 2u);
	EXPECT_EQ(after[0], 0x6800 | 0x0026);
	EXPECT_EQ(after[1], 0x6801);
}

TEST_F(c590_test, retrieve_0_reports_a_waiting_frame_and_leaves_it) {
	open();
	bytes in = frame_to_peer(80, 7);
	// frame_to_peer writes the peer as destination; a frame coming in has to carry the board's
	// address instead.
	memcpy(in.data(), board_mac, 6);
	ASSERT_TRUE(model->receive(in));
	legacy_nic* nic = static_cast<legacy_nic*>(netdev->priv);
	// Called beneath the netdev layer, because netdev_poll would fetch the frame. The zero asks
	// only whether one is waiting, so no byte may leave the FIFO, and the poll after it must still
	// get the frame whole.
	EXPECT_EQ(nic->nic_op->poll(nic, 0), 1);
	ASSERT_EQ(model->rx_fifo.size(), 1u);
	EXPECT_EQ(model->rx_fifo.front().read, 0u);
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
}

// With 256 bytes more at each look, the 1000-byte frame cannot be had in one read: the driver has
// to keep asking and join the pieces.
TEST_F(c590_test, a_frame_read_as_it_arrives_is_whole_and_one_that_never_ends_is_dropped) {
	open();
	bytes in = frame_to_peer(1000, 9);
	memcpy(in.data(), board_mac, 6);
	model->rx_chunk = 256;
	ASSERT_TRUE(model->receive(in));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);

	// A byte per look: the poll gives up in bounded time and counts it.
	model->rx_chunk = 1;
	ASSERT_TRUE(model->receive(in));
	unsigned bad = netdev->rx_stats.bad;
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, bad + 1);
	// The abandoned frame must be discarded as well as counted, or it would stay at the head of
	// the FIFO in front of later ones. No overreads means the driver took only bytes the board had
	// reported.
	EXPECT_TRUE(model->rx_fifo.empty());
	EXPECT_EQ(model->rx_overreads, 0u);
}

// The frame is complete, so its length of 0 must not be taken for one still arriving. It has to be
// discarded like any other bad frame.
TEST_F(c590_test, a_complete_frame_of_no_bytes_is_discarded_and_counted) {
	open();
	ASSERT_TRUE(model->queue({}, false, 0));
	netdev_poll(netdev);
	EXPECT_TRUE(model->rx_fifo.empty());
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
}

// Getting to the end is the main check, since a wait without a limit would hang the test. Opening
// and sending still report success on such a board.
TEST_F(c590_test, a_board_that_never_finishes_a_command_is_given_up_in_bounded_time) {
	model->busy_forever = true;
	model->eeprom_stuck = true;
	open();
	EXPECT_NE(console().find("3c595: eeprom is busy.\n"), std::string::npos);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame_to_peer(60, 1))), 0);
	netdev_poll(netdev);
}

// ---- the ISA boards on the ID port ------------------------------------------------------

struct t509_test : ::testing::Test {
	// Declared before the boards, so it is destroyed after them; it holds only bare pointers to
	// them and does not own them.
	t509_id_bus id_bus{0x120};
	std::unique_ptr<etherlink3_board> first, second;
	root_device* root = t509_root();
	size_t heap = 0;

	void SetUp() override {
		io_unclaimed_accesses = 0;
		test_console::reset();
		t509_tags = 0;
		INIT_LIST_HEAD(&root->dev.children);
		// The baseline for the leak check in TearDown, taken before a test has probed anything.
		heap = heap_statistics.used_bytes;
	}
	void TearDown() override {
		// Runs before the heap is compared, because it frees what the probe allocated. It must
		// also cope with a root that found no board or whose probe failed, as in the first test
		// below.
		root->driver->remove(root);
		EXPECT_EQ(heap_statistics.used_bytes, heap);
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		if (first) {
			EXPECT_EQ(first->stray, 0u);
		}
		if (second) {
			EXPECT_EQ(second->stray, 0u);
		}
	}
	std::vector<std::string> children() {
		std::vector<std::string> names;
		list_for_each_entry(d, &root->dev.children, device, siblings)
			names.push_back(d->name);
		return names;
	}
};

TEST_F(t509_test, with_no_board_only_the_id_port_range_is_touched) {
	EXPECT_EQ(root->driver->probe(root), 0);
	EXPECT_TRUE(children().empty());
	ASSERT_FALSE(id_bus.touched.empty());
	for (uint16_t p : id_bus.touched)
		EXPECT_TRUE(p == 0x110 || p == 0x120) << std::hex << p; // 0x110 answers 0: not the ID port
	EXPECT_EQ(io_unclaimed_accesses, 0u);

	// No port answers at all.
	id_bus.port = 0x1ff;
	// A missing ID port is an error, while a port with no board behind it, as above, is a success
	// with no children.
	EXPECT_EQ(root->driver->probe(root), -0x2d20408e);
}

TEST_F(t509_test, two_boards_are_tagged_the_second_freed_and_both_found_again_later) {
	first = std::make_unique<etherlink3_board>(0x300, board_mac);
	second = std::make_unique<etherlink3_board>(0x280, second_mac);
	id_bus.boards = {first.get(), second.get()};
	ASSERT_EQ(root->driver->probe(root), 0);
	// The higher station address wins the first contention.
	EXPECT_EQ(first->tag, 1u);
	EXPECT_EQ(second->tag, 2u);
	EXPECT_EQ(t509_tags, 2u);
	EXPECT_EQ(children(), (std::vector<std::string>{"t50901"})); // the wrapper holds one NIC
	EXPECT_EQ(first->id_state, etherlink3_board::ACTIVE);
	EXPECT_EQ(first->activation_mismatches, 0u);
	EXPECT_NE(second->id_state, etherlink3_board::ACTIVE);
	EXPECT_TRUE(first->rx_enabled && first->tx_enabled);
	EXPECT_NE(console().find("10baseT\n"), std::string::npos);

	// Removed, the board gives its tag back; the next root probe isolates nothing anew.
	root->driver->remove(root);
	EXPECT_EQ(first->tag, 1u);
	EXPECT_NE(first->id_state, etherlink3_board::ACTIVE);
	EXPECT_EQ(first->config_ctrl, 0);
	EXPECT_EQ(first->resource_config, 0x0f00);
	// Exchanges both the names and the order on the bus. From here on `second` is the board with
	// the higher address and tag 1, so finding it active again shows that the kept tag selects the
	// board, not its position.
	first.swap(second);
	std::swap(id_bus.boards[0], id_bus.boards[1]);
	ASSERT_EQ(root->driver->probe(root), 0);
	EXPECT_EQ(t509_tags, 2u);
	EXPECT_EQ(children(), (std::vector<std::string>{"t50901"}));
	EXPECT_EQ(second->id_state, etherlink3_board::ACTIVE); // tag 1 again
	EXPECT_EQ(second->tag, 1u);
}

// ---- the shared probe on EISA, and the 3c529 on MCA -------------------------------------

struct eisa_test : ::testing::Test {
	// Slot 2 puts the board's registers at 0x2000, since each EISA slot has its own 0x1000 of port
	// space. The slot number, the board's base and eisa.ioaddr have to agree.
	eisa_slot_model slot{2, 0x6d50, 0x9150};
	etherlink3_board board{0x2000, board_mac, etherlink3_board::IN_SLOT};
	eisa_device eisa{};
	const eisa_driver* driver = nullptr;

	void SetUp() override {
		io_unclaimed_accesses = 0;
		test_console::reset();
		// Leaves driver at the last entry of the table, or null if the table is empty.
		for (const eisa_driver& d : TARN_TABLE(eisa_drivers))
			driver = &d;
		eisa.ioaddr = 0x2000;
		eisa.slot = 2;
		INIT_LIST_HEAD(&eisa.dev.children);
	}
	void TearDown() override { EXPECT_EQ(io_unclaimed_accesses, 0u); }
};

// The product id is compared under a mask that ignores the third hex digit from the right: 0x9150
// and 0x9250 both give 0x9050, but 0x9051 stays 0x9051 and fails. The connector must then be known
// and present; value 2 fails though 0x3200 offers all three.
TEST_F(eisa_test, product_ids_and_connectors_decide_the_probe) {
	struct {
		uint16_t product, xcvr, present;
		bool found;
		const char* line;
	} cases[] = {
		{0x9150, 0, 0x0200, true, "10baseT\n"},
		{0x9250, 3, 0x1000, true, "10base2\n"},
		{0x9150, 1, 0x2000, true, "10base5\n"},
		{0x9051, 0, 0x0200, false, "EEPROM Product ID is incorrect (9051 & f0ff != 9050)\n"},
		{0x9150, 0, 0x1000, false, "10baseT not present\n"},
		{0x9150, 3, 0x0200, false, "10base2 not present\n"},
		{0x9150, 2, 0x3200, false, "unknown connector\n"},
	};
	for (auto& c : cases) {
		// Board and slot serve all the cases, so what an earlier probe left in them is cleared
		// first; otherwise an old command or media value could satisfy a later check.
		test_console::reset();
		board.eeprom[3] = c.product;
		// The connector choice is the top two bits of EEPROM word 8: 3 becomes 0xc000.
		board.eeprom[8] = uint16_t(c.xcvr << 14);
		board.present = c.present;
		board.commands.clear();
		board.media = 0;
		slot.config_writes.clear();
		int rc = driver->probe(&eisa);
		EXPECT_EQ(rc == 0, c.found) << std::hex << c.product << " " << c.xcvr;
		EXPECT_EQ(console().rfind(c.line, 0), 0u) << console();
		if (rc != 0)
			continue;
		EXPECT_EQ(slot.config_writes.back(), EISA_CMD_ENABLE);
		// 0x1000 starts the coax transceiver, which only 10base2 needs; in the same way the media
		// bits are set for 10baseT alone.
		bool coax = std::find(board.commands.begin(), board.commands.end(), 0x1000) != board.commands.end();
		EXPECT_EQ(coax, c.xcvr == 3);
		EXPECT_EQ(board.media, c.xcvr == 0 ? 0x00c0 : 0);
		EXPECT_EQ(memcmp(board.station, board_mac, 6), 0);
		driver->remove(&eisa);
		EXPECT_FALSE(board.rx_enabled || board.tx_enabled);
		EXPECT_EQ(slot.config_writes.back(), 0);
	}
}

// Unlike on EISA the whole product id counts, with a mask of ffff, so 0x627d fails against the
// adapter id 0x627c. The "board found" text is printed before that check, which is why the failing
// case has both messages on one line.
TEST(etherlink3_mca, base_and_irq_come_from_pos_and_the_product_id_must_be_the_adapter_id) {
	io_unclaimed_accesses = 0;
	etherlink3_board board(0x0e00, board_mac, etherlink3_board::IN_SLOT);
	const mca_driver* driver = &*TARN_TABLE(mca_drivers).begin();
	for (uint16_t product : {0x627c, 0x627d}) {
		test_console::reset();
		board.eeprom[3] = product;
		mca_device mca{};
		INIT_LIST_HEAD(&mca.dev.children);
		// The first two bytes are the adapter id, low byte first: 0x7c, 0x62 is 0x627c. The other
		// two that are not zero give the base 0xe00 and IRQ 10.
		const uint8_t pos[8] = {0x7c, 0x62, 0, 0, 0x0c, 0x0a, 0, 0};
		memcpy(mca.pos, pos, 8);
		int rc = driver->probe(&mca);
		if (product == 0x627c) {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(console().rfind("3c529 board found on MCA at 0xe00 IRQ 10 -10baseT\n", 0), 0u)
				<< console();
			EXPECT_EQ(mca.dev.desc.irq, 10u);
			driver->remove(&mca);
		} else {
			EXPECT_NE(rc, 0);
			EXPECT_EQ(console(), "3c529 board found on MCA at 0xe00 IRQ 10 -"
					     "EEPROM Product ID is incorrect (627d & ffff != 627c)\n");
		}
	}
	EXPECT_EQ(io_unclaimed_accesses, 0u);
}

} // namespace

// ---- the 3c515 on ISA Plug and Play ------------------------------------------------------

namespace {

// The registers 0x2000 above a 3c515's base that its identity checks read.
struct c515_regs : register_model {
	uint16_t check;
	std::vector<uint16_t> eeprom_commands;
	// The first two reads of the command register show busy and the third shows it done, so a
	// driver that does not wait is not served by luck.
	unsigned busy_reads = 2;
	// The ports are claimed for the object's lifetime only, which lets each case below set up its
	// own registers at the same base.
	c515_regs(uint16_t base, uint16_t c) : register_model(PORT, base + 0x2000, 0x0e), check(c) { attach(); }
	~c515_regs() override { detach(); }
	uint64_t read(uint64_t off, unsigned) override {
		if (off == 0x02)
			return check;
		if (off == 0x0a)
			return busy_reads ? (busy_reads--, 0x0200) : 0;
		return off == 0x0c ? 0x6d50 : 0;
	}
	void write(uint64_t off, unsigned, uint64_t value) override {
		if (off == 0x0a)
			eeprom_commands.push_back(uint16_t(value));
	}
};

} // namespace

// The first case passes the register check although its low four bits are set, and goes on to the
// EEPROM; the second differs in bit 4 and must stop before any EEPROM command. Both end in
// LEGACY_ENODEV with the logical device inactive and nothing left allocated.
TEST(etherlink3_3c515, a_board_is_checked_and_deactivated_but_never_claimed) {
	struct {
		uint16_t check; // read at base + 0x2002
		bool eeprom_read;
	} cases[] = {{0x0300 | 0x000f, true}, {0x0310, false}};
	for (auto& c : cases) {
		io_unclaimed_accesses = 0;
		size_t heap = heap_statistics.used_bytes;
		isapnp_bus_model bus;
		const uint8_t vendor[4] = {0x6d, 0x50, 0x50, 0x51};
		isapnp_card card(vendor, 1);
		// The driver is called directly, with no bus scan before it, so the card is put by hand
		// into the state a scan leaves: numbered and asleep. dev.csn must name the same number.
		card.csn = 1;
		card.state = isapnp_card::SLEEP;
		card.logdevs.resize(1);
		card.logdevs[0].ioaddr = 0x300;
		bus.add(&card);
		c515_regs regs(0x300, c.check);
		isapnp_device dev{};
		INIT_LIST_HEAD(&dev.dev.children);
		dev.ioaddr = 0x300, dev.irqno = 5, dev.csn = 1, dev.logdev = 0;
		const isapnp_driver& driver = *TARN_TABLE(isapnp_drivers).begin();
		EXPECT_EQ(driver.probe(&dev), LEGACY_ENODEV);
		EXPECT_EQ(regs.eeprom_commands,
			  c.eeprom_read ? std::vector<uint16_t>{0x0087} : std::vector<uint16_t>{});
		EXPECT_EQ(card.logdevs[0].active, 0);
		EXPECT_EQ(dev.priv, nullptr);
		EXPECT_EQ(heap_statistics.used_bytes, heap);
		EXPECT_EQ(io_unclaimed_accesses, 0u);
	}
}
