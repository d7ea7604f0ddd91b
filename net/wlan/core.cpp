// The 802.11 device core: the records shared with wireless drivers, the net-device
// operations of wireless devices, the "802.11" link layer, the transmit and receive
// paths, the association state word and the wireless settings applicator.
#include "core/malloc.h"
#include "core/settings.h"
#include "core/settings_applicator_order.h"
#include "net/ll_protocol_order.h"
#include "core/timer.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Carries frames between wireless drivers and the network stack, and keeps the association state
// that decides which frames count. Outgoing packets get an 802.11 header in net80211_ll_push and
// are encrypted on transmit once a key exists. Incoming frames pass net80211_rx_frame, which drops
// duplicates, decrypts, joins fragments and then passes data to the stack and management frames to
// their handlers. Those handlers move the state word through net80211_set_state, and the
// association process acts on it. A driver allocates, registers, unregisters and frees a device,
// in that order.
list_head net80211_devices = LIST_HEAD_INIT(net80211_devices);

// Stands in while no driver is attached, so dev->op can be followed without a null test; its
// members still need one.
const net80211_device_operations net80211_null_operations = {
	.open = nullptr,
	.close = nullptr,
	.transmit = nullptr,
	.poll = nullptr,
	.irq = nullptr,
	.config = nullptr,
};

static const uint8_t net80211_broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
static const uint8_t net80211_llc_snap[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};

static net80211_device* dev_of(net_device* netdev) { return netdev_priv<net80211_device>(netdev); }

// Finds the device by comparing pointers with the registered ones, so a net device that is not
// wireless yields null instead of a wrongly typed record.
net80211_device* net80211_get(net_device* netdev) {
	list_for_each_entry(dev, &net80211_devices, net80211_device, list) {
		if (netdev->priv == dev)
			return dev;
	}
	return nullptr;
}

// ---- state word and its error numbers ---------------------------------------------------

int net80211_code_error(uint16_t code) {
	// The low five bits go into the error number and bit 0x20 picks its base. Status 37 (0x25)
	// takes base 0x171F6090 and adds 5 << 8, giving -0x171F6590; status 5 has the same low bits
	// but base 0x0E1F6090.
	unsigned c = code & 0x1f;
	unsigned magnitude;
	if (code & NET80211_IS_REASON)
		magnitude = (code & 0x20) ? 0x271F6095 : 0x0F1F6095;
	else
		magnitude = (code & 0x20) ? 0x171F6090 : 0x0E1F6090;
	return -static_cast<int>(magnitude | c << 8);
}

// The one place that keeps the stages in order: losing a stage loses those built on it. Clearing
// the probed bit thus also clears authenticated, associated and synced. Bits in set are applied
// after the clearing and win over it.
void net80211_set_state(net80211_device* dev, uint16_t clear, uint16_t set, uint16_t code) {
	if (clear & NET80211_PROBED)
		clear |= NET80211_AUTHENTICATED;
	if (clear & NET80211_AUTHENTICATED)
		clear |= NET80211_ASSOCIATED;
	if (clear & NET80211_ASSOCIATED)
		clear |= NET80211_CRYPTO_SYNCED;
	uint16_t state = static_cast<uint16_t>((dev->state & ~clear) | set);
	// The low byte is replaced on each call, so a code of 0 erases an earlier status or reason
	// while the flags in the high byte stay.
	dev->state = static_cast<uint16_t>((state & 0xff00) | (code & 0xff));
	if (clear & NET80211_ASSOCIATED)
		netdev_link_down(dev->netdev);
	// Told after dev->state is written, so a driver that reads the state sees the new one.
	if ((clear | set) & NET80211_ASSOCIATED)
		net80211_config(dev, NET80211_CFG_ASSOC);
	if (code) {
		dev->assoc_rc = net80211_code_error(code);
		netdev_link_err(dev->netdev, dev->assoc_rc);
	}
}

// ---- key material -----------------------------------------------------------------------------

void net80211_crypto_free(net80211_crypto** slot) {
	net80211_crypto* crypto = *slot;
	if (!crypto)
		return;
	*slot = nullptr;
	// The booted system receives this memory: no key schedule may stay in it.
	memzero_explicit(crypto, sizeof(*crypto) + static_cast<size_t>(crypto->priv_len));
	free(crypto);
}

void net80211_handshaker_free(net80211_device* dev) {
	net80211_handshaker* hs = dev->handshaker;
	if (!hs)
		return;
	// Runs while dev->handshaker is still set, since stop gets just the device and has to find its
	// data through it.
	if (hs->stop && hs->started)
		hs->stop(dev);
	dev->handshaker = nullptr;
	memzero_explicit(hs, sizeof(*hs) + static_cast<size_t>(hs->priv_len));
	free(hs);
}

static void net80211_free_frags(net80211_device* dev, unsigned slot) {
	// Pointers are nulled as they are freed, because the slot is reused and closing or freeing the
	// device goes over it again.
	net80211_frag_cache* fc = &dev->frags[slot];
	for (auto*& iob : fc->iob) {
		free_iob(iob);
		iob = nullptr;
	}
	fc->in_use = 0;
}

// ---- the link layer ----------------------------------------------------------------------------

