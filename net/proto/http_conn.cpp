// HTTP connections: each transaction gets an idle keep-alive connection to the same
// server from the pool, or a new socket; a connection whose response allowed it goes
// back to the pool for a while.
#include "core/malloc.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "libc/string.h"
#include "net/resolv.h"
#include "net/proto/http.h"

namespace tarn {

namespace {

// Joins a transaction to a TCP connection for one server, reusing an idle one where scheme, host
// and port agree. http_connect searches the pool first and otherwise opens a socket, then plugs
// the connection in between, so that data passes through it both ways. A finished transaction
// first marks the connection recyclable and then closes its side with 0, which puts the connection
// in the pool instead of closing the socket. An idle connection leaves the pool on reuse, expiry
// or a close of the socket.
struct http_scheme {
	const char* name;
	unsigned int port;
	// Wraps the socket before it is opened (none for plain "http").
	int (*filter)(object_interface* xfer, const char* name, object_interface** next);
};

const http_scheme http_schemes[] = {
	{"http", 80, nullptr},
};

struct http_connection {
	refcount refcnt;
	tarn::uri* uri;
	const http_scheme* scheme;
	object_interface socket; // to the TCP socket
	object_interface xfer;   // to the transaction's conn
	pooled_connection pool;
};

list_head http_connection_pool = LIST_HEAD_INIT(http_connection_pool);

const http_scheme* http_scheme_find(const char* name) {
	for (auto& scheme : http_schemes) {
		if (strcmp(scheme.name, name) == 0)
			return &scheme;
	}
	return nullptr;
}

void http_connection_free(refcount* refcnt) {
	http_connection* conn = container_of(refcnt, http_connection, refcnt);
	uri_put(conn->uri);
	free(conn);
}

void http_connection_close(http_connection* conn, int rc) {
	// Leaves the pool first, so a connection being shut down cannot be handed out by http_connect.
	pool_del(&conn->pool);
	interface_shutdown(&conn->socket, rc);
	interface_shutdown(&conn->xfer, rc);
}

int http_connection_socket_deliver(http_connection* conn, io_buffer* iobuf, xfer_metadata* meta) {
	pool_alive(&conn->pool);
	return xfer_deliver(&conn->xfer, iobuf, meta);
}

// A reopened transaction has let go of this connection in http_reopen, so the close below no
// longer reaches it; closing first would pass the error to the transaction's state instead.
void http_connection_socket_close(http_connection* conn, int rc) {
	// Closed by the server just as it was reused: the transaction starts again.
	if (pool_is_reopenable(&conn->pool))
		pool_reopen(&conn->xfer);
	http_connection_close(conn, rc);
}

void http_connection_recycle(http_connection* conn) { pool_recyclable(&conn->pool); }

void http_connection_xfer_close(http_connection* conn, int rc) {
	// Both must hold: an error may leave part of a response unread, and without the mark the
	// response did not allow reuse. Restarting xfer detaches the finished transaction while the
	// socket stays open.
	if (rc == 0 && pool_is_recyclable(&conn->pool)) {
		interface_restart(&conn->xfer, rc);
		pool_add(&conn->pool, &http_connection_pool, HTTP_CONN_EXPIRY);
		return;
	}
	http_connection_close(conn, rc);
}

void http_connection_idle_fired(pooled_connection* pool) {
	http_connection_close(container_of(pool, http_connection, pool), 0);
}

const interface_operation http_connection_socket_ops[] = {
	INTF_OP(xfer_deliver, http_connection, http_connection_socket_deliver),
	INTF_OP(interface_close, http_connection, http_connection_socket_close),
};
const interface_descriptor http_connection_socket_desc =
	INTF_DESC_PASSTHRU(http_connection, socket, http_connection_socket_ops, xfer);

const interface_operation http_connection_xfer_ops[] = {
	INTF_OP(pool_recycle, http_connection, http_connection_recycle),
	INTF_OP(interface_close, http_connection, http_connection_xfer_close),
};
const interface_descriptor http_connection_xfer_desc =
	INTF_DESC_PASSTHRU(http_connection, xfer, http_connection_xfer_ops, socket);

} // namespace

int http_connect(object_interface* xfer, uri* u) {
	const http_scheme* scheme = u->scheme ? http_scheme_find(u->scheme) : nullptr;
	if (!scheme)
		return HTTPCONN_ENOTSUP;
	if (!u->host)
		return HTTPCONN_EINVAL;
	unsigned int port = uri_port_or_default(u, scheme->port);

	// Effective ports are compared, so a URI without a port can reuse a connection made for an
	// explicit port 80.
	list_for_each_entry(idle, &http_connection_pool, http_connection, pool.list) {
		if (idle->scheme == scheme && strcmp(idle->uri->host, u->host) == 0 &&
		    uri_port_or_default(idle->uri, scheme->port) == port) {
			pool_del(&idle->pool);
			interface_plug_plug(&idle->xfer, xfer);
			return 0;
		}
	}

	auto* conn = static_cast<http_connection*>(zalloc(sizeof(http_connection)));
	if (!conn)
		return HTTPCONN_ENOMEM;
	ref_init(&conn->refcnt, http_connection_free);
	conn->uri = uri_get(u);
	conn->scheme = scheme;
	intf_init(&conn->socket, &http_connection_socket_desc, &conn->refcnt);
	intf_init(&conn->xfer, &http_connection_xfer_desc, &conn->refcnt);
	pool_init(&conn->pool, http_connection_idle_fired, &conn->refcnt);

	sockaddr_tcpip server{};
	// Only the port is filled in; the host name goes separately to xfer_open_named_socket.
	server.st_port = htons(static_cast<uint16_t>(port));
	object_interface* socket = &conn->socket;
	int rc = 0;
	if (scheme->filter)
		rc = scheme->filter(&conn->socket, u->host, &socket);
	if (rc == 0)
		rc = xfer_open_named_socket(socket, SOCK_STREAM, reinterpret_cast<sockaddr*>(&server), u->host,
					    nullptr);
	if (rc == 0)
		interface_plug_plug(&conn->xfer, xfer);
	else
		http_connection_close(conn, rc);
	// Drops the reference from ref_init: the plugged interfaces keep a connected one alive, and
	// after a failed open this releases it.
	ref_put(&conn->refcnt);
	return rc;
}

} // namespace tarn
