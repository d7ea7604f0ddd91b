// Menus: the global list of menus, the page scroller and the menu screen.
#include "shell/menu.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/screen.h"

namespace tarn {

namespace {
constexpr int ENOENT_MENU_NAME = make_error(ENOENT, error_object(core_object::parseopt));
constexpr unsigned MENU_UI = error_object(platform_object::menu_ui);
constexpr int ENOENT_MENU_UI = make_error(ENOENT, MENU_UI);
constexpr int ECANCELED_MENU_UI = make_error(ECANCELED, MENU_UI);
static_assert(ENOENT_MENU_NAME == -0x2d16208e && ENOENT_MENU_UI == -0x2d2ce08e);
static_assert(ECANCELED_MENU_UI == -0x0b2ce095);

list_head menus = LIST_HEAD_INIT(menus);

// Copies `text` (or nothing, for null) to `*at`, advancing it; the copy or null.
const char* copy_into(char** at, const char* text) {
	if (!text)
		return nullptr;
	size_t len = strlen(text) + 1;
	memcpy(*at, text, len);
	const char* copy = *at;
	*at += len;
	return copy;
}

// Mirrors copy_into, terminator included, so that an allocation sized with it holds the copies
// exactly.
size_t text_size(const char* text) { return text ? strlen(text) + 1 : 0; }
} // namespace

menu* menu_find(const char* name) {
	list_for_each_entry(m, &menus, menu, links) {
		// A null name matches the unnamed menu alone; a name never matches it.
		if (!name ? !m->name : (m->name && strcmp(m->name, name) == 0))
			return m;
	}
	return nullptr;
}

menu* menu_create(const char* name, const char* title) {
	// A menu of the same name goes first, even if the allocation below then fails. Pointers to it
	// and its items become invalid, so `name` and `title` must not point into it.
	if (menu* old = menu_find(name))
		menu_destroy(old);
	if (!title)
		title = "";
	auto* m = static_cast<menu*>(zalloc(sizeof(menu) + text_size(name) + text_size(title)));
	if (!m)
		return nullptr;
	// The strings follow the structure in the same block, so one free releases everything.
	char* strings = reinterpret_cast<char*>(m + 1);
	m->name = copy_into(&strings, name);
	m->title = copy_into(&strings, title);
	INIT_LIST_HEAD(&m->items);
	list_add_tail(&m->links, &menus);
	return m;
}

menu_item* menu_add_item(menu* m, const char* label, const char* text, int shortcut, int is_default) {
	// Text gets an empty default but a null label stays null, since that is what marks a gap line.
	if (!text)
		text = "";
	auto* item = static_cast<menu_item*>(zalloc(sizeof(menu_item) + text_size(label) + text_size(text)));
	if (!item)
		return nullptr;
	char* strings = reinterpret_cast<char*>(item + 1);
	item->label = copy_into(&strings, label);
	item->text = copy_into(&strings, text);
	item->shortcut = shortcut;
	item->is_default = is_default;
	list_add_tail(&item->links, &m->items);
	return item;
}

void menu_destroy(menu* m) {
	// This form of the loop fetches the next item beforehand, as the current one is freed in the
	// body.
	list_for_each_entry_safe(item, &m->items, menu_item, links) {
		list_del(&item->links);
		free(item);
	}
	list_del(&m->links);
	free(m);
}

int parse_menu(char* text, menu** m) {
	*m = menu_find(text);
	if (*m)
		return 0;
	if (text)
		printf("\"%s\": no such menu\n", text);
	else
		printf("No default menu\n");
	return ENOENT_MENU_NAME;
}

// ---- page scrolling -------------------------------------------------------------------

int jump_scroll_key(const jump_scroller* scroll, int key) {
	int current = static_cast<int>(scroll->current);
	switch (key) {
	case KEY_UP:
		return -1;
	case KEY_DOWN:
		return 1;
	case KEY_PPAGE:
		return static_cast<int>(scroll->first) - 1 - current;
	case KEY_NPAGE:
		return static_cast<int>(scroll->first + scroll->rows) - current;
	case KEY_HOME:
		return -static_cast<int>(scroll->count);
	case KEY_END:
		return static_cast<int>(scroll->count);
	default:
		return 0;
	}
}

// Clamps to the list and returns the direction for skipping gap lines. Running past either end
// turns that direction round, so a gap in the first or last place sends the search back to the
// items inside.
int jump_scroll_move(jump_scroller* scroll, int move) {
	long target = static_cast<long>(scroll->current) + move;
	if (target < 0) {
		scroll->current = 0;
		return 1;
	}
	if (target > static_cast<long>(scroll->count) - 1) {
		scroll->current = scroll->count ? scroll->count - 1 : 0;
		return -1;
	}
	scroll->current = static_cast<unsigned>(target);
	return move > 0 ? 1 : -1;
}

bool jump_scroll(jump_scroller* scroll) {
	// The unsigned difference also catches current below first, which wraps to a huge number. Zero
	// rows must leave here, since the loops below would then never advance.
	if (scroll->current - scroll->first < scroll->rows || !scroll->rows)
		return false;
	// Moves by whole pages: with 20 rows, first 0 and current 25, the first loop passes through 20
	// to 40 and the second goes back to 20.
	while (scroll->current > scroll->first)
		scroll->first += scroll->rows;
	while (scroll->current < scroll->first)
		scroll->first -= scroll->rows;
	return true;
}

// ---- the menu screen --------------------------------------------------------------------

namespace {
constexpr int MENU_TEXT_MARGIN = 6;
constexpr unsigned MENU_FIRST_ROW = 3;

struct menu_ui {
	menu* m;
	jump_scroller scroll;
	unsigned long timeout; // remaining, in ticks; 0 when no countdown runs
};

menu_item* menu_item_at(menu* m, unsigned index) {
	list_for_each_entry(item, &m->items, menu_item, links) {
		if (index-- == 0)
			return item;
	}
	return nullptr;
}

void draw_menu_item(menu_ui* ui, unsigned index) {
	unsigned row = MENU_FIRST_ROW + index - ui->scroll.first;
	unsigned width = static_cast<unsigned>(console_width) - 2;
	wmove(stdscr, row, 1);
	menu_item* item = menu_item_at(ui->m, index);
	// Rows of the page past the last item are blanked, clearing what a fuller page left there.
	if (!item) {
		wcolor_set(stdscr, CPAIR_NORMAL, nullptr);
		wclrtoeol(stdscr);
		return;
	}
	bool current = index == ui->scroll.current;
	if (current) {
		wcolor_set(stdscr, CPAIR_SELECT, nullptr);
		wattron(stdscr, A_BOLD);
	} else {
		wcolor_set(stdscr, item->label ? CPAIR_NORMAL : CPAIR_SEPARATOR, nullptr);
	}
	wprintw(stdscr, "  ");
	int text_max = console_width - MENU_TEXT_MARGIN;
	waddnstr(stdscr, item->text, text_max > 0 ? text_max : 0);
	// Pads the line so that the highlight spans the full width; the row test ends the loop if
	// output has wrapped to the next line.
	while (stdscr->curs_y == row && stdscr->curs_x < 1 + width)
		wputch(stdscr, ' ');
	if (current && ui->timeout) {
		char countdown[16];
		// Rounds up, so the last tick still shows as (1).
		snprintf(countdown, sizeof(countdown), "(%ld)",
			 static_cast<long>((ui->timeout + TICKS_PER_SEC - 1) / TICKS_PER_SEC));
		size_t len = strlen(countdown);
		if (len > 5)
			len = 5;
		if (1 + width > len + 2 && wmove(stdscr, row, static_cast<unsigned>(1 + width - 2 - len)) == 0)
			waddnstr(stdscr, countdown, static_cast<int>(len));
	}
	wattroff(stdscr, A_BOLD);
	wmove(stdscr, row, 1);
}

void draw_menu_markers(menu_ui* ui) {
	wcolor_set(stdscr, CPAIR_SEPARATOR, nullptr);
	wmove(stdscr, MENU_FIRST_ROW - 1, 3);
	wprintw(stdscr, jump_scroll_is_top(&ui->scroll) ? "   " : "...");
	wmove(stdscr, static_cast<unsigned>(console_height) - 2, 3);
	wprintw(stdscr, jump_scroll_is_bottom(&ui->scroll) ? "   " : "...");
}

void draw_menu_items(menu_ui* ui) {
	for (unsigned i = 0; i < ui->scroll.rows; i++)
		draw_menu_item(ui, ui->scroll.first + i);
	draw_menu_markers(ui);
}

void draw_menu_title(menu* m) {
	size_t max = static_cast<size_t>(console_width) - 2;
	size_t len = strlen(m->title);
	if (len > max)
		len = max;
	wcolor_set(stdscr, CPAIR_NORMAL, nullptr);
	wattron(stdscr, A_BOLD);
	wmove(stdscr, 1, static_cast<unsigned>((static_cast<size_t>(console_width) - len) / 2));
	waddnstr(stdscr, m->title, static_cast<int>(len));
	wattroff(stdscr, A_BOLD);
}

bool is_enter(int key) { return key == KEY_CR || key == KEY_ENTER; }
} // namespace

int show_menu(menu* m, unsigned long timeout, const char* default_label, menu_item** selected) {
	menu_ui ui = {m, {}, timeout};
	bool found = false;
	unsigned index = 0;
	list_for_each_entry(item, &m->items, menu_item, links) {
		// The first item with a label is the fallback. A given default_label replaces the
		// is_default flags entirely, and among several matches the last wins.
		if (item->label && !found) {
			ui.scroll.current = index;
			found = true;
		}
		if (item->label && (default_label ? strcmp(item->label, default_label) == 0 : item->is_default))
			ui.scroll.current = index;
		index++;
	}
	// Having a labelled item is also what guarantees an end to the gap-skipping loop further down.
	if (!found)
		return ENOENT_MENU_UI;
	ui.scroll.count = index;
	ui.scroll.rows = static_cast<unsigned>(console_height) - 5;
	*selected = menu_item_at(m, ui.scroll.current);

	initscr();
	wcolor_set(stdscr, CPAIR_NORMAL, nullptr);
	curs_set(0);
	erase();
	draw_menu_title(m);
	jump_scroll(&ui.scroll);
	draw_menu_items(&ui);
	draw_menu_item(&ui, ui.scroll.current);

	int rc = 0;
	for (bool chosen = false; !chosen;) {
		unsigned long step = 0;
		if (ui.timeout) {
			// The odd part of a second is waited first, then whole seconds, so the display changes
			// in step with the seconds left. The step is deducted before the wait, hence 0 left
			// when getkey times out means the countdown has run out. With no countdown step stays
			// 0 and getkey waits without limit.
			step = ui.timeout % TICKS_PER_SEC;
			if (!step)
				step = TICKS_PER_SEC;
			ui.timeout -= step;
		}
		unsigned previous = ui.scroll.current;
		bool redraw = false;
		int move = 0;
		int key = getkey(step);
		if (key < 0) {
			// The countdown moved on, or ran out.
			chosen = ui.timeout == 0;
			redraw = !chosen;
		} else {
			// Any key ends the countdown for good; the redraw takes it off the screen.
			redraw = step != 0;
			ui.timeout = 0;
			if (is_enter(key)) {
				chosen = true;
			} else if (key == ESC || key == CTRL_C) {
				rc = ECANCELED_MENU_UI;
				break;
			} else {
				menu_item* shortcut = nullptr;
				index = 0;
				list_for_each_entry(item, &m->items, menu_item, links) {
					if (item->shortcut && item->shortcut == key) {
						shortcut = item;
						ui.scroll.current = index;
					}
					index++;
				}
				// A shortcut on a gap line goes to that place and moves on from there to an item
				// with a label.
				if (shortcut && shortcut->label)
					chosen = true;
				else
					move = shortcut ? 1 : jump_scroll_key(&ui.scroll, key);
			}
		}
		if (move) {
			int direction = jump_scroll_move(&ui.scroll, move);
			while (!menu_item_at(m, ui.scroll.current)->label)
				direction = jump_scroll_move(&ui.scroll, direction);
		}
		if (!chosen && (redraw || ui.scroll.current != previous)) {
			// The old line is redrawn before jump_scroll, while first still maps it to its place
			// on the screen.
			draw_menu_item(&ui, previous);
			if (jump_scroll(&ui.scroll))
				draw_menu_items(&ui);
			draw_menu_item(&ui, ui.scroll.current);
		}
		*selected = menu_item_at(m, ui.scroll.current);
	}
	endwin();
	return rc;
}

} // namespace tarn
