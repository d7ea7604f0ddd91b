// AR5xxx PCU, PHY and RF: station and BSSID registers, filters, key cache, the RF bank
// buffer, gain optimisation, the synthesiser, noise floor, calibration, transmit power.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/wireless/ar5xxx/hw.h"
#include "libc/string.h"

namespace tarn {

// Registers that moved between chips come in pairs here. The address with the V0 suffix is used
// when hw->version is 0, and the functions below choose between the two at run time.
constexpr uint32_t AR5K_RX_FILTER = 0x803c, AR5K_RX_FILTER_V0 = 0x804c, AR5K_PHY_ERR_FIL = 0x810c;
constexpr uint32_t AR5K_MCAST_FIL0 = 0x8040, AR5K_MCAST_FIL0_V0 = 0x8050;
constexpr uint32_t AR5K_DIAG_SW_V0 = 0x8068, AR5K_KEYTABLE = 0x8800, AR5K_KEYTABLE_V0 = 0x9000;
constexpr uint32_t AR5K_PHY_ACT = 0x981c, AR5K_PHY_AGCCTL = 0x9860, AR5K_PHY_NF = 0x9864, AR5K_PHY_IQ = 0x9920,
		   AR5K_PHY_PAPD_PROBE = 0x9930, AR5K_PHY_GAIN_2GHZ = 0xa204;
constexpr uint32_t AR5K_PHY_AGCCTL_CAL = 1, AR5K_PHY_AGCCTL_NF = 2;
constexpr unsigned AR5K_KEYCACHE_SIZE = 8, AR5K_KEY_TYPE_WORD = 5, AR5K_KEY_TYPE_CLEAR = 7, AR5K_KEY_TYPE_TKIP = 4;

// ---- PCU ---------------------------------------------------------------------------------

static uint32_t low4(const uint8_t* a) { return a[0] | a[1] << 8 | a[2] << 16 | uint32_t(a[3]) << 24; }
// Address bytes are packed lowest first, so 00:11:22:33:44:55 gives 0x33221100 from low4 and
// 0x5544 from high2.
static uint32_t high2(const uint8_t* a) { return a[4] | a[5] << 8; }

// STA_ID1 holds the last two address bytes in its low half and mode bits above them. Both are
// cleared before the new values are ORed in, while the remaining bits, such as those of
// ath5212_hw_set_sta_id1_bits, are carried over.
void ath5212_hw_set_opmode(ath5212_hw* hw) {
	bool v0 = hw->version == 0;
	uint32_t id1 = ar5k_read(hw, AR5K_STA_ID1) & ~0xffffu & ~(v0 ? 0x10170000u : 0x10030000u);
	ar5k_write(hw, AR5K_STA_ID0, low4(hw->sta_id));
	ar5k_write(hw, AR5K_STA_ID1, id1 | high2(hw->sta_id) | (v0 ? 0x10040000u : 0x10000000u));
	if (v0)
		ar5k_write(hw, 0x0028, 0);
}

void ath5212_hw_set_lladdr(ath5212_hw* hw, const uint8_t mac[6]) {
	// The copy in hw->sta_id matters because ath5212_hw_set_opmode programs the address from
	// there, and would otherwise bring the old one back.
	memcpy(hw->sta_id, mac, 6);
	ar5k_write(hw, AR5K_STA_ID0, low4(mac));
	ar5k_field(hw, AR5K_STA_ID1, 0xffff, 0, high2(mac));
}

void ath5212_hw_set_associd(ath5212_hw* hw, const uint8_t bssid[6], uint16_t aid) {
	// On version 2 the mask last kept by ath5212_hw_set_bssid_mask is loaded again with each
	// association.
	if (hw->version == 2) {
		ar5k_write(hw, AR5K_BSS_IDM0, low4(hw->bssid_mask));
		ar5k_write(hw, AR5K_BSS_IDM1, high2(hw->bssid_mask));
	}
	// A caller may pass hw->bssid itself to rewrite the registers; memcpy onto its own source is
	// undefined, so the copy is skipped then.
	if (bssid != hw->bssid)
		memcpy(hw->bssid, bssid, 6);
	ar5k_write(hw, AR5K_BSS_ID0, low4(bssid));
	// The association ID sits in bits 16 to 29, so only its low 14 bits reach the register: 5
	// becomes 0x00050000.
	ar5k_write(hw, AR5K_BSS_ID1, high2(bssid) | ((uint32_t(aid) << 16) & 0x3fff0000));
}

int ath5212_hw_set_bssid_mask(ath5212_hw* hw, const uint8_t mask[6]) {
	// The mask is stored before the version test, so hw->bssid_mask changes even when the call
	// answers AR5K_EIO.
	memcpy(hw->bssid_mask, mask, 6);
	if (hw->version != 2)
		return AR5K_EIO;
	ar5k_write(hw, AR5K_BSS_IDM0, low4(mask));
	ar5k_write(hw, AR5K_BSS_IDM1, high2(mask));
	return 0;
}

// The register takes only the low byte of the filter, so flags 0x200 and 0x100 need separate
// handling. Version 2 turns them into bits of AR5K_PHY_ERR_FIL, version 0 folds 0x200 into 0x20
// and loses 0x100, and other versions drop both. For 0x205, version 2 writes 0x05 to the filter
// and 0x20 to the error filter, while version 0 writes 0x25.
void ath5212_hw_set_rx_filter(ath5212_hw* hw, uint32_t filter) {
	if (hw->version == 2) {
		uint32_t phyerr = ((filter & 0x200) ? 0x20 : 0) | ((filter & 0x100) ? 0x02020000 : 0);
		if (phyerr)
			ar5k_set(hw, AR5K_RXCFG, 8);
		else
			ar5k_clear(hw, AR5K_RXCFG, 8);
		ar5k_write(hw, AR5K_RX_FILTER, filter & 0xff);
		ar5k_write(hw, AR5K_PHY_ERR_FIL, phyerr);
	} else if (hw->version == 0) {
		if (filter & 0x200)
			filter = (filter & ~0x200u) | 0x20;
		ar5k_clear(hw, AR5K_RXCFG, 8);
		ar5k_write(hw, AR5K_RX_FILTER_V0, filter & 0xff);
	} else {
		ar5k_clear(hw, AR5K_RXCFG, 8);
		ar5k_write(hw, AR5K_RX_FILTER, filter & 0xff);
	}
}

void ath5212_hw_set_mcast_filter(ath5212_hw* hw, uint32_t lo, uint32_t hi) {
	uint32_t reg = hw->version == 0 ? AR5K_MCAST_FIL0_V0 : AR5K_MCAST_FIL0;
	ar5k_write(hw, reg, lo);
	ar5k_write(hw, reg + 4, hi);
}

// The bit is a disable flag, so clearing it starts reception and ath5212_hw_stop_rx_pcu sets the
// same bit. Its register and position both differ on version 0, so the two functions must be
// changed together.
void ath5212_hw_start_rx_pcu(ath5212_hw* hw) {
	if (hw->version == 0)
		ar5k_clear(hw, AR5K_DIAG_SW_V0, 0x40);
	else
		ar5k_clear(hw, AR5K_DIAG_SW, 0x20);
}

void ath5212_hw_stop_rx_pcu(ath5212_hw* hw) {
	if (hw->version == 0)
		ar5k_set(hw, AR5K_DIAG_SW_V0, 0x40);
	else
		ar5k_set(hw, AR5K_DIAG_SW, 0x20);
}

// An entry is eight 32-bit words. With i = 3 on a version other than 0 it starts at 0x8860, and
// the companion of a TKIP key is 64 entries further on, at 0x9060. The index is not checked here,
// so the caller must keep it inside the table.
void ath5212_hw_reset_key(ath5212_hw* hw, unsigned i) {
	uint32_t base = hw->version == 0 ? AR5K_KEYTABLE_V0 : AR5K_KEYTABLE;
	uint32_t entry = base + 32 * i;
	// The type has to be read before the loop below zeroes it, since it decides whether a
	// companion entry must be cleared as well.
	uint32_t type = ar5k_read(hw, entry + 4 * AR5K_KEY_TYPE_WORD);
	for (unsigned w = 0; w < AR5K_KEYCACHE_SIZE; w++)
		ar5k_write(hw, entry + 4 * w, 0);
	// Only the first 64 entries have a companion; past 128 entries lie PHY registers.
	if (type == AR5K_KEY_TYPE_TKIP && i < 64) {
		uint32_t mic = base + 32 * (i + 64);
		for (unsigned w = 0; w < 4; w++)
			ar5k_write(hw, mic + 4 * w, 0);
		if (hw->version != 0)
			ar5k_write(hw, mic + 4 * AR5K_KEY_TYPE_WORD, AR5K_KEY_TYPE_CLEAR);
	}
	// This has to follow the zeroing loop, which also covers the type word. Version 0 keeps the
	// plain zero.
	if (hw->version != 0)
		ar5k_write(hw, entry + 4 * AR5K_KEY_TYPE_WORD, AR5K_KEY_TYPE_CLEAR);
}

void ath5212_hw_set_sta_id1_bits(ath5212_hw* hw, bool on) {
	if (hw->version != 2)
		return;
	if (on)
		ar5k_set(hw, AR5K_STA_ID1, 0x03000000);
	else
		ar5k_clear(hw, AR5K_STA_ID1, 0x03000000);
}

// ---- RF buffer ---------------------------------------------------------------------------

uint32_t ath5212_bitswap(uint32_t v, unsigned bits) {
	// Mirrors the low bits of v and drops the rest: 1 over 4 bits becomes 8. Applying it twice
	// with the same width gives back those low bits.
	uint32_t r = 0;
	for (unsigned i = 0; i < bits; i++, v >>= 1)
		r = (r << 1) | (v & 1);
	return r;
}

// Reads or writes one named bit field in the in-memory RF buffer. A field lives in one byte column
// of the 32-bit words and runs on into the same column of the following words, with its bits
// mirrored. With pos 7, width 4 and col 1, the first pass covers mask 0xc000 in the bank's first
// word and the second covers mask 0x300 in the next. No register is touched; ath5212_hw_rfregs
// sends the buffer out.
uint32_t ath5212_hw_rfb_op(ath5212_hw* hw, const ath5212_rf_field* table, unsigned count, uint32_t value, uint8_t id,
			   bool set) {
	const ath5212_rf_field* f = nullptr;
	for (unsigned i = 0; i < count && !f; i++) {
		if (table[i].id == id)
			f = &table[i];
	}
	// Positions count from 1, so 0 must be refused before the subtraction below. An unknown field
	// answers 0, which a reader cannot tell from a field that holds 0.
	if (!f || !hw->rfb || f->col > 3 || f->width > 32 || f->width + f->pos > 319 || f->pos == 0 || f->bank > 7)
		return 0;
	unsigned word = hw->rfb_bank_start[f->bank] + (f->pos - 1) / 8, off = (f->pos - 1) % 8;
	unsigned left = f->width, done = 0;
	uint32_t v = set ? ath5212_bitswap(value, f->width) : 0;
	while (left > 0) {
		// A field reaching past the buffer is a broken table: leave the buffer alone.
		if (word >= hw->rfb_words)
			return 0;
		// Each pass stops at the end of the current byte, so n is at most 8 and the mask stays
		// inside the column.
		unsigned n = left < 8 - off ? left : 8 - off, shift = 8 * f->col + off;
		uint32_t mask = ((1u << n) - 1) << shift;
		if (set) {
			hw->rfb[word] = (hw->rfb[word] & ~mask) | (((v >> done) << shift) & mask);
		} else {
			v |= ((hw->rfb[word] & mask) >> shift) << done;
		}
		done += n, left -= n, off = 0, word++;
	}
	return set ? 1 : ath5212_bitswap(v, f->width);
}

// Radios 2 and 7 each have two table sets, split by radio revision and by chip revision. Radio 0
// has none, so ath5212_hw_rfregs answers AR5K_EINVAL for it.
const ath5212_rf_tables* ath5212_hw_rf_tables(ath5212_hw* hw) {
	const ath5212_rf_tables* rf = ath5212_tables->rf;
	switch (hw->radio) {
	case 1:
		return &rf[0];
	case 2:
		return hw->radio_5ghz_revision > 0x34 ? &rf[1] : &rf[2];
	case 3:
		return &rf[3];
	case 4:
		return &rf[4];
	case 5:
		return &rf[5];
	case 6:
		return &rf[6];
	case 7:
		return hw->srev > 0xef ? &rf[8] : &rf[7];
	default:
		return nullptr;
	}
}

// The result is dropped, so setting an id that the current table lacks changes nothing. hw->rf
// must already be set, as ath5212_hw_rfregs does before its first call.
static void rf_set(ath5212_hw* hw, uint8_t id, uint32_t v) {
	ath5212_hw_rfb_op(hw, hw->rf->fields.rows, hw->rf->fields.size, v, id, true);
}
static uint32_t rf_get(ath5212_hw* hw, uint8_t id) {
	return ath5212_hw_rfb_op(hw, hw->rf->fields.rows, hw->rf->fields.size, 0, id, false);
}
// A null answer covers a missing table, an incomplete one and an index past its end.
static const ath5212_gain_step* gain_step(ath5212_hw* hw, unsigned s) {
	const ath5212_gain_opt* g = hw->rf ? hw->rf->gains : nullptr;
	if (!g || !g->steps.complete() || s >= g->steps.size)
		return nullptr;
	return &g->steps.rows[s];
}

// Loads the bank defaults for the mode into hw->rfb, patches single fields from the EEPROM and the
// current gain step, then writes the whole buffer out. The error returns all come before the first
// register write, though hw->rfb may already hold new defaults by then.
int ath5212_hw_rfregs(ath5212_hw* hw, uint16_t freq, uint16_t flags, unsigned mode) {
	const ath5212_rf_tables* rf = ath5212_hw_rf_tables(hw);
	if (!rf)
		return AR5K_EINVAL;
	if (!rf->banks.complete() || !rf->fields.complete())
		return AR5K_ENOTSUP_INITVALS;
	if (mode > 4)
		return AR5K_EINVAL;
	unsigned words = rf->banks.size;
	// The buffer is reused from call to call and replaced only when the new table has a different
	// number of rows.
	if (hw->rfb && hw->rfb_words != words) {
		free(hw->rfb);
		hw->rfb = nullptr;
	}
	if (!hw->rfb) {
		hw->rfb = static_cast<uint32_t*>(zalloc(words * sizeof(uint32_t)));
		if (!hw->rfb)
			return AR5K_ENOMEM;
		hw->rfb_words = words;
	}
	hw->rf = rf;
	// A bank's start is noted whenever the bank number changes, and -1 matches no bank, so row 0
	// is noted too. The rows of a bank must therefore stay together in the table, and each start
	// must fit in the uint8_t.
	int last_bank = -1;
	for (unsigned i = 0; i < words; i++) {
		const ath5212_rf_reg& r = rf->banks.rows[i];
		if (r.bank > 7)
			return AR5K_EINVAL;
		if (r.bank != last_bank)
			hw->rfb_bank_start[r.bank] = uint8_t(i), last_bank = r.bank;
		hw->rfb[i] = r.values[mode];
	}
	unsigned ee_mode;
	if (flags & CHANNEL_2GHZ) {
		ee_mode = (flags & CHANNEL_OFDM) ? AR5K_EEPROM_MODE_11G : AR5K_EEPROM_MODE_11B;
		const uint8_t* pair = hw->ee.mode[ee_mode].rf_pair[hw->radio <= 2 ? 0 : 1];
		rf_set(hw, 0, pair[0]);
		rf_set(hw, 2, pair[1]);
	} else {
		ee_mode = AR5K_EEPROM_MODE_11A;
		// The limits put 5180 in sub-band 0, 5260 in 1, 5500 in 2 and 5745 in 3. At 4000 or below
		// the call is refused.
		unsigned sub;
		if (freq > 5724)
			sub = 3;
		else if (freq > 5499)
			sub = 2;
		else if (freq > 5259)
			sub = 1;
		else if (freq > 4000)
			sub = 0;
		else
			return AR5K_EINVAL;
		rf_set(hw, 1, hw->ee.rf_pair_11a[sub][0]);
		rf_set(hw, 3, hw->ee.rf_pair_11a[sub][1]);
	}
	const ath5212_ee_mode& md = hw->ee.mode[ee_mode];
	// hw->gain_step may have been moved by ath5212_hw_rfgain_opt_step, and this is where the new
	// step takes effect. For OFDM channels on radios 1 and 2, loading it also puts gain_state back
	// to 1, so the next calibration can start another probe.
	const ath5212_gain_step* step = gain_step(hw, hw->gain_step);
	if (hw->radio == 1) {
		if ((flags & CHANNEL_OFDM) && step) {
			ar5k_field(hw, hw->version == 0 ? 0x9804 : 0x9944, 0x38, 3, uint32_t(step->params[0]));
			rf_set(hw, 0x14, uint32_t(step->params[1]));
			rf_set(hw, 0x13, uint32_t(step->params[2]));
			rf_set(hw, 0x20, uint32_t(step->params[3]));
			hw->gain_state = 1;
		}
		rf_set(hw, 6, md.rf_flag == 0);
		rf_set(hw, 8, md.pd_mask);
		rf_set(hw, 0x1e, md.rf_gain);
		rf_set(hw, 0x1f, md.rf_flag);
	} else if (hw->radio == 2) {
		if ((flags & CHANNEL_OFDM) && step) {
			// The order matters, as ids[k] receives params[k] of the gain step.
			static constexpr uint8_t ids[7] = {0x26, 0x1a, 0x19, 0x18, 0x17, 0x16, 0x15};
			for (unsigned k = 0; k < 7; k++)
				rf_set(hw, ids[k], uint32_t(step->params[k]));
			hw->gain_state = 1;
		}
		rf_set(hw, 7, md.rf_flag);
		if (hw->radio_5ghz_revision > 0x34) {
			rf_set(hw, 9, md.pd_mask);
			rf_set(hw, 10, md.pd_mask);
			static constexpr uint8_t twos[4] = {0xb, 0xc, 0xd, 0xe};
			for (uint8_t id : twos)
				rf_set(hw, id, 2);
			if (hw->phy_revision > 0x41) {
				static constexpr uint8_t ones[5] = {0xf, 0x10, 0x11, 0x1c, 0x1b};
				for (uint8_t id : ones)
					rf_set(hw, id, 1);
			}
		} else {
			rf_set(hw, 8, md.pd_mask);
		}
		rf_set(hw, 0x1e, md.rf_gain);
	} else if (hw->radio == 4 && (flags & CHANNEL_2GHZ)) {
		rf_set(hw, 0x1d, 1);
		if (hw->srev >= 0x90 && hw->srev <= 0xa3)
			rf_set(hw, 0x12, 3);
	}
	// The buffer goes out only once all fields are patched, because one field can span several
	// words. A pause comes before each write except those at i = 0, 64, 128 and so on.
	for (unsigned i = 0; i < words; i++) {
		if (i % 64)
			udelay(1);
		ar5k_write(hw, rf->banks.rows[i].reg, hw->rfb[i]);
	}
	return 0;
}

int ath5212_hw_rfgain_init(ath5212_hw* hw, unsigned band) {
	if (band > 1 || hw->radio == 0 || hw->radio > 7)
		return AR5K_EINVAL;
	// Radios 1 to 5 have a table each, while 6 and 7 share the last. The check above keeps radio 0
	// from giving an index of -1.
	const ath5212_table<ath5212_gain_entry>& t = ath5212_tables->rf_gain[hw->radio >= 6 ? 5 : hw->radio - 1];
	if (!t.complete())
		return AR5K_ENOTSUP_INITVALS;
	for (unsigned i = 0; i < t.size; i++) {
		ar5k_write(hw, t.rows[i].reg, t.rows[i].value[band]);
		udelay(1);
	}
	return 0;
}

// Only radios 1 and 2 take part in gain optimisation. State 1 allows ath5212_hw_phy_calibrate to
// start a probe once the RF buffer exists.
int ath5212_hw_rfgain_opt_init(ath5212_hw* hw) {
	if (hw->radio == 1)
		hw->gain_step = ath5212_tables->g1.default_step, hw->gain_high = 35;
	else if (hw->radio == 2)
		hw->gain_step = ath5212_tables->g2.default_step, hw->gain_high = 85;
	else
		return AR5K_EINVAL;
	hw->gain_current = hw->gain_target = 0;
	hw->gain_low = 20;
	hw->gain_state = 1;
	return 0;
}

// Evaluates the probe started by ath5212_hw_phy_calibrate and answers the new state. State 0 means
// off, 1 ready for a probe, 2 probe running, and 3 that gain_step went through adjustment and
// ath5212_hw_rfregs should load it.
int ath5212_hw_rfgain_opt_step(ath5212_hw* hw) {
	if (!hw->rfb || !hw->rf || hw->gain_state == 0)
		return hw->gain_state;
	if (hw->gain_state == 2) {
		uint32_t probe = ar5k_read(hw, AR5K_PHY_PAPD_PROBE);
		// This is the bit written to start the probe. While it still reads as set there is no
		// result, so the state stays at 2 and the caller has to ask again later.
		if (probe & 0x8000)
			return 2;
		int gain = int(probe >> 25);
		bool correct = true;
		if (((probe >> 23) & 3) == 2) {
			if (hw->radio_5ghz_revision > 0x34)
				gain += hw->ee.g_gain;
			else
				gain += 5, correct = false;
		}
		const ath5212_gain_step* step = gain_step(hw, hw->gain_step);
		// The field value v is turned into a correction that depends on the step in use. With v =
		// 7 and params[0] = 2 the correction is 4, so a reading of 60 counts as 56.
		if (correct && hw->radio == 2 && hw->radio_5ghz_revision > 0x35 && step && rf_get(hw, 0x25) == 1) {
			int v = int(rf_get(hw, 0x27)), c = 0;
			switch (step->params[0]) {
			case 1:
				c = v;
				break;
			case 2:
				c = 2 * v - 10;
				break;
			case 3:
				c = 2 * v;
				break;
			default:
				break;
			}
			hw->gain_correction = uint8_t(c < 0 ? 0 : c);
			gain = gain - c < 0 ? 0 : gain - c;
		}
		// gain_low and gain_high bound the window in which the current step is kept, while limit,
		// bound and floor decide whether the reading is believed at all.
		int limit, bound, floor = 0;
		if (hw->radio == 1) {
			int v = int(rf_get(hw, 0x21));
			if (v == 63)
				hw->gain_low = 20, hw->gain_high = 35, limit = bound = 50;
			else
				hw->gain_low = 0, hw->gain_high = 119, limit = v + 4, bound = 114, floor = 64;
		} else if (rf_get(hw, 0x25) == 1) {
			limit = bound = 83;
		} else {
			hw->gain_high = 55, limit = bound = 107;
		}
		hw->gain_current = uint8_t(gain);
		// A reading counts when it lies in 0..limit or in floor..bound. On radio 1 with a field
		// value of 20, readings of 24 and 70 pass but 40 does not. A rejected reading leaves the
		// step alone and lets the next calibration probe again.
		if (gain > limit && (gain > bound || gain < floor)) {
			hw->gain_state = 1;
		} else if (gain > hw->gain_low && gain < hw->gain_high) {
			hw->gain_state = 1;
		} else {
			const ath5212_gain_opt* g = hw->rf->gains;
			unsigned steps = g && g->steps.complete() ? g->steps.size : 0;
			// The loops below predict the reading after each step change, moving it by twice the
			// difference in step gain, and stop when it is back inside the window or the table
			// ends. With gain_high at 55 and a previous step 3 higher in gain, a reading of 60
			// becomes 54 after one move.
			int target = gain;
			if (gain >= hw->gain_high) {
				while (hw->gain_step > 0 && target >= hw->gain_high) {
					const ath5212_gain_step *old = &g->steps.rows[hw->gain_step],
								*nw = &g->steps.rows[hw->gain_step - 1];
					target -= 2 * (nw->gain - old->gain);
					hw->gain_step--;
				}
			} else {
				while (steps && hw->gain_step + 1u < steps && target <= hw->gain_low) {
					const ath5212_gain_step *old = &g->steps.rows[hw->gain_step],
								*nw = &g->steps.rows[hw->gain_step + 1];
					target -= 2 * (nw->gain - old->gain);
					hw->gain_step++;
				}
			}
			hw->gain_target = uint8_t(target < 0 ? 0 : target > 255 ? 255 : target);
			hw->gain_state = 3;
		}
	}
	return hw->gain_state;
}

// ---- channels ----------------------------------------------------------------------------

bool ath5212_hw_channel_ok(ath5212_hw* hw, uint16_t freq, uint16_t flags) {
	// Both limits are inclusive. The 2 GHz flag is tested first, so it decides when both flags are
	// set, and a channel with neither flag is refused.
	if (flags & CHANNEL_2GHZ)
		return freq >= hw->range_2ghz_min && freq <= hw->range_2ghz_max;
	if (flags & CHANNEL_5GHZ)
		return freq >= hw->range_5ghz_min && freq <= hw->range_5ghz_max;
	return false;
}

// 2412 gives 1, 2484 gives 14 and 5180 gives 36. Everything above 2484 uses the last formula,
// which is negative below 5000.
static int ieee_number(uint16_t f) { return f == 2484 ? 14 : f <= 2483 ? (f - 2407) / 5 : f / 5 - 1000; }

// Packs the channel word and splits it over two registers: the low eight bits with bit 0 forced
// on, then the next seven with 0x10 added. For c = 0x32, b = 3 and s = 0 the word is 0x32c, so
// 0x2d and 0x13 are written.
static void synth_write(ath5212_hw* hw, uint32_t c, uint32_t b, uint32_t s) {
	uint32_t D = (c << 4) | (b << 2) | (s << 1);
	ar5k_write(hw, AR5K_RF_BUFFER, (D & 0xff) | 1);
	ar5k_write(hw, AR5K_RF_BUFFER_CTL3, ((D >> 8) & 0x7f) | 0x10);
}

// Each branch puts the mirrored value of (f - 4800) / 5 in c, as the shifts make up for the
// coarser divisors; only b depends on the spacing, and with radio7 it is 2 throughout. 5180 gives
// 76, mirrored 0x32, with b = 3 on the other radios. The caller must have made sure that f is at
// least 4800.
static int synth_5ghz(uint16_t f, bool radio7, uint32_t* c, uint32_t* b) {
	bool twenty = radio7 ? f <= 5119 : f > 5119;
	if (f % 20 == 0 && twenty)
		*c = ath5212_bitswap(((f - 4800u) / 20) << 2, 8), *b = radio7 ? 2 : 3;
	else if (f % 10 == 0)
		*c = ath5212_bitswap(((f - 4800u) / 10) << 1, 8), *b = radio7 ? 2 : 1;
	else if (f % 5 == 0)
		*c = ath5212_bitswap((f - 4800u) / 5, 8), *b = 2;
	else
		return AR5K_EINVAL;
	return 0;
}

// Each refusal returns before a register is written, so on failure the chip and hw->cur_freq both
// stay on the previous channel.
int ath5212_hw_channel(ath5212_hw* hw, uint16_t f, uint16_t hw_value) {
	if (!ath5212_hw_channel_ok(hw, f, hw_value))
		return AR5K_EINVAL;
	int n = ieee_number(f);
	bool g24 = hw_value & CHANNEL_2GHZ;
	switch (hw->radio) {
	case 0:
		if (n < 24)
			return AR5K_EINVAL;
		// Channel 36 gives (36 - 24) / 2 = 6, mirrored over five bits to 12, and the register
		// receives 0x59.
		ar5k_write(hw, AR5K_RF_BUFFER, (ath5212_bitswap(uint32_t(n - 24) / 2, 5) << 1) | 0x41);
		ar5k_write(hw, AR5K_RF_BUFFER_CTL0, 0);
		mdelay(1);
		break;
	case 1: {
		int m = n;
		uint32_t d = 0, A = 0, B;
		if (g24) {
			if (n >= 1 && n <= 13)
				m = n + 115, d = 0x46;
			else if (n == 14)
				m = 124, d = 0x44;
			else if (n >= 15 && n <= 26)
				m = 4 * n + 76, d = 0x46;
			else
				return AR5K_EINVAL;
			A = ((ath5212_bitswap(d, 8) << 5) & 0x1fe0) | 0x10;
		}
		if (m < 24)
			return AR5K_EINVAL;
		// Odd numbers above 144 are sent as half the offset with a different low marker: 149 gives
		// 125 / 2 = 62, while 36 goes out as its full offset, 12.
		if (m > 144 && (m & 1))
			B = ((ath5212_bitswap(uint32_t(m - 24) / 2, 8) << 2) & 0x3fc) | 0x401;
		else
			B = ((ath5212_bitswap(uint32_t(m - 24), 8) << 2) & 0x3fc) | 0x403;
		// The two words are interleaved by byte: this register takes both low bytes and the next
		// takes both high bytes, A in the upper position each time.
		ar5k_write(hw, AR5K_RF_BUFFER, ((A << 8) & 0xffff) | (B & 0xff));
		ar5k_write(hw, AR5K_RF_BUFFER_CTL1, (B >> 8) | (A & 0xff00));
		break;
	}
	case 2:
	case 3:
	case 4:
	case 5:
	case 6: {
		uint32_t c, b = 0, s = 0;
		if (f <= 4799) {
			// The remainder picks the base. 2412 is a multiple of 5 above 2192, giving 44 with s =
			// 0, while 2484 fits the base 2224, giving 52 with s = 1.
			if ((f - 2224) % 5 == 0)
				c = ath5212_bitswap(((f - 2224u) / 5) << 2, 8), s = 1;
			else if ((f - 2192) % 5 == 0)
				c = ath5212_bitswap(((f - 2192u) / 5) << 2, 8);
			else
				return AR5K_EINVAL;
		} else if (synth_5ghz(f, false, &c, &b) != 0) {
			return AR5K_EINVAL;
		}
		synth_write(hw, c, b, s);
		break;
	}
	case 7: {
		uint32_t c, b = 0;
		if (f <= 4799) {
			// Radio 7 counts in single MHz from 2272, so 2412 is sent as 140. A lower frequency
			// would wrap round in the unsigned subtraction.
			if (f < 2272)
				return AR5K_EINVAL;
			c = ath5212_bitswap(f - 2272u, 8);
		} else if (synth_5ghz(f, true, &c, &b) != 0) {
			return AR5K_EINVAL;
		}
		synth_write(hw, c, b, 0);
		break;
	}
	default:
		return AR5K_EINVAL;
	}
	uint32_t g = ar5k_read(hw, AR5K_PHY_GAIN_2GHZ);
	ar5k_write(hw, AR5K_PHY_GAIN_2GHZ, f == 2484 ? g | 0x10 : g);
	hw->cur_freq = f, hw->cur_hw_value = hw_value;
	hw->turbo = (hw_value & CHANNEL_MODES) == (CHANNEL_A | CHANNEL_TURBO);
	return 0;
}

// Starts a measurement, waits for its bit to clear, then polls for a usable value. If none
// arrives, hw->noise_floor keeps its earlier value.
int ath5212_hw_noise_floor(ath5212_hw* hw) {
	ar5k_set(hw, AR5K_PHY_AGCCTL, AR5K_PHY_AGCCTL_NF);
	if (!ar5k_wait(hw, AR5K_PHY_AGCCTL, AR5K_PHY_AGCCTL_NF, 0, 20000, 15))
		return AR5K_EAGAIN;
	for (unsigned i = 0; i < 20; i++) {
		uint32_t v = ar5k_read(hw, AR5K_PHY_NF) >> 19;
		if (v & 0x100) {
			int nf = 1 - int(~v & 0x1ff);
			// Only values below -71 are accepted; others are read again after 1 ms, up to 20 reads
			// in all.
			if (nf < -71) {
				hw->noise_floor = int16_t(nf);
				return 0;
			}
		}
		mdelay(1);
	}
	return AR5K_EAGAIN;
}

static int phy_calibrate_v0(ath5212_hw* hw, uint16_t freq, uint16_t hw_value) {
	ar5k_set(hw, AR5K_DIAG_SW_V0, 0x60);
	uint32_t beacon = ar5k_read(hw, 0x8024);
	ar5k_write(hw, 0x8024, beacon & ~(1u << 23));
	mdelay(2);
	ar5k_set(hw, 0x9808, 0x08000000);
	udelay(10);
	int rc = ath5212_hw_channel(hw, freq, hw_value);
	ar5k_write(hw, AR5K_PHY_ACT, 1);
	mdelay(1);
	// The bit is cleared before rc is looked at, so a failed channel change does not leave it set.
	ar5k_clear(hw, 0x9808, 0x08000000);
	if (rc != 0)
		return rc;
	// These three registers are overridden only while the AGC calibration runs. They are put back
	// before the result is tested, so a timeout restores them as well.
	uint32_t s58 = ar5k_read(hw, 0x9858), s5c = ar5k_read(hw, 0x985c), s68 = ar5k_read(hw, 0x9868);
	ar5k_write(hw, 0x9858, s58 | 0x03fc0000);
	ar5k_write(hw, 0x985c, (s5c & 0xffc0007f) | 0x003fc080);
	ar5k_write(hw, 0x9868, (s68 & 0xfffe001f) | 0x1180);
	udelay(20);
	ar5k_set(hw, 0x9808, 0x08000000);
	udelay(10);
	ar5k_write(hw, 0x98d4, 0x21);
	ar5k_clear(hw, 0x9808, 0x08000000);
	mdelay(1);
	ar5k_set(hw, AR5K_PHY_AGCCTL, AR5K_PHY_AGCCTL_CAL);
	bool done = ar5k_wait(hw, AR5K_PHY_AGCCTL, AR5K_PHY_AGCCTL_CAL, 0, 20000, 15);
	ar5k_write(hw, 0x9858, s58);
	ar5k_write(hw, 0x985c, s5c);
	ar5k_write(hw, 0x9868, s68);
	if (!done)
		return AR5K_EAGAIN;
	// The result is ignored on purpose of the return value: a missed noise reading does not make
	// the calibration fail.
	ath5212_hw_noise_floor(hw);
	ar5k_clear(hw, AR5K_DIAG_SW_V0, 0x60);
	ar5k_write(hw, 0x8024, beacon);
	return 0;
}

static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int ath5212_hw_phy_calibrate(ath5212_hw* hw, uint16_t freq, uint16_t hw_value) {
	if (hw->radio == 0)
		return phy_calibrate_v0(hw, freq, hw_value);
	// Bit 0x10000 is set to start an I/Q measurement and reads as clear once it has ended, so a
	// running one is left alone until a later call.
	if (hw->calib && !(ar5k_read(hw, AR5K_PHY_IQ) & 0x10000)) {
		int32_t C = 0, I = 0, Q = 0;
		for (unsigned k = 0; k < 10; k++) {
			C = int32_t(ar5k_read(hw, 0x9c18));
			I = int32_t(ar5k_read(hw, 0x9c10));
			Q = int32_t(ar5k_read(hw, 0x9c14));
		}
		// Small sums can shift down to 0. Both divisors are tested before use, and the correction
		// is left as it is when either is 0.
		int32_t di = ((I >> 1) + (Q >> 1)) >> 7, dq = Q >> 7;
		if (di != 0 && dq != 0) {
			// The corrections are signed fields: clamp to their range, then mask.
			uint32_t i = uint32_t(clamp(-C / di, -32, 31)) & 0x3f;
			uint32_t q = uint32_t(clamp(I / dq, -16, 15)) & 0x1f;
			ar5k_set(hw, AR5K_PHY_IQ, 0x800 | q | (i << 5));
			ar5k_set(hw, AR5K_PHY_IQ, 0xf000);
			ar5k_set(hw, AR5K_PHY_IQ, 0x10000);
		}
	}
	ath5212_hw_noise_floor(hw);
	if (hw->gain_state == 1 && hw->rfb) {
		// The probe level comes from tp_max, so ath5212_hw_txpower has to run first. With tp_max =
		// 40 the field holds 36 and the register gets 0xc800. State 2 then tells
		// ath5212_hw_rfgain_opt_step to look for the result.
		ar5k_write(hw, AR5K_PHY_PAPD_PROBE, ((uint32_t(hw->tp_max - 4) << 9) & 0x7e00) | 0x8000);
		hw->gain_state = 2;
	}
	return 0;
}

void ath5212_hw_phy_disable(ath5212_hw* hw) { ar5k_write(hw, AR5K_PHY_ACT, 2); }

uint16_t ath5212_hw_radio_revision(ath5212_hw* hw, uint16_t band) {
	if (band != CHANNEL_2GHZ && band != CHANNEL_5GHZ)
		return 0;
	ar5k_write(hw, AR5K_PHY_BASE, band == CHANNEL_2GHZ ? AR5K_PHY_SHIFT_2GHZ : AR5K_PHY_SHIFT_5GHZ);
	mdelay(2);
	ar5k_write(hw, AR5K_RF_BUFFER_CTL1, 0x1c16);
	for (unsigned i = 0; i < 8; i++)
		ar5k_write(hw, AR5K_PHY_RADIO_PROBE, 0x10000);
	uint16_t rev;
	if (hw->version == 0) {
		rev = uint16_t(ath5212_bitswap(ar5k_read(hw, 0x0000) & 0xf, 4) + 1);
	} else {
		uint32_t v = ar5k_read(hw, AR5K_PHY_RADIO_ID);
		// The two top nibbles are swapped into one byte, which is then mirrored: 0x4c000000 gives
		// 0xc4 and then 0x23.
		rev = uint16_t(ath5212_bitswap(((v >> 20) & 0xf0) | (v >> 28), 8));
	}
	// The PHY is switched back to the 5 GHz setting whichever band was probed.
	ar5k_write(hw, AR5K_PHY_BASE, AR5K_PHY_SHIFT_5GHZ);
	return rev;
}

// ---- transmit power -----------------------------------------------------------------------

int ath5212_interpolate(int x, int xl, int xr, int yl, int yr) {
	// Equal x values would divide by zero, so the left value is used; callers rely on this when
	// both neighbours are the same entry.
	if (xl == xr || yl == yr)
		return yl;
	// The slope is kept in hundredths. For x = 5200 between 5180 and 5240 with values 10 and 16 it
	// is 10, and the result is 10 + 10 * 20 / 100 = 12. An x outside the two points is
	// extrapolated.
	int16_t ratio = int16_t((100 * (yr - yl)) / (xr - xl));
	return yl + ratio * (x - xl) / 100;
}

enum { TP_LINEAR = 1, TP_TWO_GAIN = 2, TP_PDADC = 3 };

// Samples a curve of ascending powers into at most 64 entries, two power units apart. Except for
// the two-gain type the caller has halved min and max, hence the doubling of min: min = 10 there
// and min = 20 for two-gain both give t = 26 at i = 3. With fewer than two points the output stays
// as it was.
static void fill_curve(int min, int max, const int16_t* pwr, const uint8_t* pd, unsigned count, uint8_t* out,
		       int type) {
	if (count < 2)
		return;
	int bound = type == TP_TWO_GAIN ? 63 : max - min;
	if (bound > 63)
		bound = 63;
	unsigned s = 0;
	for (int i = 0; i <= bound; i++) {
		int t = type == TP_TWO_GAIN ? min + 2 * i : 2 * min + 2 * i;
		// The bound on s keeps s + 1 a valid point, so powers past the last point extend the last
		// segment.
		if (pwr[s + 1] < t && s + 2 < count)
			s++;
		int v = ath5212_interpolate(t, pwr[s], pwr[s + 1], pd[s], pd[s + 1]);
		out[i] = uint8_t(clamp(v, 0, 255));
	}
}

// Finds the entries on either side of f in an array of structs, with stride as the struct size. An
// exact match or a frequency beyond either end gives *l == *r. The count must not be 0.
static void bracket(unsigned count, const uint16_t* freq, size_t stride, uint16_t f, unsigned* l, unsigned* r) {
	auto at = [&](unsigned i) {
		return *reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(freq) + i * stride);
	};
	*l = *r = 0;
	if (f <= at(0))
		return;
	if (f >= at(count - 1)) {
		*l = *r = count - 1;
		return;
	}
	for (unsigned i = 0; i + 1 < count; i++) {
		if (at(i) == f) {
			*l = *r = i;
			return;
		}
		if (at(i) < f && at(i + 1) > f) {
			*l = i, *r = i + 1;
			return;
		}
	}
	*l = *r = count - 1;
}

