// The association process: scan, authenticate, associate, run the key handshake, then
// bring the link up; every failure reports its error as the link status and starts over.
#include "core/malloc.h"
#include "core/settings.h"
#include "core/timer.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Drives a wireless device from no network to link-up, one small step per run of its process. The
// state word decides the step: without the probed bit it scans, then it authenticates, associates
// and runs the handshake, and at the end it stops the process. Received frames change that word
// between runs, so a step sends a request, sets the waiting bit and returns. dev->ctx holds the
// scan context before the probed bit is set and the association context after it, so the context
// must be released before that bit changes.
void net80211_end_ctx(net80211_device* dev) {
	if (!dev->ctx)
		return;
	// The probed bit tells an association context from a scan in progress.
	if (dev->state & NET80211_PROBED)
		free(dev->ctx);
	else
		net80211_free_wlan(net80211_probe_finish_best(static_cast<net80211_probe_ctx*>(dev->ctx)));
	dev->ctx = nullptr;
}

// Restarts from the scan, whatever stage was reached. The working bit mirrors whether the process
// is queued, so a restart during an attempt does not add it twice.
void net80211_autoassociate(net80211_device* dev) {
	if (!(dev->state & NET80211_WORKING))
		process_add(&dev->proc_assoc);
	net80211_free_wlan(dev->associating);
	// Must come before the state change below: that clears the probed bit, by which the context's
	// type is told.
	net80211_end_ctx(dev);
	settings_fetch_string(netdev_settings(dev->netdev), &ssid_setting, dev->essid, sizeof(dev->essid));
	dev->ctx = nullptr;
	dev->associating = nullptr;
	dev->assoc_rc = 0;
	net80211_set_state(dev, NET80211_PROBED | NET80211_WAITING, NET80211_WORKING, 0);
}

// The link error is reported before the restart, which sets assoc_rc back to 0.
void net80211_deauthenticate(net80211_device* dev, int rc) {
	net80211_send_disassoc(dev, IEEE80211_REASON_UNSPECIFIED, 1);
	dev->assoc_rc = rc;
	netdev_link_err(dev->netdev, rc);
	net80211_autoassociate(dev);
}

// Loads the device with the chosen network's parameters and a fresh handshaker. It runs before
// each authentication request, retries included, so keys and handshake state of an earlier try do
// not carry over.
int net80211_prepare_assoc(net80211_device* dev, net80211_wlan* wlan) {
	net80211_set_state(dev, NET80211_ASSOCIATED, 0, 0);
	memcpy(dev->bssid, wlan->bssid, 6);
	memcpy(dev->essid, wlan->essid, sizeof(dev->essid));
	free(dev->rsn_ie);
	dev->rsn_ie = nullptr;

	io_buffer* beacon = wlan->beacon;
	if (!beacon || iob_len(beacon) < IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED)
		return NET80211_EINVAL;
	auto* body = static_cast<const uint8_t*>(beacon->data) + IEEE80211_HDR_LEN;
	dev->last_beacon_timestamp = get_le64(body);
	// The beacon gives its interval in units of 1024 microseconds: a field of 100 becomes 102400.
	dev->tx_beacon_interval = 1024u * get_le16(body + 8);
	net80211_change_channel(dev, wlan->channel);
	int rc = net80211_process_capab(dev, get_le16(body + 10));
	if (rc != 0)
		return rc;
	net80211_process_ie(dev, body + IEEE80211_BEACON_FIXED, static_cast<const uint8_t*>(beacon->tail));
	dev->rate = 0;
	net80211_set_rtscts_rate(dev);
	net80211_config(dev, NET80211_CFG_RATE);

	net80211_handshaker_free(dev);
	net80211_crypto_free(&dev->crypto);
	net80211_crypto_free(&dev->gcrypto);

	for (auto& hs : TARN_TABLE(net80211_handshakers)) {
		if (hs.protocol != wlan->handshaking)
			continue;
		// One block holds the copied table entry and, right behind it, the handshaker's private
		// data; a single free releases both.
		auto* inst = static_cast<net80211_handshaker*>(zalloc(sizeof(hs) + static_cast<size_t>(hs.priv_len)));
		if (!inst)
			return NET80211_ENOMEM;
		memcpy(inst, &hs, sizeof(hs));
		inst->started = 0;
		inst->priv = inst + 1;
		dev->handshaker = inst;
		break;
	}
	// A network whose security protocol has no handshaker in the table is refused here, before a
	// frame is sent to it.
	if (!dev->handshaker && wlan->handshaking != NET80211_SECPROT_NONE)
		return net80211_enotsup(wlan->handshaking);
	if (dev->handshaker && dev->handshaker->init) {
		rc = dev->handshaker->init(dev);
		if (rc < 0)
			return rc;
	}
	return 0;
}

