#pragma once
// The ISA driver table's order: the bus tries each driver's probe addresses in turn, so an
// earlier driver claims a shared address first. ISA_DRIVER(ISA_ORDER_NE) and so on.
#define ISA_ORDER_CS89X0 "01"  // "cs89x0"
#define ISA_ORDER_EEPRO "02"   // "eepro"
#define ISA_ORDER_NE "03"      // "ne"
#define ISA_ORDER_SMC9000 "04" // "SMC9000"
