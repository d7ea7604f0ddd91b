#pragma once
// The product's name and version text, as the banner, the "version" setting and the
// HTTP user agent show them.
#include "support/types.h"

namespace tarn {
inline constexpr char product_name[] = "Tarn";
inline constexpr char product_version[] = "1.0.0";
// Tarn's mark in the upper half of iSCSI and AoE task tags ("Ta"); below 0x8000 so that
// a whole tag stays positive as a signed 32-bit number.
inline constexpr uint16_t program_tag = 0x5461;
} // namespace tarn