// Extends a curve's first point down until its PCDAC reaches 1, for the upper gain of a
// two-gain set; answers the lowest power.
static int extend_down(ath5212_pd_curve& c) {
	if (c.count < 2)
		return c.pwr[0];
	int p = c.pwr[0];
	// The guard ends the search on a flat curve, which would otherwise never come down to 1.
	for (int guard = 0; guard < 256 && ath5212_interpolate(p, c.pwr[0], c.pwr[1], c.pd[0], c.pd[1]) > 1; guard++)
		p--;
	// The new value must be worked out before pwr[0] changes, because the interpolation still
	// needs the old first point.
	c.pd[0] = uint8_t(clamp(ath5212_interpolate(p, c.pwr[0], c.pwr[1], c.pd[0], c.pd[1]), 0, 255));
	c.pwr[0] = int16_t(p);
	return p;
}

static void write_pcdac(ath5212_hw* hw) {
	const uint8_t* e = hw->tp_table;
	for (unsigned k = 0; k < 32; k++)
		ar5k_write(hw, 0xa180 + 4 * k, (uint32_t(e[2 * k]) << 8) | (uint32_t(e[2 * k + 1]) << 24) | 0x00ff00ff);
}

// Fills the 64 entries from the top down, starting at the highest power of curve 0. With two
// curves, curve 0 entries carry 0x40 until the power falls to the top of curve 1. For mn[0] = 20,
// mx[0] = 60 and mx[1] = 40, j starts at 20 and the switch comes at j = 10, which is power 40.
static void final_two_gain(ath5212_hw* hw, unsigned ng, const int* mn, const int* mx) {
	uint8_t* e = hw->tp_table;
	const uint8_t* T = hw->tp_gain[0];
	int j = (mx[0] - mn[0]) / 2;
	unsigned sel = ng == 2 ? 0x40 : 0;
	for (int i = 63; i >= 0; i--) {
		if (sel && (2 * j <= mx[1] - mn[0] || j <= 0)) {
			T = hw->tp_gain[1], j = (mx[1] - 1 - mn[1]) / 2, sel = 0;
		}
		unsigned v = sel | T[clamp(j, 0, 63)];
		// With the index run out, the rest repeat the entry above them.
		if ((v & 0x3f) == 0 || j < 0) {
			for (; i >= 0; i--)
				e[i] = i < 63 ? e[i + 1] : 0;
			break;
		}
		e[i] = uint8_t(v >= 126 ? 126 : v);
		j--;
	}
	hw->power_offset = int16_t(64 - mx[0] / 2);
}

