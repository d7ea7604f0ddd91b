// The login form.
#include "shell/login_ui.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/string.h"
#include "shell/editbox.h"
#include "shell/screen.h"

namespace tarn {

namespace {
constexpr unsigned LOGIN_UI = error_object(platform_object::login_ui);
constexpr int ENOMEM_LOGIN = make_error(ENOMEM, LOGIN_UI);
constexpr int ECANCELED_LOGIN = make_error(ECANCELED, LOGIN_UI);
static_assert(ECANCELED_LOGIN == -0x0b17e095);

// Room for typing; a longer stored value gets a buffer sized to it with this much room
// besides, so that accepting the form unchanged never stores it cut.
constexpr size_t LOGIN_FIELD_MAX = 64;
constexpr unsigned LOGIN_BOX_WIDTH = 20;

struct login_field {
	char* buf;
	size_t size;
	edit_box box;
};

int load_field(login_field* field, const setting* s) {
	char* value = nullptr;
	settings_fetch_string_copy(settings_root(), s, &value);
	size_t len = value ? strlen(value) : 0;
	// A value of 63 characters fits the 64 bytes with its terminator; one of 64 gets a buffer of
	// 128. A missing value gives an empty field.
	field->size = len + 1 > LOGIN_FIELD_MAX ? len + LOGIN_FIELD_MAX : LOGIN_FIELD_MAX;
	field->buf = static_cast<char*>(zalloc(field->size));
	if (field->buf && value)
		memcpy(field->buf, value, len + 1);
	free(value);
	return field->buf ? 0 : ENOMEM_LOGIN;
}

bool is_enter(int key) { return key == KEY_CR || key == KEY_ENTER; }

// 0 when accepted, ECANCELED when left.
int run_form(login_field* user, login_field* pass) {
	login_field* current = user;
	for (;;) {
		wcolor_set(stdscr, CPAIR_EDIT, nullptr);
		// Just the active box is redrawn, and each pass does it before waiting, so the cursor
		// returns to that field after a switch or an edit.
		draw_editbox(&current->box);
		int key = getkey(0);
		if (key == KEY_TAB) {
			current = current == user ? pass : user;
		} else if (key == KEY_UP) {
			current = user;
		} else if (key == KEY_DOWN) {
			current = pass;
		} else if (is_enter(key)) {
			// Enter in the first field merely moves on; the form is accepted from the password
			// field alone.
			if (current == pass)
				return 0;
			current = pass;
		} else if (key == ESC || key == CTRL_C) {
			return ECANCELED_LOGIN;
		} else {
			// The return value is dropped: keys the editor does not handle do nothing.
			edit_editbox(&current->box, key);
		}
	}
}
} // namespace

int login_ui() {
	// Zeroed so that the error path can free both buffers even when the second was never
	// allocated.
	login_field user{}, pass{};
	int rc = load_field(&user, &username_setting);
	if (rc == 0)
		rc = load_field(&pass, &password_setting);
	if (rc != 0) {
		free(user.buf);
		free(pass.buf);
		return rc;
	}

	// The screen is taken over after both allocations, so running out of memory needs no screen
	// clean-up.
	initscr();
	unsigned w = static_cast<unsigned>(console_width) / 2;
	unsigned h = static_cast<unsigned>(console_height) / 2;
	// On an 80 by 25 console w is 40 and h is 12, so the boxes cover columns 30 to 49 on rows 10
	// and 16, two rows below their labels.
	init_editbox(&user.box, user.buf, user.size, nullptr, h - 2, w - 10, LOGIN_BOX_WIDTH, 0);
	init_editbox(&pass.box, pass.buf, pass.size, nullptr, h + 4, w - 10, LOGIN_BOX_WIDTH, EDITBOX_STARS);
	wcolor_set(stdscr, CPAIR_NORMAL, nullptr);
	erase();
	wattron(stdscr, A_BOLD);
	wmove(stdscr, h - 4, w - 4);
	wprintw(stdscr, "Username:");
	wmove(stdscr, h + 2, w - 4);
	wprintw(stdscr, "Password:");
	wattroff(stdscr, A_BOLD);
	wcolor_set(stdscr, CPAIR_EDIT, nullptr);
	draw_editbox(&user.box);
	draw_editbox(&pass.box);

	rc = run_form(&user, &pass);

	wcolor_set(stdscr, CPAIR_NORMAL, nullptr);
	erase();
	endwin();

	if (rc == 0) {
		// The two stores are not one step: if the second fails, the new user name stays stored.
		rc = settings_store(settings_root(), &username_setting, user.buf, strlen(user.buf));
		if (rc == 0)
			rc = settings_store(settings_root(), &password_setting, pass.buf, strlen(pass.buf));
	}
	free(user.buf);
	free(pass.buf);
	return rc;
}

} // namespace tarn
