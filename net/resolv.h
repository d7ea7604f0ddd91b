#pragma once
// Name resolution: resolvers tried in table order ("NUMERIC", then "DNS"), and named
// sockets that become real sockets once their peer's address is known.
#include "core/errno.h"
#include "core/interface.h"
#include "core/tables.h"
#include "net/resolver_order.h"

namespace tarn {

struct sockaddr;
struct uri;

struct resolver {
	const char* name;
	int (*resolv)(object_interface* resolv, const char* name, sockaddr* sa);
};
TARN_TABLE_DECLARE(resolver, resolvers);
#define RESOLVER(order) TARN_TABLE_ENTRY(resolvers, order)

// Delivers an answer over a resolution interface (before its close); no default.
void resolv_done(object_interface* intf, sockaddr* sa);

constexpr unsigned RESOLV_OBJECT = error_object(net_object::resolv);
constexpr int RESOLV_ENOMEM = make_error(ENOMEM, RESOLV_OBJECT);
constexpr int RESOLV_EINVAL_URI = make_error(EINVAL, RESOLV_OBJECT, 1);

// Resolves `name` through the resolvers; sa (or none) is the template of the answer.
int resolv(object_interface* resolv, const char* name, sockaddr* sa);

// Opens a socket of the given semantics to the host `name`; the peer template's port
// survives into the final address.
int xfer_open_named_socket(object_interface* xfer, int semantics, sockaddr* peer, const char* name, sockaddr* local);

int numeric_resolv(object_interface* resolv, const char* name, sockaddr* sa);
int udp_open_uri(object_interface* xfer, uri* u);

} // namespace tarn
