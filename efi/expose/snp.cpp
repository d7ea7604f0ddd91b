// Network devices exposed to the firmware: Simple Network, the Network Interface
// Identifier with a software UNDI, Component Name 2, Load File and a device path on a
// child handle of each firmware NIC that Tarn drives. While Tarn holds the network
// claim every entry here refuses work, so the firmware and Tarn never drive one NIC
// at the same time.
#include "efi/expose/snp.h"
#include "core/console.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "efi/strings.h"
#include "efi/protocols/undi.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "support/endian.h"
#include "support/utility.h"

namespace tarn {

constexpr int EFI_SNP_ENOTSUP_ADDR = make_error(ENOTSUP, EFI_SNP_OBJECT, 1);
constexpr int EFI_SNP_ENOMEM = make_error(ENOMEM, EFI_SNP_OBJECT, 1);
constexpr int EFI_SNP_ENOMEM_PATH = make_error(ENOMEM, EFI_SNP_OBJECT, 2);
constexpr int EFI_SNP_ENOBUFS_RX = make_error(ENOBUFS, EFI_SNP_OBJECT, 1);

static list_head efi_snp_devices = LIST_HEAD_INIT(efi_snp_devices);

// The one "!PXE" structure of every exposed UNDI; the firmware wants it 16-byte aligned.
alignas(16) static pxe_sw_undi efi_snp_undi = {
	PXE_ROMID_SIGNATURE,
	sizeof(pxe_sw_undi),
	0,
	2,
	0,
	3,
	1,
	0,
	0,
	PXE_ROMID_IMP_SW_VIRT_ADDR | PXE_ROMID_IMP_STATION_ADDR_SETTABLE |
		PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED | PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED |
		PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED | PXE_ROMID_IMP_TX_COMPLETE_INT_SUPPORTED |
		PXE_ROMID_IMP_PACKET_RX_INT_SUPPORTED,
	0,
	{0, 0, 0},
	1,
	{0},
};

static efi_boot_services* bs() { return efi_systab->boot_services; }

// An error that carries no firmware status must still not read as success.
static efi_status efi_snp_status(int rc) {
	if (rc == 0)
		return EFI_SUCCESS;
	efi_status st = error_to_efi(rc);
	return efi_is_error(st) ? st : EFI_DEVICE_ERROR;
}

// ---- state and claim ------------------------------------------------------------------

static void efi_snp_set_state(efi_snp_device* snpdev) {
	if (!snpdev->started)
		snpdev->mode.state = EfiSimpleNetworkStopped;
	else if (!netdev_is_open(snpdev->netdev) || efi_snp_claimed())
		snpdev->mode.state = EfiSimpleNetworkStarted;
	else
		snpdev->mode.state = EfiSimpleNetworkInitialized;
}

void efi_snp_claim_changed() {
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) efi_snp_set_state(snpdev);
}

// ---- finders --------------------------------------------------------------------------

efi_snp_device* efi_snp_find_by_netdev(net_device* netdev) {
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
	net_device* netdev = last_opened_netdev();
	return netdev ? efi_snp_find_by_netdev(netdev) : nullptr;
}

// ---- receive queue --------------------------------------------------------------------

