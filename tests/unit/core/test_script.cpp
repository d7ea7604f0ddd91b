/*
 * Runs small scripts as images through registration, probing and execution, and compares their
 * status and printed text. Each script passes through `run`, which registers it, checks that it
 * was recognised as a script and executes it. TearDown unregisters what is left and checks that no
 * current image or stop state survives a run. Two commands exist just for these tests: one that
 * fails after a set number of calls, to end loops, and one that starts another script from within
 * a script.
 */
#include <gtest/gtest.h>
#include <string>
#include "tests/unit/core/image_fixture.h"
#include "tests/unit/shell/shell_test.h"
#include "core/errno.h"
#include "core/image.h"
#include "core/malloc.h"
#include "core/script.h"
#include "shell/command.h"

namespace tarn {
namespace {

// Succeeds while its count lasts, for loops that end.
int countdown;
// The count is tested before it drops: starting from 2, two calls succeed and the third fails, so
// the loop in the Run table prints "pass" three times.
int tst_countdown_exec(int, char**) { return countdown-- > 0 ? 0 : 1; }
COMMAND("99") tst_countdown_command = {"tst_countdown", tst_countdown_exec};

constexpr int ENOEXEC_SCRIPT = -0x2e028081;
constexpr int EINVAL_CONTINUATION = -0x1c028082;
constexpr int ENOENT_LABEL = -0x2d02808e;

class Scripts : public ShellTest {
protected:
	void TearDown() override {
		// Unregistering removes the entry from the list being walked, which calls for the safe
		// form of the loop.
		for_each_image_safe(img)
			unregister_image(img);
		EXPECT_EQ(current_image, nullptr);
		EXPECT_EQ(shell_stop_state, 0);
		ShellTest::TearDown();
	}
	// Registers and runs a script: its status.
	int run(const std::string& contents) {
		image* img = make_test_image("s", contents.c_str());
		img->len = contents.size();
		// Registering probes the contents, so a text that is no script returns its error here and
		// is never executed.
		int rc = register_image(img);
		if (rc == 0) {
			EXPECT_EQ(img->type, &script_image_type());
			rc = image_exec(img);
		}
		image_put(img);
		return rc;
	}
	static const image_type& script_image_type() {
		for (auto& type : TARN_TABLE(image_types))
			if (std::string(type.name) == "script")
				return type;
		abort();
	}
};

TEST_F(Scripts, Probe) {
	// The interpreter name must be followed by white space: a newline or a tab will do, but the
	// end of the text or another letter will not.
	struct {
		std::string contents;
		int rc;
	} cases[] = {
		{"#!tarn", ENOEXEC_SCRIPT},    {"#!tarn\n", 0},
		{"#!brae echo x", 0},          {"#!tarn\t", 0},
		{"#!tarnx\n", ENOEXEC_SCRIPT}, {"#!bash\n", ENOEXEC_SCRIPT},
		{"", ENOEXEC_SCRIPT},
	};
	for (auto& c : cases) {
		image* img = make_test_image("p", c.contents.c_str());
		EXPECT_EQ(script_probe(img), c.rc) << c.contents;
		image_put(img);
	}
}

TEST_F(Scripts, Run) {
	countdown = 2;
	// A backslash at a line end joins the next line without adding a space: "a \", "b\", "c"
	// becomes "a bc". On the last line it is an error, reported only after the earlier lines have
	// run. A goto may jump backwards or forwards, and a missing label is an ordinary failure that
	// `||` can catch.
	struct {
		std::string contents;
		int rc;
		const char* out;
	} cases[] = {
		{"#!tarn\n", 0, ""},
		{"#!tarn\necho a\necho b", 0, "a\nb\n"},
		{"#!tarn\r\necho a\r\n  echo b\r\n", 0, "a\nb\n"},
		{"#!tarn\necho a \\\nb\\\nc\n", 0, "a bc\n"},
		{"#!tarn\r\necho a \\\r\nb\r\n", 0, "a b\n"},
		{"#!tarn\necho a\necho b \\", EINVAL_CONTINUATION, "a\n"},
		{"#!tarn\necho a\niseq a b\necho c\n", -0x46022085, "a\n"},
		{"#!tarn\necho a\nexit 3\necho b\n", 3, "a\n"},
		{"#!tarn\ngoto skip ; echo x\necho no\n:skip echo yes\necho end\n", 0, "yes\nend\n"},
		{"#!tarn\n  :top\necho pass\ntst_countdown && goto top || echo out\n:end\n", 0,
		 "pass\npass\npass\nout\n"},
		{"#!tarn\ngoto nowhere || echo tolerated\necho after\n", 0, "tolerated\nafter\n"},
		{"#!tarn\ngoto nowhere\necho after\n", ENOENT_LABEL, ""},
		{"#!tarn\ngoto two\n:one echo one\nexit\n:two echo two\ngoto one\n", 0, "two\none\n"},
		{"#!tarn\ngoto tail\necho no\n:tail\\\n echo joined\n", 0, "joined\n"},
	};
	for (auto& c : cases) {
		EXPECT_EQ(run(c.contents), c.rc) << c.contents;
		// Compares this case's text alone, so reading the output has to empty it for the next
		// case.
		EXPECT_EQ(output(), c.out) << c.contents;
	}
}

TEST_F(Scripts, ExitStatusReachesErrnoAndTheStopIsConsumed) {
	EXPECT_EQ(run("#!tarn\nexit 3\n"), 3);
	EXPECT_EQ(errno, 3);
	EXPECT_EQ(shell_stop_state, 0);
	// A bare exit gives status 0 yet still stops the script, so "no" must not appear.
	EXPECT_EQ(run("#!tarn\nexit\necho no\n"), 0);
	EXPECT_EQ(output(), "");
}

TEST_F(Scripts, NestedScriptsKeepTheirPlace) {
	image* inner = make_test_image("inner", "#!tarn\ngoto b\n:a echo inner-a\n:b echo inner-b\n");
	ASSERT_EQ(register_image(inner), 0);
	// Drops only the local reference; the registered image stays available for find_image.
	image_put(inner);
	// The inner goto moves the inner script's position only. Once it returns, the outer script
	// goes on with its next line.
	EXPECT_EQ(run("#!tarn\ntst_run_inner\necho outer\n"), 0);
	EXPECT_EQ(output(), "inner-b\nouter\n");
}

TEST_F(Scripts, RegisteredAgainAtTheEnd) {
	image* other = make_test_image("other", "TESTIMG");
	image* script = make_test_image("script", "#!tarn\necho hi\n");
	ASSERT_EQ(register_image(script), 0);
	ASSERT_EQ(register_image(other), 0);
	EXPECT_EQ(image_exec(script), 0);
	// `other` was registered last and would be at the tail, so finding `script` there shows that
	// execution moved it.
	EXPECT_EQ(list_entry(images.prev, image, list), script) << "moved to the end of the list";
	EXPECT_TRUE(script->flags & IMAGE_REGISTERED);
	image_put(script);
	image_put(other);
	output();
}

TEST_F(Scripts, GotoOutsideAScript) {
	int rc = system("goto x");
	EXPECT_EQ(rc, -0x3d028083);
	EXPECT_EQ(output(), std::string("Not in a script: ") + strerror(rc) + "\n");
}

// Runs the image named "inner" from within a script.
int tst_run_inner_exec(int, char**) { return image_exec(find_image("inner")); }
COMMAND("99") tst_run_inner_command = {"tst_run_inner", tst_run_inner_exec};

} // namespace
} // namespace tarn
