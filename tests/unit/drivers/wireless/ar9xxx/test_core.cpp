// The AR9xxx common layer against the chip model: version decode and names, the shared
// helpers, the transmit queue and its rounding, receive-status decode, interrupt masks,
// the trigger level, the key cache, the descriptor areas and capability fill.
#include <gtest/gtest.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>
#include "tests/platform/models/ar9xxx.h"
#include "tests/platform/virtual_clock.h"
#include "core/malloc.h"
#include "drivers/wireless/ar9xxx/driver.h"
#include "net/wlan/net80211.h"
#include "core/timer.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Drives the driver's hardware functions directly against a register model of the chip. The
// fixture builds the model, a PCI device holder and two zeroed driver records and links them. A
// test then sets registers or record fields by hand, calls a driver function, and compares the
// registers, write log or record afterwards. Most tests identify the chip first, and do so again
// after switching to another one. EEPROM answers come from a global map, calibration results from
// a global flag, and time passes on a virtual clock, so polling lengths and timer deadlines can be
// checked as exact numbers.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 11, 0);

// EEPROM parameters a test chooses, behind the EEPROM operation table.
std::map<uint32_t, uint32_t> g_params;
// A parameter the test did not list reads as 0, so each test states just the ones its outcome
// depends on.
uint32_t fake_param(ar5416_hw*, uint32_t p) {
	auto it = g_params.find(p);
	return it == g_params.end() ? 0 : it->second;
}
// With the other callbacks null, code under test may reach the EEPROM through get_param alone; a
// path needing another entry has to have it filled in here first.
const ar5416_eeprom_ops fake_eeprom = {.check = nullptr,
				       .get_param = fake_param,
				       .fill = nullptr,
				       .get_version = nullptr,
				       .get_revision = nullptr,
				       .set_board_values = nullptr,
				       .set_addac = nullptr,
				       .set_txpower = nullptr,
				       .get_spur_channel = nullptr};

// The hardware record alone, its registers on the model.
struct ar9_core : ::testing::Test {
	std::unique_ptr<ar9xxx_model> model;
	std::unique_ptr<pci_device_holder> holder;
	ar5416_priv* sc = nullptr;
	ar5416_hw* hw = nullptr;
	// Heap level before the first make(); TearDown expects to come back to exactly this figure.
	size_t heap_before = 0;

	// The baseline is taken after the DMA heap setup and before make(), so whatever the setup
	// takes is not counted as a leak while the fixture's own records are.
	void SetUp() override {
		dma_heap_below_4gib();
		heap_before = heap_statistics.used_bytes;
		make(AR9XXX_AR9280);
	}
	// Can be called again inside a test to change chips: the old records go first and the new ones
	// start zeroed, so fields set earlier, including the result of identification, are lost.
	// Pointers into the old hw or sc are dead afterwards.
	void make(const ar9xxx_chip& chip) {
		release();
		model = std::make_unique<ar9xxx_model>(BDF, chip);
		holder = std::make_unique<pci_device_holder>(BDF);
		ASSERT_EQ(pci_read_config(&holder->pci), 0);
		sc = static_cast<ar5416_priv*>(zalloc(sizeof(ar5416_priv)));
		hw = static_cast<ar5416_hw*>(zalloc(sizeof(ar5416_hw)));
		sc->pci = &holder->pci;
		sc->regs = pci_bar_window(&holder->pci, PCI_BASE_ADDRESS_0);
		sc->hw = hw;
		// The operations are copied into the record and common.ops points at that copy, so the
		// pointer is good for as long as hw itself.
		hw->reg_ops = ar5416_register_ops;
		// These links let a function that is handed just the common part find its way back to both
		// the hardware record and the private record.
		hw->common.ah = hw;
		hw->common.priv = sc;
		hw->common.ops = &hw->reg_ops;
		hw->common.bus_ops = &ar5416_pci_bus_ops;
		hw->devid = chip.device;
		hw->eep_ops = &fake_eeprom;
		// Zeroed memory is not an empty list: a list head must point at itself before anything
		// walks it or adds to it.
		INIT_LIST_HEAD(&sc->rx_bufs);
		INIT_LIST_HEAD(&sc->tx_free);
	}
	// Does nothing for the records on the first call, when sc is still null. The PCI holder is
	// dropped before the model it was opened on.
	void release() {
		if (sc) {
			tarn::free(hw);
			tarn::free(sc);
		}
		sc = nullptr, hw = nullptr;
		holder.reset();
		model.reset();
	}
	// The records are released before the heap is compared, or they would count as leaks
	// themselves. The parameter map is global and is emptied so that the next test does not
	// inherit it.
	void TearDown() override {
		release();
		g_params.clear();
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "a heap block was not given back";
	}
};

// ---- identification -------------------------------------------------------------------------

