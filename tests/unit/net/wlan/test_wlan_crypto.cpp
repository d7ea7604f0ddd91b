// The 802.11 ciphers and key derivations against published vectors and independent
// computations, and their replay and integrity checks.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "core/iobuf.h"
#include "crypto/aes.h"
#include "net/wlan/crypto_wlan.h"
#include "net/wlan/wpa.h"
#include "tests/platform/wlan_station.h"

namespace tarn {
namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string& s) {
	bytes out;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
	return out;
}
std::string tohex(const uint8_t* p, size_t n) {
	static const char* d = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}
io_buffer* iob_of(const bytes& b) {
	io_buffer* iobuf = alloc_iob(b.size());
	memcpy(iob_put(iobuf, b.size()), b.data(), b.size());
	return iobuf;
}
bytes bytes_of(io_buffer* iobuf) {
	auto* p = static_cast<uint8_t*>(iobuf->data);
	return bytes(p, p + iob_len(iobuf));
}

struct installed {
	net80211_crypto* c = nullptr;
	installed(int alg, const bytes& key, const uint8_t* rsc = nullptr) {
		EXPECT_EQ(sec80211_install(&c, alg, key.data(), static_cast<int>(key.size()), rsc), 0);
	}
	~installed() { net80211_crypto_free(&c); }
	// Decrypts and frees the result; returns the plain frame or empty.
	bytes decrypt(const bytes& frame) {
		io_buffer* in = iob_of(frame);
		io_buffer* out = c->decrypt(c, in);
		free_iob(in);
		if (!out)
			return {};
		bytes r = bytes_of(out);
		free_iob(out);
		return r;
	}
	bytes encrypt(const bytes& frame) {
		io_buffer* in = iob_of(frame);
		io_buffer* out = c->encrypt(c, in);
		free_iob(in);
		bytes r = out ? bytes_of(out) : bytes{};
		free_iob(out);
		return r;
	}
};

