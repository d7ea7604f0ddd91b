// "login": the login form from the command line.
#include "core/console.h"
#include "core/errno.h"
#include "libc/stdio.h"
#include "shell/command.h"
#include "shell/login_ui.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
// Takes no options or arguments, runs the form and passes its result on as the command's status,
// so a script can react when the credentials were not set; a failure is also printed.
struct no_options {};
const command_descriptor login_cmd = COMMAND_DESC_NOOPTS(no_options, 0, 0, nullptr);

int login_exec(int argc, char** argv) {
	no_options opts;
	if (int rc = parse_options(argc, argv, &login_cmd, &opts); rc != 0)
		return rc;
	int rc = login_ui();
	if (rc != 0)
		printf("Could not set credentials: %s\n", strerror(rc));
	return rc;
}
} // namespace

COMMAND(COMMAND_ORDER_LOGIN) login_command = {"login", login_exec};

} // namespace tarn
