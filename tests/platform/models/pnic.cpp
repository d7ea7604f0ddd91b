// The pseudo NIC model (see pnic.h).
#include <string.h>
#include <deque>
#include <vector>
#include "tests/platform/models/pnic.h"

namespace tarn::test {

// Plays the device side of a command port: length and data writes gather an input block, a write
// to offset 0 runs the command at once on that block, and the status, length and output bytes it
// leaves are then read back. Every command ends in answer(), which replaces the previous result
// whole, so output not yet read is lost with the next command. The order to keep is the length,
// then exactly that many data bytes, then the command.
pnic_model::pnic_model(uint32_t busdevfn) : nic_chip(busdevfn), register_model(PORT, PORT_BASE, 6), fn(busdevfn) {
	fn.set_ids(0xfefe, 0xefef, 0x020000);
	fn.set_bar(0, PORT_BASE | 1, 0x10);
	set_mac(MAC);
	fn.attach();
	attach();
}

pnic_model::~pnic_model() {
	detach();
	fn.detach();
}

bool pnic_model::receive(const bytes& frame) {
	waiting.push_back(frame);
	return true;
}

void pnic_model::answer(uint16_t st, const uint8_t* data, size_t len) {
	status = st;
	out_len = uint16_t(len);
	output.assign(data, data + len);
}

void pnic_model::command(uint16_t cmd) {
	DEVICE_EXPECT(input.size() == in_len, "pnic: %zu input bytes for a length of %u", input.size(), in_len);
	// The block is moved out and the length zeroed before the command runs, so a command without
	// input may follow directly and needs no length write.
	std::vector<uint8_t> in = std::move(input);
	input.clear();
	in_len = 0;
	if (cmd == fail_command)
		return answer(0xbad0, nullptr, 0);
	switch (cmd) {
	case 1: {
		uint8_t v[2] = {uint8_t(version), uint8_t(version >> 8)};
		return answer(OK, v, 2);
	}
	case 2:
		return answer(OK, mac, 6);
	case 3:
		reset_count++;
		irq_mask = 0;
		return answer(OK, nullptr, 0);
	case 4:
		sent.push_back(in);
		return answer(OK, nullptr, 0);
	case 5: {
		if (waiting.empty())
			return answer(0xbad1, nullptr, 0);
		bytes f = waiting.front();
		waiting.pop_front();
		// The frame has already left the queue here, so a failed receive loses it: with one frame
		// waiting, command 5 answers 0xbad2 and the next one 0xbad1.
		if (fail_next_recv) {
			fail_next_recv = false;
			return answer(0xbad2, nullptr, 0);
		}
		return answer(OK, f.data(), f.size());
	}
	case 6: {
		quota_asks++;
		// In endless mode the answer is 1 however many frames wait, and an empty queue gets a
		// filler frame, so a command 5 that follows has something to return.
		size_t q = endless_quota ? 1 : waiting.size();
		if (endless_quota && waiting.empty())
			waiting.push_back(bytes(60, 0xee));
		uint8_t v[2] = {uint8_t(q), uint8_t(q >> 8)};
		return answer(OK, v, 2);
	}
	case 7:
		DEVICE_EXPECT(in.size() == 1, "pnic: interrupt mask of %zu bytes", in.size());
		irq_mask = in.empty() ? 0 : in[0];
		return answer(OK, nullptr, 0);
	default:
		DEVICE_EXPECT(false, "pnic: command %u", cmd);
		return answer(0xbad3, nullptr, 0);
	}
}

uint64_t pnic_model::read(uint64_t off, unsigned width) {
	switch (off) {
	case 0:
		DEVICE_EXPECT(width == 2, "pnic: status read of %u bytes", width);
		return status;
	case 2:
		DEVICE_EXPECT(width == 2, "pnic: length read of %u bytes", width);
		return out_len;
	case 4: {
		DEVICE_EXPECT(width == 1, "pnic: data read of %u bytes", width);
		DEVICE_EXPECT(!output.empty(), "pnic: data read past the output");
		if (output.empty())
			return 0;
		uint8_t b = output.front();
		output.pop_front();
		return b;
	}
	default:
		DEVICE_EXPECT(false, "pnic: read of %#llx", (unsigned long long)off);
		return 0;
	}
}

void pnic_model::write(uint64_t off, unsigned width, uint64_t value) {
	switch (off) {
	case 0:
		DEVICE_EXPECT(width == 2, "pnic: command of %u bytes", width);
		command(uint16_t(value));
		break;
	case 2:
		DEVICE_EXPECT(width == 2, "pnic: length of %u bytes", width);
		in_len = uint16_t(value);
		input.clear();
		break;
	case 4:
		DEVICE_EXPECT(width == 1, "pnic: data write of %u bytes", width);
		input.push_back(uint8_t(value));
		break;
	default:
		DEVICE_EXPECT(false, "pnic: write to %#llx", (unsigned long long)off);
	}
}

bool pnic_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (fault != RX_ERROR_STATUS)
		return false;
	// The fault strikes the next command 5 that finds a frame, not this frame in particular: one
	// queued ahead of it takes the error instead.
	fail_next_recv = true;
	return receive(frame);
}

} // namespace tarn::test
