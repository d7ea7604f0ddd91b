#pragma once
// The URI openers' order: a URI goes to the first opener of its scheme.
#define URI_OPENER_ORDER_FILE "01"   // "file"
#define URI_OPENER_ORDER_HTTP "02"   // "http"
#define URI_OPENER_ORDER_ISCSI "03"  // "iscsi"
#define URI_OPENER_ORDER_TCP "04"    // "tcp"
#define URI_OPENER_ORDER_MTFTP "05"  // "mtftp"
#define URI_OPENER_ORDER_TFTM "06"   // "tftm"
#define URI_OPENER_ORDER_TFTP "07"   // "tftp"
#define URI_OPENER_ORDER_UDP "08"    // "udp"
#define URI_OPENER_ORDER_IB_SRP "09" // "ib_srp"
#define URI_OPENER_ORDER_AOE "10"    // "aoe"
