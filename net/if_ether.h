#pragma once
// Ethernet framing constants and the wire header.
#include "support/types.h"

// The host's Linux headers define some of these names as macros; Tarn's own replace them
// in every file that includes this header.
#undef ETH_ALEN
#undef ETH_HLEN
#undef ETH_ZLEN
#undef ETH_DATA_LEN
#undef ETH_FRAME_LEN
#undef ETH_P_802_3_MIN
#undef ETH_P_IP
#undef ETH_P_ARP
#undef ETH_P_SLOW
#undef ETH_P_EAPOL
#undef ETH_P_AOE
#undef ETH_P_STP
#undef ARPHRD_ETHER

namespace tarn {

constexpr size_t ETH_ALEN = 6;
constexpr size_t ETH_HLEN = 14;
constexpr size_t ETH_ZLEN = 60;
constexpr size_t ETH_DATA_LEN = 1500;
constexpr size_t ETH_FRAME_LEN = 1514;

// Protocol numbers in host order; a type field below ETH_P_802_3_MIN is a length.
constexpr uint16_t ETH_P_802_3_MIN = 0x0600;
constexpr uint16_t ETH_P_IP = 0x0800;
constexpr uint16_t ETH_P_ARP = 0x0806;
constexpr uint16_t ETH_P_SLOW = 0x8809;
constexpr uint16_t ETH_P_EAPOL = 0x888e;
constexpr uint16_t ETH_P_AOE = 0x88a2;
// The LLC SAP pair of spanning-tree BPDUs, standing in for a protocol number.
constexpr uint16_t ETH_P_STP = 0x4242;

// ARP hardware type of Ethernet.
constexpr uint16_t ARPHRD_ETHER = 1;

struct ethhdr {
	uint8_t h_dest[ETH_ALEN];
	uint8_t h_source[ETH_ALEN];
	uint16_t h_protocol; // network order
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HLEN);

} // namespace tarn
