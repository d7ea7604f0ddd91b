/*
 * Runs the image registry through naming, URIs, type selection, execution with replacement, status
 * output and the embedded image. The data text given to make_test_image steers the test image
 * type: "TESTIMG" makes it recognised, and "replace=" and "status=" choose what a run does. Runs
 * leave their traces in test_image_log, test_replace_result and test_console_output, which the
 * tests compare. The image list and the working URI are global, so tests put the references they
 * took, and the fixture's teardown empties the list before it checks the heap.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "core/image.h"
#include "core/init.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "core/uri.h"
#include "core/platform.h"
#include "libc/string.h"
#include "tests/unit/core/image_fixture.h"

using namespace tarn;

namespace {} // namespace
namespace tarn {
extern const size_t embedded_script_len;
}
namespace {

struct Images : testing::Test {
	void SetUp() override { test_image_log.clear(); }
	void TearDown() override {
		// The safe walk is needed because unregister_image takes the current entry out of the
		// list. Tests often put their own reference while an image is still registered, so the
		// registry's reference may be the last one and go here.
		for_each_image_safe(img)
			unregister_image(img);
		EXPECT_EQ(current_image, nullptr);
		EXPECT_EQ(heap_check(), 0);
	}
};

std::string cwuri_text() {
	char buf[128];
	uri_format(cwuri, buf, sizeof(buf));
	return buf;
}

} // namespace

TEST_F(Images, AutomaticNamesStayUnique) {
	image* first = make_test_image(nullptr, "data");
	ASSERT_EQ(register_image(first), 0);
	unsigned base;
	ASSERT_EQ(sscanf(first->name, "img%u", &base), 1);
	image* second = make_test_image(nullptr, "data");
	ASSERT_EQ(register_image(second), 0);
	EXPECT_EQ(std::string(second->name), "img" + std::to_string(base + 1));
	image_put(first);
	image_put(second);

	// Counting on past ten thousand, the names keep all their digits. The counter goes on
	// from wherever earlier tests left it.
	unsigned last = std::max(base + 2, 10001u);
	// Numbers base and base + 1 went to the two images above. With base 0 this runs from 2 to
	// 10001; if base is already 10050, it runs once, for 10052. Both references go in each round,
	// so the images do not pile up in the heap.
	for (unsigned n = base + 2; n <= last; n++) {
		image* img = make_test_image(nullptr, "x");
		ASSERT_EQ(register_image(img), 0);
		ASSERT_EQ(std::string(img->name), "img" + std::to_string(n));
		unregister_image(img);
		image_put(img);
	}
}

TEST_F(Images, NamedAfterTheLastPathComponent) {
	uri* u = uri_parse("http://h/boot/vmlinuz");
	image* img = alloc_image(u);
	EXPECT_STREQ(img->name, "vmlinuz");
	EXPECT_EQ(img->uri, u);
	// A new URI does not rename a named image.
	uri* other = uri_parse("http://h/other");
	EXPECT_EQ(image_set_uri(img, other), 0);
	EXPECT_STREQ(img->name, "vmlinuz");
	image_put(img);
	// A URI without a path has no last component, so the image stays unnamed. No variable keeps
	// the reference from uri_parse, so it is put through img->uri, before img itself goes.
	img = alloc_image(uri_parse("http://h"));
	EXPECT_EQ(img->name, nullptr);
	uri_put(img->uri); // alloc_image took its own reference
	image_put(img);
	uri_put(u);
	uri_put(other);
}

TEST_F(Images, SelectionAndFinding) {
	image* a = make_test_image("a", "TESTIMG");
	image* b = make_test_image("b", "TESTIMG");
	image* untyped = make_test_image("c", "????");
	ASSERT_EQ(register_image(a), 0);
	EXPECT_EQ(a->type, &test_image_type);
	EXPECT_EQ(image_select(a), 0);
	// The flag is set by hand before registering. Registration must clear it, or two images would
	// be selected at once and a would lose its place.
	b->flags |= IMAGE_SELECTED;
	ASSERT_EQ(register_image(b), 0);
	EXPECT_FALSE(b->flags & IMAGE_SELECTED);
	EXPECT_EQ(find_selected_image(), a);
	ASSERT_EQ(register_image(untyped), 0);
	EXPECT_EQ(untyped->type, nullptr);
	// A failed selection still has an effect: a was selected until now, and afterwards no image
	// is.
	EXPECT_EQ(image_select(untyped), IMAGE_ENOEXEC);
	EXPECT_EQ(find_selected_image(), nullptr);
	EXPECT_EQ(find_image("b"), b);
	EXPECT_EQ(find_image("B"), nullptr);
	EXPECT_EQ(register_image(a), 0); // already registered: stays where it is, once
	EXPECT_EQ(list_first_entry(&images, image, list), a);
	EXPECT_EQ(a->list.next, &b->list);
	unregister_image(b);
	EXPECT_EQ(find_image("b"), nullptr);
	unregister_image(b); // not registered: nothing happens
	for (image* img : {a, b, untyped})
		image_put(img);
}

TEST_F(Images, ExecutionWithReplacementRestoresTheWorkingUri) {
	uri* start = uri_parse("http://start/dir/");
	change_working_uri(start);
	// The two status values differ so that the result shows whose it is: image_exec(first) returns
	// 7 from second, not first's own 1. The log also shows that each image ran with its own URI as
	// the working URI.
	image* first = make_test_image("first", "TESTIMG replace=second status=1");
	image* second = make_test_image("second", "TESTIMG status=7");
	image_set_uri(first, uri_parse("http://one/a"));
	uri_put(first->uri); // keep only the image's reference
	image_set_uri(second, uri_parse("http://two/b"));
	uri_put(second->uri);
	ASSERT_EQ(register_image(first), 0);
	ASSERT_EQ(register_image(second), 0);

	EXPECT_EQ(image_exec(first), 7);
	EXPECT_EQ(test_image_log, (std::vector<std::string>{"first at http://one/a", "second at http://two/b"}));
	EXPECT_EQ(cwuri_text(), "http://start/dir/");
	EXPECT_EQ(current_image, nullptr);
	EXPECT_EQ(first->replacement, nullptr) << "a replacement runs once";

	// Without a current image there is nothing to replace; untyped images never run.
	EXPECT_EQ(image_replace(second), IMAGE_ENOTTY);
	image* untyped = make_test_image("u", "????");
	EXPECT_EQ(image_exec(untyped), IMAGE_ENOEXEC);
	// The flag takes first out of the registry when it is executed. The test's own reference keeps
	// the object alive, so its flags can still be read afterwards.
	first->flags |= IMAGE_AUTO_UNREGISTER;
	EXPECT_EQ(image_exec(first), 7);
	EXPECT_FALSE(first->flags & IMAGE_REGISTERED);
	for (image* img : {first, second, untyped})
		image_put(img);
	change_working_uri(nullptr);
	uri_put(start);
}

TEST_F(Images, ReplacingWithAnUntypedImageFails) {
	image* first = make_test_image("first", "TESTIMG replace=u status=3");
	image* untyped = make_test_image("u", "????");
	ASSERT_EQ(register_image(untyped), 0);
	ASSERT_EQ(register_image(first), 0);
	// The replacement is refused while first is running, so first ends with its own status 3. The
	// refusal itself is only visible in test_replace_result.
	EXPECT_EQ(image_exec(first), 3);
	EXPECT_EQ(test_replace_result, IMAGE_ENOEXEC);
	image_put(first);
	image_put(untyped);
}

TEST_F(Images, Stat) {
	image* img = make_test_image("kernel", "TESTIMG");
	ASSERT_EQ(register_image(img), 0);
	image_select(img);
	img->flags |= IMAGE_AUTO_UNREGISTER;
	image_set_cmdline(img, "console=ttyS0");
	test_console_output.clear();
	image_stat(img);
	EXPECT_EQ(test_console_output, "kernel : 7 bytes [test] [SELECTED] [AUTOFREE] \"console=ttyS0\"\r\n");
	image_set_cmdline(img, nullptr);
	// This drops the selected and autofree marks in one go. IMAGE_REGISTERED has to stay, since
	// the image is still in the list and teardown unregisters it.
	img->flags = IMAGE_REGISTERED;
	test_console_output.clear();
	image_stat(img);
	EXPECT_EQ(test_console_output, "kernel : 7 bytes [test]\r\n");
	image_put(img);
}

TEST_F(Images, EmbeddedImageIsRegisteredAndSelectedAtStart) {
	// It is the init function after the builtin settings.
	const init_function* embedded = nullptr;
	bool after_builtin = false;
	for (auto& fn : TARN_TABLE(init_fns)) {
		if (fn.initialise == builtin_settings_init)
			after_builtin = true;
		if (fn.initialise == embedded_images_init)
			embedded = &fn;
	}
	ASSERT_NE(embedded, nullptr);
	EXPECT_TRUE(after_builtin);
	embedded->initialise();
	image* img = find_image("embedded");
	if (!embedded_script_len) {
		// A build without a script registers nothing.
		EXPECT_EQ(img, nullptr);
		EXPECT_TRUE(list_empty(&images));
		return;
	}
	ASSERT_NE(img, nullptr);
	EXPECT_EQ(img->uri, nullptr);
	EXPECT_EQ(find_selected_image(), img);
	// The length 7 covers "#!tarn" and its newline; image data need not end in a zero byte.
	EXPECT_EQ(std::string(static_cast<const char*>(img->data), 7), "#!tarn\n");
}