// Joins the curves into one 128-entry table, each handing over to the next at a boundary b[k] with
// an overlap of o entries. Take o = 2, curve 0 spanning 0 to 20 and curve 1 spanning 16 to 30. The
// boundary is 18, curve 0 supplies 20 entries, and curve 1 starts at s = 0 with 14 real entries
// and 6 extended ones.
static void final_pdadc(ath5212_hw* hw, unsigned ng, const int* mn, const int* mx, const uint8_t* gains) {
	uint8_t* e = hw->tp_table;
	int o = int(ar5k_read(hw, 0xa26c) & 0xf);
	int b[4] = {}, p = 0;
	for (unsigned k = 0; k < ng; k++) {
		const uint8_t* T = hw->tp_gain[k];
		b[k] = k + 1 < ng ? (mn[k + 1] + mx[k]) / 2 : mx[k] + 4;
		b[k] = b[k] > 63 ? 63 : b[k];
		// A negative start means the curve begins above the point where it is needed, so the loop
		// below extends it downwards with its first slope, taken as at least 1.
		int s = k == 0 ? 0 : b[k - 1] - mn[k] - o;
		int d = T[1] - T[0] > 1 ? T[1] - T[0] : 1;
		for (; s < 0 && p < 128; s++, p++)
			e[p] = uint8_t(clamp(T[0] + s * d, 0, 255));
		// The point count comes from the EEPROM; the table holds 64.
		int n = clamp(mx[k] - mn[k], 2, 64), en = o + b[k] - mn[k], c = n < en ? n : en;
		for (; s < c && p < 128; s++, p++)
			e[p] = T[clamp(s, 0, 63)];
		if (c < en) {
			d = T[n - 1] - T[n - 2] > 1 ? T[n - 1] - T[n - 2] : 1;
			for (; s < en && p < 128; s++, p++)
				e[p] = uint8_t(clamp((s - c) * d + T[n - 1], 0, 127));
		}
	}
	// Unused boundaries repeat the last one, and the rest of the table repeats its last entry.
	for (unsigned k = ng; k < 4; k++)
		b[k] = ng ? b[ng - 1] : 0;
	for (; p < 128; p++)
		e[p] = p ? e[p - 1] : 0;
	ar5k_write(hw, 0xa26c,
		   uint32_t(o) | uint32_t(b[0] & 0x3f) << 4 | uint32_t(b[1] & 0x3f) << 10 |
			   uint32_t(b[2] & 0x3f) << 16 | uint32_t(b[3] & 0x3f) << 22);
	uint32_t v = ar5k_read(hw, 0xa258) & ~0x3fc000u;
	// The count takes bits 14 and 15, and up to three gain ids follow with two bits each, all
	// inside the range cleared above.
	v |= (ng & 3) << 14;
	if (ng < 4) {
		for (unsigned k = 0; k < ng; k++)
			v |= uint32_t(gains[k] & 3) << (16 + 2 * k);
	}
	ar5k_write(hw, 0xa258, v);
	for (unsigned k = 0; k < 32; k++)
		ar5k_write(hw, 0xa280 + 4 * k,
			   e[4 * k] | e[4 * k + 1] << 8 | e[4 * k + 2] << 16 | uint32_t(e[4 * k + 3]) << 24);
	hw->power_offset = int16_t(mn[0]);
}

