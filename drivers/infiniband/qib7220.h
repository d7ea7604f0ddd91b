#pragma once
// QLogic IBA7220 InfiniBand adapter: the microcontroller image it needs at probe.
#include "support/types.h"

namespace tarn {

constexpr size_t IBA7220_MICROCODE_LEN = 8192;

// The SerDes microcontroller's image, loaded at 0x0000-0x1fff and read back at probe.
// Tarn does not include it: without one the adapter is reported as not found.
struct iba7220_image {
	const uint8_t* data;
	size_t len;
};
extern iba7220_image iba7220_microcode;

} // namespace tarn
