// The image file system: opening images by name, reading, positions, information and
// the root directory's listing.
#include "tests/unit/efi/expose_fixture.h"
#include "efi/expose/file.h"
#include "efi/protocols/block_io.h"
#include "efi/protocols/disk_io.h"
#include "efi/protocols/simple_file_system.h"

namespace tarn {
namespace {

// Each test gets a fresh handle with two images behind it, and root is the open volume through
// which they are reached. Teardown also checks that uninstalling removes all three protocols from
// the handle.
class FileTest : public ExposeTest {
protected:
	efi_handle handle = nullptr;
	efi_file_protocol* root = nullptr;
	std::string kernel_data;

	void SetUp() override {
		ExposeTest::SetUp();
		// 1200 letters that repeat every 26, so a read from a wrong offset gives different text
		// unless it is off by a multiple of 26.
		for (int i = 0; i < 1200; i++)
			kernel_data += static_cast<char>('a' + i % 26);
		// The order of registration matters: the directory listing is expected to give kernel
		// first, then initrd.
		add_image("kernel", kernel_data);
		add_image("initrd", "initial ramdisk");
		// The handle is still null, so this install creates it. The file system is then added to a
		// handle that already has a device path.
		fw.install(&handle, EFI_DEVICE_PATH_PROTOCOL_GUID, nic_path.data());
		ASSERT_EQ(efi_file_install(handle), 0);
		auto* fs = protocol<efi_simple_file_system_protocol>(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
		ASSERT_NE(fs, nullptr);
		ASSERT_EQ(fs->open_volume(fs, &root), EFI_SUCCESS);
	}
	void TearDown() override {
		efi_file_uninstall(handle);
		EXPECT_EQ(fw.find(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
		EXPECT_EQ(fw.find(handle, EFI_DISK_IO_PROTOCOL_GUID), nullptr);
		EXPECT_EQ(fw.find(handle, EFI_BLOCK_IO_PROTOCOL_GUID), nullptr);
		ExposeTest::TearDown();
	}
	efi_status open(efi_file_protocol* from, const char16_t* name, efi_file_protocol** out,
			uint64_t mode = EFI_FILE_MODE_READ) {
		// The protocol takes a pointer to non-const characters, so the name is passed as a private
		// copy that lasts only for the call.
		std::u16string copy(name);
		return from->open(from, out, copy.data(), mode, 0);
	}
	// The name follows the fixed header directly and is read up to its zero terminator, so the
	// buffer must hold a complete entry.
	std::u16string info_name(const std::vector<uint8_t>& buf) {
		return std::u16string(reinterpret_cast<const char16_t*>(buf.data() + EFI_FILE_INFO_HEADER));
	}
};

TEST_F(FileTest, OpensImagesByNameWhateverTheCaseOrLeadingBackslashes) {
	for (const char16_t* name : {u"kernel", u"\\kernel", u"KERNEL", u"\\\\Kernel"}) {
		efi_file_protocol* f = nullptr;
		ASSERT_EQ(open(root, name, &f), EFI_SUCCESS);
		ASSERT_NE(f, root);
		// Starts at 1 so that the 0 expected below must have been written by the call.
		uint64_t pos = 1;
		EXPECT_EQ(f->get_position(f, &pos), EFI_SUCCESS);
		EXPECT_EQ(pos, 0u);
		EXPECT_EQ(f->close(f), EFI_SUCCESS);
	}
	efi_file_protocol* f = nullptr;
	EXPECT_EQ(open(root, u"vmlinuz", &f), EFI_NOT_FOUND);
	// A character beyond eight bits does not match a truncated look-alike.
	EXPECT_EQ(open(root, u"k\u0165rnel", &f), EFI_NOT_FOUND);
	EXPECT_EQ(open(root, u"kernel", &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE), EFI_WRITE_PROTECTED);
	EXPECT_EQ(open(root, u"kernel", &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE),
		  EFI_WRITE_PROTECTED);
	EXPECT_EQ(root->open(root, nullptr, const_cast<char16_t*>(u"kernel"), EFI_FILE_MODE_READ, 0),
		  EFI_INVALID_PARAMETER);
}

TEST_F(FileTest, DotEmptyAndRelativeNames) {
	efi_file_protocol* f = nullptr;
	EXPECT_EQ(open(root, u".", &f), EFI_SUCCESS);
	// The root is a single shared instance: opening it by a dot or an empty name gives back the
	// same pointer, not a new file to close.
	EXPECT_EQ(f, root);
	EXPECT_EQ(open(root, u"", &f), EFI_SUCCESS);
	EXPECT_EQ(f, root);
	efi_file_protocol* kernel;
	ASSERT_EQ(open(root, u"kernel", &kernel), EFI_SUCCESS);
	// Only the root directory holds files.
	EXPECT_EQ(open(kernel, u"initrd", &f), EFI_NOT_FOUND);
	// A leading backslash starts from the root even when the call is made on an open file.
	EXPECT_EQ(open(kernel, u"\\initrd", &f), EFI_SUCCESS);
	EXPECT_EQ(f->close(f), EFI_SUCCESS);
	EXPECT_EQ(open(kernel, u"..", &f), EFI_SUCCESS);
	EXPECT_EQ(f, root);
	// Closing the root leaves it usable; deleting a file only closes it.
	EXPECT_EQ(root->close(root), EFI_SUCCESS);
	// The warning says that the file was not deleted. The instance is closed all the same, so
	// kernel must not be used or closed after this.
	EXPECT_EQ(kernel->delete_file(kernel), EFI_WARN_DELETE_FAILURE);
	EXPECT_EQ(open(root, u"kernel", &f), EFI_SUCCESS);
	EXPECT_EQ(f->close(f), EFI_SUCCESS);
}

// Only the root and files opened and not yet closed are Tarn's: a copy of an instance
// is refused, and the file it copied stays as it was.
TEST_F(FileTest, AnInstanceTarnDidNotOpenIsRefused) {
	efi_file_protocol* f = nullptr;
	ASSERT_EQ(open(root, u"kernel", &f), EFI_SUCCESS);
	// The copy has the same function pointers and contents, so only its address tells it from the
	// real instance.
	efi_file_protocol copy = *f;
	uint8_t buf[8];
	uintptr_t size = sizeof(buf);
	uint64_t pos = 0;
	EXPECT_EQ(copy.read(&copy, &size, buf), EFI_INVALID_PARAMETER);
	EXPECT_EQ(copy.set_position(&copy, 4), EFI_INVALID_PARAMETER);
	EXPECT_EQ(copy.close(&copy), EFI_INVALID_PARAMETER);
	// Had the refused set_position reached the original, this would give 4.
	EXPECT_EQ(f->get_position(f, &pos), EFI_SUCCESS);
	EXPECT_EQ(pos, 0u);
	EXPECT_EQ(f->close(f), EFI_SUCCESS);
}

TEST_F(FileTest, ReadsAndPositions) {
	efi_file_protocol* f;
	ASSERT_EQ(open(root, u"kernel", &f), EFI_SUCCESS);
	std::vector<char> buf(1000);
	ASSERT_EQ(f->set_position(f, 900), EFI_SUCCESS);
	// size carries the buffer's room in and the bytes read out: from 900, only 300 of the 1000
	// asked for are left.
	uintptr_t size = buf.size();
	ASSERT_EQ(f->read(f, &size, buf.data()), EFI_SUCCESS);
	EXPECT_EQ(size, 300u);
	EXPECT_EQ(std::string(buf.data(), 300), kernel_data.substr(900));
	uint64_t pos;
	EXPECT_EQ(f->get_position(f, &pos), EFI_SUCCESS);
	EXPECT_EQ(pos, 1200u);
	size = buf.size();
	// Reading at the end is a success with no bytes, which is how a caller learns that the file is
	// finished.
	EXPECT_EQ(f->read(f, &size, buf.data()), EFI_SUCCESS);
	EXPECT_EQ(size, 0u);

	// The end itself, 1200, is a valid position; one past it is refused.
	EXPECT_EQ(f->set_position(f, 1201), EFI_UNSUPPORTED);
	EXPECT_EQ(f->set_position(f, 1200), EFI_SUCCESS);
	EXPECT_EQ(f->set_position(f, 0), EFI_SUCCESS);
	// All ones is a request for the end of the file, not an offset, and so escapes the range
	// check.
	EXPECT_EQ(f->set_position(f, ~0ULL), EFI_SUCCESS);
	EXPECT_EQ(f->get_position(f, &pos), EFI_SUCCESS);
	EXPECT_EQ(pos, 1200u);

	EXPECT_EQ(f->set_position(f, 0), EFI_SUCCESS);
	size = 10;
	ASSERT_EQ(f->read(f, &size, buf.data()), EFI_SUCCESS);
	EXPECT_EQ(std::string(buf.data(), 10), kernel_data.substr(0, 10));
	size = 10;
	EXPECT_EQ(f->write(f, &size, buf.data()), EFI_WRITE_PROTECTED);
	EXPECT_EQ(f->set_info(f, &EFI_FILE_INFO_ID, 0, nullptr), EFI_WRITE_PROTECTED);
	EXPECT_EQ(f->flush(f), EFI_SUCCESS);
	EXPECT_EQ(f->close(f), EFI_SUCCESS);
}

TEST_F(FileTest, OpenFileKeepsItsImageAfterUnregistration) {
	efi_file_protocol* f;
	ASSERT_EQ(open(root, u"initrd", &f), EFI_SUCCESS);
	image* img = find_image("initrd");
	// The image can no longer be found by name, but the open file keeps it alive, so the read
	// below must still give its data.
	unregister_image(img);
	char buf[32];
	uintptr_t size = sizeof(buf);
	ASSERT_EQ(f->read(f, &size, buf), EFI_SUCCESS);
	EXPECT_EQ(std::string(buf, size), "initial ramdisk");
	EXPECT_EQ(f->close(f), EFI_SUCCESS);
}

TEST_F(FileTest, RootDirectoryListsEveryImageThenEnds) {
	std::vector<std::u16string> names;
	// Two entries and the empty read that ends the list need three rounds; the bound stops a
	// listing that would not end.
	for (int i = 0; i < 4; i++) {
		std::vector<uint8_t> buf(200);
		uintptr_t size = buf.size();
		ASSERT_EQ(root->read(root, &size, buf.data()), EFI_SUCCESS);
		if (size == 0)
			break;
		efi_file_info info;
		// Copies just the fixed header, as the name after it varies in length and is read on its
		// own.
		std::memcpy(&info, buf.data(), EFI_FILE_INFO_HEADER);
		EXPECT_EQ(info.size, size);
		EXPECT_EQ(info.attribute, EFI_FILE_READ_ONLY);
		names.push_back(info_name(buf));
		// The size counts two bytes for each character and the terminator: kernel adds 2 * 7 = 14,
		// initrd the same.
		EXPECT_EQ(info.size, EFI_FILE_INFO_HEADER + 2 * (names.back().size() + 1));
		EXPECT_EQ(info.file_size, names.back() == u"kernel" ? 1200u : 15u);
	}
	EXPECT_EQ(names, (std::vector<std::u16string>{u"kernel", u"initrd"}));

	// A short buffer says what the entry needs and does not move on.
	EXPECT_EQ(root->set_position(root, 12345), EFI_SUCCESS);
	std::vector<uint8_t> buf(200);
	uintptr_t size = 10;
	EXPECT_EQ(root->read(root, &size, buf.data()), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, EFI_FILE_INFO_HEADER + 14);
	// size now holds what the failed call asked for, so this also shows that a buffer of exactly
	// that size is enough.
	ASSERT_EQ(root->read(root, &size, buf.data()), EFI_SUCCESS);
	EXPECT_EQ(info_name(buf), u"kernel");
}

TEST_F(FileTest, InformationAboutFilesTheRootAndTheVolume) {
	efi_file_protocol* f;
	ASSERT_EQ(open(root, u"kernel", &f), EFI_SUCCESS);
	// The fill value shows below that a call refused for a short buffer writes nothing into it.
	std::vector<uint8_t> buf(200, 0xee);
	uintptr_t needed = EFI_FILE_INFO_HEADER + 2 * 7;
	uintptr_t size = needed - 1;
	EXPECT_EQ(f->get_info(f, &EFI_FILE_INFO_ID, &size, buf.data()), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, needed);
	EXPECT_EQ(buf[0], 0xee);
	ASSERT_EQ(f->get_info(f, &EFI_FILE_INFO_ID, &size, buf.data()), EFI_SUCCESS);
	EXPECT_EQ(info_name(buf), u"kernel");
	EXPECT_EQ(f->close(f), EFI_SUCCESS);

	size = buf.size();
	ASSERT_EQ(root->get_info(root, &EFI_FILE_INFO_ID, &size, buf.data()), EFI_SUCCESS);
	efi_file_info info;
	std::memcpy(&info, buf.data(), EFI_FILE_INFO_HEADER);
	// The root's name is empty, so only the two-byte terminator follows the header.
	EXPECT_EQ(size, EFI_FILE_INFO_HEADER + 2);
	EXPECT_EQ(info.attribute, EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY);
	EXPECT_EQ(info.file_size, 0u);

	// The label Tarn needs five two-byte units with its terminator, 10 bytes, so 9 is one short.
	size = EFI_FILE_SYSTEM_INFO_HEADER + 9;
	EXPECT_EQ(root->get_info(root, &EFI_FILE_SYSTEM_INFO_ID, &size, buf.data()), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, EFI_FILE_SYSTEM_INFO_HEADER + 10);
	ASSERT_EQ(root->get_info(root, &EFI_FILE_SYSTEM_INFO_ID, &size, buf.data()), EFI_SUCCESS);
	efi_file_system_info fsinfo;
	std::memcpy(&fsinfo, buf.data(), EFI_FILE_SYSTEM_INFO_HEADER);
	EXPECT_EQ(fsinfo.read_only, 1);
	// The volume's size is the sum of the images, 1200 + 15.
	EXPECT_EQ(fsinfo.volume_size, 1215u);
	EXPECT_EQ(fsinfo.free_space, 0u);
	EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf.data() + EFI_FILE_SYSTEM_INFO_HEADER)), u"Tarn");

