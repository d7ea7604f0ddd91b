// The AR9300 family's EEPROM: a 0x440-byte image built from a template and the
// compressed blocks stored, top down, in the card's EEPROM or OTP memory; the board
// values and the transmit power it gives.
#include "core/malloc.h"
#include "libc/string.h"
#include "drivers/wireless/ar9xxx/ar9003/family.h"
#include "net/ethernet.h"

#include "support/utility.h"

namespace tarn {

using support::max;
using support::min;

namespace {

// ---- image layout --------------------------------------------------------------------
constexpr unsigned IMG_VERSION = 0x00, IMG_MAC = 0x02, IMG_REGDMN = 0x1c, IMG_CHAINS = 0x20, IMG_OPFLAGS = 0x21,
		   IMG_RFSILENT = 0x23, IMG_DEVCAP = 0x25, IMG_BIAS = 0x28, IMG_FEATURES = 0x2a, IMG_FLAGS = 0x2b,
		   IMG_GAINS = 0x30, IMG_REGULATOR = 0x31;
// Both bands' modal headers use the same M_ offsets: the 5 GHz spur list is at 0x1a2 + 0x16 =
// 0x1b8.
constexpr unsigned MODAL_2G = 0x35, EXT_2G = 0x7c, MODAL_5G = 0x1a2, EXT_5G = 0x1e9;
constexpr uint8_t FEAT_REGULATOR = 0x10, FEAT_BIAS = 0x40;
// modal header
constexpr unsigned M_ANT_COMMON = 0x00, M_ANT_COMMON2 = 0x04, M_ANT_CHAIN = 0x08, M_ATTEN = 0x0e, M_MARGIN = 0x11,
		   M_TEMP_SLOPE = 0x14, M_SPUR = 0x16, M_TX_BIAS = 0x2a, M_ANT_GAIN = 0x2e, M_REDUCTION = 0x35,
		   M_REDUCTION_5G = 0x39;

// Where one band's tables lie in the image. The _bins, _pow, pier_data and ctl_index members are
// image offsets; piers, pier_stride, ctl_count and edges are sizes. piers is also the number of
// frequencies in the legacy and HT target tables.
struct band_layout {
	unsigned modal, piers, pier_bins, pier_data, pier_stride;
	unsigned legacy_bins, legacy_pow, ht20_bins, ht20_pow, ht40_bins, ht40_pow;
	unsigned ctl_count, ctl_index, ctl_bins, ctl_pow, edges;
};
// The sizes must agree with the offsets: three piers of six bytes make the stride 0x12, and twelve
// CTL entries of four edges fill 0x142 up to 0x172.
constexpr band_layout BAND_2G = {MODAL_2G, 3,    0x8a,  0x8d, 0x12,  0xc5,  0xd6,  0xc8,
				 0xe2,     0xcb, 0x10c, 12,   0x136, 0x142, 0x172, 4};
constexpr band_layout BAND_5G = {MODAL_5G, 8,     0x1f7, 0x1ff, 0x30,  0x28f, 0x2a7, 0x297,
				 0x2c7,    0x29f, 0x337, 9,     0x3a7, 0x3b0, 0x3f8, 8};
// Two bins and two rows of four powers, which end where the legacy bins and powers begin.
constexpr unsigned CCK_BINS = 0xc3, CCK_POW = 0xce;

constexpr uint32_t CH_HT40 = CHANNEL_HT40PLUS | CHANNEL_HT40MINUS;

// ---- storage -------------------------------------------------------------------------
constexpr int EEPROM_TOP = 0x7fff;
constexpr uint32_t OTP_BASE = 0x14000, OTP_STATUS = 0x15f18, OTP_DATA = 0x15f1c;
constexpr unsigned OTP_STATUS_MASK = 7, OTP_STATUS_VALID = 4, OTP_WAIT_US = 1000;
// BLOCK_OVERHEAD is the four-byte header plus the two-byte checksum. MAX_BLOCKS bounds the walk
// even if the storage holds no end mark.
constexpr unsigned WORK_SIZE = 2048, MAX_BLOCKS = 100, BLOCK_OVERHEAD = 6;
constexpr unsigned CODE_IMAGE = 0, CODE_PATCH = 3;

using reader_fn = bool (*)(ar5416_hw* hw, int addr, uint8_t* buf, int count);

// The image's multi-byte fields are little-endian, except the MAC address words built in
// ar9003_eeprom_param.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | uint32_t(get16(p + 2)) << 16; }

bool is_2ghz(const ar5416_channel* chan) { return chan->channel_flags & CHANNEL_2GHZ; }
bool is_ht40(const ar5416_channel* chan) { return chan->chanmode & CH_HT40; }
const band_layout& band_of(bool g) { return g ? BAND_2G : BAND_5G; }
// Bin 112 is 2412 MHz at 2.4 GHz; bin 76 is 5180 MHz at 5 GHz.
int bin_freq(uint8_t bin, bool g) { return g ? 2300 + bin : 4800 + 5 * bin; }

} // namespace

// The stored bytes read downward: buf[k] is the byte at address addr - k. A read that
// would pass below address 0 is refused, whichever storage it is.
bool ar9003_eeprom_read_bytes(ar5416_hw* hw, int addr, uint8_t* buf, int count) {
	// addr - count + 1 is the lowest byte touched: from address 3, four bytes are allowed and five
	// are refused.
	if (addr < 0 || addr > EEPROM_TOP || count < 0 || addr - count + 1 < 0)
		return false;
	for (int k = 0; k < count; k++) {
		int x = addr - k;
		uint16_t word;
		// The bus reads 16-bit words, so byte 0x3ff is the upper half of word 0x1ff. On failure
		// buf may already be partly filled.
		if (!hw->common.bus_ops->eeprom_read(&hw->common, unsigned(x) / 2, &word))
			return false;
		buf[k] = uint8_t(x & 1 ? word >> 8 : word);
	}
	return true;
}

bool ar9003_otp_read(ar5416_hw* hw, int addr, uint8_t* buf, int count) {
	if (addr < 0 || count < 0 || addr - count + 1 < 0)
		return false;
	for (int k = 0; k < count; k++) {
		// Reading the word's address starts the fetch; the value is taken from OTP_DATA once the
		// status reads valid. Byte 0x3ff is the top byte of the word at offset 0x3fc.
		unsigned x = unsigned(addr - k);
		(void)ar9003_read(hw, OTP_BASE + 4 * (x / 4));
		if (!ar5416_hw_wait(hw, OTP_STATUS, OTP_STATUS_MASK, OTP_STATUS_VALID, OTP_WAIT_US))
			return false;
		buf[k] = uint8_t(ar9003_read(hw, OTP_DATA) >> (8 * (x % 4)));
	}
	return true;
}

bool ar9003_eeprom_header_ok(ar5416_hw* hw, reader_fn read, int addr) {
	uint8_t h[4];
	if (!read(hw, addr, h, 4))
		return false;
	uint32_t v = get32(h);
	// All zeros or all ones is taken as empty storage, not as a block.
	return v != 0 && v != 0xffffffff;
}

namespace {

// A patch list of a block: only its `len` data bytes are parsed.
void apply_patches(uint8_t* image, const uint8_t* data, unsigned len) {
	// Each patch is a gap, a count and that many bytes, with the gap measured from the end of the
	// previous patch. The bytes 02 01 AA 03 02 BB CC put AA at offset 2, then BB CC at offset 6.
	unsigned pos = 0, offset = 0;
	while (pos + 2 <= len) {
		unsigned inc = data[pos], n = data[pos + 1];
		pos += 2;
		offset += inc;
		// A patch that would run past the image or the block ends the list; patches before it stay
		// applied.
		if (offset + n > AR9003_IMAGE_SIZE || pos + n > len)
			return;
		memcpy(image + offset, data + pos, n);
		pos += n;
		offset += n;
	}
}

// The image's base was a template Tarn does not carry in full: open refuses it.
void note_base(ar5416_hw* hw, bool complete) { hw->ar9300.image_incomplete = !complete; }

} // namespace

// The id's position in ar9003_template_ids picks the template, so both lists must keep the same
// order. An unknown id gives null.
const ar9003_template* ar9003_template_find(unsigned id) {
	for (unsigned i = 0; i < AR9003_TEMPLATES; i++)
		if (ar9003_template_ids[i] == id)
			return &ar9003_tables->templates[i];
	return nullptr;
}

// Points into hw itself, so writing through it changes the stored image.
uint8_t* ar9003_image(ar5416_hw* hw) { return hw->eeprom.bytes; }

// Fill: the default template, then every block of the chain in storage order.
static int ar9003_eeprom_load(ar5416_hw* hw) {
	// Returns 1 on success and 0 on failure. The image already holds template 2 when a failure is
	// met later, so its contents alone do not show that the load worked.
	uint8_t* image = ar9003_image(hw);
	uint8_t* work = static_cast<uint8_t*>(zalloc(WORK_SIZE));
	if (!work)
		return 0;
	const ar9003_template* def = ar9003_template_find(2);
	memcpy(image, def->image, AR9003_IMAGE_SIZE);
	note_base(hw, def->provided);

	bool is_9485 = hw->macversion == AR_SREV_9485;
	// The places are tried in this order and the first one with a plausible header is used for the
	// whole chain.
	struct place {
		reader_fn read;
		int addr;
	} places[] = {{ar9003_eeprom_read_bytes, is_9485 ? 0xfff : 0x3ff},
		      {ar9003_eeprom_read_bytes, 0x1ff},
		      {ar9003_otp_read, 0x3ff},
		      {ar9003_otp_read, 0x1ff}};
	reader_fn read = nullptr;
	int addr = 0;
	for (auto& p : places)
		if (ar9003_eeprom_header_ok(hw, p.read, p.addr)) {
			read = p.read, addr = p.addr;
			break;
		}
	if (!read) {
		free(work);
		return 0;
	}
	// A full image is longer than 0x3ff, so CODE_IMAGE can take effect only on the 9485.
	unsigned limit = is_9485 ? AR9003_IMAGE_SIZE : 0x3ff;
	for (unsigned pass = 0; pass < MAX_BLOCKS; pass++) {
		if (!read(hw, addr, work, 4)) {
			free(work);
			return 0;
		}
		uint32_t word = get32(work);
		// A blank header is the normal end of the chain. Without one the walk reaches an address
		// the reader refuses, and the load fails.
		if (word == 0 || word == 0xffffffff)
			break;
		// The reference has six bits, the top one borrowed from byte 1. Header bytes 63 02 40 mean
		// code 3, reference 3 and length 2 * 16 + 4 = 36.
		unsigned code = work[0] >> 5, ref = (work[0] & 0x1f) | (work[1] & 0x80 ? 0x20 : 0);
		unsigned len = (work[1] & 0x7f) * 16u + (work[2] >> 4);
		// The length field can reach 2047, which with the overhead would not fit in work; this
		// check keeps the read below within the buffer. Only the header is stepped over.
		if (len > limit) {
			addr -= 4;
			continue;
		}
		// A block that cannot be read whole ends the chain: what follows is unknown.
		if (!read(hw, addr, work, int(len + BLOCK_OVERHEAD))) {
			free(work);
			return 0;
		}
		const uint8_t* data = work + 4;
		uint16_t sum = 0;
		for (unsigned i = 0; i < len; i++)
			sum = uint16_t(sum + data[i]);
		// The checksum is the 16-bit sum of the data bytes, stored after them. A block that fails
		// it is skipped, but the walk goes on.
		if (sum == get16(data + len)) {
			if (code == CODE_IMAGE && len == AR9003_IMAGE_SIZE) {
				memcpy(image, data, AR9003_IMAGE_SIZE);
				note_base(hw, true);
			} else if (code == CODE_PATCH) {
				// Reference 0 patches the image as built so far. A known reference starts again
				// from that template, dropping what earlier blocks did; an unknown one leaves the
				// image alone.
				const ar9003_template* t = ref ? ar9003_template_find(ref) : nullptr;
				if (ref && t) {
					memcpy(image, t->image, AR9003_IMAGE_SIZE);
					note_base(hw, t->provided);
				}
				if (!ref || t)
					apply_patches(image, data, len);
			}
		}
		addr -= int(len + BLOCK_OVERHEAD);
	}
	free(work);
	return addr >= 0 ? 1 : 0;
}

// The templates' placeholder address is a group address: a card that kept it has no
// address of its own.
static int ar9003_eeprom_check(ar5416_hw* hw) {
	return is_valid_ether_addr(ar9003_image(hw) + IMG_MAC) ? 0 : AR9003_EADDRNOTAVAIL;
}

static uint32_t ar9003_eeprom_param(ar5416_hw* hw, uint32_t param) {
	const uint8_t* img = ar9003_image(hw);
	switch (param) {
	case 2:
	case 3:
	case 4: {
		// The MAC address as big-endian words, last word first: parameter 4 gives bytes 0 and 1,
		// parameter 2 gives bytes 4 and 5.
		const uint8_t* m = img + IMG_MAC + 2 * (4 - param);
		return uint32_t(m[0] << 8 | m[1]);
	}
	case 5:
		return get16(img + IMG_REGDMN);
	case 6:
		return get16(img + IMG_REGDMN + 2);
	case 7:
		return img[IMG_DEVCAP];
	case 8:
		return img[IMG_OPFLAGS];
	case 9:
		return img[IMG_RFSILENT];
	case 15:
		// Parameters 15 and 16 are the two halves of one byte: 0x77 gives 7 for each.
		return img[IMG_CHAINS] >> 4;
	case 16:
		return img[IMG_CHAINS] & 0xf;
	case 28:
		return img[IMG_FLAGS] & 1;
	case 29:
		return (img[IMG_FEATURES] >> 4) & 1;
	case 30:
		return get32(img + IMG_REGULATOR);
	case 31:
		// The same word regulator_setup writes to 0x7008.
		return (img[IMG_FEATURES] >> 5) & 1;
	case 33:
		return img[EXT_2G];
	case 34:
		return (img[IMG_FLAGS] >> 3) & 1;
	default:
		// An unknown parameter cannot be told from a field that holds 0.
		return 0;
	}
}

static int ar9003_eeprom_version(ar5416_hw* hw) { return ar9003_image(hw)[IMG_VERSION]; }
static int ar9003_eeprom_revision(ar5416_hw*) { return 0; }

// The transmit type is the high half of the byte and the receive type the low half: 0x21 gives 2
// and 1.
unsigned ar9003_tx_gain_type(ar5416_hw* hw) { return ar9003_image(hw)[IMG_GAINS] >> 4; }
unsigned ar9003_rx_gain_type(ar5416_hw* hw) { return ar9003_image(hw)[IMG_GAINS] & 0xf; }
const uint8_t* ar9003_spur_list(ar5416_hw* hw, bool is_2ghz) {
	return ar9003_image(hw) + band_of(is_2ghz).modal + M_SPUR;
}

// ---- numeric routines ----------------------------------------------------------------

namespace {

// Between two points, rounding a half step away from zero.
int32_t interp_pair(int32_t f, int32_t fl, int32_t fu, int32_t vl, int32_t vu) {
	// Works in half steps: midway from 10 to 13, q is 3 and the result 10 + 1 + 1 = 12. The caller
	// must make sure that fl and fu differ.
	int32_t q = 2 * (vu - vl) * (f - fl) / (fu - fl);
	return vl + q / 2 + q % 2;
}

} // namespace

// Takes the nearest points on each side of f, so freqs need not be sorted. Outside the points the
// nearest end's value is used, and with none at all 0xc0000000 is returned. Of duplicate
// frequencies the first counts.
int32_t ar9003_interp(int32_t f, const int32_t* freqs, const int32_t* values, unsigned n) {
	int lo = -1, hi = -1;
	for (unsigned i = 0; i < n; i++) {
		if (freqs[i] <= f && (lo < 0 || freqs[i] > freqs[lo]))
			lo = int(i);
		if (freqs[i] >= f && (hi < 0 || freqs[i] < freqs[hi]))
			hi = int(i);
	}
	// An exact hit finds the same frequency on both sides and would divide by zero in interp_pair.
	if (lo >= 0 && hi >= 0 && freqs[lo] != freqs[hi])
		return interp_pair(f, freqs[lo], freqs[hi], values[lo], values[hi]);
	if (lo >= 0)
		return values[lo];
	if (hi >= 0)
		return values[hi];
	return int32_t(0xc0000000);
}

namespace {

// Powers are stored one row per bin, `rates` bytes to a row: HT rate 5 of bin 2 is at pow_at + 2 *
// 14 + 5.
uint8_t target(ar5416_hw* hw, unsigned bins_at, unsigned pow_at, unsigned nbins, unsigned rates, unsigned rate, int f,
	       bool g) {
	const uint8_t* img = ar9003_image(hw);
	// Eight entries is the most a band has, so nbins must not exceed that.
	int32_t freqs[8], vals[8];
	for (unsigned i = 0; i < nbins; i++) {
		freqs[i] = bin_freq(img[bins_at + i], g);
		vals[i] = img[pow_at + i * rates + rate];
	}
	return uint8_t(ar9003_interp(f, freqs, vals, nbins));
}

uint8_t target_legacy(ar5416_hw* hw, unsigned rate, int f) {
	const band_layout& b = band_of(f < 4000);
	return target(hw, b.legacy_bins, b.legacy_pow, b.piers, 4, rate, f, f < 4000);
}
// Uses the 2.4 GHz bins whatever the channel. At 5 GHz, f lies above them all and the highest
// bin's power comes back.
uint8_t target_cck(ar5416_hw* hw, unsigned rate, int f) { return target(hw, CCK_BINS, CCK_POW, 2, 4, rate, f, true); }
uint8_t target_ht(ar5416_hw* hw, unsigned rate, int f, bool ht40) {
	const band_layout& b = band_of(f < 4000);
	return target(hw, ht40 ? b.ht40_bins : b.ht20_bins, ht40 ? b.ht40_pow : b.ht20_pow, b.piers, 14, rate, f,
		      f < 4000);
}

// The step shares its word with the 24-bit rate mask in two cases: 2.4 GHz, and 5700 MHz and up.
// Lower 5 GHz channels use a second word, with bits 28 to 30 from 5400 MHz and bits 25 to 27 below
// it.
unsigned reduction_step(ar5416_hw* hw, const ar5416_channel* chan) {
	const uint8_t* img = ar9003_image(hw);
	if (is_2ghz(chan))
		return ar9003_bits(get32(img + MODAL_2G + M_REDUCTION), 25, 3);
	if (chan->channel >= 5700)
		return ar9003_bits(get32(img + MODAL_5G + M_REDUCTION), 25, 3);
	uint32_t w = get32(img + MODAL_5G + M_REDUCTION_5G);
	return chan->channel >= 5400 ? ar9003_bits(w, 28, 3) : ar9003_bits(w, 25, 3);
}

// A 5 GHz per-chain value: interpolated over 5180/5500/5785 MHz when a low variant exists.
int32_t five_ghz_value(int f, int32_t low, int32_t mid, int32_t high) {
	// A zero low value means that the board gives just the middle one. Otherwise, low 10 and mid
	// 20 give 15 at 5340 MHz.
	if (!low)
		return mid;
	const int32_t freqs[3] = {5180, 5500, 5785}, vals[3] = {low, mid, high};
	return ar9003_interp(f, freqs, vals, 3);
}

// Attenuation, margin (chains 0-2) and temperature slope of the channel's band.
int32_t atten_of(ar5416_hw* hw, const ar5416_channel* chan, unsigned i) {
	const uint8_t* img = ar9003_image(hw);
	if (is_2ghz(chan))
		return img[MODAL_2G + M_ATTEN + i];
	// The bytes at EXT_5G are the low and high slopes, then three each of low attenuation, low
	// margin, high attenuation and high margin.
	return five_ghz_value(chan->channel, img[EXT_5G + 2 + i], img[MODAL_5G + M_ATTEN + i], img[EXT_5G + 8 + i]);
}
int32_t margin_of(ar5416_hw* hw, const ar5416_channel* chan, unsigned i) {
	const uint8_t* img = ar9003_image(hw);
	if (is_2ghz(chan))
		return img[MODAL_2G + M_MARGIN + i];
	return five_ghz_value(chan->channel, img[EXT_5G + 5 + i], img[MODAL_5G + M_MARGIN + i], img[EXT_5G + 11 + i]);
}
int32_t temp_slope_of(ar5416_hw* hw, const ar5416_channel* chan) {
	const uint8_t* img = ar9003_image(hw);
	// Slopes are signed bytes, unlike attenuation and margin.
	if (is_2ghz(chan))
		return int8_t(img[MODAL_2G + M_TEMP_SLOPE]);
	return five_ghz_value(chan->channel, int8_t(img[EXT_5G]), int8_t(img[MODAL_5G + M_TEMP_SLOPE]),
			      int8_t(img[EXT_5G + 1]));
}

} // namespace

// Writes until the register reads back the value; false after 100 rewrites.
bool ar9003_reg_write_verify(ar5416_hw* hw, uint32_t reg, uint32_t value) {
	// A register that already holds the value is not written. Otherwise the waits add up to at
	// most 1 ms.
	if (ar9003_read(hw, reg) == value)
		return true;
	for (unsigned i = 0; i < 100; i++) {
		ar9003_write(hw, reg, value);
		udelay(10);
		if (ar9003_read(hw, reg) == value)
			return true;
	}
	return false;
}

namespace {

constexpr uint32_t REG_9485_CTRL = 0x16c44, REG_9485_CTRL2 = 0x16c40;
constexpr unsigned REGULATOR_POLLS = 1000; // 10 ms at 10 µs a poll

// Polls every 10 µs until the bit reads `value`.
bool poll_bit(ar5416_hw* hw, uint32_t reg, unsigned bit, unsigned value) {
	// The bit is read before each wait, so one that is already right costs no delay.
	for (unsigned i = 0; i < REGULATOR_POLLS; i++) {
		if (((ar9003_read(hw, reg) >> bit) & 1) == value)
			return true;
		udelay(10);
	}
	return false;
}

bool set_and_verify(ar5416_hw* hw, uint32_t reg, uint32_t set, uint32_t clear) {
	ar9003_rmw(hw, reg, set, clear);
	// A bit in both masks ends up set, since set is applied last.
	return ar9003_reg_write_verify(hw, reg, (ar9003_read(hw, reg) & ~clear) | set);
}

// The internal regulator; false when the 9485's regulator never settled.
bool regulator_setup(ar5416_hw* hw) {
	const uint8_t* img = ar9003_image(hw);
	bool internal = img[IMG_FEATURES] & FEAT_REGULATOR;
	bool is_9485 = hw->macversion == AR_SREV_9485;
	if (internal && is_9485) {
		// Bit 21 is dropped before the two registers are programmed and raised again as the last
		// step.
		if (!set_and_verify(hw, REG_9485_CTRL, 0, 1u << 21))
			return true;
		ar9003_write(hw, REG_9485_CTRL2, 0x131c817a);
		if (!ar9003_reg_write_verify(hw, REG_9485_CTRL2, 0x131c817a))
			return true;
		// Keeps the low 22 bits and replaces everything above them.
		if (!set_and_verify(hw, REG_9485_CTRL, 0x10000000, ~0x003fffffu))
			return true;
		set_and_verify(hw, REG_9485_CTRL, 1u << 21, 0);
	} else if (internal) {
		// Bit 0 of 0x700c is held clear while the image's regulator word is written, then set
		// again.
		ar9003_rmw(hw, 0x700c, 0, 1);
		ar9003_write(hw, 0x7008, get32(img + IMG_REGULATOR));
		ar9003_rmw(hw, 0x700c, 1, 0);
	} else if (is_9485) {
		// Each step is confirmed by polling before the next, and a step that times out ends the
		// sequence.
		ar9003_rmw(hw, REG_9485_CTRL, 0, 1u << 21);
		if (!poll_bit(hw, REG_9485_CTRL, 21, 0))
			return false;
		ar9003_rmw(hw, REG_9485_CTRL2, 1, 0);
		if (!poll_bit(hw, REG_9485_CTRL2, 0, 1))
			return false;
		ar9003_rmw(hw, REG_9485_CTRL, 1u << 21, 0);
		if (!poll_bit(hw, REG_9485_CTRL, 21, 1))
			return false;
	} else {
		ar9003_rmw(hw, 0x7048, 1u << 2, 0);
	}
	return true;
}

} // namespace

// Applies the image's analogue settings for the channel's band, so the image must be loaded and
// the chain masks set beforehand.
static void ar9003_eeprom_board_setup(ar5416_hw* hw, ar5416_channel* chan) {
	const uint8_t* img = ar9003_image(hw);
	bool g = is_2ghz(chan);
	const uint8_t* modal = img + band_of(g).modal;
	uint32_t mac = hw->macversion;

	uint8_t b = modal[M_TX_BIAS];
	if (mac == AR_SREV_9485)
		ar9003_field(hw, 0x16284, 12, 4, b);
	else if (mac == AR_SREV_9340)
		ar9003_field(hw, 0x1628c, 12, 4, b);
	else {
		// Other chips split the four bias bits over two registers: 0xb puts 3 in 0x16288 and 2 in
		// 0x16290.
		ar9003_field(hw, 0x16288, 8, 2, b & 3);
		ar9003_field(hw, 0x16290, 0, 2, (b >> 2) & 3);
		ar9003_bit(hw, 0x16290, 2, true);
	}

	ar9003_field(hw, 0xa288, 0, 16, get32(modal + M_ANT_COMMON));
	ar9003_field(hw, 0xa28c, 0, 24, get32(modal + M_ANT_COMMON2));
	uint8_t rx = hw->common.rx_chainmask, tx = hw->common.tx_chainmask;
	// A chain used for either direction needs its antenna setting, hence the union of both masks.
	for (unsigned i = 0; i < 3; i++)
		if ((rx | tx) & (1u << i))
			ar9003_field(hw, 0xa284 + 0x1000 * i, 0, 12, get16(modal + M_ANT_CHAIN + 2 * i));

	if (mac == AR_SREV_9485) {
		uint8_t d = img[EXT_2G];
		ar9003_field(hw, 0x9e28, 25, 6, d & 0x3f);
		ar9003_bit(hw, 0x9e28, 24, (d >> 6) & 1);
		ar9003_bit(hw, 0x9fc0, 13, (d >> 7) & 1);
		// With both top bits set, the six-bit value just written is replaced by 9, so this has to
		// follow that write.
		if ((d >> 6) == 3)
			ar9003_field(hw, 0x9e28, 25, 6, 9);
	}

	if (img[IMG_FLAGS] & 1) {
		// The masks keep the bits outside the replaced field: here bits 0 to 5 and 24 to 31
		// survive.
		ar9003_write(hw, 0x160c0, (ar9003_read(hw, 0x160c0) & 0xff00003f) | 0x00b6db40);
		ar9003_write(hw, 0x160c4, (ar9003_read(hw, 0x160c4) & 0x1f) | 0xb6db6da0);
		ar9003_write(hw, 0x160cc, (ar9003_read(hw, 0x160cc) & 0x007fffff) | 0xb6800000);
	}

	for (unsigned i = 0; i < 3; i++)
		if (tx & (1u << i)) {
			ar9003_field(hw, 0x9e18 + 0x1000 * i, 0, 6, uint32_t(atten_of(hw, chan, i)));
			ar9003_field(hw, 0x9e18 + 0x1000 * i, 12, 5, uint32_t(margin_of(hw, chan, i)));
		}

	// The function returns nothing, so a failure is left in this flag.
	if (mac != AR_SREV_9340 && !regulator_setup(hw))
		hw->ar9300.regulator_failed = true;

	if ((mac == AR_SREV_9485 || mac == AR_SREV_9340) && (img[IMG_FEATURES] & FEAT_BIAS)) {
		// The same seven bits go into two fields of one register.
		uint32_t v = img[IMG_BIAS] & 0x7f, r = mac == AR_SREV_9485 ? 0x16290 : 0x16294;
		ar9003_field(hw, r, 24, 7, v);
		ar9003_field(hw, r, 17, 7, v);
	}
}

static void ar9003_eeprom_addac(ar5416_hw*, ar5416_channel*) {}

// Gives 0x8000 for any index; the image's own list is reached through ar9003_spur_list.
static uint16_t ar9003_eeprom_spur(ar5416_hw*, uint16_t, bool) { return 0x8000; }

// ---- transmit power ------------------------------------------------------------------

namespace {

// Start of each group in the target array: four legacy rates, four CCK, fourteen HT20 and fourteen
// HT40. The register writes in ar9003_eeprom_power_setup use the resulting indices as plain
// numbers.
constexpr unsigned T_LEGACY = 0, T_CCK = 4, T_HT20 = 8, T_HT40 = 22, TARGETS = 36;

// The index of rate-reduction mask bit k within the HT group.
unsigned reduction_rate(unsigned k) {
	// Each byte of the mask covers eight rates. Its bit 0 maps to index 0, bits 1 to 3 to index 1,
	// and the rest to indices of their own: bit 13 gives 2 + 4 + 1 = 7.
	unsigned r = k % 8;
	if (r == 0)
		return 0;
	if (r < 4)
		return 1;
	return 2 + 4 * (k / 8) + (r - 4);
}

// The band-edge power of CTL entry `e` at frequency f.
unsigned edge_power(const uint8_t* img, const band_layout& b, unsigned e, int f, bool g) {
	const uint8_t* bins = img + b.ctl_bins + b.edges * e;
	const uint8_t* pow = img + b.ctl_pow + b.edges * e;
	// Expects edges in rising order, ended early by 0xff. The result 63 stands for no limit from
	// this entry.
	for (unsigned i = 0; i < b.edges && bins[i] != 0xff; i++) {
		int ef = bin_freq(bins[i], g);
		if (ef == f)
			return pow[i] & 0x3f;
		if (ef > f) {
			if (i == 0)
				continue;
			// Between two edges the lower one's power applies if either of its top two bits is
			// set. With edges at 2412 and 2462 MHz, 2437 MHz uses the first.
			if (bin_freq(bins[i - 1], g) < f)
				return pow[i - 1] & 0xc0 ? pow[i - 1] & 0x3f : 63;
		}
	}
	return 63;
}

// Lowers entries in the range from `from` up to, but not including, `to`; it does not raise any.
void limit(uint8_t* t, unsigned from, unsigned to, unsigned lim) {
	for (unsigned i = from; i < to; i++)
		if (t[i] > lim)
			t[i] = uint8_t(lim);
}

uint32_t pack4(unsigned a, unsigned b, unsigned c, unsigned d) {
	// The first argument goes in the lowest byte, and each value is cut to six bits.
	return (a & 0x3f) | (b & 0x3f) << 8 | (c & 0x3f) << 16 | (d & 0x3f) << 24;
}

// Correction and temperature of chain c at f from the band's calibration piers.
void pier_values(const uint8_t* img, const band_layout& b, bool g, unsigned c, int f, int32_t* corr, int32_t* temp) {
	// Picks the surrounding piers as ar9003_interp does, but keeps their indices because two
	// values are needed from each record.
	int lo = -1, hi = -1;
	for (unsigned i = 0; i < b.piers; i++) {
		int pf = bin_freq(img[b.pier_bins + i], g);
		if (pf <= f && (lo < 0 || pf > bin_freq(img[b.pier_bins + lo], g)))
			lo = int(i);
		if (pf >= f && (hi < 0 || pf < bin_freq(img[b.pier_bins + hi], g)))
			hi = int(i);
	}
	// A record has six bytes; byte 0 is the signed correction and byte 2 the temperature.
	auto rec = [&](int i) { return img + b.pier_data + b.pier_stride * c + 6 * unsigned(i); };
	// A pier 1000 MHz or more away is ignored. If neither side is near, both results stay 0.
	auto near = [&](int i) {
		return i >= 0 && bin_freq(img[b.pier_bins + i], g) - f < 1000 &&
		       f - bin_freq(img[b.pier_bins + i], g) < 1000;
	};
	*corr = *temp = 0;
	if (near(lo) && near(hi)) {
		int fl = bin_freq(img[b.pier_bins + lo], g), fu = bin_freq(img[b.pier_bins + hi], g);
		const uint8_t *l = rec(lo), *u = rec(hi);
		// Exactly on a pier both sides are the same, and interpolation would divide by zero.
		if (fl == fu) {
			*corr = int8_t(l[0]), *temp = l[2];
		} else {
			*corr = interp_pair(f, fl, fu, int8_t(l[0]), int8_t(u[0]));
			*temp = interp_pair(f, fl, fu, l[2], u[2]);
		}
	} else if (near(lo) || near(hi)) {
		const uint8_t* r = rec(near(lo) ? lo : hi);
		*corr = int8_t(r[0]), *temp = r[2];
	}
}

} // namespace

static void ar9003_eeprom_power_setup(ar5416_hw* hw, ar5416_channel* chan, uint16_t ctl_code, uint8_t ant_reduction,
				      uint8_t reg_max, uint8_t power_limit, bool test) {
	const uint8_t* img = ar9003_image(hw);
	bool g = is_2ghz(chan), ht40 = is_ht40(chan);
	const band_layout& b = band_of(g);
	const uint8_t* modal = img + b.modal;
	int f = chan->channel;

	// Built in stages: targets from the image, then the rate reduction, then the regulatory and
	// CTL limits, and finally the registers.
	uint8_t t[TARGETS];
	for (unsigned r = 0; r < 4; r++) {
		t[T_LEGACY + r] = target_legacy(hw, r, f);
		t[T_CCK + r] = target_cck(hw, r, f);
	}
	for (unsigned r = 0; r < 14; r++) {
		t[T_HT20 + r] = target_ht(hw, r, f, false);
		t[T_HT40 + r] = target_ht(hw, r, f, true);
	}

	unsigned base = ht40 ? T_HT40 : T_HT20;
	if (ar9003_eeprom_ops.get_param(hw, 31)) {
		unsigned s = reduction_step(hw, chan);
		// Several mask bits can name one rate. Comparing with the unreduced copy applies the step
		// once: 40 with a step of 4 becomes 36, not 28, when bits 1 to 3 are all set.
		uint8_t saved[TARGETS];
		memcpy(saved, t, sizeof(t));
		uint32_t mask = get32(modal + M_REDUCTION) & 0xffffff;
		for (unsigned k = 0; k < 24; k++) {
			unsigned i = base + reduction_rate(k);
			if ((mask >> k) & 1 && t[i] && t[i] == saved[i])
				t[i] = uint8_t(t[i] > s ? t[i] - s : 0);
		}
	}

	// Antenna gain above the allowance is taken off, but unused allowance adds nothing: limit 40,
	// allowance 6 and gain 8 give 38.
	int a = reg_max + min(int(ant_reduction) - int(int8_t(modal[M_ANT_GAIN])), 0);
	int m = uint16_t(power_limit) >= uint16_t(a) ? a : power_limit;
	unsigned chains = __builtin_popcount(hw->common.tx_chainmask & 7);
	// More transmitting chains means less power for each: 38 becomes 32 with two and 29 with
	// three.
	m -= chains == 2 ? 6 : chains == 3 ? 9 : 0;
	// The value is made unsigned below, where a negative one would turn into a huge limit.
	if (m < 0)
		m = 0;

	static const uint16_t modes_5g[] = {0x0000, 0x0006, 0x8000, 0x0008};
	static const uint16_t modes_2g[] = {0x0001, 0x0002, 0x0005, 0x8001, 0x8002, 0x0007};
	const uint16_t* modes = g ? modes_2g : modes_5g;
	// The tables list the modes without HT40 first, so a shorter count leaves the HT40 ones out.
	unsigned nmodes = g ? (ht40 ? 6 : 3) : (ht40 ? 4 : 2);
	ar5416_centres centres;
	ar5416_channel_centres(hw, chan, &centres);
	unsigned p = 63;
	for (unsigned mi = 0; mi < nmodes; mi++) {
		uint16_t mode = modes[mi];
		// Each mode is checked at the frequency it transmits on: the synthesiser centre for 7 and
		// 8, the extension centre for those with 0x8000, and the control centre for the rest.
		int mf = (mode == 7 || mode == 8) ? centres.synth_center
			 : (mode & 0x8000)        ? centres.ext_center
						  : centres.ctl_center;
		// The region comes from ctl_code and the low four bits from the mode: code 0x10 with mode
		// 2 looks for entry 0x12.
		unsigned key = (ctl_code & 0xfff0) | (mode & 0xf);
		for (unsigned e = 0; e < b.ctl_count; e++) {
			uint8_t idx = img[b.ctl_index + e];
			if (!idx)
				break;
			// Besides an exact match, an entry of any region matches when the region is 0xe0:
			// entry 0x12 fits key 0xe2.
			if (idx != key && ((idx & 0x0fu) | 0xe0u) != key)
				continue;
			unsigned power = edge_power(img, b, e, mf, g);
			// For region 0xe0 the lowest of all matching entries counts; for other regions the
			// first match settles it.
			if ((ctl_code & 0xfff0) == 0xe0) {
				p = min(p, power);
			} else {
				p = power;
				break;
			}
		}
		unsigned lim = min(unsigned(m), p);
		// Extension modes have no rates of their own in t, so nothing is clipped for them.
		if (mode & 0x8000)
			continue;
		if (mode == 0 || mode == 2)
			limit(t, T_LEGACY, T_LEGACY + 4, lim);
		else if (mode == 1)
			limit(t, T_CCK, T_CCK + 4, lim);
		else if (mode == 5 || mode == 6)
			limit(t, T_HT20, T_HT20 + 14, lim);
		else
			limit(t, T_HT40, T_HT40 + 14, lim);
	}

	// A test call reports the highest of all 36 targets and stops before the power cap or any
	// register is changed.
	uint8_t top = 0;
	for (uint8_t v : t)
		top = max(top, v);
	hw->common.regulatory.max_power_level = top;
	if (test)
		return;

	// For a real call the level reported is the first rate of the group in use, replacing the
	// maximum set above.
	unsigned index = ht40 ? T_HT40 : (chan->chanmode & CHANNEL_HT20) ? T_HT20 : 0;
	hw->ar9300.power_cap = t[index];
	hw->common.regulatory.max_power_level = t[index];

	ar9003_write(hw, 0xa458, 0);
	ar9003_write(hw, 0xa3c0, pack4(t[0], t[0], t[0], t[0]));
	ar9003_write(hw, 0xa3c4, pack4(t[0], t[1], t[2], t[3]));
	ar9003_write(hw, 0xa3c8, pack4(t[4], 0, t[4], t[4]));
	ar9003_write(hw, 0xa3cc, pack4(t[4], t[5], t[6], t[7]));
	ar9003_write(hw, 0xa3e0, pack4(t[4], t[0], t[4], t[0]));
	// HT rates go four to a register. Fourteen leaves two over, so the last pairs of HT20 and HT40
	// share 0xa3e8.
	ar9003_write(hw, 0xa3d0, pack4(t[8], t[9], t[10], t[11]));
	ar9003_write(hw, 0xa3d4, pack4(t[12], t[13], t[14], t[15]));
	ar9003_write(hw, 0xa3e4, pack4(t[16], t[17], t[18], t[19]));
	ar9003_write(hw, 0xa3e8, pack4(t[20], t[21], t[34], t[35]));
	ar9003_write(hw, 0xa3d8, pack4(t[22], t[23], t[24], t[25]));
	ar9003_write(hw, 0xa3dc, pack4(t[26], t[27], t[28], t[29]));
	ar9003_write(hw, 0xa3ec, pack4(t[30], t[31], t[32], t[33]));

	int32_t corr[3], temp[3];
	for (unsigned c = 0; c < 3; c++)
		pier_values(img, b, g, c, f, &corr[c], &temp[c]);
	// This mask comes from the chip's capabilities, not the configured chains; chain 0 is written
	// whatever it says.
	uint8_t present = hw->caps.tx_chainmask;
	for (unsigned c = 0; c < 3; c++)
		if (c == 0 || (present & (1u << c))) {
			ar9003_field(hw, 0xa420 + 0x1000 * c, 16, 8, uint32_t(corr[c]));
			ar9003_field(hw, 0xa40c + 0x1000 * c, 24, 2, 3);
		}
	ar9003_field(hw, 0xa440, 0, 8, uint32_t(temp_slope_of(hw, chan)));
	// Chain 0's temperature is the one used; those of the other chains are dropped.
	ar9003_field(hw, 0xa43c, 0, 8, uint32_t(temp[0]));
}

// Apart from fill, get_revision, set_addac and get_spur_channel, these read the image in hw, so
// fill has to succeed first.
const ar5416_eeprom_ops ar9003_eeprom_ops = {
	.check = ar9003_eeprom_check,
	.get_param = ar9003_eeprom_param,
	.fill = ar9003_eeprom_load,
	.get_version = ar9003_eeprom_version,
	.get_revision = ar9003_eeprom_revision,
	.set_board_values = ar9003_eeprom_board_setup,
	.set_addac = ar9003_eeprom_addac,
	.set_txpower = ar9003_eeprom_power_setup,
	.get_spur_channel = ar9003_eeprom_spur,
};

} // namespace tarn
