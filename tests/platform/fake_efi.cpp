/*
 * Implements UEFI boot services, runtime services and text consoles in host memory, so that EFI
 * code can run inside a test process. Constructing a fake_efi makes it current, fills its service
 * tables and points efi_systab at them; the service functions then reach its state through fw().
 * Time comes from the tick counter, and notifications run inside calls such as RestoreTPL, Stall
 * and SignalEvent, which dispatch signalled events. Misuse is reported through fault(), while
 * counters and lists record calls for tests to check. Instances nest and must be destroyed in
 * reverse order, since each puts back the one it replaced.
 */
#include <sys/mman.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/platform/fake_efi.h"
#include "tests/platform/fake_efi_image.h"
#include "core/timer.h"
#include "efi/env.h"
#include "efi/protocols/device_path.h"
#include "efi/protocols/driver_binding.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {

fake_efi* fake_efi::current;

namespace {

fake_efi& fw() { return *fake_efi::current; }

// Compares addresses with the live events only, so a null or closed handle gives null and is not
// dereferenced.
fake_efi_event* as_event(efi_event e) {
	for (auto& ev : fw().events) {
		if (ev.get() == e)
			return ev.get();
	}
	return nullptr;
}

// Task priority.
efi_tpl EFIAPI raise_tpl(efi_tpl new_tpl) {
	efi_tpl old = fw().tpl;
	if (new_tpl < old)
		fw().fault("RaiseTPL below the current level");
	fw().tpl = new_tpl;
	fw().tpl_history.push_back(new_tpl);
	return old;
}

void EFIAPI restore_tpl(efi_tpl old_tpl) {
	if (old_tpl > fw().tpl)
		fw().fault("RestoreTPL above the current level");
	fw().tpl = old_tpl;
	fw().tpl_history.push_back(old_tpl);
	// Events signalled while the level was high may run now. Timers are polled first so that those
	// already due take part in the same dispatch.
	fw().poll_timers();
	fw().dispatch();
}

// Memory.
bool memory_map_change(const char* what) {
	// Both allocators call this before they allocate. An allocation here would change the memory
	// map while boot services are being left, hence the fault.
	if (fw().in_exit_boot_services)
		fw().fault(std::string(what) + " inside an exit-boot-services notification");
	// A countdown set by the test: with 2, the next two allocations fail and the third succeeds.
	if (fw().fail_allocations > 0) {
		fw().fail_allocations--;
		return false;
	}
	return true;
}

// The argument and size checks come before memory_map_change(), so a request refused by them does
// not use up a planned failure.
efi_status EFIAPI allocate_pages(efi_allocate_type type, efi_memory_type, uintptr_t count,
				 efi_physical_address* memory) {
	if (!memory || count == 0)
		return EFI_INVALID_PARAMETER;
	if (type == AllocateAddress)
		return EFI_UNSUPPORTED;
	if (fw().max_pages && count > fw().max_pages)
		return EFI_OUT_OF_RESOURCES;
	if (!memory_map_change("AllocatePages"))
		return EFI_OUT_OF_RESOURCES;
	uint64_t limit = ~0ULL;
	if (type == AllocateMaxAddress) {
		// For this type *memory is also an input: the highest address the last byte of the block
		// may have.
		limit = *memory;
		fw().lowest_max_address = std::min(fw().lowest_max_address, limit);
	} else {
		fw().any_address_allocations++;
	}
	// Low memory, so that a maximum address of 4 GiB can be honoured on the host too.
	void* p = mmap(nullptr, count * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
		       -1, 0);
	if (p == MAP_FAILED)
		return EFI_OUT_OF_RESOURCES;
	uintptr_t addr = reinterpret_cast<uintptr_t>(p);
	// Tests the last byte, not the end: two 4 KiB pages at 0x10000 end at 0x11fff, so a limit of
	// 0x11fff is still met.
	if (addr + count * EFI_PAGE_SIZE - 1 > limit) {
		munmap(p, count * EFI_PAGE_SIZE);
		return EFI_OUT_OF_RESOURCES;
	}
	// The start address is the key and the page count the value; free_pages(), pages_hold() and
	// the destructor all work from this record.
	fw().pages[addr] = count;
	*memory = addr;
	return EFI_SUCCESS;
}

efi_status EFIAPI free_pages(efi_physical_address memory, uintptr_t count) {
	if (fw().in_exit_boot_services)
		fw().fault("FreePages inside an exit-boot-services notification");
	auto it = fw().pages.find(static_cast<uintptr_t>(memory));
	// A block must be freed whole, by its start address and its full page count; part of a block
	// is refused.
	if (it == fw().pages.end() || it->second != count) {
		fw().fault("FreePages of pages never allocated");
		return EFI_NOT_FOUND;
	}
	munmap(reinterpret_cast<void*>(it->first), count * EFI_PAGE_SIZE);
	fw().pages.erase(it);
	return EFI_SUCCESS;
}

efi_status EFIAPI allocate_pool(efi_memory_type, uintptr_t size, void** buffer) {
	if (!buffer)
		return EFI_INVALID_PARAMETER;
	if (!memory_map_change("AllocatePool"))
		return EFI_OUT_OF_RESOURCES;
	// malloc(0) may return null, so an empty request takes one byte and still gets an address of
	// its own as the key in pools.
	void* p = std::malloc(size ? size : 1);
	fw().pools[p] = size;
	*buffer = p;
	return EFI_SUCCESS;
}

efi_status EFIAPI free_pool(void* buffer) {
	if (fw().in_exit_boot_services)
		fw().fault("FreePool inside an exit-boot-services notification");
	// The lookup comes before the release, so a pointer that is not in the table never reaches
	// free().
	auto it = fw().pools.find(buffer);
	if (it == fw().pools.end()) {
		fw().fault("FreePool of a buffer never allocated");
		return EFI_INVALID_PARAMETER;
	}
	std::free(buffer);
	fw().pools.erase(it);
	return EFI_SUCCESS;
}

// Events and timers.
efi_status EFIAPI create_event(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify, void* context,
			       efi_event* event) {
	if (!event)
		return EFI_INVALID_PARAMETER;
	// A notified event needs a function and a level above TPL_APPLICATION: dispatch() only runs
	// events strictly above the current level, so one at application level would never be
	// delivered.
	if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) &&
	    (!notify || notify_tpl <= TPL_APPLICATION || notify_tpl > TPL_HIGH_LEVEL))
		return EFI_INVALID_PARAMETER;
	if (fw().fail_events > 0) {
		fw().fail_events--;
		return EFI_OUT_OF_RESOURCES;
	}
	auto ev = std::make_unique<fake_efi_event>();
	ev->type = type;
	ev->notify_tpl = notify_tpl;
	ev->notify = notify;
	ev->context = context;
	*event = ev.get();
	// The handle given to the caller is the object's address. Moving the unique_ptr leaves the
	// object in place, so the handle stays valid until close_event().
	fw().events.push_back(std::move(ev));
	return EFI_SUCCESS;
}

