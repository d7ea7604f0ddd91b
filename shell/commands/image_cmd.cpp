// Image commands: fetch, select, parameterise, execute, list and free registered images.
#include "core/console.h"
#include "core/errno.h"
#include "core/image.h"
#include "core/malloc.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
// Runs the image commands through two shared routines. image_command_exec serves those that take
// one image with arguments: a constant descriptor supplies the option table, the way to get the
// image and the steps special to the command, and the small exec functions only choose the
// descriptor. image_apply_each serves the commands that run one routine over named images or over
// the whole list. Several command names share one exec function, so a change to a descriptor
// reaches all of them.
constexpr unsigned IMAGE_COMMANDS = error_object(platform_object::image_commands);
constexpr int ENOMEM_IMGCMD = make_error(ENOMEM, IMAGE_COMMANDS);
constexpr int ENOENT_IMGCMD = make_error(ENOENT, IMAGE_COMMANDS);
// Pins the error numbers, so a change to their parts stops the build.
static_assert(ENOMEM_IMGCMD == -0x310ae089 && ENOENT_IMGCMD == -0x2d0ae08e);

struct image_command_options {
	char* name;
	unsigned long timeout;
	int replace;
	int autofree;
};

// What sets one command apart in image_command_exec. pre_action and action may be null; verb is
// read only when action fails, so it may be null when action is.
struct image_command_descriptor {
	command_descriptor cmd;
	int (*acquire)(const char* name_or_uri, unsigned long timeout, image** img);
	void (*pre_action)(image* img);
	int (*action)(image* img, image_command_options* opts);
	const char* verb;
};

#define IMAGE_COMMON_OPTIONS                                                                                           \
	OPTION_DESC("name", 'n', required_argument, image_command_options, name, parse_string),                        \
		OPTION_DESC("timeout", 't', required_argument, image_command_options, timeout, parse_timeout),         \
		OPTION_DESC("autofree", 'a', no_argument, image_command_options, autofree, parse_flag)

const option_descriptor image_common_opts[] = {IMAGE_COMMON_OPTIONS};
const option_descriptor image_exec_opts[] = {
	IMAGE_COMMON_OPTIONS,
	OPTION_DESC("replace", 'r', no_argument, image_command_options, replace, parse_flag),
};

// Without --replace the result is that of image_exec. With it, the rest of the command sequence is
// stopped, but only once the replacement was accepted; after a failure the script goes on and can
// handle the error.
int image_exec_action(image* img, image_command_options* opts) {
	if (!opts->replace)
		return image_exec(img);
	int rc = image_replace(img);
	if (rc == 0)
		shell_stop(SHELL_STOP_COMMAND_SEQUENCE);
	return rc;
}

void image_clear_cmdline(image* img) { image_set_cmdline(img, nullptr); }

const image_command_descriptor fetch_desc = {
	COMMAND_DESC(image_command_options, image_common_opts, 1, MAX_ARGUMENTS, "<uri> [<arguments>...]"),
	image_download_string, nullptr, nullptr, nullptr};
const image_command_descriptor select_desc = {
	COMMAND_DESC(image_command_options, image_common_opts, 1, MAX_ARGUMENTS, "<uri|image> [<arguments>...]"),
	image_acquire, nullptr, [](image* img, image_command_options*) { return image_select(img); }, "select"};
// The minimum of 0 arguments makes this the descriptor that can reach the selected-image branch;
// the other three require an image.
const image_command_descriptor exec_desc = {
	COMMAND_DESC(image_command_options, image_exec_opts, 0, MAX_ARGUMENTS, "[<uri|image> [<arguments>...]]"),
	image_acquire, nullptr, image_exec_action, "boot"};
// Clearing first means that "imgargs" with an image and no arguments leaves it without a command
// line.
const image_command_descriptor args_desc = {
	COMMAND_DESC(image_command_options, image_common_opts, 1, MAX_ARGUMENTS, "<uri|image> [<arguments>...]"),
	image_acquire, image_clear_cmdline, nullptr, nullptr};

