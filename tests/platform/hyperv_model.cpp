// The Hyper-V model of hyperv_model.h.
#include "tests/platform/hyperv_model.h"
#include <cstring>
#include <initializer_list>
#include "tests/platform/dma_check.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

namespace {
constexpr uint32_t MSR_GUEST_OS_ID = 0x40000000, MSR_HYPERCALL = 0x40000001, MSR_REFCOUNT = 0x40000020;
constexpr uint32_t MSR_SCONTROL = 0x40000080, MSR_SIEFP = 0x40000082, MSR_SIMP = 0x40000083, MSR_EOM = 0x40000084;
constexpr uint32_t MSR_SINT0 = 0x40000090;
constexpr size_t PAGE = 4096;
constexpr uint16_t STATUS_INVALID_CODE = 2;

// Goes through memcpy because fields in messages and packets need not be aligned for their type.
template <typename T> T get(const uint8_t* p) {
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}
template <typename T> void put(uint8_t* p, T v) { memcpy(p, &v, sizeof(v)); }
template <typename T> void append(std::vector<uint8_t>& b, T v) {
	size_t at = b.size();
	b.resize(at + sizeof(v));
	memcpy(b.data() + at, &v, sizeof(v));
}
// Builds a message from 32-bit words and pads it with zeros up to len. It does not cut: two words
// with len 32 give 8 bytes of data and 24 zeros.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t len = 0) {
	std::vector<uint8_t> b;
	for (uint32_t v : w)
		append(b, v);
	if (b.size() < len)
		b.resize(len);
	return b;
}
uint64_t now_us() { return virtual_clock_usecs(); }
uint8_t scratch[1 << 17];

// Wraps at the end of the ring: 16 bytes from 4088 in a 4096-byte ring are the last 8 followed by
// the first 8.
void ring_copy_out(const uint8_t* data, uint32_t len, uint32_t at, uint8_t* to, size_t n) {
	for (size_t i = 0; i < n; i++)
		to[i] = data[(at + i) % len];
}
void ring_copy_in(uint8_t* data, uint32_t len, uint32_t at, const uint8_t* from, size_t n) {
	for (size_t i = 0; i < n; i++)
		data[(at + i) % len] = from[i];
}
} // namespace

// Sets up the CPUID leaves and MSRs a guest looks for, and hooks hypercalls and MSR accesses back
// to this object. The hooks capture this, so the model must not move.
hyperv_model::hyperv_model() {
	hv.set_signature(0x40000000, "TarnTestHost", 0x40000005);
	hv.set_cpuid(0x40000001, 0, {0x31237648, 0, 0, 0});
	hv.set_cpuid(0x40000003, 0, {(1u << 1) | (1u << 2) | (1u << 5), (1u << 4) | (1u << 5), 0, 0});
	for (uint32_t msr : {MSR_GUEST_OS_ID, MSR_HYPERCALL, MSR_REFCOUNT, MSR_SCONTROL, MSR_SIEFP, MSR_SIMP, MSR_EOM})
		hv.set_msr(msr, 0);
	// Bit 16 masks an interrupt source, so all sixteen start masked.
	for (uint32_t n = 0; n < 16; n++)
		hv.set_msr(MSR_SINT0 + n, 1u << 16);
	hv.page_msr = MSR_HYPERCALL;
	hv.page_enable_bit = true;
	hv.on_hypercall = [this](const scripted_hypervisor::call& c) { return uint64_t(hypercall(c)); };
	// Writing the end-of-message register means the guest has emptied the slot, so the next
	// waiting message can go in.
	hv.on_msr_write = [this](uint32_t msr, uint64_t) {
		if (msr == MSR_EOM)
			deliver();
	};
	// The reference counter runs in units of 100 ns, so 5 microseconds read as 50.
	hv.on_msr_read = [](uint32_t msr, uint64_t value) {
		return msr == MSR_REFCOUNT ? uint64_t(now_us() * 10) : value;
	};
	// One network adapter is on offer from the start, on channel 1.
	offers.push_back(netvsc_offer(1, 0x11));
}

