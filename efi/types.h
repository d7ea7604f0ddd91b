/*
 * Describes the firmware's binary interface in C++ terms. A caller starts at efi_system_table,
 * follows boot_services or runtime_services to a table of function pointers, and tests a returned
 * efi_status with efi_is_error; further results come back through pointer arguments. The order and
 * size of the members are the interface: a moved slot would still compile yet call a different
 * firmware function, so static_asserts pin the offsets. Pointers and uintptr_t are taken to be 8
 * bytes, and the boot services may be used only until exit_boot_services succeeds.
 */
#pragma once
// Tarn's definitions of the firmware interface: base types, status codes, the system
// table and the boot and runtime services, laid out as the firmware lays them out.
// Every firmware function is EFIAPI (the Microsoft x64 convention) in both builds, so
// the host's fake firmware implements these very types.
#include "support/types.h"

namespace tarn {

using efi_status = uint64_t;
using efi_handle = void*;
using efi_event = void*;
using efi_tpl = uintptr_t;
using efi_physical_address = uint64_t;
using efi_virtual_address = uint64_t;
using efi_boolean = uint8_t;

// Status codes: errors have the top bit set.
constexpr efi_status EFI_ERROR_BIT = 1ULL << 63;
// Keeps the small error number in the low bits: efi_error(14) gives 0x800000000000000E.
constexpr efi_status efi_error(unsigned n) { return EFI_ERROR_BIT | n; }
// Looks at the top bit alone, so a nonzero warning status passes as no error. Comparing with
// EFI_SUCCESS instead would treat warnings as failures too.
constexpr bool efi_is_error(efi_status s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error(1);
constexpr efi_status EFI_INVALID_PARAMETER = efi_error(2);
constexpr efi_status EFI_UNSUPPORTED = efi_error(3);
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error(4);
// Calls that fill a caller's buffer, such as get_memory_map and locate_handle, return this after
// writing the needed size back, so it is often the expected answer to a first sizing call.
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr efi_status EFI_NOT_READY = efi_error(6);
constexpr efi_status EFI_DEVICE_ERROR = efi_error(7);
constexpr efi_status EFI_WRITE_PROTECTED = efi_error(8);
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr efi_status EFI_VOLUME_CORRUPTED = efi_error(10);
constexpr efi_status EFI_VOLUME_FULL = efi_error(11);
constexpr efi_status EFI_NO_MEDIA = efi_error(12);
constexpr efi_status EFI_MEDIA_CHANGED = efi_error(13);
constexpr efi_status EFI_NOT_FOUND = efi_error(14);
constexpr efi_status EFI_ACCESS_DENIED = efi_error(15);
constexpr efi_status EFI_NO_RESPONSE = efi_error(16);
constexpr efi_status EFI_NO_MAPPING = efi_error(17);
constexpr efi_status EFI_TIMEOUT = efi_error(18);
constexpr efi_status EFI_NOT_STARTED = efi_error(19);
constexpr efi_status EFI_ALREADY_STARTED = efi_error(20);
constexpr efi_status EFI_ABORTED = efi_error(21);
constexpr efi_status EFI_ICMP_ERROR = efi_error(22);
constexpr efi_status EFI_TFTP_ERROR = efi_error(23);
constexpr efi_status EFI_PROTOCOL_ERROR = efi_error(24);
constexpr efi_status EFI_INCOMPATIBLE_VERSION = efi_error(25);
constexpr efi_status EFI_SECURITY_VIOLATION = efi_error(26);
constexpr efi_status EFI_CRC_ERROR = efi_error(27);
constexpr efi_status EFI_END_OF_MEDIA = efi_error(28);
// The numbers jump from 28 to 31 here, so the codes cannot be generated as one consecutive run.
constexpr efi_status EFI_END_OF_FILE = efi_error(31);
constexpr efi_status EFI_INVALID_LANGUAGE = efi_error(32);
constexpr efi_status EFI_COMPROMISED_DATA = efi_error(33);
// Platform Initialization status: the firmware environment is not (yet) usable.
constexpr efi_status EFI_NOT_AVAILABLE_YET = 0xA000000000000002ULL;

// The first three fields are integers in native byte order, while data4 is a plain byte sequence.
// A GUID in memory therefore does not read byte for byte like its printed form on a little-endian
// machine.
struct efi_guid {
	uint32_t data1;
	uint16_t data2;
	uint16_t data3;
	uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);
// Compares field by field; the fields add up to 4 + 2 + 2 + 8 = 16 bytes, so there is no padding
// that could be left out of the comparison.
inline bool operator==(const efi_guid& a, const efi_guid& b) {
	if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
		return false;
	for (int i = 0; i < 8; i++) {
		if (a.data4[i] != b.data4[i])
			return false;
	}
	return true;
}

// Leads the system table and both service tables. Its 24 bytes are the base that the slot checks
// below add to.
struct efi_table_header {
	uint64_t signature;
	uint32_t revision;
	uint32_t header_size;
	uint32_t crc32;
	uint32_t reserved;
};
static_assert(sizeof(efi_table_header) == 24);

// Task priority levels.
constexpr efi_tpl TPL_APPLICATION = 4;
// A higher number is a higher priority. raise_tpl may only go up and restore_tpl only down, and an
// event's notification waits until the current level is below its own.
constexpr efi_tpl TPL_CALLBACK = 8;
constexpr efi_tpl TPL_NOTIFY = 16;
constexpr efi_tpl TPL_HIGH_LEVEL = 31;

// Memory.
enum efi_allocate_type : uint32_t {
	AllocateAnyPages = 0,
	// The address argument is read as the highest acceptable address and then overwritten with the
	// base of the block, so it must be set before the call. user_realloc passes its 32-bit limit
	// this way.
	AllocateMaxAddress = 1,
	// Here the address argument is the exact base wanted, and the call fails if those pages are
	// not free.
	AllocateAddress = 2,
};
enum efi_memory_type : uint32_t {
	EfiReservedMemoryType = 0,
	EfiLoaderCode = 1,
	EfiLoaderData = 2,
	// Boot services memory becomes free for the operating system after exit_boot_services; the two
	// runtime types below stay reserved for the firmware.
	EfiBootServicesCode = 3,
	EfiBootServicesData = 4,
	EfiRuntimeServicesCode = 5,
	EfiRuntimeServicesData = 6,
	EfiConventionalMemory = 7,
};
constexpr size_t EFI_PAGE_SIZE = 4096;
// Must stay the base-2 logarithm of EFI_PAGE_SIZE: 1 << 12 is 4096.
constexpr unsigned EFI_PAGE_SHIFT = 12;

// Four bytes of padding follow type, which makes the size 4 + 4 + 4 * 8 = 40. Firmware may use
// larger descriptors, so a walk over the map must step by the descriptor_size that get_memory_map
// returns, not by sizeof.
struct efi_memory_descriptor {
	uint32_t type;
	efi_physical_address physical_start;
	efi_virtual_address virtual_start;
	uint64_t number_of_pages;
	uint64_t attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);

// Events and timers.
constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint32_t EVT_RUNTIME = 0x40000000;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;
// Already contains the EVT_NOTIFY_SIGNAL bit: 0x201 is 0x200 plus 1. It is a complete event type,
// not a flag to be combined with the others.
constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;
using efi_event_notify = void(EFIAPI*)(efi_event event, void* context);

// Tells set_timer how to read its trigger time: ignored for a cancel, the interval for a periodic
// timer, the delay from now for a relative one.
enum efi_timer_delay : uint32_t {
	TimerCancel = 0,
	TimerPeriodic = 1,
	TimerRelative = 2,
};

// Protocol handler services.
enum efi_interface_type : uint32_t { EFI_NATIVE_INTERFACE = 0 };
// Selects which locate arguments count: AllHandles ignores both protocol and key, ByRegisterNotify
// uses the key from register_protocol_notify, and ByProtocol uses the GUID.
enum efi_locate_search_type : uint32_t {
	AllHandles = 0,
	ByRegisterNotify = 1,
	ByProtocol = 2,
};
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
// Fetches the interface without claiming it, so the firmware does not tell the caller when the
// interface is removed, and no close_protocol is required.
constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
// Claims the protocol for a driver managing the controller. The claim lasts until close_protocol
// is called with the same agent and controller, and a conflicting open fails meanwhile.
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// One record per agent, controller and attributes combination; open_count tells how many times
// that combination has the protocol open.
struct efi_open_protocol_information_entry {
	efi_handle agent_handle;
	efi_handle controller_handle;
	uint32_t attributes;
	uint32_t open_count;
};
static_assert(sizeof(efi_open_protocol_information_entry) == 24);

// Only pointers to this type are needed here, so a declaration is enough.
struct efi_device_path_protocol;

// Time.
struct efi_time {
	// The full year, with month and day counted from 1. efi_get_time must therefore subtract 1900
	// and 1 to get the fields of tm.
	uint16_t year;
	uint8_t month;
	uint8_t day;
	uint8_t hour;
	uint8_t minute;
	uint8_t second;
	// Year and the five single-byte fields take 7 bytes; this one brings nanosecond to offset 8.
	uint8_t pad1;
	uint32_t nanosecond;
	int16_t time_zone;
	uint8_t daylight;
	uint8_t pad2;
};
static_assert(sizeof(efi_time) == 16);
static_assert(offsetof(efi_time, nanosecond) == 8 && offsetof(efi_time, time_zone) == 12);
struct efi_time_capabilities {
	uint32_t resolution;
	uint32_t accuracy;
	efi_boolean sets_to_zero;
};

// Passed to reset_system; efi_reboot uses only the cold and warm kinds.
enum efi_reset_type : uint32_t {
	EfiResetCold = 0,
	EfiResetWarm = 1,
	EfiResetShutdown = 2,
	EfiResetPlatformSpecific = 3,
};

struct efi_capsule_header;

// Members may not be reordered, removed or inserted, even unused ones, because the firmware fills
// this table by position.
struct efi_boot_services {
	efi_table_header hdr;
	// Task priority
	efi_tpl(EFIAPI* raise_tpl)(efi_tpl new_tpl);
	// Lowering the level lets pending notifications run before the call returns. efi_currticks
	// depends on this to have its tick counted.
	void(EFIAPI* restore_tpl)(efi_tpl old_tpl);
	// Memory
	efi_status(EFIAPI* allocate_pages)(efi_allocate_type type, efi_memory_type memory_type, uintptr_t pages,
					   efi_physical_address* memory);
	efi_status(EFIAPI* free_pages)(efi_physical_address memory, uintptr_t pages);
	// map_size is the buffer's size in bytes on entry and the map's size on return. The map_key
	// names this state of the map, and a later allocation or free can make it stale.
	efi_status(EFIAPI* get_memory_map)(uintptr_t* map_size, efi_memory_descriptor* map, uintptr_t* map_key,
					   uintptr_t* descriptor_size, uint32_t* descriptor_version);
	efi_status(EFIAPI* allocate_pool)(efi_memory_type pool_type, uintptr_t size, void** buffer);
	efi_status(EFIAPI* free_pool)(void* buffer);
	// Events and timers
	efi_status(EFIAPI* create_event)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify_function,
					 void* notify_context, efi_event* event);
	// trigger_time counts 100 ns units, so the tick period of 312500 is 31.25 ms. stall below
	// takes microseconds.
	efi_status(EFIAPI* set_timer)(efi_event event, efi_timer_delay type, uint64_t trigger_time);
	efi_status(EFIAPI* wait_for_event)(uintptr_t number_of_events, efi_event* event, uintptr_t* index);
	efi_status(EFIAPI* signal_event)(efi_event event);
	efi_status(EFIAPI* close_event)(efi_event event);
	efi_status(EFIAPI* check_event)(efi_event event);
	// Protocol handlers
	efi_status(EFIAPI* install_protocol_interface)(efi_handle* handle, const efi_guid* protocol,
						       efi_interface_type interface_type, void* interface);
	efi_status(EFIAPI* reinstall_protocol_interface)(efi_handle handle, const efi_guid* protocol,
							 void* old_interface, void* new_interface);
	efi_status(EFIAPI* uninstall_protocol_interface)(efi_handle handle, const efi_guid* protocol, void* interface);
	efi_status(EFIAPI* handle_protocol)(efi_handle handle, const efi_guid* protocol, void** interface);
	// Holds slot 17, so that register_protocol_notify and all later members keep their places.
	void* reserved;
	efi_status(EFIAPI* register_protocol_notify)(const efi_guid* protocol, efi_event event, void** registration);
	// buffer_size is in bytes, both ways; divide by sizeof(efi_handle) for a count.
	// locate_handle_buffer reports a count directly.
	efi_status(EFIAPI* locate_handle)(efi_locate_search_type search_type, const efi_guid* protocol,
					  void* search_key, uintptr_t* buffer_size, efi_handle* buffer);
	efi_status(EFIAPI* locate_device_path)(const efi_guid* protocol, efi_device_path_protocol** device_path,
					       efi_handle* device);
	efi_status(EFIAPI* install_configuration_table)(const efi_guid* guid, void* table);
	// Images
	efi_status(EFIAPI* load_image)(efi_boolean boot_policy, efi_handle parent_image_handle,
				       efi_device_path_protocol* device_path, void* source_buffer,
				       uintptr_t source_size, efi_handle* image_handle);
	efi_status(EFIAPI* start_image)(efi_handle image_handle, uintptr_t* exit_data_size, char16_t** exit_data);
	efi_status(EFIAPI* exit)(efi_handle image_handle, efi_status exit_status, uintptr_t exit_data_size,
				 char16_t* exit_data);
	efi_status(EFIAPI* unload_image)(efi_handle image_handle);
	// Fails when map_key is no longer current. The caller must then fetch the memory map again and
	// retry with the new key, without allocating in between.
	efi_status(EFIAPI* exit_boot_services)(efi_handle image_handle, uintptr_t map_key);
	// Miscellaneous
	efi_status(EFIAPI* get_next_monotonic_count)(uint64_t* count);
	efi_status(EFIAPI* stall)(uintptr_t microseconds);
	// The timeout is in seconds, and 0 switches the watchdog off.
	efi_status(EFIAPI* set_watchdog_timer)(uintptr_t timeout, uint64_t watchdog_code, uintptr_t data_size,
					       char16_t* watchdog_data);
	// Driver support
	efi_status(EFIAPI* connect_controller)(efi_handle controller_handle, efi_handle* driver_image_handle,
					       efi_device_path_protocol* remaining_device_path, efi_boolean recursive);
	efi_status(EFIAPI* disconnect_controller)(efi_handle controller_handle, efi_handle driver_image_handle,
						  efi_handle child_handle);
	// Open and close protocol
	efi_status(EFIAPI* open_protocol)(efi_handle handle, const efi_guid* protocol, void** interface,
					  efi_handle agent_handle, efi_handle controller_handle, uint32_t attributes);
	efi_status(EFIAPI* close_protocol)(efi_handle handle, const efi_guid* protocol, efi_handle agent_handle,
					   efi_handle controller_handle);
	efi_status(EFIAPI* open_protocol_information)(efi_handle handle, const efi_guid* protocol,
						      efi_open_protocol_information_entry** entry_buffer,
						      uintptr_t* entry_count);
	// Library
	efi_status(EFIAPI* protocols_per_handle)(efi_handle handle, efi_guid*** protocol_buffer,
						 uintptr_t* protocol_buffer_count);
	// The firmware allocates the array, and the caller must release it with free_pool.
	efi_status(EFIAPI* locate_handle_buffer)(efi_locate_search_type search_type, const efi_guid* protocol,
						 void* search_key, uintptr_t* no_handles, efi_handle** buffer);
	efi_status(EFIAPI* locate_protocol)(const efi_guid* protocol, void* registration, void** interface);
	// Variadic: (handle*, then guid*, interface pairs ended by a null guid)
	efi_status(EFIAPI* install_multiple_protocol_interfaces)(efi_handle* handle, ...);
	// Takes the handle by value, while the install call takes a pointer because it may create the
	// handle.
	efi_status(EFIAPI* uninstall_multiple_protocol_interfaces)(efi_handle handle, ...);
	// 32-bit CRC
	efi_status(EFIAPI* calculate_crc32)(void* data, uintptr_t data_size, uint32_t* crc32);
	// Miscellaneous
	void(EFIAPI* copy_mem)(void* destination, void* source, uintptr_t length);
	void(EFIAPI* set_mem)(void* buffer, uintptr_t size, uint8_t value);
	efi_status(EFIAPI* create_event_ex)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify_function,
					    const void* notify_context, const efi_guid* event_group, efi_event* event);
};
// The 24 bytes are the header and each slot is one 8-byte pointer: open_protocol in slot 32 must
// sit at 24 + 8 * 32 = 280.
#define EFI_BS_AT(field, slot) static_assert(offsetof(efi_boot_services, field) == 24 + 8 * (slot))
EFI_BS_AT(raise_tpl, 0);
EFI_BS_AT(restore_tpl, 1);
EFI_BS_AT(allocate_pages, 2);
EFI_BS_AT(free_pages, 3);
EFI_BS_AT(get_memory_map, 4);
EFI_BS_AT(allocate_pool, 5);
EFI_BS_AT(free_pool, 6);
EFI_BS_AT(create_event, 7);
EFI_BS_AT(set_timer, 8);
EFI_BS_AT(wait_for_event, 9);
EFI_BS_AT(signal_event, 10);
EFI_BS_AT(close_event, 11);
EFI_BS_AT(check_event, 12);
EFI_BS_AT(install_protocol_interface, 13);
EFI_BS_AT(reinstall_protocol_interface, 14);
EFI_BS_AT(uninstall_protocol_interface, 15);
EFI_BS_AT(handle_protocol, 16);
EFI_BS_AT(reserved, 17);
EFI_BS_AT(register_protocol_notify, 18);
EFI_BS_AT(locate_handle, 19);
EFI_BS_AT(locate_device_path, 20);
EFI_BS_AT(install_configuration_table, 21);
EFI_BS_AT(load_image, 22);
EFI_BS_AT(start_image, 23);
EFI_BS_AT(exit, 24);
EFI_BS_AT(unload_image, 25);
EFI_BS_AT(exit_boot_services, 26);
EFI_BS_AT(get_next_monotonic_count, 27);
EFI_BS_AT(stall, 28);
EFI_BS_AT(set_watchdog_timer, 29);
EFI_BS_AT(connect_controller, 30);
EFI_BS_AT(disconnect_controller, 31);
EFI_BS_AT(open_protocol, 32);
EFI_BS_AT(close_protocol, 33);
EFI_BS_AT(open_protocol_information, 34);
EFI_BS_AT(protocols_per_handle, 35);
EFI_BS_AT(locate_handle_buffer, 36);
EFI_BS_AT(locate_protocol, 37);
EFI_BS_AT(install_multiple_protocol_interfaces, 38);
EFI_BS_AT(uninstall_multiple_protocol_interfaces, 39);
EFI_BS_AT(calculate_crc32, 40);
EFI_BS_AT(copy_mem, 41);
EFI_BS_AT(set_mem, 42);
EFI_BS_AT(create_event_ex, 43);
#undef EFI_BS_AT
// Catches a member added after create_event_ex, which no offset check would notice. The 44 slots
// make 24 + 352 = 376 bytes.
static_assert(sizeof(efi_boot_services) == 24 + 8 * 44);

