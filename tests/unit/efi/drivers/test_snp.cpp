/*
 * Drives the SNP network driver against a fake NIC, through the driver binding and then through
 * the network device it registers. The fake's mode.state follows the protocol's life: started by
 * binding, initialised by netdev_open(), back to started on close and stopped on unbind. Frames go
 * out through netdev_tx() and come in through netdev_poll(), which also collects completions and
 * follows the medium. Tests steer the fake through its settings and then compare its recorded
 * calls with the device's queues and statistics.
 */
#include "tests/unit/efi/driver_fixture.h"
#include "tests/unit/efi/nic_fixture.h"
#include "tests/platform/fake_snp.h"
#include "efi/expose/snp.h"

using namespace tarn;
using namespace tarn::net_test;

namespace {

class EfiSnpnet : public EfiDriverTest {
protected:
	fake_snp nic{mac_a};
	efi_handle handle = nullptr;

	void SetUp() override {
		EfiDriverTest::SetUp();
		// The firmware keeps a pointer to nic.snp, so the fake is a fixture member and outlives
		// the binding.
		handle = make_handle(path_of({1, 2}), {{EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &nic.snp}});
	}
	void TearDown() override {
		EfiDriverTest::TearDown();
		EXPECT_TRUE(list_empty(&net_devices));
	}
	efi_status bind() { return binding()->start(binding(), handle, nullptr); }
	void unbind() { EXPECT_EQ(binding()->stop(binding(), handle, 0, nullptr), EFI_SUCCESS); }
	net_device* netdev() {
		efi_device* efidev = efidev_find(handle);
		return efidev ? static_cast<net_device*>(efidev->priv) : nullptr;
	}
	// Leaves the NIC initialised; a failure on the way is recorded but doesn't end the test.
	net_device* bound_open() {
		EXPECT_EQ(bind(), EFI_SUCCESS);
		EXPECT_EQ(netdev_open(netdev()), 0);
		return netdev();
	}
	void send(net_device* nd, const bytes& frame) { EXPECT_EQ(netdev_tx(nd, iob_with(frame)), 0); }
};

TEST_F(EfiSnpnet, StartRegistersTheNicAndStopGivesItBack) {
	ASSERT_EQ(bind(), EFI_SUCCESS);
	net_device* nd = netdev();
	ASSERT_NE(nd, nullptr);
	EXPECT_EQ(efidev_find(handle)->driver->name, std::string("SNP"));
	// Started and not yet initialised: frames can't flow until netdev_open().
	EXPECT_EQ(nic.mode.state, EfiSimpleNetworkStarted);
	EXPECT_EQ(memcmp(nd->hw_addr, mac_a, 6), 0);
	EXPECT_EQ(memcmp(nd->ll_addr, mac_a, 6), 0);
	// Named after the handle when no PCI function describes it, hung below the handle.
	char name[DEVICE_NAME_LEN];
	snprintf(name, sizeof(name), "SNP-%p", handle);
	EXPECT_STREQ(nd->dev->name, name);
	EXPECT_STREQ(nd->dev->driver_name, "SNP");
	EXPECT_EQ(nd->dev->parent, &efidev_find(handle)->dev);
	EXPECT_EQ(efidev_parent(nd->dev), efidev_find(handle));
	// Without media detection the link is up at once.
	EXPECT_TRUE(netdev_link_ok(nd));
	auto o = fw.find(handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)->opens;
	ASSERT_EQ(o.size(), 1u);
	// An exclusive open by a driver, so that no other driver uses the NIC while this one is bound.
	EXPECT_EQ(o[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);

	unbind();
	EXPECT_EQ(nic.mode.state, EfiSimpleNetworkStopped);
	EXPECT_TRUE(fw.find(handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)->opens.empty());
}

TEST_F(EfiSnpnet, AnInitializedNicIsShutDownFirst) {
	nic.mode.state = EfiSimpleNetworkInitialized;
	ASSERT_EQ(bind(), EFI_SUCCESS);
	EXPECT_EQ(nic.mode.state, EfiSimpleNetworkStarted);
	EXPECT_EQ(nic.count("shutdown"), 1u);
	// Shutdown already takes an initialised NIC back to started, so a Start call would be
	// superfluous and must not appear.
	EXPECT_EQ(nic.count("start"), 0u);
	unbind();
}

TEST_F(EfiSnpnet, RefusedStartsLeaveNothingBehind) {
	// The driver must turn each of these into the same EFI_UNSUPPORTED and let go of the handle,
	// whichever step failed.
	struct refusal {
		const char* what;
		std::function<void(fake_snp&)> arrange;
	} cases[] = {
		{"address size", [](fake_snp& n) { n.mode.hw_address_size = 8; }},
		{"start fails", [](fake_snp& n) { n.fail_next["start"] = EFI_DEVICE_ERROR; }},
		{"shutdown fails",
		 [](fake_snp& n) {
			 // Only an initialised NIC is shut down on start, so this state is needed for the
			 // failure to be reached.
			 n.mode.state = EfiSimpleNetworkInitialized;
			 n.fail_next["shutdown"] = EFI_DEVICE_ERROR;
		 }},
	};
	for (auto& c : cases) {
		fake_snp other{mac_b};
		c.arrange(other);
		efi_handle h = make_handle(path_of({3}), {{EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &other.snp}});
		EXPECT_EQ(binding()->start(binding(), h, nullptr), EFI_UNSUPPORTED) << c.what;
		EXPECT_EQ(efidev_find(h), nullptr) << c.what;
		EXPECT_TRUE(fw.find(h, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)->opens.empty()) << c.what;
		EXPECT_TRUE(list_empty(&net_devices)) << c.what;
		// The fake dies at the end of this pass, so the firmware must not keep a pointer to it.
		fw.bs.uninstall_protocol_interface(h, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &other.snp);
	}
}

TEST_F(EfiSnpnet, FramesCrossTheWireBothWays) {
	net_device* nd = bound_open();
	EXPECT_EQ(nic.mode.state, EfiSimpleNetworkInitialized);
	// Everything the NIC offers is asked first and accepted.
	ASSERT_EQ(nic.filters_tried.size(), 1u);
	// The first attempt is the NIC's full receive mask; since it is accepted, there is no second.
	EXPECT_EQ(nic.filters_tried[0], nic.mode.receive_filter_mask);

	bytes frame = eth_frame(mac_peer, mac_a, 0x0800, bytes(60, 0x5a));
	send(nd, frame);
	ASSERT_EQ(nic.sent.size(), 1u);
	EXPECT_EQ(nic.sent[0], frame);
	// The frame counts as sent only when a poll collects its completion, which also takes it off
	// the queue.
	netdev_poll(nd);
	EXPECT_EQ(nd->tx_stats.good, 1u);
	EXPECT_TRUE(list_empty(&nd->tx_queue));

	// At most four frames a poll; the rest wait for the next one.
	for (int i = 0; i < 6; i++)
		nic.incoming.push_back(eth_frame(mac_a, mac_peer, 0x0800, bytes(40 + i, uint8_t(i))));
	// Six frames wait. This poll takes four, one read by hand and three drained, and the next
	// takes the remaining two.
	netdev_poll(nd);
	io_buffer* first = netdev_rx_dequeue(nd);
	ASSERT_NE(first, nullptr);
	// The payloads are 40 + i bytes long, so a length of 14 + 40 identifies the first frame and
	// shows that order is kept.
	EXPECT_EQ(iob_len(first), 14u + 40u);
	free_iob(first);
	EXPECT_EQ(efi_nic_drain(nd), 3u);
	netdev_poll(nd);
	EXPECT_EQ(efi_nic_drain(nd), 2u);
	EXPECT_EQ(nd->rx_stats.bad, 0u);

	netdev_close(nd);
	EXPECT_EQ(nic.mode.state, EfiSimpleNetworkStarted);
	unbind();
}

TEST_F(EfiSnpnet, OneFrameInFlightTheNextDeferred) {
	nic.hold_tx = true;
	net_device* nd = bound_open();
	bytes a = eth_frame(mac_peer, mac_a, 0x0800, bytes(50, 1));
	bytes b = eth_frame(mac_peer, mac_a, 0x0800, bytes(50, 2));
	send(nd, a);
	send(nd, b);
	ASSERT_EQ(nic.sent.size(), 1u);
	// Nothing has completed yet, so polling must not push the second frame out.
	netdev_poll(nd);
	EXPECT_EQ(nic.sent.size(), 1u);
	nic.release_tx();
	netdev_poll(nd);
	// The completion sent the deferred frame.
	ASSERT_EQ(nic.sent.size(), 2u);
	EXPECT_EQ(nic.sent[1], b);
	nic.release_tx();
	netdev_poll(nd);
	EXPECT_EQ(nd->tx_stats.good, 2u);

	// A completion with nothing in flight is a transmit error.
	uint32_t bad = nd->tx_stats.bad;
	nic.spurious_completion = true;
	netdev_poll(nd);
	EXPECT_EQ(nd->tx_stats.bad, bad + 1);
	EXPECT_TRUE(efi_nic_counted(nd->tx_stats, EPIPE));

	// A stop with a frame in flight cancels it.
	send(nd, a);
	// Holds the device past unbind() so that its cancelled transmit can be read from the
	// statistics.
	netdev_get(nd);
	unbind();
	EXPECT_TRUE(efi_nic_counted(nd->tx_stats, ECANCELED));
	netdev_put(nd);
}

TEST_F(EfiSnpnet, AbsentMediumIsRetriedThenIgnoredAndDrivesTheLink) {
	nic.mode.media_present_supported = 1;
	nic.mode.media_present = 0;
	ASSERT_EQ(bind(), EFI_SUCCESS);
	net_device* nd = netdev();
	EXPECT_FALSE(netdev_link_ok(nd));
	unsigned long before = currticks();
	ASSERT_EQ(netdev_open(nd), 0);
	// Each try but the last is followed by a shutdown, giving ten and nine. The tenth is kept
	// although no medium was found, so the open still succeeds.
	EXPECT_EQ(nic.count("initialize"), 10u);
	EXPECT_EQ(nic.count("shutdown"), 9u);
	// Nine pauses of 10 ms lie between the ten tries, so at least 90 ms must have passed,
	// expressed here in ticks.
	EXPECT_GE(currticks() - before, 9u * 10 * TICKS_PER_SEC / 1000);

	nic.mode.media_present = 1;
	netdev_poll(nd);
	EXPECT_TRUE(netdev_link_ok(nd));
	nic.mode.media_present = 0;
	netdev_poll(nd);
	EXPECT_FALSE(netdev_link_ok(nd));
	netdev_close(nd);

	// A medium found at the third try ends the retries there.
	nic.calls.clear();
	nic.media_at_initialize = 3;
	ASSERT_EQ(netdev_open(nd), 0);
	EXPECT_EQ(nic.count("initialize"), 3u);
	unbind();
}

TEST_F(EfiSnpnet, OpenNarrowsTheFiltersUntilOneIsAccepted) {
	nic.accepts_filter = [](uint32_t m) { return m == EFI_SIMPLE_NETWORK_RECEIVE_UNICAST; };
	net_device* nd = bound_open();
	// Each mask keeps bit 0x01, the only filter this NIC accepts, so the whole series is seen. It
	// does not simply clear bits one after another: 0x15 has 0x10 set, which 0x07 had already
	// dropped.
	EXPECT_EQ(nic.filters_tried, (std::vector<uint32_t>{0x1f, 0x07, 0x15, 0x05, 0x01}));
	netdev_close(nd);
	// Nothing accepted at all: the open still succeeds.
	nic.filters_tried.clear();
	nic.accepts_filter = [](uint32_t) { return false; };
	EXPECT_EQ(netdev_open(nd), 0);
	// All five masks were refused, and then the driver gives up on filters without failing the
	// open.
	EXPECT_EQ(nic.filters_tried.size(), 5u);
	unbind();
}

TEST_F(EfiSnpnet, OpenAndPollFailures) {
	ASSERT_EQ(bind(), EFI_SUCCESS);
	net_device* nd = netdev();
	nic.fail_next["initialize"] = EFI_DEVICE_ERROR;
	int rc = netdev_open(nd);
	EXPECT_NE(rc, 0);
	EXPECT_EQ(error_to_efi(rc), EFI_DEVICE_ERROR);
	// The forced failure applies to one call, so the same device opens on the second attempt; a
	// failed open must leave it fit for that.
	ASSERT_EQ(netdev_open(nd), 0);

	// A receive error other than "nothing there" is counted and keeps the frame waiting.
	nic.incoming.push_back(eth_frame(mac_a, mac_peer, 0x0800, bytes(46, 7)));
	nic.fail_next["receive"] = EFI_DEVICE_ERROR;
	netdev_poll(nd);
	EXPECT_EQ(nd->rx_stats.bad, 1u);
	EXPECT_EQ(efi_nic_drain(nd), 0u);
	// The frame was left waiting at the NIC by the failed receive, so the next poll delivers it.
	netdev_poll(nd);
	EXPECT_EQ(efi_nic_drain(nd), 1u);
	// A failing GetStatus counts as a receive error too.
	nic.fail_next["get_status"] = EFI_DEVICE_ERROR;
	netdev_poll(nd);
	EXPECT_EQ(nd->rx_stats.bad, 2u);
	// A length past the room it was given is not believed.
	nic.overlong_receive = true;
	nic.incoming.push_back(eth_frame(mac_a, mac_peer, 0x0800, bytes(46, 7)));
	netdev_poll(nd);
	EXPECT_EQ(efi_nic_drain(nd), 0u);
	// The errors add up across this test: the failed receive, the failed status and now the
	// overlong frame.
	EXPECT_EQ(nd->rx_stats.bad, 3u);
	unbind();
}

TEST_F(EfiSnpnet, TarnNeverDrivesTheDevicesItExposes) {
	ASSERT_EQ(bind(), EFI_SUCCESS);
	// The bound NIC is offered to the firmware on a child handle of its own.
	efi_snp_device* exposed = efi_snp_find_by_netdev(netdev());
	ASSERT_NE(exposed, nullptr);
	ASSERT_NE(fw.find(exposed->handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID), nullptr);
	EXPECT_EQ(binding()->supported(binding(), exposed->handle, nullptr), EFI_UNSUPPORTED);
	EXPECT_EQ(error_code_of(snp_supported(exposed->handle)), ENOTTY);
	// Nor does connecting everything bind it.
	EXPECT_EQ(efi_driver_connect_all(), 0);
	EXPECT_EQ(efidev_find(exposed->handle), nullptr);
	unbind();
}

} // namespace
