#pragma once
// The image types' order: an image takes the first type whose probe accepts it.
#define IMAGE_TYPE_ORDER_EFI "01"    // "EFI"
#define IMAGE_TYPE_ORDER_SCRIPT "02" // "script"