TEST_F(ar9_core, version_decode_and_names) {
	struct row {
		ar9xxx_chip chip;
		uint32_t version;
		uint16_t rev;
		uint32_t pcie;
		const char* name;
	};
	// In the long-format rows the expected PCI Express result follows the chip's fifth field, as
	// the AR9285 with false there shows. In the short-format rows that field is false for both
	// chips, and the result follows the version instead: 0x0C gives 1 and 0x0D gives 0.
	const row rows[] = {
		// The long format: its low byte reads 0xFF.
		{{0x002a, 0x80, 2, true, true, 0}, 0x80, 2, 1, "Atheros AR9280 Rev:2"},
		{{0x002b, 0xC0, 1, true, false, 0}, 0xC0, 1, 0, "Atheros AR9285 Rev:1"},
		{{0x0030, 0x1C0, 0, true, true, 0}, 0x1C0, 0, 1, "Atheros AR9300 Rev:0"},
		{{0x0032, 0x300, 0, true, true, 0}, 0x300, 0, 1, "Atheros AR???? Rev:0"},
		// The short format of the first chips; only the AR5418 is PCI Express.
		{{0x0024, 0x0C, 1, false, false, 0}, 0x0C, 1, 1, "Atheros AR5418 MAC/BB Rev:1 AR5122 RF Rev:41"},
		{{0x0023, 0x0D, 2, false, false, 0}, 0x0D, 2, 0, "Atheros AR5416 MAC/BB Rev:2 AR5122 RF Rev:41"},
	};
	for (const row& r : rows) {
		make(r.chip);
		ASSERT_EQ(ar5416_hw_identify(hw), 0) << r.name;
		EXPECT_EQ(hw->macversion, r.version) << r.name;
		EXPECT_EQ(hw->macrev, r.rev) << r.name;
		EXPECT_EQ(hw->is_pciexpress, r.pcie) << r.name;
		EXPECT_EQ(hw->wa_value & 0x24000u, 0x24000u);
		// Set after identification because the name is built from them. The revision prints in
		// hexadecimal, so 0x41 appears as "Rev:41"; the long-format names carry no RF part and
		// ignore both values.
		hw->analog_rev = 0xE0;
		hw->phyrev = 0x41;
		char name[64];
		ar5416_hw_name(hw, name, sizeof(name));
		EXPECT_STREQ(name, r.name);
	}
	// An RF part not in the table, and a description cut to the buffer.
	make(AR9XXX_AR5416);
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	hw->analog_rev = 0x30;
	char name[64];
	ar5416_hw_name(hw, name, sizeof(name));
	EXPECT_NE(strstr(name, "AR???? RF"), nullptr) << name;
	// Eight bytes hold the seven letters of "Atheros" and the terminator, so the cut must still
	// leave a terminated string.
	char small[8];
	ar5416_hw_name(hw, small, sizeof(small));
	EXPECT_STREQ(small, "Atheros");
	// A device id the driver does not know.
	hw->devid = 0x0013;
	// The id is taken from the hardware record, so changing it there is enough; the model behind
	// it is still the same chip.
	EXPECT_EQ(ar5416_hw_identify(hw), AR9K_EOPNOTSUPP);
}

TEST_F(ar9_core, eeprom_word_through_the_busy_bits) {
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	model->eeprom[0x40] = 0xA55A;
	// The word must come back correct although the first polls still find the access unfinished.
	model->eeprom_busy_polls = 5;
	uint16_t w = 0;
	ASSERT_TRUE(hw->common.bus_ops->eeprom_read(&hw->common, 0x40, &w));
	EXPECT_EQ(w, 0xA55A);
	// A word whose access never finishes fails after 100 ms of 10 µs polls.
	model->eeprom_fail.insert(0x41);
	// The successful read polled the same status register, so the tally is emptied to count the
	// failing access alone.
	model->reads.clear();
	unsigned long long t0 = virtual_clock_usecs();
	EXPECT_FALSE(hw->common.bus_ops->eeprom_read(&hw->common, 0x41, &w));
	EXPECT_EQ(model->reads[0x407C], 10000u);
	EXPECT_GE(virtual_clock_usecs() - t0, 100000u);
}

// ---- shared helpers -----------------------------------------------------------------------------

TEST_F(ar9_core, wait_polls_by_ten_microseconds) {
	model->regs[0x1234] = 0;
	model->reads.clear();
	// Bit 0 is awaited as 1 but stays 0, so the whole timeout is used: 100000 µs in steps of 10 µs
	// makes 10000 reads.
	EXPECT_FALSE(ar5416_hw_wait(hw, 0x1234, 1, 1, 100000));
	EXPECT_EQ(model->reads[0x1234], 10000u);
	model->reads.clear();
	// A mask of 0 compared with 0 would match any value, yet the call fails, because 9 µs does not
	// contain one full 10 µs step.
	EXPECT_FALSE(ar5416_hw_wait(hw, 0x1234, 0, 0, 9)); // too short to read at all
	EXPECT_EQ(model->reads[0x1234], 0u);
	// Ten microseconds allow a single read, which already matches.
	EXPECT_TRUE(ar5416_hw_wait(hw, 0x1234, 1, 0, 10));
}

TEST_F(ar9_core, array_writer_pauses_every_64_writes_across_arrays) {
	std::vector<uint32_t> a, b;
	for (uint32_t i = 0; i < 40; i++) {
		// Each row is a register address followed by two columns of values; the column number
		// passed to the writer selects which value goes to that address.
		a.insert(a.end(), {0x9800 + 4 * i, 0xA0000 + i, 0xB0000 + i});
		b.insert(b.end(), {0xA000 + 4 * i, 0xC0000 + i, 0xD0000 + i});
	}
	ar5416_array arr_a = {a.data(), 40, 3}, arr_b = {b.data(), 40, 3};
	// The caller owns the write count and passes it to both calls, which is how the pause can span
	// arrays. The first array brings it to 40 with no pause, and the 24th write of the second is
	// number 64, costing 1 µs.
	uint32_t counter = 0;
	unsigned long long t0 = virtual_clock_usecs();
	ar5416_hw_write_array(hw, &arr_a, 2, &counter);
	EXPECT_EQ(virtual_clock_usecs() - t0, 0u);
	ar5416_hw_write_array(hw, &arr_b, 1, &counter);
	// The 64th write of the pair falls in the second array.
	EXPECT_EQ(virtual_clock_usecs() - t0, 1u);
	EXPECT_EQ(counter, 80u);
	EXPECT_EQ(model->reg(0x9800 + 4 * 39), 0xB0000u + 39);
	EXPECT_EQ(model->reg(0xA000), 0xC0000u);
	// A column the array lacks writes nothing.
	size_t n = model->writes.size();
	ar5416_hw_write_array(hw, &arr_a, 3, &counter);
	EXPECT_EQ(model->writes.size(), n);
}

