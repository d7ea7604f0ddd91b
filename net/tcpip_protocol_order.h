#pragma once
// The transports' order: a datagram goes to the first transport of its number.
#define TCPIP_PROTOCOL_ORDER_TCP "01"    // "TCP" (6)
#define TCPIP_PROTOCOL_ORDER_UDP "02"    // "UDP" (17)
#define TCPIP_PROTOCOL_ORDER_ICMPV4 "03" // "ICMPv4" (1)
