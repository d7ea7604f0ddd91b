// The resolver chain, the numeric resolver and named sockets.
#include "net/resolv.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "libc/string.h"

namespace tarn {

// Turns a host name into a socket address and opens sockets whose peer is known only by name. A
// resolution starts with the first resolver in the table; when one closes with an error the next
// gets a turn, and an answer travels back through resolv_done ahead of the close. A named socket
// starts such a resolution, keeps the caller's interface waiting, and then redirects the caller to
// a real socket at the address it received. Each of these objects outlives its opening function
// only through its plugged interfaces, because that function drops its own reference before
// returning.
void resolv_done(object_interface* intf, sockaddr* sa) {
	object_interface* dest;
	auto op = intf_dest_op<&resolv_done>(intf, &dest);
	if (op)
		op(interface_object(dest), sa);
	interface_put(dest);
}

namespace {

// ---- the resolver chain ---------------------------------------------------------------

struct resolv_mux {
	refcount refcnt;
	object_interface parent;
	object_interface child;
	const resolver* current;
	// The caller's template, or zeros; each resolver that is tried gets it, so a preset port can
	// reach the answer.
	sockaddr sa;
	char name[]; // follows in the same allocation
};

// A zero return means only that the attempt has started. Its outcome arrives later as a close of
// the child interface.
int resmux_try(resolv_mux* mux) { return mux->current->resolv(&mux->child, mux->name, &mux->sa); }

void resmux_finished(resolv_mux* mux, int rc) {
	interface_shutdown(&mux->child, rc);
	interface_shutdown(&mux->parent, rc);
}

void resmux_child_close(resolv_mux* mux, int rc) {
	// Restarted, not shut down for good, because the next resolver is plugged into this same child
	// interface.
	interface_restart(&mux->child, rc);
	if (rc == 0) {
		resmux_finished(mux, 0);
		return;
	}
	auto all = TARN_TABLE(resolvers);
	// With two resolvers, a failure of the first moves on to the second; a failure of the second
	// reaches end(), and its error becomes the result of the whole resolution.
	mux->current++;
	if (mux->current >= all.end()) {
		resmux_finished(mux, rc);
		return;
	}
	rc = resmux_try(mux);
	if (rc)
		resmux_finished(mux, rc);
}

void resmux_close(resolv_mux* mux, int rc) { resmux_finished(mux, rc); }

void resmux_child_resolv_done(resolv_mux* mux, sockaddr* sa) { resolv_done(&mux->parent, sa); }

constexpr interface_operation resmux_parent_ops[] = {
	INTF_OP(interface_close, resolv_mux, resmux_close),
};
constexpr interface_descriptor resmux_parent_desc = INTF_DESC_PASSTHRU(resolv_mux, parent, resmux_parent_ops, child);
constexpr interface_operation resmux_child_ops[] = {
	INTF_OP(resolv_done, resolv_mux, resmux_child_resolv_done),
	INTF_OP(interface_close, resolv_mux, resmux_child_close),
};
constexpr interface_descriptor resmux_child_desc = INTF_DESC(resolv_mux, child, resmux_child_ops);

// ---- the numeric resolver -----------------------------------------------------------

struct numeric_resolv_state {
	refcount refcnt;
	object_interface resolv;
	process proc;
	sockaddr sa;
	int rc;
};

// Runs once, from the process, after numeric_resolv has returned. The answer must go out before
// the shutdown, which cuts the link it travels over.
void numeric_step(numeric_resolv_state* numeric) {
	if (numeric->rc == 0)
		resolv_done(&numeric->resolv, &numeric->sa);
	interface_shutdown(&numeric->resolv, numeric->rc);
}

constexpr interface_descriptor numeric_desc = INTF_DESC_PURE(numeric_resolv_state, resolv);
constexpr process_descriptor numeric_process_desc = PROC_DESC_ONCE(numeric_resolv_state, proc, numeric_step);

// ---- named sockets --------------------------------------------------------------------

struct named_socket {
	refcount refcnt;
	object_interface xfer;
	object_interface resolv;
	int semantics;
	sockaddr local;
	int have_local;
};

// Zero keeps the caller from sending while there is no socket to carry the data.
size_t named_xfer_window(named_socket*) { return 0; }

void named_close(named_socket* named, int rc) {
	interface_shutdown(&named->resolv, rc);
	interface_shutdown(&named->xfer, rc);
}

void named_resolv_done(named_socket* named, sockaddr* sa) {
	// Inert while redirecting, so nothing from the caller reaches a half-built socket.
	interface_nullify(&named->xfer);
	int rc = xfer_redirect(&named->xfer, LOCATION_SOCKET, named->semantics, sa,
			       named->have_local ? &named->local : nullptr);
	// The caller now talks to the new socket, so this end lets go before named_close runs. After a
	// failed redirect it stays plugged, and named_close hands the error to the caller.
	if (rc == 0)
		interface_unplug(&named->xfer);
	named_close(named, rc);
}

constexpr interface_operation named_xfer_ops[] = {
	INTF_OP(xfer_window, named_socket, named_xfer_window),
	INTF_OP(interface_close, named_socket, named_close),
};
constexpr interface_descriptor named_xfer_desc = INTF_DESC_PASSTHRU(named_socket, xfer, named_xfer_ops, resolv);
constexpr interface_operation named_resolv_ops[] = {
	INTF_OP(resolv_done, named_socket, named_resolv_done),
	INTF_OP(interface_close, named_socket, named_close),
};
constexpr interface_descriptor named_resolv_desc = INTF_DESC(named_socket, resolv, named_resolv_ops);

} // namespace

int resolv(object_interface* resolv, const char* name, sockaddr* sa) {
	size_t name_len = strlen(name);
	auto* mux = static_cast<resolv_mux*>(zalloc(sizeof(resolv_mux) + name_len + 1));
	if (!mux)
		return RESOLV_ENOMEM;
	ref_init(&mux->refcnt, nullptr);
	intf_init(&mux->parent, &resmux_parent_desc, &mux->refcnt);
	intf_init(&mux->child, &resmux_child_desc, &mux->refcnt);
	mux->current = TARN_TABLE(resolvers).begin();
	if (sa)
		memcpy(&mux->sa, sa, sizeof(mux->sa));
	memcpy(mux->name, name, name_len + 1);

	int rc = resmux_try(mux);
	// The caller is plugged in only once the first resolver has accepted, so an immediate refusal
	// is reported by the return value alone.
	if (rc == 0)
		interface_plug_plug(&mux->parent, resolv);
	else
		interface_shutdown(&mux->child, rc);
	ref_put(&mux->refcnt);
	return rc;
}

int numeric_resolv(object_interface* resolv, const char* name, sockaddr* sa) {
	auto* numeric = static_cast<numeric_resolv_state*>(zalloc(sizeof(numeric_resolv_state)));
	if (!numeric)
		return RESOLV_ENOMEM;
	ref_init(&numeric->refcnt, nullptr);
	intf_init(&numeric->resolv, &numeric_desc, &numeric->refcnt);
	process_init(&numeric->proc, &numeric_process_desc, &numeric->refcnt);
	if (sa)
		memcpy(&numeric->sa, sa, sizeof(numeric->sa));
	// A name that is not a numeric address is no error of this call: the result is kept for
	// numeric_step, whose close makes the chain try the next resolver.
	numeric->rc = text_to_sockaddr(name, &numeric->sa);
	interface_plug_plug(&numeric->resolv, resolv);
	ref_put(&numeric->refcnt);
	return 0;
}

int xfer_open_named_socket(object_interface* xfer, int semantics, sockaddr* peer, const char* name, sockaddr* local) {
	auto* named = static_cast<named_socket*>(zalloc(sizeof(named_socket)));
	if (!named)
		return RESOLV_ENOMEM;
	ref_init(&named->refcnt, nullptr);
	intf_init(&named->xfer, &named_xfer_desc, &named->refcnt);
	intf_init(&named->resolv, &named_resolv_desc, &named->refcnt);
	named->semantics = semantics;
	// The flag tells an absent local address apart from one that is all zeros.
	if (local) {
		memcpy(&named->local, local, sizeof(named->local));
		named->have_local = 1;
	}
	int rc = resolv(&named->resolv, name, peer);
	if (rc == 0)
		interface_plug_plug(&named->xfer, xfer);
	ref_put(&named->refcnt);
	return rc;
}

int udp_open_uri(object_interface* xfer, uri* u) {
	if (!u->host)
		return RESOLV_EINVAL_URI;
	sockaddr_tcpip peer{};
	// The template carries just the port, 0 when the URI has none. It may live on the stack
	// because resolv() copies it before returning.
	peer.st_port = htons(static_cast<uint16_t>(uri_port_or_default(u, 0)));
	return xfer_open_named_socket(xfer, SOCK_DGRAM, reinterpret_cast<sockaddr*>(&peer), u->host, nullptr);
}

TARN_TABLE_DEFINE(resolvers);
RESOLVER(RESOLVER_ORDER_NUMERIC) numeric_resolver = {.name = "NUMERIC", .resolv = numeric_resolv};
URI_OPENER(URI_OPENER_ORDER_UDP) udp_uri_opener = {.scheme = "udp", .open = udp_open_uri};

} // namespace tarn