int net80211_send_auth(net80211_device* dev, net80211_wlan* wlan, int method) {
	io_buffer* iobuf = alloc_iob(64);
	if (!iobuf)
		return NET80211_ENOMEM;
	iob_reserve(iobuf, IEEE80211_HDR_LEN);
	// Waiting is set before sending, since an answer is dropped unless that bit is set. The code
	// of 0 also wipes the status of an earlier refusal.
	net80211_set_state(dev, 0, NET80211_WAITING, 0);
	auto* body = static_cast<uint8_t*>(iob_put(iobuf, IEEE80211_AUTH_FIXED));
	put_le16(body, static_cast<uint16_t>(method));
	// Transaction number 1, the first frame of the exchange; the status after it is 0 in a
	// request.
	put_le16(body + 2, 1);
	put_le16(body + 4, 0);
	return net80211_tx_mgmt(dev, IEEE80211_STYPE_AUTH, wlan->bssid, iobuf);
}

int net80211_send_assoc(net80211_device* dev, net80211_wlan* wlan) {
	io_buffer* iobuf = alloc_iob(128);
	if (!iobuf)
		return NET80211_ENOMEM;
	iob_reserve(iobuf, IEEE80211_HDR_LEN);
	net80211_set_state(dev, 0, NET80211_WAITING, 0);
	uint16_t capab = IEEE80211_CAPAB_ESS;
	if (!(dev->hw->flags & NET80211_HW_NO_SHORT_PREAMBLE))
		capab |= IEEE80211_CAPAB_SHORT_PMBL;
	if (!(dev->hw->flags & NET80211_HW_NO_SHORT_SLOT))
		capab |= IEEE80211_CAPAB_SHORT_SLOT;
	if (wlan->crypto != NET80211_CRYPT_NONE)
		capab |= IEEE80211_CAPAB_PRIVACY;
	auto* start = static_cast<uint8_t*>(iobuf->data);
	put_le16(start, capab);
	put_le16(start + 2, 1);
	// The elements are written straight into the buffer's free space behind the 4 fixed bytes;
	// iob_put then counts everything up to the end as data.
	uint8_t* end = net80211_marshal_request_info(dev, start + 4);
	iob_put(iobuf, static_cast<size_t>(end - start));
	return net80211_tx_mgmt(dev, IEEE80211_STYPE_ASSOC_REQ, wlan->bssid, iobuf);
}

// The association context while authenticating, associating and handshaking.
struct assoc_ctx_ext {
	net80211_assoc_ctx base;
	uint32_t handshake_start;
	int32_t handshaking;
};

// Cleans up, then starts over. An rc of 0 keeps the error already in assoc_rc, as when the access
// point refused with a status. The working bit is cleared along with process_del, so
// net80211_autoassociate queues the process again.
static void net80211_assoc_fail(net80211_device* dev, int rc) {
	dev->state &= static_cast<uint16_t>(~(NET80211_WORKING | NET80211_WAITING));
	if (rc)
		dev->assoc_rc = rc;
	// A failure must never read as link-up.
	if (!dev->assoc_rc)
		dev->assoc_rc = NET80211_ETIMEDOUT;
	netdev_link_err(dev->netdev, dev->assoc_rc);
	if (dev->state & NET80211_PROBED) {
		free(dev->ctx);
		dev->ctx = nullptr;
	}
	net80211_free_wlan(dev->associating);
	dev->associating = nullptr;
	process_del(&dev->proc_assoc);
	net80211_autoassociate(dev);
}

static int net80211_step_scan(net80211_device* dev) {
	if (!dev->ctx) {
		int active = static_cast<int>(settings_fetch_int_or_zero(nullptr, &active_scan_setting));
		int bands = static_cast<int>(dev->hw->bands);
		// An active scan transmits, and is kept off the 5 GHz band.
		if (active)
			bands &= ~static_cast<int>(NET80211_BAND_BIT_5GHZ);
		int rc = net80211_prepare_probe(dev, bands, active);
		if (rc != 0)
			return rc;
		dev->ctx = net80211_probe_start(dev, dev->essid, active);
		if (!dev->ctx)
			return NET80211_ENOMEM;
	}
	// 0 means the scan goes on, a positive value that it is complete, a negative one that it
	// failed.
	int rc = net80211_probe_step(static_cast<net80211_probe_ctx*>(dev->ctx));
	if (rc == 0)
		return 0;
	dev->associating = net80211_probe_finish_best(static_cast<net80211_probe_ctx*>(dev->ctx));
	dev->ctx = nullptr;
	if (!dev->associating)
		return rc > 0 ? NET80211_ETIMEDOUT : rc;
	// Has to be noted now: preparing the association overwrites the empty name with that of the
	// network found. The settings applicator uses the bit to leave such a choice alone.
	if (!dev->essid[0])
		dev->state |= NET80211_AUTO_SSID;
	// Zeroed memory gives an attempt count of 0, no handshake running and open-system
	// authentication as the first method.
	auto* actx = static_cast<assoc_ctx_ext*>(zalloc(sizeof(assoc_ctx_ext)));
	if (!actx)
		return NET80211_ENOMEM;
	dev->ctx = actx;
	net80211_set_state(dev, 0, NET80211_PROBED, 0);
	return 0;
}

