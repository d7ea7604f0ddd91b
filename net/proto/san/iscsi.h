#pragma once
// iSCSI: one TCP connection to a target, a login through security and operational
// negotiation (CHAP and mutual CHAP), then one SCSI command at a time for the SCSI
// device in front of it. The session carries the descriptor of the iBFT.
#include "core/errno.h"
#include "core/interface.h"
#include "core/process.h"
#include "core/socket.h"
#include "crypto/chap.h"
#include "net/proto/san/acpi.h"
#include "net/proto/san/scsi.h"

namespace tarn {

struct uri;

constexpr unsigned ISCSI_OBJECT = error_object(net_object::iscsi);
constexpr int ISCSI_ENOMEM = make_error(ENOMEM, ISCSI_OBJECT);
constexpr int ISCSI_EINVAL_ROOT_PATH = make_error(EINVAL, ISCSI_OBJECT, 1);
constexpr int ISCSI_EINVAL_BAD_CREDENTIALS = make_error(EINVAL, ISCSI_OBJECT, 2);
constexpr int ISCSI_EINVAL_NO_ROOT_PATH = make_error(EINVAL, ISCSI_OBJECT, 3);
constexpr int ISCSI_EINVAL_NO_INITIATOR_IQN = make_error(EINVAL, ISCSI_OBJECT, 5);
constexpr int ISCSI_EINVAL_LOGIN_CLASS = make_error(EINVAL, ISCSI_OBJECT, 6);
constexpr int ISCSI_EPERM_INITIATOR_AUTHENTICATION = make_error(EPERM, ISCSI_OBJECT, 1);
constexpr int ISCSI_EPERM_INITIATOR_AUTHORISATION = make_error(EPERM, ISCSI_OBJECT, 2);
constexpr int ISCSI_ENODEV = make_error(ENODEV, ISCSI_OBJECT);
constexpr int ISCSI_ENOTSUP_INITIATOR_STATUS = make_error(ENOTSUP, ISCSI_OBJECT, 1);
constexpr int ISCSI_ENOTSUP_OPCODE = make_error(ENOTSUP, ISCSI_OBJECT, 2);
constexpr int ISCSI_ENOTSUP_TARGET_STATUS = make_error(ENOTSUP, ISCSI_OBJECT, 4);
constexpr int ISCSI_EIO_RESPONSE = make_error(EIO, ISCSI_OBJECT, 0);
constexpr int ISCSI_EIO_TARGET_UNAVAILABLE = make_error(EIO, ISCSI_OBJECT, 1);
constexpr int ISCSI_EIO_TARGET_NO_RESOURCES = make_error(EIO, ISCSI_OBJECT, 2);
constexpr int ISCSI_EIO_NEXT_STAGE = make_error(EIO, ISCSI_OBJECT, 3);
constexpr int ISCSI_EPROTO_NO_REVERSE_AUTH = make_error(EPROTO, ISCSI_OBJECT, 0);
constexpr int ISCSI_EPROTO_INVALID_CHAP_ALGORITHM = make_error(EPROTO, ISCSI_OBJECT, 1);
constexpr int ISCSI_EPROTO_INVALID_CHAP_IDENTIFIER = make_error(EPROTO, ISCSI_OBJECT, 2);
constexpr int ISCSI_EPROTO_INVALID_LARGE_BINARY = make_error(EPROTO, ISCSI_OBJECT, 3);
constexpr int ISCSI_EPROTO_INVALID_CHAP_RESPONSE = make_error(EPROTO, ISCSI_OBJECT, 4);
constexpr int ISCSI_EPROTO_INVALID_KEY_VALUE_PAIR = make_error(EPROTO, ISCSI_OBJECT, 5);
constexpr int ISCSI_EPROTO_VALUE_REJECTED = make_error(EPROTO, ISCSI_OBJECT, 6);
// A PDU whose lengths, offsets or tags do not fit what was asked or what arrived.
constexpr int ISCSI_EPROTO_MALFORMED_PDU = make_error(EPROTO, ISCSI_OBJECT, 7);
constexpr int ISCSI_EACCES_BAD_TARGET_USERNAME = make_error(EACCES, ISCSI_OBJECT, 1);
constexpr int ISCSI_EACCES_BAD_TARGET_PASSWORD = make_error(EACCES, ISCSI_OBJECT, 2);
constexpr int ISCSI_ECONNRESET = make_error(ECONNRESET, ISCSI_OBJECT);
constexpr int ISCSI_ECANCELED = make_error(ECANCELED, ISCSI_OBJECT);

constexpr uint16_t ISCSI_PORT = 3260;
constexpr size_t ISCSI_BHS_LEN = 48;
// The largest data segment the session collects in memory (login text, sense data);
// the same figure it announces as MaxRecvDataSegmentLength.
constexpr size_t ISCSI_MAX_RECV_DATA_SEG_LEN = 8192;

// status: login stage bits to send, key groups of the next Login Request, and the
// authentication state.
constexpr uint32_t ISCSI_STATUS_STAGE_MASK = 0x0f;
constexpr uint32_t ISCSI_STATUS_SECURITY_NEGOTIATION = 0x01;
constexpr uint32_t ISCSI_STATUS_OPERATIONAL_NEGOTIATION = 0x07;
constexpr uint32_t ISCSI_STATUS_FULL_FEATURE = 0x0c;
constexpr uint32_t ISCSI_STATUS_STRINGS_MASK = 0x1f00;
constexpr uint32_t ISCSI_STATUS_STRINGS_SECURITY = 0x0100;
constexpr uint32_t ISCSI_STATUS_STRINGS_CHAP_ALGORITHM = 0x0200;
constexpr uint32_t ISCSI_STATUS_STRINGS_CHAP_RESPONSE = 0x0400;
constexpr uint32_t ISCSI_STATUS_STRINGS_CHAP_CHALLENGE = 0x0800;
constexpr uint32_t ISCSI_STATUS_STRINGS_OPERATIONAL = 0x1000;
constexpr uint32_t ISCSI_STATUS_AUTH_FORWARD_REQUIRED = 0x10000;
constexpr uint32_t ISCSI_STATUS_AUTH_REVERSE_REQUIRED = 0x20000;
constexpr uint32_t ISCSI_STATUS_AUTH_REVERSE_OK = 0x40000;

enum iscsi_tx_state { ISCSI_TX_IDLE, ISCSI_TX_BHS, ISCSI_TX_AHS, ISCSI_TX_DATA };
enum iscsi_rx_state { ISCSI_RX_BHS, ISCSI_RX_AHS, ISCSI_RX_DATA, ISCSI_RX_DATA_PADDING };

struct iscsi_session {
	refcount refcnt;
	object_interface control; // to the SCSI device
	object_interface data;    // to the response side of the command in progress
	object_interface socket;  // to the TCP connection

