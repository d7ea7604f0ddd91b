#pragma once
// SCSI devices: turn block requests into SCSI commands for one logical unit behind a
// transport (an iSCSI session), after the unit has answered TEST UNIT READY.
#include "core/errno.h"
#include "core/interface.h"

namespace tarn {

constexpr unsigned SCSI_OBJECT = error_object(driver_object::scsi);
constexpr int SCSI_ENOMEM = make_error(ENOMEM, SCSI_OBJECT);
constexpr int SCSI_EINVAL = make_error(EINVAL, SCSI_OBJECT);
constexpr int SCSI_EOPNOTSUPP = make_error(EOPNOTSUPP, SCSI_OBJECT);
// A failed SCSI status carries the sense key as its disambiguator.
constexpr int scsi_eio(unsigned sense_key) { return make_error(EIO, SCSI_OBJECT, sense_key & 0x0f); }
// A good status that delivered less data than the command asked for.
constexpr int SCSI_EIO_UNDERRUN = make_error(EIO, SCSI_OBJECT, 0x10);

constexpr size_t SCSI_LUN_LEN = 8;

// A command as the transport sees it; data moves straight to or from the buffers.
struct scsi_cmd {
	uint8_t lun[SCSI_LUN_LEN]; // SAM LUN structure
	uint8_t cdb[16];           // unused bytes zero
	void* data_out;
	size_t data_out_len;
	void* data_in;
	size_t data_in_len;
};

struct scsi_sense {
	uint8_t code;        // response code
	uint8_t key;         // sense key in the low 4 bits
	uint16_t additional; // additional sense code and qualifier, code in the high byte
};

struct scsi_rsp {
	uint8_t status;
	ssize_t overflow; // positive: the target had more; negative: underflow
	scsi_sense sense;
};

// SCSI status values
constexpr uint8_t SCSI_STATUS_GOOD = 0x00;
constexpr uint8_t SCSI_STATUS_CHECK_CONDITION = 0x02;

// Generic operations between a SCSI device and its transport. scsi_command returns a
// non-negative tag, or an error (SCSI_EOPNOTSUPP when unhandled); the transport sends
// scsi_response on `data` once the command completes, then closes it.
int scsi_command(object_interface* control, object_interface* data, scsi_cmd* command);
void scsi_response(object_interface* intf, scsi_rsp* response);

// Opens a SCSI device for the logical unit `lun` behind `scsi`, answering `block`.
int scsi_open(object_interface* block, object_interface* scsi, const uint8_t lun[SCSI_LUN_LEN]);
// Up to four "-"-separated hexadecimal groups, each a big-endian 16-bit word; none is LUN 0.
int scsi_parse_lun(const char* text, uint8_t lun[SCSI_LUN_LEN]);
// Descriptor or fixed format sense data; fewer than 4 bytes give a zero record.
void scsi_parse_sense(const void* data, size_t len, scsi_sense* sense);

} // namespace tarn
