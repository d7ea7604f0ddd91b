#pragma once
// The neighbour discovery methods' order.
#define NEIGHBOUR_DISCOVERY_ORDER_ARP "01" // "ARP"
