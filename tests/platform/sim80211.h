#pragma once
// A simulated 802.11 radio for host tests: a driver of the 802.11 layer whose transmit
// writes each frame to a socket (or records it) and whose poll delivers frames from the
// socket or from the test, each with a signal, a rate and the channel it was sent on;
// its config records each change. Host-only; include host headers before this one.
#include <deque>
#include <vector>
#include "core/device.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Datagrams on the socket: {channel u8, signal s8, rate u16 LE} then the frame.
constexpr size_t SIM80211_HDR_LEN = 4;
// The largest datagram either side sends; a longer one is refused whole.
constexpr size_t SIM80211_MAX_DGRAM = 4096;

struct sim80211_config {
	int changed;
	int channel_nr;
	uint16_t rate;
	uint8_t bssid[6];
	bool associated;
};

struct sim80211_frame {
	std::vector<uint8_t> frame;
	int signal;
	uint16_t rate;
	int channel; // 0: heard on every channel
};

struct sim80211 {
	net80211_device* dev = nullptr;
	int fd = -1; // the radio's end of a socket pair, or -1
	std::vector<std::vector<uint8_t>> sent;
	std::deque<sim80211_frame> rx_pending;
	std::vector<sim80211_config> configs;
	unsigned opens = 0, closes = 0;
	bool registered = false;
	device bus_dev{};
	net80211_hw_info hw{}; // what the radio tells the layer at registration
};

// The air side's datagram codec, shared by the simulated radio and the chip models.
// Encoding keeps the channel to a byte and the signal to a signed byte; decoding refuses
// a datagram shorter than the header or longer than SIM80211_MAX_DGRAM.
std::vector<uint8_t> sim80211_encode(const sim80211_frame& f);
bool sim80211_decode(const uint8_t* dgram, size_t len, sim80211_frame* f);
// Sends one datagram without blocking; a peer that has gone is no fault of the sender.
void sim80211_air_send(int fd, const sim80211_frame& f);
// The next datagram waiting on `fd`: false when none waits or it does not decode.
bool sim80211_air_recv(int fd, sim80211_frame* f);

sim80211* sim80211_alloc(const uint8_t hw_addr[6], uint32_t hw_flags = 0);
int sim80211_register(sim80211* sim);
void sim80211_remove(sim80211* sim);
void sim80211_inject(sim80211* sim, const std::vector<uint8_t>& frame, int signal, uint16_t rate = 10, int channel = 0);

} // namespace tarn
