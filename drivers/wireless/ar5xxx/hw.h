/*
 * Gathers the register offsets, the decoded EEPROM layout, the register-table types and the chip
 * record ath5212_hw into one interface for the driver's units. Attach hands the record back
 * through its out pointer, and the chip operations then share their state through it: EEPROM
 * contents, interrupt masks, queue settings, the RF buffer and the transmit power workspace.
 * Register access goes through small inline helpers over the record's io_window. Descriptor work
 * goes through the function pointers in ops. Initial register values come from tables behind the
 * global pointer ath5212_tables, and a table counts as usable only when its row count is complete.
 */
#pragma once
// The hardware layer of the AR5xxx driver: the chip record the front end drives and the
// operations the attach, EEPROM, PCU/PHY/RF and reset units share.
#include "core/errno.h"
#include "core/error_objects.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

// The AR5K_ error codes below all combine an errno value with this object number at compile time,
// so they can serve as case labels and constant initialisers.
constexpr unsigned AR5K_OBJECT = error_object(driver_object::ar5xxx);
constexpr int AR5K_EIO = make_error(EIO, AR5K_OBJECT);
constexpr int AR5K_EINVAL = make_error(EINVAL, AR5K_OBJECT);
constexpr int AR5K_ENOTSUP = make_error(ENOTSUP, AR5K_OBJECT);
constexpr int AR5K_ENOMEM = make_error(ENOMEM, AR5K_OBJECT);
constexpr int AR5K_EAGAIN = make_error(EAGAIN, AR5K_OBJECT);
constexpr int AR5K_EBUSY = make_error(EBUSY, AR5K_OBJECT);
constexpr int AR5K_ENODEV = make_error(ENODEV, AR5K_OBJECT);
constexpr int AR5K_ETIMEDOUT = make_error(ETIMEDOUT, AR5K_OBJECT);
constexpr int AR5K_EINPROGRESS = make_error(EINPROGRESS, AR5K_OBJECT);
constexpr int AR5K_ENOBUFS = make_error(ENOBUFS, AR5K_OBJECT);
constexpr int AR5K_ECANCELED = make_error(ECANCELED, AR5K_OBJECT);
// Opening the radio needs the chip's initial register values, which are not included.
constexpr int AR5K_ENOTSUP_INITVALS = make_error(ENOTSUP, AR5K_OBJECT, 1);

// ---- registers ---------------------------------------------------------------------------
constexpr uint32_t AR5K_CR = 0x0008, AR5K_RXDP = 0x000c, AR5K_CR_V0 = 0x0008;
// The D bit sits three places above the matching E bit: 0x04 << 3 = 0x20 and 0x01 << 3 = 0x08.
// They are separate bits, so clearing one is not the same as setting the other.
constexpr uint32_t AR5K_CR_RXE = 0x04, AR5K_CR_RXD = 0x20, AR5K_CR_TXE0_V0 = 0x01, AR5K_CR_TXD0_V0 = 0x08;
constexpr uint32_t AR5K_TXDP_V0 = 0x0000, AR5K_ISR_V0 = 0x001c, AR5K_IMR_V0 = 0x0020, AR5K_IER = 0x0024;
constexpr uint32_t AR5K_TXCFG = 0x0030, AR5K_RXCFG = 0x0034, AR5K_SISR_IMR_V0 = 0x0048;
// The secondary registers follow the primary one in 4-byte steps: SISRn is 0x00c4 + 4 * n, so n =
// 3 gives 0x00d0. The mask registers below repeat this layout 0x20 bytes lower, which pairs 0x00d4
// with 0x00b4.
constexpr uint32_t AR5K_PISR = 0x00c0, AR5K_SISR0 = 0x00c4, AR5K_SISR1 = 0x00c8, AR5K_SISR2 = 0x00cc,
		   AR5K_SISR3 = 0x00d0, AR5K_SISR4 = 0x00d4;
constexpr uint32_t AR5K_PIMR = 0x00a0, AR5K_SIMR0 = 0x00a4, AR5K_SIMR1 = 0x00a8, AR5K_SIMR2 = 0x00ac,
		   AR5K_SIMR3 = 0x00b0, AR5K_SIMR4 = 0x00b4;
