#pragma once
// The DHCP client: the "dhcp" configurator with ProxyDHCP, and PXE boot-server
// discovery for the "pxebs" command.
#include "core/errno.h"
#include "core/interface.h"
#include "support/types.h"

namespace tarn {

struct net_device;

constexpr uint16_t BOOTPS_PORT = 67;
constexpr uint16_t BOOTPC_PORT = 68;
constexpr uint16_t PXE_PORT = 4011;

// Discovery control bits (option 43.6).
constexpr uint8_t PXEBS_NO_BROADCAST = 0x01;
constexpr uint8_t PXEBS_NO_MULTICAST = 0x02;
constexpr uint8_t PXEBS_SKIP = 0x04; // accept answers only from listed servers

constexpr unsigned DHCP_OBJECT = error_object(net_object::dhcp);
constexpr int DHCP_ENOMEM = make_error(ENOMEM, DHCP_OBJECT);
constexpr int DHCP_EINVAL = make_error(EINVAL, DHCP_OBJECT);
constexpr int DHCP_EINVAL_NO_SERVERS = make_error(EINVAL, DHCP_OBJECT, 1);
constexpr int DHCP_ETIMEDOUT = make_error(ETIMEDOUT, DHCP_OBJECT);

int start_dhcp(object_interface* job, net_device* netdev);
int start_pxebs(object_interface* job, net_device* netdev, unsigned int pxe_type);

// The transaction id of a new session.
uint32_t dhcp_xid();

} // namespace tarn
