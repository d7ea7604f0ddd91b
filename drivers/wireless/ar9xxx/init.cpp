// AR9xxx device and hardware initialisation: what runs once at probe (identify, attach
// the family, self-test, EEPROM, capabilities, MAC address, rings, registration), the
// way back at removal, the key cache and the descriptor areas.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/driver.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/wlan/net80211.h"

namespace tarn {

// ---- channels -------------------------------------------------------------------------------

static const uint16_t ar5416_2ghz_freqs[] = {2412, 2417, 2422, 2427, 2432, 2437, 2442,
					     2447, 2452, 2457, 2462, 2467, 2472, 2484};
// Position is identity here: ar5416_add_band numbers these on from the 14 entries of the 2.4 GHz
// table, so 5180 becomes hw_value 14 and 5825 becomes 37. Inserting or reordering a frequency
// shifts which hw->channels slot the later ones use.
static const uint16_t ar5416_5ghz_freqs[] = {5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320, 5500, 5520, 5540, 5560,
					     5580, 5600, 5620, 5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825};
constexpr unsigned AR5416_2GHZ_CHANNELS = TARN_ARRAY_SIZE(ar5416_2ghz_freqs);
// hw_value indexes hw->channels, so the two tables together must fill exactly AR5416_NUM_CHANNELS
// slots. A new frequency needs that constant raised with it.
static_assert(AR5416_2GHZ_CHANNELS + TARN_ARRAY_SIZE(ar5416_5ghz_freqs) == AR5416_NUM_CHANNELS);
constexpr uint8_t AR5416_DEFAULT_MAXPOWER = 20;
// Index in ar5416_rates of the first rate offered at 5 GHz; the four before it are published for
// 2.4 GHz alone.
constexpr unsigned AR5416_5GHZ_FIRST_RATE = 4;

// Appends one band's channels and rates to hi. It counts on from nr_channels and nr_rates, so both
// must start at zero, which the zalloc in ar5416_init_device provides, and a band must be added
// once. Channels beyond NET80211_MAX_CHANNELS are dropped without an error.
static void ar5416_add_band(net80211_hw_info* hi, uint8_t band, const uint16_t* freqs, unsigned n,
			    uint16_t first_hw_value) {
	for (unsigned i = 0; i < n && hi->nr_channels < NET80211_MAX_CHANNELS; i++)
		hi->channels[hi->nr_channels++] = {
			.band = band,
			.channel_nr = 0,
			.center_freq = freqs[i],
			.hw_value = uint16_t(first_hw_value + i),
			.maxpower = AR5416_DEFAULT_MAXPOWER,
		};
	unsigned first = band == NET80211_BAND_2GHZ ? 0 : AR5416_5GHZ_FIRST_RATE;
	for (unsigned r = first; r < AR5416_NUM_RATES; r++)
		hi->rates[band][hi->nr_rates[band]++] = uint16_t(ar5416_rates[r].bitrate);
}

// ---- key cache ------------------------------------------------------------------------------

constexpr uint32_t AR_KEYTABLE_TYPE = 0x14, AR_KEYTABLE_TYPE_CLR = 7, AR_KEYTABLE_TYPE_TKIP = 4;
constexpr uint32_t AR_KEYTABLE_MIC_OFFSET = 64;

// Resets one key cache entry and, for a TKIP key, its MIC partner. Returns false, touching no
// register, when the entry is at or above keymax.
bool ar5416_keycache_clear(ar5416_shared* common, uint32_t entry) {
	ar5416_hw* hw = common->ah;
	if (entry >= common->keymax)
		return false;
	uint32_t base = AR_KEYTABLE + AR_KEYTABLE_ENTRY * entry;
	// The loop below overwrites this word's neighbours and the next write overwrites the word
	// itself, so the type is fetched first; afterwards nothing would tell that a MIC partner has
	// to be cleared.
	uint32_t type = REG_READ(hw, base + AR_KEYTABLE_TYPE);
	for (uint32_t w = 0; w < 0x14; w += 4)
		REG_WRITE(hw, base + w, 0);
	REG_WRITE(hw, base + AR_KEYTABLE_TYPE, AR_KEYTABLE_TYPE_CLR);
	REG_WRITE(hw, base + 0x18, 0);
	REG_WRITE(hw, base + 0x1C, 0);
	// A TKIP key keeps its MIC key 64 entries up. Only the lower half has such a partner:
	// above it the partner would lie past the key cache, in the baseband registers.
	if (type == AR_KEYTABLE_TYPE_TKIP && entry < AR_KEYTABLE_MIC_OFFSET) {
		// A TKIP key in entry 3, for example, has its MIC key in entry 67.
		uint32_t mic = AR_KEYTABLE + AR_KEYTABLE_ENTRY * (entry + AR_KEYTABLE_MIC_OFFSET);
		for (uint32_t w = 0; w < 0x10; w += 4)
			REG_WRITE(hw, mic + w, 0);
		if (common->crypt_caps & 0x2) {
			REG_WRITE(hw, mic + 0x10, 0);
			REG_WRITE(hw, mic + AR_KEYTABLE_TYPE, AR_KEYTABLE_TYPE_CLR);
		}
	}
	return true;
}

// Must run after ar5416_hw_init, whose capability step sets the misc_mode bit tested at the end.
void ar5416_keycache_init(ar5416_priv* sc) {
	ar5416_shared* common = &sc->hw->common;
	// ar5416_keycache_clear refuses entries at or above keymax, so with the zero left by zalloc
	// the loop would clear nothing.
	common->keymax = AR_KEYTABLE_SIZE;
	for (uint32_t i = 0; i < common->keymax; i++)
		ar5416_keycache_clear(common, i);
	// Setting this after the loop does no harm, since the loop resets the upper entries in their
	// own right. Later clears of a TKIP key then also reset the partner's type.
	if (sc->hw->misc_mode & 0x4)
		common->crypt_caps |= 0x2;
}

// ---- descriptor areas ----------------------------------------------------------------------

constexpr uint32_t AR5416_PAGE_MASK = 0xFFF, AR5416_PAGE_TAIL = 0xF9F;
// The shift is done in 64 bits because the result does not fit in 32.
constexpr uint64_t AR5416_DMA_LIMIT = uint64_t(1) << 32;

// Carves one DMA block into nbuf runs of ndesc descriptors and links an ar5416_buf for each on
// head, in address order. The area is zeroed without freeing what it held, so it must not own
// memory on entry. On failure the list is empty and the area is zeroed.
int ar5416_desc_area_setup(ar5416_priv* sc, ar5416_desc_area* area, list_head* head, const char* name, uint32_t nbuf,
			   uint32_t ndesc, bool is_tx) {
	(void)name;
	ar5416_hw* hw = sc->hw;
	INIT_LIST_HEAD(head);
	memset(area, 0, sizeof(*area));
	// The transmit length comes from ar5416_hw_read_caps. Before that has run it is 0, and the
	// check below turns the call down.
	uint32_t len = is_tx ? hw->caps.tx_desc_len : AR5416_RX_DESC_LEN;
	if (len == 0 || len % 4 || nbuf == 0 || ndesc == 0)
		return AR9K_ENOMEM;
	bool split4k = hw->caps.hw_caps & AR_CAP_4KB_SPLITTRANS;
	uint32_t step = len * ndesc;
	uint32_t size = step * nbuf + (split4k ? 0 : len);
	// The chip takes 32-bit descriptor addresses.
	auto* desc = static_cast<uint8_t*>(dma_alloc(size, 16, AR5416_DMA_LIMIT));
	if (!desc)
		return AR9K_ENOMEM;
	auto* bufs = static_cast<ar5416_buf*>(zalloc(sizeof(ar5416_buf) * nbuf));
	// The area does not own the block yet, so it is released here by hand.
	if (!bufs) {
		free_memblock(desc, size);
		return AR9K_ENOMEM;
	}
	memset(desc, 0, size);
	area->desc = desc;
	// The cast loses nothing, because the allocation was limited to addresses below 4 GB.
	area->daddr = uint32_t(virt_to_bus(desc));
	area->size = size;
	area->bufs = bufs;

	uint32_t off = 0;
	// With a page-aligned block, 0x60-byte descriptors and ndesc 1, the buffer at 0xF60 is kept,
	// but the next would start at 0xFC0, past 0xF9F, and moves on to 0x1020. With split
	// transactions the buffers simply follow each other.
	for (uint32_t i = 0; i < nbuf; i++) {
		// Without split transactions a descriptor must not start in a page's last bytes.
		while (!split4k && ((area->daddr + off) & AR5416_PAGE_MASK) > AR5416_PAGE_TAIL)
			off += step;
		if (off + step > size) {
			// The area already records both allocations, so the normal release undoes them and
			// also resets the list, whose entries so far lie in the memory being freed.
			ar5416_desc_area_free(sc, area, head);
			return AR9K_ENOMEM;
		}
		ar5416_buf* bf = &bufs[i];
		bf->desc = desc + off;
		bf->daddr = area->daddr + off;
		list_add_tail(&bf->list, head);
		off += step;
	}
	return 0;
}

// Also accepts an area that is zeroed already: a null desc is skipped and free ignores a null
// pointer. The list nodes live inside bufs, so head is reset along with it and no buffer may be in
// use by the chip.
void ar5416_desc_area_free(ar5416_priv* sc, ar5416_desc_area* area, list_head* head) {
	(void)sc;
	if (area->desc)
		free_memblock(area->desc, area->size);
	free(area->bufs);
	INIT_LIST_HEAD(head);
	memset(area, 0, sizeof(*area));
}

// ---- capabilities ---------------------------------------------------------------------------

static uint32_t ar5416_eep(ar5416_hw* hw, uint32_t param) { return hw->eep_ops->get_param(hw, param); }

// Turns EEPROM parameters and the chip version into capabilities. Later steps depend on the
// results: the bands choose the channels, tx_desc_len sizes the transmit descriptors and misc_mode
// steers the key cache. Returns AR9K_EINVAL when the EEPROM allows neither band.
int ar5416_hw_read_caps(ar5416_hw* hw) {
	ar5416_caps* caps = &hw->caps;
	uint32_t mv = hw->macversion;
	hw->common.regulatory.current_rd = uint16_t(ar5416_eep(hw, EEP_REG_0));
	hw->common.regulatory.current_rd_ext = uint16_t(ar5416_eep(hw, EEP_REG_1));
	if (mv > 0xBF)
		hw->common.regulatory.current_rd_ext |= 0x1F;

	uint32_t modes = ar5416_eep(hw, EEP_OP_MODE);
	if (modes & AR5416_OPFLAGS_11A)
		caps->hw_caps |= AR_CAP_5GHZ;
	if (modes & AR5416_OPFLAGS_11G)
		caps->hw_caps |= AR_CAP_2GHZ;
	if (!(caps->hw_caps & (AR_CAP_2GHZ | AR_CAP_5GHZ)))
		return AR9K_EINVAL;

	// The pin count is needed before the GPIO pin can be read below.
	caps->num_gpio_pins = mv == AR_SREV_9271 ? 16 : mv > 0xBF ? 12 : mv > 0x7F ? 10 : 14;

	caps->tx_chainmask = uint8_t(ar5416_eep(hw, EEP_TX_MASK));
	// On this device GPIO 0 tells the receive chains: a high pin gives mask 5, chains 0 and 2, and
	// a low pin gives mask 7, three chains.
	if (hw->devid == 0x0023 && !(modes & AR5416_OPFLAGS_11A) && mv != AR_SREV_9271)
		caps->rx_chainmask = ar5416_gpio_read(hw, 0) ? 5 : 7;
	else
		caps->rx_chainmask = uint8_t(ar5416_eep(hw, EEP_RX_MASK));

	hw->misc_mode |= 0x4;
	if (ar5416_is_ar9300(hw))
		hw->misc_mode |= 0x10000004;
	hw->common.crypt_caps |= 0x1;
	caps->hw_caps &= ~0x1u;

	if (mv > 0x3F) {
		caps->hw_caps |= AR_CAP_V40;
		caps->rts_aggr_limit = 0xFFFF;
	} else {
		caps->rts_aggr_limit = 0x2000;
	}

	// Bit 0 says a switch exists, bit 1 is its polarity and bits 2 to 4 name the pin. A value of
	// 0x0D therefore gives polarity 0 on GPIO 3.
	hw->rfsilent = uint16_t(ar5416_eep(hw, EEP_RF_SILENT));
	if (hw->rfsilent & 1) {
		caps->hw_caps |= AR_CAP_RFSILENT;
		hw->rfkill_polarity = (hw->rfsilent >> 1) & 1;
		hw->rfkill_gpio = (hw->rfsilent >> 2) & 7;
	}

	caps->hw_caps &= ~AR_CAP_10;
	// Clearing split transactions on these two makes ar5416_desc_area_setup keep descriptors out
	// of the page tails.
	if (mv == AR_SREV_9280 || mv == AR_SREV_9285) {
		caps->hw_caps &= ~AR_CAP_4KB_SPLITTRANS;
	} else {
		caps->hw_caps |= AR_CAP_4KB_SPLITTRANS;
		if (ar5416_is_ar9300(hw)) {
			caps->rx_hp_qdepth = 0x10;
			caps->rx_lp_qdepth = 0x80;
			caps->rx_status_len = 0x30;
			caps->tx_desc_len = 0x80;
			caps->txs_len = 0x24;
			caps->hw_caps |= mv == AR_SREV_9485 ? 0x220 : 0x320;
			caps->hw_caps |= AR_CAP_EDMA;
			hw->ar9300_40d8 = REG_READ(hw, AR_AR9300_40D8);
		}
	}
	if (!ar5416_is_ar9300(hw)) {
		caps->tx_desc_len = 0x60;
		// Up to minor revision 16 the fast clock is assumed; later EEPROMs must ask for it.
		if (mv == AR_SREV_9280 && (ar5416_eep(hw, EEP_MINOR_REV) <= 16 || ar5416_eep(hw, EEP_FSTCLK_5G)))
			caps->hw_caps |= AR_CAP_FASTCLOCK;
	}
	if (mv == AR_SREV_9271 || mv > 0x17F)
		caps->hw_caps |= AR_CAP_400;
	// Comparing with the whole mask demands both bits: 0x0B passes, 0x08 does not.
	if (mv == AR_SREV_9285 && ar5416_eep(hw, EEP_MODAL_VER) > 2 && (ar5416_eep(hw, EEP_ANT_DIV_CTL1) & 0x9) == 0x9)
		caps->hw_caps |= AR_CAP_1000;
	if (ar5416_is_ar9300(hw) && ar5416_eep(hw, EEP_CHAIN_MASK_REDUCE))
		caps->hw_caps |= AR_CAP_8000;
	if (mv == AR_SREV_9485 && (ar5416_eep(hw, EEP_ANT_DIV_CTL1) & 0xC0) == 0xC0)
		caps->hw_caps |= AR_CAP_1000;
	if (mv == AR_SREV_9485 && hw->macrev == 0) {
		caps->pcie_lcr_offset = 0x80;
		caps->pcie_lcr_extsync_en = 1;
	}
	// This counts chains and is not the highest chain number: mask 5 gives 2.
	caps->max_txchains = uint8_t(__builtin_popcount(caps->tx_chainmask));
	caps->max_rxchains = uint8_t(__builtin_popcount(caps->rx_chainmask));
	return 0;
}

// ---- hardware initialisation -------------------------------------------------------------------

static bool ar5416_version_supported(uint32_t mv) {
	static const uint32_t supported[] = {AR_SREV_5418, AR_SREV_5416, AR_SREV_9160, AR_SREV_9280, AR_SREV_9285,
					     AR_SREV_9271, AR_SREV_9287, AR_SREV_9300, AR_SREV_9485, AR_SREV_9340};
	for (uint32_t v : supported)
		if (v == mv)
			return true;
	return false;
}

// The serdes programme of the oldest conventional-PCI chips.
static const uint32_t ar5416_pci_serdes[] = {0x9248FC00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
					     0,          0x1AAABE40, 0xBE105554, 0xE1007};

// Writes and reads back a series of values, stopping at the first mismatch. The old content is
// restored after a full pass; a failure makes ar5416_hw_init give up on the device.
static bool ar5416_reg_selftest(ar5416_hw* hw, uint32_t reg) {
	static const uint32_t patterns[] = {0x55555555, 0xAAAAAAAA, 0x66666666, 0x99999999};
	uint32_t saved = REG_READ(hw, reg);
	for (uint32_t i = 0; i < 256; i++) {
		// The counter goes in both halves, so 0x12 is written as 0x00120012.
		uint32_t v = (i << 16) | i;
		REG_WRITE(hw, reg, v);
		if (REG_READ(hw, reg) != v)
			return false;
	}
	// The counter reached just the low eight bits of each half. These patterns come in
	// complementary pairs, so each of the 32 bits is seen both set and clear.
	for (uint32_t v : patterns) {
		REG_WRITE(hw, reg, v);
		if (REG_READ(hw, reg) != v)
			return false;
	}
	REG_WRITE(hw, reg, saved);
	return true;
}

// Brings the chip from power-on to a known state and returns 0 or an AR9K error. The caller must
// have filled in reg_ops and the common part first, since registers are accessed from the start.
int ar5416_hw_init(ar5416_hw* hw) {
	int rc = ar5416_hw_identify(hw);
	if (rc != 0)
		return rc;
	if (!ar5416_hw_chip_reset(hw, AR5416_RESET_POWER_ON))
		return AR9K_EIO;

	hw->common.regulatory.power_limit = 63;
	hw->sta_id1_defaults = 0x88000000;
	hw->slottime = 20;
	hw->globaltxtimeout = 0xFFFFFFFF;
	hw->power_mode = AR5416_PM_UNDEFINED;
	hw->config.enable_ani = 1;
	hw->config.rx_intr_mitigation = 1;
	hw->config.tx_intr_mitigation = 0;
	for (uint16_t& s : hw->config.spurchans)
		s = AR_NO_SPUR;

	if (ar5416_is_ar9300(hw))
		ar9003_family_attach(hw);
	else
		ar9002_family_attach(hw);

	if (!ar5416_hw_power_mode(hw, AR5416_PM_AWAKE))
		return AR9K_EIO;
	uint32_t mv = hw->macversion;
	// The ceiling that ar5416_tx_trigger_step compares against; the starting level, 4 or 8, is set
	// at the end.
	hw->config.max_txtrig_level = (mv == AR_SREV_9285 || mv == AR_SREV_9271) ? 0x1F : 0x3F;
	if (!ar5416_version_supported(mv))
		return AR9K_EOPNOTSUPP;
	// Has to come before the serdes step below, which branches on this flag. These two chips then
	// take neither branch.
	if (mv == AR_SREV_9271 || mv == AR_SREV_9340)
		hw->is_pciexpress = 0;

	hw->phyrev = uint16_t(REG_READ(hw, AR_PHY_CHIP_ID));
	// Each ops hook used in this function is tested first, so a family may leave it null.
	if (hw->ops.cal_setup)
		hw->ops.cal_setup(hw);
	hw->ani_function = mv < AR_SREV_9280 ? 0xEFF : mv < AR_SREV_9300 ? 0xEFD : 0xFFF;
	if (hw->ops.choose_arrays)
		hw->ops.choose_arrays(hw);

	if (hw->is_pciexpress) {
		if (hw->ops.pcie_power_setup)
			hw->ops.pcie_power_setup(hw, 0, 0);
	} else if (mv == AR_SREV_5418 || mv == AR_SREV_5416) {
		// All nine words go to the same register, so their order alone carries the programme, and
		// the zero in the middle has to be written too.
		for (uint32_t v : ar5416_pci_serdes)
			REG_WRITE(hw, AR_PCIE_SERDES, v);
		REG_WRITE(hw, AR_PCIE_SERDES2, 0);
	}
	if (!ar5416_is_ar9300(hw))
		ar9002_ar9287_channel_arrays(hw);

	if (!ar5416_reg_selftest(hw, AR_STA_ID0) || (!ar5416_is_ar9300(hw) && !ar5416_reg_selftest(hw, AR_PHY_TEST)))
		return AR9K_ENODEV;
	udelay(100);

	if (!ar5416_is_ar9300(hw) && (rc = ar9002_read_rf_revision(hw)) != 0)
		return rc;
	if ((rc = ar5416_eeprom_init(hw)) != 0)
		return rc;
	if (hw->ops.rf_banks_alloc && (rc = hw->ops.rf_banks_alloc(hw)) != 0) {
		if (hw->ops.rf_banks_free)
			hw->ops.rf_banks_free(hw);
		return rc;
	}
	if (mv != AR_SREV_9340) {
		ar5416_ani_level_tables(hw);
		ar5416_ani_setup(hw);
	}
	if (hw->ops.choose_gain_arrays)
		hw->ops.choose_gain_arrays(hw);
	// The RF banks may be held from here on, so failures must leave through err_banks.
	if ((rc = ar5416_hw_read_caps(hw)) != 0)
		goto err_banks;

	{
		uint32_t sum = 0;
		static const uint32_t words[] = {EEP_MAC_LSW, EEP_MAC_MID, EEP_MAC_MSW};
		for (unsigned i = 0; i < 3; i++) {
			// Each word holds two address bytes, high byte first: 0x1234 in the first word gives
			// 12:34. Three words of 0xFFFF add up to 0x2FFFD, a sum that no other content reaches.
			uint32_t w = ar5416_eep(hw, words[i]) & 0xFFFF;
			sum += w;
			hw->common.macaddr[2 * i] = uint8_t(w >> 8);
			hw->common.macaddr[2 * i + 1] = uint8_t(w);
		}
		// A blank EEPROM reads as zeros or ones; a group address is no station's either.
		if (sum == 0 || sum == 0x2FFFD || !is_valid_ether_addr(hw->common.macaddr)) {
			rc = AR9K_EADDRNOTAVAIL;
			goto err_banks;
		}
	}
	hw->tx_trig_level = (mv == AR_SREV_9285 || mv == AR_SREV_9271) ? 4 : 8;
	// ar5416_hw_sleep_final puts the chip to sleep only when this is set.
	hw->common.initialised = 1;
	return 0;

err_banks:
	if (hw->ops.rf_banks_free)
		hw->ops.rf_banks_free(hw);
	return rc;
}

// ---- device initialisation ------------------------------------------------------------------

static void ar5416_channel_powers(ar5416_priv* sc) {
	ar5416_hw* hw = sc->hw;
	net80211_hw_info* hi = sc->hwinfo;
	// The loop points curchan at each channel in turn for the power calculation, so the real one
	// is kept and put back.
	ar5416_channel* saved = hw->curchan;
	for (uint8_t band = NET80211_BAND_2GHZ; band <= NET80211_BAND_5GHZ; band++)
		for (uint32_t i = 0; i < hi->nr_channels; i++) {
			net80211_channel* c = &hi->channels[i];
			if (c->band != band || c->hw_value >= AR5416_NUM_CHANNELS)
				continue;
			ar5416_channel* hc = &hw->channels[c->hw_value];
			ar5416_channel_update(hc, c);
			hw->curchan = hc;
			ar5416_hw_tx_power_limit(hw, 63, true);
			// The level is halved for net80211: 40 is published as 20, and an odd 41 as 20 too.
			// This replaces the default set by ar5416_add_band.
			c->maxpower = uint8_t(hw->common.regulatory.max_power_level / 2);
		}
	hw->curchan = saved;
}

// Allocates the hardware state, initialises the chip, builds the rings and registers with
// net80211. When a step after the allocations fails, both are freed and sc->hw and sc->hwinfo are
// null again.
int ar5416_init_device(uint16_t devid, ar5416_priv* sc, uint16_t subsysid, const ar5416_bus_ops* bus_ops) {
	auto* hw = static_cast<ar5416_hw*>(zalloc(sizeof(ar5416_hw)));
	auto* hi = static_cast<net80211_hw_info*>(zalloc(sizeof(net80211_hw_info)));
	if (!hw || !hi) {
		free(hw);
		free(hi);
		return AR9K_ENOMEM;
	}
	hw->devid = devid;
	hw->subsysid = subsysid;
	hw->dev = sc->dev;
	hw->reg_ops = ar5416_register_ops;
	sc->hw = hw;
	sc->hwinfo = hi;
	hw->ah_flags |= AR5416_HW_FLAG_INIT;
	hw->led_pin = AR5416_NO_LED;
	hw->common.ah = hw;
	hw->common.priv = sc;
	hw->common.dev = sc->dev;
	hw->common.ops = &hw->reg_ops;
	hw->common.bus_ops = bus_ops;
	sc->tasklet = ar5416_tasklet;
	INIT_LIST_HEAD(&sc->rx_bufs);
	INIT_LIST_HEAD(&sc->tx_free);
	INIT_LIST_HEAD(&sc->txq.q);

	uint32_t words = 0;
	bus_ops->read_cachesize(&hw->common, &words);
	// The bus reports the cache line in 32-bit words, so 16 means 64 bytes.
	hw->common.cachelsz = uint16_t(words * 4);

	int rc = ar5416_hw_init(hw);
	// ar5416_hw_init has released its RF banks itself, and ar5416_hw_teardown would call that hook
	// again, so just the two allocations are dropped.
	if (rc != 0) {
		free(hi);
		free(hw);
		sc->hw = nullptr;
		sc->hwinfo = nullptr;
		return rc;
	}
	memcpy(hi->hwaddr, hw->common.macaddr, ETH_ALEN);
	sc->tx_data = ar5416_txq_create(sc, AR_TXQ_DATA, 0);
	memcpy(sc->rates, ar5416_rates, sizeof(sc->rates));
	if (hw->caps.hw_caps & AR_CAP_2GHZ)
		ar5416_add_band(hi, NET80211_BAND_2GHZ, ar5416_2ghz_freqs, AR5416_2GHZ_CHANNELS, 0);
	// The 5 GHz numbers start at 14 even when the 2.4 GHz band is absent, so a channel keeps its
	// hw_value on every chip.
	if (hw->caps.hw_caps & AR_CAP_5GHZ)
		ar5416_add_band(hi, NET80211_BAND_5GHZ, ar5416_5ghz_freqs, TARN_ARRAY_SIZE(ar5416_5ghz_freqs),
				AR5416_2GHZ_CHANNELS);
	ar5416_keycache_init(sc);

	hw->common.cal_next = 0;
	sc->txpowlimit = 100;
	hw->common.tx_chainmask = hw->caps.tx_chainmask;
	hw->common.rx_chainmask = hw->caps.rx_chainmask;
	if (hw->ops.diversity_switch)
		hw->ops.diversity_switch(hw, true);
	sc->defant = uint8_t(REG_READ(hw, AR_DEF_ANTENNA) & 7);
	memset(hw->common.bssidmask, 0xFF, ETH_ALEN);

	hi->flags = NET80211_HW_RX_HAS_FCS;
	hi->signal_type = NET80211_SIGNAL_DB;
	hi->signal_max = 40;
	hi->channel_change_time = 5000;
	if (hw->caps.hw_caps & AR_CAP_2GHZ) {
		hi->bands |= NET80211_BAND_BIT_2GHZ;
		hi->modes |= 0x2 | 0x4;
	}
	if (hw->caps.hw_caps & AR_CAP_5GHZ) {
		hi->bands |= NET80211_BAND_BIT_5GHZ;
		hi->modes |= 0x1;
	}

	if ((rc = ar5416_tx_pool_init(sc, AR5416_NUM_BUFS)) != 0)
		goto err_teardown;
	if ((rc = ar5416_rx_ring_init(sc, AR5416_NUM_BUFS)) != 0)
		goto err_tx;
	// Needs the channel list built above, and comes before registration so that net80211 is given
	// the computed limits.
	ar5416_channel_powers(sc);
	// Comes after both rings exist, because net80211 may call the operations as soon as the device
	// is registered.
	if ((rc = net80211_register(sc->dev, &ar5416_operations, hi)) != 0)
		goto err_rx;
	sc->hw_check_work = ar5416_pll_check;
	return 0;

// The labels undo the steps in reverse and fall through, so each failure jumps to the last step
// that succeeded.
err_rx:
	ar5416_rx_ring_free(sc);
err_tx:
	ar5416_tx_pool_free(sc);
err_teardown:
	ar5416_hw_teardown(sc);
	return rc;
}

void ar5416_hw_sleep_final(ar5416_hw* hw) {
	if (hw->common.initialised)
		ar5416_hw_power_mode(hw, AR5416_PM_FULL_SLEEP);
	if (hw->ops.rf_banks_free)
		hw->ops.rf_banks_free(hw);
}

// Does nothing once sc->hw is null. The queue goes first, while the hardware state it belongs to
// still exists, and the memory goes last.
void ar5416_hw_teardown(ar5416_priv* sc) {
	if (!sc->hw)
		return;
	if (sc->txq_setup & 1)
		ar5416_txq_destroy(sc, &sc->txq);
	ar5416_hw_sleep_final(sc->hw);
	free(sc->hwinfo);
	free(sc->hw);
	sc->hwinfo = nullptr;
	sc->hw = nullptr;
}

// Unregistering comes first, so that the stack no longer calls into the driver while the rings are
// being freed.
void ar5416_device_teardown(ar5416_priv* sc) {
	net80211_unregister(sc->dev);
	ar5416_rx_ring_free(sc);
	ar5416_tx_pool_free(sc);
	ar5416_hw_teardown(sc);
}

} // namespace tarn