constexpr uint32_t AR5K_QCU_TXDP = 0x0800, AR5K_QCU_TXE = 0x0840, AR5K_QCU_TXD = 0x0880, AR5K_QCU_STS = 0x0a00;
constexpr uint32_t AR5K_RESET_CTL = 0x4000, AR5K_SLEEP_CTL = 0x4004, AR5K_INTPEND = 0x4008, AR5K_PCICFG = 0x4010;
constexpr uint32_t AR5K_GPIOCR = 0x4014, AR5K_GPIODO = 0x4018, AR5K_GPIODI = 0x401c, AR5K_SREV = 0x4020;
constexpr uint32_t AR5K_PCIE_SERDES = 0x4080, AR5K_PCIE_SERDES_RESET = 0x4084;
constexpr uint32_t AR5K_EEPROM_BASE = 0x6000, AR5K_EEPROM_DATA = 0x6004, AR5K_EEPROM_CMD = 0x6008,
		   AR5K_EEPROM_STATUS = 0x600c;
constexpr uint32_t AR5K_EEPROM_DATA_V0 = 0x6800, AR5K_EEPROM_STATUS_V0 = 0x6c00;
constexpr uint32_t AR5K_STA_ID0 = 0x8000, AR5K_STA_ID1 = 0x8004, AR5K_BSS_ID0 = 0x8008, AR5K_BSS_ID1 = 0x800c;
constexpr uint32_t AR5K_DIAG_SW = 0x8048, AR5K_BSS_IDM0 = 0x80e0, AR5K_BSS_IDM1 = 0x80e4;
constexpr uint32_t AR5K_PHY_BASE = 0x9800, AR5K_PHY_CHIP_ID = 0x9818, AR5K_PHY_TST = 0x9820;
// These two are values, not register offsets, as neither is a multiple of four. They differ only
// in bit 14: 0x4007 ^ 0x0007 = 0x4000.
constexpr uint32_t AR5K_PHY_SHIFT_2GHZ = 0x4007, AR5K_PHY_SHIFT_5GHZ = 0x0007;
constexpr uint32_t AR5K_RF_BUFFER = 0x989c, AR5K_RF_BUFFER_CTL0 = 0x98c0, AR5K_RF_BUFFER_CTL1 = 0x98d0,
		   AR5K_RF_BUFFER_CTL3 = 0x98d8, AR5K_PHY_RADIO_PROBE = 0x9880, AR5K_PHY_RADIO_ID = 0x9c00;

constexpr uint32_t AR5K_SISR_CLEAR = 0xffffffff;
// AR5K_INT_COMMON covers bits 0 to 18, bit 24 and bit 31, so it includes AR5K_INT_GPIO and
// AR5K_INT_GLOBAL. AR5K_INT_FATAL is bit 19 and falls outside: masking a status with
// AR5K_INT_COMMON drops it, so it has to be tested or added separately.
constexpr uint32_t AR5K_INT_COMMON = 0x8107ffff, AR5K_INT_GLOBAL = 0x80000000, AR5K_INT_FATAL = 0x80000;
constexpr uint32_t AR5K_INT_RXOK = 0x1, AR5K_INT_RX = 0x4, AR5K_INT_RXEOL = 0x10, AR5K_INT_RXORN = 0x20,
		   AR5K_INT_TXOK = 0x40, AR5K_INT_TXDESC = 0x80, AR5K_INT_TXERR = 0x100, AR5K_INT_TXEOL = 0x400,
		   AR5K_INT_TXURN = 0x800, AR5K_INT_GPIO = 0x01000000;

// Channel hardware values (masked with 0x1f0).
constexpr uint16_t CHANNEL_TURBO = 0x10, CHANNEL_CCK = 0x20, CHANNEL_OFDM = 0x40, CHANNEL_2GHZ = 0x80,
		   CHANNEL_5GHZ = 0x100;
// Each combines one band flag with one modulation flag: B is 0xa0, G is 0xc0 and A is 0x140. G and
// B share the 2 GHz bit, so testing that bit alone does not tell them apart.
constexpr uint16_t CHANNEL_B = CHANNEL_2GHZ | CHANNEL_CCK, CHANNEL_G = CHANNEL_2GHZ | CHANNEL_OFDM,
		   CHANNEL_A = CHANNEL_5GHZ | CHANNEL_OFDM;