efi_status EFIAPI set_timer(efi_event event, efi_timer_delay type, uint64_t trigger) {
	fake_efi_event* ev = as_event(event);
	if (!ev || !(ev->type & EVT_TIMER))
		return EFI_INVALID_PARAMETER;
	ev->timer = type;
	// The trigger is relative and in units of 100 ns, the same as now(). A trigger of 0 makes the
	// event due at the next poll.
	ev->due = fake_efi::now() + trigger;
	ev->period = type == TimerPeriodic ? trigger : 0;
	return EFI_SUCCESS;
}

efi_status EFIAPI check_event(efi_event event);

efi_status EFIAPI wait_for_event(uintptr_t count, efi_event* event, uintptr_t* index) {
	if (fw().tpl != TPL_APPLICATION)
		return EFI_UNSUPPORTED;
	if (!count || !event || !index)
		return EFI_INVALID_PARAMETER;
	// Bounded: a wait nothing can end is a test failure, not a hang.
	for (int spin = 0; spin < 100000; spin++) {
		for (uintptr_t i = 0; i < count; i++) {
			// check_event() clears the signal it reports, so only the first ready event is
			// consumed and later ones in the list stay signalled for another wait.
			if (check_event(event[i]) == EFI_SUCCESS) {
				*index = i;
				return EFI_SUCCESS;
			}
		}
		// Moves the clock on so that a timer in the list can come due by the next round of checks.
		virtual_clock_advance(1);
	}
	fw().fault("WaitForEvent never ended");
	return EFI_TIMEOUT;
}

efi_status EFIAPI signal_event(efi_event event) {
	fake_efi_event* ev = as_event(event);
	if (!ev)
		return EFI_INVALID_PARAMETER;
	// If the event has a signal notification above the current level, it runs before this call
	// returns. Otherwise the event stays signalled until the level drops.
	fw().signal(ev);
	fw().dispatch();
	return EFI_SUCCESS;
}

efi_status EFIAPI close_event(efi_event event) {
	auto& evs = fw().events;
	for (auto it = evs.begin(); it != evs.end(); ++it) {
		if (it->get() == event) {
			// Destroys the object, and with it an armed timer or an undelivered signal, since both
			// are kept in the event itself.
			evs.erase(it);
			return EFI_SUCCESS;
		}
	}
	fw().fault("CloseEvent of an unknown event");
	return EFI_INVALID_PARAMETER;
}

