// Network devices exposed to the firmware: the exposed device's life (probe, notify,
// remove as the net driver "SNP"), the network claim's effect on its state, and its
// Simple Network protocol. The other protocols on its child handle (the NII with its
// UNDI, Component Name 2, Load File, the device path) have units of their own. While
// Tarn holds the network claim the Simple Network methods refuse work, so the firmware
// and Tarn never drive one NIC at the same time.
#include "efi/expose/snp.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "support/endian.h"
#include "support/utility.h"

namespace tarn {

// Keeps one record per exposed network device and serves the firmware's packet calls from it.
// Probe builds the record, installs its protocols and lists it last; remove unlists it first, so a
// method that looks up its owner outside that span is refused. Received frames move from the
// network device to the record's bounded rx list whenever a status call, a receive call or the
// wait event polls, and leave through efi_snp_receive. Transmit copies the caller's frame, sends
// it and notes the buffer in a ring that efi_snp_get_status reports from. The state shown to
// callers is derived by efi_snp_set_state, which must run after its inputs change.
constexpr int EFI_SNP_ENOTSUP_ADDR = make_error(ENOTSUP, EFI_SNP_OBJECT, 1);
// The last argument separates the two ENOMEM cases of probe: 1 for the record, 2 for the device
// path.
constexpr int EFI_SNP_ENOMEM = make_error(ENOMEM, EFI_SNP_OBJECT, 1);
constexpr int EFI_SNP_ENOMEM_PATH = make_error(ENOMEM, EFI_SNP_OBJECT, 2);
constexpr int EFI_SNP_ENOBUFS_RX = make_error(ENOBUFS, EFI_SNP_OBJECT, 1);

// Membership is what makes a record valid to callers: the finders, efi_snp_owner and the UNDI
// dispatch all search this list, and none of them sees a record that is not on it.
list_head efi_snp_devices = LIST_HEAD_INIT(efi_snp_devices);

static efi_boot_services* bs() { return efi_systab->boot_services; }

// An error that carries no firmware status must still not read as success.
efi_status efi_snp_status(int rc) {
	if (rc == 0)
		return EFI_SUCCESS;
	efi_status st = error_to_efi(rc);
	return efi_is_error(st) ? st : EFI_DEVICE_ERROR;
}

// ---- state and claim ------------------------------------------------------------------

static void efi_snp_set_state(efi_snp_device* snpdev) {
	// Derived from three inputs: the started flag, whether the network device is open, and the
	// claim. A started, open device reads Initialized; while claimed it drops to Started, and it
	// returns to Initialized on the next recomputation after the claim ends.
	if (!snpdev->started)
		snpdev->mode.state = EfiSimpleNetworkStopped;
	else if (!netdev_is_open(snpdev->netdev) || efi_snp_claimed())
		snpdev->mode.state = EfiSimpleNetworkStarted;
	else
		snpdev->mode.state = EfiSimpleNetworkInitialized;
}

void efi_snp_claim_changed() {
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list)
		efi_snp_set_state(snpdev);
}

// ---- finders --------------------------------------------------------------------------

efi_snp_device* efi_snp_find_by_netdev(net_device* netdev) {
	// A network device that probe passed over, such as one with no EFI parent, has no record, so
	// callers must expect null.
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) {
		if (snpdev->netdev == netdev)
			return snpdev;
	}
	return nullptr;
}

efi_snp_device* efi_snp_find_by_handle(efi_handle handle) {
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) {
		if (snpdev->handle == handle)
			return snpdev;
	}
	return nullptr;
}

efi_snp_device* efi_snp_last_opened() {
	// The device opened last need not be an exposed one, so null can come from either step.
	net_device* netdev = last_opened_netdev();
	return netdev ? efi_snp_find_by_netdev(netdev) : nullptr;
}

// ---- receive queue --------------------------------------------------------------------

