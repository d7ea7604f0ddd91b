#pragma once
// The command table, the command-line executor and the interactive shell.
#include "core/tables.h"
#include "shell/command_order.h"

namespace tarn {

struct command {
	const char* name;
	// 0, an error number, or a positive status (from "exit").
	int (*exec)(int argc, char** argv);
};
TARN_TABLE_DECLARE(command, commands);
#define COMMAND(order) TARN_TABLE_ENTRY(commands, order)

// Stop levels a command can leave for its callers.
constexpr int SHELL_STOP_COMMAND = 1;          // end the current command line
constexpr int SHELL_STOP_COMMAND_SEQUENCE = 2; // end the script or the shell
extern int shell_stop_state;
void shell_stop(int level);
// True when a stop of at least `level` is pending; consumes it unless it is greater.
bool shell_stopped(int level);

// Runs one command line; the status of the last command that ran.
int system(const char* line);
// Runs one command (argv ends with a null entry).
int execv(const char* name, char** argv);
// Counts the words of `text`; with `words`, also splits the text in place.
int split_command(char* text, char** words);
// The words from `args` on joined with single spaces: a heap string, or null.
char* concat_args(char** args);

// The interactive loop; the status of the last line run.
int shell();

} // namespace tarn
