// The Xen bus: front-end devices listed under the store's "device" directory, each
// handed to the Xen driver of its type, and the state handshake with their back ends.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/xen/xen.h"
#include "drivers/io.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

// Two nested directory reads turn the store's tree into devices: a type found in the driver table
// has its instances listed, and an instance becomes a xen_device linked under the parent and
// passed to the driver's probe. That parent list is the sole record of what was probed, so removal
// walks it, and a caller whose probe fails part way must still run the removal. A driver then
// publishes its own state under the stored key and polls the back end's under the stored path.
TARN_TABLE_DEFINE(xen_drivers);

constexpr unsigned XENBUS_OBJECT = error_object(driver_object::xen);
constexpr int XENBUS_ENOMEM = make_error(ENOMEM, XENBUS_OBJECT, 5);
constexpr int XENBUS_EINVAL_DOMID = make_error(EINVAL, XENBUS_OBJECT, 5);
constexpr unsigned long XENBUS_STATE_TIMEOUT = 5 * TICKS_PER_SEC;

// The time-out carries the last state read in its disambiguator.
constexpr int xenbus_etimedout(unsigned state) { return make_error(ETIMEDOUT, XENBUS_OBJECT, state); }

static const xen_driver* xen_find_driver(const char* type) {
	for (const xen_driver& driver : TARN_TABLE(xen_drivers)) {
		if (strcmp(driver.type, type) == 0)
			return &driver;
	}
	return nullptr;
}

static void xen_free_device(xen_device* xendev) {
	list_del(&xendev->dev.siblings);
	free(xendev->backend);
	free(xendev);
}

static int xen_probe_device(xen_hypervisor* xen, device* parent, const xen_driver* driver, const char* instance) {
	// The key lives in the same allocation as the device, so one free releases both. For type
	// "vif" and instance "0" the sum is 7 + 3 + 1 + 1 + 1 = 13 bytes: "device/vif/0" and its NUL.
	size_t key_len = strlen("device/") + strlen(driver->type) + 1 + strlen(instance) + 1;
	xen_device* xendev = static_cast<xen_device*>(zalloc(sizeof(*xendev) + key_len));
	if (!xendev)
		return XENBUS_ENOMEM;
	char* key = reinterpret_cast<char*>(xendev + 1);
	snprintf(key, key_len, "device/%s/%s", driver->type, instance);
	snprintf(xendev->dev.name, sizeof(xendev->dev.name), "%s/%s", driver->type, instance);
	xendev->dev.desc.bus_type = BUS_TYPE_XEN;
	xendev->dev.driver_name = driver->name;
	xendev->dev.parent = parent;
	INIT_LIST_HEAD(&xendev->dev.children);
	// Linked before the first step that can fail, because xen_free_device unlinks unconditionally.
	list_add_tail(&xendev->dev.siblings, &parent->children);
	xendev->xen = xen;
	xendev->key = key;
	xendev->driver = driver;

	int rc = xen_store_read(xen, &xendev->backend, key, "backend", nullptr);
	if (rc == 0)
		rc = xen_store_read_num(xen, &xendev->backend_id, key, "backend-id", nullptr);
	// Grants name the back end by a 16-bit domain id; the ids from DOMID_SELF up are special.
	if (rc == 0 && xendev->backend_id >= DOMID_SELF)
		rc = XENBUS_EINVAL_DOMID;
	if (rc == 0)
		rc = driver->probe(xendev);
	// The driver's remove is not called after a failed probe, so a driver must undo its own work
	// before returning an error.
	if (rc != 0)
		xen_free_device(xendev);
	return rc;
}

// Names in a directory reply: consecutive NUL-terminated strings.
template <typename F> static int xen_each_name(const char* names, size_t len, F f) {
	for (size_t at = 0; at < len;) {
		const char* name = names + at;
		// Advances before the callback runs; for "a" and "b" with their NULs, at goes 0, 2, 4 and
		// stops.
		at += strlen(name) + 1;
		if (*name) {
			int rc = f(name);
			if (rc != 0)
				return rc;
		}
	}
	return 0;
}

int xen_bus_probe(xen_hypervisor* xen, device* parent) {
	char* types;
	size_t types_len;
	int rc = xen_store_directory(xen, &types, &types_len, "device", nullptr);
	if (rc != 0)
		return rc;
	rc = xen_each_name(types, types_len, [&](const char* type) {
		const xen_driver* driver = xen_find_driver(type);
		// Returning 0 keeps the walk going past a type that has no driver.
		if (!driver)
			return 0;
		char* instances;
		size_t instances_len;
		int err = xen_store_directory(xen, &instances, &instances_len, "device", type, nullptr);
		if (err != 0)
			return err;
		err = xen_each_name(instances, instances_len, [&](const char* instance) {
			return xen_probe_device(xen, parent, driver, instance);
		});
		free(instances);
		return err;
	});
	free(types);
	return rc;
}

void xen_bus_remove(xen_hypervisor*, device* parent) {
	list_for_each_entry_safe(dev, &parent->children, device, siblings) {
		// The cast holds only while dev is the first member of xen_device. The safe form of the
		// loop is needed because the entry is freed inside it.
		xen_device* xendev = reinterpret_cast<xen_device*>(dev);
		xendev->driver->remove(xendev);
		xen_free_device(xendev);
	}
}

int xen_device_set_state(xen_device* xendev, unsigned state) {
	return xen_store_write_num(xendev->xen, state, xendev->key, "state", nullptr);
}

int xen_backend_get_state(xen_device* xendev) {
	unsigned long state;
	int rc = xen_store_read_num(xendev->xen, &state, xendev->backend, "state", nullptr);
	// Clearing the top bit keeps a state from looking like a negative error code.
	return rc != 0 ? rc : static_cast<int>(state & 0x7fffffff);
}

int xen_backend_wait_state(xen_device* xendev, unsigned state) {
	unsigned long start = currticks();
	int got = 0;
	// The unsigned difference stays right when the tick counter wraps.
	while (currticks() - start < XENBUS_STATE_TIMEOUT) {
		got = xen_backend_get_state(xendev);
		if (got < 0)
			return got;
		if (static_cast<unsigned>(got) == state)
			return 0;
		cpu_nap();
	}
	return xenbus_etimedout(static_cast<unsigned>(got));
}

} // namespace tarn
