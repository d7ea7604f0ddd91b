/*
 * Checks how a SAN disk is offered to the firmware: as a Block I/O protocol on a new handle,
 * through ACPI tables, and as something to boot from. A test registers a test_disk, adds a NIC and
 * calls hook(), and then works through the installed protocols or calls the describe and boot
 * functions. Two fakes stand in for firmware services, one holding ACPI tables and one loading
 * images by device path. Their callbacks are static and reach the running test through a current
 * pointer that SetUp() sets. TearDown() unhooks the drives, since the drive list and the settings
 * are global.
 */
#include <set>
#include "tests/unit/efi/expose_fixture.h"
#include "tests/unit/net/proto/san/san_test_disk.h"
#include "core/settings.h"
#include "core/uri.h"
#include "efi/expose/block.h"
#include "efi/protocols/acpi_table.h"
#include "efi/protocols/simple_file_system.h"
#include "net/proto/san/sanboot.h"

namespace tarn {
namespace {

using san_test::test_disk;

// The firmware's ACPI Table protocol: keeps a copy of every table it holds.
struct fake_acpi {
	efi_acpi_table_protocol protocol{install, uninstall};
	std::map<uintptr_t, std::vector<uint8_t>> tables;
	// Keys are never reused, so a table that was removed and installed again can be told from one
	// that stayed.
	uintptr_t next_key = 100;
	efi_status refuse = EFI_SUCCESS;
	static fake_acpi* current;

	static efi_status EFIAPI install(efi_acpi_table_protocol*, const void* table, uintptr_t size, uintptr_t* key) {
		if (efi_is_error(current->refuse))
			return current->refuse;
		auto* bytes = static_cast<const uint8_t*>(table);
		*key = current->next_key++;
		// Copied, so the test can inspect the table even after the caller has freed its own.
		current->tables[*key].assign(bytes, bytes + size);
		return EFI_SUCCESS;
	}
	static efi_status EFIAPI uninstall(efi_acpi_table_protocol*, uintptr_t key) {
		return current->tables.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
	}
};
fake_acpi* fake_acpi::current;

// LoadImage by device path: the boot file exists where the test put it.
struct fake_loader {
	static fake_loader* current;
	// The key is the volume's marker character followed by the file name, such as "2\grub.efi". A
	// file not listed gives EFI_NOT_FOUND.
	std::map<std::u16string, efi_status> files;                         // full text of the file-path node
	std::vector<std::pair<std::vector<uint8_t>, std::u16string>> loads; // path prefix, file
	std::vector<std::u16string> started;
	// Stays -1 until an image is started, then holds whether the SNP claim was in force during the
	// run.
	int claim_while_running = -1;
	efi_status run_status = EFI_SUCCESS;
	int unloads = 0;
	// Only its address is used, as an interface to install so that a loaded image gets a handle.
	int handle_marker = 0;
	std::map<efi_handle, std::u16string> images;