	efi_guid other = EFI_DISK_IO_PROTOCOL_GUID;
	EXPECT_EQ(root->get_info(root, &other, &size, buf.data()), EFI_UNSUPPORTED);
}

TEST_F(FileTest, DummyDiskIsHeldByTarnAndHasNoMedia) {
	auto* blk = protocol<efi_block_io_protocol>(handle, EFI_BLOCK_IO_PROTOCOL_GUID);
	auto* disk = protocol<efi_disk_io_protocol>(handle, EFI_DISK_IO_PROTOCOL_GUID);
	ASSERT_TRUE(blk && disk);
	EXPECT_EQ(blk->media->media_id, 0x5461726eu);
	EXPECT_TRUE(blk->media->media_present && blk->media->read_only);
	EXPECT_EQ(blk->media->block_size, 1u);
	char buf[16];
	EXPECT_EQ(blk->reset(blk, 0), EFI_SUCCESS);
	// The media is marked present, yet reads and writes answer that there is none: the disk exists
	// as an interface without giving out data.
	EXPECT_EQ(blk->read_blocks(blk, 0, 0, sizeof(buf), buf), EFI_NO_MEDIA);
	EXPECT_EQ(blk->write_blocks(blk, 0, 0, sizeof(buf), buf), EFI_NO_MEDIA);
	EXPECT_EQ(blk->flush_blocks(blk), EFI_SUCCESS);
	EXPECT_EQ(disk->read_disk(disk, 0, 0, sizeof(buf), buf), EFI_NO_MEDIA);
	EXPECT_EQ(disk->write_disk(disk, 0, 0, sizeof(buf), buf), EFI_NO_MEDIA);
	// No firmware disk driver can bind the dummy disk.
	void* intf;
	efi_handle other = fw.new_handle();
	// Tarn already holds the protocol open, so an exclusive request by another agent, as a driver
	// would make when binding, is denied.
	EXPECT_EQ(fw.bs.open_protocol(handle, &EFI_DISK_IO_PROTOCOL_GUID, &intf, other, handle,
				      EFI_OPEN_PROTOCOL_BY_DRIVER),
		  EFI_ACCESS_DENIED);
}

TEST_F(FileTest, InstallFailureLeavesNothingBehind) {
	// A handle that already has a file system refuses a second one.
	efi_handle busy = nullptr;
	efi_simple_file_system_protocol other{};
	fw.install(&busy, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &other);
	// The file system already on the handle makes the install fail; the two disk protocols must
	// then be absent, or a half-installed handle would remain.
	EXPECT_NE(efi_file_install(busy), 0);
	EXPECT_EQ(fw.find(busy, EFI_DISK_IO_PROTOCOL_GUID), nullptr);
	EXPECT_EQ(fw.find(busy, EFI_BLOCK_IO_PROTOCOL_GUID), nullptr);
}

} // namespace
} // namespace tarn