// Takes every frame the device received, so Tarn's own stack never sees it.
static void efi_snp_poll(efi_snp_device* snpdev) {
	netdev_poll(snpdev->netdev);
	while (io_buffer* iobuf = netdev_rx_dequeue(snpdev->netdev)) {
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
	list_for_each_entry_safe(iobuf, &snpdev->rx, io_buffer, list) {
		list_del(&iobuf->list);
		free_iob(iobuf);
	}
	snpdev->rx_count = 0;
	snpdev->tx_cons = snpdev->tx_prod;
	snpdev->interrupts = 0;
}

static void EFIAPI efi_snp_wait_for_packet(efi_event, void* context) {
	auto* snpdev = static_cast<efi_snp_device*>(context);
	if (!netdev_is_open(snpdev->netdev) || efi_snp_claimed())
		return;
	efi_tpl_callback tpl;
	efi_snp_poll(snpdev);
}

// ---- Simple Network -------------------------------------------------------------------

// A caller that kept the protocol past the device's removal gets nowhere.
static efi_snp_device* efi_snp_of(efi_simple_network_protocol* snp) {
	efi_snp_device* snpdev = snp ? container_of(snp, efi_snp_device, snp) : nullptr;
	return (snpdev && !snpdev->removed) ? snpdev : nullptr;
}

// What every method checks first: a live device, sound arguments, and no claim by
// Tarn's own stack.
static efi_status efi_snp_enter(efi_simple_network_protocol* snp, bool args_ok, efi_snp_device** snpdev) {
	*snpdev = efi_snp_of(snp);
	if (!*snpdev || !args_ok)
		return EFI_INVALID_PARAMETER;
	return efi_snp_claimed() ? EFI_NOT_READY : EFI_SUCCESS;
}

static efi_status efi_snp_set_started(efi_simple_network_protocol* snp, int started) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	snpdev->started = started;
	efi_snp_set_state(snpdev);
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_start(efi_simple_network_protocol* snp) { return efi_snp_set_started(snp, 1); }
static efi_status EFIAPI efi_snp_stop(efi_simple_network_protocol* snp) { return efi_snp_set_started(snp, 0); }

static efi_status efi_snp_open(efi_snp_device* snpdev) {
	int rc = netdev_open(snpdev->netdev);
	if (rc == 0)
		efi_snp_set_state(snpdev);
	return efi_snp_status(rc);
}

static efi_status EFIAPI efi_snp_initialize(efi_simple_network_protocol* snp, uintptr_t, uintptr_t) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	efi_tpl_callback tpl;
	return efi_snp_open(snpdev);
}

// Closes the device and drops what the consumer had not collected.
static void efi_snp_close(efi_snp_device* snpdev) {
	netdev_close(snpdev->netdev);
	efi_snp_set_state(snpdev);
	efi_snp_flush(snpdev);
}

static efi_status EFIAPI efi_snp_reset(efi_simple_network_protocol* snp, efi_boolean) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	efi_tpl_callback tpl;
	efi_snp_close(snpdev);
	return efi_snp_open(snpdev);
}

static efi_status EFIAPI efi_snp_shutdown(efi_simple_network_protocol* snp) {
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

static efi_status EFIAPI efi_snp_station_address(efi_simple_network_protocol* snp, efi_boolean reset,
						 efi_mac_address* new_address) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, reset || new_address, &snpdev))
		return st;
	net_device* netdev = snpdev->netdev;
	size_t len = netdev->ll_protocol->ll_addr_len;
	const uint8_t* addr = reset ? snpdev->mode.permanent_address.addr : new_address->addr;
	memcpy(netdev->ll_addr, addr, len);
	memcpy(snpdev->mode.current_address.addr, addr, len);
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_statistics(efi_simple_network_protocol* snp, efi_boolean reset, uintptr_t* size,
					    efi_network_statistics* table) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, size || !table, &snpdev))
		return st;
	net_device* netdev = snpdev->netdev;
	if (size) {
		efi_network_statistics stats{};
		stats.rx_total_frames = uint64_t(netdev->rx_stats.good) + netdev->rx_stats.bad;
		stats.rx_good_frames = netdev->rx_stats.good;
		stats.rx_dropped_frames = netdev->rx_stats.bad;
		stats.tx_total_frames = uint64_t(netdev->tx_stats.good) + netdev->tx_stats.bad;
		stats.tx_good_frames = netdev->tx_stats.good;
		stats.tx_dropped_frames = netdev->tx_stats.bad;
		if (*size > sizeof(stats))
			*size = sizeof(stats);
		if (table)
			memcpy(table, &stats, *size);
	}
	if (reset) {
		memset(&netdev->rx_stats, 0, sizeof(netdev->rx_stats));
		memset(&netdev->tx_stats, 0, sizeof(netdev->tx_stats));
	}
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_mcast_ip_to_mac(efi_simple_network_protocol* snp, efi_boolean ipv6,
						 efi_ip_address* ip, efi_mac_address* mac) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, ip && mac, &snpdev))
		return st;
	const ll_protocol* ll = snpdev->netdev->ll_protocol;
	if (!ll->mc_hash)
		return EFI_UNSUPPORTED;
	return efi_snp_status(ll->mc_hash(ipv6 ? MC_AF_INET6 : MC_AF_INET, ip, mac));
}

static efi_status EFIAPI efi_snp_nvdata(efi_simple_network_protocol* snp, efi_boolean, uintptr_t, uintptr_t,
					void*) {
	if (efi_snp_claimed() && snp)
		return EFI_NOT_READY;
	return EFI_UNSUPPORTED;
}

