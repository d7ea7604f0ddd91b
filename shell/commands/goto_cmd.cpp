// "goto": jumps to a label of the running script.
#include "core/script.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
struct goto_options {};
const command_descriptor goto_cmd = COMMAND_DESC_NOOPTS(goto_options, 1, 1, "<label>");

int goto_exec(int argc, char** argv) {
	goto_options opts;
	if (int rc = parse_options(argc, argv, &goto_cmd, &opts); rc != 0)
		return rc;
	if (int rc = script_goto(argv[optind]); rc != 0)
		return rc;
	// The rest of this line is skipped; the script goes on at the label line.
	shell_stop(SHELL_STOP_COMMAND);
	return 0;
}
} // namespace

COMMAND(COMMAND_ORDER_GOTO) goto_command = {"goto", goto_exec};

} // namespace tarn
