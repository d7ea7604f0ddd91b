#pragma once
// The Ethernet controller of the AMD-8111 I/O hub, an old-style driver behind the
// legacy NIC wrapper: one controller at a time.
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

// The static memory the chip reaches by DMA (rings and buffers), for tests to map.
const void* amd8111e_dma_area(size_t* len);

// Reads PHY register `reg` of `phy` through the chip's access register: 0 and the
// value, or -1 and value 0 on a read error or no answer.
int amd8111e_phy_read(const io_window& mmio, unsigned phy, unsigned reg, uint32_t* value);

} // namespace tarn
