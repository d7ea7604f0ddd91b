// Non-volatile storage over VPD fields.
#include "drivers/bus/nvs_vpd.h"
#include "support/utility.h"

namespace tarn {

// Valid only for an nvs_device embedded in an nvs_vpd_device, since container_of steps back from
// the member to the record around it.
static nvs_vpd_device* nvs_to_vpd(nvs_device* nvs) { return container_of(nvs, nvs_vpd_device, nvs); }

// The VPD address of `len` bytes of `field`.
static int nvs_vpd_locate(nvs_vpd_device* nvs_vpd, unsigned int field, size_t len, unsigned int* address) {
	size_t field_len;
	int rc = pci_vpd_find(&nvs_vpd->vpd, field, address, &field_len);
	if (rc != 0)
		return rc;
	// A request shorter than the field is accepted and starts at the field's first byte.
	return len > field_len ? NVS_VPD_ENXIO : 0;
}

static int nvs_vpd_read(nvs_device* nvs, unsigned int field, void* data, size_t len) {
	nvs_vpd_device* nvs_vpd = nvs_to_vpd(nvs);
	// Reading nothing succeeds without a lookup, even when the field does not exist.
	if (!len)
		return 0;
	unsigned int address;
	int rc = nvs_vpd_locate(nvs_vpd, field, len, &address);
	if (rc != 0)
		return rc;
	return pci_vpd_read(&nvs_vpd->vpd, address, data, len);
}

static int nvs_vpd_write(nvs_device* nvs, unsigned int field, const void* data, size_t len) {
	nvs_vpd_device* nvs_vpd = nvs_to_vpd(nvs);
	unsigned int address;
	int rc = nvs_vpd_locate(nvs_vpd, field, len, &address);
	if (rc != 0)
		return rc;
	return pci_vpd_write(&nvs_vpd->vpd, address, data, len);
}

static int nvs_vpd_resize(nvo_block* nvo, size_t len) {
	unsigned int address;
	// The address handed back is dropped because each read and write looks the field up again by
	// its identifier.
	return pci_vpd_resize(&nvs_to_vpd(nvo->nvs)->vpd, nvo->address, len, &address);
}

int nvs_vpd_init(nvs_vpd_device* nvs_vpd, pci_device* pci) {
	int rc = pci_vpd_init(&nvs_vpd->vpd, pci);
	if (rc != 0)
		return rc;
	// These take a field identifier, which cannot be advanced like an address; a block_size of 0
	// makes nvs_read and nvs_write hand over each request whole.
	nvs_vpd->nvs.read = nvs_vpd_read;
	nvs_vpd->nvs.write = nvs_vpd_write;
	return 0;
}

void nvs_vpd_nvo_init(nvs_vpd_device* nvs_vpd, unsigned int field, nvo_block* nvo, refcount* refcnt) {
	unsigned int address;
	size_t len;
	// With length 0, register_nvo skips its read of the device.
	if (pci_vpd_find(&nvs_vpd->vpd, field, &address, &len) != 0)
		len = 0;
	nvo_init(nvo, &nvs_vpd->nvs, field, len, nvs_vpd_resize, refcnt);
}

} // namespace tarn
