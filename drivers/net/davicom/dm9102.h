#pragma once
// Davicom DM9100/DM9102/DM9009/DM9132 Fast Ethernet controllers (21x4x registers and
// descriptors), an old-style driver behind the legacy NIC wrapper: all state static.
#include "support/types.h"

namespace tarn {

// The static memory the chip reaches by DMA (descriptors and buffers), for tests to map.
const void* davicom_dma_area(size_t* len);

} // namespace tarn
