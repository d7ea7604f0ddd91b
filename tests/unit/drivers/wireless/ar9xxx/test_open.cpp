// The AR9002 family through the whole driver: probe on the register model with an EEPROM
// image of the chip's layout, open refused while the register arrays are not included,
// then with arrays the model supplies a full reset onto the first channel, channel
// changes (fast where the chip allows it) and a clean close.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include "tests/platform/models/ar9xxx.h"
#include "tests/platform/models/ar9xxx_eeprom_images.h"
#include "tests/platform/virtual_clock.h"
#include "tests/unit/drivers/wireless/ar9xxx/ar9002_bench.h"
#include "core/malloc.h"
#include "net/netdevice.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 12, 0);
const uint8_t MAC[6] = {0x00, 0x03, 0x7f, 0x0a, 0x0b, 0x0c};

struct ar9002_open : ::testing::TestWithParam<const ar9xxx_chip*> {
	ar9002_model_arrays arrays; // outlives the device, whose record points into it
	std::unique_ptr<ar9xxx_model> model;
	std::unique_ptr<pci_device_holder> holder;
	net80211_device* dev = nullptr;
	size_t heap_before = 0;

	void SetUp() override {
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
		heap_before = heap_statistics.used_bytes;
		model = std::make_unique<ar9xxx_model>(BDF, *GetParam());
		model->eeprom = ar9xxx_image_for(GetParam()->macversion, MAC).words();
		model->eeprom.resize(0x800, 0xffff);
		holder = std::make_unique<pci_device_holder>(BDF);
		ar9002_arrays = &ar9002_builtin_arrays;
		probe();
	}
	// The arrays are chosen once, at probe.
	void probe() {
		pci_device* pci = &holder->pci;
		if (dev)
			pci_remove(pci);
		dev = nullptr;
		ASSERT_EQ(pci_read_config(pci), 0);
		ASSERT_EQ(pci_find_driver(pci), 0);
		ASSERT_EQ(pci_probe(pci), 0);
		dev = static_cast<net80211_device*>(pci->priv);
	}
	void TearDown() override {
		if (dev) {
			netdev_close(dev->netdev);
			pci_remove(&holder->pci);
		}
		holder.reset();
		model.reset();
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "a heap block was not given back";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
	}
	ar5416_hw* hw() { return static_cast<ar5416_priv*>(dev->priv)->hw; }
	// Tunes to one of the channels the hardware lists, as the stack's channel hop does.
	int change_channel(uint16_t freq) {
		for (unsigned i = 0; i < dev->hw->nr_channels; i++)
			if (dev->hw->channels[i].center_freq == freq) {
				dev->channels[0] = dev->hw->channels[i];
				dev->nr_channels = 1;
				dev->channel = 0;
				return dev->op->config(dev, NET80211_CFG_CHANNEL);
			}
		return -1;
	}
	bool lists(uint16_t freq) const {
		for (unsigned i = 0; i < dev->hw->nr_channels; i++)
			if (dev->hw->channels[i].center_freq == freq)
				return true;
		return false;
	}
};

TEST_P(ar9002_open, RefusedWithoutTheRegisterArrays) {
	EXPECT_EQ(netdev_open(dev->netdev), AR9K_ENOTSUP_ARRAYS);
	EXPECT_NE(model->reg(0x981C), 1u); // the PHY never came up
}

TEST_P(ar9002_open, ResetsOntoChannelsWithModelArrays) {
	arrays.install();
	probe();
	ASSERT_EQ(netdev_open(dev->netdev), 0);
	EXPECT_EQ(model->freq, dev->channels[dev->channel].center_freq);
	EXPECT_EQ(model->reg(0x981C), 1u);
	bool fast_ok = GetParam()->macversion != AR_SREV_9280;
	unsigned warm = model->warm_resets;
	ASSERT_EQ(change_channel(2437), 0);
	EXPECT_EQ(model->freq, 2437);
	EXPECT_EQ(model->warm_resets == warm, fast_ok) << "the fast change is taken where allowed";
	if (GetParam()->macversion == AR_SREV_9280) {
		ASSERT_EQ(change_channel(2412), 0);
		EXPECT_EQ(model->synth_word & 0x3FFFFFF, 0xA0CCCCu);
		EXPECT_TRUE(lists(5180));
		if (lists(5180)) {
			ASSERT_EQ(change_channel(5180), 0);
			EXPECT_EQ(model->synth_word & 0x3FFFFFF, 0x2060000u);
			EXPECT_EQ(model->freq, 5180);
		}
	}
	// Closed and opened again, the full reset brings it back on a channel.
	netdev_close(dev->netdev);
	model->freq = 0;
	ASSERT_EQ(netdev_open(dev->netdev), 0);
	EXPECT_NE(model->freq, 0);
}

INSTANTIATE_TEST_SUITE_P(chips, ar9002_open, ::testing::Values(&AR9XXX_AR9280, &AR9XXX_AR9285, &AR9XXX_AR9287),
			 [](const ::testing::TestParamInfo<const ar9xxx_chip*>& i) {
				 return i.param->macversion == AR_SREV_9280   ? std::string("ar9280")
					: i.param->macversion == AR_SREV_9285 ? std::string("ar9285")
									      : std::string("ar9287");
			 });

} // namespace
