#pragma once
// A fake firmware for host tests: system table, boot and runtime services, consoles,
// TPL and events on the virtual clock, pages and pool with leak accounting, and a
// protocol database with OpenProtocol's attribute rules. One instance at a time; it
// sets efi_systab while it lives. Misuse a real firmware would punish (lowering the TPL
// by RaiseTPL, freeing what was never allocated, changing the memory map inside an
// exit-boot-services notification) is recorded in `faults`.
//
// Instances nest: a test's own firmware replaces the one before it and puts it back
// when it goes. The host build starts with a default firmware in place, so code that
// needs user memory, the clock or the console works in any test.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/types.h"
#include "efi/protocols/loaded_image.h"
#include "efi/protocols/simple_text_input.h"
#include "efi/protocols/simple_text_output.h"

namespace tarn {

struct fake_efi_event {
	uint32_t type;
	efi_tpl notify_tpl;
	efi_event_notify notify;
	void* context;
	bool signaled = false;
	efi_timer_delay timer = TimerCancel;
	uint64_t due = 0;    // 100 ns units on the virtual clock
	uint64_t period = 0; // periodic timers
	unsigned notified = 0;
};

struct fake_efi_open {
	efi_handle agent;
	efi_handle controller;
	uint32_t attributes;
	uint32_t count;
};

struct fake_efi_interface {
	efi_guid guid;
	void* interface;
	std::vector<fake_efi_open> opens;
};

struct fake_efi_handle {
	std::vector<fake_efi_interface> protocols;
	fake_efi_interface* find(const efi_guid& guid);
};

struct fake_efi {
	fake_efi();
	~fake_efi();
	fake_efi(const fake_efi&) = delete;
	fake_efi& operator=(const fake_efi&) = delete;

	static fake_efi* current;
	// The firmware in place when no test installed its own.
	static fake_efi& default_firmware();
	fake_efi* previous;
	efi_system_table* previous_systab;

	efi_system_table systab{};
	efi_boot_services bs{};
	efi_runtime_services rt{};
	efi_simple_text_output_protocol con_out{};
	simple_text_output_mode con_out_mode{};
	efi_simple_text_input_protocol con_in{};

	// Task priority and events.
	efi_tpl tpl = TPL_APPLICATION;
	std::vector<efi_tpl> tpl_history; // every level set, in order
	std::vector<std::unique_ptr<fake_efi_event>> events;
	int fail_events = 0; // the next N CreateEvent calls fail
	size_t live_events() const;

	// Memory.
	std::map<uintptr_t, uintptr_t> pages; // address -> page count
	std::map<void*, size_t> pools;
	int fail_allocations = 0;            // the next N page or pool allocations fail
	uintptr_t max_pages = 0;             // larger page allocations fail (0: no limit)
	uint64_t lowest_max_address = ~0ULL; // of AllocateMaxAddress requests
	unsigned any_address_allocations = 0;
	size_t pages_outstanding() const;
	// Whether `len` bytes at `addr` lie within one allocation of pages.
	bool pages_hold(uintptr_t addr, size_t len) const;

	// Protocol database.
	std::vector<std::unique_ptr<fake_efi_handle>> handles;
	efi_handle new_handle();
	efi_status install(efi_handle* handle, const efi_guid& guid, void* interface);
	fake_efi_interface* find(efi_handle handle, const efi_guid& guid);
	bool valid(efi_handle handle) const;

	// The driver model. ConnectController starts the given drivers (or every Driver
	// Binding when none is given) that support the handle; DisconnectController stops
	// the drivers that hold the handle's protocols BY_DRIVER. A test can make the
	// firmware refuse ConnectController, and sees which images were unloaded.
	efi_status connect_status = EFI_SUCCESS; // anything else: refused
	std::vector<efi_handle> unloaded;
	unsigned connects = 0, disconnects = 0;

	// An image handle carrying Loaded Image, loaded from a device handle carrying the
	// given device path (nodes plus end node).
	efi_loaded_image_protocol loaded_image{};
	efi_handle image = nullptr;
	efi_handle device = nullptr;
	std::vector<uint8_t> device_path;
	void make_image(std::vector<uint8_t> path);

	// Consoles.
	std::u16string output;
	std::vector<uintptr_t> attributes;
	std::vector<std::pair<uintptr_t, uintptr_t>> cursor_moves; // column, row
	std::vector<bool> cursor_visibility;
	unsigned clears = 0;
	std::deque<efi_input_key> keys;

	// Runtime services.
	efi_status time_status = EFI_SUCCESS;
	efi_time time{};
	// Sets the clock to a time in seconds since 1970 (UTC).
	void set_unix_time(int64_t seconds);
	std::vector<efi_reset_type> resets;

	// Watchdog.
	unsigned watchdog_sets = 0;
	uintptr_t watchdog_timeout = 0;
	uint64_t watchdog_code = 0;
	std::u16string watchdog_data;

	// Signals the exit-boot-services event group as ExitBootServices does.
	void exit_boot_services();
	bool in_exit_boot_services = false;

	std::vector<std::string> faults;
	void fault(const std::string& what) { faults.push_back(what); }

	// Time on the fake's clock and its timers.
	static uint64_t now();
	void poll_timers();
	void dispatch();
	void signal(fake_efi_event* ev);
};

} // namespace tarn
