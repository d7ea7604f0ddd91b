#pragma once
// An Ethernet device whose frames and requests travel as RNDIS messages over a
// transport another driver supplies (netvsc over its VMBus channel).
#include "core/device.h"
#include "core/iobuf.h"
#include "net/netdevice.h"

namespace tarn {

struct rndis_device;
struct rndis_operations {
	int (*open)(rndis_device* rndis);
	void (*close)(rndis_device* rndis);
	int (*transmit)(rndis_device* rndis, io_buffer* iobuf);
	void (*poll)(rndis_device* rndis);
};

struct rndis_device {
	net_device* netdev;
	device* dev;
	const rndis_operations* op;
	void* priv;       // the transport's, right after this record
	uint32_t wait_id; // request awaited; 0 for none
	int wait_rc;
};

constexpr uint32_t RNDIS_PACKET_MSG = 1;
// Header (type and length) and packet body in front of every frame.
constexpr size_t RNDIS_HEADER_LEN = 8;
constexpr size_t RNDIS_PACKET_BODY_LEN = 32;

rndis_device* alloc_rndis(size_t priv_len);
int register_rndis(rndis_device* rndis);
void unregister_rndis(rndis_device* rndis);
void free_rndis(rndis_device* rndis);
void rndis_rx(rndis_device* rndis, io_buffer* iobuf);
void rndis_tx_complete_err(rndis_device* rndis, io_buffer* iobuf, int rc);
inline void rndis_tx_complete(rndis_device* rndis, io_buffer* iobuf) { rndis_tx_complete_err(rndis, iobuf, 0); }
int rndis_tx_defer(rndis_device* rndis, io_buffer* iobuf);

} // namespace tarn
