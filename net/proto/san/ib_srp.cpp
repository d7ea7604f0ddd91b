// The "ib_srp" root path and the sBFT layout.
#include "net/proto/san/ib_srp.h"
#include "core/base16.h"
#include "core/malloc.h"
#include "libc/stdlib.h"
#include "libc/string.h"

namespace tarn {

namespace {

// Exactly two hexadecimal digits per byte; an optional field may be empty (unchanged).
int ib_srp_parse_byte_string(const char* text, void* buf, size_t size, bool optional) {
	size_t len = strlen(text);
	if (len == 0 && optional)
		return 0;
	if (len != 2 * size)
		return EINVAL_IBSRP_BYTE_STRING;
	int rc = hex_decode(0, text, buf, size);
	return rc < 0 ? rc : 0;
}

int ib_srp_parse_sgid(const char* text, ib_srp_root_path* rp) {
	if (ib_device* last = last_opened_ibdev())
		rp->sgid = last->gid;
	return ib_srp_parse_byte_string(text, &rp->sgid, sizeof(rp->sgid), true);
}
int ib_srp_parse_initiator_id_ext(const char* text, ib_srp_root_path* rp) {
	return ib_srp_parse_byte_string(text, rp->initiator_port_id, 8, true);
}
int ib_srp_parse_initiator_hca_guid(const char* text, ib_srp_root_path* rp) {
	memcpy(rp->initiator_port_id + 8, rp->sgid.guid(), 8);
	return ib_srp_parse_byte_string(text, rp->initiator_port_id + 8, 8, true);
}
int ib_srp_parse_dgid(const char* text, ib_srp_root_path* rp) {
	return ib_srp_parse_byte_string(text, &rp->dgid, sizeof(rp->dgid), false);
}
int ib_srp_parse_pkey(const char* text, ib_srp_root_path* rp) {
	if (!*text) {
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

int ib_srp_parse_root_path(const char* text, ib_srp_root_path* rp) {
	*rp = ib_srp_root_path{};
	size_t len = strlen(text);
	char* copy = static_cast<char*>(malloc(len + 1));
	if (!copy)
		return ENOMEM_IBSRP;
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
	sbft->scsi_offset = offsetof(sbft_table, lun);
	sbft->srp_offset = offsetof(sbft_table, initiator_port_id);
	sbft->ib_offset = offsetof(sbft_table, sgid);
	memcpy(sbft->sgid, &ibdev->gid, 16);
	sbft->pkey = ibdev->pkey;
}

} // namespace tarn
