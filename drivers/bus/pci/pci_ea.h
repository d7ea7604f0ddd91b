#pragma once
// BAR addresses and sizes from an Enhanced Allocation capability.
#include "drivers/bus/pci/pci.h"

namespace tarn {

// By BAR equivalent indicator (0-5 for the BARs at 0x10-0x24; other values such as 9,
// the first virtual-function BAR, likewise); 0 when there is no enabled entry.
uint64_t pciea_bar_start(pci_device* pci, unsigned bei);
uint64_t pciea_bar_size(pci_device* pci, unsigned bei);

} // namespace tarn