TEST(WlanPsk, PassphraseVectors) {
	struct {
		const char* pass;
		const char* ssid;
		const char* psk;
	} cases[] = {
		{"password", "IEEE", "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"},
		{"ThisIsAPassword", "ThisIsASSID", "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
		{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
		 "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
	};
	for (auto& c : cases) {
		uint8_t pmk[32];
		ASSERT_EQ(wpa_psk_pmk(c.pass, c.ssid, pmk), 0);
		EXPECT_EQ(tohex(pmk, 32), c.psk) << c.pass;
	}
}

TEST(WlanPsk, SixtyFourHexDigitsAreThePmkAndOtherLengthsAreRefused) {
	uint8_t pmk[32];
	const char* psk = "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e";
	ASSERT_EQ(wpa_psk_pmk(psk, "anything", pmk), 0);
	EXPECT_EQ(tohex(pmk, 32), psk);
	std::string not_hex(64, 'g');
	EXPECT_EQ(wpa_psk_pmk(not_hex.c_str(), "x", pmk), WPA_PSK_EINVAL_LENGTH);
	EXPECT_EQ(wpa_psk_pmk("1234567", "x", pmk), WPA_PSK_EINVAL_LENGTH);
	EXPECT_EQ(wpa_psk_pmk(std::string(8, 'a').c_str(), "x", pmk), 0);
	EXPECT_EQ(wpa_psk_pmk(std::string(63, 'a').c_str(), "x", pmk), 0);
}

TEST(WlanPsk, PtkPutsTheSmallerAddressAndNonceFirst) {
	bytes pmk = hex("f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
	const uint8_t aa[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, spa[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	uint8_t an[32], sn[32], ptk[64], ptk2[64];
	memset(an, 1, 32);
	memset(sn, 2, 32);
	wpa_derive_ptk(pmk.data(), 32, aa, spa, an, sn, ptk);
	EXPECT_EQ(tohex(ptk, 64), "48cef9e26c1917f47a19486f957cba401e356e45da6f4f76b528bc0d0882ed30"
				  "8a8faf50b653e2cc9577d4eb65ac0d175526dc35d27e78fa60ecd46fd52340f7");
	// The roles swapped give the same key: the order comes from the values.
	wpa_derive_ptk(pmk.data(), 32, spa, aa, sn, an, ptk2);
	EXPECT_EQ(tohex(ptk2, 64), tohex(ptk, 64));
}

TEST(WlanTkip, MichaelChain) {
	const char* msgs[] = {"", "M", "Mi", "Mic", "Mich", "Michael"};
	const char* want[] = {"82925c1ca1d130b8", "434721ca40639b3f", "e8f9becae97e5d29",
			      "90038fc6cf13c1db", "d55e100510128986", "0a942b124ecaa546"};
	uint8_t key[8] = {};
	for (unsigned i = 0; i < 6; i++) {
		uint8_t mic[8];
		tkip_michael(key, nullptr, nullptr, msgs[i], strlen(msgs[i]), mic);
		EXPECT_EQ(tohex(mic, 8), want[i]) << msgs[i];
		memcpy(key, mic, 8);
	}
}

TEST(WlanTkip, KeyMixing) {
	bytes tk = hex("000102030405060708090a0b0c0d0e0f");
	const uint8_t ta[6] = {0x10, 0x22, 0x33, 0x44, 0x55, 0x66};
	struct {
		uint32_t iv32;
		uint16_t iv16;
		const char* key;
	} cases[] = {
		{0, 0, "00200033ea8d2f60ca6d1374234a660b"},
		{0, 1, "00200190ffdc314389a9d9d074fd20aa"},
		{0x20dcfd43, 0xffff, "ff7fffb31346021f3d880c15d88d660c"},
		{0x20dcfd44, 0, "0020002f161825027607b797da175e6d"},
	};
	for (auto& c : cases) {
		uint16_t p1k[5];
		uint8_t rc4key[16];
		tkip_mix_1(p1k, tk.data(), ta, c.iv32);
		tkip_mix_2(rc4key, p1k, tk.data(), c.iv16);
		EXPECT_EQ(tohex(rc4key, 16), c.key) << std::hex << c.iv32 << ":" << c.iv16;
	}
}

// A data frame from the access point: FromDS, A1 station, A2 BSSID, A3 source.
bytes from_ap_header(uint16_t seq = 0x10) {
	bytes h = hex("08020000"
		      "02000000000a"
		      "02000000000b"
		      "02000000000c");
	h.push_back(static_cast<uint8_t>(seq));
	h.push_back(static_cast<uint8_t>(seq >> 8));
	return h;
}

// A header whose three addresses are alike: TKIP seals towards the access point and opens
// what comes from it, over other addresses, so only with these (and its two MIC keys
// alike) does one instance open what another sealed.
bytes alike_addresses_header() {
	bytes h = from_ap_header();
	std::copy(h.begin() + 4, h.begin() + 10, h.begin() + 10);
	std::copy(h.begin() + 4, h.begin() + 10, h.begin() + 16);
	return h;
}

// Frames of the access point made by an independent TKIP encoder, TSC 1 and 2.
TEST(WlanTkip, PeerFramesReplayAndForgery) {
	bytes key(32);
	for (unsigned i = 0; i < 32; i++)
		key[i] = static_cast<uint8_t>(i);
	installed sta(NET80211_CRYPT_TKIP, key);
	bytes hdr = from_ap_header();
	bytes prot = hdr;
	prot[1] |= 0x40;
	auto frame = [&](const char* payload) {
		bytes f = prot, p = hex(payload);
		f.insert(f.end(), p.begin(), p.end());
		return f;
	};
	bytes f1 = frame("0020012000000000fed32dda1b993866d8b61a7c670e286c8ba4e7c94612");
	bytes f2 = frame("00200220000000001b946c364833c0442c5f098cb1b637f06c89e83e43f4");
	bytes want = hdr, body = hex("aaaa0300000008004500");
	want.insert(want.end(), body.begin(), body.end());
	bytes forged = f2;
	forged[34] ^= 1;
	EXPECT_TRUE(sta.decrypt(forged).empty());
	EXPECT_EQ(sta.decrypt(f1), want) << "a failed frame does not raise the counter";
	EXPECT_TRUE(sta.decrypt(f1).empty()) << "the same TSC again is a replay";
	EXPECT_EQ(sta.decrypt(f2), want);
	// A receive counter from the handshake: iv16 in its first two bytes, then iv32.
	const struct {
		bytes rsc;
		bool f1, f2;
	} rscs[] = {
		{hex("000000000000"), true, true},
		{hex("010000000000"), false, true},
		{hex("ffff00000000"), false, false},
		{hex("000000000001"), false, false},
	};
	for (auto& r : rscs) {
		installed late(NET80211_CRYPT_TKIP, key, r.rsc.data());
		EXPECT_EQ(!late.decrypt(f1).empty(), r.f1) << tohex(r.rsc.data(), 6);
		EXPECT_EQ(!late.decrypt(f2).empty(), r.f2) << tohex(r.rsc.data(), 6);
	}
	// The station's own frames: IV header with TSC 1, 20 bytes more, protected.
	bytes out = sta.encrypt(want);
	ASSERT_EQ(out.size(), want.size() + 20);
	EXPECT_EQ(out[1] & 0x40, 0x40);
	EXPECT_EQ(bytes(out.begin() + 24, out.begin() + 32), hex("0020012000000000"));
}

// The TKIP sequence counter is 48 bits, iv32 above iv16: frames from the access point in
// this order are taken while their counter rises, across the wrap of iv16 (a new phase 1)
// and of iv32's low half, and refused (and counted) at or below the last one taken.
TEST(WlanTkip, SequenceCounterEdges) {
	test::wlan_station st(test::wlan_sec::tkip);
	ASSERT_TRUE(st.bring_to(test::wlan_stage::up));
	const struct {
		uint64_t tsc;
		bool taken;
	} cases[] = {
		{0x00000000fffe, true},  {0x00000000ffff, true},  {0x00000000ffff, false}, {0x000000010000, true},
		{0x00000000ffff, false}, {0x000000010000, false}, {0x000000010001, true},  {0x0000ffff0000, true},
		{0x000100000000, true},  {0x0000ffffffff, false}, {0xffffffffffff, true},  {0xfffffffffffe, false},
	};
	for (auto& c : cases) {
		uint32_t good = st.netdev->rx_stats.good, errors = st.decrypt_errors();
		st.ap_tsc = c.tsc - 1;
		st.hear(st.data(0x0800, bytes(28, 0x45), true));
		st.run(4);
		EXPECT_EQ(st.netdev->rx_stats.good - good, c.taken ? 1u : 0u) << std::hex << c.tsc;
		EXPECT_EQ(st.decrypt_errors() - errors, c.taken ? 0u : 1u) << std::hex << c.tsc;
	}
}

// The station's own counter: after iv16 0xffff comes iv32 1 with iv16 0, in the IV header
// (TSC1, seed, TSC0, key id, then iv32 little-endian) and under a fresh phase 1 that the
// other end opens.
TEST(WlanTkip, OwnCounterCarriesIntoIv32) {
	bytes key(32, 0x21);
	installed sta(NET80211_CRYPT_TKIP, key), ap(NET80211_CRYPT_TKIP, key);
	bytes frame = alike_addresses_header();
	for (unsigned i = 1; i < 0xffff; i++)
		ASSERT_FALSE(sta.encrypt(frame).empty());
	bytes last = sta.encrypt(frame), next = sta.encrypt(frame);
	EXPECT_EQ(bytes(last.begin() + 24, last.begin() + 32), hex("ff7fff2000000000"));
	EXPECT_EQ(bytes(next.begin() + 24, next.begin() + 32), hex("0020002001000000"));
	EXPECT_EQ(ap.decrypt(last), frame);
	EXPECT_EQ(ap.decrypt(next), frame);
}

TEST(WlanTkip, InitWantsThirtyTwoBytes) {
	net80211_crypto* c = nullptr;
	uint8_t key[16] = {};
	EXPECT_EQ(sec80211_install(&c, NET80211_CRYPT_TKIP, key, 16, nullptr), TKIP_EINVAL);
	net80211_crypto_free(&c);
}

TEST(WlanCcmp, MpduExampleDecrypts) {
	installed c(NET80211_CRYPT_CCMP, hex("c97c1f67ce371185514a8a19f2bdd52f"));
	bytes frame = hex("0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033"
			  "0ce70020769703b5"
			  "f3d0a2fe9a3dbf2342a643e43246e80c3c04d019"
			  "7845ce0b16f97623");
	bytes out = c.decrypt(frame);
	EXPECT_EQ(tohex(out.data(), out.size()), "0808c32c0fd2e128a57c5030f1844408abaea5b8fcba8033"
						 "f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050");
	EXPECT_TRUE(c.decrypt(frame).empty()) << "the same PN twice is a replay";
}

TEST(WlanCcmp, BadMicDoesNotRaiseThePn) {
	bytes key = hex("000102030405060708090a0b0c0d0e0f");
	installed ap(NET80211_CRYPT_CCMP, key), sta(NET80211_CRYPT_CCMP, key);
	bytes plain = from_ap_header();
	bytes body = hex("aaaa030000000800");
	plain.insert(plain.end(), body.begin(), body.end());
	bytes f1 = ap.encrypt(plain), f2 = ap.encrypt(plain);
	EXPECT_EQ(bytes(f1.begin() + 24, f1.begin() + 32), hex("0100002000000000"));
	f2.back() ^= 0x80;
	EXPECT_TRUE(sta.decrypt(f2).empty());
	EXPECT_FALSE(sta.decrypt(f1).empty());
	// A receive counter from the handshake refuses frames at or below it.
	const uint8_t rsc[6] = {5, 0, 0, 0, 0, 0};
	installed late(NET80211_CRYPT_CCMP, key, rsc);
	EXPECT_TRUE(late.decrypt(f1).empty());
	EXPECT_TRUE(sta.decrypt(bytes(f1.begin(), f1.begin() + 39)).empty());
}

TEST(WlanWep, ExampleFrameDecryptsAndRoundTrips) {
	bytes key = {'t', 'a', 'r', 'n', '5'};
	installed c(NET80211_CRYPT_WEP, key);
	bytes hdr = from_ap_header();
	bytes prot = hdr;
	prot[1] |= 0x40;
	bytes frame = prot;
	bytes enc = hex("010203004c0f388876fdad733b8525d8dcacd7efab");
	frame.insert(frame.end(), enc.begin(), enc.end());
	bytes out = c.decrypt(frame);
	bytes want = hdr;
	bytes body = hex("aaaa030000000800");
	want.insert(want.end(), body.begin(), body.end());
	want.insert(want.end(), {'h', 'e', 'l', 'l', 'o'});
	EXPECT_EQ(out, want);
	bytes again = c.encrypt(want);
	EXPECT_EQ(again.size(), want.size() + 8);
	EXPECT_EQ(c.decrypt(again), want);
	again[30] ^= 1;
	EXPECT_TRUE(c.decrypt(again).empty());
	EXPECT_TRUE(c.decrypt(bytes(frame.begin(), frame.begin() + 31)).empty());
}

// Keys of the cipher's own length are taken and one byte either side refused; the
// shortest whole frame of each cipher (a header, its cipher header and check values, no
// body) decrypts, and one byte less is refused.
TEST(WlanCiphers, KeyLengthsAndShortestFrames) {
	const struct {
		int alg;
		size_t keylen;
		int rc;
	} keys[] = {
		{NET80211_CRYPT_CCMP, 15, CCMP_EINVAL}, {NET80211_CRYPT_CCMP, 16, 0},
		{NET80211_CRYPT_CCMP, 17, CCMP_EINVAL}, {NET80211_CRYPT_TKIP, 31, TKIP_EINVAL},
		{NET80211_CRYPT_TKIP, 32, 0},           {NET80211_CRYPT_TKIP, 33, TKIP_EINVAL},
	};
	for (auto& k : keys) {
		net80211_crypto* c = nullptr;
		bytes key(k.keylen, 0x42);
		EXPECT_EQ(sec80211_install(&c, k.alg, key.data(), int(k.keylen), nullptr), k.rc)
			<< k.alg << " key of " << k.keylen;
		net80211_crypto_free(&c);
	}

	bytes tkip_key(32, 0x21);
	const struct {
		int alg;
		bytes key;
		size_t shortest; // 24-byte header, then: IV and ICV; CCMP header and MIC; IV, MIC and ICV
	} frames[] = {
		{NET80211_CRYPT_WEP, bytes{'t', 'a', 'r', 'n', '5'}, 24 + 4 + 4},
		{NET80211_CRYPT_CCMP, bytes(16, 0x42), 24 + 8 + 8},
		{NET80211_CRYPT_TKIP, tkip_key, 24 + 8 + 8 + 4},
	};
	for (auto& f : frames) {
		installed ap(f.alg, f.key), sta(f.alg, f.key);
		bytes empty = alike_addresses_header();
		bytes sealed = ap.encrypt(empty);
		ASSERT_EQ(sealed.size(), f.shortest) << f.alg;
		EXPECT_TRUE(sta.decrypt(bytes(sealed.begin(), sealed.end() - 1)).empty()) << f.alg;
		EXPECT_EQ(sta.decrypt(sealed), empty) << f.alg;
	}
}

// The replay counter of CCMP is all six bytes of the packet number: the standard's
// example frame (PN b5:03:97:76:e7:0c) against receive counters just below and at it.
TEST(WlanCcmp, PacketNumberEdges) {
	const bytes key = hex("c97c1f67ce371185514a8a19f2bdd52f");
	const bytes frame = hex("0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033"
				"0ce70020769703b5"
				"f3d0a2fe9a3dbf2342a643e43246e80c3c04d019"
				"7845ce0b16f97623");
	const struct {
		const char* what;
		bytes rsc; // little-endian, as a handshake gives it
		bool taken;
	} cases[] = {
		{"counter one below", hex("0be7769703b5"), true},
		{"counter at the PN", hex("0ce7769703b5"), false},
		{"counter above in its top byte only", hex("0000000000b6"), false},
		{"counter below in its top byte only", hex("ffffffffffb4"), true},
	};
	for (auto& c : cases) {
		installed sta(NET80211_CRYPT_CCMP, key, c.rsc.data());
		EXPECT_EQ(sta.decrypt(frame).empty(), !c.taken) << c.what;
	}
}

// The CCMP MIC covers the frame control with the bits a retransmission or power saving
// may change masked (subtype bits 4-6, retry, power management, more data), the three
// addresses and the fragment number; not the duration or the sequence number. A frame
// changed on the way in a covered field is refused, in any other it is taken.
TEST(WlanCcmp, WhatTheMicCovers) {
	bytes key = hex("000102030405060708090a0b0c0d0e0f");
	installed ap(NET80211_CRYPT_CCMP, key), sta(NET80211_CRYPT_CCMP, key);
	const struct {
		const char* what;
		size_t at;
		uint8_t flip;
		bool taken;
	} cases[] = {
		{"subtype bit 4", 0, 0x10, true},    {"subtype bit 6", 0, 0x40, true},
		{"subtype bit 7", 0, 0x80, false},   {"ToDS", 1, 0x01, false},
		{"more fragments", 1, 0x04, false},  {"retry", 1, 0x08, true},
		{"power management", 1, 0x10, true}, {"more data", 1, 0x20, true},
		{"order", 1, 0x80, false},           {"duration", 2, 0x01, true},
		{"address 1", 4, 0x01, false},       {"address 2", 10, 0x80, false},
		{"address 3", 21, 0x01, false},      {"fragment number", 22, 0x01, false},
		{"sequence number", 22, 0x10, true}, {"sequence number, top bit", 23, 0x80, true},
	};
	for (auto& c : cases) {
		bytes plain = from_ap_header(), body = hex("aaaa0300000008004500");
		plain.insert(plain.end(), body.begin(), body.end());
		bytes sealed = ap.encrypt(plain);
		sealed[c.at] ^= c.flip;
		bytes out = sta.decrypt(sealed);
		EXPECT_EQ(!out.empty(), c.taken) << c.what;
		if (!out.empty()) {
			EXPECT_EQ(bytes(out.begin() + 24, out.end()), body) << c.what;
		}
	}
}

TEST(WlanKeyData, AesUnwrapRefusesShortOrRaggedData) {
	const wpa_kie* kie = wpa_find_kie(2);
	ASSERT_NE(kie, nullptr);
	bytes kek = hex("000102030405060708090a0b0c0d0e0f");
	bytes wrapped = hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
	uint16_t len = static_cast<uint16_t>(wrapped.size());
	ASSERT_EQ(kie->decrypt(kek.data(), nullptr, wrapped.data(), &len), 0);
	EXPECT_EQ(len, 16);
	EXPECT_EQ(tohex(wrapped.data(), 16), "00112233445566778899aabbccddeeff");
	for (uint16_t bad : {0, 8, 16, 25}) {
		bytes buf(32);
		uint16_t l = bad;
		EXPECT_EQ(kie->decrypt(kek.data(), nullptr, buf.data(), &l), CCMP_EINVAL) << bad;
	}
	// One block wrapped whole (00112233 44556677, by the same six rounds) is still too
	// short to hold a key.
	bytes one_block = hex("b82669ca42cb86233b5e5cfeacee620b");
	len = 16;
	EXPECT_EQ(kie->decrypt(kek.data(), nullptr, one_block.data(), &len), CCMP_EINVAL);
}

} // namespace
} // namespace tarn
