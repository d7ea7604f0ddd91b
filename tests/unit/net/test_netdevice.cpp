// Network devices: registration and naming, transmit completion and deferral, receive
// queues, statistics, link state and blocking, configurators.
#include "tests/unit/net/net_test.h"
#include "core/malloc.h"
#include <string>
#include "libc/string.h"

namespace tarn {
namespace {
using namespace net_test;

// The test configurators below apply only while one of these tests runs, so that other
// tests' configure-all sees just the real configurators and their own.
bool netdev_test_running;
// The flag stays set until the base teardown has finished, so the test configurators still apply
// while devices are being taken down. Tests share the file-level configurator state further down
// and must put it back themselves.
struct NetdevTest : netdev_fixture {
	void SetUp() override { netdev_test_running = true; }
	void TearDown() override {
		netdev_fixture::TearDown();
		netdev_test_running = false;
	}
};

TEST_F(NetdevTest, NamesAndIndicesRestartOnceEveryDeviceIsGone) {
	test_nic* a = add(mac_a);
	test_nic* b = add(mac_b);
	// Indices count from 1 and names from 0, so index 1 goes with "net0".
	EXPECT_STREQ(a->netdev->name, "net0");
	EXPECT_EQ(a->netdev->index, 1u);
	EXPECT_STREQ(b->netdev->name, "net1");
	EXPECT_EQ(b->netdev->index, 2u);
	EXPECT_EQ(find_netdev("net1"), b->netdev);
	EXPECT_EQ(find_netdev("net2"), nullptr);

	// Only when the list empties does numbering start again.
	unregister_netdev(a->netdev);
	// "net0" is free again at this point, but b is still registered, so the count goes on to
	// "net2" instead of filling the gap.
	test_nic* c = add(mac_a);
	EXPECT_STREQ(c->netdev->name, "net2");
	unregister_netdev(b->netdev);
	unregister_netdev(c->netdev);
	test_nic* d = add(mac_a);
	EXPECT_STREQ(d->netdev->name, "net0");
	EXPECT_EQ(d->netdev->index, 1u);
}

TEST_F(NetdevTest, RegistrationFillsAddressAndMtu) {
	test_nic* nic = make(mac_a);
	// Clearing the MTU first proves that registration supplies the 1500 checked below.
	nic->netdev->mtu = 0;
	ASSERT_EQ(test_nic_register(nic), 0);
	EXPECT_EQ(memcmp(nic->netdev->ll_addr, mac_a, 6), 0);
	EXPECT_EQ(nic->netdev->mtu, 1500u);
	EXPECT_EQ(netdev_find_by_ll_addr(&ethernet_protocol, mac_a), nic->netdev);
	EXPECT_EQ(netdev_find_by_ll_addr(&ethernet_protocol, mac_b), nullptr);
	// Until a driver reports a link state, the status is this distinct "unknown" code, neither up
	// nor down.
	EXPECT_EQ(nic->netdev->link_rc, EUNKNOWN_LINK_STATUS);
}

TEST_F(NetdevTest, DuplicateNamesAndAddressesAreRefused) {
	test_nic* a = add(mac_a);

	// Another piece of hardware with the same address.
	test_nic* other = make(mac_a);
	EXPECT_EQ(test_nic_register(other), NETDEV_EEXIST);
	// An empty list node is one linked only to itself, so the refused device was never left on the
	// device list.
	EXPECT_TRUE(list_empty(&other->netdev->list));

	// A second device of the same hardware may share it.
	test_nic* sibling = make(mac_a);
	// The address check compares the underlying hardware device, so pointing at the same dev has
	// to happen before registration.
	sibling->netdev->dev = a->netdev->dev;
	EXPECT_EQ(test_nic_register(sibling), 0);

	test_nic* named = make(mac_b);
	// A name set beforehand is kept instead of being generated. The address mac_b is unused, so
	// only the name can cause the refusal.
	strcpy(named->netdev->name, "net0");
	EXPECT_EQ(test_nic_register(named), NETDEV_EEXIST);
	strcpy(named->netdev->name, "lan");
	// The same device registers after its refusal, so a failed attempt leaves it fit for another
	// try.
	EXPECT_EQ(test_nic_register(named), 0);
	EXPECT_EQ(find_netdev("lan"), named->netdev);
}

TEST_F(NetdevTest, OpenCloseAndLastOpened) {
	test_nic* a = add(mac_a);
	test_nic* b = add(mac_b);
	// "netX" is an alias for the last opened device, so it finds nothing while all devices are
	// closed, even though two are registered.
	EXPECT_EQ(find_netdev("netX"), nullptr);
	ASSERT_EQ(netdev_open(a->netdev), 0);
	ASSERT_EQ(netdev_open(b->netdev), 0);
	EXPECT_EQ(netdev_open(b->netdev), 0); // already open: nothing happens
	EXPECT_EQ(b->opens, 1u);
	EXPECT_EQ(find_netdev("netX"), b->netdev);
	// The driver reported its link from inside open.
	EXPECT_TRUE(netdev_link_ok(b->netdev));
	netdev_close(b->netdev);
	EXPECT_EQ(last_opened_netdev(), a->netdev);
	EXPECT_FALSE(netdev_is_open(b->netdev));

	// A driver that fails to open must leave no trace: the device is closed again and does not
	// become the last opened one.
	b->open_rc = NETDEV_EINVAL;
	EXPECT_EQ(netdev_open(b->netdev), NETDEV_EINVAL);
	EXPECT_FALSE(netdev_is_open(b->netdev));
	EXPECT_EQ(last_opened_netdev(), a->netdev);
}

TEST_F(NetdevTest, LinkDownKeepsASpecificReason) {
	test_nic* nic = add();
	// The first call replaces the unknown status and the second, after a link up, replaces
	// success. Only a specific error such as the one set below survives a later netdev_link_down.
	netdev_link_down(nic->netdev);
	EXPECT_EQ(nic->netdev->link_rc, ENOTCONN_LINK_DOWN);
	netdev_link_up(nic->netdev);
	netdev_link_down(nic->netdev);
	EXPECT_EQ(nic->netdev->link_rc, ENOTCONN_LINK_DOWN);
	netdev_link_err(nic->netdev, NETDEV_EINVAL);
	netdev_link_down(nic->netdev);
	EXPECT_EQ(nic->netdev->link_rc, NETDEV_EINVAL);
}

TEST_F(NetdevTest, LinkBlockEndsOnTimerOrLinkChange) {
	test_nic* nic = add_open();
	netdev_link_block(nic->netdev, 100);
	EXPECT_TRUE(netdev_link_blocked(nic->netdev));
	// The block lasts exactly 100 units of the virtual clock: still there at 99, gone at 100.
	// Advancing the clock alone is not enough, since run_steps gives the timer its chance to fire.
	virtual_clock_advance(99);
	run_steps();
	EXPECT_TRUE(netdev_link_blocked(nic->netdev));
	virtual_clock_advance(1);
	run_steps();
	EXPECT_FALSE(netdev_link_blocked(nic->netdev));
	EXPECT_TRUE(netdev_link_ok(nic->netdev)); // firing changes nothing else

	netdev_link_block(nic->netdev, 100);
	// A link report ends the block at once, with no clock advance, and so does an explicit
	// unblock.
	netdev_link_up(nic->netdev);
	EXPECT_FALSE(netdev_link_blocked(nic->netdev));
	netdev_link_block(nic->netdev, 100);
	netdev_link_unblock(nic->netdev);
	EXPECT_FALSE(netdev_link_blocked(nic->netdev));
}

TEST_F(NetdevTest, ErrorSlotsKeepTheMostFrequent) {
	net_device_stats stats{};
	const int e[5] = {-1, -2, -3, -4, -5};
	netdev_record_stat(&stats, e[0]);
	netdev_record_stat(&stats, e[0]);
	netdev_record_stat(&stats, e[1]);
	netdev_record_stat(&stats, e[2]);
	netdev_record_stat(&stats, e[2]);
	netdev_record_stat(&stats, e[3]);
	// Slots: e0 x2, e1 x1, e2 x2, e3 x1; the fifth replaces the first least-counted.
	netdev_record_stat(&stats, e[4]);
	// The total counts every error, including those whose slot was taken over: 2 + 1 + 2 + 1 + 1 =
	// 7.
	EXPECT_EQ(stats.bad, 7u);
	EXPECT_EQ(stats.errors[0].rc, e[0]);
	// e1 and e3 tie with one count each, and the earlier slot loses. The newcomer starts at 1 and
	// does not inherit the old count.
	EXPECT_EQ(stats.errors[1].rc, e[4]);
	EXPECT_EQ(stats.errors[1].count, 1u);
	EXPECT_EQ(stats.errors[2].count, 2u);
	EXPECT_EQ(stats.errors[3].rc, e[3]);
}

TEST_F(NetdevTest, TransmitOnClosedDeviceIsConsumedAndCounted) {
	test_nic* nic = add();
	// netdev_tx owns the buffer even when it fails, so the test must not free it afterwards.
	EXPECT_EQ(netdev_tx(nic->netdev, iob_with(zeros(60))), NETDEV_ENETUNREACH);
	EXPECT_TRUE(list_empty(&nic->netdev->tx_queue));
	EXPECT_EQ(nic->netdev->tx_stats.bad, 1u);
	EXPECT_EQ(nic->netdev->tx_stats.errors[0].rc, NETDEV_ENETUNREACH);
	EXPECT_TRUE(nic->sent.empty());
}

TEST_F(NetdevTest, DeferredBuffersMoveOnOnePerCompletion) {
	test_nic* nic = add_open();
	nic->auto_complete = false;
	// One ring slot without automatic completion keeps the first buffer in flight, so later ones
	// find the ring full.
	nic->ring_size = 1;
	net_device* netdev = nic->netdev;
	// Each payload is filled with its index, which lets the checks below tell which buffer was
	// sent.
	for (uint8_t i = 0; i < 4; i++)
		EXPECT_EQ(netdev_tx(netdev, iob_with(bytes(60, i))), 0);
	ASSERT_EQ(nic->sent.size(), 1u);
	// Buffers 1, 2 and 3 each met a full ring. Deferral is recorded under this code, yet netdev_tx
	// returned 0 because the buffers are still waiting to go out.
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, NETDEV_ENOBUFS);
	EXPECT_EQ(netdev->tx_stats.errors[0].count, 3u);

