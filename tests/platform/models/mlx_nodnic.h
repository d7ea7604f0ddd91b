#pragma once
// A register-level model of a ConnectX-4-class adapter in NODNIC mode for host tests:
// the gateway in its vendor PCI capability (semaphore, space select, address, flag and
// data), the ICMD mailbox with its semaphore, and the NODNIC space with two Ethernet
// port blocks whose send and receive rings and completion queue the model walks in
// checked host memory. BAR 0 is the UAR page.
//
// Include host headers (<vector> among them) before this one.
#include <map>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct mlx_nodnic_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfd000000;
	static constexpr uint32_t BAR_SIZE = 0x100000;
	static constexpr uint8_t MAC[6] = {0x00, 0x02, 0xc9, 0x4a, 0x5b, 0x6c};
	static constexpr uint32_t NODNIC_BASE = 0x3000;
	static constexpr uint32_t PORT_OFFSET[2] = {0x100, 0x280};
	static constexpr uint32_t PORT_LEN = 0x180;
	static constexpr uint32_t MKEY = 0x00c0ffee;
	static constexpr uint32_t ICMD_MAX = 256;
	static constexpr uint32_t UAR_PAGE_OFFSET = 2; // UAR pages from BAR 0
	static constexpr uint32_t SEND_QPN[2] = {0x48, 0x4a}, RECV_QPN[2] = {0x49, 0x4b};
	static constexpr uint32_t CQN[2] = {0x80, 0x81};

	struct config : pci_function_model {
		mlx_nodnic_model* chip;
		config(mlx_nodnic_model* c, uint32_t bdf) : pci_function_model(bdf), chip(c) {}
		int read(uint32_t off, unsigned width, uint32_t* value) override;
		int write(uint32_t off, unsigned width, uint32_t value) override;
	};
	struct port {
		uint32_t w[PORT_LEN / 4] = {};
		uint32_t tx_consumer = 0, rx_producer = 0, rx_consumer = 0, cq_producer = 0;
		bool link = true;
	};

	config fn;
	uint8_t vsc = 0;
	// Gateway registers.
	uint16_t space = 0;
	uint32_t counter = 0x1234, semaphore = 0, address = 0, data = 0;
	// ICMD and its semaphore.
	uint32_t icmd_ctrl = 0, icmd_sem = 0;
	uint32_t mailbox[ICMD_MAX / 4] = {};
	// NODNIC space.
	uint32_t nic_status = 1u << 26;
	uint32_t first_word = 1u << 24 | 1u << 14 | 1; // revision 1, promiscuous mode, two ports
	uint32_t second_word = 16u << 24;              // rings of up to 64 KiB
	uint32_t support_word = 0;
	uint32_t log_cq = 7; // 128 entries
	bool interface_on = false;
	port ports[2];
	unsigned starts = 0;
	bool tx_held = false;
	// Faults and records for tests.
	bool icmd_stuck = false;                           // the busy bit never clears
	uint8_t icmd_status = 0;                           // control-word status of every command
	uint8_t reg_status = 0;                            // register-access status
	std::vector<uint16_t> selects;                     // every space selected
	std::vector<std::vector<uint32_t>> icmd_mailboxes; // each command's input words
	std::vector<uint16_t> icmd_opcodes;
	std::map<unsigned, uint32_t> port_mtu;
	uint32_t ptys[3][16] = {}; // register 0x5004 per local port (1, 2)
	std::vector<std::pair<uint64_t, uint64_t>> uar_writes;
	std::vector<bytes> sent_port2; // frames of the second port
	unsigned tx_errors = 0;        // the next sends fail: an error entry, nothing on the wire
	uint32_t rx_counter_skew = 0;  // added to the WQE counter of receive entries (a chip naming another WQE)
	unsigned irq_off_writes = 0, disables = 0;

	explicit mlx_nodnic_model(uint32_t busdevfn, uint16_t device = 0x1013);
	~mlx_nodnic_model() override;

	uint32_t gw_read(uint16_t space, uint32_t addr);
	void gw_write(uint16_t space, uint32_t addr, uint32_t value);
	void icmd_execute();
	uint32_t nodnic_read(uint32_t addr);
	void nodnic_write(uint32_t addr, uint32_t value);
	uint32_t& pw(unsigned p, uint32_t off) { return ports[p].w[off / 4]; }
	bool running(unsigned p) { return interface_on && (pw(p, 0x04) >> 30) == 3; }
	void transmit(unsigned p);
	void write_cqe(unsigned p, uint32_t qpn, unsigned opcode, uint32_t counter, uint32_t bytes,
		       uint32_t syndrome = 0);
	// A frame into port `p`'s next posted receive WQE; `count` overrides the byte count.
	bool inject_rx(unsigned p, const bytes& frame, long count = -1, bool error = false, uint32_t qpn = 0);
	void set_port_link(unsigned p, bool up);

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override { set_port_link(0, up); }
	bool receive(const bytes& frame) override { return inject_rx(0, frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(0, frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return starts; }
	// No interrupt status in NODNIC mode: a completion queue interrupts only once armed,
	// and its entries carry their own owner bits.
	uint32_t causes_standing() const override { return 0; }
};

} // namespace tarn::test
