#pragma once
// Checks every AR9xxx family's radio passes the same way, against an opened device on
// its model.
#include <gtest/gtest.h>
#include <string.h>
#include "tests/platform/models/ar9xxx.h"
#include "drivers/wireless/ar9xxx/driver.h"
#include "net/wlan/net80211.h"

namespace tarn::test {

// The AR9280 with its EEPROM image and the model's register arrays in place while it lives.
ar9xxx_model* make_ar9280_suite_chip();

// Association gives the chip the BSSID and AID (0x8008/0x800C) and starts calibration;
// losing it clears both registers and stops calibration.
inline void expect_bssid_follows_association(net80211_device* dev, const ar9xxx_model& model) {
	ar5416_hw* hw = net80211_priv<ar5416_priv>(dev)->hw;
	const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
	memcpy(dev->bssid, bssid, 6);
	dev->aid = 0xC005;
	dev->state |= NET80211_ASSOCIATED;
	ASSERT_EQ(dev->op->config(dev, NET80211_CFG_ASSOC), 0);
	EXPECT_EQ(model.reg(0x8008), 0x33221102u);
	EXPECT_EQ(model.reg(0x800C), 0x0144u | (0x0005u << 16)); // the AID without its top bits
	EXPECT_NE(hw->common.cal_next, 0u);
	dev->state &= uint16_t(~NET80211_ASSOCIATED);
	ASSERT_EQ(dev->op->config(dev, NET80211_CFG_ASSOC), 0);
	EXPECT_EQ(model.reg(0x8008), 0u);
	EXPECT_EQ(model.reg(0x800C), 0u);
	EXPECT_EQ(hw->common.cal_next, 0u);
}

} // namespace tarn::test
