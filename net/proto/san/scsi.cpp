/*
 * Turns block reads, writes and capacity queries into SCSI commands for a transport. A request
 * enters through the device's block interface and becomes a command on the device's list, whose
 * type fills in the CDB and buffers before scsi_command hands it over. The result returns as a
 * scsi_response or a plain close, the type's done hook decides what follows, and
 * scsi_command_close ends the command towards both sides. Until a TEST UNIT READY succeeds, the
 * device reports a window of zero, so requesters have to wait for the window change. Devices and
 * commands are reference counted, and a command holds its device.
 */
#include "net/proto/san/scsi.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/xfer.h"
#include "libc/string.h"
#include "net/proto/san/blockdev.h"
#include "support/endian.h"

namespace tarn {

int scsi_command(object_interface* control, object_interface* data, scsi_cmd* command) {
	object_interface* dest;
	auto op = intf_dest_op<&scsi_command>(control, &dest);
	int rc = op ? op(interface_object(dest), data, command) : SCSI_EOPNOTSUPP;
	// Runs with or without a handler, so the lookup's hold on dest is released on both paths.
	interface_put(dest);
	return rc;
}

void scsi_response(object_interface* intf, scsi_rsp* response) {
	object_interface* dest;
	auto op = intf_dest_op<&scsi_response>(intf, &dest);
	if (op)
		op(interface_object(dest), response);
	interface_put(dest);
}

// Missing or empty groups stay zero, so a null or empty text is LUN 0. For example, "4001-2" gives
// the bytes 40 01 00 02 00 00 00 00. On an error the groups parsed so far remain in lun.
int scsi_parse_lun(const char* text, uint8_t lun[SCSI_LUN_LEN]) {
	memset(lun, 0, SCSI_LUN_LEN);
	if (!text)
		return 0;
	const char* p = text;
	for (unsigned group = 0; group < 4; group++) {
		uint32_t value = 0;
		for (; *p && *p != '-'; p++) {
			unsigned digit;
			if (*p >= '0' && *p <= '9')
				digit = unsigned(*p - '0');
			else if (*p >= 'a' && *p <= 'f')
				digit = unsigned(*p - 'a' + 10);
			else if (*p >= 'A' && *p <= 'F')
				digit = unsigned(*p - 'A' + 10);
			else
				return SCSI_EINVAL;
			// Only the low 16 bits are kept, so the sum never needs more.
			value = ((value << 4) | digit) & 0xffff;
		}
		lun[2 * group] = uint8_t(value >> 8);
		lun[2 * group + 1] = uint8_t(value);
		if (!*p)
			return 0;
		p++; // the "-"
	}
	// Reached when a "-" follows the fourth group, even if no digits come after it.
	return SCSI_EINVAL;
}

void scsi_parse_sense(const void* data, size_t len, scsi_sense* sense) {
	const auto* p = static_cast<const uint8_t*>(data);
	*sense = {};
	if (len < 4)
		return;
	// Descriptor format first; fixed format keeps the key and codes further in.
	sense->code = p[0];
	sense->key = p[1];
	sense->additional = uint16_t(p[2] << 8 | p[3]);
	// The mask ignores bits 7 and 0, so 0x70, 0x71, 0xf0 and 0xf1 all count as fixed format. Bytes
	// 12 and 13 are read, hence the minimum of 14. With 05 in byte 2 and 24 00 at byte 12, the key
	// is 5 and the additional code 0x2400.
	if (len >= 14 && (sense->code & 0x7e) == 0x70) {
		sense->key = p[2];
		sense->additional = uint16_t(p[12] << 8 | p[13]);
	}
}

namespace {

// Set while a test is out and after it succeeds; cleared just for a retry, so two tests never
// overlap.
constexpr unsigned SCSIDEV_UNIT_TESTED = 0x01;
// Set by the first successful test and not cleared afterwards; it opens the window to the
// requester.
constexpr unsigned SCSIDEV_UNIT_READY = 0x02;
// Failed unit tests repeated before the device gives up (11 tests in all).
constexpr uint32_t SCSIDEV_MAX_RETRIES = 10;

struct scsi_device {
	refcount refcnt;
	object_interface block; // to the requester
	object_interface scsi;  // to the transport
	uint8_t lun[SCSI_LUN_LEN];
	unsigned flags;
	object_interface ready; // the TEST UNIT READY command reports here
	process proc;
	uint32_t ready_retries;
	// Open commands; an entry owns one reference to its command.
	list_head cmds;
};

struct scsi_device_command;

// The cmd hook fills a zeroed scsi_cmd and can run again if the command is reissued. The done hook
// gets 0 or an error, and has to close the command or issue it again, or the requester would wait
// forever.
struct scsi_command_type {
	const char* name;
	size_t priv_len;
	void (*cmd)(scsi_device_command* command, scsi_cmd* sc);
	void (*done)(scsi_device_command* command, int rc);
};

// Being on the device's list is what marks a command as open: scsi_command_close unlinks it, and
// an empty list field means it has ended.
struct scsi_device_command {
	refcount refcnt;
	scsi_device* scsidev;
	list_head list;
	object_interface block; // to the requester's data interface
	object_interface scsi;  // to the transport's response side
	const scsi_command_type* type;
	uint64_t lba;
	uint32_t count;
	void* buffer;
	size_t len;
	uint32_t tag;
	bool data_in; // the command as issued moves data into a buffer
	alignas(8) uint8_t priv[];
};

// The device reference taken in scsi_new_command is returned before the free, because the pointer
// to the device lives in the command.
void scsi_command_free(refcount* refcnt) {
	auto* command = container_of(refcnt, scsi_device_command, refcnt);
	ref_put(&command->scsidev->refcnt);
	free(command);
}

void scsi_command_close(scsi_device_command* command, int rc) {
	// Both the requester and the transport may end a command; only the first counts.
	if (list_empty(&command->list))
		return;
	// Unlinking comes first, so a close that returns through either interface finds the command
	// already ended. The list's reference goes last, since dropping it can free the command.
	list_del_init(&command->list);
	interface_shutdown(&command->block, rc);
	interface_shutdown(&command->scsi, rc);
	ref_put(&command->refcnt);
}

// Builds the scsi_cmd from scratch on each call, which lets READ CAPACITY send a second form of
// the same command. On failure the command stays open and the caller has to close it.
int scsi_command_issue(scsi_device_command* command) {
	scsi_cmd sc{};
	memcpy(sc.lun, command->scsidev->lun, sizeof(sc.lun));
	command->type->cmd(command, &sc);
	// Recorded before the command is sent, because a transport may answer before scsi_command
	// returns and the response handler reads this.
	command->data_in = sc.data_in != nullptr;
	int tag = scsi_command(&command->scsidev->scsi, &command->scsi, &sc);
	if (tag < 0)
		return tag;
	command->tag = uint32_t(tag);
	return 0;
}

void scsi_command_transport_close(scsi_device_command* command, int rc) {
	// The transport side is detached before the done hook runs, so the hook can use the same
	// interface to issue the command again.
	interface_restart(&command->scsi, rc);
	command->type->done(command, rc);
}

void scsi_command_response(scsi_device_command* command, scsi_rsp* rsp) {
	// A failed status turns into an error carrying the sense key, so key 5 gives scsi_eio(5). If
	// no sense data came, the key is 0 and the result is still an error.
	int rc = rsp->status == SCSI_STATUS_GOOD ? 0 : scsi_eio(rsp->sense.key);
	// Fewer bytes than asked leave stale contents in the rest of the buffer.
	if (rc == 0 && command->data_in && rsp->overflow < 0)
		rc = SCSI_EIO_UNDERRUN;
	scsi_command_transport_close(command, rc);
}

// ---- command types -----------------------------------------------------------------

void scsicmd_close(scsi_device_command* command, int rc) { scsi_command_close(command, rc); }

void scsicmd_test_unit_ready_cmd(scsi_device_command*, scsi_cmd* sc) { sc->cdb[0] = 0x00; }

// READ (10)/WRITE (10) unless the last block lies beyond 32 bits, or the count beyond
// the short form's 16 bits (it would be cut and the wrong amount moved).
void scsicmd_rw_cdb(scsi_device_command* command, scsi_cmd* sc, uint8_t op10, uint8_t op16) {
	// The sum is one past the last block, so a transfer ending exactly at block 0xffffffff already
	// takes the long form: 0xfffffff0 + 0x10 = 0x100000000. A count of 0x10000 takes it at any
	// address.
	if (command->lba + command->count > 0xffffffffULL || command->count > 0xffff) {
		sc->cdb[0] = op16;
		put_be64(&sc->cdb[2], command->lba);
		put_be32(&sc->cdb[10], command->count);
	} else {
		sc->cdb[0] = op10;
		// Neither cast loses bits, as the test above has bounded both values.
		put_be32(&sc->cdb[2], uint32_t(command->lba));
		put_be16(&sc->cdb[7], uint16_t(command->count));
	}
}

void scsicmd_read_cmd(scsi_device_command* command, scsi_cmd* sc) {
	scsicmd_rw_cdb(command, sc, 0x28, 0x88);
	sc->data_in = command->buffer;
	sc->data_in_len = command->len;
}

void scsicmd_write_cmd(scsi_device_command* command, scsi_cmd* sc) {
	scsicmd_rw_cdb(command, sc, 0x2a, 0x8a);
	sc->data_out = command->buffer;
	sc->data_out_len = command->len;
}

// Lives in the command's priv area, so use16 survives from the first issue to the second. It
// starts at 0 because the command is allocated zeroed.
struct scsi_read_capacity_private {
	uint32_t use16;
	uint8_t data[32];
};

scsi_read_capacity_private* read_capacity_priv(scsi_device_command* command) {
	return reinterpret_cast<scsi_read_capacity_private*>(command->priv);
}

void scsicmd_read_capacity_cmd(scsi_device_command* command, scsi_cmd* sc) {
	scsi_read_capacity_private* priv = read_capacity_priv(command);
	if (priv->use16) {
		sc->cdb[0] = 0x9e; // SERVICE ACTION IN (16)
		sc->cdb[1] = 0x10; // READ CAPACITY (16)
		put_be32(&sc->cdb[10], sizeof(priv->data));
		sc->data_in_len = sizeof(priv->data);
	} else {
		sc->cdb[0] = 0x25;
		sc->data_in_len = 8;
	}
	// Cleared on each issue, so a second answer is not mixed with bytes of the first.
	memset(priv->data, 0, sizeof(priv->data));
	sc->data_in = priv->data;
}

void scsicmd_read_capacity_done(scsi_device_command* command, int rc) {
	scsi_read_capacity_private* priv = read_capacity_priv(command);
	if (rc != 0) {
		scsi_command_close(command, rc);
		return;
	}
	block_device_capacity capacity{};
	if (priv->use16) {
		capacity.blocks = get_be64(&priv->data[0]) + 1;
		capacity.blksize = get_be32(&priv->data[8]);
	} else {
		// The unit reports its last block, not a count. A last block of 0x0003ffff gives 0x40000
		// blocks; 0xffffffff wraps to 0 in 32 bits, which is what the test below looks for.
		uint32_t blocks = get_be32(&priv->data[0]) + 1;
		capacity.blocks = blocks;
		capacity.blksize = get_be32(&priv->data[4]);
		// A last block of 0xffffffff means the unit is larger than the short form says.
		if (blocks == 0) {
			priv->use16 = 1;
			// The command stays on the list with its block interface untouched, so the requester
			// sees a single query. The second answer comes back through this function with use16
			// set.
			if ((rc = scsi_command_issue(command)) != 0)
				scsi_command_close(command, rc);
			return;
		}
	}
	capacity.max_count = 0xffffffffu;
	// Has to precede the close, which shuts down the interface the capacity travels over.
	block_capacity(&command->block, &capacity);
	scsi_command_close(command, 0);
}

const scsi_command_type scsicmd_test_unit_ready = {
	.name = "TEST UNIT READY",
	.priv_len = 0,
	.cmd = scsicmd_test_unit_ready_cmd,
	.done = scsicmd_close,
};
const scsi_command_type scsicmd_read_capacity = {
	.name = "READ CAPACITY",
	.priv_len = sizeof(scsi_read_capacity_private),
	.cmd = scsicmd_read_capacity_cmd,
	.done = scsicmd_read_capacity_done,
};
const scsi_command_type scsicmd_write = {
	.name = "WRITE",
	.priv_len = 0,
	.cmd = scsicmd_write_cmd,
	.done = scsicmd_close,
};
const scsi_command_type scsicmd_read = {
	.name = "READ",
	.priv_len = 0,
	.cmd = scsicmd_read_cmd,
	.done = scsicmd_close,
};

const interface_operation scsi_command_block_ops[] = {
	INTF_OP(interface_close, scsi_device_command, scsi_command_close),
};
const interface_descriptor scsi_command_block_desc =
	INTF_DESC_PASSTHRU(scsi_device_command, block, scsi_command_block_ops, scsi);

const interface_operation scsi_command_scsi_ops[] = {
	INTF_OP(interface_close, scsi_device_command, scsi_command_transport_close),
	INTF_OP(scsi_response, scsi_device_command, scsi_command_response),
};
const interface_descriptor scsi_command_scsi_desc =
	INTF_DESC_PASSTHRU(scsi_device_command, scsi, scsi_command_scsi_ops, block);

// A return of 0 means the command was issued, not that it succeeded; its outcome comes later
// through the data interface. On an error data has not been plugged, so the return value is the
// only report.
int scsi_new_command(scsi_device* scsidev, object_interface* data, const scsi_command_type* type, uint64_t lba,
		     uint32_t count, void* buffer, size_t len) {
	auto* command = static_cast<scsi_device_command*>(zalloc(sizeof(scsi_device_command) + type->priv_len));
	if (!command)
		return SCSI_ENOMEM;
	ref_init(&command->refcnt, scsi_command_free);
	intf_init(&command->block, &scsi_command_block_desc, &command->refcnt);
	intf_init(&command->scsi, &scsi_command_scsi_desc, &command->refcnt);
	command->scsidev = scsidev;
	ref_get(&scsidev->refcnt);
	// The creator's reference is the list's; hold another across the issue.
	list_add_tail(&command->list, &scsidev->cmds);
	ref_get(&command->refcnt);
	command->type = type;
	command->lba = lba;
	command->count = count;
	command->buffer = buffer;
	command->len = len;
	// Fields have to be complete by now, since the type's cmd hook reads them and the transport
	// may answer from inside this call.
	int rc = scsi_command_issue(command);
	if (rc != 0)
		scsi_command_close(command, rc);
	else if (!list_empty(&command->list)) // a transport may finish it at once
		interface_plug_plug(&command->block, data);
	ref_put(&command->refcnt);
	return rc;
}

// ---- the device ----------------------------------------------------------------------

void scsi_device_close(scsi_device* scsidev, int rc) {
	// Closing the commands drops their device references, so this one keeps the device alive until
	// the loop is done.
	ref_get(&scsidev->refcnt);
	process_del(&scsidev->proc);
	interfaces_shutdown(rc, &scsidev->block, &scsidev->scsi, &scsidev->ready, nullptr);
	// Takes the head afresh each time, because scsi_command_close unlinks it and may set off other
	// closes.
	while (!list_empty(&scsidev->cmds))
		scsi_command_close(list_first_entry(&scsidev->cmds, scsi_device_command, list), rc);
	ref_put(&scsidev->refcnt);
}

// Runs from the process and whenever the transport's window changes. With a window of zero it does
// nothing and relies on the next change to be called again.
void scsidev_step(scsi_device* scsidev) {
	if ((scsidev->flags & SCSIDEV_UNIT_TESTED) || xfer_window(&scsidev->scsi) == 0)
		return;
	// Marked before the command is issued, so a window change arriving meanwhile does not start a
	// second test.
	scsidev->flags |= SCSIDEV_UNIT_TESTED;
	int rc = scsi_new_command(scsidev, &scsidev->ready, &scsicmd_test_unit_ready, 0, 0, nullptr, 0);
	if (rc != 0)
		scsi_device_close(scsidev, rc);
}

// The close of the ready interface is the test's result: rc 0 means the unit answered with a good
// status.
void scsi_device_ready_close(scsi_device* scsidev, int rc) {
	interface_restart(&scsidev->ready, rc);
	if (rc == 0) {
		scsidev->flags |= SCSIDEV_UNIT_READY;
		// Requesters that saw a window of zero learn here that they can start.
		xfer_window_changed(&scsidev->block);
		return;
	}
	// A unit often reports a pending attention or "becoming ready" for a while.
	if (scsidev->ready_retries++ < SCSIDEV_MAX_RETRIES) {
		scsidev->flags &= ~SCSIDEV_UNIT_TESTED;
		// The retry runs later from the process, not from inside the close of the command that
		// just failed.
		process_add(&scsidev->proc);
		return;
	}
	scsi_device_close(scsidev, rc);
}

size_t scsi_device_window(scsi_device* scsidev) {
	return (scsidev->flags & SCSIDEV_UNIT_READY) ? xfer_window(&scsidev->scsi) : 0;
}

int scsi_device_read(scsi_device* scsidev, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
		     size_t len) {
	return scsi_new_command(scsidev, data, &scsicmd_read, lba, count, buffer, len);
}

int scsi_device_write(scsi_device* scsidev, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
		      size_t len) {
	return scsi_new_command(scsidev, data, &scsicmd_write, lba, count, buffer, len);
}

// No buffer is passed, as the answer lands in the command's priv area.
int scsi_device_read_capacity(scsi_device* scsidev, object_interface* data) {
	return scsi_new_command(scsidev, data, &scsicmd_read_capacity, 0, 0, nullptr, 0);
}

const interface_operation scsi_device_block_ops[] = {
	INTF_OP(xfer_window, scsi_device, scsi_device_window),
	INTF_OP(block_read, scsi_device, scsi_device_read),
	INTF_OP(block_write, scsi_device, scsi_device_write),
	INTF_OP(block_read_capacity, scsi_device, scsi_device_read_capacity),
	INTF_OP(interface_close, scsi_device, scsi_device_close),
};
const interface_descriptor scsi_device_block_desc = INTF_DESC_PASSTHRU(scsi_device, block, scsi_device_block_ops, scsi);

const interface_operation scsi_device_scsi_ops[] = {
	INTF_OP(xfer_window_changed, scsi_device, scsidev_step),
	INTF_OP(interface_close, scsi_device, scsi_device_close),
};
const interface_descriptor scsi_device_scsi_desc = INTF_DESC_PASSTHRU(scsi_device, scsi, scsi_device_scsi_ops, block);

const interface_operation scsi_device_ready_ops[] = {
	INTF_OP(interface_close, scsi_device, scsi_device_ready_close),
};
const interface_descriptor scsi_device_ready_desc = INTF_DESC(scsi_device, ready, scsi_device_ready_ops);

const process_descriptor scsi_device_process_desc = PROC_DESC_ONCE(scsi_device, proc, scsidev_step);

} // namespace

int scsi_open(object_interface* block, object_interface* scsi, const uint8_t lun[SCSI_LUN_LEN]) {
	auto* scsidev = static_cast<scsi_device*>(zalloc(sizeof(scsi_device)));
	if (!scsidev)
		return SCSI_ENOMEM;
	ref_init(&scsidev->refcnt, nullptr);
	intf_init(&scsidev->block, &scsi_device_block_desc, &scsidev->refcnt);
	intf_init(&scsidev->scsi, &scsi_device_scsi_desc, &scsidev->refcnt);
	intf_init(&scsidev->ready, &scsi_device_ready_desc, &scsidev->refcnt);
	process_init(&scsidev->proc, &scsi_device_process_desc, &scsidev->refcnt);
	// Copied, so the caller's array need not outlive this call.
	memcpy(scsidev->lun, lun, SCSI_LUN_LEN);
	// The list has to be usable before the transport is plugged in, as a window change can add a
	// command to it.
	INIT_LIST_HEAD(&scsidev->cmds);
	interface_plug_plug(&scsidev->scsi, scsi);
	interface_plug_plug(&scsidev->block, block);
	ref_put(&scsidev->refcnt);
	return 0;
}

} // namespace tarn