TEST_F(ar9_core, airtime_centres_and_coefficients) {
	struct air {
		uint32_t flags, phy, kbps, len;
		bool sp;
		uint16_t us;
	};
	// At 2000 kbps, 100 bytes are 800 bits or 400 µs, leaving 202 µs of overhead, of which a short
	// preamble saves 96. The full-width OFDM row is 35 symbols of 4 µs plus 36 µs. Half width
	// takes 18 symbols of 8 µs, and quarter width 9 symbols of 16 µs. A zero rate or an unknown
	// PHY gives 0 instead of a division.
	const air rows[] = {
		{0, AR5416_PHY_CCK, 2000, 100, false, 602},
		{0, AR5416_PHY_CCK, 2000, 100, true, 506},
		{0, AR5416_PHY_OFDM, 6000, 100, false, 176}, // 822 bits in 35 symbols of 24
		{CHANNEL_HALF, AR5416_PHY_OFDM, 6000, 100, false, 8 * 18 + 72},
		{CHANNEL_QUARTER, AR5416_PHY_OFDM, 6000, 100, false, 16 * (9 + 9)},
		{0, AR5416_PHY_OFDM, 0, 100, false, 0},
		{0, 0x10, 6000, 100, false, 0},
	};
	for (const air& r : rows) {
		hw->channels[0].channel_flags = r.flags;
		// With no current channel the full-width timing is used, so the rows without flags cover
		// the null case too.
		hw->curchan = r.flags ? &hw->channels[0] : nullptr;
		EXPECT_EQ(ar5416_hw_frame_airtime(hw, r.phy, r.kbps, r.len, 0, r.sp), r.us) << r.flags << " " << r.kbps;
	}

	ar5416_channel ch = {};
	ch.channel = 2437;
	ar5416_centres c;
	// The control channel stays at 2437 while the tuned centre moves 10 MHz towards the extension
	// channel, which lies 20 MHz away. On a 20 MHz channel the centres coincide.
	ch.chanmode = CHANNEL_2GHZ | CHANNEL_HT40PLUS;
	ar5416_channel_centres(hw, &ch, &c);
	EXPECT_EQ(c.synth_center, 2447);
	EXPECT_EQ(c.ctl_center, 2437);
	EXPECT_EQ(c.ext_center, 2457);
	ch.chanmode = CHANNEL_2GHZ | CHANNEL_HT40MINUS;
	ar5416_channel_centres(hw, &ch, &c);
	EXPECT_EQ(c.synth_center, 2427);
	EXPECT_EQ(c.ctl_center, 2437);
	EXPECT_EQ(c.ext_center, 2417);
	ch.chanmode = CHANNEL_G;
	ar5416_channel_centres(hw, &ch, &c);
	EXPECT_EQ(c.synth_center, 2437);
	EXPECT_EQ(c.ext_center, 2437);

	uint32_t m, e;
	// The highest set bit is bit 30. The mantissa is rounded by adding half of the 16 bits shifted
	// out, giving 0x4000, and the exponent 22 - 30 = -8 is held wrapped in an unsigned word.
	ar5416_hw_coef_split(hw, 0x40000000, &m, &e); // e = 30
	EXPECT_EQ(m, (0x40000000u + (1u << 15)) >> 16);
	EXPECT_EQ(e, 22u - 30u);
	EXPECT_EQ(ar5416_bit_reverse(0x1, 8), 0x80u);
	EXPECT_EQ(ar5416_bit_reverse(0xC0, 8), 0x03u);

	// No regulatory pair: every band's code is 0xFF, with the 2 GHz mode bits.
	ch.channel_flags = CHANNEL_G, ch.chanmode = CHANNEL_B;
	EXPECT_EQ(ar5416_hw_get_ctl(hw, &ch), 0xFF);
	ch.channel_flags = CHANNEL_A, ch.chanmode = CHANNEL_A;
	EXPECT_EQ(ar5416_hw_get_ctl(hw, &ch), 0xFF);

	// The clock is in MHz: 22 without a channel, 40 on a 5 GHz channel, and 44 on that same
	// channel once the fast clock capability is set.
	hw->curchan = nullptr;
	ar5416_hw_set_mac_clock(hw);
	EXPECT_EQ(hw->common.clockrate, 22u);
	hw->channels[1].channel_flags = CHANNEL_A;
	hw->curchan = &hw->channels[1];
	ar5416_hw_set_mac_clock(hw);
	EXPECT_EQ(hw->common.clockrate, 40u);
	hw->caps.hw_caps |= AR_CAP_FASTCLOCK;
	ar5416_hw_set_mac_clock(hw);
	EXPECT_EQ(hw->common.clockrate, 44u);
}

// ---- transmit queue -------------------------------------------------------------------------

