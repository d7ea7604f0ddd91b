/*
 * Defines the command interface between a network driver and an UNDI. The caller locates the
 * "!PXE" structure, works out the entry point from it, fills a pxe_cdb with an opcode and the
 * addresses of a parameter block (CPB) and a data block (DB), and passes the CDB's address to the
 * entry point. The UNDI reads the CPB, writes the DB, and reports through stat_code and stat_flags
 * in the same CDB. Addresses and callbacks travel as 64-bit integers, so the records have one
 * layout whatever the pointer type.
 */
#pragma once
// The UNDI interface: the "!PXE" structure a software UNDI publishes, its command
// descriptor block, and the parameter and data blocks of the commands Tarn issues.
// Every record is packed as the interface lays it out.
#include "efi/types.h"

namespace tarn {

// Read as a little-endian word: the bytes in memory are 0x21, 0x50, 0x58, 0x45.
constexpr uint32_t PXE_ROMID_SIGNATURE = 0x45585021; // "!PXE"

// Implementation flags of the "!PXE" structure.
constexpr uint32_t PXE_ROMID_IMP_HW_UNDI = 0x80000000;
constexpr uint32_t PXE_ROMID_IMP_SW_VIRT_ADDR = 0x40000000;
constexpr uint32_t PXE_ROMID_IMP_STATION_ADDR_SETTABLE = 0x00000100;
constexpr uint32_t PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED = 0x00000080;
constexpr uint32_t PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED = 0x00000040;
constexpr uint32_t PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED = 0x00000020;

struct __attribute__((packed)) pxe_sw_undi {
	uint32_t signature;
	uint8_t len;
	// Chosen so that the first len bytes of the structure sum to zero modulo 256.
	uint8_t fudge;
	uint8_t rev;
	// The highest interface number rather than a count, so zero means one interface; if_cnt_ext
	// supplies the upper byte.
	uint8_t if_cnt;
	uint8_t major_ver;
	uint8_t minor_ver;
	uint8_t if_cnt_ext;
	uint8_t reserved1;
	uint32_t implementation;
	uint64_t entry_point; // absolute with SW_VIRT_ADDR, else an offset from this structure
	uint8_t reserved2[3];
	uint8_t bus_cnt;
	uint32_t bus_type[1];
};
static_assert(offsetof(pxe_sw_undi, implementation) == 12 && offsetof(pxe_sw_undi, entry_point) == 16);
static_assert(sizeof(pxe_sw_undi) == 32);

// Command descriptor block.
struct __attribute__((packed)) pxe_cdb {
	uint16_t op_code;
	uint16_t op_flags;
	// The sizes must match the blocks the opcode expects, which is why the records below are
	// packed and their sizes asserted.
	uint16_t cpb_size;
	uint16_t db_size;
	uint64_t cpb_addr;
	uint64_t db_addr;
	// stat_code and stat_flags are the UNDI's answer, since the entry point itself returns
	// nothing.
	uint16_t stat_code;
	uint16_t stat_flags;
	uint16_t if_num;
	uint16_t control;
};
static_assert(sizeof(pxe_cdb) == 32);

using pxe_undi_entry = void(EFIAPI*)(uint64_t cdb);

// START comes first, then GET_INIT_INFO to learn the memory needed, then INITIALIZE. Filters,
// TRANSMIT, RECEIVE and GET_STATUS need an initialized interface; SHUTDOWN and then STOP undo the
// sequence.
enum pxe_opcode : uint16_t {
	PXE_OPCODE_GET_STATE = 0,
	PXE_OPCODE_START = 1,
	PXE_OPCODE_STOP = 2,
	PXE_OPCODE_GET_INIT_INFO = 3,
	PXE_OPCODE_GET_CONFIG_INFO = 4,
	PXE_OPCODE_INITIALIZE = 5,
	PXE_OPCODE_RESET = 6,
	PXE_OPCODE_SHUTDOWN = 7,
	PXE_OPCODE_INTERRUPT_ENABLES = 8,
	PXE_OPCODE_RECEIVE_FILTERS = 9,
	PXE_OPCODE_STATION_ADDRESS = 10,
	PXE_OPCODE_STATISTICS = 11,
	PXE_OPCODE_MCAST_IP_TO_MAC = 12,
	PXE_OPCODE_NVDATA = 13,
	PXE_OPCODE_GET_STATUS = 14,
	PXE_OPCODE_FILL_HEADER = 15,
	PXE_OPCODE_TRANSMIT = 16,
	PXE_OPCODE_RECEIVE = 17,
};

// Status codes and the status flags' command state.
constexpr uint16_t PXE_STATCODE_SUCCESS = 0x0000;
constexpr uint16_t PXE_STATCODE_INVALID_CDB = 0x0001;
constexpr uint16_t PXE_STATCODE_DEVICE_FAILURE = 0x000a;
constexpr uint16_t PXE_STATCODE_UNSUPPORTED = 0x000c;
constexpr uint16_t PXE_STATCODE_NO_DATA = 0x0013;
// Mask and compare rather than test one bit: complete (0xc000) and failed (0x8000) both have bit
// 15 set.
constexpr uint16_t PXE_STATFLAGS_STATUS_MASK = 0xc000;

// Op-flags.
constexpr uint16_t PXE_OPFLAGS_INITIALIZE_DETECT_CABLE = 0x0000;
constexpr uint16_t PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE = 0x0001;
// ORed with the filters to switch on: unicast and broadcast together give 0x8003. Broadcast is
// 0x0002 here but 0x04 in the Simple Network protocol, so masks from there need translating bit by
// bit.
constexpr uint16_t PXE_OPFLAGS_RECEIVE_FILTER_ENABLE = 0x8000;
constexpr uint16_t PXE_OPFLAGS_RECEIVE_FILTER_UNICAST = 0x0001;
constexpr uint16_t PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST = 0x0002;
constexpr uint16_t PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS = 0x0008;
constexpr uint16_t PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST = 0x0010;
constexpr uint16_t PXE_OPFLAGS_GET_INTERRUPT_STATUS = 0x0001;
// Asks GET_STATUS to list finished transmit buffers in tx_buffer; the flag beside it asks for
// interrupt causes, and both may be requested at once.
constexpr uint16_t PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS = 0x0002;
constexpr uint16_t PXE_OPFLAGS_GET_MEDIA_STATUS = 0x0004;
constexpr uint16_t PXE_OPFLAGS_TRANSMIT_WHOLE_DONT_BLOCK = 0x0000;

// Status flags of GET_INIT_INFO and GET_STATUS.
constexpr uint16_t PXE_STATFLAGS_CABLE_DETECT_SUPPORTED = 0x0001;
constexpr uint16_t PXE_STATFLAGS_GET_STATUS_NO_MEDIA_SUPPORTED = 0x0002;
// Set when the call put no addresses in tx_buffer, whose contents then mean nothing.
constexpr uint16_t PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN = 0x0020;
constexpr uint16_t PXE_STATFLAGS_GET_STATUS_NO_MEDIA = 0x0040;

constexpr uint8_t PXE_IFTYPE_ETHERNET = 0x01;

// Memory and I/O access types of the Mem_IO callback.
constexpr uint8_t PXE_IO_READ = 0;
constexpr uint8_t PXE_IO_WRITE = 1;
constexpr uint8_t PXE_MEM_READ = 2;
constexpr uint8_t PXE_MEM_WRITE = 3;
// Directions of the Map_Mem, UnMap_Mem and Sync_Mem callbacks.
constexpr uint32_t PXE_TO_AND_FROM_DEVICE = 0;
// Directions are seen from memory's side of the transfer: a receive buffer is mapped FROM_DEVICE
// and a transmit buffer TO_DEVICE.
constexpr uint32_t PXE_FROM_DEVICE = 1;
constexpr uint32_t PXE_TO_DEVICE = 2;

using pxe_mac_addr = uint8_t[32];

// START's parameters are the callbacks the UNDI uses to wait, lock, reach registers and map
// memory. They must stay callable for as long as the UNDI is started.
struct __attribute__((packed)) pxe_cpb_start_31 {
	uint64_t delay;     // void (EFIAPI*)(uint64_t id, uintptr_t microseconds)
	uint64_t block;     // void (EFIAPI*)(uint64_t id, uint32_t enable)
	uint64_t virt2phys; // 0: addresses are physical
	uint64_t mem_io;    // void (EFIAPI*)(uint64_t id, uint8_t type, uint8_t len, uint64_t port, uint64_t buf)
	// The callback returns void, so the device address goes out through mapped_ptr; the same
	// address is later given to unmap_mem as mapped.
	uint64_t
		map_mem; // void (EFIAPI*)(uint64_t id, uint64_t virt, uint32_t size, uint32_t dir, uint64_t mapped_ptr)
	uint64_t unmap_mem; // void (EFIAPI*)(uint64_t id, uint64_t virt, uint32_t size, uint32_t dir, uint64_t mapped)
	uint64_t sync_mem;  // the same as unmap_mem
	// Handed back as the first argument of the callbacks, so one set of functions can tell several
	// interfaces apart.
	uint64_t unique_id;
};
static_assert(sizeof(pxe_cpb_start_31) == 64);

// The fields add up to 47 bytes; without packing the compiler would round this to 48 and db_size
// would be wrong.
struct __attribute__((packed)) pxe_db_get_init_info {
	// Sets the minimum for memory_length in the INITIALIZE parameters; the caller provides that
	// memory and leaves it to the UNDI until SHUTDOWN.
	uint32_t memory_required;
	uint32_t frame_data_len;
	uint32_t link_speeds[4];
	uint32_t nv_count;
	uint16_t nv_width;
	uint16_t media_header_len;
	uint16_t hw_addr_len;
	uint16_t mcast_filter_cnt;
	uint16_t tx_buf_cnt;
	uint16_t tx_buf_size;
	uint16_t rx_buf_cnt;
	uint16_t rx_buf_size;
	uint8_t if_type;
	uint8_t supported_duplex_modes;
	uint8_t supported_loopback_modes;
};
static_assert(sizeof(pxe_db_get_init_info) == 47);

struct __attribute__((packed)) pxe_cpb_initialize {
	uint64_t memory_addr;
	uint32_t memory_length;
	// One of the link_speeds reported by GET_INIT_INFO, or zero to let the UNDI detect the speed.
	uint32_t link_speed;
	uint16_t tx_buf_cnt;
	uint16_t tx_buf_size;
	uint16_t rx_buf_cnt;
	uint16_t rx_buf_size;
	uint8_t duplex_mode;
	uint8_t loopback_mode;
};
static_assert(sizeof(pxe_cpb_initialize) == 26);

// What the UNDI actually settled on, which may differ from the counts and sizes requested.
struct __attribute__((packed)) pxe_db_initialize {
	uint32_t memory_used;
	uint16_t tx_buf_cnt;
	uint16_t tx_buf_size;
	uint16_t rx_buf_cnt;
	uint16_t rx_buf_size;
};
static_assert(sizeof(pxe_db_initialize) == 12);

struct __attribute__((packed)) pxe_cpb_station_address {
	pxe_mac_addr station_addr;
};
static_assert(sizeof(pxe_cpb_station_address) == 32);

// Filled with the addresses in force after the command, so it also serves to read them without a
// change.
struct __attribute__((packed)) pxe_db_station_address {
	pxe_mac_addr station_addr;
	pxe_mac_addr broadcast_addr;
	pxe_mac_addr permanent_addr;
};
static_assert(sizeof(pxe_db_station_address) == 96);

struct __attribute__((packed)) pxe_cpb_transmit {
	// The frame stays in use after the command returns; this address reappears in
	// pxe_db_get_status::tx_buffer once it is finished with.
	uint64_t frame_addr;
	uint32_t data_len;
	uint16_t media_header_len;
	uint16_t reserved;
};
static_assert(sizeof(pxe_cpb_transmit) == 16);

struct __attribute__((packed)) pxe_db_get_status {
	// Length of the next frame waiting to be received, zero when there is none.
	uint32_t rx_frame_len;
	uint32_t reserved;
	// Room for 32 finished buffers per call: 8 + 32 * 8 = 264 bytes.
	uint64_t tx_buffer[32];
};
static_assert(sizeof(pxe_db_get_status) == 264);

struct __attribute__((packed)) pxe_cpb_receive {
	uint64_t buffer_addr;
	uint32_t buffer_len;
	uint32_t reserved;
};
static_assert(sizeof(pxe_cpb_receive) == 16);

struct __attribute__((packed)) pxe_db_receive {
	pxe_mac_addr src_addr;
	pxe_mac_addr dest_addr;
	uint32_t frame_len;
	uint16_t protocol;
	uint16_t media_header_len;
	uint8_t type;
	uint8_t reserved[7];
};
static_assert(sizeof(pxe_db_receive) == 80);

// What a UNDI provider answers besides the codes above.
constexpr uint16_t PXE_STATCODE_BUSY = 0x0003;
constexpr uint16_t PXE_STATCODE_BUFFER_FULL = 0x000d;
constexpr uint16_t PXE_STATCODE_INVALID_PARAMETER = 0x000e;
constexpr uint16_t PXE_STATFLAGS_COMMAND_COMPLETE = 0xc000;
constexpr uint16_t PXE_STATFLAGS_COMMAND_FAILED = 0x8000;
// Flag bits are numbered per command: 0x0001 means started after GET_STATE, no media after
// INITIALIZE and a receive interrupt after GET_STATUS. Check the opcode before reading them.
constexpr uint16_t PXE_STATFLAGS_GET_STATE_STARTED = 0x0001;
constexpr uint16_t PXE_STATFLAGS_GET_STATE_INITIALIZED = 0x0002;
constexpr uint16_t PXE_STATFLAGS_INITIALIZED_NO_MEDIA = 0x0001;
constexpr uint16_t PXE_STATFLAGS_RECEIVE_FILTER_UNICAST = 0x0001;
constexpr uint16_t PXE_STATFLAGS_RECEIVE_FILTER_BROADCAST = 0x0002;
constexpr uint16_t PXE_STATFLAGS_RECEIVE_FILTER_PROMISCUOUS = 0x0008;
constexpr uint16_t PXE_STATFLAGS_RECEIVE_FILTER_ALL_MULTICAST = 0x0010;
constexpr uint16_t PXE_STATFLAGS_GET_STATUS_RECEIVE = 0x0001;
constexpr uint16_t PXE_STATFLAGS_GET_STATUS_TRANSMIT = 0x0002;
constexpr uint16_t PXE_STATFLAGS_GET_STATUS_TXBUF_QUEUE_EMPTY = 0x0010;
// Returns to the permanent address instead of taking one from the CPB.
constexpr uint16_t PXE_OPFLAGS_STATION_ADDRESS_RESET = 0x0001;
constexpr uint16_t PXE_OPFLAGS_FILL_HEADER_FRAGMENTED = 0x0001;
constexpr uint8_t PXE_FRAME_TYPE_PROMISCUOUS = 4;
constexpr uint32_t PXE_ROMID_IMP_TX_COMPLETE_INT_SUPPORTED = 0x00000004;
constexpr uint32_t PXE_ROMID_IMP_PACKET_RX_INT_SUPPORTED = 0x00000002;

struct __attribute__((packed)) pxe_cpb_fill_header {
	pxe_mac_addr src_addr;
	pxe_mac_addr dest_addr;
	// Where the finished header is written; FILL_HEADER builds it from the addresses and protocol
	// above and below.
	uint64_t media_header;
	uint32_t packet_len;
	uint16_t protocol; // network order
	uint16_t media_header_len;
};
static_assert(offsetof(pxe_cpb_fill_header, protocol) == 76 && sizeof(pxe_cpb_fill_header) == 80);

// Used when FILL_HEADER carries the FRAGMENTED op-flag. There is no media_header field, because
// the header goes at the start of the first fragment; this moves protocol from offset 76 to 68.
struct __attribute__((packed)) pxe_cpb_fill_header_fragmented {
	pxe_mac_addr src_addr;
	pxe_mac_addr dest_addr;
	uint32_t packet_len;
	uint16_t protocol; // network order
	uint16_t media_header_len;
	uint16_t frag_cnt;
	uint16_t reserved;
	// Descriptors are 16 bytes each and start at 76, which is not a multiple of eight, so packing
	// is needed to keep frag_addr there. frag_cnt says how many are valid.
	struct __attribute__((packed)) {
		uint64_t frag_addr;
		uint32_t frag_len;
		uint32_t reserved;
	} frag_desc[16];
};
static_assert(offsetof(pxe_cpb_fill_header_fragmented, protocol) == 68);
static_assert(offsetof(pxe_cpb_fill_header_fragmented, frag_desc) == 76);

} // namespace tarn