// The OR of the five flags above: 0x10 + 0x20 + 0x40 + 0x80 + 0x100 = 0x1f0.
constexpr uint16_t CHANNEL_MODES = 0x1f0;

// These are bits that can be combined into a set, while the AR5K_EEPROM_MODE_ values below are
// array indices. The two must not be mixed: 11b is 0x4 here but index 1 there, and 4 is beyond the
// end of an array of AR5K_EEPROM_MODES entries.
constexpr unsigned AR5K_MODE_BIT_A = 0x1, AR5K_MODE_BIT_B = 0x4, AR5K_MODE_BIT_G = 0x8;
constexpr unsigned AR5K_EEPROM_MODE_11A = 0, AR5K_EEPROM_MODE_11B = 1, AR5K_EEPROM_MODE_11G = 2;
constexpr unsigned AR5K_EEPROM_MODES = 3;

// ---- EEPROM contents ---------------------------------------------------------------------
constexpr unsigned AR5K_PD_GAINS = 4, AR5K_PD_POINTS = 11, AR5K_MAX_PIERS = 10;

// pd[i] and pwr[i] describe the same point. Power is signed and in half dB, so 30 means 15 dB and
// -3 means -1.5 dB.
struct ath5212_pd_curve {
	uint8_t count;
	uint8_t pd[AR5K_PD_POINTS];
	int16_t pwr[AR5K_PD_POINTS]; // half dB
};

// Copying a pier copies the curves pointer, not the curves, so both copies then refer to the same
// storage and it must be released only once. The same holds for copying a whole ath5212_eeprom or
// ath5212_hw, which contain piers by value.
struct ath5212_pier {
	uint16_t freq;
	int16_t max_pwr, min_pwr;
	ath5212_pd_curve* curves; // AR5K_PD_GAINS entries, indexed by gain number
};

struct ath5212_target_power {
	uint16_t freq;
	uint8_t power[4];
};

struct ath5212_edge {
	uint16_t freq;
	uint8_t power;
	uint8_t flag;
};

// Per EEPROM mode, each field named after the register field it feeds.
struct ath5212_ee_mode {
	// A _lo and _hi pair feeds two fields of one register, so writing one half must preserve the
	// other.
	uint16_t f9844, f9848, f9850_lo, f9850_hi, f9864, f9828, f9834_lo, f9834_hi, fa20c;
	int8_t noise_floor;
	uint8_t pd_mask, rf_flag, false_detect, rf_gain;
	uint8_t iq_i, iq_q;
	uint32_t ant_table[3];
	uint8_t rf_pair[2][2]; // [pair][first, second] (11b, 11g)
	uint8_t pier_bins[3];  // 11b/11g piers of calibration formats 1 and 2
};

struct ath5212_eeprom {
	uint16_t version, header;
	uint16_t misc0, misc1, misc4;
	uint16_t flag_0b;
	uint8_t rfkill_pin, rfkill_pol;
	uint8_t cal_format;
	ath5212_ee_mode mode[AR5K_EEPROM_MODES];
	uint8_t rf_pair_11a[4][2]; // [sub-band][first, second]
	int16_t g_delta, g_delta14, g_gain;
	uint8_t pd_gains[AR5K_EEPROM_MODES][AR5K_PD_GAINS], pd_gain_count[AR5K_EEPROM_MODES];
	ath5212_pier piers[AR5K_EEPROM_MODES][AR5K_MAX_PIERS];
	uint8_t pier_count[AR5K_EEPROM_MODES];
	ath5212_target_power targets[AR5K_EEPROM_MODES][10];
	uint8_t target_count[AR5K_EEPROM_MODES];
	uint8_t ctl[32];
	uint8_t ctl_count;
	// The rows match the 32 entries of ctl, with room for eight edges each.
	ath5212_edge edges[32][8];
};

