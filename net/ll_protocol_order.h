#pragma once
// The link layers' order.
#define LL_PROTOCOL_ORDER_ETHERNET "01" // "Ethernet"
#define LL_PROTOCOL_ORDER_IPOIB "02"    // "IPoIB"
#define LL_PROTOCOL_ORDER_WLAN "03"     // "802.11"