TEST_F(ar9_core, queue_settings_round_and_program) {
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	// A claim returns the queue's index, so this first one gets queue 0, which the calls below
	// use.
	ASSERT_EQ(ar5416_hw_txq_claim(hw, AR_TXQ_DATA, nullptr), 0);
	EXPECT_EQ(ar5416_hw_txq_claim(hw, AR_TXQ_DATA, nullptr), -1); // only one queue
	ASSERT_TRUE(ar5416_hw_txq_program(hw, 0));
	// The contention window minimum 15 fills the low ten bits, the maximum 1023 the next ten, and
	// the AIFS of 2 starts at bit 20: 0xF + 0xFFC00 + 0x200000.
	EXPECT_EQ(model->reg(0x1040), 0x2FFC0Fu);
	EXPECT_EQ(model->reg(0x1080), 0x8200Au);
	EXPECT_EQ(model->reg(0x1100), 0x1102u);

	struct round {
		uint32_t cwmin, cwmax, aifs;
		uint16_t sretry;
		uint32_t want_cwmin, want_cwmax, want_aifs;
		uint16_t want_retry;
	};
	// Windows are rounded up to one less than a power of two and stop at 1023: 4 becomes 7, 1000
	// becomes 1023, and 0 becomes 1. AIFS is capped at 255 and the retry count at 15, with 0
	// retries meaning the default of 10. A default minimum window is stored as the marker itself,
	// while the default maximum and AIFS are replaced at once.
	const round rows[] = {
		{4, 1000, 300, 0, 7, 1023, 255, 10},
		{1024, 2000, 7, 20, 1023, 1023, 7, 15},
		{0, 1, 0, 3, 1, 1, 0, 3},
		{AR_TXQ_USEDEFAULT, AR_TXQ_USEDEFAULT, AR_TXQ_USEDEFAULT, 1, AR_TXQ_USEDEFAULT, 0x3FF, 2, 1},
	};
	for (const round& r : rows) {
		ar5416_txq_settings s = {};
		s.cwmin = r.cwmin, s.cwmax = r.cwmax, s.aifs = r.aifs, s.short_retry = r.sretry;
		ASSERT_TRUE(ar5416_hw_txq_settings(hw, 0, &s));
		EXPECT_EQ(hw->txq[0].cwmin, r.want_cwmin) << r.cwmin;
		EXPECT_EQ(hw->txq[0].cwmax, r.want_cwmax) << r.cwmax;
		EXPECT_EQ(hw->txq[0].aifs, r.want_aifs) << r.aifs;
		EXPECT_EQ(hw->txq[0].short_retry, r.want_retry) << r.sretry;
	}
	// Interrupt masks follow the queue's flags; releasing it clears them again.
	ar5416_txq_settings s = {};
	s.flags = AR_TXQ_FLAG_TXDESC_INT | AR_TXQ_FLAG_TXEOL_INT | AR_TXQ_FLAG_TXURN_INT;
	ASSERT_TRUE(ar5416_hw_txq_settings(hw, 0, &s));
	ASSERT_TRUE(ar5416_hw_txq_program(hw, 0));
	// Queue 0 owns bit 16 in the first two mask registers and bit 0 in the third, whose upper bits
	// are masked off because they are not the queue's.
	EXPECT_EQ(model->reg(0xA4), 1u << 16);
	EXPECT_EQ(model->reg(0xA8), 1u << 16);
	EXPECT_EQ(model->reg(0xAC) & 0x3FF, 1u);
	ASSERT_TRUE(ar5416_hw_txq_free(hw, 0));
	EXPECT_EQ(model->reg(0xA4), 0u);
	// Once released, the queue is no longer claimed, so a second release and new settings are both
	// refused.
	EXPECT_FALSE(ar5416_hw_txq_free(hw, 0));
	EXPECT_FALSE(ar5416_hw_txq_settings(hw, 0, &s));
}

// ---- receive status ---------------------------------------------------------------------------

