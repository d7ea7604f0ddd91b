// Option stores in a field of a card's Vital Product Data, against the VPD capability
// model.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/platform/models/pci_vpd_function.h"
#include "drivers/bus/nvs_vpd.h"
#include "tests/unit/drivers/bus/nvo_parent.h"

using namespace tarn;
using namespace tarn::test;

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 4, 0, 0);
// These field identifiers serve as the address in the reads below, in place of a byte offset.
constexpr uint32_t V5 = PCI_VPD_FIELD(PCI_VPD_TAG_RW, 'V', '5');
constexpr uint32_t V6 = PCI_VPD_FIELD(PCI_VPD_TAG_RW, 'V', '6');

// An identifier, then a read-write resource of `fields` (already encoded), then the end.
bytes vpd_image(const bytes& fields) {
	// Each of the two resources is a tag, a 16-bit length with the low byte first, then the data.
	// Fields of 78 bytes in all give the length bytes 78 and 0.
	bytes image = {
		PCI_VPD_TAG_ID, 2, 0, 'N', 'C', PCI_VPD_TAG_RW, uint8_t(fields.size()), uint8_t(fields.size() >> 8)};
	image.insert(image.end(), fields.begin(), fields.end());
	image.push_back(0x78);
	return image;
}

// The length is a single byte, so data must not exceed 255 bytes.
bytes field(char a, char b, const bytes& data) {
	bytes out = {uint8_t(a), uint8_t(b), uint8_t(data.size())};
	out.insert(out.end(), data.begin(), data.end());
	return out;
}

bytes operator+(bytes a, const bytes& b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

struct nvs_vpd_fixture : test::nvo_parent {
	pci_vpd_function fn{BDF};
	pci_device_holder dev{BDF};
	nvs_vpd_device nvs{};

	void SetUp() override {
		fn.cycle_usecs = 10;
		// The model has to be attached before nvs_vpd_init, which works on the device at the same
		// address.
		fn.attach();
		ASSERT_EQ(nvs_vpd_init(&nvs, &dev.pci), 0);
		nvo_parent::SetUp();
	}
	int attach(uint32_t id) {
		nvs_vpd_nvo_init(&nvs, id, &nvo, nullptr);
		return register_store();
	}
	// Locates the field through the driver but takes its bytes straight from the model. A missing
	// field and an empty one both come back as an empty vector.
	bytes field_data(uint32_t id) {
		unsigned int address;
		size_t len;
		if (pci_vpd_find(&nvs.vpd, id, &address, &len) != 0)
			return {};
		return fn.bytes(address, len);
	}
};

TEST_F(nvs_vpd_fixture, reads_are_bounded_by_the_field) {
	bytes data(32, 0x5a);
	// The "RW" field puts another 43 bytes after V5, so a 64-byte read would still lie inside the
	// resource: the refusal comes from the field's own length of 32.
	fn.load(0, vpd_image(field('V', '5', data) + field('R', 'W', bytes(40, 0))));
	bytes buf(64);
	EXPECT_EQ(nvs.nvs.read(&nvs.nvs, V5, buf.data(), 64), NVS_VPD_ENXIO);
	ASSERT_EQ(nvs.nvs.read(&nvs.nvs, V5, buf.data(), 32), 0);
	EXPECT_EQ(bytes(buf.begin(), buf.begin() + 32), data);
	EXPECT_EQ(nvs.nvs.read(&nvs.nvs, V6, buf.data(), 0), 0); // nothing asked, nothing looked up
	EXPECT_EQ(nvs.nvs.read(&nvs.nvs, V6, buf.data(), 1), PCI_VPD_ENOENT);
}

TEST_F(nvs_vpd_fixture, a_missing_field_grows_into_rw_survives_a_re_read_and_keeps_its_checksum) {
	bytes image = vpd_image(field('V', '7', {7, 7}) + field('R', 'W', bytes(60, 0)));
	fn.load(0, image);
	ASSERT_EQ(attach(V5), 0);
	EXPECT_EQ(nvo.len, 0u);
	EXPECT_EQ(filename(), "<none>");

	ASSERT_EQ(settings_store_formatted(&nvo.settings, &filename_setting, "boot.efi"), 0);
	bytes stored = field_data(V5);
	ASSERT_EQ(stored.size(), nvo.len);
	uint8_t sum = 0;
	for (uint8_t b : stored)
		sum = uint8_t(sum + b);
	EXPECT_EQ(sum, 0);
	EXPECT_EQ(field_data(PCI_VPD_FIELD(PCI_VPD_TAG_RW, 'V', '7')), (bytes{7, 7}));
	// The new field also needs its 3-byte header: a store of 11 bytes would leave 60 - 3 - 11 = 46
	// in "RW". The resource keeps its total length, so the end tag checked next has not moved.
	EXPECT_EQ(field_data(PCI_VPD_FIELD_RW).size(), 60u - 3 - stored.size()); // taken from "RW"
	EXPECT_EQ(fn.store[image.size() - 1], 0x78);

	// A fresh look at the card finds the same store.
	unregister_store();
	ASSERT_EQ(nvs_vpd_init(&nvs, &dev.pci), 0);
	ASSERT_EQ(attach(V5), 0);
	EXPECT_EQ(filename(), "boot.efi");

	// A store whose bytes no longer sum to zero reads as empty.
	unregister_store();
	unsigned int address;
	size_t len;
	ASSERT_EQ(pci_vpd_find(&nvs.vpd, V5, &address, &len), 0);
	// Flipping the lowest bit changes the sum by exactly one, so it cannot be zero any more, while
	// the field's name and length stay intact. Registration still succeeds, only with no options.
	fn.store[address + len - 1] ^= 0x01;
	ASSERT_EQ(nvs_vpd_init(&nvs, &dev.pci), 0);
	ASSERT_EQ(attach(V5), 0);
	EXPECT_EQ(filename(), "<none>");
}

} // namespace
