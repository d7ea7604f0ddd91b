#pragma once
// The tick sources' order: the first usable one is selected ("efi" has no probe, so it
// is always found; the host build's virtual clock takes "00").
#define TICK_SOURCE_ORDER_HYPERV "01" // "Hyper-V", the hypervisor's reference counter
#define TICK_SOURCE_ORDER_EFI "02"    // "efi", the firmware timer