struct efi_runtime_services {
	efi_table_header hdr;
	// Time
	efi_status(EFIAPI* get_time)(efi_time* time, efi_time_capabilities* capabilities);
	efi_status(EFIAPI* set_time)(efi_time* time);
	efi_status(EFIAPI* get_wakeup_time)(efi_boolean* enabled, efi_boolean* pending, efi_time* time);
	efi_status(EFIAPI* set_wakeup_time)(efi_boolean enable, efi_time* time);
	// Virtual memory
	efi_status(EFIAPI* set_virtual_address_map)(uintptr_t memory_map_size, uintptr_t descriptor_size,
						    uint32_t descriptor_version, efi_memory_descriptor* virtual_map);
	efi_status(EFIAPI* convert_pointer)(uintptr_t debug_disposition, void** address);
	// Variables
	efi_status(EFIAPI* get_variable)(char16_t* variable_name, efi_guid* vendor_guid, uint32_t* attributes,
					 uintptr_t* data_size, void* data);
	// Name and GUID are both input and output: each call takes the previous variable and replaces
	// it with the next, so both must be kept unchanged between calls.
	efi_status(EFIAPI* get_next_variable_name)(uintptr_t* variable_name_size, char16_t* variable_name,
						   efi_guid* vendor_guid);
	efi_status(EFIAPI* set_variable)(char16_t* variable_name, efi_guid* vendor_guid, uint32_t attributes,
					 uintptr_t data_size, void* data);
	// Miscellaneous
	efi_status(EFIAPI* get_next_high_monotonic_count)(uint32_t* high_count);
	// Has no status to check, because a successful reset does not return.
	void(EFIAPI* reset_system)(efi_reset_type reset_type, efi_status reset_status, uintptr_t data_size,
				   void* reset_data);
	// Capsules and variable information
	efi_status(EFIAPI* update_capsule)(efi_capsule_header** capsule_header_array, uintptr_t capsule_count,
					   efi_physical_address scatter_gather_list);
	efi_status(EFIAPI* query_capsule_capabilities)(efi_capsule_header** capsule_header_array,
						       uintptr_t capsule_count, uint64_t* maximum_capsule_size,
						       efi_reset_type* reset_type);
	efi_status(EFIAPI* query_variable_info)(uint32_t attributes, uint64_t* maximum_variable_storage_size,
						uint64_t* remaining_variable_storage_size,
						uint64_t* maximum_variable_size);
};
// The same check for the runtime table: reset_system in slot 10 must sit at 24 + 80 = 104.
#define EFI_RT_AT(field, slot) static_assert(offsetof(efi_runtime_services, field) == 24 + 8 * (slot))
EFI_RT_AT(get_time, 0);
EFI_RT_AT(set_time, 1);
EFI_RT_AT(get_wakeup_time, 2);
EFI_RT_AT(set_wakeup_time, 3);
EFI_RT_AT(set_virtual_address_map, 4);
EFI_RT_AT(convert_pointer, 5);
EFI_RT_AT(get_variable, 6);
EFI_RT_AT(get_next_variable_name, 7);
EFI_RT_AT(set_variable, 8);
EFI_RT_AT(get_next_high_monotonic_count, 9);
EFI_RT_AT(reset_system, 10);
EFI_RT_AT(update_capsule, 11);
EFI_RT_AT(query_capsule_capabilities, 12);
EFI_RT_AT(query_variable_info, 13);
#undef EFI_RT_AT
static_assert(sizeof(efi_runtime_services) == 24 + 8 * 14);

