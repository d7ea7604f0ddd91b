#pragma once
// The CM transport: an RC connection made by the connection manager, offered as a
// data-transfer interface.
#include "core/interface.h"
#include "net/infiniband/cm.h"

namespace tarn {

constexpr unsigned IBCMRC_OBJECT = error_object(net_object::ib_cmrc);
constexpr int ENOMEM_CMRC = make_error(ENOMEM, IBCMRC_OBJECT);
constexpr int EIO_CMRC_BUSY = make_error(EIO, IBCMRC_OBJECT);

int ib_cmrc_open(object_interface* xfer, ib_device* ibdev, const ib_gid* dgid, const uint8_t* service_id,
		 const char* name);

} // namespace tarn
