// MSI-X: the table and pending-bit array are memory-mapped in BARs the capability
// names; their addresses are used as the configuration space gives them.
#include "drivers/bus/pci/pci_msix.h"

namespace tarn {

// The table or pending-bit array that the dword at `reg` of the capability places.
static int pci_msix_locate(pci_device* pci, const pci_msix* msix, uint32_t reg, uint64_t len, io_window* window) {
	uint32_t location;
	pci_read_config_dword(pci, msix->cap + reg, &location);
	uint32_t bir = location & PCI_MSIX_BIR;
	// Indicators 6 and 7 are reserved: there is no BAR there.
	if (bir > (PCI_BASE_ADDRESS_5 - PCI_BASE_ADDRESS_0) / 4)
		return PCI_MSIX_EINVAL;
	uint64_t start = pci_bar_start(pci, PCI_BASE_ADDRESS_0 + 4 * bir);
	if (!start)
		return PCI_MSIX_ENOENT;
	*window = io_window::mmio(start + (location & ~PCI_MSIX_BIR), len);
	return 0;
}

int pci_msix_enable(pci_device* pci, pci_msix* msix) {
	msix->cap = unsigned(pci_find_capability(pci, PCI_CAP_ID_MSIX));
	if (!msix->cap)
		return PCI_MSIX_ENOENT;
	uint16_t ctrl;
	pci_read_config_word(pci, msix->cap + PCI_MSIX_CTRL, &ctrl);
	msix->count = (ctrl & PCI_MSIX_CTRL_SIZE) + 1u;
	int rc = pci_msix_locate(pci, msix, PCI_MSIX_TABLE, uint64_t(msix->count) * PCI_MSIX_ENTRY_SIZE, &msix->table);
	if (rc == 0)
		rc = pci_msix_locate(pci, msix, PCI_MSIX_PBA, (msix->count + 63u) / 64u * 8u, &msix->pba);
	if (rc != 0)
		return rc;
	ctrl = uint16_t((ctrl | PCI_MSIX_CTRL_ENABLE) & ~PCI_MSIX_CTRL_MASK);
	pci_write_config_word(pci, msix->cap + PCI_MSIX_CTRL, ctrl);
	return 0;
}

void pci_msix_disable(pci_device* pci, pci_msix* msix) {
	uint16_t ctrl;
	pci_read_config_word(pci, msix->cap + PCI_MSIX_CTRL, &ctrl);
	pci_write_config_word(pci, msix->cap + PCI_MSIX_CTRL, uint16_t(ctrl & ~PCI_MSIX_CTRL_ENABLE));
}

int pci_msix_map(pci_msix* msix, unsigned int vector, uint64_t address, uint32_t data) {
	if (vector >= msix->count)
		return PCI_MSIX_EINVAL;
	uint64_t entry = uint64_t(vector) * PCI_MSIX_ENTRY_SIZE;
	msix->table.write32(entry + PCI_MSIX_ADDRESS_LO, uint32_t(address));
	msix->table.write32(entry + PCI_MSIX_ADDRESS_HI, uint32_t(address >> 32));
	msix->table.write32(entry + PCI_MSIX_DATA, data);
	return 0;
}

int pci_msix_control(pci_msix* msix, unsigned int vector, uint32_t mask) {
	if (vector >= msix->count)
		return PCI_MSIX_EINVAL;
	uint64_t reg = uint64_t(vector) * PCI_MSIX_ENTRY_SIZE + PCI_MSIX_CONTROL;
	uint32_t control = msix->table.read32(reg);
	msix->table.write32(reg, (control & ~PCI_MSIX_CONTROL_MASK) | (mask & PCI_MSIX_CONTROL_MASK));
	return 0;
}

} // namespace tarn
