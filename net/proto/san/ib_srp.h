#pragma once
// SRP over InfiniBand: the nine-field root path of an "ib_srp" URI and the sBFT that
// tells an operating system where the disk was.
#include "net/infiniband/core.h"
#include "net/proto/san/acpi.h"
#include "net/proto/san/scsi.h"

namespace tarn {

constexpr unsigned IBSRP_OBJECT = error_object(net_object::ib_srp);
constexpr int EINVAL_IBSRP = make_error(EINVAL, IBSRP_OBJECT);
constexpr int EINVAL_IBSRP_BYTE_STRING = make_error(EINVAL, IBSRP_OBJECT, 1);
constexpr int EINVAL_IBSRP_PKEY = make_error(EINVAL, IBSRP_OBJECT, 3);
constexpr int EINVAL_IBSRP_FIELDS = make_error(EINVAL, IBSRP_OBJECT, 4);
constexpr int ENOMEM_IBSRP = make_error(ENOMEM, IBSRP_OBJECT);
constexpr int ENODEV_IBSRP = make_error(ENODEV, IBSRP_OBJECT);

constexpr unsigned IB_SRP_ROOT_PATH_FIELDS = 9;

struct ib_srp_root_path {
	ib_gid sgid;
	uint8_t initiator_port_id[16]; // id extension, then HCA GUID
	ib_gid dgid;
	uint16_t pkey;
	uint8_t service_id[8];
	uint8_t lun[SCSI_LUN_LEN];
	uint8_t target_port_id[16]; // id extension, then IOC GUID
};

// Parses the text after "ib_srp:" (the nine fields, each by its own parser, in order).
int ib_srp_parse_root_path(const char* text, ib_srp_root_path* rp);

// The sBFT: ACPI header, then SCSI, SRP and IB subtables.
struct sbft_table {
	acpi_header header;
	uint16_t scsi_offset;
	uint16_t srp_offset;
	uint16_t ib_offset;
	uint8_t reserved_a[6];
	uint8_t lun[8];
	uint8_t initiator_port_id[16];
	uint8_t target_port_id[16];
	uint8_t sgid[16];
	uint8_t dgid[16];
	uint8_t service_id[8];
	uint16_t pkey;
	uint8_t reserved_b[6];
} __attribute__((packed));
static_assert(sizeof(sbft_table) == 136);
static_assert(offsetof(sbft_table, lun) == 48 && offsetof(sbft_table, initiator_port_id) == 56);
static_assert(offsetof(sbft_table, sgid) == 88 && offsetof(sbft_table, pkey) == 128);

// The fields known at open, from the root path.
void sbft_fill_from_path(sbft_table* sbft, const ib_srp_root_path* rp);
// The header, the subtable offsets and what the port says at install time.
void sbft_fill_for_install(sbft_table* sbft, const ib_device* ibdev);

extern const acpi_model sbft_model;
int sbft_complete(acpi_descriptor* desc);
int sbft_install(acpi_installer installer);

struct uri;
// The "ib_srp" URI opener: a CM connection to the target's service and SRP over it.
int ib_srp_open(object_interface* xfer, uri* u);

} // namespace tarn
