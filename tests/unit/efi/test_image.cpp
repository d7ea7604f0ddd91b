// The "EFI" image type: probing through LoadImage, and running an image on the device
// opened last with its load options, Tarn's file system and the claim released.
#include "tests/unit/efi/expose_fixture.h"
#include "efi/protocols/simple_file_system.h"

namespace tarn {
namespace {

class EfiImageTest : public ExposeTest {
protected:
	const std::string pe = std::string("MZ") + std::string(62, '\0');
	// What the image saw while it ran.
	struct seen {
		bool ran = false;
		std::u16string options;
		uint32_t options_size = 0;
		efi_handle device = nullptr;
		bool file_system = false;
		int claimed = -1;
		efi_tpl tpl = 0;
	} seen;

	void SetUp() override {
		ExposeTest::SetUp();
		images.run = [this](fake_efi_loaded_image& img) {
			seen.ran = true;
			seen.options_size = img.loaded.load_options_size;
			if (img.loaded.load_options)
				seen.options = static_cast<char16_t*>(img.loaded.load_options);
			seen.device = img.loaded.device_handle;
			seen.file_system = fw.find(seen.device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) != nullptr;
			seen.claimed = efi_snp_claimed();
			seen.tpl = fw.tpl;
			return EFI_SUCCESS;
		};
	}
};

TEST_F(EfiImageTest, ProbeRecognisesWhatTheFirmwareLoadsAndLeavesNothingLoaded) {
	image* img = add_image("probe.efi", pe);
	ASSERT_NE(img->type, nullptr);
	EXPECT_STREQ(img->type->name, "EFI");
	EXPECT_EQ(images.live(), 0u);
	ASSERT_EQ(images.images.size(), 1u);
	// Probed from the empty path, with Tarn as the parent.
	EXPECT_EQ(images.images[0]->path, (std::vector<uint8_t>{0x7f, 0xff, 4, 0}));
	EXPECT_EQ(images.images[0]->parent, fw.image);

	image* text = add_image("notes", "plain text");
	EXPECT_TRUE(!text->type || std::string(text->type->name) != "EFI");

	// An unsigned image the firmware refuses to trust fails, and is unloaded too.
	images.load_status = EFI_SECURITY_VIOLATION;
	image* unsigned_img = add_image("unsigned", pe);
	EXPECT_TRUE(!unsigned_img->type || std::string(unsigned_img->type->name) != "EFI");
	EXPECT_EQ(images.images.size(), 2u);
	EXPECT_EQ(images.live(), 0u);
}

TEST_F(EfiImageTest, RunsWithLoadOptionsTheFileSystemAndTheClaimReleased) {
	test_nic* nic = add_nic();
	efi_snp_device* snpdev = efi_snp_find_by_netdev(nic->netdev);
	ASSERT_NE(snpdev, nullptr);
	image* img = add_image("boot.efi", pe, "a=1");
	ASSERT_EQ(image_exec(img), 0);

	ASSERT_TRUE(seen.ran);
	EXPECT_EQ(seen.options, u"boot.efi a=1");
	EXPECT_EQ(seen.options_size, 26u);
	EXPECT_EQ(seen.device, snpdev->handle);
	EXPECT_TRUE(seen.file_system);
	EXPECT_EQ(seen.claimed, 0);
	EXPECT_EQ(seen.tpl, TPL_APPLICATION);

	// The path: the exposed device's nodes, a file-path node naming the image, the end.
	const std::vector<uint8_t>& path = images.images.back()->path;
	size_t prefix = efi_devpath_len(snpdev->path) - 4;
	ASSERT_EQ(path.size(), prefix + 22 + 4);
	EXPECT_EQ(0, std::memcmp(path.data(), snpdev->path, prefix));
	EXPECT_EQ(path[prefix], MEDIA_DEVICE_PATH);
	EXPECT_EQ(path[prefix + 1], 4);
	EXPECT_EQ(path[prefix + 2], 22);
	std::u16string name(9, u'?');
	std::memcpy(name.data(), path.data() + prefix + 4, 18);
	EXPECT_EQ(name, std::u16string(u"boot.efi") + u'\0');
	EXPECT_EQ(std::vector<uint8_t>(path.end() - 4, path.end()), (std::vector<uint8_t>{0x7f, 0xff, 4, 0}));

	// Afterwards: everything removed, the claim held again at TPL_CALLBACK.
	EXPECT_EQ(fw.find(snpdev->handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
	EXPECT_TRUE(efi_snp_claimed());
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	EXPECT_EQ(images.live(), 0u);
}

TEST_F(EfiImageTest, WithoutACommandLineTheNameAloneIsTheLoadOptions) {
	add_nic();
	image* img = add_image("shell.efi", pe);
	ASSERT_EQ(image_exec(img), 0);
	EXPECT_EQ(seen.options, u"shell.efi");
	EXPECT_EQ(seen.options_size, 20u);
}

TEST_F(EfiImageTest, AFailingImageIsReportedAndNotUnloadedAgain) {
	add_nic();
	image* img = add_image("fail.efi", pe);
	images.run = [](fake_efi_loaded_image&) { return EFI_ACCESS_DENIED; };
	int rc = image_exec(img);
	EXPECT_NE(rc, 0);
	EXPECT_EQ(error_to_efi(rc), EFI_ACCESS_DENIED);
	EXPECT_TRUE(efi_snp_claimed());
	// The fixture fails the test on any UnloadImage after StartImage returned.
}

TEST_F(EfiImageTest, WithoutAnOpenedDeviceNothingIsInstalledOrLoaded) {
	test_nic* nic = add_nic(net_test::mac_a, false);
	image* img = add_image("boot.efi", pe);
	size_t probed = images.images.size();
	int rc = image_exec(img);
	EXPECT_EQ(error_code_of(rc), unsigned(ENODEV));
	EXPECT_EQ(error_to_efi(rc), EFI_DEVICE_ERROR);
	EXPECT_FALSE(seen.ran);
	EXPECT_EQ(images.images.size(), probed);
	EXPECT_EQ(fw.find(efi_snp_find_by_netdev(nic->netdev)->handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
}

TEST_F(EfiImageTest, LoadFailureUndoesTheInstallations) {
	test_nic* nic = add_nic();
	image* img = add_image("boot.efi", pe);
	images.load_status = EFI_SECURITY_VIOLATION;
	int rc = image_exec(img);
	EXPECT_EQ(error_to_efi(rc), EFI_SECURITY_VIOLATION);
	EXPECT_FALSE(seen.ran);
	EXPECT_EQ(images.live(), 0u);
	EXPECT_EQ(fw.find(efi_snp_find_by_netdev(nic->netdev)->handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
}

TEST_F(EfiImageTest, TheDeviceMayGoAwayWhileTheImageRuns) {
	test_nic* nic = add_nic();
	efi_handle handle = efi_snp_find_by_netdev(nic->netdev)->handle;
	image* img = add_image("boot.efi", pe);
	images.run = [&](fake_efi_loaded_image&) {
		unregister_netdev(nic->netdev);
		EXPECT_EQ(efi_snp_find_by_netdev(nic->netdev), nullptr);
		return EFI_SUCCESS;
	};
	EXPECT_EQ(image_exec(img), 0);
	// What the image type installed came off the handle it was put on.
	EXPECT_EQ(fw.find(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
}

} // namespace
} // namespace tarn
