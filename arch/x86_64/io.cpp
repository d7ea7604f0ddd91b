// Port and memory-mapped I/O with the processor's instructions.
#include "drivers/io.h"

namespace tarn {

uint8_t inb(uint16_t port) {
	uint8_t v;
	// "Nd" lets a constant port from 0 to 255 be encoded in the instruction; any other port goes
	// through dx. The memory clobber keeps the compiler from moving memory accesses across the
	// port access.
	__asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(port) : "memory");
	return v;
}
uint16_t inw(uint16_t port) {
	uint16_t v;
	__asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(port) : "memory");
	return v;
}
uint32_t inl(uint16_t port) {
	uint32_t v;
	__asm__ __volatile__("inl %w1, %k0" : "=a"(v) : "Nd"(port) : "memory");
	return v;
}
void outb(uint8_t value, uint16_t port) { __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory"); }
void outw(uint16_t value, uint16_t port) {
	__asm__ __volatile__("outw %w0, %w1" : : "a"(value), "Nd"(port) : "memory");
}
void outl(uint32_t value, uint16_t port) {
	__asm__ __volatile__("outl %k0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void insw(uint16_t port, void* buf, size_t count) {
	// rep insw advances rdi by two bytes per word and counts rcx down to zero, so both are
	// read-write operands. count is in 16-bit words: 256 fills 512 bytes, and 0 transfers nothing.
	// cld makes rdi move upwards.
	__asm__ __volatile__("cld; rep insw" : "+D"(buf), "+c"(count) : "d"(port) : "memory");
}
void outsw(uint16_t port, const void* buf, size_t count) {
	__asm__ __volatile__("cld; rep outsw" : "+S"(buf), "+c"(count) : "d"(port) : "memory");
}

// Each of these accessors makes one volatile access of exactly its own width, which the compiler
// may neither drop nor repeat.
uint8_t readb(const volatile void* addr) { return *static_cast<const volatile uint8_t*>(addr); }
uint16_t readw(const volatile void* addr) { return *static_cast<const volatile uint16_t*>(addr); }
uint32_t readl(const volatile void* addr) { return *static_cast<const volatile uint32_t*>(addr); }
uint64_t readq(const volatile void* addr) { return *static_cast<const volatile uint64_t*>(addr); }
void writeb(uint8_t value, volatile void* addr) { *static_cast<volatile uint8_t*>(addr) = value; }
void writew(uint16_t value, volatile void* addr) { *static_cast<volatile uint16_t*>(addr) = value; }
void writel(uint32_t value, volatile void* addr) { *static_cast<volatile uint32_t*>(addr) = value; }
void writeq(uint64_t value, volatile void* addr) { *static_cast<volatile uint64_t*>(addr) = value; }

} // namespace tarn
