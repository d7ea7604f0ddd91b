#pragma once
// The net drivers' order: told about each device in this order, its removal in the
// reverse one.
#define NET_DRIVER_ORDER_SNP "01"       // "SNP"
#define NET_DRIVER_ORDER_NEIGHBOUR "02" // "Neighbour"
