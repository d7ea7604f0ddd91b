#pragma once
// Davicom DM9100/DM9102/DM9009/DM9132 controllers with the larger rings, the serial ROM's
// media bytes and the HomePNA PHY set-up: an old-style driver behind the legacy NIC
// wrapper, all state static. The DM9102 driver's record lists the same ids and stands
// first, so the PCI bus never hands this one a device.
#include "support/types.h"

namespace tarn {

// The static memory the chip reaches by DMA (descriptors and buffers), for tests to map.
const void* dmfe_dma_area(size_t* len);

} // namespace tarn