	test_nic_complete(nic, 0);
	ASSERT_EQ(nic->sent.size(), 2u);
	EXPECT_EQ(nic->sent[1][0], 1); // the oldest deferred buffer, and only it
	EXPECT_EQ(netdev->tx_stats.good, 1u);

	// A failed completion cancels every deferred buffer.
	test_nic_complete(nic, NETDEV_EINVAL);
	// Buffer 1 fails with the given error. Buffers 2 and 3, still deferred, are cancelled without
	// reaching the driver, which gives the count of 2 below.
	EXPECT_EQ(nic->sent.size(), 2u);
	EXPECT_TRUE(list_empty(&netdev->tx_deferred));
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev->tx_stats.errors[1].rc, NETDEV_EINVAL);
	EXPECT_EQ(netdev->tx_stats.errors[2].rc, NETDEV_ECANCELED);
	EXPECT_EQ(netdev->tx_stats.errors[2].count, 2u);

	// Completing an empty queue does nothing.
	netdev_tx_complete_next(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(NetdevTest, DriverTransmitErrorCompletesTheBuffer) {
	test_nic* nic = add_open();
	// Unlike a full ring, which defers the buffer, any such error from the driver completes it: it
	// leaves the queue, is counted, and the code goes back to the caller.
	nic->transmit_rc = NETDEV_EINVAL;
	EXPECT_EQ(netdev_tx(nic->netdev, iob_with(zeros(60))), NETDEV_EINVAL);
	EXPECT_TRUE(list_empty(&nic->netdev->tx_queue));
	EXPECT_EQ(nic->netdev->tx_stats.errors[0].rc, NETDEV_EINVAL);
}

TEST_F(NetdevTest, CloseCancelsEveryQueue) {
	test_nic* nic = add_open();
	nic->auto_complete = false;
	nic->ring_size = 1;
	net_device* netdev = nic->netdev;
	// This leaves one buffer in flight, one deferred and one received but not yet processed, so
	// each queue holds something when the device closes.
	netdev_tx(netdev, iob_with(zeros(60)));
	netdev_tx(netdev, iob_with(zeros(60)));
	netdev_rx(netdev, iob_with(zeros(60)));
	netdev_close(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_TRUE(list_empty(&netdev->tx_deferred));
	EXPECT_TRUE(list_empty(&netdev->rx_queue));
	// Slot 0 already holds the no-buffers code from the deferral, so cancellation lands in slot 1.
	// Its count of 2 is the in-flight buffer plus the deferred one.
	EXPECT_EQ(netdev->tx_stats.errors[1].rc, NETDEV_ECANCELED);
	EXPECT_EQ(netdev->tx_stats.errors[1].count, 2u);
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, NETDEV_ECANCELED);
	EXPECT_EQ(nic->closes, 1u);
}

TEST_F(NetdevTest, ReceiveCountsOnlyWhatTheLinkLayerAccepts) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	test_nic_inject(nic, zeros(15));                                     // refused by the pull
	test_nic_inject(nic, eth_frame(mac_a, mac_peer, 0x88b5, zeros(46))); // no such protocol
	net_poll();
	EXPECT_EQ(nic->polls, 1u);
	// Both frames count as good when they arrive. The 15-byte one is then dropped without adding
	// to the bad count, while the unknown protocol adds one error.
	EXPECT_EQ(netdev->rx_stats.good, 2u);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, NETDEV_ENOTSUP);
	EXPECT_TRUE(list_empty(&netdev->rx_queue));
}

