#pragma once
// ATA over Ethernet: "aoe:e<shelf>.<slot>" opens an ATA disk on the segment of the most
// recently opened network device; each ATA command travels as one frame, retransmitted
// until answered. Each device also describes itself for the aBFT.
#include "core/errno.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "net/proto/san/acpi.h"

namespace tarn {

// Frame layout after the Ethernet header (big-endian).
constexpr uint8_t AOE_VERSION = 0x10; // version 1, in the top four bits
constexpr uint8_t AOE_VERSION_MASK = 0xf0;
constexpr uint8_t AOE_FL_RESPONSE = 0x08;
constexpr uint8_t AOE_FL_ERROR = 0x04;
constexpr uint8_t AOE_CMD_ATA = 0;
constexpr uint8_t AOE_CMD_CONFIG = 1;

// ATA header flags.
constexpr uint8_t AOE_FL_EXTENDED = 0x40;
constexpr uint8_t AOE_FL_DEV_HEAD = 0x10;
constexpr uint8_t AOE_FL_WRITE = 0x01;

constexpr uint8_t AOE_CFG_QUERY = 0;

constexpr size_t AOE_HDR_LEN = 10;
constexpr size_t AOE_ATA_HDR_LEN = AOE_HDR_LEN + 12;
constexpr size_t AOE_CFG_HDR_LEN = AOE_HDR_LEN + 8;

// Sectors per command: two fit one standard Ethernet frame.
constexpr unsigned AOE_MAX_COUNT = 2;

constexpr unsigned AOE_OBJECT = error_object(net_object::aoe);
constexpr int AOE_ENODEV = make_error(ENODEV, AOE_OBJECT);
constexpr int AOE_ENOMEM = make_error(ENOMEM, AOE_OBJECT);
constexpr int AOE_EINVAL_PATH = make_error(EINVAL, AOE_OBJECT, 1);
constexpr int AOE_EINVAL_SHORT = make_error(EINVAL, AOE_OBJECT, 2);
constexpr int AOE_EINVAL_TARGET = make_error(EINVAL, AOE_OBJECT, 3);
constexpr int AOE_EINVAL_CMD = make_error(EINVAL, AOE_OBJECT, 4);
constexpr int AOE_EPROTONOSUPPORT = make_error(EPROTONOSUPPORT, AOE_OBJECT);
constexpr int AOE_EOPNOTSUPP = make_error(EOPNOTSUPP, AOE_OBJECT);
constexpr int AOE_ENOENT = make_error(ENOENT, AOE_OBJECT);
constexpr int AOE_EIO = make_error(EIO, AOE_OBJECT);
constexpr int AOE_EIO_ATA = make_error(EIO, AOE_OBJECT, 1);
constexpr int AOE_ERANGE = make_error(ERANGE, AOE_OBJECT);
constexpr int AOE_ETIMEDOUT = make_error(ETIMEDOUT, AOE_OBJECT);
constexpr int AOE_EWOULDBLOCK = make_error(EWOULDBLOCK, AOE_OBJECT);

extern const net_protocol aoe_protocol;
extern const acpi_model abft_model;

// Parses "e<shelf>.<slot>" (decimal, shelf below 65536, slot below 256).
int aoe_parse_root_path(const char* opaque, uint16_t* major, uint8_t* minor);

int aoe_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned flags);

// The aBFT of one AoE device.
struct abft_table {
	acpi_header acpi;
	uint16_t shelf;
	uint8_t slot;
	uint8_t reserved;
	uint8_t mac[6]; // the client's
} __attribute__((packed));
static_assert(sizeof(abft_table) == 46);

} // namespace tarn