// Takes every frame the device received, so Tarn's own stack never sees it.
static void efi_snp_poll(efi_snp_device* snpdev) {
	netdev_poll(snpdev->netdev);
	// The loop runs until the device's queue is empty, even once rx is full, so excess frames are
	// counted as receive errors instead of staying queued on the device.
	while (io_buffer* iobuf = netdev_rx_dequeue(snpdev->netdev)) {
		// With 64 frames held, the 65th goes to netdev_rx_err and neither sets the interrupt bit
		// nor signals the event.
		if (snpdev->rx_count >= EFI_SNP_RX_MAX) {
			netdev_rx_err(snpdev->netdev, iobuf, EFI_SNP_ENOBUFS_RX);
			continue;
		}
		list_add_tail(&iobuf->list, &snpdev->rx);
		snpdev->rx_count++;
		snpdev->interrupts |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
		bs()->signal_event(snpdev->snp.wait_for_packet);
	}
}

static void efi_snp_flush(efi_snp_device* snpdev) {
	// The _safe form is needed because the loop body frees the entry it stands on.
	list_for_each_entry_safe(iobuf, &snpdev->rx, io_buffer, list) {
		list_del(&iobuf->list);
		free_iob(iobuf);
	}
	snpdev->rx_count = 0;
	// Catching the consumer index up with the producer discards unreported completions. Neither
	// index goes back to zero; only their difference and their value modulo the ring size matter.
	snpdev->tx_cons = snpdev->tx_prod;
	snpdev->interrupts = 0;
}

// The event's notify function. Its context is the record itself, with no owner lookup, so the
// event has to be closed before the record can be freed.
static void EFIAPI efi_snp_wait_for_packet(efi_event, void* context) {
	auto* snpdev = static_cast<efi_snp_device*>(context);
	if (!netdev_is_open(snpdev->netdev) || efi_snp_claimed())
		return;
	// Held only for its destructor, which restores the caller's level at the end of the scope. The
	// poll below changes the rx list, which the methods also change at this level.
	efi_tpl_callback tpl;
	efi_snp_poll(snpdev);
}

// ---- Simple Network -------------------------------------------------------------------

// What every method checks first: a device of Tarn's (a caller that kept the protocol
// past the device's removal gets nowhere), sound arguments, and no claim by Tarn's own
// stack.
static efi_status efi_snp_enter(efi_simple_network_protocol* snp, bool args_ok, efi_snp_device** snpdev) {
	*snpdev = efi_snp_owner(&efi_snp_device::snp, snp);
	// Bad arguments are reported ahead of the claim, so a faulty call gets EFI_INVALID_PARAMETER
	// even while Tarn holds the network. Callers may use *snpdev only when the result is
	// EFI_SUCCESS.
	if (!*snpdev || !args_ok)
		return EFI_INVALID_PARAMETER;
	return efi_snp_claimed() ? EFI_NOT_READY : EFI_SUCCESS;
}

static efi_status efi_snp_set_started(efi_simple_network_protocol* snp, int started) {
	efi_snp_device* snpdev;
	// EFI_SUCCESS is zero, so the condition holds for just the refusals. The other methods use the
	// same form.
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	// Only the flag changes; the network device is neither opened nor closed here.
	snpdev->started = started;
	efi_snp_set_state(snpdev);
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_snp_start(efi_simple_network_protocol* snp) { return efi_snp_set_started(snp, 1); }
efi_status EFIAPI efi_snp_stop(efi_simple_network_protocol* snp) { return efi_snp_set_started(snp, 0); }

static efi_status efi_snp_open(efi_snp_device* snpdev) {
	int rc = netdev_open(snpdev->netdev);
	// The state depends on netdev_is_open, so it is recomputed once the open has succeeded. After
	// a failure the earlier state stands.
	if (rc == 0)
		efi_snp_set_state(snpdev);
	return efi_snp_status(rc);
}

// The two unnamed arguments, the extra receive and transmit buffer sizes, are ignored.
efi_status EFIAPI efi_snp_initialize(efi_simple_network_protocol* snp, uintptr_t, uintptr_t) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	efi_tpl_callback tpl;
	return efi_snp_open(snpdev);
}

