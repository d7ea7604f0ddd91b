#pragma once
// Saving and restoring a function's configuration header around a device reset.
#include "drivers/bus/pci/pci.h"

namespace tarn {

struct pci_config_backup {
	uint32_t dwords[64]; // dword i holds offset 4 * i
};

// Offsets (multiples of 4) to leave alone, ended by PCI_CONFIG_BACKUP_EXCLUDE_END; a
// null list excludes nothing.
constexpr uint8_t PCI_CONFIG_BACKUP_EXCLUDE_END = 0xff;

void pci_backup(pci_device* pci, pci_config_backup* backup, const uint8_t* exclude);
void pci_restore(pci_device* pci, const pci_config_backup* backup, const uint8_t* exclude);

} // namespace tarn
