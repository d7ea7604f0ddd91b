#pragma once
// A register-level model of an hfa384x (Prism2) controller and its firmware for host
// tests: the command register with busy and completion events, the buffer access path
// over frame buffers and configuration records, LinkStatus info frames after enable,
// and received frames as the firmware hands them over (802.3 addresses, then the
// 802.11 payload). Two builds: the native PCI part (memory registers at doubled
// offsets) and a PCMCIA card behind a PLX9052 bridge (I/O registers, attribute memory
// holding the card information structure).
//
// Include host headers (<map> and <vector> among them) before this one.
#include <map>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct prism2_model : nic_chip, register_model {
	enum build { NATIVE, PLX };
	static constexpr uint64_t NATIVE_BASE = 0xfeb40000, ATTR_BASE = 0xfeb50000;
	static constexpr uint32_t NATIVE_SIZE = 0x1000, ATTR_SIZE = 0x1000;
	static constexpr uint16_t IO_BASE = 0xe100, LOCAL_BASE = 0xe200;
	static constexpr uint32_t IO_SIZE = 0x40, LOCAL_SIZE = 0x80;
	static constexpr uint8_t MAC[6] = {0x00, 0x60, 0xb3, 0x12, 0x34, 0x56};
	static constexpr uint8_t BSSID[6] = {0x00, 0x0f, 0x66, 0xaa, 0xbb, 0xcc};
	static constexpr uint16_t EV_RX = 0x01, EV_TX = 0x02, EV_TXEXC = 0x04, EV_ALLOC = 0x08, EV_CMD = 0x10,
				  EV_INFO = 0x80;

	// The PCMCIA card's attribute memory: each structure byte at an even address.
	struct attribute_memory : register_model {
		std::vector<uint8_t> bytes_ = std::vector<uint8_t>(ATTR_SIZE, 0xff);
		std::vector<uint8_t> cor_writes; // the values written to the option register
		attribute_memory() : register_model(MMIO, ATTR_BASE, ATTR_SIZE) {}
		uint64_t read(uint64_t off, unsigned width) override;
		void write(uint64_t off, unsigned width, uint64_t value) override;
		// Tuples as {code, data...}; the link byte is the data's length. A final 0xff.
		void set_cis(const std::vector<std::vector<uint8_t>>& tuples);
	};

	build kind;
	pci_function_model fn;
	attribute_memory attr;
	uint16_t evstat = 0, status = 0, resp0 = 0;
	uint16_t select = 0, offset_reg = 0, bap = 0;
	uint16_t rxfid = 0, allocfid = 0, txcomplfid = 0, infofid = 0;
	std::map<uint16_t, std::vector<uint8_t>> fids;    // frame buffers and record buffers
	std::map<uint16_t, std::vector<uint8_t>> records; // configuration records by RID
	std::vector<uint16_t> rx_queue;                   // received frames not yet signalled
	std::vector<uint16_t> link_statuses = {1};        // one LinkStatus frame per join attempt
	size_t next_status = 0;
	uint16_t info_type = 0xf200;
	uint16_t info_words = 2; // the info frame's length word
	uint16_t next_fid = 0x0100;
	bool enabled = false;
	bool info_due = false;
	bool tx_held = false;
	std::vector<uint16_t> held;
	uint16_t tx_status = 0; // a transmit-exception status to report; 0: sent
	unsigned init_count = 0;
	unsigned cmd_busy_reads = 0; // reads the command register stays busy after a command
	bool cmd_never_completes = false;
	unsigned alloc_event_after_reads = 0; // event-status reads before an allocation is signalled
	uint16_t last_param0 = 0;
	unsigned alloc_pending = 0;
	std::vector<bytes> air; // every transmitted buffer from its descriptor on

	explicit prism2_model(uint32_t busdevfn, build b = PLX);
	~prism2_model() override;

	// A frame from the air: 802.3 addresses, and an RFC 1042 payload carrying the type;
	// `length` overrides the data length the descriptor gives.
	bool inject_rx(const bytes& frame, long length = -1);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	// RX_LENGTH: the descriptor's data length, RFC 1042 header included.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return init_count; }
	// Events stay in the event status until a one for each is written to the
	// acknowledge register.
	uint32_t causes_standing() const override { return evstat; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	void command(uint16_t cmd, uint16_t param0);
	void transmit(uint16_t fid);
	void raise_info();
	unsigned reg_of(uint64_t off) const { return kind == NATIVE ? unsigned(off / 2) : unsigned(off); }
};

} // namespace tarn::test