static efi_status EFIAPI efi_snp_get_status(efi_simple_network_protocol* snp, uint32_t* interrupts,
					    void** tx_buffer) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, true, &snpdev))
		return st;
	efi_tpl_callback tpl;
	efi_snp_poll(snpdev);
	if (interrupts) {
		*interrupts = snpdev->interrupts;
		snpdev->interrupts = 0;
	}
	if (tx_buffer) {
		if (snpdev->tx_cons != snpdev->tx_prod)
			*tx_buffer = snpdev->tx_done[snpdev->tx_cons++ % EFI_SNP_TX_RING];
		else
			*tx_buffer = nullptr;
	}
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_transmit(efi_simple_network_protocol* snp, uintptr_t header_size,
					  uintptr_t buffer_size, void* buffer, efi_mac_address* src_addr,
					  efi_mac_address* dest_addr, uint16_t* protocol) {
	efi_snp_device* snpdev;
	if (efi_status st = efi_snp_enter(snp, buffer != nullptr, &snpdev))
		return st;
	efi_tpl_callback tpl;
	net_device* netdev = snpdev->netdev;
	const ll_protocol* ll = netdev->ll_protocol;
	size_t hlen = ll->ll_header_len;
	if (header_size && (header_size != hlen || !dest_addr || !protocol))
		return EFI_INVALID_PARAMETER;
	// The frame always carries a link header, built here or by the caller.
	if (buffer_size < hlen || buffer_size > snpdev->mode.max_packet_size + hlen)
		return EFI_INVALID_PARAMETER;
	// Nothing leaves until the completion can be reported.
	if (snpdev->tx_prod - snpdev->tx_cons >= EFI_SNP_TX_RING)
		return EFI_NOT_READY;

	size_t payload = buffer_size - hlen;
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + (payload > 128 ? payload : 128));
	if (!iobuf)
		return EFI_OUT_OF_RESOURCES;
	iob_reserve(iobuf, MAX_LL_HEADER_LEN - hlen);
	memcpy(iob_put(iobuf, buffer_size), buffer, buffer_size);
	if (header_size) {
		iob_pull(iobuf, hlen);
		const void* src = src_addr ? src_addr->addr : snpdev->mode.current_address.addr;
		int rc = ll->push(netdev, iobuf, dest_addr->addr, src, htons(*protocol));
		if (rc != 0) {
			free_iob(iobuf);
			return efi_snp_status(rc);
		}
	}
	int rc = netdev_tx(netdev, iobuf);
	if (rc != 0)
		return efi_snp_status(rc);
	snpdev->tx_done[snpdev->tx_prod++ % EFI_SNP_TX_RING] = buffer;
	snpdev->interrupts |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_receive(efi_simple_network_protocol* snp, uintptr_t* header_size,
					 uintptr_t* buffer_size, void* buffer, efi_mac_address* src_addr,
					 efi_mac_address* dest_addr, uint16_t* protocol) {
	efi_snp_device* snpdev;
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
	size_t len = iob_len(iobuf);
	size_t copy = len < *buffer_size ? len : *buffer_size;
	memcpy(buffer, iobuf->data, copy);
	*buffer_size = len;

	const void* ll_dest;
	const void* ll_source;
	uint16_t net_proto;
	unsigned flags;
	int rc = ll->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags);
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
	free_iob(iobuf);
	if (rc != 0)
		return efi_snp_status(rc);
	return copy < len ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

static const efi_simple_network_protocol efi_snp_template = {
	EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
	efi_snp_start,
	efi_snp_stop,
	efi_snp_initialize,
	efi_snp_reset,
	efi_snp_shutdown,
	efi_snp_receive_filters,
	efi_snp_station_address,
	efi_snp_statistics,
	efi_snp_mcast_ip_to_mac,
	efi_snp_nvdata,
	efi_snp_get_status,
	efi_snp_transmit,
	efi_snp_receive,
	nullptr,
	nullptr,
};

// ---- UNDI -----------------------------------------------------------------------------

// A parameter or data block the caller declared at least `size` bytes long; null when
// it is absent, too small or wraps the address space.
static void* efi_undi_block(uint64_t addr, uint16_t have, size_t size) {
	if (!addr || have < size || addr + size < addr)
		return nullptr;
	return reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
}
template <typename T> T* efi_undi_cpb(pxe_cdb* cdb) {
	return static_cast<T*>(efi_undi_block(cdb->cpb_addr, cdb->cpb_size, sizeof(T)));
}
template <typename T> T* efi_undi_db(pxe_cdb* cdb) {
	return static_cast<T*>(efi_undi_block(cdb->db_addr, cdb->db_size, sizeof(T)));
}