// ---- transmit queue ----------------------------------------------------------------------
struct ath5212_txq_info {
	uint32_t type, subtype;
	uint16_t flags;
	int32_t aifs, cw_min, cw_max;
	uint32_t cbr_period, cbr_overflow, burst_time, ready_time;
};
// Inactive is zero, so a queue record cleared to zero starts out inactive.
constexpr uint32_t AR5K_TXQ_INACTIVE = 0, AR5K_TXQ_DATA = 1;

struct ath5212_rx_status {
	uint16_t data_len;
	uint16_t tstamp;
	uint8_t status;
	uint8_t phyerr;
	int8_t rssi;
	uint8_t keyix;
	uint8_t rate;
	uint8_t antenna;
	uint8_t more;
};
// Error bits for the status byte. They are distinct, so one frame can carry several: CRC and MIC
// together give 0x11. Test with a mask rather than comparing for equality.
constexpr uint8_t AR5K_RXERR_CRC = 1, AR5K_RXERR_PHY = 2, AR5K_RXERR_FIFO = 4, AR5K_RXERR_DECRYPT = 8,
		  AR5K_RXERR_MIC = 0x10;

struct ath5212_tx_status {
	uint16_t seq, tstamp;
	uint8_t status, rate, retry, final_idx, ack_rssi, short_retry, long_retry, antenna;
};

// Descriptors are eight little-endian words: link, buffer, then control and status.
constexpr size_t AR5K_DESC_LEN = 32;

struct ath5212_hw;
// The descriptor layout differs between chips, and these pointers hide that from callers. desc
// points at the eight words of one descriptor, so valid indices are 0 to 7. The setup calls may
// write to it, while the status calls take it as const and deliver their result through ts or rs.
struct ath5212_desc_ops {
	int (*setup_rx)(ath5212_hw* hw, uint32_t* desc, uint32_t size, unsigned flags);
	int (*setup_tx)(ath5212_hw* hw, uint32_t* desc, unsigned pkt_len, unsigned hdr_len, unsigned type,
			unsigned power, unsigned rate, unsigned tries, int key, unsigned antenna, unsigned flags,
			unsigned rtscts_rate, unsigned rtscts_duration);
	int (*tx_status)(ath5212_hw* hw, const uint32_t* desc, ath5212_tx_status* ts);
	int (*rx_status)(ath5212_hw* hw, const uint32_t* desc, ath5212_rx_status* rs);
};

// Tables of register values, each of a fixed size; `provided` counts the rows Tarn
// carries. A table the chip needs is usable only when every row is there.
struct ath5212_mode_ini {
	// Sixteen bits are enough for the register offsets defined above, the highest of which is
	// 0x9c00.
	uint16_t reg;
	uint32_t values[5]; // one per mode index
};
// For a row of kind 1 the read itself is the purpose, so value plays no part in it.
struct ath5212_ini {
	uint32_t reg, value, kind; // kind 1: read and discard
};
struct ath5212_gain_entry {
	uint32_t reg, value[2]; // per band index
};
struct ath5212_rf_reg {
	uint8_t bank;
	uint16_t reg;
	uint32_t values[5];
};
struct ath5212_rf_field {
	uint8_t bank, id, width;
	// Subtract one before splitting the position into group and bit. Position 8 is bit 7 of group
	// 0, while position 10 is bit (10 - 1) % 8 = 1 of group (10 - 1) / 8 = 1. A field wider than
	// the bits left in its group continues in the next one.
	uint16_t pos; // 1-based bit position in the bank's stream of 8-bit groups
	uint8_t col;
};
struct ath5212_gain_step {
	int8_t params[7];
	int8_t gain;
};
template <typename Row> struct ath5212_table {
	const Row* rows;
	uint16_t size, provided;
	// The null check matters for a zeroed table: there provided and size are both 0 and would
	// compare equal. With rows set, 39 of 40 rows still gives false.
	bool complete() const { return rows && provided == size; }
};
struct ath5212_gain_opt {
	uint8_t default_step;
	ath5212_table<ath5212_gain_step> steps;
};
struct ath5212_rf_tables {
	ath5212_table<ath5212_rf_reg> banks; // one row per RF buffer word
	ath5212_table<ath5212_rf_field> fields;
	const ath5212_gain_opt* gains;
};
// The order of the slots is base 0, radio 1 at 1, radio 2 at 2, radios 3 and 5 sharing 3, radio 4
// at 4, radios 6 and 7 sharing 5, AR5211 at 6 and AR5210 at 7.
constexpr unsigned AR5K_INI_MODES = 8; // indices into ath5212_tables.mode/common
struct ath5212_table_set {
	// AR5212 base, radios 1, 2, 3/5, 4, 6/7, then AR5211 and AR5210
	ath5212_table<ath5212_mode_ini> mode[AR5K_INI_MODES];
	ath5212_table<ath5212_ini> common[AR5K_INI_MODES];
	ath5212_table<ath5212_ini> bb_gain_a, bb_gain_b;
	// The three radio-indexed arrays do not share an index. Radio 5 uses slot 3 in mode and
	// common, slot 4 here and slot 5 in rf, so each array needs its own mapping from the radio.
	ath5212_table<ath5212_gain_entry> rf_gain[6]; // radios 1, 2, 3, 4, 5, 6/7
	ath5212_rf_tables rf[9];                      // radios 1, 2 (new), 2 (old), 3, 4, 5, 6, 7, 7 (second)
	ath5212_gain_opt g1, g2;
};
// The tables in use; host tests point this at tables their chip model supplies.
extern const ath5212_table_set* ath5212_tables;
// Code that needs table data should go through the ath5212_tables pointer, since naming this set
// directly would bypass a replacement.
extern const ath5212_table_set ath5212_builtin_tables;