// Closes the device and drops what the consumer had not collected.
static void efi_snp_close(efi_snp_device* snpdev) {
	// Closing comes first because efi_snp_set_state reads whether the device is open; a started
	// device then shows Started.
	netdev_close(snpdev->netdev);
	efi_snp_set_state(snpdev);
	efi_snp_flush(snpdev);
}

efi_status EFIAPI efi_snp_reset(efi_simple_network_protocol* snp, efi_boolean) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	efi_tpl_callback tpl;
	// A reset is a close followed by an open, so queued frames, pending completions and interrupt
	// bits are lost. If the open fails, the state already computed by efi_snp_close remains, and
	// it does not claim Initialized.
	efi_snp_close(snpdev);
	return efi_snp_open(snpdev);
}

efi_status EFIAPI efi_snp_shutdown(efi_simple_network_protocol* snp) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	efi_tpl_callback tpl;
	efi_snp_close(snpdev);
	return EFI_SUCCESS;
}

// Every filter is reported enabled and nothing changes, claimed or not.
static efi_status EFIAPI efi_snp_receive_filters(efi_simple_network_protocol*, uint32_t, uint32_t, efi_boolean,
						 uintptr_t, efi_mac_address*) {
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_snp_station_address(efi_simple_network_protocol* snp, efi_boolean reset,
					  efi_mac_address* new_address) {
	efi_snp_device* snpdev;
	// One of the two sources must be given: new_address is read only when reset is false, and this
	// check makes it non-null in that case. When both are given, reset wins.
	if (efi_status st = efi_snp_enter(snp, reset || new_address, &snpdev))
		return st;
	net_device* netdev = snpdev->netdev;
	// The length is the link layer's own; probe has turned away devices whose addresses would not
	// fit efi_mac_address.
	size_t len = netdev->ll_protocol->ll_addr_len;
	const uint8_t* addr = reset ? snpdev->mode.permanent_address.addr : new_address->addr;
	memcpy(netdev->ll_addr, addr, len);
	// The mode's copy must follow the device's, since transmit takes its default source address
	// from the mode.
	memcpy(snpdev->mode.current_address.addr, addr, len);
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_statistics(efi_simple_network_protocol* snp, efi_boolean reset, uintptr_t* size,
					    efi_network_statistics* table) {
	efi_snp_device* snpdev;
	// A table without a size is refused, as its room would be unknown. A size without a table is a
	// valid query for the length, and neither is needed for a plain reset.
	if (efi_status st = efi_snp_enter(snp, size || !table, &snpdev))
		return st;
	net_device* netdev = snpdev->netdev;
	if (size) {
		efi_network_statistics stats{};
		// The cast widens the sum to 64 bits before adding, so two large counters cannot wrap in a
		// narrower type.
		stats.rx_total_frames = uint64_t(netdev->rx_stats.good) + netdev->rx_stats.bad;
		stats.rx_good_frames = netdev->rx_stats.good;
		stats.rx_dropped_frames = netdev->rx_stats.bad;
		stats.tx_total_frames = uint64_t(netdev->tx_stats.good) + netdev->tx_stats.bad;
		stats.tx_good_frames = netdev->tx_stats.good;
		stats.tx_dropped_frames = netdev->tx_stats.bad;
		// The copy length is the smaller of the caller's size and the structure, so memcpy passes
		// the end of neither.
		if (*size > sizeof(stats))
			*size = sizeof(stats);
		if (table)
			memcpy(table, &stats, *size);
	}
	// Clearing comes after the copy, so one call can fetch the old counts and restart them.
	if (reset) {
		memset(&netdev->rx_stats, 0, sizeof(netdev->rx_stats));
		memset(&netdev->tx_stats, 0, sizeof(netdev->tx_stats));
	}
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_mcast_ip_to_mac(efi_simple_network_protocol* snp, efi_boolean ipv6, efi_ip_address* ip,
						 efi_mac_address* mac) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, ip && mac, &snpdev))
		return st;
	const ll_protocol* ll = snpdev->netdev->ll_protocol;
	// The hash is an optional operation of the link layer, hence the null test before the call.
	if (!ll->mc_hash)
		return EFI_UNSUPPORTED;
	return efi_snp_status(ll->mc_hash(ipv6 ? MC_AF_INET6 : MC_AF_INET, ip, mac));
}

