// Fetching a URI into a new registered image while the foreground job shows progress.
#include "core/console.h"
#include "core/downloader.h"
#include "core/image.h"
#include "core/malloc.h"
#include "core/monojob.h"
#include "core/uri.h"
#include "libc/stdio.h"

namespace tarn {

// The URI as shown while it downloads: without credentials, query or fragment.
static char* download_display_text(const uri* u) {
	uri* shown = uri_duplicate(u);
	if (!shown)
		return nullptr;
	shown->user = nullptr;
	shown->password = nullptr;
	shown->query = nullptr;
	shown->fragment = nullptr;
	char* text = uri_format_alloc(shown);
	uri_put(shown);
	return text;
}

int image_download(uri* u, unsigned long timeout, image** img) {
	*img = nullptr;
	char* text = download_display_text(u);
	if (!text)
		return IMAGE_DOWNLOAD_ENOMEM;
	int rc = IMAGE_DOWNLOAD_ENOMEM;
	uri* resolved = uri_resolve(cwuri, u);
	image* fresh = resolved ? alloc_image(resolved) : nullptr;
	uri_put(resolved);
	if (fresh) {
		rc = create_downloader(&monojob, fresh);
		if (rc != 0) {
			printf("Could not start download: %s\n", strerror(rc));
		} else {
			rc = foreground_job_wait(text, timeout);
			if (rc == 0) {
				rc = register_image(fresh);
				if (rc != 0)
					printf("Could not register image: %s\n", strerror(rc));
			}
		}
		// From here the registry holds the image, when it holds it at all; an image
		// it does not hold is gone, so a failure hands back none.
		*img = rc == 0 ? fresh : nullptr;
		image_put(fresh);
	}
	free(text);
	return rc;
}

int image_download_string(const char* text, unsigned long timeout, image** img) {
	*img = nullptr;
	uri* u = uri_parse(text);
	if (!u)
		return IMAGE_DOWNLOAD_ENOMEM;
	int rc = image_download(u, timeout, img);
	uri_put(u);
	return rc;
}

int image_acquire(const char* name_or_uri, unsigned long timeout, image** img) {
	*img = find_image(name_or_uri);
	if (*img)
		return 0;
	return image_download_string(name_or_uri, timeout, img);
}

} // namespace tarn
