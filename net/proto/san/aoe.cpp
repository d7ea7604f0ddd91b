// ATA over Ethernet: a configuration query finds the target's address, then each ATA
// command of the ATA device in front travels as one frame, matched to its answer by tag
// and retransmitted with back-off. The aBFT tells a booted system where its disk is.
#include "net/proto/san/aoe.h"
#include "core/device.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/version.h"
#include "core/xfer.h"
#include "libc/stdlib.h"
#include "libc/string.h"
#include "net/proto/san/ata.h"
#include "support/endian.h"

namespace tarn {

namespace {

// Lives as long as someone holds refcnt: the opener until aoe_open_uri returns, and each command
// until aoecmd_free. The target address is broadcast until the configuration query is answered.
struct aoe_device {
	refcount refcnt;
	net_device* netdev;
	object_interface ata; // to the ATA device
	uint16_t major;       // shelf
	uint8_t minor;        // slot
	uint8_t target[MAX_LL_ADDR_LEN];
	// The last completed command's time-out: the round-trip estimate carries over.
	unsigned long timeout;
	object_interface config; // the configuration query reports here
	uint32_t configured;
	acpi_descriptor desc;
};

struct aoe_command;

// What differs between ATA and configuration commands. cmd_len sizes the frame, cmd fills it after
// aoecmd_tx has written the common header, and rsp checks the answer and gives the code the
// command is closed with, except that AOE_EINVAL_SHORT leaves it running.
struct aoe_command_type {
	uint8_t command;
	size_t (*cmd_len)(aoe_command* aoecmd);
	void (*cmd)(aoe_command* aoecmd, uint8_t* frame, size_t len);
	int (*rsp)(aoe_command* aoecmd, const uint8_t* frame, size_t len, const void* ll_source);
};

struct aoe_command {
	refcount refcnt;
	aoe_device* aoedev;
	list_head list; // in aoe_commands while outstanding
	object_interface intf;
	ata_cmd command;
	const aoe_command_type* type;
	uint32_t tag;
	retry_timer timer;
};

// Shared by the commands of all devices, since aoe_rx looks a command up by its tag alone; tags
// must therefore be unique across devices.
list_head aoe_commands = LIST_HEAD_INIT(aoe_commands);
list_head abft_descs = LIST_HEAD_INIT(abft_descs);
uint16_t aoe_tag_idx;

// ---- commands ------------------------------------------------------------------------

aoe_command* aoecmd_find_tag(uint32_t tag) {
	list_for_each_entry(aoecmd, &aoe_commands, aoe_command, list) {
		if (aoecmd->tag == tag)
			return aoecmd;
	}
	return nullptr;
}

// The first free tag after the last one handed out; false when every one is in use.
bool aoecmd_new_tag(uint32_t* tag) {
	for (uint32_t i = 1; i <= 0x10000; i++) {
		// The cast wraps the index: after 0xffff comes 0. The last round, i = 0x10000, comes back
		// to aoe_tag_idx itself, so all 65536 values are tried before giving up.
		uint16_t idx = static_cast<uint16_t>(aoe_tag_idx + i);
		uint32_t candidate = (uint32_t(program_tag) << 16) | idx;
		if (!aoecmd_find_tag(candidate)) {
			aoe_tag_idx = idx;
			*tag = candidate;
			return true;
		}
	}
	return false;
}

void aoecmd_free(refcount* refcnt) {
	auto* aoecmd = container_of(refcnt, aoe_command, refcnt);
	ref_put_obj(aoecmd->aoedev);
	free(aoecmd);
}

void aoecmd_close(aoe_command* aoecmd, int rc) {
	// Ended already: a late close from either side changes nothing.
	if (list_empty(&aoecmd->list))
		return;
	retry_timer_stop(&aoecmd->timer);
	// The next command of this device starts from this value in aoecmd_create.
	aoecmd->aoedev->timeout = aoecmd->timer.timeout;
	// Unlinked before the shutdown, so that a close coming back through the interface finds the
	// list entry empty and returns at once.
	list_del_init(&aoecmd->list);
	interface_shutdown(&aoecmd->intf, rc);
	ref_put(&aoecmd->refcnt); // the list's
}

// Sends the command, for the first time or again. The frame is built anew from aoecmd but keeps
// its tag, so an answer to any copy matches; once one has closed the command, later ones find no
// tag and are dropped by aoe_rx.
int aoecmd_tx(aoe_command* aoecmd) {
	aoe_device* aoedev = aoecmd->aoedev;
	net_device* netdev = aoedev->netdev;
	// Started first, so a frame that cannot be sent now is sent again later.
	retry_timer_start(&aoecmd->timer);
	size_t len = aoecmd->type->cmd_len(aoecmd);
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + len);
	if (!iobuf)
		return AOE_ENOMEM;
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);
	auto* frame = static_cast<uint8_t*>(iob_put(iobuf, len));
	memset(frame, 0, len);
	frame[0] = AOE_VERSION;
	put_be16(&frame[2], aoedev->major);
	frame[4] = aoedev->minor;
	frame[5] = aoecmd->type->command;
	put_be32(&frame[6], aoecmd->tag);
	aoecmd->type->cmd(aoecmd, frame, len);
	return net_tx(iobuf, netdev, &aoe_protocol, aoedev->target, netdev->ll_addr);
}

