#pragma once
// The hardware record of the AR9xxx driver: what the PCI front end, the reset, the MAC,
// the 802.11 operations, the data paths, the EEPROM layouts and the AR9002 and AR9300
// family objects all share. Every layer receives the `ar5416_hw` first.
#include "core/errno.h"
#include "core/error_objects.h"
#include "core/list.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

struct io_buffer;
struct net80211_device;
struct net80211_channel;
struct net80211_hw_info;

// ---- errors --------------------------------------------------------------------------------
constexpr unsigned AR9K_OBJECT = error_object(driver_object::ar9xxx);
constexpr int AR9K_EIO = make_error(EIO, AR9K_OBJECT);
constexpr int AR9K_EINVAL = make_error(EINVAL, AR9K_OBJECT);
constexpr int AR9K_ENOMEM = make_error(ENOMEM, AR9K_OBJECT);
constexpr int AR9K_ENODEV = make_error(ENODEV, AR9K_OBJECT);
constexpr int AR9K_EOPNOTSUPP = make_error(EOPNOTSUPP, AR9K_OBJECT);
constexpr int AR9K_EADDRNOTAVAIL = make_error(EADDRNOTAVAIL, AR9K_OBJECT);
constexpr int AR9K_EINPROGRESS = make_error(EINPROGRESS, AR9K_OBJECT);
constexpr int AR9K_ECANCELED = make_error(ECANCELED, AR9K_OBJECT);
constexpr int AR9K_ETIMEDOUT = make_error(ETIMEDOUT, AR9K_OBJECT);
// Bringing the radio up needs the chip's initial register arrays, which are not included.
constexpr int AR9K_ENOTSUP_ARRAYS = make_error(EOPNOTSUPP, AR9K_OBJECT, 1);

// ---- MAC versions ---------------------------------------------------------------------------
constexpr uint32_t AR_SREV_5418 = 0x0C, AR_SREV_5416 = 0x0D, AR_SREV_9100 = 0x14, AR_SREV_9160 = 0x40,
		   AR_SREV_9280 = 0x80, AR_SREV_9285 = 0xC0, AR_SREV_9271 = 0x140, AR_SREV_9287 = 0x180,
		   AR_SREV_9300 = 0x1C0, AR_SREV_9485 = 0x240, AR_SREV_9340 = 0x300;

// ---- registers every layer uses ------------------------------------------------------------
constexpr uint32_t AR_CR = 0x0008, AR_RXDP = 0x000C, AR_CFG = 0x0014, AR_IER = 0x0024, AR_TXCFG = 0x0030,
		   AR_RXCFG = 0x0034, AR_MIBC = 0x0040;
constexpr uint32_t AR_CR_RXE = 0x4, AR_CR_RXE_AR9300 = 0xC, AR_CR_RXD = 0x20;
constexpr uint32_t AR_ISR = 0x0080, AR_ISR_S2 = 0x008C, AR_IMR = 0x00A0, AR_IMR_S0 = 0x00A4, AR_IMR_S1 = 0x00A8,
		   AR_IMR_S2 = 0x00AC, AR_IMR_S5 = 0x00B8, AR_ISR_RAC = 0x00C0, AR_ISR_S0_S = 0x00C4,
		   AR_ISR_S1_S = 0x00C8, AR_ISR_S5_S = 0x00D8, AR_ISR_S5_S_AR9300 = 0x00DC, AR_DMADBG_7 = 0x00FC;
constexpr uint32_t AR_QTXDP = 0x0800, AR_Q_TXE = 0x0840, AR_Q_TXD = 0x0880, AR_QCBRCFG = 0x08C0,
		   AR_QRDYTIMECFG = 0x0900, AR_QMISC = 0x09C0, AR_QSTS = 0x0A00, AR_Q_STATUS_RING_START = 0x0830,
		   AR_Q_STATUS_RING_END = 0x0834, AR_AR9300_TXQ_44 = 0x0A44;
constexpr uint32_t AR_DLCL_IFS = 0x1040, AR_DRETRY_LIMIT = 0x1080, AR_DCHNTIME = 0x10C0, AR_DMISC = 0x1100,
		   AR_D_GBL_IFS_MISC = 0x10F0;
constexpr unsigned AR_NUM_QUEUES = 10;

// Host interface (the AR9340-class chip, MAC version 0x300, moves them: see ar5416_reg_*).
constexpr uint32_t AR_RC = 0x4000, AR_WA = 0x4004, AR_WA_AR9340 = 0x40C4, AR_PCIE_PM_CTRL = 0x4014, AR_SREV = 0x4020,
		   AR_INTR_SYNC_CAUSE = 0x4028, AR_INTR_SYNC_ENABLE = 0x402C, AR_INTR_ASYNC_MASK = 0x4030,
		   AR_INTR_SYNC_MASK = 0x4034, AR_INTR_ASYNC_CAUSE = 0x4038, AR_INTR_ASYNC_ENABLE = 0x403C,
		   AR_PCIE_SERDES = 0x4040, AR_PCIE_SERDES2 = 0x4044, AR_GPIO_IN_OUT = 0x4048, AR_GPIO_OE_OUT = 0x404C,
		   AR_GPIO_INPUT_EN = 0x4054, AR_GPIO_OUTPUT_MUX1 = 0x4060, AR_AR9300_40D8 = 0x40D8;
constexpr uint32_t AR_INTR_SYNC_CAUSE_AR9340 = 0x4010, AR_INTR_SYNC_ENABLE_AR9340 = 0x4014,
		   AR_INTR_ASYNC_MASK_AR9340 = 0x4018, AR_INTR_SYNC_MASK_AR9340 = 0x401C,
		   AR_INTR_ASYNC_CAUSE_AR9340 = 0x4020, AR_INTR_ASYNC_ENABLE_AR9340 = 0x4024;
constexpr uint32_t AR_INTR_MAC_IRQ = 0x2, AR_INTR_SYNC_DEFAULT = 0x23F60, AR_INTR_SYNC_DEFAULT_AR9340 = 0x23F40;
constexpr uint32_t AR_WA_BITS = 0x24000;

// EEPROM port: a read of 0x2000 + 4n starts word n; the status register gives it back.
constexpr uint32_t AR_EEPROM_BASE = 0x2000, AR_EEPROM_STATUS_DATA = 0x407C, AR_EEPROM_STATUS_DATA_AR9300 = 0x4084,
		   AR_EEPROM_STATUS_DATA_AR9340 = 0x40C8;
