#pragma once
// A ThunderLAN adapter for host tests: the four host registers in I/O space (host
// command, channel parameter, DIO address, host interrupt, the DIO data dword), the DIO
// register file behind them, a 24C02 EEPROM and MII PHYs on the serial I/O register's
// lines (the internal PHY at 31, an external one where the board has it; the PHYs stay in
// reset until the reset-release line is set), and the transmit and receive channels
// walking 88-byte lists in host memory: a list is taken when ready (0x3000), marked
// frame complete (0x4000) when done, and the channel stops with end of channel (0x0800)
// where the forward pointer is 0 or the next list is not ready.
//
// Include host headers (<vector> among them) before this one.
#include <memory>
#include <vector>
#include "tests/platform/models/eeprom_24cxx.h"
#include "tests/platform/models/mdio_phy.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct tlan_model : nic_chip, register_model {
	static constexpr uint16_t IO_BASE = 0xd400;
	static constexpr uint32_t IO_SIZE = 0x10;
	static constexpr unsigned INTERNAL_PHY = 31;

	pci_function_model fn;
	eeprom_24cxx eeprom{256};
	bool eeprom_absent = false;                  // nothing on the EEPROM lines: data floats high
	std::vector<std::unique_ptr<mdio_phy>> phys; // on the management lines
	uint8_t dio[256] = {};
	uint8_t revision;
	unsigned mac_offset;
	uint32_t host_cmd = 0, ch_parm = 0;
	uint16_t dio_addr = 0, host_int = 0;
	std::vector<uint32_t> commands; // every host command written, as merged
	unsigned reset_count = 0;
	bool held = false;
	bool tx_running = false, rx_running = false;
	uint64_t tx_cur = 0, rx_cur = 0;
	unsigned ignored_go = 0; // go on a channel already running
	unsigned rx_unacked = 0; // received frames the host has not acknowledged by count

	// `mac_offset` is where the board's EEPROM keeps its address.
	tlan_model(uint16_t vendor = 0x0e11, uint16_t device = 0xae32, unsigned mac_offset = 0x83,
		   uint8_t revision = 0x30);
	~tlan_model() override;

	// A PHY at `address`, linked, autonegotiation done, partner with every ability.
	mdio_phy& add_phy(unsigned address);
	mdio_phy* phy_at(unsigned address);
	// Every management frame any PHY saw, from the first PHY's decoder.
	const std::vector<mdio_phy::access>& mii_frames() { return phys.front()->frames; }
	uint32_t chan_writes = 0;

	// nic_chip
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive_frame(frame, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive_frame(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The host interrupt register: the adapter's latest interrupt stands until it is
	// written back, and a receive interrupt until the host acknowledges every frame by
	// count in a host command.
	uint32_t causes_standing() const override { return host_int | (rx_unacked ? 0x0006u : 0u); }

	// register_model
	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// Writes `frame` into the current receive list; `frame_size` >= 0 replaces the size
	// a sound chip writes.
	bool receive_frame(const bytes& frame, long frame_size);

private:
	void command(uint32_t value);
	void adapter_reset();
	void sio_write(uint8_t value);
	uint8_t sio_read();
	void process_tx();
	bool list_ready(uint64_t at);
	bool accepts(const uint8_t* dest) const;
};

} // namespace tarn::test