// A nonzero fail means the retry timer has given up; otherwise the expiry is the cue to
// retransmit, and aoecmd_tx starts the timer again.
void aoecmd_timer_fired(aoe_command* aoecmd, int fail) {
	if (fail)
		aoecmd_close(aoecmd, AOE_ETIMEDOUT);
	else
		aoecmd_tx(aoecmd);
}

size_t aoecmd_ata_cmd_len(aoe_command* aoecmd) { return AOE_ATA_HDR_LEN + aoecmd->command.data_out_len; }

void aoecmd_ata_cmd(aoe_command* aoecmd, uint8_t* frame, size_t len) {
	const ata_cmd& command = aoecmd->command;
	uint8_t flags = 0;
	if (command.cb.lba48)
		flags |= AOE_FL_EXTENDED;
	if (command.cb.device & ATA_DEV_SLAVE)
		flags |= AOE_FL_DEV_HEAD;
	if (command.data_out_len)
		flags |= AOE_FL_WRITE;
	frame[10] = flags;
	frame[11] = static_cast<uint8_t>(command.cb.features);
	frame[12] = static_cast<uint8_t>(command.cb.count);
	frame[13] = command.cb.command;
	uint64_t lba = command.cb.lba;
	for (unsigned i = 0; i < 8; i++)
		frame[14 + i] = static_cast<uint8_t>(lba >> (8 * i));
	// A 28-bit address shares its fourth byte with the device bits. LBA 0x0a123456 with device
	// 0xe0 gives 56 34 12 ea in frame[14] to frame[17].
	if (!command.cb.lba48)
		frame[17] = static_cast<uint8_t>((command.cb.device & 0xf0) | ((lba >> 24) & 0x0f));
	if (command.data_out_len)
		memcpy(&frame[AOE_ATA_HDR_LEN], command.data_out, len - AOE_ATA_HDR_LEN);
}

int aoecmd_ata_rsp(aoe_command* aoecmd, const uint8_t* frame, size_t len, const void*) {
	// This also keeps the subtraction below from wrapping around.
	if (len < AOE_ATA_HDR_LEN)
		return AOE_EINVAL_SHORT;
	// The byte that carried the command in the request holds the status in the answer.
	if (frame[13] & ATA_STAT_ERR)
		return AOE_EIO_ATA;
	const ata_cmd& command = aoecmd->command;
	// Only what was asked for is copied, whatever else the frame carries.
	if (len - AOE_ATA_HDR_LEN < command.data_in_len)
		return AOE_ERANGE;
	if (command.data_in_len)
		memcpy(command.data_in, &frame[AOE_ATA_HDR_LEN], command.data_in_len);
	return 0;
}

size_t aoecmd_cfg_cmd_len(aoe_command*) { return AOE_CFG_HDR_LEN; }

void aoecmd_cfg_cmd(aoe_command*, uint8_t* frame, size_t) {
	// A query with every config byte zero: any target at this shelf and slot answers.
	frame[AOE_HDR_LEN + 5] = AOE_CFG_QUERY;
}

