/*
 * Finds a BAR's address or size in the Enhanced Allocation capability. Both public functions go
 * through one walk over the capability's variable-length entries, which returns the raw field of
 * the first enabled entry for the wanted indicator; they then deal with its two low flag bits.
 */
#include "drivers/bus/pci/pci_ea.h"

namespace tarn {

constexpr uint32_t PCIEA_NUM_ENTRIES = 2; // bits 0-5
constexpr uint32_t PCIEA_FIRST_ENTRY = 4;
constexpr uint32_t PCIEA_ENTRY_SIZE_MASK = 0x7; // dwords after the header
constexpr uint32_t PCIEA_ENTRY_BEI_SHIFT = 4;
constexpr uint32_t PCIEA_ENTRY_ENABLED = 0x80000000;
constexpr uint32_t PCIEA_BASE = 4;
constexpr uint32_t PCIEA_MAX_OFFSET = 8;
constexpr uint32_t PCIEA_IS_64 = 0x2;
constexpr uint32_t PCIEA_LOW_FLAGS = 0x3;

static uint64_t pciea_bar_field(pci_device* pci, unsigned bei, uint32_t field) {
	int cap = pci_find_capability(pci, PCI_CAP_ID_EA);
	if (!cap)
		return 0;
	uint8_t count;
	pci_read_config_byte(pci, cap + PCIEA_NUM_ENTRIES, &count);
	count &= 0x3f;
	uint32_t entry = cap + PCIEA_FIRST_ENTRY;
	for (unsigned i = 0; i < count && entry < PCI_CONFIG_SIZE; i++) {
		uint32_t header;
		// An unreadable header is all ones: enabled, BEI 15, and seven dwords long.
		if (pci_read_config_dword(pci, entry, &header) != 0)
			return 0;
		if ((header & PCIEA_ENTRY_ENABLED) && ((header >> PCIEA_ENTRY_BEI_SHIFT) & 0xf) == bei) {
			uint32_t low, high;
			pci_read_config_dword(pci, entry + field, &low);
			if (!(low & PCIEA_IS_64))
				return low;
			// The upper halves come after both lower ones: the base is at 4 and 12, the maximum
			// offset at 8 and 16.
			pci_read_config_dword(pci, entry + field + 8, &high);
			return high ? (uint64_t(high) << 32) | low : low;
		}
		// The size excludes the header, so 2 means a step of 12 bytes; even 0 moves on by 4.
		entry += (header & PCIEA_ENTRY_SIZE_MASK) * 4 + 4;
	}
	return 0;
}

uint64_t pciea_bar_start(pci_device* pci, unsigned bei) {
	return pciea_bar_field(pci, bei, PCIEA_BASE) & ~uint64_t(PCIEA_LOW_FLAGS);
}

uint64_t pciea_bar_size(pci_device* pci, unsigned bei) {
	uint64_t max = pciea_bar_field(pci, bei, PCIEA_MAX_OFFSET);
	// The field holds the last offset, with flags in its low bits: 0x3ffe becomes 0x3fff, giving
	// 0x4000 bytes.
	return max ? (max | PCIEA_LOW_FLAGS) + 1 : 0;
}

} // namespace tarn
