// The "SNP" firmware driver: a NIC driven through the firmware's Simple Network
// protocol, when neither a native driver nor its UNDI took it. One frame is in flight
// at a time; completions and received frames are found by polling.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "efi/protocols/simple_network.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

// Binds a Simple Network handle to an Ethernet net_device. snpnet_start opens the protocol, leaves
// the NIC started but not initialised, and registers the net device; snpnet_stop takes that down
// again. Between them, snpnet_open initialises the NIC and snpnet_close shuts it down. Each poll
// collects a finished transmit, then reads frames, then compares the link state. The snpnet_nic
// behind netdev->priv carries the transmit and receive buffers from one call to the next.
constexpr unsigned SNPNET_OBJECT = error_object(platform_object::efi_snpnet);
constexpr int SNPNET_ENOMEM = make_error(ENOMEM, SNPNET_OBJECT);
constexpr int SNPNET_ENOTSUP_ADDR = make_error(ENOTSUP, SNPNET_OBJECT, 1);
constexpr int SNPNET_ECANCELED = make_error(ECANCELED, SNPNET_OBJECT);
constexpr int SNPNET_EPIPE = make_error(EPIPE, SNPNET_OBJECT);
constexpr int SNPNET_EMSGSIZE_RX = make_error(EMSGSIZE, SNPNET_OBJECT, 1);

// Call sites of firmware failures, for the disambiguator.
enum snpnet_site : unsigned {
	// Values follow position, from 1 up to 8 for SNPNET_RECEIVE, so a site inserted in the middle
	// changes the error numbers of those after it.
	SNPNET_OPEN_PROTOCOL = 1,
	SNPNET_START,
	SNPNET_SHUTDOWN_AT_START,
	SNPNET_INITIALIZE,
	SNPNET_SHUTDOWN_AT_OPEN,
	SNPNET_TRANSMIT,
	SNPNET_GET_STATUS,
	SNPNET_RECEIVE,
};

constexpr unsigned SNPNET_INITIALIZE_TRIES = 10;
constexpr unsigned SNPNET_RX_BATCH = 4;

struct snpnet_nic {
	efi_device* efidev;
	efi_simple_network_protocol* snp;
	struct device dev;
	size_t mtu; // receive buffer size
	// The frame the firmware holds, or null when the transmitter is free.
	io_buffer* txbuf;
	// Kept across polls that receive nothing, so an idle NIC does not allocate each time.
	io_buffer* rxbuf;
};

static int snpnet_error(efi_status st, snpnet_site site) { return make_platform_error(st, SNPNET_OBJECT, site); }

static snpnet_nic* snpnet_of(net_device* netdev) { return static_cast<snpnet_nic*>(netdev->priv); }

// Reports only changes: the firmware's media flag is compared with the net device's link state,
// and nothing happens when they agree or when the NIC cannot sense media.
static void snpnet_check_link(net_device* netdev) {
	efi_simple_network_mode* mode = snpnet_of(netdev)->snp->mode;
	if (!mode->media_present_supported)
		return;
	if (mode->media_present && !netdev_link_ok(netdev))
		netdev_link_up(netdev);
	else if (!mode->media_present && netdev_link_ok(netdev))
		netdev_link_down(netdev);
}

static int snpnet_open(net_device* netdev) {
	efi_simple_network_protocol* snp = snpnet_of(netdev)->snp;
	efi_mac_address mac{};
	memcpy(mac.addr, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);

	// Some firmware cannot change the address; it is asked, never required.
	snp->station_address(snp, 0, &mac);
	// With no link, the tenth initialisation is accepted as it stands, after nine shutdowns and 90
	// ms of delay; open then succeeds with the link still down.
	for (unsigned tries = 1;; tries++) {
		efi_status st = snp->initialize(snp, 0, 0);
		if (efi_is_error(st))
			return snpnet_error(st, SNPNET_INITIALIZE);
		// Some NICs find their link only after a few initialisations.
		efi_simple_network_mode* mode = snp->mode;
		if (!mode->media_present_supported || mode->media_present || tries >= SNPNET_INITIALIZE_TRIES)
			break;
		mdelay(10);
		st = snp->shutdown(snp);
		if (efi_is_error(st))
			return snpnet_error(st, SNPNET_SHUTDOWN_AT_OPEN);
	}
	// Asked again because the first request reached a NIC that was not yet initialised.
	snp->station_address(snp, 0, &mac);

	// Everything the NIC offers, then ever narrower sets; a NIC that accepts none
	// still works for unicast on most firmware.
	const uint32_t masks[] = {
		snp->mode->receive_filter_mask,
		EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
			EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST,
		EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
			EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST,
		EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST,
		EFI_SIMPLE_NETWORK_RECEIVE_UNICAST,
	};
	// The first set accepted ends the search; if all are refused, open still returns 0.
	for (uint32_t mask : masks) {
		if (!efi_is_error(snp->receive_filters(snp, mask, 0, 1, 0, nullptr)))
			break;
	}
	return 0;
}