int net80211_ll_push(net_device* netdev, io_buffer* iobuf, const void* ll_dest, const void* ll_source,
		     uint16_t net_proto) {
	net80211_device* dev = dev_of(netdev);
	// Checked before the buffer is touched. While unassociated, the caller gets the reason of the
	// last failure if there is one.
	if (!net80211_is_associated(dev))
		return dev->assoc_rc ? dev->assoc_rc : NET80211_ENETUNREACH;
	if (iob_headroom(iobuf) < IEEE80211_TYP_FRAME_HEADER_LEN)
		return NET80211_ENOMEM;
	auto* hdr = static_cast<uint8_t*>(iob_push(iobuf, IEEE80211_TYP_FRAME_HEADER_LEN));
	auto* frame = reinterpret_cast<ieee80211_frame*>(hdr);
	// A frame towards the access point: address 1 is the access point, 2 the sender and 3 the
	// final destination.
	frame->fc = IEEE80211_TYPE_DATA | IEEE80211_FC_TODS;
	frame->duration = net80211_duration(dev, 10, dev->nr_rates ? dev->rates[dev->rate] : 0);
	memcpy(frame->addr1, dev->bssid, 6);
	memcpy(frame->addr2, ll_source, 6);
	memcpy(frame->addr3, ll_dest, 6);
	// The low four bits are the fragment number, left at 0 as nothing is sent in fragments:
	// sequence number 5 becomes 0x50.
	frame->seq = static_cast<uint16_t>(++dev->last_tx_seqnr << 4);
	memcpy(hdr + IEEE80211_HDR_LEN, net80211_llc_snap, 6);
	memcpy(hdr + IEEE80211_HDR_LEN + 6, &net_proto, 2);
	return 0;
}

int net80211_ll_pull(net_device*, io_buffer* iobuf, const void** ll_dest, const void** ll_source, uint16_t* net_proto,
		     unsigned* flags) {
	if (iob_len(iobuf) < IEEE80211_TYP_FRAME_HEADER_LEN)
		return NET80211_EINVAL_PKT_TOO_SHORT;
	auto* hdr = static_cast<uint8_t*>(iobuf->data);
	auto* frame = reinterpret_cast<ieee80211_frame*>(hdr);
	if (frame->fc & IEEE80211_FC_VERSION)
		return NET80211_EINVAL_PKT_VERSION;
	// The subtype is compared too, so only plain data frames pass.
	if ((frame->fc & (IEEE80211_FC_TYPE | IEEE80211_FC_SUBTYPE)) != IEEE80211_TYPE_DATA)
		return NET80211_EINVAL_PKT_NOT_DATA;
	// Just the from-the-access-point layout is accepted, where address 1 is the destination and
	// address 3 the original source.
	if ((frame->fc & (IEEE80211_FC_TODS | IEEE80211_FC_FROMDS)) != IEEE80211_FC_FROMDS)
		return NET80211_EINVAL_PKT_NOT_FROMDS;
	if (memcmp(hdr + IEEE80211_HDR_LEN, net80211_llc_snap, 6) != 0)
		return NET80211_EINVAL_PKT_LLC_HEADER;
	// Moves the start of the data and leaves the header bytes in place. The two address pointers
	// handed out point into them and are good only as long as the buffer is.
	iob_pull(iobuf, IEEE80211_TYP_FRAME_HEADER_LEN);
	*ll_dest = frame->addr1;
	*ll_source = frame->addr3;
	memcpy(net_proto, hdr + IEEE80211_HDR_LEN + 6, 2);
	*flags = 0;
	if (frame->addr1[0] & 1)
		*flags |= LL_MULTICAST;
	// The broadcast address also has the multicast bit, so such a frame carries both flags.
	if (memcmp(frame->addr1, net80211_broadcast, 6) == 0)
		*flags |= LL_BROADCAST;
	return 0;
}

// Addresses have the same form as on Ethernet, so its helpers serve here, and hardware type 1
// makes ARP treat the two alike.
LL_PROTOCOL(LL_PROTOCOL_ORDER_WLAN)
net80211_ll_protocol = {
	.name = "802.11",
	.push = net80211_ll_push,
	.pull = net80211_ll_pull,
	.init_addr = eth_init_addr,
	.ntoa = ethernet_ntoa,
	.mc_hash = eth_mc_hash,
	.eth_addr = eth_eth_addr,
	.eui64 = eth_eui64,
	.ll_proto = htons(1),
	.hw_addr_len = 6,
	.ll_addr_len = 6,
	.ll_header_len = IEEE80211_TYP_FRAME_HEADER_LEN,
	.flags = 0,
};

// ---- frame duration --------------------------------------------------------------------------

static bool net80211_rate_is_dsss(uint16_t rate) { return rate == 10 || rate == 20 || rate == 55 || rate == 110; }