constexpr uint32_t AR_EEPROM_STATUS_BUSY = 0x50000, AR_EEPROM_STATUS_VAL = 0xFFFF;
constexpr unsigned AR_EEPROM_TIMEOUT_US = 100000;

// Real-time clock block: reset, status, PLL, force wake.
constexpr uint32_t AR_RTC_RC = 0x7000, AR_RTC_PLL_CONTROL = 0x7014, AR_RTC_RESET = 0x7040, AR_RTC_STATUS = 0x7044,
		   AR_RTC_SLEEP_CLK = 0x7048, AR_RTC_FORCE_WAKE = 0x704C;
constexpr uint32_t AR_RTC_RC_MAC_WARM = 0x1, AR_RTC_RC_MAC_COLD = 0x2, AR_RTC_STATUS_M = 0xF,
		   AR_RTC_STATUS_SHUTDOWN = 0x1, AR_RTC_STATUS_ON = 0x2, AR_RTC_STATUS_SLEEP = 0x4,
		   AR_RTC_STATUS_WAKEUP = 0x8, AR_RTC_FORCE_WAKE_EN = 0x1, AR_RTC_FORCE_WAKE_ON_INT = 0x2;

// PCU: station and BSS identity, filters, key cache, cycle counters.
constexpr uint32_t AR_STA_ID0 = 0x8000, AR_STA_ID1 = 0x8004, AR_BSS_ID0 = 0x8008, AR_BSS_ID1 = 0x800C,
		   AR_DIAG_SW = 0x8048, AR_DEF_ANTENNA = 0x8058, AR_OBS_BUS_1 = 0x806C, AR_MCAST_FIL0 = 0x8040,
		   AR_MCAST_FIL1 = 0x8044, AR_RX_FILTER = 0x803C, AR_BSSMSKL = 0x80E0, AR_BSSMSKU = 0x80E4,
		   AR_TFCNT = 0x80EC, AR_RFCNT = 0x80F0, AR_RCCNT = 0x80F4, AR_CCCNT = 0x80F8, AR_PCU_MISC = 0x8120,
		   AR_PCU_MISC_MODE2 = 0x8344, AR_KEYTABLE = 0x8800;
constexpr unsigned AR_KEYTABLE_SIZE = 128, AR_KEYTABLE_ENTRY = 32;

// Baseband.
constexpr uint32_t AR_PHY_BASE = 0x9800, AR_PHY_CHIP_ID = 0x9818, AR_PHY_TEST = 0x9820;

// ---- driver interrupt bits --------------------------------------------------------------------
constexpr uint32_t AR_INT_RX = 0x1, AR_INT_RXEOL = 0x10, AR_INT_RXORN = 0x20, AR_INT_TX = 0x40,
		   AR_INT_TIM_TIMER = 0x100, AR_INT_BMISS = 0x40000, AR_INT_TXURN = 0x800, AR_INT_FATAL = 0x40000000,
		   AR_INT_GLOBAL = 0x80000000;
constexpr uint32_t AR_INT_COMMON = 0x105D8BA;

// ---- channel flags (flags and mode share them) -------------------------------------------
constexpr uint32_t CHANNEL_CCK = 0x20, CHANNEL_OFDM = 0x40, CHANNEL_2GHZ = 0x80, CHANNEL_5GHZ = 0x100,
		   CHANNEL_HALF = 0x4000, CHANNEL_QUARTER = 0x8000, CHANNEL_HT20 = 0x10000, CHANNEL_HT40PLUS = 0x20000,
		   CHANNEL_HT40MINUS = 0x40000;
constexpr uint32_t CHANNEL_B = CHANNEL_2GHZ | CHANNEL_CCK, CHANNEL_G = CHANNEL_2GHZ | CHANNEL_OFDM,
		   CHANNEL_A = CHANNEL_5GHZ | CHANNEL_OFDM;
constexpr uint32_t CHANNEL_INTERFERENCE = 0x2; // in the hardware channel's flags
constexpr unsigned AR5416_NUM_CHANNELS = 38;

// ---- hardware capability flags --------------------------------------------------------------
constexpr uint32_t AR_CAP_RFSILENT = 0x2, AR_CAP_V40 = 0x4, AR_CAP_10 = 0x10, AR_CAP_4KB_SPLITTRANS = 0x20,
		   AR_CAP_EDMA = 0x80, AR_CAP_100 = 0x100, AR_CAP_FASTCLOCK = 0x200, AR_CAP_400 = 0x400,
		   AR_CAP_EEP31 = 0x800, AR_CAP_1000 = 0x1000, AR_CAP_2GHZ = 0x2000, AR_CAP_5GHZ = 0x4000,
		   AR_CAP_8000 = 0x8000;

// ---- register arrays ----------------------------------------------------------------------
// Row-major; column 0 holds the register offset. Null values or no rows: the array is absent
// (rows with null values: the chip needs it, and it is not provided).
struct ar5416_array {
	const uint32_t* values;
	uint32_t rows;
	uint32_t columns;
};
inline bool ar5416_array_present(const ar5416_array& a) { return a.values && a.rows; }
inline bool ar5416_array_missing(const ar5416_array& a) { return a.rows && !a.values; }
inline uint32_t ar5416_array_value(const ar5416_array& a, uint32_t row, uint32_t column) {
	return a.values[row * a.columns + column];
}

struct ar5416_hw;
struct ar5416_shared;
struct ar5416_priv;
struct ar5416_channel;

// ---- register and bus operations --------------------------------------------------------
struct ar5416_reg_ops {
	uint32_t (*read)(ar5416_hw* hw, uint32_t offset);
	void* unused;
	void (*write)(ar5416_hw* hw, uint32_t value, uint32_t offset);
	void (*begin_batch)(ar5416_hw* hw); // optional, around groups of writes
	void (*flush_batch)(ar5416_hw* hw); // optional
	uint32_t (*rmw)(ar5416_hw* hw, uint32_t offset, uint32_t set, uint32_t clear);
};

struct ar5416_bus_ops {
	uint32_t type; // 0: PCI
	void (*read_cachesize)(ar5416_shared* common, uint32_t* words);
	bool (*eeprom_read)(ar5416_shared* common, uint32_t offset, uint16_t* data);
	void* unused;
	void (*sync_enable)(ar5416_shared* common);
};
constexpr uint32_t AR5416_BUS_PCI = 0;

// ---- the common record ----------------------------------------------------------------------
struct ar5416_regulatory {
	uint16_t max_power_level; // set by the EEPROM tx-power operation
	uint16_t current_rd;      // EEPROM parameter 5
	uint16_t current_rd_ext;  // EEPROM parameter 6
	uint16_t power_limit;     // capped at 63
	// A regulatory domain pair; this driver never installs one, so every CTL code is 0xFF.
	const void* regpair;
};

