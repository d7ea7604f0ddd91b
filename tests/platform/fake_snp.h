#pragma once
// A fake firmware NIC behind the Simple Network protocol, on a fake wire: frames it
// transmits land in `sent`, frames queued in `incoming` are what it receives. It keeps
// the protocol's state machine (Stopped, Started, Initialized) and records every call,
// and a test can make calls fail, hold the medium away, narrow the receive filters the
// NIC accepts, or report completions that never happened.
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi/protocols/simple_network.h"

namespace tarn {

struct fake_snp {
	efi_simple_network_protocol snp{}; // first: the protocol pointer is the fake
	efi_simple_network_mode mode{};

	std::deque<std::vector<uint8_t>> incoming;
	std::vector<std::vector<uint8_t>> sent;
	// Transmitted buffers not yet reported by GetStatus; with hold_tx they wait for
	// release_tx().
	std::deque<void*> in_flight;
	std::deque<void*> completed;
	bool hold_tx = false;
	void release_tx();
	bool spurious_completion = false; // the next GetStatus reports a buffer never sent

	// Calls by name ("start", "initialize", ...), in order.
	std::vector<std::string> calls;
	unsigned count(const std::string& call) const;
	// The next call of that name fails with the status.
	std::map<std::string, efi_status> fail_next;
	// Receive filter settings the NIC accepts (none given: every subset of its mask).
	std::function<bool(uint32_t)> accepts_filter;
	std::vector<uint32_t> filters_tried;
	// The medium appears at the Nth Initialize (0: it stays as mode.media_present says).
	unsigned media_at_initialize = 0;
	// A Receive that reports more than it was given room for.
	bool overlong_receive = false;

	fake_snp(const uint8_t (&mac)[6]);
	static fake_snp* of(efi_simple_network_protocol* p) { return reinterpret_cast<fake_snp*>(p); }
	efi_status failing(const char* call);
};

} // namespace tarn