// Microseconds needed to send this many bytes, with rate in units of 100 kbit/s. Callers here pass
// 10 bytes, the length of an acknowledgement's header, to fill the duration field.
uint16_t net80211_duration(net80211_device* dev, int bytes, uint16_t rate) {
	// Below 0.3 Mbit/s an OFDM symbol carries no bit: time the frame at the
	// network's lowest basic rate instead of dividing by zero.
	if (rate < 3) {
		// Lowest basic rate, 0 while none is found. If that is unusable too, 10 (1 Mbit/s) is
		// taken.
		uint16_t lowest = 0;
		for (unsigned i = 0; i < dev->nr_rates; i++) {
			if ((dev->basic_rates & (1u << i)) && (!lowest || dev->rates[i] < lowest))
				lowest = dev->rates[i];
		}
		rate = lowest >= 3 ? lowest : 10;
	}
	const net80211_channel* chan = net80211_current_channel(dev);
	unsigned bits = 8u * static_cast<unsigned>(bytes);
	unsigned duration;
	if (chan->band == NET80211_BAND_5GHZ || !net80211_rate_is_dsss(rate)) {
		// Bits per 4-microsecond symbol. For 10 bytes at rate 540 this is 216; the 80 bits and
		// their overhead fit one symbol, so the result is 4 + 36 = 40.
		unsigned bps = (rate * 100u * 4u) / 1000u;
		duration = 4 * ((bits + 21 + bps) / bps) + 36;
	} else {
		unsigned kbps = rate * 100u;
		// Rounded up to whole microseconds: 10 bytes at rate 10 take 80, and with the long
		// preamble 282.
		duration = (bits * 1000 + kbps - 1) / kbps;
		duration += (dev->phy_flags & NET80211_PHY_USE_SHORT_PREAMBLE) ? 106 : 202;
	}
	return static_cast<uint16_t>(duration);
}

// ---- transmit -----------------------------------------------------------------------------------

static int net80211_netdev_transmit(net_device* netdev, io_buffer* iobuf) {
	net80211_device* dev = dev_of(netdev);
	if (iob_len(iobuf) < IEEE80211_HDR_LEN)
		return NET80211_EINVAL_PKT_TOO_SHORT;
	auto* frame = static_cast<ieee80211_frame*>(iobuf->data);
	// Data not yet marked protected is encrypted into a new buffer that passes through netdev_tx
	// and so returns here. The protected bit in its header is what lets it go on to the driver
	// instead of being encrypted again.
	if (dev->crypto && (frame->fc & (IEEE80211_FC_PROTECTED | IEEE80211_FC_TYPE)) == IEEE80211_TYPE_DATA) {
		io_buffer* protected_copy = dev->crypto->encrypt(dev->crypto, iobuf);
		if (!protected_copy)
			return NET80211_ENOMEM;
		netdev_tx_complete_err(netdev, iobuf, 0);
		// The copy fails or completes on its own; the original is already done.
		netdev_tx(netdev, protected_copy);
		return 0;
	}
	if (!dev->op->transmit)
		return NET80211_ENOSYS;
	return dev->op->transmit(dev, iobuf);
}

// Takes over iobuf, failures included. The protected bit in fc is a request to encrypt, not a
// header bit to copy, so it is stripped from the frame and acted on below. Callers must have
// reserved room for the 802.11 header.
int net80211_tx_mgmt(net80211_device* dev, uint16_t fc, const uint8_t dest[6], io_buffer* iobuf) {
	if (iob_headroom(iobuf) < IEEE80211_HDR_LEN) {
		free_iob(iobuf);
		return NET80211_ENOMEM;
	}
	auto* frame = static_cast<ieee80211_frame*>(iob_push(iobuf, IEEE80211_HDR_LEN));
	frame->fc = fc & ~IEEE80211_FC_PROTECTED;
	frame->duration = net80211_duration(dev, 10, dev->nr_rates ? dev->rates[dev->rate] : 0);
	memcpy(frame->addr1, dest, 6);
	memcpy(frame->addr2, dev->netdev->ll_addr, 6);
	memcpy(frame->addr3, dest, 6);
	frame->seq = static_cast<uint16_t>(++dev->last_tx_seqnr << 4);
	if (fc & IEEE80211_FC_PROTECTED) {
		if (!dev->crypto) {
			free_iob(iobuf);
			return NET80211_EINVAL_CRYPTO_REQUEST;
		}
		io_buffer* protected_copy = dev->crypto->encrypt(dev->crypto, iobuf);
		// Encryption made a separate buffer, so the clear one is released whether or not it
		// worked.
		free_iob(iobuf);
		if (!protected_copy)
			return NET80211_ENOMEM;
		iobuf = protected_copy;
	}
	return netdev_tx(dev->netdev, iobuf);
}

int net80211_send_disassoc(net80211_device* dev, int reason, int deauth) {
	if (!net80211_is_associated(dev))
		return NET80211_EINVAL;
	// Comes first, so the link is down even when no buffer can be had for the notice. A second
	// call then finds the device unassociated and sends nothing.
	net80211_set_state(dev, NET80211_ASSOCIATED, 0, 0);
	io_buffer* iobuf = alloc_iob(64);
	if (!iobuf)
		return NET80211_ENOMEM;
	iob_reserve(iobuf, IEEE80211_HDR_LEN);
	put_le16(iob_put(iobuf, 2), static_cast<uint16_t>(reason));
	return net80211_tx_mgmt(dev, deauth ? IEEE80211_STYPE_DEAUTH : IEEE80211_STYPE_DISASSOC, dev->bssid, iobuf);
}

void net80211_tx_complete(net80211_device* dev, io_buffer* iobuf, int retries, int rc) {
	// Rate control exists from the first link-up on; frames sent before, such as authentication
	// requests, are not counted.
	if (dev->rctl)
		rc80211_update_tx(dev, retries, rc);
	netdev_tx_complete_err(dev->netdev, iobuf, rc);
}

