/*
 * Simulates a network card's protocol calls against queues a test can fill and inspect. Each call
 * first goes through `failing`, which logs it and may return an injected error, and then checks
 * the card's state before acting. A transmitted frame is copied to `sent`, while its buffer
 * pointer waits in `in_flight` or `completed` until snp_get_status hands it back. Received frames
 * come from the front of `incoming`.
 */
#include <cstring>

#include "tests/platform/fake_snp.h"

namespace tarn {

namespace {

efi_status EFIAPI snp_start(efi_simple_network_protocol* p) {
	fake_snp* f = fake_snp::of(p);
	// EFI_SUCCESS is zero, so the branch is taken just for an injected error, which leaves the
	// state unchanged.
	if (efi_status st = f->failing("start"))
		return st;
	if (f->mode.state != EfiSimpleNetworkStopped)
		return EFI_ALREADY_STARTED;
	f->mode.state = EfiSimpleNetworkStarted;
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_stop(efi_simple_network_protocol* p) {
	fake_snp* f = fake_snp::of(p);
	if (efi_status st = f->failing("stop"))
		return st;
	if (f->mode.state == EfiSimpleNetworkStopped)
		return EFI_NOT_STARTED;
	f->mode.state = EfiSimpleNetworkStopped;
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_initialize(efi_simple_network_protocol* p, uintptr_t extra_rx, uintptr_t extra_tx) {
	fake_snp* f = fake_snp::of(p);
	if (efi_status st = f->failing("initialize"))
		return st;
	if (f->mode.state != EfiSimpleNetworkStarted)
		return EFI_NOT_STARTED;
	if (extra_rx || extra_tx)
		return EFI_INVALID_PARAMETER;
	f->mode.state = EfiSimpleNetworkInitialized;
	// `failing` has already logged this call, so it is included in the count, as are earlier
	// failed ones. With a value of 2, the first Initialize leaves the medium as it was and the
	// second makes it present.
	if (f->media_at_initialize && f->count("initialize") >= f->media_at_initialize)
		f->mode.media_present = 1;
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_shutdown(efi_simple_network_protocol* p) {
	fake_snp* f = fake_snp::of(p);
	if (efi_status st = f->failing("shutdown"))
		return st;
	if (f->mode.state != EfiSimpleNetworkInitialized)
		return EFI_DEVICE_ERROR;
	f->mode.state = EfiSimpleNetworkStarted;
	// Buffers still queued are dropped and will not be reported by a later GetStatus; `incoming`
	// is kept.
	f->in_flight.clear();
	f->completed.clear();
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_receive_filters(efi_simple_network_protocol* p, uint32_t enable, uint32_t disable,
				      efi_boolean reset_mcast, uintptr_t mcast_count, efi_mac_address* mcast) {
	fake_snp* f = fake_snp::of(p);
	if (efi_status st = f->failing("receive_filters"))
		return st;
	if (f->mode.state != EfiSimpleNetworkInitialized)
		return EFI_NOT_STARTED;
	// Recorded before the verdict, so a test sees refused settings and the order in which they
	// were tried.
	f->filters_tried.push_back(enable);
	if (disable || !reset_mcast || mcast_count || mcast)
		return EFI_INVALID_PARAMETER;
	// A test's function replaces the mask check altogether. With mask 0x1f, 0x05 passes, while
	// 0x21 is refused for bit 0x20.
	bool ok = f->accepts_filter ? f->accepts_filter(enable) : (enable & ~f->mode.receive_filter_mask) == 0;
	if (!ok)
		return EFI_INVALID_PARAMETER;
	f->mode.receive_filter_setting = enable;
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_station_address(efi_simple_network_protocol* p, efi_boolean reset, efi_mac_address* addr) {
	fake_snp* f = fake_snp::of(p);
	if (efi_status st = f->failing("station_address"))
		return st;
	if (f->mode.state != EfiSimpleNetworkInitialized)
		return EFI_NOT_STARTED;
	if (!f->mode.mac_address_changeable)
		return EFI_UNSUPPORTED;
	// `addr` is not read on a reset, so it may be null then.
	f->mode.current_address = reset ? f->mode.permanent_address : *addr;
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_get_status(efi_simple_network_protocol* p, uint32_t* irq, void** tx) {
	fake_snp* f = fake_snp::of(p);
	if (efi_status st = f->failing("get_status"))
		return st;
	if (f->mode.state != EfiSimpleNetworkInitialized)
		return EFI_NOT_STARTED;
	if (irq)
		*irq = 0;
	// Without `tx` no completion is taken from the queue; with it, one buffer is reported per
	// call, oldest first.
	if (tx) {
		*tx = nullptr;
		if (f->spurious_completion) {
			// The address of a static byte matches no buffer the caller sent. Real completions
			// stay queued for the next call.
			static uint8_t stray;
			f->spurious_completion = false;
			*tx = &stray;
		} else if (!f->completed.empty()) {
			*tx = f->completed.front();
			f->completed.pop_front();
		}
	}
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_transmit(efi_simple_network_protocol* p, uintptr_t header_size, uintptr_t len, void* buf,
			       efi_mac_address* src, efi_mac_address* dest, uint16_t* proto) {
	fake_snp* f = fake_snp::of(p);
	if (efi_status st = f->failing("transmit"))
		return st;
	if (f->mode.state != EfiSimpleNetworkInitialized)
		return EFI_NOT_STARTED;
	if (header_size || src || dest || proto || !buf)
		return EFI_INVALID_PARAMETER;
	auto* bytes = static_cast<uint8_t*>(buf);
	// The frame is copied, but the caller's own pointer is queued, because GetStatus must return
	// that same address.
	f->sent.emplace_back(bytes, bytes + len);
	(f->hold_tx ? f->in_flight : f->completed).push_back(buf);
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_receive(efi_simple_network_protocol* p, uintptr_t* header_size, uintptr_t* len, void* buf,
			      efi_mac_address* src, efi_mac_address* dest, uint16_t* proto) {
	fake_snp* f = fake_snp::of(p);
	if (efi_status st = f->failing("receive"))
		return st;
	if (f->mode.state != EfiSimpleNetworkInitialized)
		return EFI_NOT_STARTED;
	if (header_size || src || dest || proto || !len || !buf)
		return EFI_INVALID_PARAMETER;
	if (f->incoming.empty())
		return EFI_NOT_READY;
	std::vector<uint8_t>& frame = f->incoming.front();
	// The frame stays queued, so the caller can retry with the length reported here.
	if (frame.size() > *len) {
		*len = frame.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	// Just the frame's bytes are written even with `overlong_receive`; only the reported length is
	// false, such as 1515 for a room of 1514.
	std::memcpy(buf, frame.data(), frame.size());
	*len = f->overlong_receive ? *len + 1 : frame.size();
	f->incoming.pop_front();
	return EFI_SUCCESS;
}

} // namespace

fake_snp::fake_snp(const uint8_t (&mac)[6]) {
	snp.revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
	snp.start = snp_start;
	snp.stop = snp_stop;
	snp.initialize = snp_initialize;
	snp.shutdown = snp_shutdown;
	snp.receive_filters = snp_receive_filters;
	snp.station_address = snp_station_address;
	snp.get_status = snp_get_status;
	snp.transmit = snp_transmit;
	snp.receive = snp_receive;
	// Points into this object, so a copied fake would still refer to the original's mode.
	snp.mode = &mode;
	mode.state = EfiSimpleNetworkStopped;
	mode.hw_address_size = 6;
	mode.media_header_size = 14;
	mode.max_packet_size = 1500;
	mode.receive_filter_mask = 0x1f;
	mode.if_type = 1;
	mode.mac_address_changeable = 1;
	std::memcpy(mode.permanent_address.addr, mac, 6);
	std::memcpy(mode.current_address.addr, mac, 6);
	std::memset(mode.broadcast_address.addr, 0xff, 6);
}

efi_status fake_snp::failing(const char* call) {
	calls.push_back(call);
	auto it = fail_next.find(call);
	if (it == fail_next.end())
		return EFI_SUCCESS;
	// The status is saved before the erase invalidates the iterator. Erasing makes the failure
	// happen once.
	efi_status st = it->second;
	fail_next.erase(it);
	return st;
}

unsigned fake_snp::count(const std::string& call) const {
	unsigned n = 0;
	for (auto& c : calls)
		n += c == call;
	return n;
}

// Moves the oldest first, so completions keep the order of sending. `hold_tx` is not changed, so
// later frames wait again if it is set.
void fake_snp::release_tx() {
	while (!in_flight.empty()) {
		completed.push_back(in_flight.front());
		in_flight.pop_front();
	}
}

} // namespace tarn