	char* initiator_iqn;
	char* target_address;
	uint32_t target_port;
	char* target_iqn;

	uint32_t status;
	char* initiator_username;
	char* initiator_password;
	char* target_username;
	char* target_password;
	uint8_t chap_challenge[17]; // identifier, then the challenge sent for mutual CHAP
	chap_response chap;

	uint16_t isid_iana_qual;
	uint32_t itt;
	uint32_t ttt;
	uint32_t transfer_offset;
	uint32_t transfer_len;
	uint32_t cmdsn;
	uint32_t statsn;

	uint8_t tx_bhs[ISCSI_BHS_LEN];
	iscsi_tx_state tx_state;
	process proc;
	// A target's ping waiting for its NOP-Out, which goes out between two PDUs.
	bool nop_out_pending;
	uint32_t nop_ttt;
	uint8_t nop_lun[SCSI_LUN_LEN];

	uint8_t rx_bhs[ISCSI_BHS_LEN];
	iscsi_rx_state rx_state;
	size_t rx_offset;
	size_t rx_len;
	uint8_t* rx_buffer;
	// Counts connections, so a receive that reconnected stops reading the old stream.
	uint32_t connection;

	scsi_cmd* command; // the command in progress, or none
	uint8_t lun[SCSI_LUN_LEN];
	sockaddr target_sockaddr; // as connected; family 0 until known
	acpi_descriptor desc;
};

// The opener of "iscsi" URIs.
int iscsi_open_uri(object_interface* parent, uri* u);

// The iBFT model every session's descriptor belongs to.
extern const acpi_model ibft_model;

} // namespace tarn
