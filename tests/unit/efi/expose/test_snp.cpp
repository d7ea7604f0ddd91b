// Network devices exposed to the firmware: what the child handle carries, the Simple
// Network and UNDI methods with their parameter checks, the claim refusing work while
// Tarn holds the network, and Load File.
#include "tests/unit/efi/expose_fixture.h"
#include "efi/protocols/undi.h"
#include "support/endian.h"

namespace tarn {
namespace {

using net_test::bytes;
using net_test::mac_a;
using net_test::mac_b;
using net_test::mac_peer;

// The shared "!PXE" structure, reached the way a firmware driver reaches it.
pxe_sw_undi* undi_of(efi_snp_device* snpdev) { return reinterpret_cast<pxe_sw_undi*>(snpdev->nii.id); }

// A started image's view: Tarn's claim released, so the exposed device works.
class SnpTest : public ExposeTest {
protected:
	test_nic* nic = nullptr;
	// Looked up without taking a reference. A test that uses it after remove_nic must first hold
	// it with efi_snpdev_get, or it reads a device that may be gone.
	efi_snp_device* snpdev = nullptr;
	efi_simple_network_protocol* snp = nullptr;

	// Builds the chain the tests rely on: a NIC, the child device made for it, then the protocol
	// found through the child's handle. Checking that this is the instance embedded in snpdev lets
	// tests use either route to it.
	void SetUp() override {
		ExposeTest::SetUp();
		nic = add_nic();
		snpdev = efi_snp_find_by_netdev(nic->netdev);
		ASSERT_NE(snpdev, nullptr);
		snp = protocol<efi_simple_network_protocol>(snpdev->handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID);
		ASSERT_EQ(snp, &snpdev->snp);
		// The claim is a count, so this -1 is paired with the +1 in TearDown, and a test that
		// claims for itself has to release again before it ends.
		efi_snp_add_claim(-1);
		// Forgets the levels recorded during setup, so that raised_to_callback reports only what
		// the test body caused.
		fw.tpl_history.clear();
	}
	void TearDown() override {
		// Every method returned at its caller's level.
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		// Takes the claim back before the base class tears down, so the network is again held as
		// it was when SetUp began.
		efi_snp_add_claim(+1);
		ExposeTest::TearDown();
	}
	// Searches the recorded levels rather than the current one, because a method has already
	// dropped back to its caller's level by the time a test can look.
	bool raised_to_callback() const {
		return std::find(fw.tpl_history.begin(), fw.tpl_history.end(), TPL_CALLBACK) != fw.tpl_history.end();
	}
	// Sends through the header-building form of transmit: 14 zero bytes stand in front of the
	// payload for the header to be written into, and the null source address makes the device's
	// own address the sender. A 46-byte payload therefore becomes a 60-byte frame.
	efi_status send(const bytes& payload, uint16_t proto = ETH_P_ARP, const uint8_t* dest = mac_peer) {
		static std::vector<bytes> keep; // the caller's buffers live until collected
		bytes frame = net_test::cat({net_test::zeros(14), payload});
		// The pointer handed to transmit comes back later from get_status, so the bytes must stay
		// put. When keep grows, the inner vectors are moved, not copied, and their data stays at
		// the same address.
		keep.push_back(frame);
		efi_mac_address d{};
		std::memcpy(d.addr, dest, 6);
		return snp->transmit(snp, 14, keep.back().size(), keep.back().data(), nullptr, &d, &proto);
	}
	// Builds a command block addressed to this fixture's device. Only the addresses of the
	// parameter and data blocks are stored, so both must outlive the issue call, and their sizes
	// are narrowed to 16 bits.
	pxe_cdb cdb(uint16_t op, void* cpb = nullptr, size_t cpb_size = 0, void* db = nullptr, size_t db_size = 0) {
		pxe_cdb c{};
		c.op_code = op;
		c.cpb_addr = reinterpret_cast<uintptr_t>(cpb);
		c.cpb_size = static_cast<uint16_t>(cpb_size);
		c.db_addr = reinterpret_cast<uintptr_t>(db);
		c.db_size = static_cast<uint16_t>(db_size);
		c.if_num = snpdev->nii.if_num;
		return c;
	}
	// The command is taken by value: the entry point writes its status into the local copy, which
	// is returned. The caller's own block stays unchanged, so results must be read from the return
	// value.
	pxe_cdb issue(pxe_cdb c) {
		efi_undi_issue(reinterpret_cast<uintptr_t>(&c));
		return c;
	}
};

TEST_F(SnpTest, ChildHandleCarriesTheProtocolsModeAndPath) {
	for (const efi_guid& g :
	     {EFI_SIMPLE_NETWORK_PROTOCOL_GUID, EFI_DEVICE_PATH_PROTOCOL_GUID,
	      EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31,
	      EFI_COMPONENT_NAME2_PROTOCOL_GUID, EFI_LOAD_FILE_PROTOCOL_GUID})
		EXPECT_NE(fw.find(snpdev->handle, g), nullptr);
	// Tarn holds its own NII so that no firmware driver layers itself on it.
	auto& opens = fw.find(snpdev->handle, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31)->opens;
	// Exactly one open is expected, so the attributes checked next can only belong to Tarn's own
	// hold.
	ASSERT_EQ(opens.size(), 1u);
	EXPECT_EQ(opens[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	EXPECT_EQ(efi_snp_find_by_handle(snpdev->handle), snpdev);

	const efi_simple_network_mode* m = snp->mode;
	EXPECT_EQ(m->state, EfiSimpleNetworkStopped);
	EXPECT_EQ(m->hw_address_size, 6u);
	EXPECT_EQ(m->media_header_size, 14u);
	EXPECT_EQ(m->max_packet_size, 1500u);
	EXPECT_EQ(m->receive_filter_mask, 7u);
	EXPECT_EQ(0, std::memcmp(m->current_address.addr, mac_a, 6));
	EXPECT_EQ(0, std::memcmp(m->permanent_address.addr, mac_a, 6));
	EXPECT_EQ(m->broadcast_address.addr[0], 0xff);
	EXPECT_EQ(m->if_type, 1);
	EXPECT_TRUE(m->media_present && m->media_present_supported && m->mac_address_changeable);

	const efi_network_interface_identifier_protocol& nii = snpdev->nii;
	EXPECT_EQ(nii.revision, 0x20000u);
	EXPECT_EQ(std::string(nii.string_id, 4), "UNDI");
	EXPECT_EQ(nii.type, 1);
	EXPECT_EQ(nii.major_ver, 3);
	EXPECT_EQ(nii.minor_ver, 1);
	EXPECT_EQ(nii.if_num, 0);
	EXPECT_EQ(undi_of(snpdev)->signature, PXE_ROMID_SIGNATURE);
	// The issue helper calls efi_undi_issue directly. This check ties those tests to the address
	// that a driver would find in the shared structure.
	EXPECT_EQ(undi_of(snpdev)->entry_point, reinterpret_cast<uintptr_t>(efi_undi_issue));

	// Parent path, a MAC address node (address in 32 bytes, then IfType), the end node.
	auto* p = reinterpret_cast<const uint8_t*>(snpdev->path);
	// The parent path closes with a 4-byte end node, which is dropped here because the MAC node
	// takes its place and a new end node follows.
	size_t prefix = nic_path.size() - 4;
	// The MAC node is 37 bytes: a 4-byte node header, 32 bytes of address and one byte of IfType.
	// That puts IfType at offset 36 within the node.
	EXPECT_EQ(efi_devpath_len(snpdev->path), prefix + 37 + 4);
	EXPECT_EQ(0, std::memcmp(p, nic_path.data(), prefix));
	// A device path node starts with type, subtype and a little-endian 16-bit length, so 37
	// appears as the bytes 37, 0.
	EXPECT_EQ(bytes(p + prefix, p + prefix + 4), (bytes{3, 11, 37, 0}));
	EXPECT_EQ(0, std::memcmp(p + prefix + 4, mac_a, 6));
	EXPECT_EQ(p[prefix + 36], 1);

	char16_t* name = nullptr;
	efi_component_name2_protocol* cn = &snpdev->name2;
	EXPECT_EQ(cn->get_driver_name(cn, const_cast<char*>("en"), &name), EFI_SUCCESS);
	EXPECT_EQ(std::u16string(name), u"Tarn test_nic");
	EXPECT_EQ(cn->get_controller_name(cn, nullptr, nullptr, const_cast<char*>("en"), &name), EFI_SUCCESS);
	EXPECT_EQ(std::u16string(name), u"Tarn test_nic (net0, 02:00:00:00:00:0a)");

	// The packet event's notification polls at TPL_CALLBACK, so it is created there.
	auto* ev = static_cast<fake_efi_event*>(snp->wait_for_packet);
	EXPECT_EQ(ev->notify_tpl, TPL_CALLBACK);
}

TEST_F(SnpTest, RemovalTakesEverythingOffTheHandle) {
	// Copied out first, because snpdev may no longer be readable once the NIC has been removed.
	efi_handle handle = snpdev->handle;
	// Counted just before the removal, so the check is a difference of one and doesn't depend on
	// how many other events are alive.
	size_t events = fw.live_events();
	remove_nic(nic);
	EXPECT_FALSE(fw.valid(handle)); // it went with its last protocol
	EXPECT_EQ(fw.live_events(), events - 1);
	EXPECT_EQ(efi_snp_find_by_handle(handle), nullptr);
}

// An image that kept the instances past the removal (its reference keeps the memory)
// and one that hands in a copy reach no device through any of the protocols.
TEST_F(SnpTest, InstancesNotOnALiveDeviceFindNothing) {
	// This reference must be taken before remove_nic. It keeps the memory readable for the calls
	// below, and efi_snpdev_put at the end gives it back.
	efi_snp_device* kept = efi_snpdev_get(snpdev);
	efi_simple_network_protocol copy = kept->snp;
	// The device is still live here and the copy has the same contents, so the refusal shows that
	// an instance is recognised by its address and not by what it holds.
	EXPECT_EQ(copy.start(&copy), EFI_INVALID_PARAMETER);
	remove_nic(nic);
	char16_t* name = nullptr;
	uintptr_t size = 0;
	// Now the address is the genuine one, but the device has been removed, which must be refused
	// just the same.
	EXPECT_EQ(kept->snp.start(&kept->snp), EFI_INVALID_PARAMETER);
	EXPECT_EQ(kept->name2.get_driver_name(&kept->name2, const_cast<char*>("en"), &name), EFI_INVALID_PARAMETER);
	EXPECT_EQ(kept->name2.get_controller_name(&kept->name2, nullptr, nullptr, const_cast<char*>("en"), &name),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(kept->load_file.load_file(&kept->load_file, nullptr, 1, &size, nullptr), EFI_INVALID_PARAMETER);
	// The refused name calls must leave the output pointer alone; it still has its initial null.
	EXPECT_EQ(name, nullptr);
	efi_snpdev_put(kept);
}

TEST_F(SnpTest, TwoDevicesShareOneUndiStructure) {
	test_nic* second = add_nic(mac_b);
	efi_snp_device* other = efi_snp_find_by_netdev(second->netdev);
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(other->nii.if_num, 1);
	EXPECT_EQ(other->nii.id, snpdev->nii.id);
	pxe_sw_undi* undi = undi_of(snpdev);
	// With two devices the field reads 1, which matches the highest if_num and not the number of
	// devices.
	EXPECT_EQ(undi->if_cnt, 1);
	EXPECT_EQ(undi->if_cnt_ext, 0);
	// The bytes of the whole structure must add up to zero modulo 256. Any change to a field such
	// as if_cnt has to be offset in the checksum: raising one byte by 1 means lowering the
	// checksum byte by 1.
	uint8_t sum = 0;
	for (size_t i = 0; i < sizeof(*undi); i++)
		sum = uint8_t(sum + reinterpret_cast<uint8_t*>(undi)[i]);
	EXPECT_EQ(sum, 0);
}

TEST_F(SnpTest, TheClaimRefusesWork) {
	// Start alone brings the device to Initialized, which is why the other tests send and receive
	// without calling initialize.
	ASSERT_EQ(snp->start(snp), EFI_SUCCESS);
	EXPECT_EQ(snp->mode->state, EfiSimpleNetworkInitialized);
	efi_snp_add_claim(+1);
	// Claiming changes the state the mode reports without any call on the protocol. Releasing the
	// claim further down brings Initialized back, so callers needn't start the device again.
	EXPECT_EQ(snp->mode->state, EfiSimpleNetworkStarted);
	uint8_t buf[64] = {};
	uintptr_t size = sizeof(buf);
	uint32_t irq;
	uint16_t proto = ETH_P_ARP;
	efi_mac_address dest{};
	EXPECT_EQ(snp->receive(snp, nullptr, &size, buf, nullptr, nullptr, nullptr), EFI_NOT_READY);
	EXPECT_EQ(snp->transmit(snp, 14, 60, buf, nullptr, &dest, &proto), EFI_NOT_READY);
	EXPECT_EQ(snp->get_status(snp, &irq, nullptr), EFI_NOT_READY);
	EXPECT_EQ(snp->initialize(snp, 0, 0), EFI_NOT_READY);
	EXPECT_EQ(snp->reset(snp, 0), EFI_NOT_READY);
	EXPECT_EQ(snp->shutdown(snp), EFI_NOT_READY);
	EXPECT_EQ(snp->stop(snp), EFI_NOT_READY);
	EXPECT_EQ(snp->station_address(snp, 1, nullptr), EFI_NOT_READY);
	// The exception among these calls: setting filters reports success even under the claim.
	EXPECT_EQ(snp->receive_filters(snp, 1, 0, 0, 0, nullptr), EFI_SUCCESS);
	// The UNDI entry point obeys the same claim, but reports it as a busy status code in the
	// command block instead of EFI_NOT_READY.
	pxe_cdb c = issue(cdb(PXE_OPCODE_GET_STATE));
	EXPECT_EQ(c.stat_code, PXE_STATCODE_BUSY);
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_FAILED);
	EXPECT_TRUE(nic->sent.empty());
	// The packet event does nothing while claimed.
	test_nic_inject(nic, net_test::eth_frame(mac_a, mac_peer, ETH_P_ARP, net_test::zeros(46)));
	EXPECT_EQ(fw.bs.check_event(snp->wait_for_packet), EFI_NOT_READY);
	// The frame injected during the claim is not lost: once the claim is released, the same event
	// check finds it.
	efi_snp_add_claim(-1);
	EXPECT_EQ(snp->mode->state, EfiSimpleNetworkInitialized);
	EXPECT_EQ(fw.bs.check_event(snp->wait_for_packet), EFI_SUCCESS);
}

TEST_F(SnpTest, TransmitBuildsTheHeaderAndReportsCompletion) {
	ASSERT_EQ(snp->start(snp), EFI_SUCCESS);
	bytes payload(46, 0x5a);
	ASSERT_EQ(send(payload), EFI_SUCCESS);
	EXPECT_TRUE(raised_to_callback());
	ASSERT_EQ(nic->sent.size(), 1u);
	// The zero bytes that send put in front have become destination, source and protocol, with the
	// payload unchanged behind them.
	EXPECT_EQ(nic->sent[0], net_test::eth_frame(mac_peer, mac_a, ETH_P_ARP, payload));

	// A given source address is used as it is; a whole frame goes out untouched.
	efi_mac_address src{}, dest{};
	std::memcpy(src.addr, mac_b, 6);
	std::memcpy(dest.addr, mac_peer, 6);
	uint16_t proto = ETH_P_IP;
	bytes frame = net_test::cat({net_test::zeros(14), payload});
	ASSERT_EQ(snp->transmit(snp, 14, frame.size(), frame.data(), &src, &dest, &proto), EFI_SUCCESS);
	EXPECT_EQ(nic->sent[1], net_test::eth_frame(mac_peer, mac_b, ETH_P_IP, payload));
	// A header size of 0 says that the frame already has its header, so the destination and
	// protocol pointers may be null.
	bytes whole = net_test::eth_frame(mac_peer, mac_a, 0x88b5, payload);
	ASSERT_EQ(snp->transmit(snp, 0, whole.size(), whole.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
	EXPECT_EQ(nic->sent[2], whole);

	// Three buffers are now waiting to be collected. Each get_status call hands back one, oldest
	// first, while the interrupt flag is cleared by the first read: the second call reports 0
	// although it still returns a buffer.
	uint32_t irq = 0;
	void* done = nullptr;
	ASSERT_EQ(snp->get_status(snp, &irq, &done), EFI_SUCCESS);
	EXPECT_EQ(irq, EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT);
	// The first buffer belongs to send's private store, so its address isn't known here; the next
	// two can be compared exactly.
	EXPECT_NE(done, nullptr);
	ASSERT_EQ(snp->get_status(snp, &irq, &done), EFI_SUCCESS);
	EXPECT_EQ(irq, 0u);
	EXPECT_EQ(done, frame.data());
	ASSERT_EQ(snp->get_status(snp, nullptr, &done), EFI_SUCCESS);
	EXPECT_EQ(done, whole.data());
	ASSERT_EQ(snp->get_status(snp, nullptr, &done), EFI_SUCCESS);
	// Null tells the caller that nothing is left to collect.
	EXPECT_EQ(done, nullptr);
}

TEST_F(SnpTest, TransmitRefusesInconsistentRequests) {
	ASSERT_EQ(snp->start(snp), EFI_SUCCESS);
	// Larger than every size tried below, so even a request that was wrongly accepted would not
	// read past the end.
	std::vector<uint8_t> buf(1600);
	efi_mac_address dest{};
	uint16_t proto = ETH_P_ARP;
	// Each row describes one request, with flags saying which pointers are passed. A row breaks
	// one rule and keeps the others, so a refusal points at that rule.
	struct {
		uintptr_t header, size;
		bool dest, proto, buffer;
	} cases[] = {
		{13, 60, true, true, true},                                 // not the link header's length
		{14, 60, false, true, true},                                // no destination
		{14, 60, true, false, true},                                // no protocol
		{14, 13, true, true, true},                                 // shorter than the header
		{0, 13, false, false, true},                                // a whole frame shorter than its header
		{14, 1515, true, true, true},                               // beyond MTU plus header
		{0, 1515, false, false, true}, {14, 60, true, true, false}, // no buffer
	};
	for (auto& c : cases) {
		EXPECT_EQ(snp->transmit(snp, c.header, c.size, c.buffer ? buf.data() : nullptr, nullptr,
					c.dest ? &dest : nullptr, c.proto ? &proto : nullptr),
			  EFI_INVALID_PARAMETER)
			<< c.header << " " << c.size;
	}
	EXPECT_TRUE(nic->sent.empty());
	// The largest frame allowed, 14 bytes of header plus the 1500-byte MTU. It shows that the
	// 1515-byte rows above fail by a single byte.
	EXPECT_EQ(snp->transmit(snp, 14, 1514, buf.data(), nullptr, &dest, &proto), EFI_SUCCESS);
}

TEST_F(SnpTest, TransmitWithEveryCompletionUncollectedSendsNothing) {
	ASSERT_EQ(snp->start(snp), EFI_SUCCESS);
	// Fills the ring by sending without ever calling get_status, since a slot stays taken until
	// its buffer has been handed back.
	for (unsigned i = 0; i < EFI_SNP_TX_RING; i++)
		ASSERT_EQ(send(bytes(46, uint8_t(i))), EFI_SUCCESS);
	EXPECT_EQ(send(bytes(46, 0xff)), EFI_NOT_READY);
	EXPECT_EQ(nic->sent.size(), size_t(EFI_SNP_TX_RING));
	void* done;
	// Collecting one completion frees one slot, which is enough for the next send to succeed.
	ASSERT_EQ(snp->get_status(snp, nullptr, &done), EFI_SUCCESS);
	EXPECT_EQ(send(bytes(46, 0xff)), EFI_SUCCESS);
	EXPECT_EQ(nic->sent.size(), size_t(EFI_SNP_TX_RING) + 1);
}

TEST_F(SnpTest, ReceiveParsesTheHeaderAndCutsLongFrames) {
	ASSERT_EQ(snp->start(snp), EFI_SUCCESS);
	bytes arp = net_test::eth_frame(mac_a, mac_peer, ETH_P_ARP, bytes(46, 0x11));
	test_nic_inject(nic, arp);
	// The packet event sees it first; Tarn's own stack never does.
	EXPECT_EQ(fw.bs.check_event(snp->wait_for_packet), EFI_SUCCESS);
	uint32_t irq = 0;
	// The frame has been taken in but not yet received by the caller, so the receive interrupt is
	// reported.
	ASSERT_EQ(snp->get_status(snp, &irq, nullptr), EFI_SUCCESS);
	EXPECT_EQ(irq, EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT);

	bytes buf(100);
	// The size goes in as the room available, 100, and comes back as the frame's length: 14 bytes
	// of header plus 46 of payload, 60.
	uintptr_t header = 0, size = buf.size();
	efi_mac_address src{}, dest{};
	uint16_t proto = 0;
	ASSERT_EQ(snp->receive(snp, &header, &size, buf.data(), &src, &dest, &proto), EFI_SUCCESS);
	EXPECT_EQ(size, 60u);
	EXPECT_EQ(bytes(buf.begin(), buf.begin() + 60), arp);
	EXPECT_EQ(header, 14u);
	EXPECT_EQ(0, std::memcmp(src.addr, mac_peer, 6));
	EXPECT_EQ(0, std::memcmp(dest.addr, mac_a, 6));
	EXPECT_EQ(proto, ETH_P_ARP);

	test_nic_inject(nic, arp);
	size = 40;
	// A short buffer still gets the first 40 bytes, and size reports the full 60. The frame is
	// used up by this call, so the retry with enough room finds nothing; a caller can't ask for
	// the length first and then fetch the frame.
	EXPECT_EQ(snp->receive(snp, nullptr, &size, buf.data(), nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 60u);
	EXPECT_EQ(bytes(buf.begin(), buf.begin() + 40), bytes(arp.begin(), arp.begin() + 40));
	size = buf.size();
	EXPECT_EQ(snp->receive(snp, nullptr, &size, buf.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
	// A null size is refused as a bad parameter even though the queue is empty, so the parameter
	// check comes before the check for a frame.
	EXPECT_EQ(snp->receive(snp, nullptr, nullptr, buf.data(), nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SnpTest, UncollectedFramesAreBoundedAndDroppedAsErrors) {
	ASSERT_EQ(snp->start(snp), EFI_SUCCESS);
	// Offers five frames more than the queue may hold, each with its index as payload so that the
	// order can be checked later.
	for (unsigned i = 0; i < EFI_SNP_RX_MAX + 5; i++)
		test_nic_inject(nic, net_test::eth_frame(mac_a, mac_peer, ETH_P_ARP, bytes(46, uint8_t(i))));
	uint32_t irq;
	ASSERT_EQ(snp->get_status(snp, &irq, nullptr), EFI_SUCCESS);
	EXPECT_EQ(nic->netdev->rx_stats.bad, 5u);
	bytes buf(100);
	unsigned got = 0;
	// The loop may run past the limit on purpose: a queue that kept too many frames would show up
	// in got, while the bound still ends the loop.
	for (unsigned i = 0; i < EFI_SNP_RX_MAX + 10; i++) {
		uintptr_t size = buf.size();
		if (snp->receive(snp, nullptr, &size, buf.data(), nullptr, nullptr, nullptr) != EFI_SUCCESS)
			break;
		EXPECT_EQ(buf[14], uint8_t(got)); // oldest first; the latest were dropped
		got++;
	}
	EXPECT_EQ(got, EFI_SNP_RX_MAX);
}

TEST_F(SnpTest, ResetShutdownStatisticsAndStationAddress) {
	ASSERT_EQ(snp->start(snp), EFI_SUCCESS);
	// Leaves a received frame and an uncollected transmission pending, so that the reset has
	// something to flush.
	test_nic_inject(nic, net_test::eth_frame(mac_a, mac_peer, ETH_P_ARP, bytes(46)));
	ASSERT_EQ(send(bytes(46)), EFI_SUCCESS);
	ASSERT_EQ(snp->reset(snp, 0), EFI_SUCCESS);
	// Reset closes the device once and ends in Initialized again, so the caller need not start it
	// afresh.
	EXPECT_EQ(nic->closes, 1u);
	EXPECT_EQ(snp->mode->state, EfiSimpleNetworkInitialized);
	// Starts as a non-null value so that the null found afterwards must have been written by
	// get_status.
	void* done = reinterpret_cast<void*>(1);
	ASSERT_EQ(snp->get_status(snp, nullptr, &done), EFI_SUCCESS);
	EXPECT_EQ(done, nullptr); // flushed

	efi_network_statistics stats{};
	// Claims more room than the statistics need; the call writes only what it has and returns that
	// length.
	uintptr_t size = 1000;
	ASSERT_EQ(snp->statistics(snp, 0, &size, &stats), EFI_SUCCESS);
	EXPECT_EQ(size, 208u);
	EXPECT_EQ(stats.tx_good_frames, 1u);
	EXPECT_EQ(stats.tx_total_frames, 1u);
	// A table without a size is refused, whereas resetting the counters with neither, as in the
	// next call, is allowed.
	EXPECT_EQ(snp->statistics(snp, 0, nullptr, &stats), EFI_INVALID_PARAMETER);
	ASSERT_EQ(snp->statistics(snp, 1, nullptr, nullptr), EFI_SUCCESS);
	// Room for just the first two 64-bit counters, the received total and the good frames. A short
	// table is cut to fit without an error, and both counters read zero after the reset above.
	size = 16;
	ASSERT_EQ(snp->statistics(snp, 0, &size, &stats), EFI_SUCCESS);
	EXPECT_EQ(size, 16u);
	EXPECT_EQ(stats.rx_total_frames, 0u);
	EXPECT_EQ(stats.rx_good_frames, 0u);

	efi_mac_address addr{};
	std::memcpy(addr.addr, mac_b, 6);
	ASSERT_EQ(snp->station_address(snp, 0, &addr), EFI_SUCCESS);
	EXPECT_EQ(0, std::memcmp(nic->netdev->ll_addr, mac_b, 6));
	EXPECT_EQ(0, std::memcmp(snp->mode->current_address.addr, mac_b, 6));
	EXPECT_EQ(snp->station_address(snp, 0, nullptr), EFI_INVALID_PARAMETER);
	// Resetting needs no address, because the permanent one is restored.
	ASSERT_EQ(snp->station_address(snp, 1, nullptr), EFI_SUCCESS);
	EXPECT_EQ(0, std::memcmp(nic->netdev->ll_addr, mac_a, 6));

	efi_ip_address ip{};
	ip.v4[0] = 224, ip.v4[3] = 5;
	efi_mac_address mac{};
	ASSERT_EQ(snp->mcast_ip_to_mac(snp, 0, &ip, &mac), EFI_SUCCESS);
	EXPECT_EQ(bytes(mac.addr, mac.addr + 6), (bytes{0x01, 0x00, 0x5e, 0x00, 0x00, 0x05}));
	EXPECT_EQ(snp->nv_data(snp, 0, 0, 4, &mac), EFI_UNSUPPORTED);

	// Winding down takes two steps, from Initialized to Started with shutdown and from there to
	// Stopped with stop.
	ASSERT_EQ(snp->shutdown(snp), EFI_SUCCESS);
	EXPECT_EQ(snp->mode->state, EfiSimpleNetworkStarted);
	ASSERT_EQ(snp->stop(snp), EFI_SUCCESS);
	EXPECT_EQ(snp->mode->state, EfiSimpleNetworkStopped);
}

TEST_F(SnpTest, UndiAnswersBadCommandsWithoutTouchingThem) {
	pxe_cdb c = cdb(PXE_OPCODE_GET_STATE);
	// No device has this interface number, so the command block itself is reported as invalid,
	// before the opcode matters.
	c.if_num = 7;
	c = issue(c);
	EXPECT_EQ(c.stat_code, PXE_STATCODE_INVALID_CDB);
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_FAILED);

	c = issue(cdb(PXE_OPCODE_STATISTICS));
	EXPECT_EQ(c.stat_code, PXE_STATCODE_UNSUPPORTED);
	EXPECT_EQ(c.stat_flags & PXE_STATFLAGS_STATUS_MASK, PXE_STATFLAGS_COMMAND_FAILED);

	// Data and parameter blocks that are absent or declared too small are refused.
	std::vector<uint8_t> block(400, 0xcc);
	pxe_cpb_fill_header no_header{};
	pxe_cpb_fill_header short_room{};
	uint8_t header[14];
	short_room.media_header = reinterpret_cast<uintptr_t>(header);
	// One byte less than the 14-byte Ethernet header, so the header must not be written at all.
	short_room.media_header_len = 13;
	// Apart from missing blocks, several sizes fall just one byte short, such as 15 for the
	// 16-byte transmit block and 79 for the 80-byte header block. The two header cases with
	// full-size blocks fail on their contents instead: a null header address and too little header
	// room.
	for (pxe_cdb bad :
	     {cdb(PXE_OPCODE_GET_INIT_INFO, nullptr, 0, block.data(), 46), cdb(PXE_OPCODE_GET_INIT_INFO),
	      cdb(PXE_OPCODE_GET_STATUS, nullptr, 0, block.data(), 4), cdb(PXE_OPCODE_TRANSMIT, block.data(), 15),
	      cdb(PXE_OPCODE_TRANSMIT), cdb(PXE_OPCODE_RECEIVE, block.data(), 16, block.data() + 100, 79),
	      cdb(PXE_OPCODE_FILL_HEADER, block.data(), 79), cdb(PXE_OPCODE_FILL_HEADER, &no_header, sizeof(no_header)),
	      cdb(PXE_OPCODE_FILL_HEADER, &short_room, sizeof(short_room)),
	      cdb(PXE_OPCODE_STATION_ADDRESS, block.data(), 31)}) {
		pxe_cdb r = issue(bad);
		EXPECT_EQ(r.stat_code, PXE_STATCODE_INVALID_PARAMETER) << r.op_code;
		EXPECT_EQ(r.stat_flags & PXE_STATFLAGS_STATUS_MASK, PXE_STATFLAGS_COMMAND_FAILED);
	}
	EXPECT_EQ(block, std::vector<uint8_t>(400, 0xcc));
	EXPECT_TRUE(nic->sent.empty());
}

TEST_F(SnpTest, UndiRunsADeviceThroughItsLife) {
	pxe_cdb c = issue(cdb(PXE_OPCODE_GET_STATE));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE); // stopped
	c = issue(cdb(PXE_OPCODE_START));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE);
	pxe_db_get_init_info info;
	c = issue(cdb(PXE_OPCODE_GET_INIT_INFO, nullptr, 0, &info, sizeof(info)));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE | 3);
	// The data length excludes the link header, which is reported separately as media_header_len.
	EXPECT_EQ(info.frame_data_len, nic->netdev->max_pkt_len - 14);
	EXPECT_EQ(info.media_header_len, 14);
	EXPECT_EQ(info.hw_addr_len, 6);
	EXPECT_EQ(info.if_type, 1);
	// Initialize is accepted without a parameter or data block.
	c = issue(cdb(PXE_OPCODE_INITIALIZE));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE);
	c = issue(cdb(PXE_OPCODE_GET_STATE));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE | PXE_STATFLAGS_GET_STATE_INITIALIZED);

	// An idle device: nothing written, queue empty.
	pxe_db_get_status status;
	c = issue(cdb(PXE_OPCODE_GET_STATUS, nullptr, 0, &status, sizeof(status)));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE | 0x20 | 0x10);

	// Fill a header in place, send the frame, see it completed.
	bytes frame(60, 0x77);
	pxe_cpb_fill_header fill{};
	std::memcpy(fill.src_addr, mac_a, 6);
	std::memcpy(fill.dest_addr, mac_peer, 6);
	fill.media_header = reinterpret_cast<uintptr_t>(frame.data());
	fill.media_header_len = 14;
	// This block takes the protocol in network byte order, unlike the Simple Network transmit
	// call, which send gives a host-order value.
	fill.protocol = htons(ETH_P_ARP);
	c = issue(cdb(PXE_OPCODE_FILL_HEADER, &fill, sizeof(fill)));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE);
	EXPECT_EQ(frame, net_test::eth_frame(mac_peer, mac_a, ETH_P_ARP, bytes(46, 0x77)));
	// The length covers the whole frame, because the header was already filled in above.
	pxe_cpb_transmit tx{reinterpret_cast<uintptr_t>(frame.data()), 60, 0, 0};
	c = issue(cdb(PXE_OPCODE_TRANSMIT, &tx, sizeof(tx)));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE);
	ASSERT_EQ(nic->sent.size(), 1u);
	EXPECT_EQ(nic->sent[0], frame);
	c = issue(cdb(PXE_OPCODE_GET_STATUS, nullptr, 0, &status, sizeof(status)));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE | PXE_STATFLAGS_GET_STATUS_TRANSMIT);
	// A finished transmission is identified by its buffer address, so the caller may reuse the
	// frame only after seeing it here.
	EXPECT_EQ(status.tx_buffer[0], reinterpret_cast<uintptr_t>(frame.data()));

