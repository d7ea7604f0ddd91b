// TFTP: one request per file, delivered to the consumer at absolute offsets. The same
// record serves unicast TFTP, TFTP with the multicast option and PXE's multicast TFTP;
// a bitmap tracks which blocks have arrived, since multicast blocks come in any order.
#include "net/proto/tftp.h"
#include "core/bitmap.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "libc/stdio.h"
#include "libc/stdlib.h"
#include "libc/string.h"
#include "net/ipv4.h"
#include "net/resolv.h"
#include "support/endian.h"

namespace tarn {

namespace {

constexpr uint32_t TFTP_FL_SEND_ACK = 1;
constexpr uint32_t TFTP_FL_RRQ_SIZES = 2;
constexpr uint32_t TFTP_FL_RRQ_MULTICAST = 4;
constexpr uint32_t TFTP_FL_MTFTP_RECOVERY = 8;

// Silent time-outs an MTFTP client sits through before it asks plainly.
constexpr uint32_t MTFTP_MAX_TIMEOUTS = 3;

// How often a request looks again at a socket that cannot take a packet yet (its server's
// name still resolving), should the socket not say when it can. Never 0: a timer due at
// every step would be the only one that ever fires, and the resolver's own time-outs and
// retransmissions would never come.
constexpr unsigned long TFTP_WINDOW_POLL = TICKS_PER_SEC / 64;

struct tftp_request {
	refcount refcnt;
	object_interface xfer;
	tarn::uri* uri;
	object_interface socket;
	object_interface mc_socket;
	uint32_t blksize;
	// What the last request asked for: an answer may lower it, never raise it.
	uint32_t requested_blksize;
	uint64_t tsize;
	uint32_t port;
	sockaddr peer;
	uint32_t flags;
	uint32_t mtftp_timeouts;
	tarn::bitmap bitmap;
	// Set by the first block taken: offsets are fixed by the block size from then on.
	bool blocks_taken;
	// Set by a block shorter than the block size: it was the last, and `filesize` is
	// where the file ends.
	bool end_taken;
	uint64_t filesize;
	retry_timer timer;
	// Set while the socket cannot take the next packet: its window opening sends it.
	bool window_wait;
	bool finished;
};

void tftp_free(refcount* refcnt) {
	auto* req = container_of(refcnt, tftp_request, refcnt);
	uri_put(req->uri);
	bitmap_free(&req->bitmap);
	free(req);
}

void tftp_finish(tftp_request* req, int rc) {
	req->finished = true;
	retry_timer_stop(&req->timer);
	interfaces_shutdown(rc, &req->socket, &req->mc_socket, &req->xfer, nullptr);
}

int tftp_reopen_unicast(tftp_request* req) {
	interface_restart(&req->socket, 0);
	req->flags &= ~TFTP_FL_SEND_ACK;
	req->peer = sockaddr{};
	sockaddr_tcpip server{};
	server.st_port = htons(static_cast<uint16_t>(req->port));
	return xfer_open_named_socket(&req->socket, SOCK_DGRAM, reinterpret_cast<sockaddr*>(&server), req->uri->host,
				      nullptr);
}

int tftp_reopen_multicast(tftp_request* req, const sockaddr_in* group) {
	interface_restart(&req->mc_socket, 0);
	sockaddr_in peer = *group;
	sockaddr_in local = *group;
	return xfer_open_socket(&req->mc_socket, SOCK_DGRAM, reinterpret_cast<sockaddr*>(&peer),
				reinterpret_cast<sockaddr*>(&local));
}

// Grows what the consumer knows of the file, and the bitmap to the blocks it spans (a
// size that is a multiple of the block size ends with an empty block).
int tftp_set_file_size(tftp_request* req, uint64_t size) {
	if (size <= req->filesize)
		return 0;
	// The file ended with its short block: a larger size (an OACK after it) is a hole.
	if (req->end_taken)
		return TFTP_EINVAL;
	if (!req->blksize)
		return TFTP_EINVAL;
	uint64_t blocks = size / req->blksize + 1;
	if (blocks > UINT32_MAX)
		return TFTP_EFBIG;
	if (blocks > req->bitmap.length) {
		int rc = bitmap_resize(&req->bitmap, static_cast<uint32_t>(blocks));
		if (rc != 0)
			return rc;
	}
	req->filesize = size;
	xfer_seek(&req->xfer, static_cast<int64_t>(size));
	xfer_seek(&req->xfer, 0);
	return 0;
}

// Sends to the peer that answered, or, before any answer, where the socket was opened.
int tftp_deliver(tftp_request* req, io_buffer* iobuf) {
	xfer_metadata meta{};
	meta.dest = req->peer.sa_family ? &req->peer : nullptr;
	return xfer_deliver(&req->socket, iobuf, &meta);
}

void put_text(io_buffer* iobuf, const char* text) {
	size_t len = strlen(text) + 1;
	memcpy(iob_put(iobuf, len), text, len);
}

int tftp_send_rrq(tftp_request* req) {
	const char* filename = req->uri->path + 1;
	io_buffer* iobuf = xfer_alloc_iob(&req->socket, strlen(filename) + 42);
	if (!iobuf)
		return TFTP_ENOMEM;
	uint8_t* op = static_cast<uint8_t*>(iob_put(iobuf, 2));
	put_be16(op, TFTP_RRQ);
	put_text(iobuf, filename);
	put_text(iobuf, "octet");
	if (req->flags & TFTP_FL_RRQ_SIZES) {
		size_t window = xfer_window(&req->xfer);
		uint32_t blksize = window < TFTP_MAX_BLKSIZE ? static_cast<uint32_t>(window) : TFTP_MAX_BLKSIZE;
		req->requested_blksize = blksize;
		char value[12];
		snprintf(value, sizeof(value), "%u", blksize);
		put_text(iobuf, "blksize");
		put_text(iobuf, value);
		put_text(iobuf, "tsize");
		put_text(iobuf, "0");
	}
	if (req->flags & TFTP_FL_RRQ_MULTICAST) {
		put_text(iobuf, "multicast");
		put_text(iobuf, "");
	}
	return tftp_deliver(req, iobuf);
}

int tftp_send_ack(tftp_request* req) {
	io_buffer* iobuf = xfer_alloc_iob(&req->socket, 4);
	if (!iobuf)
		return TFTP_ENOMEM;
	uint8_t* ack = static_cast<uint8_t*>(iob_put(iobuf, 4));
	put_be16(ack, TFTP_ACK);
	// The block number on the wire is the low 16 bits of the 32-bit count.
	put_be16(ack + 2, static_cast<uint16_t>(bitmap_first_gap(&req->bitmap)));
	return tftp_deliver(req, iobuf);
}

int tftp_send_packet(tftp_request* req) {
	if (req->finished)
		return 0;
	retry_timer_stop(&req->timer);
	req->window_wait = !xfer_window(&req->socket);
	if (req->window_wait) {
		retry_timer_start_fixed(&req->timer, TFTP_WINDOW_POLL);
		return 0;
	}
	retry_timer_start(&req->timer);
	if (!req->peer.sa_family)
		return tftp_send_rrq(req);
	if (req->flags & TFTP_FL_SEND_ACK)
		return tftp_send_ack(req);
	return 0;
}

void tftp_timer_fired(tftp_request* req, int fail) {
	// Waiting for the socket to take a packet (its peer still resolving) is no silence.
	if (!xfer_window(&req->socket)) {
		tftp_send_packet(req);
		return;
	}
	if (req->flags & TFTP_FL_MTFTP_RECOVERY) {
		if (req->peer.sa_family) {
			// The multicast stream went quiet: ask again for what is missing.
			int rc = tftp_reopen_unicast(req);
			if (rc != 0) {
				tftp_finish(req, rc);
				return;
			}
		} else if (++req->mtftp_timeouts > MTFTP_MAX_TIMEOUTS) {
			req->flags = TFTP_FL_RRQ_SIZES;
			interface_restart(&req->mc_socket, 0);
			retry_timer_start_fixed(&req->timer, 0);
			bitmap_free(&req->bitmap);
			// Sizes start again too, so the new transfer sizes the fresh bitmap.
			req->filesize = 0;
			req->blocks_taken = false;
			req->end_taken = false;
			req->port = TFTP_PORT;
			int rc = tftp_reopen_unicast(req);
			if (rc != 0) {
				tftp_finish(req, rc);
				return;
			}
		}
	} else if (fail) {
		tftp_finish(req, TFTP_ETIMEDOUT);
		return;
	}
	tftp_send_packet(req);
}

// ---- received packets -----------------------------------------------------------------

int tftp_option_blksize(tftp_request* req, char* value) {
	char* end;
	unsigned long blksize = strtoul(value, &end, 10);
	if (*end)
		return TFTP_EINVAL_BLKSIZE;
	// Larger blocks than asked for would overrun the consumer's window.
	if (blksize < TFTP_MIN_BLKSIZE || blksize > req->requested_blksize)
		return TFTP_EINVAL_BLKSIZE;
	// A new size in mid-transfer would move every block already written.
	if (req->blocks_taken && blksize != req->blksize)
		return TFTP_EINVAL_BLKSIZE;
	req->blksize = static_cast<uint32_t>(blksize);
	return 0;
}

int tftp_option_tsize(tftp_request* req, char* value) {
	char* end;
	unsigned long long tsize = strtoull(value, &end, 10);
	if (*end)
		return TFTP_EINVAL_TSIZE;
	req->tsize = tsize;
	return 0;
}

// "address,port,master": empty address or port keeps the group we listen on.
int tftp_option_multicast(tftp_request* req, char* value) {
	char* addr = value;
	char* port = strchr(addr, ',');
	if (!port)
		return TFTP_EINVAL_MC_NO_PORT;
	*port++ = '\0';
	char* master = strchr(port, ',');
	if (!master)
		return TFTP_EINVAL_MC_NO_MC;
	*master++ = '\0';
	char* end;
	unsigned long is_master = strtoul(master, &end, 0);
	if (*end)
		return TFTP_EINVAL_MC_INVALID_MC;
	if (!is_master)
		req->flags &= ~TFTP_FL_SEND_ACK;
	if (*addr && *port) {
		sockaddr_in group{};
		group.sin_family = AF_INET;
		if (!ipv4_parse_dotted(addr, &group.sin_addr))
			return TFTP_EINVAL_MC_INVALID_IP;
		unsigned long port_num = strtoul(port, &end, 0);
		if (*end || port_num > 0xffff)
			return TFTP_EINVAL_MC_INVALID_PORT;
		group.sin_port = htons(static_cast<uint16_t>(port_num));
		int rc = tftp_reopen_multicast(req, &group);
		if (rc != 0)
			return rc;
	}
	return 0;
}

struct tftp_option {
	const char* name;
	int (*apply)(tftp_request* req, char* value);
};
const tftp_option tftp_options[] = {
	{"blksize", tftp_option_blksize},
	{"tsize", tftp_option_tsize},
	{"multicast", tftp_option_multicast},
};

int tftp_rx_oack(tftp_request* req, char* data, size_t len) {
	char* p = data + 2;
	char* end = data + len;
	while (p < end) {
		char* name = p;
		char* name_end = static_cast<char*>(memchr(name, 0, static_cast<size_t>(end - name)));
		if (!name_end || name_end + 1 >= end)
			break;
		char* value = name_end + 1;
		char* value_end = static_cast<char*>(memchr(value, 0, static_cast<size_t>(end - value)));
		if (!value_end)
			break;
		p = value_end + 1;
		for (auto& option : tftp_options) {
			if (strcasecmp(name, option.name) != 0)
				continue;
			int rc = option.apply(req, value);
			if (rc != 0) {
				tftp_finish(req, rc);
				return rc;
			}
		}
	}
	if (req->tsize) {
		int rc = tftp_set_file_size(req, req->tsize);
		if (rc != 0) {
			tftp_finish(req, rc);
			return rc;
		}
	}
	tftp_send_packet(req);
	return 0;
}

// The 32-bit block number of a 16-bit one: the nearest to the first block still
// missing, so a late duplicate from before a wrap is recognised as old.
int64_t tftp_block_number(const tftp_request* req, uint16_t wire) {
	int64_t expected = int64_t(bitmap_first_gap(&req->bitmap)) + 1;
	int64_t block = expected + int16_t(uint16_t(wire - uint16_t(expected)));
	if (block < 0)
		block += 0x10000;
	return block;
}

int tftp_rx_data(tftp_request* req, io_buffer* iobuf) {
	size_t len = iob_len(iobuf);
	if (len < 4) {
		free_iob(iobuf);
		tftp_finish(req, TFTP_EINVAL);
		return TFTP_EINVAL;
	}
	int64_t block = tftp_block_number(req, get_be16(iob_c(iobuf->data) + 2));
	size_t data_len = len - 4;
	int rc = 0;
	if (block == 0 || data_len > req->blksize)
		rc = TFTP_EINVAL;
	else if (block > int64_t(UINT32_MAX))
		rc = TFTP_EFBIG;
	if (rc != 0) {
		free_iob(iobuf);
		tftp_finish(req, rc);
		return rc;
	}
	uint32_t index = static_cast<uint32_t>(block - 1);
	if (bitmap_test(&req->bitmap, index)) {
		// Our acknowledgement was lost: say again how far we are.
		free_iob(iobuf);
		tftp_send_packet(req);
		return 0;
	}
	uint64_t offset = uint64_t(index) * req->blksize;
	// A block shorter than the block size is the last. One that ends the file before the
	// size known of it (announced, or reached by a later block), or any block past it,
	// would leave a hole that reads as data.
	bool last = data_len < req->blksize;
	if ((last && offset + data_len < req->filesize) || (req->end_taken && offset + data_len > req->filesize)) {
		free_iob(iobuf);
		tftp_finish(req, TFTP_EINVAL);
		return TFTP_EINVAL;
	}
	iob_pull(iobuf, 4);
	xfer_metadata meta{};
	meta.flags = XFER_FL_ABS_OFFSET;
	meta.offset = static_cast<int64_t>(offset);
	rc = xfer_deliver(&req->xfer, iobuf, &meta);
	if (req->finished) // the consumer closed us while taking the block
		return rc;
	if (rc == 0)
		rc = tftp_set_file_size(req, offset + data_len);
	// An empty block at or before the known size grows nothing: make room for its bit.
	if (rc == 0 && index >= req->bitmap.length)
		rc = bitmap_resize(&req->bitmap, index + 1);
	if (rc != 0) {
		tftp_finish(req, rc);
		return rc;
	}
	bitmap_set(&req->bitmap, index);
	req->blocks_taken = true;
	req->end_taken = req->end_taken || last;
	tftp_send_packet(req);
	if (bitmap_full(&req->bitmap))
		tftp_finish(req, 0);
	return 0;
}

int tftp_rx_error(tftp_request* req, const uint8_t* data, size_t len) {
	if (len < 4)
		return TFTP_EINVAL;
	int rc;
	switch (get_be16(data + 2)) {
	case TFTP_ERR_FILE_NOT_FOUND:
		rc = TFTP_ENOENT;
		break;
	case TFTP_ERR_ACCESS_DENIED:
		rc = TFTP_EACCES;
		break;
	case TFTP_ERR_ILLEGAL_OP:
		rc = TFTP_ENOTTY;
		break;
	default:
		rc = TFTP_ENOTSUP;
		break;
	}
	tftp_finish(req, rc);
	return rc;
}

int tftp_receive(tftp_request* req, io_buffer* iobuf, xfer_metadata* meta) {
	size_t len = iob_len(iobuf);
	if (len < 2 || !meta || !meta->src || req->finished) {
		free_iob(iobuf);
		return TFTP_EINVAL;
	}
	if (!req->peer.sa_family) {
		memcpy(&req->peer, meta->src, sizeof(req->peer));
	} else if (memcmp(&req->peer, meta->src, sizeof(req->peer)) != 0) {
		free_iob(iobuf);
		return TFTP_EINVAL;
	}
	auto* data = static_cast<uint8_t*>(iobuf->data);
	int rc;
	switch (get_be16(data)) {
	case TFTP_DATA:
		return tftp_rx_data(req, iobuf);
	case TFTP_OACK:
		rc = tftp_rx_oack(req, reinterpret_cast<char*>(data), len);
		break;
	case TFTP_ERROR:
		rc = tftp_rx_error(req, data, len);
		break;
	default:
		rc = TFTP_EINVAL;
		break;
	}
	free_iob(iobuf);
	return rc;
}

// Anything the server sends us directly asks for acknowledgements.
int tftp_unicast_receive(tftp_request* req, io_buffer* iobuf, xfer_metadata* meta) {
	req->flags |= TFTP_FL_SEND_ACK;
	return tftp_receive(req, iobuf, meta);
}

size_t tftp_xfer_window(tftp_request* req) { return req->blksize; }

void tftp_transfer_close(tftp_request* req, int rc) {
	if (!req->finished) {
		const char message[] = "TFTP Aborted";
		if (io_buffer* iobuf = xfer_alloc_iob(&req->socket, 4 + sizeof(message))) {
			uint8_t* hdr = static_cast<uint8_t*>(iob_put(iobuf, 4));
			put_be16(hdr, TFTP_ERROR);
			put_be16(hdr + 2, 0);
			put_text(iobuf, message);
			tftp_deliver(req, iobuf);
		}
	}
	tftp_finish(req, rc);
}

const interface_operation tftp_xfer_ops[] = {
	INTF_OP(xfer_window, tftp_request, tftp_xfer_window),
	INTF_OP(interface_close, tftp_request, tftp_transfer_close),
};
const interface_descriptor tftp_xfer_desc = INTF_DESC(tftp_request, xfer, tftp_xfer_ops);

// The unicast socket closes only when it fails, for one when the server's name does not
// resolve: that ends the request with the socket's error.
void tftp_socket_close(tftp_request* req, int rc) {
	if (rc == 0) {
		interface_restart(&req->socket, 0);
		return;
	}
	tftp_finish(req, rc);
}

void tftp_socket_window_changed(tftp_request* req) {
	if (req->window_wait)
		tftp_send_packet(req);
}

const interface_operation tftp_socket_ops[] = {
	INTF_OP(xfer_deliver, tftp_request, tftp_unicast_receive),
	INTF_OP(xfer_window_changed, tftp_request, tftp_socket_window_changed),
	INTF_OP(interface_close, tftp_request, tftp_socket_close),
};
const interface_descriptor tftp_socket_desc = INTF_DESC(tftp_request, socket, tftp_socket_ops);

const interface_operation tftp_mc_socket_ops[] = {
	INTF_OP(xfer_deliver, tftp_request, tftp_receive),
};
const interface_descriptor tftp_mc_socket_desc = INTF_DESC(tftp_request, mc_socket, tftp_mc_socket_ops);

int tftp_open_request(object_interface* xfer, tarn::uri* u, unsigned default_port, const sockaddr_in* multicast,
		      uint32_t flags) {
	if (!u->host || !*u->host || !u->path || u->path[0] != '/')
		return TFTP_EINVAL;
	auto* req = static_cast<tftp_request*>(zalloc(sizeof(tftp_request)));
	if (!req)
		return TFTP_ENOMEM;
	ref_init(&req->refcnt, tftp_free);
	intf_init(&req->xfer, &tftp_xfer_desc, &req->refcnt);
	intf_init(&req->socket, &tftp_socket_desc, &req->refcnt);
	intf_init(&req->mc_socket, &tftp_mc_socket_desc, &req->refcnt);
	timer_init(&req->timer, TIMER_INIT(tftp_request, timer, tftp_timer_fired), &req->refcnt);
	req->uri = uri_get(u);
	req->blksize = TFTP_DEFAULT_BLKSIZE;
	req->requested_blksize = TFTP_DEFAULT_BLKSIZE;
	req->flags = flags;
	req->port = uri_port_or_default(u, default_port);

	int rc = tftp_reopen_unicast(req);
	if (rc == 0 && multicast)
		rc = tftp_reopen_multicast(req, multicast);
	if (rc != 0) {
		tftp_finish(req, rc);
		ref_put(&req->refcnt);
		return rc;
	}
	// The first request goes out when the timer first runs.
	retry_timer_start_fixed(&req->timer, 0);
	interface_plug_plug(&req->xfer, xfer);
	ref_put(&req->refcnt);
	return 0;
}

} // namespace

int tftp_open_uri(object_interface* xfer, uri* u) {
	return tftp_open_request(xfer, u, TFTP_PORT, nullptr, TFTP_FL_RRQ_SIZES);
}

int tftm_open_uri(object_interface* xfer, uri* u) {
	return tftp_open_request(xfer, u, TFTP_PORT, nullptr, TFTP_FL_RRQ_SIZES | TFTP_FL_RRQ_MULTICAST);
}

int mtftp_open_uri(object_interface* xfer, uri* u) {
	sockaddr_in group{};
	group.sin_family = AF_INET;
	group.sin_addr.s_addr = htonl(0xefff0101); // 239.255.1.1
	group.sin_port = htons(3001);
	return tftp_open_request(xfer, u, MTFTP_PORT, &group, TFTP_FL_MTFTP_RECOVERY);
}

URI_OPENER(URI_OPENER_ORDER_MTFTP) mtftp_uri_opener = {.scheme = "mtftp", .open = mtftp_open_uri};
URI_OPENER(URI_OPENER_ORDER_TFTM) tftm_uri_opener = {.scheme = "tftm", .open = tftm_open_uri};
URI_OPENER(URI_OPENER_ORDER_TFTP) tftp_uri_opener = {.scheme = "tftp", .open = tftp_open_uri};

// ---- the TFTP base URI ----------------------------------------------------------------

namespace {
in_addr tftp_last_next_server;
} // namespace

int tftp_apply_next_server() {
	in_addr next_server{};
	settings_fetch_ipv4(nullptr, &next_server_setting, &next_server);
	if (!next_server.s_addr || next_server.s_addr == tftp_last_next_server.s_addr)
		return 0;
	char text[32];
	snprintf(text, sizeof(text), "tftp://%s/", ipv4_ntoa(next_server));
	uri* u = uri_parse(text);
	if (!u)
		return TFTP_ENOMEM;
	change_working_uri(u);
	uri_put(u);
	tftp_last_next_server = next_server;
	return 0;
}

SETTINGS_APPLICATOR(SETTINGS_APPLICATOR_ORDER_TFTP) tftp_next_server_applicator = {.apply = tftp_apply_next_server};

} // namespace tarn
