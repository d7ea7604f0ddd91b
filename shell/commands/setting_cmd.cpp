// Setting commands: show, set, clear, read, inc and config.
#include "core/console.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/command.h"
#include "shell/parseopt.h"
#include "shell/readline.h"
#include "shell/settings_ui.h"

namespace tarn {

namespace {
// Reads and changes settings from the command line. "set", "clear" and "read" share set_core_exec,
// which resolves the name, asks a producer function for the new value, stores it and frees it;
// they differ only in that producer and in their argument limits. "show" and "inc" fetch first,
// and use the setting that the fetch reports to learn the real type. Parsing may cut the argument
// text in place, so whatever depends on the full text has to be taken beforehand.
constexpr unsigned SETTING_COMMANDS = error_object(platform_object::setting_commands);
constexpr int ENOMEM_SETCMD = make_error(ENOMEM, SETTING_COMMANDS);
static_assert(ENOMEM_SETCMD == -0x3123e089);

// Full names are shown cut to this many characters.
constexpr size_t SETTING_NAME_MAX = 32;

struct no_options {};

const command_descriptor show_cmd = COMMAND_DESC_NOOPTS(no_options, 1, 1, "<setting>");

int show_exec(int argc, char** argv) {
	no_options opts;
	if (int rc = parse_options(argc, argv, &show_cmd, &opts); rc != 0)
		return rc;
	char* text = argv[optind];
	// Asking for a type explicitly is how a credential is shown in the clear.
	const char* slash = strchr(text, '/');
	// Only a colon after the slash counts as a type: "net0/password:string" is typed,
	// "net0/password" is not. It has to be worked out here, before the parser cuts the text.
	bool typed = strchr(slash ? slash : text, ':') != nullptr;
	// The parser cuts the text at '/' and ':'; a failure names it as typed.
	char* as_typed = strdup(text);
	if (!as_typed)
		return ENOMEM_SETCMD;
	named_setting named;
	settings* origin;
	setting fetched;
	char* value;
	int rc = parse_existing_setting(text, &named);
	if (rc == 0) {
		// The fetch returns a negative number on failure, so a result above 0 is still a success.
		rc = settings_fetch_formatted_copy(named.settings, &named.setting, &origin, &fetched, &value);
		if (rc < 0)
			printf("Could not find \"%s\": %s\n", as_typed, strerror(rc));
	}
	free(as_typed);
	if (rc < 0)
		return rc;
	// Secrecy is judged on the setting actually found. Each character is overwritten by a star, so
	// the length of the value still shows.
	if (!typed && setting_is_secret(&fetched))
		memset(value, '*', strlen(value));
	char name[SETTING_NAME_MAX];
	setting_format_name(origin, &fetched, name, sizeof(name));
	printf("%s = %s\n", name, value);
	free(value);
	return 0;
}

// Produces the value to store: a heap text, or null for none.
using value_producer = int (*)(named_setting* named, char** args, char** value);

int set_value(named_setting*, char** args, char** value) {
	*value = concat_args(args);
	return *value ? 0 : ENOMEM_SETCMD;
}

// The null value stands for "no value", and the free in set_core_exec accepts it.
int clear_value(named_setting*, char**, char** value) {
	*value = nullptr;
	return 0;
}

int read_value(named_setting* named, char**, char** value) {
	// The fetch result is ignored on purpose of this null: if nothing was fetched, editing starts
	// from an empty line.
	char* current = nullptr;
	settings_fetch_formatted_copy(named->settings, &named->setting, nullptr, nullptr, &current);
	// A failure here makes set_core_exec return before the store, leaving the setting as it was.
	int rc = readline_with_history(nullptr, current ? current : "", nullptr, value);
	free(current);
	return rc;
}

int set_core_exec(int argc, char** argv, const command_descriptor* cmd, value_producer produce) {
	no_options opts;
	if (int rc = parse_options(argc, argv, cmd, &opts); rc != 0)
		return rc;
	named_setting named;
	if (int rc = parse_autovivified_setting(argv[optind], &named); rc != 0)
		return rc;
	char* value;
	if (int rc = produce(&named, &argv[optind + 1], &value); rc != 0)
		return rc;
	// Done after the producer ran, so "read" fetches with the type as typed, and an untyped
	// setting is stored as a string.
	if (!named.setting.type)
		named.setting.type = &setting_type_string;
	int rc = settings_store_formatted(named.settings, &named.setting, value);
	if (rc != 0)
		printf("Could not store \"%s\": %s\n", named.setting.name, strerror(rc));
	free(value);
	return rc;
}

const command_descriptor set_cmd = COMMAND_DESC_NOOPTS(no_options, 1, MAX_ARGUMENTS, "<setting> <value>");
const command_descriptor clear_cmd = COMMAND_DESC_NOOPTS(no_options, 1, 1, "<setting>");
const command_descriptor read_cmd = COMMAND_DESC_NOOPTS(no_options, 1, 1, "<setting>");

int set_exec(int argc, char** argv) { return set_core_exec(argc, argv, &set_cmd, set_value); }
int clear_exec(int argc, char** argv) { return set_core_exec(argc, argv, &clear_cmd, clear_value); }
int read_exec(int argc, char** argv) { return set_core_exec(argc, argv, &read_cmd, read_value); }

const command_descriptor inc_cmd = COMMAND_DESC_NOOPTS(no_options, 1, 2, "<setting> [<increment>]");

int inc_exec(int argc, char** argv) {
	no_options opts;
	if (int rc = parse_options(argc, argv, &inc_cmd, &opts); rc != 0)
		return rc;
	// Used when no increment is given: a setting holding 7 becomes 8.
	unsigned int increment = 1;
	if (optind + 1 < argc) {
		if (int rc = parse_integer(argv[optind + 1], &increment); rc != 0)
			return rc;
	}
	named_setting named;
	if (int rc = parse_existing_setting(argv[optind], &named); rc != 0)
		return rc;
	int64_t value = 0;
	setting fetched;
	// A value that cannot be fetched counts as 0, so "inc x 5" then stores 5, as an int32 unless a
	// type was given.
	if (settings_fetch_number(named.settings, &named.setting, nullptr, &fetched, &value) < 0) {
		value = 0;
		if (!named.setting.type)
			named.setting.type = &setting_type_int32;
	} else if (!named.setting.type) {
		// Keeps the type the value already has; a type given on the command line wins over it.
		named.setting.type = fetched.type;
	}
	int rc = settings_store_number(named.settings, &named.setting, value + increment);
	if (rc != 0)
		printf("Could not store \"%s\": %s\n", named.setting.name, strerror(rc));
	return rc;
}

const command_descriptor config_cmd = COMMAND_DESC_NOOPTS(no_options, 0, 1, "[<scope>]");

int config_exec(int argc, char** argv) {
	no_options opts;
	if (int rc = parse_options(argc, argv, &config_cmd, &opts); rc != 0)
		return rc;
	// A writable array, because parse_settings is also given argv text as char*, and a string
	// literal does not convert to that.
	char root_name[] = "";
	settings* block;
	if (int rc = parse_settings(optind < argc ? argv[optind] : root_name, &block); rc != 0)
		return rc;
	return settings_ui(block);
}
} // namespace

COMMAND(COMMAND_ORDER_CONFIG) config_command = {"config", config_exec};
COMMAND(COMMAND_ORDER_SHOW) show_command = {"show", show_exec};
COMMAND(COMMAND_ORDER_SET) set_command = {"set", set_exec};
COMMAND(COMMAND_ORDER_CLEAR) clear_command = {"clear", clear_exec};
COMMAND(COMMAND_ORDER_READ) read_command = {"read", read_exec};
COMMAND(COMMAND_ORDER_INC) inc_command = {"inc", inc_exec};

} // namespace tarn
