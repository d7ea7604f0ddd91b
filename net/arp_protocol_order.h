#pragma once
// The ARP network protocols' order.
#define ARP_NET_PROTOCOL_ORDER_IPV4 "01" // "IP"