struct ath5212_hw {
	void* sc;
	io_window regs;
	// Only pointed to, so the PCI device must stay valid for as long as the record uses it.
	pci_device* pci;
	uint32_t imr, ier;
	uint32_t turbo;
	uint32_t aifs, cw_min, cw_max;
	uint32_t retry_override, retry_value;
	uint32_t srev;
	uint16_t mac_version, mac_revision, phy_revision, radio_5ghz_revision, radio_2ghz_revision;
	uint32_t version;
	uint32_t radio;
	uint32_t phy_base;
	uint32_t tx_queue_count;
	uint16_t modes;
	uint16_t range_2ghz_min, range_2ghz_max, range_5ghz_min, range_5ghz_max;
	uint8_t cap_flag;
	uint8_t rxbuf_flag; // srev above 0x6f
	ath5212_eeprom ee;
	uint8_t sta_id[6], bssid[6], bssid_mask[6];
	// There is one set of queue properties per record, although the transmit DMA calls take a
	// queue number.
	ath5212_txq_info txq;
	uint32_t txq_used;
	uint32_t txq_irq[9];
	uint32_t txq_pending;
	// RF buffer and gain optimisation
	uint32_t* rfb;
	// Counts 32-bit words, not bytes: a buffer of 10 words occupies 40 bytes.
	unsigned rfb_words;
	// Start offsets are 8 bits wide, so no bank can begin beyond offset 255.
	uint8_t rfb_bank_start[8];
	const ath5212_rf_tables* rf;
	uint8_t gain_step, gain_current, gain_target, gain_low, gain_high, gain_correction, gain_state;
	uint8_t calib; // set by the reset on OFDM channels, read by PHY calibration
	int16_t noise_floor;
	uint16_t cur_freq, cur_hw_value;
	// transmit power workspace
	uint8_t tp_gain[AR5K_PD_GAINS][64], tp_gain_r[AR5K_PD_GAINS][64];
	// The workspace belongs to the record, so two power calculations on the same record must not
	// overlap.
	uint8_t tp_table[128];
	uint16_t tp_rates[16];
	int16_t tp_min, tp_max;
	int16_t power_offset;
	int16_t g_p, g_g;
	ath5212_desc_ops ops;
};