int aoecmd_cfg_rsp(aoe_command* aoecmd, const uint8_t*, size_t len, const void* ll_source) {
	if (len < AOE_CFG_HDR_LEN)
		return AOE_EINVAL_SHORT;
	aoe_device* aoedev = aoecmd->aoedev;
	// Replaces the broadcast address set at opening, so later commands go straight to the target
	// that answered.
	memcpy(aoedev->target, ll_source, aoedev->netdev->ll_protocol->ll_addr_len);
	return 0;
}

const aoe_command_type aoecmd_ata = {
	.command = AOE_CMD_ATA,
	.cmd_len = aoecmd_ata_cmd_len,
	.cmd = aoecmd_ata_cmd,
	.rsp = aoecmd_ata_rsp,
};
const aoe_command_type aoecmd_cfg = {
	.command = AOE_CMD_CONFIG,
	.cmd_len = aoecmd_cfg_cmd_len,
	.cmd = aoecmd_cfg_cmd,
	.rsp = aoecmd_cfg_rsp,
};

const interface_operation aoecmd_ops[] = {
	INTF_OP(interface_close, aoe_command, aoecmd_close),
};
const interface_descriptor aoecmd_desc = INTF_DESC(aoe_command, intf, aoecmd_ops);

// Outstanding from creation: the list holds one reference, the caller the other.
aoe_command* aoecmd_create(aoe_device* aoedev, const aoe_command_type* type) {
	uint32_t tag;
	if (!aoecmd_new_tag(&tag))
		return nullptr;
	auto* aoecmd = static_cast<aoe_command*>(zalloc(sizeof(aoe_command)));
	if (!aoecmd)
		return nullptr;
	ref_init(&aoecmd->refcnt, aoecmd_free);
	intf_init(&aoecmd->intf, &aoecmd_desc, &aoecmd->refcnt);
	timer_init(&aoecmd->timer, TIMER_INIT(aoe_command, timer, aoecmd_timer_fired), &aoecmd->refcnt);
	aoecmd->timer.timeout = aoedev->timeout;
	// Keeps the device alive until aoecmd_free, even if its user closes it first.
	aoecmd->aoedev = ref_get_obj(aoedev);
	aoecmd->type = type;
	aoecmd->tag = tag;
	ref_get(&aoecmd->refcnt);
	list_add_tail(&aoecmd->list, &aoe_commands);
	return aoecmd;
}

// ---- devices -------------------------------------------------------------------------

void aoedev_free(refcount* refcnt) {
	auto* aoedev = container_of(refcnt, aoe_device, refcnt);
	netdev_put(aoedev->netdev);
	free(aoedev);
}

void aoedev_close(aoe_device* aoedev, int rc) {
	interface_shutdown(&aoedev->ata, rc);
	interface_shutdown(&aoedev->config, rc);
	list_close_each_owned(&aoe_commands, &aoe_command::aoedev, aoedev, aoecmd_close, rc);
}

// Reached when the query command closes its interface, with that command's result as rc. Success
// opens the window and pokes the ATA device to look again; failure, such as a time-out, closes the
// whole device.
void aoedev_config_done(aoe_device* aoedev, int rc) {
	interface_shutdown(&aoedev->config, rc);
	if (rc != 0) {
		aoedev_close(aoedev, rc);
		return;
	}
	aoedev->configured = 1;
	interface_poke<&xfer_window_changed>(&aoedev->ata);
}

// Starts one ATA command and returns its tag, or an error. Completion comes later, as the close of
// the data interface with the result.
int aoedev_ata_command(aoe_device* aoedev, object_interface* data, ata_cmd* command) {
	if (!netdev_is_open(aoedev->netdev))
		return AOE_EWOULDBLOCK;
	// One frame carries at most this much either way, and the count is one byte.
	constexpr size_t most = AOE_MAX_COUNT * ATA_SECTOR_SIZE;
	// aoecmd_ata_cmd sends only the low byte of the count, so 0x100 would go out as 0.
	if (command->data_in_len > most || command->data_out_len > most || command->cb.count > 0xff)
		return AOE_EINVAL_CMD;
	aoe_command* aoecmd = aoecmd_create(aoedev, &aoecmd_ata);
	if (!aoecmd)
		return AOE_ENOMEM;
	// The struct is copied but not the buffers it points to: data_out is read again at every
	// retransmission and data_in is written when the answer comes, so both must stay valid until
	// the command closes.
	aoecmd->command = *command;
	aoecmd_tx(aoecmd);
	interface_plug_plug(&aoecmd->intf, data);
	int tag = static_cast<int>(aoecmd->tag);
	ref_put(&aoecmd->refcnt);
	return tag;
}