	static efi_status EFIAPI load(efi_boolean, efi_handle, efi_device_path_protocol* path, void* source, uintptr_t,
				      efi_handle* image) {
		EXPECT_EQ(source, nullptr);
		auto* node = path;
		std::vector<uint8_t> prefix;
		// Collects the nodes in front of the file-path node (media type, subtype 4). Volume nodes
		// are media nodes too, but with subtype 1, so they go into the prefix.
		while (!efi_devpath_is_end(node) && !(node->type == MEDIA_DEVICE_PATH && node->sub_type == 4)) {
			auto* b = reinterpret_cast<uint8_t*>(node);
			prefix.insert(prefix.end(), b, b + efi_devpath_node_len(node));
			node = reinterpret_cast<efi_device_path_protocol*>(b + efi_devpath_node_len(node));
		}
		EXPECT_EQ(node->type, MEDIA_DEVICE_PATH);
		EXPECT_EQ(node->sub_type, 4);
		std::u16string name;
		// Read byte by byte, because nodes have no alignment and the text may start at an odd
		// address. Each pair is a little-endian UTF-16 unit, and a zero pair ends the name.
		for (auto* c = reinterpret_cast<uint8_t*>(node + 1); c[0] || c[1]; c += 2)
			name += char16_t(c[0] | c[1] << 8);
		auto* end = reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(node) +
									efi_devpath_node_len(node));
		EXPECT_TRUE(efi_devpath_is_end(end));
		current->loads.push_back({prefix, name});
		// Files are named by volume marker byte (the prefix's last byte) and name.
		std::u16string key = std::u16string(1, char16_t(prefix.empty() ? 0 : prefix.back())) + name;
		auto it = current->files.find(key);
		if (it == current->files.end())
			return EFI_NOT_FOUND;
		// EFI_SECURITY_VIOLATION is the one error that still yields an image handle, as LoadImage
		// defines it, so the caller has something to unload.
		if (efi_is_error(it->second) && it->second != EFI_SECURITY_VIOLATION)
			return it->second;
		efi_handle h = nullptr;
		fake_efi::current->install(&h, EFI_LOADED_IMAGE_PROTOCOL_GUID, &current->handle_marker);
		current->images[h] = key;
		*image = h;
		return it->second;
	}
	static efi_status EFIAPI start(efi_handle image, uintptr_t*, char16_t**) {
		current->started.push_back(current->images[image]);
		// The claim can be observed only while the image runs, as the boot code takes it back
		// afterwards.
		current->claim_while_running = efi_snp_claimed();
		return current->run_status;
	}
	static efi_status EFIAPI unload(efi_handle) {
		current->unloads++;
		return EFI_SUCCESS;
	}
};
fake_loader* fake_loader::current;

class EfiBlock : public ExposeTest {
protected:
	fake_acpi acpi;
	fake_loader loader;
	int sfs_marker = 0;
	// The firmware is given pointers to the inner buffers. When the outer vector grows, the inner
	// vectors are moved and their buffers stay where they are, so those pointers remain valid.
	std::vector<std::vector<uint8_t>> volume_paths;

