#pragma once
// The one way a driver reaches its hardware: port I/O, memory-mapped registers, the
// barriers that order them against the device, and device-visible memory. PCI
// configuration space is in drivers/bus/pci/pci.h, delays in core/timer.h.
//
// The efi build performs each access with the processor's own instruction
// (arch/x86_64/io.cpp); the host build hands every access to a register-level model of
// the chip (tests/platform/io_model.cpp), so drivers run unchanged under test.
#include "core/timer.h"
#include "support/types.h"

namespace tarn {

// Port I/O (value first, then port).
uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint8_t value, uint16_t port);
void outw(uint16_t value, uint16_t port);
void outl(uint32_t value, uint16_t port);

// Memory-mapped registers, each one access of exactly that width.
uint8_t readb(const volatile void* addr);
uint16_t readw(const volatile void* addr);
uint32_t readl(const volatile void* addr);
uint64_t readq(const volatile void* addr);
void writeb(uint8_t value, volatile void* addr);
void writew(uint16_t value, volatile void* addr);
void writel(uint32_t value, volatile void* addr);
void writeq(uint64_t value, volatile void* addr);

// Register windows are used at the address the configuration space reports: there is
// no mapping step, a bus address is the processor's address.
inline volatile void* bus_to_mmio(uint64_t bus_addr) {
	return reinterpret_cast<volatile void*>(static_cast<uintptr_t>(bus_addr));
}

// Device-visible memory: heap blocks (alloc_memblock) and I/O buffers are handed to
// the device at their own address.
inline uint64_t virt_to_bus(const volatile void* addr) { return reinterpret_cast<uintptr_t>(addr); }
inline void* bus_to_virt(uint64_t bus_addr) {
	return reinterpret_cast<void*>(static_cast<uintptr_t>(bus_addr));
}

// Ordering against the device. mb: every earlier load and store is done before any
// later one; wmb: stores only; rmb: loads only. Both builds run on x86-64.
inline void mb() { __asm__ __volatile__("mfence" ::: "memory"); }
inline void wmb() { __asm__ __volatile__("sfence" ::: "memory"); }
inline void rmb() { __asm__ __volatile__("lfence" ::: "memory"); }

} // namespace tarn