struct ar5416_cycle_count {
	uint32_t cycles, rx_busy, rx_frame, tx_frame;
};

struct ar5416_shared {
	ar5416_hw* ah;
	ar5416_priv* priv;
	net80211_device* dev;
	uint32_t initialised;
	// calibration timers (milliseconds since start, 64 bits so they never wrap)
	uint32_t cal_done;
	uint64_t cal_last_long, cal_last_short, cal_last_reset, cal_last_ani;
	uint64_t cal_next; // 0: stopped
	uint16_t cachelsz; // bytes
	uint16_t curaid;
	uint8_t macaddr[6];
	uint8_t curbssid[6];
	uint8_t bssidmask[6];
	uint8_t tx_chainmask, rx_chainmask;
	uint32_t rx_bufsize;
	uint32_t keymax;
	uint32_t crypt_caps; // bit 0 from capability fill, bit 1 from key-cache initialisation
	uint32_t clockrate;  // MAC clock, MHz
	ar5416_cycle_count cc_ani, cc_survey;
	ar5416_regulatory regulatory;
	const ar5416_reg_ops* ops; // the hardware record itself
	const ar5416_bus_ops* bus_ops;
};

// ---- calibration --------------------------------------------------------------------------
struct ar5416_cal_data {
	uint32_t kind; // bit: 1 ADC gain / I/Q (AR9300), 2 ADC DC, 4 I/Q
	uint32_t samples;
	uint32_t count_shift;
	void (*collect)(ar5416_hw* hw);
	void (*post)(ar5416_hw* hw, uint8_t chains);
};
constexpr uint32_t AR5416_CAL_WAITING = 1, AR5416_CAL_RUNNING = 2, AR5416_CAL_DONE = 3;
struct ar5416_cal_entry {
	const ar5416_cal_data* data;
	uint32_t state;
	ar5416_cal_entry* next;
};

constexpr unsigned AR5416_NF_CHAINS = 6, AR5416_NF_HISTORY = 5;
struct ar5416_nf_history {
	int16_t readings[AR5416_NF_HISTORY];
	uint8_t index; // 0-4
	int16_t filtered;
	uint8_t invalid;
};

// Kept across resets in the private area and handed to every reset.
struct ar5416_chan_cal {
	uint16_t channel; // MHz it was built for
	uint32_t channel_flags;
	uint32_t cal_valid;
	uint32_t nf_cal_pending;
	uint32_t interference;
	ar5416_nf_history nf[AR5416_NF_CHAINS];
};

// ---- per-channel ANI state ----------------------------------------------------------------
struct ar5416_ani_state {
	uint8_t noise_immunity_level; // command 2
	uint8_t ofdm_level, cck_level;
	uint32_t alternate;
	uint8_t mrc;
	uint8_t firstep_level;       // command 0x20
	uint8_t spur_immunity_level; // command 0x10
	uint8_t ofdm_weak_on;        // command 4
	uint8_t cck_weak_on;         // command 8
	uint32_t listen_time;
	uint32_t rssi_low, rssi_high;
	uint32_t ofdm_errors, cck_errors;
	// AR9300 detector cache (slot 26 writes it, slot 23 reads it)
	uint8_t det[10];
	uint8_t firstep_pair[2], spur_pair[2];
	uint8_t mrc_off, cached_firstep_level, cached_spur_level, cached_ofdm_weak_on;
};

// ---- hardware channel record -----------------------------------------------------------------
struct ar5416_channel {
	net80211_channel* chan;
	uint16_t channel; // MHz
	uint32_t channel_flags;
	uint32_t chanmode;
	ar5416_ani_state ani;
	int16_t noisefloor;
};

// The three centre frequencies of a channel, MHz.
struct ar5416_centres {
	uint16_t synth_center, ctl_center, ext_center;
};

// ---- transmit queue settings and reports -----------------------------------------------------
struct ar5416_txq_settings {
	uint32_t version;
	uint32_t type; // 0: inactive
	uint32_t subtype;
	uint32_t flags;
	uint32_t priority;
	uint32_t aifs, cwmin, cwmax; // all ones: default
	uint16_t short_retry, long_retry;
	uint32_t cbr_period, cbr_overflow_limit;
	uint32_t burst_time, ready_time;
	uint32_t comp_buf;
};
constexpr uint32_t AR_TXQ_INACTIVE = 0, AR_TXQ_DATA = 1;
constexpr uint32_t AR_TXQ_USEDEFAULT = 0xFFFFFFFF;
constexpr uint32_t AR_TXQ_FLAG_TXOK_ERR_INT = 0x1, AR_TXQ_FLAG_TXDESC_INT = 0x2, AR_TXQ_FLAG_TXEOL_INT = 0x4,
		   AR_TXQ_FLAG_TXURN_INT = 0x8, AR_TXQ_FLAG_BACKOFF_DISABLE = 0x10,
		   AR_TXQ_FLAG_FRAG_BURST_BACKOFF = 0x40, AR_TXQ_FLAG_FRAG_DUR = 0x80;

struct ar5416_rx_report {
	uint32_t tstamp;
	uint16_t datalen;
	uint8_t status; // AR_RXERR_*
	uint8_t phyerr;
	int8_t rssi;
	uint8_t keyix; // 0xFF: none
	uint8_t rate;
	uint8_t antenna;
	uint8_t more;
	int8_t rssi_ctl[3];
	int8_t rssi_ext[3];
	uint8_t isaggr;
	uint8_t moreaggr;
	uint8_t flags;
};
constexpr uint8_t AR_RXERR_CRC = 0x1, AR_RXERR_PHY = 0x2, AR_RXERR_DECRYPT = 0x8, AR_RXERR_MIC = 0x10;
constexpr int8_t AR_RSSI_INVALID = -128;

struct ar5416_tx_report {
	uint32_t tstamp;
	uint16_t seqnum;
	uint8_t status;  // AR_TXERR_*
	uint8_t ba_bits; // status 9 bits 21-22
	int8_t rssi;
	uint8_t shortretry, longretry;
	uint8_t virtcol; // status 1 bits 12-15
	uint8_t flags;
	int8_t rssi_ctl[3], rssi_ext[3];
	uint8_t rateindex;
	uint32_t ba_low, ba_high;
	uint32_t evm[3];
	// AR9300 status ring only
	uint8_t qid, tid;
	uint16_t desc_id;
};
constexpr uint8_t AR_TXERR_XRETRY = 0x1, AR_TXERR_FIFO = 0x2, AR_TXERR_XTXOP = 0x4, AR_TXERR_TIMER_EXPIRED = 0x8,
		  AR_TXERR_10 = 0x10, AR_TXERR_FILT = 0x20, AR_TXERR_MASK = 0x1F;

