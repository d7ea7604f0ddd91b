// AR9xxx transmit path: hardware queue 0 fed from a pool of 16 one-descriptor buffers,
// four identical rate series per frame, and the hang check.
#include "core/iobuf.h"
#include "drivers/wireless/ar9xxx/driver.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

const ar5416_rate ar5416_rates[AR5416_NUM_RATES] = {
	{.bitrate = 10, .flags = 0, .code = 0x1B, .short_code = 0},
	{.bitrate = 20, .flags = AR5416_RATE_SHORT, .code = 0x1A, .short_code = 0x1E},
	{.bitrate = 55, .flags = AR5416_RATE_SHORT, .code = 0x19, .short_code = 0x1D},
	{.bitrate = 110, .flags = AR5416_RATE_SHORT, .code = 0x18, .short_code = 0x1C},
	{.bitrate = 60, .flags = 0, .code = 0x0B, .short_code = 0},
	{.bitrate = 90, .flags = 0, .code = 0x0F, .short_code = 0},
	{.bitrate = 120, .flags = 0, .code = 0x0A, .short_code = 0},
	{.bitrate = 180, .flags = 0, .code = 0x0E, .short_code = 0},
	{.bitrate = 240, .flags = 0, .code = 0x09, .short_code = 0},
	{.bitrate = 360, .flags = 0, .code = 0x0D, .short_code = 0},
	{.bitrate = 480, .flags = 0, .code = 0x08, .short_code = 0},
	{.bitrate = 540, .flags = 0, .code = 0x0C, .short_code = 0},
};
// The first four rates are CCK, the rest OFDM.
constexpr int AR5416_FIRST_OFDM_RATE = 4;

constexpr uint32_t AR5416_TX_TRIES = 13, AR5416_TX_POWER = 63, AR5416_NO_KEY = 0xFFFFFFFF;
constexpr uint32_t AR5416_TXDESC_NOACK_CLRDMASK = 0x10, AR5416_TXDESC_CTSENA = 0x8;
constexpr uint32_t AR5416_FRAME_BEACON = 3, AR5416_FRAME_PROBE_RESP = 4, AR5416_FRAME_NORMAL = 0;
constexpr uint32_t AR5416_FRAME_LEN_MAX = 0xFFF; // the descriptor's 12-bit length field

// ---- pool and queue ---------------------------------------------------------------------------

int ar5416_tx_pool_init(ar5416_priv* sc, uint32_t nbufs) {
	int rc = ar5416_desc_area_setup(sc, &sc->tx_area, &sc->tx_free, "tx", nbufs, 1, true);
	if (rc != 0) {
		ar5416_tx_pool_free(sc);
		return rc;
	}
	sc->tx_complete_work = ar5416_tx_watchdog;
	return 0;
}

void ar5416_tx_pool_free(ar5416_priv* sc) {
	if (sc->tx_area.desc)
		ar5416_desc_area_free(sc, &sc->tx_area, &sc->tx_free);
}

ar5416_tx_queue* ar5416_txq_create(ar5416_priv* sc, uint32_t type, uint32_t subtype) {
	ar5416_hw* hw = sc->hw;
	ar5416_txq_settings qi = {
		.version = 0,
		.type = type,
		.subtype = subtype,
		.flags = AR_TXQ_FLAG_TXDESC_INT | AR_TXQ_FLAG_TXEOL_INT,
		.priority = 0,
		.aifs = AR_TXQ_USEDEFAULT,
		.cwmin = AR_TXQ_USEDEFAULT,
		.cwmax = AR_TXQ_USEDEFAULT,
		.short_retry = 0,
		.long_retry = 0,
		.cbr_period = 0,
		.cbr_overflow_limit = 0,
		.burst_time = 0,
		.ready_time = 0,
		.comp_buf = 0,
	};
	int q = ar5416_hw_txq_claim(hw, type, &qi);
	if (q < 0)
		return nullptr;
	if (q != 0) {
		ar5416_hw_txq_free(hw, uint32_t(q));
		return nullptr;
	}
	if (!(sc->txq_setup & 1)) {
		sc->txq_setup |= 1;
		sc->txq = {};
		sc->txq.qnum = 0;
		sc->txq.link = nullptr;
		INIT_LIST_HEAD(&sc->txq.q);
	}
	return &sc->txq;
}

void ar5416_txq_destroy(ar5416_priv* sc, ar5416_tx_queue* txq) {
	ar5416_hw_txq_free(sc->hw, txq->qnum);
	sc->txq_setup &= ~(1u << txq->qnum);
}

