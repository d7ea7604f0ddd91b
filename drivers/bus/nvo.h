#pragma once
// Option stores: a region of a NIC's non-volatile storage holding DHCP-format options,
// shown as the settings block "nvo" under the NIC's settings. Byte 0 is a checksum
// making the region's bytes sum to zero; the options follow.
#include "core/refcnt.h"
#include "core/settings.h"
#include "drivers/bus/nvs.h"
#include "net/dhcp_opts.h"

namespace tarn {

struct nvo_block {
	struct settings settings;
	nvs_device* nvs;
	unsigned int address; // word address of the region
	size_t len;           // region length in bytes
	uint8_t* data;        // in-memory copy, len bytes, while registered
	// Changes the region's size in the device; absent, the region cannot grow.
	int (*resize)(nvo_block* nvo, size_t len);
	dhcp_options dhcpopts; // over data + 1
};

constexpr unsigned NVO_OBJECT = error_object(driver_object::nvo);
constexpr int NVO_ENOMEM = make_error(ENOMEM, NVO_OBJECT);

void nvo_init(nvo_block* nvo, nvs_device* nvs, unsigned int address, size_t len,
	      int (*resize)(nvo_block* nvo, size_t len), refcount* refcnt);
int register_nvo(nvo_block* nvo, struct settings* parent);
void unregister_nvo(nvo_block* nvo);

} // namespace tarn