struct ar5416_rate_series {
	uint32_t tries;
	uint32_t rate;
	uint32_t duration; // µs
	uint32_t chainmask;
	uint32_t flags; // bit 0 RTS/CTS
};
constexpr unsigned AR5416_RATE_SERIES = 4;

// ---- the family operations ----------------------------------------------------------------
// Filled by the AR9002 (MAC versions below 0x1C0) or the AR9300 family attach. Optional
// slots may stay empty; callers test them. Descriptors are passed as the chip's words.
struct ar5416_family_ops {
	void (*cal_setup)(ar5416_hw* hw);                                                 // 1
	bool (*init_cal)(ar5416_hw* hw, ar5416_channel* chan);                            // 2
	void (*choose_arrays)(ar5416_hw* hw);                                             // 3
	void (*choose_gain_arrays)(ar5416_hw* hw);                                        // 4, optional
	void (*cal_start)(ar5416_hw* hw, ar5416_cal_entry* cal);                          // 5
	int (*set_channel)(ar5416_hw* hw, ar5416_channel* chan);                          // 6
	void (*spur_mitigate)(ar5416_hw* hw, ar5416_channel* chan);                       // 7
	int (*rf_banks_alloc)(ar5416_hw* hw);                                             // 8, optional
	void (*rf_banks_free)(ar5416_hw* hw);                                             // 9, optional
	bool (*write_rf_banks)(ar5416_hw* hw, ar5416_channel* chan, uint16_t freq_index); // 10, optional
	void (*channel_regs)(ar5416_hw* hw, ar5416_channel* chan);                        // 11
	void (*phy_activate)(ar5416_hw* hw, ar5416_channel* chan);                        // 12
	int (*write_arrays)(ar5416_hw* hw, ar5416_channel* chan);                         // 13
	void (*param19_setup)(ar5416_hw* hw);                                             // 14, optional
	void (*rf_mode)(ar5416_hw* hw, ar5416_channel* chan);                             // 15
	void (*phy_deactivate)(ar5416_hw* hw);                                            // 16
	void (*freq_coefficients)(ar5416_hw* hw, ar5416_channel* chan);                   // 17
	bool (*rf_bus_request)(ar5416_hw* hw);                                            // 18
	void (*rf_bus_release)(ar5416_hw* hw);                                            // 19
	void (*rx_chains_restore)(ar5416_hw* hw);                                         // 20, optional
	void (*diversity_switch)(ar5416_hw* hw, bool on);                                 // 21
	uint32_t (*pll_word)(ar5416_hw* hw, ar5416_channel* chan);                        // 22, chan may be null
	bool (*ani_control)(ar5416_hw* hw, uint32_t cmd, int param);                      // 23
	void (*read_noise_floor)(ar5416_hw* hw, int16_t nf[AR5416_NF_CHAINS]);            // 24
	void (*load_9954_params)(ar5416_hw* hw, const void* params);                      // 25
	void (*ani_cache)(ar5416_hw* hw);                                                 // 26, optional
	void (*pcie_power_setup)(ar5416_hw* hw, int restore, int power_off);              // 27
	void (*rx_enable)(ar5416_hw* hw);                                                 // 28
	void (*set_desc_link)(ar5416_hw* hw, void* desc, uint32_t link);                  // 29
	void (*desc_link_ptr)(ar5416_hw* hw, void* desc, uint32_t** link);                // 30
	bool (*cal_periodic)(ar5416_hw* hw, ar5416_channel* chan, uint8_t rx_chainmask, bool longcal); // 31
	bool (*get_isr)(ar5416_hw* hw, uint32_t* masked);                                              // 32
	void (*fill_txdesc)(ar5416_hw* hw, void* desc, uint32_t seglen, bool first, bool last, const void* first_desc,
			    uint32_t buf_addr, uint32_t qcu);                // 33
	int (*proc_txdesc)(ar5416_hw* hw, void* desc, ar5416_tx_report* ts); // 34: 0 or EINPROGRESS
	void (*set_txdesc_fields)(ar5416_hw* hw, void* desc, uint32_t pktlen, uint32_t type, uint32_t power,
				  uint32_t keyix, uint32_t keytype, uint32_t flags); // 35
	void (*set_rate_series)(ar5416_hw* hw, void* first, void* last, uint32_t dur_update, uint32_t rtscts_rate,
				uint32_t rtscts_duration, const ar5416_rate_series* series, uint32_t nseries,
				uint32_t flags);                                   // 36
	void (*desc_setter_37)(ar5416_hw* hw, void* desc, uint32_t a, uint32_t b); // 37-40: nothing calls them
	void (*desc_setter_38)(ar5416_hw* hw, void* desc, uint32_t a, uint32_t b);
	void (*desc_setter_39)(ar5416_hw* hw, void* desc, uint32_t a, uint32_t b);
	void (*desc_setter_40)(ar5416_hw* hw, void* desc, uint32_t a, uint32_t b);
	void (*set_desc_ctl_bit)(ar5416_hw* hw, void* desc, uint32_t value); // 41
	void (*get_99ac_fields)(ar5416_hw* hw, uint8_t fields[3]);           // 42
	void (*set_99ac_fields)(ar5416_hw* hw, const uint8_t fields[3]);     // 43

	// Receive descriptors: the AR5416 format is the default when these stay empty, so a
	// family with its own receive layout plugs in here.
	void (*setup_rxdesc)(ar5416_hw* hw, void* desc, uint32_t size, uint32_t flags);
	int (*proc_rxdesc)(ar5416_hw* hw, void* desc, io_buffer* iob, ar5416_rx_report* rs); // 0 or EINPROGRESS

	// Steps of the full reset that only the AR9300 family has; empty for the AR9002 family.
	void (*reset_clear_cal)(ar5416_hw* hw);                 // clear the calibration word
	void (*reset_rx_bufsize)(ar5416_hw* hw, uint32_t size); // receive buffer size
	void (*reset_tx_status_ring)(ar5416_hw* hw);            // transmit-status ring reset
};

