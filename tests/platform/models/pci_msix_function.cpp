// The MSI-X capability model (see pci_msix_function.h).
#include "tests/platform/models/pci_msix_function.h"
#include "drivers/bus/pci/pci_msix.h"

namespace tarn::test {

pci_msix_function::table_window::table_window(uint64_t base, unsigned entries)
    : register_model(MMIO, base, uint64_t(entries) * PCI_MSIX_ENTRY_SIZE), dwords(entries * 4, 0) {
	// Entries are four dwords each with vector control last, so the mask bit of entry 2 is in
	// dwords[11].
	for (unsigned i = 0; i < entries; i++)
		dwords[i * 4 + 3] = PCI_MSIX_CONTROL_MASK;
}

uint64_t pci_msix_function::table_window::read(uint64_t offset, unsigned width) {
	odd_widths += width != 4; // entries are dwords
	return dwords[offset / 4];
}

void pci_msix_function::table_window::write(uint64_t offset, unsigned width, uint64_t value) {
	odd_widths += width != 4;
	// A width other than 4 is only counted; the value still replaces the whole dword.
	dwords[offset / 4] = uint32_t(value);
}

pci_msix_function::pci_msix_function(uint32_t busdevfn, unsigned entries, unsigned bir)
    : pci_function_model(busdevfn), table(BAR + TABLE_OFFSET, entries) {
	set_ids(0x8086, 0x1572, 0x020000);
	set_bar(bir, uint32_t(BAR), BAR_SIZE);
	cap = add_capability(PCI_CAP_ID_MSIX, 12);
	// The size field holds the count less one, so 8 entries are stored as 7 and entries must be at
	// least 1.
	set16(cap + PCI_MSIX_CTRL, uint16_t(entries - 1));
	// The low three bits name the BAR and the rest is the offset: 0x2000 in BAR 2 reads 0x2002.
	set32(cap + PCI_MSIX_TABLE, TABLE_OFFSET | bir);
	set32(cap + PCI_MSIX_PBA, PBA_OFFSET | bir);
	table.attach();
}

pci_msix_function::~pci_msix_function() { table.detach(); }

// The table size is read-only; enable and function mask are the writable bits.
int pci_msix_function::write(uint32_t off, unsigned width, uint32_t value) {
	if (off == cap + PCI_MSIX_CTRL && width == 2) {
		// Taken from the stored word, so zeros written over the size bits do not shrink the table.
		uint16_t keep = get16(off) & PCI_MSIX_CTRL_SIZE;
		set16(off, uint16_t((value & (PCI_MSIX_CTRL_ENABLE | PCI_MSIX_CTRL_MASK)) | keep));
		return 0;
	}
	return pci_function_model::write(off, width, value);
}

} // namespace tarn::test
