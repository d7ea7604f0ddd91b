// Command lines and script images: the word splitter, separators, comments, expansion,
// option parsing of the language's own commands, the script line reader with its
// continuations and labels, and "goto". The first byte chooses: 0 runs the rest as one
// command line, anything else takes the whole input as a script image.
//
// Only commands that neither wait nor loop by themselves run; a script is cut off after
// a bounded number of lines, since "goto" may loop for ever by design.
#include <stdlib.h>
#include <string.h>
#include "core/image.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/script.h"
#include "core/settings.h"
#include "core/timer.h"
#include "shell/command.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {
constexpr size_t MAX_INPUT = 4096;
constexpr unsigned MAX_LINES = 256;
const char* const allowed[] = {"echo", "iseq", "isset", "exit", "help", "cpuid", "goto"};

bool is_allowed(const char* word) {
	for (const char* name : allowed)
		if (strcmp(word, name) == 0)
			return true;
	return false;
}

bool names_other_command(const char* word) {
	for (const command& cmd : TARN_TABLE(commands))
		if (strcmp(word, cmd.name) == 0 && !is_allowed(cmd.name))
			return true;
	return false;
}

// A word is judged as written and as it runs: "pro${x}mpt" expands to "prompt".
bool word_is_safe(const char* word) {
	if (names_other_command(word))
		return false;
	char* expanded = settings_expand(word);
	bool safe = expanded && !names_other_command(expanded);
	tarn::free(expanded);
	return safe;
}

// A line may run when none of its words names a command outside the list.
bool line_is_safe(const char* line) {
	char* copy = ::strdup(line);
	if (!copy)
		return false;
	int count = split_command(copy, nullptr);
	char** words = static_cast<char**>(calloc(count + 1, sizeof(char*)));
	bool safe = words != nullptr;
	if (safe) {
		split_command(copy, words);
		for (int i = 0; i < count && safe; i++)
			safe = word_is_safe(words[i]);
	}
	::free(words);
	::free(copy);
	return safe;
}

unsigned lines_run;

int fuzz_line(image*, size_t, const char*, const char* command) {
	lines_run++;
	return line_is_safe(command) ? tarn::system(command) : 0;
}

bool fuzz_terminate(int rc) { return terminate_on_exit_or_failure(rc) || lines_run >= MAX_LINES; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static bool ready;
	if (!ready) {
		heap_init();
		timer_select();
		fuzz_clock_leaps();
		ready = true;
	}
	if (size == 0 || size > MAX_INPUT)
		return 0;
	shell_stop_state = 0;
	if (data[0] == 0) {
		char* line = static_cast<char*>(::malloc(size));
		memcpy(line, data + 1, size - 1);
		line[size - 1] = '\0';
		if (line_is_safe(line))
			tarn::system(line);
		::free(line);
		return 0;
	}
	// The image lives on the stack and is never registered: only its contents matter.
	image img = {};
	img.data = const_cast<uint8_t*>(data);
	img.len = size;
	script_probe(&img);
	lines_run = 0;
	current_image = &img;
	process_script(&img, fuzz_line, fuzz_terminate);
	current_image = nullptr;
	shell_stop_state = 0;
	return 0;
}
