#pragma once
// SMC EPIC/100 (83C170/83C175) Fast Ethernet controllers, an old-style driver behind
// the legacy NIC wrapper: one controller at a time.
#include "support/types.h"

namespace tarn {

// The static memory the chip reaches by DMA (descriptors and buffers), for tests to map.
const void* epic100_dma_area(size_t* len);

} // namespace tarn