static bool state_has_status(uint16_t state) { return (state & NET80211_STATUS_MASK) && !(state & NET80211_IS_REASON); }

void net80211_step_associate(net80211_device* dev) {
	int rc = 0;
	uint32_t now = static_cast<uint32_t>(currticks());

	if (!(dev->state & NET80211_PROBED)) {
		rc = net80211_step_scan(dev);
		if (rc != 0)
			net80211_assoc_fail(dev, rc);
		return;
	}
	auto* actx = static_cast<assoc_ctx_ext*>(dev->ctx);
	if (!actx || !dev->associating)
		return;
	if (dev->state & NET80211_WAITING) {
		// Unsigned subtraction keeps the interval right when the tick count wraps.
		if (now - actx->base.last_packet <= NET80211_ASSOC_TIMEOUT)
			return;
		// The first timeout raises the count to 1 and the request is sent again below; the second
		// makes it 2 and ends the attempt. An answer clears the waiting bit, which resets the
		// count for the next stage.
		if (++actx->base.times_tried > 1) {
			net80211_assoc_fail(dev, NET80211_ETIMEDOUT);
			return;
		}
		dev->state &= static_cast<uint16_t>(~NET80211_WAITING);
	} else {
		actx->base.times_tried = 0;
	}
	actx->base.last_packet = now;

	if (!(dev->state & NET80211_AUTHENTICATED)) {
		if (state_has_status(dev->state)) {
			unsigned code = dev->state & NET80211_STATUS_MASK;
			if (actx->base.method == IEEE80211_AUTH_OPEN_SYSTEM &&
			    (code == IEEE80211_STATUS_AUTH_ALGO_UNSUPP ||
			     code == IEEE80211_STATUS_AUTH_CHALL_INVALID)) {
				// Open system was refused for its algorithm or challenge, so shared key is tried
				// once. A refusal of shared key no longer passes this test and fails the attempt.
				actx->base.method = IEEE80211_AUTH_SHARED_KEY;
			} else {
				net80211_assoc_fail(dev, dev->assoc_rc);
				return;
			}
		}
		rc = net80211_prepare_assoc(dev, dev->associating);
		if (rc == 0)
			rc = net80211_send_auth(dev, dev->associating, actx->base.method);
		if (rc != 0)
			net80211_assoc_fail(dev, rc);
		return;
	}
	if (!net80211_is_associated(dev)) {
		if (state_has_status(dev->state)) {
			net80211_assoc_fail(dev, dev->assoc_rc);
			return;
		}
		net80211_handshaker* hs = dev->handshaker;
		// The started mark keeps a resent association request from starting the handshaker twice,
		// and tells net80211_handshaker_free that stop is due.
		if (hs && hs->start && !hs->started) {
			rc = hs->start(dev);
			if (rc < 0) {
				net80211_assoc_fail(dev, rc);
				return;
			}
			hs->started = 1;
		}
		rc = net80211_send_assoc(dev, dev->associating);
		if (rc != 0)
			net80211_assoc_fail(dev, rc);
		return;
	}
	if (!(dev->state & NET80211_CRYPTO_SYNCED)) {
		net80211_handshaker* hs = dev->handshaker;
		// Nothing to negotiate: the next run finds the synced bit and brings the link up.
		if (!hs || !hs->step) {
			dev->state |= NET80211_CRYPTO_SYNCED;
			return;
		}
		if (!actx->handshaking) {
			// The handshake's clock starts at its first step and is not reset by later ones.
			actx->handshaking = 1;
			actx->handshake_start = now;
		}
		rc = hs->step(dev);
		if (rc < 0) {
			if (net80211_is_associated(dev))
				dev->assoc_rc = rc;
			net80211_assoc_fail(dev, rc);
		} else if (rc > 0) {
			dev->assoc_rc = 0;
			dev->state |= NET80211_CRYPTO_SYNCED;
		} else if (now - actx->handshake_start >= NET80211_HANDSHAKE_TIMEOUT) {
			// An access point that never finishes the handshake is left, not waited for.
			net80211_send_disassoc(dev, IEEE80211_REASON_4WAY_TIMEOUT, 1);
			net80211_assoc_fail(dev,
					    net80211_code_error(IEEE80211_REASON_4WAY_TIMEOUT | NET80211_IS_REASON));
		}
		return;
	}
	// An error of 0 is what marks the link as up. Then the attempt's memory goes and the process
	// stops, with the working bit cleared so that a later restart can queue it again.
	netdev_link_err(dev->netdev, 0);
	dev->state &= static_cast<uint16_t>(~NET80211_WORKING);
	dev->assoc_rc = 0;
	free(dev->ctx);
	dev->ctx = nullptr;
	net80211_free_wlan(dev->associating);
	dev->associating = nullptr;
	// Rate control starts afresh, as its figures belong to the previous network.
	rc80211_free(dev->rctl);
	dev->rctl = rc80211_init();
	process_del(&dev->proc_assoc);
}

} // namespace tarn
