#pragma once
// The command table and the executor's helpers; running a line, the interactive shell
// and the stop levels are in core/platform.h, where scripts and the boot flow reach them.
#include "core/platform.h"
#include "core/tables.h"

namespace tarn {

struct command {
	const char* name;
	// 0, an error number, or a positive status (from "exit").
	int (*exec)(int argc, char** argv);
};
TARN_TABLE_DECLARE(command, commands);
// Orders decide what "help" lists and which entry a name finds first:
// "01" config, "02" cpuid, "03" dhcp, "04" pxebs, "05" ifopen, "06" ifclose, "07" ifstat,
// "08" ifconf, "09" imgfetch, "10" module, "11" initrd, "12" kernel, "13" chain,
// "14" imgselect, "15" imgload, "16" imgargs, "17" imgexec, "18" boot, "19" imgstat,
// "20" imgfree, "21" login, "22" menu, "23" item, "24" choose, "25" show, "26" set,
// "27" clear, "28" read, "29" inc, "30" reboot, "31" route, "32" sanhook, "33" sanboot,
// "34" sanunhook, "35" prompt, "36" goto, "37" shell, "38" help, "39" sync,
// "40" autoboot, "41" sleep, "42" iseq, "43" isset, "44" exit, "45" echo, "46" ibstat,
// "47" iwstat, "48" iwlist.
#define COMMAND(order) TARN_TABLE_ENTRY(commands, order)

// The pending stop level (shell_stop in core/platform.h sets it).
extern int shell_stop_state;

// Runs one command (argv ends with a null entry).
int execv(const char* name, char** argv);
// Counts the words of `text`; with `words`, also splits the text in place.
int split_command(char* text, char** words);
// The words from `args` on joined with single spaces: a heap string, or null.
char* concat_args(char** args);

} // namespace tarn
