#pragma once
// The routing families' order: "route" prints each in turn.
#define ROUTING_FAMILY_ORDER_IPV4 "01" // IPv4
