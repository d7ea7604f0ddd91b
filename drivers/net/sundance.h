#pragma once
// Sundance ST201 and IC Plus IP100A Fast Ethernet controllers, an old-style driver
// behind the legacy NIC wrapper: one controller at a time, all state static.
#include "support/types.h"

namespace tarn {

// The static memory the chip reaches by DMA (descriptors and buffers), for tests to map.
const void* sundance_dma_area(size_t* len);

// What a receive descriptor's status hands up: the frame length, or -1 when the frame is
// dropped silently (the chip's error bits), or -2 when its length cannot be a frame.
int sundance_rx_length(uint32_t status);

} // namespace tarn
