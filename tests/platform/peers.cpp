// The peer lookup (see peers.h).
#include "tests/platform/peers.h"
#include <stdlib.h>
#include <unistd.h>

namespace tarn::test {

// Joins each folder of the colon-separated list with the name and returns the first path that
// exists, so folder order decides between duplicates; missing_peer stops at the first name this
// lookup cannot find.
std::string peer_path(const char* name) {
	const char* set = ::getenv("TARN_PEER_PATH");
	std::string folders = set ? set : PEER_PATH_DEFAULT;
	size_t at = 0;
	while (at <= folders.size()) {
		size_t end = folders.find(':', at);
		if (end == std::string::npos)
			end = folders.size();
		// Skips empty entries, as in "a::b", which would otherwise look for "/name".
		if (end > at) {
			std::string path = folders.substr(at, end - at) + "/" + name;
			if (::access(path.c_str(), F_OK) == 0)
				return path;
		}
		at = end + 1;
	}
	return "";
}

const char* missing_peer(std::initializer_list<const char*> names) {
	for (const char* name : names) {
		if (peer_path(name).empty())
			return name;
	}
	return nullptr;
}

} // namespace tarn::test
