#pragma once
// Host memory as a device model reaches it. A chip reaches only what its driver handed
// it: heap blocks in use (descriptor rings, I/O buffers) and areas a test maps for a
// driver's static buffers. Every model access goes through here, so a descriptor
// address outside them is a device fault instead of a stray read or write.
//
// A device fault (a DMA outside mapped memory, or anything a model's chip would
// refuse) goes to the fault handler: unit tests turn it into a test failure
// (tests/platform/nic_fixture.h installs that); without a handler it aborts.
#include <stddef.h>
#include <stdint.h>

namespace tarn::test {

[[gnu::format(printf, 1, 2)]] void device_fault(const char* fmt, ...);
using device_fault_handler = void (*)(const char* message);
void set_device_fault_handler(device_fault_handler handler);
// Faults reported since the program started.
unsigned device_faults();
// A model's own check of what the driver gave it: a device fault when false.
#define DEVICE_EXPECT(cond, ...) ((cond) ? (void)0 : ::tarn::test::device_fault(__VA_ARGS__))

// An area outside the heap that the device may reach, until unmapped as often as mapped.
void dma_map(const void* start, size_t len);
void dma_unmap(const void* start);
bool dma_mapped(uint64_t bus_addr, size_t len);

// `len` bytes at `bus_addr`: their host address, or (with a device fault) a scratch
// area when they are not all mapped, so the model carries on without touching memory.
void* dma_at(uint64_t bus_addr, size_t len);
template <typename T> T* dma_ptr(uint64_t bus_addr) { return static_cast<T*>(dma_at(bus_addr, sizeof(T))); }
void dma_read(uint64_t bus_addr, void* to, size_t len);
void dma_write(uint64_t bus_addr, const void* from, size_t len);
uint32_t dma_read32(uint64_t bus_addr);
void dma_write32(uint64_t bus_addr, uint32_t value);

} // namespace tarn::test