hyperv_model::~hyperv_model() = default;

// The instance id is sixteen consecutive bytes from instance_byte, so 0x11 gives 0x11 to 0x20 and
// different start bytes give different ids.
hyperv_model::offer hyperv_model::netvsc_offer(uint32_t channel, uint8_t instance_byte) {
	offer o = {.type = {0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46, 0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed,
			    0x0e},
		   .instance = {},
		   .channel = channel,
		   .monitor = 0,
		   .monitor_allocated = false};
	for (unsigned i = 0; i < 16; i++)
		o.instance[i] = uint8_t(instance_byte + i);
	return o;
}

// Bit 0 of the register enables the page and the low 12 bits are not address: 0x12345001 gives
// 0x12345000. A disabled page gives 0, which callers take as no page.
uint64_t hyperv_model::msg_page() const {
	uint64_t v = hv.msr(MSR_SIMP);
	return (v & 1) ? v & ~uint64_t(0xfff) : 0;
}

// ---- SynIC ----------------------------------------------------------------------------------

uint32_t hyperv_model::message_standing() const {
	uint64_t page = msg_page();
	return page ? dma_read32(page + 2 * 256) : 0;
}

// Lays out a 256-byte slot: type at 0, payload size at 4, payload from 16. A negative len records
// the payload's own size, while another value lets a test announce a false one. A time of 0 means
// now.
void hyperv_model::queue_message(const bytes& payload, uint64_t at_us, uint32_t type, int len) {
	bytes slot(256);
	put<uint32_t>(slot.data(), type);
	slot[4] = uint8_t(len < 0 ? payload.size() : size_t(len));
	memcpy(slot.data() + 16, payload.data(), payload.size() < 240 ? payload.size() : 240);
	inbox.emplace_back(at_us ? at_us : now_us(), slot);
	deliver();
}

// Moves at most one message into the guest's page. The queue is strictly first in, first out: a
// message not yet due holds back those behind it, and it goes in at a later call once its time has
// come.
void hyperv_model::deliver() {
	uint64_t page = msg_page();
	if (!page || inbox.empty() || inbox.front().first > now_us())
		return;
	// Slots are 256 bytes and messages use the third, for interrupt source 2.
	uint8_t* slot = static_cast<uint8_t*>(dma_at(page + 2 * 256, 256));
	// A nonzero type means the guest has not yet consumed the previous message, which must not be
	// overwritten.
	if (get<uint32_t>(slot) != 0)
		return;
	const bytes& m = inbox.front().second;
	memcpy(slot + 4, m.data() + 4, 252);
	// The type is written last and atomically, because a polling guest takes a nonzero type as a
	// complete message.
	__atomic_store_n(reinterpret_cast<uint32_t*>(slot), get<uint32_t>(m.data()), __ATOMIC_SEQ_CST);
	inbox.pop_front();
}

// A silent host drops the answer altogether, while delay_us merely postpones it.
void hyperv_model::reply(const bytes& payload) {
	if (!silent)
		queue_message(payload, now_us() + delay_us);
}

// ---- hypercalls and channel messages ----------------------------------------------------

long hyperv_model::hypercall(const scripted_hypervisor::call& c) {
	DEVICE_EXPECT(c.abi == hypercall_abi::hyperv && c.offset == 0, "hypercall outside the page's entry");
	// The input block is 256 bytes: 16 of header and up to 240 of message.
	const uint8_t* input = static_cast<const uint8_t*>(dma_at(c.a2, 256));
	// The low 16 bits hold the call code; 0x5c posts a message and 0x5d signals an event.
	switch (c.a1 & 0xffff) {
	case 0x5c: {
		uint32_t len = get<uint32_t>(input + 12);
		DEVICE_EXPECT(get<uint32_t>(input) == 1 && get<uint32_t>(input + 8) == 1, "post on another connection");
		DEVICE_EXPECT(len <= 240, "post message of %u bytes", len);
		// A status chosen by the test is returned before the message is logged or handled, so a
		// retry looks like a first attempt.
		if (post_status)
			return post_status;
		// The clamp keeps the copy inside the 256-byte input even after an excessive length was
		// reported.
		post(input + 16, len <= 240 ? len : 240);
		return 0;
	}
	case 0x5d:
		DEVICE_EXPECT(get<uint32_t>(input) == 2, "event on another connection");
		events++;
		// The signal is not matched to a channel; the rings of all open channels are looked at.
		serve();
		return 0;
	default:
		return STATUS_INVALID_CODE;
	}
}

