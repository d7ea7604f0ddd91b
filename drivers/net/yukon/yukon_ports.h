#pragma once
// The per-port net devices of a Yukon or Yukon-2 function: both keep them in dev[2],
// and both drop a port that cannot be registered without failing the function.
#include "net/netdevice.h"

namespace tarn {

// Registers the device of `port`; on failure the device is dropped and forgotten.
template <typename Hw> int yukon_register_port(Hw* hw, unsigned port) {
	int rc = register_netdev(hw->dev[port]);
	if (rc != 0) {
		netdev_nullify(hw->dev[port]);
		netdev_put(hw->dev[port]);
		hw->dev[port] = nullptr;
	}
	return rc;
}

// Every port's device, last port first.
template <typename Hw, typename Fn> void yukon_each_port_down(Hw* hw, Fn fn) {
	for (unsigned p = 2; p-- > 0;) {
		if (hw->dev[p])
			fn(hw->dev[p]);
	}
}

inline void yukon_drop_port(net_device* netdev) {
	netdev_nullify(netdev);
	netdev_put(netdev);
}

} // namespace tarn
