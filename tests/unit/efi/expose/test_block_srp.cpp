// "sanboot ib_srp:..." end to end on the simulated fabric: the scripted SRP target holds
// a FAT disk made by mkfs.fat and mtools with a boot file; the test firmware's file
// system driver reads the whole disk through Tarn's Block I/O (every block by RDMA),
// has mtools take the boot file out of it, and LoadImage starts that file as the probe.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include "tests/unit/efi/expose_fixture.h"
#include "tests/platform/dma_check.h"
#include "tests/platform/test_console.h"
#include "tests/unit/net/infiniband/ib_test.h"
#include "tests/unit/net/proto/san/srp_target.h"
#include "core/process.h"
#include "efi/expose/block.h"
#include "efi/protocols/acpi_table.h"
#include "efi/protocols/block_io.h"
#include "efi/protocols/simple_file_system.h"
#include "net/proto/san/sanboot.h"
#include "shell/command.h"

namespace tarn {
namespace {

using srp_test::the_target;
using bytes = std::vector<uint8_t>;

// load compares this with the whole name in the path's file node, so the leading backslash and the
// letter case must match exactly.
const char16_t boot_name[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

// True only when the command exits with status 0. Its output is discarded, so a failed assertion
// on it shows no tool message.
bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened gives an empty vector, not an error, so callers notice it only by a
// wrong size or wrong contents.
bytes slurp(const std::string& path) {
	std::ifstream f(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

// The firmware side: a FAT driver that runs at ConnectController and a loader by path.
struct firmware_side {
	// The boot service hooks are plain function pointers with no context argument, so they find
	// their state here. SetUp sets it before it installs them.
	static firmware_side* current;
	std::string work;
	decltype(efi_boot_services::connect_controller) connect = nullptr; // the fake's own
	std::map<efi_handle, bytes> volumes;                               // volume handle -> its boot file
	// The device path installed on a volume handle points into these bytes, so an entry must stay
	// unchanged while the handle is in use.
	std::vector<bytes> volume_paths;
	std::map<efi_handle, bytes> images;
	bytes started;
	unsigned disk_reads = 0;
	// Only the addresses of these two are used, as non-null interfaces for protocols whose
	// functions are not called here.
	int fs_marker = 0, image_marker = 0;

	// Reads the disk as the firmware's FAT driver would, and keeps its boot file.
	static efi_status EFIAPI connect_controller(efi_handle controller, efi_handle* drivers,
						    efi_device_path_protocol* remaining, efi_boolean recursive) {
		firmware_side& s = *current;
		void* bio = nullptr;
		void* path = nullptr;
		fake_efi& fw = *fake_efi::current;
		fake_efi_interface* b = fw.find(controller, EFI_BLOCK_IO_PROTOCOL_GUID);
		fake_efi_interface* p = fw.find(controller, EFI_DEVICE_PATH_PROTOCOL_GUID);
		if (b && p)
			bio = b->interface, path = p->interface;
		// Once a volume exists the disk is not read again, however often controllers are
		// connected. This keeps disk_reads at one pass and volumes at one entry.
		if (bio && s.volumes.empty()) {
			auto* io = static_cast<efi_block_io_protocol*>(bio);
			// last_block is the index of the last block, hence the plus one: with 512-byte blocks
			// a 1 MiB disk has last_block 2047, and 2048 * 512 gives 1048576.
			size_t size = size_t(io->media->last_block + 1) * io->media->block_size;
			bytes disk(size);
			// The mapping covers the buffer for all the reads and is dropped while the vector
			// still owns the memory. The vector must not be resized in between, as that could move
			// it.
			test::dma_map(disk.data(), disk.size());
			// In 64 KiB reads, as a file system driver would ask.
			for (size_t at = 0; at < size; at += 65536) {
				size_t n = size - at < 65536 ? size - at : 65536;
				// The block number is the byte offset divided by the block size: with 512-byte
				// blocks, offset 65536 is block 128. A failed read ends the loop uncounted and
				// leaves the rest of the buffer zero.
				if (io->read_blocks(io, io->media->media_id, at / io->media->block_size, n,
						    &disk[at]) != EFI_SUCCESS)
					break;
				s.disk_reads++;
			}
			test::dma_unmap(disk.data());
			std::string img = s.work + "/read.img", out = s.work + "/boot.efi";
			// The temporary stream is destroyed at the end of this statement, so the image is
			// flushed and closed before mcopy opens it.
			std::ofstream(img, std::ios::binary)
				.write(reinterpret_cast<char*>(disk.data()), long(disk.size()));
			::unlink(out.c_str());
			// The old output was removed first, so what is read back below comes from this copy.
			// If mcopy fails, no volume appears and load later finds nothing.
			if (run_quiet(test::peer_path("mcopy") + " -n -i " + img + " ::/EFI/BOOT/BOOTX64.EFI " + out)) {
				auto* dp = static_cast<efi_device_path_protocol*>(path);
				auto* raw = reinterpret_cast<uint8_t*>(dp);
				// The four bytes cut off are the path's end node, so that the volume's own node
				// can follow the disk's path.
				bytes vpath(raw, raw + efi_devpath_len(dp) - 4);
				// One eight-byte node, then a new four-byte end node, which load leaves out of its
				// comparison.
				const uint8_t media[] = {4, 1, 8, 0, 0, 0, 0, 'F', 0x7f, 0xff, 4, 0};
				vpath.insert(vpath.end(), media, media + sizeof(media));
				s.volume_paths.push_back(vpath);
				efi_handle h = nullptr;
				// The null handle makes this first install create a new handle; the second install
				// then adds the file system to the same one.
				fw.install(&h, EFI_DEVICE_PATH_PROTOCOL_GUID, s.volume_paths.back().data());
				fw.install(&h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &s.fs_marker);
				s.volumes[h] = slurp(out);
			}
		}
		// The fake's own service still runs whether or not a volume was found, so other drivers
		// are connected as usual.
		return s.connect(controller, drivers, remaining, recursive);
	}

	// Accepts only a load by device path; an image passed in memory is refused, so the probe has
	// to come through the disk.
	static efi_status EFIAPI load(efi_boolean, efi_handle, efi_device_path_protocol* path, void* source, uintptr_t,
				      efi_handle* image) {
		firmware_side& s = *current;
		if (source || !path)
			return EFI_INVALID_PARAMETER;
		// The path must be a volume's path followed by the boot file's name.
		auto* raw = reinterpret_cast<uint8_t*>(path);
		for (auto& [h, file] : s.volumes) {
			// Taking the last path for whichever entry the loop is at is right only because
			// connect_controller adds a single volume.
			const bytes& vp = s.volume_paths.back();
			// The end node is left out, since in a full path the file node stands in its place.
			size_t prefix = vp.size() - 4;
			if (std::memcmp(raw, vp.data(), prefix) != 0)
				continue;
			auto* node = raw + prefix;
			if (node[0] != 4 || node[1] != 4)
				return EFI_NOT_FOUND;
			std::u16string name;
			// The name starts after the four-byte node header and is put together from byte pairs,
			// low byte first, up to a zero pair. Reading bytes avoids any need for alignment.
			for (auto* c = node + 4; c[0] || c[1]; c += 2)
				name += char16_t(c[0] | c[1] << 8);
			if (name != boot_name)
				return EFI_NOT_FOUND;
			if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z')
				return EFI_LOAD_ERROR;
			efi_handle img = nullptr;
			fake_efi::current->install(&img, EFI_LOADED_IMAGE_PROTOCOL_GUID, &s.image_marker);
			s.images[img] = file;
			*image = img;
			return EFI_SUCCESS;
		}
		return EFI_NOT_FOUND;
	}
	// Runs nothing: it records the image's bytes and reports success, as if the image had run and
	// returned. An unknown handle would record an empty image.
	static efi_status EFIAPI start(efi_handle image, uintptr_t*, char16_t**) {
		current->started = current->images[image];
		return EFI_SUCCESS;
	}
};
firmware_side* firmware_side::current;

std::map<std::string, bytes> acpi_tables;
efi_status EFIAPI acpi_install(efi_acpi_table_protocol*, const void* table, uintptr_t size, uintptr_t* key) {
	auto* t = static_cast<const uint8_t*>(table);
	// Tables are filed under their four-character signature, and a second one with the same
	// signature replaces the first. The bytes are copied, so they outlast the caller's buffer.
	acpi_tables[std::string(reinterpret_cast<const char*>(t), 4)].assign(t, t + size);
	*key = acpi_tables.size();
	return EFI_SUCCESS;
}
// Keeps the recorded copy, so the test can still examine a table after the boot has ended.
efi_status EFIAPI acpi_uninstall(efi_acpi_table_protocol*, uintptr_t) { return EFI_SUCCESS; }

class SrpSanboot : public ExposeTest {
protected:
	efi_acpi_table_protocol acpi{acpi_install, acpi_uninstall};
	firmware_side side;
	sim::port *sm = nullptr, *a = nullptr, *b = nullptr;
	bytes probe;

	void SetUp() override {
		ExposeTest::SetUp();
		// The work directory gets its name only after this check. If SetUp ends here, TearDown
		// sees an empty name and deletes nothing.
		TARN_NEED_PEER("mkfs.fat", "mmd", "mcopy");
		side.work = "/tmp/tarn-srp-sanboot-" + std::to_string(::getpid());
		::mkdir(side.work.c_str(), 0700);
		// The probe: an image the loader accepts, with contents that show any block out of place.
		probe = {'M', 'Z'};
		// The first term repeats every 256 bytes; the second grows by one every 512. So i = 0
		// gives 0 while i = 512 gives 3584 + 1, which is 1 in a byte, and neighbouring blocks
		// differ.
		for (size_t i = 0; probe.size() < 9000; i++)
			probe.push_back(uint8_t(i * 7 + (i >> 9)));
		std::string img = side.work + "/disk.img", file = side.work + "/probe.efi";
		std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(probe.data()), long(probe.size()));
		ASSERT_TRUE(run_quiet(test::peer_path("mkfs.fat") + " -C " + img + " 1024"));
		ASSERT_TRUE(run_quiet(test::peer_path("mmd") + " -i " + img + " ::/EFI ::/EFI/BOOT"));
		ASSERT_TRUE(
			run_quiet(test::peer_path("mcopy") + " -i " + img + " " + file + " ::/EFI/BOOT/BOOTX64.EFI"));

		test_console::reset();
		acpi_tables.clear();
		efi_acpi_table = &acpi;
		add_nic();
		firmware_side::current = &side;
		// The original must be saved before the hook replaces it, or the hook would end up calling
		// itself.
		side.connect = fw.bs.connect_controller;
		fw.bs.connect_controller = firmware_side::connect_controller;
		fw.bs.load_image = firmware_side::load;
		fw.bs.start_image = firmware_side::start;

		ib_test::sa() = ib_test::scripted_sa{};
		sm = sim::add_port(1);
		a = sim::add_port(2);
		b = sim::add_port(3);
		for (sim::port* p : {sm, a, b})
			ASSERT_EQ(ib_open(p->ibdev), 0);
		ib_test::sa().ibdev = sm->ibdev;
		srp_test::start(b, 0);
		the_target().disk = slurp(img);
		ASSERT_EQ(the_target().disk.size(), 1024u * 1024u);
	}
	void TearDown() override {
		// Frees drives 0x80 to 0x87, in case a failed boot left one registered that would carry
		// over into the next test.
		for (unsigned drive = 0x80; drive < 0x88; drive++)
			efi_block_unhook(drive);
		// Gives pending closes some rounds of both the fabric and the scheduler before the target
		// and the ports they use go away.
		for (int i = 0; i < 16; i++) {
			ib_test::run(1);
			scheduler_step();
		}
		srp_test::stop();
		sim::remove_all();
		ib_test::sa() = ib_test::scripted_sa{};
		// The table protocol is a member of this fixture, so the global pointer must not outlive
		// it.
		efi_acpi_table = nullptr;
		if (!side.work.empty())
			run_quiet("rm -rf " + side.work);
		ExposeTest::TearDown();
	}
	static std::string hex(const uint8_t* p, size_t n) {
		std::string s;
		char two[3];
		for (size_t i = 0; i < n; i++) {
			std::snprintf(two, sizeof(two), "%02x", p[i]);
			s += two;
		}
		return s;
	}
};

TEST_F(SrpSanboot, BootsTheProbeFromTheTargetsFatDisk) {
	// Port a is the initiator and port b the target. Each GID becomes 32 hex digits and the
	// service ID 16; fields between two adjacent colons are left empty.
	std::string root = "ib_srp:" + hex(a->ibdev->gid.bytes, 16) + ":::" + hex(b->ibdev->gid.bytes, 16) +
			   "::" + hex(the_target().service_id, 8) + ":0:0102030405060708:0002c90300000a0b";
	test_console::clear_output();
	int rc = system(("sanboot " + root).c_str());
	std::string out;
	for (const char* c = test_console::output(); *c; c++)
		if (*c != '\r')
			out += *c;
	EXPECT_EQ(rc, 0) << out;
	EXPECT_NE(out.find("Registered SAN device 0x80\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Booting from SAN device 0x80\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Unregistered SAN device 0x80\n"), std::string::npos) << out;
	// 1 MiB in 64 KiB reads is 16, so a failed read or a second pass over the disk would change
	// the count.
	EXPECT_EQ(side.disk_reads, 16u);
	ASSERT_EQ(side.volumes.size(), 1u);
	EXPECT_EQ(side.started, probe);
	EXPECT_EQ(the_target().rdma_refused, 0u);

	// The disk described itself before the boot: the sBFT with the port's GID.
	ASSERT_EQ(acpi_tables.count("sBFT"), 1u);
	const bytes& t = acpi_tables["sBFT"];
	ASSERT_EQ(t.size(), 136u);
	uint8_t sum = 0;
	// The sum wraps at 256, and a valid ACPI table's bytes, its checksum included, add up to zero.
	for (uint8_t byte : t)
		sum += byte;
	EXPECT_EQ(sum, 0);
	EXPECT_EQ(bytes(t.begin() + 88, t.begin() + 104), bytes(a->ibdev->gid.bytes, a->ibdev->gid.bytes + 16));
}

} // namespace
} // namespace tarn
