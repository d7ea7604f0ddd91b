#pragma once
// ThunderLAN adapters (Compaq Netelligent and NetFlex-3, Olicom), an old-style driver
// behind the legacy NIC wrapper: all state static.
#include "support/types.h"

namespace tarn {

// The static memory the chip reaches by DMA (lists and buffers), for tests to map.
const void* tlan_dma_area(size_t* len);

} // namespace tarn
