#pragma once
// The product's name and version text, as the banner, the "version" setting and the
// HTTP user agent show them.
#include "support/types.h"

namespace tarn {
inline constexpr char product_name[] = "Tarn";
inline constexpr char product_version[] = "1.0.0";
// The same version as numbers, and the build's full name (empty unless a build sets one),
// for firmware that is told which driver talks to it.
inline constexpr uint8_t product_major = 1;
inline constexpr uint8_t product_minor = 0;
inline constexpr char product_full_name[] = "";
// Tarn's mark in the upper half of iSCSI and AoE task tags ("Ta"); below 0x8000 so that
// a whole tag stays positive as a signed 32-bit number.
inline constexpr uint16_t program_tag = 0x5461;
} // namespace tarn
