// AR5xxx EEPROM images through what attach reads from them: the header, the radio
// settings of each mode, power calibration in its three formats, target powers and the
// conformance limits; then the MAC address, the capabilities and the RF-kill line they
// give, and the transmit power set up from them on channels of each band for each kind
// of radio. The first byte picks the chip version (AR5210, AR5211, AR5212), the radio
// and the PHY revision; the rest are the EEPROM's words, little-endian, from word 0
// (words past them read as a blank part's all ones).
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "core/malloc.h"
#include "drivers/wireless/ar5xxx/hw.h"
#include "tests/platform/io_model.h"

using namespace tarn;

namespace {

constexpr uint64_t BAR = 0xfe800000, BAR_SIZE = 0x10000;
constexpr uint32_t EE_BASE = 0x6000, EE_DATA = 0x6004, EE_STATUS = 0x600c;
constexpr uint32_t EE_DATA_V0 = 0x6800, EE_STATUS_V0 = 0x6c00, EE_DONE = 2;

// The chip as far as its EEPROM goes: from the AR5211 on, the word is written to the
// base register and a read command given, then status and data are read; the AR5210
// latches the word a read of its window names, then answers at its status and data
// addresses. Every other register keeps what was written.
struct eeprom_chip : test::register_model {
	std::vector<uint16_t> words;
	std::vector<uint32_t> regs = std::vector<uint32_t>(BAR_SIZE / 4, 0);
	unsigned version = 2;
	uint32_t latched = 0;
	bool pending = false;
	eeprom_chip() : register_model(MMIO, BAR, BAR_SIZE) {}
	uint16_t word(uint32_t w) const { return w < words.size() ? words[w] : 0xffff; }
	uint64_t read(uint64_t off, unsigned) override {
		if (version == 0 && off >= EE_BASE && off < EE_BASE + 0x1000) {
			if (pending && off == EE_STATUS_V0)
				return EE_DONE;
			if (pending && off == EE_DATA_V0) {
				pending = false;
				return word(latched);
			}
			latched = uint32_t(off - EE_BASE) / 4;
			pending = true;
			return 0;
		}
		if (version != 0 && off == EE_STATUS)
			return EE_DONE;
		if (version != 0 && off == EE_DATA)
			return word(latched);
		return regs[(off % BAR_SIZE) / 4];
	}
	void write(uint64_t off, unsigned, uint64_t v) override {
		if (off == EE_BASE)
			latched = uint32_t(v);
		regs[(off % BAR_SIZE) / 4] = uint32_t(v);
	}
};

struct channel {
	uint16_t freq, hw_value;
	unsigned ee_mode;
};
const channel CHANNELS[] = {
	{2412, CHANNEL_B, AR5K_EEPROM_MODE_11B}, {2484, CHANNEL_B, AR5K_EEPROM_MODE_11B},
	{2442, CHANNEL_G, AR5K_EEPROM_MODE_11G}, {5180, CHANNEL_A, AR5K_EEPROM_MODE_11A},
	{5500, CHANNEL_A, AR5K_EEPROM_MODE_11A}, {5825, CHANNEL_A, AR5K_EEPROM_MODE_11A},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static eeprom_chip* chip;
	if (!chip) {
		heap_init();
		chip = new eeprom_chip;
		chip->attach();
	}
	if (size < 1 || size > 1 + 2 * 0x400)
		return 0;
	chip->version = (data[0] & 3) == 3 ? 2 : data[0] & 3;
	chip->words.clear();
	for (size_t i = 1; i + 1 < size; i += 2)
		chip->words.push_back(uint16_t(data[i] | data[i + 1] << 8));
	chip->pending = false;
	std::fill(chip->regs.begin(), chip->regs.end(), 0);

	auto* hw = static_cast<ath5212_hw*>(tarn::zalloc(sizeof(ath5212_hw)));
	if (!hw)
		abort();
	hw->regs = io_window::mmio(BAR, BAR_SIZE);
	hw->version = chip->version;
	hw->radio = (data[0] >> 2) & 7;
	hw->phy_revision = data[0] & 0x20 ? 0x45 : 0x41;
	hw->srev = data[0] & 0x40 ? 0xf0 : 0x56;
	int rc = ath5212_hw_eeprom_init(hw);
	if (rc == 0) {
		uint8_t mac[6];
		(void)ath5212_hw_read_mac(hw, mac);
		ath5212_hw_fill_capabilities(hw);
		ath5212_rfkill_start(hw);
		for (const channel& c : CHANNELS) {
			(void)ath5212_hw_channel_ok(hw, c.freq, c.hw_value);
			(void)ath5212_hw_txpower(hw, c.freq, c.hw_value, c.ee_mode, data[0] >> 7 ? 63 : 0);
		}
		ath5212_rfkill_stop(hw);
	}
	ath5212_hw_eeprom_free(hw);
	tarn::free(hw);
	return 0;
}
