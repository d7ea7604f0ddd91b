// "sync": waits for background operations to finish.
#include "core/console.h"
#include "core/errno.h"
#include "core/pending.h"
#include "libc/stdio.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
struct sync_options {
	unsigned long timeout;
};
const option_descriptor sync_opts[] = {
	OPTION_DESC("timeout", 't', required_argument, sync_options, timeout, parse_timeout),
};
const command_descriptor sync_cmd = COMMAND_DESC(sync_options, sync_opts, 0, 0, nullptr);

int sync_exec(int argc, char** argv) {
	sync_options opts;
	if (int rc = parse_options(argc, argv, &sync_cmd, &opts); rc != 0)
		return rc;
	// The time-out is in ticks, as parse_timeout converts nothing, and is 0 when the option is
	// absent because parse_options clears the structure first. The result is passed on after the
	// message, so a line can branch on it with && or ||.
	int rc = sync_wait(opts.timeout);
	if (rc != 0)
		printf("Operations did not complete: %s\n", strerror(rc));
	return rc;
}

} // namespace

COMMAND(COMMAND_ORDER_SYNC) sync_command = {"sync", sync_exec};

} // namespace tarn