// ---- EEPROM operations ------------------------------------------------------------------------
struct ar5416_eeprom_ops {
	int (*check)(ar5416_hw* hw);
	uint32_t (*get_param)(ar5416_hw* hw, uint32_t param);
	int (*fill)(ar5416_hw* hw); // nonzero when the image was read
	int (*get_version)(ar5416_hw* hw);
	int (*get_revision)(ar5416_hw* hw);
	void (*set_board_values)(ar5416_hw* hw, ar5416_channel* chan);
	void (*set_addac)(ar5416_hw* hw, ar5416_channel* chan);
	void (*set_txpower)(ar5416_hw* hw, ar5416_channel* chan, uint16_t cfg_ctl, uint8_t twice_antenna_reduction,
			    uint8_t twice_max_regulatory, uint8_t power_limit, bool test);
	uint16_t (*get_spur_channel)(ar5416_hw* hw, uint16_t i, bool is_2ghz);
};
// Parameters of get_param.
enum ar5416_eeprom_param : uint32_t {
	EEP_NFTHRESH_5 = 0,
	EEP_NFTHRESH_2 = 1,
	EEP_MAC_MSW = 2,
	EEP_MAC_MID = 3,
	EEP_MAC_LSW = 4,
	EEP_REG_0 = 5,
	EEP_REG_1 = 6,
	EEP_OP_CAP = 7,
	EEP_OP_MODE = 8,
	EEP_RF_SILENT = 9,
	EEP_OB_5 = 10,
	EEP_DB_5 = 11,
	EEP_OB_2 = 12,
	EEP_DB_2 = 13,
	EEP_MINOR_REV = 14,
	EEP_TX_MASK = 15,
	EEP_RX_MASK = 16,
	EEP_FSTCLK_5G = 17,
	EEP_RXGAIN_TYPE = 18,
	EEP_OL_PWRCTRL = 19,
	EEP_TXGAIN_TYPE = 20,
	EEP_RC_CHAIN_MASK = 21,
	EEP_DAC_HPWR_5G = 22,
	EEP_FRAC_N_5G = 23,
	EEP_DEV_TYPE = 24,
	EEP_TEMPSENSE_SLOPE = 25,
	EEP_TEMPSENSE_SLOPE_PAL_ON = 26,
	EEP_PWR_TABLE_OFFSET = 27,
	EEP_PARAM_28 = 28,
	EEP_PARAM_29 = 29,
	EEP_PARAM_30 = 30,
	EEP_PAPRD = 31,
	EEP_MODAL_VER = 32,
	EEP_ANT_DIV_CTL1 = 33,
	EEP_CHAIN_MASK_REDUCE = 34,
};
constexpr uint32_t AR5416_OPFLAGS_11A = 0x1, AR5416_OPFLAGS_11G = 0x2;
// Large enough for the biggest layout (the default one, 3256 bytes).
constexpr unsigned AR5416_EEPROM_AREA = 3256;

// ---- the register arrays of the family objects ---------------------------------------------
struct ar5416_arrays {
	// AR9002 family
	ar5416_array modes, common;
	ar5416_array bank0, bank1, bank2, bank3, bank6, bank6tpc, bank7;
	ar5416_array bb_rfgain, addac;
	ar5416_array pcie_serdes, fast_clock, rx_gain, tx_gain;
	ar5416_array ar9271_rev0, ar9271_common_a, ar9271_common_b, ar9271_8x6, ar9271_tx[2];
	ar5416_array ar9287_ch14, ar9287_chan; // 2484 MHz and every other channel
	// AR9300 family: system, MAC, baseband and radio groups of pre, core and post stages
	ar5416_array soc[3], mac[3], bb[3], radio[3];
	ar5416_array ar9300_rx_gain, ar9300_tx_gain, ar9300_fast_clock, ar9340_extra;
	ar5416_array pcie_power_off, pcie_power_on;
};
enum : unsigned { AR9300_STAGE_PRE = 0, AR9300_STAGE_CORE = 1, AR9300_STAGE_POST = 2 };

// ---- the hardware record ---------------------------------------------------------------------
constexpr unsigned AR_EEPROM_MODAL_SPURS = 10;
constexpr uint16_t AR_NO_SPUR = 0x8000;

struct ar5416_config {
	uint32_t rx_intr_mitigation; // 1
	uint32_t tx_intr_mitigation; // 0
	uint32_t enable_ani;         // 1
	uint16_t spurchans[AR_EEPROM_MODAL_SPURS];
	uint8_t max_txtrig_level;
	uint16_t ani_poll_interval;    // ms
	uint8_t pcie_powersave_enable; // power-save selector: 2 switches it off
	uint8_t pcie_waen;             // PCI Express array variant selector, 0 by default
	uint32_t ani_ofdm_trig_high, ani_ofdm_trig_low, ani_cck_trig_high, ani_cck_trig_low;
	uint32_t ani_period;
	uint8_t analog_shiftreg; // a 100 µs pause after every analog-shift write
};

struct ar5416_caps {
	uint32_t hw_caps;
	uint16_t rts_aggr_limit;
	uint8_t tx_chainmask, rx_chainmask;
	uint8_t max_txchains, max_rxchains;
	uint8_t num_gpio_pins;
	uint8_t rx_hp_qdepth, rx_lp_qdepth; // AR9300: 0x10, 0x80
	uint8_t rx_status_len;              // AR9300: 0x30
	uint8_t tx_desc_len;                // 0x60, AR9300: 0x80
	uint8_t txs_len;                    // AR9300: 0x24
	uint16_t pcie_lcr_offset;
	uint32_t pcie_lcr_extsync_en;
};

constexpr unsigned AR5416_TX_QUEUES = 10;
constexpr uint32_t AR5416_PM_AWAKE = 0, AR5416_PM_FULL_SLEEP = 1, AR5416_PM_UNDEFINED = 3;
constexpr uint32_t AR5416_HW_FLAG_INIT = 0x1, AR5416_HW_FLAG_REMOVING = 0x2;
constexpr uint32_t AR5416_NO_LED = 0xFFFFFFFF;

