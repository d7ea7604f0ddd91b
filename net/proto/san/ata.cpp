// ATA devices: each block request becomes one ATA command carried by the transport;
// IDENTIFY DEVICE gives the capacity and whether the drive takes 48-bit LBAs.
#include "net/proto/san/ata.h"
#include "core/list.h"
#include "core/malloc.h"
#include "libc/string.h"
#include "net/proto/san/blockdev.h"
#include "support/endian.h"

namespace tarn {

// Both operations answer with an error number, or the default when unhandled.
template <auto Op, int Default, typename... A> static int ata_op(object_interface* intf, A... args) {
	object_interface* dest;
	auto op = intf_dest_op<Op>(intf, &dest);
	int rc = op ? op(interface_object(dest), args...) : Default;
	// The lookup hands over `dest` whether or not it finds a handler, so it is released on both
	// paths, and only once the handler has returned.
	interface_put(dest);
	return rc;
}

// The function's own address is the lookup key: a transport answers by listing `ata_command` in
// its operations, just as atadev_block_ops lists `edd_describe`.
int ata_command(object_interface* control, object_interface* data, ata_cmd* command) {
	return ata_op<&ata_command, ATA_EOPNOTSUPP>(control, data, command);
}

int edd_describe(object_interface* intf, uint8_t* type, uint8_t* path) {
	return ata_op<&edd_describe, EDD_ENOTSUP>(intf, type, path);
}

namespace {

// IDENTIFY DEVICE data: the words that matter here.
constexpr size_t ATA_IDENTIFY_LEN = 512;
constexpr unsigned ATA_ID_LBA_SECTORS = 60; // words 60-61
constexpr unsigned ATA_ID_COMMAND_SET_2 = 83;
constexpr uint16_t ATA_ID_LBA48_SUPPORTED = 1u << 10;
constexpr unsigned ATA_ID_LBA48_SECTORS = 100; // words 100-103

struct ata_device {
	refcount refcnt;
	object_interface block; // to the requester
	object_interface ata;   // to the transport
	uint32_t device;        // drive select bit of the device register
	// Set by the opener; checked for each command and reported along with the capacity.
	uint32_t max_count;
	// Zero until an IDENTIFY reply shows 48-bit support, so commands sent before that use the
	// 28-bit form.
	uint32_t lba48;
};

struct ata_command_type;

// One command in flight. It holds a reference on its device, which therefore outlives it even when
// the device is closed first.
struct ata_device_command {
	refcount refcnt;
	ata_device* atadev;
	list_head list;
	object_interface block; // to the requester's data interface
	object_interface ata;   // to the transport's response side
	const ata_command_type* type;
	int tag;
	uint8_t priv[]; // the type's private data
};

struct ata_command_type {
	const char* name;
	size_t priv_len;
	uint8_t cmd_lba;
	uint8_t cmd_lba48;
	// Fill the data-in and data-out halves of the command from the caller's buffer.
	void (*data)(ata_device_command* atacmd, ata_cmd* command, void* buffer, size_t len);
	// Runs when the transport closes the command. Each path through it must end in atacmd_close,
	// or the requester never learns the outcome.
	void (*done)(ata_device_command* atacmd, int rc);
};

// Shared by all ATA devices; atadev_close picks out its own commands by their `atadev`.
list_head ata_commands = LIST_HEAD_INIT(ata_commands);

void atacmd_free(refcount* refcnt) {
	auto* atacmd = container_of(refcnt, ata_device_command, refcnt);
	// Also correct after atacmd_close, because list_del_init left the entry linked to itself.
	list_del(&atacmd->list);
	ref_put_obj(atacmd->atadev);
	free(atacmd);
}

void atacmd_close(ata_device_command* atacmd, int rc) {
	// Off the list first: a device closing mid-walk never finds an ended command again.
	list_del_init(&atacmd->list);
	interface_shutdown(&atacmd->ata, rc);
	interface_shutdown(&atacmd->block, rc);
}

void atacmd_transport_close(ata_device_command* atacmd, int rc) { atacmd->type->done(atacmd, rc); }

// The reply already lies in `priv`, where identify_data pointed the data-in half. The capacity has
// to be reported before the close, which ends the request and cuts the link to the requester.
void atacmd_identify_done(ata_device_command* atacmd, int rc) {
	if (rc != 0) {
		atacmd_close(atacmd, rc);
		return;
	}
	const uint8_t* id = atacmd->priv;
	ata_device* atadev = atacmd->atadev;
	uint64_t blocks;
	// IDENTIFY words are little-endian byte pairs: word 83 is bytes 166 and 167, so bit 10 is bit
	// 2 of byte 167.
	uint16_t set2 = static_cast<uint16_t>(id[ATA_ID_COMMAND_SET_2 * 2] | (id[ATA_ID_COMMAND_SET_2 * 2 + 1] << 8));
	if (set2 & ATA_ID_LBA48_SUPPORTED) {
		atadev->lba48 = 1;
		// Words 100-103 start at byte 200: the low half is read there and the high half at 204,
		// widened before the shift because shifting a 32-bit value by 32 is undefined.
		blocks = get_le32(&id[ATA_ID_LBA48_SECTORS * 2]) |
			 (uint64_t(get_le32(&id[ATA_ID_LBA48_SECTORS * 2 + 4])) << 32);
	} else {
		blocks = get_le32(&id[ATA_ID_LBA_SECTORS * 2]);
	}
	block_device_capacity capacity{blocks, ATA_SECTOR_SIZE, atadev->max_count};
	block_capacity(&atacmd->block, &capacity);
	atacmd_close(atacmd, 0);
}

void identify_data(ata_device_command* atacmd, ata_cmd* command, void*, size_t) {
	command->data_in = atacmd->priv;
	command->data_in_len = ATA_IDENTIFY_LEN;
}
void read_data(ata_device_command*, ata_cmd* command, void* buffer, size_t len) {
	command->data_in = buffer;
	command->data_in_len = len;
}
void write_data(ata_device_command*, ata_cmd* command, void* buffer, size_t len) {
	command->data_out = buffer;
	command->data_out_len = len;
}

const ata_command_type atacmd_identify = {
	.name = "IDENTIFY",
	.priv_len = ATA_IDENTIFY_LEN,
	.cmd_lba = ATA_CMD_IDENTIFY,
	.cmd_lba48 = ATA_CMD_IDENTIFY,
	.data = identify_data,
	.done = atacmd_identify_done,
};
const ata_command_type atacmd_read = {
	.name = "READ",
	.priv_len = 0,
	.cmd_lba = ATA_CMD_READ,
	.cmd_lba48 = ATA_CMD_READ_EXT,
	.data = read_data,
	.done = atacmd_close,
};
const ata_command_type atacmd_write = {
	.name = "WRITE",
	.priv_len = 0,
	.cmd_lba = ATA_CMD_WRITE,
	.cmd_lba48 = ATA_CMD_WRITE_EXT,
	.data = write_data,
	.done = atacmd_close,
};

const interface_operation atacmd_block_ops[] = {
	INTF_OP(interface_close, ata_device_command, atacmd_close),
};
const interface_descriptor atacmd_block_desc = INTF_DESC_PASSTHRU(ata_device_command, block, atacmd_block_ops, ata);

// A close from the transport goes through the type's `done`, so IDENTIFY can parse its reply; a
// close from the requester goes straight to atacmd_close and skips that.
const interface_operation atacmd_ata_ops[] = {
	INTF_OP(interface_close, ata_device_command, atacmd_transport_close),
};
const interface_descriptor atacmd_ata_desc = INTF_DESC_PASSTHRU(ata_device_command, ata, atacmd_ata_ops, block);

// Whether `count` sectors from `lba` can be put in one command of this device without
// losing bits: a truncated count or LBA would move other sectors than asked.
int atadev_check_range(const ata_device* atadev, uint64_t lba, uint32_t count) {
	// The 28-bit form has an 8-bit count, in which 256 would turn into 0; the 48-bit form has 16
	// bits.
	uint32_t most_sectors = atadev->lba48 ? 0xffff : 0xff;
	if (count == 0 || count > atadev->max_count || count > most_sectors)
		return ATA_EINVAL_COUNT;
	uint64_t limit = atadev->lba48 ? ATA_LBA48_LIMIT : ATA_LBA28_LIMIT;
	// Testing `lba` first keeps the subtraction from wrapping. With 28-bit addressing, LBA
	// 0x0fffffff takes a count of 1, but 2 is refused because only one sector is left.
	if (lba >= limit || count > limit - lba)
		return ATA_EINVAL_LBA;
	return 0;
}

// Common path of read, write and IDENTIFY: builds a command object, validates the request, issues
// it and connects it to `data`. An error is returned with `data` left unplugged; after a return of
// 0 the outcome arrives as a close on `data`.
int atadev_command(ata_device* atadev, object_interface* data, const ata_command_type* type, uint64_t lba,
		   uint32_t count, void* buffer, size_t len) {
	auto* atacmd = static_cast<ata_device_command*>(zalloc(sizeof(ata_device_command) + type->priv_len));
	if (!atacmd)
		return ATA_ENOMEM;
	ref_init(&atacmd->refcnt, atacmd_free);
	intf_init(&atacmd->block, &atacmd_block_desc, &atacmd->refcnt);
	intf_init(&atacmd->ata, &atacmd_ata_desc, &atacmd->refcnt);
	atacmd->atadev = ref_get_obj(atadev);
	atacmd->type = type;
	list_add_tail(&atacmd->list, &ata_commands);

	int rc = 0;
	// Widened to 64 bits so that a huge count cannot wrap to a matching length: 0x800000 sectors
	// make 2^32 bytes, which is 0 in 32 bits.
	if (len != uint64_t(count) * ATA_SECTOR_SIZE)
		rc = ATA_EINVAL_LEN;
	else
		rc = atadev_check_range(atadev, lba, count);
	if (rc == 0) {
		// Zeroed, so the data half that the type's `data` callback leaves alone stays null with
		// length 0.
		ata_cmd command{};
		command.cb.lba = lba;
		command.cb.count = static_cast<uint16_t>(count);
		command.cb.device = static_cast<uint8_t>(ATA_DEV_MASK | atadev->device);
		command.cb.lba48 = atadev->lba48;
		if (atadev->lba48) {
			command.cb.command = type->cmd_lba48;
		} else {
			command.cb.command = type->cmd_lba;
			// LBA bits 24-27 travel in the low nibble of the device register: LBA 0x1234567 on the
			// slave drive gives 0xe0 | 0x10 | 0x01 = 0xf1.
			command.cb.device |= static_cast<uint8_t>((lba >> 24) & 0x0f);
		}
		type->data(atacmd, &command, buffer, len);
		rc = ata_command(&atadev->ata, &atacmd->ata, &command);
	}
	if (rc < 0) {
		atacmd_close(atacmd, rc);
	} else {
		atacmd->tag = rc;
		rc = 0;
		interface_plug_plug(&atacmd->block, data);
	}
	// Drops the creation reference. Until here it keeps `atacmd` valid, even through the close on
	// the error path.
	ref_put(&atacmd->refcnt);
	return rc;
}

int atadev_read(ata_device* atadev, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len) {
	return atadev_command(atadev, data, &atacmd_read, lba, count, buffer, len);
}

int atadev_write(ata_device* atadev, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len) {
	return atadev_command(atadev, data, &atacmd_write, lba, count, buffer, len);
}

// Passes LBA 0, count 1 and 512 bytes to satisfy the common checks; no buffer is needed, since the
// reply goes into the command's private data.
int atadev_read_capacity(ata_device* atadev, object_interface* data) {
	return atadev_command(atadev, data, &atacmd_identify, 0, 1, nullptr, ATA_IDENTIFY_LEN);
}

// `type` gets eight characters, space-padded and without a terminator. Only the first byte of
// `path` is written: 0 for master, 1 for slave.
int atadev_edd_describe(ata_device* atadev, uint8_t* type, uint8_t* path) {
	memcpy(type, "ATA     ", 8);
	path[0] = atadev->device ? 1 : 0;
	return 0;
}

void atadev_close(ata_device* atadev, int rc) {
	interface_shutdown(&atadev->block, rc);
	interface_shutdown(&atadev->ata, rc);
	// Commands still pending end with the same `rc`, so their requesters are not left waiting for
	// a transport that is gone.
	list_close_each_owned(&ata_commands, &ata_device_command::atadev, atadev, atacmd_close, rc);
}

const interface_operation atadev_block_ops[] = {
	INTF_OP(block_read, ata_device, atadev_read),
	INTF_OP(block_write, ata_device, atadev_write),
	INTF_OP(block_read_capacity, ata_device, atadev_read_capacity),
	INTF_OP(interface_close, ata_device, atadev_close),
	INTF_OP(edd_describe, ata_device, atadev_edd_describe),
};
const interface_descriptor atadev_block_desc = INTF_DESC_PASSTHRU(ata_device, block, atadev_block_ops, ata);

const interface_operation atadev_ata_ops[] = {
	INTF_OP(interface_close, ata_device, atadev_close),
};
const interface_descriptor atadev_ata_desc = INTF_DESC_PASSTHRU(ata_device, ata, atadev_ata_ops, block);

} // namespace

// The drive is not contacted here; its capacity and addressing form are learned when the requester
// asks for the capacity.
int ata_open(object_interface* block, object_interface* ata, unsigned device, unsigned max_count) {
	auto* atadev = static_cast<ata_device*>(zalloc(sizeof(ata_device)));
	if (!atadev)
		return ATA_ENOMEM;
	ref_init(&atadev->refcnt, nullptr);
	intf_init(&atadev->block, &atadev_block_desc, &atadev->refcnt);
	intf_init(&atadev->ata, &atadev_ata_desc, &atadev->refcnt);
	atadev->device = device;
	atadev->max_count = max_count;
	interface_plug_plug(&atadev->ata, ata);
	interface_plug_plug(&atadev->block, block);
	ref_put(&atadev->refcnt);
	return 0;
}

} // namespace tarn
