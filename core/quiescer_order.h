#pragma once
// The quiescers' order.
#define QUIESCER_ORDER_HYPERV "01" // the Hyper-V support