static efi_status efi_undi_fill_header(efi_snp_device* snpdev, pxe_cdb* cdb) {
	net_device* netdev = snpdev->netdev;
	const ll_protocol* ll = netdev->ll_protocol;
	const uint8_t* src;
	const uint8_t* dest;
	uint16_t net_proto;
	uint64_t header;
	size_t room;
	if (cdb->op_flags & PXE_OPFLAGS_FILL_HEADER_FRAGMENTED) {
		auto* cpb = efi_undi_block(cdb->cpb_addr, cdb->cpb_size, offsetof(pxe_cpb_fill_header_fragmented, frag_desc) + sizeof(pxe_cpb_fill_header_fragmented::frag_desc[0]));
		if (!cpb)
			return EFI_INVALID_PARAMETER;
		auto* frag = static_cast<pxe_cpb_fill_header_fragmented*>(cpb);
		if (frag->frag_cnt < 1)
			return EFI_INVALID_PARAMETER;
		src = frag->src_addr;
		dest = frag->dest_addr;
		net_proto = frag->protocol;
		header = frag->frag_desc[0].frag_addr;
		room = frag->frag_desc[0].frag_len;
	} else {
		auto* cpb = efi_undi_cpb<pxe_cpb_fill_header>(cdb);
		if (!cpb)
			return EFI_INVALID_PARAMETER;
		src = cpb->src_addr;
		dest = cpb->dest_addr;
		net_proto = cpb->protocol;
		header = cpb->media_header;
		room = cpb->media_header_len;
	}
	// The header is written where the caller said, into no less room than it needs.
	if (!header || room < ll->ll_header_len)
		return EFI_INVALID_PARAMETER;
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN);
	if (!iobuf)
		return EFI_OUT_OF_RESOURCES;
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);
	int rc = ll->push(netdev, iobuf, dest, src, net_proto);
	if (rc == 0)
		memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(header)), iobuf->data, iob_len(iobuf));
	free_iob(iobuf);
	return efi_snp_status(rc);
}

static efi_status efi_undi_get_status(efi_snp_device* snpdev, pxe_cdb* cdb) {
	// The data block may be shorter than the full record: fewer completed buffers fit.
	auto* db = static_cast<pxe_db_get_status*>(efi_undi_block(cdb->db_addr, cdb->db_size, offsetof(pxe_db_get_status, tx_buffer)));
	if (!db)
		return EFI_INVALID_PARAMETER;
	uint32_t interrupts;
	void* txbuf;
	efi_status st = efi_snp_get_status(&snpdev->snp, &interrupts, &txbuf);
	if (efi_is_error(st))
		return st;
	size_t db_len = cdb->db_size < sizeof(*db) ? cdb->db_size : sizeof(*db);
	memset(db, 0, db_len);
	if (interrupts & EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT)
		cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_RECEIVE;
	if (interrupts & EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT)
		cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_TRANSMIT;
	if (txbuf && db_len >= offsetof(pxe_db_get_status, tx_buffer) + sizeof(uint64_t)) {
		db->tx_buffer[0] = reinterpret_cast<uintptr_t>(txbuf);
	} else {
		cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN;
		if (snpdev->tx_cons == snpdev->tx_prod)
			cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_TXBUF_QUEUE_EMPTY;
	}
	if (!list_empty(&snpdev->rx))
		db->rx_frame_len = static_cast<uint32_t>(iob_len(list_first_entry(&snpdev->rx, io_buffer, list)));
	if (!netdev_link_ok(snpdev->netdev))
		cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_NO_MEDIA;
	return EFI_SUCCESS;
}

