#pragma once
// A station on the simulated radio and, in the same process, the access point it joins:
// the access point builds what one sends (beacons, authentication and association
// replies, EAPOL-Key messages with their MICs and wrapped key data, data frames under
// its own instances of the ciphers) and reads back what the station sent, so unit tests
// and fuzz targets can bring a station to each stage of its life and hand it frames
// there. Its key derivations are Tarn's own: the tests against the scripted access point
// on scapy check those against code written by others. Host-only; include host headers
// before this one.
#include <vector>
#include "net/wlan/wpa.h"
#include "tests/platform/sim80211.h"

namespace tarn::test {

using wlan_bytes = std::vector<uint8_t>;

enum class wlan_sec { open, wep, tkip, ccmp };

// The stages of a station's life, in the order it goes through them.
enum class wlan_stage {
	scanning,       // open, the scan under way
	authenticating, // the network chosen, the authentication request out
	associating,    // authenticated, the association request out
	handshaking,    // associated, no key message yet (WPA networks)
	after_msg1,     // message 2 answered message 1: both sides hold the PTK
	up,             // keys installed (WPA) or associated (open, WEP): the link is up
};
constexpr unsigned WLAN_STAGES = 6;

// An EAPOL-Key message the station sent, as the access point read it.
struct wlan_eapol_sent {
	uint8_t type;
	uint16_t info;
	uint16_t key_len;
	uint64_t replay;
	wlan_bytes nonce;
	wlan_bytes key_data;
	bool protected_frame; // it left under the pairwise cipher
	bool mic_ok;          // its MIC holds under the access point's KCK
};

struct wlan_station {
	static constexpr uint8_t sta_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x55};
	static constexpr uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
	static constexpr uint8_t channel = 6;
	static constexpr const char* ssid = "tarnnet";
	static constexpr const char* wep_key = "tarn5";

	sim80211* sim = nullptr;
	net80211_device* dev = nullptr;
	net_device* netdev = nullptr;
	wlan_sec sec;

	// The access point's side.
	uint8_t pmk[WPA_PMK_LEN] = {};
	uint8_t anonce[WPA_NONCE_LEN] = {}, snonce[WPA_NONCE_LEN] = {};
	uint8_t ptk[WPA_PTK_LEN] = {};
	bool have_ptk = false;
	uint8_t gtk[WPA_GTK_MAX] = {};
	size_t gtk_len = 0;
	uint64_t replay = 0; // the last replay counter the access point used
	uint16_t ap_seq = 0; // its sequence numbers
	// Its ciphers once installed: instances of Tarn's for WEP and CCMP, whose frames
	// read the same from either end; for TKIP, whose MIC keys and addresses depend on the
	// direction, the keys in the station's layout and its own sealing.
	bool ap_keys = false;
	net80211_crypto* ap_pairwise = nullptr;
	net80211_crypto* ap_group = nullptr;
	uint8_t ap_tkip[2][32] = {}; // pairwise, group
	uint64_t ap_tsc = 0;
	// What the station sent, as read by observe(): management subtypes with their first
	// body word (the algorithm of an authentication), and its EAPOL-Key messages.
	std::vector<std::pair<uint16_t, uint16_t>> mgmt_sent;
	std::vector<wlan_eapol_sent> eapol_sent;
	size_t sent_seen = 0;

	explicit wlan_station(wlan_sec s, uint32_t hw_flags = 0);
	~wlan_station();
	wlan_station(const wlan_station&) = delete;
	wlan_station& operator=(const wlan_station&) = delete;

	// Closes the station and starts the access point afresh (the same keys and nonce);
	// frames the station kept for a scan are dropped.
	void reset();
	// Opens the station (unless it is open, and scanning again) and brings it to `stage`;
	// false when it did not get there.
	bool bring_to(wlan_stage stage);

	// ---- what the access point sends ----
	wlan_bytes elements() const;
	// A beacon (or probe response) of this network with `ies` as its elements.
	wlan_bytes beacon(uint16_t subtype, const wlan_bytes& ies, uint16_t capab);
	wlan_bytes beacon() { return beacon(IEEE80211_STYPE_BEACON, elements(), capability()); }
	uint16_t capability() const;
	uint16_t next_seq();
	// A management frame to the station with this body.
	wlan_bytes mgmt(uint16_t subtype, const wlan_bytes& body);
	wlan_bytes auth_reply(uint16_t algorithm, uint16_t transaction, uint16_t status, const wlan_bytes& ies = {});
	wlan_bytes assoc_reply(uint16_t status);
	// A data frame from the access point (FromDS) carrying `ethertype` and `payload`,
	// under the pairwise (or, for a group address, the group) cipher when `protect`.
	wlan_bytes data(uint16_t ethertype, const wlan_bytes& payload, bool protect, bool group = false);
	// Puts a whole frame under the access point's cipher (pairwise, or group); empty
	// when it holds no such cipher.
	wlan_bytes protect(const wlan_bytes& frame, bool group = false);
	// A frame through one of Tarn's cipher instances; empty when it refuses it.
	static wlan_bytes crypt(net80211_crypto* c, const wlan_bytes& frame, bool encrypt);
	// An EAPOL frame (header, descriptor, key data) of this network's descriptor type.
	// The key data is encrypted under the KEK when `info` says so, and the MIC filled in
	// under the KCK when it has the MIC bit.
	wlan_bytes eapol_key(uint16_t info, uint16_t key_len, const uint8_t* nonce, const wlan_bytes& key_data,
			     uint64_t replay_counter, const uint8_t* iv = nullptr, const uint8_t* rsc = nullptr);
	// Key data as the descriptor version carries it encrypted: AES key wrap (padded) or
	// ARC4 under the IV and the KEK.
	wlan_bytes key_data_encrypt(const wlan_bytes& plain, const uint8_t* iv = nullptr);
	// Fills in the MIC of an EAPOL-Key frame under the KCK, when its key information
	// asks for one and names a descriptor version there is a handler for.
	void eapol_sign(wlan_bytes& frame) const;
	// The messages of the handshakes, each with the next replay counter.
	wlan_bytes msg1();
	wlan_bytes msg3(bool with_gtk = true);
	// A group message carries `rsc` as its receive sequence counter when given.
	wlan_bytes group_msg(const uint8_t* rsc = nullptr);
	// The element the access point advertises (and repeats in message 3), and that of
	// either kind: RSN with CCMP, or WPA with TKIP.
	wlan_bytes ap_element() const;
	static wlan_bytes security_element(bool rsn);
	uint16_t key_version() const { return sec == wlan_sec::tkip ? 1 : 2; }
	// Installs the access point's own pairwise and group ciphers from its PTK and GTK.
	void ap_install();

	// ---- the station's side ----
	void hear(const wlan_bytes& frame, int signal = -40, uint16_t rate = 10);
	// Scheduler steps, the clock moving `ticks` after each; what was sent is read.
	void run(unsigned steps = 16, unsigned ticks = 1);
	// Reads what the station sent since the last call.
	void observe();
	size_t count_mgmt(uint16_t subtype) const;
	// The frames the station counted as not to be decrypted.
	uint32_t decrypt_errors() const;
};

// For a process that goes through many stations (a fuzz target): one station at a time,
// as two cannot share an address. The one of this kind, reset; made afresh, the one
// before removed, when the kind changes.
wlan_station* wlan_station_for(wlan_sec sec);
// That station brought to `stage`; a station that does not get there is a fault of the
// test, which ends the process.
wlan_station* wlan_station_at(wlan_sec sec, wlan_stage stage);

} // namespace tarn::test
