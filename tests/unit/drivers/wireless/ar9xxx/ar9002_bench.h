#pragma once
// A hardware record of the AR9002 family wired to the AR9xxx register model: register
// access through the driver's own operations, an EEPROM layer reduced to the parameters a
// test sets, and register arrays of the shapes the chips need with values the model
// supplies.
#include <map>
#include <vector>
#include "tests/platform/models/ar9xxx.h"
#include "drivers/wireless/ar9xxx/ar9002/ar9002.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn::test {

// Every array of every AR9002 version at its full shape, with values the model supplies:
// rows write scratch registers 0xE000 + 4 × row with (column << 16) | row. Installed for
// the driver while the record lives.
struct ar9002_model_arrays {
	std::vector<std::vector<uint32_t>> storage;
	ar9002_array_set set = ar9002_builtin_arrays;

	ar9002_model_arrays() {
		static_assert(sizeof(ar9002_version_arrays) % sizeof(ar9002_shape) == 0);
		for (ar9002_version_arrays* v :
		     {&set.ar5416, &set.ar9160, &set.ar9280, &set.ar9285, &set.ar9271, &set.ar9287}) {
			ar9002_shape* s = reinterpret_cast<ar9002_shape*>(v);
			for (size_t i = 0; i < sizeof(*v) / sizeof(ar9002_shape); i++) {
				if (!s[i].rows)
					continue;
				std::vector<uint32_t> vals;
				for (uint32_t r = 0; r < s[i].rows; r++) {
					vals.push_back(0xe000 + 4 * r);
					for (uint32_t c = 1; c < s[i].columns; c++)
						vals.push_back(c << 16 | r);
				}
				storage.push_back(vals);
				s[i].values = storage.back().data();
				s[i].given = s[i].rows;
			}
		}
	}
	void install() { ar9002_arrays = &set; }
	~ar9002_model_arrays() { ar9002_arrays = &ar9002_builtin_arrays; }
};

struct ar9002_bench {
	static constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 11, 0);
	static inline ar9002_bench* current = nullptr;

	ar9xxx_model m;
	ar5416_priv priv{};
	ar5416_hw hw{};
	net80211_device dev{};
	uint32_t params[40] = {};
	std::vector<uint16_t> spurs; // spur codes the EEPROM layer gives, in order
	unsigned txpower_calls = 0, board_calls = 0;

	static uint32_t get_param(ar5416_hw*, uint32_t p) { return p < 40 ? current->params[p] : 0; }
	static void set_board(ar5416_hw*, ar5416_channel*) { current->board_calls++; }
	static void set_txpower(ar5416_hw*, ar5416_channel*, uint16_t, uint8_t, uint8_t, uint8_t, bool) {
		current->txpower_calls++;
	}
	static uint16_t spur(ar5416_hw*, uint16_t i, bool) {
		return i < current->spurs.size() ? current->spurs[i] : AR_NO_SPUR;
	}
	static constexpr ar5416_eeprom_ops eep = {
		.check = nullptr,
		.get_param = get_param,
		.fill = nullptr,
		.get_version = nullptr,
		.get_revision = nullptr,
		.set_board_values = set_board,
		.set_addac = nullptr,
		.set_txpower = set_txpower,
		.get_spur_channel = spur,
	};

	ar9002_model_arrays arrays;

	// `edit` changes the model's arrays before the driver chooses among them.
	explicit ar9002_bench(const ar9xxx_chip& chip, bool with_arrays = true,
			      void (*edit)(ar9002_array_set&) = nullptr)
	    : m(BDF, chip) {
		current = this;
		if (edit)
			edit(arrays.set);
		if (with_arrays)
			arrays.install();
		priv.regs = io_window::mmio(ar9xxx_model::BAR, ar9xxx_model::BAR_SIZE);
		priv.hw = &hw;
		priv.dev = &dev;
		hw.reg_ops = ar5416_register_ops;
		hw.dev = &dev;
		hw.common.ah = &hw;
		hw.common.priv = &priv;
		hw.common.dev = &dev;
		hw.common.tx_chainmask = hw.common.rx_chainmask = chip.macversion == 0xC0 ? 1 : 3;
		hw.common.regulatory.power_limit = 63;
		memset(hw.common.bssidmask, 0xff, 6);
		static const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x01, 0x02, 0x03};
		memcpy(hw.common.macaddr, mac, 6);
		hw.devid = chip.device;
		hw.macversion = chip.macversion;
		hw.macrev = chip.macrev;
		hw.is_pciexpress = chip.pcie;
		hw.eep_ops = &eep;
		hw.config.max_txtrig_level = chip.macversion == 0xC0 ? 0x1f : 0x3f;
		hw.tx_trig_level = chip.macversion == 0xC0 ? 4 : 8;
		hw.caps.num_gpio_pins = 10;
		hw.sta_id1_defaults = 0x88000000;
		hw.slottime = 20;
		hw.globaltxtimeout = 0xffffffff;
		hw.power_mode = AR5416_PM_UNDEFINED;
		hw.led_pin = AR5416_NO_LED;
		params[EEP_MINOR_REV] = 20;
		params[EEP_NFTHRESH_2] = params[EEP_NFTHRESH_5] = uint8_t(-60);
		static const uint16_t freqs[] = {2412, 2437, 2484, 5180, 5170, 4915};
		for (uint16_t f : freqs) {
			net80211_channel& c = dev.channels[dev.nr_channels];
			c.band = f < 4000 ? NET80211_BAND_2GHZ : NET80211_BAND_5GHZ;
			c.center_freq = f;
			c.hw_value = dev.nr_channels;
			c.maxpower = 20;
			dev.nr_channels++;
		}
		ar9002_family_attach(&hw);
		hw.ops.cal_setup(&hw);
		hw.ops.choose_arrays(&hw);
		hw.ops.choose_gain_arrays(&hw);
		ar9002_ar9287_channel_arrays(&hw);
		if (hw.ops.rf_banks_alloc)
			hw.ops.rf_banks_alloc(&hw);
	}
	~ar9002_bench() {
		if (hw.ops.rf_banks_free)
			hw.ops.rf_banks_free(&hw);
		current = nullptr;
	}

	// The hardware channel record of a frequency the bench's device lists.
	ar5416_channel* chan(uint16_t freq) {
		for (unsigned i = 0; i < dev.nr_channels; i++)
			if (dev.channels[i].center_freq == freq) {
				dev.channel = uint8_t(i);
				ar5416_channel_update(&hw.channels[i], &dev.channels[i]);
				return &hw.channels[i];
			}
		return nullptr;
	}
	int reset(uint16_t freq, bool fast = false, ar5416_chan_cal* cal = nullptr) {
		return ar5416_hw_reset(&hw, chan(freq), cal, fast);
	}
	unsigned writes_of(uint32_t reg, uint32_t value) const {
		unsigned n = 0;
		for (auto& w : m.writes)
			n += w.first == reg && w.second == value;
		return n;
	}
};

} // namespace tarn::test
