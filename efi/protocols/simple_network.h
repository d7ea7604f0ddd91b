/*
 * Describes a firmware network interface as a function table plus a mode record that reports its
 * current state. A caller goes through start and initialize before moving frames, sets
 * receive_filters, then uses transmit, get_status and receive; shutdown and stop undo the two
 * opening steps in reverse. Transmission is asynchronous: transmit queues a buffer and get_status
 * later hands its address back. Slots are reached by position, so the static_asserts guard the
 * layout against reordering.
 */
#pragma once
// Simple Network protocol: a firmware NIC as raw frames in and out.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_SIMPLE_NETWORK_PROTOCOL_GUID = {
	0xa19832b9, 0xac25, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr uint64_t EFI_SIMPLE_NETWORK_PROTOCOL_REVISION = 0x00010000;

// The field is 32 bytes for every kind of network; hw_address_size tells how many count, six on
// Ethernet, and the rest is padding.
struct efi_mac_address {
	uint8_t addr[32];
};
// The uint32_t view gives the union 4-byte alignment; an IPv4 address occupies just the first four
// of the 16 bytes.
union efi_ip_address {
	uint32_t addr[4];
	uint8_t v4[4];
	uint8_t v6[16];
};
static_assert(sizeof(efi_ip_address) == 16);

constexpr size_t MAX_MCAST_FILTER_CNT = 16;

// start moves Stopped to Started and initialize moves Started to Initialized; shutdown and stop
// step back down. Frames pass only in the last state.
enum efi_simple_network_state : uint32_t {
	EfiSimpleNetworkStopped = 0,
	EfiSimpleNetworkStarted = 1,
	EfiSimpleNetworkInitialized = 2,
};

struct efi_simple_network_mode {
	uint32_t state;
	uint32_t hw_address_size;
	uint32_t media_header_size;
	uint32_t max_packet_size;
	uint32_t nv_ram_size;
	uint32_t nv_ram_access_size;
	// The mask says which filter bits the interface supports and the setting which are on now,
	// both in the RECEIVE_* bits below.
	uint32_t receive_filter_mask;
	uint32_t receive_filter_setting;
	uint32_t max_mcast_filter_count;
	uint32_t mcast_filter_count;
	// Sixteen entries of 32 bytes fill offsets 40 to 551, hence current_address at 552;
	// mcast_filter_count says how many are in use.
	efi_mac_address mcast_filter[MAX_MCAST_FILTER_CNT];
	efi_mac_address current_address;
	efi_mac_address broadcast_address;
	efi_mac_address permanent_address;
	uint8_t if_type;
	efi_boolean mac_address_changeable;
	efi_boolean multiple_tx_supported;
	efi_boolean media_present_supported;
	// Meaningful only when media_present_supported is true.
	efi_boolean media_present;
};
static_assert(offsetof(efi_simple_network_mode, mcast_filter) == 40);
static_assert(offsetof(efi_simple_network_mode, current_address) == 552);
static_assert(offsetof(efi_simple_network_mode, permanent_address) == 616);
static_assert(offsetof(efi_simple_network_mode, if_type) == 648);
static_assert(offsetof(efi_simple_network_mode, media_present) == 652);

constexpr uint32_t EFI_SIMPLE_NETWORK_RECEIVE_UNICAST = 0x01;
constexpr uint32_t EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST = 0x02;
constexpr uint32_t EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST = 0x04;
constexpr uint32_t EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS = 0x08;
constexpr uint32_t EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST = 0x10;

// These belong to get_status's interrupt_status and share numbers with the filter bits above, so
// the two sets must not be mixed.
constexpr uint32_t EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT = 0x01;
constexpr uint32_t EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT = 0x02;

