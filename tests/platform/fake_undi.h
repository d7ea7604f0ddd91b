#pragma once
// A fake software UNDI behind the Network Interface Identifier 3.1 protocol, with the
// PCI I/O protocol of its function, on a fake wire. It keeps the UNDI's states
// (stopped, started, initialized), uses the memory and the callbacks Tarn gives it as a
// real UNDI would (maps its memory and each frame, locks, touches its registers), and
// records every command. One instance at a time: the UNDI entry finds it.
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "efi/protocols/network_interface_identifier.h"
#include "efi/protocols/pci_io.h"
#include "efi/protocols/undi.h"

namespace tarn {

struct fake_pci_io {
	efi_pci_io_protocol pci_io{};   // first: the protocol pointer is the fake
	uint32_t busdevfn = 0x00000018; // 0000:00:03.0, reported by GetLocation
	// Per BAR: -1 unsupported, -2 unused (only the end tag), else the ACPI resource type.
	int bars[6] = {-1, -1, -1, -1, -1, -1};
	int failing_bar = -1; // GetBarAttributes of this BAR fails
	// Register accesses: memory ('m') or I/O ('i'), write, width, BAR, offset.
	std::vector<std::tuple<char, bool, int, uint8_t, uint64_t>> accesses;
	// Map covers this many bytes less than asked.
	uintptr_t short_by = 0;
	// Map gives device addresses of a separate buffer, so data must be synchronised.
	bool bounce = false;
	std::map<void*, std::vector<uint8_t>> mappings; // token -> bounce buffer
	fake_pci_io();
};

struct fake_undi {
	alignas(16) pxe_sw_undi undi{};
	efi_network_interface_identifier_protocol nii{};
	fake_pci_io pci;

	enum { STOPPED, STARTED, INITIALIZED } state = STOPPED;
	pxe_cpb_start_31 callbacks{};
	std::vector<pxe_cdb> commands;
	unsigned count(uint16_t opcode) const;
	std::vector<uint16_t> flags_of(uint16_t opcode) const;
	// The next command with this opcode fails with the status code.
	std::map<uint16_t, uint16_t> fail_next;

	uint32_t memory_required = 8192;
	void* memory = nullptr;
	uint64_t memory_mapped = 0;
	uint8_t if_type = PXE_IFTYPE_ETHERNET;
	uint16_t init_statflags = 0;
	bool cable_detect_fails = false;
	bool no_media = false;
	uint8_t station[6];
	uint8_t permanent[6];

	std::deque<std::vector<uint8_t>> incoming;
	std::vector<std::vector<uint8_t>> sent;
	bool hold_tx = false;
	bool tx_pending = false;
	bool odd_register_width = false; // TRANSMIT also asks for a 3-byte register access
	bool overlong_receive = false;

	// Implementation flags; with `absolute`, the entry point is an address.
	fake_undi(const uint8_t (&mac)[6], uint32_t implementation, bool absolute = false);
	~fake_undi();
	static fake_undi* active;
	static void EFIAPI entry(uint64_t cdb);
	void command(pxe_cdb& cdb);
};

} // namespace tarn