TEST_F(ar9_core, receive_status_decode) {
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	uint32_t d[24] = {};
	ar5416_rx_report rs;
	// The fill pattern makes a stray write visible: with the done bit clear, the decoder has to
	// return before touching the report.
	memset(&rs, 0x5A, sizeof(rs));
	EXPECT_EQ(ar5416_hw_rx_status_decode(hw, d, &rs), AR9K_EINPROGRESS);
	EXPECT_EQ(rs.datalen, 0x5A5A); // untouched

	struct row {
		uint32_t s8;
		uint8_t status;
	};
	// Bit 0 means the descriptor is done and bit 1 that the frame arrived intact. The error bits
	// sit beside a clear bit 1 in every row that expects an error.
	const row rows[] = {
		{0x3, 0},
		{0x1 | 0x4 | 0x10, AR_RXERR_CRC}, // CRC and PHY: the CRC error alone
		{0x1 | 0x10, AR_RXERR_PHY},
		{0x1 | 0x8, AR_RXERR_DECRYPT},
		{0x1 | 0x20, AR_RXERR_MIC},
		{0x1 | 0x80000000, AR_RXERR_DECRYPT},
	};
	for (const row& r : rows) {
		d[4] = 0x0C030201;   // rate 0x0C, chain RSSIs 1, 2, 3
		d[5] = 0x1000 | 300; // more, length 300
		d[6] = 77;
		// The 0x33 is a decoy on this chip: the rate has to come from the top byte of word 4, and
		// the loop expects 0x0C. Antenna 5 is in the second byte.
		d[7] = 0x0500 | 0x3 | (0x33 << 2);
		// The top byte is the combined RSSI as a signed number, 0xD8 being -40; the lower bytes
		// are the extension chains, starting with 4.
		d[8] = 0xD8060504;
		// Bit 8 marks the key index as valid and the index itself starts at bit 9.
		d[12] = r.s8 | 0x100 | (9 << 9);
		ASSERT_EQ(ar5416_hw_rx_status_decode(hw, d, &rs), 0);
		EXPECT_EQ(rs.status, r.status) << std::hex << r.s8;
		EXPECT_EQ(rs.datalen, 300);
		EXPECT_TRUE(rs.more);
		EXPECT_EQ(rs.tstamp, 77u);
		EXPECT_EQ(rs.rate, 0x0C);
		EXPECT_EQ(rs.antenna, 5);
		EXPECT_EQ(rs.keyix, 9);
		EXPECT_EQ(rs.rssi, int8_t(0xD8));
		EXPECT_EQ(rs.rssi_ctl[2], 3);
		EXPECT_EQ(rs.rssi_ext[0], 4);
		EXPECT_EQ(rs.flags & 0xC, 0xC);
	}
	// The same report was reused for the PHY error row, so a zero here shows that the code does
	// not linger from an earlier frame.
	EXPECT_EQ(rs.phyerr, 0);
	// The PHY error code starts at bit 8, in the same bits that otherwise hold the key index and
	// its valid bit.
	d[12] = 0x1 | 0x10 | 0x2A00;
	ASSERT_EQ(ar5416_hw_rx_status_decode(hw, d, &rs), 0);
	EXPECT_EQ(rs.phyerr, 0x2A);
	// A delimiter CRC error invalidates every RSSI; no key index without its valid bit.
	d[12] = 0x3 | 0x40000;
	ASSERT_EQ(ar5416_hw_rx_status_decode(hw, d, &rs), 0);
	EXPECT_EQ(rs.rssi, AR_RSSI_INVALID);
	EXPECT_EQ(rs.rssi_ext[2], AR_RSSI_INVALID);
	EXPECT_EQ(rs.keyix, 0xFF);
	EXPECT_EQ(rs.flags & 0x20, 0x20);
	// The first AR5416 revision reports its rate in status 3.
	make({0x0023, 0x0D, 0, false, false, 0});
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	// The rate is read from bit 2 upwards here. Antenna 5, as used above, would have added 0x500
	// >> 2 = 0x140 to the shifted value. Word 12 still carries the done bit from the previous
	// case.
	d[7] = 0x33 << 2; // antenna 0, whose field overlaps
	ASSERT_EQ(ar5416_hw_rx_status_decode(hw, d, &rs), 0);
	EXPECT_EQ(rs.rate, 0x33);
}

// ---- interrupts and trigger level ------------------------------------------------------------------

TEST_F(ar9_core, open_interrupt_set_includes_underrun) {
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	hw->config.rx_intr_mitigation = 1;
	// The queue's descriptor and end-of-list flags add their own bits to the primary mask, so the
	// queue has to be set up before the masks are computed.
	ASSERT_EQ(ar5416_hw_txq_claim(hw, AR_TXQ_DATA, nullptr), 0);
	ar5416_txq_settings s = {};
	s.flags = AR_TXQ_FLAG_TXDESC_INT | AR_TXQ_FLAG_TXEOL_INT;
	ASSERT_TRUE(ar5416_hw_txq_settings(hw, 0, &s));
	ASSERT_TRUE(ar5416_hw_txq_program(hw, 0));
	hw->intr_enable = 1;
	ar5416_hw_irq_masks(hw, AR5416_DEFAULT_INTS);
	// Without the underrun bit the trigger-level step would never see its cause.
	EXPECT_EQ(AR5416_DEFAULT_INTS, 0xC0000871u);
	// Of the requested low bits 0x871, the bits 0x800, 0x20 and 0x10 reach the register unchanged;
	// 0x40 and 0x1 do not appear as such, being expressed through other bits.
	EXPECT_EQ(model->reg(0xA0), 0x830u | 0x80 | 0x400 | 0x81000000 | 0x10000000);
	EXPECT_EQ(model->reg(0x24), 1u);
	EXPECT_EQ(model->reg(0x402C), 0x23F60u);
	// Taking the global bit away disables them.
	ar5416_hw_irq_masks(hw, AR5416_DEFAULT_INTS & ~AR_INT_GLOBAL);
	EXPECT_EQ(model->reg(0x402C), 0u);
	EXPECT_EQ(model->reg(0x403C), 0u);
}

TEST_F(ar9_core, trigger_level_stays_in_range) {
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	hw->config.max_txtrig_level = 0x1F;
	// The level is held both in the record and in the register field at bit 4, so the test sets
	// the two to agree before each direction.
	hw->tx_trig_level = 0x1E;
	model->regs[0x30] = 0x1E << 4;
	EXPECT_TRUE(ar5416_tx_trigger_step(hw, true));
	EXPECT_EQ((model->reg(0x30) >> 4) & 0x3F, 0x1Fu);
	EXPECT_FALSE(ar5416_tx_trigger_step(hw, true)); // at the maximum: nothing happens
	EXPECT_EQ((model->reg(0x30) >> 4) & 0x3F, 0x1Fu);
	hw->tx_trig_level = 1;
	model->regs[0x30] = 1 << 4;
	EXPECT_FALSE(ar5416_tx_trigger_step(hw, false)); // never below 1
	EXPECT_EQ((model->reg(0x30) >> 4) & 0x3F, 1u);
}

