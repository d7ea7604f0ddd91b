#pragma once
// A 3c90x-class bus master: the command and status word, windows 0, 2 and 3, the
// EEPROM, and the download and upload engines walking descriptor lists in host memory.
// Download takes each descriptor in turn and leaves its list pointer 0 at the end;
// upload writes only into a descriptor of status 0 and follows the circular list.
#include <memory>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct nic3c90x_chip : register_model, nic_chip {
	uint16_t device;
	uint16_t eeprom[64] = {};
	unsigned window = 0;
	uint16_t latched = 0;
	uint8_t station[6] = {}, station_mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	uint16_t reset_options = 0;
	uint32_t internal_config = 0, max_packet = 0;
	uint16_t media_options = 0x0a;
	uint16_t eeprom_data = 0;
	uint8_t tx_free_thresh = 0;
	std::vector<uint8_t> tx_status;
	uint32_t dn_ptr = 0, up_ptr = 0;
	bool dn_stalled = false, up_stalled = false, rx_enabled = false, tx_enabled = false, coax = false;
	uint16_t filter = 0;
	unsigned reset_count = 0;
	std::vector<uint16_t> eeprom_commands;
	std::vector<uint32_t> tx_headers; // the frame-start header of each frame sent
	unsigned upload_refusals = 0;     // frames that found the next descriptor not free

	nic3c90x_chip(uint16_t device, const uint8_t (&mac)[6], uint32_t busdevfn = 0x0900);
	~nic3c90x_chip() override { detach(); }

	void set_mac(const uint8_t* m) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override;
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	// An upload the chip abandoned: the error bit alone, without the completion bit.
	bool receive_aborted(const bytes& frame) { return upload(frame, 0x4000 | uint32_t(frame.size())); }
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The status word's causes (transmit, download and upload complete) latch until the
	// acknowledge command clears them.
	uint32_t causes_standing() const override { return latched; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	bool tx_held = false;
	std::unique_ptr<pci_function_model> fn;
	void command(uint16_t value);
	void download();
	bool upload(const bytes& frame, uint32_t status);
};

} // namespace tarn::test
