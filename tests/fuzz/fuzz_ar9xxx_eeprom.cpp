// AR9xxx EEPROM images of the 4K, AR9287 and default layouts, and the AR9300 family's
// block chains in EEPROM or OTP, through reading, checking, parameters and the board,
// ADDAC and power setups on a few channels. The first byte picks the chip, the channel
// width and the byte order (for the AR9300 family, the storage), the second the chain
// masks and the channel; the rest is the record, or the stored bytes from the top down.
// The setups run whether or not the checksum holds, as any content can be given a
// checksum that does.
#include <stdlib.h>
#include <string.h>
#include <memory>
#include <vector>
#include "drivers/wireless/ar9xxx/eeprom.h"

using namespace tarn;

namespace {

uint32_t regs[0x10000 / 4];
std::vector<uint16_t> words;

// The AR9300 family's OTP: a read in its window latches the word the data register gives.
constexpr uint32_t OTP_BASE = 0x14000, OTP_SIZE = 0x800, OTP_STATUS = 0x15F18, OTP_DATA = 0x15F1C;
std::vector<uint8_t> otp;
uint32_t otp_latch;

uint32_t reg_read(ar5416_hw*, uint32_t off) {
	if (off >= OTP_BASE && off < OTP_BASE + OTP_SIZE) {
		otp_latch = (off - OTP_BASE) / 4;
		return 0;
	}
	if (off == OTP_STATUS)
		return 4;
	if (off == OTP_DATA) {
		uint32_t v = 0;
		for (unsigned i = 0; i < 4; i++)
			if (4 * otp_latch + i < otp.size())
				v |= uint32_t(otp[4 * otp_latch + i]) << (8 * i);
		return v;
	}
	return regs[(off / 4) % (sizeof(regs) / 4)];
}
void reg_write(ar5416_hw*, uint32_t v, uint32_t off) { regs[(off / 4) % (sizeof(regs) / 4)] = v; }
uint32_t reg_rmw(ar5416_hw* hw, uint32_t off, uint32_t set, uint32_t clear) {
	uint32_t v = (reg_read(hw, off) & ~clear) | set;
	reg_write(hw, v, off);
	return v;
}
bool eeprom_read(ar5416_shared*, uint32_t off, uint16_t* data) {
	*data = off < words.size() ? words[off] : 0xFFFF;
	return true;
}

const ar5416_reg_ops fuzz_reg_ops = {.read = reg_read,
				     .unused = nullptr,
				     .write = reg_write,
				     .begin_batch = nullptr,
				     .flush_batch = nullptr,
				     .rmw = reg_rmw};
const ar5416_bus_ops fuzz_bus_ops = {
	.type = 0, .read_cachesize = nullptr, .eeprom_read = eeprom_read, .unused = nullptr, .sync_enable = nullptr};

struct chip {
	uint32_t macversion;
	uint16_t macrev, devid;
	unsigned first_word; // AR9300 family: the top byte address of its EEPROM chain
};
const chip CHIPS[] = {{0x80, 2, 0x29, 256}, {0x0C, 0, 0x23, 256},  {0x40, 1, 0x27, 256},    {0xC0, 2, 0x2b, 64},
		      {0x140, 0, 0x2b, 64}, {0x180, 3, 0x2e, 128}, {0x1C0, 2, 0x30, 0x3FF}, {0x240, 1, 0x32, 0xFFF}};
constexpr uint32_t FIRST_AR9300 = 0x1C0;
const uint32_t WIDTHS[] = {0, CHANNEL_HT20, CHANNEL_HT40PLUS, CHANNEL_HT40MINUS};
const uint16_t FREQS[] = {2412, 2484, 5180, 5825};

} // namespace

// The stored bytes laid downward from `top`, as the AR9300 family reads its chain: into
// the EEPROM's words, or into the OTP behind an EEPROM that reads all ones.
static void store_chain(const chip& c, bool in_otp, const uint8_t* bytes, size_t n) {
	words.assign(0x800, 0xFFFF);
	otp.assign(OTP_SIZE, 0);
	int top = in_otp ? 0x3FF : int(c.first_word);
	for (size_t k = 0; k < n && int(k) <= top; k++) {
		int x = top - int(k);
		if (in_otp) {
			otp[size_t(x)] = bytes[k];
			continue;
		}
		uint16_t& w = words[size_t(x) / 2];
		w = x & 1 ? uint16_t((w & 0x00FF) | bytes[k] << 8) : uint16_t((w & 0xFF00) | bytes[k]);
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 2)
		return 0;
	const chip& c = CHIPS[(data[0] & 0xF) % (sizeof(CHIPS) / sizeof(CHIPS[0]))];
	bool ar9300 = c.macversion >= FIRST_AR9300;
	if (size > 2 + (ar9300 ? c.first_word + 1 : 2 * 1628))
		return 0;
	if (ar9300) {
		store_chain(c, data[0] & 0x80, data + 2, size - 2);
	} else {
		otp.clear();
		words.assign(c.first_word + 1628, 0xFFFF);
		words[0] = data[0] & 0x80 ? 0x5AA5 : 0xA55A;
		for (size_t i = 2; i + 1 < size; i += 2)
			words[c.first_word + (i - 2) / 2] = uint16_t(data[i] | data[i + 1] << 8);
	}

	std::unique_ptr<ar5416_hw> hw(new ar5416_hw());
	hw->reg_ops = fuzz_reg_ops;
	hw->common.ah = hw.get();
	hw->common.bus_ops = &fuzz_bus_ops;
	hw->macversion = c.macversion;
	hw->macrev = c.macrev;
	hw->devid = c.devid;
	hw->caps.tx_chainmask = uint8_t(data[1] & 7);
	hw->caps.rx_chainmask = uint8_t((data[1] >> 3) & 7);
	hw->spur_mode = 2;
	(void)ar5416_eeprom_init(hw.get());
	const ar5416_eeprom_ops* ops = hw->eep_ops;
	for (uint32_t p = 0; p <= 34; p++)
		(void)ops->get_param(hw.get(), p);
	for (uint16_t i = 0; i < 10; i++)
		(void)ops->get_spur_channel(hw.get(), i, i & 1);

	std::vector<uint32_t> addac(8 * 2, 0), bank(8 * 2, 0);
	hw->arrays.addac = {addac.data(), 8, 2};
	hw->rf_banks[7] = bank.data();
	ar5416_channel chan{};
	chan.channel = FREQS[data[1] >> 6];
	chan.channel_flags = chan.channel < 3000 ? CHANNEL_G : CHANNEL_A;
	chan.chanmode = chan.channel_flags | WIDTHS[(data[0] >> 4) & 3];
	ops->set_board_values(hw.get(), &chan);
	ops->set_addac(hw.get(), &chan);
	ops->set_txpower(hw.get(), &chan, uint16_t(data[1] << 4), data[1], 63, 63, false);
	ops->set_txpower(hw.get(), &chan, 0xE0, 0, 63, 30, true);
	hw->rf_banks[7] = nullptr;
	return 0;
}
