// AR9xxx EEPROM images of the 4K, AR9287 and default layouts through reading, checking,
// parameters and the board, ADDAC and power setups on a few channels. The first byte
// picks the chip, the channel width and the byte order, the second the chain masks and
// the channel; the rest is the record.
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

uint32_t reg_read(ar5416_hw*, uint32_t off) { return regs[(off / 4) % (sizeof(regs) / 4)]; }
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
	unsigned first_word;
};
const chip CHIPS[] = {{0x80, 2, 0x29, 256}, {0x0C, 0, 0x23, 256}, {0x40, 1, 0x27, 256},
		      {0xC0, 2, 0x2b, 64},  {0x140, 0, 0x2b, 64}, {0x180, 3, 0x2e, 128}};
const uint32_t WIDTHS[] = {0, CHANNEL_HT20, CHANNEL_HT40PLUS, CHANNEL_HT40MINUS};
const uint16_t FREQS[] = {2412, 2484, 5180, 5825};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 2 || size > 2 + 2 * 1628)
		return 0;
	const chip& c = CHIPS[(data[0] & 0xF) % (sizeof(CHIPS) / sizeof(CHIPS[0]))];
	words.assign(c.first_word + 1628, 0xFFFF);
	words[0] = data[0] & 0x80 ? 0x5AA5 : 0xA55A;
	for (size_t i = 2; i + 1 < size; i += 2)
		words[c.first_word + (i - 2) / 2] = uint16_t(data[i] | data[i + 1] << 8);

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