static efi_status EFIAPI efi_snp_nvdata(efi_simple_network_protocol* snp, efi_boolean, uintptr_t, uintptr_t, void*) {
	// No record is needed to answer, so the owner lookup is left out; the claim only changes which
	// refusal a non-null instance gets.
	if (efi_snp_claimed() && snp)
		return EFI_NOT_READY;
	return EFI_UNSUPPORTED;
}

efi_status EFIAPI efi_snp_get_status(efi_simple_network_protocol* snp, uint32_t* interrupts, void** tx_buffer) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	efi_tpl_callback tpl;
	// Polling before the bits are read lets a frame that has just arrived show up in this same
	// call.
	efi_snp_poll(snpdev);
	if (interrupts) {
		*interrupts = snpdev->interrupts;
		// Reading collects the bits: a second call reports just what happened in between. A caller
		// that passes null leaves them pending.
		snpdev->interrupts = 0;
	}
	if (tx_buffer) {
		// Hands back one buffer per call, oldest first. With tx_cons at 1 and tx_prod at 3, two
		// calls return slots 1 and 2 and the third returns null.
		if (snpdev->tx_cons != snpdev->tx_prod)
			*tx_buffer = snpdev->tx_done[snpdev->tx_cons++ % EFI_SNP_TX_RING];
		else
			*tx_buffer = nullptr;
	}
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_snp_transmit(efi_simple_network_protocol* snp, uintptr_t header_size, uintptr_t buffer_size,
				   void* buffer, efi_mac_address* src_addr, efi_mac_address* dest_addr,
				   uint16_t* protocol) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, buffer != nullptr, &snpdev))
		return st;
	efi_tpl_callback tpl;
	net_device* netdev = snpdev->netdev;
	const ll_protocol* ll = netdev->ll_protocol;
	size_t hlen = ll->ll_header_len;
	// A nonzero header_size asks for the header to be built here, which needs a destination and a
	// protocol; the source may be null. With zero, the caller's frame already has its header and
	// these arguments are not read.
	if (header_size && (header_size != hlen || !dest_addr || !protocol))
		return EFI_INVALID_PARAMETER;
	// The frame always carries a link header, built here or by the caller.
	if (buffer_size < hlen || buffer_size > snpdev->mode.max_packet_size + hlen)
		return EFI_INVALID_PARAMETER;
	// Nothing leaves until the completion can be reported.
	if (snpdev->tx_prod - snpdev->tx_cons >= EFI_SNP_TX_RING)
		return EFI_NOT_READY;

	// With a 14-byte header and a 60-byte frame the payload is 46, so the buffer is sized for 128
	// payload bytes. The minimum applies to the allocation only; the frame's length stays 60.
	size_t payload = buffer_size - hlen;
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + (payload > 128 ? payload : 128));
	if (!iobuf)
		return EFI_OUT_OF_RESOURCES;
	// Reserving MAX_LL_HEADER_LEN less the header puts the payload exactly at MAX_LL_HEADER_LEN,
	// so header and payload fill the room allocated for them.
	iob_reserve(iobuf, MAX_LL_HEADER_LEN - hlen);
	memcpy(iob_put(iobuf, buffer_size), buffer, buffer_size);
	if (header_size) {
		// Strips the caller's blank header space, which leaves the full headroom in front of the
		// payload for push to write the real header into.
		iob_pull(iobuf, hlen);
		const void* src = src_addr ? src_addr->addr : snpdev->mode.current_address.addr;
		int rc = ll->push(netdev, iobuf, dest_addr->addr, src, htons(*protocol));
		if (rc != 0) {
			// The buffer still belongs to this method when push fails. Once it has gone to
			// netdev_tx below, it is not touched again, whatever the result.
			free_iob(iobuf);
			return efi_snp_status(rc);
		}
	}
	int rc = netdev_tx(netdev, iobuf);
	if (rc != 0)
		return efi_snp_status(rc);
	// The data was copied, so this pointer is kept only to be reported back. The indices run
	// freely and 32 divides 2^32, so slots stay in order when they wrap: tx_prod 33 uses slot 1.
	snpdev->tx_done[snpdev->tx_prod++ % EFI_SNP_TX_RING] = buffer;
	snpdev->interrupts |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_snp_receive(efi_simple_network_protocol* snp, uintptr_t* header_size, uintptr_t* buffer_size,
				  void* buffer, efi_mac_address* src_addr, efi_mac_address* dest_addr,
				  uint16_t* protocol) {
	efi_snp_device* snpdev;
	// A null buffer is accepted only with a size of zero, where the copy below moves nothing. The
	// size pointer is tested before it is read.
	if (efi_status st = efi_snp_enter(snp, buffer_size && (buffer || !*buffer_size), &snpdev))
		return st;
	efi_tpl_callback tpl;
	efi_snp_poll(snpdev);
	if (list_empty(&snpdev->rx))
		return EFI_NOT_READY;
	io_buffer* iobuf = list_first_entry(&snpdev->rx, io_buffer, list);
	list_del(&iobuf->list);
	snpdev->rx_count--;

	net_device* netdev = snpdev->netdev;
	const ll_protocol* ll = netdev->ll_protocol;
	// Length and contents are taken before pull, which strips the link header: the caller receives
	// the whole frame, header included.
	size_t len = iob_len(iobuf);
	// A 1514-byte frame and a 1000-byte buffer give a copy of 1000, a reported size of 1514 and
	// EFI_BUFFER_TOO_SMALL.
	size_t copy = len < *buffer_size ? len : *buffer_size;
	memcpy(buffer, iobuf->data, copy);
	*buffer_size = len;

	const void* ll_dest;
	const void* ll_source;
	uint16_t net_proto;
	unsigned flags;
	int rc = ll->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags);
	// The optional outputs are written only if the header parsed; the buffer and its size have
	// been written either way.
	if (rc == 0) {
		if (header_size)
			*header_size = ll->ll_header_len;
		if (src_addr)
			memcpy(src_addr->addr, ll_source, ll->ll_addr_len);
		if (dest_addr)
			memcpy(dest_addr->addr, ll_dest, ll->ll_addr_len);
		if (protocol)
			*protocol = ntohs(net_proto);
	}
	// Freed only after the address copies, since the pointers from pull may lead into the frame. A
	// parse error takes precedence over a short buffer in the result.
	free_iob(iobuf);
	if (rc != 0)
		return efi_snp_status(rc);
	return copy < len ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

