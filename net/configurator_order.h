#pragma once
// The configurators' order: a device is configured by each in turn.
#define CONFIGURATOR_ORDER_DHCP "01" // "dhcp"
