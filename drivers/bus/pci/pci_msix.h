#pragma once
// MSI-X, as far as drivers need it to aim a function's messages at memory they watch:
// enable and disable, program an entry's address and data, mask or unmask an entry.
#include "drivers/bus/pci/pci.h"

namespace tarn {

// Capability registers.
constexpr uint32_t PCI_MSIX_CTRL = 0x02;
constexpr uint16_t PCI_MSIX_CTRL_ENABLE = 0x8000;
constexpr uint16_t PCI_MSIX_CTRL_MASK = 0x4000;
constexpr uint16_t PCI_MSIX_CTRL_SIZE = 0x07ff; // table entries - 1
constexpr uint32_t PCI_MSIX_TABLE = 0x04;
constexpr uint32_t PCI_MSIX_PBA = 0x08;
constexpr uint32_t PCI_MSIX_BIR = 0x7; // BAR indicator; the rest is the offset in it

// Table entries.
constexpr uint32_t PCI_MSIX_ENTRY_SIZE = 16;
constexpr uint32_t PCI_MSIX_ADDRESS_LO = 0x0;
constexpr uint32_t PCI_MSIX_ADDRESS_HI = 0x4;
constexpr uint32_t PCI_MSIX_DATA = 0x8;
constexpr uint32_t PCI_MSIX_CONTROL = 0xc;
constexpr uint32_t PCI_MSIX_CONTROL_MASK = 0x1;

struct pci_msix {
	unsigned int cap;
	unsigned int count; // table entries
	io_window table;
	io_window pba;
};

int pci_msix_enable(pci_device* pci, pci_msix* msix);
void pci_msix_disable(pci_device* pci, pci_msix* msix);
// Both refuse a vector outside the table.
int pci_msix_map(pci_msix* msix, unsigned int vector, uint64_t address, uint32_t data);
int pci_msix_control(pci_msix* msix, unsigned int vector, uint32_t mask);
inline int pci_msix_mask(pci_msix* msix, unsigned int vector) {
	return pci_msix_control(msix, vector, PCI_MSIX_CONTROL_MASK);
}
inline int pci_msix_unmask(pci_msix* msix, unsigned int vector) { return pci_msix_control(msix, vector, 0); }

constexpr unsigned PCI_MSIX_OBJECT = error_object(driver_object::pci_msix);
constexpr int PCI_MSIX_ENOENT = make_error(ENOENT, PCI_MSIX_OBJECT);
constexpr int PCI_MSIX_EINVAL = make_error(EINVAL, PCI_MSIX_OBJECT);

} // namespace tarn
