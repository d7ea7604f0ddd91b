/*
 * Checks the shell's option parser, the getopt layer under it and the value parsers by comparing
 * return codes, parsed values and the exact console text. Most cases go through parse(), which
 * builds a new argv over strings held by the fixture, resets getopt and fills the options record
 * with junk, so that nothing carries over from an earlier case. Reading output() also empties it,
 * so text that a case prints has to be taken before the next comparison.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/unit/shell/shell_test.h"
#include "core/errno.h"
#include "shell/parseopt.h"

namespace tarn {
namespace {

struct test_options {
	char* name;
	int autofree;
	int keep;
	unsigned long timeout;
	char* level;
};
const option_descriptor test_opts[] = {
	OPTION_DESC("name", 'n', required_argument, test_options, name, parse_string),
	OPTION_DESC("autofree", 'a', no_argument, test_options, autofree, parse_flag),
	OPTION_DESC("keep", 'k', no_argument, test_options, keep, parse_flag),
	OPTION_DESC("timeout", 't', required_argument, test_options, timeout, parse_timeout),
	OPTION_DESC("level", 'l', optional_argument, test_options, level, parse_string),
};
// Accepts one or two positional words: in Failures, none or three give ERANGE_COUNT.
const command_descriptor test_cmd = COMMAND_DESC(test_options, test_opts, 1, 2, "<uri>");

class ParseOptions : public ConsoleTest {
protected:
	// Owns the characters that argv points into. Both are members because positional() reads them
	// after parse() has returned.
	std::vector<std::string> words;
	std::vector<char*> argv;
	test_options opts;
	int parse(std::vector<std::string> args) {
		words = std::move(args);
		// The command name goes in before any pointer is taken, since an insertion can move the
		// strings and leave argv dangling.
		words.insert(words.begin(), "cmd");
		argv.clear();
		for (auto& w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		reset_getopt();
		// The junk shows whether parse_options clears the record itself; a field no option sets
		// would otherwise look zero by luck.
		memset(&opts, 0xa5, sizeof(opts));
		return parse_options(static_cast<int>(words.size()), argv.data(), &test_cmd, &opts);
	}
	// Counts from optind, the first word that is not an option, so it is meaningful only after a
	// successful parse and for words that exist.
	std::string positional(int i) { return argv[optind + i]; }
};

constexpr int ECANCELED_HELP = -0x0b162195;
// The three EINVAL codes differ in a single digit (2282, 2382, 2182), so comparing whole values
// tells an unknown option from a bad argument or a bad number.
constexpr int EINVAL_UNKNOWN = -0x1c162282;
constexpr int EINVAL_ARGUMENT = -0x1c162382;
constexpr int ERANGE_COUNT = -0x46162085;
constexpr int EINVAL_INTEGER = -0x1c162182;
// Follows the order of test_opts, with the optional argument in inner brackets; a change to that
// table has to be made here too.
const std::string usage = "Usage:\n\n  cmd [-n|--name <name>] [-a|--autofree] [-k|--keep] "
			  "[-t|--timeout <timeout>] [-l|--level [<level>]] <uri>\n\n"
			  "See https://tarn.invalid/cmd/cmd for further information\n";

TEST_F(ParseOptions, TimeoutSpellings) {
	for (auto args : std::vector<std::vector<std::string>>{
		     {"-t5", "u"}, {"-t", "5", "u"}, {"--timeout=5", "u"}, {"--timeout", "5", "u"}}) {
		ASSERT_EQ(parse(args), 0) << args[0];
		EXPECT_EQ(opts.timeout, 5u);
		EXPECT_EQ(positional(0), "u");
		EXPECT_EQ(opts.name, nullptr) << "the record is zeroed first";
	}
	EXPECT_EQ(output(), "");
}

TEST_F(ParseOptions, Failures) {
	// Words are judged from left to right: "-h --bogus" gives help, while "--bogus -h" fails on
	// the unknown option. "--time=5" shows that a long name is not matched by its prefix, and "-t
	// -5" that a word with a leading dash is not taken as an argument.
	struct {
		std::vector<std::string> args;
		int rc;
		std::string message; // before the usage, when one is printed
		// False on success and when the value parser rejects the text, where the parser's own
		// message is all that appears.
		bool usage;
	} cases[] = {
		{{"--help"}, ECANCELED_HELP, "", true},
		{{"-h"}, ECANCELED_HELP, "", true},
		{{"-h", "--bogus"}, ECANCELED_HELP, "", true},
		{{"--bogus", "-h"}, EINVAL_UNKNOWN, "Unrecognised option \"--bogus\"\n", true},
		{{"--time=5", "u"}, EINVAL_UNKNOWN, "Unrecognised option \"--time=5\"\n", true},
		{{"-x", "u"}, EINVAL_UNKNOWN, "Unrecognised option \"-x\"\n", true},
		{{"-", "u"}, EINVAL_UNKNOWN, "Unrecognised option \"-\"\n", true},
		{{"-t", "-5", "u"}, EINVAL_ARGUMENT, "Option \"t\" requires an argument\n", true},
		{{"u", "--name"}, 0, "", false}, // scanning stops at the first positional word
		{{"--timeout"}, EINVAL_ARGUMENT, "Option \"timeout\" requires an argument\n", true},
		{{"--keep=1", "u"}, EINVAL_ARGUMENT, "Option \"keep\" takes no argument\n", true},
		{{"-t", "12abc", "u"}, EINVAL_INTEGER, "\"12abc\": invalid integer value\n", false},
		{{}, ERANGE_COUNT, "", true},
		{{"-a"}, ERANGE_COUNT, "", true},
		{{"a", "b", "c"}, ERANGE_COUNT, "", true},
	};
	for (auto& c : cases) {
		// An empty word list has no args[0] to name the case by.
		std::string label = c.args.empty() ? "(none)" : c.args[0];
		EXPECT_EQ(parse(c.args), c.rc) << label;
		EXPECT_EQ(output(), c.message + (c.usage ? usage : "")) << label;
	}
}

TEST_F(ParseOptions, ClustersAndArguments) {
	ASSERT_EQ(parse({"-ka", "u"}), 0);
	EXPECT_EQ(opts.keep, 1);
	EXPECT_EQ(opts.autofree, 1);

	ASSERT_EQ(parse({"-kaname", "u"}), 0) << "an argument option takes the rest of the cluster";
	EXPECT_EQ(std::string(opts.name), "ame");

	ASSERT_EQ(parse({"-l", "x", "u"}), 0) << "an optional argument takes the next word";
	EXPECT_EQ(std::string(opts.level), "x");
	EXPECT_EQ(positional(0), "u");
	// A following word with a leading dash is not taken as the optional argument, so level stays
	// null and "-k" is parsed as an option of its own.
	ASSERT_EQ(parse({"-l", "-k", "u"}), 0);
	EXPECT_EQ(opts.level, nullptr);
	EXPECT_EQ(opts.keep, 1);

	// "--" ends the options and is itself skipped, which makes "-x" the first positional word.
	ASSERT_EQ(parse({"--", "-x"}), 0);
	EXPECT_EQ(positional(0), "-x");
	// Scanning stops at "a", so "-n" is a plain word and its missing argument is no error.
	ASSERT_EQ(parse({"a", "-n"}), 0);
	EXPECT_EQ(positional(1), "-n");
	EXPECT_EQ(opts.name, nullptr);
}

TEST_F(ParseOptions, FailedClusterLeavesNothingForTheNextCommand) {
	// "-nx" stops at the "x", inside the cluster; the next command starts afresh.
	EXPECT_EQ(system("echo -nx hi"), EINVAL_UNKNOWN);
	output();
	// A position kept from inside "-nx" would make this parse start in the middle of a word.
	EXPECT_EQ(system("echo -n hi"), 0);
	EXPECT_EQ(output(), "hi");
}

TEST_F(ParseOptions, ReparseKeepsPresetValues) {
	char a0[] = "cmd", a1[] = "-k", a2[] = "u";
	char* av[] = {a0, a1, a2, nullptr};
	test_options preset = {};
	// No word in av sets the timeout, so 77 survives only because reparse_options, unlike
	// parse_options, does not zero the record.
	preset.timeout = 77;
	reset_getopt();
	ASSERT_EQ(reparse_options(3, av, &test_cmd, &preset), 0);
	EXPECT_EQ(preset.timeout, 77u);
	EXPECT_EQ(preset.keep, 1);
	EXPECT_EQ(optind, 2);
}

TEST_F(ParseOptions, GetoptLongIndexAndFlag) {
	int flag = 0, index = -1;
	// An entry with a flag pointer stores its value there, here 7, and getopt_long returns 0.
	// "--one" is the last word, so its required argument is missing and the result is ':'.
	const long_option longopts[] = {
		{"one", required_argument, nullptr, '1'}, {"two", no_argument, &flag, 7}, {nullptr, 0, nullptr, 0}};
	char a0[] = "x", a1[] = "--two", a2[] = "--one";
	char* av[] = {a0, a1, a2, nullptr};
	reset_getopt();
	EXPECT_EQ(getopt_long(3, av, "1:", longopts, &index), 0);
	EXPECT_EQ(flag, 7);
	EXPECT_EQ(index, 1);
	EXPECT_EQ(getopt_long(3, av, "1:", longopts, &index), ':');
	EXPECT_EQ(index, 0) << "the index is given for ':' results too";
	EXPECT_EQ(getopt_long(3, av, "1:", longopts, &index), -1);
	output();
}

TEST_F(ParseOptions, ValueParsers) {
	// The prefix picks the base: "0x10" is 16 and "010" is octal 8. "12abc" is rejected, yet the
	// 12 read before the letters is stored.
	struct {
		const char* text;
		int rc;
		unsigned value;
	} integers[] = {
		{"0x10", 0, 16}, {"010", 0, 8}, {"42", 0, 42}, {"", EINVAL_INTEGER, 0}, {"12abc", EINVAL_INTEGER, 12}};
	for (auto& c : integers) {
		// The parser takes a char*, so the literal is copied into writable storage.
		std::string text = c.text;
		unsigned value = 0;
		EXPECT_EQ(parse_integer(text.data(), &value), c.rc) << c.text;
		EXPECT_EQ(value, c.value) << c.text << ": stored even when rejected";
	}
	EXPECT_EQ(output(), "\"\": invalid integer value\n\"12abc\": invalid integer value\n");

	int key = 0;
	// A single character gives its own code, 0x61 for "a"; longer text is read as a number, so
	// "13" gives 13 and "zz" fails as an integer.
	char a[] = "a", thirteen[] = "13", bad[] = "zz";
	EXPECT_EQ(parse_key(a, &key), 0);
	EXPECT_EQ(key, 0x61);
	EXPECT_EQ(parse_key(thirteen, &key), 0);
	EXPECT_EQ(key, 13);
	EXPECT_EQ(parse_key(bad, &key), EINVAL_INTEGER);

	net_device* netdev;
	const net_device_configurator* configurator;
	char none[] = "nosuch";
	EXPECT_EQ(parse_netdev(none, &netdev), -0x2c162087);
	EXPECT_EQ(parse_netdev_configurator(none, &configurator), -0x3c162083);
	EXPECT_EQ(output(), "\"zz\": invalid integer value\n\"nosuch\": no such network device\n"
			    "\"nosuch\": no such configurator\n");

	settings* block;
	EXPECT_EQ(parse_settings(none, &block), -0x1c162082);
	named_setting named;
	// The scope before the slash does not exist, and the message quotes the whole text as an
	// invalid setting instead of naming the scope.
	char missing[] = "nosuch.scope/name:string";
	EXPECT_EQ(parse_existing_setting(missing, &named), -0x2c0c2087);
	// Without a scope the setting belongs to the root block, and ":string" is split off the name.
	char fine[] = "some_name:string";
	EXPECT_EQ(parse_existing_setting(fine, &named), 0);
	EXPECT_STREQ(named.setting.name, "some_name");
	EXPECT_EQ(named.settings, settings_root());
	EXPECT_EQ(output(), "\"nosuch\": no such scope\n"
			    "\"nosuch.scope/name:string\": invalid setting\n");
}

} // namespace
} // namespace tarn
