// SRP over InfiniBand: the "ib_srp" opener, its root path, and the sBFT.
#include "net/proto/san/ib_srp.h"
#include "core/base16.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/uri.h"
#include "libc/stdlib.h"
#include "libc/string.h"
#include "net/infiniband/cmrc.h"
#include "net/proto/san/srp.h"

namespace tarn {

namespace {

// Exactly two hexadecimal digits per byte; an optional field may be empty (unchanged).
int ib_srp_parse_byte_string(const char* text, void* buf, size_t size, bool optional) {
	// The length is checked before decoding, so `buf` is never overrun: a 16-byte GID needs 32
	// digits, an 8-byte identifier 16. An empty optional field returns early and keeps the default
	// its caller has stored.
	size_t len = strlen(text);
	if (len == 0 && optional)
		return 0;
	if (len != 2 * size)
		return EINVAL_IBSRP_BYTE_STRING;
	int rc = hex_decode(0, text, buf, size);
	return rc < 0 ? rc : 0;
}

// Defaults to the GID of the most recently opened device; digits in the field replace it.
int ib_srp_parse_sgid(const char* text, ib_srp_root_path* rp) {
	if (ib_device* last = last_opened_ibdev())
		rp->sgid = last->gid;
	return ib_srp_parse_byte_string(text, &rp->sgid, sizeof(rp->sgid), true);
}
int ib_srp_parse_initiator_id_ext(const char* text, ib_srp_root_path* rp) {
	return ib_srp_parse_byte_string(text, rp->initiator_port_id, 8, true);
}
int ib_srp_parse_initiator_hca_guid(const char* text, ib_srp_root_path* rp) {
	// The default is the GUID part of the source GID, so the sgid field must have been parsed
	// already. The initiator port ID is the 8-byte extension followed by this GUID.
	memcpy(rp->initiator_port_id + 8, rp->sgid.guid(), 8);
	return ib_srp_parse_byte_string(text, rp->initiator_port_id + 8, 8, true);
}
int ib_srp_parse_dgid(const char* text, ib_srp_root_path* rp) {
	return ib_srp_parse_byte_string(text, &rp->dgid, sizeof(rp->dgid), false);
}
int ib_srp_parse_pkey(const char* text, ib_srp_root_path* rp) {
	if (!*text) {
		// 0xffff is InfiniBand's default partition key.
		rp->pkey = 0xffff;
		return 0;
	}
	char* end;
	unsigned long pkey = strtoul(text, &end, 16);
	if (*end)
		return EINVAL_IBSRP_PKEY;
	rp->pkey = static_cast<uint16_t>(pkey);
	return 0;
}
int ib_srp_parse_service_id(const char* text, ib_srp_root_path* rp) {
	return ib_srp_parse_byte_string(text, rp->service_id, sizeof(rp->service_id), false);
}
int ib_srp_parse_lun(const char* text, ib_srp_root_path* rp) { return scsi_parse_lun(text, rp->lun); }
int ib_srp_parse_target_id_ext(const char* text, ib_srp_root_path* rp) {
	return ib_srp_parse_byte_string(text, rp->target_port_id, 8, false);
}
int ib_srp_parse_target_ioc_guid(const char* text, ib_srp_root_path* rp) {
	return ib_srp_parse_byte_string(text, rp->target_port_id + 8, 8, false);
}

// Indexed by field position in the root path. The order matters beyond the syntax, as the
// initiator GUID parser reads the `sgid` stored by the first entry.
int (*const ib_srp_field_parsers[IB_SRP_ROOT_PATH_FIELDS])(const char*, ib_srp_root_path*) = {
	ib_srp_parse_sgid,
	ib_srp_parse_initiator_id_ext,
	ib_srp_parse_initiator_hca_guid,
	ib_srp_parse_dgid,
	ib_srp_parse_pkey,
	ib_srp_parse_service_id,
	ib_srp_parse_lun,
	ib_srp_parse_target_id_ext,
	ib_srp_parse_target_ioc_guid,
};

} // namespace

// Splits the text at its colons, then runs one parser per field and stops at the first error. On
// failure `rp` may be partly filled, so callers must not use it.
int ib_srp_parse_root_path(const char* text, ib_srp_root_path* rp) {
	*rp = ib_srp_root_path{};
	size_t len = strlen(text);
	char* copy = static_cast<char*>(malloc(len + 1));
	if (!copy)
		return ENOMEM_IBSRP;
	// Splitting overwrites colons with terminators, so it works on a copy and leaves the caller's
	// text intact.
	memcpy(copy, text, len + 1);
	// Nine fields; the ninth takes the rest of the text.
	char* fields[IB_SRP_ROOT_PATH_FIELDS];
	char* p = copy;
	unsigned n = 0;
	int rc = 0;
	for (; n < IB_SRP_ROOT_PATH_FIELDS; n++) {
		fields[n] = p;
		if (n == IB_SRP_ROOT_PATH_FIELDS - 1)
			break;
		char* colon = strchr(p, ':');
		if (!colon) {
			// Eight colons are required: with only seven, the search in the eighth field fails
			// here. A surplus colon stays in the ninth field, whose parser accepts nothing but 16
			// hexadecimal digits.
			rc = EINVAL_IBSRP_FIELDS;
			break;
		}
		*colon = '\0';
		p = colon + 1;
	}
	for (unsigned i = 0; rc == 0 && i < IB_SRP_ROOT_PATH_FIELDS; i++)
		rc = ib_srp_field_parsers[i](fields[i], rp);
	free(copy);
	return rc;
}

// Copies what the root path decides, once at open; sbft_fill_for_install adds the header, the
// offsets and the port's values later.
void sbft_fill_from_path(sbft_table* sbft, const ib_srp_root_path* rp) {
	memcpy(sbft->lun, rp->lun, sizeof(sbft->lun));
	memcpy(sbft->initiator_port_id, rp->initiator_port_id, 16);
	memcpy(sbft->target_port_id, rp->target_port_id, 16);
	memcpy(sbft->dgid, &rp->dgid, 16);
	memcpy(sbft->service_id, rp->service_id, 8);
}

void sbft_fill_for_install(sbft_table* sbft, const ib_device* ibdev) {
	memcpy(sbft->header.signature, "sBFT", 4);
	sbft->header.length = sizeof(*sbft);
	sbft->header.revision = 1;
	// Offsets count from the start of the table, and each names the first field of its section.
	sbft->scsi_offset = offsetof(sbft_table, lun);
	sbft->srp_offset = offsetof(sbft_table, initiator_port_id);
	sbft->ib_offset = offsetof(sbft_table, sgid);
	// Read from the device at install time, so the table carries the port's GID and partition key
	// as they are then.
	memcpy(sbft->sgid, &ibdev->gid, 16);
	sbft->pkey = ibdev->pkey;
}

namespace {

list_head sbft_descs = LIST_HEAD_INIT(sbft_descs);

// Carries SRP messages between the initiator and the CM transport untouched.
struct ib_srp_device {
	// Shared by both interfaces and the ACPI descriptor, all of which live inside this object.
	refcount refcnt;
	object_interface srp;
	object_interface cmrc;
	ib_device* ibdev;
	acpi_descriptor desc;
	sbft_table sbft;
};

// Runs when the last reference goes; gives back the device reference taken in ib_srp_open.
void ib_srp_free(refcount* refcnt) {
	auto* dev = container_of(refcnt, ib_srp_device, refcnt);
	ibdev_put(dev->ibdev);
	free(dev);
}

// Serves closes from either side, so the loss of the connection reaches the initiator and a close
// by the initiator ends the connection, with the same `rc`.
void ib_srp_close(ib_srp_device* dev, int rc) { interfaces_shutdown(rc, &dev->srp, &dev->cmrc, nullptr); }

// The descriptor is embedded in the device, so the pointer is valid only as long as the device is.
acpi_descriptor* ib_srp_describe(ib_srp_device* dev) { return &dev->desc; }

const interface_operation ib_srp_srp_ops[] = {
	INTF_OP(acpi_describe, ib_srp_device, ib_srp_describe),
	INTF_OP(interface_close, ib_srp_device, ib_srp_close),
};
const interface_descriptor ib_srp_srp_desc = INTF_DESC_PASSTHRU(ib_srp_device, srp, ib_srp_srp_ops, cmrc);

const interface_operation ib_srp_cmrc_ops[] = {
	INTF_OP(interface_close, ib_srp_device, ib_srp_close),
};
const interface_descriptor ib_srp_cmrc_desc = INTF_DESC_PASSTHRU(ib_srp_device, cmrc, ib_srp_cmrc_ops, srp);

} // namespace

// The tables need nothing further from the network, so they count as complete at once.
int sbft_complete(acpi_descriptor*) { return 0; }

int sbft_install(acpi_installer installer) {
	// Walks the descriptors and steps back from each to its enclosing device. The first installer
	// error ends the walk and is returned.
	list_for_each_entry(desc, &sbft_descs, acpi_descriptor, list) {
		auto* dev = container_of(desc, ib_srp_device, desc);
		sbft_fill_for_install(&dev->sbft, dev->ibdev);
		if (int rc = installer(&dev->sbft.header))
			return rc;
	}
	return 0;
}

ACPI_MODEL(ACPI_MODEL_ORDER_SBFT)
sbft_model = {
	.descs = &sbft_descs,
	.complete = sbft_complete,
	.install = sbft_install,
};

// Parses the root path, finds the local port by its source GID, then stacks the SRP initiator on
// this device and this device on a CM connection. Failures before the allocation leave nothing to
// undo.
int ib_srp_open(object_interface* xfer, uri* u) {
	if (!u->opaque)
		return EINVAL_IBSRP;
	ib_srp_root_path rp;
	int rc = ib_srp_parse_root_path(u->opaque, &rp);
	if (rc != 0)
		return rc;
	ib_device* ibdev = find_ibdev(&rp.sgid);
	if (!ibdev)
		return ENODEV_IBSRP;

	auto* dev = static_cast<ib_srp_device*>(zalloc(sizeof(ib_srp_device)));
	if (!dev)
		return ENOMEM_IBSRP;
	ref_init(&dev->refcnt, ib_srp_free);
	intf_init(&dev->srp, &ib_srp_srp_desc, &dev->refcnt);
	intf_init(&dev->cmrc, &ib_srp_cmrc_desc, &dev->refcnt);
	// Must be set before the count can reach zero, since ib_srp_free puts this device; nothing
	// between ref_init and here can fail.
	dev->ibdev = ref_get_obj(ibdev);
	acpi_init(&dev->desc, &sbft_model, &dev->refcnt);
	sbft_fill_from_path(&dev->sbft, &rp);

	rc = ib_cmrc_open(&dev->cmrc, ibdev, &rp.dgid, rp.service_id, "SRP");
	// The target moves data under the port's one memory key, which reaches whatever the
	// HCA driver registered; only this connection's queue pair can use it, until close.
	if (rc == 0)
		rc = srp_open(xfer, &dev->srp, rp.initiator_port_id, rp.target_port_id, ibdev->rdma_key, rp.lun);
	// A failure of either open ends up here, so a connection already opened is shut down when
	// srp_open fails.
	if (rc != 0)
		ib_srp_close(dev, rc);
	// Drops the creation reference; after a failure this lets the closed device go.
	ref_put(&dev->refcnt);
	return rc;
}

URI_OPENER(URI_OPENER_ORDER_IB_SRP) ib_srp_uri_opener = {.scheme = "ib_srp", .open = ib_srp_open};

} // namespace tarn
