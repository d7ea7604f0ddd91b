// The command-line executor: words, separators, comments, expansion and the stop levels.
#include "core/console.h"
#include "shell/command.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/ctype.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/parseopt.h"

namespace tarn {

TARN_TABLE_DEFINE(commands);

int shell_stop_state;

namespace {
constexpr unsigned EXEC = error_object(core_object::exec);
constexpr int ENOMEM_EXEC = make_error(ENOMEM, EXEC);
constexpr int EINVAL_EXEC = make_error(EINVAL, EXEC);
constexpr int ENOEXEC_EXEC = make_error(ENOEXEC, EXEC);
static_assert(ENOMEM_EXEC == -0x31022089 && EINVAL_EXEC == -0x1c022082);
static_assert(ENOEXEC_EXEC == -0x2e022081);

// How the command after a separator is decided.
enum class separator { end, comment, always, if_success, if_failure };

// Looks at a whole word: "a;b" is no separator, while any word that starts with # opens a comment.
// The `end` value also stands for an ordinary word.
separator separator_of(const char* word) {
	if (word[0] == '#')
		return separator::comment;
	if (strcmp(word, ";") == 0)
		return separator::always;
	if (strcmp(word, "&&") == 0)
		return separator::if_success;
	if (strcmp(word, "||") == 0)
		return separator::if_failure;
	return separator::end;
}

void free_words(char** words, int count) {
	for (int i = 0; i < count; i++)
		free(words[i]);
	free(words);
}

// Expands each word on its own (a reference never splits or joins words) and runs them.
// False when the words could not be expanded: the line ends there.
bool expand_and_run(char** words, int count, int* rc) {
	// The extra slot, zeroed by zalloc, ends argv. With no words argv[0] is null too, and execv
	// returns 0 for that, so an empty line succeeds.
	char** argv = static_cast<char**>(zalloc((count + 1) * sizeof(char*)));
	if (!argv)
		return false;
	for (int i = 0; i < count; i++) {
		argv[i] = settings_expand(words[i]);
		if (!argv[i]) {
			free_words(argv, i);
			return false;
		}
	}
	*rc = execv(argv[0], argv);
	// The expanded words live just as long as the command; options that point into them, such as
	// those from parse_string, must not be kept beyond it.
	free_words(argv, count);
	return true;
}
} // namespace

void shell_stop(int level) { shell_stop_state = level; }

// Asks whether the recorded stop reaches `level` and clears it if it goes no further. With 2
// recorded, level 1 answers true and leaves it for a check at a higher level; level 2 answers true
// and resets it to 0.
bool shell_stopped(int level) {
	bool stopped = (shell_stop_state >= level);
	if (shell_stop_state <= level)
		shell_stop_state = 0;
	return stopped;
}

// With a null `words` it only counts and writes nothing, which is why system() may pass its const
// line to the first pass.
int split_command(char* text, char** words) {
	int count = 0;
	for (char* p = text; *p;) {
		if (isspace(*p)) {
			if (words)
				*p = '\0';
			p++;
			continue;
		}
		if (words)
			words[count] = p;
		count++;
		while (*p && !isspace(*p))
			p++;
	}
	if (words)
		words[count] = nullptr;
	return count;
}

int system(const char* line) {
	// One allocation holds the word array and the copy of the line it points into.
	int count = split_command(const_cast<char*>(line), nullptr);
	size_t array_len = (count + 1) * sizeof(char*);
	size_t line_len = strlen(line) + 1;
	char** words = static_cast<char**>(malloc(array_len + line_len));
	if (!words)
		return ENOMEM_EXEC;
	char* copy = reinterpret_cast<char*>(words) + array_len;
	memcpy(copy, line, line_len);
	split_command(copy, words);

	int rc = 0;
	bool run = true; // the first command of a line always runs
	for (char** start = words;;) {
		char** end = start;
		separator sep = separator::end;
		for (; *end; end++) {
			sep = separator_of(*end);
			if (sep != separator::end)
				break;
		}
		// A skipped command leaves rc alone, so in "a || b && c" a successful a skips b and its 0
		// still lets c run.
		if (run && !expand_and_run(start, static_cast<int>(end - start), &rc)) {
			rc = ENOMEM_EXEC;
			break;
		}
		if (shell_stopped(SHELL_STOP_COMMAND))
			break;
		if (sep == separator::end || sep == separator::comment)
			break;
		start = end + 1;
		run = (sep == separator::always) || (sep == separator::if_success && rc == 0) ||
		      (sep == separator::if_failure && rc != 0);
	}
	free(words);
	return rc;
}

int execv(const char* name, char** argv) {
	if (!name)
		return 0;
	int argc = 0;
	while (argv[argc])
		argc++;
	if (argc == 0)
		return EINVAL_EXEC;
	// The parser's position is global, so a nested command overwrites it; a command that runs
	// others must read its own arguments first.
	reset_getopt();
	int rc = ENOEXEC_EXEC;
	const command* found = nullptr;
	for (const command& cmd : TARN_TABLE(commands)) {
		if (strcmp(cmd.name, name) == 0) {
			found = &cmd;
			break;
		}
	}
	if (found)
		rc = found->exec(argc, argv);
	else
		printf("%s: command not found\n", name);
	if (rc != 0)
		errno = rc > 0 ? rc : -rc;
	return rc;
}

char* concat_args(char** args) {
	// Counts one separator per word plus the terminator: "a" and "bc" give 6 bytes for the 5 used.
	// The caller frees the result.
	size_t len = 1;
	for (char** arg = args; *arg; arg++)
		len += strlen(*arg) + 1;
	char* text = static_cast<char*>(malloc(len));
	if (!text)
		return nullptr;
	char* p = text;
	for (char** arg = args; *arg; arg++) {
		if (arg != args)
			*p++ = ' ';
		size_t n = strlen(*arg);
		memcpy(p, *arg, n);
		p += n;
	}
	*p = '\0';
	return text;
}

} // namespace tarn
