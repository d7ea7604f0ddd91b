#pragma once
// The network protocols' order: a frame goes to the first protocol of its number.
#define NET_PROTOCOL_ORDER_IPV4 "01"  // "IP"
#define NET_PROTOCOL_ORDER_ARP "02"   // "ARP"
#define NET_PROTOCOL_ORDER_SLOW "03"  // "Slow"
#define NET_PROTOCOL_ORDER_STP "04"   // "STP"
#define NET_PROTOCOL_ORDER_AOE "05"   // "AoE"
#define NET_PROTOCOL_ORDER_EAPOL "06" // "EAPOL"
