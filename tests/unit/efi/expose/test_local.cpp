/*
 * Opens "file:" URIs against two fake volumes and checks what reaches the requester. A name
 * without a label resolves on the volume Tarn was loaded from, relative to the directory of its
 * own image; a label picks another volume. The open itself reports a missing file, while the
 * contents flow later, in scheduler steps, into an xfer_sink that records seeks, pieces and the
 * closing status. After each test both volumes must have no file left open and no recorded misuse.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/platform/fake_efi_fs.h"
#include "tests/unit/efi/fixture.h"
#include "tests/unit/efi/xfer_sink.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "efi/expose/local.h"

namespace tarn {
namespace {

// A media file-path node holding `text` and its NUL.
std::vector<uint8_t> file_node(const std::u16string& text) {
	// A 4-byte header and two bytes per character, NUL included: the 21 characters of
	// \EFI\BOOT\BOOTX64.EFI give 4 + 2 * 22 = 48.
	size_t len = 4 + 2 * (text.size() + 1);
	std::vector<uint8_t> node{4, 4, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
	for (char16_t c : text) {
		node.push_back(static_cast<uint8_t>(c));
		node.push_back(static_cast<uint8_t>(c >> 8));
	}
	node.push_back(0);
	node.push_back(0);
	return node;
}

class LocalTest : public EfiTest {
protected:
	fake_efi_volume boot, other;
	std::vector<uint8_t> image_path;
	xfer_sink sink;

	void SetUp() override {
		EfiTest::SetUp();
		fw.make_image(simple_path());
		efi_image_handle = fw.image;
		efi_loaded_image = &fw.loaded_image;
		efi_loaded_image_path = reinterpret_cast<efi_device_path_protocol*>(fw.device_path.data());
		image_path = file_node(u"\\EFI\\BOOT\\BOOTX64.EFI");
		// The end node goes on before the pointer is taken, because growing the vector may move
		// its buffer.
		image_path.insert(image_path.end(), {0x7f, 0xff, 4, 0});
		fw.loaded_image.file_path = reinterpret_cast<efi_device_path_protocol*>(image_path.data());

		// The same path as the loaded image's device is what makes this the boot volume.
		boot.path = simple_path();
		boot.label = u"TARNBOOT";
		boot.files["\\EFI\\BOOT\\boot.cfg"] = "relative";
		boot.files["\\boot.cfg"] = "absolute";
		boot.files["\\empty"] = "";
		boot.files["\\big"] = std::string(10000, 'x');
		fake_efi_volume_install(fw, boot);
		other.path = {1, 1, 6, 0, 0xcc, 0xdd, 0x7f, 0xff, 4, 0};
		other.label = u"Second";
		other.files["\\hello.txt"] = "from the second volume";
		fake_efi_volume_install(fw, other);
	}
	void TearDown() override {
		EXPECT_EQ(boot.open_files, 0);
		EXPECT_EQ(other.open_files, 0);
		EXPECT_EQ(boot.faults + other.faults, 0);
		efi_loaded_image = nullptr;
		efi_loaded_image_path = nullptr;
		EfiTest::TearDown();
	}
	int open(const char* text) { return xfer_open_uri_string(&sink.xfer, text); }
	void run() {
		// A fixed number of steps, so a stalled transfer fails the checks that follow instead of
		// hanging the test.
		for (int i = 0; i < 10; i++)
			scheduler_step();
	}
};

TEST_F(LocalTest, NamesResolveAgainstTarnsOwnDirectoryOnTheBootVolume) {
	struct {
		const char* uri;
		const char* opened;
		const char* contents;
	} cases[] = {
		{"file:boot.cfg", "\\EFI\\BOOT\\boot.cfg", "relative"},
		{"file:/boot.cfg", "\\boot.cfg", "absolute"},
		{"file://second/hello.txt", "\\hello.txt", "from the second volume"},
		{"file://SECOND/hello.txt", "\\hello.txt", "from the second volume"},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.uri);
		// A fresh sink per case, since the shared one would keep the data and closed state of the
		// case before.
		xfer_sink s;
		ASSERT_EQ(xfer_open_uri_string(&s.xfer, c.uri), 0);
		run();
		EXPECT_TRUE(s.closed);
		EXPECT_EQ(s.rc, 0);
		EXPECT_EQ(s.data, c.contents);
		auto& opened = (std::string(c.uri).find("//") != std::string::npos) ? other.opened : boot.opened;
		ASSERT_FALSE(opened.empty());
		EXPECT_EQ(opened.back(), c.opened);
	}
}

TEST_F(LocalTest, MissingLabelOrFileIsNotFound) {
	// The last case names a volume that exists, but the file is on the other one: a label must not
	// fall back to a search elsewhere.
	for (const char* text : {"file://NOSUCH/hello.txt", "file:/absent", "file://TARNBOOT/hello.txt"}) {
		SCOPED_TRACE(text);
		int rc = open(text);
		EXPECT_EQ(error_code_of(rc), ENOENT) << std::hex << rc;
		EXPECT_EQ(error_to_efi(rc), EFI_NOT_FOUND);
	}
}

TEST_F(LocalTest, StreamsInChunksAfterAnnouncingTheSize) {
	ASSERT_EQ(open("file:/big"), 0);
	run();
	// The size is announced by seeking to the end and back to 0 before any data. Then 4096 + 4096
	// + 1808 = 10000.
	EXPECT_EQ(sink.seeks, (std::vector<int64_t>{10000, 0}));
	EXPECT_EQ(sink.pieces, (std::vector<size_t>{4096, 4096, 1808}));
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(sink.rc, 0);
}

TEST_F(LocalTest, EmptyFileClosesAtOnceWithSuccess) {
	ASSERT_EQ(open("file:/empty"), 0);
	run();
	EXPECT_EQ(sink.seeks, (std::vector<int64_t>{0, 0}));
	EXPECT_TRUE(sink.pieces.empty());
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(sink.rc, 0);
}

TEST_F(LocalTest, WaitsForAWindowAndStopsOnAReadFailure) {
	sink.window = 0;
	ASSERT_EQ(open("file:/big"), 0);
	run();
	EXPECT_FALSE(sink.closed);
	// With no window, even the size announcement is held back. The read failure is set before the
	// window opens, so the first read meets it.
	EXPECT_TRUE(sink.seeks.empty());
	boot.read_status = EFI_DEVICE_ERROR;
	sink.window = 4096;
	run();
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(error_to_efi(sink.rc), EFI_DEVICE_ERROR);
}

TEST_F(LocalTest, RequesterClosingEarlyClosesFileAndVolume) {
	sink.window = 0;
	ASSERT_EQ(open("file:/big"), 0);
	// Two handles are held, the volume's root and the file, and both must be released.
	EXPECT_EQ(boot.open_files, 2);
	interface_shutdown(&sink.xfer, 0);
	run();
	EXPECT_EQ(boot.open_files, 0);
}

// A volume on a SAN disk: each read runs Tarn's scheduler until the disk answers, and
// the scheduler runs the opener's own process too.
TEST_F(LocalTest, ReadsThatRunTheSchedulerStreamTheFileOnce) {
	boot.files["\\big"] = std::string(40000, 'y');
	// Stepping the scheduler inside a read can run the opener's process again before that read has
	// returned. A nested read would repeat or reorder data; 40000 bytes must still arrive as ten
	// pieces, the last of 3136.
	boot.during_read = [] {
		for (int i = 0; i < 8; i++)
			scheduler_step();
	};
	ASSERT_EQ(open("file:/big"), 0);
	run();
	EXPECT_EQ(sink.seeks, (std::vector<int64_t>{40000, 0}));
	EXPECT_EQ(sink.pieces.size(), 10u);
	EXPECT_EQ(sink.data, std::string(40000, 'y'));
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(sink.rc, 0);
}

TEST_F(LocalTest, RequesterClosingDuringAReadLetsTheReadFinish) {
	int reads = 0;
	boot.during_read = [&] {
		if (++reads == 2)
			interface_shutdown(&sink.xfer, 0);
	};
	ASSERT_EQ(open("file:/big"), 0);
	run();
	EXPECT_EQ(reads, 2); // nothing read after the close
	// The second read completes but its data is dropped, as the requester has already closed.
	EXPECT_EQ(sink.pieces, std::vector<size_t>{4096});
	EXPECT_EQ(boot.open_files, 0);
}

TEST_F(LocalTest, OverlongNamesAreRefused) {
	// A label longer than the cap never matches, even when its first part does.
	other.label = u"Second" + std::u16string(EFI_LOCAL_NAME_MAX, u'x');
	EXPECT_EQ(error_code_of(open("file://second/hello.txt")), ENOENT);
	// A file path of Tarn's own image beyond the cap fails the open.
	image_path = file_node(u"\\" + std::u16string(EFI_LOCAL_PATH_MAX + 1, u'd'));
	image_path.insert(image_path.end(), {0x7f, 0xff, 4, 0});
	// The pointer must be set again, because the assignment above replaced the bytes it referred
	// to.
	fw.loaded_image.file_path = reinterpret_cast<efi_device_path_protocol*>(image_path.data());
	EXPECT_EQ(error_code_of(open("file:boot.cfg")), ENAMETOOLONG);
}

TEST(LocalNarrow, MeasuresWithinTheLimitAndWritesOnlyWhatFits) {
	char out[4];
	const char16_t unterminated[] = {u'a', u'b', u'c', u'd', u'e'};
	// The limit of 3 is what ends the scan, as the array has no NUL. The returned length leaves
	// out the NUL, so 3 characters just fit in 4 bytes.
	EXPECT_EQ(efi_local_narrow(out, sizeof(out), unterminated, 3), 3u);
	EXPECT_STREQ(out, "abc");
	memset(out, '#', sizeof(out));
	EXPECT_EQ(efi_local_narrow(out, sizeof(out), unterminated, 5), 5u);
	// Five characters would need 6 bytes, so the length is returned and the buffer stays
	// untouched.
	EXPECT_EQ(out[0], '#');
	EXPECT_EQ(efi_local_narrow(out, sizeof(out), u"hi", 100), 2u);
	EXPECT_STREQ(out, "hi");
}

} // namespace
} // namespace tarn
