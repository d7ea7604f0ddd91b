#pragma once
// The order in which the firmware's configuration tables are looked up at start.
#define EFI_CONFIG_TABLE_ORDER_SMBIOS "01" // SMBIOS
