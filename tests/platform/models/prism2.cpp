// The hfa384x model (see prism2.h).
#include <string.h>
#include <map>
#include <vector>
#include "tests/platform/models/prism2.h"

namespace tarn::test {

namespace {
// Buffers named by 16-bit numbers are the centre of this model: SELECT0 and OFFSET0 set a position
// in one, DATA0 moves through it word by word, and the transmit and record commands work on the
// buffer named in PARAM0. PARAM0 must be written before CMD, because the CMD write runs the
// command within the same call. Results come back as bits in evstat, with buffer numbers in
// registers of their own. Reading EVSTAT also moves the model on: it raises info, allocation and
// receive events that are due.
constexpr unsigned CMD = 0x00, PARAM0 = 0x02, STATUS = 0x08, RESP0 = 0x0a, INFOFID = 0x10, SELECT0 = 0x18,
		   OFFSET0 = 0x1c, RXFID = 0x20, ALLOCFID = 0x22, TXCOMPLFID = 0x24, EVSTAT = 0x30, INTEN = 0x32,
		   EVACK = 0x34, DATA0 = 0x36;
constexpr uint16_t BUSY = 0x8000, OFFSET_ERR = 0x4000;
constexpr size_t FRAME_BUFFER = 4096;
constexpr uint8_t SNAP[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};

// Both helpers put the low byte first; the caller must keep at + 1 inside the vector.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
} // namespace

uint64_t prism2_model::attribute_memory::read(uint64_t off, unsigned) {
	return off < bytes_.size() ? bytes_[off] : 0xff;
}

void prism2_model::attribute_memory::write(uint64_t off, unsigned, uint64_t value) {
	if (off == 0x3e0)
		cor_writes.push_back(uint8_t(value));
}

void prism2_model::attribute_memory::set_cis(const std::vector<std::vector<uint8_t>>& tuples) {
	std::fill(bytes_.begin(), bytes_.end(), 0xff);
	size_t p = 0;
	for (const auto& t : tuples) {
		bytes_[p] = t[0];
		bytes_[p + 2] = uint8_t(t.size() - 1);
		for (size_t i = 1; i < t.size(); i++)
			bytes_[p + 2 + 2 * i] = t[i];
		// Each byte takes two addresses, and code and link add 4: a tuple with 3 data bytes at 0
		// has its code at 0, its link at 2 and its data at 4, 6 and 8, so the next one starts at
		// 10.
		p += 2 * (t.size() - 1) + 4;
	}
	bytes_[p] = 0xff;
}

prism2_model::prism2_model(uint32_t busdevfn, build b)
    : nic_chip(busdevfn), register_model(b == NATIVE ? MMIO : PORT, b == NATIVE ? NATIVE_BASE : IO_BASE,
					 b == NATIVE ? NATIVE_SIZE : IO_SIZE),
      kind(b), fn(busdevfn) {
	if (b == NATIVE) {
		fn.set_ids(0x1260, 0x3873, 0x028000);
		fn.set_bar(0, uint32_t(NATIVE_BASE), NATIVE_SIZE);
	} else {
		fn.set_ids(0x1385, 0x4100, 0x028000);
		fn.set_bar(1, LOCAL_BASE | 1, LOCAL_SIZE);
		fn.set_bar(2, uint32_t(ATTR_BASE), ATTR_SIZE);
		fn.set_bar(3, IO_BASE | 1, IO_SIZE);
		// A version tuple after a device tuple, as cards carry them.
		attr.set_cis({{0x01, 0x03, 0x00, 0x00}, {0x15, 0x05, 0x00, 'W', 'L', 0, 'P', '2', 0, 0}});
		attr.attach();
	}
	set_mac(MAC);
	// This record gives out the address that transmit() expects at byte 18 of a frame.
	records[0xfd42] = bytes(BSSID, BSSID + 6);
	fn.attach();
	attach();
}

prism2_model::~prism2_model() {
	detach();
	if (kind == PLX)
		attr.detach();
	fn.detach();
}

void prism2_model::set_mac(const uint8_t* mac) { records[0xfc01] = bytes(mac, mac + 6); }

void prism2_model::raise_info() {
	// One report stands at a time, and none follows once link_statuses is used up. The initialise
	// command rewinds next_status, so the list then plays again from its start.
	if (next_status >= link_statuses.size() || (evstat & EV_INFO))
		return;
	infofid = next_fid++;
	auto& f = fids[infofid];
	f.assign(FRAME_BUFFER, 0);
	put16(f, 0, info_words); // the type word and one status word, unless told otherwise
	put16(f, 2, info_type);
	put16(f, 4, link_statuses[next_status++]);
	evstat |= EV_INFO;
}

void prism2_model::command(uint16_t cmd, uint16_t param0) {
	uint16_t result = 0;
	switch (cmd) {
	case 0x00: // initialise
		init_count++;
		enabled = false;
		info_due = false;
		next_status = 0;
		rx_queue.clear();
		break;
	case 0x01: // enable: the firmware looks for an access point and reports the link
		enabled = true;
		raise_info();
		break;
	case 0x0a: { // allocate a transmit buffer
		DEVICE_EXPECT(param0 >= 1514 + 60, "prism2: transmit buffer of %u bytes", param0);
		allocfid = next_fid++;
		fids[allocfid].assign(FRAME_BUFFER, 0);
		// With a delay of 2, the second EVSTAT read after EV_CMD was acknowledged returns
		// EV_ALLOC; with 0 the event stands at once.
		alloc_pending = alloc_event_after_reads;
		if (!alloc_pending)
			evstat |= EV_ALLOC;
		break;
	}
	case 0x0b: // transmit
		if (!fids.count(param0))
			result = 0x7f;
		else
			transmit(param0);
		break;
	case 0x21: { // read a configuration record into the buffer named by its RID
		auto r = records.find(param0);
		if (r == records.end()) {
			result = 0x7f;
			break;
		}
		auto& f = fids[param0];
		f.assign(FRAME_BUFFER, 0);
		// The length word counts the RID word and the data in 16-bit units, but not itself: 6 data
		// bytes give 6 / 2 + 1 = 4, which command 0x121 turns back into 2 * 4 - 2 = 6.
		put16(f, 0, uint16_t(r->second.size() / 2 + 1));
		put16(f, 2, param0);
		std::copy(r->second.begin(), r->second.end(), f.begin() + 4);
		break;
	}
	case 0x121: { // write the record the buffer holds
		auto f = fids.find(param0);
		// The buffer's second word must repeat the RID. A buffer freshly made by the OFFSET0 write
		// holds zeros there, so storing it unfilled is refused.
		if (f == fids.end() || le16(f->second, 2) != param0) {
			result = 0x7f;
			break;
		}
		size_t len = 2 * size_t(le16(f->second, 0)) - 2;
		records[param0] = bytes(f->second.begin() + 4, f->second.begin() + 4 + len);
		break;
	}
	default:
		result = 0x7f;
	}
	// A refused command completes like any other and shows its failure in the high byte: command
	// 0x121 with result 0x7f leaves status 0x7f21.
	status = uint16_t(result << 8 | (cmd & 0x3f));
	resp0 = param0;
	evstat |= EV_CMD;
}

// The firmware frames the buffer for the air; the wire record is its Ethernet view.
void prism2_model::transmit(uint16_t fid) {
	const auto& f = fids[fid];
	DEVICE_EXPECT(le16(f, 12) == 0x000e && le16(f, 14) == 0x0108, "prism2: transmit control %#x, frame control %#x",
		      le16(f, 12), le16(f, 14));
	size_t len = le16(f, 44);
	DEVICE_EXPECT(len >= 8 && 60 + len <= FRAME_BUFFER, "prism2: transmit data length %zu", len);
	air.emplace_back(f.begin(), f.begin() + 60 + len);
	if (tx_held) {
		held.push_back(fid);
		return;
	}
	DEVICE_EXPECT(memcmp(&f[18], BSSID, 6) == 0 && memcmp(&f[60], SNAP, 6) == 0,
		      "prism2: frame not addressed through the access point");
	// The six SNAP bytes at 60 are left out and the type at 66 follows the two addresses, so a
	// data length of 54 gives a frame of 12 + 48 = 60 bytes.
	bytes eth(f.begin() + 30, f.begin() + 36); // the final destination
	eth.insert(eth.end(), f.begin() + 24, f.begin() + 30);
	eth.insert(eth.end(), f.begin() + 66, f.begin() + 60 + len);
	// A failed send never reaches sent; its status goes into a buffer of its own, and EV_TXEXC is
	// raised in place of EV_TX.
	if (tx_status) {
		txcomplfid = next_fid++;
		auto& c = fids[txcomplfid];
		c.assign(FRAME_BUFFER, 0);
		put16(c, 0, tx_status);
		evstat |= EV_TXEXC;
		return;
	}
	sent.push_back(std::move(eth));
	evstat |= EV_TX;
}

void prism2_model::hold_tx(bool hold) {
	// The flag must change before the loop, because transmit() looks at it: still set, it would
	// push each number back onto held while the loop walks that vector.
	tx_held = hold;
	if (hold)
		return;
	for (uint16_t fid : held)
		transmit(fid);
	held.clear();
}

bool prism2_model::inject_rx(const bytes& frame, long length) {
	if (!enabled || frame.size() < 14)
		return false;
	uint16_t fid = next_fid++;
	auto& f = fids[fid];
	f.assign(FRAME_BUFFER, 0);
	// The 14-byte Ethernet header goes and 8 bytes of SNAP and type come in, so a 60-byte frame
	// has 54 data bytes. An override changes only the word at 44; the length at 58, high byte
	// first, keeps the true size.
	size_t data = frame.size() - 14 + 8;
	put16(f, 44, uint16_t(length >= 0 ? length : long(data)));
	std::copy(frame.begin(), frame.begin() + 12, f.begin() + 46);
	f[58] = uint8_t(data >> 8), f[59] = uint8_t(data);
	std::copy(SNAP, SNAP + 6, f.begin() + 60);
	f[66] = frame[12], f[67] = frame[13];
	std::copy(frame.begin() + 14, frame.end(), f.begin() + 68);
	rx_queue.push_back(fid);
	return true;
}

bool prism2_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (fault == RX_LONGER_THAN_BUFFER)
		return inject_rx(frame, 2312);
	return false;
}