// Copied into each record by probe, which then fills in the two null members, as the event and the
// mode belong to one device.
static const efi_simple_network_protocol efi_snp_template = {
	.revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
	.start = efi_snp_start,
	.stop = efi_snp_stop,
	.initialize = efi_snp_initialize,
	.reset = efi_snp_reset,
	.shutdown = efi_snp_shutdown,
	.receive_filters = efi_snp_receive_filters,
	.station_address = efi_snp_station_address,
	.statistics = efi_snp_statistics,
	.mcast_ip_to_mac = efi_snp_mcast_ip_to_mac,
	.nv_data = efi_snp_nvdata,
	.get_status = efi_snp_get_status,
	.transmit = efi_snp_transmit,
	.receive = efi_snp_receive,
	.wait_for_packet = nullptr,
	.mode = nullptr,
};

// ---- probe and remove -----------------------------------------------------------------

static void efi_snp_free(refcount* refcnt) {
	// Runs when the last reference goes, which may be long after remove if an image still runs on
	// the device. It returns the network device reference taken in probe.
	efi_snp_device* snpdev = container_of(refcnt, efi_snp_device, refcnt);
	netdev_put(snpdev->netdev);
	free(snpdev->path);
	free(snpdev);
}

static void efi_snp_init_mode(efi_snp_device* snpdev) {
	net_device* netdev = snpdev->netdev;
	const ll_protocol* ll = netdev->ll_protocol;
	efi_simple_network_mode* mode = &snpdev->mode;
	mode->state = EfiSimpleNetworkStopped;
	mode->hw_address_size = ll->ll_addr_len;
	mode->media_header_size = ll->ll_header_len;
	// The MTU leaves out the link header, which is why transmit adds the header length to this
	// limit.
	mode->max_packet_size = static_cast<uint32_t>(netdev->mtu);
	mode->receive_filter_mask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
				    EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
	memcpy(mode->current_address.addr, netdev->ll_addr, ll->ll_addr_len);
	memcpy(mode->broadcast_address.addr, netdev->ll_broadcast, ll->ll_addr_len);
	// The permanent address is worked out from the hardware address, not from the current link
	// address, so it stays a valid reset target after the station address changes.
	ll->init_addr(netdev->hw_addr, mode->permanent_address.addr);
	// The swap has to come before the narrowing: on a little-endian machine a stored 0x0100
	// becomes 0x0001 and then 1, while a bare cast would give 0.
	mode->if_type = static_cast<uint8_t>(ntohs(ll->ll_proto));
	mode->mac_address_changeable = 1;
	mode->multiple_tx_supported = 0;
	mode->media_present_supported = 1;
	mode->media_present = netdev_link_ok(netdev);
}