// The offers stay, so a guest can make contact again and ask for them anew.
void hyperv_model::unload() {
	channels.clear();
	gpadls.clear();
}

void hyperv_model::post(const uint8_t* p, size_t len) {
	// Logged even when record_only stops the handling below.
	posted.emplace_back(p, p + len);
	if (record_only)
		return;
	// A message too short to hold a type becomes type 0 and ends in the fault at the bottom.
	uint32_t type = len >= 4 ? get<uint32_t>(p) : 0;
	switch (type) {
	case 14: { // initiate contact
		DEVICE_EXPECT(len >= 40, "short initiate contact");
		uint32_t version = get<uint32_t>(p + 8);
		intr_page = get<uint64_t>(p + 16);
		monitor_in = get<uint64_t>(p + 24);
		monitor_out = get<uint64_t>(p + 32);
		// A refused version still gets an answer, with 0 in the last word, so the guest can try
		// the other one.
		bool supported = version == 0x000d || (version == 0x30000 && !refuse_v3);
		reply(words({15, 0, supported ? 1u : 0u}));
		break;
	}
	case 16: // unload
		unload();
		reply(words({17, 0}));
		break;
	case 3: // request offers
		// Sends one message per offer and then a closing message of type 4. The channel entry made
		// here is what a later open looks up.
		for (const offer& o : offers) {
			bytes m(196);
			put<uint32_t>(m.data(), 1);
			memcpy(m.data() + 8, o.type, 16);
			memcpy(m.data() + 24, o.instance, 16);
			put<uint32_t>(m.data() + 184, o.channel);
			m[188] = o.monitor;
			m[189] = o.monitor_allocated;
			channels[o.channel].id = o.channel;
			reply(m);
		}
		reply(words({4, 0}));
		break;
	case 8: { // GPADL header
		uint32_t channel = get<uint32_t>(p + 8), id = get<uint32_t>(p + 12);
		uint16_t range_len = get<uint16_t>(p + 16), count = get<uint16_t>(p + 18);
		// The range length covers 8 bytes of size and offset plus 8 per page number: 72 means 8
		// pages, and the message must then be at least 28 + 64 = 92 bytes long.
		size_t n = range_len >= 8 ? (range_len - 8) / 8 : 0;
		DEVICE_EXPECT(count == 1 && len >= 28 + 8 * n && n > 0, "malformed GPADL header");
		gpadl g = {
			.channel = channel, .len = get<uint32_t>(p + 20), .offset = get<uint32_t>(p + 24), .pfns = {}};
		for (size_t i = 0; i < n && 28 + 8 * i + 8 <= len; i++)
			g.pfns.push_back(get<uint64_t>(p + 28 + 8 * i));
		// The page count must match the rounded-up size: 65536 bytes at offset 0 need 16 pages.
		DEVICE_EXPECT(g.pfns.size() == (g.offset + g.len + PAGE - 1) / PAGE, "GPADL of %zu pages for %u bytes",
			      g.pfns.size(), g.len);
		// gpadl_at works from the first page number alone, so it depends on the pages being
		// adjacent.
		for (size_t i = 1; i < g.pfns.size(); i++)
			DEVICE_EXPECT(g.pfns[i] == g.pfns[0] + i, "GPADL pages not contiguous");
		gpadls[id] = g;
		reply(words({10, 0, channel, id, 0}));
		break;
	}
	case 11: { // GPADL teardown
		uint32_t id = get<uint32_t>(p + 12);
		DEVICE_EXPECT(gpadls.count(id), "teardown of unknown GPADL %u", id);
		// The rings of an open channel must not be taken away. A receive buffer may be; the
		// channel forgets it, and receive_raw then refuses to send.
		for (auto& [cid, ch] : channels) {
			DEVICE_EXPECT(!(ch.open && ch.ring_gpadl == id), "teardown of an open channel's rings");
			if (ch.rx_gpadl == id)
				ch.rx_gpadl = 0;
		}
		gpadls.erase(id);
		reply(words({12, 0, id}));
		break;
	}
	case 5: { // open channel
		uint32_t id = get<uint32_t>(p + 8), open_id = get<uint32_t>(p + 12), ring = get<uint32_t>(p + 16);
		uint32_t downstream = get<uint32_t>(p + 24);
		auto it = channels.find(id);
		DEVICE_EXPECT(it != channels.end() && gpadls.count(ring), "open of channel %u on GPADL %u", id, ring);
		// An open that cannot be matched gets no reply.
		if (it == channels.end() || !gpadls.count(ring))
			break;
		channel& ch = it->second;
		ch.open = true;
		ch.ring_gpadl = ring;
		// Both rings share one GPADL, each a header page followed by data, and downstream is the
		// page where the inbound ring begins. With 18 pages and downstream 9, each ring has 8 data
		// pages, or 32768 bytes.
		ch.out_len = uint32_t((downstream - 1) * PAGE);
		ch.in_len = uint32_t(gpadls[ring].len - downstream * PAGE - PAGE);
		// Packets and sections left from an earlier opening must not leak into this one.
		ch.backlog.clear();
		ch.sections.clear();
		reply(words({6, 0, id, open_id, 0}));
		break;
	}
	// Closing sends no reply. RNDIS has to be initialised again before receive_frame delivers
	// frames.
	case 7: { // close channel
		auto it = channels.find(get<uint32_t>(p + 8));
		if (it != channels.end()) {
			it->second.open = false;
			it->second.rndis_ready = false;
		}
		break;
	}
	default:
		device_fault("unknown channel message %u", type);
	}
}

