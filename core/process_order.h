#pragma once
// The permanent processes' order: added to the run queue in this order at start.
#define PERMANENT_PROCESS_ORDER_IB_STEP "01"    // "ib_step"
#define PERMANENT_PROCESS_ORDER_NET_STEP "02"   // "net_step"
#define PERMANENT_PROCESS_ORDER_RETRY_STEP "03" // "retry_step"
