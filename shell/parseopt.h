#pragma once
// Command option parsing: each command describes its options and argument counts in
// one static command_descriptor; parse_options fills a zeroed options record.
#include "core/settings.h"
#include "support/types.h"

namespace tarn {

struct net_device;
struct net_device_configurator;

// A setting named by the user, with the block it lives in.
struct named_setting {
	tarn::settings* settings;
	tarn::setting setting;
};

// How an option takes its argument (also the number of colons in an option string).
enum : uint8_t {
	no_argument = 0,
	required_argument = 1,
	optional_argument = 2,
};

struct option_descriptor {
	const char* longname;
	char shortname;
	uint8_t has_arg;
	uint16_t offset;                       // of the parsed value in the options record
	int (*parse)(char* text, void* field); // 0 or an error (having printed its message)
};

struct command_descriptor {
	const option_descriptor* options;
	uint8_t num_options;
	uint8_t len;      // size of the options record
	uint8_t min_args; // after the options
	uint8_t max_args; // MAX_ARGUMENTS: no limit
	const char* usage;
};
constexpr uint8_t MAX_ARGUMENTS = 0xff;

// A parser whose field is exactly of the type its handler takes.
template <typename Field, int (*Parse)(char*, Field*)> int option_parser_thunk(char* text, void* field) {
	return Parse(text, static_cast<Field*>(field));
}

// One option whose value goes to `field` of the record type `opts`, parsed by `parser`
// (one of the value parsers below, or the command's own).
#define OPTION_DESC(longname, shortname, has_arg, opts, field, parser)                                                 \
	::tarn::option_descriptor {                                                                                    \
		longname, shortname, has_arg, static_cast<uint16_t>(offsetof(opts, field)),                            \
			&::tarn::option_parser_thunk<decltype(opts::field), &parser>                                   \
	}

template <size_t N> constexpr uint8_t option_count(const option_descriptor (&)[N]) { return N; }
// A command's descriptor: COMMAND_DESC(record type, options array, min, max, usage).
#define COMMAND_DESC(opts, options, min_args, max_args, usage)                                                         \
	::tarn::command_descriptor {                                                                                   \
		options, ::tarn::option_count(options), static_cast<uint8_t>(sizeof(opts)), min_args, max_args, usage  \
	}
// For a command without options.
#define COMMAND_DESC_NOOPTS(opts, min_args, max_args, usage)                                                           \
	::tarn::command_descriptor { nullptr, 0, static_cast<uint8_t>(sizeof(opts)), min_args, max_args, usage }

// The table getopt_long scans, ended by an entry whose name is null.
struct long_option {
	const char* name;
	int has_arg;
	int* flag;
	int val;
};

// Scanner state; the executor resets it before every command.
extern int optind;
extern char* optarg;
extern int optopt;
extern int nextchar; // position inside a cluster of short options, 0 for none
void reset_getopt();

int getopt_long(int argc, char** argv, const char* optstring, const long_option* longopts, int* longindex);

int parse_options(int argc, char** argv, const command_descriptor* cmd, void* opts);
// As parse_options, over an options record the caller has preset.
int reparse_options(int argc, char** argv, const command_descriptor* cmd, void* opts);
void print_usage(const command_descriptor* cmd, char** argv);

// Value parsers, used as option parsers and on positional arguments; each prints its
// own message on failure.
int parse_string(char* text, char** value);
int parse_integer(char* text, unsigned int* value);
int parse_timeout(char* text, unsigned long* value);
int parse_netdev(char* text, net_device** netdev);
int parse_netdev_configurator(char* text, const net_device_configurator** configurator);
int parse_flag(char* text, int* flag);
int parse_key(char* text, int* key);
int parse_settings(char* text, settings** block);
// A setting whose blocks must exist.
int parse_existing_setting(char* text, named_setting* named);
// A setting whose missing blocks are created.
int parse_autovivified_setting(char* text, named_setting* named);

} // namespace tarn
