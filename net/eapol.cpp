// EAPOL receiver: hands each 802.1X frame to the handler of its packet type.
#include "net/eapol.h"
#include "net/ethernet.h"
#include "support/endian.h"

namespace tarn {

TARN_TABLE_DEFINE(eapol_handlers);

int eapol_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned) {
	if (iob_len(iobuf) < sizeof(eapol_header)) {
		free_iob(iobuf);
		return EAPOL_EINVAL_SHORT;
	}
	auto* hdr = static_cast<const eapol_header*>(iobuf->data);
	uint8_t type = hdr->type;
	size_t body_len = ntohs(hdr->len);
	if (body_len > iob_len(iobuf) - sizeof(*hdr)) {
		free_iob(iobuf);
		return EAPOL_EINVAL_LENGTH;
	}
	for (auto& handler : TARN_TABLE(eapol_handlers)) {
		if (handler.type != type)
			continue;
		iob_pull(iobuf, sizeof(*hdr));
		// Drop the padding of short frames, so handlers see exactly the body.
		iob_unput(iobuf, iob_len(iobuf) - body_len);
		return handler.rx(iobuf, netdev, ll_dest, ll_source);
	}
	free_iob(iobuf);
	return eapol_enotsup(type);
}

static const char* eapol_ntoa(const void*) { return "<EAPOL>"; }

NET_PROTOCOL(NET_PROTOCOL_ORDER_EAPOL)
eapol_protocol = {
	.name = "EAPOL",
	.rx = eapol_rx,
	.ntoa = eapol_ntoa,
	.net_proto = htons(ETH_P_EAPOL),
	.net_addr_len = 0,
};

} // namespace tarn