// ---- receive ------------------------------------------------------------------------------------

io_buffer* net80211_mgmt_dequeue(net80211_device* dev, int* signal) {
	if (list_empty(&dev->mgmt_info_queue))
		return nullptr;
	auto* info = list_first_entry(&dev->mgmt_info_queue, net80211_rx_info, list);
	list_del(&info->list);
	*signal = info->signal;
	free(info);
	io_buffer* iobuf = list_first_entry(&dev->mgmt_queue, io_buffer, list);
	list_del_init(&iobuf->list);
	return iobuf;
}

static void net80211_keep_mgmt(net80211_device* dev, io_buffer* iobuf, int signal) {
	if (!dev->keep_mgmt) {
		free_iob(iobuf);
		return;
	}
	auto* info = static_cast<net80211_rx_info*>(malloc(sizeof(net80211_rx_info)));
	// Without its info record the frame is dropped, as queuing it alone would pair later frames
	// with the wrong signal.
	if (!info) {
		free_iob(iobuf);
		return;
	}
	info->signal = signal;
	list_add_tail(&info->list, &dev->mgmt_info_queue);
	list_add_tail(&iobuf->list, &dev->mgmt_queue);
}

static bool from_bssid(const net80211_device* dev, const ieee80211_frame* frame) {
	return memcmp(frame->addr2, dev->bssid, 6) == 0;
}

// A data frame whose LLC/SNAP header names EAPOL.
static bool net80211_is_eapol(const io_buffer* iobuf) {
	auto* p = static_cast<const uint8_t*>(iobuf->data);
	return iob_len(iobuf) >= IEEE80211_TYP_FRAME_HEADER_LEN &&
	       memcmp(p + IEEE80211_HDR_LEN, net80211_llc_snap, 6) == 0 &&
	       get_be16(p + IEEE80211_HDR_LEN + 6) == ETH_P_EAPOL;
}

// Answers of the access point count only while one is awaited and only from it.
static bool awaited_answer(const net80211_device* dev, const ieee80211_frame* frame, uint16_t need) {
	return (dev->state & NET80211_WAITING) && (dev->state & need) == need && from_bssid(dev, frame);
}

// Moves an attempt on by one authentication answer and releases the buffer on each path. The fixed
// fields can be read because net80211_handle_mgmt has checked the length.
static void net80211_handle_auth(net80211_device* dev, io_buffer* iobuf) {
	auto* frame = static_cast<ieee80211_frame*>(iobuf->data);
	auto* body = static_cast<uint8_t*>(iobuf->data) + IEEE80211_HDR_LEN;
	if ((dev->state & NET80211_AUTHENTICATED) || !awaited_answer(dev, frame, NET80211_PROBED)) {
		free_iob(iobuf);
		return;
	}
	uint16_t algorithm = get_le16(body);
	uint16_t tx_seq = get_le16(body + 2);
	uint16_t status = get_le16(body + 4);
	// Odd numbers are the station's own turns (1 and 3), so an answer carrying one is a failure.
	if (tx_seq & 1) {
		net80211_set_state(dev, NET80211_WAITING, 0, IEEE80211_STATUS_FAILURE);
	} else if (status != 0) {
		net80211_set_state(dev, NET80211_WAITING, 0, status);
	} else if (algorithm != IEEE80211_AUTH_SHARED_KEY) {
		// For open system a status of 0 completes authentication.
		net80211_set_state(dev, NET80211_WAITING, NET80211_AUTHENTICATED, 0);
	} else if (!dev->crypto) {
		net80211_set_state(dev, NET80211_WAITING, 0, IEEE80211_STATUS_FAILURE);
	} else if (tx_seq == 2) {
		// The challenge goes back encrypted as it came, with the addresses turned round.
		put_le16(body + 2, 3);
		// The status field is 0 in a frame that asks rather than answers.
		put_le16(body + 4, 0);
		memcpy(frame->addr2, frame->addr1, 6);
		memcpy(frame->addr1, frame->addr3, 6);
		frame->fc &= ~IEEE80211_FC_RETRY;
		frame->seq = static_cast<uint16_t>(++dev->last_tx_seqnr << 4);
		io_buffer* reply = dev->crypto->encrypt(dev->crypto, iobuf);
		free_iob(iobuf);
		if (reply)
			netdev_tx(dev->netdev, reply);
		// The waiting bit stays set, so the access point's verdict, number 4, is still accepted.
		return;
	} else {
		net80211_set_state(dev, NET80211_WAITING, NET80211_AUTHENTICATED, 0);
	}
	free_iob(iobuf);
}

static void net80211_handle_assoc_reply(net80211_device* dev, io_buffer* iobuf) {
	auto* frame = static_cast<ieee80211_frame*>(iobuf->data);
	auto* body = static_cast<uint8_t*>(iobuf->data) + IEEE80211_HDR_LEN;
	if (net80211_is_associated(dev) || !awaited_answer(dev, frame, NET80211_AUTHENTICATED)) {
		free_iob(iobuf);
		return;
	}
	uint16_t status = get_le16(body + 2);
	// Capabilities and elements are taken in even when the status below turns out to be a refusal.
	net80211_process_capab(dev, get_le16(body));
	net80211_process_ie(dev, body + IEEE80211_ASSOC_RESP_FIXED, static_cast<uint8_t*>(iobuf->tail));
	if (status != 0) {
		net80211_set_state(dev, NET80211_WAITING, 0, status);
	} else {
		// Association ID and BSSID are stored before the state changes, since net80211_set_state
		// tells the driver about the association at once.
		dev->aid = get_le16(body + 4);
		memcpy(dev->bssid, frame->addr3, 6);
		net80211_set_state(dev, NET80211_WAITING, NET80211_ASSOCIATED, 0);
	}
	free_iob(iobuf);
}