// Reads and writes of the chip's 32-bit registers.
inline uint32_t ar5k_read(ath5212_hw* hw, uint32_t reg) { return hw->regs.read32(reg); }
inline void ar5k_write(ath5212_hw* hw, uint32_t reg, uint32_t v) { hw->regs.write32(reg, v); }
// A read followed by a write, so 0x5 with bits 0x2 becomes 0x7. The pair is not atomic: a change
// made to the register between the two accesses is lost, and callers that share a register must
// serialise. It also does not suit registers where a read has side effects or where writing back a
// set bit clears it.
inline void ar5k_set(ath5212_hw* hw, uint32_t reg, uint32_t bits) { ar5k_write(hw, reg, ar5k_read(hw, reg) | bits); }
inline void ar5k_clear(ath5212_hw* hw, uint32_t reg, uint32_t bits) { ar5k_write(hw, reg, ar5k_read(hw, reg) & ~bits); }
// mask is given in its final position and v unshifted. With the register at 0x12a5, mask 0xf0,
// shift 4 and v 0x3, the result is 0x1235. Bits of v that do not fit are dropped silently: v 0x1f
// would store 0xf. shift must be below 32.
inline void ar5k_field(ath5212_hw* hw, uint32_t reg, uint32_t mask, unsigned shift, uint32_t v) {
	ar5k_write(hw, reg, (ar5k_read(hw, reg) & ~mask) | ((v << shift) & mask));
}
// Polls until (reg & mask) == value; false when it never did.
bool ar5k_wait(ath5212_hw* hw, uint32_t reg, uint32_t mask, uint32_t value, unsigned tries, unsigned usecs);

// attach, capabilities, descriptors, DMA
int ath5212_hw_attach(void* sc, pci_device* pci, io_window regs, unsigned version, ath5212_hw** out);
void ath5212_hw_detach(ath5212_hw* hw);
void ath5212_hw_fill_capabilities(ath5212_hw* hw);
int ath5212_hw_get_capability(ath5212_hw* hw, unsigned id, unsigned sub, uint32_t* value);
int ath5212_hw_radio_type(ath5212_hw* hw);
void ath5212_hw_start_rx(ath5212_hw* hw);
int ath5212_hw_stop_rx_dma(ath5212_hw* hw);
// The address is 32 bits wide, here and in the transmit counterpart, so the descriptor must lie
// below 4 GiB as the device sees it.
void ath5212_hw_put_rx_buf(ath5212_hw* hw, uint32_t addr);
int ath5212_hw_tx_start(ath5212_hw* hw, unsigned q);
int ath5212_hw_stop_tx_dma(ath5212_hw* hw, unsigned q);
int ath5212_hw_put_tx_buf(ath5212_hw* hw, unsigned q, uint32_t addr);
bool ath5212_hw_is_intr_pending(ath5212_hw* hw);
int ath5212_hw_get_isr(ath5212_hw* hw, uint32_t* isr);
uint32_t ath5212_hw_set_imr(ath5212_hw* hw, uint32_t mask);
int ath5212_hw_update_tx_triglevel(ath5212_hw* hw, bool increase);
extern const ath5212_desc_ops ath5212_desc_ops_2word, ath5212_desc_ops_4word;

// EEPROM
int ath5212_hw_eeprom_read(ath5212_hw* hw, uint32_t word, uint16_t* out);
int ath5212_hw_eeprom_init(ath5212_hw* hw);
void ath5212_hw_eeprom_free(ath5212_hw* hw);
// The array size in the parameter is not enforced, as it decays to a pointer. The caller must
// provide room for six bytes.
int ath5212_hw_read_mac(ath5212_hw* hw, uint8_t mac[6]);
uint16_t ath5212_ee_bin_to_freq(ath5212_hw* hw, uint16_t bin, unsigned mode);

// PCU, PHY, RF
void ath5212_hw_set_opmode(ath5212_hw* hw);
void ath5212_hw_set_lladdr(ath5212_hw* hw, const uint8_t mac[6]);
void ath5212_hw_set_associd(ath5212_hw* hw, const uint8_t bssid[6], uint16_t aid);
int ath5212_hw_set_bssid_mask(ath5212_hw* hw, const uint8_t mask[6]);
void ath5212_hw_set_rx_filter(ath5212_hw* hw, uint32_t filter);
void ath5212_hw_set_mcast_filter(ath5212_hw* hw, uint32_t lo, uint32_t hi);
void ath5212_hw_start_rx_pcu(ath5212_hw* hw);
void ath5212_hw_stop_rx_pcu(ath5212_hw* hw);
void ath5212_hw_reset_key(ath5212_hw* hw, unsigned i);
void ath5212_hw_set_sta_id1_bits(ath5212_hw* hw, bool on);
uint32_t ath5212_bitswap(uint32_t v, unsigned bits);
uint32_t ath5212_hw_rfb_op(ath5212_hw* hw, const ath5212_rf_field* table, unsigned count, uint32_t value, uint8_t id,
			   bool set);
