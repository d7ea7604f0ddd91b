// SRP initiator: login, tagged commands with direct data descriptors, and responses.
#include "net/proto/san/srp.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/xfer.h"
#include "libc/string.h"
#include "net/proto/san/acpi.h"
#include "support/endian.h"

namespace tarn {

namespace {

// The list of commands holds those still waiting for an answer. Nothing but a login response sets
// logged_in, and commands are refused while it is 0.
struct srp_device {
	refcount refcnt;
	object_interface scsi;
	object_interface socket;
	uint32_t memory_handle;
	uint32_t logged_in;
	list_head commands;
};

// Ties a tag on the wire to the requester's interface until the answer arrives. The device's list
// owns one reference, and the command holds its device.
struct srp_command {
	refcount refcnt;
	srp_device* srpdev;
	list_head list;
	object_interface scsi;
	uint32_t tag;
};

// One counter for every device; a tag only has to be unique among one device's commands.
uint16_t srp_tag_counter;

// Starts after the last tag handed out and wraps in 16 bits, so 0xffff is followed by 0. The final
// round tries the counter's own value, so failure means all 65536 tags are taken.
int srp_new_tag(srp_device* srpdev) {
	for (unsigned i = 1; i <= 0x10000; i++) {
		uint16_t tag = uint16_t(srp_tag_counter + i);
		bool used = false;
		list_for_each_entry(cmd, &srpdev->commands, srp_command, list) {
			if (cmd->tag == tag) {
				used = true;
				break;
			}
		}
		if (!used) {
			srp_tag_counter = tag;
			return tag;
		}
	}
	return SRP_EADDRINUSE;
}

void srp_put_tag(uint8_t* at, uint32_t tag) {
	put_be32(at, SRP_TAG_MAGIC);
	put_be32(at + 4, tag);
}

// ---- commands -------------------------------------------------------------------------

void srpcmd_free(refcount* refcnt) {
	auto* cmd = container_of(refcnt, srp_command, refcnt);
	// Returned before the free, since the device pointer is read from the command.
	ref_put(&cmd->srpdev->refcnt);
	free(cmd);
}

void srpcmd_close(srp_command* cmd, int rc) {
	// A command that failed before its interface was plugged has only the list's
	// reference: hold it until the interface is shut down.
	ref_get(&cmd->refcnt);
	// The list's reference is dropped just once, however often the command is closed: a second
	// call finds it unlinked.
	if (!list_empty(&cmd->list)) {
		list_del_init(&cmd->list);
		ref_put(&cmd->refcnt); // the list's
	}
	interface_shutdown(&cmd->scsi, rc);
	ref_put(&cmd->refcnt);
}

const interface_operation srpcmd_scsi_ops[] = {
	INTF_OP(interface_close, srp_command, srpcmd_close),
};
const interface_descriptor srpcmd_scsi_desc = INTF_DESC(srp_command, scsi, srpcmd_scsi_ops);

srp_command* srp_find_command(srp_device* srpdev, uint32_t tag) {
	list_for_each_entry(cmd, &srpdev->commands, srp_command, list) {
		if (cmd->tag == tag)
			return cmd;
	}
	return nullptr;
}

// ---- the device ------------------------------------------------------------------------

void srpdev_close(srp_device* srpdev, int rc) {
	interfaces_shutdown(rc, &srpdev->socket, &srpdev->scsi, nullptr);
	list_close_each_owned(&srpdev->commands, &srp_command::srpdev, srpdev, srpcmd_close, rc);
}

// The target moves the data itself using this address and handle, so the buffer has to stay valid
// until the command ends.
void srp_put_descriptor(uint8_t* at, const void* buffer, uint32_t handle, size_t len) {
	put_be64(at, reinterpret_cast<uintptr_t>(buffer));
	put_be32(at + 8, handle);
	put_be32(at + 12, uint32_t(len));
}

int srpdev_scsi_command(srp_device* srpdev, object_interface* parent, scsi_cmd* command) {
	// The checks up to the allocation can return directly. Once the command is on the list,
	// failures have to go through err, or it would stay there holding its tag.
	int tag = srp_new_tag(srpdev);
	if (tag < 0)
		return tag;
	// A descriptor carries a 32-bit length.
	if (command->data_out_len > 0xffffffffu || command->data_in_len > 0xffffffffu)
		return SRP_EINVAL;
	auto* cmd = static_cast<srp_command*>(zalloc(sizeof(srp_command)));
	if (!cmd)
		return SRP_ENOMEM;
	ref_init(&cmd->refcnt, srpcmd_free);
	intf_init(&cmd->scsi, &srpcmd_scsi_desc, &cmd->refcnt);
	cmd->srpdev = ref_get_obj(srpdev);
	cmd->tag = uint32_t(tag);
	list_add_tail(&cmd->list, &srpdev->commands); // takes the creator's reference

	int rc;
	io_buffer* iobuf = nullptr;
	if (!srpdev->logged_in) {
		rc = SRP_EBUSY;
		goto err;
	}
	// Room for the largest request: 48 bytes of command plus two descriptors of 16 make 80.
	iobuf = xfer_alloc_iob(&srpdev->socket, SRP_CMD_BUFFER_LEN);
	if (!iobuf) {
		rc = SRP_ENOMEM;
		goto err;
	}
	{
		auto* iu = static_cast<uint8_t*>(iob_put(iobuf, SRP_CMD_LEN));
		// Zeroes the reserved fields and the format byte, into which the bits below are merged.
		memset(iu, 0, SRP_CMD_LEN);
		iu[0] = SRP_CMD;
		srp_put_tag(iu + 8, cmd->tag);
		memcpy(iu + 20, command->lun, SCSI_LUN_LEN);
		memcpy(iu + 32, command->cdb, sizeof(command->cdb));
		if (command->data_out) {
			// The data-out descriptor comes first when both are present. A write alone has format
			// 0x10 and a read alone 0x01, each 64 bytes long.
			iu[5] |= SRP_FMT_DATA_OUT_DIRECT;
			srp_put_descriptor(static_cast<uint8_t*>(iob_put(iobuf, SRP_DESCRIPTOR_LEN)), command->data_out,
					   srpdev->memory_handle, command->data_out_len);
		}
		if (command->data_in) {
			iu[5] |= SRP_FMT_DATA_IN_DIRECT;
			srp_put_descriptor(static_cast<uint8_t*>(iob_put(iobuf, SRP_DESCRIPTOR_LEN)), command->data_in,
					   srpdev->memory_handle, command->data_in_len);
		}
	}
	// The socket takes the buffer even when delivery fails, so err has none to free.
	rc = xfer_deliver_iob(&srpdev->socket, iobuf);
	if (rc != 0)
		goto err;
	interface_plug_plug(&cmd->scsi, parent);
	return tag;

err:
	srpcmd_close(cmd, rc);
	return rc;
}

// Zero until the login is accepted, which keeps the SCSI device from sending its first TEST UNIT
// READY too early.
size_t srpdev_window(srp_device* srpdev) { return srpdev->logged_in ? ~size_t(0) : 0; }

int srp_login_rsp(srp_device* srpdev, const uint8_t*, size_t len) {
	if (len < SRP_LOGIN_RSP_LEN)
		return SRP_EINVAL;
	srpdev->logged_in = 1;
	// The SCSI device saw a window of zero and is waiting; this prompts it to test the unit.
	interface_poke<&xfer_window_changed>(&srpdev->scsi);
	return 0;
}

int srp_login_rej(srp_device*, const uint8_t* iu, size_t len) {
	if (len < SRP_LOGIN_REJ_LEN)
		return SRP_EINVAL;
	uint32_t reason = get_be32(iu + 4);
	// A reason of 0x00010003 becomes srp_eperm(3), while one outside 0x00010000 to 0x0001000f
	// becomes SRP_EACCES.
	if ((reason & 0xfffffff0) == 0x00010000)
		return srp_eperm(reason & 0x0f);
	return SRP_EACCES;
}

int srp_rsp(srp_device* srpdev, const uint8_t* iu, size_t len) {
	if (len < SRP_RSP_LEN)
		return SRP_EINVAL;
	uint8_t flags = iu[18];
	// Held in 64 bits so that two 32-bit lengths and the header cannot wrap in the sum below. A
	// length whose flag is clear counts as 0, whatever its field holds.
	uint64_t sense_len = (flags & SRP_SNS_VALID) ? get_be32(iu + 28) : 0;
	uint64_t response_len = (flags & SRP_RSP_VALID) ? get_be32(iu + 32) : 0;
	// Both announced lengths must lie inside what arrived.
	if (SRP_RSP_LEN + response_len + sense_len > len)
		return SRP_EINVAL;
	// Just the second half of the tag is looked up, the part srp_new_tag chose.
	srp_command* cmd = srp_find_command(srpdev, get_be32(iu + 12));
	if (!cmd)
		return SRP_ENOENT;

	scsi_rsp rsp{};
	rsp.status = iu[19];
	ssize_t data_out_residual = ssize_t(get_be32(iu + 20));
	ssize_t data_in_residual = ssize_t(get_be32(iu + 24));
	// The first flag set decides, and underflow is stored negative. A data-in underflow of 512
	// gives -512, which scsi_command_response reports as an underrun on an otherwise good read.
	if (flags & SRP_DOOVER)
		rsp.overflow = data_out_residual;
	else if (flags & SRP_DOUNDER)
		rsp.overflow = -data_out_residual;
	else if (flags & SRP_DIOVER)
		rsp.overflow = data_in_residual;
	else if (flags & SRP_DIUNDER)
		rsp.overflow = -data_in_residual;
	// Sense data follows the response data, so its start depends on response_len.
	if (flags & SRP_SNS_VALID)
		scsi_parse_sense(iu + SRP_RSP_LEN + response_len, size_t(sense_len), &rsp.sense);

	// The requester may close the command while handling the response; this reference keeps it
	// valid for the close below.
	ref_get(&cmd->refcnt);
	scsi_response(&cmd->scsi, &rsp);
	srpcmd_close(cmd, 0);
	ref_put(&cmd->refcnt);
	return 0;
}

// An error from a handler closes the whole device with that code, and its open commands with it.
// That includes a rejected login and a response to an unknown tag.
int srpdev_deliver(srp_device* srpdev, io_buffer* iobuf, xfer_metadata*) {
	const auto* iu = static_cast<const uint8_t*>(iobuf->data);
	size_t len = iob_len(iobuf);
	int rc;
	if (len < SRP_MIN_IU_LEN) {
		rc = SRP_EINVAL;
	} else {
		switch (iu[0]) {
		case SRP_LOGIN_RSP:
			rc = srp_login_rsp(srpdev, iu, len);
			break;
		case SRP_LOGIN_REJ:
			rc = srp_login_rej(srpdev, iu, len);
			break;
		case SRP_RSP:
			rc = srp_rsp(srpdev, iu, len);
			break;
		default:
			rc = SRP_ENOTSUP;
			break;
		}
	}
	// Freed after the handlers, which read the packet in place, and before the close, which no
	// longer needs it.
	free_iob(iobuf);
	if (rc != 0)
		srpdev_close(srpdev, rc);
	return rc;
}

const interface_operation srpdev_scsi_ops[] = {
	INTF_OP(scsi_command, srp_device, srpdev_scsi_command),
	INTF_OP(xfer_window, srp_device, srpdev_window),
	INTF_OP(interface_close, srp_device, srpdev_close),
};
const interface_descriptor srpdev_scsi_desc = INTF_DESC_PASSTHRU(srp_device, scsi, srpdev_scsi_ops, socket);

const interface_operation srpdev_socket_ops[] = {
	INTF_OP(xfer_deliver, srp_device, srpdev_deliver),
	INTF_OP(interface_close, srp_device, srpdev_close),
};
const interface_descriptor srpdev_socket_desc = INTF_DESC_PASSTHRU(srp_device, socket, srpdev_socket_ops, scsi);

// The login carries the counter's current value without reserving it. Its answer is recognised by
// type alone, so the tag is not compared.
int srp_login(srp_device* srpdev, const uint8_t* initiator_port_id, const uint8_t* target_port_id) {
	io_buffer* iobuf = xfer_alloc_iob(&srpdev->socket, SRP_LOGIN_REQ_LEN);
	if (!iobuf)
		return SRP_ENOMEM;
	auto* iu = static_cast<uint8_t*>(iob_put(iobuf, SRP_LOGIN_REQ_LEN));
	memset(iu, 0, SRP_LOGIN_REQ_LEN);
	iu[0] = SRP_LOGIN_REQ;
	srp_put_tag(iu + 8, srp_tag_counter);
	// Announces the largest request we will send, the same size the command buffers are allocated
	// with.
	put_be32(iu + 16, SRP_CMD_BUFFER_LEN);
	iu[24] = 0x02; // direct descriptors only
	memcpy(iu + 32, initiator_port_id, SRP_PORT_ID_LEN);
	memcpy(iu + 48, target_port_id, SRP_PORT_ID_LEN);
	return xfer_deliver_iob(&srpdev->socket, iobuf);
}

} // namespace

int srp_open(object_interface* block, object_interface* socket, const uint8_t* initiator_port_id,
	     const uint8_t* target_port_id, uint32_t memory_handle, const uint8_t lun[SCSI_LUN_LEN]) {
	auto* srpdev = static_cast<srp_device*>(zalloc(sizeof(srp_device)));
	if (!srpdev)
		return SRP_ENOMEM;
	ref_init(&srpdev->refcnt, nullptr);
	intf_init(&srpdev->scsi, &srpdev_scsi_desc, &srpdev->refcnt);
	intf_init(&srpdev->socket, &srpdev_socket_desc, &srpdev->refcnt);
	INIT_LIST_HEAD(&srpdev->commands);
	srpdev->memory_handle = memory_handle;

	interface_plug_plug(&srpdev->socket, socket);
	// Success means the request was sent, not accepted. The SCSI device can be opened at once
	// because the zero window holds it back until the login response.
	int rc = srp_login(srpdev, initiator_port_id, target_port_id);
	if (rc == 0)
		rc = scsi_open(block, &srpdev->scsi, lun);
	if (rc != 0)
		srpdev_close(srpdev, rc);
	// Drops the creator's reference; from here the plugged interfaces keep the device alive, or it
	// goes away if the close above has detached them.
	ref_put(&srpdev->refcnt);
	return rc;
}

} // namespace tarn