// Bytes of fixed fields behind the header, by subtype. The handlers read these fields without a
// length test of their own, so a subtype whose fields are read needs its entry here.
static size_t mgmt_fixed_len(uint16_t subtype) {
	switch (subtype) {
	case IEEE80211_STYPE_BEACON:
	case IEEE80211_STYPE_PROBE_RESP:
		return IEEE80211_BEACON_FIXED;
	case IEEE80211_STYPE_ASSOC_RESP:
	case IEEE80211_STYPE_REASSOC_RESP:
		return IEEE80211_ASSOC_RESP_FIXED;
	case IEEE80211_STYPE_AUTH:
		return IEEE80211_AUTH_FIXED;
	case IEEE80211_STYPE_DISASSOC:
	case IEEE80211_STYPE_DEAUTH:
		return IEEE80211_DISASSOC_FIXED;
	default:
		return 0;
	}
}

// Owns the buffer: it is queued, passed to a handler that owns it in turn, or freed.
static void net80211_handle_mgmt(net80211_device* dev, io_buffer* iobuf, int signal) {
	auto* frame = static_cast<ieee80211_frame*>(iobuf->data);
	uint16_t subtype = frame->fc & IEEE80211_FC_SUBTYPE;
	if (iob_len(iobuf) < IEEE80211_HDR_LEN + mgmt_fixed_len(subtype)) {
		free_iob(iobuf);
		return;
	}
	auto* body = static_cast<uint8_t*>(iobuf->data) + IEEE80211_HDR_LEN;
	switch (subtype) {
	case IEEE80211_STYPE_BEACON:
		// Only the chosen network's beacons say how well it is heard.
		if (net80211_is_associated(dev) && memcmp(frame->addr3, dev->bssid, 6) == 0) {
			uint64_t timestamp = get_le64(body);
			// Running average, seven parts old to one part new: an interval of 102400 and a gap of
			// 110400 give (716800 + 110400) / 8 = 103400. One late or lost beacon thus shifts it
			// only a little.
			dev->rx_beacon_interval =
				static_cast<uint32_t>((7 * dev->rx_beacon_interval +
						       static_cast<uint32_t>(timestamp - dev->last_beacon_timestamp)) /
						      8);
			dev->last_beacon_timestamp = timestamp;
		}
		[[fallthrough]];
	case IEEE80211_STYPE_PROBE_RESP:
	case IEEE80211_STYPE_ACTION:
		net80211_keep_mgmt(dev, iobuf, signal);
		return;
	case IEEE80211_STYPE_ASSOC_RESP:
	case IEEE80211_STYPE_REASSOC_RESP:
		net80211_handle_assoc_reply(dev, iobuf);
		return;
	case IEEE80211_STYPE_AUTH:
		net80211_handle_auth(dev, iobuf);
		return;
	case IEEE80211_STYPE_DISASSOC:
	case IEEE80211_STYPE_DEAUTH: {
		// A notice from another station, or one that comes while still scanning, changes nothing.
		if (!(dev->state & NET80211_PROBED) || !from_bssid(dev, frame)) {
			free_iob(iobuf);
			return;
		}
		// Read before the buffer goes, as body points into it.
		uint16_t reason = get_le16(body);
		free_iob(iobuf);
		// Disassociation costs the association, deauthentication the stage before it as well. The
		// error is reported here, ahead of the restart that clears it.
		net80211_set_state(dev,
				   subtype == IEEE80211_STYPE_DISASSOC ? NET80211_ASSOCIATED : NET80211_AUTHENTICATED,
				   0, static_cast<uint16_t>(reason | NET80211_IS_REASON));
		net80211_autoassociate(dev);
		return;
	}
	default:
		free_iob(iobuf);
		return;
	}
}

static void net80211_rx_frame(net80211_device* dev, io_buffer* iobuf, int signal, uint16_t rate, bool reassembled);

