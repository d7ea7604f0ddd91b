#pragma once
// The root devices' order: the "devices" startup entry probes them in this order and
// removes them in the reverse one.
#define ROOT_DEVICE_ORDER_3C509 "01"  // "3c509"
#define ROOT_DEVICE_ORDER_EFI "02"    // "EFI"
#define ROOT_DEVICE_ORDER_EISA "03"   // "EISA"
#define ROOT_DEVICE_ORDER_HYPERV "04" // "Hyper-V"
#define ROOT_DEVICE_ORDER_ISA "05"    // "ISA"
#define ROOT_DEVICE_ORDER_ISAPNP "06" // "ISAPnP"
#define ROOT_DEVICE_ORDER_MCA "07"    // "MCA"
#define ROOT_DEVICE_ORDER_PCI "08"    // "PCI"
