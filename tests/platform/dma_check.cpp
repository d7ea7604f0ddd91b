// Checked device access to host memory (see dma_check.h).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "tests/platform/dma_check.h"
#include "tests/platform/fake_efi.h"
#include "core/malloc.h"
#include "drivers/io.h"

namespace tarn::test {

namespace {

device_fault_handler fault_handler;
unsigned fault_count;

struct mapped_area {
	uintptr_t start;
	size_t len;
};
constexpr unsigned MAPPED_MAX = 16;
mapped_area areas[MAPPED_MAX];

// Large enough for any one descriptor or frame a model moves.
alignas(64) uint8_t scratch[64 * 1024];

} // namespace

void device_fault(const char* fmt, ...) {
	char message[256];
	va_list args;
	va_start(args, fmt);
	::vsnprintf(message, sizeof(message), fmt, args);
	va_end(args);
	fault_count++;
	if (fault_handler)
		return fault_handler(message);
	::fprintf(stderr, "device fault: %s\n", message);
	::abort();
}

void set_device_fault_handler(device_fault_handler handler) { fault_handler = handler; }
unsigned device_faults() { return fault_count; }

void dma_map(const void* start, size_t len) {
	for (mapped_area& a : areas) {
		if (!a.len) {
			a = {reinterpret_cast<uintptr_t>(start), len};
			return;
		}
	}
	device_fault("too many mapped areas");
}

void dma_unmap(const void* start) {
	// One mapping at a time: the same area may be mapped twice while one chip replaces another.
	for (mapped_area& a : areas) {
		if (a.len && a.start == reinterpret_cast<uintptr_t>(start)) {
			a = {};
			return;
		}
	}
}

bool dma_mapped(uint64_t bus_addr, size_t len) {
	if (!bus_addr || bus_addr + len < bus_addr)
		return false;
	for (const mapped_area& a : areas) {
		if (a.len && bus_addr >= a.start && len <= a.len && bus_addr - a.start <= a.len - len)
			return true;
	}
	// User memory is device-visible too: pages the firmware in place handed out.
	if (fake_efi::current && fake_efi::current->pages_hold(uintptr_t(bus_addr), len))
		return true;
	return heap_in_use(bus_to_virt(bus_addr), len);
}

void* dma_at(uint64_t bus_addr, size_t len) {
	if (dma_mapped(bus_addr, len))
		return bus_to_virt(bus_addr);
	device_fault("DMA of %zu bytes at %#llx outside mapped memory", len, (unsigned long long)bus_addr);
	if (len > sizeof(scratch))
		::abort(); // no model moves this much at once
	::memset(scratch, 0, len);
	return scratch;
}

void dma_read(uint64_t bus_addr, void* to, size_t len) { ::memcpy(to, dma_at(bus_addr, len), len); }
void dma_write(uint64_t bus_addr, const void* from, size_t len) { ::memcpy(dma_at(bus_addr, len), from, len); }

uint32_t dma_read32(uint64_t bus_addr) {
	uint32_t v;
	dma_read(bus_addr, &v, sizeof(v));
	return v;
}

void dma_write32(uint64_t bus_addr, uint32_t value) { dma_write(bus_addr, &value, sizeof(value)); }

} // namespace tarn::test
