#include "tests/unit/core/image_fixture.h"
#include <cstring>
#include "core/console.h"
#include "core/interface.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/platform.h"
#include "core/xfer.h"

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

std::map<std::string, std::string> test_image_sources;
std::vector<std::string> test_image_opened;

namespace {

struct source {
	refcount refcnt;
	object_interface xfer;
	process proc;
	std::string* contents;
};
void source_close(source* src, int rc) {
	process_del(&src->proc);
	interface_shutdown(&src->xfer, rc);
}
void source_step(source* src) {
	if (!src->contents)
		return;
	xfer_deliver_raw(&src->xfer, src->contents->data(), src->contents->size());
	interface_shutdown(&src->xfer, 0);
}
void source_free(refcount* refcnt) {
	source* src = container_of(refcnt, source, refcnt);
	delete src->contents;
	free(src);
}
const interface_operation source_ops[] = {INTF_OP(interface_close, source, source_close)};
const interface_descriptor source_desc = INTF_DESC(source, xfer, source_ops);
const process_descriptor source_proc = PROC_DESC_ONCE(source, proc, source_step);

int open_source(object_interface* intf, uri* u) {
	auto* src = static_cast<source*>(zalloc(sizeof(source)));
	ref_init(&src->refcnt, source_free);
	intf_init(&src->xfer, &source_desc, &src->refcnt);
	std::string name = u->path ? u->path + 1 : "";
	test_image_opened.push_back(name);
	auto found = test_image_sources.find(name);
	if (found != test_image_sources.end())
		src->contents = new std::string(found->second);
	process_init(&src->proc, &source_proc, &src->refcnt);
	interface_plug_plug(&src->xfer, intf);
	ref_put(&src->refcnt);
	return 0;
}

} // namespace

URI_OPENER("97") test_image_opener = {"testimg", open_source};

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