// Turns an offset within a GPADL into a pointer that can be used directly, after checking the
// range against the GPADL's length.
uint8_t* hyperv_model::gpadl_at(uint32_t id, size_t offset, size_t len) {
	auto it = gpadls.find(id);
	bool ok = it != gpadls.end() && offset + len <= it->second.len;
	DEVICE_EXPECT(ok, "access outside GPADL %u at %zu+%zu", id, offset, len);
	if (!ok)
		return scratch;
	const gpadl& g = it->second;
	return static_cast<uint8_t*>(
		reinterpret_cast<void*>(static_cast<uintptr_t>(g.pfns[0] * PAGE + g.offset + offset)));
}

hyperv_model::channel* hyperv_model::first_channel() {
	for (auto& [id, ch] : channels) {
		if (ch.open)
			return &ch;
	}
	return nullptr;
}

// ---- rings --------------------------------------------------------------------------------

void hyperv_model::serve() {
	// A stalled host still counts the signal in hypercall() but leaves the rings untouched.
	if (stall)
		return;
	for (auto& [id, ch] : channels) {
		if (ch.open) {
			// The guest's packets go first; the flush then retries inbound packets that had found
			// no room.
			serve_channel(ch);
			flush(ch);
		}
	}
}

// Drains the guest's outbound ring. The header page holds the write index at 0, the read index at
// 4 and the interrupt mask at 8.
void hyperv_model::serve_channel(channel& ch) {
	uint8_t* hdr = gpadl_at(ch.ring_gpadl, 0, PAGE);
	uint8_t* data = gpadl_at(ch.ring_gpadl, PAGE, ch.out_len);
	// A set mask tells the guest that the host needs no signal for new packets.
	put<uint32_t>(hdr + 8, mask_guest_signals ? 1 : 0);
	for (;;) {
		// Indexes are read afresh each round, so packets added while one was being handled are
		// picked up too.
		uint32_t wr = get<uint32_t>(hdr), rd = get<uint32_t>(hdr + 4);
		if (rd == wr)
			return;
		DEVICE_EXPECT(wr < ch.out_len && wr % 8 == 0, "outbound write index %u", wr);
		uint32_t avail = (wr - rd) % ch.out_len;
		uint8_t head[16];
		ring_copy_out(data, ch.out_len, rd, head, 16);
		// Lengths are in units of 8 bytes and leave out the 8-byte trailer: a value of 7 is a
		// 56-byte packet that takes up 64 bytes.
		size_t total = size_t(get<uint16_t>(head + 4)) * 8;
		bool ok = total >= 16 && total + 8 <= avail;
		DEVICE_EXPECT(ok, "packet of %zu bytes with %u written", total, avail);
		// With a bad length the start of the next packet is unknown, so draining stops and the
		// read index stays put.
		if (!ok)
			return;
		bytes packet(total + 8);
		ring_copy_out(data, ch.out_len, rd, packet.data(), packet.size());
		// The trailer carries the packet's own start index in its upper 32 bits.
		DEVICE_EXPECT(get<uint64_t>(packet.data() + total) == uint64_t(rd) << 32, "trailer does not name %u",
			      rd);
		packet.resize(total);
		// The packet has been copied out, so its space can go back to the guest before it is
		// handled.
		put<uint32_t>(hdr + 4, uint32_t((rd + total + 8) % ch.out_len));
		packet_from_guest(ch, packet);
	}
}

