#pragma once
// The network layers' order as the transports see them.
#define TCPIP_NET_PROTOCOL_ORDER_IPV4 "01" // "IPv4"
