#pragma once
// TFTP downloads with the block-size, transfer-size and multicast options, the PXE
// multicast variant that falls back to plain TFTP, and the working URI kept pointed at
// the TFTP server that the settings name.
#include "core/errno.h"
#include "core/interface.h"

namespace tarn {

struct uri;

constexpr uint16_t TFTP_PORT = 69;
constexpr uint16_t MTFTP_PORT = 1759;
// The largest block we ask for: what fits an Ethernet frame after IPv4 and UDP headers.
constexpr uint32_t TFTP_MAX_BLKSIZE = 1432;
constexpr uint32_t TFTP_DEFAULT_BLKSIZE = 512;
// The smallest block size the option may take.
constexpr uint32_t TFTP_MIN_BLKSIZE = 8;

enum tftp_opcode : uint16_t {
	TFTP_RRQ = 1,
	TFTP_DATA = 3,
	TFTP_ACK = 4,
	TFTP_ERROR = 5,
	TFTP_OACK = 6,
};

// Codes of an ERROR packet.
enum tftp_error_code : uint16_t {
	TFTP_ERR_FILE_NOT_FOUND = 1,
	TFTP_ERR_ACCESS_DENIED = 2,
	TFTP_ERR_ILLEGAL_OP = 4,
};

constexpr unsigned TFTP_OBJECT = error_object(net_object::tftp);
constexpr int TFTP_EINVAL = make_error(EINVAL, TFTP_OBJECT);
constexpr int TFTP_EINVAL_BLKSIZE = make_error(EINVAL, TFTP_OBJECT, 1);
constexpr int TFTP_EINVAL_TSIZE = make_error(EINVAL, TFTP_OBJECT, 2);
constexpr int TFTP_EINVAL_MC_NO_PORT = make_error(EINVAL, TFTP_OBJECT, 3);
constexpr int TFTP_EINVAL_MC_NO_MC = make_error(EINVAL, TFTP_OBJECT, 4);
constexpr int TFTP_EINVAL_MC_INVALID_MC = make_error(EINVAL, TFTP_OBJECT, 5);
constexpr int TFTP_EINVAL_MC_INVALID_IP = make_error(EINVAL, TFTP_OBJECT, 6);
constexpr int TFTP_EINVAL_MC_INVALID_PORT = make_error(EINVAL, TFTP_OBJECT, 7);
constexpr int TFTP_ENOMEM = make_error(ENOMEM, TFTP_OBJECT);
constexpr int TFTP_ENOENT = make_error(ENOENT, TFTP_OBJECT);
constexpr int TFTP_EACCES = make_error(EACCES, TFTP_OBJECT);
constexpr int TFTP_ENOTTY = make_error(ENOTTY, TFTP_OBJECT);
constexpr int TFTP_ENOTSUP = make_error(ENOTSUP, TFTP_OBJECT);
constexpr int TFTP_ETIMEDOUT = make_error(ETIMEDOUT, TFTP_OBJECT);
// A file with more blocks than the received-block bitmap can count.
constexpr int TFTP_EFBIG = make_error(EFBIG, TFTP_OBJECT);

int tftp_open_uri(object_interface* xfer, uri* u);
int tftm_open_uri(object_interface* xfer, uri* u);
int mtftp_open_uri(object_interface* xfer, uri* u);

// The settings applicator: the working URI follows "next-server".
int tftp_apply_next_server();

} // namespace tarn