efi_status EFIAPI check_event(efi_event event) {
	fake_efi_event* ev = as_event(event);
	// Events with a signal notification are consumed by dispatch(), so they cannot be polled here.
	if (!ev || (ev->type & EVT_NOTIFY_SIGNAL))
		return EFI_INVALID_PARAMETER;
	fw().poll_timers();
	// A wait notification gets the chance to signal its own event, at its own level; the test
	// below then sees the result. The console's key event works this way.
	if (!ev->signaled && (ev->type & EVT_NOTIFY_WAIT)) {
		efi_tpl old = fw().tpl;
		fw().tpl = ev->notify_tpl;
		ev->notify(ev, ev->context);
		fw().tpl = old;
	}
	if (ev->signaled) {
		ev->signaled = false;
		return EFI_SUCCESS;
	}
	return EFI_NOT_READY;
}

// Protocol database.
efi_status EFIAPI install_protocol_interface(efi_handle* handle, const efi_guid* guid, efi_interface_type,
					     void* interface) {
	if (!handle || !guid)
		return EFI_INVALID_PARAMETER;
	return fw().install(handle, *guid, interface);
}

// Changes nothing, so that uninstall_multiple_protocol_interfaces() can test a whole list before
// removing from it. Driver and exclusive opens block removal; other opens do not.
efi_status removable(efi_handle handle, const efi_guid* guid, void* interface) {
	fake_efi_interface* intf = fw().find(handle, *guid);
	if (!intf || intf->interface != interface)
		return EFI_NOT_FOUND;
	for (auto& o : intf->opens) {
		if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE))
			return EFI_ACCESS_DENIED;
	}
	return EFI_SUCCESS;
}

efi_status uninstall(efi_handle handle, const efi_guid* guid, void* interface) {
	efi_status st = removable(handle, guid, interface);
	if (efi_is_error(st))
		return st;
	auto* h = static_cast<fake_efi_handle*>(handle);
	// The distance from data() to the entry found is its index. Erasing it shifts the later
	// entries, so interface pointers obtained earlier for this handle must not be used afterwards.
	h->protocols.erase(h->protocols.begin() + (h->find(*guid) - h->protocols.data()));
	// As in firmware, a handle goes with its last protocol.
	if (h->protocols.empty())
		std::erase_if(fw().handles, [h](const auto& p) { return p.get() == h; });
	return EFI_SUCCESS;
}

efi_status EFIAPI uninstall_protocol_interface(efi_handle handle, const efi_guid* guid, void* interface) {
	if (!fw().valid(handle) || !guid)
		return EFI_INVALID_PARAMETER;
	return uninstall(handle, guid, interface);
}

efi_status EFIAPI handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
	if (!fw().valid(handle) || !guid || !interface)
		return EFI_INVALID_PARAMETER;
	fake_efi_interface* intf = fw().find(handle, *guid);
	if (!intf)
		return EFI_UNSUPPORTED;
	*interface = intf->interface;
	return EFI_SUCCESS;
}

efi_status EFIAPI stall(uintptr_t usecs) {
	udelay(usecs);
	// Timers that came due during the delay are signalled and their notifications run before the
	// caller continues.
	fw().poll_timers();
	fw().dispatch();
	return EFI_SUCCESS;
}

efi_status EFIAPI set_watchdog_timer(uintptr_t timeout, uint64_t code, uintptr_t size, char16_t* data) {
	fw().watchdog_sets++;
	fw().watchdog_timeout = timeout;
	fw().watchdog_code = code;
	// The size is in bytes: 8 bytes make 4 characters. Null data gives an empty string whatever
	// the size.
	fw().watchdog_data.assign(data ? data : u"", data ? size / sizeof(char16_t) : 0);
	return EFI_SUCCESS;
}

