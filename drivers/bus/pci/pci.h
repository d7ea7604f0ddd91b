#pragma once
// PCI functions and their drivers. A function reaches Tarn only through the firmware's
// handles (efi/drivers/pci.cpp); this is the record every PCI driver receives, how it is
// filled from configuration space, how the driver for it is chosen, and the helpers
// drivers use on it (BARs, capabilities, enabling the function).
#include "core/device.h"
#include "core/errno.h"
#include "core/tables.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

// ---- configuration space --------------------------------------------------------------

constexpr uint32_t PCI_VENDOR_ID = 0x00;
constexpr uint32_t PCI_DEVICE_ID = 0x02;
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint16_t PCI_COMMAND_IO = 0x0001;
constexpr uint16_t PCI_COMMAND_MEM = 0x0002;
constexpr uint16_t PCI_COMMAND_MASTER = 0x0004;
constexpr uint32_t PCI_STATUS = 0x06;
constexpr uint16_t PCI_STATUS_CAP_LIST = 0x0010;
constexpr uint32_t PCI_REVISION = 0x08;
constexpr uint32_t PCI_LATENCY_TIMER = 0x0d;
constexpr uint8_t PCI_LATENCY_MIN = 32;
constexpr uint32_t PCI_HEADER_TYPE = 0x0e;
constexpr uint8_t PCI_HEADER_TYPE_MASK = 0x7f;
constexpr uint8_t PCI_HEADER_TYPE_CARDBUS = 0x02;
constexpr uint8_t PCI_HEADER_TYPE_MULTI = 0x80;
constexpr uint32_t PCI_BASE_ADDRESS_0 = 0x10;
constexpr uint32_t PCI_BASE_ADDRESS_5 = 0x24;
constexpr uint32_t PCI_BASE_ADDRESS_SPACE_IO = 0x1;
constexpr uint32_t PCI_BASE_ADDRESS_MEM_TYPE_MASK = 0x6;
constexpr uint32_t PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x4;
constexpr uint32_t PCI_BASE_ADDRESS_IO_MASK = ~uint32_t(0x3);
constexpr uint32_t PCI_BASE_ADDRESS_MEM_MASK = ~uint32_t(0xf);
constexpr uint32_t PCI_CB_CAPABILITY_LIST = 0x14;
constexpr uint32_t PCI_CAPABILITY_LIST = 0x34;
constexpr uint32_t PCI_INTERRUPT_LINE = 0x3c;
constexpr uint32_t PCI_CONFIG_SIZE = 4096;

// Capability ids.
constexpr uint8_t PCI_CAP_ID_PM = 0x01;
constexpr uint8_t PCI_CAP_ID_VPD = 0x03;
constexpr uint8_t PCI_CAP_ID_PCIX = 0x07;
constexpr uint8_t PCI_CAP_ID_VNDR = 0x09;
constexpr uint8_t PCI_CAP_ID_EXP = 0x10;
constexpr uint8_t PCI_CAP_ID_MSIX = 0x11;
constexpr uint8_t PCI_CAP_ID_EA = 0x14;

// PCI Express capability: device control and its function-level reset.
constexpr uint32_t PCI_EXP_DEVCTL = 0x08;
constexpr uint16_t PCI_EXP_DEVCTL_FLR = 0x8000;

// The register argument of a configuration access: offset in bits 0-15, width in bits
// 16 and up (the firmware's width numbering).
constexpr uint32_t PCI_CONFIG_WIDTH_SHIFT = 16;
constexpr uint32_t PCI_CONFIG_8 = 0 << PCI_CONFIG_WIDTH_SHIFT;
constexpr uint32_t PCI_CONFIG_16 = 1 << PCI_CONFIG_WIDTH_SHIFT;
constexpr uint32_t PCI_CONFIG_32 = 2 << PCI_CONFIG_WIDTH_SHIFT;
constexpr uint32_t pci_config_offset(uint32_t where) { return where & 0xffff; }
constexpr uint32_t pci_config_width(uint32_t where) { return where >> PCI_CONFIG_WIDTH_SHIFT; }

// busdevfn = segment << 16 | bus << 8 | slot << 3 | function.
constexpr uint32_t PCI_BUSDEVFN(uint32_t seg, uint32_t bus, uint32_t slot, uint32_t fn) {
	return (seg << 16) | (bus << 8) | (slot << 3) | fn;
}
constexpr uint32_t PCI_SEG(uint32_t busdevfn) { return busdevfn >> 16; }
constexpr uint32_t PCI_BUS(uint32_t busdevfn) { return (busdevfn >> 8) & 0xff; }
constexpr uint32_t PCI_SLOT(uint32_t busdevfn) { return (busdevfn >> 3) & 0x1f; }
constexpr uint32_t PCI_FUNC(uint32_t busdevfn) { return busdevfn & 0x7; }