// Writes one packet to the inbound ring, or returns false and leaves the ring as it was when there
// is no room.
bool hyperv_model::put_packet(channel& ch, bytes packet) {
	// Pads to a multiple of 8 and sets the length field to match: 30 bytes become 32, recorded as
	// 4.
	packet.resize((packet.size() + 7) & ~size_t(7));
	put<uint16_t>(packet.data() + 4, uint16_t(packet.size() / 8));
	uint8_t* hdr = gpadl_at(ch.ring_gpadl, PAGE + ch.out_len, PAGE);
	uint8_t* data = gpadl_at(ch.ring_gpadl, 2 * PAGE + ch.out_len, ch.in_len);
	uint32_t wr = get<uint32_t>(hdr), rd = get<uint32_t>(hdr + 4);
	DEVICE_EXPECT(rd < ch.in_len && rd % 8 == 0, "inbound read index %u", rd);
	uint32_t used = (wr - rd) % ch.in_len;
	// An exact fit is refused as well, since a full ring would have equal indexes and look empty.
	if (used + packet.size() + 8 >= ch.in_len)
		return false;
	append(packet, uint64_t(wr) << 32);
	ring_copy_in(data, ch.in_len, wr, packet.data(), packet.size());
	// The index moves after the data is in place, so the guest cannot see a packet that is half
	// written.
	__atomic_store_n(reinterpret_cast<uint32_t*>(hdr), uint32_t((wr + packet.size()) % ch.in_len),
			 __ATOMIC_SEQ_CST);
	return true;
}

// Keeps packets in order: one leaves the backlog once it is in the ring, and the first that does
// not fit stops the loop.
void hyperv_model::flush(channel& ch) {
	while (ch.open && !ch.backlog.empty() && put_packet(ch, ch.backlog.front()))
		ch.backlog.pop_front();
}

// Tells the guest that its transfer xid is finished. The header is 16 bytes, given as 2 units; its
// length field stays 0 until put_packet fills it in. Going through the backlog keeps completions
// in order with received data.
void hyperv_model::complete(channel& ch, uint64_t xid, const bytes& data) {
	bytes packet;
	append<uint16_t>(packet, 11);
	append<uint16_t>(packet, 2);
	append<uint16_t>(packet, 0);
	append<uint16_t>(packet, 0);
	append<uint64_t>(packet, xid);
	packet.insert(packet.end(), data.begin(), data.end());
	ch.backlog.push_back(packet);
	flush(ch);
}