static efi_status efi_undi_command(efi_snp_device* snpdev, pxe_cdb* cdb) {
	efi_simple_network_protocol* snp = &snpdev->snp;
	net_device* netdev = snpdev->netdev;
	const ll_protocol* ll = netdev->ll_protocol;
	switch (cdb->op_code) {
	case PXE_OPCODE_GET_STATE:
		// One state in the low two bits, not a set of flags.
		if (snpdev->mode.state == EfiSimpleNetworkInitialized)
			cdb->stat_flags |= PXE_STATFLAGS_GET_STATE_INITIALIZED;
		else if (snpdev->mode.state == EfiSimpleNetworkStarted)
			cdb->stat_flags |= PXE_STATFLAGS_GET_STATE_STARTED;
		return EFI_SUCCESS;
	case PXE_OPCODE_START:
		return efi_snp_start(snp);
	case PXE_OPCODE_STOP:
		return efi_snp_stop(snp);
	case PXE_OPCODE_GET_INIT_INFO: {
		auto* db = efi_undi_db<pxe_db_get_init_info>(cdb);
		if (!db)
			return EFI_INVALID_PARAMETER;
		memset(db, 0, sizeof(*db));
		db->frame_data_len = static_cast<uint32_t>(netdev->max_pkt_len - ll->ll_header_len);
		db->media_header_len = ll->ll_header_len;
		db->hw_addr_len = ll->ll_addr_len;
		db->if_type = static_cast<uint8_t>(ntohs(ll->ll_proto));
		cdb->stat_flags |= PXE_STATFLAGS_CABLE_DETECT_SUPPORTED | PXE_STATFLAGS_GET_STATUS_NO_MEDIA_SUPPORTED;
		return EFI_SUCCESS;
	}
	case PXE_OPCODE_INITIALIZE: {
		efi_status st = efi_snp_initialize(snp, 0, 0);
		if (!efi_is_error(st) && !netdev_link_ok(netdev))
			cdb->stat_flags |= PXE_STATFLAGS_INITIALIZED_NO_MEDIA;
		return st;
	}
	case PXE_OPCODE_RESET:
		return efi_snp_reset(snp, 0);
	case PXE_OPCODE_SHUTDOWN:
		return efi_snp_shutdown(snp);
	case PXE_OPCODE_RECEIVE_FILTERS:
		cdb->stat_flags |= PXE_STATFLAGS_RECEIVE_FILTER_UNICAST | PXE_STATFLAGS_RECEIVE_FILTER_BROADCAST |
				   PXE_STATFLAGS_RECEIVE_FILTER_PROMISCUOUS | PXE_STATFLAGS_RECEIVE_FILTER_ALL_MULTICAST;
		return EFI_SUCCESS;
	case PXE_OPCODE_STATION_ADDRESS: {
		bool reset = cdb->op_flags & PXE_OPFLAGS_STATION_ADDRESS_RESET;
		auto* cpb = efi_undi_cpb<pxe_cpb_station_address>(cdb);
		if ((cdb->cpb_addr && !cpb) || (cdb->db_addr && !efi_undi_db<pxe_db_station_address>(cdb)))
			return EFI_INVALID_PARAMETER;
		if (cpb || reset) {
			efi_status st = efi_snp_station_address(snp, reset, reinterpret_cast<efi_mac_address*>(cpb));
			if (efi_is_error(st))
				return st;
		}
		if (auto* db = efi_undi_db<pxe_db_station_address>(cdb)) {
			memcpy(db->station_addr, snpdev->mode.current_address.addr, sizeof(db->station_addr));
			memcpy(db->broadcast_addr, snpdev->mode.broadcast_address.addr, sizeof(db->broadcast_addr));
			memcpy(db->permanent_addr, snpdev->mode.permanent_address.addr, sizeof(db->permanent_addr));
		}
		return EFI_SUCCESS;
	}
	case PXE_OPCODE_GET_STATUS:
		return efi_undi_get_status(snpdev, cdb);
	case PXE_OPCODE_FILL_HEADER:
		return efi_undi_fill_header(snpdev, cdb);
	case PXE_OPCODE_TRANSMIT: {
		auto* cpb = efi_undi_cpb<pxe_cpb_transmit>(cdb);
		if (!cpb || !cpb->frame_addr)
			return EFI_INVALID_PARAMETER;
		return efi_snp_transmit(snp, 0, cpb->data_len, reinterpret_cast<void*>(static_cast<uintptr_t>(cpb->frame_addr)),
					nullptr, nullptr, nullptr);
	}
	case PXE_OPCODE_RECEIVE: {
		auto* cpb = efi_undi_cpb<pxe_cpb_receive>(cdb);
		auto* db = efi_undi_db<pxe_db_receive>(cdb);
		if (!cpb || !db || !cpb->buffer_addr)
			return EFI_INVALID_PARAMETER;
		efi_mac_address src, dest;
		uintptr_t header_len = 0, len = cpb->buffer_len;
		uint16_t proto = 0;
		efi_status st = efi_snp_receive(snp, &header_len, &len,
						reinterpret_cast<void*>(static_cast<uintptr_t>(cpb->buffer_addr)), &src,
						&dest, &proto);
		if (efi_is_error(st))
			return st;
		memset(db, 0, sizeof(*db));
		memcpy(db->src_addr, src.addr, sizeof(db->src_addr));
		memcpy(db->dest_addr, dest.addr, sizeof(db->dest_addr));
		db->frame_len = static_cast<uint32_t>(len);
		db->protocol = proto;
		db->media_header_len = static_cast<uint16_t>(header_len);
		db->type = PXE_FRAME_TYPE_PROMISCUOUS;
		return EFI_SUCCESS;
	}
	default:
		return EFI_UNSUPPORTED;
	}
}

