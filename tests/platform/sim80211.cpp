// The simulated radio: a 2.4 GHz b/g station that hears only the channel it is tuned to.
#include "tests/platform/sim80211.h"
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include "core/malloc.h"
#include "crypto/crc32.h"

namespace tarn {

namespace {

// Implements the driver operations of the 802.11 layer on top of a socket and some in-memory
// queues. Frames the layer transmits are logged in `sent` and, with a socket, go out as datagrams;
// sim_poll feeds injected frames first and then waiting datagrams through sim_deliver, which
// applies the channel filter. The device's private area holds just a pointer back to the sim80211,
// which is how the callbacks find their state. A radio is allocated, registered and finally
// removed, and removal frees both objects and closes the socket.
sim80211* sim_of(net80211_device* dev) { return *static_cast<sim80211**>(dev->priv); }

// Gives 0 when the index lies outside the channel table; a frame that names a channel is then not
// heard.
int current_channel(net80211_device* dev) {
	return dev->channel < dev->nr_channels ? dev->channels[dev->channel].channel_nr : 0;
}

int sim_open(net80211_device* dev) {
	sim_of(dev)->opens++;
	return 0;
}

void sim_close(net80211_device* dev) { sim_of(dev)->closes++; }

int sim_transmit(net80211_device* dev, io_buffer* iobuf) {
	sim80211* sim = sim_of(dev);
	auto* p = static_cast<uint8_t*>(iobuf->data);
	// Copied before net80211_tx_complete below gives the buffer back to the layer.
	std::vector<uint8_t> frame(p, p + iob_len(iobuf));
	sim->sent.push_back(frame);
	if (sim->fd >= 0) {
		uint16_t rate = dev->nr_rates ? dev->rates[dev->rate] : 0;
		sim80211_air_send(sim->fd, {frame, 0, rate, current_channel(dev)});
	}
	net80211_tx_complete(dev, iobuf, 0, 0);
	return 0;
}

void sim_deliver(net80211_device* dev, const sim80211_frame& f) {
	if (f.channel && f.channel != current_channel(dev))
		return;
	// A radio that says so hands each frame over with its FCS behind it.
	bool fcs = dev->hw->flags & NET80211_HW_RX_HAS_FCS;
	io_buffer* iobuf = alloc_iob(f.frame.size() + (fcs ? 4 : 0));
	if (!iobuf)
		return;
	if (!f.frame.empty())
		memcpy(iob_put(iobuf, f.frame.size()), f.frame.data(), f.frame.size());
	if (fcs)
		put_le32(iob_put(iobuf, 4), ~crc32_le(0xffffffff, f.frame.data(), f.frame.size()));
	net80211_rx(dev, iobuf, f.signal, f.rate);
}

void sim_poll(net80211_device* dev) {
	sim80211* sim = sim_of(dev);
	while (!sim->rx_pending.empty()) {
		// Copied and popped before delivery, so frames injected while the layer handles this one
		// do not disturb it.
		sim80211_frame f = sim->rx_pending.front();
		sim->rx_pending.pop_front();
		sim_deliver(dev, f);
	}
	if (sim->fd < 0)
		return;
	sim80211_frame f;
	// At most 64 datagrams per poll, so a busy sender cannot keep the loop running. A datagram
	// that does not decode also ends it for this poll.
	for (int i = 0; i < 64 && sim80211_air_recv(sim->fd, &f); i++)
		sim_deliver(dev, f);
}

int sim_config(net80211_device* dev, int changed) {
	sim80211* sim = sim_of(dev);
	sim80211_config c{};
	c.changed = changed;
	c.channel_nr = current_channel(dev);
	c.rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
	memcpy(c.bssid, dev->bssid, 6);
	c.associated = dev->state & NET80211_ASSOCIATED;
	sim->configs.push_back(c);
	return 0;
}

const net80211_device_operations sim_operations = {
	.open = sim_open,
	.close = sim_close,
	.transmit = sim_transmit,
	.poll = sim_poll,
	.irq = nullptr,
	.config = sim_config,
};

} // namespace

std::vector<uint8_t> sim80211_encode(const sim80211_frame& f) {
	// Signal -60 becomes 0xc4, and rate 540 (0x021c) becomes 0x1c, 0x02, low byte first.
	std::vector<uint8_t> dgram = {static_cast<uint8_t>(f.channel),
				      static_cast<uint8_t>(static_cast<int8_t>(f.signal)), static_cast<uint8_t>(f.rate),
				      static_cast<uint8_t>(f.rate >> 8)};
	dgram.insert(dgram.end(), f.frame.begin(), f.frame.end());
	return dgram;
}

bool sim80211_decode(const uint8_t* dgram, size_t len, sim80211_frame* f) {
	// This check also protects sim80211_air_recv, whose `len` may exceed the bytes really in its
	// buffer.
	if (len < SIM80211_HDR_LEN || len > SIM80211_MAX_DGRAM)
		return false;
	f->channel = dgram[0];
	f->signal = static_cast<int8_t>(dgram[1]);
	f->rate = static_cast<uint16_t>(dgram[2] | dgram[3] << 8);
	f->frame.assign(dgram + SIM80211_HDR_LEN, dgram + len);
	return true;
}

void sim80211_air_send(int fd, const sim80211_frame& f) {
	std::vector<uint8_t> dgram = sim80211_encode(f);
	if (dgram.size() <= SIM80211_MAX_DGRAM)
		(void)!::send(fd, dgram.data(), dgram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool sim80211_air_recv(int fd, sim80211_frame* f) {
	uint8_t buf[SIM80211_MAX_DGRAM];
	// MSG_TRUNC answers with the datagram's whole length, so a longer one is seen as such.
	ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
	return n > 0 && sim80211_decode(buf, static_cast<size_t>(n), f);
}

sim80211* sim80211_alloc(const uint8_t hw_addr[6], uint32_t hw_flags) {
	auto* sim = new sim80211;
	sim->dev = net80211_alloc(sizeof(sim80211*));
	*static_cast<sim80211**>(sim->dev->priv) = sim;
	sim->dev->netdev->dev = &sim->bus_dev;
	strcpy(sim->bus_dev.name, "sim80211");
	sim->bus_dev.driver_name = "sim80211";
	INIT_LIST_HEAD(&sim->bus_dev.siblings);
	INIT_LIST_HEAD(&sim->bus_dev.children);
	net80211_hw_info& hw = sim->hw;
	memset(&hw, 0, sizeof(hw));
	memcpy(hw.hwaddr, hw_addr, 6);
	hw.modes = 2 | 4;
	hw.bands = NET80211_BAND_BIT_2GHZ;
	hw.flags = hw_flags;
	hw.signal_type = NET80211_SIGNAL_DBM;
	// Rates are in units of 100 kbit/s: 10 is 1 Mbit/s and 540 is 54 Mbit/s. The count set below
	// must match this table.
	const uint16_t rates[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
	memcpy(hw.rates[0], rates, sizeof(rates));
	hw.nr_rates[0] = 12;
	return sim;
}

int sim80211_register(sim80211* sim) {
	int rc = net80211_register(sim->dev, &sim_operations, &sim->hw);
	sim->registered = rc == 0;
	return rc;
}

void sim80211_remove(sim80211* sim) {
	// The device leaves the layer first, while `sim` still exists for its callbacks; one that
	// never registered is only freed.
	if (sim->registered)
		net80211_unregister(sim->dev);
	sim->dev->netdev->dev = nullptr;
	net80211_free(sim->dev);
	if (sim->fd >= 0)
		::close(sim->fd);
	delete sim;
}

void sim80211_inject(sim80211* sim, const std::vector<uint8_t>& frame, int signal, uint16_t rate, int channel) {
	sim->rx_pending.push_back({frame, signal, rate, channel});
}

} // namespace tarn