// ---- the network adapter ------------------------------------------------------------------

void hyperv_model::packet_from_guest(channel& ch, const bytes& packet) {
	const uint8_t* p = packet.data();
	uint16_t type = get<uint16_t>(p);
	// The header length is also in units of 8 bytes; the network service message follows the
	// header.
	size_t hlen = size_t(get<uint16_t>(p + 2)) * 8;
	uint16_t flags = get<uint16_t>(p + 6);
	uint64_t xid = get<uint64_t>(p + 8);
	DEVICE_EXPECT(hlen >= 16 && hlen <= packet.size(), "header of %zu bytes", hlen);
	if (hlen < 16 || hlen > packet.size())
		return;
	const uint8_t* nvsp = p + hlen;
	size_t nvsp_len = packet.size() - hlen;
	switch (type) {
	case 6: {
		DEVICE_EXPECT(nvsp_len >= 32 && (flags & 1), "in-band message of %zu bytes", nvsp_len);
		// In-band messages set up the adapter, and the known ones are answered inside the
		// completion itself, padded to 32 bytes.
		uint32_t msg = get<uint32_t>(nvsp);
		if (msg == 1) {
			complete(ch, xid, words({2, 2, 0, nvsp_init_status}, 32));
		} else if (msg == 100) {
			complete(ch, xid, bytes(32));
		} else if (msg == 101) {
			uint32_t g = get<uint32_t>(nvsp + 4);
			DEVICE_EXPECT(gpadls.count(g) && get<uint16_t>(nvsp + 8) == PAGESET, "receive buffer %u", g);
			ch.rx_gpadl = g;
			// Section numbers refer to positions in the old buffer, so they are dropped with it.
			ch.sections.clear();
			complete(ch, xid, words({102, 1}, 32));
		} else if (msg == 103) {
			revokes++;
			ch.rx_gpadl = 0;
			complete(ch, xid, bytes(32));
		} else {
			device_fault("network service message %u", msg);
		}
		return;
	}
	case 9: {
		DEVICE_EXPECT(hlen >= 40 && get<uint32_t>(p + 20) == 1, "page range header");
		uint32_t len = get<uint32_t>(p + 24), offset = get<uint32_t>(p + 28);
		// The first 32 bytes, or 4 units, are fixed header and the rest are page numbers: a
		// 48-byte header names 2 pages.
		size_t pages = hlen / 8 - 4;
		bool ok = pages > 0 && offset + size_t(len) <= pages * PAGE;
		DEVICE_EXPECT(ok, "range of %u bytes at %u in %zu pages", len, offset, pages);
		if (!ok)
			return;
		bytes message(len);
		for (size_t done = 0; done < len;) {
			// Gathers the message page by page. For 200 bytes at offset 4000, the first chunk is
			// 96 bytes from the first page and the second 104 from the next.
			size_t at = offset + done;
			size_t chunk = PAGE - at % PAGE;
			if (chunk > len - done)
				chunk = len - done;
			uint64_t pfn = get<uint64_t>(p + 32 + 8 * (at / PAGE));
			dma_read(pfn * PAGE + at % PAGE, message.data() + done, chunk);
			done += chunk;
		}
		DEVICE_EXPECT(nvsp_len >= 32 && get<uint32_t>(nvsp) == 107, "page range without an RNDIS message");
		// RNDIS type 1 carries a frame and belongs on channel type 0; other RNDIS messages are
		// control messages and need type 1.
		bool data = len >= 4 && get<uint32_t>(message.data()) == 1;
		DEVICE_EXPECT(get<uint32_t>(nvsp + 4) == (data ? 0u : 1u), "RNDIS message on the wrong channel type");
		rndis_from_guest(ch, xid, message);
		return;
	}
	case 11: {
		// The guest has finished with a received message, so its section can be used again. A
		// second completion for the same transfer is reported.
		auto it = ch.sections.find(xid);
		DEVICE_EXPECT(it != ch.sections.end(), "completion for transfer %llu never sent",
			      static_cast<unsigned long long>(xid));
		if (it != ch.sections.end())
			ch.sections.erase(it);
		return;
	}
	case 10:
		ch.cancelled.push_back(xid);
		return;
	default:
		device_fault("guest packet type %u", type);
	}
}

