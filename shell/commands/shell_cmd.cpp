// The commands of the language itself: help, shell, sleep, iseq, isset, exit and echo.
#include "core/console.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
constexpr unsigned EXEC = error_object(core_object::exec);
constexpr int ECANCELED_SLEEP = make_error(ECANCELED, EXEC);
constexpr int ERANGE_ISEQ = make_error(ERANGE, EXEC);
constexpr int ENOENT_ISSET = make_error(ENOENT, EXEC);
constexpr int ENOMEM_ECHO = make_error(ENOMEM, EXEC);
// The codes are pinned here so that a change to make_error or to the object numbers stops the
// build instead of altering what callers see.
static_assert(ECANCELED_SLEEP == -0x0b022095 && ERANGE_ISEQ == -0x46022085);
static_assert(ENOENT_ISSET == -0x2d02208e && ENOMEM_ECHO == -0x31022089);

// Names wrap once the line passes this column; each is padded to the next tab stop.
constexpr unsigned HELP_WRAP = 64;
constexpr unsigned HELP_TAB = 16;

// Takes no descriptor and never calls parse_options, so its arguments, even --help, are ignored.
int help_exec(int, char**) {
	printf("\nAvailable commands:\n\n");
	unsigned column = 0;
	for (const command& cmd : TARN_TABLE(commands)) {
		// printf returns the number of characters written, which keeps the column. With names of
		// at most 14 characters, four cells of 16 bring it to 64; the fifth, say "  shell", makes
		// it 71 and ends the line.
		column += printf("  %s", cmd.name);
		if (column > HELP_WRAP) {
			printf("\n");
			column = 0;
			continue;
		}
		for (; column % HELP_TAB; column++)
			printf(" ");
	}
	printf("\n\nType \"<command> --help\" for further information\n\n");
	return 0;
}

struct no_options {};

// An empty option table still leaves --help working, since reparse_options adds that option
// itself.
const command_descriptor shell_cmd = COMMAND_DESC_NOOPTS(no_options, 0, 0, nullptr);

int shell_exec(int argc, char** argv) {
	no_options opts;
	if (int rc = parse_options(argc, argv, &shell_cmd, &opts); rc != 0)
		return rc;
	return shell();
}

const command_descriptor sleep_cmd = COMMAND_DESC_NOOPTS(no_options, 1, 1, "<seconds>");

int sleep_exec(int argc, char** argv) {
	no_options opts;
	unsigned int seconds;
	if (int rc = parse_options(argc, argv, &sleep_cmd, &opts); rc != 0)
		return rc;
	// argv[optind] exists here because the descriptor demands exactly one argument and
	// parse_options has checked the count.
	if (int rc = parse_integer(argv[optind], &seconds); rc != 0)
		return rc;
	if (sleep_interruptible(seconds))
		return ECANCELED_SLEEP;
	return 0;
}

const command_descriptor iseq_cmd = COMMAND_DESC_NOOPTS(no_options, 2, 2, "<value1> <value2>");

int iseq_exec(int argc, char** argv) {
	no_options opts;
	if (int rc = parse_options(argc, argv, &iseq_cmd, &opts); rc != 0)
		return rc;
	// Compares text, not numbers, so 1 and 01 differ. The nonzero result lets && and || branch on
	// it.
	return strcmp(argv[optind], argv[optind + 1]) == 0 ? 0 : ERANGE_ISEQ;
}

const command_descriptor isset_cmd = COMMAND_DESC_NOOPTS(no_options, 1, 1, "<value>");

int isset_exec(int argc, char** argv) {
	no_options opts;
	if (int rc = parse_options(argc, argv, &isset_cmd, &opts); rc != 0)
		return rc;
	// The argument itself is required; an empty word is what counts as not set.
	return argv[optind][0] ? 0 : ENOENT_ISSET;
}

const command_descriptor exit_cmd = COMMAND_DESC_NOOPTS(no_options, 0, 1, "[<status>]");

int exit_exec(int argc, char** argv) {
	no_options opts;
	unsigned int status = 0;
	if (int rc = parse_options(argc, argv, &exit_cmd, &opts); rc != 0)
		return rc;
	if (optind < argc) {
		if (int rc = parse_integer(argv[optind], &status); rc != 0)
			return rc;
	}
	// Comes after parsing, so a bad status stops nothing. The level stays in shell_stop_state,
	// where system() checks it once this command has returned.
	shell_stop(SHELL_STOP_COMMAND_SEQUENCE);
	return static_cast<int>(status);
}

struct echo_options {
	int no_newline;
};
const option_descriptor echo_opts[] = {
	OPTION_DESC("n", 'n', no_argument, echo_options, no_newline, parse_flag),
};
const command_descriptor echo_cmd = COMMAND_DESC(echo_options, echo_opts, 0, MAX_ARGUMENTS, "[...]");

int echo_exec(int argc, char** argv) {
	echo_options opts;
	if (int rc = parse_options(argc, argv, &echo_cmd, &opts); rc != 0)
		return rc;
	// Joins with single spaces whatever spacing was typed; with no arguments the text is empty and
	// at most the newline is printed.
	char* text = concat_args(&argv[optind]);
	if (!text)
		return ENOMEM_ECHO;
	printf("%s%s", text, opts.no_newline ? "" : "\n");
	free(text);
	return 0;
}
} // namespace

COMMAND(COMMAND_ORDER_SHELL) shell_command = {"shell", shell_exec};
COMMAND(COMMAND_ORDER_HELP) help_command = {"help", help_exec};
COMMAND(COMMAND_ORDER_SLEEP) sleep_command = {"sleep", sleep_exec};
COMMAND(COMMAND_ORDER_ISEQ) iseq_command = {"iseq", iseq_exec};
COMMAND(COMMAND_ORDER_ISSET) isset_command = {"isset", isset_exec};
COMMAND(COMMAND_ORDER_EXIT) exit_command = {"exit", exit_exec};
COMMAND(COMMAND_ORDER_ECHO) echo_command = {"echo", echo_exec};

} // namespace tarn