// ---- AR9300 family data -------------------------------------------------------------------
// The transmit status ring the chip writes one 9-word entry into per completed frame.
struct ar9300_txs_ring {
	uint32_t* mem;
	uint32_t start, end; // device addresses of the first and past the last entry
	uint16_t tail;
	uint8_t count;
};
// Events of the noise-immunity controls, one counter each way.
struct ar5416_ani_stats {
	uint32_t listen_time_errors;
	uint32_t ofdm_weak_on, ofdm_weak_off, mrc_on, mrc_off;
	uint32_t spur_up, spur_down, firstep_up, firstep_down;
};
// The status ring's size is the driver's choice: 32 entries, twice the frames the
// transmit ring can hold, so the chip never laps an entry not yet read.
constexpr unsigned AR9300_TXS_ENTRIES = 32, AR9300_TXS_WORDS = 9;
struct ar9300_family {
	ar9300_txs_ring ts_ring;
	uint32_t ts_ring_mem[AR9300_TXS_ENTRIES * AR9300_TXS_WORDS]; // in the record, so device-visible
	uint8_t power_cap;                       // transmit power cap of the EEPROM tx-power operation
	uint32_t timer_trigger, timer_threshold; // from the fifth secondary status
	bool image_incomplete;                   // the EEPROM image's base template is not included
	bool regulator_failed;                   // the internal regulator never settled
	// PCI Express power save: a WA value that replaces the one read at identification,
	// and whether the serdes arrays are written (both 0 unless configured)
	uint32_t pcie_wa, pcie_serdes_write;
};

struct ar5416_hw {
	// register operations, then the owner
	ar5416_reg_ops reg_ops;
	net80211_device* dev;
	ar5416_shared common;

	// version
	uint16_t devid;
	uint32_t macversion;
	uint16_t macrev;
	uint16_t phyrev;
	uint16_t analog_rev; // bits 4-7 name the RF part
	uint16_t subsysid;

	ar5416_config config;
	ar5416_caps caps;

	ar5416_channel channels[AR5416_NUM_CHANNELS]; // by hw_value
	ar5416_channel* curchan;                      // null before the first reset

	// EEPROM
	const ar5416_eeprom_ops* eep_ops;
	union {
		uint8_t bytes[AR5416_EEPROM_AREA];
		uint16_t words[AR5416_EEPROM_AREA / 2];
		uint32_t align32;
	} eeprom;
	uint32_t spur_mode;

	// state
	uint32_t is_pciexpress;
	uint16_t tx_trig_level;
	uint32_t nf_regs[AR5416_NF_CHAINS];
	int16_t nf_2g_max, nf_2g_min, nf_2g_nominal;
	int16_t nf_5g_max, nf_5g_min, nf_5g_nominal;
	uint16_t rfsilent;
	uint32_t rfkill_gpio;
	uint32_t rfkill_polarity;
	uint32_t ah_flags; // AR5416_HW_FLAG_*
	uint32_t power_mode;
	ar5416_chan_cal* caldata;
	uint32_t ani_beacon_rssi; // 0x127 once associated
	ar5416_txq_settings txq[1];
	uint32_t txq_extra_flags;
	uint32_t intr_enable; // 1 when interrupts are enabled
	uint32_t imask;
	uint32_t imrs2_reg;
	uint32_t txok_interrupt_mask, txerr_interrupt_mask, txdesc_interrupt_mask, txeol_interrupt_mask,
		txurn_interrupt_mask;
	uint32_t chip_fullsleep;
	uint32_t cal_samples[12];
	uint16_t cal_sample_count;
	uint32_t sta_id1_defaults;
	uint32_t misc_mode;

	ar5416_family_ops ops;

	// family data
	uint32_t* rf_banks[9]; // AR5008 PHY
	uint32_t slottime;     // µs
	uint32_t coverage_class;
	uint32_t globaltxtimeout;
	uint32_t ani_function;
	uint32_t intr_txqs; // queues with pending transmit interrupts
	uint8_t txchainmask_saved, rxchainmask_saved;
	uint32_t led_pin;
	uint32_t gpio_mask, gpio_val;
	ar5416_arrays arrays;
	ar5416_cal_entry cal_list_entries[3]; // AR9002: I/Q, ADC gain, ADC DC
	ar5416_cal_entry *cal_list, *cal_list_last, *cal_list_curr;
	uint32_t supp_cals;
	uint32_t pacal_result;
	uint8_t pacal_skip, pacal_countdown;
	uint32_t originalgain[22];
	uint32_t initpdadc;
	uint32_t last_temp_step;
	uint32_t wa_value; // WA register at identification | 0x24000
	uint32_t ar9300_40d8;
	// ANI level tables of command 2 (A to D) and the AR9300 detector parameters
	int32_t ani_totaldesired[5], ani_coarse_high[5], ani_coarse_low[5], ani_firpwr[5];
	int32_t ani_det_params[8];
	uint32_t ani_active;
	uint32_t mib_stats[5];
	uint32_t ofdm_phyerr_base, cck_phyerr_base;

	// AR9002 family: the generic-timer status the interrupt decode keeps, and the EEPROM
	// layer's request to clear bit 22 of every register-0x7894 row the arrays write.
	uint32_t intr_gen_timer_trigger, intr_gen_timer_thresh;
	uint8_t eep_7894_flag;
	ar5416_ani_stats ani_stats;
	ar9300_family ar9300;
};

// ---- register access ----------------------------------------------------------------------
inline uint32_t REG_READ(ar5416_hw* hw, uint32_t off) { return hw->reg_ops.read(hw, off); }
inline void REG_WRITE(ar5416_hw* hw, uint32_t off, uint32_t v) { hw->reg_ops.write(hw, v, off); }
inline uint32_t REG_RMW(ar5416_hw* hw, uint32_t off, uint32_t set, uint32_t clear) {
	return hw->reg_ops.rmw(hw, off, set, clear);
}
inline void REG_SET_BIT(ar5416_hw* hw, uint32_t off, uint32_t bits) { REG_RMW(hw, off, bits, 0); }
inline void REG_CLR_BIT(ar5416_hw* hw, uint32_t off, uint32_t bits) { REG_RMW(hw, off, 0, bits); }
// The field of `mask` (its lowest set bit is bit 0 of `value`).
inline uint32_t ar5416_field_get(uint32_t reg, uint32_t mask) { return (reg & mask) >> __builtin_ctz(mask); }
inline uint32_t ar5416_field_make(uint32_t value, uint32_t mask) { return (value << __builtin_ctz(mask)) & mask; }
inline void REG_RMW_FIELD(ar5416_hw* hw, uint32_t off, uint32_t mask, uint32_t value) {
	REG_RMW(hw, off, ar5416_field_make(value, mask), mask);
}
inline uint32_t REG_READ_FIELD(ar5416_hw* hw, uint32_t off, uint32_t mask) {
	return ar5416_field_get(REG_READ(hw, off), mask);
}