uint64_t prism2_model::read(uint64_t off, unsigned) {
	// reg_of() halves the offset in the native build, so 0x60 there and 0x30 on the card both
	// reach EVSTAT.
	switch (reg_of(off)) {
	case CMD:
		// Busy is measured in polls, not in time: with a count of 3, three reads give BUSY and the
		// fourth gives 0.
		if (cmd_busy_reads) {
			cmd_busy_reads--;
			return BUSY;
		}
		return 0;
	case STATUS:
		return status;
	case RESP0:
		return resp0;
	case INFOFID:
		return infofid;
	case OFFSET0:
		return offset_reg;
	case RXFID:
		return rxfid;
	case ALLOCFID:
		return allocfid;
	case TXCOMPLFID:
		return txcomplfid;
	case EVSTAT:
		// The poll raises the report, not the EVACK write before it, so infofid keeps the old
		// number until the events are read again.
		if (info_due) {
			info_due = false;
			raise_info();
		}
		// Counted from the first read after the allocate command completed.
		if (alloc_pending && !(evstat & EV_CMD) && --alloc_pending == 0)
			evstat |= EV_ALLOC;
		// The next received frame is signalled once the last one was acknowledged.
		if (!(evstat & EV_RX) && !rx_queue.empty()) {
			// There is one rxfid register, so a further frame waits for the acknowledge; its
			// number would otherwise replace one still in use.
			rxfid = rx_queue.front();
			rx_queue.erase(rx_queue.begin());
			evstat |= EV_RX;
		}
		return evstat;
	case DATA0: {
		auto f = fids.find(select);
		if (f == fids.end() || bap + 2u > f->second.size())
			return 0;
		uint16_t v = le16(f->second, bap);
		bap = uint16_t(bap + 2);
		return v;
	}
	}
	return 0;
}

