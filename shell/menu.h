#pragma once
// Menus that scripts build item by item and let the user choose from, and the scroll
// state of full-screen lists that move by whole pages.
#include "core/list.h"
#include "support/types.h"

namespace tarn {

struct menu_item {
	list_head links;
	const char* label; // null for a gap line, which cannot be selected
	const char* text;
	int shortcut; // a key that picks the item; 0 for none
	int is_default;
};

struct menu {
	list_head links;  // in the global list, in creation order
	const char* name; // null for the unnamed menu
	const char* title;
	list_head items;
};

menu* menu_create(const char* name, const char* title);
menu_item* menu_add_item(menu* m, const char* label, const char* text, int shortcut, int is_default);
void menu_destroy(menu* m);
menu* menu_find(const char* name);
// The value parser for menu names; no text finds the unnamed menu.
int parse_menu(char* text, menu** m);

// 0 with the picked item, ECANCELED when the user left, ENOENT for a menu with nothing
// to pick. A time-out of 0 waits without limit.
int show_menu(menu* m, unsigned long timeout, const char* default_label, menu_item** selected);

struct jump_scroller {
	unsigned rows;
	unsigned count;
	unsigned current;
	unsigned first; // a multiple of rows
};

int jump_scroll_key(const jump_scroller* scroll, int key);
int jump_scroll_move(jump_scroller* scroll, int move);
// Moves the page until the current item is on it; true when the page changed.
bool jump_scroll(jump_scroller* scroll);
inline bool jump_scroll_is_top(const jump_scroller* scroll) { return scroll->first == 0; }
inline bool jump_scroll_is_bottom(const jump_scroller* scroll) { return scroll->first + scroll->rows >= scroll->count; }

} // namespace tarn