	// Receive into the caller's buffer, with the addresses in the data block.
	bytes reply = net_test::eth_frame(mac_a, mac_peer, ETH_P_ARP, bytes(46, 0x22));
	test_nic_inject(nic, reply);
	c = issue(cdb(PXE_OPCODE_GET_STATUS, nullptr, 0, &status, sizeof(status)));
	EXPECT_TRUE(c.stat_flags & PXE_STATFLAGS_GET_STATUS_RECEIVE);
	// Status gives the length of the waiting frame before it is received, so a caller can choose
	// its buffer to fit.
	EXPECT_EQ(status.rx_frame_len, 60u);
	bytes buf(1514);
	pxe_cpb_receive rx{reinterpret_cast<uintptr_t>(buf.data()), uint32_t(buf.size()), 0};
	pxe_db_receive got;
	c = issue(cdb(PXE_OPCODE_RECEIVE, &rx, sizeof(rx), &got, sizeof(got)));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE);
	EXPECT_EQ(got.frame_len, 60u);
	EXPECT_EQ(got.media_header_len, 14);
	EXPECT_EQ(got.protocol, ETH_P_ARP);
	EXPECT_EQ(0, std::memcmp(got.src_addr, mac_peer, 6));
	EXPECT_EQ(bytes(buf.begin(), buf.begin() + 60), reply);
	// The first receive took the only frame, so an empty queue is answered with a status code and
	// not with a zero length.
	c = issue(cdb(PXE_OPCODE_RECEIVE, &rx, sizeof(rx), &got, sizeof(got)));
	EXPECT_EQ(c.stat_code, PXE_STATCODE_NO_DATA);

