#pragma once
// The IB drivers' order: probed in this order for every registered IB device, removed in
// reverse; orders "90" to "99" are left to test drivers.
#define IB_DRIVER_ORDER_IPOIB "01" // "IPoIB"