// The system table points to an array of these. A search compares vendor_guid for
// number_of_table_entries entries, since the array has no end marker to rely on.
struct efi_configuration_table {
	efi_guid vendor_guid;
	void* vendor_table;
};
static_assert(sizeof(efi_configuration_table) == 24);

struct efi_simple_text_input_protocol;
struct efi_simple_text_output_protocol;

struct efi_system_table {
	efi_table_header hdr;
	char16_t* firmware_vendor;
	// Only 4 bytes wide at offset 32; padding follows it, so the next handle starts at 40 rather
	// than 36.
	uint32_t firmware_revision;
	efi_handle console_in_handle;
	efi_simple_text_input_protocol* con_in;
	efi_handle console_out_handle;
	efi_simple_text_output_protocol* con_out;
	efi_handle standard_error_handle;
	efi_simple_text_output_protocol* std_err;
	efi_runtime_services* runtime_services;
	// Not to be used after exit_boot_services, whereas runtime_services stays valid. Code that may
	// run later checks efi_boot_services_gone first.
	efi_boot_services* boot_services;
	uintptr_t number_of_table_entries;
	efi_configuration_table* configuration_table;
};
static_assert(offsetof(efi_system_table, firmware_vendor) == 24);
static_assert(offsetof(efi_system_table, firmware_revision) == 32);
static_assert(offsetof(efi_system_table, console_in_handle) == 40);
static_assert(offsetof(efi_system_table, con_in) == 48);
static_assert(offsetof(efi_system_table, console_out_handle) == 56);
static_assert(offsetof(efi_system_table, con_out) == 64);
static_assert(offsetof(efi_system_table, standard_error_handle) == 72);
static_assert(offsetof(efi_system_table, std_err) == 80);
static_assert(offsetof(efi_system_table, runtime_services) == 88);
static_assert(offsetof(efi_system_table, boot_services) == 96);
static_assert(offsetof(efi_system_table, number_of_table_entries) == 104);
static_assert(offsetof(efi_system_table, configuration_table) == 112);
static_assert(sizeof(efi_system_table) == 120);

// Configuration tables Tarn looks for.
constexpr efi_guid EFI_SMBIOS_TABLE_GUID = {
	0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

} // namespace tarn
