// The TAP device NIC of the wire tests (see tap_nic.h).
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include "tests/platform/tap_nic.h"
#include "libc/string.h"
#include "net/ethernet.h"

namespace tarn {

// Frames read per poll, so one poll cannot run away with a busy tap.
constexpr unsigned TAP_RX_BUDGET = 32;
// A tap read returns one frame and cuts off what does not fit, so this bounds the longest frame
// that arrives whole.
constexpr size_t TAP_RX_LEN = ETH_FRAME_LEN + 4;

static tap_nic* tap_of(net_device* netdev) { return static_cast<tap_nic*>(netdev->priv); }

static int tap_open(net_device* netdev) {
	tap_nic* tap = tap_of(netdev);
	// Nonblocking, because tap_poll() reads until nothing is left and must come back instead of
	// waiting for a frame.
	int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return TAP_NIC_ENODEV;
	ifreq ifr{};
	// IFF_NO_PI leaves out the packet information header, so reads and writes carry bare Ethernet
	// frames.
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
	strncpy(ifr.ifr_name, tap->ifname, IFNAMSIZ - 1);
	if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
		::close(fd);
		return TAP_NIC_ENODEV;
	}
	tap->fd = fd;
	netdev_link_up(netdev);
	return 0;
}

static void tap_close(net_device* netdev) {
	tap_nic* tap = tap_of(netdev);
	if (tap->fd >= 0)
		::close(tap->fd);
	tap->fd = -1;
}

static int tap_transmit(net_device* netdev, io_buffer* iobuf) {
	tap_nic* tap = tap_of(netdev);
	ssize_t len = static_cast<ssize_t>(iob_len(iobuf));
	// A tap takes one whole frame per write, so a short count is a failure. The buffer is then not
	// completed here; the error goes back to the caller.
	if (::write(tap->fd, iobuf->data, static_cast<size_t>(len)) != len)
		return TAP_NIC_EIO;
	netdev_tx_complete(netdev, iobuf);
	return 0;
}

static void tap_poll(net_device* netdev) {
	tap_nic* tap = tap_of(netdev);
	for (unsigned i = 0; i < TAP_RX_BUDGET; i++) {
		io_buffer* iobuf = alloc_iob(TAP_RX_LEN);
		if (!iobuf) {
			netdev_rx_err(netdev, nullptr, TAP_NIC_ENOMEM);
			return;
		}
		ssize_t len = ::read(tap->fd, iobuf->data, TAP_RX_LEN);
		// Ends the poll on an empty tap and on a read error alike; the buffer allocated ahead of
		// the read is given back unused.
		if (len <= 0) {
			free_iob(iobuf);
			return;
		}
		iob_put(iobuf, static_cast<size_t>(len));
		netdev_rx(netdev, iobuf);
	}
}

static const net_device_operations tap_operations = {tap_open, tap_close, tap_transmit, tap_poll, nullptr};

tap_nic* tap_nic_create(const char* ifname, const uint8_t hw_addr[6]) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(tap_nic));
	if (!netdev)
		return nullptr;
	auto* tap = static_cast<tap_nic*>(netdev->priv);
	tap->netdev = netdev;
	// Marks the device as not open; 0 would be a valid descriptor that tap_close() closes.
	tap->fd = -1;
	strncpy(tap->ifname, ifname, sizeof(tap->ifname) - 1);
	strncpy(tap->dev.name, ifname, sizeof(tap->dev.name) - 1);
	tap->dev.driver_name = "tap";
	tap->dev.desc.bus_type = BUS_TYPE_TAP;
	INIT_LIST_HEAD(&tap->dev.siblings);
	INIT_LIST_HEAD(&tap->dev.children);
	netdev->op = &tap_operations;
	netdev->dev = &tap->dev;
	netdev->state |= NETDEV_IRQ_UNSUPPORTED;
	memcpy(netdev->hw_addr, hw_addr, ETH_ALEN);
	if (register_netdev(netdev) != 0) {
		netdev_nullify(netdev);
		netdev_put(netdev);
		return nullptr;
	}
	return tap;
}

void tap_nic_remove(tap_nic* tap) {
	// Fetched first because the tap_nic sits in the netdev's private area: after netdev_put() the
	// caller's pointer must not be used.
	net_device* netdev = tap->netdev;
	unregister_netdev(netdev);
	netdev_nullify(netdev);
	netdev->dev = nullptr;
	netdev_put(netdev);
}

} // namespace tarn