static void efi_snp_uninstall(efi_snp_device* snpdev) {
	// The GUID and interface pairs must match those probe installed, pointer for pointer, and the
	// list ends with a null. One NII instance serves under two GUIDs.
	bs()->uninstall_multiple_protocol_interfaces(
		snpdev->handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snpdev->snp, &EFI_DEVICE_PATH_PROTOCOL_GUID,
		snpdev->path, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, &snpdev->nii,
		&EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, &snpdev->nii, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
		&snpdev->name2, &EFI_LOAD_FILE_PROTOCOL_GUID, &snpdev->load_file, nullptr);
}

static int efi_snp_probe(net_device* netdev) {
	// A device that does not hang off an EFI device is passed over with success, since having
	// nothing to expose is no probe failure.
	efi_device* efidev = netdev->dev ? efidev_parent(netdev->dev) : nullptr;
	if (!efidev)
		return 0;
	// Guards the later copies of ll_addr_len bytes into efi_mac_address fields.
	if (netdev->ll_protocol->ll_addr_len > sizeof(efi_mac_address))
		return EFI_SNP_ENOTSUP_ADDR;
	auto* snpdev = static_cast<efi_snp_device*>(zalloc(sizeof(efi_snp_device)));
	if (!snpdev)
		return EFI_SNP_ENOMEM;
	// This first reference becomes the device list's once probe succeeds; on failure the put at
	// the end of the unwinding drops it.
	ref_init(&snpdev->refcnt, efi_snp_free);
	INIT_LIST_HEAD(&snpdev->list);
	INIT_LIST_HEAD(&snpdev->rx);
	snpdev->netdev = netdev_get(netdev);
	snpdev->efidev = efidev;
	int rc;
	efi_status st;

	snpdev->snp = efi_snp_template;
	snpdev->snp.mode = &snpdev->mode;
	// Its notification polls at TPL_CALLBACK: created at that level, it never runs above it.
	st = bs()->create_event(EVT_NOTIFY_WAIT, TPL_CALLBACK, efi_snp_wait_for_packet, snpdev,
				&snpdev->snp.wait_for_packet);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_SNP_OBJECT, 1);
		goto err_event;
	}

	// The instances are all filled before installation, because the firmware can hand them to
	// others as soon as they are installed.
	efi_snp_init_mode(snpdev);
	efi_undi_init(snpdev);
	efi_snp_name_init(snpdev);
	efi_snp_load_file_init(snpdev);

	snpdev->path = efi_snp_path(snpdev);
	if (!snpdev->path) {
		rc = EFI_SNP_ENOMEM_PATH;
		goto err_path;
	}

	// The handle is still null from zalloc, which makes the firmware create a new one and store it
	// in the record.
	st = bs()->install_multiple_protocol_interfaces(
		&snpdev->handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snpdev->snp, &EFI_DEVICE_PATH_PROTOCOL_GUID,
		snpdev->path, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, &snpdev->nii,
		&EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, &snpdev->nii, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
		&snpdev->name2, &EFI_LOAD_FILE_PROTOCOL_GUID, &snpdev->load_file, nullptr);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_SNP_OBJECT, 2);
		goto err_install;
	}

	// The last argument carries on from the platform error sites 1 and 2 above, so each failing
	// step has its own error.
	rc = efi_snp_open_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, 3);
	if (rc != 0)
		goto err_open_nii;
	rc = efi_snp_open_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, 4);
	if (rc != 0)
		goto err_open_nii31;

	rc = efi_child_add(efidev->device, snpdev->handle);
	if (rc != 0)
		goto err_child;

	// The configuration forms are optional.
	efi_snp_hii_install(snpdev);

	// Listed last, so a method called during the steps above finds no owner and gets
	// EFI_INVALID_PARAMETER instead of a half-built device.
	list_add(&snpdev->list, &efi_snp_devices);
	efi_snp_set_state(snpdev);
	return 0;

