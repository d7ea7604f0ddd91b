#pragma once
// A small Hyper-V for host tests, behind the scripted hypervisor: the CPUID leaves and
// synthetic MSRs, a hypercall page taking post-message and signal-event calls, SynIC
// message slot 2 filled from a queue after a scripted delay; a VMBus host that
// negotiates versions, offers channels, keeps the GPADLs it was given (and reaches
// guest memory only through them or through the page ranges of a packet), and is the
// peer of each open channel's rings; and behind every channel a network adapter that
// answers the network service protocol and RNDIS, delivers received messages by
// transfer pages out of the buffer it was lent, and completes transmits.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>
#include "tests/platform/scripted_hypervisor.h"

namespace tarn::test {

struct hyperv_model {
	using bytes = std::vector<uint8_t>;
	static constexpr uint16_t PAGESET = 0xbead;
	static constexpr size_t SECTION = 2048;

	struct offer {
		uint8_t type[16];
		uint8_t instance[16];
		uint32_t channel;
		uint8_t monitor;
		bool monitor_allocated;
	};
	struct gpadl {
		uint32_t channel;
		uint32_t len, offset;
		std::vector<uint64_t> pfns;
	};
	// A channel and the adapter behind it.
	struct channel {
		uint32_t id;
		bool open = false;
		uint32_t ring_gpadl = 0;
		uint32_t out_len = 0, in_len = 0; // as the guest names them
		uint32_t rx_gpadl = 0;            // the lent receive buffer; 0: none
		bool rndis_ready = false;
		uint32_t filter = 0;
		uint64_t next_xid = 1;
		std::map<uint64_t, size_t> sections; // transfer xid: section in use
		std::deque<bytes> backlog;           // packets waiting for room in the guest's ring
		std::vector<uint64_t> cancelled;
	};

	scripted_hypervisor hv;

	// The script.
	bool refuse_v3 = false;          // answer 3.0 "not supported"
	bool silent = false;             // take messages, answer none
	bool record_only = false;        // record posted messages, act on none
	size_t link_info_len = 4;        // bytes of the media connect answer
	size_t rndis_init_len = 44;      // body bytes of the initialise completion
	uint64_t delay_us = 0;           // each reply appears this long after its request
	uint16_t post_status = 0;        // status of every post-message call
	uint32_t nvsp_init_status = 1;   // network service initialise status
	uint32_t rndis_init_status = 0;  // RNDIS initialise completion status
	bool mask_guest_signals = false; // the host asks not to be signalled
	bool stall = false;              // the host reads no ring
	bool hold_tx = false;            // frames are taken and their completions held
	uint8_t mac[6] = {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03};
	bool link_up = true;
	std::vector<offer> offers;
	std::vector<std::vector<uint8_t>> own_wire;
	std::vector<std::vector<uint8_t>>* wire = &own_wire;

	// What was seen.
	std::vector<bytes> posted; // channel messages, in order
	unsigned events = 0;       // signal-event calls
	std::map<uint32_t, gpadl> gpadls;
	std::map<uint32_t, channel> channels;
	std::vector<std::pair<uint64_t, bytes>> held; // transmits taken while held: xid, frame
	uint64_t intr_page = 0, monitor_in = 0, monitor_out = 0;
	unsigned rndis_inits = 0; // RNDIS initialise messages, all channels
	unsigned revokes = 0;     // receive buffers revoked, all channels

	hyperv_model();
	~hyperv_model();

	static offer netvsc_offer(uint32_t channel, uint8_t instance_byte);
	// An RNDIS packet message carrying `frame`.
	static bytes rndis_packet(const bytes& frame);
	// Queues a host message for slot 2 at `at_us` on the virtual clock (now when 0).
	void queue_message(const bytes& payload, uint64_t at_us = 0, uint32_t type = 1, int len = -1);
	// Fills slot 2 when it is empty and a message is due.
	void deliver();
	// Reads every open channel's outbound ring and answers what it finds.
	void serve();
	// Sends an RNDIS message (a frame or an indication) into the lent buffer; false
	// when there is no buffer or no free section.
	bool receive_frame(const bytes& frame);
	bool receive_rndis(const bytes& message);
	// The same with a transfer-page packet made hostile: a range at `offset` for `len`
	// bytes, and the page set id it names.
	// `shape`, when given, then makes the packet itself hostile; its section stays lent
	// until the guest completes the transfer, whatever it does with the packet.
	bool receive_raw(const bytes& message, uint32_t offset, uint32_t len, uint16_t pageset,
			 void (*shape)(bytes& packet) = nullptr);
	void set_link(bool up);
	void release_tx();
	// Writes a host packet (header given, total length and trailer filled in) into the
	// channel's inbound ring; false when it does not fit.
	bool put_packet(channel& ch, bytes packet);
	channel* first_channel();
	uint64_t msg_page() const;
	// The type of the message standing in SynIC slot 2 (0: the guest took it).
	uint32_t message_standing() const;

	long hypercall(const scripted_hypervisor::call& c);
	void post(const uint8_t* payload, size_t len);
	void reply(const bytes& payload);
	uint8_t* gpadl_at(uint32_t id, size_t offset, size_t len);
	void serve_channel(channel& ch);
	void packet_from_guest(channel& ch, const bytes& packet);
	void rndis_from_guest(channel& ch, uint64_t xid, const bytes& message);
	void complete(channel& ch, uint64_t xid, const bytes& data);
	void flush(channel& ch);
	void unload();

	std::deque<std::pair<uint64_t, bytes>> inbox; // due time (us), slot contents
};

} // namespace tarn::test