static uint16_t efi_undi_statcode(efi_status st) {
	switch (st) {
	case EFI_INVALID_PARAMETER:
		return PXE_STATCODE_INVALID_PARAMETER;
	case EFI_UNSUPPORTED:
		return PXE_STATCODE_UNSUPPORTED;
	case EFI_NOT_READY:
		return PXE_STATCODE_NO_DATA;
	case EFI_OUT_OF_RESOURCES:
		return PXE_STATCODE_BUFFER_FULL;
	case EFI_PROTOCOL_ERROR:
		return PXE_STATCODE_DEVICE_FAILURE;
	default:
		return PXE_STATCODE_INVALID_CDB;
	}
}

void EFIAPI efi_undi_issue(uint64_t cdb_addr) {
	auto* cdb = reinterpret_cast<pxe_cdb*>(static_cast<uintptr_t>(cdb_addr));
	if (!cdb)
		return;
	efi_snp_device* found = nullptr;
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) {
		if (snpdev->nii.if_num == cdb->if_num) {
			found = snpdev;
			break;
		}
	}
	if (!found) {
		cdb->stat_code = PXE_STATCODE_INVALID_CDB;
		cdb->stat_flags = PXE_STATFLAGS_COMMAND_FAILED;
		return;
	}
	if (efi_snp_claimed()) {
		cdb->stat_code = PXE_STATCODE_BUSY;
		cdb->stat_flags = PXE_STATFLAGS_COMMAND_FAILED;
		return;
	}
	cdb->stat_code = PXE_STATCODE_SUCCESS;
	cdb->stat_flags = PXE_STATFLAGS_COMMAND_COMPLETE;
	efi_status st = efi_undi_command(found, cdb);
	if (efi_is_error(st)) {
		cdb->stat_flags = static_cast<uint16_t>((cdb->stat_flags & 0x3fff) | PXE_STATFLAGS_COMMAND_FAILED);
		cdb->stat_code = efi_undi_statcode(st);
	}
}

// ---- Component Name 2 and Load File ----------------------------------------------------

