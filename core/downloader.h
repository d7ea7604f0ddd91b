#pragma once
// The downloader: the job that fetches an image's URI into the image's memory.
#include "core/errno.h"
#include "core/interface.h"

namespace tarn {

struct image;

constexpr int DOWNLOADER_ENOMEM = make_error(ENOMEM, error_object(core_object::downloader));
static_assert(DOWNLOADER_ENOMEM == -0x31012089);

// Opens the image's URI and plugs the download's job interface into `parent`; an open
// failure is returned, and the image then keeps length 0.
int create_downloader(object_interface* parent, image* img);

} // namespace tarn
