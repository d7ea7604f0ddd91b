// Capability lists and BAR sizing.
#include "drivers/bus/pci/pci.h"

namespace tarn {

// The list lives in configuration space the device controls: a bounded walk, so a
// cycle or a stray pointer cannot hold us.
constexpr unsigned PCI_CAP_MAX_HOPS = 48;
constexpr uint8_t PCI_CAP_MIN_POS = 0x40;

static int pci_find_capability_from(pci_device* pci, uint8_t pos, uint8_t id) {
	for (unsigned hops = 0; hops < PCI_CAP_MAX_HOPS; hops++) {
		if (pos < PCI_CAP_MIN_POS)
			return 0;
		pos &= ~uint8_t(0x3);
		uint8_t cap_id;
		pci_read_config_byte(pci, pos, &cap_id);
		if (cap_id == 0xff)
			return 0;
		if (cap_id == id)
			return pos;
		pci_read_config_byte(pci, pos + 1, &pos);
	}
	return 0;
}

int pci_find_capability(pci_device* pci, uint8_t id) {
	uint16_t status;
	pci_read_config_word(pci, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	uint8_t hdrtype;
	pci_read_config_byte(pci, PCI_HEADER_TYPE, &hdrtype);
	uint32_t list = (hdrtype & PCI_HEADER_TYPE_MASK) == PCI_HEADER_TYPE_CARDBUS ? PCI_CB_CAPABILITY_LIST
										    : PCI_CAPABILITY_LIST;
	uint8_t pos;
	pci_read_config_byte(pci, list, &pos);
	return pci_find_capability_from(pci, pos, id);
}

int pci_find_next_capability(pci_device* pci, int pos, uint8_t id) {
	uint8_t next;
	pci_read_config_byte(pci, static_cast<uint32_t>(pos) + 1, &next);
	return pci_find_capability_from(pci, next, id);
}

uint32_t pci_bar_size(pci_device* pci, uint32_t reg) {
	uint16_t command;
	uint32_t saved;
	if (pci_read_config_word(pci, PCI_COMMAND, &command) != 0 || pci_read_config_dword(pci, reg, &saved) != 0)
		return 0;
	// While the BAR holds all ones the function must not decode at that address.
	pci_write_config_word(pci, PCI_COMMAND, command & ~(PCI_COMMAND_IO | PCI_COMMAND_MEM));
	pci_write_config_dword(pci, reg, 0xffffffff);
	uint32_t probe;
	int rc = pci_read_config_dword(pci, reg, &probe);
	pci_write_config_dword(pci, reg, saved);
	pci_write_config_word(pci, PCI_COMMAND, command);
	if (rc != 0)
		return 0;
	probe &= (saved & PCI_BASE_ADDRESS_SPACE_IO) ? PCI_BASE_ADDRESS_IO_MASK : PCI_BASE_ADDRESS_MEM_MASK;
	return probe & (~probe + 1);
}

} // namespace tarn
