#pragma once
// The front end of the interface commands (and "autoboot"): options, then one per-device
// routine applied to the named devices or to every device.
#include "shell/parseopt.h"

namespace tarn {

struct net_device;

struct ifcommon_command_descriptor {
	command_descriptor cmd;
	int (*payload)(net_device* netdev, void* opts);
	int stop_on_first_success;
};

int ifcommon_exec(int argc, char** argv, const ifcommon_command_descriptor* desc);

} // namespace tarn
