// "reboot": restarts the machine through the platform.
#include "core/errno.h"
#include "core/platform.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
// The firmware came back from a reset it should not return from.
constexpr int EIO_REBOOT = make_error(EIO, error_object(platform_object::reboot));

struct reboot_options {
	int warm;
};
const option_descriptor reboot_opts[] = {
	OPTION_DESC("warm", 'w', no_argument, reboot_options, warm, parse_flag),
};
const command_descriptor reboot_cmd = COMMAND_DESC(reboot_options, reboot_opts, 0, 0, nullptr);

int reboot_exec(int argc, char** argv) {
	reboot_options opts;
	if (int rc = parse_options(argc, argv, &reboot_cmd, &opts); rc != 0)
		return rc;
	efi_reboot(opts.warm);
	// Still here: report it, so that "reboot || ..." can fall back.
	return EIO_REBOOT;
}

} // namespace

COMMAND(COMMAND_ORDER_REBOOT) reboot_command = {"reboot", reboot_exec};

} // namespace tarn
