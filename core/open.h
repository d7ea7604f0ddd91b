#pragma once
// Opening transfers by location: a URI (resolved against the working URI and handed
// to the opener of its scheme), URI text, or a socket by its semantics.
#include "core/interface.h"
#include "core/socket_opener_order.h"
#include "core/tables.h"
#include "core/uri_opener_order.h"

namespace tarn {

struct uri;
struct sockaddr;

// Location types of xfer_open and xfer_redirect.
constexpr int LOCATION_URI = 1;        // uri*
constexpr int LOCATION_URI_STRING = 2; // const char*
constexpr int LOCATION_SOCKET = 3;     // semantics (int), peer sockaddr*, local sockaddr* or null

struct uri_opener {
	const char* scheme;
	// Plugs a new transfer to `intf` on success.
	int (*open)(object_interface* intf, uri* u);
};
TARN_TABLE_DECLARE(uri_opener, uri_openers);
#define URI_OPENER(order) TARN_TABLE_ENTRY(uri_openers, order)

struct socket_opener {
	uint32_t semantics; // SOCK_STREAM or SOCK_DGRAM
	int (*open)(object_interface* intf, sockaddr* peer, sockaddr* local);
};
TARN_TABLE_DECLARE(socket_opener, socket_openers);
#define SOCKET_OPENER(order) TARN_TABLE_ENTRY(socket_openers, order)

const uri_opener* find_uri_opener(const char* scheme);
int xfer_open_uri(object_interface* intf, uri* u);
int xfer_open_uri_string(object_interface* intf, const char* text);
int xfer_open_socket(object_interface* intf, uint32_t semantics, sockaddr* peer, sockaddr* local);
int xfer_vopen(object_interface* intf, int type, va_list args);
int xfer_open(object_interface* intf, int type, ...);
// Closes the interface's transfer with 0, resets the interface, opens the new one.
int xfer_vreopen(object_interface* intf, int type, va_list args);
int xfer_reopen(object_interface* intf, int type, ...);

} // namespace tarn