// ---- key cache -------------------------------------------------------------------------------

TEST_F(ar9_core, key_reset_clears_the_mic_partner_only_below_64) {
	hw->common.keymax = 128;
	hw->common.crypt_caps = 0x2;
	for (uint32_t e : {5u, 70u, 127u})
		model->regs[0x8800 + 32 * e + 0x14] = 4; // TKIP
	model->writes.clear();
	for (uint32_t e = 0; e < 128; e++)
		EXPECT_TRUE(ar5416_keycache_clear(&hw->common, e));
	EXPECT_FALSE(ar5416_keycache_clear(&hw->common, 128));
	for (auto& w : model->writes)
		EXPECT_TRUE(w.first >= 0x8800 && w.first < 0x8800 + 32 * 128) << std::hex << w.first;
	// Entry 5's partner 69 was cleared twice: once by itself, once for entry 5.
	unsigned partner = 0;
	// Counting writes to the first word of entry 69 gives one per clearing.
	for (auto& w : model->writes)
		partner += w.first == 0x8800 + 32 * 69;
	EXPECT_EQ(partner, 2u);
	// A cleared entry is left with type 7, not 0.
	EXPECT_EQ(model->reg(0x8800 + 32 * 69 + 0x14), 7u);
}

// ---- descriptor areas ------------------------------------------------------------------------

TEST_F(ar9_core, descriptor_areas_keep_clear_of_page_ends) {
	hw->caps.tx_desc_len = 0x60;
	for (bool split : {false, true}) {
		hw->caps.hw_caps = split ? AR_CAP_4KB_SPLITTRANS : 0;
		for (int round = 0; round < 8; round++) {
			ar5416_desc_area area;
			list_head head;
			// A small block first moves the area along the page.
			void* pad = tarn::malloc(size_t(48 * round + 16));
			ASSERT_EQ(ar5416_desc_area_setup(sc, &area, &head, "rx", 16, 1, false), 0);
			unsigned n = 0;
			uint32_t prev = 0;
			list_for_each_entry(bf, &head, ar5416_buf, list) {
				if (!split) {
					// A descriptor of 0x60 bytes starting at 0xF9F ends at 0xFFE, so one starting
					// no higher than this stays inside its page.
					EXPECT_LE(bf->daddr & 0xFFF, 0xF9Fu) << std::hex << bf->daddr;
				}
				EXPECT_GE(bf->daddr, area.daddr);
				EXPECT_LE(bf->daddr + 0x60, area.daddr + area.size);
				if (n && split) {
					// Hardware that can fetch across a page end gets its descriptors back to back
					// with no gap.
					EXPECT_EQ(bf->daddr, prev + 0x60);
				}
				prev = bf->daddr;
				n++;
			}
			EXPECT_EQ(n, 16u);
			// Without split support one spare descriptor is reserved for the slot skipped at a
			// page end. One is enough here, since 17 * 0x60 = 1632 bytes can cross at most one
			// such boundary.
			EXPECT_EQ(area.size, split ? 16u * 0x60 : 17u * 0x60);
			ar5416_desc_area_free(sc, &area, &head);
			EXPECT_TRUE(list_empty(&head));
			tarn::free(pad);
		}
	}
	hw->caps.tx_desc_len = 0x62;
	ar5416_desc_area area;
	list_head head;
	// 0x62 bytes is not a whole number of 32-bit words, so the setup is refused. Nothing is freed
	// here, and the heap check in TearDown confirms that nothing was kept.
	EXPECT_EQ(ar5416_desc_area_setup(sc, &area, &head, "tx", 16, 1, true), AR9K_ENOMEM);
}

// ---- capabilities --------------------------------------------------------------------------

TEST_F(ar9_core, capabilities) {
	make(AR9XXX_AR5416);
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	// A 2 GHz-only AR5416 card names its receive chains on GPIO pin 0, which can only
	// be read once the pin count is known.
	g_params = {{EEP_OP_MODE, AR5416_OPFLAGS_11G}, {EEP_TX_MASK, 7}, {EEP_RX_MASK, 1}};
	// With the pin low the receive mask becomes 7, overriding the 1 given by the EEPROM, and its
	// three set bits give three chains.
	model->gpio_in = 0;
	ASSERT_EQ(ar5416_hw_read_caps(hw), 0);
	EXPECT_EQ(hw->caps.num_gpio_pins, 14);
	EXPECT_EQ(hw->caps.rx_chainmask, 7);
	EXPECT_EQ(hw->caps.max_rxchains, 3);
	EXPECT_EQ(hw->caps.hw_caps & (AR_CAP_2GHZ | AR_CAP_5GHZ), AR_CAP_2GHZ);
	EXPECT_EQ(hw->caps.tx_desc_len, 0x60);
	EXPECT_EQ(hw->caps.rts_aggr_limit, 0x2000);

	struct row {
		ar9xxx_chip chip;
		uint32_t modes;
		int rc;
		uint32_t caps_set, caps_clear;
		uint8_t pins;
	};
	// A mode value of 3 enables both bands and 2 the 2 GHz band alone. With neither band the read
	// fails, and the capabilities are then not examined.
	const row rows[] = {
		{AR9XXX_AR9280, 3, 0, AR_CAP_2GHZ | AR_CAP_5GHZ | AR_CAP_V40, AR_CAP_4KB_SPLITTRANS | AR_CAP_10, 10},
		{AR9XXX_AR9285, 2, 0, AR_CAP_2GHZ, AR_CAP_4KB_SPLITTRANS | AR_CAP_5GHZ, 12},
		{AR9XXX_AR9287, 2, 0, AR_CAP_2GHZ | AR_CAP_4KB_SPLITTRANS | AR_CAP_400, 0, 12},
		{AR9XXX_AR9287, 0, AR9K_EINVAL, 0, 0, 0},
	};
	for (const row& r : rows) {
		make(r.chip);
		ASSERT_EQ(ar5416_hw_identify(hw), 0);
		g_params = {{EEP_OP_MODE, r.modes}, {EEP_TX_MASK, 3}, {EEP_RX_MASK, 3}, {EEP_MINOR_REV, 20}};
		EXPECT_EQ(ar5416_hw_read_caps(hw), r.rc) << std::hex << r.chip.macversion;
		if (r.rc)
			continue;
		EXPECT_EQ(hw->caps.hw_caps & r.caps_set, r.caps_set) << std::hex << r.chip.macversion;
		EXPECT_EQ(hw->caps.hw_caps & r.caps_clear, 0u) << std::hex << r.chip.macversion;
		EXPECT_EQ(hw->caps.num_gpio_pins, r.pins);
		// On these chips the receive mask is the EEPROM's own value, unlike the GPIO case above.
		EXPECT_EQ(hw->caps.rx_chainmask, 3);
	}
}

} // namespace