void prism2_model::write(uint64_t off, unsigned, uint64_t value) {
	uint16_t v = uint16_t(value);
	switch (reg_of(off)) {
	case CMD:
		if (!cmd_never_completes)
			command(v, last_param0);
		break;
	case PARAM0:
		last_param0 = v;
		break;
	case SELECT0:
		select = v;
		break;
	case OFFSET0:
		// A configuration record is written through a buffer named by its RID.
		if (select >= 0xfc00 && !fids.count(select))
			fids[select].assign(FRAME_BUFFER, 0);
		bap = v;
		// An unknown buffer, or an offset of 4096 or more, reads back with the error bit: 0x1000
		// becomes 0x5000. bap takes the raw value even so, and the DATA0 cases do their own range
		// check.
		offset_reg = uint16_t(v | (fids.count(select) && v < FRAME_BUFFER ? 0 : OFFSET_ERR));
		break;
	case INTEN:
		break;
	case EVACK:
		evstat &= uint16_t(~v);
		if ((v & EV_INFO) && enabled)
			info_due = true; // the firmware's next report, in a frame of its own
		break;
	case DATA0: {
		auto f = fids.find(select);
		DEVICE_EXPECT(f != fids.end() && bap + 2u <= f->second.size(), "prism2: write past buffer %#x", select);
		if (f != fids.end() && bap + 2u <= f->second.size())
			put16(f->second, bap, v);
		bap = uint16_t(bap + 2);
		break;
	}
	}
}

} // namespace tarn::test
