#pragma once
// What the old buses (ISA, ISAPnP, EISA, MCA) share: one zeroed candidate record at a
// time, kept when a driver claims it and reused otherwise, and the removal of every
// claimed device at shutdown.
#include "core/device.h"
#include "core/malloc.h"
#include "libc/string.h"

namespace tarn {

// `Dev` starts with a `device dev` and has a `driver` whose remove takes a `Dev*`.
template <typename Dev> class bus_candidate {
public:
	bus_candidate() = default;
	bus_candidate(const bus_candidate&) = delete;
	bus_candidate& operator=(const bus_candidate&) = delete;
	~bus_candidate() { free(rec_); }

	// A zeroed record, or null when the heap is exhausted.
	Dev* next() {
		if (!rec_)
			rec_ = static_cast<Dev*>(zalloc(sizeof(Dev)));
		else
			memset(rec_, 0, sizeof(Dev));
		return rec_;
	}
	// Links the record under `root` for a driver's probe.
	void link(root_device* root) {
		INIT_LIST_HEAD(&rec_->dev.children);
		rec_->dev.parent = &root->dev;
		list_add_tail(&rec_->dev.siblings, &root->dev.children);
	}
	// Claimed, the bus owns it from now on; unclaimed, it comes off the bus to be reused.
	void settle(bool claimed) {
		if (claimed)
			rec_ = nullptr;
		else
			list_del(&rec_->dev.siblings);
	}

private:
	Dev* rec_ = nullptr;
};

// Offers `dev` to each id of each driver in order: the first matching id whose driver's
// probe returns 0 claims it, and its name becomes the device's driver name.
template <typename Dev, typename Driver, typename Match>
bool bus_offer(Dev* dev, table_range<const Driver> drivers, Match matches) {
	for (const Driver& driver : drivers) {
		for (uint32_t i = 0; i < driver.id_count; i++) {
			if (!matches(driver.ids[i], *dev))
				continue;
			dev->driver = &driver;
			dev->dev.driver_name = driver.ids[i].name;
			if (driver.probe(dev) == 0)
				return true;
		}
	}
	dev->driver = nullptr;
	dev->dev.driver_name = nullptr;
	return false;
}

template <typename Dev> void bus_remove_all(root_device* root) {
	list_for_each_entry_safe(child, &root->dev.children, Dev, dev.siblings) {
		child->driver->remove(child);
		list_del(&child->dev.siblings);
		free(child);
	}
}

} // namespace tarn
