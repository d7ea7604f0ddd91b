// Routes the I/O layer to models (see io_model.h).
#include <string.h>
#include <sys/mman.h>
#include <map>
#include "tests/platform/fake_efi.h"
#include "tests/platform/io_model.h"
#include "efi/env.h"
#include "efi/protocols/pci_root_bridge_io.h"
#include "core/malloc.h"

namespace tarn::test {

// Routes driver I/O to models that tests attach, through two global linked lists. The port and
// memory-mapped accessors at the end of the file search the windows list and call the matching
// model with an offset relative to its base. Configuration accesses take another path: a fake root
// bridge in the current fake firmware decodes the address, and config_cycle finds the function by
// its busdevfn, calls its virtual read or write and logs the access. Models must be attached
// before a driver touches them, and their destructors unlink them, so neither list keeps a pointer
// to a destroyed model.
unsigned io_unclaimed_accesses;
static register_model* windows;
static pci_function_model* functions;

// Walks the links rather than the items, so removing the head needs no special case. An item that
// is not in the list changes nothing, which lets a destructor detach a model that a test has
// already detached.
template <typename T> static void unlink_from(T** head, T* item) {
	for (T** p = head; *p; p = &(*p)->next_) {
		if (*p == item) {
			*p = item->next_;
			return;
		}
	}
}

register_model::~register_model() { detach(); }

void register_model::attach() {
	// Linking a window twice could make its next_ point back to itself, and find_window would then
	// loop forever.
	if (attached_)
		return;
	next_ = windows;
	windows = this;
	attached_ = true;
}

void register_model::detach() {
	unlink_from(&windows, this);
	attached_ = false;
}

// Attaching pushes at the head, so where windows overlap the one attached last answers. A miss is
// counted here, for reads and writes alike.
static register_model* find_window(register_model::kind_type kind, uint64_t addr, unsigned width) {
	for (register_model* w = windows; w; w = w->next_) {
		// The whole access must fit in the window. With len 0x1000, a 4-byte access at offset
		// 0xffe has only 2 bytes left and is unclaimed. Comparing by subtraction avoids an
		// overflow of base + len.
		if (w->kind == kind && addr >= w->base && addr - w->base < w->len && width <= w->len - (addr - w->base))
			return w;
	}
	io_unclaimed_accesses++;
	return nullptr;
}

static uint64_t window_read(register_model::kind_type kind, uint64_t addr, unsigned width) {
	register_model* w = find_window(kind, addr, width);
	return w ? w->read(addr - w->base, width) : ~uint64_t(0);
}

static void window_write(register_model::kind_type kind, uint64_t addr, unsigned width, uint64_t value) {
	if (register_model* w = find_window(kind, addr, width))
		w->write(addr - w->base, width, value);
}

pci_function_model::pci_function_model(uint32_t bdf) : busdevfn(bdf) {}
pci_function_model::~pci_function_model() { detach(); }

void pci_function_model::set_ids(uint16_t vendor, uint16_t device, uint32_t class_code) {
	set16(PCI_VENDOR_ID, vendor);
	set16(PCI_DEVICE_ID, device);
	set32(PCI_REVISION, class_code << 8);
}

// Stores the value directly, without the masking that write() applies. The size must be a power of
// two, or 0 for an unimplemented BAR, since write() uses size - 1 as a bit mask.
void pci_function_model::set_bar(unsigned index, uint32_t value, uint32_t size) {
	bar_size[index] = size;
	set32(PCI_BASE_ADDRESS_0 + 4 * index, value);
}

uint8_t pci_function_model::add_capability(uint8_t id, unsigned len) {
	// A cap_end_ of 0 means no capability has been added yet; the first goes at 0x40, just past
	// the standard header.
	uint8_t pos = cap_end_ ? cap_end_ : 0x40;
	if (!cap_end_) {
		set8(PCI_CAPABILITY_LIST, pos);
		set16(PCI_STATUS, get16(PCI_STATUS) | PCI_STATUS_CAP_LIST);
	} else {
		// Link the previous last capability to this one.
		uint8_t p = get8(PCI_CAPABILITY_LIST);
		// The walk stops at the entry whose next pointer is 0, so the new entry's own pointer is
		// zeroed below to keep the list terminated.
		while (get8(p + 1))
			p = get8(p + 1);
		set8(p + 1, pos);
	}
	set8(pos, id);
	set8(pos + 1, 0);
	// Rounds the end up to a multiple of 4 for the next capability: position 0x40 with len 10 ends
	// at 0x4a, and the next one starts at 0x4c.
	cap_end_ = static_cast<uint8_t>((pos + len + 3) & ~3u);
	return pos;
}

// Matches the starting offset only, so a 4-byte access at 4 is not counted for offset 6. Accesses
// past LOG_MAX are not in the log.
unsigned pci_function_model::count(bool write, uint16_t offset) const {
	unsigned n = 0;
	for (unsigned i = 0; i < log_len; i++)
		n += (log[i].write == write && log[i].offset == offset);
	return n;
}

// Assembles the value little-endian. The range is not checked here; config_cycle does that before
// calling.
int pci_function_model::read(uint32_t off, unsigned width, uint32_t* value) {
	uint32_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v |= uint32_t(cfg[off + i]) << (8 * i);
	*value = v;
	return 0;
}

// Works byte by byte so that a BAR can be written at any width or alignment, each byte taking its
// own part of the mask.
int pci_function_model::write(uint32_t off, unsigned width, uint32_t value) {
	for (unsigned i = 0; i < width; i++) {
		uint32_t byte = off + i;
		uint8_t b = static_cast<uint8_t>(value >> (8 * i));
		if (byte >= PCI_BASE_ADDRESS_0 && byte < PCI_BASE_ADDRESS_0 + 24) {
			// BAR bytes: address bits below the size and the flag bits are fixed.
			unsigned index = (byte - PCI_BASE_ADDRESS_0) / 4;
			uint32_t size = bar_size[index];
			// Bit 0 tells an I/O BAR from a memory one. It lies in both masks, so an implemented
			// BAR cannot change kind halfway through a write.
			uint32_t flags_mask = (get32(PCI_BASE_ADDRESS_0 + 4 * index) & 1) ? 0x3 : 0xf;
			// Fixed bits keep their stored value. A memory BAR at 0xfebe0000 of size 0x1000 has
			// 0xfff fixed, so writing all ones reads back 0xfffff000, from which a driver derives
			// the size.
			uint32_t fixed = size ? ((size - 1) | flags_mask) : 0xffffffff;
			uint8_t fixed_byte = static_cast<uint8_t>(fixed >> (8 * (byte & 3)));
			b = static_cast<uint8_t>((b & ~fixed_byte) | (cfg[byte] & fixed_byte));
			if (!size)
				b = 0;
		}
		cfg[byte] = b;
	}
	return 0;
}

void pci_function_model::attach() {
	// Needs a fake firmware in place and a segment from 0 to 3, which indexes root_bridges.
	pci_root_bridge_install(PCI_SEG(busdevfn));
	next_ = functions;
	functions = this;
}

void pci_function_model::detach() { unlink_from(&functions, this); }

void dma_heap_below(uint64_t limit) {
	// Small beside the heap itself, so no test sees a larger heap than the product has.
	constexpr size_t probe_len = 64, region_len = 256 << 10;
	// Only asks whether low memory is already there, and gives it back at once, so repeated calls
	// add no further regions while the heap can still serve the limit.
	if (void* probe = dma_alloc(probe_len, 4096, limit - region_len)) {
		free_memblock(probe, probe_len);
		return;
	}
	// The heap's free list is kept in address order, so a low region is used first. The
	// kernel's 32-bit area lies below 2 GiB; lower limits ask for a place below them.
	auto map_below = [&](void* hint, int flags) {
		void* region =
			mmap(hint, region_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
		if (region == MAP_FAILED)
			return false;
		// An address given to mmap may be taken as a mere hint, so the result is checked. The
		// region may end exactly at the limit.
		if (reinterpret_cast<uintptr_t>(region) + region_len > limit) {
			munmap(region, region_len);
			return false;
		}
		// From here the heap owns the region; nothing unmaps it later.
		heap_add_region(region, region_len);
		return true;
	};
	if (limit >= (uint64_t(1) << 31)) {
		map_below(nullptr, MAP_32BIT);
		return;
	}
	// Tries ever lower places until one is free: for a limit of 16 MiB these are 8, 4, 2 and 1
	// MiB. MAP_FIXED_NOREPLACE makes an occupied place fail instead of overwriting what is mapped
	// there.
	for (uint64_t at = limit / 2; at >= (1u << 20); at /= 2) {
		if (map_below(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), MAP_FIXED_NOREPLACE))
			return;
	}
}

// The configuration cycle a root bridge runs: a location where no function answers
// reads all ones and ignores writes, as on real hardware.
static efi_status config_cycle(uint32_t busdevfn, uint32_t off, unsigned width, bool write, uint32_t* value) {
	if (width > 4 || off + width > PCI_CONFIG_SIZE)
		return EFI_INVALID_PARAMETER;
	for (pci_function_model* f = functions; f; f = f->next_) {
		if (f->busdevfn != busdevfn)
			continue;
		// Returns before the log, so accesses to a vanished function leave no entry.
		if (f->fail_all)
			return EFI_DEVICE_ERROR;
		int rc = write ? f->write(off, width, *value) : f->read(off, width, value);
		// Logged after the call, so that a read's entry holds the value the model returned.
		if (f->log_len < pci_function_model::LOG_MAX)
			f->log[f->log_len++] = {write, static_cast<uint16_t>(off), static_cast<uint8_t>(width), *value};
		return rc ? EFI_DEVICE_ERROR : EFI_SUCCESS;
	}
	if (!write)
		*value = 0xffffffff;
	return EFI_SUCCESS;
}

// One fake root bridge per segment, installed in the firmware in place when a model
// of that segment is attached.
static efi_pci_root_bridge_io_protocol root_bridges[4];

static efi_status EFIAPI root_bridge_access(efi_pci_root_bridge_io_protocol* self, efi_pci_width width,
					    uint64_t address, uintptr_t count, void* buffer, bool write) {
	if (width > EfiPciWidthUint32 || count != 1 || !buffer)
		return EFI_INVALID_PARAMETER;
	// A nonzero upper half is the extended register number and replaces the low byte. Address
	// 0x10000030200 means bus 0, device 3, function 2, register 0x100.
	uint32_t reg = (address >> 32) ? static_cast<uint32_t>(address >> 32) : static_cast<uint32_t>(address & 0xff);
	uint32_t busdevfn = PCI_BUSDEVFN(self->segment_number, (address >> 24) & 0xff, (address >> 16) & 0x1f,
					 (address >> 8) & 0x7);
	unsigned bytes = 1u << width;
	uint32_t value = 0;
	if (write)
		memcpy(&value, buffer, bytes);
	efi_status st = config_cycle(busdevfn, reg, bytes, write, &value);
	// On an error the caller's buffer stays untouched.
	if (!write && !efi_is_error(st))
		memcpy(buffer, &value, bytes);
	return st;
}
static efi_status EFIAPI root_bridge_read(efi_pci_root_bridge_io_protocol* self, efi_pci_width width, uint64_t address,
					  uintptr_t count, void* buffer) {
	return root_bridge_access(self, width, address, count, buffer, false);
}
static efi_status EFIAPI root_bridge_write(efi_pci_root_bridge_io_protocol* self, efi_pci_width width, uint64_t address,
					   uintptr_t count, void* buffer) {
	return root_bridge_access(self, width, address, count, buffer, true);
}

void pci_root_bridge_install(unsigned segment) {
	fake_efi& fw = *fake_efi::current;
	// Tarn opens protocols as its image; give it one, as its entry point would have, and
	// the same one each time a test comes back to this firmware.
	static std::map<fake_efi*, efi_handle> images;
	// The global handle may belong to a firmware from another test, so it is checked against the
	// current one before being kept.
	if (!fw.valid(efi_image_handle)) {
		efi_handle& image = images[&fw];
		if (!fw.valid(image))
			image = fw.new_handle();
		efi_image_handle = image;
	}
	efi_pci_root_bridge_io_protocol& rb = root_bridges[segment];
	// Several functions can share a segment; if this bridge is already installed in this firmware,
	// a second handle for it would make the bus appear twice.
	for (auto& h : fw.handles) {
		fake_efi_interface* intf = h->find(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID);
		if (intf && intf->interface == &rb)
			return;
	}
	rb = {};
	rb.pci = {root_bridge_read, root_bridge_write};
	rb.segment_number = segment;
	efi_handle handle = nullptr;
	fw.install(&handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &rb);
}

} // namespace tarn::test

