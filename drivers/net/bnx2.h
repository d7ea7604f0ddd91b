#pragma once
// NetXtreme II (BCM5706, BCM5708): the run-time firmware the driver loads into the
// controller's processors at every probe, and the driver's static DMA area.
#include "support/types.h"

namespace tarn {

// One MIPS processor's image: where it starts and its five sections. Text, data and
// rodata carry contents; sbss and bss are zero-filled.
struct bnx2_fw_section {
	uint32_t addr;
	uint32_t len; // bytes, a multiple of 4
	const uint32_t* contents;
};
struct bnx2_cpu_image {
	uint32_t start;
	bnx2_fw_section text, data, sbss, bss, rodata;
};

enum bnx2_cpu : unsigned { BNX2_CPU_RXP, BNX2_CPU_TXP, BNX2_CPU_TPAT, BNX2_CPU_COM, BNX2_CPUS };

constexpr size_t BNX2_RV2P_PROC1_LEN = 0xb80;
constexpr size_t BNX2_RV2P_PROC2_LEN = 0x17d8;

struct bnx2_firmware {
	const uint32_t* rv2p_proc1; // 8-byte instructions, high word first
	const uint32_t* rv2p_proc2;
	bnx2_cpu_image cpu[BNX2_CPUS];
};

// The images' shape, and their contents where this build has them (the controller
// maker's; none are included): the probe refuses while any is missing.
extern const bnx2_firmware bnx2_firmware_shape;
// The images the driver loads; a build or a test that has them points this elsewhere.
extern const bnx2_firmware* bnx2_firmware_images;
bool bnx2_firmware_complete(const bnx2_firmware* fw);

// The rings, buffers and blocks the chip reaches, in static memory.
const void* bnx2_dma_area(size_t* len);

} // namespace tarn
