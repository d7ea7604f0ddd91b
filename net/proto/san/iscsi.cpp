/*
 * Runs an iSCSI initiator session: it logs in to a target, then carries one SCSI command at a time
 * for the layer above. Opening a URI parses the root path, fetches names and credentials and
 * starts the connection; login goes on as data arrives. iscsi_socket_deliver cuts received bytes
 * into PDUs and passes their data to a handler chosen by opcode. To send, code prepares a header
 * in tx_bhs and wakes the process, which runs iscsi_tx_step. tx_bhs and session->command exist
 * once per session, so a new command has to wait until both are free.
 */
#include "net/proto/san/iscsi.h"
#include "core/base16.h"
#include "core/base64.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/settings.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/version.h"
#include "core/xfer.h"
#include "crypto/md5.h"
#include "libc/stdio.h"
#include "libc/stdlib.h"
#include "libc/string.h"
#include "net/resolv.h"
#include "support/endian.h"

namespace tarn {

namespace {

// The upper half of every task tag Tarn hands out.
// The enterprise number in the initiator session id.
constexpr uint32_t ISCSI_ISID_IANA = 0x00a3f1;
// Data-Out PDUs carry at most this much of an R2T's transfer each.
constexpr uint32_t ISCSI_DATA_OUT_MAX = 512;
// The longest CHAP challenge a target may send.
constexpr size_t ISCSI_CHAP_CHALLENGE_MAX = 1024;

// Byte 0 of a header holds the opcode in its low six bits and the immediate flag above them, so
// opcodes are masked before they are compared: 0x43 & 0x3f gives 0x03, a login request.
constexpr uint8_t ISCSI_OPCODE_MASK = 0x3f;
constexpr uint8_t ISCSI_OPCODE_NOP_OUT = 0x00;
constexpr uint8_t ISCSI_OPCODE_NOP_IN = 0x20;
constexpr uint8_t ISCSI_OPCODE_SCSI_COMMAND = 0x01;
constexpr uint8_t ISCSI_OPCODE_SCSI_RESPONSE = 0x21;
constexpr uint8_t ISCSI_OPCODE_LOGIN_REQUEST = 0x03;
constexpr uint8_t ISCSI_OPCODE_LOGIN_RESPONSE = 0x23;
constexpr uint8_t ISCSI_OPCODE_DATA_OUT = 0x05;
constexpr uint8_t ISCSI_OPCODE_DATA_IN = 0x25;
constexpr uint8_t ISCSI_OPCODE_R2T = 0x31;
constexpr uint8_t ISCSI_FLAG_IMMEDIATE = 0x40;
constexpr uint8_t ISCSI_FLAG_FINAL = 0x80;
// The same bit as the final flag. In byte 1 of a login PDU it offers or grants the move to the
// next stage.
constexpr uint8_t ISCSI_LOGIN_FLAG_TRANSIT = 0x80;
constexpr uint8_t ISCSI_COMMAND_ATTR_SIMPLE = 0x01;
constexpr uint8_t ISCSI_COMMAND_FLAG_READ = 0x40;
constexpr uint8_t ISCSI_COMMAND_FLAG_WRITE = 0x20;
constexpr uint8_t ISCSI_RESPONSE_FLAG_OVERFLOW = 0x04;
constexpr uint8_t ISCSI_RESPONSE_FLAG_UNDERFLOW = 0x02;
constexpr uint8_t ISCSI_DATA_FLAG_STATUS = 0x01;
// The tag value that stands for none: a ping with it wants no answer.
constexpr uint32_t ISCSI_TAG_RESERVED = 0xffffffff;

uint16_t itt_counter;

// The low half wraps after 65536 tags, but two tags in a row always differ, and iscsi_command_done
// relies on that. With a program_tag of 0x1234 the first tag is 0x12340001.
uint32_t iscsi_new_itt() { return uint32_t(program_tag) << 16 | ++itt_counter; }

// Rounds up to a multiple of four, as PDU data is padded on the wire: 5 becomes 8, and 8 stays 8.
size_t pad4(size_t len) { return (len + 3) & ~size_t(3); }

uint32_t bhs_data_len(const uint8_t* bhs) { return get_be24(&bhs[5]); }

// Runs when the last reference goes. The strings freed here must be heap copies owned by the
// session; those never set are null.
void iscsi_free(refcount* refcnt) {
	auto* session = container_of(refcnt, iscsi_session, refcnt);
	free(session->initiator_iqn);
	free(session->target_address);
	free(session->target_iqn);
	free(session->initiator_username);
	free(session->initiator_password);
	free(session->target_username);
	free(session->target_password);
	chap_finish(&session->chap);
	free(session->rx_buffer);
	free(session->command);
	free(session);
}

// An orderly close by the peer is still a failure for whoever uses the session, so 0 becomes
// ISCSI_ECONNRESET. The process is stopped as well, so that no later step tries to send.
void iscsi_close(iscsi_session* session, int rc) {
	if (rc == 0)
		rc = ISCSI_ECONNRESET;
	process_del(&session->proc);
	interfaces_shutdown(rc, &session->socket, &session->control, &session->data, nullptr);
}

// Ends the command in progress: the copy goes, then the response side closes unless a
// command started from inside the response already took its place.
void iscsi_command_done(iscsi_session* session, scsi_rsp* rsp) {
	// The tag is kept because scsi_response may lead straight to the next command, which draws a
	// new one. Clearing session->command first is what lets that command in, as iscsi_scsi_window
	// stays shut while one is set.
	uint32_t itt = session->itt;
	free(session->command);
	session->command = nullptr;
	scsi_response(&session->data, rsp);
	// An unchanged tag means that no new command has plugged itself into the data interface, so
	// the restart cuts nobody off.
	if (session->itt == itt)
		interface_restart(&session->data, 0);
}

// ---- transmission --------------------------------------------------------------------

void iscsi_start_tx(iscsi_session* session) {
	session->tx_state = ISCSI_TX_BHS;
	process_add(&session->proc);
}

// Appends one NUL-terminated string; `*len` grows by its full length even past `size`.
void TARN_PRINTF(4, 5) login_string(char* buf, size_t size, size_t* len, const char* fmt, ...) {
	va_list args;
	va_start(args, fmt);
	// Without a buffer, or once it is full, vsnprintf gets no room and only measures. "CHAP_A=5"
	// adds 9: eight characters and the NUL.
	char* at = buf && *len < size ? buf + *len : nullptr;
	size_t room = at ? size - *len : 0;
	int n = vsnprintf(at, room, fmt, args);
	va_end(args);
	if (n >= 0)
		*len += size_t(n) + 1;
}

// The login text of the key groups in `status`; returns its length.
size_t iscsi_build_login_request_strings(iscsi_session* session, char* buf, size_t size) {
	// Runs twice for each login PDU: iscsi_start_login measures with a null buffer, and
	// iscsi_tx_fill writes later. Status flags, credentials and CHAP state must not change in
	// between, or the text no longer matches the length in the header.
	size_t len = 0;
	uint32_t status = session->status;
	if (status & ISCSI_STATUS_STRINGS_SECURITY) {
		// With a target username the target has to prove itself too, so None is not offered. With
		// forward credentials alone the target may choose.
		const char* auth = session->target_username      ? "CHAP"
				   : session->initiator_username ? "CHAP,None"
								 : "None";
		login_string(buf, size, &len, "InitiatorName=%s", session->initiator_iqn);
		login_string(buf, size, &len, "TargetName=%s", session->target_iqn);
		login_string(buf, size, &len, "SessionType=Normal");
		login_string(buf, size, &len, "AuthMethod=%s", auth);
	}
	if (status & ISCSI_STATUS_STRINGS_CHAP_ALGORITHM)
		login_string(buf, size, &len, "CHAP_A=5");
	if ((status & ISCSI_STATUS_STRINGS_CHAP_RESPONSE) && session->chap.response) {
		char hex[2 * 64 + 1];
		// An MD5 response has 16 bytes and gives 32 hex digits; the cap of 64 bytes keeps the
		// output inside hex.
		size_t n = session->chap.response_len <= 64 ? size_t(session->chap.response_len) : 64;
		hex_encode(0, session->chap.response, n, hex, sizeof(hex));
		login_string(buf, size, &len, "CHAP_N=%s",
			     session->initiator_username ? session->initiator_username : "");
		login_string(buf, size, &len, "CHAP_R=0x%s", hex);
	}
	if (status & ISCSI_STATUS_STRINGS_CHAP_CHALLENGE) {
		// Byte 0 of chap_challenge is the identifier and the next 16 are the challenge.
		// iscsi_handle_chap_r_value digests them with the same split.
		char hex[2 * 16 + 1];
		hex_encode(0, &session->chap_challenge[1], 16, hex, sizeof(hex));
		login_string(buf, size, &len, "CHAP_I=%d", session->chap_challenge[0]);
		login_string(buf, size, &len, "CHAP_C=0x%s", hex);
	}
	if (status & ISCSI_STATUS_STRINGS_OPERATIONAL) {
		// These values state what the code can do. Digests are off because the receive states have
		// no place for them. InitialR2T=Yes and ImmediateData=No hold because write data goes out
		// only in answer to an R2T, and MaxOutstandingR2T=1 because the session keeps the tag,
		// offset and length of one transfer.
		static const char* const keys[] = {
			"HeaderDigest=None",       "DataDigest=None",        "MaxConnections=1",
			"InitialR2T=Yes",          "ImmediateData=No",       "MaxRecvDataSegmentLength=8192",
			"MaxBurstLength=262144",   "FirstBurstLength=65536", "DefaultTime2Wait=0",
			"DefaultTime2Retain=0",    "MaxOutstandingR2T=1",    "DataPDUInOrder=Yes",
			"DataSequenceInOrder=Yes", "ErrorRecoveryLevel=0",
		};
		for (const char* key : keys)
			login_string(buf, size, &len, "%s", key);
	}
	return len;
}

void iscsi_start_login(iscsi_session* session) {
	uint8_t* bhs = session->tx_bhs;
	memset(bhs, 0, ISCSI_BHS_LEN);
	bhs[0] = ISCSI_OPCODE_LOGIN_REQUEST | ISCSI_FLAG_IMMEDIATE;
	// The stage bits of status are laid out as in this header byte, so they are copied as they
	// stand. Each request offers to move on, and the target's response decides.
	bhs[1] = uint8_t(ISCSI_LOGIN_FLAG_TRANSIT | (session->status & ISCSI_STATUS_STAGE_MASK));
	put_be24(&bhs[5], uint32_t(iscsi_build_login_request_strings(session, nullptr, 0)));
	bhs[8] = 0x40; // ISID type: enterprise number and qualifier
	put_be24(&bhs[9], ISCSI_ISID_IANA);
	put_be16(&bhs[12], session->isid_iana_qual);
	put_be32(&bhs[16], session->itt);
	put_be32(&bhs[24], session->cmdsn);
	// The field names the next status number expected, one past the last one seen.
	put_be32(&bhs[28], session->statsn + 1);
	iscsi_start_tx(session);
}

// Builds one piece of the transfer an R2T asked for. A transfer of 1200 bytes goes out as 512, 512
// and 176: datasn 2 starts at 1024, finds 176 left and sets the final flag.
void iscsi_start_data_out(iscsi_session* session, uint32_t datasn) {
	uint32_t offset = datasn * ISCSI_DATA_OUT_MAX;
	uint32_t remaining = session->transfer_len - offset;
	uint32_t len = remaining < ISCSI_DATA_OUT_MAX ? remaining : ISCSI_DATA_OUT_MAX;
	uint8_t* bhs = session->tx_bhs;
	memset(bhs, 0, ISCSI_BHS_LEN);
	bhs[0] = ISCSI_OPCODE_DATA_OUT;
	if (remaining <= ISCSI_DATA_OUT_MAX)
		bhs[1] = ISCSI_FLAG_FINAL;
	put_be24(&bhs[5], len);
	memcpy(&bhs[8], session->lun, SCSI_LUN_LEN);
	put_be32(&bhs[16], session->itt);
	put_be32(&bhs[20], session->ttt);
	put_be32(&bhs[28], session->statsn + 1);
	put_be32(&bhs[36], datasn);
	// The target wants an offset into the whole command's data, so the start of this R2T's
	// transfer is added.
	put_be32(&bhs[40], session->transfer_offset + offset);
	iscsi_start_tx(session);
}

// A Data-Out still belongs to the command in progress and lies inside its data. A
// target that ends the command early must not make the session read a freed buffer,
// or the next command's buffer at the old command's offsets.
bool iscsi_data_out_valid(const iscsi_session* session) {
	const uint8_t* bhs = session->tx_bhs;
	const scsi_cmd* command = session->command;
	if (!command || get_be32(&bhs[16]) != session->itt)
		return false;
	// Subtracting after the first test avoids wrap-around. With 1024 bytes of data, offset 1000
	// and length 512, the test compares 512 with 24 and fails.
	size_t offset = get_be32(&bhs[40]), len = bhs_data_len(bhs);
	return offset <= command->data_out_len && len <= command->data_out_len - offset;
}

// Fills the data segment of the PDU in tx_bhs.
void iscsi_tx_fill(iscsi_session* session, uint8_t* buf, size_t len) {
	const uint8_t* bhs = session->tx_bhs;
	switch (bhs[0] & ISCSI_OPCODE_MASK) {
	case ISCSI_OPCODE_LOGIN_REQUEST: {
		// The same text that was measured for the header; the write stays bounded.
		size_t n = iscsi_build_login_request_strings(session, reinterpret_cast<char*>(buf), len);
		if (n < len)
			memset(buf + n, 0, len - n);
		break;
	}
	case ISCSI_OPCODE_DATA_OUT:
		// The header is on the wire already, so a command gone meanwhile gets zeros.
		if (iscsi_data_out_valid(session))
			memcpy(buf, static_cast<const uint8_t*>(session->command->data_out) + get_be32(&bhs[40]), len);
		else
			memset(buf, 0, len);
		break;
	default:
		memset(buf, 0, len);
	}
}

void iscsi_tx_done(iscsi_session* session) {
	const uint8_t* bhs = session->tx_bhs;
	switch (bhs[0] & ISCSI_OPCODE_MASK) {
	case ISCSI_OPCODE_LOGIN_REQUEST:
		// These key groups are sent and must not go out again; the next response selects new ones.
		// The CHAP digest is finished too, as its response was part of that text.
		session->status &= ~ISCSI_STATUS_STRINGS_MASK;
		chap_finish(&session->chap);
		break;
	case ISCSI_OPCODE_DATA_OUT:
		// The header just sent still holds its sequence number, from which the next piece follows.
		// The command is checked again because it may have ended while this piece was going out.
		if (!(bhs[1] & ISCSI_FLAG_FINAL) && iscsi_data_out_valid(session))
			iscsi_start_data_out(session, get_be32(&bhs[36]) + 1);
		break;
	default:
		break;
	}
}

// The answer to a target's ping: header only, immediate, so it takes no command number.
int iscsi_tx_nop_out(iscsi_session* session) {
	// Built outside tx_bhs, because another header may already be waiting there when the ping
	// answer goes first.
	uint8_t bhs[ISCSI_BHS_LEN] = {};
	bhs[0] = ISCSI_OPCODE_NOP_OUT | ISCSI_FLAG_IMMEDIATE;
	bhs[1] = ISCSI_FLAG_FINAL;
	memcpy(&bhs[8], session->nop_lun, SCSI_LUN_LEN);
	put_be32(&bhs[16], ISCSI_TAG_RESERVED);
	put_be32(&bhs[20], session->nop_ttt);
	put_be32(&bhs[24], session->cmdsn);
	put_be32(&bhs[28], session->statsn + 1);
	session->nop_out_pending = false;
	return xfer_deliver_raw(&session->socket, bhs, ISCSI_BHS_LEN);
}

// Sends as much as the socket window allows. When the window is shut the process stops with
// tx_state kept, and iscsi_socket_window_changed wakes it to go on from the same point.
void iscsi_tx_step(iscsi_session* session) {
	for (;;) {
		// Between two PDUs (none started, or the next header not yet out) a pending
		// ping answer goes first; it must never land inside another PDU.
		if (session->nop_out_pending &&
		    (session->tx_state == ISCSI_TX_IDLE || session->tx_state == ISCSI_TX_BHS)) {
			if (xfer_window(&session->socket) == 0) {
				process_del(&session->proc);
				return;
			}
			if (int rc = iscsi_tx_nop_out(session)) {
				iscsi_close(session, rc);
				return;
			}
			continue;
		}
		switch (session->tx_state) {
		case ISCSI_TX_IDLE:
			process_del(&session->proc);
			return;
		case ISCSI_TX_BHS: {
			// A Data-Out whose command has gone can still be dropped whole at this point. Once its
			// header is out, the announced bytes have to follow, or the target would take the next
			// header for data.
			if ((session->tx_bhs[0] & ISCSI_OPCODE_MASK) == ISCSI_OPCODE_DATA_OUT &&
			    !iscsi_data_out_valid(session)) {
				session->tx_state = ISCSI_TX_IDLE;
				break;
			}
			if (xfer_window(&session->socket) == 0) {
				process_del(&session->proc);
				return;
			}
			if (int rc = xfer_deliver_raw(&session->socket, session->tx_bhs, ISCSI_BHS_LEN)) {
				iscsi_close(session, rc);
				return;
			}
			session->tx_state = ISCSI_TX_AHS;
			break;
		}
		// None of the headers built here announces additional header segments, so there is nothing
		// to send.
		case ISCSI_TX_AHS:
			session->tx_state = ISCSI_TX_DATA;
			break;
		case ISCSI_TX_DATA: {
			size_t len = bhs_data_len(session->tx_bhs);
			if (len) {
				if (xfer_window(&session->socket) == 0) {
					process_del(&session->proc);
					return;
				}
				// The header gives the length without padding; up to three zero bytes follow the
				// data.
				io_buffer* iobuf = xfer_alloc_iob(&session->socket, pad4(len));
				if (!iobuf) {
					iscsi_close(session, ISCSI_ENOMEM);
					return;
				}
				auto* p = static_cast<uint8_t*>(iob_put(iobuf, pad4(len)));
				iscsi_tx_fill(session, p, len);
				memset(p + len, 0, pad4(len) - len);
				if (int rc = xfer_deliver_iob(&session->socket, iobuf)) {
					iscsi_close(session, rc);
					return;
				}
			}
			// The state must go idle before iscsi_tx_done runs, because that may start the next
			// Data-Out and set ISCSI_TX_BHS. In the other order the new PDU would be lost.
			session->tx_state = ISCSI_TX_IDLE;
			iscsi_tx_done(session);
			break;
		}
		}
	}
}

// ---- login ---------------------------------------------------------------------------

int iscsi_open_connection(iscsi_session* session);

// The value's own prefix selects the encoding: "0x1f" is one byte in hex, and "0b" introduces
// base64. Text with neither prefix is refused, empty text included.
int iscsi_large_binary_decode(const char* text, uint8_t* buf, size_t len) {
	if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
		return hex_decode(0, text + 2, buf, len);
	if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
		return base64_decode(text + 2, buf, len);
	return ISCSI_EPROTO_INVALID_LARGE_BINARY;
}

// Decodes a binary value into a new heap buffer of at most `max` bytes.
int iscsi_decode_alloc(const char* value, size_t max, uint8_t** out) {
	*out = nullptr;
	size_t cap = strlen(value); // neither encoding is shorter than its bytes
	if (cap > max)
		cap = max;
	// The extra byte keeps the size above zero, where malloc could return null without having run
	// out of memory.
	auto* buf = static_cast<uint8_t*>(malloc(cap + 1));
	if (!buf)
		return ISCSI_ENOMEM;
	int len = iscsi_large_binary_decode(value, buf, cap);
	// A length above cap means the value did not fit, so it is refused instead of being used cut
	// short.
	if (len < 0 || size_t(len) > cap) {
		free(buf);
		return ISCSI_EPROTO_INVALID_LARGE_BINARY;
	}
	*out = buf;
	return len;
}

// Keeps the address for the reconnect that a redirect status triggers. "server:3261,1" gives host
// "server" and port 3261, as strtoul stops at the comma. A missing or zero port becomes
// ISCSI_PORT.
int iscsi_handle_targetaddress_value(iscsi_session* session, const char* value) {
	const char* colon = strchr(value, ':');
	char* address = colon ? strndup(value, size_t(colon - value)) : strdup(value);
	if (!address)
		return ISCSI_ENOMEM;
	free(session->target_address);
	session->target_address = address;
	uint32_t port = colon ? uint32_t(strtoul(colon + 1, nullptr, 0)) : ISCSI_PORT;
	session->target_port = port ? port : ISCSI_PORT;
	return 0;
}

// CHAP needs further exchanges, the first of which sends CHAP_A. Other answers pass here; if the
// target still owed its own proof, iscsi_rx_login_response refuses the login at the end.
int iscsi_handle_authmethod_value(iscsi_session* session, const char* value) {
	if (strcmp(value, "CHAP") == 0)
		session->status |= ISCSI_STATUS_STRINGS_CHAP_ALGORITHM | ISCSI_STATUS_AUTH_FORWARD_REQUIRED;
	return 0;
}

int iscsi_handle_chap_a_value(iscsi_session*, const char* value) {
	return strcmp(value, "5") == 0 ? 0 : ISCSI_EPROTO_INVALID_CHAP_ALGORITHM;
}

// Starts the digest that answers the target. CHAP hashes identifier, secret and challenge in that
// order, so CHAP_I has to come before CHAP_C; strings are handled in the order they arrive.
int iscsi_handle_chap_i_value(iscsi_session* session, const char* value) {
	char* end;
	unsigned long id = strtoul(value, &end, 0);
	if (!*value || *end)
		return ISCSI_EPROTO_INVALID_CHAP_IDENTIFIER;
	chap_finish(&session->chap);
	if (int rc = chap_init(&session->chap, &md5_algorithm))
		return rc;
	uint8_t byte = uint8_t(id);
	chap_update(&session->chap, &byte, 1);
	if (session->initiator_password)
		chap_update(&session->chap, session->initiator_password, strlen(session->initiator_password));
	return 0;
}

int iscsi_handle_chap_c_value(iscsi_session* session, const char* value) {
	// A challenge without an identifier has no response to go into.
	if (!session->chap.digest)
		return ISCSI_EPROTO_INVALID_CHAP_IDENTIFIER;
	uint8_t* challenge;
	int len = iscsi_decode_alloc(value, ISCSI_CHAP_CHALLENGE_MAX, &challenge);
	if (len < 0)
		return len;
	// The challenge is the last input, so the response can be formed now. It stays in
	// session->chap until iscsi_tx_done sees the next request sent.
	chap_update(&session->chap, challenge, size_t(len));
	free(challenge);
	chap_respond(&session->chap);
	session->status |= ISCSI_STATUS_STRINGS_CHAP_RESPONSE;
	if (session->target_username) {
		session->status |= ISCSI_STATUS_STRINGS_CHAP_CHALLENGE;
		// Fresh random bytes become the identifier and challenge that the target must answer with
		// its CHAP_R.
		for (uint8_t& b : session->chap_challenge)
			b = uint8_t(random());
	}
	return 0;
}

int iscsi_handle_chap_n_value(iscsi_session* session, const char* value) {
	if (session->target_username && strcmp(value, session->target_username) != 0)
		return ISCSI_EACCES_BAD_TARGET_USERNAME;
	return 0;
}

int iscsi_handle_chap_r_value(iscsi_session* session, const char* value) {
	// Works out the answer expected from the target, using our identifier, its password and our
	// challenge, and compares. Only an exact 16-byte match sets ISCSI_STATUS_AUTH_REVERSE_OK,
	// without which a login that needs reverse authentication fails.
	chap_finish(&session->chap);
	if (int rc = chap_init(&session->chap, &md5_algorithm))
		return rc;
	chap_update(&session->chap, &session->chap_challenge[0], 1);
	if (session->target_password)
		chap_update(&session->chap, session->target_password, strlen(session->target_password));
	chap_update(&session->chap, &session->chap_challenge[1], 16);
	chap_respond(&session->chap);
	uint8_t* response;
	int len = iscsi_decode_alloc(value, 64, &response);
	int rc = 0;
	if (len < 0)
		rc = len;
	else if (uint64_t(len) != session->chap.response_len || len != 16)
		rc = ISCSI_EPROTO_INVALID_CHAP_RESPONSE;
	else if (memcmp(response, session->chap.response, 16) != 0)
		rc = ISCSI_EACCES_BAD_TARGET_PASSWORD;
	else
		session->status |= ISCSI_STATUS_AUTH_REVERSE_OK;
	free(response);
	chap_finish(&session->chap);
	return rc;
}

struct iscsi_string_type {
	const char* key;
	int (*handle)(iscsi_session* session, const char* value);
};

// Keys are matched exactly. One without an entry, such as the target's answer to an operational
// key, is accepted and ignored.
const iscsi_string_type iscsi_string_types[] = {
	{"TargetAddress", iscsi_handle_targetaddress_value},
	{"AuthMethod", iscsi_handle_authmethod_value},
	{"CHAP_A", iscsi_handle_chap_a_value},
	{"CHAP_I", iscsi_handle_chap_i_value},
	{"CHAP_C", iscsi_handle_chap_c_value},
	{"CHAP_N", iscsi_handle_chap_n_value},
	{"CHAP_R", iscsi_handle_chap_r_value},
};

int iscsi_handle_string(iscsi_session* session, char* string) {
	// Splits in place at the first '=', so a value may contain more of them, as base64 padding
	// does. The value Reject fails the login whatever the key.
	char* separator = strchr(string, '=');
	if (!separator)
		return ISCSI_EPROTO_INVALID_KEY_VALUE_PAIR;
	*separator = '\0';
	const char* value = separator + 1;
	if (strcmp(value, "Reject") == 0)
		return ISCSI_EPROTO_VALUE_REJECTED;
	for (const iscsi_string_type& type : iscsi_string_types) {
		if (strcmp(string, type.key) == 0)
			return type.handle(session, value);
	}
	return 0;
}

// Every NUL-terminated string lying wholly inside the segment; a trailing run
// without its NUL is not a string and is left alone.
int iscsi_handle_strings(iscsi_session* session, char* strings, size_t len) {
	char* end = strings + len;
	while (strings < end) {
		auto* nul = static_cast<char*>(memchr(strings, '\0', size_t(end - strings)));
		if (!nul)
			break;
		// An empty string between two NULs has no '=' and therefore ends the login with an error.
		if (int rc = iscsi_handle_string(session, strings))
			return rc;
		strings = nul + 1;
	}
	return 0;
}

// Collects the data segment into rx_buffer; the deliverer keeps the position.
int iscsi_rx_buffered_data(iscsi_session* session, const void* data, size_t len) {
	// The target chooses rx_len, so it is bounded before anything is allocated. The first fragment
	// allocates room for the whole segment, and later ones find the buffer in place.
	if (session->rx_len > ISCSI_MAX_RECV_DATA_SEG_LEN)
		return ISCSI_EPROTO_MALFORMED_PDU;
	if (!session->rx_buffer) {
		session->rx_buffer = static_cast<uint8_t*>(malloc(session->rx_len + 1));
		if (!session->rx_buffer)
			return ISCSI_ENOMEM;
	}
	// rx_offset is still the start of this fragment; iscsi_socket_deliver moves it on after the
	// handler returns.
	memcpy(session->rx_buffer + session->rx_offset, data, len);
	return 0;
}

// Puts the session back to where it was before login, so that nothing half sent or half received
// carries over to the next connection. Names, credentials and the target address stay, as the new
// login needs them.
void iscsi_reset(iscsi_session* session) {
	session->status = 0;
	session->tx_state = ISCSI_TX_IDLE;
	session->nop_out_pending = false;
	session->rx_state = ISCSI_RX_BHS;
	session->rx_offset = 0;
	chap_finish(&session->chap);
	free(session->rx_buffer);
	session->rx_buffer = nullptr;
}

// Covers the failing classes; 0 and 1 are dealt with before the call. A detail without a case of
// its own still reports whose side the error was on.
int iscsi_status_to_rc(uint8_t status_class, uint8_t detail) {
	switch (status_class) {
	case 2: // initiator error
		switch (detail) {
		case 1:
			return ISCSI_EPERM_INITIATOR_AUTHENTICATION;
		case 2:
			return ISCSI_EPERM_INITIATOR_AUTHORISATION;
		case 3:
		case 4:
			return ISCSI_ENODEV;
		default:
			return ISCSI_ENOTSUP_INITIATOR_STATUS;
		}
	case 3: // target error
		switch (detail) {
		case 1:
			return ISCSI_EIO_TARGET_UNAVAILABLE;
		case 2:
			return ISCSI_EIO_TARGET_NO_RESOURCES;
		default:
			return ISCSI_ENOTSUP_TARGET_STATUS;
		}
	default:
		return ISCSI_EINVAL_LOGIN_CLASS;
	}
}

int iscsi_rx_login_response(iscsi_session* session, const void* data, size_t len, size_t remaining) {
	// Logged in already: a login answer now could restart negotiation mid-command.
	if ((session->status & ISCSI_STATUS_STAGE_MASK) == ISCSI_STATUS_FULL_FEATURE)
		return ISCSI_EPROTO_MALFORMED_PDU;
	if (int rc = iscsi_rx_buffered_data(session, data, len))
		return rc;
	// The strings are read only once the whole segment is in, since one of them may be split
	// between two buffers.
	if (remaining)
		return 0;
	int rc = 0;
	if (session->rx_buffer)
		rc = iscsi_handle_strings(session, reinterpret_cast<char*>(session->rx_buffer), session->rx_len);
	// The pointer must be null again before the next PDU, because iscsi_rx_buffered_data allocates
	// to the new length only then.
	free(session->rx_buffer);
	session->rx_buffer = nullptr;
	if (rc)
		return rc;

	const uint8_t* bhs = session->rx_bhs;
	uint8_t status_class = bhs[36];
	if (status_class == 1) {
		// Redirected: log in again from the start at the address the target gave.
		interface_restart(&session->socket, 0);
		// The reset has to come before the reopening, or it would wipe the login PDU that
		// iscsi_open_connection prepares.
		iscsi_reset(session);
		return iscsi_open_connection(session);
	}
	if (status_class != 0)
		return iscsi_status_to_rc(status_class, bhs[37]);

	// Without the transit flag the stage stays, and the strings picked by the key handlers go out
	// in the next request. With it, stage and strings are replaced. A CHAP login thus goes through
	// AuthMethod, CHAP_A and CHAP_R, then stage 1 with the operational keys, then stage 3, full
	// feature.
	if (bhs[1] & ISCSI_LOGIN_FLAG_TRANSIT) {
		session->status &= ~(ISCSI_STATUS_STAGE_MASK | ISCSI_STATUS_STRINGS_MASK);
		switch (bhs[1] & 0x03) {
		case 1:
			session->status |= ISCSI_STATUS_OPERATIONAL_NEGOTIATION | ISCSI_STATUS_STRINGS_OPERATIONAL;
			break;
		case 3:
			session->status |= ISCSI_STATUS_FULL_FEATURE;
			break;
		default:
			return ISCSI_EIO_NEXT_STAGE;
		}
	}
	if ((session->status & ISCSI_STATUS_STAGE_MASK) != ISCSI_STATUS_FULL_FEATURE) {
		iscsi_start_login(session);
		return 0;
	}
	// Tested when login would otherwise be complete, so a target that skipped its own proof is
	// caught before a command is sent.
	if ((session->status & ISCSI_STATUS_AUTH_REVERSE_REQUIRED) && !(session->status & ISCSI_STATUS_AUTH_REVERSE_OK))
		return ISCSI_EPROTO_NO_REVERSE_AUTH;
	// The command window may have opened, and this prompts the SCSI layer to look again.
	xfer_window_changed(&session->control);
	return 0;
}

// ---- full feature phase --------------------------------------------------------------

// The status and residual a SCSI Response, or a Data-In carrying status, reports.
scsi_rsp iscsi_status_of(const uint8_t* bhs) {
	scsi_rsp rsp{};
	rsp.status = bhs[3];
	// The sign tells the direction: a 4096-byte read that got 512 bytes reports underflow with
	// residual 3584, which gives -3584.
	size_t residual = get_be32(&bhs[44]);
	if (bhs[1] & ISCSI_RESPONSE_FLAG_OVERFLOW)
		rsp.overflow = ssize_t(residual);
	else if (bhs[1] & ISCSI_RESPONSE_FLAG_UNDERFLOW)
		rsp.overflow = -ssize_t(residual);
	return rsp;
}

int iscsi_rx_scsi_response(iscsi_session* session, const void* data, size_t len, size_t remaining) {
	if (int rc = iscsi_rx_buffered_data(session, data, len))
		return rc;
	if (remaining)
		return 0;
	const uint8_t* bhs = session->rx_bhs;
	scsi_rsp rsp = iscsi_status_of(bhs);
	// The segment starts with a two-byte sense length. If 20 bytes arrived and the length says
	// 100, 18 are parsed.
	if (session->rx_len >= 2) {
		// The sense length is the target's claim; only what arrived is parsed.
		size_t sense_len = size_t(session->rx_buffer[0] << 8 | session->rx_buffer[1]);
		if (sense_len > session->rx_len - 2)
			sense_len = session->rx_len - 2;
		scsi_parse_sense(session->rx_buffer + 2, sense_len, &rsp.sense);
	}
	free(session->rx_buffer);
	session->rx_buffer = nullptr;
	// This byte reports a failure of iSCSI itself, apart from the SCSI status in byte 3, so it
	// ends the session instead of completing the command.
	if (bhs[2] != 0)
		return ISCSI_EIO_RESPONSE;
	// A response with nothing outstanding answers nothing of ours.
	if (!session->command)
		return 0;
	iscsi_command_done(session, &rsp);
	return 0;
}

// Copies each fragment straight into the command's buffer, without going through rx_buffer. A
// Data-In that carries status also completes the command, so it does the work of a SCSI Response.
int iscsi_rx_data_in(iscsi_session* session, const void* data, size_t len, size_t remaining) {
	const uint8_t* bhs = session->rx_bhs;
	scsi_cmd* command = session->command;
	if (!command)
		return 0; // nothing outstanding: the data has nowhere to go
	// The whole PDU must land inside the buffer the command gave.
	uint32_t offset = get_be32(&bhs[40]);
	if (offset > command->data_in_len || session->rx_len > command->data_in_len - offset)
		return ISCSI_EPROTO_MALFORMED_PDU;
	if (len)
		memcpy(static_cast<uint8_t*>(command->data_in) + offset + session->rx_offset, data, len);
	// The status comes with the last data; its residual tells a short read.
	if (remaining == 0 && (bhs[1] & ISCSI_DATA_FLAG_STATUS)) {
		scsi_rsp rsp = iscsi_status_of(bhs);
		iscsi_command_done(session, &rsp);
	}
	return 0;
}

// Records which part of the write data the target asks for and starts the first Data-Out;
// iscsi_tx_done starts the later ones. The transfer tag is sent back in each piece.
int iscsi_rx_r2t(iscsi_session* session, const void*, size_t, size_t remaining) {
	if (remaining)
		return 0;
	const uint8_t* bhs = session->rx_bhs;
	scsi_cmd* command = session->command;
	uint32_t offset = get_be32(&bhs[40]);
	uint32_t len = get_be32(&bhs[44]);
	// Only one transfer at a time, and only from inside the command's own data.
	if (!command || session->tx_state != ISCSI_TX_IDLE || offset > command->data_out_len ||
	    len > command->data_out_len - offset)
		return ISCSI_EPROTO_MALFORMED_PDU;
	session->ttt = get_be32(&bhs[20]);
	session->transfer_offset = offset;
	session->transfer_len = len;
	iscsi_start_data_out(session, 0);
	return 0;
}

// A target's ping. One with a real Target Transfer Tag wants a NOP-Out echoing that tag
// and the LUN, or the target drops the session; the latest ping is the one answered.
int iscsi_rx_nop_in(iscsi_session* session, const void*, size_t, size_t remaining) {
	if (remaining)
		return 0;
	// iscsi_socket_deliver has already stored this header's StatSN, so an unsolicited ping has it
	// stepped back below. If the ping carries 8, 7 is kept, and the next header sent still expects
	// 8.
	const uint8_t* bhs = session->rx_bhs;
	uint32_t ttt = get_be32(&bhs[20]);
	if (ttt == ISCSI_TAG_RESERVED || (session->status & ISCSI_STATUS_STAGE_MASK) != ISCSI_STATUS_FULL_FEATURE)
		return 0;
	// An unsolicited ping carries the next StatSN without using it up.
	if (get_be32(&bhs[16]) == ISCSI_TAG_RESERVED)
		session->statsn = get_be32(&bhs[24]) - 1;
	session->nop_ttt = ttt;
	memcpy(session->nop_lun, &bhs[8], SCSI_LUN_LEN);
	session->nop_out_pending = true;
	process_add(&session->proc);
	return 0;
}

int iscsi_rx_data(iscsi_session* session, const void* data, size_t len, size_t remaining) {
	switch (session->rx_bhs[0] & ISCSI_OPCODE_MASK) {
	case ISCSI_OPCODE_LOGIN_RESPONSE:
		return iscsi_rx_login_response(session, data, len, remaining);
	case ISCSI_OPCODE_SCSI_RESPONSE:
		return iscsi_rx_scsi_response(session, data, len, remaining);
	case ISCSI_OPCODE_DATA_IN:
		return iscsi_rx_data_in(session, data, len, remaining);
	case ISCSI_OPCODE_R2T:
		return iscsi_rx_r2t(session, data, len, remaining);
	case ISCSI_OPCODE_NOP_IN:
		return iscsi_rx_nop_in(session, data, len, remaining);
	default:
		return remaining ? 0 : ISCSI_ENOTSUP_OPCODE;
	}
}

// Gives the full length of the current stage. Additional headers are counted in four-byte words,
// and their content is skipped unread. Five data bytes need three of padding; eight need none.
size_t iscsi_rx_state_len(const iscsi_session* session) {
	const uint8_t* bhs = session->rx_bhs;
	switch (session->rx_state) {
	case ISCSI_RX_BHS:
		return ISCSI_BHS_LEN;
	case ISCSI_RX_AHS:
		return 4u * bhs[4];
	case ISCSI_RX_DATA:
		return bhs_data_len(bhs);
	case ISCSI_RX_DATA_PADDING:
		return pad4(bhs_data_len(bhs)) - bhs_data_len(bhs);
	}
	return 0;
}

// Cuts the byte stream into PDUs wherever its buffers happen to split. The state and rx_offset
// live in the session, so a PDU may span several calls and one call may hold several PDUs. With
// five data bytes and no additional headers, a PDU takes 48 + 5 + 3 = 56 bytes.
int iscsi_socket_deliver(iscsi_session* session, io_buffer* iobuf, xfer_metadata*) {
	const auto* data = static_cast<const uint8_t*>(iobuf->data);
	size_t len = iob_len(iobuf);
	// A redirect handled inside the loop opens a new connection and counts this up. The bytes left
	// over belong to the old stream and must not reach the receive state, which has just been
	// reset.
	uint32_t connection = session->connection;
	int rc = 0;
	for (;;) {
		size_t want = iscsi_rx_state_len(session);
		size_t frag = want - session->rx_offset;
		if (frag > len)
			frag = len;
		// A stage of length zero passes this test at once. That is how a PDU without data still
		// reaches its handler, with len and remaining both 0.
		if (frag == 0 && session->rx_offset != want)
			break; // the rest of this stretch is still to come
		if (session->rx_state == ISCSI_RX_BHS) {
			memcpy(session->rx_bhs + session->rx_offset, data, frag);
		} else if (session->rx_state == ISCSI_RX_DATA) {
			session->rx_len = want;
			rc = iscsi_rx_data(session, data, frag, want - session->rx_offset - frag);
			if (rc != 0 || session->connection != connection)
				break;
		}
		session->rx_offset += frag;
		data += frag;
		len -= frag;
		if (session->rx_offset == want) {
			session->rx_offset = 0;
			switch (session->rx_state) {
			case ISCSI_RX_BHS:
				// The target's next expected command number becomes the one for our next command,
				// and its status number is acknowledged in later headers.
				session->cmdsn = get_be32(&session->rx_bhs[28]);
				session->statsn = get_be32(&session->rx_bhs[24]);
				session->rx_state = ISCSI_RX_AHS;
				break;
			case ISCSI_RX_AHS:
				session->rx_state = ISCSI_RX_DATA;
				break;
			case ISCSI_RX_DATA:
				session->rx_state = ISCSI_RX_DATA_PADDING;
				break;
			case ISCSI_RX_DATA_PADDING:
				session->rx_state = ISCSI_RX_BHS;
				break;
			}
		}
		// Running out of bytes ends the loop here only between PDUs. After a header that fills the
		// buffer exactly, the empty stages still have to run, or an R2T would wait for the next
		// delivery.
		if (session->rx_state == ISCSI_RX_BHS && len == 0)
			break;
	}
	free_iob(iobuf);
	// Handlers report errors by their return value, and the session is closed here in one place.
	if (rc != 0) {
		free(session->rx_buffer);
		session->rx_buffer = nullptr;
		iscsi_close(session, rc);
	}
	return rc;
}

void iscsi_socket_window_changed(iscsi_session* session) { process_add(&session->proc); }

int iscsi_vredirect(iscsi_session* session, int type, va_list args) {
	if (type == LOCATION_SOCKET) {
		// The peer is read from a copy, because xfer_vreopen needs args from the start.
		va_list copy;
		va_copy(copy, args);
		(void)va_arg(copy, int); // semantics
		const sockaddr* peer = va_arg(copy, sockaddr*);
		va_end(copy);
		// The iBFT depends on this address: ibft_complete waits for it, and the target entry and
		// its network device are worked out from it.
		if (peer)
			memcpy(&session->target_sockaddr, peer, sizeof(session->target_sockaddr));
	}
	int rc = xfer_vreopen(&session->socket, type, args);
	if (rc != 0)
		iscsi_close(session, rc);
	return rc;
}

// Reports 1 or 0, as the session runs one command at a time. iscsi_scsi_command applies the same
// test itself, so a caller that ignores the window gets an error.
size_t iscsi_scsi_window(iscsi_session* session) {
	// Not while a PDU is still going out: a new command would overwrite its header.
	return (session->status & ISCSI_STATUS_STAGE_MASK) == ISCSI_STATUS_FULL_FEATURE && !session->command &&
			       session->tx_state == ISCSI_TX_IDLE
		       ? 1
		       : 0;
}

int iscsi_scsi_command(iscsi_session* session, object_interface* parent, scsi_cmd* command) {
	if (iscsi_scsi_window(session) != 1)
		return make_error(EOPNOTSUPP, ISCSI_OBJECT);
	session->command = static_cast<scsi_cmd*>(malloc(sizeof(*command)));
	if (!session->command)
		return ISCSI_ENOMEM;
	// The structure is copied, but its data pointers still lead to the caller's buffers, which
	// have to last until the response.
	memcpy(session->command, command, sizeof(*command));
	session->itt = iscsi_new_itt();
	uint8_t* bhs = session->tx_bhs;
	memset(bhs, 0, ISCSI_BHS_LEN);
	bhs[0] = ISCSI_OPCODE_SCSI_COMMAND;
	bhs[1] = ISCSI_FLAG_FINAL | ISCSI_COMMAND_ATTR_SIMPLE;
	if (command->data_in)
		bhs[1] |= ISCSI_COMMAND_FLAG_READ;
	if (command->data_out)
		bhs[1] |= ISCSI_COMMAND_FLAG_WRITE;
	memcpy(&bhs[8], command->lun, SCSI_LUN_LEN);
	put_be32(&bhs[16], session->itt);
	// The OR gives the transfer length as long as one of the two is zero: 4096 | 0 is 4096.
	put_be32(&bhs[20], uint32_t(command->data_in_len | command->data_out_len));
	put_be32(&bhs[24], session->cmdsn);
	put_be32(&bhs[28], session->statsn + 1);
	memcpy(&bhs[32], command->cdb, sizeof(command->cdb));
	iscsi_start_tx(session);
	interface_plug_plug(&session->data, parent);
	// The top bit is cleared so that the tag cannot be taken for a negative error code.
	return int(session->itt & 0x7fffffff);
}

acpi_descriptor* iscsi_describe(iscsi_session* session) { return &session->desc; }

// A command in flight is not aborted on its own; the whole session closes instead, so late data
// cannot reach its buffers. iscsi_command_done clears session->command before it responds, so a
// close after a normal end only restarts the interface.
void iscsi_data_close(iscsi_session* session, int rc) {
	if (session->command) {
		iscsi_close(session, rc ? rc : ISCSI_ECANCELED);
		return;
	}
	interface_restart(&session->data, rc);
}

// Control takes commands from the SCSI layer, data belongs to the command in progress, and socket
// faces the network. Closing control or socket ends the session; closing data does so only in
// mid-command.
const interface_operation iscsi_control_ops[] = {
	INTF_OP(scsi_command, iscsi_session, iscsi_scsi_command),
	INTF_OP(xfer_window, iscsi_session, iscsi_scsi_window),
	INTF_OP(interface_close, iscsi_session, iscsi_close),
	INTF_OP(acpi_describe, iscsi_session, iscsi_describe),
};
const interface_descriptor iscsi_control_desc = INTF_DESC(iscsi_session, control, iscsi_control_ops);

const interface_operation iscsi_data_ops[] = {
	INTF_OP(interface_close, iscsi_session, iscsi_data_close),
};
const interface_descriptor iscsi_data_desc = INTF_DESC(iscsi_session, data, iscsi_data_ops);

const interface_operation iscsi_socket_ops[] = {
	INTF_OP(xfer_deliver, iscsi_session, iscsi_socket_deliver),
	INTF_OP(xfer_window_changed, iscsi_session, iscsi_socket_window_changed),
	INTF_OP(xfer_vredirect, iscsi_session, iscsi_vredirect),
	INTF_OP(interface_close, iscsi_session, iscsi_close),
};
const interface_descriptor iscsi_socket_desc = INTF_DESC(iscsi_session, socket, iscsi_socket_ops);

const process_descriptor iscsi_process_desc = PROC_DESC(iscsi_session, proc, iscsi_tx_step);

int iscsi_open_connection(iscsi_session* session) {
	sockaddr_tcpip target{};
	target.st_port = htons(uint16_t(session->target_port));
	session->connection++;
	int rc = xfer_open_named_socket(&session->socket, SOCK_STREAM, reinterpret_cast<sockaddr*>(&target),
					session->target_address, nullptr);
	if (rc != 0)
		return rc;
	// Assigned, not added, so flags of an earlier login are gone. The demand for reverse
	// authentication comes from our own credentials, so it is set again after a redirect.
	session->status = ISCSI_STATUS_SECURITY_NEGOTIATION | ISCSI_STATUS_STRINGS_SECURITY;
	if (session->target_username)
		session->status |= ISCSI_STATUS_AUTH_REVERSE_REQUIRED;
	session->isid_iana_qual = uint16_t(random());
	session->itt = iscsi_new_itt();
	iscsi_start_login(session);
	return 0;
}

// Splits "server:protocol:port:lun:target"; colons inside brackets stay in the server,
// and the target name keeps every colon after the fourth separator.
int iscsi_parse_root_path(iscsi_session* session, const char* root_path) {
	char* copy = strdup(root_path);
	if (!copy)
		return ISCSI_ENOMEM;
	char* fields[5] = {};
	unsigned n = 0;
	char* p = copy;
	fields[n++] = p;
	int depth = 0;
	// Stops at the fourth separator. "[a:b]::::disk:1" gives "[a:b]", three empty fields and
	// "disk:1".
	for (; *p && n < 5; p++) {
		if (*p == '[')
			depth++;
		else if (*p == ']' && depth > 0)
			depth--;
		else if (*p == ':' && depth == 0) {
			*p = '\0';
			fields[n++] = p + 1;
		}
	}
	int rc = 0;
	if (n < 5) {
		rc = ISCSI_EINVAL_ROOT_PATH;
	} else {
		char* end;
		// An empty port parses as 0 and becomes ISCSI_PORT. Trailing characters or a value above
		// 65535 make the path invalid below. The protocol field is not looked at.
		unsigned long port = strtoul(fields[2], &end, 10);
		session->target_address = strdup(fields[0]);
		session->target_port = (port && port <= 0xffff) ? uint32_t(port) : ISCSI_PORT;
		session->target_iqn = strdup(fields[4]);
		if (!session->target_address || !session->target_iqn)
			rc = ISCSI_ENOMEM;
		else if (*end || port > 0xffff)
			rc = ISCSI_EINVAL_ROOT_PATH;
		else
			rc = scsi_parse_lun(*fields[3] ? fields[3] : nullptr, session->lun);
	}
	free(copy);
	return rc;
}

int iscsi_fetch_settings(iscsi_session* session) {
	struct {
		const setting* s;
		char** field;
	} const copies[] = {
		{&username_setting, &session->initiator_username},
		{&password_setting, &session->initiator_password},
		{&reverse_username_setting, &session->target_username},
		{&reverse_password_setting, &session->target_password},
		{&initiator_iqn_setting, &session->initiator_iqn},
	};
	for (auto& c : copies) {
		// The field is null unless the fetch fills it, and the tests below read null as not given.
		// Only running out of memory fails at this point.
		free(*c.field);
		*c.field = nullptr;
		if (settings_fetch_string_copy(nullptr, c.s, c.field) == SETTINGS_ENOMEM)
			return ISCSI_ENOMEM;
	}
	// Without a configured name, one is made from the host name or, failing that, the UUID. A host
	// called node7 gets the fixed prefix followed by "node7".
	if (!session->initiator_iqn) {
		char* name = nullptr;
		const char* suffix = nullptr;
		if (settings_fetch_string_copy(nullptr, &hostname_setting, &name) >= 0) {
			suffix = name;
		} else {
			uint8_t uuid[16];
			if (settings_fetch_uuid(nullptr, &uuid_setting, uuid) >= 0)
				suffix = uuid_to_text(uuid);
		}
		if (!suffix) {
			free(name);
			return ISCSI_EINVAL_NO_INITIATOR_IQN;
		}
		size_t len = strlen("iqn.2026-12.boot.tarn:") + strlen(suffix) + 1;
		session->initiator_iqn = static_cast<char*>(malloc(len));
		if (session->initiator_iqn)
			snprintf(session->initiator_iqn, len, "iqn.2026-12.boot.tarn:%s", suffix);
		// Not freed earlier, because suffix may point into it.
		free(name);
		if (!session->initiator_iqn)
			return ISCSI_ENOMEM;
	}
	// Credentials only make sense in pairs, and reverse ones only on top of forward.
	bool user = session->initiator_username, pass = session->initiator_password;
	bool ruser = session->target_username, rpass = session->target_password;
	// Refuses a username without its password, the reverse case, and a reverse pair without a
	// forward one. Having no credentials at all is fine.
	if (user != pass || ruser != rpass || (ruser && !user))
		return ISCSI_EINVAL_BAD_CREDENTIALS;
	return 0;
}

} // namespace

int iscsi_open_uri(object_interface* parent, uri* u) {
	if (!u->opaque)
		return ISCSI_EINVAL_NO_ROOT_PATH;
	auto* session = static_cast<iscsi_session*>(zalloc(sizeof(iscsi_session)));
	if (!session)
		return ISCSI_ENOMEM;
	// All of this comes before the first step that can fail, because iscsi_close on the error path
	// uses the process and the interfaces.
	ref_init(&session->refcnt, iscsi_free);
	intf_init(&session->control, &iscsi_control_desc, &session->refcnt);
	intf_init(&session->data, &iscsi_data_desc, &session->refcnt);
	intf_init(&session->socket, &iscsi_socket_desc, &session->refcnt);
	process_init_stopped(&session->proc, &iscsi_process_desc, &session->refcnt);
	acpi_init(&session->desc, &ibft_model, &session->refcnt);

	// Success means only that connecting has begun. Login continues in the background, and
	// commands wait until iscsi_scsi_window reports 1.
	int rc = iscsi_parse_root_path(session, u->opaque);
	if (rc == 0)
		rc = iscsi_fetch_settings(session);
	if (rc == 0)
		rc = iscsi_open_connection(session);
	if (rc == 0)
		rc = scsi_open(parent, &session->control, session->lun);
	if (rc != 0)
		iscsi_close(session, rc);
	// Gives up the reference this function held. After success the connected interfaces keep the
	// session alive; after a failure they are shut down, and the session can be freed.
	ref_put(&session->refcnt);
	return rc;
}

URI_OPENER(URI_OPENER_ORDER_ISCSI) iscsi_uri_opener = {.scheme = "iscsi", .open = iscsi_open_uri};

} // namespace tarn