// ---- transmit ---------------------------------------------------------------------------------

static uint32_t ar5416_key_type(const net80211_device* dev) {
	if (!dev->crypto)
		return 0;
	switch (dev->crypto->algorithm) {
	case NET80211_CRYPT_WEP:
		return 1;
	case NET80211_CRYPT_TKIP:
		return 3;
	case NET80211_CRYPT_CCMP:
		return 2;
	default:
		return 0;
	}
}

int ar5416_tx_frame(net80211_device* dev, io_buffer* iob, ar5416_tx_queue* txq) {
	auto* sc = net80211_priv<ar5416_priv>(dev);
	ar5416_hw* hw = sc->hw;
	if (list_empty(&sc->tx_free))
		return AR9K_ENOMEM;
	uint32_t len = uint32_t(iob_len(iob));
	uint64_t data = virt_to_bus(iob->data);
	if (len < 1 || len + IEEE80211_FCS_LEN > AR5416_FRAME_LEN_MAX)
		return AR9K_EINVAL;
	if (data + len > (uint64_t(1) << 32))
		return AR9K_EIO;

	ar5416_buf* bf = list_first_entry(&sc->tx_free, ar5416_buf, list);
	bf->flags = 0;
	bf->last = bf;
	bf->iob = iob;
	bf->buf_addr = uint32_t(data);

	uint8_t fc0 = *static_cast<const uint8_t*>(iob->data) & 0xFC;
	uint32_t type = fc0 == IEEE80211_STYPE_BEACON       ? AR5416_FRAME_BEACON
			: fc0 == IEEE80211_STYPE_PROBE_RESP ? AR5416_FRAME_PROBE_RESP
							    : AR5416_FRAME_NORMAL;
	uint32_t pktlen = len + IEEE80211_FCS_LEN;
	hw->ops.set_desc_link(hw, bf->desc, 0);
	hw->ops.set_txdesc_fields(hw, bf->desc, pktlen, type, AR5416_TX_POWER, AR5416_NO_KEY, ar5416_key_type(dev),
				  AR5416_TXDESC_NOACK_CLRDMASK);
	hw->ops.fill_txdesc(hw, bf->desc, len, true, true, bf->desc, bf->buf_addr, txq->qnum);
	hw->ops.set_desc_ctl_bit(hw, bf->desc, 1);

	int rix = sc->hw_rix >= 0 && sc->hw_rix < int(AR5416_NUM_RATES) ? sc->hw_rix : 0;
	const ar5416_rate& rate = sc->rates[rix];
	bool short_preamble = sc->flags & AR5416_SC_PREAMBLE_SHORT;
	uint32_t code = rate.code;
	if (short_preamble && (rate.flags & AR5416_RATE_SHORT) && rate.short_code)
		code |= rate.short_code;
	uint32_t dflags = 0, rflags = 0;
	if (sc->flags & AR5416_SC_PROTECT) {
		rflags = 1;
		dflags = AR5416_TXDESC_CTSENA;
	}
	// The modulation follows the rate: 6 Mbit/s on 2.4 GHz is OFDM, not CCK.
	uint32_t phy = rix < AR5416_FIRST_OFDM_RATE ? AR5416_PHY_CCK : AR5416_PHY_OFDM;
	ar5416_rate_series series[AR5416_RATE_SERIES];
	for (ar5416_rate_series& s : series)
		s = {
			.tries = AR5416_TX_TRIES,
			.rate = code,
			.duration = ar5416_hw_frame_airtime(hw, phy, rate.bitrate * 100, pktlen, uint16_t(rix),
							    short_preamble),
			.chainmask = hw->common.tx_chainmask,
			.flags = rflags,
		};
	hw->ops.set_rate_series(hw, bf->desc, bf->desc, 1, rate.code, 0, series, AR5416_RATE_SERIES, dflags);

	list_del(&bf->list);
	// The last queued descriptor is the one the link pointer names. Linking through the
	// family's slot keeps a descriptor that covers its link with a checksum valid.
	ar5416_buf* prev = list_empty(&txq->q) ? nullptr : list_last_entry(&txq->q, ar5416_buf, list);
	list_add_tail(&bf->list, &txq->q);
	if (!txq->link)
		ar5416_hw_txq_head(hw, txq->qnum, bf->daddr);
	else if (prev && hw->ops.set_desc_link)
		hw->ops.set_desc_link(hw, prev->desc, bf->daddr);
	else
		*txq->link = bf->daddr;
	uint32_t* link = static_cast<uint32_t*>(bf->desc);
	hw->ops.desc_link_ptr(hw, bf->desc, &link);
	txq->link = link;
	ar5416_hw_txq_kick(hw, txq->qnum);
	txq->depth++;
	return 0;
}

