#pragma once
// A PCI function with a Vital Product Data capability over a 32 KiB store. Writing
// the address word starts a cycle: with the flag clear a read of the dword there, with
// it set a write of the data register's dword; the cycle completes after a delay, when
// the flag is set (read) or cleared (write). Cycles can be made to never complete.
//
// Include host headers before this one.
#include <vector>
#include "tests/platform/io_model.h"

namespace tarn::test {

struct pci_vpd_function : pci_function_model {
	static constexpr unsigned int STORE_SIZE = 0x8000;
	std::vector<uint8_t> store = std::vector<uint8_t>(STORE_SIZE, 0xff);
	uint8_t cap;
	unsigned long long cycle_usecs = 2500; // about three polls 1 ms apart
	bool stuck = false;                    // no cycle ever completes
	int stuck_read_cycle = -1;             // the read cycle of this number (from 1) never completes
	int writes_before_stuck = -1;          // dword writes that complete, then none do
	unsigned read_cycles = 0, write_cycles = 0;
	std::vector<unsigned> reads; // dword address of each read cycle

	explicit pci_vpd_function(uint32_t busdevfn);
	int read(uint32_t off, unsigned width, uint32_t* value) override;
	int write(uint32_t off, unsigned width, uint32_t value) override;
	void load(unsigned int at, const std::vector<uint8_t>& bytes);
	std::vector<uint8_t> bytes(unsigned int at, size_t len) const;

private:
	uint16_t address = 0; // address word: the address and the flag
	uint32_t data = 0;
	bool pending = false;
	bool never = false;
	unsigned long long done_at = 0;
	void complete();
};

} // namespace tarn::test