// The labels undo the steps in reverse, each falling into the next, so a new step in probe needs
// its undo at the matching place.
err_child:
	efi_snp_close_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31);
err_open_nii31:
	efi_snp_close_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID);
err_open_nii:
	efi_snp_uninstall(snpdev);
err_install:
	free(snpdev->path);
	// Cleared because the final put can free the record, and efi_snp_free frees the path too.
	snpdev->path = nullptr;
err_path:
	bs()->close_event(snpdev->snp.wait_for_packet);
err_event:
	efi_snpdev_put(snpdev);
	return rc;
}

static void efi_snp_notify(net_device* netdev) {
	efi_snp_device* snpdev = efi_snp_find_by_netdev(netdev);
	if (!snpdev)
		return;
	// Refreshes the link state first and then the derived state, as the device may have been
	// opened or closed by other code.
	snpdev->mode.media_present = netdev_link_ok(netdev);
	efi_snp_set_state(snpdev);
}

static void efi_snp_remove(net_device* netdev) {
	efi_snp_device* snpdev = efi_snp_find_by_netdev(netdev);
	if (!snpdev)
		return;
	// Unlisting first makes later method calls fail their owner lookup while the rest is taken
	// apart.
	list_del_init(&snpdev->list);
	efi_snp_hii_uninstall(snpdev);
	efi_child_del(snpdev->efidev->device, snpdev->handle);
	// The exclusive opens must be closed before the interfaces are uninstalled, or they would
	// still count as in use.
	efi_snp_close_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID);
	efi_snp_close_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31);
	efi_snp_uninstall(snpdev);
	efi_snp_flush(snpdev);
	// The event's context is this record, so it goes before the reference is dropped.
	bs()->close_event(snpdev->snp.wait_for_packet);
	// The record can outlive this call, so pointers to things that are now gone are cleared.
	snpdev->snp.wait_for_packet = nullptr;
	snpdev->efidev = nullptr;
	// An image running on the device keeps the record (its path and handle) until it
	// returns; the path is freed with the record then.
	efi_snpdev_put(snpdev);
}

NET_DRIVER(NET_DRIVER_ORDER_SNP)
efi_snp_driver = {.name = "SNP", .probe = efi_snp_probe, .notify = efi_snp_notify, .remove = efi_snp_remove};

} // namespace tarn
