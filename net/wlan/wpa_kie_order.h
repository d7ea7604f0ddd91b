#pragma once
// The WPA key-data handlers' order, one per descriptor version.
#define WPA_KIE_ORDER_TKIP "01" // version 1: HMAC-MD5 and ARC4
#define WPA_KIE_ORDER_CCMP "02" // version 2: HMAC-SHA1 and AES key wrap
