// The DM910x model (see davicom.h).
#include <vector>
#include "tests/platform/models/davicom.h"

namespace tarn::test {

namespace {
// The first offset past the controller's own registers, which sit 8 bytes apart and end with CR15
// at 0x78.
constexpr uint64_t DM9132_PHY = 0x80;
}

davicom_model::davicom_model(uint16_t dev, uint8_t revision)
    : tulip_model(DS21140, revision, PCI_BUSDEVFN(0, 0, 7, 0), IO_SPACE), device(dev) {
	// The base class is built as a DS21140, so the Davicom ids have to be set after it.
	fn.set_ids(0x1282, dev, 0x020000);
	fn.set8(PCI_REVISION, revision);
}

uint64_t davicom_model::read(uint64_t off, unsigned width) {
	if (off < DM9132_PHY)
		return tulip_model::read(off, width);
	DEVICE_EXPECT(device == DM9132, "davicom: read of %#llx past CR15", (unsigned long long)off);
	DEVICE_EXPECT(width == 2 && off % 4 == 0, "davicom: %u-byte PHY read at %#llx", width, (unsigned long long)off);
	direct_phy_accesses++;
	// For example, offset 0x88 is register (0x88 - 0x80) / 4 = 2. Reads take the stored value
	// directly, while writes go through mii_write().
	return phys[PHY].reg[((off - DM9132_PHY) / 4) % 32];
}

void davicom_model::write(uint64_t off, unsigned width, uint64_t value) {
	if (off < DM9132_PHY) {
		tulip_model::write(off, width, value);
		return;
	}
	DEVICE_EXPECT(device == DM9132, "davicom: write of %#llx past CR15", (unsigned long long)off);
	DEVICE_EXPECT(width == 2 && off % 4 == 0, "davicom: %u-byte PHY write at %#llx", width,
		      (unsigned long long)off);
	direct_phy_accesses++;
	mii_write(PHY, unsigned((off - DM9132_PHY) / 4) % 32, uint16_t(value));
}

} // namespace tarn::test
