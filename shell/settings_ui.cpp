// The settings editor: browse a block's links and predefined settings, edit values in
// place; every change is stored at once.
#include "shell/settings_ui.h"
#include "core/console.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "core/timer.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/editbox.h"
#include "shell/menu.h"
#include "shell/screen.h"

namespace tarn {

namespace {
// Room for typing; a value longer than this gets a buffer sized to it, with this much
// room besides, so that it is never cut short and then stored back cut.
constexpr size_t SETTINGS_UI_VALUE_MAX = 256;
constexpr unsigned NAME_WIDTH = 15;
// A row has a blank in column 1, the name in 2 to 16 and a blank in 17, so this must change
// together with NAME_WIDTH.
constexpr unsigned VALUE_COL = 18;
constexpr unsigned FIRST_ROW = 3;
constexpr size_t FULL_NAME_MAX = 32;
// Where the documentation of each setting lives, by its name.
constexpr const char* HELP_URL = "https://tarn.invalid/settings/";

// Either a link or a setting, told apart by whether link is null. The row owns value, and editor
// works directly in that buffer, so value must not be freed while the editor is in use.
struct setting_row {
	settings* link;   // for a link row, where it leads
	settings* origin; // where the shown value came from; null when unset
	setting s;        // its name is null for a link row
	unsigned row;
	edit_box editor;
	bool editing;
	char* value; // heap, the formatted value or the link text
};

// Only the selected row stays loaded, in current; the others are loaded, drawn and freed one at a
// time by draw_rows.
struct settings_ui_state {
	settings* block;
	jump_scroller scroll;
	setting_row current;
};

unsigned width() { return static_cast<unsigned>(console_width); }
unsigned height() { return static_cast<unsigned>(console_height); }

void free_row(setting_row* row) {
	free(row->value);
	row->value = nullptr;
}

// A heap buffer holding `text` with room to edit.
char* value_buffer(const char* text, size_t* size) {
	// A text of 255 characters still fits the 256 bytes with its terminator; one of 256 characters
	// gets 512.
	size_t len = strlen(text);
	*size = len + 1 > SETTINGS_UI_VALUE_MAX ? len + SETTINGS_UI_VALUE_MAX : SETTINGS_UI_VALUE_MAX;
	char* buf = static_cast<char*>(zalloc(*size));
	if (buf)
		memcpy(buf, text, len + 1);
	return buf;
}

// Walks the rows of the block: fills `row` for `index` when it exists; the row count.
unsigned walk_rows(settings* block, unsigned index, setting_row* row) {
	unsigned n = 0;
	// Counts every link but fills the row only at the wanted index, so a null row or an index of
	// ~0u just counts. The two extra bytes hold the slash and the terminator.
	auto link = [&](settings* to, const char* text) {
		if (n++ == index && row) {
			row->link = to;
			row->value = static_cast<char*>(zalloc(strlen(text) + 2));
			if (row->value)
				snprintf(row->value, strlen(text) + 2, "%s%s", text, to == block->parent ? "" : "/");
		}
	};
	if (block->parent)
		link(block->parent, "../");
	list_for_each_entry(child, &block->children, settings, siblings)
		link(child, child->name);
	const setting* previous = nullptr;
	for (const setting& s : TARN_TABLE(predefined_settings)) {
		if (!setting_applies(block, &s))
			continue;
		// Compares with the last setting counted only, so duplicates are dropped just where they
		// follow each other in the table.
		if (previous && setting_compare(&s, previous) == 0)
			continue;
		previous = &s;
		if (n++ == index && row)
			row->s = s;
	}
	return n;
}

// Loads the row at `index`: its link or its setting and current value.
void load_row(settings_ui_state* ui, unsigned index, setting_row* row) {
	// The old value is freed before the row is overwritten, so the caller must pass a row that is
	// zeroed or was loaded before. Clearing the row also ends editing.
	free_row(row);
	*row = setting_row{};
	row->row = FIRST_ROW + index - ui->scroll.first;
	if (index >= ui->scroll.count)
		return;
	walk_rows(ui->block, index, row);
	if (!row->link) {
		char* text = nullptr;
		setting fetched;
		settings* origin;
		// On success the row takes the setting as fetched and the block it came from; otherwise
		// origin stays null, which marks the setting as unset.
		if (settings_fetch_formatted_copy(ui->block, &row->s, &origin, &fetched, &text) >= 0) {
			row->origin = origin;
			row->s = fetched;
		}
		size_t size;
		row->value = value_buffer(text ? text : "", &size);
		free(text);
		// Without a buffer the editor stays uninitialised; run_editor checks value before it
		// starts an edit.
		if (row->value)
			init_editbox(&row->editor, row->value, size, nullptr, row->row, VALUE_COL, width() - 20,
				     setting_is_secret(&row->s) ? EDITBOX_STARS : 0);
	}
}

// Centred text on a row; too long for the row, it is not shown.
void msg(unsigned row, const char* fmt, ...) TARN_PRINTF(2, 3);
void msg(unsigned row, const char* fmt, ...) {
	char buf[256];
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	// vsnprintf returns the length the full text would have, so this also catches text cut by the
	// buffer. A 20-character text on an 80-column screen starts at column 30.
	if (len < 0 || static_cast<unsigned>(len) > width() || static_cast<size_t>(len) >= sizeof(buf))
		return;
	wmove(stdscr, row, (width() - static_cast<unsigned>(len)) / 2);
	waddnstr(stdscr, buf, len);
}

// Leaves the normal colour and no bold behind, so callers set their own attributes after this
// call, not before.
void clear_row(unsigned row) {
	wcolor_set(stdscr, CPAIR_NORMAL, nullptr);
	wattrset(stdscr, 0);
	wmove(stdscr, row, 0);
	wclrtoeol(stdscr);
}

void draw_row(settings_ui_state* ui, setting_row* row, bool current) {
	wcolor_set(stdscr, current ? (row->editing ? CPAIR_EDIT : CPAIR_SELECT) : CPAIR_NORMAL, nullptr);
	// Bold marks links and values set in this very block; a value inherited from another block
	// stays plain. The colour chosen above survives, since wattrset keeps the pair.
	wattrset(stdscr, (row->link || (row->origin && row->origin == ui->block)) ? A_BOLD : 0);
	unsigned end = width() - 1; // the row's cells are 1 to W - 2
	wmove(stdscr, row->row, 1);
	wputch(stdscr, ' ');
	const char* value = row->value ? row->value : "";
	int value_max = static_cast<int>(width()) - 20;
	if (!row->link) {
		unsigned n = 0;
		for (const char* p = row->s.name; *p && n < NAME_WIDTH; p++, n++)
			wputch(stdscr, static_cast<unsigned char>(*p));
		for (; n < NAME_WIDTH; n++)
			wputch(stdscr, '.');
		wputch(stdscr, ' ');
		if (!row->origin && !value[0])
			value = "<not specified>";
	}
	if (row->editing) {
		wattrset(stdscr, 0);
		draw_editbox(&row->editor);
		return;
	}
	// The origin test lets the "<not specified>" text of an unset secret show as it is instead of
	// as stars.
	if (!row->link && row->origin && setting_is_secret(&row->s)) {
		for (int n = 0; value[n] && n < value_max; n++)
			wputch(stdscr, '*');
	} else {
		waddnstr(stdscr, value, value_max);
	}
	// Blanks out what a longer value left on the row. The curs_y test stops the loop if the text
	// has already wrapped onto the next row.
	while (stdscr->curs_y == row->row && stdscr->curs_x < end)
		wputch(stdscr, ' ');
	wattrset(stdscr, 0);
}

void draw_markers(settings_ui_state* ui) {
	wcolor_set(stdscr, CPAIR_SEPARATOR, nullptr);
	wattrset(stdscr, 0);
	wmove(stdscr, FIRST_ROW - 1, 2);
	wprintw(stdscr, jump_scroll_is_top(&ui->scroll) ? "   " : "...");
	wmove(stdscr, height() - 6, 2);
	wprintw(stdscr, jump_scroll_is_bottom(&ui->scroll) ? "   " : "...");
}

// Paints the whole page with no row highlighted; run_editor then draws the selected one over it.
// Rows past the end are cleared, as a longer list may have been there.
void draw_rows(settings_ui_state* ui) {
	for (unsigned i = 0; i < ui->scroll.rows; i++) {
		unsigned index = ui->scroll.first + i;
		if (index >= ui->scroll.count) {
			clear_row(FIRST_ROW + i);
			continue;
		}
		setting_row row{};
		load_row(ui, index, &row);
		draw_row(ui, &row, false);
		free_row(&row);
	}
	draw_markers(ui);
}

// The scroll position and count must be set before any row is loaded, because load_row uses them
// to place the row and to detect an empty list.
void reveal(settings_ui_state* ui, settings* block) {
	ui->block = settings_target(block);
	ui->scroll.count = walk_rows(ui->block, ~0u, nullptr);
	ui->scroll.current = ui->scroll.first = 0;
	clear_row(1);
	wattron(stdscr, A_BOLD);
	const char* name = settings_full_name(ui->block);
	msg(1, "Tarn configuration settings%s%s", name[0] ? " - " : "", name);
	wattroff(stdscr, A_BOLD);
	draw_rows(ui);
	load_row(ui, 0, &ui->current);
}

void draw_info(settings_ui_state* ui) {
	setting_row* row = &ui->current;
	clear_row(height() - 5);
	clear_row(height() - 4);
	if (!row->link && ui->scroll.count) {
		char name[FULL_NAME_MAX];
		// Names the setting by the block its value came from, or by the shown block when it is
		// unset.
		setting_format_name(row->origin ? row->origin : ui->block, &row->s, name, sizeof(name));
		wattron(stdscr, A_BOLD);
		msg(height() - 5, "%s - %s", name, row->s.description ? row->s.description : "");
		wattroff(stdscr, A_BOLD);
		wcolor_set(stdscr, CPAIR_URL, nullptr);
		msg(height() - 4, "%s%s", HELP_URL, row->s.name);
	}
	clear_row(height() - 2);
	if (row->editing) {
		msg(height() - 2, "Enter - accept changes     Ctrl-C - discard changes");
	} else {
		// Deletion is offered only for a value held by this block, not for an inherited or unset
		// one.
		bool deletable = !row->link && row->origin == ui->block && ui->scroll.count;
		msg(height() - 2, "%sCtrl-X - exit configuration utility",
		    deletable ? "Ctrl-D - delete setting     " : "");
	}
}

// Borrows the key help line and leaves it blank; the help returns when run_editor next calls
// draw_info.
void alert(int rc) {
	clear_row(height() - 2);
	wcolor_set(stdscr, CPAIR_ALERT, nullptr);
	msg(height() - 2, " %s ", strerror(rc));
	sleep_interruptible(2);
	clear_row(height() - 2);
}

constexpr int CTRL_D = 0x04;
constexpr int CTRL_X = 0x18;

bool is_enter(int key) { return key == KEY_CR || key == KEY_ENTER; }

// Used after storing, deleting or discarding. The row is read again even when rc is an error, so
// the screen shows what is really stored and text that failed to store is dropped.
void reload(settings_ui_state* ui, int rc) {
	if (rc != 0)
		alert(rc);
	load_row(ui, ui->scroll.current, &ui->current);
}

// Works in two modes, chosen by the current row's editing flag: keys go to the edit box until
// Enter or Ctrl-C, otherwise they move, follow links, delete or start an edit. Each pass handles
// one key, and redraw is set only when the info lines and the selected row need repainting.
void run_editor(settings_ui_state* ui) {
	for (bool redraw = true;;) {
		setting_row* row = &ui->current;
		if (redraw) {
			draw_info(ui);
			if (ui->scroll.count)
				draw_row(ui, row, true);
			curs_set(row->editing);
			redraw = false;
		}
		if (row->editing) {
			wcolor_set(stdscr, CPAIR_EDIT, nullptr);
			draw_editbox(&row->editor);
			int key = edit_editbox(&row->editor, getkey(0));
			if (is_enter(key)) {
				// The edit box has changed row->value in place, so that is the text to store. The
				// store finishes before reload frees the buffer.
				reload(ui, settings_store_formatted(ui->block, &row->s, row->value));
				redraw = true;
			} else if (key == CTRL_C) {
				reload(ui, 0);
				redraw = true;
			}
			continue;
		}

		int key = getkey(0);
		if (key == CTRL_X)
			return;
		if (!ui->scroll.count)
			continue;
		if (int move = jump_scroll_key(&ui->scroll, key); move) {
			unsigned previous = ui->scroll.current;
			jump_scroll_move(&ui->scroll, move);
			if (ui->scroll.current == previous)
				continue;
			// The old row loses its highlight while row still holds its contents and screen
			// position; load_row then replaces both. The full repaint is needed only when
			// jump_scroll reports a change of page.
			draw_row(ui, row, false);
			if (jump_scroll(&ui->scroll))
				draw_rows(ui);
			load_row(ui, ui->scroll.current, row);
		} else if (row->link) {
			if (is_enter(key))
				reveal(ui, row->link);
			else
				continue;
		} else if (key == CTRL_D) {
			reload(ui, delete_setting(ui->block, &row->s));
		} else if (row->value) {
			// The key that starts the edit is also given to the edit box, so typing takes effect
			// at once. Its result is ignored, so Enter here opens the field and stores nothing.
			row->editing = true;
			edit_editbox(&row->editor, key);
		}
		redraw = true;
	}
}
} // namespace

int settings_ui(settings* block) {
	settings_ui_state ui{};
	// On 25 lines this gives 16 list rows, 3 to 18, with the lower marker on 19, the setting's
	// details on 20 and 21 and the key help on 23.
	ui.scroll.rows = height() - 9;
	initscr();
	// The colour is set before erase, which fills the screen with the window's current attributes.
	wcolor_set(stdscr, CPAIR_NORMAL, nullptr);
	curs_set(0);
	erase();
	reveal(&ui, block);
	run_editor(&ui);
	free_row(&ui.current);
	endwin();
	return 0;
}

} // namespace tarn
