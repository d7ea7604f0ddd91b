#pragma once
// SRP initiator: a login over a connection a transport provides, then tagged SCSI
// commands whose data the target moves by RDMA straight into or out of our buffers.
#include "core/errno.h"
#include "core/interface.h"
#include "net/proto/san/scsi.h"

namespace tarn {

constexpr unsigned SRP_OBJECT = error_object(driver_object::srp);
constexpr int SRP_ENOMEM = make_error(ENOMEM, SRP_OBJECT);
constexpr int SRP_EINVAL = make_error(EINVAL, SRP_OBJECT);
constexpr int SRP_EBUSY = make_error(EBUSY, SRP_OBJECT);
constexpr int SRP_ENOENT = make_error(ENOENT, SRP_OBJECT);
constexpr int SRP_ENOTSUP = make_error(ENOTSUP, SRP_OBJECT);
constexpr int SRP_EADDRINUSE = make_error(EADDRINUSE, SRP_OBJECT);
constexpr int SRP_EACCES = make_error(EACCES, SRP_OBJECT);
// A login rejected with reason 0x0001000X carries X.
constexpr int srp_eperm(unsigned x) { return make_error(EPERM, SRP_OBJECT, x & 0x0f); }

constexpr size_t SRP_PORT_ID_LEN = 16;
constexpr size_t SRP_LOGIN_REQ_LEN = 64;
constexpr size_t SRP_CMD_BUFFER_LEN = 80;
constexpr size_t SRP_CMD_LEN = 48;
constexpr size_t SRP_DESCRIPTOR_LEN = 16;
constexpr size_t SRP_MIN_IU_LEN = 16;
constexpr size_t SRP_LOGIN_RSP_LEN = 52;
constexpr size_t SRP_LOGIN_REJ_LEN = 32;
constexpr size_t SRP_RSP_LEN = 36;
// The first half of every tag on the wire.
constexpr uint32_t SRP_TAG_MAGIC = 0x5461726e;

enum : uint8_t {
	SRP_LOGIN_REQ = 0x00,
	SRP_CMD = 0x02,
	SRP_LOGIN_RSP = 0xc0,
	SRP_RSP = 0xc1,
	SRP_LOGIN_REJ = 0xc2,
};
// SRP_RSP flags
enum : uint8_t {
	SRP_RSP_VALID = 0x01,
	SRP_SNS_VALID = 0x02,
	SRP_DOOVER = 0x04,
	SRP_DOUNDER = 0x08,
	SRP_DIOVER = 0x10,
	SRP_DIUNDER = 0x20,
};
// Buffer format bits of SRP_CMD byte 5: data-out in the high nibble, data-in low.
constexpr uint8_t SRP_FMT_DATA_OUT_DIRECT = 0x10;
constexpr uint8_t SRP_FMT_DATA_IN_DIRECT = 0x01;

// Opens an SRP device on `socket` and a SCSI device between `block` and it; the
// memory handle goes into every data descriptor.
int srp_open(object_interface* block, object_interface* socket, const uint8_t* initiator_port_id,
	     const uint8_t* target_port_id, uint32_t memory_handle, const uint8_t lun[SCSI_LUN_LEN]);

} // namespace tarn
