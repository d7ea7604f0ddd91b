/*
 * Lays out the PXE call table, its large mode record and the small NetBoot table. A loader acts
 * through the calls but reads the resulting state, such as addresses, cached DHCP packets, filters
 * and the last errors, directly from the mode record. That makes the mode record part of the
 * binary interface as much as the calls are: a field moved or resized would make a loader read the
 * wrong bytes, which the offset asserts catch at compile time.
 */
#pragma once
// PXE Base Code protocol with its mode record, and the Apple NetBoot protocol beside
// it: what a loader that expects a PXE ROM reads its DHCP answers and fetches through.
#include "efi/types.h"
#include "efi/protocols/simple_network.h"

namespace tarn {

constexpr efi_guid EFI_PXE_BASE_CODE_PROTOCOL_GUID = {
	0x03c4e603, 0xac28, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr efi_guid EFI_APPLE_NET_BOOT_PROTOCOL_GUID = {
	0x78ee99fb, 0x6a5e, 0x4186, {0x97, 0xde, 0xcd, 0x0a, 0xba, 0x34, 0x5a, 0x74}};
constexpr uint64_t EFI_PXE_BASE_CODE_PROTOCOL_REVISION = 0x00010000;

using efi_pxe_base_code_udp_port = uint16_t;

constexpr size_t EFI_PXE_PACKET_LEN = 1472;
// The align member raises the alignment to 4 without changing the size, as 1472 is a multiple of
// 4. The packets in the mode record therefore follow one another without gaps.
union efi_pxe_base_code_packet {
	uint8_t raw[EFI_PXE_PACKET_LEN];
	uint32_t align;
};
static_assert(sizeof(efi_pxe_base_code_packet) == EFI_PXE_PACKET_LEN);

constexpr unsigned EFI_PXE_BASE_CODE_MAX_IPCNT = 8;
constexpr uint8_t EFI_PXE_BASE_CODE_IP_FILTER_STATION_IP = 0x01;
constexpr uint8_t EFI_PXE_BASE_CODE_IP_FILTER_BROADCAST = 0x02;
constexpr uint8_t EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS = 0x04;
constexpr uint8_t EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS_MULTICAST = 0x08;

// ip_cnt says how many leading entries of ip_list are in use, at most EFI_PXE_BASE_CODE_MAX_IPCNT.
// The filters bits combine, so 0x01 | 0x02 accepts both the station address and broadcasts.
struct efi_pxe_base_code_ip_filter {
	uint8_t filters;
	uint8_t ip_cnt;
	uint16_t reserved;
	efi_ip_address ip_list[EFI_PXE_BASE_CODE_MAX_IPCNT];
};
static_assert(sizeof(efi_pxe_base_code_ip_filter) == 132);

struct efi_pxe_base_code_arp_entry {
	efi_ip_address ip_addr;
	efi_mac_address mac_addr;
};
struct efi_pxe_base_code_route_entry {
	efi_ip_address ip_addr;
	efi_ip_address subnet_mask;
	efi_ip_address gw_addr;
};
// The members add up to 502 bytes, but the 32-bit member forces alignment to 4 and so a size of
// 504; the TFTP error in the mode record starts after that padding.
struct efi_pxe_base_code_icmp_error {
	uint8_t type;
	uint8_t code;
	uint16_t checksum;
	uint32_t u;
	uint8_t data[494];
};
struct efi_pxe_base_code_tftp_error {
	uint8_t error_code;
	char error_string[127];
};

constexpr unsigned EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES = 8;
constexpr unsigned EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES = 8;

struct efi_pxe_base_code_mode {
	efi_boolean started;
	efi_boolean ipv6_available;
	efi_boolean ipv6_supported;
	efi_boolean using_ipv6;
	efi_boolean bis_supported;
	efi_boolean bis_detected;
	efi_boolean auto_arp;
	efi_boolean send_guid;
	// This flag and the similar ones below tell which packet buffers hold something: dhcp_ack, for
	// instance, means nothing until dhcp_ack_received is set. Whoever fills a packet has to set
	// its flag too.
	efi_boolean dhcp_discover_valid;
	efi_boolean dhcp_ack_received;
	efi_boolean proxy_offer_received;
	efi_boolean pxe_discover_valid;
	efi_boolean pxe_reply_received;
	efi_boolean pxe_bis_reply_received;
	efi_boolean icmp_error_received;
	efi_boolean tftp_error_received;
	efi_boolean make_callbacks;
	uint8_t ttl;
	uint8_t tos;
	efi_ip_address station_ip;
	efi_ip_address subnet_mask;
	efi_pxe_base_code_packet dhcp_discover;
	efi_pxe_base_code_packet dhcp_ack;
	efi_pxe_base_code_packet proxy_offer;
	efi_pxe_base_code_packet pxe_discover;
	efi_pxe_base_code_packet pxe_reply;
	efi_pxe_base_code_packet pxe_bis_reply;
	efi_pxe_base_code_ip_filter ip_filter;
	// Number of leading arp_cache entries in use; route_table_entries does the same for
	// route_table. Neither may exceed its array's 8 entries.
	uint32_t arp_cache_entries;
	efi_pxe_base_code_arp_entry arp_cache[EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES];
	uint32_t route_table_entries;
	efi_pxe_base_code_route_entry route_table[EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES];
	efi_pxe_base_code_icmp_error icmp_error;
	efi_pxe_base_code_tftp_error tftp_error;
};
// Seventeen one-byte flags put ttl at 17 and tos at 18; one byte of padding then aligns station_ip
// to 20.
static_assert(offsetof(efi_pxe_base_code_mode, ttl) == 17);
static_assert(offsetof(efi_pxe_base_code_mode, station_ip) == 20);
static_assert(offsetof(efi_pxe_base_code_mode, dhcp_discover) == 52);
static_assert(offsetof(efi_pxe_base_code_mode, dhcp_ack) == 52 + 1472);
// Six packets follow the two addresses: 52 + 6 * 1472 = 8884. Adding or dropping a packet would
// move everything from here on.
static_assert(offsetof(efi_pxe_base_code_mode, ip_filter) == 8884);
static_assert(offsetof(efi_pxe_base_code_mode, route_table_entries) == 9404);
static_assert(offsetof(efi_pxe_base_code_mode, icmp_error) == 9792);
static_assert(sizeof(efi_pxe_base_code_mode) == 10424);

// Values count up from 0, so the order is part of the interface: reading a file is 2. FIRST (0)
// and LAST (8) only bound the range and are not operations.
enum efi_pxe_base_code_tftp_opcode : uint32_t {
	EFI_PXE_BASE_CODE_TFTP_FIRST,
	EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE,
	EFI_PXE_BASE_CODE_TFTP_READ_FILE,
	EFI_PXE_BASE_CODE_TFTP_WRITE_FILE,
	EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY,
	EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE,
	EFI_PXE_BASE_CODE_MTFTP_READ_FILE,
	EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY,
	EFI_PXE_BASE_CODE_MTFTP_LAST,
};

// Used by the multicast operations only; plain TFTP requests do not need it.
struct efi_pxe_base_code_mtftp_info {
	efi_ip_address mcast_ip;
	efi_pxe_base_code_udp_port c_port;
	efi_pxe_base_code_udp_port s_port;
	uint16_t listen_timeout;
	uint16_t transmit_timeout;
};

// These bits combine: 0x0001 | 0x0002 lets a read take a datagram from any address and any port,
// with the actual sender reported through the source pointers.
constexpr uint16_t EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP = 0x0001;
constexpr uint16_t EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT = 0x0002;
constexpr uint16_t EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_IP = 0x0004;
constexpr uint16_t EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_PORT = 0x0008;
constexpr uint16_t EFI_PXE_BASE_CODE_UDP_OPFLAGS_USE_FILTER = 0x0010;
constexpr uint16_t EFI_PXE_BASE_CODE_UDP_OPFLAGS_MAY_FRAGMENT = 0x0020;

struct efi_pxe_base_code_protocol {
	uint64_t revision;
	efi_status(EFIAPI* start)(efi_pxe_base_code_protocol* self, efi_boolean use_ipv6);
	efi_status(EFIAPI* stop)(efi_pxe_base_code_protocol* self);
	efi_status(EFIAPI* dhcp)(efi_pxe_base_code_protocol* self, efi_boolean sort_offers);
	efi_status(EFIAPI* discover)(efi_pxe_base_code_protocol* self, uint16_t type, uint16_t* layer,
				     efi_boolean use_bis, void* info);
	// For reads, buffer_size carries the buffer's capacity in and the file's size out; the size
	// query reports its answer there as well.
	efi_status(EFIAPI* mtftp)(efi_pxe_base_code_protocol* self, efi_pxe_base_code_tftp_opcode operation,
				  void* buffer_ptr, efi_boolean overwrite, uint64_t* buffer_size, uintptr_t* block_size,
				  efi_ip_address* server_ip, uint8_t* filename, efi_pxe_base_code_mtftp_info* info,
				  efi_boolean dont_use_buffer);
	// The optional header is a separate piece sent ahead of the buffer in the same datagram, so a
	// caller need not join the two first.
	efi_status(EFIAPI* udp_write)(efi_pxe_base_code_protocol* self, uint16_t op_flags, efi_ip_address* dest_ip,
				      efi_pxe_base_code_udp_port* dest_port, efi_ip_address* gateway_ip,
				      efi_ip_address* src_ip, efi_pxe_base_code_udp_port* src_port,
				      uintptr_t* header_size, void* header_ptr, uintptr_t* buffer_size,
				      void* buffer_ptr);
	efi_status(EFIAPI* udp_read)(efi_pxe_base_code_protocol* self, uint16_t op_flags, efi_ip_address* dest_ip,
				     efi_pxe_base_code_udp_port* dest_port, efi_ip_address* src_ip,
				     efi_pxe_base_code_udp_port* src_port, uintptr_t* header_size, void* header_ptr,
				     uintptr_t* buffer_size, void* buffer_ptr);
	efi_status(EFIAPI* set_ip_filter)(efi_pxe_base_code_protocol* self, efi_pxe_base_code_ip_filter* new_filter);
	efi_status(EFIAPI* arp)(efi_pxe_base_code_protocol* self, efi_ip_address* ip_addr, efi_mac_address* mac_addr);
	// Each argument is a pointer so that null can mean "leave this setting as it is";
	// set_station_ip and set_packets follow the same convention.
	efi_status(EFIAPI* set_parameters)(efi_pxe_base_code_protocol* self, efi_boolean* new_auto_arp,
					   efi_boolean* new_send_guid, uint8_t* new_ttl, uint8_t* new_tos,
					   efi_boolean* new_make_callback);
	efi_status(EFIAPI* set_station_ip)(efi_pxe_base_code_protocol* self, efi_ip_address* new_station_ip,
					   efi_ip_address* new_subnet_mask);
	efi_status(EFIAPI* set_packets)(efi_pxe_base_code_protocol* self, efi_boolean* new_dhcp_discover_valid,
					efi_boolean* new_dhcp_ack_received, efi_boolean* new_proxy_offer_received,
					efi_boolean* new_pxe_discover_valid, efi_boolean* new_pxe_reply_received,
					efi_boolean* new_pxe_bis_reply_received,
					efi_pxe_base_code_packet* new_dhcp_discover,
					efi_pxe_base_code_packet* new_dhcp_ack,
					efi_pxe_base_code_packet* new_proxy_offer,
					efi_pxe_base_code_packet* new_pxe_discover,
					efi_pxe_base_code_packet* new_pxe_reply,
					efi_pxe_base_code_packet* new_pxe_bis_reply);
	efi_pxe_base_code_mode* mode;
};
// The 8-byte revision and eleven call pointers come first: 8 + 11 * 8 = 96.
static_assert(offsetof(efi_pxe_base_code_protocol, set_packets) == 96);
static_assert(sizeof(efi_pxe_base_code_protocol) == 112);

// Has neither a revision nor a mode pointer, so a loader gets the packets only by having them
// copied into its own buffer.
struct efi_apple_net_boot_protocol {
	efi_status(EFIAPI* get_dhcp_response)(efi_apple_net_boot_protocol* self, uintptr_t* buffer_size, void* buffer);
	efi_status(EFIAPI* get_bsdp_response)(efi_apple_net_boot_protocol* self, uintptr_t* buffer_size, void* buffer);
};

} // namespace tarn