	void SetUp() override {
		ExposeTest::SetUp();
		fake_acpi::current = &acpi;
		fake_loader::current = &loader;
		// Tests begin without ACPI support; the describe test sets the pointer itself.
		efi_acpi_table = nullptr;
	}
	void TearDown() override {
		// Covers the drives used here; unhooking a number that was never hooked does nothing.
		for (unsigned drive = 0x80; drive < 0x88; drive++)
			efi_block_unhook(drive);
		EXPECT_TRUE(list_empty(&san_devices));
		efi_acpi_table = nullptr;
		uint8_t none = 0;
		// A length of 0 removes the retry setting that the read and write test stores, so it can't
		// affect later tests.
		settings_store(nullptr, &san_retries_setting, &none, 0);
		ExposeTest::TearDown();
	}
	// Returns the drive number on success. The URI reference is dropped straight away, so a hooked
	// drive must not depend on the caller's.
	int hook(const char* text, unsigned drive = 0x80) {
		uri* u = uri_parse(text);
		int rc = efi_block_hook(drive, &u, 1, 0);
		uri_put(u);
		return rc;
	}
	// Looks through the drive's private data, so the handle has to be fetched before the drive is
	// unhooked.
	efi_handle handle_of(unsigned drive) {
		san_device* sandev = sandev_find(drive);
		return sandev ? static_cast<efi_block_data*>(sandev->priv)->handle : nullptr;
	}
	efi_block_io_protocol* block_io(unsigned drive) {
		return protocol<efi_block_io_protocol>(handle_of(drive), EFI_BLOCK_IO_PROTOCOL_GUID);
	}
	std::vector<uint8_t> path_of(efi_handle h) {
		auto* p = protocol<efi_device_path_protocol>(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
		auto* b = reinterpret_cast<uint8_t*>(p);
		return std::vector<uint8_t>(b, b + efi_devpath_len(p));
	}
	// A file system handle below `base` (a path with its end node), told apart by `marker`.
	void add_volume(const std::vector<uint8_t>& base, uint8_t marker) {
		// Cuts off the 4 byte end node, so that the volume's node can follow and a new end node
		// close the path. The result begins with the disk's own path, which is how a volume is
		// recognised as belonging to it.
		std::vector<uint8_t> path(base.begin(), base.end() - 4);
		std::vector<uint8_t> node = {4, 1, 8, 0, 0, 0, 0, marker}; // a media node
		path.insert(path.end(), node.begin(), node.end());
		path.insert(path.end(), {0x7f, 0xff, 4, 0});
		volume_paths.push_back(path);
		efi_handle h = nullptr;
		fw.install(&h, EFI_DEVICE_PATH_PROTOCOL_GUID, volume_paths.back().data());
		fw.install(&h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &sfs_marker);
	}
	void use_loader() {
		fw.bs.load_image = fake_loader::load;
		fw.bs.start_image = fake_loader::start;
		fw.bs.unload_image = fake_loader::unload;
	}
};

TEST_F(EfiBlock, HookNeedsAUriAndAnOpenNetworkDevice) {
	test_disk d("a", 64);
	EXPECT_EQ(efi_block_hook(0x80, nullptr, 0, 0), EFI_BLOCK_ENOTTY_NO_URI);
	EXPECT_EQ(error_to_efi(EFI_BLOCK_ENOTTY_NO_URI), EFI_UNSUPPORTED);
	EXPECT_EQ(hook("testdisk://a"), EFI_BLOCK_ENODEV_NETDEV);
	// Without an open network device the hook fails before the disk is opened at all.
	EXPECT_EQ(d.opens, 0);
	add_nic();
	d.refuse = san_test::TEST_DISK_ECONNREFUSED;
	EXPECT_EQ(hook("testdisk://a"), san_test::TEST_DISK_ECONNREFUSED);
	EXPECT_TRUE(list_empty(&san_devices)); // nothing stays hooked
}

TEST_F(EfiBlock, HookPresentsTheDiskToTheFirmware) {
	test_disk d("a", 64);
	add_nic();
	// Hooking must make the firmware connect drivers to the new handle, or nothing would look for
	// partitions on it.
	unsigned connects = fw.connects;
	ASSERT_EQ(hook("testdisk://user:secret@a", 0x81), 0x81);
	EXPECT_GT(fw.connects, connects);
	efi_block_io_protocol* bio = block_io(0x81);
	ASSERT_NE(bio, nullptr);
	EXPECT_EQ(bio->revision, 0x00020031u);
	const efi_block_io_media& m = *bio->media;
	EXPECT_EQ(m.media_id, 0u);
	EXPECT_EQ(m.removable_media, 0);
	EXPECT_EQ(m.media_present, 1);
	EXPECT_EQ(m.logical_partition, 0);
	EXPECT_EQ(m.read_only, 0);
	EXPECT_EQ(m.write_caching, 0);
	EXPECT_EQ(m.block_size, 512u);
	EXPECT_EQ(m.io_align, 0u);
	// The last valid block of 64, counted from 0.
	EXPECT_EQ(m.last_block, 63u);
	// The revision checked above promises these extra media fields, so the structure behind the
	// pointer must really have them.
	auto* m3 = reinterpret_cast<const efi_block_io_media_rev3*>(bio->media);
	EXPECT_EQ(m3->lowest_aligned_lba, 0u);
	EXPECT_EQ(m3->logical_blocks_per_physical_block, 1u);
	EXPECT_EQ(m3->optimal_transfer_length_granularity, 0u);

	// The NIC's path, the vendor node with the URI less its password, the end node.
	std::vector<uint8_t> path = path_of(handle_of(0x81));
	std::vector<uint8_t> expect = path_of(efi_snp_last_opened()->handle);
	expect.resize(expect.size() - 4);
	const char* text = "testdisk://user@a";
	// 22 is the 4 byte node header, the 16 byte GUID and a 2 byte terminator. The text has 17
	// characters of 2 bytes each, so the length is 22 + 34 = 56.
	size_t len = 22 + 2 * strlen(text);
	expect.insert(expect.end(), {1, 4, uint8_t(len), uint8_t(len >> 8)});
	auto* g = reinterpret_cast<const uint8_t*>(&EFI_BLOCK_VENDOR_GUID);
	expect.insert(expect.end(), g, g + 16);
	for (const char* c = text; *c; c++)
		expect.insert(expect.end(), {uint8_t(*c), 0});
	// The text's two zero bytes, then the end node.
	expect.insert(expect.end(), {0, 0, 0x7f, 0xff, 4, 0});
	EXPECT_EQ(path, expect);
	EXPECT_EQ(g[0], 0x94); // GUID stored little-endian
	EXPECT_EQ(g[3], 0x89);

	// The drive is taken; unhooking removes the handle's protocols.
	EXPECT_EQ(hook("testdisk://a", 0x81), SANDEV_EADDRINUSE);
	// Saved first, because handle_of() returns null once the drive is gone.
	efi_handle h = handle_of(0x81);
	efi_block_unhook(0x81);
	EXPECT_EQ(sandev_find(0x81), nullptr);
	EXPECT_EQ(fw.find(h, EFI_BLOCK_IO_PROTOCOL_GUID), nullptr);
	efi_block_unhook(0x85); // never hooked: nothing happens
}

TEST_F(EfiBlock, ReadAndWriteBlocksCheckTheirParameters) {
	test_disk d("a", 64);
	add_nic();
	ASSERT_EQ(hook("testdisk://a"), 0x80);
	efi_block_io_protocol* bio = block_io(0x80);
	ASSERT_NE(bio, nullptr);
	std::vector<uint8_t> buf(4096 + 1);
	// 1536 bytes at block 5 are 3 blocks; 1000 is not a multiple of 512. The fourth size would be
	// cut to 512 in 32 bits and look like one block, and the fifth has a block count that would be
	// cut to 0. Two blocks at 62 end exactly at 64, while at 63 they run past. At the highest
	// block number, adding 1 wraps to 0, so a plain sum would miss the overrun. A size of zero
	// succeeds.
	struct {
		efi_lba lba;
		uintptr_t size;
		efi_status st;
	} cases[] = {
		{5, 1536, EFI_SUCCESS},
		{0, 1000, EFI_INVALID_PARAMETER},
		{0, 0x100000000ull + 512, EFI_INVALID_PARAMETER}, // wraps in 32 bits
		{0, 0x100000000ull * 512, EFI_INVALID_PARAMETER},
		{62, 1024, EFI_SUCCESS},
		{63, 1024, EFI_INVALID_PARAMETER},
		{64, 512, EFI_INVALID_PARAMETER},
		{~0ull, 512, EFI_INVALID_PARAMETER},
		{0, 0, EFI_SUCCESS},
	};
	for (auto& k : cases) {
		SCOPED_TRACE(k.lba);
		SCOPED_TRACE(k.size);
		d.reads.clear();
		efi_status st = bio->read_blocks(bio, 0, k.lba, k.size, buf.data() + 1); // any alignment
		EXPECT_EQ(st, k.st);
		if (st == EFI_SUCCESS && k.size) {
			ASSERT_EQ(d.reads.size(), 1u);
			EXPECT_EQ(d.reads[0], (std::pair<uint64_t, uint32_t>{k.lba, uint32_t(k.size / 512)}));
			EXPECT_EQ(memcmp(buf.data() + 1, d.data.data() + k.lba * 512, k.size), 0);
		} else {
			// Refused and empty requests must not reach the disk.
			EXPECT_TRUE(d.reads.empty());
		}
		d.writes.clear();
		EXPECT_EQ(bio->write_blocks(bio, 0, k.lba, k.size, buf.data() + 1), k.st);
		EXPECT_EQ(d.writes.size(), st == EFI_SUCCESS && k.size ? 1u : 0u);
	}
	EXPECT_EQ(bio->read_blocks(bio, 0, 0, 512, nullptr), EFI_INVALID_PARAMETER);
	EXPECT_EQ(bio->flush_blocks(bio), EFI_SUCCESS);
	EXPECT_EQ(bio->reset(bio, 0), EFI_SUCCESS);
	// The hook made the first open; the flush and reset just above account for the second.
	EXPECT_EQ(d.opens, 2);

	// A device failure is never success, and the caller's level is kept.
	uint8_t none = 0;
	// A stored value of 0 allows no retries, so a single failure reaches the caller instead of
	// being hidden by a second attempt.
	settings_store(nullptr, &san_retries_setting, &none, 1);
	d.fail_next = 1;
	EXPECT_TRUE(efi_is_error(bio->read_blocks(bio, 0, 0, 512, buf.data())));
	d.read_only = true;
	EXPECT_EQ(bio->write_blocks(bio, 0, 0, 512, buf.data()), EFI_UNSUPPORTED);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK); // the fixture's own claim

