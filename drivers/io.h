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
// `count` 16-bit transfers between one port and memory (the processor's string I/O);
// `buf` need not be aligned.
void insw(uint16_t port, void* buf, size_t count);
void outsw(uint16_t port, const void* buf, size_t count);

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
inline void* bus_to_virt(uint64_t bus_addr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(bus_addr)); }

// A heap block of `size` bytes aligned to `align` that lies wholly below bus address
// `limit`, for a device that reaches no further. Null when the heap has no such room:
// memory above the limit is never handed out. Give it back with free_memblock.
void* dma_alloc(size_t size, size_t align, uint64_t limit);

// A device's register window: a range of ports or of memory-mapped registers, chosen
// once at probe. Drivers reach their registers only through it, by offset, so one
// driver serves chips that decode the same registers in either space.
class io_window {
public:
	enum class space : uint8_t { none, port, mmio };

	constexpr io_window() = default;
	static constexpr io_window port(uint16_t base, uint32_t len) { return io_window(space::port, base, len); }
	static io_window mmio(uint64_t bus_addr, uint64_t len) { return io_window(space::mmio, bus_addr, len); }

	space kind() const { return space_; }
	bool is_port() const { return space_ == space::port; }
	bool is_mmio() const { return space_ == space::mmio; }
	explicit operator bool() const { return space_ != space::none; }
	uint64_t base() const { return base_; }
	uint64_t len() const { return len_; }
	// The part of this window from `offset` on (a chip's second register block).
	io_window sub(uint64_t offset, uint64_t len) const { return io_window(space_, base_ + offset, len); }

	uint8_t read8(uint64_t off) const { return is_port() ? inb(pt(off)) : readb(mm(off)); }
	uint16_t read16(uint64_t off) const { return is_port() ? inw(pt(off)) : readw(mm(off)); }
	uint32_t read32(uint64_t off) const { return is_port() ? inl(pt(off)) : readl(mm(off)); }
	// Ports have no 64-bit access: the low half is read first, as chips latch on it.
	uint64_t read64(uint64_t off) const {
		if (is_mmio())
			return readq(mm(off));
		uint64_t lo = inl(pt(off));
		return lo | (uint64_t(inl(pt(off + 4))) << 32);
	}
	void write8(uint64_t off, uint8_t v) const { is_port() ? outb(v, pt(off)) : writeb(v, mm(off)); }
	void write16(uint64_t off, uint16_t v) const { is_port() ? outw(v, pt(off)) : writew(v, mm(off)); }
	void write32(uint64_t off, uint32_t v) const { is_port() ? outl(v, pt(off)) : writel(v, mm(off)); }
	void write64(uint64_t off, uint64_t v) const {
		if (is_mmio())
			return writeq(v, mm(off));
		outl(uint32_t(v), pt(off));
		outl(uint32_t(v >> 32), pt(off + 4));
	}

	// A status register whose bits clear where ones are written: writes back those of
	// `mask` that are set and returns them. With nothing set it writes nothing, so an
	// idle poll costs the read alone.
	uint8_t ack8(uint64_t off, uint8_t mask = 0xff) const {
		uint8_t set = read8(off) & mask;
		if (set)
			write8(off, set);
		return set;
	}
	uint16_t ack16(uint64_t off, uint16_t mask = 0xffff) const {
		uint16_t set = read16(off) & mask;
		if (set)
			write16(off, set);
		return set;
	}
	uint32_t ack32(uint64_t off, uint32_t mask = ~0u) const {
		uint32_t set = read32(off) & mask;
		if (set)
			write32(off, set);
		return set;
	}

	// `count` 16-bit reads or writes of one data register, to or from memory: a chip's
	// FIFO or remote-DMA port. Ports use the processor's string instructions.
	void read16_string(uint64_t off, void* buf, size_t count) const {
		if (is_port())
			return insw(pt(off), buf, count);
		auto* p = static_cast<uint8_t*>(buf);
		for (size_t i = 0; i < count; i++, p += 2) {
			uint16_t v = readw(mm(off));
			__builtin_memcpy(p, &v, 2);
		}
	}
	void write16_string(uint64_t off, const void* buf, size_t count) const {
		if (is_port())
			return outsw(pt(off), buf, count);
		auto* p = static_cast<const uint8_t*>(buf);
		for (size_t i = 0; i < count; i++, p += 2) {
			uint16_t v;
			__builtin_memcpy(&v, p, 2);
			writew(v, mm(off));
		}
	}

private:
	constexpr io_window(space s, uint64_t base, uint64_t len) : space_(s), base_(base), len_(len) {}
	uint16_t pt(uint64_t off) const { return static_cast<uint16_t>(base_ + off); }
	volatile uint8_t* mm(uint64_t off) const { return static_cast<volatile uint8_t*>(bus_to_mmio(base_)) + off; }

	space space_ = space::none;
	uint64_t base_ = 0;
	uint64_t len_ = 0;
};

// Ordering against the device. mb: every earlier load and store is done before any
// later one; wmb: stores only; rmb: loads only. Both builds run on x86-64.
inline void mb() { __asm__ __volatile__("mfence" ::: "memory"); }
inline void wmb() { __asm__ __volatile__("sfence" ::: "memory"); }
inline void rmb() { __asm__ __volatile__("lfence" ::: "memory"); }

} // namespace tarn
