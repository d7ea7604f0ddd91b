#pragma once
// The settings applicators' order: run in turn after every change that reaches the root,
// stopping at the first failure. The forms' rebuild comes after the six of the network.
#define SETTINGS_APPLICATOR_ORDER_DNS "01"              // DNS servers
#define SETTINGS_APPLICATOR_ORDER_IPV4_ROUTES "02"      // IPv4 routes
#define SETTINGS_APPLICATOR_ORDER_WLAN_ASSOCIATION "03" // 802.11 reassociation
#define SETTINGS_APPLICATOR_ORDER_TFTP "04"             // the TFTP base URI from "next-server"
#define SETTINGS_APPLICATOR_ORDER_MTU "05"              // MTU
#define SETTINGS_APPLICATOR_ORDER_SAN_RETRIES "06"      // SAN retry count
#define SETTINGS_APPLICATOR_ORDER_HII_FORMS "07"        // the firmware forms of option stores that came or went
