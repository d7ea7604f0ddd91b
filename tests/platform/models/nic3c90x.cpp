/*
 * Answers port reads and writes as a bus-master Ethernet chip and moves frames between host memory
 * and the test. Writes to offset 0x0e go to command(), which selects the register window and sets
 * the enable and stall flags. A new download pointer, a transmit enable, a download unstall or a
 * change of hold calls download(), which sends while its conditions last. Test frames come in
 * through the receive methods, and upload() stores them at `up_ptr`. Both engines set causes in
 * `latched`, which stay until acknowledged or reset.
 */
#include "tests/platform/models/nic3c90x.h"
#include <string.h>
#include "drivers/bus/pci/pci.h"

namespace tarn::test {

nic3c90x_chip::nic3c90x_chip(uint16_t dev, const uint8_t (&mac)[6], uint32_t busdevfn)
    : register_model(PORT, 0xd000, 0x40), nic_chip(busdevfn), device(dev) {
	set_mac(mac);
	fn = std::make_unique<pci_function_model>(busdevfn);
	fn->set_ids(0x10b7, dev, 0x020000);
	fn->set_bar(0, 0xd000 | PCI_BASE_ADDRESS_SPACE_IO, 0x80);
	fn->attach();
	attach();
}

// Fills EEPROM words 10 to 12, high byte first, and leaves `station` alone: unicast frames match
// only once the host has written the address through window 2.
void nic3c90x_chip::set_mac(const uint8_t* m) {
	for (unsigned i = 0; i < 3; i++)
		eeprom[10 + i] = uint16_t(m[2 * i] << 8 | m[2 * i + 1]);
}

uint64_t nic3c90x_chip::read(uint64_t off, unsigned width) {
	switch (off) {
	case 0x0e:
		// The window sits in bits 13 to 15: window 3 with cause 0x0400 reads 0x6400.
		return uint16_t(window << 13 | latched);
	case 0x1b:
		return tx_status.empty() ? 0 : tx_status.back();
	case 0x24:
		return dn_ptr;
	case 0x2f:
		return tx_free_thresh;
	case 0x38:
		return up_ptr;
	}
	if (window == 0 && off == 0x0a)
		return 0;
	if (window == 0 && off == 0x0c)
		return eeprom_data;
	if (window == 2 && off == 0x0c)
		return reset_options;
	if (window == 3 && off == 0x00 && width == 4)
		return internal_config;
	if (window == 3 && off == 0x04 && width == 4)
		return max_packet;
	if (window == 3 && off == 0x08)
		return media_options;
	return 0;
}

void nic3c90x_chip::write(uint64_t off, unsigned width, uint64_t value) {
	switch (off) {
	case 0x0e:
		command(uint16_t(value));
		return;
	case 0x1b:
		if (!tx_status.empty())
			tx_status.pop_back();
		return;
	case 0x24:
		dn_ptr = uint32_t(value);
		download();
		return;
	case 0x2f:
		tx_free_thresh = uint8_t(value);
		return;
	case 0x38:
		up_ptr = uint32_t(value);
		return;
	}
	if (window == 0 && off == 0x0a) {
		eeprom_commands.push_back(uint16_t(value));
		// The command carries a base that depends on the device: word 10 is 0x8a, or 0x23a on
		// device 0x6055. Commands outside the 64 words yield 0xffff.
		unsigned base = device == 0x6055 ? 0x230 : 0x80;
		eeprom_data = value >= base && value - base < 64 ? eeprom[value - base] : 0xffff;
	} else if (window == 2 && off < 0x0c) {
		// Going byte by byte lets any access width work; a 4-byte write at offset 4 fills the last
		// two address bytes and the first two mask bytes.
		for (unsigned i = 0; i < width; i++) {
			if (off + i < 6)
				station[off + i] = uint8_t(value >> (8 * i));
			else if (off + i < 12)
				station_mask[off + i - 6] = uint8_t(value >> (8 * i));
		}
	} else if (window == 2 && off == 0x0c) {
		reset_options = uint16_t(value);
	} else if (window == 3 && off == 0x00 && width == 4) {
		internal_config = uint32_t(value);
	} else if (window == 3 && off == 0x04 && width == 4) {
		max_packet = uint32_t(value);
	}
}

void nic3c90x_chip::command(uint16_t value) {
	// The top five bits are the command, the low eleven its argument: 0x0803 is command 1 with
	// argument 3, selecting window 3.
	uint16_t arg = value & 0x7ff;
	switch (value >> 11) {
	case 0:
		reset_count++;
		window = 0;
		latched = 0;
		dn_ptr = up_ptr = 0;
		dn_stalled = up_stalled = rx_enabled = tx_enabled = coax = false;
		tx_status.clear();
		memset(station_mask, 0xff, 6);
		break;
	case 1:
		window = arg & 7;
		break;
	case 2:
		coax = true;
		break;
	case 3:
		rx_enabled = false;
		break;
	case 4:
		rx_enabled = true;
		break;
	case 6:
		// Only the download side needs a restart on unstall; a frame refused during an upload
		// stall is not queued.
		if (arg == 0)
			up_stalled = true;
		else if (arg == 1)
			up_stalled = false;
		else if (arg == 2)
			dn_stalled = true;
		else if (arg == 3)
			dn_stalled = false, download();
		break;
	case 9:
		tx_enabled = true, download();
		break;
	case 10:
		tx_enabled = false;
		break;
	case 11:
		tx_enabled = false, tx_status.clear(), dn_ptr = 0;
		break;
	case 13:
		latched &= uint16_t(~arg);
		break;
	case 16:
		filter = arg;
		break;
	}
}

void nic3c90x_chip::hold_tx(bool hold) {
	tx_held = hold;
	download();
}

// Each descriptor: its one fragment goes out, the header gets the completion bit, and
// the list pointer moves to the next (0 at the end of the list).
void nic3c90x_chip::download() {
	// The list must end in a next pointer of 0, since the completion bit is not checked here.
	while (dn_ptr && tx_enabled && !dn_stalled && !tx_held) {
		uint32_t header = dma_read32(dn_ptr + 4);
		uint32_t addr = dma_read32(dn_ptr + 8);
		uint32_t len = dma_read32(dn_ptr + 12);
		bytes frame(len & 0x1fff);
		dma_read(addr, frame.data(), frame.size());
		sent.push_back(frame);
		tx_headers.push_back(header);
		dma_write32(dn_ptr + 4, header | 0x10000);
		// Bit 0x8000 in the header asks for a transmit status entry and cause 0x0004; cause 0x0200
		// is set for every descriptor.
		if (header & 0x8000) {
			latched |= 0x0004;
			tx_status.push_back(0x80);
		}
		latched |= 0x0200;
		dn_ptr = dma_read32(dn_ptr);
	}
}

bool nic3c90x_chip::upload(const bytes& frame, uint32_t status) {
	if (!rx_enabled || up_stalled || !up_ptr)
		return false;
	// The host frees a descriptor by zeroing its status. Until then frames are refused and
	// counted, and `up_ptr` stays put.
	if (dma_read32(up_ptr + 4) != 0) {
		upload_refusals++;
		return false;
	}
	uint32_t addr = dma_read32(up_ptr + 8);
	uint32_t room = dma_read32(up_ptr + 12) & 0x1fff;
	// The copy stops at the descriptor's room, while `status` may claim any length.
	dma_write(addr, frame.data(), std::min<size_t>(frame.size(), room));
	dma_write32(up_ptr + 4, status);
	latched |= 0x0400;
	up_ptr = dma_read32(up_ptr);
	return true;
}

bool nic3c90x_chip::receive(const bytes& frame) {
	bool bcast = memcmp(frame.data(), "\xff\xff\xff\xff\xff\xff", 6) == 0;
	bool ours = memcmp(frame.data(), station, 6) == 0;
	// Filter bit 1 takes the station address, 2 multicast and 4 broadcast. Broadcast also has the
	// group bit, so it is excluded from the multicast test.
	if (!((ours && (filter & 1)) || (bcast && (filter & 4)) || (!bcast && (frame[0] & 1) && (filter & 2))))
		return false;
	return upload(frame, 0x8000 | uint32_t(frame.size()));
}

// Goes past the address filter straight to upload(); the mask keeps `value` out of the flag bits,
// so 0x2005 reports 5.
bool nic3c90x_chip::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	return field == RX_LENGTH && upload(frame, 0x8000 | (value & 0x1fff));
}

bool nic3c90x_chip::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return upload(frame, 0x8000 | 0x1fff); // the field's largest
	case RX_SHORTER_THAN_HEADER:
		return upload(frame, 0x8000 | 3);
	case RX_ERROR_STATUS:
		return upload(frame, 0x8000 | 0x4000 | uint32_t(frame.size()));
	default:
		return false;
	}
}

} // namespace tarn::test
