// The firmware console: output through Simple Text Output with ANSI sequences turned
// into firmware calls, input from Simple Text Input with special keys turned into ANSI
// sequences.
#include "core/console.h"
#include "core/init.h"
#include "efi/console.h"
#include "efi/env.h"
#include "efi/protocols/console_control.h"
#include "efi/protocols/simple_text_input.h"
#include "efi/protocols/simple_text_output.h"

namespace tarn {

efi_console_control_protocol* efi_console_control;
EFI_REQUEST_PROTOCOL(EFI_PROTOCOL_ORDER_CONSOLE_CONTROL)
efi_console_control_entry = {
	.guid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID,
	.protocol = reinterpret_cast<void**>(&efi_console_control),
	.required = 0,
};

constexpr unsigned EFI_ATTR_FG_MASK = 0x07;
constexpr unsigned EFI_ATTR_BG_MASK = 0x70;
constexpr unsigned EFI_ATTR_DEFAULT = EFI_LIGHTGRAY;

unsigned efi_console_attribute = EFI_ATTR_DEFAULT;
static const char* efi_pending_key = "";

static efi_simple_text_output_protocol* conout() { return efi_systab->con_out; }

static void efi_ansi_cursor_position(ansi_escape_context*, int, int params[]) {
	int row = params[0] - 1;
	int col = params[1] - 1;
	conout()->set_cursor_position(conout(), static_cast<uintptr_t>(col < 0 ? 0 : col),
				      static_cast<uintptr_t>(row < 0 ? 0 : row));
}

static void efi_ansi_erase_display(ansi_escape_context*, int, int[]) { conout()->clear_screen(conout()); }

// ANSI colour index to the firmware's colour numbers; 38 and 39 are light grey.
static const uint8_t efi_ansi_fg[10] = {0, 4, 2, 6, 1, 5, 3, 7, 7, 7};
static const uint8_t efi_ansi_bg[10] = {0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70, 0x00, 0x00};

static void efi_ansi_graphics_rendition(ansi_escape_context*, int count, int params[]) {
	unsigned attr = efi_console_attribute;
	bool recognised = false;
	for (int i = 0; i < count && i < ANSI_ESC_MAX_PARAMS; i++) {
		int p = params[i];
		if (p == 0) {
			attr = EFI_ATTR_DEFAULT;
		} else if (p == 1) {
			attr |= EFI_BRIGHT;
		} else if (p == 22) {
			attr &= ~static_cast<unsigned>(EFI_BRIGHT);
		} else if (p >= 30 && p <= 39) {
			attr = (attr & ~EFI_ATTR_FG_MASK) | efi_ansi_fg[p - 30];
		} else if (p >= 40 && p <= 49) {
			attr = (attr & ~EFI_ATTR_BG_MASK) | efi_ansi_bg[p - 40];
		} else {
			continue;
		}
		recognised = true;
	}
	if (recognised)
		efi_console_attribute = attr;
	conout()->set_attribute(conout(), efi_console_attribute);
}

static void efi_ansi_cursor_show(ansi_escape_context*, int, int[]) { conout()->enable_cursor(conout(), 1); }
static void efi_ansi_cursor_hide(ansi_escape_context*, int, int[]) { conout()->enable_cursor(conout(), 0); }

static constexpr uint32_t private_seq(char final) { return ('?' << 8) | static_cast<uint32_t>(final); }

static const ansi_escape_handler efi_ansi_handlers[] = {
	{.function = 'H', .handle = efi_ansi_cursor_position},
	{.function = 'J', .handle = efi_ansi_erase_display},
	{.function = 'm', .handle = efi_ansi_graphics_rendition},
	{.function = private_seq('h'), .handle = efi_ansi_cursor_show},
	{.function = private_seq('l'), .handle = efi_ansi_cursor_hide},
	{.function = 0, .handle = nullptr},
};

ansi_escape_context efi_ansi_context = {
	.handlers = efi_ansi_handlers, .count = 0, .params = {-1, -1, -1, -1, -1}, .function = 0};

// What follows ESC for each firmware scan code; null where the key has no sequence.
static const char* const efi_scan_sequences[] = {
	nullptr,                                            // none
	"[A",    "[B",    "[C",    "[D",                    // up, down, right, left
	"[H",    "[F",                                      // home, end
	"[2~",   "[3~",   "[5~",   "[6~",                   // insert, delete, page up, page down
	nullptr, nullptr, nullptr, nullptr,                 // F1-F4
	"[15~",  "[17~",  "[18~",  "[19~",  "[20~", "[21~", // F5-F10
	"[23~",  "[24~",                                    // F11, F12
	"",                                                 // escape: ESC alone
};
static_assert(TARN_ARRAY_SIZE(efi_scan_sequences) == SCAN_ESC + 1);

// The host build links this console too; there it stays silent until a test installs
// a firmware.
void efi_console_putchar(int c) {
	if (!efi_systab)
		return;
	if (ansi_escape_process(&efi_ansi_context, c) < 0)
		return;
	// No code-page conversion: a byte becomes the code point of the same number.
	char16_t text[2] = {static_cast<char16_t>(c & 0xffff), 0};
	conout()->output_string(conout(), text);
}

int efi_console_getchar() {
	if (*efi_pending_key)
		return static_cast<unsigned char>(*efi_pending_key++);
	efi_simple_text_input_protocol* conin = efi_systab ? efi_systab->con_in : nullptr;
	efi_input_key key;
	if (!conin || efi_is_error(conin->read_key_stroke(conin, &key)))
		return 0;
	if (key.unicode_char)
		return key.unicode_char;
	if (key.scan_code >= TARN_ARRAY_SIZE(efi_scan_sequences) || !efi_scan_sequences[key.scan_code])
		return 0;
	efi_pending_key = efi_scan_sequences[key.scan_code];
	return ESC;
}

int efi_console_iskey() {
	if (*efi_pending_key)
		return 1;
	efi_simple_text_input_protocol* conin = efi_systab ? efi_systab->con_in : nullptr;
	return conin && !efi_is_error(efi_systab->boot_services->check_event(conin->wait_for_key));
}

void efi_console_init() {
	if (!efi_console_control)
		return;
	efi_console_control_screen_mode mode;
	if (efi_is_error(efi_console_control->get_mode(efi_console_control, &mode, nullptr, nullptr)))
		return;
	if (mode != EfiConsoleControlScreenText)
		efi_console_control->set_mode(efi_console_control, EfiConsoleControlScreenText);
}

INIT_FN(INIT_ORDER_CONSOLE) efi_console_init_fn = {.initialise = efi_console_init};

console_driver efi_console = {
	.disabled = 0,
	.putchar = efi_console_putchar,
	.getchar = efi_console_getchar,
	.iskey = efi_console_iskey,
	.configure = nullptr,
	.usage = CONSOLE_USAGE_ALL,
};
CONSOLE_DRIVER(CONSOLE_ORDER_EFI) efi_console_entry = &efi_console;

} // namespace tarn