// OpenProtocol's rules on attributes: drivers (BY_DRIVER) and exclusive users keep
// others out; the fake refuses where real firmware would first try to disconnect.
efi_status EFIAPI open_protocol(efi_handle handle, const efi_guid* guid, void** interface, efi_handle agent,
				efi_handle controller, uint32_t attributes) {
	if (!fw().valid(handle) || !guid)
		return EFI_INVALID_PARAMETER;
	// A test open only asks whether the protocol is there, so it alone may pass no result pointer.
	if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && !interface)
		return EFI_INVALID_PARAMETER;
	bool needs_agent = attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE |
					 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
	// An exclusive open must name its agent but not a controller.
	bool needs_controller = attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
	if ((needs_agent && !fw().valid(agent)) || (needs_controller && !fw().valid(controller)))
		return EFI_INVALID_PARAMETER;
	// The attributes are matched as a whole value, so driver with exclusive is the one combination
	// accepted.
	switch (attributes) {
	case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
	case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
	case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
	case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
	case EFI_OPEN_PROTOCOL_BY_DRIVER:
	case EFI_OPEN_PROTOCOL_EXCLUSIVE:
	case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
		break;
	default:
		return EFI_INVALID_PARAMETER;
	}
	fake_efi_interface* intf = fw().find(handle, *guid);
	if (!intf)
		return EFI_UNSUPPORTED;
	// Returns before the open list is touched, so a test open leaves no record.
	if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
		return EFI_SUCCESS;
	bool by_driver = attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
	bool exclusive = attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
	// Only driver and exclusive requests are checked for conflicts; the other kinds succeed even
	// while a driver holds the protocol.
	if (by_driver || exclusive) {
		for (auto& o : intf->opens) {
			bool o_driver = o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
			bool o_exclusive = o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
			// Must come before the denial below, because the agent's own earlier open would
			// otherwise count as a conflict.
			if (o.agent == agent && o.attributes == attributes && by_driver) {
				*interface = intf->interface;
				return EFI_ALREADY_STARTED;
			}
			if (o_exclusive || o_driver)
				return EFI_ACCESS_DENIED;
		}
	}
	*interface = intf->interface;
	for (auto& o : intf->opens) {
		// Identical opens share one record: three equal calls leave a single entry with a count of
		// 3.
		if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
			o.count++;
			return EFI_SUCCESS;
		}
	}
	intf->opens.push_back({agent, controller, attributes, 1});
	return EFI_SUCCESS;
}

efi_status EFIAPI close_protocol(efi_handle handle, const efi_guid* guid, efi_handle agent, efi_handle controller) {
	if (!fw().valid(handle) || !guid || !fw().valid(agent))
		return EFI_INVALID_PARAMETER;
	fake_efi_interface* intf = fw().find(handle, *guid);
	if (!intf)
		return EFI_NOT_FOUND;
	auto& opens = intf->opens;
	// Removes all records of this agent and controller, whatever their attributes or count, so one
	// close undoes several equal opens.
	auto end = std::remove_if(opens.begin(), opens.end(), [&](const fake_efi_open& o) {
		return o.agent == agent && o.controller == controller;
	});
	if (end == opens.end())
		return EFI_NOT_FOUND;
	opens.erase(end, opens.end());
	return EFI_SUCCESS;
}

efi_status EFIAPI locate_protocol(const efi_guid* guid, void*, void** interface) {
	if (!guid || !interface)
		return EFI_INVALID_PARAMETER;
	for (auto& h : fw().handles) {
		if (fake_efi_interface* intf = h->find(*guid)) {
			*interface = intf->interface;
			return EFI_SUCCESS;
		}
	}
	*interface = nullptr;
	return EFI_NOT_FOUND;
}

// The handles carrying a protocol (or all), in installation order, in a pool buffer.
efi_status EFIAPI locate_handle_buffer(efi_locate_search_type type, const efi_guid* guid, void*, uintptr_t* count,
				       efi_handle** buffer) {
	if (!count || !buffer || (type == ByProtocol && !guid) || (type != ByProtocol && type != AllHandles))
		return EFI_INVALID_PARAMETER;
	std::vector<efi_handle> found;
	for (auto& h : fw().handles) {
		if (type == AllHandles || h->find(*guid))
			found.push_back(h.get());
	}
	if (found.empty())
		return EFI_NOT_FOUND;
	void* pool;
	// The caller owns the buffer and returns it with FreePool. Going through allocate_pool() also
	// means a planned allocation failure applies here.
	efi_status st = allocate_pool(EfiBootServicesData, found.size() * sizeof(efi_handle), &pool);
	if (efi_is_error(st))
		return st;
	memcpy(pool, found.data(), found.size() * sizeof(efi_handle));
	*count = found.size();
	*buffer = static_cast<efi_handle*>(pool);
	return EFI_SUCCESS;
}

efi_status EFIAPI install_multiple_protocol_interfaces(efi_handle* handle, ...) {
	if (!handle)
		return EFI_INVALID_PARAMETER;
	std::vector<std::pair<const efi_guid*, void*>> pairs;
	// EFIAPI functions use the Microsoft calling convention, whose variable arguments need these
	// builtins instead of the usual va_list.
	__builtin_ms_va_list args;
	__builtin_ms_va_start(args, handle);
	// The list is pairs of GUID and interface, ended by a null GUID.
	while (const efi_guid* guid = __builtin_va_arg(args, const efi_guid*))
		pairs.emplace_back(guid, __builtin_va_arg(args, void*));
	__builtin_ms_va_end(args);
	// With a null *handle the first install creates a handle and stores it there. A rollback
	// removes that handle along with its last protocol, so the null must be put back.
	efi_handle original = *handle;
	for (size_t i = 0; i < pairs.size(); i++) {
		efi_status st = fw().install(handle, *pairs[i].first, pairs[i].second);
		if (efi_is_error(st)) {
			// All or nothing.
			for (size_t j = 0; j < i; j++)
				uninstall(*handle, pairs[j].first, pairs[j].second);
			*handle = original;
			return st;
		}
	}
	return EFI_SUCCESS;
}

