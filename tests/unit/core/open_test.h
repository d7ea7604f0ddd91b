#pragma once
// For test socket openers placed ahead of the real ones: what is not theirs goes on to
// the next opener of the same semantics, so that several such openers in one binary
// pass a socket along without ever handing it back.
#include "core/open.h"

namespace tarn {

inline int socket_open_after(const socket_opener* self, object_interface* intf, sockaddr* peer, sockaddr* local) {
	for (auto& opener : TARN_TABLE(socket_openers)) {
		if (&opener > self && opener.semantics == self->semantics)
			return opener.open(intf, peer, local);
	}
	return -1;
}

} // namespace tarn
