#pragma once
// The init functions' order: they run once, in this order, before anything else.
#define INIT_ORDER_CONSOLE "01"          // firmware console to text mode
#define INIT_ORDER_HEAP "02"             // heap_init
#define INIT_ORDER_TIMER "03"            // timer_select
#define INIT_ORDER_PCI_SETTINGS "04"     // the "pci" settings block
#define INIT_ORDER_PROCESSES "05"        // init_processes
#define INIT_ORDER_BUILTIN_SETTINGS "06" // builtin_settings_init
#define INIT_ORDER_SMBIOS_SETTINGS "07"  // the "smbios" settings block
#define INIT_ORDER_EMBEDDED_IMAGES "08"  // embedded_images_init
#define INIT_ORDER_NETDEV_SETTINGS "09"  // the "netX" settings block
