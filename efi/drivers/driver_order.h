#pragma once
// The firmware drivers' order: a handle binds to the first whose start succeeds, so a
// NIC whose UNDI cannot be started falls back to "SNP".
#define EFI_DRIVER_ORDER_PCI "01" // "PCI"
#define EFI_DRIVER_ORDER_NII "02" // "NII"
#define EFI_DRIVER_ORDER_SNP "03" // "SNP"