TEST_F(NetdevTest, ClosedDevicesAreNotPolled) {
	test_nic* nic = add();
	net_poll();
	EXPECT_EQ(nic->polls, 0u);
	ASSERT_EQ(netdev_open(nic->netdev), 0);
	run_steps(); // "net_step" is a permanent process
	// At least one, not exactly one, because run_steps may run the polling process several times.
	EXPECT_GE(nic->polls, 1u);
}

TEST_F(NetdevTest, TaggedFramesHaveNoReceiver) {
	test_nic* nic = add_open();
	// Tag 0 means untagged, so this frame is received as usual. Tag 5 finds no VLAN device and is
	// counted as an error on this one.
	netdev_rx_tagged(nic->netdev, 0, iob_with(zeros(60)));
	netdev_rx_tagged(nic->netdev, 5, iob_with(zeros(60)));
	// An error may be reported without a buffer. It keeps its own code instead of becoming "no
	// such device".
	netdev_rx_err_tagged(nic->netdev, 7, nullptr, NETDEV_EINVAL);
	EXPECT_EQ(nic->netdev->rx_stats.good, 1u);
	EXPECT_EQ(nic->netdev->rx_stats.errors[0].rc, NETDEV_ENODEV);
	EXPECT_EQ(nic->netdev->rx_stats.errors[1].rc, NETDEV_EINVAL);
	EXPECT_EQ(netdev_vlan_tag(nic->netdev), 0u);
	// Only the untagged frame was queued. Dequeuing hands over ownership, so the test frees it.
	io_buffer* iobuf = netdev_rx_dequeue(nic->netdev);
	ASSERT_NE(iobuf, nullptr);
	free_iob(iobuf);
	EXPECT_EQ(netdev_rx_dequeue(nic->netdev), nullptr);
}

