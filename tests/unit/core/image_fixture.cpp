#include "tests/unit/core/image_fixture.h"
#include <cstring>
#include "core/console.h"
#include "core/uri.h"
#include "core/platform.h"

namespace tarn {

std::string test_console_output;
static void capture_putchar(int c) { test_console_output += static_cast<char>(c); }
static console_driver capture_console = {0, capture_putchar, nullptr, nullptr, nullptr, ~0};
CONSOLE_DRIVER("99") capture_console_entry = &capture_console;

std::vector<std::string> test_image_log;
int test_replace_result;

static int test_image_probe(image* img) {
	std::string head(static_cast<const char*>(img->data), img->len < 7 ? img->len : 7);
	return (head == "TESTIMG" || head.rfind("#!tarn", 0) == 0) ? 0 : -1;
}

static int test_image_exec(image* img) {
	std::string text(static_cast<const char*>(img->data), img->len);
	char where[128] = "";
	if (cwuri)
		uri_format(cwuri, where, sizeof(where));
	test_image_log.push_back(std::string(img->name) + " at " + where);
	size_t at = text.find("replace=");
	if (at != std::string::npos) {
		std::string name = text.substr(at + 8, text.find(' ', at) - at - 8);
		image* other = find_image(name.c_str());
		test_replace_result = other ? image_replace(other) : -1;
	}
	at = text.find("status=");
	return at == std::string::npos ? 0 : std::stoi(text.substr(at + 7));
}

IMAGE_TYPE("99") test_image_type = {"test", test_image_probe, test_image_exec};

image* make_test_image(const char* name, const char* contents) {
	image* img = alloc_image(nullptr);
	if (name)
		image_set_name(img, name);
	img->len = std::strlen(contents);
	img->data = user_realloc(nullptr, img->len);
	std::memcpy(img->data, contents, img->len);
	return img;
}

} // namespace tarn