// Holds ATA commands back until the target's address is known, then sets no limit.
size_t aoedev_window(aoe_device* aoedev) { return aoedev->configured ? ~size_t(0) : 0; }

acpi_descriptor* aoedev_describe(aoe_device* aoedev) { return &aoedev->desc; }

device* aoedev_identify_device(aoe_device* aoedev) { return aoedev->netdev->dev; }

const interface_operation aoedev_ata_ops[] = {
	INTF_OP(ata_command, aoe_device, aoedev_ata_command),
	INTF_OP(xfer_window, aoe_device, aoedev_window),
	INTF_OP(interface_close, aoe_device, aoedev_close),
	INTF_OP(acpi_describe, aoe_device, aoedev_describe),
	INTF_OP(device_identify, aoe_device, aoedev_identify_device),
};
const interface_descriptor aoedev_ata_desc = INTF_DESC(aoe_device, ata, aoedev_ata_ops);

const interface_operation aoedev_config_ops[] = {
	INTF_OP(interface_close, aoe_device, aoedev_config_done),
};
const interface_descriptor aoedev_config_desc = INTF_DESC(aoe_device, config, aoedev_config_ops);

int aoe_open_uri(object_interface* parent, uri* u) {
	net_device* netdev = last_opened_netdev();
	if (!netdev)
		return AOE_ENODEV;
	uint16_t major;
	uint8_t minor;
	if (int rc = aoe_parse_root_path(u->opaque, &major, &minor))
		return rc;

	auto* aoedev = static_cast<aoe_device*>(zalloc(sizeof(aoe_device)));
	if (!aoedev)
		return AOE_ENOMEM;
	ref_init(&aoedev->refcnt, aoedev_free);
	intf_init(&aoedev->ata, &aoedev_ata_desc, &aoedev->refcnt);
	intf_init(&aoedev->config, &aoedev_config_desc, &aoedev->refcnt);
	aoedev->netdev = netdev_get(netdev);
	aoedev->major = major;
	aoedev->minor = minor;
	// The target's address is not known yet, so the query goes to everyone; shelf and slot in the
	// frame pick who answers.
	memcpy(aoedev->target, netdev->ll_broadcast, netdev->ll_protocol->ll_addr_len);
	acpi_init(&aoedev->desc, &abft_model, &aoedev->refcnt);

	int rc = 0;
	aoe_command* aoecmd = aoecmd_create(aoedev, &aoecmd_cfg);
	if (!aoecmd) {
		rc = AOE_ENOMEM;
	} else {
		aoecmd_tx(aoecmd);
		interface_plug_plug(&aoecmd->intf, &aoedev->config);
		ref_put(&aoecmd->refcnt);
		// The ATA device is attached while the query is still under way; the zero window tells it
		// to wait.
		rc = ata_open(parent, &aoedev->ata, ATA_DEV_MASTER, AOE_MAX_COUNT);
	}
	if (rc != 0)
		aoedev_close(aoedev, rc);
	// Drops the opener's reference. After a success the command and the interfaces hold the
	// device; after a failure this may be what frees it.
	ref_put(&aoedev->refcnt);
	return rc;
}

// ---- the aBFT ------------------------------------------------------------------------

int abft_complete(acpi_descriptor*) { return 0; }

