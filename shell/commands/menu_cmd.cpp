// Menu commands: "menu" and "item" build a menu, "choose" shows it and stores the pick.
#include "core/console.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/stdio.h"
#include "shell/command.h"
#include "shell/menu.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
// Builds and shows menus across separate commands: "menu" creates one, each "item" looks it up by
// name and adds a line, and "choose" looks it up again, shows it and writes the picked label to a
// setting. The menu itself is the state carried between them, so it has to exist before the other
// two run. Unless told to keep it, "choose" destroys the menu, whatever the outcome of showing it.
constexpr unsigned MENU_COMMANDS = error_object(platform_object::menu_commands);
constexpr int ENOMEM_MENUCMD = make_error(ENOMEM, MENU_COMMANDS);
static_assert(ENOMEM_MENUCMD == -0x312de089);

struct menu_options {
	char* name;
	int delete_menu;
};
const option_descriptor menu_opts[] = {
	OPTION_DESC("name", 'n', required_argument, menu_options, name, parse_string),
	OPTION_DESC("delete", 'd', no_argument, menu_options, delete_menu, parse_flag),
};
const command_descriptor menu_cmd = COMMAND_DESC(menu_options, menu_opts, 0, MAX_ARGUMENTS, "[<title>]");

int menu_exec(int argc, char** argv) {
	menu_options opts;
	if (int rc = parse_options(argc, argv, &menu_cmd, &opts); rc != 0)
		return rc;
	// All remaining words form the title, so it needs no quotes.
	char* title = concat_args(&argv[optind]);
	if (!title)
		return ENOMEM_MENUCMD;
	menu* m = menu_create(opts.name, title);
	free(title);
	if (!m)
		return ENOMEM_MENUCMD;
	// Deletion also goes through menu_create and then destroys the menu that it returned.
	if (opts.delete_menu)
		menu_destroy(m);
	return 0;
}

struct item_options {
	char* menu_name;
	int key;
	int is_default;
	int gap;
};
const option_descriptor item_opts[] = {
	OPTION_DESC("menu", 'm', required_argument, item_options, menu_name, parse_string),
	OPTION_DESC("key", 'k', required_argument, item_options, key, parse_key),
	OPTION_DESC("default", 'd', no_argument, item_options, is_default, parse_flag),
	OPTION_DESC("gap", 'g', no_argument, item_options, gap, parse_flag),
};
const command_descriptor item_cmd = COMMAND_DESC(item_options, item_opts, 0, MAX_ARGUMENTS, "[<label> [<text>]]");

int item_exec(int argc, char** argv) {
	item_options opts;
	if (int rc = parse_options(argc, argv, &item_cmd, &opts); rc != 0)
		return rc;
	const char* label = nullptr;
	// Taking the label moves optind on, so the text starts at the next word: "item lin Boot Linux"
	// gives label "lin" and text "Boot Linux". With --gap no label is taken and every word is
	// text.
	if (!opts.gap && optind < argc)
		label = argv[optind++];
	char* text = concat_args(&argv[optind]);
	if (!text)
		return ENOMEM_MENUCMD;
	menu* m;
	int rc = parse_menu(opts.menu_name, &m);
	// The item is added only when the menu was found; both failures fall through to the free
	// below.
	if (rc == 0 && !menu_add_item(m, label, text, opts.key, opts.is_default))
		rc = ENOMEM_MENUCMD;
	free(text);
	return rc;
}

struct choose_options {
	char* menu_name;
	char* default_label;
	unsigned long timeout;
	int keep;
};
const option_descriptor choose_opts[] = {
	OPTION_DESC("menu", 'm', required_argument, choose_options, menu_name, parse_string),
	OPTION_DESC("default", 'd', required_argument, choose_options, default_label, parse_string),
	OPTION_DESC("timeout", 't', required_argument, choose_options, timeout, parse_timeout),
	OPTION_DESC("keep", 'k', no_argument, choose_options, keep, parse_flag),
};
const command_descriptor choose_cmd = COMMAND_DESC(choose_options, choose_opts, 1, 1, "<setting>");

int choose_exec(int argc, char** argv) {
	choose_options opts;
	if (int rc = parse_options(argc, argv, &choose_cmd, &opts); rc != 0)
		return rc;
	named_setting named;
	// The setting is parsed before the menu is shown, so a bad name fails without asking the user.
	// This return and the next leave the menu undestroyed.
	if (int rc = parse_autovivified_setting(argv[optind], &named); rc != 0)
		return rc;
	menu* m;
	if (int rc = parse_menu(opts.menu_name, &m); rc != 0)
		return rc;

	menu_item* item;
	int rc = show_menu(m, opts.timeout, opts.default_label, &item);
	if (rc == 0) {
		// A setting given without a type is stored as a string.
		if (!named.setting.type)
			named.setting.type = &setting_type_string;
		// Has to come before menu_destroy, as the label is read through the picked item of that
		// menu.
		rc = settings_store_formatted(named.settings, &named.setting, item->label);
		if (rc != 0)
			printf("Could not store \"%s\": %s\n", named.setting.name, strerror(rc));
	}
	if (!opts.keep)
		menu_destroy(m);
	return rc;
}
} // namespace

COMMAND(COMMAND_ORDER_MENU) menu_command = {"menu", menu_exec};
COMMAND(COMMAND_ORDER_ITEM) item_command = {"item", item_exec};
COMMAND(COMMAND_ORDER_CHOOSE) choose_command = {"choose", choose_exec};

} // namespace tarn