efi_status EFIAPI uninstall_multiple_protocol_interfaces(efi_handle handle, ...) {
	if (!fw().valid(handle))
		return EFI_INVALID_PARAMETER;
	std::vector<std::pair<const efi_guid*, void*>> pairs;
	__builtin_ms_va_list args;
	__builtin_ms_va_start(args, handle);
	while (const efi_guid* guid = __builtin_va_arg(args, const efi_guid*))
		pairs.emplace_back(guid, __builtin_va_arg(args, void*));
	__builtin_ms_va_end(args);
	// All or nothing, checked before anything goes: the handle may go with its last protocol.
	for (auto& [guid, interface] : pairs) {
		if (efi_is_error(removable(handle, guid, interface)))
			return EFI_INVALID_PARAMETER;
	}
	for (auto& [guid, interface] : pairs)
		uninstall(handle, guid, interface);
	return EFI_SUCCESS;
}

// The handle whose device path is the longest prefix of *path and carries the protocol.
efi_status EFIAPI locate_device_path(const efi_guid* guid, efi_device_path_protocol** path, efi_handle* device) {
	if (!guid || !path || !*path || !device)
		return EFI_INVALID_PARAMETER;
	auto* want = reinterpret_cast<const uint8_t*>(*path);
	// Leaves out the end node, a bare header, which would otherwise keep a shorter path from
	// matching as a prefix.
	size_t want_len = efi_devpath_len(*path) - sizeof(efi_device_path_protocol);
	efi_handle best = nullptr;
	size_t best_len = 0;
	for (auto& h : fw().handles) {
		fake_efi_interface* dp = h->find(EFI_DEVICE_PATH_PROTOCOL_GUID);
		if (!dp || !h->find(*guid))
			continue;
		auto* have = static_cast<const efi_device_path_protocol*>(dp->interface);
		size_t have_len = efi_devpath_len(have) - sizeof(efi_device_path_protocol);
		if (have_len > want_len || std::memcmp(have, want, have_len) != 0)
			continue;
		// A prefix must end on a node boundary of the wanted path.
		size_t at = 0;
		// Steps through the wanted path node by node. With nodes of 12 and 6 bytes, a length of 12
		// or 18 is reached exactly, while 14 is overshot to 18 and refused.
		while (at < have_len)
			at += efi_devpath_node_len(reinterpret_cast<const efi_device_path_protocol*>(want + at));
		if (at != have_len)
			continue;
		// Testing best as well lets an empty path match with length 0. Among equal lengths the
		// later handle wins.
		if (!best || have_len >= best_len) {
			best = h.get();
			best_len = have_len;
		}
	}
	// On a match *path moves past the matched nodes to the rest of the path; without one, both
	// outputs keep their values.
	if (!best)
		return EFI_NOT_FOUND;
	*device = best;
	*path = reinterpret_cast<efi_device_path_protocol*>(const_cast<uint8_t*>(want) + best_len);
	return EFI_SUCCESS;
}

// Gives null for a handle that has gone or has no driver binding, so the loops that connect and
// disconnect can skip it.
efi_driver_binding_protocol* binding_of(efi_handle handle) {
	fake_efi_interface* intf = fw().find(handle, EFI_DRIVER_BINDING_PROTOCOL_GUID);
	return intf ? static_cast<efi_driver_binding_protocol*>(intf->interface) : nullptr;
}

