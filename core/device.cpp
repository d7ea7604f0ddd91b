/*
 * Probes the root devices at start-up, keeps those that are present in the devices list, and
 * removes them at shutdown.
 */
#include "core/device.h"
#include "core/init.h"

namespace tarn {

TARN_TABLE_DEFINE(root_devices);
TARN_TABLE_DEFINE(quiescers);

list_head devices = LIST_HEAD_INIT(devices);

void probe_root_devices(table_range<root_devices_table_type> roots) {
	for (root_device* rootdev : roots) {
		// Linked in before the probe, at the head, so shutdown removes the last probed bus first.
		list_add(&rootdev->dev.siblings, &devices);
		INIT_LIST_HEAD(&rootdev->dev.children);
		// A bus that fails to probe is simply absent.
		if (rootdev->driver->probe(rootdev) != 0)
			list_del_init(&rootdev->dev.siblings);
	}
}

void devices_startup() { probe_root_devices(TARN_TABLE(root_devices)); }

void devices_shutdown(int) {
	// Bus and device drivers are always removed, whatever takes over.
	list_for_each_entry_safe(rootdev, &devices, root_device, dev.siblings) {
		rootdev->driver->remove(rootdev);
		// The safe iterator allows the entry to be unlinked inside the loop.
		list_del_init(&rootdev->dev.siblings);
	}
}

STARTUP_ENTRY(STARTUP_ORDER_DEVICES) devices_startup_entry = {"devices", devices_startup, devices_shutdown};

device* device_identify(object_interface* intf) {
	object_interface* dest;
	auto op = intf_dest_op<&device_identify>(intf, &dest);
	device* dev = op ? op(interface_object(dest)) : nullptr;
	// intf_dest_op hands over a reference to dest; it is held until op has returned.
	interface_put(dest);
	return dev;
}

void quiesce() {
	for (auto& q : TARN_TABLE(quiescers))
		q.quiesce();
}

void unquiesce() {
	for (auto& q : TARN_TABLE(quiescers))
		q.unquiesce();
}

} // namespace tarn
