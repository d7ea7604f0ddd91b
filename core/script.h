#pragma once
// Script images: the "script" image type and the line reader that "goto" shares.
#include "support/types.h"

namespace tarn {

struct image;

// Called for every line with the offset where it began, its label (or null) and its
// command text.
using script_line_fn = int (*)(image* img, size_t offset, const char* label, const char* command);
// True when processing ends after a line with this status.
using script_terminate_fn = bool (*)(int rc);

int script_probe(image* img);
int script_exec(image* img);
int process_script(image* img, script_line_fn process_line, script_terminate_fn terminate);
int script_exec_line(image* img, size_t offset, const char* label, const char* command);
bool terminate_on_exit_or_failure(int rc);
bool terminate_on_success(int rc);
int goto_find_label(image* img, size_t offset, const char* label, const char* command);
// Moves the running script on to the line labelled `label`; the position stays where it
// was when there is no such label, and no script running is an error it prints.
int script_goto(const char* label);

} // namespace tarn
