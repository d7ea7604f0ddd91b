#pragma once
// A Davicom DM910x for host tests: the 21x4x controller (tulip.h) with Davicom ids, its
// PHY at address 1 on CR9's management lines, configuration dword 0x50's chip type,
// and on the DM9132 the PHY's registers mapped as 16-bit ports at 0x80 + 4 * register.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/models/tulip.h"

namespace tarn::test {

struct davicom_model : tulip_model {
	static constexpr uint32_t IO_SPACE = 0x100;
	static constexpr uint16_t DM9132 = 0x9132;
	static constexpr unsigned PHY = 1;

	uint16_t device;
	unsigned direct_phy_accesses = 0; // DM9132 register-mapped PHY reads and writes

	// `revision` is configuration byte 8.
	explicit davicom_model(uint16_t device = 0x9102, uint8_t revision = 0x20);

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
