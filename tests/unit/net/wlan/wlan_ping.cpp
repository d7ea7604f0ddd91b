// The station's own ping for the access point tests, apart from their host socket
// headers (whose AF_INET is not the stack's).
#include <cstring>
#include "core/iobuf.h"
#include "net/ipv4.h"
#include "net/tcp.h"
#include "net/tcpip.h"

namespace tarn {

// To the access point (10.0.0.1) through the stack's IPv4, ARP and 802.11 link.
int station_ping(uint16_t seq) {
	const char data[] = "tarn-sta-ping";
	size_t len = 8 + sizeof(data) - 1;
	io_buffer* iobuf = alloc_iob(TCP_MAX_HEADER_LEN + len);
	if (!iobuf)
		return -1;
	iob_reserve(iobuf, TCP_MAX_HEADER_LEN);
	auto* icmp = static_cast<uint8_t*>(iob_put(iobuf, len));
	const uint8_t head[8] = {8, 0, 0, 0, 0x74, 0x62, uint8_t(seq >> 8), uint8_t(seq)};
	std::memcpy(icmp, head, sizeof(head));
	std::memcpy(icmp + 8, data, sizeof(data) - 1);
	uint16_t sum = tcpip_chksum(icmp, len);
	std::memcpy(icmp + 2, &sum, 2);
	sockaddr_in dest{};
	dest.sin_family = AF_INET;
	dest.sin_addr.s_addr = htonl(0x0a000001);
	return tcpip_tx(iobuf, &icmpv4_protocol, nullptr, reinterpret_cast<sockaddr_tcpip*>(&dest), nullptr, nullptr);
}

} // namespace tarn
