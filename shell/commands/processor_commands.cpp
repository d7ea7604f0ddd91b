// Processor, reboot, sync and prompt commands, and the key prompt they share with boot.
#include "core/cpuid.h"
#include "core/errno.h"
#include "core/console.h"
#include "core/malloc.h"
#include "core/pending.h"
#include "efi/efi_platform.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/command.h"
#include "shell/parseopt.h"
#include "shell/prompt.h"

namespace tarn {

namespace {
// Gives scripts yes-or-no answers and waits as exit statuses: 0 lets a line go on, and an error
// number lets "||" take over. Each command parses its words into its own option struct, returns a
// parse error unchanged, and otherwise makes its platform call and maps the result. Only
// prompt_for_key is visible outside, so that a caller with its own text can use it without going
// through the command.
constexpr unsigned PROMPT = error_object(ERRCLASS_PLATFORM, 34);
constexpr int ETIMEDOUT_PROMPT = make_error(ETIMEDOUT, PROMPT);
constexpr int ECANCELED_PROMPT = make_error(ECANCELED, PROMPT);
// Pins the numbers that a caller sees for "no key in time" and "wrong key".
static_assert(ETIMEDOUT_PROMPT == -0x4c22e092 && ECANCELED_PROMPT == -0x0b22e095);
constexpr int ENOENT_CPUID = make_error(ENOENT, error_object(ERRCLASS_PLATFORM, 128));
static_assert(ENOENT_CPUID == -0x2d80e08e);
// The firmware came back from a reset it should not return from.
constexpr int EIO_REBOOT = make_error(EIO, error_object(ERRCLASS_PLATFORM, 129));
constexpr int ENOMEM_PROMPT_TEXT = make_error(ENOMEM, error_object(ERRCLASS_IMAGE, 2));
static_assert(ENOMEM_PROMPT_TEXT == -0x31028089);

struct cpuid_options {
	int ext;
	int ecx;
};
// --ext and --amd set the same field, so either one selects the extended words.
const option_descriptor cpuid_opts[] = {
	OPTION_DESC("ext", 'e', no_argument, cpuid_options, ext, parse_flag),
	OPTION_DESC("amd", 'a', no_argument, cpuid_options, ext, parse_flag),
	OPTION_DESC("ecx", 'c', no_argument, cpuid_options, ecx, parse_flag),
};
const command_descriptor cpuid_cmd = COMMAND_DESC(cpuid_options, cpuid_opts, 1, 1, "<bit>");

int cpuid_exec(int argc, char** argv) {
	cpuid_options opts;
	unsigned int bit;
	if (int rc = parse_options(argc, argv, &cpuid_cmd, &opts); rc != 0)
		return rc;
	if (int rc = parse_integer(argv[optind], &bit); rc != 0)
		return rc;
	// A function shares this name and hides the type, hence the struct keyword.
	struct x86_features features;
	x86_features(&features);
	// Two flags pick one of four words: with --ext and --ecx it is amd_ecx, with neither it is
	// intel_edx.
	uint32_t word = opts.ext ? (opts.ecx ? features.amd_ecx : features.amd_edx)
				 : (opts.ecx ? features.intel_ecx : features.intel_edx);
	// A number past 31 wraps round, as 40 tests bit 8, which keeps the shift defined for a 32-bit
	// value.
	return (word & (1u << (bit % 32))) ? 0 : ENOENT_CPUID;
}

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
	// The status of the wait is returned as well as printed, so a script can tell that work was
	// still pending.
	int rc = sync_wait(opts.timeout);
	if (rc != 0)
		printf("Operations did not complete: %s\n", strerror(rc));
	return rc;
}

struct prompt_options {
	int key;
	unsigned long timeout;
};
const option_descriptor prompt_opts[] = {
	OPTION_DESC("key", 'k', required_argument, prompt_options, key, parse_key),
	OPTION_DESC("timeout", 't', required_argument, prompt_options, timeout, parse_timeout),
};
const command_descriptor prompt_cmd =
	COMMAND_DESC(prompt_options, prompt_opts, 0, MAX_ARGUMENTS, "[<text>]");

int prompt_exec(int argc, char** argv) {
	prompt_options opts;
	if (int rc = parse_options(argc, argv, &prompt_cmd, &opts); rc != 0)
		return rc;
	// Heap text owned here; it is freed after the prompt, before the status is returned.
	char* text = concat_args(&argv[optind]);
	if (!text)
		return ENOMEM_PROMPT_TEXT;
	int rc = prompt_for_key(text, opts.timeout, opts.key);
	free(text);
	return rc;
}
} // namespace

int prompt_for_key(const char* text, unsigned long timeout, int key) {
	// Printed through "%s", so a percent sign in the text is shown as it stands.
	printf("%s", text);
	int pressed = getkey(timeout);
	// Each round steps back, overwrites one character with a space and steps back again; a text of
	// 5 characters takes 5 rounds. This runs before the key is judged, so the prompt disappears on
	// every outcome.
	for (size_t i = strlen(text); i; i--)
		printf("\b \b");
	if (pressed < 0)
		return ETIMEDOUT_PROMPT;
	// Key 0 means that any key will do; otherwise a different key counts as a refusal.
	if (key && pressed != key)
		return ECANCELED_PROMPT;
	return 0;
}

COMMAND("02") cpuid_command = {"cpuid", cpuid_exec};
COMMAND("30") reboot_command = {"reboot", reboot_exec};
COMMAND("35") prompt_command = {"prompt", prompt_exec};
COMMAND("39") sync_command = {"sync", sync_exec};

} // namespace tarn
