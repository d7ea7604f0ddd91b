// The station and its access point in one process (see wlan_station.h).
#include "tests/platform/wlan_station.h"
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include "core/process.h"
#include "core/settings.h"
#include "crypto/aes.h"
#include "crypto/arc4.h"
#include "crypto/crc32.h"
#include "crypto/entropy.h"
#include "crypto/rbg.h"
#include "net/eapol.h"
#include "net/ethernet.h"
#include "net/wlan/crypto_wlan.h"
#include "tests/platform/test_noise.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

namespace {

constexpr uint16_t ETHERTYPE_EAPOL = 0x888e;
const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t snap[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
const uint8_t rates_ie[] = {IEEE80211_IE_RATES, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};

void put(wlan_bytes& b, const void* p, size_t n) {
	auto* c = static_cast<const uint8_t*>(p);
	b.insert(b.end(), c, c + n);
}
void put_le(wlan_bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
// Appends the low `bytes` bytes of v, highest first: put_be(b, 0x888e, 2) adds 0x88, 0x8e. EAPOL
// fields and the Ethernet type go this way, while the 802.11 header and management fields use
// put_le().
void put_be(wlan_bytes& b, uint64_t v, unsigned bytes) {
	for (unsigned i = bytes; i-- > 0;)
		b.push_back(uint8_t(v >> (8 * i)));
}
uint64_t get_be(const uint8_t* p, unsigned bytes) {
	uint64_t v = 0;
	for (unsigned i = 0; i < bytes; i++)
		v = v << 8 | p[i];
	return v;
}

// AES key wrap (RFC 3394) under a 16-byte KEK: n 8-byte blocks in, n + 1 out.
wlan_bytes aes_wrap(const uint8_t* kek, const wlan_bytes& plain) {
	aes_context ctx;
	cipher_setkey(&aes_algorithm, &ctx, kek, 16);
	// The input must be a multiple of 8 bytes long, which key_data_encrypt() sees to by padding;
	// the loops below work on whole blocks only.
	size_t n = plain.size() / 8;
	// The first 8 bytes are the running check value, starting from the RFC's initial value. They
	// stay at the front of the output, which is why it is one block longer than the input.
	wlan_bytes out(8, 0xa6);
	out.insert(out.end(), plain.begin(), plain.end());
	for (unsigned j = 0; j < 6; j++) {
		for (size_t i = 1; i <= n; i++) {
			uint8_t block[16];
			memcpy(block, out.data(), 8);
			memcpy(block + 8, &out[8 * i], 8);
			cipher_encrypt(&aes_algorithm, &ctx, block, block, 16);
			// The step counter runs from 1 to 6n and is folded into the check value big-endian.
			// For a 16-byte input n is 2, so t goes from 1 to 12 over the six passes.
			uint64_t t = n * j + i;
			for (unsigned k = 0; k < 8; k++)
				block[7 - k] ^= uint8_t(t >> (8 * k));
			memcpy(out.data(), block, 8);
			memcpy(&out[8 * i], block + 8, 8);
		}
	}
	return out;
}

// TKIP from the access point's end: it seals with the key's first MIC key (its own) over
// DA = address 1 and SA = address 3, and opens the station's frames with the second over
// DA = address 3 and SA = address 2.
wlan_bytes tkip_seal(const uint8_t* key, uint64_t tsc, const wlan_bytes& frame) {
	// The 48-bit counter is split: the upper 32 bits go into the first key mixing together with
	// the transmitter address (address 2), the low 16 into the second. A tsc of 0x12345 gives iv32
	// 1 and iv16 0x2345.
	uint16_t iv16 = uint16_t(tsc);
	uint32_t iv32 = uint32_t(tsc >> 16);
	uint16_t p1k[5];
	uint8_t rc4key[16];
	tkip_mix_1(p1k, key, &frame[10], iv32);
	tkip_mix_2(rc4key, p1k, key, iv16);
	wlan_bytes out(frame.begin(), frame.begin() + IEEE80211_HDR_LEN);
	// Sets the Protected bit, which lies in the second byte of the little-endian frame control
	// field.
	out[1] |= 0x40;
	// The first three bytes of the RC4 key travel in the clear as the IV. 0x20 marks an extended
	// IV with key index 0, and the upper counter bits follow, low byte first, so the receiver can
	// rebuild the whole counter.
	out.insert(out.end(), {rc4key[0], rc4key[1], rc4key[2], 0x20, uint8_t(iv32), uint8_t(iv32 >> 8),
			       uint8_t(iv32 >> 16), uint8_t(iv32 >> 24)});
	wlan_bytes body(frame.begin() + IEEE80211_HDR_LEN, frame.end());
	size_t n = body.size();
	// The order matters: the 8-byte MIC is taken over the plain payload, the checksum over payload
	// and MIC, and RC4 then covers all three. The body grows before the MIC is written, so that
	// &body[n] has room for it.
	body.resize(n + 8);
	tkip_michael(key + 16, &frame[4], &frame[16], body.data(), n, &body[n]);
	uint32_t icv = ~crc32_le(0xffffffff, body.data(), body.size());
	body.insert(body.end(), {uint8_t(icv), uint8_t(icv >> 8), uint8_t(icv >> 16), uint8_t(icv >> 24)});
	arc4_skip(rc4key, sizeof(rc4key), 0, body.data(), body.data(), body.size());
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

wlan_bytes tkip_open(const uint8_t* key, const wlan_bytes& frame) {
	// 20 is the 8-byte IV, the 8-byte MIC and the 4-byte checksum. Shorter frames are turned away
	// here, so the subtraction of 12 from the body size below cannot wrap.
	if (frame.size() < IEEE80211_HDR_LEN + 20)
		return {};
	const uint8_t* iv = &frame[IEEE80211_HDR_LEN];
	uint16_t p1k[5];
	uint8_t rc4key[16];
	tkip_mix_1(p1k, key, &frame[10], uint32_t(iv[4] | iv[5] << 8 | iv[6] << 16 | uint32_t(iv[7]) << 24));
	// The low counter half is in IV bytes 0 (high) and 2 (low). Byte 1 is derived from byte 0 and
	// carries nothing new.
	tkip_mix_2(rc4key, p1k, key, uint16_t(iv[0] << 8 | iv[2]));
	wlan_bytes body(frame.begin() + IEEE80211_HDR_LEN + 8, frame.end());
	arc4_skip(rc4key, sizeof(rc4key), 0, body.data(), body.data(), body.size());
	size_t n = body.size() - 12;
	uint32_t icv = ~crc32_le(0xffffffff, body.data(), n + 8);
	uint8_t mic[8];
	tkip_michael(key + 24, &frame[16], &frame[10], body.data(), n, mic);
	// An empty result means the frame did not verify. A good frame has at least its header, so the
	// two cannot be confused.
	if (memcmp(&body[n + 8], &icv, 4) != 0 || memcmp(mic, &body[n], 8) != 0)
		return {};
	wlan_bytes out(frame.begin(), frame.begin() + IEEE80211_HDR_LEN);
	out[1] &= ~0x40;
	out.insert(out.end(), body.begin(), body.begin() + long(n));
	return out;
}

} // namespace

wlan_station::wlan_station(wlan_sec s, uint32_t hw_flags) : sec(s) {
	// Nonces come from the generator, which the image instantiates at start.
	if (!rbg.valid) {
		// The noise source is put in place before the generator starts up, because startup is when
		// the generator gets its seed.
		entropy_noise = &test_entropy_source;
		rbg_startup();
	}
	// The PMK, access point nonce and group key are fixed counting patterns, so they are the same
	// in each run. They start at 0x40, 0xa0 and 0x70, which tells them apart in a dump.
	for (unsigned i = 0; i < WPA_PMK_LEN; i++)
		pmk[i] = uint8_t(0x40 + i);
	for (unsigned i = 0; i < WPA_NONCE_LEN; i++)
		anonce[i] = uint8_t(0xa0 + i);
	// A TKIP group key is a 16-byte temporal key followed by two 8-byte MIC keys; CCMP needs the
	// 16-byte key alone.
	gtk_len = sec == wlan_sec::tkip ? 32 : 16;
	for (unsigned i = 0; i < gtk_len; i++)
		gtk[i] = uint8_t(0x70 + i);
	sim = sim80211_alloc(sta_mac, hw_flags);
	// A failed registration returns before netdev is set, and wlan_station_for() tests netdev to
	// notice it.
	if (sim80211_register(sim) != 0)
		return;
	dev = sim->dev;
	netdev = dev->netdev;
	settings* set = netdev_settings(netdev);
	settings_store(set, &ssid_setting, ssid, strlen(ssid));
	if (sec == wlan_sec::wep) {
		settings_store(set, &key_setting, wep_key, strlen(wep_key));
	} else if (sec != wlan_sec::open) {
		// The PMK itself as 64 hexadecimal digits: no passphrase to stretch.
		char hex[2 * WPA_PMK_LEN + 1];
		for (unsigned i = 0; i < WPA_PMK_LEN; i++) {
			static const char digits[] = "0123456789abcdef";
			hex[2 * i] = digits[pmk[i] >> 4];
			hex[2 * i + 1] = digits[pmk[i] & 15];
		}
		settings_store(set, &key_setting, hex, 2 * WPA_PMK_LEN);
	}
	const uint8_t ip[4] = {10, 0, 0, 2}, mask[4] = {255, 255, 255, 0};
	settings_store(set, &netmask_setting, mask, 4);
	settings_store(set, &ip_setting, ip, 4);
}

wlan_station::~wlan_station() {
	net80211_crypto_free(&ap_pairwise);
	net80211_crypto_free(&ap_group);
	if (!sim)
		return;
	if (netdev)
		netdev_close(netdev);
	sim80211_remove(sim);
}

// Keeps one station between calls and rebuilds it only when the security type changes. The
// function owns it: callers must not delete it, and a pointer from an earlier call dangles once
// another type is asked for.
wlan_station* wlan_station_for(wlan_sec sec) {
	static wlan_station* st;
	if (st && st->sec != sec) {
		delete st;
		st = nullptr;
	}
	if (!st) {
		st = new wlan_station(sec);
		if (!st->netdev)
			abort();
	}
	st->reset();
	return st;
}

wlan_station* wlan_station_at(wlan_sec sec, wlan_stage stage) {
	wlan_station* st = wlan_station_for(sec);
	if (!st->bring_to(stage))
		abort();
	return st;
}

// Closes the device first, so that frames it sends while closing are wiped with the rest below.
// Both ends forget their keys and the replay counter restarts at 0; the access point's sequence
// number runs on.
void wlan_station::reset() {
	if (netdev)
		netdev_close(netdev);
	net80211_crypto_free(&ap_pairwise);
	net80211_crypto_free(&ap_group);
	ap_keys = false;
	ap_tsc = 0;
	have_ptk = false;
	memset(ptk, 0, sizeof(ptk));
	memset(snonce, 0, sizeof(snonce));
	replay = 0;
	mgmt_sent.clear();
	eapol_sent.clear();
	sim->sent.clear();
	sim->rx_pending.clear();
	// An index into sim->sent, so it has to go back to 0 together with that list, or observe()
	// would pass over the first new frames.
	sent_seen = 0;
	// What a scan left queued would be taken into the next one.
	int signal;
	while (io_buffer* iobuf = net80211_mgmt_dequeue(dev, &signal))
		free_iob(iobuf);
}

// Sequence numbers have 12 bits and sit above a 4-bit fragment number, so 6 compares as 0x60. With
// last_rx_seq at 0x60, the step from 5 passes over 6 and returns 7; 4095 wraps to 0.
uint16_t wlan_station::next_seq() {
	// The station drops a frame whose sequence control repeats the one before.
	do
		ap_seq = uint16_t((ap_seq + 1) & 0xfff);
	while (dev && uint16_t(ap_seq << 4) == dev->last_rx_seq);
	return ap_seq;
}

// Plays the access point's part of a join one message at a time and stops at the requested stage.
// It expects a device as reset() leaves it, since each step builds on the state the one before
// produced. The result is false when the station did not get to that stage.
bool wlan_station::bring_to(wlan_stage stage) {
	if (!netdev || (!netdev_is_open(netdev) && netdev_open(netdev) != 0))
		return false;
	run();
	// No beacon has been heard yet, so the association attempt must be running with no network
	// found.
	if (stage == wlan_stage::scanning)
		return dev->ctx && !(dev->state & NET80211_PROBED);
	hear(beacon());
	run();
	// A scan for any network gathers for twice as long.
	for (unsigned i = 0; i < 2 && !(dev->state & NET80211_PROBED); i++) {
		virtual_clock_advance(NET80211_PROBE_GATHER);
		run();
	}
	if (stage == wlan_stage::authenticating)
		return (dev->state & NET80211_PROBED) && (dev->state & NET80211_WAITING);
	hear(auth_reply(IEEE80211_AUTH_OPEN_SYSTEM, 2, 0));
	run();
	if (stage == wlan_stage::associating)
		return (dev->state & NET80211_AUTHENTICATED) && (dev->state & NET80211_WAITING);
	hear(assoc_reply(0));
	run();
	bool wpa = sec == wlan_sec::tkip || sec == wlan_sec::ccmp;
	// Open and WEP networks have no key handshake, so for them every stage from here on ends at
	// this return, and `up` also asks for the link. With TKIP or CCMP, `handshaking` needs the
	// association alone.
	if (stage == wlan_stage::handshaking || !wpa)
		return net80211_is_associated(dev) && (wpa || stage != wlan_stage::up || netdev_link_ok(netdev));
	// The run() after this is what yields the PTK: its observe() picks up the station's message 2
	// and derives the key. Message 3 is signed with that key, so it cannot be built earlier.
	hear(data(ETHERTYPE_EAPOL, msg1(), false));
	run();
	if (stage == wlan_stage::after_msg1)
		return have_ptk;
	hear(data(ETHERTYPE_EAPOL, msg3(), false));
	run();
	// observe() installs the keys only on seeing a protected frame; this covers a station that has
	// sent none yet.
	ap_install();
	return netdev_link_ok(netdev) && dev->crypto;
}

// ---- what the access point sends --------------------------------------------------------------

wlan_bytes wlan_station::security_element(bool rsn) {
	// RSN (id 48): version 1, CCMP group and pairwise, PSK, no capabilities. WPA (vendor
	// id 221, 00:50:f2 type 1): version 1, TKIP group and pairwise, PSK.
	if (rsn)
		return {0x30, 20,   1,    0, 0x00, 0x0f, 0xac, 0x04, 1,    0, 0x00,
			0x0f, 0xac, 0x04, 1, 0,    0x00, 0x0f, 0xac, 0x02, 0, 0};
	return {0xdd, 22, 0x00, 0x50, 0xf2, 0x01, 1, 0, 0x00, 0x50, 0xf2, 0x02,
		1,    0,  0x00, 0x50, 0xf2, 0x02, 1, 0, 0x00, 0x50, 0xf2, 0x02};
}

// Gives the RSN form for everything but TKIP. elements() and msg3() both take it from here, so the
// beacon and the handshake show the station the same element.
wlan_bytes wlan_station::ap_element() const { return security_element(sec != wlan_sec::tkip); }

wlan_bytes wlan_station::elements() const {
	wlan_bytes e = {IEEE80211_IE_SSID, uint8_t(strlen(ssid))};
	put(e, ssid, strlen(ssid));
	put(e, rates_ie, sizeof(rates_ie));
	e.insert(e.end(), {IEEE80211_IE_DS_PARAM, 1, channel, IEEE80211_IE_EXT_RATES, 4, 0x30, 0x48, 0x60, 0x6c});
	if (sec == wlan_sec::tkip || sec == wlan_sec::ccmp) {
		wlan_bytes ie = ap_element();
		e.insert(e.end(), ie.begin(), ie.end());
	}
	return e;
}

uint16_t wlan_station::capability() const {
	uint16_t capab = IEEE80211_CAPAB_ESS | IEEE80211_CAPAB_SHORT_PMBL | IEEE80211_CAPAB_SHORT_SLOT;
	// WEP sets the privacy bit as well but adds no security element in elements(), which is how a
	// station tells it from WPA.
	return sec == wlan_sec::open ? capab : uint16_t(capab | IEEE80211_CAPAB_PRIVACY);
}

static wlan_bytes header(uint16_t fc, const uint8_t* a1, const uint8_t* a2, const uint8_t* a3, uint16_t seq) {
	wlan_bytes h;
	put_le(h, fc);
	put_le(h, 0);
	put(h, a1, 6);
	put(h, a2, 6);
	put(h, a3, 6);
	// The sequence number goes above the 4-bit fragment number, which stays 0.
	put_le(h, uint16_t(seq << 4));
	return h;
}

// Builds probe responses too: a beacon subtype is broadcast, any other is addressed to the
// station.
wlan_bytes wlan_station::beacon(uint16_t subtype, const wlan_bytes& ies, uint16_t capab) {
	wlan_bytes f =
		header(subtype, subtype == IEEE80211_STYPE_BEACON ? broadcast : sta_mac, bssid, bssid, next_seq());
	// One beacon interval per sequence number, in microseconds: the interval of 100 written below
	// counts units of 1024 µs, so sequence number 3 gives 307200.
	uint64_t timestamp = uint64_t(ap_seq) * 102400;
	for (unsigned i = 0; i < 8; i++)
		f.push_back(uint8_t(timestamp >> (8 * i)));
	put_le(f, 100);
	put_le(f, capab);
	f.insert(f.end(), ies.begin(), ies.end());
	return f;
}

wlan_bytes wlan_station::mgmt(uint16_t subtype, const wlan_bytes& body) {
	wlan_bytes f = header(subtype, sta_mac, bssid, bssid, next_seq());
	f.insert(f.end(), body.begin(), body.end());
	return f;
}

wlan_bytes wlan_station::auth_reply(uint16_t algorithm, uint16_t transaction, uint16_t status, const wlan_bytes& ies) {
	wlan_bytes body;
	put_le(body, algorithm);
	put_le(body, transaction);
	put_le(body, status);
	body.insert(body.end(), ies.begin(), ies.end());
	return mgmt(IEEE80211_STYPE_AUTH, body);
}

wlan_bytes wlan_station::assoc_reply(uint16_t status) {
	wlan_bytes body;
	put_le(body, capability());
	put_le(body, status);
	put_le(body, 0xc001);
	put(body, rates_ie, sizeof(rates_ie));
	return mgmt(IEEE80211_STYPE_ASSOC_RESP, body);
}

// Returns an empty frame when the access point has no key for the job, so callers have to check
// before using the result.
wlan_bytes wlan_station::protect(const wlan_bytes& frame, bool group) {
	if (!ap_keys || frame.size() < IEEE80211_HDR_LEN)
		return {};
	if (sec == wlan_sec::tkip)
		return tkip_seal(ap_tkip[group ? 1 : 0], ++ap_tsc, frame);
	net80211_crypto* c = group ? ap_group : ap_pairwise;
	if (!c)
		return {};
	return crypt(c, frame, true);
}

// Copies the frame into a buffer for the cipher and the result back out. Both buffers are freed
// here, and a cipher that returns none gives an empty frame.
wlan_bytes wlan_station::crypt(net80211_crypto* c, const wlan_bytes& frame, bool encrypt) {
	io_buffer* in = alloc_iob(frame.size());
	memcpy(iob_put(in, frame.size()), frame.data(), frame.size());
	io_buffer* out = encrypt ? c->encrypt(c, in) : c->decrypt(c, in);
	free_iob(in);
	if (!out)
		return {};
	auto* p = static_cast<uint8_t*>(out->data);
	wlan_bytes f(p, p + iob_len(out));
	free_iob(out);
	return f;
}

wlan_bytes wlan_station::data(uint16_t ethertype, const wlan_bytes& payload, bool protect_it, bool group) {
	// In a frame from the distribution system, address 1 is the destination, address 2 the BSSID
	// and address 3 the source, here the access point itself.
	wlan_bytes f = header(IEEE80211_TYPE_DATA | IEEE80211_FC_FROMDS, group ? broadcast : sta_mac, bssid, bssid,
			      next_seq());
	put(f, snap, sizeof(snap));
	put_be(f, ethertype, 2);
	f.insert(f.end(), payload.begin(), payload.end());
	return protect_it ? protect(f, group) : f;
}

wlan_bytes wlan_station::key_data_encrypt(const wlan_bytes& plain, const uint8_t* iv) {
	// The PTK starts with the 16-byte key for MICs; the next 16 bytes encrypt key data, and the
	// traffic key follows from byte 32.
	const uint8_t* kek = ptk + 16;
	if (key_version() == 1) {
		// Version 1 is RC4 keyed with the IV followed by the KEK, with the first 256 bytes of
		// keystream thrown away. The output is as long as the input, and a null IV counts as
		// zeros.
		uint8_t key[32] = {};
		if (iv)
			memcpy(key, iv, 16);
		memcpy(key + 16, kek, 16);
		wlan_bytes out(plain.size());
		arc4_skip(key, sizeof(key), 256, plain.data(), out.data(), plain.size());
		return out;
	}
	wlan_bytes padded = plain;
	// Key wrap needs whole 8-byte blocks and at least two of them. Message 3 carries a 22-byte
	// element and a 24-byte group key entry: 46 bytes become 48 with 0xdd and one zero, and 56
	// once wrapped. A lone 24-byte entry needs no padding.
	if (padded.size() % 8 || padded.size() < 16) {
		padded.push_back(0xdd);
		while (padded.size() % 8 || padded.size() < 16)
			padded.push_back(0);
	}
	return aes_wrap(kek, padded);
}

wlan_bytes wlan_station::eapol_key(uint16_t info, uint16_t key_len, const uint8_t* nonce, const wlan_bytes& key_data,
				   uint64_t replay_counter, const uint8_t* iv, const uint8_t* rsc) {
	// The fixed part puts the nonce at offset 13, the IV at 45, the MIC at 77, the key data length
	// at 93 and the key data at 95. eapol_sign() and observe() rely on these offsets, so a change
	// here must be made there too.
	wlan_bytes desc = {sec == wlan_sec::tkip ? EAPOL_KEY_TYPE_WPA : EAPOL_KEY_TYPE_RSN};
	put_be(desc, info, 2);
	put_be(desc, key_len, 2);
	put_be(desc, replay_counter, 8);
	uint8_t zero[32] = {};
	put(desc, nonce ? nonce : zero, 32);
	put(desc, iv ? iv : zero, 16);
	put(desc, rsc ? rsc : zero, 8);
	put(desc, zero, 8);  // reserved
	put(desc, zero, 16); // MIC
	put_be(desc, key_data.size(), 2);
	desc.insert(desc.end(), key_data.begin(), key_data.end());
	wlan_bytes frame = {2, EAPOL_TYPE_KEY};
	put_be(frame, desc.size(), 2);
	frame.insert(frame.end(), desc.begin(), desc.end());
	// Signing comes last because the MIC covers the whole frame, its length fields and key data
	// included.
	eapol_sign(frame);
	return frame;
}

void wlan_station::eapol_sign(wlan_bytes& frame) const {
	if (frame.size() < 4 + WPA_KEY_DESC_LEN)
		return;
	// Offset 5 is the 4-byte EAPOL header plus the descriptor type. Frames whose information field
	// does not announce a MIC, such as message 1, are left as they are.
	uint16_t info = uint16_t(get_be(&frame[5], 2));
	const wpa_kie* kie = wpa_find_kie(info & EAPOL_KEY_INFO_VERSION);
	if (!(info & EAPOL_KEY_INFO_KEY_MIC) || !kie)
		return;
	// The MIC is computed with its own field zeroed, so a frame that was changed after signing can
	// be signed again.
	memset(&frame[4 + 77], 0, 16);
	kie->mic(ptk, frame.data(), frame.size(), &frame[4 + 77]);
}

wlan_bytes wlan_station::msg1() {
	// No MIC bit: the PTK depends on the station's nonce, which arrives only with message 2.
	uint16_t info = key_version() | EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_KEY_ACK;
	return eapol_key(info, sec == wlan_sec::tkip ? 32 : 16, anonce, {}, ++replay);
}

static wlan_bytes gtk_kde(const uint8_t* gtk, size_t len) {
	// The length byte counts what follows it: 6 bytes of selector, key index 1 and a reserved
	// byte, then the key. A 16-byte key gives 22, and 24 bytes in all.
	wlan_bytes k = {IEEE80211_IE_VENDOR, uint8_t(6 + len), 0x00, 0x0f, 0xac, 0x01, 1, 0};
	put(k, gtk, len);
	return k;
}

wlan_bytes wlan_station::msg3(bool with_gtk) {
	uint16_t info = key_version() | EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_INSTALL | EAPOL_KEY_INFO_KEY_ACK |
			EAPOL_KEY_INFO_KEY_MIC;
	wlan_bytes kd = ap_element();
	// For TKIP the key data is the bare element, unencrypted, and with_gtk has no effect; the
	// group key travels later in group_msg().
	if (sec == wlan_sec::tkip)
		return eapol_key(info, 32, anonce, kd, ++replay);
	if (with_gtk) {
		wlan_bytes kde = gtk_kde(gtk, gtk_len);
		kd.insert(kd.end(), kde.begin(), kde.end());
	}
	info |= EAPOL_KEY_INFO_SECURE | EAPOL_KEY_INFO_KEY_ENC;
	return eapol_key(info, 16, anonce, key_data_encrypt(kd), ++replay);
}

wlan_bytes wlan_station::group_msg(const uint8_t* rsc) {
	uint16_t info = key_version() | EAPOL_KEY_INFO_KEY_ACK | EAPOL_KEY_INFO_KEY_MIC | EAPOL_KEY_INFO_SECURE;
	if (sec == wlan_sec::tkip) {
		// Mixing in the replay counter gives successive group messages different IVs, so RC4 does
		// not run twice with one key. The TKIP key goes in raw, without the entry that gtk_kde()
		// builds.
		uint8_t iv[16];
		for (unsigned i = 0; i < 16; i++)
			iv[i] = uint8_t(0x30 + i + replay);
		// Key index 1 in the key information's index field.
		return eapol_key(uint16_t(info | 0x0010), 32, nullptr, key_data_encrypt(wlan_bytes(gtk, gtk + 32), iv),
				 ++replay, iv, rsc);
	}
	info |= EAPOL_KEY_INFO_KEY_ENC;
	return eapol_key(info, 0, nullptr, key_data_encrypt(gtk_kde(gtk, gtk_len)), ++replay, nullptr, rsc);
}

void wlan_station::ap_install() {
	if (sec == wlan_sec::wep) {
		sec80211_install(&ap_pairwise, NET80211_CRYPT_WEP, wep_key, int(strlen(wep_key)), nullptr);
		ap_keys = true;
	}
	// The other types need the PTK, so without it this returns with ap_keys unchanged, and
	// protect() goes on answering with empty frames.
	if (sec == wlan_sec::open || sec == wlan_sec::wep || !have_ptk)
		return;
	ap_keys = true;
	if (sec == wlan_sec::tkip) {
		// 32 bytes from offset 32 of the PTK: the temporal key and then the two MIC keys, the
		// layout tkip_seal() and tkip_open() index. CCMP below takes only the first 16.
		memcpy(ap_tkip[0], ptk + 32, 32);
		memcpy(ap_tkip[1], gtk, 32);
		return;
	}
	sec80211_install(&ap_pairwise, NET80211_CRYPT_CCMP, ptk + 32, 16, nullptr);
	sec80211_install(&ap_group, NET80211_CRYPT_CCMP, gtk, int(gtk_len), nullptr);
}

// ---- the station's side ------------------------------------------------------------------------

void wlan_station::hear(const wlan_bytes& frame, int signal, uint16_t rate) {
	sim80211_inject(sim, frame, signal, rate, 0);
}

// Each step lets the scheduler run once and then moves the virtual clock. The station's frames are
// looked at only after the last step, so the access point's state changes between runs and not
// during one.
void wlan_station::run(unsigned steps, unsigned ticks) {
	for (unsigned i = 0; i < steps; i++) {
		scheduler_step();
		virtual_clock_advance(ticks);
	}
	observe();
}

size_t wlan_station::count_mgmt(uint16_t subtype) const {
	size_t n = 0;
	for (auto& m : mgmt_sent)
		n += m.first == subtype;
	return n;
}

uint32_t wlan_station::decrypt_errors() const {
	for (auto& e : netdev->rx_stats.errors) {
		if (e.rc == NET80211_EINVAL_CRYPTO_REQUEST)
			return e.count;
	}
	return 0;
}

// Takes in the frames sent since the last call, decrypts protected ones, and records management
// frames and EAPOL keys for the tests. sent_seen moves on even for skipped frames, so one that
// could not be opened is not tried again when keys arrive later.
void wlan_station::observe() {
	for (; sent_seen < sim->sent.size(); sent_seen++) {
		wlan_bytes f = sim->sent[sent_seen];
		if (f.size() < IEEE80211_HDR_LEN)
			continue;
		uint16_t fc = uint16_t(f[0] | f[1] << 8);
		if ((fc & IEEE80211_FC_TYPE) == IEEE80211_TYPE_MGMT) {
			// The first 16-bit body field right after the 24-byte header, such as the reason code
			// of a deauthentication; 0 when the frame is too short to hold one.
			uint16_t first = f.size() >= 26 ? uint16_t(f[24] | f[25] << 8) : 0;
			mgmt_sent.push_back({uint16_t(fc & IEEE80211_FC_SUBTYPE), first});
			continue;
		}
		bool prot = fc & IEEE80211_FC_PROTECTED;
		if (prot) {
			// The access point holds the PTK since message 2, installed or not.
			if (!ap_keys)
				ap_install();
			if (!ap_keys)
				continue;
			f = sec == wlan_sec::tkip ? tkip_open(ap_tkip[0], f) : crypt(ap_pairwise, f, false);
			if (f.empty())
				continue;
		}
		// Start of the EAPOL frame, behind the 802.11 header and the 8 bytes of SNAP header and
		// Ethernet type. The size test comes first in the condition, so the fixed offsets read
		// below stay inside the frame.
		const size_t at = IEEE80211_TYP_FRAME_HEADER_LEN;
		if (f.size() < at + 4 + WPA_KEY_DESC_LEN || memcmp(&f[IEEE80211_HDR_LEN], snap, 6) != 0 ||
		    get_be(&f[IEEE80211_HDR_LEN + 6], 2) != ETHERTYPE_EAPOL || f[at + 1] != EAPOL_TYPE_KEY)
			continue;
		const uint8_t* d = &f[at + 4];
		wlan_eapol_sent m;
		m.type = d[0];
		m.info = uint16_t(get_be(d + 1, 2));
		m.key_len = uint16_t(get_be(d + 3, 2));
		m.replay = get_be(d + 5, 8);
		m.nonce.assign(d + 13, d + 45);
		// The length the frame claims is cut to what is really there, so the copy cannot run past
		// its end.
		size_t len = std::min<size_t>(get_be(d + 93, 2), f.size() - at - 4 - WPA_KEY_DESC_LEN);
		m.key_data.assign(d + WPA_KEY_DESC_LEN, d + WPA_KEY_DESC_LEN + len);
		m.protected_frame = prot;
		// Message 2 carries the station's nonce: from here the access point has the PTK.
		bool msg2 = (m.info & EAPOL_KEY_INFO_TYPE) && m.nonce != wlan_bytes(WPA_NONCE_LEN, 0);
		// Message 4 with its zero nonce and group replies without the type bit leave the PTK
		// alone. A repeated message 2 with a fresh nonce derives it anew.
		if (msg2) {
			memcpy(snonce, m.nonce.data(), WPA_NONCE_LEN);
			wpa_derive_ptk(pmk, WPA_PMK_LEN, bssid, sta_mac, anonce, snonce, ptk);
			have_ptk = true;
		}
		// Checked after the derivation above, so message 2 is verified with the very key its own
		// nonce produced.
		m.mic_ok = false;
		const wpa_kie* kie = wpa_find_kie(m.info & EAPOL_KEY_INFO_VERSION);
		if (have_ptk && kie) {
			// A copy of the EAPOL frame alone, without any bytes trailing it. The MIC field is
			// zeroed in the copy, while d still points at the received value for the comparison.
			wlan_bytes frame(f.begin() + long(at), f.begin() + long(at + 4 + WPA_KEY_DESC_LEN + len));
			uint8_t mic[16];
			memset(&frame[4 + 77], 0, 16);
			kie->mic(ptk, frame.data(), frame.size(), mic);
			m.mic_ok = memcmp(mic, d + 77, 16) == 0;
		}
		eapol_sent.push_back(m);
	}
}

} // namespace tarn::test
