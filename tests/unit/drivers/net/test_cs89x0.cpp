// The CS89x0 detection against a model of the chip: the signature at even and odd
// addresses, the chip line, the EEPROM checks, and each medium outcome. Every card
// ends "not found", with no network device left behind.
#include <gtest/gtest.h>
#include "tests/platform/models/cs89x0_chip.h"
#include "tests/unit/drivers/net/isa_nic_test.h"
#include "drivers/net/legacy.h"

using namespace tarn;
using namespace tarn::test;

namespace {

const uint8_t chip_mac[6] = {0x00, 0x20, 0x20, 0x12, 0x34, 0x56};
// What the probe returns where it recognises no chip at the address. A card that is recognised and
// then given up ends with LEGACY_ENODEV instead, so the two values tell how far the probe came.
constexpr int CS_ENODEV = -0x2c224087;
constexpr uint16_t CS8900 = 0x0000, CS8920 = 0x4000, CS8920M = 0x6000;
// Adapter configuration: connectors present and the configured medium.
constexpr uint16_t TP = 0x01, AUI = 0x02, BNC = 0x04;
// The medium takes bits 5 and 6, clear of the connector bits, so a test ORs one medium with the
// connectors fitted: TP | MEDIUM_AUI is 0x41, a card set to a connector it lacks. AUTO is 0 and
// adds no bit.
constexpr uint16_t AUTO = 0x00, MEDIUM_TP = 0x20, MEDIUM_AUI = 0x40, MEDIUM_BNC = 0x60;

struct cs89x0_fixture : isa_nic_test<cs89x0_chip> {
	cs89x0_fixture() : isa_nic_test("cs89x0") {}
	// configure() takes auto_neg before adapter, the reverse of the order here. The assignment
	// builds the new chip before it destroys the old one; tests that make several call restart()
	// in between.
	cs89x0_chip& make(uint16_t type = CS8900, uint16_t rev = 0, uint16_t adapter = TP | MEDIUM_TP,
			  uint16_t auto_neg = 0) {
		model = std::make_unique<cs89x0_chip>(0x300, type, rev);
		model->configure(chip_mac, 0x0003, 0x00d0, auto_neg, adapter);
		return *model;
	}
	// The console with each cleared line shown as "|".
	std::string shown() {
		std::string text = console();
		const std::string clear = std::string(79, ' ') + "cs: ";
		// Each pass turns 83 characters into one, and the replacement cannot form a new match, so
		// the loop ends.
		for (size_t at; (at = text.find(clear)) != std::string::npos;)
			text.replace(at, clear.size(), "|");
		return text;
	}
	// Every probe ends "not found".
	void probe_not_found() {
		// This holds even where a medium was found and the chip left on, so tests tell outcomes
		// apart by the console and the registers.
		EXPECT_EQ(probe(0x300), LEGACY_ENODEV);
		EXPECT_EQ(netdev, nullptr);
	}
};

TEST_F(cs89x0_fixture, a_moved_pointer_is_found_through_the_odd_address) {
	make();
	// Away from 0, the pointer hides the chip from a probe of the even address. The odd address
	// gets past that, and the chip line still names the even base.
	model->pointer = 0x0134;
	EXPECT_EQ(probe(0x300), CS_ENODEV);
	EXPECT_EQ(probe(0x301), LEGACY_ENODEV);
	EXPECT_NE(shown().find("\ncs: cs8900 rev A, base 0X300"), std::string::npos) << shown();
	restart();
	EXPECT_EQ(probe(0x301), CS_ENODEV); // nothing there: the pointer's top bits read wrong
	// With no chip behind the ports, the last probe's accesses go unclaimed. They are expected, so
	// the count is cleared.
	io_unclaimed_accesses = 0;
}

TEST_F(cs89x0_fixture, the_chip_line_names_type_and_revision) {
	struct {
		uint16_t type, rev;
		const char* line;
	} cases[] = {
		{CS8900, 2, "\ncs: cs8900 rev C, base 0X300"},
		{CS8920, 0, "\ncs: cs8920 rev A, base 0X300"},
		{CS8920M, 3, "\ncs: cs8920M rev D, base 0X300"},
	};
	for (auto& c : cases) {
		restart();
		make(c.type, c.rev);
		model->tp_cable = true;
		probe_not_found();
		// Searching back from position 0 can match only at the very start, so the chip line must
		// be the first output of the case.
		EXPECT_EQ(shown().rfind(std::string(c.line) + ", RJ-45, addr ", 0), 0u) << shown();
	}
}

TEST_F(cs89x0_fixture, the_eeprom_must_be_there_readable_and_sum_to_zero) {
	struct {
		const char* what;
		// A plain function pointer suffices because the lambdas capture nothing: chip_mac has
		// static storage.
		void (*spoil)(cs89x0_chip&);
		const char* message;
	} cases[] = {
		{"absent", [](cs89x0_chip& m) { m.eeprom_present = false; }, "\ncs: no EEPROM...\n"},
		{"always busy", [](cs89x0_chip& m) { m.eeprom_stuck = true; }, "\ncs: EEPROM read failed...\n"},
		{"bad sum", [](cs89x0_chip& m) { m.configure(chip_mac, 3, 0, 0, TP | MEDIUM_TP, true); },
		 "\ncs: EEPROM checksum bad...\n"},
	};
	for (auto& c : cases) {
		restart();
		make();
		c.spoil(*model);
		probe_not_found();
		EXPECT_NE(shown().find(c.message), std::string::npos) << c.what << ": " << shown();
		EXPECT_EQ(model->resets, 0u) << c.what;
		EXPECT_EQ(model->pointer, 0) << c.what; // a failure leaves the pointer at 0
	}
}

TEST_F(cs89x0_fixture, each_medium_outcome_is_reported) {
	// Automatic cases try TP, AUI, then BNC, skip connectors missing from the adapter word, and
	// stop at the first that answers. With TP | BNC the AUI cable is plugged in but never tried.
	struct {
		const char* what;
		uint16_t type, adapter, auto_neg;
		bool tp, aui, bnc;
		const char* tail;
		bool on; // receiver and transmitter left on
	} cases[] = {
		{"10BASE-T with a cable", CS8900, TP | MEDIUM_TP, 0, true, false, false,
		 "|attempting TP:|using 10Base-T (RJ-45)\n", true},
		{"10BASE-T without a cable, used regardless", CS8900, TP | MEDIUM_TP, 0x0040, false, false, false,
		 "|attempting TP:|10Base-T (RJ-45) has no cable\n|using 10Base-T (RJ-45)\n", true},
		{"10BASE-T without a cable", CS8900, TP | MEDIUM_TP, 0, false, false, false,
		 "|attempting TP:|10Base-T (RJ-45) has no cable\n|no network cable attached to configured media\n",
		 false},
		{"automatic, AUI answers", CS8900, TP | AUI | BNC | AUTO, 0, false, true, false,
		 "|attempting TP:|attempting AUI: sending test packet succeeded|using 10Base-5 (AUI)\n", true},
		{"automatic, coax answers", CS8900, AUI | BNC | AUTO, 0, false, false, true,
		 "|attempting AUI: sending test packet failed|attempting BNC: sending test packet succeeded"
		 "|using 10Base-2 (BNC)\n",
		 true},
		{"automatic, nothing answers", CS8900, TP | BNC | AUTO, 0, false, true, false,
		 "|attempting TP:|attempting BNC: sending test packet failed|no media detected\n", false},
		{"configured for a connector it lacks", CS8900, TP | MEDIUM_AUI, 0, true, true, false,
		 "cs: EEPROM is configured for unavailable media\n", false},
		{"CS8920 negotiating duplex", CS8920, TP | MEDIUM_TP, 0x0100, true, false, false,
		 "|attempting TP: negotiating duplex... using full duplex|using 10Base-T (RJ-45)\n", true},
	};
	for (auto& c : cases) {
		restart();
		make(c.type, 0, c.adapter, c.auto_neg);
		model->tp_cable = c.tp, model->aui_cable = c.aui, model->bnc_cable = c.bnc;
		probe_not_found();
		std::string text = shown();
		// The size check comes first because a shorter text would make the unsigned subtraction
		// wrap, and compare() would throw.
		EXPECT_TRUE(text.size() >= strlen(c.tail) &&
			    text.compare(text.size() - strlen(c.tail), std::string::npos, c.tail) == 0)
			<< c.what << ":\n"
			<< text;
		// Both bits must be set to count as on.
		EXPECT_EQ((model->reg(0x0112) & 0xc0) == 0xc0, c.on) << c.what;
		if (!c.on) {
			// A card given up must have its pointer back at 0, or the next probe of the even
			// address would miss it.
			EXPECT_EQ(model->pointer, 0) << c.what;
		}
	}
}

TEST_F(cs89x0_fixture, the_reset_programs_address_filter_and_interrupt) {
	struct {
		uint16_t type, isa_cnf, isaint;
		int irq_written; // -1: none
		const char* bug;
	} cases[] = {
		{CS8900, 0x0003, 0, -1, nullptr},
		{CS8900, 0x0007, 0, -1, "\ncs: BUG: isa_config is 7\n"},
		{CS8920, 0x000a, 0, 10, nullptr},   // the selector itself
		{CS8920, 0x000a, 0x05, 5, nullptr}, // the chip's own interrupt register wins
	};
	for (auto& c : cases) {
		restart();
		make(c.type);
		model->configure(chip_mac, c.isa_cnf, 0x00d0, 0, TP | MEDIUM_TP);
		model->pp[0x0370] = c.isaint;
		model->tp_cable = true;
		probe_not_found();
		EXPECT_EQ(model->resets, 1u);
		// The address goes in as three words, low byte first: 00 20, 20 12, 34 56 become 0x2000,
		// 0x1220, 0x5634.
		EXPECT_EQ(model->reg(0x0158), 0x2000);
		EXPECT_EQ(model->reg(0x015a), 0x1220);
		EXPECT_EQ(model->reg(0x015c), 0x5634);
		EXPECT_EQ(model->reg(0x0104), 0x0d00);
		// A case with -1 leaves both the interrupt register and the memory base unchecked.
		if (c.irq_written >= 0) {
			EXPECT_EQ(model->reg(0x0370), c.irq_written);
			EXPECT_EQ(model->reg(0x0348), 0x00d0); // the memory base, bits 8-15 then 24-31
		}
		// A bad selector is only reported: the same case has already passed the reset and address
		// checks above.
		if (c.bug) {
			EXPECT_NE(shown().find(c.bug), std::string::npos) << shown();
		}
	}
}

} // namespace
