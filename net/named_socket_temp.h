#pragma once
// TEMPORARY: stands in for the resolvers' named socket until they are in the tree; it
// knows dotted addresses only. Delete with named_socket_temp.cpp and include the
// resolver header instead.
#include "core/interface.h"

namespace tarn {

struct sockaddr;
int xfer_open_named_socket(object_interface* xfer, int semantics, sockaddr* peer, const char* name,
			   sockaddr* local);

} // namespace tarn
