#pragma once
// The vetoed firmware drivers' order.
#define EFI_VETO_ORDER_DELL_IP4CONFIG "01" // "Dell Ip4Config"
