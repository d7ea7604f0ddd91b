#pragma once
// WPA and WPA2 key handshakes: the 4-way and group-key exchanges over EAPOL-Key frames
// that turn a pairwise master key into the ciphers of an association.
#include "net/wlan/net80211.h"

namespace tarn {

constexpr size_t WPA_PMK_LEN = 32;
constexpr size_t WPA_PTK_LEN = 64;
constexpr size_t WPA_GTK_MAX = 32;
constexpr size_t WPA_NONCE_LEN = 32;
constexpr size_t WPA_KEY_DESC_LEN = 95;
constexpr size_t WPA_RSNIE_LEN = 24;

// Key information bits.
constexpr uint16_t EAPOL_KEY_INFO_VERSION = 0x0007;
constexpr uint16_t EAPOL_KEY_INFO_TYPE = 0x0008; // pairwise
constexpr uint16_t EAPOL_KEY_INFO_INSTALL = 0x0040;
constexpr uint16_t EAPOL_KEY_INFO_KEY_ACK = 0x0080;
constexpr uint16_t EAPOL_KEY_INFO_KEY_MIC = 0x0100;
constexpr uint16_t EAPOL_KEY_INFO_SECURE = 0x0200;
constexpr uint16_t EAPOL_KEY_INFO_KEY_ENC = 0x1000;
constexpr uint8_t EAPOL_KEY_TYPE_RSN = 2;
constexpr uint8_t EAPOL_KEY_TYPE_WPA = 0xfe;

enum wpa_state : int32_t {
	WPA_WAITING = 0,
	WPA_READY = 1,
	WPA_WORKING = 2,
	WPA_SUCCESS = 3,
};

// A key descriptor in host order.
struct eapol_key_desc {
	uint8_t type;
	uint16_t info;
	uint16_t keysize;
	uint64_t replay;
	uint8_t nonce[WPA_NONCE_LEN];
	uint8_t iv[16];
	uint8_t rsc[8];
	uint8_t reserved[8];
	uint8_t mic[16];
	uint16_t datalen;
};

struct wpa_common_ctx {
	net80211_device* dev;
	uint8_t pmk[WPA_PMK_LEN];
	int32_t pmk_len;
	int32_t state;
	uint64_t replay;
	int32_t crypt;
	int32_t gcrypt;
	uint8_t ptk[WPA_PTK_LEN];
	uint8_t gtk[WPA_GTK_MAX];
	uint8_t anonce[WPA_NONCE_LEN];
	uint8_t snonce[WPA_NONCE_LEN];
	int32_t have_snonce;
	uint8_t* ap_rsnie;
	int32_t ap_rsnie_len;
	int32_t ap_rsnie_is_rsn;
	list_head list;
	// The PTK of the last message 1, kept apart until a message 3 proves it.
	uint8_t tptk[WPA_PTK_LEN];
	int32_t have_tptk;
	// The pairwise key in ptk is installed.
	int32_t ptk_installed;
	int32_t gtk_len;
	// The replay counter of the message 1 last answered.
	uint64_t msg1_replay;
	// Whether replay and msg1_replay hold a counter yet: the air may give any 64-bit
	// value, all ones included.
	int32_t have_replay;
	int32_t have_msg1_replay;
};

// The key-data handler of one descriptor version.
struct wpa_kie {
	int32_t version;
	void (*mic)(const void* kck, const void* msg, size_t len, void* mic);
	int (*decrypt)(const void* kek, const void* iv, void* msg, uint16_t* len);
};
TARN_TABLE_DECLARE(wpa_kie, wpa_kies);
// Orders: "01" HMAC-MD5/ARC4 (version 1), "02" HMAC-SHA1/AES (version 2).
#define WPA_KIE(order) TARN_TABLE_ENTRY(wpa_kies, order)

constexpr unsigned WPA_OBJECT = error_object(net_object::wpa);
constexpr int WPA_EINVAL = make_error(EINVAL, WPA_OBJECT);
constexpr int WPA_ENOTSUP = make_error(ENOTSUP, WPA_OBJECT);
constexpr int WPA_ENOENT = make_error(ENOENT, WPA_OBJECT);
constexpr int WPA_EACCES = make_error(EACCES, WPA_OBJECT);
constexpr int WPA_ENOMEM = make_error(ENOMEM, WPA_OBJECT);
static_assert(WPA_EINVAL == -0x1c266082 && WPA_ENOTSUP == -0x3c266083 && WPA_ENOENT == -0x2d26608e);
static_assert(WPA_EACCES == -0x0226608f && WPA_ENOMEM == -0x31266089);
constexpr unsigned WPA_PSK_OBJECT = error_object(net_object::wpa_psk);
constexpr int WPA_PSK_EACCES = make_error(EACCES, WPA_PSK_OBJECT);
// A "key" that is neither 8 to 63 characters nor 64 hexadecimal digits.
constexpr int WPA_PSK_EINVAL_LENGTH = make_error(EINVAL, WPA_PSK_OBJECT, 1);
static_assert(WPA_PSK_EACCES == -0x0227608f && WPA_PSK_EINVAL_LENGTH == -0x1c276182);

int wpa_make_rsnie(net80211_device* dev, uint8_t** ie);
int wpa_start(net80211_device* dev, wpa_common_ctx* ctx, const void* pmk, size_t pmk_len);
void wpa_stop(net80211_device* dev);
int wpa_eapol_key_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source);
const wpa_kie* wpa_find_kie(int version);
// The pairwise key expansion: PTK from PMK, both addresses and both nonces.
void wpa_derive_ptk(const uint8_t* pmk, size_t pmk_len, const uint8_t aa[6], const uint8_t spa[6],
		    const uint8_t anonce[32], const uint8_t snonce[32], uint8_t ptk[WPA_PTK_LEN]);
// The PMK from the "key" value: 64 hexadecimal digits are the key itself, 8 to 63
// characters a passphrase salted with the SSID.
int wpa_psk_pmk(const char* key, const char* ssid, uint8_t pmk[WPA_PMK_LEN]);

} // namespace tarn
