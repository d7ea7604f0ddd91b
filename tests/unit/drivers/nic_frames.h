#pragma once
// Frames for NIC driver tests: made up, wrapped in I/O buffers, and collected from a
// device's receive queue.
#include <string.h>
#include <vector>
#include "core/iobuf.h"
#include "net/netdevice.h"

namespace tarn::test {

using bytes = std::vector<uint8_t>;

// `len` bytes of `fill` addressed to 52:54:00:12:34:56.
inline bytes frame(size_t len, uint8_t fill) {
	bytes f(len, fill);
	const uint8_t dest[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	memcpy(f.data(), dest, 6);
	return f;
}

inline io_buffer* iob_of(const bytes& content) {
	io_buffer* iobuf = alloc_iob(content.size());
	memcpy(iob_put(iobuf, content.size()), content.data(), content.size());
	return iobuf;
}

// Everything the driver handed up since the last call, oldest first.
inline std::vector<bytes> received(net_device* netdev) {
	std::vector<bytes> out;
	while (io_buffer* iobuf = netdev_rx_dequeue(netdev)) {
		auto p = static_cast<uint8_t*>(iobuf->data);
		out.emplace_back(p, p + iob_len(iobuf));
		free_iob(iobuf);
	}
	return out;
}

} // namespace tarn::test
