#pragma once
// The 802.11 handshaker table's order.
#define NET80211_HANDSHAKER_ORDER_NONE "01" // open and static-WEP networks
#define NET80211_HANDSHAKER_ORDER_PSK "02"  // WPA and WPA2 pre-shared key