// ---- timers on the virtual clock ---------------------------------------------------------------

unsigned g_periodic_calls;
bool g_cal_result;
// Stands in for the chip's calibration step; returning true tells the timer that calibration has
// finished.
bool fake_cal_periodic(ar5416_hw*, ar5416_channel*, uint8_t, bool) {
	g_periodic_calls++;
	return g_cal_result;
}
bool fake_no_isr(ar5416_hw*, uint32_t*) { return false; }

TEST_F(ar9_core, calibration_timer_rearms) {
	struct row {
		uint32_t enable_ani;
		uint16_t ani_period;
		bool done;
		uint64_t next;
	};
	// The next deadline is the nearer of the calibration interval and, when enabled, the ANI
	// period. The calibration interval is 1000 ms while unfinished and 30000 ms once done, so a
	// 5000 ms period with unfinished work gives 1000, and 60000 with finished work gives 30000.
	const row rows[] = {
		{1, 100, false, 100},  {1, 100, true, 100},   {1, 1000, false, 1000}, {1, 1000, true, 1000},
		{0, 100, false, 1000}, {0, 100, true, 30000}, {1, 5000, false, 1000}, {1, 60000, true, 30000},
	};
	hw->ops.cal_periodic = fake_cal_periodic;
	hw->curchan = &hw->channels[0];
	hw->power_mode = AR5416_PM_AWAKE;
	hw->common.clockrate = 44;
	for (const row& r : rows) {
		hw->config.enable_ani = r.enable_ani;
		hw->config.ani_poll_interval = r.ani_period;
		g_cal_result = r.done;
		hw->common.cal_done = 0;
		virtual_clock_advance(40 * TICKS_PER_SEC); // past every interval
		ar5416_cal_timer(sc);
		EXPECT_EQ(hw->common.cal_done, r.done ? 1u : 0u);
		EXPECT_EQ(hw->common.cal_next - ar5416_now_ms(), r.next)
			<< r.enable_ani << " " << r.ani_period << " " << r.done;
	}
	// The long calibration comes every second while a noise-floor calibration is pending.
	ar5416_chan_cal cal = {};
	hw->caldata = &cal;
	hw->common.cal_done = 1;
	// This call uses up whatever is already due, so the count below starts from a freshly armed
	// timer.
	ar5416_cal_timer(sc);
	g_periodic_calls = 0;
	cal.nf_cal_pending = 1;
	// Just over a second passes, enough for the pending case but far short of the 30 second
	// interval that applies otherwise; the second advance therefore adds no call.
	virtual_clock_advance(TICKS_PER_SEC + 2);
	ar5416_cal_timer(sc);
	EXPECT_EQ(g_periodic_calls, 1u);
	cal.nf_cal_pending = 0;
	virtual_clock_advance(TICKS_PER_SEC + 2);
	ar5416_cal_timer(sc);
	EXPECT_EQ(g_periodic_calls, 1u);
	// The calibration record lives on this test's stack, so the pointer is removed before it goes
	// out of scope.
	hw->caldata = nullptr;
}

