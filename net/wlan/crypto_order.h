#pragma once
// The 802.11 cipher table's order.
#define NET80211_CRYPTO_ORDER_WEP "01"
#define NET80211_CRYPTO_ORDER_CCMP "02"
#define NET80211_CRYPTO_ORDER_TKIP "03"
