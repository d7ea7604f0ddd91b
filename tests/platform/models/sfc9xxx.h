#pragma once
// A model of an SFC9xxx controller for host tests: its management controller reads each
// request from host memory when the doorbell's low half is written and answers in the
// same buffer with the sequence, done and error bits; it creates and destroys the event,
// receive and transmit queues and the receive filters, and the data path writes events
// into the host's event ring, filtering received frames by the installed filters.
//
// Include host headers (<map> and <vector> among them) before this one.
#include <array>
#include <functional>
#include <map>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct sfc9xxx_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xc8000000;
	static constexpr uint32_t BAR_SIZE = 0x100000;
	static constexpr uint8_t MAC[6] = {0x00, 0x0f, 0x53, 0x44, 0x55, 0x66};
	static constexpr size_t PREFIX = 14;

	pci_function_model fn;
	uint8_t mac[6];

	// The firmware's answers.
	uint32_t func_flags = 1; // primary
	uint32_t caps = 1u << 10;
	uint32_t features_supported = 1u << 2, features_enabled = 0;
	bool probe_wait = false;
	bool silent = false;                   // never answers
	unsigned seq_skew = 0;                 // answers with another sequence
	std::map<uint32_t, uint32_t> fail;     // command -> firmware error code (0: an error without one)
	bool fail_before_acting = false;       // a command in `fail` changes nothing
	std::map<uint32_t, size_t> answer_len; // command -> answer length sent instead
	bool link_up = true;
	uint32_t speed = 10000;

	struct request {
		uint32_t command;
		std::vector<uint8_t> in;
		uint32_t seq;
		uint32_t word(size_t i) const;
	};
	std::vector<request> log;
	std::function<void(uint32_t command)> on_request; // called as each request arrives
	unsigned doorbell_inits = 0;
	bool attached = false, opened = false;

	struct queue {
		bool live = false;
		uint64_t addr = 0;
		uint32_t read = 0, write = 0;
	} evq, rxq, txq;
	uint32_t ev_write = 0;
	std::map<uint64_t, std::array<uint8_t, 6>> filters; // by handle
	uint64_t next_handle = 0x5fc0000000000001ull;
	std::array<uint8_t, 6> station{};
	uint32_t flow_control = 0;
	std::vector<uint32_t> a18_writes; // transmit doorbell and split read pointer
	uint32_t evq_rptr = 0;
	uint32_t isr0 = 0; // bit 0: the event queue has new events; a read of 0x90 clears
	bool tx_held = false;

	explicit sfc9xxx_model(uint32_t busdevfn, bool io_bar0 = false, uint64_t bar = BAR);
	~sfc9xxx_model() override;
	// Commands of the log from entry `from` on.
	std::vector<uint32_t> commands(size_t from = 0) const;

	bool write_event(uint64_t ev);
	// A frame into the next posted buffer; `len` replaces the event's length (prefix
	// included), `cont` sets its continuation bit.
	bool inject_rx(const bytes& frame, long len = -1, bool cont = false);
	void transmit();

	void set_mac(const uint8_t* m) override;
	void set_link(bool up) override { link_up = up; }
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	bool complete_tx_past(unsigned past) override;
	unsigned resets() const override { return 0; }
	// ISR0: the event queue's bit latches as events are written; reading it clears it.
	uint32_t causes_standing() const override { return isr0; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	uint32_t db_hi = 0;
	void doorbell(uint64_t addr);
	int answer(const request& req, std::vector<uint8_t>& out); // firmware error code, or -1
	bool passes_filters(const bytes& frame) const;
};

} // namespace tarn::test