TEST_F(NetdevTest, IrqHonoursTheUnsupportedBit) {
	test_nic* nic = add_open();
	netdev_irq(nic->netdev, 1);
	EXPECT_TRUE(netdev_irq_enabled(nic->netdev));
	nic->netdev->state |= NETDEV_IRQ_UNSUPPORTED;
	netdev_irq(nic->netdev, 0);
	// The second call stops at the unsupported bit and never reaches the driver, so only the
	// enabling call is logged.
	EXPECT_EQ(nic->irq_calls, std::vector<int>{1});
}

TEST_F(NetdevTest, NullOperationsRefuseWork) {
	test_nic* nic = add();
	unregister_netdev(nic->netdev);
	// Swapping in the null operations cuts off the driver: open fails with their code, and polling
	// no longer reaches the nic.
	netdev_nullify(nic->netdev);
	EXPECT_EQ(netdev_open(nic->netdev), NETDEV_ENODEV);
	netdev_poll(nic->netdev);
	EXPECT_EQ(nic->polls, 0u);
}

TEST_F(NetdevTest, DiscarderFreesOneDeferredBufferPerDevice) {
	test_nic* nic = add_open();
	nic->auto_complete = false;
	nic->ring_size = 1;
	for (int i = 0; i < 3; i++)
		netdev_tx(nic->netdev, iob_with(zeros(60)));
	// The network devices' discarder comes first in the table.
	EXPECT_EQ(TARN_TABLE(cache_discarders).begin()->discard(), 1u);
	size_t deferred = 0;
	list_for_each_entry(iobuf, &nic->netdev->tx_deferred, io_buffer, list)
		deferred++;
	EXPECT_EQ(deferred, 1u);
}

