/*
 * Defines the data model and calls shared by wireless drivers, the 802.11 layer, its ciphers and
 * its handshakers. A driver allocates a device, registers it with an operations table and a
 * hardware description, then passes in received frames and reports finished transmissions. The
 * device ties the rest together: channel and rate lists with the indexes in use, a state word,
 * cipher and handshaker slots, and one context pointer for a scan or an association. Changed radio
 * settings reach the driver through net80211_config as a set of bits. Frame layouts, element ids
 * and error numbers complete the shared vocabulary.
 */
#pragma once
// The 802.11 layer: wireless NICs are net devices whose link layer is "802.11"; their
// drivers fill a hardware description and supply the radio operations, and this layer
// does the framing, security, scanning, association and rate choice in between.
#include "core/errno.h"
#include "core/error_objects.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/process.h"
#include "core/tables.h"
#include "net/netdevice.h"
#include "support/endian.h"

namespace tarn {

struct net80211_device;
struct net80211_wlan;
struct rc80211_ctx;

// Sizes both the hardware's list and the device's own; indexes into them are kept in a uint8_t.
constexpr size_t NET80211_MAX_CHANNELS = 40;
// net80211_device::basic_rates holds one bit per rate index in 32 bits, so this must not grow past
// 32.
constexpr size_t NET80211_MAX_RATES = 16;
constexpr size_t NET80211_NR_BANDS = 2;
constexpr size_t NET80211_ESSID_LEN = 32;
constexpr unsigned NET80211_NR_FRAG_CACHES = 3;
// One slot for each value of the 4-bit fragment number, 0 to 15.
constexpr unsigned NET80211_NR_FRAGS = 16;

// Band numbers index hw->rates and hw->nr_rates. The BAND_BIT values below are masks, 1 shifted by
// the band number, so band 1 has mask 2; the two kinds must not be mixed.
constexpr uint8_t NET80211_BAND_2GHZ = 0;
constexpr uint8_t NET80211_BAND_5GHZ = 1;
constexpr uint32_t NET80211_BAND_BIT_2GHZ = 1;
constexpr uint32_t NET80211_BAND_BIT_5GHZ = 2;

// hw flags
constexpr uint32_t NET80211_HW_RX_HAS_FCS = 2;
// net80211_process_ie clears the matching PHY flag when one of these is set, whatever the access
// point announces.
constexpr uint32_t NET80211_HW_NO_SHORT_PREAMBLE = 4;
constexpr uint32_t NET80211_HW_NO_SHORT_SLOT = 8;

// signal types
constexpr uint32_t NET80211_SIGNAL_NONE = 0;
constexpr uint32_t NET80211_SIGNAL_ARBITRARY = 1;
constexpr uint32_t NET80211_SIGNAL_DB = 2;
constexpr uint32_t NET80211_SIGNAL_DBM = 3;

// phy_flags
constexpr uint32_t NET80211_PHY_USE_PROTECTION = 2;
constexpr uint32_t NET80211_PHY_USE_SHORT_PREAMBLE = 4;
constexpr uint32_t NET80211_PHY_USE_SHORT_SLOT = 8;

// config change bits
constexpr int NET80211_CFG_CHANNEL = 1;
constexpr int NET80211_CFG_RATE = 2;
constexpr int NET80211_CFG_ASSOC = 4;
constexpr int NET80211_CFG_PHY_PARAMS = 8;

// state word
constexpr uint16_t NET80211_STATUS_MASK = 0x7f;
constexpr uint16_t NET80211_IS_REASON = 0x80;
constexpr uint16_t NET80211_PROBED = 0x0100;
constexpr uint16_t NET80211_AUTHENTICATED = 0x0200;
constexpr uint16_t NET80211_ASSOCIATED = 0x0400;
constexpr uint16_t NET80211_CRYPTO_SYNCED = 0x0800;
constexpr uint16_t NET80211_WORKING = 0x1000;
constexpr uint16_t NET80211_WAITING = 0x2000;
constexpr uint16_t NET80211_NO_ASSOC = 0x4000;
constexpr uint16_t NET80211_AUTO_SSID = 0x8000;

// Used for the hardware's list as well as the device's. Entries are matched by center_freq, in
// MHz, when the two lists are combined.
struct net80211_channel {
	uint8_t band;
	uint8_t channel_nr;
	uint16_t center_freq;
	// Taken over from the driver's entry for the same frequency; this layer does not interpret it
	// while filtering.
	uint16_t hw_value;
	// Zero means that no limit is known, so it never wins over a real limit.
	uint8_t maxpower;
};

// What the radio can do. Channel and rate handling reads it to narrow down what access points
// announce.
struct net80211_hw_info {
	uint8_t hwaddr[6];
	uint32_t modes;
	uint32_t bands;
	uint32_t flags;
	uint32_t signal_type;
	uint32_t signal_max;
	net80211_channel channels[NET80211_MAX_CHANNELS];
	// Zero turns channel filtering off instead of rejecting every channel.
	uint32_t nr_channels;
	// In units of 100 kbit/s, the unit net80211_process_ie converts to; an announced rate survives
	// only if it equals an entry here exactly.
	uint16_t rates[NET80211_NR_BANDS][NET80211_MAX_RATES];
	uint32_t nr_rates[NET80211_NR_BANDS];
	uint32_t channel_change_time;
};

struct net80211_device_operations {
	int (*open)(net80211_device* dev);
	void (*close)(net80211_device* dev);
	int (*transmit)(net80211_device* dev, io_buffer* iobuf);
	void (*poll)(net80211_device* dev);
	void (*irq)(net80211_device* dev, int enable);
	// May be null, in which case net80211_config reports success. The argument is a set of
	// NET80211_CFG_ bits; the new values are read from the device, which is updated beforehand.
	int (*config)(net80211_device* dev, int changed);
};
extern const net80211_device_operations net80211_null_operations;

// ---- ciphers and handshakers ------------------------------------------------------------

enum net80211_crypto_alg : int32_t {
	NET80211_CRYPT_NONE = 0,
	NET80211_CRYPT_WEP = 1,
	NET80211_CRYPT_TKIP = 2,
	NET80211_CRYPT_CCMP = 3,
	NET80211_CRYPT_UNKNOWN = 4,
};
enum net80211_security_proto : int32_t {
	NET80211_SECPROT_NONE = 0,
	NET80211_SECPROT_PSK = 1,
	NET80211_SECPROT_EAP = 2,
	NET80211_SECPROT_UNKNOWN = 3,
};

// Serves both as table entry and as working instance. An entry such as wep_crypto has a null priv,
// so an instance needs its own area of priv_len bytes before init is called, because init writes
// the key there.
struct net80211_crypto {
	int32_t algorithm;
	int (*init)(net80211_crypto* crypto, const void* key, int keylen, const void* rsc);
	// In the WEP cipher, both directions return a new buffer or null and leave the input to the
	// caller. Code calling through these pointers must therefore still dispose of the input.
	io_buffer* (*encrypt)(net80211_crypto* crypto, io_buffer* iobuf);
	io_buffer* (*decrypt)(net80211_crypto* crypto, io_buffer* iobuf);
	int32_t priv_len;
	void* priv;
};
TARN_TABLE_DECLARE(net80211_crypto, net80211_crypto_table);
// Orders: "01" WEP, "02" CCMP, "03" TKIP.
#define NET80211_CRYPTO(order) TARN_TABLE_ENTRY(net80211_crypto_table, order)

// Follows the same pattern as the ciphers: the entry states how much private memory it wants in
// priv_len, and priv points to the instance's own area.
struct net80211_handshaker {
	int32_t protocol;
	int (*init)(net80211_device* dev);
	int (*start)(net80211_device* dev);
	int (*step)(net80211_device* dev);
	int (*change_key)(net80211_device* dev);
	void (*stop)(net80211_device* dev);
	int32_t priv_len;
	int32_t started;
	void* priv;
};
TARN_TABLE_DECLARE(net80211_handshaker, net80211_handshakers);
// Orders: "01" none, "02" PSK.
#define NET80211_HANDSHAKER(order) TARN_TABLE_ENTRY(net80211_handshakers, order)

// ---- the device ---------------------------------------------------------------------------

struct net80211_frag_cache {
	uint8_t in_use;
	uint16_t seqnr;
	uint32_t start_ticks;
	// Wide enough to be indexed by ieee80211_frag, whose result is at most 15.
	io_buffer* iob[NET80211_NR_FRAGS];
};

struct net80211_rx_info {
	int32_t signal;
	list_head list;
};

// The indexes channel, rate and rtscts_rate refer to the lists held here, not to those in hw.
// Whoever rebuilds or reorders a list must recompute them, as the code for information elements
// does by remembering the old frequency, channel number or rate value.
struct net80211_device {
	net_device* netdev;
	list_head list;
	const net80211_device_operations* op;
	void* priv;
	net80211_hw_info* hw;
	net80211_channel channels[NET80211_MAX_CHANNELS];
	uint8_t nr_channels;
	// Index into channels, not a channel number. It is 0 when the list is empty, so compare it
	// with nr_channels before relying on the entry.
	uint8_t channel;
	// In units of 100 kbit/s; sorted ascending once net80211_process_ie has handled a rates
	// element.
	uint16_t rates[NET80211_MAX_RATES];
	uint8_t nr_rates;
	uint8_t rate;
	// Index of a basic rate no faster than the current one, or 0 if there is none. It depends on
	// rate and basic_rates, so call net80211_set_rtscts_rate after changing either.
	uint8_t rtscts_rate;
	// Bit i belongs to rates[i], so the bits have to move whenever the rates do.
	uint32_t basic_rates;
	process proc_assoc;
	net80211_wlan* associating;
	// Shared by scans and associations, which use different structures; net80211_end_ctx ends
	// whichever one is held.
	void* ctx;
	net80211_handshaker* handshaker;
	uint16_t state;
	int32_t assoc_rc;
	// A complete element including its id and length bytes, or null. The id decides where
	// net80211_marshal_request_info places it, and the second byte plus 2 is the number of bytes
	// copied.
	uint8_t* rsn_ie;
	net80211_crypto* crypto;
	net80211_crypto* gcrypto;
	uint8_t bssid[6];
	// The extra byte holds the terminator, as a name may fill all 32 bytes.
	char essid[NET80211_ESSID_LEN + 1];
	uint16_t aid;
	uint64_t last_beacon_timestamp;
	uint32_t tx_beacon_interval;
	uint32_t rx_beacon_interval;
	uint32_t phy_flags;
	int32_t last_signal;
	rc80211_ctx* rctl;
	net80211_frag_cache frags[NET80211_NR_FRAG_CACHES];
	uint16_t last_tx_seqnr;
	uint16_t last_rx_seq;
	list_head mgmt_queue;
	list_head mgmt_info_queue;
	int32_t keep_mgmt;
	// Tick at which the key handshake began; it is abandoned when it takes too long.
	uint32_t handshake_start;
};

extern list_head net80211_devices;

// ---- frames ---------------------------------------------------------------------------------

struct ieee80211_frame {
	// The fc constants below are applied to this field without byte swapping, which relies on a
	// host whose byte order matches the little-endian frame.
	uint16_t fc;
	uint16_t duration;
	uint8_t addr1[6];
	uint8_t addr2[6];
	uint8_t addr3[6];
	uint16_t seq;
} __attribute__((packed));
// Offsets throughout the layer use IEEE80211_HDR_LEN, so the packed structure must match it byte
// for byte.
static_assert(sizeof(ieee80211_frame) == 24);
constexpr size_t IEEE80211_HDR_LEN = 24;
constexpr size_t IEEE80211_LLC_HDR_LEN = 8;
constexpr size_t IEEE80211_TYP_FRAME_HEADER_LEN = IEEE80211_HDR_LEN + IEEE80211_LLC_HDR_LEN;
constexpr size_t IEEE80211_MAX_DATA_LEN = 2304;
constexpr size_t IEEE80211_FCS_LEN = 4;

constexpr uint16_t IEEE80211_FC_VERSION = 0x0003;
constexpr uint16_t IEEE80211_FC_TYPE = 0x000c;
constexpr uint16_t IEEE80211_FC_SUBTYPE = 0x00f0;
constexpr uint16_t IEEE80211_TYPE_MGMT = 0x0000;
constexpr uint16_t IEEE80211_TYPE_CTRL = 0x0004;
constexpr uint16_t IEEE80211_TYPE_DATA = 0x0008;
constexpr uint16_t IEEE80211_FC_TODS = 0x0100;
constexpr uint16_t IEEE80211_FC_FROMDS = 0x0200;
constexpr uint16_t IEEE80211_FC_MORE_FRAG = 0x0400;
constexpr uint16_t IEEE80211_FC_RETRY = 0x0800;
// Set on the copy that WEP encryption produces and cleared again on the copy that decryption
// produces.
constexpr uint16_t IEEE80211_FC_PROTECTED = 0x4000;

// Subtypes are already shifted into place: a beacon is subtype 8, hence 0x80. Since the management
// type is 0, such a value can be used as frame control bits directly.
constexpr uint16_t IEEE80211_STYPE_ASSOC_REQ = 0x00;
constexpr uint16_t IEEE80211_STYPE_ASSOC_RESP = 0x10;
constexpr uint16_t IEEE80211_STYPE_REASSOC_RESP = 0x30;
constexpr uint16_t IEEE80211_STYPE_PROBE_REQ = 0x40;
constexpr uint16_t IEEE80211_STYPE_PROBE_RESP = 0x50;
constexpr uint16_t IEEE80211_STYPE_BEACON = 0x80;
constexpr uint16_t IEEE80211_STYPE_DISASSOC = 0xa0;
constexpr uint16_t IEEE80211_STYPE_AUTH = 0xb0;
constexpr uint16_t IEEE80211_STYPE_DEAUTH = 0xc0;
constexpr uint16_t IEEE80211_STYPE_ACTION = 0xd0;

// The sequence field packs two numbers: 0x1234 is fragment 4 of sequence number 0x123.
inline unsigned ieee80211_frag(uint16_t seq) { return seq & 0x000f; }
inline unsigned ieee80211_seqnr(uint16_t seq) { return seq >> 4; }

// Information element ids.
constexpr uint8_t IEEE80211_IE_SSID = 0;
constexpr uint8_t IEEE80211_IE_RATES = 1;
constexpr uint8_t IEEE80211_IE_DS_PARAM = 3;
constexpr uint8_t IEEE80211_IE_COUNTRY = 7;
constexpr uint8_t IEEE80211_IE_CHALLENGE_TEXT = 16;
constexpr uint8_t IEEE80211_IE_ERP_INFO = 42;
constexpr uint8_t IEEE80211_IE_RSN = 48;
constexpr uint8_t IEEE80211_IE_EXT_RATES = 50;
constexpr uint8_t IEEE80211_IE_VENDOR = 221;

// Capability bits
constexpr uint16_t IEEE80211_CAPAB_ESS = 0x0001;
constexpr uint16_t IEEE80211_CAPAB_IBSS = 0x0002;
constexpr uint16_t IEEE80211_CAPAB_PRIVACY = 0x0010;
constexpr uint16_t IEEE80211_CAPAB_SHORT_PMBL = 0x0020;
constexpr uint16_t IEEE80211_CAPAB_SHORT_SLOT = 0x0400;

// Fixed parts of management bodies (after the 24-byte header).
constexpr size_t IEEE80211_BEACON_FIXED = 12;    // timestamp, interval, capability
constexpr size_t IEEE80211_ASSOC_RESP_FIXED = 6; // capability, status, aid
constexpr size_t IEEE80211_AUTH_FIXED = 6;       // algorithm, sequence, status
constexpr size_t IEEE80211_DISASSOC_FIXED = 2;   // reason

constexpr uint16_t IEEE80211_AUTH_OPEN_SYSTEM = 0;
constexpr uint16_t IEEE80211_AUTH_SHARED_KEY = 1;
constexpr uint16_t IEEE80211_STATUS_FAILURE = 1;
constexpr uint16_t IEEE80211_STATUS_AUTH_ALGO_UNSUPP = 13;
constexpr uint16_t IEEE80211_STATUS_AUTH_CHALL_INVALID = 15;
constexpr uint16_t IEEE80211_REASON_UNSPECIFIED = 1;
constexpr uint16_t IEEE80211_REASON_LEAVING = 3;
constexpr uint16_t IEEE80211_REASON_4WAY_TIMEOUT = 15;

// ---- errors ---------------------------------------------------------------------------------

constexpr unsigned NET80211_OBJECT = error_object(net_object::net80211);
constexpr int NET80211_EINVAL = make_error(EINVAL, NET80211_OBJECT);
// The third argument separates causes that share one errno: it shows in the second-lowest byte,
// 0x61 for cause 1 and 0x66 for cause 6.
constexpr int NET80211_EINVAL_PKT_TOO_SHORT = make_error(EINVAL, NET80211_OBJECT, 1);
constexpr int NET80211_EINVAL_PKT_VERSION = make_error(EINVAL, NET80211_OBJECT, 2);
constexpr int NET80211_EINVAL_PKT_NOT_DATA = make_error(EINVAL, NET80211_OBJECT, 3);
constexpr int NET80211_EINVAL_PKT_NOT_FROMDS = make_error(EINVAL, NET80211_OBJECT, 4);
constexpr int NET80211_EINVAL_PKT_LLC_HEADER = make_error(EINVAL, NET80211_OBJECT, 5);
constexpr int NET80211_EINVAL_CRYPTO_REQUEST = make_error(EINVAL, NET80211_OBJECT, 6);
constexpr int NET80211_EINVAL_ACTIVE_SCAN = make_error(EINVAL, NET80211_OBJECT, 7);
constexpr int NET80211_ENETUNREACH = make_error(ENETUNREACH, NET80211_OBJECT);
constexpr int NET80211_ENOMEM = make_error(ENOMEM, NET80211_OBJECT);
constexpr int NET80211_ENOSYS = make_error(ENOSYS, NET80211_OBJECT);
constexpr int NET80211_ENOENT = make_error(ENOENT, NET80211_OBJECT);
constexpr int NET80211_ETIMEDOUT = make_error(ETIMEDOUT, NET80211_OBJECT);
constexpr int NET80211_EFAULT = make_error(EFAULT, NET80211_OBJECT);
// Puts the unsupported type into the error number, so type 2 yields 0x62 in that byte, as asserted
// below.
constexpr int net80211_enotsup(int type) { return make_error(ENOTSUP, NET80211_OBJECT, static_cast<unsigned>(type)); }
// These checks pin the numeric values: a change to the object number or to how make_error packs
// its parts stops the build.
static_assert(NET80211_EINVAL_PKT_TOO_SHORT == -0x1c1f6182 && NET80211_EINVAL_CRYPTO_REQUEST == -0x1c1f6682);
static_assert(NET80211_ENETUNREACH == -0x281f6090 && NET80211_ENOMEM == -0x311f6089);
static_assert(NET80211_ENOSYS == -0x371f6083 && NET80211_ENOENT == -0x2d1f608e);
static_assert(NET80211_ETIMEDOUT == -0x4c1f6092 && NET80211_EFAULT == -0x151f6082);
static_assert(net80211_enotsup(2) == -0x3c1f6283);
// The error number that carries a status code, or a reason code with bit 7 set.
int net80211_code_error(uint16_t code);

// ---- calls of a wireless driver ---------------------------------------------------------------

net80211_device* net80211_alloc(size_t priv_size);
int net80211_register(net80211_device* dev, const net80211_device_operations* ops, const net80211_hw_info* hw);
void net80211_rx(net80211_device* dev, io_buffer* iobuf, int signal, uint16_t rate);
void net80211_rx_err(net80211_device* dev, io_buffer* iobuf, int rc);
void net80211_tx_complete(net80211_device* dev, io_buffer* iobuf, int retries, int rc);
uint16_t net80211_duration(net80211_device* dev, int bytes, uint16_t rate);
void net80211_unregister(net80211_device* dev);
void net80211_free(net80211_device* dev);
// The cast is unchecked, so T must be the type the driver keeps in its private area.
template <typename T> T* net80211_priv(net80211_device* dev) { return static_cast<T*>(dev->priv); }

// ---- within the layer ---------------------------------------------------------------------------

net80211_device* net80211_get(net_device* netdev);
int net80211_tx_mgmt(net80211_device* dev, uint16_t fc, const uint8_t dest[6], io_buffer* iobuf);
int net80211_send_disassoc(net80211_device* dev, int reason, int deauth);
// Takes separate masks of flags to clear and to set, plus a code for the low byte of the state
// word.
void net80211_set_state(net80211_device* dev, uint16_t clear, uint16_t set, uint16_t code);
int net80211_ll_push(net_device* netdev, io_buffer* iobuf, const void* ll_dest, const void* ll_source,
		     uint16_t net_proto);
int net80211_ll_pull(net_device* netdev, io_buffer* iobuf, const void** ll_dest, const void** ll_source,
		     uint16_t* net_proto, unsigned* flags);
io_buffer* net80211_mgmt_dequeue(net80211_device* dev, int* signal);
int net80211_check_settings_update();
inline bool net80211_is_associated(const net80211_device* dev) { return dev->state & NET80211_ASSOCIATED; }
// Does not check the index; with an empty channel list it points at entry 0, which is then not a
// listed channel.
inline const net80211_channel* net80211_current_channel(const net80211_device* dev) {
	return &dev->channels[dev->channel];
}
// The lowest bit of the first address byte marks group addresses, which includes broadcast.
inline bool is_multicast_80211(const uint8_t* a) { return a[0] & 1; }
// Frees the pairwise and group ciphers, wiping their keys.
void net80211_crypto_free(net80211_crypto** slot);
// Stops (when started) and frees the handshaker, wiping its private area.
void net80211_handshaker_free(net80211_device* dev);

// ---- channels, rates and elements ----------------------------------------------------------------

inline bool net80211_ie_fits(const uint8_t* ie, const uint8_t* end) { return ie + 2 <= end && ie + 2 + ie[1] <= end; }
// Trusts the length byte, so call it only on an element that net80211_ie_fits has accepted.
inline const uint8_t* net80211_ie_next(const uint8_t* ie) { return ie + 2 + ie[1]; }
void net80211_add_channels(net80211_device* dev, int first, int count, int maxpower);
void net80211_filter_hw_channels(net80211_device* dev);
int net80211_change_channel(net80211_device* dev, int channel_nr);
void net80211_set_rate_idx(net80211_device* dev, int index);
void net80211_set_rtscts_rate(net80211_device* dev);
int net80211_process_capab(net80211_device* dev, uint16_t capab);
int net80211_process_ie(net80211_device* dev, const uint8_t* ie, const uint8_t* end);
uint8_t* net80211_marshal_request_info(net80211_device* dev, uint8_t* buf);
// Update the device fields first, then call this with the bits that changed. A driver without a
// config operation counts as success.
inline int net80211_config(net80211_device* dev, int changed) {
	return dev->op->config ? dev->op->config(dev, changed) : 0;
}

// ---- scanning and association ---------------------------------------------------------------

struct net80211_wlan {
	char essid[NET80211_ESSID_LEN + 1];
	uint8_t bssid[6];
	int32_t signal;
	int32_t channel;
	io_buffer* beacon;
	int32_t handshaking;
	int32_t crypto;
	list_head list;
};

// State of one scan, carried from net80211_probe_start through repeated net80211_probe_step calls
// to one of the two finish calls, which return either the best network or the whole list.
struct net80211_probe_ctx {
	net80211_device* dev;
	int32_t old_keep_mgmt;
	io_buffer* probe;
	// The name searched for, owned by the scan (empty: any).
	char essid[NET80211_ESSID_LEN + 1];
	uint32_t ticks_start;
	uint32_t ticks_beacon;
	uint32_t ticks_channel;
	uint32_t hop_time;
	int32_t hop_step;
	list_head* beacons;
};

struct net80211_assoc_ctx {
	int32_t method;
	uint32_t last_packet;
	int32_t times_tried;
};

// Ticks of a scan, a request and a handshake.
constexpr uint32_t NET80211_PROBE_TIMEOUT = 6144;
// All in ticks. The whole-scan limit equals twelve active dwells (12 * 512 = 6144) or about 36
// passive ones, so changing a dwell also changes how many channel visits fit into a scan.
constexpr uint32_t NET80211_PROBE_GATHER = 1024;
constexpr uint32_t NET80211_PROBE_DWELL_ACTIVE = 512;
constexpr uint32_t NET80211_PROBE_DWELL_PASSIVE = 170;
constexpr uint32_t NET80211_ASSOC_TIMEOUT = 1024;
constexpr uint32_t NET80211_HANDSHAKE_TIMEOUT = 5 * 1024;

int net80211_prepare_probe(net80211_device* dev, int bands, int active);
net80211_probe_ctx* net80211_probe_start(net80211_device* dev, const char* essid, int active);
int net80211_probe_step(net80211_probe_ctx* ctx);
net80211_wlan* net80211_probe_finish_best(net80211_probe_ctx* ctx);
list_head* net80211_probe_finish_all(net80211_probe_ctx* ctx);
void net80211_free_wlan(net80211_wlan* wlan);
void net80211_free_wlanlist(list_head* list);
void net80211_autoassociate(net80211_device* dev);
void net80211_deauthenticate(net80211_device* dev, int rc);
int net80211_prepare_assoc(net80211_device* dev, net80211_wlan* wlan);
int net80211_send_auth(net80211_device* dev, net80211_wlan* wlan, int method);
int net80211_send_assoc(net80211_device* dev, net80211_wlan* wlan);
void net80211_step_associate(net80211_device* dev);
// Ends whatever context the device holds (an association context or a scan).
void net80211_end_ctx(net80211_device* dev);

// ---- rate control ------------------------------------------------------------------------------

struct rc80211_ctx {
	// The arrays are indexed by position in the device's rate list, hence their size; any index
	// below nr_rates fits.
	uint32_t tx_hist[NET80211_MAX_RATES];
	uint32_t rx_hist[NET80211_MAX_RATES];
	uint8_t tx_count[NET80211_MAX_RATES];
	uint8_t rx_count[NET80211_MAX_RATES];
	int32_t started;
	int32_t packets;
};
rc80211_ctx* rc80211_init();
void rc80211_free(rc80211_ctx* ctx);
void rc80211_update_tx(net80211_device* dev, int retries, int rc);
void rc80211_update_rx(net80211_device* dev, int retry, uint16_t rate);
int rc80211_calc_goodness(rc80211_ctx* ctx, int index);
int rc80211_pick_best(net80211_device* dev);

// ---- frame security -----------------------------------------------------------------------------

constexpr unsigned SEC80211_OBJECT = error_object(net_object::sec80211);
constexpr int SEC80211_EINVAL = make_error(EINVAL, SEC80211_OBJECT);
constexpr int SEC80211_ENOMEM = make_error(ENOMEM, SEC80211_OBJECT);
// Disambiguator 0x10 plus the cipher id.
constexpr int sec80211_enotsup(int alg) {
	// The 0x10 bit keeps the field nonzero even for cipher id 0. Id 2 gives 0x12, which appears as
	// 0x72 in the asserted value below.
	return make_error(ENOTSUP, SEC80211_OBJECT, 0x10 | static_cast<unsigned>(alg));
}
static_assert(SEC80211_EINVAL == -0x1c236082 && sec80211_enotsup(2) == -0x3c237283);
constexpr unsigned WEP_OBJECT = error_object(net_object::wep);
constexpr int WEP_EACCES = make_error(EACCES, WEP_OBJECT);
constexpr int WEP_EINVAL = make_error(EINVAL, WEP_OBJECT);
static_assert(WEP_EACCES == -0x0224608f && WEP_EINVAL == -0x1c246082);
constexpr unsigned TKIP_OBJECT = error_object(net_object::tkip);
constexpr int TKIP_EINVAL = make_error(EINVAL, TKIP_OBJECT);
constexpr unsigned CCMP_OBJECT = error_object(net_object::ccmp);
constexpr int CCMP_EINVAL = make_error(EINVAL, CCMP_OBJECT);
static_assert(TKIP_EINVAL == -0x1c286082 && CCMP_EINVAL == -0x1c296082);

int sec80211_install(net80211_crypto** slot, int algorithm, const void* key, int keylen, const void* rsc);
const uint8_t* sec80211_find_rsn(const uint8_t* start, const uint8_t* end, int* is_rsn, const uint8_t** rsn_end);
int sec80211_detect(io_buffer* iobuf, int* handshaking, int* crypto);
int sec80211_detect_ie(int is_rsn, const uint8_t* rsn, const uint8_t* rsn_end, int* handshaking, int* crypto);
uint32_t sec80211_rsn_get_crypto_desc(int crypto, int is_rsn);
uint32_t sec80211_rsn_get_akm_desc(int handshaking, int is_rsn);
int sec80211_rsn_get_net80211_crypt(uint32_t desc);
bool sec80211_cipher_supported(int algorithm);
// Texts "iwlist" shows for cipher and handshaking ids; null past the known ids.
const char* sec80211_crypto_name(int crypto);
const char* sec80211_handshake_name(int handshaking);

} // namespace tarn
