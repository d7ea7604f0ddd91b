#pragma once
// SiS 900 and SiS 7016 Fast Ethernet controllers, an old-style driver behind the legacy
// NIC wrapper: all state static.
#include "support/types.h"

namespace tarn {

// The static memory the chip reaches by DMA (descriptors and buffers), for tests to map.
const void* sis900_dma_area(size_t* len);

} // namespace tarn
