#pragma once
// ATA devices: block reads, writes and capacity turned into ATA commands for one drive
// behind an ATA transport (ATA over Ethernet), and the generic operations between them.
#include "core/errno.h"
#include "core/interface.h"

namespace tarn {

constexpr size_t ATA_SECTOR_SIZE = 512;

// Device register: the obsolete-but-set bits and LBA mode, plus the drive select bit.
constexpr uint8_t ATA_DEV_MASK = 0xe0;
constexpr uint8_t ATA_DEV_MASTER = 0x00;
constexpr uint8_t ATA_DEV_SLAVE = 0x10;

constexpr uint8_t ATA_CMD_READ = 0x20;
constexpr uint8_t ATA_CMD_READ_EXT = 0x24;
constexpr uint8_t ATA_CMD_WRITE = 0x30;
constexpr uint8_t ATA_CMD_WRITE_EXT = 0x34;
constexpr uint8_t ATA_CMD_IDENTIFY = 0xec;

// Status register bits of a response.
constexpr uint8_t ATA_STAT_ERR = 0x01;

// The largest LBA each addressing form can carry.
constexpr uint64_t ATA_LBA28_LIMIT = 1ull << 28;
constexpr uint64_t ATA_LBA48_LIMIT = 1ull << 48;

// The command block, as a transport sees it.
struct ata_cb {
	uint64_t lba;
	uint16_t count; // sectors
	uint16_t features;
	uint8_t device;  // device register
	uint8_t command; // the status register in responses
	bool lba48;
};

struct ata_cmd {
	ata_cb cb;
	void* data_out;
	size_t data_out_len;
	void* data_in;
	size_t data_in_len;
};

constexpr unsigned ATA_OBJECT = error_object(driver_object::ata);
constexpr int ATA_EOPNOTSUPP = make_error(EOPNOTSUPP, ATA_OBJECT);
constexpr int ATA_ENOMEM = make_error(ENOMEM, ATA_OBJECT);
constexpr int ATA_EINVAL_LEN = make_error(EINVAL, ATA_OBJECT, 1);
constexpr int ATA_EINVAL_COUNT = make_error(EINVAL, ATA_OBJECT, 2);
constexpr int ATA_EINVAL_LBA = make_error(EINVAL, ATA_OBJECT, 3);

constexpr unsigned EDD_OBJECT = error_object(core_object::edd);
constexpr int EDD_ENOTSUP = make_error(ENOTSUP, EDD_OBJECT);

// Generic operation: issue `command`, whose completion closes `data` with its status.
// Returns a non-negative tag or an error (default ATA_EOPNOTSUPP).
int ata_command(object_interface* control, object_interface* data, ata_cmd* command);

// Generic operation: describe the drive as a BIOS Enhanced Disk Drive would; `type` and
// `path` are 8 bytes each. Default EDD_ENOTSUP.
int edd_describe(object_interface* intf, uint8_t* type, uint8_t* path);

// Creates an ATA device for drive `device` (ATA_DEV_MASTER or ATA_DEV_SLAVE) behind the
// transport at `ata`, serving block requests from `block`, at most `max_count` sectors
// per command.
int ata_open(object_interface* block, object_interface* ata, unsigned device, unsigned max_count);

} // namespace tarn
