#pragma once
// Frames for NIC driver tests: built, wrapped in I/O buffers, and collected from what a
// device passed up to the stack.
#include <string.h>
#include <vector>
#include "core/iobuf.h"
#include "net/netdevice.h"

namespace tarn::test {

using bytes = std::vector<uint8_t>;

// `len` bytes of `fill` behind the destination address `dest`.
inline bytes nic_frame(size_t len, uint8_t fill, const uint8_t* dest) {
	bytes f(len, fill);
	memcpy(f.data(), dest, 6);
	return f;
}

inline io_buffer* iob_of(const bytes& content) {
	io_buffer* iobuf = alloc_iob(content.size());
	memcpy(iob_put(iobuf, content.size()), content.data(), content.size());
	return iobuf;
}

// Every frame the device received since the last call, oldest first.
inline std::vector<bytes> nic_received(net_device* netdev) {
	std::vector<bytes> out;
	while (io_buffer* iobuf = netdev_rx_dequeue(netdev)) {
		auto p = static_cast<uint8_t*>(iobuf->data);
		out.emplace_back(p, p + iob_len(iobuf));
		free_iob(iobuf);
	}
	return out;
}

} // namespace tarn::test
