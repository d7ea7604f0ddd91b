#pragma once
// The startup entries' order: started in this order, shut down in the reverse one.
#define STARTUP_ORDER_HEAP "01"     // "heap"
#define STARTUP_ORDER_EFI_TICK "02" // "efi_tick"
#define STARTUP_ORDER_DEVICES "03"  // "devices"
#define STARTUP_ORDER_RBG "04"      // "rbg"
#define STARTUP_ORDER_TCP "05"      // "tcp"