// An unknown mode answers 0, which makes ath5212_hw_txpower skip the band edge limit.
static uint8_t ctl_id(uint16_t hw_value) {
	switch (hw_value & CHANNEL_MODES) {
	case CHANNEL_B:
		return 0xf1;
	case CHANNEL_G:
		return 0xf2;
	case CHANNEL_G | CHANNEL_TURBO:
		return 0xf4;
	case CHANNEL_A:
		return 0xf0;
	case CHANNEL_A | CHANNEL_TURBO:
		return 0xf3;
	default:
		return 0;
	}
}

// Builds the power table from the EEPROM curves on either side of the channel, writes it, then
// limits and writes the power of each rate. The error returns all come before the first register
// write, but those after the memset calls have already discarded the previous tables.
int ath5212_hw_txpower(ath5212_hw* hw, uint16_t freq, uint16_t hw_value, unsigned ee_mode, unsigned max) {
	if (max == 0)
		max = 25;
	if (max > 63 || ee_mode >= AR5K_EEPROM_MODES)
		return AR5K_EINVAL;
	memset(hw->tp_gain, 0, sizeof(hw->tp_gain));
	memset(hw->tp_gain_r, 0, sizeof(hw->tp_gain_r));
	memset(hw->tp_table, 0, sizeof(hw->tp_table));
	memset(hw->tp_rates, 0, sizeof(hw->tp_rates));
	hw->power_offset = 0;
	hw->tp_max = 63, hw->tp_min = 0;
	int type = hw->radio == 1                     ? TP_LINEAR
		   : hw->radio == 2                   ? TP_TWO_GAIN
		   : hw->radio >= 3 && hw->radio <= 7 ? TP_PDADC
						      : 0;
	if (!type)
		return AR5K_EINVAL;
	unsigned pm = !(hw_value & CHANNEL_OFDM)  ? AR5K_EEPROM_MODE_11B
		      : (hw_value & CHANNEL_2GHZ) ? AR5K_EEPROM_MODE_11G
						  : AR5K_EEPROM_MODE_11A;
	ath5212_eeprom& ee = hw->ee;
	unsigned count = ee.pier_count[pm], ng = ee.pd_gain_count[pm];
	if (count == 0 || ng == 0 || ng > AR5K_PD_GAINS)
		return AR5K_EINVAL;
	unsigned l, r;
	bracket(count, &ee.piers[pm][0].freq, sizeof(ath5212_pier), freq, &l, &r);
	const ath5212_pier &pl = ee.piers[pm][l], &pr = ee.piers[pm][r];
	if (!pl.curves || !pr.curves)
		return AR5K_EINVAL;
	int mn[4] = {}, mx[4] = {};
	for (unsigned k = 0; k < ng; k++) {
		unsigned g = ee.pd_gains[pm][k];
		// These are local copies, so extend_down can move their first point without altering the
		// EEPROM data.
		ath5212_pd_curve L = pl.curves[g], R = pr.curves[g];
		if (L.count < 1 || R.count < 1 || L.count > AR5K_PD_POINTS || R.count > AR5K_PD_POINTS)
			return AR5K_EINVAL;
		mn[k] = L.pwr[0] < R.pwr[0] ? L.pwr[0] : R.pwr[0];
		mx[k] = L.pwr[L.count - 1] > R.pwr[R.count - 1] ? L.pwr[L.count - 1] : R.pwr[R.count - 1];
		if (type != TP_TWO_GAIN) {
			mn[k] /= 2, mx[k] /= 2;
		} else if (!(k == 0 && ng == 2)) {
			// Two-gain curves are extended down, except the first of a pair. The range is then
			// held to 126, which is 63 steps of 2 and so fits the 64 entries.
			int a = extend_down(L), c = extend_down(R);
			mn[k] = a > c ? a : c;
			if (mx[k] - mn[k] > 126)
				mn[k] = mx[k] - 126;
		}
		fill_curve(mn[k], mx[k], L.pwr, L.pd, L.count, hw->tp_gain[k], type);
		// An exact pier or one end of the range needs no blending, as the left curve is already
		// the answer.
		if (l != r) {
			fill_curve(mn[k], mx[k], R.pwr, R.pd, R.count, hw->tp_gain_r[k], type);
			int span = clamp(mx[k] - mn[k], 0, 64);
			for (int i = 0; i < span; i++)
				hw->tp_gain[k][i] =
					uint8_t(clamp(ath5212_interpolate(freq, pl.freq, pr.freq, hw->tp_gain[k][i],
									  hw->tp_gain_r[k][i]),
						      0, 255));
		}
	}
	hw->tp_min = int16_t(ath5212_interpolate(freq, pl.freq, pr.freq, pl.min_pwr, pr.min_pwr));
	hw->tp_max = int16_t(ath5212_interpolate(freq, pl.freq, pr.freq, pl.max_pwr, pr.max_pwr));
	if (type == TP_LINEAR) {
		// Entries below the lowest power repeat the first value and those above the highest repeat
		// the last. With m0 = 10, entry 15 takes curve value 5.
		int m0 = clamp(mn[0], 0, 63), span = clamp(mx[0] - mn[0], 0, 63);
		for (int i = 0; i < 64; i++)
			hw->tp_table[i] = i < m0 ? hw->tp_gain[0][0] : hw->tp_gain[0][clamp(i - m0, 0, span)];
		write_pcdac(hw);
	} else if (type == TP_TWO_GAIN) {
		final_two_gain(hw, ng > 2 ? 2 : ng, mn, mx);
		write_pcdac(hw);
	} else {
		final_pdadc(hw, ng, mn, mx, ee.pd_gains[pm]);
	}
	// The limit is the nearest band edge at or above the channel.
	uint8_t id = ctl_id(hw_value);
	// Only the first group with a matching id is used. Edges at 0xff are skipped, and an edge
	// power of 0 sets no limit.
	for (unsigned i = 0; id && i < ee.ctl_count; i++) {
		if (ee.ctl[i] != id)
			continue;
		const ath5212_edge* best = nullptr;
		for (const ath5212_edge& e : ee.edges[i]) {
			if (e.freq != 0xff && e.freq >= freq && (!best || e.freq < best->freq))
				best = &e;
		}
		if (best && best->power)
			hw->tp_max = int16_t(4 * (hw->tp_max / 4 < best->power ? hw->tp_max / 4 : best->power));
		break;
	}
	unsigned tc = ee.target_count[pm];
	int P[4] = {};
	if (tc) {
		unsigned tl, tr;
		bracket(tc, &ee.targets[pm][0].freq, sizeof(ath5212_target_power), freq, &tl, &tr);
		const ath5212_target_power &a = ee.targets[pm][tl], &b = ee.targets[pm][tr];
		for (unsigned k = 0; k < 4; k++)
			P[k] = ath5212_interpolate(freq, a.freq, b.freq, a.power[k], b.power[k]);
	}
	int M = 2 * int(max) < hw->tp_max ? 2 * int(max) : hw->tp_max;
	uint16_t* rt = hw->tp_rates;
	auto mini = [](int a, int b) { return a < b ? a : b; };
	// The first five rates share one value and no later rate may exceed it. With targets 30, 28,
	// 26, 24 and M / 2 = 25, rates 0 to 6 get 25 and rate 7 gets 24. Without target entries they
	// are all 0.
	for (unsigned k = 0; k < 5; k++)
		rt[k] = uint16_t(clamp(mini(P[0], M / 2), 0, 0xffff));
	rt[5] = uint16_t(mini(P[1], rt[0]));
	rt[6] = uint16_t(mini(P[2], rt[0]));
	rt[7] = uint16_t(mini(P[3], rt[0]));
	rt[8] = uint16_t(mini(P[0], rt[0]));
	rt[9] = rt[10] = rt[5];
	rt[11] = rt[12] = rt[6];
	rt[13] = rt[14] = rt[7];
	rt[15] = rt[8];
	// Only the second group of eight rates is lowered here, and the clamp stops at 0 so that the
	// unsigned values cannot wrap.
	if (ee_mode == AR5K_EEPROM_MODE_11G && hw->phy_revision < 0x42) {
		for (unsigned k = 8; k < 16; k++)
			rt[k] = uint16_t(clamp(rt[k] - hw->g_g, 0, 0xffff));
	}
	// From here tp_max is the power of rate 0, the value ath5212_hw_phy_calibrate uses for its
	// gain probe.
	hw->tp_max = int16_t(rt[0]), hw->tp_min = int16_t(rt[7]);
	auto r6 = [&](unsigned k) { return uint32_t(rt[k] & 0x3f); };
	ar5k_write(hw, 0x9934, r6(0) | r6(1) << 8 | r6(2) << 16 | r6(3) << 24);
	ar5k_write(hw, 0x9938, r6(4) | r6(5) << 8 | r6(6) << 16 | r6(7) << 24);
	// Rate 15 sits next to rate 8 in this register, so the bytes do not follow the index order.
	ar5k_write(hw, 0xa234, r6(8) | r6(15) << 8 | r6(9) << 16 | r6(10) << 24);
	ar5k_write(hw, 0xa238, r6(11) | r6(12) << 8 | r6(13) << 16 | r6(14) << 24);
	ar5k_write(hw, 0x993c, 0x993f);
	return 0;
}

} // namespace tarn