// ---- completion ---------------------------------------------------------------------------------

static void ar5416_tx_to_free(ar5416_priv* sc, ar5416_buf* bf) {
	list_del(&bf->list);
	bf->iob = nullptr;
	bf->flags = 0;
	list_add_tail(&bf->list, &sc->tx_free);
}

void ar5416_tx_service(ar5416_priv* sc) {
	ar5416_hw* hw = sc->hw;
	ar5416_tx_queue* txq = &sc->txq;
	uint32_t qbits = 1u << txq->qnum;
	ar5416_hw_txq_irq_take(hw, &qbits);
	if (!(sc->txq_setup & 1) || !qbits)
		return;
	for (;;) {
		if (list_empty(&txq->q)) {
			txq->link = nullptr;
			return;
		}
		ar5416_buf* bf = list_first_entry(&txq->q, ar5416_buf, list);
		ar5416_buf* held = nullptr;
		if (bf->flags & AR5416_BUF_STALE) {
			if (list_is_singular(&txq->q))
				return;
			held = bf;
			bf = list_entry(bf->list.next, ar5416_buf, list);
		}
		ar5416_tx_report ts;
		memset(&ts, 0, sizeof(ts));
		int rc = hw->ops.proc_txdesc(hw, bf->last->desc, &ts);
		if (rc == AR9K_EINPROGRESS)
			return;
		// A status entry the chip did not write for a frame (a ring entry without its
		// signature) is used up but completes nothing: the head is still on its way.
		if (rc != 0)
			continue;
		// The chip may still read this descriptor's link word: keep it queued until the
		// next frame completes.
		bf->flags |= AR5416_BUF_STALE;
		txq->depth--;
		txq->in_progress = 0;
		if (held)
			ar5416_tx_to_free(sc, held);
		io_buffer* iob = bf->iob;
		bf->iob = nullptr;
		// A filtered frame never reached the air either.
		bool failed = ts.status & (AR_TXERR_MASK | AR_TXERR_FILT);
		net80211_tx_complete(sc->dev, iob, ts.longretry, failed ? AR9K_EIO : 0);
	}
}

bool ar5416_tx_drain(ar5416_priv* sc, bool retry_tx) {
	(void)retry_tx;
	if (sc->flags & AR5416_SC_INVALID)
		return true;
	ar5416_hw* hw = sc->hw;
	ar5416_tx_queue* txq = &sc->txq;
	ar5416_hw_tx_drain_all(hw);
	uint32_t pending = (sc->txq_setup & 1) ? ar5416_hw_num_tx_pending(hw, txq->qnum) : 0;
	if (sc->txq_setup & 1) {
		list_for_each_entry_safe(bf, &txq->q, ar5416_buf, list) {
			io_buffer* iob = (bf->flags & AR5416_BUF_STALE) ? nullptr : bf->iob;
			ar5416_tx_to_free(sc, bf);
			// These frames were never sent: say so rather than report success.
			if (iob)
				net80211_tx_complete(sc->dev, iob, 0, AR9K_ECANCELED);
		}
		txq->depth = 0;
		txq->link = nullptr;
		txq->in_progress = 0;
		// Status entries the chip wrote for the frames just dropped go with them: left in
		// the ring (a fast channel change keeps it), they would complete frames not sent.
		if (ar5416_is_ar9300(hw)) {
			ar5416_tx_report ts;
			for (unsigned i = 0; i < AR9300_TXS_ENTRIES; i++)
				if (hw->ops.proc_txdesc(hw, nullptr, &ts) == AR9K_EINPROGRESS)
					break;
		}
	}
	return pending == 0;
}

void ar5416_tx_watchdog(ar5416_priv* sc) {
	ar5416_tx_queue* txq = &sc->txq;
	if ((sc->txq_setup & 1) && txq->depth) {
		if (!txq->in_progress)
			txq->in_progress = 1;
		else
			ar5416_recover(sc, true);
	}
	sc->tx_complete_deadline = ar5416_now_ms() + AR5416_TX_WATCHDOG_MS;
}

} // namespace tarn