// ---- configurators --------------------------------------------------------------------

// A configurator that holds its job open until told to stop, then reports the reason.
struct test_config_job {
	object_interface job;
	// Starts at 1, a value the tests never close with, so an unclosed job cannot be mistaken for
	// one that ended with 0 or an error.
	int closed_rc = 1;
};
// One static job serves all tests, and test_config_start sets it up anew each time, so only one
// configuration may run at a time.
test_config_job config_job;
int config_start_rc = 0;
bool config_applies = true;

// Records why the job was stopped, then shuts its own end down with the same reason.
void test_config_close(test_config_job* cj, int rc) {
	cj->closed_rc = rc;
	interface_shutdown(&cj->job, rc);
}
const interface_operation test_config_ops[] = {
	INTF_OP(interface_close, test_config_job, test_config_close),
};
const interface_descriptor test_config_desc = INTF_DESC(test_config_job, job, test_config_ops);

// A planted error returns before the job is touched. Otherwise the two interfaces are plugged into
// each other, so a close from the device reaches test_config_close and a shutdown from the test
// reaches the device.
int test_config_start(object_interface* job, net_device*) {
	if (config_start_rc)
		return config_start_rc;
	intf_init(&config_job.job, &test_config_desc, nullptr);
	interface_plug_plug(&config_job.job, job);
	return 0;
}
int test_config_applies(net_device*) { return netdev_test_running && config_applies; }
int failing_config_applies(net_device*) { return netdev_test_running; }
int test_config_fail(object_interface*, net_device*) { return NETDEV_EINVAL; }

// Ordered before every real configurator, so netdev_configure_all stops here.
NET_DEVICE_CONFIGURATOR("00") test_configurator = {"test", test_config_applies, test_config_start};
NET_DEVICE_CONFIGURATOR("00") failing_configurator = {"failing", failing_config_applies, test_config_fail};

// A device's configs array runs parallel to the configurator table, so the distance from the start
// of the table is also the index of the slot.
size_t slot_of(const net_device_configurator* c) {
	return static_cast<size_t>(c - TARN_TABLE(net_device_configurators).begin());
}

TEST_F(NetdevTest, ConfigurationRunsAndIsCancelledByClose) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	auto& slot = netdev->configs[slot_of(&test_configurator)];
	EXPECT_EQ(slot.rc, EUNUSED_CONFIG);
	EXPECT_EQ(find_netdev_configurator("test"), &test_configurator);
	EXPECT_EQ(find_netdev_configurator("nope"), nullptr);

	config_applies = false;
	// A configurator that does not apply is refused before its start function is called.
	EXPECT_EQ(netdev_configure(netdev, &test_configurator), NETDEV_ENOTSUP);
	config_applies = true;
	ASSERT_EQ(netdev_configure(netdev, &test_configurator), 0);
	// Starting only begins the work. The slot stays in progress until the job closes, so the
	// device does not yet count as configured.
	EXPECT_TRUE(netdev_configuration_in_progress(netdev));
	EXPECT_FALSE(netdev_configuration_ok(netdev));

	netdev_close(netdev);
	// Closing the device tells the job to stop, and the slot records the same reason.
	EXPECT_EQ(config_job.closed_rc, NETDEV_ECANCELED);
	EXPECT_EQ(slot.rc, NETDEV_ECANCELED);
	EXPECT_FALSE(netdev_configuration_in_progress(netdev));

	// A configurator that finishes reports success through its job.
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_EQ(netdev_configure(netdev, &test_configurator), 0);
	interface_shutdown(&config_job.job, 0);
	EXPECT_EQ(slot.rc, 0);
	EXPECT_TRUE(netdev_configuration_ok(netdev));

	config_start_rc = NETDEV_EINVAL;
	EXPECT_EQ(netdev_configure(netdev, &test_configurator), NETDEV_EINVAL);
	// A failure to start is both returned and stored in the slot, replacing the earlier success.
	EXPECT_EQ(slot.rc, NETDEV_EINVAL);
	// Shared by all tests in this file, so it is reset before leaving.
	config_start_rc = 0;
}

