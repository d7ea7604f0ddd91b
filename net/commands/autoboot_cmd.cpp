// "autoboot": the boot from what DHCP names, on the named devices or on each in turn.
#include "net/autoboot.h"
#include "net/commands/ifmgmt_cmd.h"
#include "shell/command.h"

namespace tarn {

namespace {
int autoboot_payload(net_device* netdev, void*) { return netboot(netdev); }

struct no_options {};
const ifcommon_command_descriptor autoboot_cmd = {
	.cmd = COMMAND_DESC_NOOPTS(no_options, 0, MAX_ARGUMENTS, "[<interface>...]"),
	.payload = autoboot_payload,
	.stop_on_first_success = 0,
};

int autoboot_exec(int argc, char** argv) { return ifcommon_exec(argc, argv, &autoboot_cmd); }
} // namespace

COMMAND(COMMAND_ORDER_AUTOBOOT) autoboot_command = {.name = "autoboot", .exec = autoboot_exec};

} // namespace tarn
