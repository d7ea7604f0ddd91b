// UD packet headers: push for sends, pull (with the LRH length checked against what
// arrived) for receives.
#include "net/infiniband/packet.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

int ib_push_headers(ib_device* ibdev, io_buffer* iobuf, ib_queue_pair* qp, size_t payload_len,
		    const ib_address_vector* dest) {
	// Bytes that round the payload up to a multiple of 4: 5 gives 3, 256 gives 0. Pad and ICRC are
	// only counted here, not written to the buffer.
	size_t pad = (0 - payload_len) & 3;
	bool grh = dest->gid_present != 0;

	// iob_push prepends, so the headers are built innermost first: DETH, BTH, GRH if wanted, then
	// LRH.
	auto* deth = static_cast<uint8_t*>(iob_push(iobuf, IB_DETH_LEN));
	put_be32(deth, static_cast<uint32_t>(dest->qkey));
	put_be32(deth + 4, static_cast<uint32_t>(qp->ext_qpn & 0xffffff));

	auto* bth = static_cast<uint8_t*>(iob_push(iobuf, IB_BTH_LEN));
	bth[0] = IB_OPCODE_UD_SEND;
	bth[1] = static_cast<uint8_t>(pad << 4);
	put_be16(bth + 2, ibdev->pkey);
	put_be32(bth + 4, static_cast<uint32_t>(dest->qpn & 0xffffff));
	put_be32(bth + 8, qp->send.psn & 0xffffff);
	qp->send.psn++;

	if (grh) {
		auto* g = static_cast<uint8_t*>(iob_push(iobuf, IB_GRH_LEN));
		put_be32(g, 0x60000000);
		// Counts what follows the GRH: for a 256-byte MAD, 12 + 8 + 256 + 0 + 4 = 280.
		put_be16(g + 4, static_cast<uint16_t>(IB_BTH_LEN + IB_DETH_LEN + payload_len + pad + IB_ICRC_LEN));
		g[6] = IB_GRH_NXTHDR_BTH;
		g[7] = 0;
		memcpy(g + 8, &ibdev->gid, 16);
		memcpy(g + 24, &dest->gid, 16);
	}

	auto* lrh = static_cast<uint8_t*>(iob_push(iobuf, IB_LRH_LEN));
	// The LRH length runs from the LRH itself through the ICRC, in 4-byte words: a MAD without GRH
	// makes 8 + 12 + 8 + 256 + 4 = 288 bytes, or 72 words.
	size_t total = IB_LRH_LEN + (grh ? IB_GRH_LEN : 0) + IB_BTH_LEN + IB_DETH_LEN + payload_len + pad + IB_ICRC_LEN;
	// Packets from QP 0, the subnet management ones, travel on virtual lane 15, the rest on lane
	// 0.
	lrh[0] = qp->ext_qpn == 0 ? 0xf0 : 0x00;
	lrh[1] = static_cast<uint8_t>(((dest->sl & 0xf) << 4) | (grh ? IB_LNH_GRH : IB_LNH_BTH));
	put_be16(lrh + 2, static_cast<uint16_t>(dest->lid));
	put_be16(lrh + 4, static_cast<uint16_t>((total / 4) & 0x7ff));
	put_be16(lrh + 6, ibdev->lid);
	return 0;
}

// Headers are stripped as they are parsed, so a failed call can leave the buffer partly pulled and
// the addresses partly filled.
int ib_pull_headers(ib_device* ibdev, io_buffer* iobuf, ib_queue_pair** qp, size_t* payload_len,
		    ib_address_vector* dest, ib_address_vector* source) {
	if (qp)
		*qp = nullptr;
	if (payload_len)
		*payload_len = 0;
	*dest = ib_address_vector{};
	*source = ib_address_vector{};
	// Taken before the first pull, since packet_bytes is measured from the LRH.
	size_t received = iob_len(iobuf);

	if (iob_len(iobuf) < IB_LRH_LEN)
		return EINVAL_IBPACKET;
	auto* lrh = static_cast<const uint8_t*>(iobuf->data);
	uint8_t lnh = lrh[1] & 3;
	dest->lid = get_be16(lrh + 2);
	source->lid = get_be16(lrh + 6);
	dest->sl = source->sl = lrh[1] >> 4;
	size_t packet_bytes = size_t(get_be16(lrh + 4) & 0x7ff) * 4;
	if (lnh != IB_LNH_BTH && lnh != IB_LNH_GRH)
		return ENOTSUP_IBPACKET;
	iob_pull(iobuf, IB_LRH_LEN);
	size_t headers = IB_LRH_LEN;

	if (lnh == IB_LNH_GRH) {
		if (iob_len(iobuf) < IB_GRH_LEN)
			return EINVAL_IBPACKET;
		auto* g = static_cast<const uint8_t*>(iobuf->data);
		dest->gid_present = source->gid_present = 1;
		memcpy(&source->gid, g + 8, 16);
		memcpy(&dest->gid, g + 24, 16);
		iob_pull(iobuf, IB_GRH_LEN);
		headers += IB_GRH_LEN;
	}

	if (iob_len(iobuf) < IB_BTH_LEN)
		return EINVAL_IBPACKET;
	auto* bth = static_cast<const uint8_t*>(iobuf->data);
	if (bth[0] != IB_OPCODE_UD_SEND)
		return ENOTSUP_IBPACKET;
	size_t pad = (bth[1] >> 4) & 3;
	dest->qpn = get_be32(bth + 4) & 0xffffff;
	iob_pull(iobuf, IB_BTH_LEN);
	headers += IB_BTH_LEN;

	if (iob_len(iobuf) < IB_DETH_LEN)
		return EINVAL_IBPACKET;
	auto* deth = static_cast<const uint8_t*>(iobuf->data);
	source->qkey = get_be32(deth);
	source->qpn = get_be32(deth + 4) & 0xffffff;
	iob_pull(iobuf, IB_DETH_LEN);
	headers += IB_DETH_LEN;

	// The LRH length must cover the headers, pad and ICRC, and not claim more than arrived.
	if (headers + pad + IB_ICRC_LEN > packet_bytes || packet_bytes > received)
		return EINVAL_IBPACKET;
	// Cannot wrap, given the check above: 288 - 28 - 0 - 4 = 256. Pad and ICRC stay at the
	// buffer's tail, so the caller needs this to find the end of the data.
	if (payload_len)
		*payload_len = packet_bytes - headers - pad - IB_ICRC_LEN;

	if (qp) {
		// Members of a group share one multicast QPN, so the GID picks the queue pair; without a
		// GRH the QPN has to do.
		bool mcast = dest->lid >= IB_LID_MULTICAST_START && dest->lid <= IB_LID_MULTICAST_END;
		*qp = (mcast && dest->gid_present) ? ib_find_qp_mgid(ibdev, &dest->gid)
						   : ib_find_qp_qpn(ibdev, dest->qpn);
		if (!*qp)
			return ENODEV_IBPACKET;
	}
	return 0;
}

} // namespace tarn
