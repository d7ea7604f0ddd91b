#pragma once
// EAPOL (802.1X) frames and the handlers of their packet types.
#include "net/eapol_handler_order.h"
#include "net/netdevice.h"

namespace tarn {

struct eapol_header {
	uint8_t version;
	uint8_t type;
	uint16_t len; // network order: the body length
} __attribute__((packed));
static_assert(sizeof(eapol_header) == 4);

constexpr uint8_t EAPOL_TYPE_EAP = 0;
constexpr uint8_t EAPOL_TYPE_KEY = 3;

struct eapol_handler {
	uint8_t type;
	// Gets the body (header stripped); consumes the buffer.
	int (*rx)(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source);
};
TARN_TABLE_DECLARE(eapol_handler, eapol_handlers);
#define EAPOL_HANDLER(order) TARN_TABLE_ENTRY(eapol_handlers, order)

} // namespace tarn