	pxe_db_station_address addrs;
	// Without a parameter block the command only reads the addresses.
	c = issue(cdb(PXE_OPCODE_STATION_ADDRESS, nullptr, 0, &addrs, sizeof(addrs)));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE);
	EXPECT_EQ(0, std::memcmp(addrs.permanent_addr, mac_a, 6));
	c = issue(cdb(PXE_OPCODE_RECEIVE_FILTERS));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE | 0x1b);
	c = issue(cdb(PXE_OPCODE_SHUTDOWN));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE);
	// Stop is never issued, so the device ends up started but not initialized. The low bit is set
	// here, whereas the stopped device at the top of the test reported none.
	c = issue(cdb(PXE_OPCODE_GET_STATE));
	EXPECT_EQ(c.stat_flags, PXE_STATFLAGS_COMMAND_COMPLETE | 1);
}

TEST_F(SnpTest, LoadFileBootsOnlyForTheBootManager) {
	efi_load_file_protocol* lf = protocol<efi_load_file_protocol>(snpdev->handle, EFI_LOAD_FILE_PROTOCOL_GUID);
	ASSERT_NE(lf, nullptr);
	uintptr_t size = 0;
	// Without the boot policy flag the request is refused outright, so no boot is attempted.
	EXPECT_EQ(lf->load_file(lf, nullptr, 0, &size, nullptr), EFI_UNSUPPORTED);
	// The boot runs under the claim and gives it back, whatever it returns. The boot
	// flow waits for keys, so the watchdog that efi_init would set up must exist; the
	// device fails to open, so the flow ends quickly.
	timer_init(
		&efi_watchdog, [](retry_timer*, int) {}, nullptr);
	// Set only after the unsupported call, so that the boot attempt below is the one that meets
	// the failing open.
	nic->open_rc = -0x1c000082;
	efi_status st = lf->load_file(lf, nullptr, 1, &size, nullptr);
	EXPECT_TRUE(efi_is_error(st));
	EXPECT_TRUE(raised_to_callback());
	// The fixture had already released the claim, so finding it free again shows that the boot's
	// own claim was balanced on the error path too.
	EXPECT_FALSE(efi_snp_claimed());
}

} // namespace
} // namespace tarn
