#pragma once
// A model of a Neterion X3100 function and its firmware for host tests: BAR 0 with the
// legacy block (byte-order feedback in each of its forms until fixed up), the table of
// contents and the blocks it names; the memo command responder; vpath resets that take
// a few reads to finish and forget the vpath's rings; the transmit FIFO the doorbell
// hands over; and the receive block, whose descriptors it fills only while it owns them,
// with the doorbell's count of new descriptor words.
//
// Include host headers (<vector> among them) before this one.
#include <deque>
#include <map>
#include <string>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct x3100_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xe0000000;
	static constexpr uint8_t MAC[6] = {0x00, 0x0c, 0xfc, 0x01, 0x23, 0x45};
	// Where this adapter's table of contents puts its blocks (offsets in BAR 0).
	static constexpr uint64_t TOC = 0x10000, COMMON = 0x20000, MRPCIM = 0x30000, VPMGMT = 0x40000,
				  VPMGMT_STRIDE = 0x1000, VPATH = 0x60000, VPATH_STRIDE = 0x4000, DOORBELL = 0xb0000,
				  DOORBELL_STRIDE = 0x100;
	static constexpr uint64_t SWAP_OK = 0x0123456789abcdef;
	enum swap_form { SWAPPED_NONE, BIT_FLIPPED, BYTE_SWAPPED, BOTH_SWAPPED, BROKEN };

	pci_function_model fn;
	uint64_t bar_size;
	uint64_t legacy;
	std::map<uint64_t, uint64_t> regs; // 64-bit cells by BAR offset
	swap_form swap = SWAPPED_NONE;
	unsigned fixups = 0; // byte-order enables written since reset (bits: 0x18, 0x20, 0x28, 0x30)

	// Firmware.
	uint32_t fw_version = 1u << 24 | 6u << 16 | 0; // major, minor, build
	uint8_t memo_byte = 0;
	unsigned memo_busy_reads = 2;
	unsigned memo_reads_left = 0;
	std::vector<std::vector<uint8_t>> macs[17]; // address list per vpath, first entry first
	unsigned mac_cursor[17] = {};
	unsigned mac_failures = 0;      // answers without success before the next address
	std::vector<uint64_t> memo_log; // every command executed

	// Vpaths.
	unsigned reset_reads = 3;
	unsigned resets_seen = 0;
	unsigned reset_busy[17] = {};
	bool reset_ignored = false; // vpath resets never take effect
	uint64_t rx_block[17] = {};
	unsigned rx_index[17] = {};
	long rx_credit[17] = {}; // receive doorbell words not yet used by the adapter
	bool tx_held = false;
	std::deque<std::pair<unsigned, uint64_t>> doorbells;

	explicit x3100_model(uint32_t busdevfn, uint64_t bar_size = 0x1000000, uint64_t vpaths = uint64_t(1) << 63);
	~x3100_model() override;

	uint64_t& reg(uint64_t off) { return regs[off]; }
	uint64_t& common(uint32_t off) { return regs[COMMON + off]; }
	uint64_t& vpmgmt(unsigned n, uint32_t off) { return regs[VPMGMT + n * VPMGMT_STRIDE + off]; }
	uint64_t& vpath(unsigned n, uint32_t off) { return regs[VPATH + n * VPATH_STRIDE + off]; }
	unsigned first_vpath() const;
	// A frame into the vpath's next descriptor while the adapter owns it. `wire` and
	// `t_code` replace the written length (the FCS included) and the transfer code.
	bool inject_rx(const bytes& frame, long wire = -1, unsigned t_code = 0, bool keep_own = false);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return resets_seen; }
	// The link alarm (bit 61 of the common status) stands until ones are written to the
	// virtual path's alarm register.
	uint32_t causes_standing() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	bool is_memo(uint64_t off) const;
	uint64_t read64(uint64_t off);
	void write64(uint64_t off, uint64_t value, uint64_t mask);
	void memo(unsigned n);
	void transmit(unsigned n, uint64_t txd);
};

} // namespace tarn::test