// The MAC versions of one chip family.
inline bool ar5416_is_ar9300(const ar5416_hw* hw) { return hw->macversion >= AR_SREV_9300; }
inline bool ar5416_is_ar9280_or_later(const ar5416_hw* hw) { return hw->macversion > 0x7F; }
// The host-interface registers that MAC version 0x300 moves.
inline uint32_t ar5416_intr_reg(const ar5416_hw* hw, uint32_t normal, uint32_t ar9340) {
	return hw->macversion == AR_SREV_9340 ? ar9340 : normal;
}
inline ar5416_hw* ar5416_shared_hw(ar5416_shared* common) { return common->ah; }

// ---- shared helpers (front end) ----------------------------------------------------------
bool ar5416_hw_wait(ar5416_hw* hw, uint32_t offset, uint32_t mask, uint32_t value, uint32_t timeout_us);
void ar5416_hw_write_array(ar5416_hw* hw, const ar5416_array* array, uint32_t column, uint32_t* counter);
uint32_t ar5416_bit_reverse(uint32_t value, uint32_t n);
uint16_t ar5416_hw_frame_airtime(ar5416_hw* hw, uint32_t phy, uint32_t kbps, uint32_t frame_len, uint16_t rateix,
				 bool short_preamble);
constexpr uint32_t AR5416_PHY_CCK = 0x20, AR5416_PHY_OFDM = 0x40;
void ar5416_channel_centres(ar5416_hw* hw, const ar5416_channel* chan, ar5416_centres* centres);
uint16_t ar5416_hw_get_ctl(ar5416_hw* hw, const ar5416_channel* chan);
void ar5416_hw_coef_split(ar5416_hw* hw, uint32_t coef, uint32_t* mantissa, uint32_t* exponent);
void ar5416_hw_set_mac_clock(ar5416_hw* hw);
int ar5416_hw_identify(ar5416_hw* hw);
void ar5416_hw_name(ar5416_hw* hw, char* buf, size_t size);
uint32_t ar5416_reg_read(ar5416_hw* hw, uint32_t offset);
void ar5416_reg_write(ar5416_hw* hw, uint32_t value, uint32_t offset);
uint32_t ar5416_reg_rmw(ar5416_hw* hw, uint32_t offset, uint32_t set, uint32_t clear);
extern const ar5416_reg_ops ar5416_register_ops;
extern const ar5416_bus_ops ar5416_pci_bus_ops;
// Current milliseconds (currticks scaled); deadlines compare by signed difference.
uint64_t ar5416_now_ms();
inline bool ar5416_due(uint64_t now, uint64_t deadline) { return (int64_t)(now - deadline) >= 0; }

// ---- MAC, queues and interrupts -------------------------------------------------------------
int ar5416_hw_txq_claim(ar5416_hw* hw, uint32_t type, const ar5416_txq_settings* settings);
bool ar5416_hw_txq_settings(ar5416_hw* hw, uint32_t q, const ar5416_txq_settings* settings);
bool ar5416_hw_txq_free(ar5416_hw* hw, uint32_t q);
bool ar5416_hw_txq_program(ar5416_hw* hw, uint32_t q);
void ar5416_hw_txq_irq_masks(ar5416_hw* hw);
void ar5416_hw_txq_irq_take(ar5416_hw* hw, uint32_t* mask);
void ar5416_hw_txq_head(ar5416_hw* hw, uint32_t q, uint32_t addr);
void ar5416_hw_txq_kick(ar5416_hw* hw, uint32_t q);
uint32_t ar5416_hw_num_tx_pending(ar5416_hw* hw, uint32_t q);
void ar5416_hw_tx_drain_all(ar5416_hw* hw);
void ar5416_hw_rx_head(ar5416_hw* hw, uint32_t addr);
bool ar5416_hw_rx_abort_bits(ar5416_hw* hw, bool set);
void ar5416_hw_rx_pcu_start(ar5416_hw* hw);
void ar5416_hw_rx_pcu_stop(ar5416_hw* hw);
bool ar5416_hw_rx_dma_stop(ar5416_hw* hw, bool* reset_needed);
int ar5416_hw_rx_status_decode(ar5416_hw* hw, const void* desc, ar5416_rx_report* rs);
bool ar5416_hw_irq_pending(ar5416_hw* hw);
void ar5416_hw_irq_off(ar5416_hw* hw);
void ar5416_hw_irq_on(ar5416_hw* hw);
void ar5416_hw_irq_masks(ar5416_hw* hw, uint32_t ints);
bool ar5416_tx_trigger_step(ar5416_hw* hw, bool increase);

