/*
 * Turns a location into a call to a registered opener. The variadic entry points lead to
 * xfer_vopen, which reads the arguments that the location type calls for. URI text is parsed,
 * resolved against cwuri and matched by scheme, while sockets are matched by semantics. A location
 * that nothing matches gives ENOTSUP_OPEN.
 */
#include "core/open.h"
#include "core/errno.h"
#include "core/uri.h"
#include "libc/string.h"

namespace tarn {

TARN_TABLE_DEFINE(uri_openers);
TARN_TABLE_DEFINE(socket_openers);

static constexpr unsigned OPEN_OBJECT = error_object(core_object::open);
static constexpr int ENOMEM_OPEN = make_error(ENOMEM, OPEN_OBJECT);
static constexpr int ENOTSUP_OPEN = make_error(ENOTSUP, OPEN_OBJECT);
static constexpr int EINVAL_OPEN_PORT = make_error(EINVAL, OPEN_OBJECT, 1);
static_assert(ENOMEM_OPEN == -0x31092089 && ENOTSUP_OPEN == -0x3c092083 && EINVAL_OPEN_PORT == -0x1c092182);

// The comparison is case-sensitive and the first match in table order wins.
const uri_opener* find_uri_opener(const char* scheme) {
	for (auto& opener : TARN_TABLE(uri_openers)) {
		if (strcmp(opener.scheme, scheme) == 0)
			return &opener;
	}
	return nullptr;
}

int xfer_open_uri(object_interface* intf, uri* u) {
	uri* resolved = uri_resolve(cwuri, u);
	if (!resolved)
		return ENOMEM_OPEN;
	// A URI still without a scheme after resolving has no opener and ends as ENOTSUP_OPEN.
	const uri_opener* opener = resolved->scheme ? find_uri_opener(resolved->scheme) : nullptr;
	// The port is checked only once an opener is found, and a bad one keeps the opener from being
	// called.
	int rc = !opener ? ENOTSUP_OPEN : !uri_port_valid(resolved) ? EINVAL_OPEN_PORT : opener->open(intf, resolved);
	uri_put(resolved);
	return rc;
}

int xfer_open_uri_string(object_interface* intf, const char* text) {
	uri* u = uri_parse(text);
	// Any null from the parser is reported as out of memory.
	if (!u)
		return ENOMEM_OPEN;
	int rc = xfer_open_uri(intf, u);
	uri_put(u);
	return rc;
}

int xfer_open_socket(object_interface* intf, uint32_t semantics, sockaddr* peer, sockaddr* local) {
	for (auto& opener : TARN_TABLE(socket_openers)) {
		if (opener.semantics == semantics)
			return opener.open(intf, peer, local);
	}
	return ENOTSUP_OPEN;
}

int xfer_vopen(object_interface* intf, int type, va_list args) {
	switch (type) {
	case LOCATION_URI:
		return xfer_open_uri(intf, va_arg(args, uri*));
	case LOCATION_URI_STRING:
		return xfer_open_uri_string(intf, va_arg(args, const char*));
	case LOCATION_SOCKET: {
		// Separate statements fix the order in which the arguments are read; inside one call's
		// argument list it would be unspecified.
		uint32_t semantics = static_cast<uint32_t>(va_arg(args, int));
		sockaddr* peer = va_arg(args, sockaddr*);
		sockaddr* local = va_arg(args, sockaddr*);
		return xfer_open_socket(intf, semantics, peer, local);
	}
	default:
		return ENOTSUP_OPEN;
	}
}

int xfer_open(object_interface* intf, int type, ...) {
	va_list args;
	va_start(args, type);
	int rc = xfer_vopen(intf, type, args);
	va_end(args);
	return rc;
}

int xfer_vreopen(object_interface* intf, int type, va_list args) {
	// The old transfer is closed before the new open is tried, so a failed open does not bring it
	// back.
	interface_restart(intf, 0);
	return xfer_vopen(intf, type, args);
}

int xfer_reopen(object_interface* intf, int type, ...) {
	va_list args;
	va_start(args, type);
	int rc = xfer_vreopen(intf, type, args);
	va_end(args);
	return rc;
}

} // namespace tarn
