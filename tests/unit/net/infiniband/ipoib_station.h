#pragma once
// A remote IPoIB station at 10.0.0.2, scripted on a raw UD queue pair of any port: it
// answers ARP requests and ICMP echo requests in IPoIB form. Tarn's own IPoIB device on
// another port pings it through the whole stack.
#include <functional>
#include "net/infiniband/ipoib.h"
#include "tests/unit/net/infiniband/ib_test.h"

namespace tarn::ib_test {

// An IPoIB-form ARP message.
bytes ipoib_arp(uint16_t op, const ipoib_mac& sha, uint32_t spa, const ipoib_mac& tha, uint32_t tpa);

struct scripted_station {
	ib_device* ibdev = nullptr;
	ib_completion_queue* cq = nullptr;
	ib_queue_pair* qp = nullptr;
	ipoib_mac mac{};
	int echoes = 0;
};
extern scripted_station station;

// Makes the station's queues on the open port `ibdev` (Q_Key 0x0b1b, buffers posted);
// joining it to the broadcast group is the caller's.
void station_open(ib_device* ibdev);
void station_close();
// Sends ICMP echo requests to 10.0.0.2, running `poll` between them, until the station has
// answered one (the first ones may wait for ARP and the path); at most four.
void ping_station(const std::function<void()>& poll);

} // namespace tarn::ib_test