// Stores one fragment; returns the reassembled frame when the series is complete.
static io_buffer* net80211_accept_frag(net80211_device* dev, io_buffer* iobuf) {
	auto* frame = static_cast<ieee80211_frame*>(iobuf->data);
	unsigned fragnr = ieee80211_frag(frame->seq);
	uint16_t seqnr = static_cast<uint16_t>(ieee80211_seqnr(frame->seq));
	bool more = frame->fc & IEEE80211_FC_MORE_FRAG;
	uint32_t now = static_cast<uint32_t>(currticks());

	// A first fragment opens a series in the first cache that is free or older than 2048 ticks.
	if (fragnr == 0 && more) {
		unsigned use = NET80211_NR_FRAG_CACHES;
		for (unsigned i = 0; i < NET80211_NR_FRAG_CACHES && use == NET80211_NR_FRAG_CACHES; i++) {
			if (!dev->frags[i].in_use || now - dev->frags[i].start_ticks > 2048)
				use = i;
		}
		if (use == NET80211_NR_FRAG_CACHES) {
			// All three series are young: give up the oldest.
			use = 0;
			for (unsigned i = 1; i < NET80211_NR_FRAG_CACHES; i++) {
				// Ages are compared, not start times, so the oldest is found even after the tick
				// count has wrapped.
				if (now - dev->frags[i].start_ticks > now - dev->frags[use].start_ticks)
					use = i;
			}
		}
		net80211_free_frags(dev, use);
		dev->frags[use].in_use = 1;
		dev->frags[use].seqnr = seqnr;
		dev->frags[use].start_ticks = now;
		dev->frags[use].iob[0] = iobuf;
		return nullptr;
	}
	net80211_frag_cache* fc = nullptr;
	// Later fragments are matched by sequence number. Without an open series the first part was
	// lost or given up, and the fragment is of no use.
	for (auto& slot : dev->frags) {
		if (slot.in_use && slot.seqnr == seqnr)
			fc = &slot;
	}
	if (!fc) {
		free_iob(iobuf);
		return nullptr;
	}
	// A retransmitted fragment replaces its earlier copy rather than leaking it.
	free_iob(fc->iob[fragnr]);
	fc->iob[fragnr] = iobuf;
	if (more)
		return nullptr;
	// The index is needed because net80211_free_frags takes a slot number.
	unsigned slot = static_cast<unsigned>(fc - dev->frags);
	size_t total = IEEE80211_HDR_LEN;
	// The last fragment's number tells how many there must be: number 2 asks for 0, 1 and 2. Their
	// headers are counted once, so payloads of 500, 500 and 100 bytes make a header plus 1100.
	for (unsigned i = 0; i <= fragnr; i++) {
		if (!fc->iob[i] || iob_len(fc->iob[i]) < IEEE80211_HDR_LEN) {
			// A fragment is missing: the series can never complete.
			net80211_free_frags(dev, slot);
			return nullptr;
		}
		total += iob_len(fc->iob[i]) - IEEE80211_HDR_LEN;
	}
	// A series too long for a data frame gets no buffer and is dropped like one for which memory
	// ran out.
	io_buffer* whole = total <= IEEE80211_HDR_LEN + IEEE80211_MAX_DATA_LEN ? alloc_iob(total) : nullptr;
	if (whole) {
		// The header of fragment 0 serves the whole frame. With the more-fragments bit cleared
		// below, the result no longer counts as a fragment when it goes through the receive path
		// again.
		memcpy(iob_put(whole, IEEE80211_HDR_LEN), fc->iob[0]->data, IEEE80211_HDR_LEN);
		for (unsigned i = 0; i <= fragnr; i++) {
			size_t n = iob_len(fc->iob[i]) - IEEE80211_HDR_LEN;
			memcpy(iob_put(whole, n), iob_c(fc->iob[i]->data) + IEEE80211_HDR_LEN, n);
		}
		static_cast<ieee80211_frame*>(whole->data)->fc &= ~IEEE80211_FC_MORE_FRAG;
	}
	net80211_free_frags(dev, slot);
	return whole;
}

