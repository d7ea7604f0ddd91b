// "cpuid": tests a processor feature bit, so that scripts can choose what to boot.
#include "core/cpuid.h"
#include "core/errno.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {
// Answers through the exit status alone: 0 when the asked bit is set, ENOENT_CPUID when it is
// clear. The options choose one of four feature words, and the bit number is tested in that word.
constexpr int ENOENT_CPUID = make_error(ENOENT, error_object(platform_object::cpuid_command));
static_assert(ENOENT_CPUID == -0x2d80e08e);

struct cpuid_options {
	int ext;
	int ecx;
};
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
	// The struct keyword is needed, as a function of the same name hides the type.
	struct x86_features features;
	x86_features(&features);
	uint32_t word = opts.ext ? (opts.ecx ? features.amd_ecx : features.amd_edx)
				 : (opts.ecx ? features.intel_ecx : features.intel_edx);
	// The remainder keeps the shift within the word: 35 tests bit 3.
	return (word & (1u << (bit % 32))) ? 0 : ENOENT_CPUID;
}

} // namespace

COMMAND(COMMAND_ORDER_CPUID) cpuid_command = {"cpuid", cpuid_exec};

} // namespace tarn
