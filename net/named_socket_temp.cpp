// TEMPORARY: see named_socket_temp.h.
#include "net/named_socket_temp.h"
#include "core/open.h"
#include "core/socket.h"
#include "libc/string.h"

namespace tarn {

int xfer_open_named_socket(object_interface* xfer, int semantics, sockaddr* peer, const char* name,
			   sockaddr* local) {
	sockaddr parsed{};
	int rc = text_to_sockaddr(name, &parsed);
	if (rc != 0)
		return rc;
	// The template's port survives; the family and address come from the name.
	sockaddr_tcpip sa;
	memcpy(&sa, &parsed, sizeof(sa));
	sa.st_port = reinterpret_cast<sockaddr_tcpip*>(peer)->st_port;
	return xfer_open_socket(xfer, static_cast<uint32_t>(semantics), reinterpret_cast<sockaddr*>(&sa),
				local);
}

} // namespace tarn
