/*
 * Drives the image commands by running shell lines and checks their status, console text and
 * effect on the list of registered images. Contents come from a table of test sources, and two
 * logs tell which sources were opened and which images ran. Each test starts with fresh sources
 * and empty logs and ends by unregistering what it left behind, so that the heap check can find
 * leaks. A status is compared exactly where a script could depend on it.
 */
#include <gtest/gtest.h>
#include <string>
#include "tests/unit/core/image_fixture.h"
#include "tests/unit/shell/shell_test.h"
#include "core/image.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/uri.h"
#include "shell/command.h"

namespace tarn {
namespace {

// The same status stands for "no image selected" and for a name that is not registered.
constexpr int ENOENT_IMGCMD = -0x2d0ae08e;

class ImageCommands : public ShellTest {
protected:
	// Sources and logs are globals that outlive a test, so they are reset here. The byte counts
	// expected from imgstat are the lengths of these strings: "TESTIMG kernel" is 14, "TESTIMG
	// plain" is 13, "not an image" is 12.
	void SetUp() override {
		ShellTest::SetUp();
		test_image_log.clear();
		test_image_opened.clear();
		test_image_sources = {{"vmlinuz", "TESTIMG kernel"},
				      {"u", "TESTIMG plain"},
				      {"three", "TESTIMG status=3"},
				      {"data", "not an image"},
				      {"next", "TESTIMG next"}};
	}
	// Images own heap memory, so they must go before the heap check. The safe form of the loop is
	// needed because unregistering takes the entry out of the list being walked.
	void TearDown() override {
		for_each_image_safe(img)
			unregister_image(img);
		EXPECT_EQ(current_image, nullptr);
		ShellTest::TearDown();
		EXPECT_EQ(heap_check(), 0);
	}
	// The first call throws away what earlier commands printed, so the result is the text of
	// imgstat alone.
	static std::string stat_lines() {
		output();
		system("imgstat");
		return output();
	}
};

TEST_F(ImageCommands, KernelDownloadsSetsArgumentsAndSelects) {
	EXPECT_EQ(system("kernel testimg:/vmlinuz console=ttyS0   quiet"), 0);
	image* img = find_image("vmlinuz");
	ASSERT_NE(img, nullptr);
	// The line is split into words and joined again, so the three spaces shrink to one.
	EXPECT_STREQ(img->cmdline, "console=ttyS0 quiet");
	EXPECT_EQ(find_selected_image(), img);
	EXPECT_EQ(stat_lines(), "vmlinuz : 14 bytes [test] [SELECTED] \"console=ttyS0 quiet\"\n");

	// A registered name is taken without downloading again.
	test_image_opened.clear();
	// Fetching "u" under another name proves that the log still records downloads, and gives a
	// second image to select later.
	EXPECT_EQ(system("imgfetch --name=other testimg:/u"), 0);
	EXPECT_EQ(system("kernel vmlinuz"), 0);
	EXPECT_EQ(test_image_opened, std::vector<std::string>{"u"});
	EXPECT_STREQ(img->cmdline, "console=ttyS0 quiet") << "no arguments given: the old ones stay";
	EXPECT_EQ(system("imgselect other"), 0);
	EXPECT_EQ(find_selected_image(), find_image("other"));

	// "imgargs" with nothing after the name clears the command line.
	EXPECT_EQ(system("imgargs vmlinuz"), 0);
	// Cleared means a null pointer here, not an empty string.
	EXPECT_EQ(img->cmdline, nullptr);
	EXPECT_EQ(system("imgargs vmlinuz a  b"), 0);
	EXPECT_STREQ(img->cmdline, "a b");
}

TEST_F(ImageCommands, FetchNamesAndMarksAutofree) {
	EXPECT_EQ(system("imgfetch --name=x --autofree testimg:/u"), 0);
	image* img = find_image("x");
	ASSERT_NE(img, nullptr);
	EXPECT_TRUE(img->flags & IMAGE_AUTO_UNREGISTER);
	EXPECT_EQ(find_selected_image(), nullptr) << "fetching selects nothing";
	EXPECT_EQ(system("module testimg:/data"), 0) << "any contents may be fetched";
	EXPECT_EQ(system("initrd -n r testimg:/u"), 0);
	// The list follows the order of registration. "data" shows no type, because its contents are
	// not recognised as an image.
	EXPECT_EQ(stat_lines(), "x : 13 bytes [test] [AUTOFREE]\n"
				"data : 12 bytes\n"
				"r : 13 bytes [test]\n");
	// Executing an autofree image unregisters it afterwards.
	EXPECT_EQ(system("imgexec x"), 0);
	EXPECT_EQ(find_image("x"), nullptr);
	// One log entry shows that the image really ran before it was unregistered.
	EXPECT_EQ(test_image_log.size(), 1u);
}

TEST_F(ImageCommands, FailuresAndTheirMessages) {
	struct {
		const char* line;
		const char* message;
	} cases[] = {
		{"imgselect testimg:/data", "Could not select: "},
		{"boot data", "Could not boot: "},
		{"kernel", "Usage:"},
		{"imgargs", "Usage:"},
	};
	// "boot data" below finds this image by name and fails because the contents cannot be
	// executed.
	EXPECT_EQ(system("imgfetch testimg:/data"), 0);
	for (auto& c : cases) {
		// Drops the text of the previous case, which could otherwise satisfy the search.
		output();
		EXPECT_NE(system(c.line), 0) << c.line;
		EXPECT_NE(output().find(c.message), std::string::npos) << c.line;
	}
	// The image fetched before a failing step stays registered.
	EXPECT_NE(find_image("data"), nullptr);
}

TEST_F(ImageCommands, BootWithoutSelectionFails) {
	for (const char* cmd : {"boot", "chain", "imgexec"}) {
		output();
		EXPECT_EQ(system(cmd), ENOENT_IMGCMD) << cmd;
		EXPECT_EQ(output(), "No image selected\n");
	}
	// So that a script can fall back.
	EXPECT_EQ(system("boot || echo fallback"), 0);
	EXPECT_EQ(output(), "No image selected\nfallback\n");

	// The source text "status=3" makes the image return 3, which "boot" must hand on unchanged.
	// The single log entry also shows that the failed attempts above ran nothing.
	EXPECT_EQ(system("kernel testimg:/three"), 0);
	EXPECT_EQ(system("boot"), 3) << "the image's own status";
	EXPECT_EQ(test_image_log.size(), 1u);
}

TEST_F(ImageCommands, ChainReplaceEndsTheScript) {
	// The second line replaces the running script, so the third must not be reached.
	test_image_sources["script"] = "#!tarn\nchain --replace testimg:/next\necho not reached\n";
	output();
	EXPECT_EQ(system("chain testimg:/script"), 0);
	EXPECT_EQ(output().find("not reached"), std::string::npos);
	ASSERT_EQ(test_image_log.size(), 1u);
	// Comparing rfind from position 0 with 0 tests for a prefix.
	EXPECT_EQ(test_image_log[0].rfind("next at testimg:/next", 0), 0u) << test_image_log[0];
	EXPECT_EQ(shell_stop_state, 0) << "the stop ended with the script";

	// Outside an executing image there is nothing to replace.
	output();
	EXPECT_NE(system("chain --replace testimg:/u"), 0);
	EXPECT_NE(output().find("Could not boot: "), std::string::npos);
	// Still one entry: the refused replacement was not executed.
	EXPECT_EQ(test_image_log.size(), 1u);
}

TEST_F(ImageCommands, StatAndFree) {
	for (const char* name : {"a", "b", "c"}) {
		EXPECT_EQ(system((std::string("imgfetch -n ") + name + " testimg:/u").c_str()), 0);
	}
	output();
	// Images are listed in the order of the arguments, not in the order they were registered.
	EXPECT_EQ(system("imgstat c a"), 0);
	EXPECT_EQ(output(), "c : 13 bytes [test]\na : 13 bytes [test]\n");

	output();
	EXPECT_EQ(system("imgfree a missing c"), ENOENT_IMGCMD);
	EXPECT_EQ(output(), "\"missing\": no such image\n");
	EXPECT_EQ(find_image("a"), nullptr) << "names before the missing one are freed";
	EXPECT_NE(find_image("c"), nullptr) << "names after it are not";

	// With "a" gone, the list holds "b", "c" and "d", and imgfree without names must remove them
	// all.
	EXPECT_EQ(system("imgfetch -n d testimg:/u"), 0);
	output();
	EXPECT_EQ(system("imgfree"), 0);
	EXPECT_TRUE(list_empty(&images));
	EXPECT_EQ(system("imgstat"), 0);
	EXPECT_EQ(output(), "");
}

TEST_F(ImageCommands, TimeoutReachesTheDownload) {
	// The option counts ticks, so the command may not give up before 1024 have passed. The upper
	// bound leaves some room for the last poll.
	unsigned long start = currticks();
	EXPECT_NE(system("imgselect -t 1024 testimg:/stalled"), 0);
	unsigned long waited = currticks() - start;
	EXPECT_GE(waited, 1024u);
	EXPECT_LT(waited, 1400u);
	// A download that timed out leaves no half-filled image registered.
	EXPECT_EQ(find_image("stalled"), nullptr);
}

} // namespace
} // namespace tarn
