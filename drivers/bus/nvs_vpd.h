#pragma once
// Non-volatile storage over PCI Vital Product Data: the addresses are VPD field
// identifiers, so that an option store can live in a field of the read-write resource
// and grow or shrink inside it.
#include "drivers/bus/nvo.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci/pci_vpd.h"

namespace tarn {

struct nvs_vpd_device {
	nvs_device nvs;
	pci_vpd vpd;
};

int nvs_vpd_init(nvs_vpd_device* nvs_vpd, pci_device* pci);
// An option store on `field`, as long as the field is now (0 when it is absent).
void nvs_vpd_nvo_init(nvs_vpd_device* nvs_vpd, unsigned int field, nvo_block* nvo, refcount* refcnt);

constexpr unsigned NVS_VPD_OBJECT = error_object(driver_object::nvs_vpd);
constexpr int NVS_VPD_ENXIO = make_error(ENXIO, NVS_VPD_OBJECT); // field shorter than the request

} // namespace tarn
