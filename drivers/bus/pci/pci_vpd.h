#pragma once
// PCI Vital Product Data: byte access through the VPD capability and the resource and
// keyword structure of its contents, with the resizing of fields inside the
// read-write resource that the option stores kept there need.
#include "drivers/bus/pci/pci.h"

namespace tarn {

// Capability registers.
constexpr uint32_t PCI_VPD_ADDRESS = 0x02; // bits 0-14 the address, bit 15 the flag
constexpr uint16_t PCI_VPD_FLAG = 0x8000;
constexpr uint32_t PCI_VPD_DATA = 0x04;
constexpr unsigned int PCI_VPD_SIZE = 0x8000; // the 15-bit address space

// Resource tags.
constexpr uint8_t PCI_VPD_TAG_LARGE = 0x80;
constexpr uint8_t PCI_VPD_TAG_ID = 0x82;
constexpr uint8_t PCI_VPD_TAG_RO = 0x90;
constexpr uint8_t PCI_VPD_TAG_RW = 0x91;
constexpr uint8_t PCI_VPD_TAG_END = 0x0f; // a small resource's name
constexpr uint8_t PCI_VPD_SMALL_NAME(uint8_t tag) { return (tag >> 3) & 0x0f; }
constexpr uint8_t PCI_VPD_SMALL_LEN(uint8_t tag) { return tag & 0x07; }

// A field: the resource's name in bits 16 and up, the keyword's characters in bits
// 0-15 (the first in the low byte); keyword 0 stands for the whole resource.
constexpr uint32_t PCI_VPD_FIELD(uint32_t tag, char first, char second) {
	return (tag << 16) | (uint32_t(uint8_t(second)) << 8) | uint8_t(first);
}
constexpr uint32_t PCI_VPD_TAG(uint32_t field) { return field >> 16; }
constexpr uint32_t PCI_VPD_KEYWORD(uint32_t field) { return field & 0xffff; }
constexpr uint32_t PCI_VPD_FIELD_RW = PCI_VPD_FIELD(PCI_VPD_TAG_RW, 'R', 'W');
static_assert(PCI_VPD_FIELD_RW == 0x915752);
constexpr unsigned int PCI_VPD_FIELD_HEADER = 3; // two keyword characters and a length
constexpr unsigned int PCI_VPD_MAX_FIELD = 255;

struct pci_vpd_cache {
	int address; // -1: empty
	uint32_t data;
};

struct pci_vpd {
	pci_device* pci;
	unsigned int cap; // 0: the function has no VPD
	pci_vpd_cache cache;
};

int pci_vpd_init(pci_vpd* vpd, pci_device* pci);
int pci_vpd_read(pci_vpd* vpd, unsigned int address, void* buf, size_t len);
int pci_vpd_write(pci_vpd* vpd, unsigned int address, const void* buf, size_t len);
// Address and length of a field's data (or of a whole resource's).
int pci_vpd_find(pci_vpd* vpd, unsigned int field, unsigned int* address, size_t* len);
// Gives a field of the read-write resource a new data length (creating it, or removing
// it at 0) out of the free space of "RW"; the field's data address goes to `address`
// when the length is not 0. The data itself is the caller's to write.
int pci_vpd_resize(pci_vpd* vpd, unsigned int field, size_t len, unsigned int* address);

constexpr unsigned PCI_VPD_OBJECT = error_object(driver_object::pci_vpd);
constexpr int PCI_VPD_ENOTTY = make_error(ENOTTY, PCI_VPD_OBJECT);
constexpr int PCI_VPD_ETIMEDOUT = make_error(ETIMEDOUT, PCI_VPD_OBJECT);
constexpr int PCI_VPD_ENOENT = make_error(ENOENT, PCI_VPD_OBJECT);
constexpr int PCI_VPD_ENOMEM = make_error(ENOMEM, PCI_VPD_OBJECT);
constexpr int PCI_VPD_ENXIO = make_error(ENXIO, PCI_VPD_OBJECT);          // field after "RW"
constexpr int PCI_VPD_ENXIO_RANGE = make_error(ENXIO, PCI_VPD_OBJECT, 1); // past the VPD space
constexpr int PCI_VPD_ENOSPC = make_error(ENOSPC, PCI_VPD_OBJECT);        // "RW" too small
constexpr int PCI_VPD_ENOSPC_RW = make_error(ENOSPC, PCI_VPD_OBJECT, 1);  // "RW" would outgrow its length byte
constexpr int PCI_VPD_EINVAL = make_error(EINVAL, PCI_VPD_OBJECT);        // not a read-write field

} // namespace tarn
