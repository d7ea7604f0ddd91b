// The AR5xxx driver's front end: PCI binding, the 802.11 hardware description, the
// receive and transmit rings and the six operations the 802.11 layer calls. The driver
// is polled; the chip's interrupt status is read and acted on inside poll.
#include "core/list.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/wireless/ar5xxx/hw.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/wlan/net80211.h"

namespace tarn {

// A bit rate in units of 100 kbit/s with the chip's code for it. The table order counts: probe
// copies entries 0 to 11 for 11g, 0 to 3 for 11b and 4 to 11 for 11a, and the short-preamble codes
// come last so that a lookup by rate finds the long-preamble code first.
struct ath5212_rate {
	uint16_t rate;
	uint8_t flags; // bit 0 long preamble, bit 1 short
	uint8_t code;
};
static const ath5212_rate ath5212_rates[] = {
	{10, 3, 0x1b},  {20, 1, 0x1a},  {55, 1, 0x19},  {110, 1, 0x18}, {60, 3, 0x0b},
	{90, 3, 0x0f},  {120, 3, 0x0a}, {180, 3, 0x0e}, {240, 3, 0x09}, {360, 3, 0x0d},
	{480, 3, 0x08}, {540, 3, 0x0c}, {20, 2, 0x1e},  {55, 2, 0x1d},  {110, 2, 0x1c},
};

// First match wins, so 20 gives 0x1a and not the short-preamble 0x1e. An unknown rate falls back
// to the code for 1 Mbit/s.
uint8_t ath5212_bitrate_to_hw(uint16_t rate) {
	for (const ath5212_rate& r : ath5212_rates) {
		if (r.rate == rate)
			return r.code;
	}
	return 0x1b;
}

// Codes are unique in the table, so 0x1a and 0x1e both map back to 20.
static uint16_t ath5212_hw_to_bitrate(uint8_t code) {
	for (const ath5212_rate& r : ath5212_rates) {
		if (r.code == code)
			return r.rate;
	}
	return 10;
}

constexpr unsigned ATH_RXBUF = 16, ATH_TXBUF = 16, ATH_BUFS = 33;
constexpr size_t ATH_DESC_LEN = 0x420;
constexpr uint32_t ATH_RX_MAX = 0x930; // 2352 bytes, the largest frame with its FCS
constexpr uint32_t ATH_STATUS_INVALID = 1;
constexpr uint32_t ATH_BUF_LAST = 1;
constexpr uint32_t ATH_IMASK = 0x800804b5;
constexpr uint32_t ATH_RX_FILTER_OPEN = 0x17;
constexpr unsigned ATH_CALIB_TICKS = 0x2800, ATH_POLL_PASSES = 1001;
constexpr uint16_t ATH_HW_G = 0xc0, ATH_HW_B = 0xa0, ATH_HW_A = 0x140;
constexpr unsigned ATH_TX_TRIES = 4, ATH_HDR_LEN = 24;
constexpr unsigned ATH_TX_CLRDMASK = 0x01, ATH_TX_INTREQ = 0x10, ATH_TX_CTSENA = 0x08;
// 5 GHz channels listed on a-capable chips: the lower UNII band.
constexpr uint16_t ATH_5GHZ_CHANNELS[] = {36, 40, 44, 48, 52, 56, 60, 64};

// One ring slot, tied for good to one descriptor: desc is the address the driver writes through,
// daddr the one the chip follows. A receive slot owns its iob; a transmit slot only holds the
// frame until net80211_tx_complete gets it.
struct ath5212_buf {
	list_head list;
	uint32_t flags;
	uint32_t* desc;
	uint32_t daddr;
	io_buffer* iob;
	uint32_t iobaddr;
};

// State of one card, kept in the private area of the net80211 device. Transmit slots move between
// txbuf (free) and txq_q (queued to the chip); receive slots circle within rxbuf, whose order
// matches the descriptor chain.
struct ath5212_softc {
	pci_device* pci;
	io_window iobase;
	net80211_device* dev;
	ath5212_hw* hw;
	net80211_hw_info* hwinfo;
	ath5212_buf* bufs;
	uint8_t* desc;
	uint32_t desc_daddr, desc_len;
	uint16_t cachelsz;
	// ATH_STATUS_INVALID stays set from probe until registration succeeds, and the stop and drain
	// paths skip their DMA and mask registers meanwhile.
	uint32_t status;
	uint32_t filter_flags;
	// The channel the radio is tuned to, kept as a copy: the 802.11 layer may rewrite its
	// channel list in place (a Country element), so a pointer into it could change under us.
	net80211_channel tuned;
	net80211_channel* curchan; // &tuned once tuned
	uint32_t imask;
	// Remembered so that ath5212_reset can put back the state last asked for.
	int irq_enabled;
	uint8_t bssidmask[6];
	uint32_t rxbufsize;
	list_head rxbuf;
	// Link word of the last armed receive descriptor, where the next one is chained; null when
	// there is none to extend.
	uint32_t* rxlink;
	list_head txbuf;
	uint32_t txbuf_len;
	unsigned txq;
	// Link word of the last queued transmit descriptor. Null means the chip must be given the next
	// descriptor's address directly.
	uint32_t* txq_link;
	list_head txq_q;
	int txq_setup;
	unsigned long last_calib;
	uint32_t power_level;
	uint32_t hw_rate, hw_rtscts_rate;
};

static bool ath5212_invalid(ath5212_softc* sc) { return sc->status & ATH_STATUS_INVALID; }

// Lists the 2.4 GHz channels the chip accepts and returns their number. mode is a bit number in
// hw->modes; 3 tags the channels ATH_HW_G, any other value ATH_HW_B.
static unsigned ath5212_copy_channels(ath5212_hw* hw, net80211_channel* ch, unsigned mode, unsigned max) {
	if (!(hw->modes & (1u << mode)))
		return 0;
	unsigned count = 0;
	for (unsigned n = 1; n <= 26 && max > 0; n++) {
		// Channels 1 to 13 lie 5 MHz apart, 14 stands alone, and higher numbers go in steps of 20:
		// 15 gives 2512.
		uint16_t f = uint16_t(n <= 13 ? 2407 + 5 * n : n == 14 ? 2484 : 2212 + 20 * n);
		if (!ath5212_hw_channel_ok(hw, f, CHANNEL_2GHZ))
			continue;
		ch[count] = {.band = NET80211_BAND_2GHZ,
			     .channel_nr = 0,
			     .center_freq = f,
			     .hw_value = mode == 3 ? ATH_HW_G : ATH_HW_B,
			     .maxpower = 0};
		count++, max--;
	}
	return count;
}

// max is the room left behind the 2.4 GHz entries. Channel 36 gives 5000 + 180 = 5180.
static unsigned ath5212_copy_5ghz(ath5212_hw* hw, net80211_channel* ch, unsigned max) {
	unsigned count = 0;
	for (uint16_t n : ATH_5GHZ_CHANNELS) {
		uint16_t f = uint16_t(5000 + 5 * n);
		if (count >= max || !ath5212_hw_channel_ok(hw, f, CHANNEL_5GHZ))
			continue;
		ch[count++] = {.band = NET80211_BAND_5GHZ,
			       .channel_nr = 0,
			       .center_freq = f,
			       .hw_value = ATH_HW_A,
			       .maxpower = 0};
	}
	return count;
}

// ---- rings ---------------------------------------------------------------------------------

static int ath5212_rxbuf_setup(ath5212_softc* sc, ath5212_buf* bf) {
	// A slot that still has its buffer is only re-armed; one whose buffer was handed up gets a new
	// one.
	if (!bf->iob) {
		io_buffer* iob = alloc_iob(sc->rxbufsize + sc->cachelsz - 1);
		if (!iob)
			return AR5K_ENOMEM;
		uint32_t addr = uint32_t(virt_to_bus(iob->data));
		// The spare cachelsz - 1 bytes let the data start on a cache line without losing room:
		// address 0x1009 with 64-byte lines is 9 over, so 55 bytes are skipped and data begins at
		// 0x1040.
		uint32_t pad = (sc->cachelsz - addr % sc->cachelsz) % sc->cachelsz;
		iob_reserve(iob, pad);
		bf->iob = iob;
		bf->iobaddr = addr + pad;
	}
	// The descriptor links to itself, so the end of the chain never leads to a null address. The
	// link is redirected when the next slot is armed.
	bf->desc[0] = bf->daddr;
	bf->desc[1] = bf->iobaddr;
	if (sc->hw->ops.setup_rx(sc->hw, bf->desc,
				 uint32_t(static_cast<char*>(bf->iob->end) - static_cast<char*>(bf->iob->data)),
				 0) != 0)
		return AR5K_EINVAL;
	// Chained only now that this descriptor is filled in, as the chip may follow the link at once.
	if (sc->rxlink)
		*sc->rxlink = bf->daddr;
	sc->rxlink = &bf->desc[0];
	return 0;
}

static void ath5212_irq(net80211_device* dev, int enable);

// Gives every queued frame back to the 802.11 layer as cancelled and its slot to txbuf. It walks
// the slots, so it must run before ath5212_free_rings.
static void ath5212_tx_drain(ath5212_softc* sc) {
	if (!ath5212_invalid(sc) && sc->txq_setup)
		ath5212_hw_stop_tx_dma(sc->hw, sc->txq);
	if (!sc->txq_setup)
		return;
	while (!list_empty(&sc->txq_q)) {
		ath5212_buf* bf = list_first_entry(&sc->txq_q, ath5212_buf, list);
		list_del(&bf->list);
		net80211_tx_complete(sc->dev, bf->iob, 0, AR5K_ECANCELED);
		bf->iob = nullptr;
		list_add_tail(&bf->list, &sc->txbuf);
		sc->txbuf_len++;
	}
	sc->txq_link = nullptr;
}

// Interrupts are masked first, then transmit and receive are stopped, and the radio goes last.
// Queued frames are completed even while ATH_STATUS_INVALID is set.
static void ath5212_stop_hw(ath5212_softc* sc) {
	if (!ath5212_invalid(sc))
		ath5212_hw_set_imr(sc->hw, 0);
	ath5212_tx_drain(sc);
	if (!ath5212_invalid(sc)) {
		ath5212_hw_stop_rx_pcu(sc->hw);
		ath5212_hw_set_rx_filter(sc->hw, 0);
		ath5212_hw_stop_rx_dma(sc->hw);
		ath5212_hw_phy_disable(sc->hw);
	}
	sc->rxlink = nullptr;
	ath5212_rfkill_stop(sc->hw);
}

// Resets the chip and rebuilds the receive ring. With a channel, traffic is stopped first and the
// channel copied into tuned; with null, the caller must have stopped the hardware and set curchan,
// as ath5212_open does.
static int ath5212_reset(ath5212_softc* sc, net80211_channel* chan) {
	ath5212_hw* hw = sc->hw;
	if (chan) {
		ath5212_hw_set_imr(hw, 0);
		ath5212_tx_drain(sc);
		ath5212_hw_stop_rx_pcu(hw);
		ath5212_hw_set_rx_filter(hw, 0);
		ath5212_hw_stop_rx_dma(hw);
		sc->rxlink = nullptr;
		sc->tuned = *chan;
		sc->curchan = &sc->tuned;
	}
	int rc = ath5212_hw_reset(hw, sc->dev, sc->curchan->center_freq, sc->curchan->hw_value, true);
	if (rc != 0)
		return rc;
	// Rounded up to whole cache lines: 2352 bytes become 2368 with 64-byte lines.
	sc->rxbufsize = (ATH_RX_MAX + sc->cachelsz - 1) / sc->cachelsz * sc->cachelsz;
	// Cleared so that the first slot armed does not write into a link of the old chain.
	sc->rxlink = nullptr;
	list_for_each_entry(bf, &sc->rxbuf, ath5212_buf, list) {
		if ((rc = ath5212_rxbuf_setup(sc, bf)) != 0)
			return rc;
	}
	// The whole chain must be armed before the chip gets its head and receiving starts.
	ath5212_hw_put_rx_buf(hw, list_first_entry(&sc->rxbuf, ath5212_buf, list)->daddr);
	ath5212_hw_start_rx(hw);
	ath5212_hw_set_rx_filter(hw, sc->filter_flags);
	if (ath5212_hw_get_capability(hw, 13, 0, nullptr) == 0)
		ath5212_hw_set_bssid_mask(hw, sc->bssidmask);
	ath5212_hw_set_opmode(hw);
	ath5212_hw_set_mcast_filter(hw, 0, 0);
	ath5212_hw_start_rx_pcu(hw);
	// The stop cleared the interrupt mask, so it is written again here together with the last
	// requested enable state.
	ath5212_irq(sc->dev, sc->irq_enabled);
	return 0;
}

// Restarts on the current channel. Once open has set curchan this takes the full stop path, so
// frames still queued are completed as cancelled.
static int ath5212_reset_wake(ath5212_softc* sc) { return ath5212_reset(sc, sc->curchan); }

// ---- operations ----------------------------------------------------------------------------

static int ath5212_open(net80211_device* dev) {
	auto* sc = net80211_priv<ath5212_softc>(dev);
	// The stop and the channel copy happen here because ath5212_reset, called with null below,
	// does neither.
	ath5212_stop_hw(sc);
	sc->tuned = dev->channels[dev->channel];
	sc->curchan = &sc->tuned;
	sc->imask = ATH_IMASK;
	int rc = ath5212_reset(sc, nullptr);
	if (rc == 0) {
		ath5212_rfkill_start(sc->hw);
		unsigned keys = sc->hw->version == 0 ? 64 : 128;
		for (unsigned i = 0; i < keys; i++)
			ath5212_hw_reset_key(sc->hw, i);
		ath5212_hw_set_sta_id1_bits(sc->hw, false);
	}
	mb();
	if (rc == 0) {
		// Stored as well as written, because every later ath5212_reset clears the filter and sets
		// it again from this field.
		sc->filter_flags = ATH_RX_FILTER_OPEN;
		ath5212_hw_set_rx_filter(sc->hw, sc->filter_flags);
		ath5212_hw_set_mcast_filter(sc->hw, 0xffffffff, 0xffffffff);
		ath5212_hw_set_lladdr(sc->hw, dev->netdev->ll_addr);
	}
	return rc;
}

static void ath5212_close(net80211_device* dev) {
	auto* sc = net80211_priv<ath5212_softc>(dev);
	static const uint8_t zero[6] = {};
	ath5212_hw_set_lladdr(sc->hw, zero);
	ath5212_stop_hw(sc);
}

// Takes a free slot, fills its descriptor and either starts the queue with it or hangs it behind
// the tail. On an error the slot returns to txbuf and the frame stays the caller's; on success it
// is held until ath5212_tx_process or ath5212_tx_drain completes it.
static int ath5212_transmit(net80211_device* dev, io_buffer* iob) {
	auto* sc = net80211_priv<ath5212_softc>(dev);
	if (list_empty(&sc->txbuf))
		return AR5K_ENOBUFS;
	ath5212_buf* bf = list_first_entry(&sc->txbuf, ath5212_buf, list);
	uint64_t bus = virt_to_bus(iob->data);
	size_t len = iob_len(iob);
	// Descriptors hold 32-bit addresses.
	if (bus + len > (uint64_t(1) << 32))
		return AR5K_ENOTSUP;
	// The slot leaves the free list only after the checks, so the early returns have nothing to
	// undo.
	list_del(&bf->list);
	sc->txbuf_len--;
	bf->iob = iob;
	bf->iobaddr = uint32_t(bus);
	unsigned flags = ATH_TX_CLRDMASK | ATH_TX_INTREQ, rts_rate = 0, duration = 0;
	// With protection on, a CTS goes out first, and its duration covers that 10-byte frame at the
	// RTS/CTS rate plus the data frame at its own rate.
	if (dev->phy_flags & NET80211_PHY_USE_PROTECTION) {
		flags |= ATH_TX_CTSENA;
		rts_rate = sc->hw_rtscts_rate;
		duration = net80211_duration(dev, 10, dev->rates[dev->rtscts_rate]) +
			   net80211_duration(dev, int(len), dev->rates[dev->rate]);
	}
	int rc = sc->hw->ops.setup_tx(sc->hw, bf->desc, unsigned(len), ATH_HDR_LEN, 0, sc->power_level * 2, sc->hw_rate,
				      ATH_TX_TRIES, -1, 0, flags, rts_rate, duration);
	if (rc != 0)
		goto err;
	// Zero ends the chain here until a later frame is linked on.
	bf->desc[0] = 0;
	bf->desc[1] = bf->iobaddr;
	if (!sc->txq_link) {
		rc = ath5212_hw_put_tx_buf(sc->hw, sc->txq, bf->daddr);
		if (rc != 0)
			goto err;
	} else {
		*sc->txq_link = bf->daddr;
	}
	list_add_tail(&bf->list, &sc->txq_q);
	sc->txq_link = &bf->desc[0];
	// A queue that will not start leaves the frame queued; drain or remove completes it.
	rc = ath5212_hw_tx_start(sc->hw, sc->txq);
	mb();
	if (rc != 0) {
		list_del(&bf->list);
		goto err_unlink;
	}
	return 0;
err_unlink:
	// The frame goes back to the caller: unlink its descriptor from the chain.
	if (list_empty(&sc->txq_q)) {
		// No tail remains, so the next frame must go through ath5212_hw_put_tx_buf again.
		sc->txq_link = nullptr;
	} else {
		ath5212_buf* prev = list_last_entry(&sc->txq_q, ath5212_buf, list);
		// The slot before becomes the tail again, and its zero link ends the chain there.
		prev->desc[0] = 0;
		sc->txq_link = &prev->desc[0];
	}
err:
	bf->iob = nullptr;
	list_add(&bf->list, &sc->txbuf);
	sc->txbuf_len++;
	return rc;
}

// Works from the head of the ring until a descriptor is still in progress. A finished slot is
// handed up and refitted, or reused with its old buffer, then re-armed and moved to the tail,
// which keeps list order and descriptor chain in step.
static void ath5212_rx_process(ath5212_softc* sc) {
	net80211_device* dev = sc->dev;
	for (;;) {
		if (list_empty(&sc->rxbuf))
			return;
		ath5212_buf* bf = list_first_entry(&sc->rxbuf, ath5212_buf, list);
		if (list_is_singular(&sc->rxbuf))
			bf->flags |= ATH_BUF_LAST;
		ath5212_rx_status rs{};
		// A flagged slot is judged by its successor: it is recycled only when the next descriptor
		// reports done, and its own frame is not delivered.
		if (bf->flags & ATH_BUF_LAST) {
			ath5212_buf* next = list_entry(bf->list.next, ath5212_buf, list);
			if (&next->list == &sc->rxbuf || sc->hw->ops.rx_status(sc->hw, next->desc, &rs) != 0)
				return;
			bf->flags &= ~ATH_BUF_LAST;
		} else {
			int rc = sc->hw->ops.rx_status(sc->hw, bf->desc, &rs);
			if (rc == AR5K_EINPROGRESS)
				return;
			if (rc != 0) {
				net80211_rx_err(dev, nullptr, rc);
				return;
			}
			// A PHY error is counted, a CRC error and every other error dropped quietly;
			// a decryption error without a key is the layer's to handle, as no key is
			// ever loaded into the chip.
			bool deliver = false;
			// A piece marked as continuing in another descriptor is not delivered, as nothing here
			// joins the parts.
			if (rs.more) {
			} else if (rs.status & AR5K_RXERR_PHY) {
				net80211_rx_err(dev, nullptr, AR5K_EIO);
			} else if (rs.status & AR5K_RXERR_CRC) {
			} else if (rs.status == 0 || (rs.status == AR5K_RXERR_DECRYPT && rs.keyix == 0xff)) {
				deliver = true;
			}
			// The length field reaches 4095; the buffer holds 2352 bytes.
			size_t room = size_t(static_cast<char*>(bf->iob->end) - static_cast<char*>(bf->iob->data));
			if (deliver && (rs.data_len > ATH_RX_MAX || rs.data_len > room)) {
				net80211_rx_err(dev, nullptr, AR5K_EINVAL);
				deliver = false;
			}
			if (deliver) {
				io_buffer* frame = bf->iob;
				// Cleared so that ath5212_rxbuf_setup allocates a replacement. The frame goes up
				// only once that has worked, so the ring keeps its size.
				bf->iob = nullptr;
				if (ath5212_rxbuf_setup(sc, bf) != 0) {
					// No replacement: drop the frame and keep its buffer in the ring.
					bf->iob = frame;
				} else {
					iob_put(frame, rs.data_len);
					net80211_rx(dev, frame, rs.rssi, ath5212_hw_to_bitrate(rs.rate));
					list_del(&bf->list);
					list_add_tail(&bf->list, &sc->rxbuf);
					continue;
				}
			}
		}
		list_del(&bf->list);
		list_add_tail(&bf->list, &sc->rxbuf);
		if (ath5212_rxbuf_setup(sc, bf) != 0)
			return;
	}
}

// Frames are checked in queue order, and the first without a final status ends the scan. When the
// queue runs empty the tail is forgotten, so the next transmit starts the chip afresh.
static void ath5212_tx_process(ath5212_softc* sc) {
	while (!list_empty(&sc->txq_q)) {
		ath5212_buf* bf = list_first_entry(&sc->txq_q, ath5212_buf, list);
		ath5212_tx_status ts{};
		if (sc->hw->ops.tx_status(sc->hw, bf->desc, &ts) != 0)
			break;
		list_del(&bf->list);
		net80211_tx_complete(sc->dev, bf->iob, ts.long_retry, ts.status ? AR5K_EIO : 0);
		bf->iob = nullptr;
		list_add_tail(&bf->list, &sc->txbuf);
		sc->txbuf_len++;
	}
	if (list_empty(&sc->txq_q))
		sc->txq_link = nullptr;
}

static void ath5212_poll(net80211_device* dev) {
	auto* sc = net80211_priv<ath5212_softc>(dev);
	ath5212_hw* hw = sc->hw;
	unsigned long now = currticks();
	// Unsigned subtraction keeps the interval right when the tick counter wraps. Calibration is
	// due after more than 10240 ticks.
	if (now - sc->last_calib > ATH_CALIB_TICKS) {
		if (ath5212_hw_rfgain_opt_step(hw) == 3)
			ath5212_reset_wake(sc);
		// curchan is null until the first open.
		if (sc->curchan)
			ath5212_hw_phy_calibrate(hw, sc->curchan->center_freq, sc->curchan->hw_value);
		sc->last_calib = now;
	}
	if (ath5212_invalid(sc))
		return;
	// With interrupts switched off the pending check is skipped and the status is read in any
	// case.
	if (sc->irq_enabled && !ath5212_hw_is_intr_pending(hw))
		return;
	// The limit keeps a cause that never clears from holding the caller for ever.
	for (unsigned left = ATH_POLL_PASSES; left > 0; left--) {
		uint32_t status = 0;
		ath5212_hw_get_isr(hw, &status);
		// The restart rebuilds the receive ring and drains the transmit queue, so the other bits
		// of this status are not acted on.
		if (status & (AR5K_INT_FATAL | AR5K_INT_RXORN)) {
			ath5212_reset_wake(sc);
		} else {
			// Forgetting the tail makes the next armed slot skip the link to it.
			if (status & AR5K_INT_RXEOL)
				sc->rxlink = nullptr;
			if (status & AR5K_INT_TXURN)
				ath5212_hw_update_tx_triglevel(hw, true);
			if (status & (AR5K_INT_RXOK | AR5K_INT_RX))
				ath5212_rx_process(sc);
			if (status & (AR5K_INT_TXOK | AR5K_INT_TXDESC | AR5K_INT_TXERR | AR5K_INT_TXEOL))
				ath5212_tx_process(sc);
		}
		if (!ath5212_hw_is_intr_pending(hw))
			break;
	}
}

// The enable register alone switches delivery on or off; the cause mask is written as imask either
// way.
static void ath5212_irq(net80211_device* dev, int enable) {
	auto* sc = net80211_priv<ath5212_softc>(dev);
	sc->irq_enabled = enable;
	sc->hw->ier = enable != 0;
	ar5k_write(sc->hw, AR5K_IER, sc->hw->ier);
	ath5212_hw_set_imr(sc->hw, sc->imask);
}

static int ath5212_config(net80211_device* dev, int changed) {
	auto* sc = net80211_priv<ath5212_softc>(dev);
	if (changed & NET80211_CFG_CHANNEL) {
		net80211_channel* ch = &dev->channels[dev->channel];
		// Taken over even when no reset follows; ath5212_transmit passes twice this value to the
		// descriptor.
		sc->power_level = ch->maxpower;
		// Compared with the driver's own copy, so a call that leaves the channel as it is avoids
		// the reset, which would cancel queued frames.
		if (!sc->curchan || ch->center_freq != sc->curchan->center_freq ||
		    ch->hw_value != sc->curchan->hw_value) {
			int rc = ath5212_reset(sc, ch);
			if (rc != 0)
				return rc;
		}
	}
	if (changed & (NET80211_CFG_RATE | NET80211_CFG_PHY_PARAMS)) {
		// The mask picks the code a rate gets: 110 becomes 0x1c with short preamble and 0x18 with
		// long. Rates with both bits, such as 10, match either way.
		unsigned mask = (dev->phy_flags & NET80211_PHY_USE_SHORT_PREAMBLE) ? 2 : 1;
		uint16_t rate = dev->rates[dev->rate], rts = dev->rates[dev->rtscts_rate];
		for (const ath5212_rate& r : ath5212_rates) {
			if (!(r.flags & mask))
				continue;
			if (r.rate == rate) {
				sc->hw_rate = r.code;
				if (rts == rate)
					sc->hw_rtscts_rate = r.code;
			}
			if (r.rate == rts)
				sc->hw_rtscts_rate = r.code;
		}
	}
	if (changed & NET80211_CFG_ASSOC) {
		uint8_t bssid[6];
		// Without an association the BSSID is set to broadcast, all ones.
		if (dev->state & NET80211_ASSOCIATED)
			memcpy(bssid, dev->bssid, 6);
		else
			memset(bssid, 0xff, 6);
		ath5212_hw_set_associd(sc->hw, bssid, 0);
	}
	return 0;
}

static const net80211_device_operations ath5212_operations = {
	.open = ath5212_open,
	.close = ath5212_close,
	.transmit = ath5212_transmit,
	.poll = ath5212_poll,
	.irq = ath5212_irq,
	.config = ath5212_config,
};

// ---- probe and remove -----------------------------------------------------------------------

static void ath5212_free_rings(ath5212_softc* sc) {
	// The null checks let probe call this when only one of the two allocations worked.
	if (sc->bufs) {
		for (unsigned i = 0; i < ATH_BUFS; i++) {
			// Only the first 16 slots, the receive ones, own their buffers. Frames in transmit
			// slots go back through ath5212_tx_drain.
			if (sc->bufs[i].iob && i < ATH_RXBUF)
				free_iob(sc->bufs[i].iob);
		}
		free(sc->bufs);
		sc->bufs = nullptr;
	}
	if (sc->desc) {
		free_memblock(sc->desc, ATH_DESC_LEN);
		sc->desc = nullptr;
	}
}

// Brings a card up in stages; the labels at the end undo them in reverse, each falling into the
// next. A new stage needs its undo at the matching place.
static int ath5212_pci_probe(pci_device* pci) {
	adjust_pci_device(pci);
	uint8_t cls = 0;
	pci_read_config_byte(pci, 0x0c, &cls);
	// The register counts 4-byte words and must not stay zero, since ath5212_rxbuf_setup divides
	// by the line size. 0x10 gives 64 bytes.
	if (cls == 0) {
		cls = 0x10;
		pci_write_config_byte(pci, 0x0c, cls);
	}
	pci_write_config_byte(pci, 0x0d, 0xa8);
	pci_write_config_byte(pci, 0x41, 0);
	if (!pci->membase)
		return AR5K_EIO;
	net80211_device* dev = net80211_alloc(sizeof(ath5212_softc));
	if (!dev)
		return AR5K_ENOMEM;
	auto* sc = net80211_priv<ath5212_softc>(dev);
	int rc;
	sc->pci = pci, sc->dev = dev;
	sc->iobase = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	sc->status = ATH_STATUS_INVALID;
	sc->cachelsz = uint16_t(cls * 4);
	INIT_LIST_HEAD(&sc->rxbuf);
	INIT_LIST_HEAD(&sc->txbuf);
	INIT_LIST_HEAD(&sc->txq_q);
	pci_set_drvdata(pci, dev);
	dev->netdev->dev = &pci->dev;
	sc->hwinfo = static_cast<net80211_hw_info*>(zalloc(sizeof(net80211_hw_info)));
	if (!sc->hwinfo) {
		rc = AR5K_ENOMEM;
		goto err_hwinfo;
	}
	sc->hwinfo->flags = NET80211_HW_RX_HAS_FCS;
	sc->hwinfo->signal_type = NET80211_SIGNAL_DB;
	sc->hwinfo->signal_max = 40;
	sc->hwinfo->channel_change_time = 5000;
	if (!sc->iobase) {
		rc = AR5K_EIO;
		goto err_attach;
	}
	rc = ath5212_hw_attach(sc, pci, sc->iobase, unsigned(pci->id->driver_data), &sc->hw);
	if (rc != 0)
		goto err_attach;
	{
		ath5212_hw* hw = sc->hw;
		net80211_hw_info* hi = sc->hwinfo;
		if (hw->modes & AR5K_MODE_BIT_G) {
			hi->modes = 6, hi->bands = NET80211_BAND_BIT_2GHZ;
			for (unsigned i = 0; i < 12; i++)
				hi->rates[0][i] = ath5212_rates[i].rate;
			hi->nr_rates[0] = 12;
			hi->nr_channels = ath5212_copy_channels(hw, hi->channels, 3, NET80211_MAX_CHANNELS);
		} else if (hw->modes & AR5K_MODE_BIT_B) {
			hi->modes = 2, hi->bands = NET80211_BAND_BIT_2GHZ;
			for (unsigned i = 0; i < 4; i++)
				hi->rates[0][i] = ath5212_rates[i].rate;
			hi->nr_rates[0] = 4;
			hi->nr_channels = ath5212_copy_channels(hw, hi->channels, 2, NET80211_MAX_CHANNELS);
		}
		if (hw->modes & AR5K_MODE_BIT_A) {
			// Added to what is there, so a dual-band chip lists its 5 GHz channels behind the 2.4
			// GHz ones. On an 11a-only chip the zeroed hwinfo makes the list start at 0.
			hi->modes |= 1, hi->bands |= NET80211_BAND_BIT_5GHZ;
			for (unsigned i = 0; i < 8; i++)
				hi->rates[1][i] = ath5212_rates[4 + i].rate;
			hi->nr_rates[1] = 8;
			hi->nr_channels += ath5212_copy_5ghz(hw, hi->channels + hi->nr_channels,
							     NET80211_MAX_CHANNELS - hi->nr_channels);
		}
	}
	sc->desc = static_cast<uint8_t*>(alloc_memblock(ATH_DESC_LEN, 16, 0));
	sc->bufs = static_cast<ath5212_buf*>(zalloc(ATH_BUFS * sizeof(ath5212_buf)));
	// Descriptor addresses are 32 bits wide, so memory that ends above 4 GiB is refused like a
	// failed allocation.
	if (!sc->desc || !sc->bufs || virt_to_bus(sc->desc) + ATH_DESC_LEN > (uint64_t(1) << 32)) {
		rc = AR5K_ENOMEM;
		goto err_rings;
	}
	memset(sc->desc, 0, ATH_DESC_LEN);
	sc->desc_daddr = uint32_t(virt_to_bus(sc->desc));
	sc->desc_len = ATH_DESC_LEN;
	// Slot i owns descriptor i; slots 0 to 15 form the receive ring, 16 to 31 the free transmit
	// list. Receive buffers come later, when ath5212_reset first arms the ring.
	for (unsigned i = 0; i < ATH_RXBUF + ATH_TXBUF; i++) {
		ath5212_buf* bf = &sc->bufs[i];
		bf->desc = reinterpret_cast<uint32_t*>(sc->desc + AR5K_DESC_LEN * i);
		bf->daddr = sc->desc_daddr + uint32_t(AR5K_DESC_LEN * i);
		list_add_tail(&bf->list, i < ATH_RXBUF ? &sc->rxbuf : &sc->txbuf);
	}
	sc->txbuf_len = ATH_TXBUF;
	{
		const ath5212_txq_info qi = {.type = AR5K_TXQ_DATA,
					     .subtype = 1,
					     .flags = 0x000c,
					     .aifs = -1,
					     .cw_min = -1,
					     .cw_max = -1,
					     .cbr_period = 0,
					     .cbr_overflow = 0,
					     .burst_time = 0,
					     .ready_time = 0};
		int q = ath5212_hw_setup_txq(sc->hw, AR5K_TXQ_DATA, &qi);
		if (q < 0) {
			rc = AR5K_EIO;
			goto err_rings;
		}
		sc->txq = unsigned(q);
		sc->txq_link = nullptr;
		sc->txq_setup = 1;
	}
	sc->last_calib = currticks();
	rc = ath5212_hw_read_mac(sc->hw, sc->hwinfo->hwaddr);
	// ath5212_hw_read_mac catches blank words only, so the address is checked once more before the
	// layer gets it.
	if (rc == 0 && !is_valid_ether_addr(sc->hwinfo->hwaddr))
		rc = AR5K_EINVAL;
	if (rc != 0)
		goto err_queue;
	memset(sc->bssidmask, 0xff, 6);
	ath5212_hw_set_bssid_mask(sc->hw, sc->bssidmask);
	rc = net80211_register(dev, &ath5212_operations, sc->hwinfo);
	if (rc != 0)
		goto err_queue;
	// From here on poll handles interrupts and the stop paths use the registers.
	sc->status &= ~ATH_STATUS_INVALID;
	return 0;

err_queue:
	if (sc->txq_setup)
		ath5212_hw_release_txq(sc->hw);
err_rings:
	ath5212_free_rings(sc);
	ath5212_hw_detach(sc->hw);
// Reached when attach failed or was never tried, so there is nothing to detach.
err_attach:
	free(sc->hwinfo);
err_hwinfo:
	pci_set_drvdata(pci, nullptr);
	dev->netdev->dev = nullptr;
	net80211_free(dev);
	return rc;
}

static void ath5212_pci_remove(pci_device* pci) {
	auto* dev = static_cast<net80211_device*>(pci_get_drvdata(pci));
	auto* sc = net80211_priv<ath5212_softc>(dev);
	// Unregistering comes first, while rings and chip still exist. The drain returns leftover
	// frames before their slots are freed, and dev goes last because sc lives inside it.
	net80211_unregister(dev);
	ath5212_tx_drain(sc);
	ath5212_free_rings(sc);
	if (sc->txq_setup)
		ath5212_hw_release_txq(sc->hw);
	ath5212_hw_detach(sc->hw);
	free(sc->hwinfo);
	pci_set_drvdata(pci, nullptr);
	dev->netdev->dev = nullptr;
	net80211_free(dev);
}

// Probe passes driver_data on to ath5212_hw_attach: 0 for the 5210 entries, 1 for 5311 and 5211, 2
// for the rest.
static const pci_device_id ath5212_pci_ids[] = {
	{.name = "ath5210e", .vendor = 0x168c, .device = 0x0207, .driver_data = 0},
	{.name = "ath5210", .vendor = 0x168c, .device = 0x0007, .driver_data = 0},
	{.name = "ath5311", .vendor = 0x168c, .device = 0x0011, .driver_data = 1},
	{.name = "ath5211", .vendor = 0x168c, .device = 0x0012, .driver_data = 1},
	{.name = "ath5212", .vendor = 0x168c, .device = 0x0013, .driver_data = 2},
	{.name = "ath5212c", .vendor = 0xa727, .device = 0x0013, .driver_data = 2},
	{.name = "rdag675", .vendor = 0x10b7, .device = 0x0013, .driver_data = 2},
	{.name = "ath5212m", .vendor = 0x168c, .device = 0x1014, .driver_data = 2},
	{.name = "ath5212x14", .vendor = 0x168c, .device = 0x0014, .driver_data = 2},
	{.name = "ath5212x15", .vendor = 0x168c, .device = 0x0015, .driver_data = 2},
	{.name = "ath5212x16", .vendor = 0x168c, .device = 0x0016, .driver_data = 2},
	{.name = "ath5212x17", .vendor = 0x168c, .device = 0x0017, .driver_data = 2},
	{.name = "ath5212x18", .vendor = 0x168c, .device = 0x0018, .driver_data = 2},
	{.name = "ath5212x19", .vendor = 0x168c, .device = 0x0019, .driver_data = 2},
	{.name = "ath2413", .vendor = 0x168c, .device = 0x001a, .driver_data = 2},
	{.name = "ath5413", .vendor = 0x168c, .device = 0x001b, .driver_data = 2},
	{.name = "ath5212e", .vendor = 0x168c, .device = 0x001c, .driver_data = 2},
	{.name = "ath2417", .vendor = 0x168c, .device = 0x001d, .driver_data = 2},
};

PCI_DRIVER(PCI_ORDER_AR5XXX)
ath5212_pci_driver = {
	.ids = ath5212_pci_ids,
	.id_count = TARN_ARRAY_SIZE(ath5212_pci_ids),
	.probe = ath5212_pci_probe,
	.remove = ath5212_pci_remove,
};

} // namespace tarn
