#pragma once
// DHCP option blocks: a run of DHCP-style options read and edited in place. The option
// area of every DHCP packet and the storage format of NIC option stores.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

struct dhcp_options {
	void* data;
	size_t used_len;  // end of the last item that is not PAD
	size_t alloc_len; // bytes available; beyond used_len they are PAD
	// Changes alloc_len (possibly moving data) or refuses with an error.
	int (*realloc)(dhcp_options* options, size_t new_len);
};

constexpr uint8_t DHCP_PAD = 0;
constexpr uint8_t DHCP_END = 255;

// Settings tags: a plain option, or (encapsulating option << 8) | sub-option.
constexpr unsigned DHCP_ENCAP_OPT(unsigned encap, unsigned opt) { return (encap << 8) | opt; }
constexpr unsigned DHCP_ENCAPSULATOR(unsigned tag) { return (tag >> 8) & 0xff; }
constexpr unsigned DHCP_ENCAPSULATED(unsigned tag) { return tag & 0xff; }
constexpr bool DHCP_IS_ENCAP_OPT(unsigned tag) { return DHCP_ENCAPSULATOR(tag) != 0; }
constexpr unsigned DHCP_MAX_TAG = 0xfefe;

constexpr unsigned DHCPOPTS_OBJECT = error_object(net_object::dhcp_opts);
constexpr int DHCPOPTS_ENOENT = make_error(ENOENT, DHCPOPTS_OBJECT);
constexpr int DHCPOPTS_ENOTTY = make_error(ENOTTY, DHCPOPTS_OBJECT);
constexpr int DHCPOPTS_ENOSPC = make_error(ENOSPC, DHCPOPTS_OBJECT);
constexpr int DHCPOPTS_ENOSPC_FIXED = make_error(ENOSPC, DHCPOPTS_OBJECT, 1);

void dhcpopt_init(dhcp_options* options, void* data, size_t alloc_len, int (*realloc)(dhcp_options*, size_t));
void dhcpopt_update_used_len(dhcp_options* options);
// Offset of the option's tag byte, or DHCPOPTS_ENOENT.
int find_dhcp_option(dhcp_options* options, unsigned tag, int* encap_offset);
// Offset of the stored option (len 0 deletes it), or an error.
int set_dhcp_option(dhcp_options* options, unsigned tag, const void* data, size_t len);
int dhcpopt_store(dhcp_options* options, unsigned tag, const void* data, size_t len);
// The option's length (copying at most `len` bytes) or DHCPOPTS_ENOENT.
int dhcpopt_fetch(dhcp_options* options, unsigned tag, void* data, size_t len);
inline bool dhcpopt_applies(unsigned tag) { return tag >= 1 && tag <= DHCP_MAX_TAG; }
// The reallocation hook of fixed buffers: shrinking is accepted, growth refused.
int dhcpopt_no_realloc(dhcp_options* options, size_t new_len);

} // namespace tarn
