// Option stores in non-volatile storage. The region is read once at registration and
// written back whole after every store.
#include "drivers/bus/nvo.h"
#include "core/malloc.h"
#include "libc/string.h"
#include "support/utility.h"

namespace tarn {

static nvo_block* nvo_of(settings* block) { return container_of(block, nvo_block, settings); }

static uint8_t nvo_checksum(const nvo_block* nvo) {
	uint8_t sum = 0;
	for (size_t i = 0; i < nvo->len; i++)
		sum = static_cast<uint8_t>(sum + nvo->data[i]);
	return sum;
}

// Re-aims the option block at the copy: the options start after the checksum byte.
static void nvo_aim_options(nvo_block* nvo) {
	nvo->dhcpopts.data = nvo->len ? nvo->data + 1 : nullptr;
	nvo->dhcpopts.alloc_len = nvo->len ? nvo->len - 1 : 0;
}

static int nvo_realloc(nvo_block* nvo, size_t len) {
	void* data = realloc(nvo->data, len);
	if (!data)
		return NVO_ENOMEM;
	nvo->data = static_cast<uint8_t*>(data);
	nvo->len = len;
	nvo_aim_options(nvo);
	return 0;
}

// Keeps the region length: the copy goes, the region stays described.
static void nvo_free_copy(nvo_block* nvo) {
	free(nvo->data);
	nvo->data = nullptr;
	nvo->dhcpopts.data = nullptr;
	nvo->dhcpopts.alloc_len = 0;
	nvo->dhcpopts.used_len = 0;
}

static int nvo_realloc_dhcpopt(dhcp_options* options, size_t len) {
	nvo_block* nvo = container_of(options, nvo_block, dhcpopts);
	if (!nvo->resize)
		return dhcpopt_no_realloc(options, len);
	size_t region = len ? len + 1 : 0;
	int rc = nvo->resize(nvo, region);
	if (rc != 0)
		return rc;
	return nvo_realloc(nvo, region);
}

static int nvo_applies(settings*, const setting* s) { return !s->scope && dhcpopt_applies(unsigned(s->tag)); }

static int nvo_fetch(settings* block, setting* s, void* data, size_t len) {
	return dhcpopt_fetch(&nvo_of(block)->dhcpopts, unsigned(s->tag), data, len);
}

static int nvo_store(settings* block, const setting* s, const void* data, size_t len) {
	nvo_block* nvo = nvo_of(block);
	int rc = dhcpopt_store(&nvo->dhcpopts, unsigned(s->tag), data, len);
	if (rc != 0)
		return rc;
	// A region that shrank to nothing has no checksum byte to keep.
	if (!nvo->len)
		return 0;
	nvo->data[0] = static_cast<uint8_t>(nvo->data[0] - nvo_checksum(nvo));
	return nvs_write(nvo->nvs, nvo->address, nvo->data, nvo->len);
}

static const settings_operations nvo_settings_operations = {
	.redirect = nullptr,
	.applies = nvo_applies,
	.store = nvo_store,
	.fetch = nvo_fetch,
	.clear = nullptr,
};

void nvo_init(nvo_block* nvo, nvs_device* nvs, unsigned int address, size_t len,
	      int (*resize)(nvo_block* nvo, size_t len), refcount* refcnt) {
	nvo->nvs = nvs;
	nvo->address = address;
	nvo->len = len;
	nvo->data = nullptr;
	nvo->resize = resize;
	dhcpopt_init(&nvo->dhcpopts, nullptr, 0, nvo_realloc_dhcpopt);
	settings_init(&nvo->settings, &nvo_settings_operations, refcnt, nullptr);
}

int register_nvo(nvo_block* nvo, settings* parent) {
	int rc = nvo_realloc(nvo, nvo->len);
	if (rc != 0)
		return rc;
	if (nvo->len) {
		rc = nvs_read(nvo->nvs, nvo->address, nvo->data, nvo->len);
		if (rc != 0) {
			nvo_free_copy(nvo);
			return rc;
		}
		// A bad checksum or no first option is an empty store; the device keeps its
		// bytes until the next store.
		if (nvo_checksum(nvo) != 0 || (nvo->len > 1 && nvo->data[1] == 0))
			memset(nvo->data, 0, nvo->len);
	}
	// The walk stays inside the region, however the stored lengths read.
	dhcpopt_update_used_len(&nvo->dhcpopts);
	rc = settings_register(&nvo->settings, parent, "nvo");
	if (rc != 0) {
		nvo_free_copy(nvo);
		return rc;
	}
	return 0;
}

void unregister_nvo(nvo_block* nvo) {
	settings_unregister(&nvo->settings);
	nvo_free_copy(nvo);
}

} // namespace tarn
