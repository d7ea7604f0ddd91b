/*
 * Runs the sanhook, sanunhook and sanboot commands through the shell and checks three things: the
 * console text, the return code and which drives sandev_find still reports. Two test disks,
 * reached by testdisk URIs, stand behind the drives, and a stub ACPI protocol accepts the tables
 * that describe them. Drives stay hooked between commands within a test, and several steps build
 * on that.
 */
#include "tests/unit/efi/expose_fixture.h"
#include "tests/unit/net/proto/san/san_test_disk.h"
#include "tests/platform/test_console.h"
#include "efi/expose/block.h"
#include "efi/protocols/acpi_table.h"
#include "net/proto/san/sanboot.h"
#include "shell/command.h"

namespace tarn {
namespace {

using san_test::test_disk;

// Accepts any table and hands back a fixed key; nothing is stored, so uninstalling has nothing to
// undo.
efi_status EFIAPI acpi_install(efi_acpi_table_protocol*, const void*, uintptr_t, uintptr_t* key) {
	*key = 1;
	return EFI_SUCCESS;
}
efi_status EFIAPI acpi_uninstall(efi_acpi_table_protocol*, uintptr_t) { return EFI_SUCCESS; }

// Provides the ACPI stub, both disks and a network device. The base class is set up first and torn
// down last, so the additions live inside its lifetime.
class SanCommands : public ExposeTest {
protected:
	efi_acpi_table_protocol acpi{acpi_install, acpi_uninstall};
	test_disk disk{"a", 64};
	test_disk other{"b", 64};

	void SetUp() override {
		ExposeTest::SetUp();
		test_console::reset();
		efi_acpi_table = &acpi;
		add_nic();
	}
	void TearDown() override {
		// Covers 0x80 to 0x87, which includes the drive numbers the tests hook, so a test that
		// ends early leaves none behind for the next.
		for (unsigned drive = 0x80; drive < 0x88; drive++)
			efi_block_unhook(drive);
		uint8_t none = 0;
		settings_store(nullptr, &san_drive_setting, &none, 0);
		settings_store(nullptr, &keep_san_setting, &none, 0);
		efi_acpi_table = nullptr;
		ExposeTest::TearDown();
	}
	// Returns just this command's console text, without carriage returns. The return code is
	// optional for callers that check only the text.
	std::string run(const char* line, int* rc = nullptr) {
		test_console::clear_output();
		int status = system(line);
		if (rc)
			*rc = status;
		std::string plain;
		for (const char* c = test_console::output(); *c; c++)
			if (*c != '\r')
				plain += *c;
		return plain;
	}
};

TEST_F(SanCommands, SanhookHooksWithoutBooting) {
	int rc;
	EXPECT_EQ(run("sanhook -d 0x81 testdisk://a", &rc), "Registered SAN device 0x81\n");
	EXPECT_EQ(rc, 0);
	EXPECT_NE(sandev_find(0x81), nullptr);
	EXPECT_EQ(sandev_find(0x80), nullptr);
	// The default drive follows "san-drive"; several paths make one device.
	uint8_t drive = 0x83;
	ASSERT_EQ(settings_store(nullptr, &san_drive_setting, &drive, 1), 0);
	// Two URIs with no -d give a single drive at the number set above, with both disks as its
	// paths.
	EXPECT_EQ(run("sanhook testdisk://b testdisk://a", &rc), "Registered SAN device 0x83\n");
	ASSERT_NE(sandev_find(0x83), nullptr);
	EXPECT_EQ(sandev_find(0x83)->paths, 2u);
	// A drive in use: the registration's error, nothing else hooked.
	EXPECT_NE(run("sanhook -d 0x81 testdisk://b", &rc).find("Could not open SAN device: "), std::string::npos);
	EXPECT_EQ(rc, SANDEV_EADDRINUSE);
	// A root path is required.
	run("sanhook", &rc);
	EXPECT_NE(rc, 0);
}

TEST_F(SanCommands, NoDescribeSkipsTheTables) {
	// Without the ACPI protocol the drive is still registered, but describing it fails and that
	// error becomes the return code. The drive stays hooked, so it must be removed before 0x80 can
	// be used again.
	efi_acpi_table = nullptr;
	int rc;
	EXPECT_EQ(run("sanhook testdisk://a", &rc), "Registered SAN device 0x80\nCould not describe SAN devices: " +
							    std::string(strerror(EFI_BLOCK_ENOTSUP_ACPI)) + "\n");
	EXPECT_EQ(rc, EFI_BLOCK_ENOTSUP_ACPI);
	efi_block_unhook(0x80);
	EXPECT_EQ(run("sanhook --no-describe testdisk://a", &rc), "Registered SAN device 0x80\n");
	EXPECT_EQ(rc, 0);
}

TEST_F(SanCommands, SanunhookUnhooksTheDefaultDrive) {
	run("sanhook testdisk://a");
	run("sanhook -d 0x82 testdisk://b");
	int rc;
	// With no -d the default 0x80 is removed, and 0x82 must be left alone.
	EXPECT_EQ(run("sanunhook", &rc), "Unregistered SAN device 0x80\n");
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(sandev_find(0x80), nullptr);
	EXPECT_NE(sandev_find(0x82), nullptr);
	EXPECT_EQ(run("sanunhook -d 0x82"), "Unregistered SAN device 0x82\n");
	EXPECT_EQ(sandev_find(0x82), nullptr);
	run("sanunhook testdisk://a", &rc); // takes no root path
	EXPECT_NE(rc, 0);
}

TEST_F(SanCommands, SanbootBootsAndUnhooks) {
	int rc;
	// The boot attempt is expected to fail; the drive hooked for it must be released all the same,
	// and the command still reports an error.
	std::string out = run("sanboot testdisk://a", &rc);
	EXPECT_NE(
		out.find(
			"Registered SAN device 0x80\nBooting from SAN device 0x80\nBoot from SAN device 0x80 failed: "),
		std::string::npos)
		<< out;
	EXPECT_NE(out.find("Unregistered SAN device 0x80\n"), std::string::npos) << out;
	EXPECT_NE(rc, 0);
	EXPECT_EQ(sandev_find(0x80), nullptr);

	// --keep and a named file.
	out = run("sanboot -k -f \\grub.efi testdisk://a", &rc);
	EXPECT_NE(out.find("Booting \\grub.efi from SAN device 0x80\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("Unregistered"), std::string::npos) << out;
	// The next command depends on this drive still being hooked.
	EXPECT_NE(sandev_find(0x80), nullptr);

	// Without a root path: boots the hooked drive and keeps it.
	out = run("sanboot", &rc);
	EXPECT_EQ(out.find("Registered"), std::string::npos) << out;
	EXPECT_NE(out.find("Booting from SAN device 0x80\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("Unregistered"), std::string::npos) << out;
	EXPECT_NE(sandev_find(0x80), nullptr);

	// "keep-san" preserves a disk booted by URI.
	efi_block_unhook(0x80);
	uint8_t keep = 1;
	ASSERT_EQ(settings_store(nullptr, &keep_san_setting, &keep, 1), 0);
	// No -k is given here, so the setting alone has to keep the drive.
	out = run("sanboot testdisk://a");
	EXPECT_NE(out.find("Preserving SAN device 0x80\n"), std::string::npos) << out;
	EXPECT_NE(sandev_find(0x80), nullptr);

	// A drive never hooked.
	out = run("sanboot -d 0x85", &rc);
	EXPECT_EQ(rc, EFI_BLOCK_ENODEV_DRIVE);
}

} // namespace
} // namespace tarn
