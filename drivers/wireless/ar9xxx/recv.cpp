// AR9xxx receive path: a ring of 16 buffers with one descriptor each, refilled before
// every delivery so the chip never runs short.
#include "core/iobuf.h"
#include "drivers/wireless/ar9xxx/driver.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Room for the largest frame 802.11 allows: a smaller buffer would split such a frame
// over two descriptors, and both halves are dropped.
constexpr uint32_t AR5416_RX_FRAME_MAX = IEEE80211_HDR_LEN + IEEE80211_MAX_DATA_LEN + IEEE80211_FCS_LEN;
constexpr uint32_t AR_RX_FILTER_KEEP = 0x2100, AR_RX_FILTER_STATION = 0x17;
constexpr uint8_t AR5416_ANT_SWITCH_AFTER = 2;

static uint32_t ar5416_rx_status_len(ar5416_hw* hw) { return hw->caps.rx_status_len; }

static io_buffer* ar5416_rx_alloc(ar5416_priv* sc) {
	ar5416_hw* hw = sc->hw;
	size_t align = hw->common.cachelsz ? hw->common.cachelsz : 4;
	io_buffer* iob = alloc_iob_raw(hw->common.rx_bufsize, align, 0);
	// The chip takes 32-bit buffer addresses.
	if (iob && virt_to_bus(iob->data) + hw->common.rx_bufsize > (uint64_t(1) << 32)) {
		free_iob(iob);
		return nullptr;
	}
	return iob;
}

void ar5416_rx_ring_free(ar5416_priv* sc) {
	if (sc->rx_area.bufs)
		for (uint32_t i = 0; i < AR5416_NUM_BUFS; i++) {
			ar5416_buf* bf = &sc->rx_area.bufs[i];
			if (bf->iob)
				free_iob(bf->iob);
			bf->iob = nullptr;
			bf->buf_addr = 0;
		}
	if (sc->rx_area.desc)
		ar5416_desc_area_free(sc, &sc->rx_area, &sc->rx_bufs);
}

int ar5416_rx_ring_init(ar5416_priv* sc, uint32_t nbufs) {
	ar5416_hw* hw = sc->hw;
	sc->flags &= ~AR5416_SC_RXFLUSH;
	hw->common.rx_bufsize = AR5416_RX_FRAME_MAX + ar5416_rx_status_len(hw);
	int rc = ar5416_desc_area_setup(sc, &sc->rx_area, &sc->rx_bufs, "rx", nbufs, 1, false);
	if (rc != 0)
		return rc;
	list_for_each_entry(bf, &sc->rx_bufs, ar5416_buf, list) {
		bf->iob = ar5416_rx_alloc(sc);
		if (!bf->iob) {
			ar5416_rx_ring_free(sc);
			return AR9K_ENOMEM;
		}
		bf->buf_addr = uint32_t(virt_to_bus(bf->iob->data));
	}
	sc->rx_link = nullptr;
	return 0;
}

void ar5416_rx_ring_link(ar5416_priv* sc, ar5416_buf* bf) {
	ar5416_hw* hw = sc->hw;
	auto* d = static_cast<volatile uint32_t*>(bf->desc);
	bf->flags &= uint8_t(~AR5416_BUF_STALE);
	d[1] = bf->buf_addr;
	d[0] = 0;
	if (hw->ops.setup_rxdesc)
		hw->ops.setup_rxdesc(hw, bf->desc, hw->common.rx_bufsize, 0);
	else
		ar9002_setup_rxdesc(hw, bf->desc, hw->common.rx_bufsize, 0);
	if (!sc->rx_link)
		ar5416_hw_rx_head(hw, bf->daddr);
	else
		*sc->rx_link = bf->daddr;
	// Receive descriptors keep the AR5416 layout on every family, link in word 0; the
	// family's link slot names the link of its transmit descriptor.
	sc->rx_link = static_cast<uint32_t*>(bf->desc);
}

int ar5416_rx_start(ar5416_priv* sc) {
	ar5416_hw* hw = sc->hw;
	sc->rx_discard = false;
	if (!list_empty(&sc->rx_bufs)) {
		sc->rx_link = nullptr;
		list_for_each_entry(bf, &sc->rx_bufs, ar5416_buf, list)
			ar5416_rx_ring_link(sc, bf);
		ar5416_hw_rx_head(hw, list_first_entry(&sc->rx_bufs, ar5416_buf, list)->daddr);
		hw->ops.rx_enable(hw);
	}
	ar5416_hw_rx_filter_set(hw, (ar5416_hw_rx_filter_get(hw) & AR_RX_FILTER_KEEP) | AR_RX_FILTER_STATION);
	ar5416_bssid_mask_write(&hw->common);
	ar5416_hw_station_mode(hw);
	ar5416_hw_mcast_words(hw, 0xFFFFFFFF, 0xFFFFFFFF);
	ar5416_hw_rx_pcu_start(hw);
	return 0;
}