efi_status EFIAPI connect_controller(efi_handle controller, efi_handle* drivers, efi_device_path_protocol* remaining,
				     efi_boolean) {
	if (!fw().valid(controller))
		return EFI_INVALID_PARAMETER;
	fw().connects++;
	// Lets a test force a result before any driver is asked; the call is counted all the same.
	if (efi_is_error(fw().connect_status))
		return fw().connect_status;
	// The candidates are copied first because a driver's start() may install new handles, which
	// would change the list being walked.
	std::vector<efi_handle> candidates;
	if (drivers) {
		for (efi_handle* d = drivers; *d; d++)
			candidates.push_back(*d);
	} else {
		for (auto& h : fw().handles) {
			if (binding_of(h.get()))
				candidates.push_back(h.get());
		}
	}
	bool started = false;
	// Every candidate that supports the controller is started, not just the first, and one success
	// is enough for the call to succeed.
	for (efi_handle d : candidates) {
		efi_driver_binding_protocol* binding = binding_of(d);
		if (!binding || efi_is_error(binding->supported(binding, controller, remaining)))
			continue;
		if (!efi_is_error(binding->start(binding, controller, remaining)))
			started = true;
	}
	return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

efi_status EFIAPI disconnect_controller(efi_handle controller, efi_handle driver, efi_handle) {
	if (!fw().valid(controller))
		return EFI_INVALID_PARAMETER;
	fw().disconnects++;
	// Agents are gathered before any is stopped, because stop() may close protocols and so change
	// the lists read here. An agent with several driver opens is listed once.
	std::vector<efi_handle> agents;
	for (auto& p : static_cast<fake_efi_handle*>(controller)->protocols) {
		for (auto& o : p.opens) {
			if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (!driver || o.agent == driver) &&
			    std::find(agents.begin(), agents.end(), o.agent) == agents.end())
				agents.push_back(o.agent);
		}
	}
	efi_status result = EFI_SUCCESS;
	for (efi_handle a : agents) {
		efi_driver_binding_protocol* binding = binding_of(a);
		if (!binding)
			continue;
		// A child count of zero asks the driver to stop managing the controller itself. After an
		// error the remaining agents are still stopped, and the last error is returned.
		efi_status st = binding->stop(binding, controller, 0, nullptr);
		if (efi_is_error(st))
			result = st;
	}
	return result;
}

efi_status EFIAPI unload_image(efi_handle image) {
	if (!fw().valid(image))
		return EFI_INVALID_PARAMETER;
	// Only records the request; the handle and its protocols stay in the database.
	fw().unloaded.push_back(image);
	return EFI_SUCCESS;
}

// Runtime services.
efi_status EFIAPI get_time(efi_time* t, efi_time_capabilities*) {
	if (!t)
		return EFI_INVALID_PARAMETER;
	if (efi_is_error(fw().time_status))
		return fw().time_status;
	*t = fw().time;
	return EFI_SUCCESS;
}

// Records the request and returns, unlike real firmware, so the calling code runs on after a
// reset.
void EFIAPI reset_system(efi_reset_type type, efi_status, uintptr_t, void*) { fw().resets.push_back(type); }

// Consoles.
efi_status EFIAPI output_string(efi_simple_text_output_protocol*, char16_t* s) {
	fw().output += s;
	return EFI_SUCCESS;
}
efi_status EFIAPI set_attribute(efi_simple_text_output_protocol*, uintptr_t attr) {
	fw().attributes.push_back(attr);
	// Kept in step so that code reading the console mode sees the attribute set last.
	fw().con_out_mode.attribute = static_cast<int32_t>(attr);
	return EFI_SUCCESS;
}
efi_status EFIAPI clear_screen(efi_simple_text_output_protocol*) {
	fw().clears++;
	return EFI_SUCCESS;
}
efi_status EFIAPI set_cursor_position(efi_simple_text_output_protocol*, uintptr_t col, uintptr_t row) {
	fw().cursor_moves.emplace_back(col, row);
	return EFI_SUCCESS;
}
efi_status EFIAPI enable_cursor(efi_simple_text_output_protocol*, efi_boolean visible) {
	fw().cursor_visibility.push_back(visible != 0);
	return EFI_SUCCESS;
}
efi_status EFIAPI read_key_stroke(efi_simple_text_input_protocol*, efi_input_key* key) {
	if (fw().keys.empty())
		return EFI_NOT_READY;
	*key = fw().keys.front();
	fw().keys.pop_front();
	return EFI_SUCCESS;
}
// Signals the key event while keystrokes are queued, which is how check_event() and
// wait_for_event() learn of a key. The key itself stays queued until read_key_stroke() takes it.
void EFIAPI wait_for_key_notify(efi_event event, void*) {
	if (!fw().keys.empty())
		fw().signal(static_cast<fake_efi_event*>(event));
}

} // namespace

// Multiplying before dividing keeps fractions of a second: 512 ticks give 5,000,000 units, which
// is half a second.
uint64_t fake_efi::now() {
	// 1024 ticks a second, 10^7 units of 100 ns.
	return static_cast<uint64_t>(currticks()) * 10000000ULL / TICKS_PER_SEC;
}

void fake_efi::signal(fake_efi_event* ev) { ev->signaled = true; }

// Only marks events as signalled; running their notifications is left to dispatch().
void fake_efi::poll_timers() {
	uint64_t t = now();
	for (auto& ev : events) {
		if (ev->timer == TimerCancel || ev->due > t)
			continue;
		signal(ev.get());
		// Moves the due time to the first period after now: due 100, period 50 and now 230 give
		// (130 / 50 + 1) * 50 = 150, so the next is due at 250.
		if (ev->timer == TimerPeriodic && ev->period) {
			// Periods that passed while the event was pending coalesce into one signal.
			ev->due += ((t - ev->due) / ev->period + 1) * ev->period;
		} else {
			// Disarmed, as every later poll would otherwise signal it again.
			ev->timer = TimerCancel;
		}
	}
}