static efi_status EFIAPI efi_snp_get_driver_name(efi_component_name2_protocol* name2, char*, char16_t** name) {
	if (!name2 || !name)
		return EFI_INVALID_PARAMETER;
	*name = container_of(name2, efi_snp_device, name2)->driver_name;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_get_controller_name(efi_component_name2_protocol* name2, efi_handle, efi_handle,
						     char*, char16_t** name) {
	if (!name2 || !name)
		return EFI_INVALID_PARAMETER;
	*name = container_of(name2, efi_snp_device, name2)->controller_name;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_load_file(efi_load_file_protocol* load_file, efi_device_path_protocol*,
					   efi_boolean boot_policy, uintptr_t*, void*) {
	if (!load_file)
		return EFI_INVALID_PARAMETER;
	if (!boot_policy)
		return EFI_UNSUPPORTED;
	efi_snp_device* snpdev = efi_snpdev_get(container_of(load_file, efi_snp_device, load_file));
	efi_snp_add_claim(+1);
	retry_timer_start_fixed(&efi_watchdog, 0);
	int rc = snpdev->removed ? make_error(ENODEV, EFI_SNP_OBJECT, 1) : boot_main(snpdev->netdev);
	if (rc == 0)
		console_configure(nullptr);
	retry_timer_stop(&efi_watchdog);
	efi_snp_add_claim(-1);
	efi_snpdev_put(snpdev);
	return efi_snp_status(rc);
}

// ---- probe and remove -----------------------------------------------------------------

static void efi_snp_free(refcount* refcnt) {
	efi_snp_device* snpdev = container_of(refcnt, efi_snp_device, refcnt);
	netdev_put(snpdev->netdev);
	free(snpdev->path);
	free(snpdev);
}

// The UNDI structure's interface count covers the highest IfNum, its bytes sum to 0.
static void efi_snp_undi_count(unsigned if_num) {
	unsigned highest = efi_snp_undi.if_cnt | (efi_snp_undi.if_cnt_ext << 8);
	if (if_num > highest) {
		efi_snp_undi.if_cnt = static_cast<uint8_t>(if_num);
		efi_snp_undi.if_cnt_ext = static_cast<uint8_t>(if_num >> 8);
	}
	efi_snp_undi.fudge = 0;
	uint8_t sum = 0;
	auto* bytes = reinterpret_cast<const uint8_t*>(&efi_snp_undi);
	for (size_t i = 0; i < sizeof(efi_snp_undi); i++)
		sum = static_cast<uint8_t>(sum + bytes[i]);
	efi_snp_undi.fudge = static_cast<uint8_t>(-sum);
}

// The parent's path, a MAC address node, the end node.
static efi_device_path_protocol* efi_snp_path(efi_snp_device* snpdev) {
	const efi_device_path_protocol* parent = snpdev->efidev->path;
	size_t prefix = efi_devpath_len(parent) - sizeof(efi_device_path_protocol);
	constexpr size_t mac_len = 37;
	auto* path = static_cast<uint8_t*>(zalloc(prefix + mac_len + sizeof(efi_device_path_protocol)));
	if (!path)
		return nullptr;
	memcpy(path, parent, prefix);
	uint8_t* mac = path + prefix;
	mac[0] = MESSAGING_DEVICE_PATH;
	mac[1] = 11;
	mac[2] = mac_len;
	mac[3] = 0;
	memcpy(mac + 4, snpdev->netdev->ll_addr, snpdev->netdev->ll_protocol->ll_addr_len);
	mac[4 + 32] = snpdev->mode.if_type;
	uint8_t* end = mac + mac_len;
	end[0] = END_DEVICE_PATH_TYPE;
	end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
	end[2] = sizeof(efi_device_path_protocol);
	end[3] = 0;
	return reinterpret_cast<efi_device_path_protocol*>(path);
}

static void efi_snp_init_mode(efi_snp_device* snpdev) {
	net_device* netdev = snpdev->netdev;
	const ll_protocol* ll = netdev->ll_protocol;
	efi_simple_network_mode* mode = &snpdev->mode;
	mode->state = EfiSimpleNetworkStopped;
	mode->hw_address_size = ll->ll_addr_len;
	mode->media_header_size = ll->ll_header_len;
	mode->max_packet_size = static_cast<uint32_t>(netdev->mtu);
	mode->receive_filter_mask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
				    EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
	memcpy(mode->current_address.addr, netdev->ll_addr, ll->ll_addr_len);
	memcpy(mode->broadcast_address.addr, netdev->ll_broadcast, ll->ll_addr_len);
	ll->init_addr(netdev->hw_addr, mode->permanent_address.addr);
	mode->if_type = static_cast<uint8_t>(ntohs(ll->ll_proto));
	mode->mac_address_changeable = 1;
	mode->multiple_tx_supported = 0;
	mode->media_present_supported = 1;
	mode->media_present = netdev_link_ok(netdev);
}

static void efi_snp_init_names(efi_snp_device* snpdev) {
	net_device* netdev = snpdev->netdev;
	const char* driver = (netdev->dev && netdev->dev->driver_name) ? netdev->dev->driver_name : "";
	wide_snprintf(snpdev->name, sizeof(snpdev->name) / sizeof(char16_t), "%s", netdev->name);
	wide_snprintf(snpdev->driver_name, sizeof(snpdev->driver_name) / sizeof(char16_t), "%s %s", "Tarn",
		      driver);
	wide_snprintf(snpdev->controller_name, sizeof(snpdev->controller_name) / sizeof(char16_t),
		      "%s %s (%s, %s)", "Tarn", driver, netdev->name, netdev->ll_protocol->ntoa(netdev->ll_addr));
}

static void efi_snp_uninstall(efi_snp_device* snpdev) {
	bs()->uninstall_multiple_protocol_interfaces(
		snpdev->handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snpdev->snp, &EFI_DEVICE_PATH_PROTOCOL_GUID,
		snpdev->path, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, &snpdev->nii,
		&EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, &snpdev->nii, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
		&snpdev->name2, &EFI_LOAD_FILE_PROTOCOL_GUID, &snpdev->load_file, nullptr);
}

// Tarn holds its own NII exclusively, so that no firmware driver layers itself on it.
static int efi_snp_open_nii(efi_snp_device* snpdev, const efi_guid* guid, unsigned site) {
	void* intf;
	efi_status st = bs()->open_protocol(snpdev->handle, guid, &intf, efi_image_handle, snpdev->handle,
					    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	return efi_is_error(st) ? make_platform_error(st, EFI_SNP_OBJECT, site) : 0;
}

static void efi_snp_close_nii(efi_snp_device* snpdev, const efi_guid* guid) {
	bs()->close_protocol(snpdev->handle, guid, efi_image_handle, snpdev->handle);
}

static int efi_snp_probe(net_device* netdev) {
	efi_device* efidev = netdev->dev ? efidev_parent(netdev->dev) : nullptr;
	if (!efidev)
		return 0;
	if (netdev->ll_protocol->ll_addr_len > sizeof(efi_mac_address))
		return EFI_SNP_ENOTSUP_ADDR;
	auto* snpdev = static_cast<efi_snp_device*>(zalloc(sizeof(efi_snp_device)));
	if (!snpdev)
		return EFI_SNP_ENOMEM;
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

	efi_snp_init_mode(snpdev);
	snpdev->nii.revision = EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_REVISION;
	snpdev->nii.id = reinterpret_cast<uintptr_t>(&efi_snp_undi);
	memcpy(snpdev->nii.string_id, "UNDI", 4);
	snpdev->nii.type = EFI_NETWORK_INTERFACE_UNDI;
	snpdev->nii.major_ver = 3;
	snpdev->nii.minor_ver = 1;
	snpdev->nii.ipv6_supported = 1;
	snpdev->nii.if_num = static_cast<uint16_t>(netdev->index - 1);
	efi_snp_undi.entry_point = reinterpret_cast<uintptr_t>(efi_undi_issue);
	efi_snp_undi_count(snpdev->nii.if_num);
	snpdev->name2.get_driver_name = efi_snp_get_driver_name;
	snpdev->name2.get_controller_name = efi_snp_get_controller_name;
	snpdev->name2.supported_languages = const_cast<char*>("en");
	snpdev->load_file.load_file = efi_snp_load_file;
	efi_snp_init_names(snpdev);

	snpdev->path = efi_snp_path(snpdev);
	if (!snpdev->path) {
		rc = EFI_SNP_ENOMEM_PATH;
		goto err_path;
	}

	st = bs()->install_multiple_protocol_interfaces(
		&snpdev->handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snpdev->snp, &EFI_DEVICE_PATH_PROTOCOL_GUID,
		snpdev->path, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, &snpdev->nii,
		&EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, &snpdev->nii, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
		&snpdev->name2, &EFI_LOAD_FILE_PROTOCOL_GUID, &snpdev->load_file, nullptr);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_SNP_OBJECT, 2);
		goto err_install;
	}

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

	list_add(&snpdev->list, &efi_snp_devices);
	efi_snp_set_state(snpdev);
	return 0;

err_child:
	efi_snp_close_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31);
err_open_nii31:
	efi_snp_close_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID);
err_open_nii:
	efi_snp_uninstall(snpdev);
err_install:
	free(snpdev->path);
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
	snpdev->mode.media_present = netdev_link_ok(netdev);
	efi_snp_set_state(snpdev);
}

static void efi_snp_remove(net_device* netdev) {
	efi_snp_device* snpdev = efi_snp_find_by_netdev(netdev);
	if (!snpdev)
		return;
	list_del_init(&snpdev->list);
	efi_snp_hii_uninstall(snpdev);
	efi_child_del(snpdev->efidev->device, snpdev->handle);
	efi_snp_close_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID);
	efi_snp_close_nii(snpdev, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31);
	efi_snp_uninstall(snpdev);
	efi_snp_flush(snpdev);
	bs()->close_event(snpdev->snp.wait_for_packet);
	snpdev->snp.wait_for_packet = nullptr;
	snpdev->efidev = nullptr;
	snpdev->removed = 1;
	// An image running on the device keeps the record (its path and handle) until it
	// returns; the path is freed with the record then.
	efi_snpdev_put(snpdev);
}

NET_DRIVER(NET_DRIVER_ORDER_SNP) efi_snp_driver = {"SNP", efi_snp_probe, efi_snp_notify, efi_snp_remove};

} // namespace tarn
