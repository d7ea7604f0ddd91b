// Script images: lines of the command language, with continuation lines and labels
// that "goto" jumps to.
#include "core/script.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/image.h"
#include "core/malloc.h"
#include "core/platform.h"
#include "libc/ctype.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

namespace {
constexpr unsigned SCRIPT = error_object(image_object::script);
constexpr int ENOEXEC_SCRIPT = make_error(ENOEXEC, SCRIPT);
constexpr int EINVAL_CONTINUATION = make_error(EINVAL, SCRIPT);
constexpr int ENOMEM_SCRIPT = make_error(ENOMEM, SCRIPT);
constexpr int ENOENT_LABEL = make_error(ENOENT, SCRIPT);
constexpr int ENOTTY_GOTO = make_error(ENOTTY, SCRIPT);
static_assert(ENOEXEC_SCRIPT == -0x2e028081 && EINVAL_CONTINUATION == -0x1c028082);
static_assert(ENOMEM_SCRIPT == -0x31028089 && ENOENT_LABEL == -0x2d02808e);
static_assert(ENOTTY_GOTO == -0x3d028083);

constexpr size_t SCRIPT_MAGIC_LEN = 6;

// Where the next line of the current script starts; "goto" moves it.
size_t script_offset;
// The label "goto" is looking for.
const char* goto_label;
} // namespace

int process_script(image* img, script_line_fn process_line, script_terminate_fn terminate) {
	const char* data = static_cast<const char*>(img->data);
	char* line = nullptr;
	size_t len = 0;
	size_t line_offset = 0;
	int rc = 0;
	script_offset = 0;
	do {
		if (!line)
			line_offset = script_offset;
		const char* start = data + script_offset;
		size_t remaining = img->len - script_offset;
		const char* lf = static_cast<const char*>(memchr(start, '\n', remaining));
		size_t frag = lf ? static_cast<size_t>(lf - start) : remaining;
		char* grown = static_cast<char*>(realloc(line, len + frag + 1));
		if (!grown) {
			rc = ENOMEM_SCRIPT;
			break;
		}
		line = grown;
		memcpy(line + len, start, frag);
		len += frag;
		line[len] = '\0';
		script_offset += frag + (lf ? 1 : 0);

		if (len && line[len - 1] == '\r')
			line[--len] = '\0';
		if (len && line[len - 1] == '\\') {
			// Continued on the next line; an error if there is none.
			line[--len] = '\0';
			rc = EINVAL_CONTINUATION;
			continue;
		}

		char* command = line;
		while (isspace(*command))
			command++;
		const char* label = nullptr;
		if (*command == ':') {
			label = ++command;
			while (*command && !isspace(*command))
				command++;
			if (*command)
				*command++ = '\0';
		}
		rc = process_line(img, line_offset, label, command);
		if (terminate(rc))
			break;
		free(line);
		line = nullptr;
		len = 0;
	} while (script_offset < img->len);
	free(line);
	return rc;
}

int script_exec_line(image*, size_t, const char*, const char* command) { return system(command); }

bool terminate_on_exit_or_failure(int rc) { return shell_stopped(SHELL_STOP_COMMAND_SEQUENCE) || rc != 0; }

bool terminate_on_success(int rc) { return rc == 0; }

int goto_find_label(image*, size_t offset, const char* label, const char*) {
	if (!label || strcmp(label, goto_label) != 0)
		return ENOENT_LABEL;
	script_offset = offset;
	return 0;
}

int script_probe(image* img) {
	const char* data = static_cast<const char*>(img->data);
	if (img->len < SCRIPT_MAGIC_LEN + 1)
		return ENOEXEC_SCRIPT;
	if (memcmp(data, "#!tarn", SCRIPT_MAGIC_LEN) != 0 && memcmp(data, "#!brae", SCRIPT_MAGIC_LEN) != 0)
		return ENOEXEC_SCRIPT;
	if (!isspace(data[SCRIPT_MAGIC_LEN]))
		return ENOEXEC_SCRIPT;
	return 0;
}

int script_exec(image* img) {
	// Out of the list while it runs, so that a "boot" inside cannot pick it again.
	unregister_image(img);
	size_t saved_offset = script_offset; // scripts may run scripts
	int rc = process_script(img, script_exec_line, terminate_on_exit_or_failure);
	script_offset = saved_offset;
	if (!img->replacement)
		register_image(img);
	return rc;
}

IMAGE_TYPE(IMAGE_TYPE_ORDER_SCRIPT) script_image_type = {"script", script_probe, script_exec};

int script_goto(const char* label) {
	if (!current_image) {
		printf("Not in a script: %s\n", strerror(ENOTTY_GOTO));
		return ENOTTY_GOTO;
	}
	goto_label = label;
	size_t saved_offset = script_offset;
	int rc = process_script(current_image, goto_find_label, terminate_on_success);
	if (rc != 0)
		script_offset = saved_offset;
	return rc;
}

} // namespace tarn
