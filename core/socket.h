#pragma once
// Socket addresses: one 32-byte shape for every family, the family number first.
#include "core/sockaddr_family_order.h"
#include "core/tables.h"
#include "support/endian.h"
#include "support/types.h"

namespace tarn {

using sa_family_t = uint16_t;
constexpr size_t SA_LEN = 32;
constexpr sa_family_t AF_INET = 1;

// Socket semantics of xfer_open_socket.
constexpr uint32_t SOCK_STREAM = 1;
constexpr uint32_t SOCK_DGRAM = 2;

struct sockaddr {
	sa_family_t sa_family;
	uint8_t sa_data[SA_LEN - sizeof(sa_family_t)];
};

// The common head of every transport-layer address (IPv4 extends it).
struct sockaddr_tcpip {
	sa_family_t st_family;
	uint16_t st_flags;
	uint16_t st_port; // network order
	uint16_t st_scope_id;
	uint8_t pad[SA_LEN - 8];
};
static_assert(sizeof(sockaddr) == SA_LEN && sizeof(sockaddr_tcpip) == SA_LEN);

struct sockaddr_family {
	sa_family_t family;
	const char* (*ntoa)(const sockaddr* sa);     // text in a static buffer
	int (*aton)(const char* text, sockaddr* sa); // fills the address part
};
TARN_TABLE_DECLARE(sockaddr_family, sockaddr_families);
#define SOCKADDR_FAMILY(order) TARN_TABLE_ENTRY(sockaddr_families, order)

// The text of an address, or absent when no family knows it.
const char* sockaddr_to_text(const sockaddr* sa);
int text_to_sockaddr(const char* text, sockaddr* sa);

} // namespace tarn
