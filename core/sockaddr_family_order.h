#pragma once
// The address families' order: text goes to the first family that accepts it.
#define SOCKADDR_FAMILY_ORDER_IPV4 "01" // IPv4