int ath5212_hw_rfregs(ath5212_hw* hw, uint16_t freq, uint16_t flags, unsigned mode);
// The gain rows hold two values, one per band, so band must be 0 or 1.
int ath5212_hw_rfgain_init(ath5212_hw* hw, unsigned band);
int ath5212_hw_rfgain_opt_init(ath5212_hw* hw);
int ath5212_hw_rfgain_opt_step(ath5212_hw* hw);
bool ath5212_hw_channel_ok(ath5212_hw* hw, uint16_t freq, uint16_t flags);
int ath5212_hw_channel(ath5212_hw* hw, uint16_t freq, uint16_t hw_value);
int ath5212_hw_noise_floor(ath5212_hw* hw);
int ath5212_hw_phy_calibrate(ath5212_hw* hw, uint16_t freq, uint16_t hw_value);
void ath5212_hw_phy_disable(ath5212_hw* hw);
uint16_t ath5212_hw_radio_revision(ath5212_hw* hw, uint16_t band);
// ee_mode is one of the AR5K_EEPROM_MODE_ indices, not a mode bit, because the EEPROM arrays have
// only three entries per mode dimension.
int ath5212_hw_txpower(ath5212_hw* hw, uint16_t freq, uint16_t hw_value, unsigned ee_mode, unsigned max);
int ath5212_interpolate(int x, int xl, int xr, int yl, int yr);
const ath5212_rf_tables* ath5212_hw_rf_tables(ath5212_hw* hw);

// queues, reset, initial values, GPIO, RF-kill
int ath5212_hw_setup_txq(ath5212_hw* hw, uint32_t type, const ath5212_txq_info* info);
int ath5212_hw_set_txq_props(ath5212_hw* hw, const ath5212_txq_info* info);
void ath5212_hw_release_txq(ath5212_hw* hw);
int ath5212_hw_reset_txq(ath5212_hw* hw, uint16_t hw_value);
int ath5212_hw_nic_reset(ath5212_hw* hw, uint32_t bits);
int ath5212_hw_set_power_awake(ath5212_hw* hw);
int ath5212_hw_nic_wakeup(ath5212_hw* hw, uint16_t flags, bool initial);
// A forward declaration is enough for the pointer parameter below. Code that looks inside the
// device needs its full definition.
struct net80211_device;
// freq and hw_value describe the same channel and have to agree: 2412 MHz in 11g goes with
// CHANNEL_G, 0xc0.
int ath5212_hw_reset(ath5212_hw* hw, net80211_device* dev, uint16_t freq, uint16_t hw_value, bool change_channel);
int ath5212_hw_write_initvals(ath5212_hw* hw, unsigned mode, bool change_channel);
int ath5212_hw_gpio_input(ath5212_hw* hw, unsigned pin);
int ath5212_hw_gpio_output(ath5212_hw* hw, unsigned pin);
uint32_t ath5212_hw_gpio_get(ath5212_hw* hw, unsigned pin);
int ath5212_hw_gpio_set(ath5212_hw* hw, unsigned pin, uint32_t value);
void ath5212_hw_gpio_irq(ath5212_hw* hw, unsigned pin, uint32_t level);
// The pin and its polarity are kept in hw->ee, so the EEPROM contents must be loaded before this
// is called.
void ath5212_rfkill_start(ath5212_hw* hw);
void ath5212_rfkill_stop(ath5212_hw* hw);
// The hardware code of a rate in 100 kbit/s (the 1 Mbit/s code when none matches).
uint8_t ath5212_bitrate_to_hw(uint16_t rate);
// The initial-value tables the reset needs: false while one of them is not provided.
bool ath5212_initvals_present(ath5212_hw* hw);

} // namespace tarn
