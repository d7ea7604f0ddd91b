#pragma once
// The image registry: named contents (fetched from a URI or built in) that an
// image type can execute; one may be selected for "boot", the executing one is current
// and may name a replacement that runs after it.
#include "core/errno.h"
#include "core/image_type_order.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "core/tables.h"

namespace tarn {

struct uri;
struct image;

struct image_type {
	const char* name;
	int (*probe)(image* img); // 0 when the contents are of this type
	int (*exec)(image* img);
};
TARN_TABLE_DECLARE(image_type, image_types);
#define IMAGE_TYPE(order) TARN_TABLE_ENTRY(image_types, order)

constexpr uint32_t IMAGE_REGISTERED = 0x01;
constexpr uint32_t IMAGE_SELECTED = 0x02;
constexpr uint32_t IMAGE_AUTO_UNREGISTER = 0x08;

struct image {
	refcount refcnt;
	list_head list; // in the registered-image list
	tarn::uri* uri;
	char* name;
	uint32_t flags;
	char* cmdline;
	void* data; // user memory (user_realloc), or static contents for a built-in image
	size_t len;
	const image_type* type;
	image* replacement;
};

// Errors of the image object and of the download helpers.
constexpr unsigned IMAGE_OBJECT = error_object(image_object::image);
constexpr int IMAGE_ENOMEM = make_error(ENOMEM, IMAGE_OBJECT);
constexpr int IMAGE_ENOEXEC = make_error(ENOEXEC, IMAGE_OBJECT);
constexpr int IMAGE_ENOTTY = make_error(ENOTTY, IMAGE_OBJECT);
constexpr int IMAGE_DOWNLOAD_ENOMEM = make_error(ENOMEM, error_object(platform_object::image_download));
static_assert(IMAGE_ENOEXEC == -0x2e008081 && IMAGE_DOWNLOAD_ENOMEM == -0x3105e089);

extern list_head images;
extern image* current_image;

#define for_each_image(img) list_for_each_entry(img, &::tarn::images, ::tarn::image, list)
#define for_each_image_safe(img) list_for_each_entry_safe(img, &::tarn::images, ::tarn::image, list)

inline image* image_get(image* img) { return ref_get_obj(img); }
inline void image_put(image* img) { ref_put_obj(img); }

image* alloc_image(uri* u);
int image_set_uri(image* img, uri* u);
int image_set_name(image* img, const char* name);
int image_set_cmdline(image* img, const char* cmdline);
int register_image(image* img);
void unregister_image(image* img);
image* find_image(const char* name);
int image_select(image* img);
image* find_selected_image();
int image_exec(image* img);
int image_replace(image* replacement);
void image_stat(image* img);

int image_download(uri* u, unsigned long timeout, image** img);
int image_download_string(const char* text, unsigned long timeout, image** img);
int image_acquire(const char* name_or_uri, unsigned long timeout, image** img);

void embedded_images_init();

} // namespace tarn