void hyperv_model::rndis_from_guest(channel& ch, uint64_t xid, const bytes& m) {
	// The length inside the message must equal the number of bytes gathered from the pages.
	bool ok = m.size() >= 8 && get<uint32_t>(m.data() + 4) == m.size();
	DEVICE_EXPECT(ok, "RNDIS message of %zu bytes", m.size());
	if (!ok)
		return;
	// Offsets inside the message count from here, after the 8 bytes of type and length.
	const uint8_t* body = m.data() + 8;
	size_t body_len = m.size() - 8;
	const bytes done = words({108, 1}, 32);
	switch (get<uint32_t>(m.data())) {
	case 1: { // packet
		uint32_t off = get<uint32_t>(body), len = get<uint32_t>(body + 4);
		// Subtracting avoids the overflow that off + len could have with large values.
		bool fits = body_len >= 32 && off <= body_len && len <= body_len - off;
		DEVICE_EXPECT(fits, "packet of %u bytes at %u", len, off);
		if (!fits)
			return;
		bytes frame(body + off, body + off + len);
		// The frame is kept without a completion, so the guest must regard its buffer as in use
		// until release_tx.
		if (hold_tx) {
			held.emplace_back(xid, frame);
			return;
		}
		wire->push_back(frame);
		complete(ch, xid, done);
		return;
	}
	case 2: { // initialise
		rndis_inits++;
		ch.rndis_ready = true;
		// Completes the guest's transfer first; the RNDIS answer is a separate message that
		// arrives through the receive buffer.
		complete(ch, xid, done);
		bytes reply = words({0x80000002, uint32_t(8 + rndis_init_len), get<uint32_t>(body), rndis_init_status,
				     1, 0, 0, 0, 1, 0x4000, 3},
				    8 + rndis_init_len);
		// words() can pad but not cut, so this handles a shorter length: rndis_init_len of 20
		// leaves 28 of the 44 bytes.
		reply.resize(8 + rndis_init_len);
		receive_rndis(reply);
		return;
	}
	case 3: // halt
		ch.rndis_ready = false;
		complete(ch, xid, done);
		return;
	case 4: { // query
		uint32_t id = get<uint32_t>(body), oid = get<uint32_t>(body + 4);
		bytes info;
		uint32_t status = 0;
		// Both address queries return the same MAC, and link state is 0 for up and 1 for down. An
		// unknown query gets an error status with no data.
		if (oid == 0x1010101 || oid == 0x1010102)
			info.assign(mac, mac + 6);
		else if (oid == 0x10114)
			info = words({link_up ? 0u : 1u}, link_info_len);
		else
			status = 0xc00000bb;
		bytes reply =
			words({0x80000004, uint32_t(8 + 16 + info.size()), id, status, uint32_t(info.size()), 16});
		// The data follows four words of body, hence the offset of 16. A MAC answer is 8 + 16 + 6
		// = 30 bytes.
		reply.insert(reply.end(), info.begin(), info.end());
		complete(ch, xid, done);
		receive_rndis(reply);
		return;
	}
	case 5: { // set
		uint32_t id = get<uint32_t>(body), oid = get<uint32_t>(body + 4), len = get<uint32_t>(body + 8);
		uint32_t off = get<uint32_t>(body + 12);
		// The packet filter is kept because receive_frame needs it to be nonzero. Other settings
		// are accepted without effect.
		if (oid == 0x1010e && len == 4 && off + 4 <= body_len)
			ch.filter = get<uint32_t>(body + off);
		complete(ch, xid, done);
		receive_rndis(words({0x80000005, 16, id, 0}));
		return;
	}
	default:
		device_fault("RNDIS message type %u", get<uint32_t>(m.data()));
	}
}

