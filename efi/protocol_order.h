#pragma once
// The order in which the optional firmware protocols are located at start.
#define EFI_PROTOCOL_ORDER_CONSOLE_CONTROL "01" // the framework Console Control protocol
#define EFI_PROTOCOL_ORDER_HII_DATABASE "02"    // HII Database
#define EFI_PROTOCOL_ORDER_THUNDERX "03"        // the ThunderX board configuration protocol
#define EFI_PROTOCOL_ORDER_ACPI_TABLE "04"      // ACPI Table
#define EFI_PROTOCOL_ORDER_RNG "05"             // RNG