	// A Block I/O that Tarn did not install is refused.
	efi_block_io_protocol other = *bio;
	EXPECT_EQ(other.read_blocks(&other, 0, 0, 512, buf.data()), EFI_INVALID_PARAMETER);
}

TEST_F(EfiBlock, DescribeInstallsTablesThroughTheFirmware) {
	test_disk a("a", 64), b("b", 64);
	a.describe = b.describe = true;
	add_nic();
	ASSERT_EQ(hook("testdisk://a", 0x80), 0x80);
	ASSERT_EQ(hook("testdisk://b", 0x81), 0x81);
	EXPECT_EQ(efi_block_describe(), EFI_BLOCK_ENOTSUP_ACPI);
	EXPECT_EQ(error_to_efi(EFI_BLOCK_ENOTSUP_ACPI), EFI_UNSUPPORTED);

	efi_acpi_table = &acpi.protocol;
	ASSERT_EQ(efi_block_describe(), 0);
	ASSERT_EQ(acpi.tables.size(), 2u);
	std::set<uintptr_t> first;
	for (auto& [key, t] : acpi.tables) {
		first.insert(key);
		ASSERT_EQ(t.size(), sizeof(acpi_header) + 8);
		// In an ACPI header the OEM ID takes bytes 10 to 15 and the OEM table ID bytes 16 to 23;
		// the shorter name is padded with zeros, hence the explicit length of 8.
		EXPECT_EQ(std::string(t.begin() + 10, t.begin() + 16), "HALDEN");
		EXPECT_EQ(std::string(t.begin() + 16, t.begin() + 24), std::string("Tarn\0\0\0\0", 8));
		// ACPI requires the bytes of a table to sum to 0 modulo 256, so the checksum must be set
		// after the OEM fields are filled in.
		uint8_t sum = 0;
		for (uint8_t byte : t)
			sum += byte;
		EXPECT_EQ(sum, 0);
	}
	// Again: the first set is gone, only the second remains.
	efi_block_unhook(0x81);
	ASSERT_EQ(efi_block_describe(), 0);
	ASSERT_EQ(acpi.tables.size(), 1u);
	// The first round used keys 100 and 101, so a new key proves that the table was installed
	// again and not just left in place.
	EXPECT_EQ(first.count(acpi.tables.begin()->first), 0u);
	EXPECT_EQ(std::string(acpi.tables.begin()->second.begin() + 36, acpi.tables.begin()->second.begin() + 37), "a");

	// The firmware's refusal is reported with its status.
	acpi.refuse = EFI_OUT_OF_RESOURCES;
	int rc = efi_block_describe();
	EXPECT_EQ(error_to_efi(rc), EFI_OUT_OF_RESOURCES);
	// The old tables are removed before new ones are installed, so a refusal leaves none behind.
	EXPECT_TRUE(acpi.tables.empty());
}

TEST_F(EfiBlock, BootTriesThisDisksFileSystemsInOrder) {
	test_disk d("a", 64);
	add_nic();
	use_loader();
	EXPECT_EQ(efi_block_boot(0x80, nullptr), EFI_BLOCK_ENODEV_DRIVE);
	ASSERT_EQ(hook("testdisk://a"), 0x80);
	std::vector<uint8_t> disk_path = path_of(handle_of(0x80));
	// Another disk holds the boot file but is not this one; of this disk's two
	// partitions the first has no boot file.
	add_volume({2, 1, 8, 0, 0, 0, 0, 0, 0x7f, 0xff, 4, 0}, 'x');
	add_volume(disk_path, '1');
	add_volume(disk_path, '2');
	const std::u16string boot = u"\\EFI\\BOOT\\BOOTX64.EFI";
	// The foreign disk and this disk's second volume both have the file, so only a search limited
	// to this disk's path, and continuing past volume 1, gives the expected loads.
	loader.files[u"x" + boot] = EFI_SUCCESS;
	loader.files[u"2" + boot] = EFI_SUCCESS;
	loader.run_status = EFI_SUCCESS;
	EXPECT_EQ(efi_block_boot(0x80, nullptr), 0);
	ASSERT_EQ(loader.loads.size(), 2u); // the other disk was never asked
	EXPECT_EQ(loader.loads[0].second, boot);
	EXPECT_EQ(loader.started, std::vector<std::u16string>{u"2" + boot});
	// The SNP claim is given up while the loader runs, so that it can use the network devices, and
	// is taken again once it returns.
	EXPECT_EQ(loader.claim_while_running, 0);
	EXPECT_EQ(loader.unloads, 0); // a returning loader is the firmware's to unload
	EXPECT_TRUE(efi_snp_claimed());

	// A named file; a loader's failure is the result.
	loader.loads.clear();
	loader.started.clear();
	loader.files[u"1\\grub.efi"] = EFI_SUCCESS;
	loader.run_status = EFI_ABORTED;
	int rc = efi_block_boot(0x80, "\\grub.efi");
	EXPECT_EQ(error_to_efi(rc), EFI_ABORTED);
	EXPECT_EQ(loader.started, std::vector<std::u16string>{u"1\\grub.efi"});

	// Nothing loadable: the last load's error; a refused image is unloaded.
	loader.files.clear();
	// Volume 1 yields an image that is refused, so it must be unloaded and never started. Volume 2
	// then has no such file, and its EFI_NOT_FOUND, being the last error, is the result.
	loader.files[u"1\\x.efi"] = EFI_SECURITY_VIOLATION;
	loader.started.clear();
	rc = efi_block_boot(0x80, "\\x.efi");
	EXPECT_EQ(error_to_efi(rc), EFI_NOT_FOUND);
	EXPECT_TRUE(loader.started.empty());
	EXPECT_EQ(loader.unloads, 1);
}

TEST_F(EfiBlock, BootWithoutAnyFileSystemFails) {
	test_disk d("a", 64);
	add_nic();
	use_loader();
	ASSERT_EQ(hook("testdisk://a"), 0x80);
	int rc = efi_block_boot(0x80, nullptr);
	// With no volume below the disk there is no load whose error could be passed on, yet the
	// result must still be a failure and not 0.
	EXPECT_NE(rc, 0);
	EXPECT_TRUE(efi_is_error(error_to_efi(rc)));
	EXPECT_TRUE(loader.loads.empty());
}

} // namespace
} // namespace tarn