void fake_efi::dispatch() {
	// Highest level first, each at its own level, while it stays above the current one.
	for (int guard = 0; guard < 1000; guard++) {
		fake_efi_event* next = nullptr;
		for (auto& ev : events) {
			// Strict comparisons mean that events at the current level wait, and that among equal
			// levels the one created first runs first.
			if (ev->signaled && (ev->type & EVT_NOTIFY_SIGNAL) && ev->notify_tpl > tpl &&
			    (!next || ev->notify_tpl > next->notify_tpl))
				next = ev.get();
		}
		if (!next)
			return;
		// Cleared before the call, so that the function can signal its own event again and be run
		// once more.
		next->signaled = false;
		next->notified++;
		efi_tpl old = tpl;
		// With the level raised, a dispatch nested inside the notify function can pick only events
		// of a still higher level. The event is not touched after the call, so the function may
		// close it.
		tpl = next->notify_tpl;
		next->notify(next, next->context);
		tpl = old;
	}
	fault("event notifications never settle");
}

void fake_efi::exit_boot_services() {
	// While this is set, the page and pool services report a fault.
	in_exit_boot_services = true;
	// Collected first, because a notify function may create events and so change the list being
	// walked.
	std::vector<fake_efi_event*> group;
	for (auto& ev : events) {
		if (ev->type == EVT_SIGNAL_EXIT_BOOT_SERVICES)
			group.push_back(ev.get());
	}
	for (fake_efi_event* ev : group) {
		efi_tpl old = tpl;
		tpl = ev->notify_tpl;
		// Called directly, not through dispatch(), so the signalled flag and the notified count
		// are left alone.
		ev->notify(ev, ev->context);
		tpl = old;
	}
	in_exit_boot_services = false;
}

// Includes the key event that the constructor creates for console input.
size_t fake_efi::live_events() const { return events.size(); }

size_t fake_efi::pages_outstanding() const {
	size_t n = 0;
	for (auto& [addr, count] : pages)
		n += count;
	return n;
}

bool fake_efi::pages_hold(uintptr_t addr, size_t len) const {
	// Finds the first block that starts after addr; the one before it is the only block that can
	// contain addr. A range that runs on into a neighbouring block is not accepted.
	auto it = pages.upper_bound(addr);
	if (it == pages.begin())
		return false;
	--it;
	size_t size = it->second * EFI_PAGE_SIZE;
	// Working with offsets avoids overflow in addr + len. In a one-page block, offset 4080 with 16
	// bytes fits exactly and 17 bytes do not.
	return addr - it->first <= size && len <= size - (addr - it->first);
}

// Compares addresses without reading through the handle, so stale handles can be tested. The casts
// to fake_efi_handle elsewhere rely on this check.
bool fake_efi::valid(efi_handle handle) const {
	for (auto& h : handles) {
		if (h.get() == handle)
			return true;
	}
	return false;
}

efi_handle fake_efi::new_handle() {
	handles.push_back(std::make_unique<fake_efi_handle>());
	return handles.back().get();
}

// The pointer returned lasts only until a protocol is added to or removed from this handle.
fake_efi_interface* fake_efi_handle::find(const efi_guid& guid) {
	for (auto& p : protocols) {
		if (p.guid == guid)
			return &p;
	}
	return nullptr;
}

fake_efi_interface* fake_efi::find(efi_handle handle, const efi_guid& guid) {
	return valid(handle) ? static_cast<fake_efi_handle*>(handle)->find(guid) : nullptr;
}

efi_status fake_efi::install(efi_handle* handle, const efi_guid& guid, void* interface) {
	if (!*handle)
		*handle = new_handle();
	else if (!valid(*handle))
		return EFI_INVALID_PARAMETER;
	// A handle carries a GUID at most once. A handle created just above has no protocols yet, so
	// this refusal never leaves an empty new handle behind.
	if (find(*handle, guid))
		return EFI_INVALID_PARAMETER;
	static_cast<fake_efi_handle*>(*handle)->protocols.push_back({guid, interface, {}});
	return EFI_SUCCESS;
}