// Sorts one received frame and owns its buffer throughout. The order matters: the checksum trailer
// goes before decryption, decryption comes before joining, and joining before delivery. A joined
// frame comes through a second time with reassembled set.
static void net80211_rx_frame(net80211_device* dev, io_buffer* iobuf, int signal, uint16_t rate, bool reassembled) {
	net_device* netdev = dev->netdev;
	if (iob_len(iobuf) < IEEE80211_HDR_LEN) {
		free_iob(iobuf);
		return;
	}
	auto* frame = static_cast<ieee80211_frame*>(iobuf->data);
	uint16_t type = frame->fc & IEEE80211_FC_TYPE;
	if ((frame->fc & IEEE80211_FC_VERSION) || type == IEEE80211_TYPE_CTRL) {
		free_iob(iobuf);
		return;
	}
	// The field holds sequence and fragment number, so fragments of one frame differ here. A
	// joined frame carries fragment number 0 and so differs from the last fragment, seen just
	// before it.
	if (frame->seq == dev->last_rx_seq) {
		free_iob(iobuf);
		return;
	}
	dev->last_rx_seq = frame->seq;
	// A joined frame is exempt: its fragments lost their trailers one by one on arrival.
	if (!reassembled && (dev->hw->flags & NET80211_HW_RX_HAS_FCS)) {
		if (iob_len(iobuf) < IEEE80211_HDR_LEN + IEEE80211_FCS_LEN) {
			free_iob(iobuf);
			return;
		}
		iob_unput(iobuf, IEEE80211_FCS_LEN);
	}
	bool decrypted = false;
	// Decryption is tried just for the access point's frames. Group-addressed ones use the group
	// key if there is one, otherwise the pairwise key.
	if ((frame->fc & IEEE80211_FC_PROTECTED) && from_bssid(dev, frame)) {
		net80211_crypto* crypto = dev->crypto;
		if (is_multicast_80211(frame->addr1) && dev->gcrypto)
			crypto = dev->gcrypto;
		io_buffer* plain = crypto ? crypto->decrypt(crypto, iobuf) : nullptr;
		if (!plain) {
			// Counts the error without a buffer, because the frame is freed here.
			netdev_rx_err(netdev, nullptr, NET80211_EINVAL_CRYPTO_REQUEST);
			free_iob(iobuf);
			return;
		}
		free_iob(iobuf);
		iobuf = plain;
		// The header now lives in the new buffer; the old pointer went with the old one.
		// Decryption has to leave the protected bit clear, or the next test drops the frame.
		frame = static_cast<ieee80211_frame*>(iobuf->data);
		decrypted = true;
	}
	if (frame->fc & IEEE80211_FC_PROTECTED) {
		// Nobody here holds the key of another transmitter's frames.
		free_iob(iobuf);
		return;
	}
	// Once a pairwise key is in place, only protected data from the access point counts,
	// save its key messages: it sends a retried message 3 in the clear until message 4
	// reaches it and it installs its own key. Those come whole; a fragment in the clear
	// could only be joined to protected ones.
	bool fragment = ieee80211_frag(frame->seq) || (frame->fc & IEEE80211_FC_MORE_FRAG);
	if (type == IEEE80211_TYPE_DATA && !reassembled && dev->crypto && !decrypted &&
	    (fragment || !from_bssid(dev, frame) || !net80211_is_eapol(iobuf))) {
		free_iob(iobuf);
		return;
	}
	dev->last_signal = signal;

	if (fragment) {
		// The fragment belongs to the cache from here on. The nested call goes one level deep,
		// since a joined frame is not a fragment.
		io_buffer* whole = net80211_accept_frag(dev, iobuf);
		if (whole)
			net80211_rx_frame(dev, whole, signal, 0, true);
		return;
	}

	if (type == IEEE80211_TYPE_DATA) {
		if (frame->fc & IEEE80211_FC_SUBTYPE) {
			free_iob(iobuf);
			return;
		}
		if (dev->rctl)
			rc80211_update_rx(dev, frame->fc & IEEE80211_FC_RETRY, rate);
		// Being associated is enough, even before the handshake is done: its key messages arrive
		// as data frames and must reach the stack.
		if (net80211_is_associated(dev))
			netdev_rx(netdev, iobuf);
		else
			free_iob(iobuf);
		return;
	}
	net80211_handle_mgmt(dev, iobuf, signal);
}

void net80211_rx(net80211_device* dev, io_buffer* iobuf, int signal, uint16_t rate) {
	net80211_rx_frame(dev, iobuf, signal, rate, false);
}

void net80211_rx_err(net80211_device* dev, io_buffer* iobuf, int rc) { netdev_rx_err(dev->netdev, iobuf, rc); }

// ---- net-device operations ------------------------------------------------------------------

static int net80211_netdev_open(net_device* netdev) {
	net80211_device* dev = dev_of(netdev);
	// No driver operations are attached, as before registration or after unregistering, so there
	// is no hardware to open.
	if (dev->op == &net80211_null_operations)
		return NET80211_EFAULT;
	if (dev->op->open) {
		int rc = dev->op->open(dev);
		if (rc < 0)
			return rc;
	}
	// With the no-association bit set the device opens without joining a network.
	if (!(dev->state & NET80211_NO_ASSOC))
		net80211_autoassociate(dev);
	return 0;
}

static void net80211_netdev_close(net_device* netdev) {
	net80211_device* dev = dev_of(netdev);
	// Stopped first, so that no step runs while its context is being taken down.
	if (dev->state & NET80211_WORKING)
		process_del(&dev->proc_assoc);
	// Goes out while the driver is still open.
	if (net80211_is_associated(dev))
		net80211_send_disassoc(dev, IEEE80211_REASON_LEAVING, 0);
	net80211_handshaker_free(dev);
	net80211_crypto_free(&dev->crypto);
	// The group key is of no use to a closed device and must not outlive it in memory.
	net80211_crypto_free(&dev->gcrypto);
	// Needs the probed bit to know which kind of context to free, so the state is zeroed after it.
	net80211_end_ctx(dev);
	net80211_free_wlan(dev->associating);
	dev->associating = nullptr;
	for (unsigned i = 0; i < NET80211_NR_FRAG_CACHES; i++)
		net80211_free_frags(dev, i);
	netdev_link_down(netdev);
	dev->state = 0;
	if (dev->op->close)
		dev->op->close(dev);
}

static void net80211_netdev_poll(net_device* netdev) {
	net80211_device* dev = dev_of(netdev);
	if (dev->op->poll)
		dev->op->poll(dev);
}

static void net80211_netdev_irq(net_device* netdev, int enable) {
	net80211_device* dev = dev_of(netdev);
	if (dev->op->irq)
		dev->op->irq(dev, enable);
}

static const net_device_operations net80211_netdev_operations = {
	.open = net80211_netdev_open,
	.close = net80211_netdev_close,
	.transmit = net80211_netdev_transmit,
	.poll = net80211_netdev_poll,
	.irq = net80211_netdev_irq,
};

// ---- the device's life ------------------------------------------------------------------------

static constexpr process_descriptor net80211_assoc_desc =
	PROC_DESC(net80211_device, proc_assoc, net80211_step_associate);