TEST_F(ar9_core, poll_runs_each_timer_once_per_deadline) {
	net80211_device* dev = net80211_alloc(sizeof(ar5416_priv));
	ASSERT_NE(dev, nullptr);
	auto* psc = net80211_priv<ar5416_priv>(dev);
	*psc = *sc;
	psc->dev = dev;
	// The poll reaches its private record through the device, so the common part must point at
	// that same copy and not at the fixture's record.
	hw->common.priv = psc;
	hw->ops.cal_periodic = fake_cal_periodic;
	hw->ops.get_isr = fake_no_isr;
	hw->curchan = &hw->channels[0];
	hw->power_mode = AR5416_PM_AWAKE;
	hw->config.enable_ani = 1;
	hw->config.ani_poll_interval = 100;
	hw->common.clockrate = 44;
	// Identification is not run here, so the version is set by hand to a chip without the PLL
	// check.
	hw->macversion = AR_SREV_9280;
	psc->flags = AR5416_SC_ASSOCIATED;
	psc->hw_check_work = ar5416_pll_check;
	ar5416_cal_timer_start(&hw->common);
	uint64_t first = hw->common.cal_next;
	EXPECT_EQ(first - ar5416_now_ms(), 100u);
	psc->hw_check_deadline = ar5416_now_ms() + 1;
	g_periodic_calls = 0;
	g_cal_result = false;
	// Deadlines compare by signed difference: a deadline just passed is due, one ahead is not.
	virtual_clock_advance(TICKS_PER_SEC * 1001 / 1000 + 1); // a short calibration is due
	ar5416_poll(dev);
	// The first poll moved the calibration deadline 100 ms ahead, so this one finds nothing due.
	ar5416_poll(dev); // within the same millisecond
	EXPECT_EQ(g_periodic_calls, 1u);
	EXPECT_GT(hw->common.cal_next, first);
	// A chip other than the AR9485 has no PLL check, and it never re-arms.
	EXPECT_EQ(psc->hw_check_deadline, 0u);
	uint64_t now = ar5416_now_ms();
	EXPECT_TRUE(ar5416_due(now, now));
	EXPECT_FALSE(ar5416_due(now, now + 1));
	// Here -3 stands for a deadline shortly before the 64-bit counter wraps; the difference is 8,
	// which is positive, so it is due.
	EXPECT_TRUE(ar5416_due(uint64_t(5), uint64_t(-3))); // across a wrap
	// The link is restored before the device is freed, or hw would keep pointing into released
	// memory.
	hw->common.priv = sc;
	net80211_free(dev);
}

TEST_F(ar9_core, pll_check_recovers_on_the_third_bad_measurement_in_a_row) {
	make({0x0032, AR_SREV_9485, 0, true, true, 0});
	ASSERT_EQ(ar5416_hw_identify(hw), 0);
	hw->ops.get_isr = fake_no_isr;
	// Counts writes of 0x20 to register 0x8 over the whole log, so the figure is cumulative and an
	// unchanged count means no further recovery.
	auto rx_disables = [&] {
		unsigned n = 0;
		for (auto& w : model->writes)
			n += w.first == 0x8 && w.second == 0x20;
		return n;
	};
	auto measure = [&](uint32_t v) {
		model->regs[0x1618C] = 8; // measurement done
		// The measured value starts at bit 3 of the register, hence the shift. 0x40000 counts as
		// bad and 0x3FFFF as good, which places the limit between them.
		model->regs[0x16188] = v << 3;
		ar5416_pll_check(sc);
		EXPECT_EQ(sc->hw_check_deadline - ar5416_now_ms(), 200u);
	};
	// A good measurement restarts the count.
	for (uint32_t v : {0x40000u, 0x40000u, 0x3FFFFu, 0x40000u, 0x40000u})
		measure(v);
	EXPECT_EQ(rx_disables(), 0u);
	measure(0x40000);
	EXPECT_EQ(rx_disables(), 1u); // the recovery reset stopped receive first
	// The recovery also restarts the count, so a further bad value is the first of a new run and
	// triggers nothing.
	measure(0x40000);
	EXPECT_EQ(rx_disables(), 1u);
}

TEST_F(ar9_core, survey_takes_the_cycle_counters) {
	hw->curchan = &hw->channels[3];
	hw->power_mode = AR5416_PM_AWAKE;
	hw->common.clockrate = 44;
	auto counters = [&](uint32_t cycles, uint32_t busy, uint32_t rx, uint32_t tx) {
		model->regs[0x80F8] = cycles;
		model->regs[0x80F4] = busy;
		model->regs[0x80F0] = rx;
		model->regs[0x80EC] = tx;
	};
	// At 44 MHz a millisecond is 44000 cycles, so this is 2 ms of which 1 ms was busy, or 50
	// percent.
	counters(88000, 44000, 22000, 0);
	EXPECT_EQ(ar5416_survey_update(sc), 50);
	const ar5416_survey& rec = sc->survey[3];
	EXPECT_EQ(rec.time, 2u);
	EXPECT_EQ(rec.time_busy, 1u);
	EXPECT_EQ(rec.filled & AR5416_SURVEY_TIMES, AR5416_SURVEY_TIMES);
	EXPECT_EQ(model->reg(0x80F8), 0u); // the chip's counters were cleared
	// Less than a millisecond of cycles: no figure, and the counts wait for more.
	counters(40000, 40000, 0, 0);
	EXPECT_EQ(ar5416_survey_update(sc), -1);
	hw->curchan->noisefloor = -95;
	// The earlier 40000 cycles were kept in the record although the chip's counters were cleared,
	// so these 8000 complete the millisecond: 40000 / 48000 is 83 percent, rounded down.
	counters(8000, 0, 0, 0);
	EXPECT_EQ(ar5416_survey_update(sc), 83); // 40000 busy of 48000
	EXPECT_EQ(rec.noise, -95);
	EXPECT_TRUE(rec.filled & AR5416_SURVEY_NOISE);
	// Listening time leaves out what was spent receiving and sending.
	hw->common.cc_ani = {.cycles = 440000, .rx_busy = 0, .rx_frame = 88000, .tx_frame = 44000};
	EXPECT_EQ(ar5416_listen_ms(&hw->common), 7);
	EXPECT_EQ(hw->common.cc_ani.cycles, 0u);
	hw->curchan = nullptr;
	EXPECT_EQ(ar5416_survey_update(sc), -1);
}
