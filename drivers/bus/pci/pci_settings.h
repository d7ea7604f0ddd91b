#pragma once
// The "pci" settings block: configuration bytes of any PCI function read as settings.
#include "core/settings.h"

namespace tarn {

extern const settings_scope pci_settings_scope;

// Registers the block at the root; an init function.
void pci_settings_init();

// A setting's tag names what it reads: the function, the first byte, the length.
constexpr uint64_t PCI_SETTING_TAG(uint32_t busdevfn, uint8_t offset, uint8_t len) {
	return (uint64_t(busdevfn) << 16) | (uint64_t(offset) << 8) | len;
}

} // namespace tarn
