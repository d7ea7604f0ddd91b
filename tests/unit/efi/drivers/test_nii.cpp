/*
 * Drives the NII network driver against a fake UNDI and a fake PCI I/O, going in through the
 * driver binding's start and stop as firmware would. make() builds the fake and a pair of handles,
 * the NIC's path lying below the PCI function's, and notes how many pages are allocated. bind()
 * then attaches the driver, netdev_open() initialises the UNDI, and close and unbind() undo these
 * in reverse. Tests compare what the fake recorded (commands, flags, mappings, register accesses,
 * frames) with the state of the net_device. The fake's settings steer failures, so a test has to
 * change them before the step that should see them.
 */
#include "tests/unit/efi/driver_fixture.h"
#include "tests/unit/efi/nic_fixture.h"
#include "tests/platform/fake_snp.h"
#include "tests/platform/fake_undi.h"
#include "tests/platform/io_model.h"

using namespace tarn;
using namespace tarn::net_test;

namespace {

// The station address bit is left out, so that a test can offer or withhold address setting
// separately from the receive filters.
constexpr uint32_t ALL_RX = PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED | PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED |
			    PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED;

class EfiNii : public EfiDriverTest {
protected:
	// The NIC's PCI function as configuration space shows it, claimed by no PCI driver.
	std::unique_ptr<test::pci_function_model> function_model;
	// Each make() replaces the fake, so pointers into it, such as undi->pci.bars, have to be taken
	// after that call.
	std::unique_ptr<fake_undi> undi;
	efi_handle function = nullptr;
	efi_handle handle = nullptr;
	// Baseline for leak checks: a bound but closed NIC must be back at this count.
	size_t pages_before = 0;

