/*
 * Converts socket addresses to text and back by walking the sockaddr_families table in its sorted
 * order, stopping at the first family that matches.
 */
#include "core/socket.h"
#include "core/errno.h"

namespace tarn {

TARN_TABLE_DEFINE(sockaddr_families);

static constexpr int EINVAL_SOCKADDR = make_error(EINVAL, error_object(net_object::sockaddr));
static_assert(EINVAL_SOCKADDR == -0x1c386082);

const char* sockaddr_to_text(const sockaddr* sa) {
	for (auto& family : TARN_TABLE(sockaddr_families)) {
		if (family.family == sa->sa_family)
			return family.ntoa(sa);
	}
	return nullptr;
}

int text_to_sockaddr(const char* text, sockaddr* sa) {
	for (auto& family : TARN_TABLE(sockaddr_families)) {
		if (family.aton(text, sa) == 0) {
			// aton fills only the address part, so the family number is added here.
			sa->sa_family = family.family;
			return 0;
		}
	}
	return EINVAL_SOCKADDR;
}

} // namespace tarn