namespace tarn {
using namespace tarn::test;

// The casts cut an unclaimed read's all ones to the access width, here 0xff.
uint8_t inb(uint16_t port) { return static_cast<uint8_t>(window_read(register_model::PORT, port, 1)); }
uint16_t inw(uint16_t port) { return static_cast<uint16_t>(window_read(register_model::PORT, port, 2)); }
uint32_t inl(uint16_t port) { return static_cast<uint32_t>(window_read(register_model::PORT, port, 4)); }
void outb(uint8_t value, uint16_t port) { window_write(register_model::PORT, port, 1, value); }
void outw(uint16_t value, uint16_t port) { window_write(register_model::PORT, port, 2, value); }
void outl(uint32_t value, uint16_t port) { window_write(register_model::PORT, port, 4, value); }
// String I/O reaches the model one access at a time, as the chip sees it.
void insw(uint16_t port, void* buf, size_t count) {
	auto* p = static_cast<uint8_t*>(buf);
	for (size_t i = 0; i < count; i++, p += 2) {
		auto v = static_cast<uint16_t>(window_read(register_model::PORT, port, 2));
		// The buffer may have any alignment, hence memcpy instead of a 16-bit store.
		memcpy(p, &v, 2);
	}
}
void outsw(uint16_t port, const void* buf, size_t count) {
	auto* p = static_cast<const uint8_t*>(buf);
	for (size_t i = 0; i < count; i++, p += 2) {
		uint16_t v;
		memcpy(&v, p, 2);
		window_write(register_model::PORT, port, 2, v);
	}
}

// The pointer serves only as a number to look up and is never dereferenced, so a window needs no
// mapped memory behind it.
static uint64_t mmio_addr(const volatile void* addr) { return reinterpret_cast<uintptr_t>(addr); }
uint8_t readb(const volatile void* a) {
	return static_cast<uint8_t>(window_read(register_model::MMIO, mmio_addr(a), 1));
}
uint16_t readw(const volatile void* a) {
	return static_cast<uint16_t>(window_read(register_model::MMIO, mmio_addr(a), 2));
}
uint32_t readl(const volatile void* a) {
	return static_cast<uint32_t>(window_read(register_model::MMIO, mmio_addr(a), 4));
}
uint64_t readq(const volatile void* a) { return window_read(register_model::MMIO, mmio_addr(a), 8); }
void writeb(uint8_t v, volatile void* a) { window_write(register_model::MMIO, mmio_addr(a), 1, v); }
void writew(uint16_t v, volatile void* a) { window_write(register_model::MMIO, mmio_addr(a), 2, v); }
void writel(uint32_t v, volatile void* a) { window_write(register_model::MMIO, mmio_addr(a), 4, v); }
void writeq(uint64_t v, volatile void* a) { window_write(register_model::MMIO, mmio_addr(a), 8, v); }

} // namespace tarn
