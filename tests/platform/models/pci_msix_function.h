#pragma once
// A PCI function with an MSI-X capability whose table and pending-bit array lie in a
// memory BAR. The table size in the message control word is fixed; entries come up
// masked, as after reset. Accesses outside the table window are not claimed.
//
// Include host headers before this one.
#include <vector>
#include "tests/platform/io_model.h"

namespace tarn::test {

struct pci_msix_function : pci_function_model {
	static constexpr uint64_t BAR = 0xfe100000;
	static constexpr uint32_t BAR_SIZE = 0x4000;
	static constexpr uint32_t TABLE_OFFSET = 0x2000, PBA_OFFSET = 0x3000;

	struct table_window : register_model {
		std::vector<uint32_t> dwords;
		unsigned odd_widths = 0; // accesses other than whole dwords
		table_window(uint64_t base, unsigned entries);
		uint64_t read(uint64_t offset, unsigned width) override;
		void write(uint64_t offset, unsigned width, uint64_t value) override;
	};

	uint8_t cap;
	table_window table;

	// `entries` table entries; the table and the array in BAR `bir` (0-5).
	pci_msix_function(uint32_t busdevfn, unsigned entries, unsigned bir = 2);
	~pci_msix_function() override;
	int write(uint32_t off, unsigned width, uint32_t value) override;
	uint32_t entry(unsigned vector, unsigned dword) const { return table.dwords[vector * 4 + dword]; }
};

} // namespace tarn::test