	// A PCI function carrying PCI I/O, and below it the NIC handle carrying NII.
	void make(uint32_t implementation = ALL_RX | PXE_ROMID_IMP_STATION_ADDR_SETTABLE, bool absolute = false) {
		// Kept across repeated make() calls, so the function is attached to configuration space
		// once per test. 0x18 is device 3, function 0 (0x18 >> 3 = 3, 0x18 & 7 = 0), which agrees
		// with the 00:03.0 in the device name expected below.
		if (!function_model) {
			function_model = std::make_unique<test::pci_function_model>(0x00000018);
			function_model->set_ids(0x1234, 0x5678, 0x020000);
			function_model->attach();
		}
		undi = std::make_unique<fake_undi>(mac_a, implementation, absolute);
		// BAR 0 is memory and BAR 1 is I/O. The callback test relies on these two indexes when it
		// checks which BAR an access went to.
		undi->pci.bars[0] = ACPI_ADDRESS_SPACE_TYPE_MEM;
		undi->pci.bars[1] = ACPI_ADDRESS_SPACE_TYPE_IO;
		// This path is a prefix of the NIC's path below, and that is what ties the two together: a
		// NIC handle whose path has no such prefix is refused.
		function = make_handle(path_of({1, 2}), {{EFI_PCI_IO_PROTOCOL_GUID, &undi->pci.pci_io}});
		handle = make_handle(path_of({1, 2, 3}),
				     {{EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, &undi->nii}});
		// Counted last, once the fake and its handles exist, so that later differences come from
		// the driver.
		pages_before = fw.pages_outstanding();
	}
	void TearDown() override {
		EfiDriverTest::TearDown();
		EXPECT_TRUE(list_empty(&net_devices));
		// A test that never called make() has no fake to look at.
		if (undi) {
			EXPECT_TRUE(undi->pci.mappings.empty());
		}
	}
	efi_status bind() { return binding()->start(binding(), handle, nullptr); }
	// Besides stopping the driver, this checks that the UNDI went all the way to STOPPED and that
	// neither the NII nor the PCI I/O protocol is still held open. It suits a handle bound by the
	// NII driver.
	void unbind() {
		EXPECT_EQ(binding()->stop(binding(), handle, 0, nullptr), EFI_SUCCESS);
		EXPECT_EQ(undi->state, fake_undi::STOPPED);
		EXPECT_TRUE(fw.find(handle, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31)->opens.empty());
		EXPECT_TRUE(fw.find(function, EFI_PCI_IO_PROTOCOL_GUID)->opens.empty());
	}
	// Null when nothing is bound to the handle, which holds after a refused start and after
	// unbind().
	net_device* netdev() {
		efi_device* efidev = efidev_find(handle);
		return efidev ? static_cast<net_device*>(efidev->priv) : nullptr;
	}
	// EXPECT is used since gtest's ASSERT macros work only in functions returning void; a failure
	// here is recorded and the test runs on.
	net_device* bound_open() {
		EXPECT_EQ(bind(), EFI_SUCCESS);
		EXPECT_EQ(netdev_open(netdev()), 0);
		return netdev();
	}
};

TEST_F(EfiNii, StartRegistersTheNicWithTheUndiStartedOnly) {
	// The UNDI's entry point is given in two forms, one per pass. The unbind() at the end of the
	// pass leaves the list of network devices empty for the next make().
	for (bool absolute : {false, true}) {
		make(ALL_RX, absolute);
		ASSERT_EQ(bind(), EFI_SUCCESS) << absolute;
		net_device* nd = netdev();
		EXPECT_EQ(efidev_find(handle)->driver->name, std::string("NII"));
		// The entry point was found whichever way it was given.
		EXPECT_GE(undi->count(PXE_OPCODE_START), 1u);
		// Binding leaves the UNDI started but not initialised; that waits for netdev_open().
		EXPECT_EQ(undi->state, fake_undi::STARTED);
		EXPECT_EQ(memcmp(nd->ll_addr, mac_a, 6), 0);
		EXPECT_EQ(memcmp(nd->hw_addr, mac_a, 6), 0);
		EXPECT_EQ(nd->ll_broadcast[0], 0xff);
		// 1500 bytes of payload and the 14 byte Ethernet header.
		EXPECT_EQ(nd->max_pkt_len, 1514u);
		EXPECT_STREQ(nd->dev->driver_name, "NII");
		// Named and described after the PCI function beneath it.
		EXPECT_STREQ(nd->dev->name, "NII-0000:00:03.0");
		EXPECT_EQ(nd->dev->desc.bus_type, BUS_TYPE_PCI);
		EXPECT_EQ(nd->dev->desc.vendor, 0x1234u);
		// Without media reporting the link is up from registration.
		EXPECT_TRUE(netdev_link_ok(nd));
		// The UNDI memory lived only between INITIALIZE and SHUTDOWN.
		EXPECT_EQ(fw.pages_outstanding(), pages_before);
		// GET_PROTOCOL takes no exclusive hold on the PCI function, and the NIC handle is recorded
		// as the controller the open was made for.
		auto o = fw.find(function, EFI_PCI_IO_PROTOCOL_GUID)->opens;
		ASSERT_EQ(o.size(), 1u);
		EXPECT_EQ(o[0].attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
		EXPECT_EQ(o[0].controller, handle);
		unbind();
	}
}

TEST_F(EfiNii, TheLowestBarOfEachKindServesTheRegisters) {
	make();
	// Memory BARs are 2 and 4 and I/O BARs 3 and 5, so the expected choices are 2 and 3. The two
	// unusable entries in front show that the search skips them instead of stopping or failing.
	int* bars = undi->pci.bars;
	bars[0] = -1; // unsupported
	bars[1] = -2; // unused: only the end tag
	bars[2] = ACPI_ADDRESS_SPACE_TYPE_MEM;
	bars[3] = ACPI_ADDRESS_SPACE_TYPE_IO;
	bars[4] = ACPI_ADDRESS_SPACE_TYPE_MEM;
	bars[5] = ACPI_ADDRESS_SPACE_TYPE_IO;
	net_device* nd = bound_open();
	// Without this check an empty list would let the loop below pass while proving nothing.
	ASSERT_FALSE(undi->pci.accesses.empty());
	for (auto& [kind, write, width, bar, offset] : undi->pci.accesses)
		EXPECT_EQ(bar, kind == 'm' ? 2 : 3);
	// Every resource list was given back.
	EXPECT_TRUE(fw.pools.size() <= 1); // the image's path copy
	netdev_close(nd);
	unbind();
}

TEST_F(EfiNii, RefusedStartsLeaveNothingBehind) {
	// Each case spoils one thing on a fresh fake. They fail at different depths, from a structure
	// that is never accepted to commands failing after the UNDI was started, yet each must end in
	// the same clean state.
	struct refusal {
		const char* what;
		std::function<void(fake_undi&)> arrange;
	} cases[] = {
		{"hardware UNDI", [](fake_undi& u) { u.undi.implementation |= PXE_ROMID_IMP_HW_UNDI; }},
		{"no !PXE", [](fake_undi& u) { u.undi.signature = 0x12345678; }},
		{"no structure", [](fake_undi& u) { u.nii.id = 0; }},
		{"not Ethernet", [](fake_undi& u) { u.if_type = 6; }},
		{"START fails", [](fake_undi& u) { u.fail_next[PXE_OPCODE_START] = PXE_STATCODE_DEVICE_FAILURE; }},
		{"GET_INIT_INFO fails",
		 [](fake_undi& u) { u.fail_next[PXE_OPCODE_GET_INIT_INFO] = PXE_STATCODE_DEVICE_FAILURE; }},
		{"BAR attributes fail", [](fake_undi& u) { u.pci.failing_bar = 3; }},
	};
	for (auto& c : cases) {
		// A new fake and a new page baseline, so one case's arrangement can't reach the next.
		make();
		c.arrange(*undi);
		EXPECT_EQ(bind(), EFI_UNSUPPORTED) << c.what;
		EXPECT_EQ(efidev_find(handle), nullptr) << c.what;
		EXPECT_TRUE(fw.find(handle, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31)->opens.empty())
			<< c.what;
		EXPECT_TRUE(fw.find(function, EFI_PCI_IO_PROTOCOL_GUID)->opens.empty()) << c.what;
		// The cases stop at different stages, so the check rules out INITIALIZED without naming
		// one resting state.
		EXPECT_NE(undi->state, fake_undi::INITIALIZED) << c.what;
		EXPECT_TRUE(undi->pci.mappings.empty()) << c.what;
		EXPECT_EQ(fw.pages_outstanding(), pages_before) << c.what;
		EXPECT_TRUE(list_empty(&net_devices)) << c.what;
	}
	// A NIC with no PCI function on its path.
	make();
	// Path {7} shares no prefix with the PCI function. The START count of zero shows that the
	// refusal comes before the UNDI is touched.
	efi_handle lone = make_handle(path_of({7}), {{EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, &undi->nii}});
	EXPECT_EQ(binding()->start(binding(), lone, nullptr), EFI_UNSUPPORTED);
	EXPECT_EQ(undi->count(PXE_OPCODE_START), 0u);
}

TEST_F(EfiNii, HandleWithBothProtocolsTakesNiiAndFallsBackToSnp) {
	fake_snp snp{mac_a};
	make();
	fw.install(&handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp.snp);
	ASSERT_EQ(bind(), EFI_SUCCESS);
	EXPECT_EQ(efidev_find(handle)->driver->name, std::string("NII"));
	unbind();
	// This bit makes the NII driver refuse the handle, as in the refusal cases above, which leaves
	// it to the SNP driver.
	undi->undi.implementation |= PXE_ROMID_IMP_HW_UNDI;
	ASSERT_EQ(bind(), EFI_SUCCESS);
	EXPECT_EQ(efidev_find(handle)->driver->name, std::string("SNP"));
	// The SNP driver has to be stopped inside the test body, because the local fake_snp is
	// destroyed before TearDown() runs. unbind() would also check the UNDI, which this binding did
	// not drive.
	EXPECT_EQ(binding()->stop(binding(), handle, 0, nullptr), EFI_SUCCESS);
}

TEST_F(EfiNii, OpenInitialisesSetsTheAddressAndTheFilters) {
	make(ALL_RX | PXE_ROMID_IMP_STATION_ADDR_SETTABLE);
	undi->cable_detect_fails = true;
	ASSERT_EQ(bind(), EFI_SUCCESS);
	net_device* nd = netdev();
	// Binding issues commands of its own, INITIALIZE among them, so they are dropped to leave just
	// what the open sends.
	undi->commands.clear();
	// Changing only the link-layer address makes it differ from the hardware address, so the
	// station check below can tell which one was programmed.
	nd->ll_addr[5] = 0x77;
	ASSERT_EQ(netdev_open(nd), 0);
	// Cable detection failed, so the second INITIALIZE goes without it.
	EXPECT_EQ(undi->flags_of(PXE_OPCODE_INITIALIZE),
		  (std::vector<uint16_t>{PXE_OPFLAGS_INITIALIZE_DETECT_CABLE,
					 PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE}));
	EXPECT_EQ(undi->station[5], 0x77);
	// The UNDI without receive capabilities further down gets 0x8001. The difference, 0x001a, is
	// three bits, one for each capability in ALL_RX.
	EXPECT_EQ(undi->flags_of(PXE_OPCODE_RECEIVE_FILTERS), std::vector<uint16_t>{0x801b});
	// The UNDI was given its memory and mapped it.
	EXPECT_EQ(fw.pages_outstanding() > pages_before, true);
	// Closing undoes the open alone: the UNDI returns to STARTED with its memory freed, and
	// reaches STOPPED only at unbind().
	netdev_close(nd);
	EXPECT_EQ(undi->state, fake_undi::STARTED);
	EXPECT_EQ(fw.pages_outstanding(), pages_before);
	unbind();

	// An UNDI offering little: unicast alone, its address left as it is.
	make(0);
	ASSERT_EQ(bind(), EFI_SUCCESS);
	undi->commands.clear();
	ASSERT_EQ(netdev_open(netdev()), 0);
	EXPECT_EQ(undi->count(PXE_OPCODE_STATION_ADDRESS), 0u);
	EXPECT_EQ(undi->flags_of(PXE_OPCODE_RECEIVE_FILTERS), std::vector<uint16_t>{0x8001});
	// Closed so that the refused open below begins from STARTED with no UNDI memory allocated.
	netdev_close(netdev());

	// Filters refused: the UNDI is shut down again and the status carried.
	undi->fail_next[PXE_OPCODE_RECEIVE_FILTERS] = PXE_STATCODE_UNSUPPORTED;
	int rc = netdev_open(netdev());
	EXPECT_EQ(error_code_of(rc), EIO);
	// The UNDI status sits in bits 8 to 12 of the error's magnitude, beside the general EIO code,
	// so the caller can still see why the UNDI refused.
	EXPECT_EQ((error_magnitude(rc) >> 8) & 0x1f, PXE_STATCODE_UNSUPPORTED);
	EXPECT_EQ(error_to_efi(rc), EFI_PROTOCOL_ERROR);
	EXPECT_EQ(undi->state, fake_undi::STARTED);
	EXPECT_EQ(fw.pages_outstanding(), pages_before);
	EXPECT_EQ(binding()->stop(binding(), handle, 0, nullptr), EFI_SUCCESS);
}

TEST_F(EfiNii, FramesCrossTheWireThroughBounceMappings) {
	make();
	// The UNDI now works on a separate buffer, so frame contents match only if data is copied
	// between the two at the right moments.
	undi->pci.bounce = true;
	// With completions held back, the first frame stays in flight and the second has to wait in
	// the queue.
	undi->hold_tx = true;
	net_device* nd = bound_open();
	bytes a = eth_frame(mac_peer, mac_a, 0x0800, bytes(50, 1));
	bytes b = eth_frame(mac_peer, mac_a, 0x0800, bytes(50, 2));
	EXPECT_EQ(netdev_tx(nd, iob_with(a)), 0);
	EXPECT_EQ(netdev_tx(nd, iob_with(b)), 0);
	ASSERT_EQ(undi->sent.size(), 1u);
	EXPECT_EQ(undi->sent[0], a);
	netdev_poll(nd);
	EXPECT_EQ(undi->sent.size(), 1u);
	undi->hold_tx = false;
	// This poll sees the first frame complete and sends the second; the next poll completes the
	// second, which brings the good count to 2.
	netdev_poll(nd);
	ASSERT_EQ(undi->sent.size(), 2u);
	EXPECT_EQ(undi->sent[1], b);
	netdev_poll(nd);
	EXPECT_EQ(nd->tx_stats.good, 2u);

	// Four frames a poll; NO_DATA ends a poll without an error.
	for (int i = 0; i < 5; i++)
		undi->incoming.push_back(eth_frame(mac_a, mac_peer, 0x0800, bytes(46, uint8_t(i))));
	// Of the five frames, four arrive now: one is taken by hand and three are drained. The fifth
	// comes with the next poll, which then runs into NO_DATA, and the bad count stays 0.
	netdev_poll(nd);
	io_buffer* first = netdev_rx_dequeue(nd);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(bytes(static_cast<uint8_t*>(first->data), static_cast<uint8_t*>(first->data) + iob_len(first)),
		  eth_frame(mac_a, mac_peer, 0x0800, bytes(46, 0)));
	// A dequeued buffer belongs to the test, which has to free it.
	free_iob(first);
	EXPECT_EQ(efi_nic_drain(nd), 3u);
	netdev_poll(nd);
	EXPECT_EQ(efi_nic_drain(nd), 1u);
	EXPECT_EQ(nd->rx_stats.bad, 0u);

	// A length past the buffer is not believed; another failure is counted.
	undi->overlong_receive = true;
	undi->incoming.push_back(eth_frame(mac_a, mac_peer, 0x0800, bytes(46, 9)));
	netdev_poll(nd);
	EXPECT_EQ(efi_nic_drain(nd), 0u);
	EXPECT_EQ(nd->rx_stats.bad, 1u);
	undi->fail_next[PXE_OPCODE_RECEIVE] = PXE_STATCODE_DEVICE_FAILURE;
	netdev_poll(nd);
	EXPECT_EQ(nd->rx_stats.bad, 2u);

	// Stop with a frame in flight cancels it.
	undi->hold_tx = true;
	EXPECT_EQ(netdev_tx(nd, iob_with(a)), 0);
	// The extra reference keeps the net_device alive past unbind(), so that its statistics can
	// still be read; netdev_put() gives it back.
	netdev_get(nd);
	unbind();
	EXPECT_TRUE(efi_nic_counted(nd->tx_stats, ECANCELED));
	netdev_put(nd);
}

TEST_F(EfiNii, MediaReportingDrivesTheLink) {
	make();
	// Set before binding, since the flag is reported by INITIALIZE. With media reporting on offer
	// the link starts down and waits for a poll to find a medium.
	undi->init_statflags = PXE_STATFLAGS_GET_STATUS_NO_MEDIA_SUPPORTED;
	net_device* nd = bound_open();
	EXPECT_FALSE(netdev_link_ok(nd));
	netdev_poll(nd);
	EXPECT_TRUE(netdev_link_ok(nd));
	undi->no_media = true;
	netdev_poll(nd);
	EXPECT_FALSE(netdev_link_ok(nd));
	// Looks at the latest poll: interrupt and media status are asked for in one command.
	EXPECT_EQ(undi->flags_of(PXE_OPCODE_GET_STATUS).back(),
		  PXE_OPFLAGS_GET_INTERRUPT_STATUS | PXE_OPFLAGS_GET_MEDIA_STATUS);
	netdev_close(nd);
	unbind();
}

// The callbacks straight, as an UNDI would call them.
TEST_F(EfiNii, CallbacksCheckWhatTheUndiAsks) {
	make();
	ASSERT_EQ(bind(), EFI_SUCCESS);
	// The driver hands over its callbacks with START, so they are there once bind() has succeeded.
	// unique_id is passed back on each call to identify the driver's instance.
	pxe_cpb_start_31& cb = undi->callbacks;
	using map_fn = void(EFIAPI*)(uint64_t, uint64_t, uint32_t, uint32_t, uint64_t);
	using io_fn = void(EFIAPI*)(uint64_t, uint8_t, uint8_t, uint64_t, uint64_t);
	// The callbacks are stored as plain integers, so they are cast back to functions with the EFI
	// calling convention. Mapping, unmapping and syncing take the same five arguments.
	auto map_mem = reinterpret_cast<map_fn>(cb.map_mem);
	auto unmap_mem = reinterpret_cast<map_fn>(cb.unmap_mem);
	auto sync_mem = reinterpret_cast<map_fn>(cb.sync_mem);
	auto mem_io = reinterpret_cast<io_fn>(cb.mem_io);
	uint8_t area[64] = {};
	uint64_t area_addr = reinterpret_cast<uintptr_t>(area);
	uint64_t mapped = 0;

	// A mapping shorter than asked is given back and reported as none.
	undi->pci.short_by = 8;
	map_mem(cb.unique_id, area_addr, sizeof(area), PXE_TO_DEVICE, reinterpret_cast<uintptr_t>(&mapped));
	EXPECT_EQ(mapped, 0u);
	EXPECT_TRUE(undi->pci.mappings.empty());
	undi->pci.short_by = 0;
	// An unknown direction maps nothing.
	mapped = 1;
	// The result was preset to 1, so reading 0 proves that the callback wrote it and did not
	// merely return early.
	map_mem(cb.unique_id, area_addr, sizeof(area), 7, reinterpret_cast<uintptr_t>(&mapped));
	EXPECT_EQ(mapped, 0u);
	EXPECT_TRUE(undi->pci.mappings.empty());

	// Bounce mappings: sync copies towards where the data goes.
	undi->pci.bounce = true;
	map_mem(cb.unique_id, area_addr, sizeof(area), PXE_TO_AND_FROM_DEVICE, reinterpret_cast<uintptr_t>(&mapped));
	ASSERT_NE(mapped, 0u);
	// The mapped address is directly usable here, which lets the test look into the buffer the
	// device would see.
	auto* bounce = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(mapped));
	area[0] = 0x11;
	sync_mem(cb.unique_id, area_addr, sizeof(area), PXE_TO_DEVICE, mapped);
	EXPECT_EQ(bounce[0], 0x11);
	bounce[1] = 0x22;
	sync_mem(cb.unique_id, area_addr, sizeof(area), PXE_FROM_DEVICE, mapped);
	EXPECT_EQ(area[1], 0x22);
	// Unmapping an address never mapped is ignored; the real one goes.
	unmap_mem(cb.unique_id, area_addr + 4, sizeof(area), 0, mapped);
	EXPECT_EQ(undi->pci.mappings.size(), 1u);
	unmap_mem(cb.unique_id, area_addr, sizeof(area), 0, mapped);
	EXPECT_TRUE(undi->pci.mappings.empty());

	// Register widths 1, 2, 4 and 8 only; a read goes to the memory or I/O BAR.
	undi->pci.accesses.clear();
	uint64_t value = 0;
	// Of these eight widths four are valid and recorded. The I/O write below makes five, and the
	// unknown operation 9 adds nothing, hence the count of 5, with width 8 at index 3.
	for (uint8_t len : {1, 2, 3, 4, 5, 8, 16, 0})
		mem_io(cb.unique_id, PXE_MEM_READ, len, 0x40, reinterpret_cast<uintptr_t>(&value));
	mem_io(cb.unique_id, PXE_IO_WRITE, 4, 0x8, reinterpret_cast<uintptr_t>(&value));
	mem_io(cb.unique_id, 9, 4, 0x8, reinterpret_cast<uintptr_t>(&value));
	auto& acc = undi->pci.accesses;
	ASSERT_EQ(acc.size(), 5u);
	EXPECT_EQ(acc[0], std::make_tuple('m', false, 1, uint8_t(0), uint64_t(0x40)));
	EXPECT_EQ(std::get<2>(acc[3]), 8);
	EXPECT_EQ(acc[4], std::make_tuple('i', true, 4, uint8_t(1), uint64_t(0x8)));
	unbind();
}

} // namespace