static void snpnet_close(net_device* netdev) {
	snpnet_nic* nic = snpnet_of(netdev);
	// Shut down before the buffers are released, since the firmware may still be using them.
	nic->snp->shutdown(nic->snp);
	if (io_buffer* pending = nic->txbuf) {
		nic->txbuf = nullptr;
		netdev_tx_complete_err(netdev, pending, SNPNET_ECANCELED);
	}
	free_iob(nic->rxbuf);
	nic->rxbuf = nullptr;
}

static int snpnet_transmit(net_device* netdev, io_buffer* iobuf) {
	snpnet_nic* nic = snpnet_of(netdev);
	// One slot means a second frame must wait: it is deferred, and 0 tells the caller it was
	// taken.
	if (nic->txbuf) {
		netdev_tx_defer(netdev, iobuf);
		return 0;
	}
	// A header size of 0 says the frame already carries its link-layer header, so the address and
	// protocol arguments stay null.
	efi_status st = nic->snp->transmit(nic->snp, 0, iob_len(iobuf), iobuf->data, nullptr, nullptr, nullptr);
	if (efi_is_error(st))
		return snpnet_error(st, SNPNET_TRANSMIT);
	// Recorded only on success; after a failure the slot stays free and the error goes to the
	// caller.
	nic->txbuf = iobuf;
	return 0;
}

static void snpnet_poll_tx(net_device* netdev) {
	snpnet_nic* nic = snpnet_of(netdev);
	void* done = nullptr;
	// The firmware sets done to a transmitted buffer's address, or leaves it null when none has
	// finished.
	efi_status st = nic->snp->get_status(nic->snp, nullptr, &done);
	if (efi_is_error(st)) {
		netdev_rx_err(netdev, nullptr, snpnet_error(st, SNPNET_GET_STATUS));
		return;
	}
	if (!done)
		return;
	// Firmware is not consistent in the address it gives back: whatever comes back
	// completes the one frame in flight.
	if (io_buffer* pending = nic->txbuf) {
		nic->txbuf = nullptr;
		netdev_tx_complete(netdev, pending);
	} else {
		netdev_tx_err(netdev, nullptr, SNPNET_EPIPE);
	}
}

static void snpnet_poll_rx(net_device* netdev) {
	snpnet_nic* nic = snpnet_of(netdev);
	// The batch limit keeps a busy NIC from holding the poll loop.
	for (unsigned i = 0; i < SNPNET_RX_BATCH; i++) {
		if (!nic->rxbuf) {
			nic->rxbuf = alloc_iob(nic->mtu);
			if (!nic->rxbuf)
				return;
		}
		uintptr_t room = iob_tailroom(nic->rxbuf);
		// Passed in as the room and returned as the frame length: with 1514 bytes of room, a
		// 60-byte frame brings back 60, which iob_put then appends.
		uintptr_t len = room;
		efi_status st = nic->snp->receive(nic->snp, nullptr, &len, nic->rxbuf->data, nullptr, nullptr, nullptr);
		if (st == EFI_NOT_READY)
			return;
		if (efi_is_error(st)) {
			netdev_rx_err(netdev, nullptr, snpnet_error(st, SNPNET_RECEIVE));
			return;
		}
		// A length past the buffer's room cannot be true of what was written.
		if (len > room) {
			// The buffer has not been extended yet, so it stays in rxbuf and is reused by the next
			// receive.
			netdev_rx_err(netdev, nullptr, SNPNET_EMSGSIZE_RX);
			return;
		}
		iob_put(nic->rxbuf, len);
		netdev_rx(netdev, nic->rxbuf);
		// The buffer now belongs to the network stack; null makes the next round allocate another.
		nic->rxbuf = nullptr;
	}
}

