// The image registry: registration, naming, selection, execution and replacement.
#include "core/image.h"
#include "core/console.h"
#include "core/malloc.h"
#include "core/uri.h"
#include "core/platform.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

TARN_TABLE_DEFINE(image_types);

list_head images = LIST_HEAD_INIT(images);
image* current_image;

// Counter for automatic names.
static unsigned image_counter;

// Runs when the last reference goes. Putting the replacement gives back the reference
// image_replace took for a successor that has not run.
static void free_image(refcount* refcnt) {
	image* img = container_of(refcnt, image, refcnt);
	free(img->name);
	free(img->cmdline);
	uri_put(img->uri);
	user_realloc(img->data, 0);
	image_put(img->replacement);
	free(img);
}

image* alloc_image(uri* u) {
	auto* img = static_cast<image*>(zalloc(sizeof(image)));
	if (!img)
		return nullptr;
	ref_init(&img->refcnt, free_image);
	INIT_LIST_HEAD(&img->list);
	// The fields are already zeroed and the counter set up, so the put can run free_image on a
	// partly filled image.
	if (u && image_set_uri(img, u) != 0) {
		image_put(img);
		return nullptr;
	}
	return img;
}

int image_set_uri(image* img, uri* u) {
	// An unnamed image takes the last path segment: "/boot/vmlinuz" gives "vmlinuz", and a path
	// without a slash is used whole. Naming comes first, so a failed copy leaves the old URI in
	// place.
	if (u->path && (!img->name || !img->name[0])) {
		const char* slash = strrchr(u->path, '/');
		int rc = image_set_name(img, slash ? slash + 1 : u->path);
		if (rc != 0)
			return rc;
	}
	uri_get(u);
	uri_put(img->uri);
	img->uri = u;
	return 0;
}

int image_set_name(image* img, const char* name) {
	char* copy = strdup(name);
	if (!copy)
		return IMAGE_ENOMEM;
	// The old name goes after the copy exists, so a failure keeps it and name may point at the
	// current one.
	free(img->name);
	img->name = copy;
	return 0;
}

int image_set_cmdline(image* img, const char* cmdline) {
	// The old command line is gone even when the copy fails; null just clears it.
	free(img->cmdline);
	img->cmdline = nullptr;
	if (!cmdline)
		return 0;
	img->cmdline = strdup(cmdline);
	return img->cmdline ? 0 : IMAGE_ENOMEM;
}

int register_image(image* img) {
	// Linking it twice would corrupt the list.
	if (img->flags & IMAGE_REGISTERED)
		return 0;
	if (!img->name || !img->name[0]) {
		// Room for every value of the counter, so automatic names never collide.
		char name[sizeof("img") + 3 * sizeof(image_counter)];
		snprintf(name, sizeof(name), "img%u", image_counter);
		int rc = image_set_name(img, name);
		if (rc != 0)
			return rc;
		image_counter++;
	}
	// Checked before linking, so img cannot find itself; an image arriving marked keeps its mark
	// only if no registered one has it.
	if (find_selected_image())
		img->flags &= ~IMAGE_SELECTED;
	image_get(img);
	img->flags |= IMAGE_REGISTERED;
	list_add_tail(&img->list, &images);
	// An image no probe accepts is still registered, with a null type that image_select and
	// image_exec refuse.
	if (!img->type) {
		for (auto& type : TARN_TABLE(image_types)) {
			if (type.probe(img) == 0) {
				img->type = &type;
				break;
			}
		}
	}
	return 0;
}

void unregister_image(image* img) {
	if (!(img->flags & IMAGE_REGISTERED))
		return;
	list_del_init(&img->list);
	img->flags &= ~IMAGE_REGISTERED;
	image_put(img);
}

image* find_image(const char* name) {
	for_each_image(img) {
		if (img->name && strcmp(img->name, name) == 0)
			return img;
	}
	return nullptr;
}

static bool image_executable(const image* img) { return img->type && img->type->exec; }

int image_select(image* img) {
	// Marks are cleared first, so a refused image leaves nothing selected.
	for_each_image(other)
		other->flags &= ~IMAGE_SELECTED;
	if (!image_executable(img))
		return IMAGE_ENOEXEC;
	img->flags |= IMAGE_SELECTED;
	return 0;
}

image* find_selected_image() {
	for_each_image(img) {
		if (img->flags & IMAGE_SELECTED)
			return img;
	}
	return nullptr;
}

int image_exec(image* img) {
	int rc = IMAGE_ENOEXEC;
	image_get(img);
	while (img) {
		// Relative URIs inside the image resolve against its own location.
		uri* old_cwuri = uri_get(cwuri);
		change_working_uri(img->uri);
		image* old_current = current_image;
		current_image = image_get(img);

		image* replacement = nullptr;
		if (!image_executable(img)) {
			rc = IMAGE_ENOEXEC;
		} else {
			rc = img->type->exec(img);
			// The replacement runs once: take it from the image.
			replacement = img->replacement;
			// Its reference moves to the loop, which drops it at the end of the next round; rc
			// then becomes the replacement's result.
			img->replacement = nullptr;
		}
		if (img->flags & IMAGE_AUTO_UNREGISTER)
			unregister_image(img);

		image_put(current_image);
		// Put back rather than cleared: when one image's exec runs another, the outer one is
		// current again afterwards.
		current_image = old_current;
		change_working_uri(old_cwuri);
		uri_put(old_cwuri);
		image_put(img);
		img = replacement;
	}
	return rc;
}

int image_replace(image* replacement) {
	if (!current_image)
		return IMAGE_ENOTTY;
	if (!image_executable(replacement))
		return IMAGE_ENOEXEC;
	// Referenced before the earlier choice is dropped, so naming the same replacement twice cannot
	// free it.
	image_get(replacement);
	image_put(current_image->replacement);
	current_image->replacement = replacement;
	return 0;
}

void image_stat(image* img) {
	printf("%s : %zd bytes", img->name, static_cast<ssize_t>(img->len));
	if (img->type)
		printf(" [%s]", img->type->name);
	if (img->flags & IMAGE_SELECTED)
		printf(" [SELECTED]");
	if (img->flags & IMAGE_AUTO_UNREGISTER)
		printf(" [AUTOFREE]");
	if (img->cmdline)
		printf(" \"%s\"", img->cmdline);
	printf("\n");
}

} // namespace tarn