bool hyperv_model::receive_raw(const bytes& message, uint32_t offset, uint32_t len, uint16_t pageset,
			       void (*shape)(bytes& packet)) {
	// Sending needs an open channel with a receive buffer; otherwise the message is dropped and
	// the caller gets false.
	channel* ch = first_channel();
	if (!ch || !ch->rx_gpadl)
		return false;
	std::set<size_t> used;
	for (auto& [xid, s] : ch->sections)
		used.insert(s);
	size_t section = 0;
	// Takes the lowest free section. One stays taken until the guest completes its transfer, so a
	// guest that completes nothing soon makes this return false.
	while (section < 65536 / SECTION && used.count(section))
		section++;
	if (section == 65536 / SECTION || message.size() > SECTION)
		return false;
	memcpy(gpadl_at(ch->rx_gpadl, section * SECTION, message.size()), message.data(), message.size());
	uint64_t xid = ch->next_xid++;
	ch->sections[xid] = section;
	bytes packet;
	append<uint16_t>(packet, 7);
	// The header is 4 units, or 32 bytes, including one range of length and offset. The flag set
	// below asks the guest for a completion.
	append<uint16_t>(packet, 4);
	append<uint16_t>(packet, 0);
	append<uint16_t>(packet, 1);
	append<uint64_t>(packet, xid);
	append<uint16_t>(packet, pageset);
	append<uint16_t>(packet, 0);
	append<uint32_t>(packet, 1);
	// UINT32_MAX stands for the true length and, on the next line, the true offset. Other values
	// let a test describe a range that does not match the data.
	append<uint32_t>(packet, len == UINT32_MAX ? uint32_t(message.size()) : len);
	append<uint32_t>(packet, offset == UINT32_MAX ? uint32_t(section * SECTION) : offset);
	bytes nvsp = words({107, 0}, 32);
	packet.insert(packet.end(), nvsp.begin(), nvsp.end());
	// A test can alter the packet here, but put_packet sets the length field afterwards, so a
	// change to that field is lost.
	if (shape)
		shape(packet);
	ch->backlog.push_back(packet);
	flush(*ch);
	// True means queued: the packet may still sit in the backlog if the ring is full.
	return true;
}

bool hyperv_model::receive_rndis(const bytes& message) { return receive_raw(message, UINT32_MAX, UINT32_MAX, PAGESET); }

hyperv_model::bytes hyperv_model::rndis_packet(const bytes& frame) {
	// The data offset of 32 counts from after the first 8 bytes, so the frame starts at byte 40
	// and a 60-byte frame makes a 100-byte message.
	bytes m = words({1, uint32_t(8 + 32 + frame.size()), 32, uint32_t(frame.size())}, 40);
	m.insert(m.end(), frame.begin(), frame.end());
	return m;
}

bool hyperv_model::receive_frame(const bytes& frame) {
	channel* ch = first_channel();
	// Frames are dropped until the guest has initialised RNDIS and set a nonzero filter.
	if (!ch || !ch->rndis_ready || !ch->filter)
		return false;
	return receive_rndis(rndis_packet(frame));
}

void hyperv_model::set_link(bool up) {
	// Stored before the notice goes out, so a query gives the new state even if the notice could
	// not be delivered.
	link_up = up;
	receive_rndis(words({7, 20, up ? 0x4001000bu : 0x4001000cu, 0, 0}));
}

// Puts the held frames on the wire in the order they were sent and completes their transfers. With
// no open channel, the frames still go out but nobody is told.
void hyperv_model::release_tx() {
	hold_tx = false;
	channel* ch = first_channel();
	for (auto& [xid, frame] : held) {
		wire->push_back(frame);
		if (ch)
			complete(*ch, xid, words({108, 1}, 32));
	}
	held.clear();
}

} // namespace tarn::test