static void snpnet_poll(net_device* netdev) {
	snpnet_poll_tx(netdev);
	snpnet_poll_rx(netdev);
	snpnet_check_link(netdev);
}

static const net_device_operations snpnet_operations = {
	.open = snpnet_open, .close = snpnet_close, .transmit = snpnet_transmit, .poll = snpnet_poll, .irq = nullptr};

static int snpnet_start(efi_device* efidev) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle device = efidev->device;
	void* intf;
	// BY_DRIVER with EXCLUSIVE makes the firmware disconnect another driver that holds the
	// protocol, so nothing else polls the NIC.
	efi_status st = bs->open_protocol(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &intf, efi_image_handle, device,
					  EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	if (efi_is_error(st))
		return snpnet_error(st, SNPNET_OPEN_PROTOCOL);
	auto* snp = static_cast<efi_simple_network_protocol*>(intf);

	int rc = SNPNET_ENOMEM;
	net_device* netdev = alloc_ethernet_netdev(sizeof(snpnet_nic));
	if (!netdev) {
		efi_close_protocol(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, device);
		return rc;
	}
	netdev->op = &snpnet_operations;
	snpnet_nic* nic = snpnet_of(netdev);
	nic->efidev = efidev;
	nic->snp = snp;
	efidev->priv = netdev;
	efi_device_info(device, "SNP", &nic->dev);
	nic->dev.driver_name = "SNP";
	nic->dev.parent = &efidev->dev;
	INIT_LIST_HEAD(&nic->dev.children);
	// Linked before the first jump to err, which unlinks it unconditionally.
	list_add(&nic->dev.siblings, &efidev->dev.children);
	netdev->dev = &nic->dev;

	efi_simple_network_mode* mode = snp->mode;
	// Started is the state the driver keeps the NIC in while it is closed.
	if (mode->state == EfiSimpleNetworkStopped) {
		st = snp->start(snp);
		if (efi_is_error(st)) {
			rc = snpnet_error(st, SNPNET_START);
			goto err;
		}
	} else if (mode->state == EfiSimpleNetworkInitialized) {
		st = snp->shutdown(snp);
		if (efi_is_error(st)) {
			rc = snpnet_error(st, SNPNET_SHUTDOWN_AT_START);
			goto err;
		}
	}

	// Both lengths must match before the copies below, which use the net device's lengths on the
	// firmware's addresses.
	if (mode->hw_address_size != netdev->ll_protocol->hw_addr_len ||
	    mode->hw_address_size != netdev->ll_protocol->ll_addr_len) {
		rc = SNPNET_ENOTSUP_ADDR;
		goto err;
	}
	memcpy(netdev->hw_addr, mode->permanent_address.addr, netdev->ll_protocol->hw_addr_len);
	memcpy(netdev->ll_addr, mode->current_address.addr, netdev->ll_protocol->ll_addr_len);
	// The packet size excludes the media header: for Ethernet, typically 1500 + 14 = 1514.
	nic->mtu = static_cast<size_t>(mode->max_packet_size) + mode->media_header_size;

	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	// Without media sensing, snpnet_check_link would never report a link, so it is declared up
	// once here.
	if (mode->media_present_supported)
		snpnet_check_link(netdev);
	else
		netdev_link_up(netdev);
	return 0;

err:
	// nic lives in the net device's private area, so it is unlinked before the reference is
	// dropped.
	list_del(&nic->dev.siblings);
	netdev_nullify(netdev);
	netdev_put(netdev);
	efidev->priv = nullptr;
	efi_close_protocol(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, device);
	return rc;
}

static void snpnet_stop(efi_device* efidev) {
	auto* netdev = static_cast<net_device*>(efidev->priv);
	snpnet_nic* nic = snpnet_of(netdev);
	unregister_netdev(netdev);
	nic->snp->stop(nic->snp);
	list_del(&nic->dev.siblings);
	netdev_nullify(netdev);
	netdev_put(netdev);
	efi_close_protocol(efidev->device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, efidev->device);
}

EFI_DRIVER(EFI_DRIVER_ORDER_SNP)
snpnet_driver = {.name = "SNP", .supported = snp_supported, .start = snpnet_start, .stop = snpnet_stop};

} // namespace tarn
