// ConnectX Ethernet ports: the port type chosen at probe, a net device whose frames run
// over one Ethernet queue pair of the port's (never registered) IB device, VLAN receive,
// and the port's option store in a VPD field.
#include "core/timer.h"
#include "drivers/infiniband/connectx/hca.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "support/endian.h"

namespace tarn {

// Chooses the protocol of a port and, for Ethernet, runs a net device on top of the InfiniBand
// queue layer. Opening starts the shared adapter, builds one completion queue for both directions
// and one queue pair, then points the port at that pair and brings it up. Frames leave by being
// posted to the pair; polling the IB device leads to the two completion handlers, which find the
// net device through the pair's owner_priv. The port type table at the end is how the probe code
// reaches registration and removal.
constexpr uint32_t MT25408_PORT_CAN_IB = 1u << 24;
constexpr uint32_t MT25408_PORT_CAN_ETH = 1u << 25;
constexpr size_t MT25408_PORT_MAC = 0x12;
constexpr uint32_t MT25408_SENSE_IB = 1, MT25408_SENSE_ETH = 2, MT25408_SENSE_NONE = 0;
constexpr unsigned long MT25408_SENSE_TICKS = 511;
// Two sends and four receives can leave at most 6 completions waiting, which fits in 8 entries.
constexpr unsigned MT25408_ETH_CQES = 8;
constexpr unsigned MT25408_ETH_SEND_WQES = 2;
constexpr unsigned MT25408_ETH_RECV_WQES = 4;
constexpr uint32_t MT25408_SET_PORT_GENERAL = 1;
constexpr uint32_t MT25408_SET_PORT_RQP = 0x100;
constexpr uint32_t MT25408_ETH_MTU = 1554;
constexpr uint32_t MT25408_QPN_VALID = 0x80000000u;

// 1 for Ethernet, 0 for InfiniBand, or an error.
int mt25408_sense_port_type(mt25408* hca, unsigned port) {
	uint8_t info[64];
	int rc = mt25408_cmd(hca, &MT25408_QUERY_PORT, 0, nullptr, port, info);
	if (rc != 0)
		return rc;
	uint32_t w0 = get_be32(info);
	bool ib = w0 & MT25408_PORT_CAN_IB, eth = w0 & MT25408_PORT_CAN_ETH;
	if (eth && !ib)
		return 1;
	// InfiniBand is the fallback both for a port that reports neither ability and for a dual one
	// that the adapter cannot sense.
	if (!(eth && ib) || !hca->cap.can_sense)
		return 0;
	unsigned long first = currticks();
	for (;;) {
		uint8_t out[8];
		rc = mt25408_cmd(hca, &MT25408_SENSE_PORT, 0, nullptr, port, out);
		if (rc != 0)
			return rc;
		switch (get_be32(out + 4) & 3) {
		case MT25408_SENSE_IB:
			return 0;
		case MT25408_SENSE_ETH:
			return 1;
		case MT25408_SENSE_NONE:
			// An undecided port is asked again until more than 511 ticks have passed and then
			// counts as InfiniBand, so a port without a link cannot hang the probe.
			if (currticks() - first > MT25408_SENSE_TICKS)
				return 0;
			break;
		// The two-bit field leaves only the value 3 here.
		default:
			return EINVAL_MT25408;
		}
	}
}

static mt25408_port* port_of(net_device* netdev) { return netdev_priv<mt25408_port>(netdev); }

static void mt25408_eth_complete_send(ib_device*, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
	netdev_tx_complete_err(static_cast<net_device*>(qp->owner_priv), iobuf, rc);
}

static void mt25408_eth_complete_recv(ib_device*, ib_queue_pair* qp, ib_address_vector*, ib_address_vector* source,
				      io_buffer* iobuf, int rc) {
	// Set by mt25408_eth_open right after the pair is created, before a buffer is posted.
	auto* netdev = static_cast<net_device*>(qp->owner_priv);
	// Flushed buffers come without a source.
	unsigned tag = source && source->vlan_present ? source->vlan : 0;
	if (rc == 0)
		netdev_rx_tagged(netdev, tag, iobuf);
	else
		netdev_rx_err_tagged(netdev, tag, iobuf, rc);
}

static const ib_completion_queue_operations mt25408_eth_cq_op = {
	.complete_send = mt25408_eth_complete_send,
	.complete_recv = mt25408_eth_complete_recv,
};

static const ib_queue_pair_operations mt25408_eth_qp_op = {.alloc_iob = alloc_iob};

static mt25408* hca_of(mt25408_port* port) { return ib_get_drvdata<mt25408>(port->ibdev); }

static int mt25408_eth_open(net_device* netdev) {
	mt25408_port* port = port_of(netdev);
	mt25408* hca = hca_of(port);
	ib_device* ibdev = port->ibdev;
	int rc = mt25408_open(hca);
	if (rc != 0)
		return rc;
	rc = ib_create_cq(ibdev, MT25408_ETH_CQES, &mt25408_eth_cq_op, &port->eth_cq);
	if (rc != 0)
		goto err_cq;
	rc = ib_create_qp(ibdev, IB_QPT_ETH, MT25408_ETH_SEND_WQES, port->eth_cq, MT25408_ETH_RECV_WQES, port->eth_cq,
			  &mt25408_eth_qp_op, netdev->name, &port->eth_qp);
	if (rc != 0)
		goto err_qp;
	// Must come before the refill below, because the completion handlers follow this pointer even
	// for flushed buffers.
	port->eth_qp->owner_priv = netdev;
	rc = ib_modify_qp(ibdev, port->eth_qp);
	if (rc != 0)
		goto err_port;
	// Buffers are posted before INIT_PORT, so the first frames to arrive have somewhere to go.
	ib_refill_recv(ibdev, port->eth_qp);
	{
		uint8_t set[1024] = {};
		put_be32(set + 0x00, 0x00000007);
		put_be32(set + 0x04, MT25408_ETH_MTU);
		put_be32(set + 0x08, 0x00080000);
		put_be32(set + 0x0c, 0x00080000);
		rc = mt25408_cmd(hca, &MT25408_SET_PORT, MT25408_SET_PORT_GENERAL, set, ibdev->port, nullptr);
	}
	if (rc != 0)
		goto err_port;
	{
		// Gives the port the number of the pair just made. The selector is ORed into the port
		// number, so port 1 is sent as 0x101.
		uint32_t qpn = static_cast<uint32_t>(port->eth_qp->qpn);
		uint8_t set[1024] = {};
		put_be32(set + 0x00, qpn);
		put_be32(set + 0x08, 0x00000080);
		put_be32(set + 0x0c, 0x007e007f);
		put_be32(set + 0x14, qpn | MT25408_QPN_VALID);
		put_be32(set + 0x18, qpn | MT25408_QPN_VALID);
		rc = mt25408_cmd(hca, &MT25408_SET_PORT, MT25408_SET_PORT_GENERAL, set,
				 ibdev->port | MT25408_SET_PORT_RQP, nullptr);
	}
	if (rc == 0)
		rc = mt25408_cmd(hca, &MT25408_INIT_PORT, 0, nullptr, ibdev->port, nullptr);
	if (rc != 0)
		goto err_port;
	return 0;

// The pair refers to the completion queue and so is destroyed before it. The pointers are cleared
// so that none is left to a destroyed queue.
err_port:
	ib_destroy_qp(ibdev, port->eth_qp);
	port->eth_qp = nullptr;
err_qp:
	ib_destroy_cq(ibdev, port->eth_cq);
	port->eth_cq = nullptr;
err_cq:
	mt25408_close(hca);
	return rc;
}

static void mt25408_eth_close(net_device* netdev) {
	mt25408_port* port = port_of(netdev);
	mt25408* hca = hca_of(port);
	ib_device* ibdev = port->ibdev;
	// The port is closed first, so that traffic ends before its queues go. mt25408_close comes
	// last because it may stop the whole adapter, while destroying queues still needs it running.
	mt25408_cmd(hca, &MT25408_CLOSE_PORT, 0, nullptr, ibdev->port, nullptr);
	ib_destroy_qp(ibdev, port->eth_qp);
	ib_destroy_cq(ibdev, port->eth_cq);
	port->eth_qp = nullptr;
	port->eth_cq = nullptr;
	mt25408_close(hca);
}

static int mt25408_eth_transmit(net_device* netdev, io_buffer* iobuf) {
	mt25408_port* port = port_of(netdev);
	// No address vector is passed, since an Ethernet frame carries its addresses in its own
	// header.
	return ib_post_send(port->ibdev, port->eth_qp, nullptr, iobuf);
}

static void mt25408_eth_poll(net_device* netdev) { ib_poll_eq(port_of(netdev)->ibdev); }

const net_device_operations mt25408_eth_operations = {
	.open = mt25408_eth_open,
	.close = mt25408_eth_close,
	.transmit = mt25408_eth_transmit,
	.poll = mt25408_eth_poll,
	.irq = nullptr,
};

static int mt25408_eth_register(mt25408* hca, unsigned port_num) {
	mt25408_port* port = &hca->port[port_num - 1];
	net_device* netdev = port->netdev;
	uint8_t info[64];
	int rc = mt25408_cmd(hca, &MT25408_QUERY_PORT, 0, nullptr, port_num, info);
	if (rc != 0)
		return rc;
	// Copies the 6 bytes at 0x12 to 0x17 before registration, so the device is registered with its
	// address in place.
	memcpy(netdev->hw_addr, info + MT25408_PORT_MAC, ETH_ALEN);
	rc = register_netdev(netdev);
	if (rc != 0)
		return rc;
	// Without VPD there is no store to offer.
	if (hca->have_vpd) {
		rc = register_nvo(&port->nvo, netdev_settings(netdev));
		// Undone here because the probe's rollback covers only the ports whose register call
		// succeeded.
		if (rc != 0) {
			unregister_netdev(netdev);
			return rc;
		}
	}
	return 0;
}

static void mt25408_eth_state_change(mt25408* hca, unsigned port, int link_up) {
	// Ports are numbered from 1 and the array from 0.
	net_device* netdev = hca->port[port - 1].netdev;
	if (link_up)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

static void mt25408_eth_unregister(mt25408* hca, unsigned port_num) {
	mt25408_port* port = &hca->port[port_num - 1];
	// Repeats the test made at registration, so have_vpd must not change in between. The option
	// store goes before the net device whose settings it hangs from.
	if (hca->have_vpd)
		unregister_nvo(&port->nvo);
	unregister_netdev(port->netdev);
}

const mt25408_port_type mt25408_eth_port_type = {
	.register_port = mt25408_eth_register,
	.state_change = mt25408_eth_state_change,
	.unregister_port = mt25408_eth_unregister,
};

} // namespace tarn