int image_command_exec(int argc, char** argv, const image_command_descriptor* desc) {
	image_command_options opts;
	if (int rc = parse_options(argc, argv, &desc->cmd, &opts); rc != 0)
		return rc;

	const char* name_or_uri = optind < argc ? argv[optind] : nullptr;
	char* cmdline = nullptr;
	// Words after the image become its command line: for "kernel a b c" with optind 1, the image
	// is "a" and the text "b c". Joining them before acquire means that running out of memory here
	// is noticed before any download.
	if (name_or_uri && optind + 1 < argc) {
		cmdline = concat_args(&argv[optind + 1]);
		if (!cmdline)
			return ENOMEM_IMGCMD;
	}

	// Declared without initialisers ahead of the gotos, since C++ forbids a jump over an
	// initialised variable into its scope.
	int rc;
	image* img;
	if (name_or_uri) {
		rc = desc->acquire(name_or_uri, opts.timeout, &img);
		if (rc != 0)
			goto out;
	} else {
		img = find_selected_image();
		if (!img) {
			printf("No image selected\n");
			// A failure, so that "boot || ..." can fall back.
			rc = ENOENT_IMGCMD;
			goto out;
		}
	}

	// Must run before the new command line is set below, or it would wipe it.
	if (desc->pre_action)
		desc->pre_action(img);
	if (opts.name) {
		if ((rc = image_set_name(img, opts.name)) != 0) {
			printf("Could not name image: %s\n", strerror(rc));
			goto out;
		}
	}
	if (cmdline) {
		if ((rc = image_set_cmdline(img, cmdline)) != 0) {
			printf("Could not set arguments: %s\n", strerror(rc));
			goto out;
		}
	}
	// Set only after naming and arguments succeeded, and before the action, so the flag is already
	// in place when the image is executed.
	if (opts.autofree)
		img->flags |= IMAGE_AUTO_UNREGISTER;
	rc = 0;
	if (desc->action) {
		if ((rc = desc->action(img, &opts)) != 0)
			printf("Could not %s: %s\n", desc->verb, strerror(rc));
	}

out:
	// cmdline is still null when no arguments were given, which free accepts.
	free(cmdline);
	return rc;
}

int fetch_exec(int argc, char** argv) { return image_command_exec(argc, argv, &fetch_desc); }
int select_exec(int argc, char** argv) { return image_command_exec(argc, argv, &select_desc); }
int exec_exec(int argc, char** argv) { return image_command_exec(argc, argv, &exec_desc); }
int args_exec(int argc, char** argv) { return image_command_exec(argc, argv, &args_desc); }

struct no_options {};
const command_descriptor image_each_cmd = COMMAND_DESC_NOOPTS(no_options, 0, MAX_ARGUMENTS, "[<image>...]");

int image_apply_each(int argc, char** argv, void (*routine)(image* img)) {
	no_options opts;
	if (int rc = parse_options(argc, argv, &image_each_cmd, &opts); rc != 0)
		return rc;
	if (optind >= argc) {
		// The safe form of the loop is needed because unregister_image, one of the routines, takes
		// the current image off the list.
		for_each_image_safe(img)
			routine(img);
		return 0;
	}
	// Names are handled one by one: an unknown second name ends the command with an error after
	// the first image was already processed.
	for (int i = optind; i < argc; i++) {
		image* img = find_image(argv[i]);
		if (!img) {
			printf("\"%s\": no such image\n", argv[i]);
			return ENOENT_IMGCMD;
		}
		routine(img);
	}
	return 0;
}

int imgstat_exec(int argc, char** argv) { return image_apply_each(argc, argv, image_stat); }
int imgfree_exec(int argc, char** argv) { return image_apply_each(argc, argv, unregister_image); }
} // namespace

COMMAND(COMMAND_ORDER_IMGFETCH) imgfetch_command = {"imgfetch", fetch_exec};
COMMAND(COMMAND_ORDER_MODULE) module_command = {"module", fetch_exec};
COMMAND(COMMAND_ORDER_INITRD) initrd_command = {"initrd", fetch_exec};
COMMAND(COMMAND_ORDER_KERNEL) kernel_command = {"kernel", select_exec};
COMMAND(COMMAND_ORDER_CHAIN) chain_command = {"chain", exec_exec};
COMMAND(COMMAND_ORDER_IMGSELECT) imgselect_command = {"imgselect", select_exec};
COMMAND(COMMAND_ORDER_IMGLOAD) imgload_command = {"imgload", select_exec};
COMMAND(COMMAND_ORDER_IMGARGS) imgargs_command = {"imgargs", args_exec};
COMMAND(COMMAND_ORDER_IMGEXEC) imgexec_command = {"imgexec", exec_exec};
COMMAND(COMMAND_ORDER_BOOT) boot_command = {"boot", exec_exec};
COMMAND(COMMAND_ORDER_IMGSTAT) imgstat_command = {"imgstat", imgstat_exec};
COMMAND(COMMAND_ORDER_IMGFREE) imgfree_command = {"imgfree", imgfree_exec};

} // namespace tarn
