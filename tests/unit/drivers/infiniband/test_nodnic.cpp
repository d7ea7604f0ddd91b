// The Connect-IB family's NODNIC mode against the adapter model: probe and remove, the
// Ethernet ports through the NIC suite, and the port and device layers' own cases.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/mlx_nodnic.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/infiniband/nodnic/flexboot_nodnic.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 10, 0);

nic_chip* make_nodnic() { return new mlx_nodnic_model(BDF); }

// The PCI device's record is the NODNIC layer's; the first port's net device is the
// suite's.
net_device* first_port(pci_device* pci) { return pci_priv<flexboot_nodnic>(pci)->port[0].netdev; }

pci_device_holder* suite_pci;
int nodnic_bus_probe(nic_chip* chip, net_device** found) {
	static std::unique_ptr<pci_device_holder> holder;
	holder = std::make_unique<pci_device_holder>(chip->busdevfn);
	suite_pci = holder.get();
	int rc = pci_read_config(&suite_pci->pci);
	if (rc == 0)
		rc = pci_find_driver(&suite_pci->pci);
	if (rc == 0)
		rc = pci_probe(&suite_pci->pci);
	*found = rc == 0 ? first_port(&suite_pci->pci) : nullptr;
	return rc;
}
void nodnic_bus_remove(nic_chip*, net_device*) { pci_remove(&suite_pci->pci); }

constexpr unsigned nodnic_hostile =
	RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS | RX_UNKNOWN_BUFFER;
const nic_chip_kind nodnic_kind = {
	.name = "connectx4_nodnic",
	.make = make_nodnic,
	.driver_name = "ConnectX-4",
	.tx_ring = 64,
	.link_state = false, // link loss is not looked for while open
	.hostile = nodnic_hostile,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.rx_trailer = 0,
	.bus_probe = nodnic_bus_probe,
	.bus_remove = nodnic_bus_remove,
	.no_reset_at_probe = false,
};
INSTANTIATE_TEST_SUITE_P(connectx4_nodnic, nic_conformance, ::testing::Values(&nodnic_kind), nic_chip_kind_name);

} // namespace