// Twenty-six 64-bit counters make 208 bytes. A counter of all ones means the device does not keep
// that statistic.
struct efi_network_statistics {
	uint64_t rx_total_frames;
	uint64_t rx_good_frames;
	uint64_t rx_undersize_frames;
	uint64_t rx_oversize_frames;
	uint64_t rx_dropped_frames;
	uint64_t rx_unicast_frames;
	uint64_t rx_broadcast_frames;
	uint64_t rx_multicast_frames;
	uint64_t rx_crc_error_frames;
	uint64_t rx_total_bytes;
	uint64_t tx_total_frames;
	uint64_t tx_good_frames;
	uint64_t tx_undersize_frames;
	uint64_t tx_oversize_frames;
	uint64_t tx_dropped_frames;
	uint64_t tx_unicast_frames;
	uint64_t tx_broadcast_frames;
	uint64_t tx_multicast_frames;
	uint64_t tx_crc_error_frames;
	uint64_t tx_total_bytes;
	uint64_t collisions;
	uint64_t unsupported_protocol;
	uint64_t rx_duplicated_frames;
	uint64_t rx_decrypt_error_frames;
	uint64_t tx_error_frames;
	uint64_t tx_retry_frames;
};
static_assert(sizeof(efi_network_statistics) == 208);

struct efi_simple_network_protocol {
	uint64_t revision;
	efi_status(EFIAPI* start)(efi_simple_network_protocol* self);
	efi_status(EFIAPI* stop)(efi_simple_network_protocol* self);
	efi_status(EFIAPI* initialize)(efi_simple_network_protocol* self, uintptr_t extra_rx_buffer_size,
				       uintptr_t extra_tx_buffer_size);
	efi_status(EFIAPI* reset)(efi_simple_network_protocol* self, efi_boolean extended_verification);
	efi_status(EFIAPI* shutdown)(efi_simple_network_protocol* self);
	// A bit present in both enable and disable ends up disabled.
	efi_status(EFIAPI* receive_filters)(efi_simple_network_protocol* self, uint32_t enable, uint32_t disable,
					    efi_boolean reset_mcast_filter, uintptr_t mcast_filter_count,
					    efi_mac_address* mcast_filter);
	efi_status(EFIAPI* station_address)(efi_simple_network_protocol* self, efi_boolean reset,
					    efi_mac_address* new_address);
	efi_status(EFIAPI* statistics)(efi_simple_network_protocol* self, efi_boolean reset, uintptr_t* statistics_size,
				       efi_network_statistics* statistics_table);
	efi_status(EFIAPI* mcast_ip_to_mac)(efi_simple_network_protocol* self, efi_boolean ipv6, efi_ip_address* ip,
					    efi_mac_address* mac);
	efi_status(EFIAPI* nv_data)(efi_simple_network_protocol* self, efi_boolean read_write, uintptr_t offset,
				    uintptr_t buffer_size, void* buffer);
	// tx_buffer receives one finished transmit buffer, or null when none is ready. Until its
	// address comes back here, a transmitted buffer still belongs to the interface and must not be
	// freed or reused.
	efi_status(EFIAPI* get_status)(efi_simple_network_protocol* self, uint32_t* interrupt_status, void** tx_buffer);
	// With header_size zero the caller has already built the media header in the buffer. Otherwise
	// it must equal media_header_size, and dest_addr and protocol are needed to fill the header
	// in.
	efi_status(EFIAPI* transmit)(efi_simple_network_protocol* self, uintptr_t header_size, uintptr_t buffer_size,
				     void* buffer, efi_mac_address* src_addr, efi_mac_address* dest_addr,
				     uint16_t* protocol);
	// buffer_size is the capacity on entry and the frame's length on return. The call does not
	// wait: with no frame pending it returns a not-ready status.
	efi_status(EFIAPI* receive)(efi_simple_network_protocol* self, uintptr_t* header_size, uintptr_t* buffer_size,
				    void* buffer, efi_mac_address* src_addr, efi_mac_address* dest_addr,
				    uint16_t* protocol);
	efi_event wait_for_packet;
	efi_simple_network_mode* mode;
};
static_assert(offsetof(efi_simple_network_protocol, start) == 8);
static_assert(offsetof(efi_simple_network_protocol, receive) == 104);
static_assert(offsetof(efi_simple_network_protocol, wait_for_packet) == 112);
static_assert(offsetof(efi_simple_network_protocol, mode) == 120);

} // namespace tarn