// One allocation holds the net device, this record and the driver's private area. The record's
// size is rounded up to 16 to align that area: 1000 bytes would put it at offset 1008.
net80211_device* net80211_alloc(size_t priv_size) {
	constexpr size_t own = (sizeof(net80211_device) + 15) & ~size_t(15);
	net_device* netdev = alloc_netdev(own + priv_size);
	if (!netdev)
		return nullptr;
	netdev->ll_protocol = &net80211_ll_protocol;
	netdev->ll_broadcast = net80211_broadcast;
	netdev->max_pkt_len = IEEE80211_MAX_DATA_LEN;
	netdev->op = &net80211_netdev_operations;
	auto* dev = dev_of(netdev);
	dev->netdev = netdev;
	INIT_LIST_HEAD(&dev->list);
	dev->priv = reinterpret_cast<char*>(dev) + own;
	dev->op = &net80211_null_operations;
	// Left stopped: opening the device queues it by way of net80211_autoassociate. It is tied to
	// the net device's reference count, as its record lies in that memory.
	process_init_stopped(&dev->proc_assoc, &net80211_assoc_desc, &netdev->refcnt);
	INIT_LIST_HEAD(&dev->mgmt_queue);
	INIT_LIST_HEAD(&dev->mgmt_info_queue);
	return dev;
}

int net80211_register(net80211_device* dev, const net80211_device_operations* ops, const net80211_hw_info* hw) {
	// A private copy, so that the limits below can be applied and the driver need not keep its
	// own.
	auto* copy = static_cast<net80211_hw_info*>(malloc(sizeof(*hw)));
	if (!copy)
		return NET80211_ENOMEM;
	memcpy(copy, hw, sizeof(*hw));
	// Counts from the driver index fixed arrays.
	if (copy->nr_channels > NET80211_MAX_CHANNELS)
		copy->nr_channels = NET80211_MAX_CHANNELS;
	for (auto& n : copy->nr_rates) {
		if (n > NET80211_MAX_RATES)
			n = NET80211_MAX_RATES;
	}
	dev->op = ops;
	dev->hw = copy;
	memcpy(dev->netdev->hw_addr, hw->hwaddr, 6);
	memcpy(dev->channels, hw->channels, sizeof(dev->channels));
	dev->channel = 0;
	// Tells the network core beforehand that interrupts cannot be switched on this device.
	if (!ops->irq)
		dev->netdev->state |= NETDEV_IRQ_UNSUPPORTED;
	// Listed before registration, so net80211_get already finds the device while it is being
	// registered.
	list_add_tail(&dev->list, &net80211_devices);
	int rc = register_netdev(dev->netdev);
	if (rc != 0) {
		// Undoes the steps above, leaving the device as allocated as far as list, operations and
		// hardware record go. The caller still has to free it.
		list_del_init(&dev->list);
		dev->op = &net80211_null_operations;
		free(dev->hw);
		dev->hw = nullptr;
	}
	return rc;
}

// Detaches the driver but keeps the memory; net80211_free must follow to release it.
void net80211_unregister(net80211_device* dev) {
	unregister_netdev(dev->netdev);
	list_del_init(&dev->list);
	dev->op = &net80211_null_operations;
}

void net80211_free(net80211_device* dev) {
	net80211_handshaker_free(dev);
	net80211_crypto_free(&dev->crypto);
	net80211_crypto_free(&dev->gcrypto);
	net80211_end_ctx(dev);
	net80211_free_wlan(dev->associating);
	dev->associating = nullptr;
	free(dev->rsn_ie);
	dev->rsn_ie = nullptr;
	int signal;
	// Empties both management queues together; the signal values are discarded.
	while (io_buffer* iobuf = net80211_mgmt_dequeue(dev, &signal))
		free_iob(iobuf);
	for (unsigned i = 0; i < NET80211_NR_FRAG_CACHES; i++)
		net80211_free_frags(dev, i);
	free(dev->hw);
	dev->hw = nullptr;
	rc80211_free(dev->rctl);
	dev->rctl = nullptr;
	netdev_nullify(dev->netdev);
	// Must stay last: the device record lies inside the net device's allocation and may be gone
	// after this.
	netdev_put(dev->netdev);
}

// ---- settings -----------------------------------------------------------------------------------

int net80211_check_settings_update() {
	list_for_each_entry(dev, &net80211_devices, net80211_device, list) {
		// A closed device needs no check, as opening it reads the network name afresh.
		if (!netdev_is_open(dev->netdev))
			continue;
		bool reassoc = false;
		// A handshaker that can take the new key in place avoids a reconnect; a negative result
		// means that it could not.
		if (dev->handshaker && dev->handshaker->change_key && dev->handshaker->change_key(dev) < 0)
			reassoc = true;
		char ssid[NET80211_ESSID_LEN + 1];
		settings_fetch_string(netdev_settings(dev->netdev), &ssid_setting, ssid, sizeof(ssid));
		// A changed name forces a new association, except when the setting is empty and the
		// network was picked automatically: dev->essid then holds the name found, which differs
		// from the empty setting without anything having changed.
		if (strcmp(ssid, dev->essid) != 0 && !(ssid[0] == '\0' && (dev->state & NET80211_AUTO_SSID)))
			reassoc = true;
		if (reassoc)
			net80211_autoassociate(dev);
	}
	return 0;
}

SETTINGS_APPLICATOR(SETTINGS_APPLICATOR_ORDER_WLAN_ASSOCIATION)
net80211_settings_applicator = {.apply = net80211_check_settings_update};

} // namespace tarn