// ---- reset and power (ar9-002: reset.cpp) -------------------------------------------------
int ar5416_hw_reset(ar5416_hw* hw, ar5416_channel* chan, ar5416_chan_cal* caldata, bool fast);
constexpr uint32_t AR5416_RESET_POWER_ON = 0, AR5416_RESET_WARM = 1, AR5416_RESET_COLD = 2;
bool ar5416_hw_chip_reset(ar5416_hw* hw, uint32_t kind);
bool ar5416_hw_chip_reset_rtc(ar5416_hw* hw, uint32_t kind);
bool ar5416_hw_power_mode(ar5416_hw* hw, uint32_t mode);
void ar5416_hw_pll_setup(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_hw_mac_timing(ar5416_hw* hw);
bool ar5416_hw_warm_reset_pll(ar5416_hw* hw);
bool ar5416_hw_cold_reset_pll(ar5416_hw* hw);
void ar5416_hw_tx_power_limit(ar5416_hw* hw, uint32_t limit, bool test);
// The EEPROM tx-power operation for a channel at the regulatory limit.
void ar5416_hw_channel_txpower(ar5416_hw* hw, ar5416_channel* chan, bool test);
void ar5416_hw_station_mode(ar5416_hw* hw);
uint32_t ar5416_hw_antenna_get(ar5416_hw* hw);
void ar5416_hw_antenna_set(ar5416_hw* hw, uint32_t antenna);
uint32_t ar5416_hw_rx_filter_get(ar5416_hw* hw);
void ar5416_hw_rx_filter_set(ar5416_hw* hw, uint32_t bits);
void ar5416_hw_mcast_words(ar5416_hw* hw, uint32_t word0, uint32_t word1);
void ar5416_hw_bssid_write(ar5416_hw* hw);
void ar5416_gpio_input(ar5416_hw* hw, uint32_t pin);
void ar5416_gpio_output(ar5416_hw* hw, uint32_t pin, uint32_t function);
uint32_t ar5416_gpio_read(ar5416_hw* hw, uint32_t pin);
void ar5416_gpio_write(ar5416_hw* hw, uint32_t pin, uint32_t value);
uint32_t ar5416_hw_pll_measure(ar5416_hw* hw);
// What a measurement that never completes reports: above every good value.
constexpr uint32_t AR5416_PLL_MEASURE_FAILED = 0xFFFFFFFF;
// Whether a reset onto `chan` may take the fast channel change.
bool ar5416_hw_fast_change_allowed(const ar5416_hw* hw, const ar5416_channel* chan, bool fast);

// ---- ANI (ar9-003: ani.cpp) ------------------------------------------------------------------
bool ar5416_ani_command(ar5416_hw* hw, uint32_t cmd, int param);
void ar5416_ani_counters_restart(ar5416_hw* hw);
void ar5416_ani_monitor(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_ani_setup(ar5416_hw* hw);
void ar5416_ani_level_tables(ar5416_hw* hw);
void ar5416_ani_reapply(ar5416_hw* hw);
bool ar5416_ani_is_level_based(uint32_t macversion);
void ar5416_ani_set_ofdm_level(ar5416_hw* hw, unsigned level);
void ar5416_ani_set_cck_level(ar5416_hw* hw, unsigned level);

// ---- noise floor and channel helpers (ar9-002: noise.cpp) ----------------------------------
void ar5416_cal_reset(ar5416_hw* hw, ar5416_cal_entry* cal);
bool ar5416_cal_invalidate(ar5416_hw* hw);
bool ar5416_get_nf(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_start_nf_cal(ar5416_hw* hw, bool update);
void ar5416_load_nf(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_init_nf_history(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_nf_control_bit_clear(ar5416_hw* hw);
void ar5416_channel_update(ar5416_channel* rec, net80211_channel* chan);
ar5416_channel* ar5416_current_channel(net80211_device* dev, ar5416_hw* hw);
void ar5416_power_update(ar5416_hw* hw, uint16_t current, uint16_t wanted, uint16_t* result);

// ---- EEPROM core (ar9-eeprom: eeprom.cpp) ----------------------------------------------------
int ar5416_eeprom_init(ar5416_hw* hw);

// ---- family attach -----------------------------------------------------------------------
void ar9002_family_attach(ar5416_hw* hw);
void ar9003_family_attach(ar5416_hw* hw);
// AR9300 family entry points the reset calls directly.
void ar9003_set_rx_buffer_size(ar5416_hw* hw, uint32_t size);
void ar9003_clear_status_ring(ar5416_hw* hw);
int ar9002_read_rf_revision(ar5416_hw* hw);
void ar9002_ar9287_channel_arrays(ar5416_hw* hw);
void ar9002_setup_rxdesc(ar5416_hw* hw, void* desc, uint32_t size, uint32_t flags);
// The AR9287 and AR9271 steps of the reset.
void ar9002_ar9287_step_before_arrays(ar5416_hw* hw);
void ar9002_ar9287_step_timing(ar5416_hw* hw);
void ar9002_ar9271_channel_array(ar5416_hw* hw, ar5416_channel* chan);

// ---- 802.11 operations and data paths (this core) -------------------------------------------
uint16_t ar5416_band_ctl_code(const ar5416_regulatory* reg, uint32_t band);
void ar5416_cycle_counters(ar5416_shared* common);
int ar5416_listen_ms(ar5416_shared* common);
void ar5416_bssid_mask_write(ar5416_shared* common);

// ---- the private area behind the 802.11 device -----------------------------------------------
struct ar5416_survey {
	uint64_t time, time_busy, time_rx, time_tx; // ms
	uint32_t filled;                            // 0x6C times, 0x1 noise, 0x2 the channel in use
	int8_t noise;
};
constexpr uint32_t AR5416_SURVEY_TIMES = 0x6C, AR5416_SURVEY_NOISE = 0x1, AR5416_SURVEY_IN_USE = 0x2;

struct ar5416_buf {
	list_head list;
	ar5416_buf* last;
	io_buffer* iob;
	void* desc;
	uint32_t daddr;    // descriptor's device address
	uint32_t buf_addr; // frame data's device address
	uint8_t flags;     // AR5416_BUF_STALE
};
constexpr uint8_t AR5416_BUF_STALE = 0x1;

struct ar5416_desc_area {
	void* desc;
	uint32_t daddr;
	uint32_t size;
	ar5416_buf* bufs;
};

struct ar5416_tx_queue {
	uint32_t spare;
	uint32_t qnum;
	uint32_t* link; // link word of the last queued descriptor; null when empty
	list_head q;
	uint32_t depth;
	uint32_t in_progress;
};

struct ar5416_rate {
	uint32_t bitrate; // 100 kbit/s
	uint32_t flags;   // AR5416_RATE_SHORT
	uint16_t code, short_code;
};
constexpr uint32_t AR5416_RATE_SHORT = 0x4;
constexpr unsigned AR5416_NUM_RATES = 12;

constexpr uint32_t AR5416_SC_INVALID = 0x1, AR5416_SC_PREAMBLE_SHORT = 0x20, AR5416_SC_PROTECT = 0x40,
		   AR5416_SC_RXFLUSH = 0x80, AR5416_SC_ASSOCIATED = 0x4000;

struct ar5416_priv {
	net80211_device* dev;
	pci_device* pci;
	ar5416_survey survey[AR5416_NUM_CHANNELS];
	ar5416_survey* cur_survey;
	void (*tasklet)(ar5416_priv* sc);
	ar5416_hw* hw;
	io_window regs; // the memory BAR; registers are 32-bit words at offsets in it
	uint8_t irq;
	uint32_t intrstatus;
	uint32_t flags; // AR5416_SC_*
	uint16_t curtxpow, txpowlimit;
	// receive state
	list_head rx_bufs;
	ar5416_desc_area rx_area;
	uint32_t* rx_link;
	uint8_t defant;
	uint8_t rxotherant;
	bool rx_discard; // the last descriptor said the frame goes on: drop its rest too
	// transmit state
	list_head tx_free;
	ar5416_desc_area tx_area;
	uint32_t txq_setup;
	ar5416_tx_queue txq;
	ar5416_tx_queue* tx_data;
	net80211_hw_info* hwinfo;
	ar5416_rate rates[AR5416_NUM_RATES];
	int hw_rix;
	ar5416_chan_cal caldata;
	uint64_t tx_complete_deadline;
	void (*tx_complete_work)(ar5416_priv* sc);
	uint64_t hw_check_deadline;
	void (*hw_check_work)(ar5416_priv* sc);
	uint32_t hw_check_period;
	uint32_t pll_bad_count;
};
inline ar5416_priv* ar5416_hw_priv(ar5416_hw* hw) { return hw->common.priv; }

} // namespace tarn
