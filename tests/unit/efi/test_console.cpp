/*
 * Drives the EFI console against the fake firmware in both directions. Output tests push bytes
 * through putchar and compare the text, cursor, attribute and clear calls the firmware recorded;
 * the input test queues firmware keys and reads back bytes. The colour and escape-parser state is
 * global and outlives a test, so the fixture resets it first.
 */
#include <string>
#include "tests/unit/efi/fixture.h"
#include "core/console.h"
#include "efi/console.h"
#include "efi/protocols/console_control.h"
#include "efi/protocols/simple_text_input.h"

using namespace tarn;

namespace {

class EfiConsole : public EfiTest {
protected:
	void SetUp() override {
		EfiTest::SetUp();
		efi_console_attribute = 7;
		efi_ansi_context.count = 0;
		while (efi_console_getchar()) // drop a sequence a test left half read
			;
	}
	static void put(const std::string& s) {
		// The cast keeps bytes above 0x7f from turning negative where char is signed.
		for (char c : s)
			efi_console_putchar(static_cast<unsigned char>(c));
	}
};

TEST_F(EfiConsole, PlainTextReachesFirmwareAsUtf16) {
	put("ok\n");
	efi_console_putchar(0xe9);
	EXPECT_EQ(fw.output, u"ok\n\u00e9");
}

TEST_F(EfiConsole, CursorPositionIsOneBased) {
	put("\x1b[5;10H\x1b[H\x1b[0;0H");
	using pos = std::pair<uintptr_t, uintptr_t>;
	// Pairs are column first: row 5, column 10 becomes {9, 4}. Missing and zero parameters both
	// land on {0, 0}.
	EXPECT_EQ(fw.cursor_moves, (std::vector<pos>{{9, 4}, {0, 0}, {0, 0}}));
	EXPECT_TRUE(fw.output.empty());
}

TEST_F(EfiConsole, GraphicsRenditionMapsAnsiColours) {
	// Rows build on each other, so their order matters: 44;33 gives 0x16, 22 leaves it, and 1 adds
	// the bright bit 0x08 for 0x1e.
	const struct {
		const char* seq;
		uintptr_t attr;
	} cases[] = {
		{"\x1b[1;31m", 0x0c}, {"\x1b[0m", 0x07},  {"\x1b[44;33m", 0x16},
		{"\x1b[22m", 0x16},   {"\x1b[1m", 0x1e},  {"\x1b[39;49m", 0x0f},
		{"\x1b[m", 0x0f},     {"\x1b[99m", 0x0f}, {"\x1b[0;32;45m", 0x52},
	};
	for (auto& c : cases) {
		fw.attributes.clear();
		put(c.seq);
		// One SetAttribute per sequence, recognised or not.
		EXPECT_EQ(fw.attributes, std::vector<uintptr_t>{c.attr}) << c.seq + 1;
	}
}

TEST_F(EfiConsole, EraseAndCursorVisibility) {
	put("\x1b[2J\x1b[?25l\x1b[?7l\x1b[?25h");
	EXPECT_EQ(fw.clears, 1u);
	// The ?7l also produces a call with false, hence the middle entry.
	EXPECT_EQ(fw.cursor_visibility, (std::vector<bool>{false, false, true}));
	EXPECT_TRUE(fw.output.empty());
}

TEST_F(EfiConsole, SpecialKeysBecomeEscapeSequences) {
	fw.keys = {{SCAN_F1, 0}, {SCAN_F5, 0}, {SCAN_ESC, 0}, {SCAN_UP, 'x'}, {SCAN_DELETE, 0}, {99, 0}};
	std::string got;
	EXPECT_TRUE(efi_console_iskey());
	// The bound of 20 ends the loop even if iskey stays true.
	for (int i = 0; i < 20 && efi_console_iskey(); i++)
		got += static_cast<char>(efi_console_getchar());
	// F1 gives nothing; a key with both a scan code and a character yields the character.
	EXPECT_EQ(got, std::string("\0\x1b[15~\x1bx\x1b[3~\0", 13));
	EXPECT_EQ(efi_console_getchar(), 0);
	EXPECT_FALSE(efi_console_iskey());
}

efi_console_control_screen_mode cc_mode;
unsigned cc_sets;
efi_status EFIAPI cc_get_mode(efi_console_control_protocol*, efi_console_control_screen_mode* mode, efi_boolean*,
			      efi_boolean*) {
	*mode = cc_mode;
	return EFI_SUCCESS;
}
efi_status EFIAPI cc_set_mode(efi_console_control_protocol*, efi_console_control_screen_mode mode) {
	cc_mode = mode;
	cc_sets++;
	return EFI_SUCCESS;
}

TEST_F(EfiConsole, GraphicsScreenSwitchedToTextOnce) {
	efi_console_control_protocol cc = {cc_get_mode, cc_set_mode, nullptr};
	efi_console_control = &cc;
	cc_mode = EfiConsoleControlScreenGraphics;
	cc_sets = 0;
	efi_console_init();
	EXPECT_EQ(cc_mode, EfiConsoleControlScreenText);
	efi_console_init();
	EXPECT_EQ(cc_sets, 1u);
	// cc lives on this test's stack, so the global pointer must not outlast it.
	efi_console_control = nullptr;
}

} // namespace
