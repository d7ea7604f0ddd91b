#pragma once
// The PHY management registers of a Yukon port's MAC window as both chip families
// decode them: a control register (PHY address in bits 11-15, PHY register in bits 6-10,
// bit 5 read) whose read-valid bit 4 and busy bit 3 settle one read after an access
// starts, and a data register.
#include <stdint.h>

namespace tarn::test {

struct yukon_smi {
	static constexpr uint16_t READ = 0x20, VALID = 0x10, BUSY = 0x08;
	uint16_t data = 0;
	unsigned busy_reads = 0;
	bool read_pending = false;

	// A write of the control register: the access it starts, on the PHY at address 0
	// (none answers elsewhere).
	template <typename Read, typename Write>
	void command(uint16_t control, uint16_t write_data, Read phy_read, Write phy_write) {
		unsigned addr = control >> 11, reg = (control >> 6) & 31;
		read_pending = control & READ;
		busy_reads = 1;
		if (read_pending)
			data = addr == 0 ? phy_read(reg) : 0xffff;
		else if (addr == 0)
			phy_write(reg, write_data);
	}
	// A read of the control register, `stored` as last written.
	uint16_t control(uint16_t stored) {
		uint16_t v = stored & ~(VALID | BUSY);
		if (busy_reads) {
			busy_reads--;
			return read_pending ? v : v | BUSY;
		}
		return read_pending ? v | VALID : v;
	}
};

} // namespace tarn::test
