#pragma once
// The host build's I/O layer: every port and memory-mapped register access of a driver
// lands in a register-level model that a test attached; configuration space goes
// through the firmware's root bridge (a fake one here) to the function's model.
//
// Include host headers before this one (it includes Tarn's errno.h through pci.h).
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"

namespace tarn::test {

// A window of ports or of memory-mapped registers, answered by a model.
struct register_model {
	enum kind_type { PORT, MMIO } kind;
	uint64_t base;
	uint64_t len;
	virtual uint64_t read(uint64_t offset, unsigned width) = 0; // width in bytes
	virtual void write(uint64_t offset, unsigned width, uint64_t value) = 0;
	register_model(kind_type k, uint64_t b, uint64_t l) : kind(k), base(b), len(l) {}
	virtual ~register_model();
	// Attached for the window's life.
	void attach();
	void detach();
	register_model* next_ = nullptr;
	bool attached_ = false;
};

// Accesses no window claimed: reads give all ones. Tests expect this to stay 0.
extern unsigned io_unclaimed_accesses;

// One PCI function's configuration space. BARs answer sizing like hardware: bits
// below the BAR's size read as zero, its flag bits are fixed.
struct pci_function_model {
	uint32_t busdevfn;
	uint8_t cfg[PCI_CONFIG_SIZE] = {};
	uint32_t bar_size[6] = {}; // 0: unimplemented (reads 0)
	bool fail_all = false;     // every access fails, as a vanished function would
	struct access {
		bool write;
		uint16_t offset;
		uint8_t width; // bytes
		uint32_t value;
	};
	static constexpr unsigned LOG_MAX = 4096;
	access log[LOG_MAX];
	unsigned log_len = 0;

	explicit pci_function_model(uint32_t bdf);
	virtual ~pci_function_model();

	// Raw configuration bytes, without the access log.
	uint8_t get8(uint32_t off) const { return cfg[off]; }
	uint16_t get16(uint32_t off) const { return static_cast<uint16_t>(cfg[off] | (cfg[off + 1] << 8)); }
	uint32_t get32(uint32_t off) const { return get16(off) | (uint32_t(get16(off + 2)) << 16); }
	void set8(uint32_t off, uint8_t v) { cfg[off] = v; }
	void set16(uint32_t off, uint16_t v) { set8(off, uint8_t(v)), set8(off + 1, uint8_t(v >> 8)); }
	void set32(uint32_t off, uint32_t v) { set16(off, uint16_t(v)), set16(off + 2, uint16_t(v >> 16)); }
	void set_ids(uint16_t vendor, uint16_t device, uint32_t class_code);
	// BAR `index` holding `value` (with its flag bits), decoding `size` bytes.
	void set_bar(unsigned index, uint32_t value, uint32_t size);
	// Appends a capability of `len` bytes (id and next pointer included) to the list.
	uint8_t add_capability(uint8_t id, unsigned len);

	unsigned count(bool write, uint16_t offset) const;
	void clear_log() { log_len = 0; }

	// The configuration accesses; override to model registers with side effects.
	virtual int read(uint32_t off, unsigned width, uint32_t* value);
	virtual int write(uint32_t off, unsigned width, uint32_t value);
	void attach();
	void detach();
	pci_function_model* next_ = nullptr;
	uint8_t cap_end_ = 0;
};

// The product's heap lies in the image, below 4 GiB, and drivers of devices that take
// 32-bit bus addresses rely on it. The host's lies higher: this gives the heap memory
// below `limit` (1 MiB or more) that dma_alloc for that limit then finds, and that
// plain allocations use first. Call before allocating what such a device will see.
void dma_heap_below(uint64_t limit);
inline void dma_heap_below_4gib() { dma_heap_below(uint64_t(1) << 32); }

// Installs the root bridge of a segment (0-3) in the firmware in place; attaching a
// function model does this for its own segment.
void pci_root_bridge_install(unsigned segment);

// A pci_device for a model (busdevfn set, everything else zero).
struct pci_device_holder {
	pci_device pci{};
	explicit pci_device_holder(uint32_t busdevfn) { pci.busdevfn = busdevfn; }
};

// The PCI bus: the function's configuration read, its driver matched and probed.
inline int pci_bus_probe(pci_device* pci) {
	int rc = pci_read_config(pci);
	if (rc == 0)
		rc = pci_find_driver(pci);
	if (rc == 0)
		rc = pci_probe(pci);
	return rc;
}

} // namespace tarn::test
