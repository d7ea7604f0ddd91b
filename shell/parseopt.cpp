/*
 * Turns a command's words into a filled option structure. From the descriptor's table it builds
 * the inputs of a getopt-style scanner, then hands each option's text to the parser named in the
 * table, which writes at the option's offset. The scan position is global and must be reset before
 * each command; afterwards optind marks the first plain argument. Value parsers that reject a text
 * print their own message and return an error code, and commands also call them directly on plain
 * arguments.
 */
#include "shell/parseopt.h"
#include "core/console.h"
#include "core/errno.h"
#include "libc/stdio.h"
#include "libc/stdlib.h"
#include "libc/string.h"
#include "net/netdevice.h"

namespace tarn {

namespace {
constexpr unsigned PARSEOPT = error_object(core_object::parseopt);
constexpr int EINVAL_INTEGER = make_error(EINVAL, PARSEOPT, 1);
constexpr int EINVAL_UNKNOWN = make_error(EINVAL, PARSEOPT, 2);
constexpr int EINVAL_ARGUMENT = make_error(EINVAL, PARSEOPT, 3);
constexpr int ECANCELED_HELP = make_error(ECANCELED, PARSEOPT, 1);
constexpr int ERANGE_COUNT = make_error(ERANGE, PARSEOPT);
constexpr int ENODEV_NETDEV = make_error(ENODEV, PARSEOPT);
constexpr int ENOTSUP_CONFIGURATOR = make_error(ENOTSUP, PARSEOPT);
constexpr int EINVAL_SCOPE = make_error(EINVAL, PARSEOPT);
constexpr int EINVAL_TOO_MANY = make_error(EINVAL, PARSEOPT, 4);
static_assert(EINVAL_INTEGER == -0x1c162182 && EINVAL_UNKNOWN == -0x1c162282);
static_assert(EINVAL_ARGUMENT == -0x1c162382 && ECANCELED_HELP == -0x0b162195);
static_assert(ERANGE_COUNT == -0x46162085 && ENODEV_NETDEV == -0x2c162087);
static_assert(ENOTSUP_CONFIGURATOR == -0x3c162083 && EINVAL_SCOPE == -0x1c162082);

// Commands have a handful of options; the tables are built on the stack.
constexpr unsigned MAX_OPTIONS = 32;

int parse_setting(char* text, named_setting* named, settings* (*lookup)(settings* parent, const char* name)) {
	// Name parsing cuts the text at '/' and ':'; the message shows it whole.
	char* slash = strchr(text, '/');
	// Both places are noted before the call, which may overwrite them; afterwards they could not
	// be found.
	char* colon = strchr(slash ? slash : text, ':');
	int rc = setting_parse_name(text, lookup, &named->settings, &named->setting);
	if (rc != 0) {
		if (slash)
			*slash = '/';
		if (colon)
			*colon = ':';
		printf("\"%s\": invalid setting\n", text);
	}
	return rc;
}

// A word with a leading dash is never taken as a value, so a negative number must be attached, as
// in --name=-1.
bool takes_word(int argc, char** argv) { return optind < argc && argv[optind][0] != '-'; }

int getopt_long_option(int argc, char** argv, const long_option* longopts, int* longindex) {
	char* name = argv[optind] + 2;
	char* value = strchr(name, '=');
	// The name ends at the equals sign: in "--timeout=5" it has 7 characters. Comparing the
	// lengths too rules out prefixes, so abbreviations do not match.
	size_t name_len = value ? static_cast<size_t>(value - name) : strlen(name);
	const long_option* opt = longopts;
	for (; opt->name; opt++) {
		if (strlen(opt->name) == name_len && strncmp(opt->name, name, name_len) == 0)
			break;
	}
	if (!opt->name) {
		optopt = '?';
		printf("Unrecognised option \"--%s\"\n", name);
		return '?';
	}
	if (longindex)
		*longindex = static_cast<int>(opt - longopts);
	optind++;
	char* arg = value ? value + 1 : nullptr;
	// An optional argument also takes the next word, not just one attached with an equals sign.
	if (opt->has_arg != no_argument && !arg && takes_word(argc, argv))
		arg = argv[optind++];
	if (opt->has_arg == required_argument && !arg) {
		printf("Option \"%s\" requires an argument\n", opt->name);
		return ':';
	}
	if (opt->has_arg == no_argument && arg) {
		printf("Option \"%s\" takes no argument\n", opt->name);
		return ':';
	}
	optarg = arg;
	if (opt->flag) {
		*opt->flag = opt->val;
		return 0;
	}
	return opt->val;
}

int getopt_short_option(int argc, char** argv, const char* optstring) {
	char* word = argv[optind];
	// Zero means a new word, whose first option follows the dash. For "-ab" one call returns a,
	// and the next returns b and advances optind.
	if (!nextchar)
		nextchar = 1;
	char c = word[nextchar];
	// strchr would find the terminator and the colons that mark arguments, so neither may count as
	// an option.
	const char* found = (c && c != ':') ? strchr(optstring, c) : nullptr;
	if (!found) {
		optopt = static_cast<unsigned char>(c);
		// A lone "-" has no character to name.
		if (c)
			printf("Unrecognised option \"-%c\"\n", c);
		else
			printf("Unrecognised option \"-\"\n");
		return '?';
	}
	nextchar++;
	char* rest = word + nextchar;
	if (!*rest) {
		optind++;
		nextchar = 0;
	}
	char* arg = nullptr;
	// With "t:" both "-t5" and "-t 5" yield 5; two colons make the argument optional.
	if (found[1] == ':') {
		if (*rest) {
			arg = rest;
			optind++;
			nextchar = 0;
		} else if (takes_word(argc, argv)) {
			arg = argv[optind++];
		}
		if (!arg && found[2] != ':') {
			printf("Option \"%c\" requires an argument\n", c);
			return ':';
		}
	}
	optarg = arg;
	return c;
}
} // namespace

int optind = 1;
char* optarg;
int optopt;
int nextchar;

void reset_getopt() {
	optind = 1;
	nextchar = 0;
}

int getopt_long(int argc, char** argv, const char* optstring, const long_option* longopts, int* longindex) {
	// Scanning ends at the first word without a dash, so options must come before plain arguments;
	// "--" is consumed and ends it too.
	if (optind >= argc || argv[optind][0] != '-')
		return -1;
	char* word = argv[optind];
	if (strcmp(word, "--") == 0) {
		optind++;
		return -1;
	}
	if (!nextchar && word[1] == '-')
		return getopt_long_option(argc, argv, longopts, longindex);
	return getopt_short_option(argc, argv, optstring);
}

void print_usage(const command_descriptor* cmd, char** argv) {
	printf("Usage:\n\n  %s", argv[0]);
	for (unsigned i = 0; i < cmd->num_options; i++) {
		const option_descriptor* opt = &cmd->options[i];
		printf(" [-%c|--%s", opt->shortname, opt->longname);
		if (opt->has_arg != no_argument) {
			bool optional = (opt->has_arg == optional_argument);
			printf(" %s<%s>%s", optional ? "[" : "", opt->longname, optional ? "]" : "");
		}
		printf("]");
	}
	if (cmd->usage)
		printf(" %s", cmd->usage);
	printf("\n\nSee https://tarn.invalid/cmd/%s for further information\n", argv[0]);
}

// Leaves `opts` as it is, so values already there survive unless an option overwrites them.
int reparse_options(int argc, char** argv, const command_descriptor* cmd, void* opts) {
	if (cmd->num_options > MAX_OPTIONS)
		return EINVAL_TOO_MANY;
	long_option longopts[MAX_OPTIONS + 2];
	// Holds at most a letter and two colons for each option, then the h and the terminator.
	char optstring[3 * MAX_OPTIONS + 2];
	char* p = optstring;
	for (unsigned i = 0; i < cmd->num_options; i++) {
		const option_descriptor* opt = &cmd->options[i];
		// The short letter is the value of the long form as well, so both forms reach the same
		// branch below.
		longopts[i] = {opt->longname, opt->has_arg, nullptr, opt->shortname};
		*p++ = opt->shortname;
		for (unsigned colons = 0; colons < opt->has_arg && colons < 2; colons++)
			*p++ = ':';
	}
	longopts[cmd->num_options] = {"help", no_argument, nullptr, 'h'};
	longopts[cmd->num_options + 1] = {nullptr, 0, nullptr, 0};
	*p++ = 'h';
	*p = '\0';

	for (int c; (c = getopt_long(argc, argv, optstring, longopts, nullptr)) >= 0;) {
		if (c == 'h') {
			print_usage(cmd, argv);
			return ECANCELED_HELP;
		}
		if (c == '?') {
			print_usage(cmd, argv);
			return EINVAL_UNKNOWN;
		}
		if (c == ':') {
			print_usage(cmd, argv);
			return EINVAL_ARGUMENT;
		}
		for (unsigned i = 0; i < cmd->num_options; i++) {
			const option_descriptor* opt = &cmd->options[i];
			if (opt->shortname != c)
				continue;
			// A failed value ends the parse without the usage text. The parser gets just the
			// field's address, so it must match the field's type.
			if (int rc = opt->parse(optarg, static_cast<char*>(opts) + opt->offset); rc != 0)
				return rc;
			break;
		}
	}
	int remaining = argc - optind;
	if (remaining < cmd->min_args || remaining > cmd->max_args) {
		print_usage(cmd, argv);
		return ERANGE_COUNT;
	}
	return 0;
}

int parse_options(int argc, char** argv, const command_descriptor* cmd, void* opts) {
	// An option not given therefore reads as zero or null. `opts` must be at least cmd->len bytes.
	memset(opts, 0, cmd->len);
	return reparse_options(argc, argv, cmd, opts);
}

// Stores the pointer, not a copy, so the value lasts no longer than argv.
int parse_string(char* text, char** value) {
	*value = text;
	return 0;
}

int parse_integer(char* text, unsigned int* value) {
	char* end = text;
	// Base 0 reads 0x10 as 16 and 010 as 8. The value is written before the check, so "12x" stores
	// 12 and still fails.
	if (text)
		*value = static_cast<unsigned int>(strtoul(text, &end, 0));
	if (!text || !*text || *end) {
		printf("\"%s\": invalid integer value\n", text ? text : "");
		return EINVAL_INTEGER;
	}
	return 0;
}

int parse_timeout(char* text, unsigned long* value) {
	unsigned int ticks = 0;
	int rc = parse_integer(text, &ticks);
	*value = ticks;
	return rc;
}

int parse_netdev(char* text, net_device** netdev) {
	*netdev = find_netdev(text);
	if (!*netdev) {
		printf("\"%s\": no such network device\n", text);
		return ENODEV_NETDEV;
	}
	return 0;
}

int parse_netdev_configurator(char* text, const net_device_configurator** configurator) {
	*configurator = find_netdev_configurator(text);
	if (!*configurator) {
		printf("\"%s\": no such configurator\n", text);
		return ENOTSUP_CONFIGURATOR;
	}
	return 0;
}

int parse_flag(char*, int* flag) {
	*flag = 1;
	return 0;
}

int parse_key(char* text, int* key) {
	// One character is the key itself, so "5" is the digit key while "13" is the number 13. The
	// cast makes bytes from 0x80 up negative.
	if (text && text[0] && !text[1]) {
		*key = static_cast<signed char>(text[0]);
		return 0;
	}
	unsigned int value = 0;
	int rc = parse_integer(text, &value);
	*key = static_cast<int>(value);
	return rc;
}

int parse_settings(char* text, settings** block) {
	*block = settings_find(text);
	if (!*block) {
		printf("\"%s\": no such scope\n", text);
		return EINVAL_SCOPE;
	}
	return 0;
}

int parse_existing_setting(char* text, named_setting* named) { return parse_setting(text, named, settings_find_child); }

int parse_autovivified_setting(char* text, named_setting* named) {
	return parse_setting(text, named, settings_autovivify_child);
}

} // namespace tarn
