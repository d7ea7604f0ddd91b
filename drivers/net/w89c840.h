#pragma once
// Winbond W89C840 Fast Ethernet controllers (and the Compex RL100ATX), an old-style
// driver behind the legacy NIC wrapper: one controller at a time, all state static.
#include "support/types.h"

namespace tarn {

// The static memory the chip reaches by DMA (descriptors and buffers), for tests to map.
const void* w89c840_dma_area(size_t* len);

} // namespace tarn