// Builds one table for each listed descriptor, so an empty list means success without a call to
// the installer. The table is a local, so the installer must copy whatever it keeps.
int abft_install(acpi_installer installer) {
	list_for_each_entry(desc, &abft_descs, acpi_descriptor, list) {
		aoe_device* aoedev = container_of(desc, aoe_device, desc);
		const net_device* netdev = aoedev->netdev;
		abft_table table{};
		memcpy(table.acpi.signature, "aBFT", 4);
		table.acpi.length = sizeof(table);
		table.acpi.revision = 1;
		table.shelf = aoedev->major;
		table.slot = aoedev->minor;
		size_t mac_len = netdev->ll_protocol->ll_addr_len;
		// Bounded by both sizes: a shorter link-layer address leaves the rest zero, a longer one
		// is cut.
		memcpy(table.mac, netdev->ll_addr, mac_len < sizeof(table.mac) ? mac_len : sizeof(table.mac));
		if (int rc = installer(&table.acpi))
			return rc;
	}
	return 0;
}

} // namespace

// Accepts an "e", a decimal shelf, a dot and a decimal slot with nothing after it: "e3.1" gives
// shelf 3 and slot 1, while "e3" and "e3.1x" are refused. The outputs are written only on success.
int aoe_parse_root_path(const char* opaque, uint16_t* major, uint8_t* minor) {
	uint64_t shelf, slot;
	const char* p = opaque;
	if (!p || *p++ != 'e' || !(p = parse_digits(p, 10, 0xffff, &shelf)) || *p++ != '.' ||
	    !(p = parse_digits(p, 10, 0xff, &slot)) || *p)
		return AOE_EINVAL_PATH;
	*major = static_cast<uint16_t>(shelf);
	*minor = static_cast<uint8_t>(slot);
	return 0;
}

// Matches a received frame to its command. The length test must come first, as the others read the
// header; a frame refused before the rsp call leaves its command running. iobuf is freed on every
// path.
int aoe_rx(io_buffer* iobuf, net_device* netdev, const void*, const void* ll_source, unsigned) {
	const auto* frame = static_cast<const uint8_t*>(iobuf->data);
	size_t len = iob_len(iobuf);
	int rc;
	aoe_command* aoecmd;
	if (len < AOE_HDR_LEN) {
		rc = AOE_EINVAL_SHORT;
	} else if ((frame[0] & AOE_VERSION_MASK) != AOE_VERSION) {
		rc = AOE_EPROTONOSUPPORT;
	} else if (!(frame[0] & AOE_FL_RESPONSE)) {
		rc = AOE_EOPNOTSUPP; // another initiator's request
	} else if (!(aoecmd = aoecmd_find_tag(get_be32(&frame[6])))) {
		rc = AOE_ENOENT;
	} else if (aoecmd->aoedev->netdev != netdev || get_be16(&frame[2]) != aoecmd->aoedev->major ||
		   frame[4] != aoecmd->aoedev->minor) {
		// Not from this command's target: it keeps waiting for the real answer.
		rc = AOE_EINVAL_TARGET;
	} else if (frame[5] != aoecmd->type->command) {
		rc = AOE_EINVAL_CMD;
	} else {
		rc = (frame[0] & AOE_FL_ERROR) ? AOE_EIO : aoecmd->type->rsp(aoecmd, frame, len, ll_source);
		// A frame cut short is no answer; the retransmission may still get one.
		if (rc != AOE_EINVAL_SHORT) {
			// aoecmd_close drops the list's reference, so another one keeps the command alive
			// until the close has returned.
			ref_get(&aoecmd->refcnt);
			aoecmd_close(aoecmd, rc);
			ref_put(&aoecmd->refcnt);
		}
	}
	free_iob(iobuf);
	return rc;
}

NET_PROTOCOL(NET_PROTOCOL_ORDER_AOE)
aoe_protocol = {
	.name = "AoE",
	.rx = aoe_rx,
	.ntoa = nullptr,
	.net_proto = htons(ETH_P_AOE),
	.net_addr_len = 0,
};
URI_OPENER(URI_OPENER_ORDER_AOE) aoe_uri_opener = {.scheme = "aoe", .open = aoe_open_uri};
ACPI_MODEL(ACPI_MODEL_ORDER_ABFT)
abft_model = {
	.descs = &abft_descs,
	.complete = abft_complete,
	.install = abft_install,
};

} // namespace tarn