// ---- records ---------------------------------------------------------------------------

struct pci_driver;

struct pci_device_id {
	const char* name; // becomes the device's driver name; may be null
	uint16_t vendor;  // PCI_ANY_ID matches any
	uint16_t device;  // PCI_ANY_ID matches any
	unsigned long driver_data;
};
constexpr uint16_t PCI_ANY_ID = 0xffff;

// One PCI function. Allocated zeroed and freed by its creator.
struct pci_device {
	struct device dev;
	uint64_t membase; // first memory BAR, flag bits cleared; 0 for none
	uint64_t ioaddr;  // first I/O BAR, flag bits cleared; 0 for none
	uint16_t vendor;
	uint16_t device;
	uint32_t class_code; // base class, subclass, programming interface
	uint8_t irq;
	uint32_t busdevfn; // set by the creator before pci_read_config
	const pci_driver* driver;
	void* priv;
	const pci_device_id* id;
};

struct pci_driver {
	const pci_device_id* ids;
	uint32_t id_count;
	// Considered for a device only when (class_code ^ device class) & class_mask is 0;
	// the default mask considers every class.
	uint32_t class_code = 0;
	uint32_t class_mask = 0;
	int (*probe)(pci_device* pci);
	void (*remove)(pci_device* pci);
};

// The PCI driver table, in the order of drivers/bus/pci/pci_order.h: the first
// matching record wins.
TARN_TABLE_DECLARE(pci_driver, pci_drivers);
#define PCI_DRIVER(order) TARN_TABLE_ENTRY(pci_drivers, order)

// ---- configuration access (the platform's) ---------------------------------------------

// Reads 8, 16 or 32 bits (by the width in `where`) into `value`; 0 or an error, and
// `value` is untouched on failure.
int pci_config_read(pci_device* pci, uint32_t where, void* value);
int pci_config_write(pci_device* pci, uint32_t where, uint32_t value);

// Typed reads that preset all ones, so a failed access reads as all ones.
inline int pci_read_config_byte(pci_device* pci, uint32_t off, uint8_t* value) {
	*value = 0xff;
	return pci_config_read(pci, off | PCI_CONFIG_8, value);
}
inline int pci_read_config_word(pci_device* pci, uint32_t off, uint16_t* value) {
	*value = 0xffff;
	return pci_config_read(pci, off | PCI_CONFIG_16, value);
}
inline int pci_read_config_dword(pci_device* pci, uint32_t off, uint32_t* value) {
	*value = 0xffffffff;
	return pci_config_read(pci, off | PCI_CONFIG_32, value);
}
inline int pci_write_config_byte(pci_device* pci, uint32_t off, uint8_t value) {
	return pci_config_write(pci, off | PCI_CONFIG_8, value);
}
inline int pci_write_config_word(pci_device* pci, uint32_t off, uint16_t value) {
	return pci_config_write(pci, off | PCI_CONFIG_16, value);
}
inline int pci_write_config_dword(pci_device* pci, uint32_t off, uint32_t value) {
	return pci_config_write(pci, off | PCI_CONFIG_32, value);
}

// ---- the core --------------------------------------------------------------------------

int pci_read_config(pci_device* pci);
int pci_find_driver(pci_device* pci);
int pci_probe(pci_device* pci);
void pci_remove(pci_device* pci);
void adjust_pci_device(pci_device* pci);

// The BAR at `reg` with its flag bits; a 64-bit memory BAR with a non-zero upper half
// includes it. 0 when the BAR cannot be read.
uint64_t pci_bar(pci_device* pci, uint32_t reg);
// Its start address with the flag bits cleared; 0 for none.
uint64_t pci_bar_start(pci_device* pci, uint32_t reg);
// Size in bytes of the (low dword of the) BAR at `reg`; 0 when unimplemented.
uint32_t pci_bar_size(pci_device* pci, uint32_t reg);

// The register window a BAR decodes, in the space its flag bits name; an empty window
// when the BAR is unimplemented or unassigned.
io_window pci_bar_window(pci_device* pci, uint32_t reg);

inline void pci_set_drvdata(pci_device* pci, void* priv) { pci->priv = priv; }
inline void* pci_get_drvdata(pci_device* pci) { return pci->priv; }
// The driver's record for this function, as its probe stored it.
template <typename T> T* pci_priv(pci_device* pci) { return static_cast<T*>(pci->priv); }

// Capability positions; 0 for "not found".
int pci_find_capability(pci_device* pci, uint8_t id);
int pci_find_next_capability(pci_device* pci, int pos, uint8_t id);

} // namespace tarn
