// "sanhook", "sanboot" and "sanunhook": front ends of uriboot over root-path URIs.
#include "core/errno.h"
#include "core/malloc.h"
#include "core/uri.h"
#include "net/autoboot.h"
#include "net/proto/san/sanboot.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

// Turns a command line into a drive number, an array of root-path URIs and a set of flags, and
// hands them to uriboot. All three commands go through sanboot_core_exec; their flags set them
// apart by switching off the describe, boot or unhook step. The array and its URIs belong to that
// function, which releases them whether or not uriboot was reached.
constexpr unsigned SAN_CMD_OBJECT = error_object(platform_object::san_commands);
constexpr int SAN_CMD_ENOMEM_URI = make_error(ENOMEM, SAN_CMD_OBJECT);
static_assert(SAN_CMD_ENOMEM_URI == -0x3120e089);

namespace {

struct sanboot_options {
	unsigned int drive;
	int no_describe;
	int keep;
	char* filename;
};

// One array for all three commands; each uses a prefix of it.
const option_descriptor sanboot_opts[] = {
	OPTION_DESC("drive", 'd', required_argument, sanboot_options, drive, parse_integer),
	OPTION_DESC("no-describe", 'n', no_argument, sanboot_options, no_describe, parse_flag),
	OPTION_DESC("keep", 'k', no_argument, sanboot_options, keep, parse_flag),
	OPTION_DESC("filename", 'f', required_argument, sanboot_options, filename, parse_string),
};

constexpr uint8_t sanboot_len = sizeof(sanboot_options);
// num_options counts from the start of sanboot_opts, so the order of that array is part of each
// command's syntax: two entries admit drive and no-describe here, but not keep or filename.
const command_descriptor sanhook_cmd = {
	.options = sanboot_opts,
	.num_options = 2,
	.len = sanboot_len,
	.min_args = 1,
	.max_args = MAX_ARGUMENTS,
	.usage = "<root-path>",
};
const command_descriptor sanboot_cmd = {
	.options = sanboot_opts,
	.num_options = 4,
	.len = sanboot_len,
	.min_args = 0,
	.max_args = MAX_ARGUMENTS,
	.usage = "[<root-path>]",
};
const command_descriptor sanunhook_cmd = {
	.options = sanboot_opts,
	.num_options = 1,
	.len = sanboot_len,
	.min_args = 0,
	.max_args = 0,
	.usage = "",
};

int sanboot_core_exec(int argc, char** argv, const command_descriptor* cmd, unsigned int default_flags,
		      unsigned int no_root_path_flags) {
	sanboot_options opts{};
	// Set before parsing, so that a drive given on the command line replaces the default.
	opts.drive = san_default_drive();
	if (int rc = reparse_options(argc, argv, cmd, &opts); rc != 0)
		return rc;

	unsigned int count = static_cast<unsigned int>(argc - optind);
	uri** uris = nullptr;
	int rc = 0;
	if (count) {
		// Zeroed, so that after a failed parse the clean-up finds null rather than garbage in the
		// slots the loop never reached.
		uris = static_cast<uri**>(zalloc(count * sizeof(uris[0])));
		if (!uris)
			return SAN_CMD_ENOMEM_URI;
		for (unsigned int i = 0; i < count; i++) {
			uris[i] = uri_parse(argv[optind + i]);
			if (!uris[i]) {
				rc = SAN_CMD_ENOMEM_URI;
				goto out;
			}
		}
	}

	{
		// The enclosing block keeps flags out of the scope that "goto out" jumps into; C++ rejects
		// a jump past an initialised variable.
		unsigned int flags = default_flags;
		if (opts.no_describe)
			flags |= URIBOOT_NO_SAN_DESCRIBE;
		if (opts.keep)
			flags |= URIBOOT_NO_SAN_UNHOOK;
		// Only sanboot passes extra flags here: without a root path it starts from 0 and ends with
		// 0x4, so nothing is unhooked. sanhook carries 0x2 | 0x4 = 0x6 in every case.
		if (!count)
			flags |= no_root_path_flags;
		rc = uriboot(nullptr, uris, count, opts.drive, opts.filename, flags);
	}

out:
	for (unsigned int i = 0; i < count && uris; i++)
		uri_put(uris[i]);
	free(uris);
	return rc;
}

int sanhook_exec(int argc, char** argv) {
	return sanboot_core_exec(argc, argv, &sanhook_cmd, URIBOOT_NO_SAN_BOOT | URIBOOT_NO_SAN_UNHOOK, 0);
}

int sanboot_exec(int argc, char** argv) {
	return sanboot_core_exec(argc, argv, &sanboot_cmd, 0, URIBOOT_NO_SAN_UNHOOK);
}

int sanunhook_exec(int argc, char** argv) {
	return sanboot_core_exec(argc, argv, &sanunhook_cmd, URIBOOT_NO_SAN_DESCRIBE | URIBOOT_NO_SAN_BOOT, 0);
}

} // namespace

COMMAND(COMMAND_ORDER_SANHOOK) sanhook_command = {.name = "sanhook", .exec = sanhook_exec};
COMMAND(COMMAND_ORDER_SANBOOT) sanboot_command = {.name = "sanboot", .exec = sanboot_exec};
COMMAND(COMMAND_ORDER_SANUNHOOK) sanunhook_command = {.name = "sanunhook", .exec = sanunhook_exec};

} // namespace tarn