TEST_F(NetdevTest, ConfigureAllStopsAtTheFirstFailure) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	// Table order within "00" follows the link order of this file: test, then failing.
	const bool test_first = slot_of(&test_configurator) < slot_of(&failing_configurator);
	config_applies = false; // skipped without being started
	EXPECT_EQ(netdev_configure_all(netdev), NETDEV_EINVAL);
	// Skipping is not a failure: the slot stays unused and the walk goes on to the failing
	// configurator, which ends it.
	EXPECT_EQ(netdev->configs[slot_of(&test_configurator)].rc, EUNUSED_CONFIG);
	EXPECT_EQ(netdev->configs[slot_of(&failing_configurator)].rc, NETDEV_EINVAL);
	config_applies = true;
	EXPECT_EQ(netdev_configure_all(netdev), NETDEV_EINVAL);
	// The test configurator was started only if it comes before the failing one. In the other
	// order the walk ends before reaching it.
	EXPECT_EQ(netdev->configs[slot_of(&test_configurator)].rc == EINPROGRESS_CONFIG, test_first);
	// If the job was started it is still running, so closing cancels it before the test ends.
	netdev_close(netdev);
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {
using namespace net_test;

// Net drivers that log what they are told; the second refuses one chosen device.
std::vector<std::string> driver_log;
// Null refuses nobody, which is the normal state. A test sets it just before registering the
// chosen device and clears it right after.
net_device* refuse_device;
int log_probe_a(net_device*) {
	driver_log.push_back("probe a");
	return 0;
}
void log_notify_a(net_device*) { driver_log.push_back("notify a"); }
void log_remove_a(net_device*) { driver_log.push_back("remove a"); }
// Logs before deciding, so a refused probe shows up in the log too.
int log_probe_b(net_device* netdev) {
	driver_log.push_back("probe b");
	return netdev == refuse_device ? NETDEV_EINVAL : 0;
}
void log_remove_b(net_device*) { driver_log.push_back("remove b"); }
// The order strings put a before b. Unlike the configurators, these drivers have no switch and log
// in other tests too, so each test clears the log before the part it checks.
NET_DRIVER("98") log_driver_a = {"log a", log_probe_a, log_notify_a, log_remove_a};
// This driver has no notify callback, so changes are logged by driver a alone.
NET_DRIVER("99") log_driver_b = {"log b", log_probe_b, nullptr, log_remove_b};

using NetDriverTest = netdev_fixture;

TEST_F(NetDriverTest, ProbeFailureLeavesNoTrace) {
	test_nic* nic = make();
	refuse_device = nic->netdev;
	driver_log.clear();
	EXPECT_EQ(test_nic_register(nic), NETDEV_EINVAL);
	refuse_device = nullptr;
	// Only a, whose probe succeeded, is undone. Driver b refused the device and so gets no remove
	// call.
	EXPECT_EQ(driver_log, (std::vector<std::string>{"probe a", "probe b", "remove a"}));
	EXPECT_TRUE(list_empty(&net_devices));
	EXPECT_EQ(settings_find("net0"), nullptr);
	// Not even its name: the list is empty again, so numbering starts afresh.
	test_nic* next = add(mac_b);
	EXPECT_STREQ(next->netdev->name, "net0");
}

TEST_F(NetDriverTest, DriversHearOfChangesAndRemoveInReverseOrder) {
	test_nic* nic = add();
	driver_log.clear();
	ASSERT_EQ(netdev_open(nic->netdev), 0); // link up from inside open, then the open itself
	netdev_link_down(nic->netdev);
	// Three notifications: link up, open, link down.
	EXPECT_EQ(driver_log, (std::vector<std::string>(3, "notify a")));
	driver_log.clear();
	unregister_netdev(nic->netdev);
	// Driver a hears of a change while it is still attached. Removal then runs opposite to the
	// probe order, b before a.
	EXPECT_EQ(driver_log, (std::vector<std::string>{"notify a", "remove b", "remove a"}));
}

} // namespace
} // namespace tarn
