// The VPD capability model (see pci_vpd_function.h).
#include "tests/platform/models/pci_vpd_function.h"
#include "drivers/bus/pci/pci_vpd.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

pci_vpd_function::pci_vpd_function(uint32_t busdevfn) : pci_function_model(busdevfn) {
	set_ids(0x15b3, 0x1003, 0x020000);
	cap = add_capability(PCI_CAP_ID_VPD, 8);
}

void pci_vpd_function::load(unsigned int at, const std::vector<uint8_t>& b) {
	// The caller keeps at + b.size() within STORE_SIZE; the copy does not grow the store.
	std::copy(b.begin(), b.end(), store.begin() + at);
}

std::vector<uint8_t> pci_vpd_function::bytes(unsigned int at, size_t len) const {
	return std::vector<uint8_t>(store.begin() + at, store.begin() + at + len);
}

void pci_vpd_function::complete() {
	// No timer runs: a cycle finishes at the first read of the address word at or after done_at.
	if (!pending || never || virtual_clock_usecs() < done_at)
		return;
	pending = false;
	// Drops the flag and the two low bits, so 0x8006 addresses the dword at 4.
	unsigned int at = address & 0x7ffc;
	if (address & PCI_VPD_FLAG) {
		// The lowest byte goes to the lowest address: 0x11223344 is stored as 44 33 22 11.
		for (unsigned int i = 0; i < 4; i++)
			store[at + i] = uint8_t(data >> (8 * i));
		address &= uint16_t(~PCI_VPD_FLAG);
	} else {
		data = 0;
		for (unsigned int i = 0; i < 4; i++)
			data |= uint32_t(store[at + i]) << (8 * i);
		address |= PCI_VPD_FLAG;
	}
}

int pci_vpd_function::read(uint32_t off, unsigned width, uint32_t* value) {
	if (off == cap + PCI_VPD_ADDRESS && width == 2) {
		complete();
		*value = address;
		return 0;
	}
	if (off == cap + PCI_VPD_DATA && width == 4) {
		*value = data;
		return 0;
	}
	return pci_function_model::read(off, width, value);
}

int pci_vpd_function::write(uint32_t off, unsigned width, uint32_t value) {
	if (off == cap + PCI_VPD_ADDRESS && width == 2) {
		// Replaces a cycle still pending, which then never takes effect.
		address = uint16_t(value);
		pending = true;
		done_at = virtual_clock_usecs() + cycle_usecs;
		bool is_write = value & PCI_VPD_FLAG;
		unsigned int at = value & 0x7ffc;
		if (is_write) {
			write_cycles++;
			// Decided afresh for each cycle. With writes_before_stuck at 2, writes 1 and 2
			// complete and the third does not; -1 sets no limit.
			never = stuck || (writes_before_stuck >= 0 && int(write_cycles) > writes_before_stuck);
		} else {
			read_cycles++;
			reads.push_back(at);
			never = stuck || int(read_cycles) == stuck_read_cycle;
		}
		return 0;
	}
	if (off == cap + PCI_VPD_DATA && width == 4) {
		// Only latched here; the store changes when a flagged address write completes, using the
		// data held at that moment.
		data = value;
		return 0;
	}
	return pci_function_model::write(off, width, value);
}

} // namespace tarn::test
