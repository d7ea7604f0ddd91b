#pragma once
// What the QLogic IBA7220 and IBA7322 models share: 64-bit registers in a memory BAR, an
// I2C EEPROM on two GPIO pins (open drain: a pin's output enable pulls it low),
// programmed-I/O send buffers that launch a packet once its PBC's count of words has
// arrived (availability bits written to host memory), and per-context receive header
// queues and buffer tables filled from packets offered to a port. The chip models
// supply their register map.
//
// Include host headers before this one.
#include <functional>
#include <map>
#include <vector>
#include "tests/platform/dma_check.h"
#include "tests/platform/io_model.h"
#include "tests/platform/models/eeprom_24cxx.h"

namespace tarn::test {

struct qib_chip : register_model {
	using bytes = std::vector<uint8_t>;
	static constexpr uint32_t BAR_SIZE = 0x400000;
	static constexpr unsigned MAX_CONTEXTS = 6;
	static constexpr uint32_t HDRQ_ENTRY = 96, HDRQ_LEN = 768, FLAGS_AT = 0x58, USER = 0x200000,
				  USER_STRIDE = 0x10000;
	static constexpr uint64_t EGR_VALID = 0x2000000000;
	static constexpr uint32_t MULTICAST_QPN = 0xffffff;

	pci_function_model fn;
	eeprom_24cxx eeprom{256};
	std::map<uint32_t, uint64_t> regs;

	struct send_buf {
		bool busy = false, gen = false, held = false;
		uint64_t pbc = 0;
		unsigned words = 0;
		bytes data;
	};
	std::map<unsigned, send_buf> bufs; // by buffer number
	bool hold_tx = false;              // new packets stay in their buffers (busy) until released
	std::vector<bytes> sent;
	std::vector<uint64_t> pbcs;
	std::function<void(unsigned port, const bytes&)> wire; // every packet that leaves

	uint32_t egr_next[MAX_CONTEXTS] = {};
	uint32_t hw_tail[MAX_CONTEXTS] = {}; // byte offsets the chip writes next
	unsigned rx_dropped = 0;
	std::function<void(unsigned ctx, uint8_t* entry)> rewrite_entry; // the chip writing nonsense
	long tail_override = -1;

	qib_chip(uint32_t busdevfn, uint64_t bar, uint16_t device);
	~qib_chip() override;
	uint64_t& reg(uint32_t off) { return regs[off]; }
	void write_guid(const uint8_t* guid);
	// A packet from the fabric (LRH to ICRC) at `port` (1 or 2): into its context's header
	// queue and next buffer. False when dropped.
	bool receive(const bytes& packet, uint64_t error_flags = 0, unsigned port = 1);
	void release_tx();

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

protected:
	uint32_t gpio_in = 0, gpio_oe = 0, gpio_out = 0, avail_reg = 0, hdr_addr = 0, tail_addr = 0;
	unsigned contexts = 0, avail_words = 4;
	// The chip's own registers; false when the offset is none of them.
	virtual bool chip_read(uint64_t off, uint64_t* value) = 0;
	virtual bool chip_write(uint64_t off, uint64_t old, uint64_t value) = 0;
	// The send buffer an offset falls in, and the offset within it.
	virtual bool send_buf_at(uint64_t off, unsigned* n, uint64_t* at) const = 0;
	virtual unsigned pbc_port(uint64_t pbc) const = 0;
	virtual int context_for(unsigned port, uint32_t dqpn) const = 0; // -1: none
	virtual bool context_enabled(unsigned port, unsigned ctx) = 0;
	virtual bool link_enabled(unsigned port) = 0;
	virtual uint32_t egr_reg(unsigned ctx) = 0;
	virtual uint32_t egr_count(unsigned ctx) const = 0;

private:
	void drive_gpio();
	void send_write(unsigned n, uint64_t at, unsigned width, uint64_t value);
	void launch(unsigned n);
	void write_avail();
};

} // namespace tarn::test
