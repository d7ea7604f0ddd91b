/*
 * Copies the first 256 bytes of a function's configuration space into a caller's buffer, dword by
 * dword, and writes them back later. Both directions skip the offsets in an exclude list.
 */
#include "drivers/bus/pci/pci_backup.h"

namespace tarn {

static bool pci_backup_excluded(const uint8_t* exclude, uint32_t offset) {
	if (!exclude)
		return false;
	// Offsets are below 0x100, so the list cannot be longer than the header.
	for (unsigned i = 0; i < 64 && exclude[i] != PCI_CONFIG_BACKUP_EXCLUDE_END; i++) {
		// The match is exact, so an entry that is not a multiple of 4 excludes nothing.
		if (exclude[i] == offset)
			return true;
	}
	return false;
}

void pci_backup(pci_device* pci, pci_config_backup* backup, const uint8_t* exclude) {
	for (uint32_t offset = 0; offset < 0x100; offset += 4) {
		if (!pci_backup_excluded(exclude, offset))
			pci_read_config_dword(pci, offset, &backup->dwords[offset / 4]);
	}
}

// Pass the same list as for pci_backup: a dword skipped there was never filled in.
void pci_restore(pci_device* pci, const pci_config_backup* backup, const uint8_t* exclude) {
	for (uint32_t offset = 0; offset < 0x100; offset += 4) {
		if (!pci_backup_excluded(exclude, offset))
			pci_write_config_dword(pci, offset, backup->dwords[offset / 4]);
	}
}

} // namespace tarn
