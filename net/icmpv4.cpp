// ICMPv4: echo requests are answered in place; nothing else is acted on.
#include "libc/string.h"
#include "net/ipv4.h"

namespace tarn {

namespace {

struct icmp_header {
	uint8_t type;
	uint8_t code;
	uint16_t chksum;
} __attribute__((packed));

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
// Header plus identifier and sequence number.
constexpr size_t ICMP_ECHO_LEN = 8;

} // namespace

int icmpv4_rx(io_buffer* iobuf, net_device*, sockaddr_tcpip* st_src, sockaddr_tcpip*, uint16_t) {
	int rc = 0;
	size_t len = iob_len(iobuf);
	auto* icmp = static_cast<icmp_header*>(iobuf->data);
	if (len < sizeof(*icmp)) {
		rc = ICMPV4_EINVAL_SHORT;
		goto drop;
	}
	if (tcpip_chksum(icmp, len) != 0) {
		rc = ICMPV4_EINVAL_CHKSUM;
		goto drop;
	}
	if (icmp->type == ICMP_ECHO_REQUEST || icmp->type == ICMP_ECHO_REPLY) {
		if (len < ICMP_ECHO_LEN) {
			rc = ICMPV4_EINVAL_ECHO;
			goto drop;
		}
		if (icmp->type == ICMP_ECHO_REQUEST) {
			// Identifier, sequence number and data go back as they came.
			icmp->type = ICMP_ECHO_REPLY;
			icmp->chksum = 0;
			icmp->chksum = tcpip_chksum(icmp, len);
			return tcpip_tx(iobuf, &icmpv4_protocol, nullptr, st_src, nullptr, nullptr);
		}
	}
drop:
	free_iob(iobuf);
	return rc;
}

TCPIP_PROTOCOL(TCPIP_PROTOCOL_ORDER_ICMPV4)
icmpv4_protocol = {
	.name = "ICMPv4",
	.rx = icmpv4_rx,
	.zero_csum = 0,
	.tcpip_proto = 1,
};

} // namespace tarn