void fake_efi::make_image(std::vector<uint8_t> path) {
	// Stored before the install because the interface is a pointer to these bytes; the vector must
	// not be resized while the protocol is installed.
	device_path = std::move(path);
	device = nullptr;
	install(&device, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path.data());
	loaded_image.revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
	loaded_image.system_table = &systab;
	// The device handle must exist by now, so the device path is installed before the image.
	loaded_image.device_handle = device;
	image = nullptr;
	install(&image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
}

fake_efi::fake_efi() : previous(current), previous_systab(efi_systab) {
	// Must come before the create_event() call below, which stores the event through fw().
	current = this;
	bs.raise_tpl = raise_tpl;
	bs.restore_tpl = restore_tpl;
	bs.allocate_pages = allocate_pages;
	bs.free_pages = free_pages;
	bs.allocate_pool = allocate_pool;
	bs.free_pool = free_pool;
	bs.create_event = create_event;
	bs.set_timer = set_timer;
	bs.wait_for_event = wait_for_event;
	bs.signal_event = signal_event;
	bs.close_event = close_event;
	bs.check_event = check_event;
	bs.install_protocol_interface = install_protocol_interface;
	bs.uninstall_protocol_interface = uninstall_protocol_interface;
	bs.handle_protocol = handle_protocol;
	bs.stall = stall;
	bs.set_watchdog_timer = set_watchdog_timer;
	bs.open_protocol = open_protocol;
	bs.close_protocol = close_protocol;
	bs.locate_protocol = locate_protocol;
	bs.locate_handle_buffer = locate_handle_buffer;
	bs.locate_device_path = locate_device_path;
	bs.connect_controller = connect_controller;
	bs.disconnect_controller = disconnect_controller;
	bs.unload_image = unload_image;
	bs.install_multiple_protocol_interfaces = install_multiple_protocol_interfaces;
	bs.uninstall_multiple_protocol_interfaces = uninstall_multiple_protocol_interfaces;
	rt.get_time = get_time;
	rt.reset_system = reset_system;
	con_out.output_string = output_string;
	con_out.set_attribute = set_attribute;
	con_out.clear_screen = clear_screen;
	con_out.set_cursor_position = set_cursor_position;
	con_out.enable_cursor = enable_cursor;
	con_out.mode = &con_out_mode;
	con_in.read_key_stroke = read_key_stroke;
	create_event(EVT_NOTIFY_WAIT, TPL_NOTIFY, wait_for_key_notify, nullptr, &con_in.wait_for_key);
	systab.boot_services = &bs;
	systab.runtime_services = &rt;
	systab.con_out = &con_out;
	systab.con_in = &con_in;
	efi_systab = &systab;
	fake_efi_images_setup(bs);
}

fake_efi::~fake_efi() {
	// Memory that the tested code did not free is released here without a fault, so leaks have to
	// be checked before destruction.
	for (auto& [addr, count] : pages)
		munmap(reinterpret_cast<void*>(addr), count * EFI_PAGE_SIZE);
	for (auto& [p, size] : pools)
		std::free(p);
	efi_systab = previous_systab;
	current = previous;
}

// The firmware every host test starts with.
static fake_efi default_instance;
// A test's own instance takes over from this one while it lives and hands back to it when
// destroyed.
fake_efi& fake_efi::default_firmware() { return default_instance; }

void fake_efi::set_unix_time(int64_t seconds) {
	int64_t days = seconds / 86400, rem = seconds % 86400;
	// Division truncates towards zero, so times before 1970 need a correction: -1 gives day 0 and
	// remainder -1, which become day -1 and 86399, or 23:59:59 on 31 December 1969.
	if (rem < 0) {
		rem += 86400;
		days--;
	}
	// Civil date from a day count, in 400-year eras starting on 1 March.
	int64_t z = days + 719468;
	// An era of 400 years has 146097 days. The adjustment for negative values makes the division
	// round down.
	int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	int64_t doe = z - era * 146097;
	// Year within the era, with leap days taken out. For 1 January 1970, z = 719468 gives era 4,
	// doe 135080 and yoe 369.
	int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	// Months count from March as 0, which puts the leap day at the end of the year. Continuing the
	// example, doy 306 gives mp 10 and day 1, and so month 1.
	int64_t mp = (5 * doy + 2) / 153;
	int64_t day = doy - (153 * mp + 2) / 5 + 1;
	int64_t month = mp < 10 ? mp + 3 : mp - 9;
	// January and February belong to the year that began the previous March, hence the extra one:
	// 369 + 1600 + 1 = 1970.
	int64_t year = yoe + era * 400 + (month <= 2);
	// Clears the fields not set below, so nothing remains from an earlier time.
	time = efi_time{};
	time.year = static_cast<uint16_t>(year);
	time.month = static_cast<uint8_t>(month);
	time.day = static_cast<uint8_t>(day);
	time.hour = static_cast<uint8_t>(rem / 3600);
	time.minute = static_cast<uint8_t>(rem / 60 % 60);
	time.second = static_cast<uint8_t>(rem % 60);
}

} // namespace tarn