bool ar5416_rx_stop(ar5416_priv* sc) {
	ar5416_hw* hw = sc->hw;
	bool reset_needed = false;
	ar5416_hw_rx_pcu_stop(hw);
	ar5416_hw_rx_filter_set(hw, 0);
	bool stopped = ar5416_hw_rx_dma_stop(hw, &reset_needed);
	sc->rx_link = nullptr;
	return stopped && !reset_needed;
}

void ar5416_rx_flush(ar5416_priv* sc) {
	sc->flags |= AR5416_SC_RXFLUSH;
	ar5416_rx_service(sc, true);
	sc->flags &= ~AR5416_SC_RXFLUSH;
}

static int ar5416_rx_decode(ar5416_hw* hw, ar5416_buf* bf, ar5416_rx_report* rs) {
	if (hw->ops.proc_rxdesc)
		return hw->ops.proc_rxdesc(hw, bf->desc, bf->iob, rs);
	return ar5416_hw_rx_status_decode(hw, bf->desc, rs);
}

// The rate-table index of a received rate code in the current band, or -1.
int ar5416_rx_rate_index(ar5416_priv* sc, uint8_t code) {
	net80211_device* dev = sc->dev;
	bool is5g = dev->channel < dev->nr_channels && dev->channels[dev->channel].band == NET80211_BAND_5GHZ;
	for (unsigned i = is5g ? 4 : 0; i < AR5416_NUM_RATES; i++) {
		const ar5416_rate& r = sc->rates[i];
		// A zero short code means there is none, not that code 0 is this rate.
		if (r.code == code || ((r.flags & AR5416_RATE_SHORT) && r.short_code && r.short_code == code))
			return int(i);
	}
	return -1;
}

static void ar5416_rx_antenna(ar5416_priv* sc, uint8_t antenna) {
	if (antenna == sc->defant) {
		sc->rxotherant = 0;
		return;
	}
	if (++sc->rxotherant > AR5416_ANT_SWITCH_AFTER) {
		ar5416_hw_antenna_set(sc->hw, antenna);
		sc->defant = antenna;
		sc->rxotherant = 0;
	}
}

int ar5416_rx_service(ar5416_priv* sc, bool flush) {
	ar5416_hw* hw = sc->hw;
	uint32_t status_len = ar5416_rx_status_len(hw);
	for (;;) {
		if ((sc->flags & AR5416_SC_RXFLUSH) && !flush)
			return 0;
		if (list_empty(&sc->rx_bufs)) {
			sc->rx_link = nullptr;
			return 0;
		}
		ar5416_buf* bf = list_first_entry(&sc->rx_bufs, ar5416_buf, list);
		ar5416_rx_report rs;
		if (ar5416_rx_decode(hw, bf, &rs) == AR9K_EINPROGRESS) {
			// The chip may have skipped a descriptor: a finished one behind an
			// unfinished head means the head will never complete.
			if (bf->list.next == &sc->rx_bufs) {
				sc->rx_link = nullptr;
				return 0;
			}
			ar5416_buf* next = list_entry(bf->list.next, ar5416_buf, list);
			ar5416_rx_report ns;
			if (ar5416_rx_decode(hw, next, &ns) == AR9K_EINPROGRESS)
				return 0;
			memset(&rs, 0, sizeof(rs));
		}

		bool deliver = !flush;
		int rix = -1;
		// A frame's length must leave room for the status the chip writes before it.
		if (rs.datalen == 0 || rs.datalen > hw->common.rx_bufsize - status_len)
			deliver = false;
		// A frame spread over descriptors is not put together here: drop every part,
		// the last one (without "more") included.
		bool tail = sc->rx_discard;
		sc->rx_discard = rs.more;
		if (rs.more || tail)
			deliver = false;
		if (rs.status & (AR_RXERR_CRC | AR_RXERR_PHY))
			deliver = false;
		if (deliver && (rix = ar5416_rx_rate_index(sc, rs.rate)) < 0)
			deliver = false;
		io_buffer* fresh = deliver ? ar5416_rx_alloc(sc) : nullptr;
		if (fresh) {
			io_buffer* iob = bf->iob;
			iob_put(iob, rs.datalen + status_len);
			iob_pull(iob, status_len);
			bf->iob = fresh;
			bf->buf_addr = uint32_t(virt_to_bus(fresh->data));
			ar5416_rx_antenna(sc, rs.antenna);
			net80211_rx(sc->dev, iob, rs.rssi, uint16_t(sc->rates[rix].bitrate));
		}
		list_del(&bf->list);
		list_add_tail(&bf->list, &sc->rx_bufs);
		ar5416_rx_ring_link(sc, bf);
		hw->ops.rx_enable(hw);
	}
}

} // namespace tarn
