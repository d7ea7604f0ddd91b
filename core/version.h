#pragma once
// The product's name and version text, as the banner, the "version" setting and the
// HTTP user agent show them.
namespace tarn {
inline constexpr char product_name[] = "Tarn";
inline constexpr char product_version[] = "1.0.0";
} // namespace tarn
