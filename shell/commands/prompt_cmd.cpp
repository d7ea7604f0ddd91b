// "prompt" and the key prompt it shares with the boot flow's Ctrl-B prompt.
#include "core/platform.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
// Shows a text, waits for a key and takes the text away again, reporting the outcome as a status.
// The command joins its words into a heap string, passes it to prompt_for_key with the parsed
// options and frees it afterwards; other callers use prompt_for_key directly.
constexpr unsigned PROMPT = error_object(platform_object::prompt);
constexpr int ETIMEDOUT_PROMPT = make_error(ETIMEDOUT, PROMPT);
constexpr int ECANCELED_PROMPT = make_error(ECANCELED, PROMPT);
static_assert(ETIMEDOUT_PROMPT == -0x4c22e092 && ECANCELED_PROMPT == -0x0b22e095);
// The command belongs with scripts, and its errors carry the script object's identity.
constexpr int ENOMEM_PROMPT_TEXT = make_error(ENOMEM, error_object(image_object::script));
static_assert(ENOMEM_PROMPT_TEXT == -0x31028089);

struct prompt_options {
	int key;
	unsigned long timeout;
};
const option_descriptor prompt_opts[] = {
	OPTION_DESC("key", 'k', required_argument, prompt_options, key, parse_key),
	OPTION_DESC("timeout", 't', required_argument, prompt_options, timeout, parse_timeout),
};
const command_descriptor prompt_cmd = COMMAND_DESC(prompt_options, prompt_opts, 0, MAX_ARGUMENTS, "[<text>]");

int prompt_exec(int argc, char** argv) {
	prompt_options opts;
	if (int rc = parse_options(argc, argv, &prompt_cmd, &opts); rc != 0)
		return rc;
	char* text = concat_args(&argv[optind]);
	if (!text)
		return ENOMEM_PROMPT_TEXT;
	int rc = prompt_for_key(text, opts.timeout, opts.key);
	free(text);
	return rc;
}
} // namespace

int prompt_for_key(const char* text, unsigned long timeout, int key) {
	printf("%s", text);
	int pressed = getkey(timeout);
	// One backspace, space, backspace per character: "Hi" is rubbed out in 2 rounds, whether or
	// not a key came.
	for (size_t i = strlen(text); i; i--)
		printf("\b \b");
	// A negative result is tested first, so a timeout is not taken for a wrong key.
	if (pressed < 0)
		return ETIMEDOUT_PROMPT;
	// With key 0, whichever key is pressed is accepted.
	if (key && pressed != key)
		return ECANCELED_PROMPT;
	return 0;
}

COMMAND(COMMAND_ORDER_PROMPT) prompt_command = {"prompt", prompt_exec};

} // namespace tarn
