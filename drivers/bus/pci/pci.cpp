// The PCI device core: filling a function's record, choosing its driver, BARs.
#include "drivers/bus/pci/pci.h"
#include "core/malloc.h"
#include "libc/stdio.h"

namespace tarn {

constexpr unsigned PCI_OBJECT = error_object(driver_object::pci);
constexpr int PCI_ENODEV = make_error(ENODEV, PCI_OBJECT);
constexpr int PCI_ENOENT = make_error(ENOENT, PCI_OBJECT);

TARN_TABLE_DEFINE(pci_drivers);

uint64_t pci_bar(pci_device* pci, uint32_t reg) {
	uint32_t low;
	// An unreadable BAR would read as all ones, which is no address at all.
	if (pci_read_config_dword(pci, reg, &low) != 0)
		return 0;
	// The I/O bit is part of the mask because bit 2 of an I/O BAR belongs to the address: 0xe005
	// masks to 5 and stays 32 bits wide, while 0xfe00000c masks to 4 and takes its upper half from
	// the next register.
	if ((low & (PCI_BASE_ADDRESS_SPACE_IO | PCI_BASE_ADDRESS_MEM_TYPE_MASK)) == PCI_BASE_ADDRESS_MEM_TYPE_64) {
		uint32_t high;
		if (pci_read_config_dword(pci, reg + 4, &high) != 0)
			return 0;
		if (high)
			return (uint64_t(high) << 32) | low;
	}
	return low;
}

// I/O BARs carry two flag bits and memory BARs four: 0xe001 becomes 0xe000, and 0xfebc000c becomes
// 0xfebc0000.
static uint64_t pci_bar_clear_flags(uint64_t bar) {
	if (bar & PCI_BASE_ADDRESS_SPACE_IO)
		return bar & ~uint64_t(0x3);
	return bar & ~uint64_t(0xf);
}

uint64_t pci_bar_start(pci_device* pci, uint32_t reg) { return pci_bar_clear_flags(pci_bar(pci, reg)); }

io_window pci_bar_window(pci_device* pci, uint32_t reg) {
	uint64_t bar = pci_bar(pci, reg);
	uint64_t start = pci_bar_clear_flags(bar);
	// Sizing switches off the function's decoding and rewrites the BAR for a moment, so nothing
	// may be using the function's registers during this call.
	uint32_t size = pci_bar_size(pci, reg);
	if (!start || !size)
		return io_window();
	if (bar & PCI_BASE_ADDRESS_SPACE_IO)
		return io_window::port(static_cast<uint16_t>(start), size);
	return io_window::mmio(start, size);
}

// Keeps the first non-zero address of each kind. It relies on membase and ioaddr being zero on
// entry, as in a freshly zeroed record. An unimplemented BAR reads as 0, takes the memory branch
// and leaves membase open for a later one.
static void pci_read_bases(pci_device* pci) {
	for (uint32_t reg = PCI_BASE_ADDRESS_0; reg <= PCI_BASE_ADDRESS_5; reg += 4) {
		uint64_t bar = pci_bar(pci, reg);
		if (bar & PCI_BASE_ADDRESS_SPACE_IO) {
			if (!pci->ioaddr)
				pci->ioaddr = pci_bar_clear_flags(bar);
		} else {
			if (!pci->membase)
				pci->membase = pci_bar_clear_flags(bar);
			// The upper half of a 64-bit BAR is never a BAR of its own.
			if (bar & PCI_BASE_ADDRESS_MEM_TYPE_64)
				reg += 4;
		}
	}
}

int pci_read_config(pci_device* pci) {
	if (PCI_FUNC(pci->busdevfn) != 0) {
		// A single-function device may answer for every function number.
		uint32_t busdevfn = pci->busdevfn;
		// Configuration accesses go to whatever busdevfn names, so it points at function 0 for
		// this one read and is put back before any return. A failed read leaves 0xff, whose
		// multi-function bit is set, and the ID check below then decides.
		pci->busdevfn &= ~uint32_t(0x7);
		uint8_t hdrtype;
		pci_read_config_byte(pci, PCI_HEADER_TYPE, &hdrtype);
		pci->busdevfn = busdevfn;
		if (!(hdrtype & PCI_HEADER_TYPE_MULTI))
			return PCI_ENODEV;
	}

	uint32_t ids;
	pci_read_config_dword(pci, PCI_VENDOR_ID, &ids);
	// A failed read also ends here, because the typed read presets all ones.
	if (ids == 0 || ids == 0xffffffff)
		return PCI_ENODEV;
	pci->vendor = static_cast<uint16_t>(ids);
	pci->device = static_cast<uint16_t>(ids >> 16);

	uint32_t classrev;
	pci_read_config_dword(pci, PCI_REVISION, &classrev);
	// The low byte is the revision: 0x02000003 gives class 0x020000.
	pci->class_code = classrev >> 8;
	pci_read_config_byte(pci, PCI_INTERRUPT_LINE, &pci->irq);
	pci_read_bases(pci);

	// For example, busdevfn 0x0119 is named "0000:01:03.1".
	snprintf(pci->dev.name, sizeof(pci->dev.name), "%04x:%02x:%02x.%x", PCI_SEG(pci->busdevfn),
		 PCI_BUS(pci->busdevfn), PCI_SLOT(pci->busdevfn), PCI_FUNC(pci->busdevfn));
	pci->dev.desc.bus_type = BUS_TYPE_PCI;
	pci->dev.desc.location = pci->busdevfn;
	pci->dev.desc.vendor = pci->vendor;
	pci->dev.desc.device = pci->device;
	pci->dev.desc.class_code = pci->class_code;
	// Copied from the record, so pci_read_bases must have run by now.
	pci->dev.desc.ioaddr = pci->ioaddr;
	pci->dev.desc.irq = pci->irq;
	INIT_LIST_HEAD(&pci->dev.siblings);
	INIT_LIST_HEAD(&pci->dev.children);
	return 0;
}

int pci_find_driver(pci_device* pci) {
	for (const pci_driver& driver : TARN_TABLE(pci_drivers)) {
		// Only bits set in the mask can rule a driver out: class 0x020000 with mask 0xffff00 still
		// accepts a device of class 0x020001.
		if ((driver.class_code ^ pci->class_code) & driver.class_mask)
			continue;
		for (uint32_t i = 0; i < driver.id_count; i++) {
			const pci_device_id* id = &driver.ids[i];
			if ((id->vendor == PCI_ANY_ID || id->vendor == pci->vendor) &&
			    (id->device == PCI_ANY_ID || id->device == pci->device)) {
				// The record keeps pointers into the driver table and its ID list, so both must
				// outlive the device. Without a match these fields stay as they were.
				pci->driver = &driver;
				pci->id = id;
				pci->dev.driver_name = id->name;
				return 0;
			}
		}
	}
	return PCI_ENOENT;
}

// Needs an earlier successful pci_find_driver, since the driver pointer is followed unchecked;
// pci_remove needs the same.
int pci_probe(pci_device* pci) { return pci->driver->probe(pci); }

void pci_remove(pci_device* pci) { pci->driver->remove(pci); }

void adjust_pci_device(pci_device* pci) {
	constexpr uint16_t wanted = PCI_COMMAND_IO | PCI_COMMAND_MEM | PCI_COMMAND_MASTER;
	uint16_t command;
	pci_read_config_word(pci, PCI_COMMAND, &command);
	// A failed read gives 0xffff, which already has every wanted bit, so nothing is written back
	// from a bad value. The latency read below works alike: 0xff is above the minimum.
	if ((command & wanted) != wanted)
		pci_write_config_word(pci, PCI_COMMAND, command | wanted);
	uint8_t latency;
	pci_read_config_byte(pci, PCI_LATENCY_TIMER, &latency);
	if (latency < PCI_LATENCY_MIN)
		pci_write_config_byte(pci, PCI_LATENCY_TIMER, PCI_LATENCY_MIN);
}

// The "PCI" root device. Tarn does not enumerate buses itself: every function is
// bound through the firmware's handles, so there is nothing to scan here.
static int pci_bus_probe(root_device*) { return 0; }

static void pci_bus_remove(root_device* rootdev) {
	// The driver's remove runs while the record is still linked and allocated. The safe form of
	// the walk is needed because the body frees the current entry.
	list_for_each_entry_safe(pci, &rootdev->dev.children, pci_device, dev.siblings) {
		pci_remove(pci);
		list_del(&pci->dev.siblings);
		free(pci);
	}
}

static const root_driver pci_root_driver = {.probe = pci_bus_probe, .remove = pci_bus_remove};
static root_device pci_root_device = {
	.dev = {.name = "PCI", .driver_name = nullptr, .desc = {}, .siblings = {}, .children = {}, .parent = nullptr},
	.driver = &pci_root_driver,
	.priv = nullptr,
};
ROOT_DEVICE(ROOT_DEVICE_ORDER_PCI) pci_root_device_entry = &pci_root_device;

} // namespace tarn
