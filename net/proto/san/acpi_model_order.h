#pragma once
// The ACPI boot firmware tables' order: described and installed in this order.
#define ACPI_MODEL_ORDER_SBFT "01" // sBFT
#define ACPI_MODEL_ORDER_IBFT "02" // iBFT
#define ACPI_MODEL_ORDER_ABFT "03" // aBFT
