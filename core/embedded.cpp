// The image built into the program: the script given at build time, if any.
#include "core/image.h"
#include "core/init.h"

namespace tarn {

// Generated from the build's script (cmake/embed.cmake).
extern const char embedded_script_name[];
extern const uint8_t embedded_script[];
extern const size_t embedded_script_len;

// Static, so never freed; its name and command line are heap texts like any image's.
static image embedded_image = {
	{0, ref_no_free}, LIST_HEAD_INIT(embedded_image.list), nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr,
	nullptr,
};

void embedded_images_init() {
	if (!embedded_script_len)
		return;
	embedded_image.data = const_cast<uint8_t*>(embedded_script);
	embedded_image.len = embedded_script_len;
	if (image_set_name(&embedded_image, embedded_script_name) != 0)
		return;
	if (register_image(&embedded_image) == 0)
		image_select(&embedded_image);
}

INIT_FN(INIT_ORDER_EMBEDDED_IMAGES) embedded_images_init_fn = {embedded_images_init};

} // namespace tarn
