// The Network Interface Identifier of every exposed device and the software UNDI behind
// it: one "!PXE" structure for all devices, whose entry point runs each command block
// through the device's Simple Network methods.
#include "efi/expose/snp.h"
#include "core/iobuf.h"
#include "efi/env.h"
#include "efi/protocols/undi.h"
#include "libc/string.h"
#include "net/netdevice.h"
#include "support/endian.h"
#include "support/utility.h"

namespace tarn {

// The one "!PXE" structure of every exposed UNDI; the firmware wants it 16-byte aligned.
alignas(16) static pxe_sw_undi efi_snp_undi = {
	.signature = PXE_ROMID_SIGNATURE,
	.len = sizeof(pxe_sw_undi),
	.fudge = 0, // set with the interface count
	.rev = 2,
	.if_cnt = 0,
	.major_ver = 3,
	.minor_ver = 1,
	.if_cnt_ext = 0,
	.reserved1 = 0,
	.implementation = PXE_ROMID_IMP_SW_VIRT_ADDR | PXE_ROMID_IMP_STATION_ADDR_SETTABLE |
			  PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED | PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED |
			  PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED | PXE_ROMID_IMP_TX_COMPLETE_INT_SUPPORTED |
			  PXE_ROMID_IMP_PACKET_RX_INT_SUPPORTED,
	.entry_point = 0, // set at the first probe
	.reserved2 = {0, 0, 0},
	.bus_cnt = 1,
	.bus_type = {0},
};

static efi_boot_services* bs() { return efi_systab->boot_services; }

// The UNDI structure's interface count covers the highest IfNum, its bytes sum to 0.
static void efi_snp_undi_count(unsigned if_num) {
	// The count is a 16-bit value split over two byte fields. IfNum 0x0102 is stored as 0x02 in
	// if_cnt and 0x01 in if_cnt_ext. It only grows; removing a device does not lower it.
	unsigned highest = efi_snp_undi.if_cnt | (efi_snp_undi.if_cnt_ext << 8);
	if (if_num > highest) {
		efi_snp_undi.if_cnt = static_cast<uint8_t>(if_num);
		efi_snp_undi.if_cnt_ext = static_cast<uint8_t>(if_num >> 8);
	}
	// The old checksum byte is zeroed so that the sum covers just the other bytes. If they add up
	// to 0xF3 modulo 256, fudge becomes 0x0D and the total wraps to 0.
	efi_snp_undi.fudge = 0;
	uint8_t sum = 0;
	auto* bytes = reinterpret_cast<const uint8_t*>(&efi_snp_undi);
	for (size_t i = 0; i < sizeof(efi_snp_undi); i++)
		sum = static_cast<uint8_t>(sum + bytes[i]);
	efi_snp_undi.fudge = static_cast<uint8_t>(-sum);
}

void efi_undi_init(efi_snp_device* snpdev) {
	// Every device gives the same structure address as its id, so if_num alone tells them apart.
	// It is the network device's index less one: index 1 becomes IfNum 0, the value efi_undi_issue
	// later matches against the command block.
	snpdev->nii = {
		.revision = EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_REVISION,
		.id = reinterpret_cast<uintptr_t>(&efi_snp_undi),
		.image_addr = 0,
		.image_size = 0,
		.string_id = {'U', 'N', 'D', 'I'},
		.type = EFI_NETWORK_INTERFACE_UNDI,
		.major_ver = 3,
		.minor_ver = 1,
		.ipv6_supported = 1,
		.if_num = static_cast<uint16_t>(snpdev->netdev->index - 1),
	};
	// Must be written before the count is updated, because the checksum computed there covers the
	// entry point's bytes as well.
	efi_snp_undi.entry_point = reinterpret_cast<uintptr_t>(efi_undi_issue);
	efi_snp_undi_count(snpdev->nii.if_num);
}

// Tarn holds its own NII exclusively, so that no firmware driver layers itself on it.
int efi_snp_open_nii(efi_snp_device* snpdev, const efi_guid* guid, unsigned site) {
	void* intf;
	// The interface pointer is not used; the open itself is what matters. Tarn's image is the
	// agent and the child handle its own controller, and efi_snp_close_nii has to name the same
	// pair to end this open.
	efi_status st = bs()->open_protocol(snpdev->handle, guid, &intf, efi_image_handle, snpdev->handle,
					    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	return efi_is_error(st) ? make_platform_error(st, EFI_SNP_OBJECT, site) : 0;
}

void efi_snp_close_nii(efi_snp_device* snpdev, const efi_guid* guid) {
	bs()->close_protocol(snpdev->handle, guid, efi_image_handle, snpdev->handle);
}

// ---- UNDI -----------------------------------------------------------------------------

// A parameter or data block the caller declared at least `size` bytes long; null when
// it is absent, too small or wraps the address space.
static void* efi_undi_block(uint64_t addr, uint16_t have, size_t size) {
	// The last test catches wrapping: address 0xFFFFFFFFFFFFFFF8 with size 16 adds up to 8, which
	// is below the address, so the block is refused.
	if (!addr || have < size || addr + size < addr)
		return nullptr;
	return reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
}
template <typename T> T* efi_undi_cpb(pxe_cdb* cdb) {
	// A block longer than T is accepted and one shorter is not. Commands whose block may
	// legitimately be shorter call efi_undi_block with a smaller size instead.
	return static_cast<T*>(efi_undi_block(cdb->cpb_addr, cdb->cpb_size, sizeof(T)));
}
template <typename T> T* efi_undi_db(pxe_cdb* cdb) {
	// Null stands for both an absent and an undersized block; a command that treats these
	// differently must look at db_addr too.
	return static_cast<T*>(efi_undi_block(cdb->db_addr, cdb->db_size, sizeof(T)));
}

// Reduces both parameter block layouts to the same five values, builds the header in a scratch
// buffer through the link layer, and copies it to the caller's address.
static efi_status efi_undi_fill_header(efi_snp_device* snpdev, pxe_cdb* cdb) {
	net_device* netdev = snpdev->netdev;
	const ll_protocol* ll = netdev->ll_protocol;
	const uint8_t* src;
	const uint8_t* dest;
	uint16_t net_proto;
	uint64_t header;
	size_t room;
	// Just the first fragment is used, since it receives the header, so the block must reach to
	// the end of one descriptor and not of the whole array.
	if (cdb->op_flags & PXE_OPFLAGS_FILL_HEADER_FRAGMENTED) {
		auto* cpb = efi_undi_block(cdb->cpb_addr, cdb->cpb_size,
					   offsetof(pxe_cpb_fill_header_fragmented, frag_desc) +
						   sizeof(pxe_cpb_fill_header_fragmented::frag_desc[0]));
		if (!cpb)
			return EFI_INVALID_PARAMETER;
		auto* frag = static_cast<pxe_cpb_fill_header_fragmented*>(cpb);
		// The size check proves that there is room for a first descriptor; this proves that the
		// caller filled one in.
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
	// The whole buffer becomes headroom because push writes the header in front of the data and
	// there is no payload. A 14-byte header then occupies the last 14 bytes, and iob_len is 14.
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);
	int rc = ll->push(netdev, iobuf, dest, src, net_proto);
	// Copied only on success, so a failed push leaves the caller's memory as it was.
	if (rc == 0)
		memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(header)), iobuf->data, iob_len(iobuf));
	free_iob(iobuf);
	return efi_snp_status(rc);
}

static efi_status efi_undi_get_status(efi_snp_device* snpdev, pxe_cdb* cdb) {
	// The data block may be shorter than the full record: fewer completed buffers fit.
	auto* db = static_cast<pxe_db_get_status*>(
		efi_undi_block(cdb->db_addr, cdb->db_size, offsetof(pxe_db_get_status, tx_buffer)));
	if (!db)
		return EFI_INVALID_PARAMETER;
	uint32_t interrupts;
	void* txbuf;
	// This call consumes what it reports: it clears the interrupt bits and takes one completion
	// off the ring. Both outputs are set only on success, so they are not read before the error
	// check.
	efi_status st = efi_snp_get_status(&snpdev->snp, &interrupts, &txbuf);
	if (efi_is_error(st))
		return st;
	// Clears no more than the caller declared, as the block may end before the full record does.
	size_t db_len = cdb->db_size < sizeof(*db) ? cdb->db_size : sizeof(*db);
	memset(db, 0, db_len);
	if (interrupts & EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT)
		cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_RECEIVE;
	if (interrupts & EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT)
		cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_TRANSMIT;
	// One completed buffer at most is returned per command, and only if the declared length covers
	// the first 64-bit slot.
	if (txbuf && db_len >= offsetof(pxe_db_get_status, tx_buffer) + sizeof(uint64_t)) {
		db->tx_buffer[0] = reinterpret_cast<uintptr_t>(txbuf);
	} else {
		cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN;
		// Tested after efi_snp_get_status has advanced tx_cons, so it describes the ring as it now
		// stands.
		if (snpdev->tx_cons == snpdev->tx_prod)
			cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_TXBUF_QUEUE_EMPTY;
	}
	// Looks at the next frame without taking it off the list, so the caller can size its buffer
	// for the RECEIVE command. The length includes the link header.
	if (!list_empty(&snpdev->rx))
		db->rx_frame_len = static_cast<uint32_t>(iob_len(list_first_entry(&snpdev->rx, io_buffer, list)));
	// Asks the device directly instead of using the mode's media_present, which is updated by
	// notification.
	if (!netdev_link_ok(snpdev->netdev))
		cdb->stat_flags |= PXE_STATFLAGS_GET_STATUS_NO_MEDIA;
	return EFI_SUCCESS;
}

// Returns a firmware status for efi_undi_issue to translate. Flags are ORed in because that
// function has already set the completion bits in stat_flags.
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
		// Zeroing first gives the fields not set below a defined value.
		memset(db, 0, sizeof(*db));
		// The packet limit counts the link header and this field does not: 1514 less 14 gives
		// 1500.
		db->frame_data_len = static_cast<uint32_t>(netdev->max_pkt_len - ll->ll_header_len);
		db->media_header_len = ll->ll_header_len;
		db->hw_addr_len = ll->ll_addr_len;
		db->if_type = static_cast<uint8_t>(ntohs(ll->ll_proto));
		// Announces the no-media reporting that GET_STATUS and INITIALIZE carry out.
		cdb->stat_flags |= PXE_STATFLAGS_CABLE_DETECT_SUPPORTED | PXE_STATFLAGS_GET_STATUS_NO_MEDIA_SUPPORTED;
		return EFI_SUCCESS;
	}
	case PXE_OPCODE_INITIALIZE: {
		efi_status st = efi_snp_initialize(snp, 0, 0);
		// Opening without a link still succeeds; the caller learns of it from the flag alone.
		if (!efi_is_error(st) && !netdev_link_ok(netdev))
			cdb->stat_flags |= PXE_STATFLAGS_INITIALIZED_NO_MEDIA;
		return st;
	}
	case PXE_OPCODE_RESET:
		return efi_snp_reset(snp, 0);
	case PXE_OPCODE_SHUTDOWN:
		return efi_snp_shutdown(snp);
	case PXE_OPCODE_RECEIVE_FILTERS:
		// Reports the same fixed set whatever the caller asked for, in line with the Simple
		// Network method, which changes no filter either.
		cdb->stat_flags |= PXE_STATFLAGS_RECEIVE_FILTER_UNICAST | PXE_STATFLAGS_RECEIVE_FILTER_BROADCAST |
				   PXE_STATFLAGS_RECEIVE_FILTER_PROMISCUOUS |
				   PXE_STATFLAGS_RECEIVE_FILTER_ALL_MULTICAST;
		return EFI_SUCCESS;
	case PXE_OPCODE_STATION_ADDRESS: {
		bool reset = cdb->op_flags & PXE_OPFLAGS_STATION_ADDRESS_RESET;
		auto* cpb = efi_undi_cpb<pxe_cpb_station_address>(cdb);
		// Both blocks are optional, but one that is present and too small is an error. Checking
		// them together before the address is touched means a refused command changes nothing.
		if ((cdb->cpb_addr && !cpb) || (cdb->db_addr && !efi_undi_db<pxe_db_station_address>(cdb)))
			return EFI_INVALID_PARAMETER;
		// With neither a new address nor a reset the command is a plain query and goes straight to
		// the report. A reset may come without a parameter block, as efi_snp_station_address then
		// ignores the null pointer.
		if (cpb || reset) {
			efi_status st = efi_snp_station_address(snp, reset, reinterpret_cast<efi_mac_address*>(cpb));
			if (efi_is_error(st))
				return st;
		}
		// Filled after the change, so the caller reads back the address now in force.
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
		// A header size of zero says the frame already has its link header, so no addresses or
		// protocol are passed. The frame address is what GET_STATUS later returns as the completed
		// buffer.
		return efi_snp_transmit(snp, 0, cpb->data_len,
					reinterpret_cast<void*>(static_cast<uintptr_t>(cpb->frame_addr)), nullptr,
					nullptr, nullptr);
	}
	case PXE_OPCODE_RECEIVE: {
		auto* cpb = efi_undi_cpb<pxe_cpb_receive>(cdb);
		auto* db = efi_undi_db<pxe_db_receive>(cdb);
		if (!cpb || !db || !cpb->buffer_addr)
			return EFI_INVALID_PARAMETER;
		efi_mac_address src, dest;
		// len goes in as the buffer's capacity and comes back as the frame's full length.
		uintptr_t header_len = 0, len = cpb->buffer_len;
		uint16_t proto = 0;
		efi_status st = efi_snp_receive(snp, &header_len, &len,
						reinterpret_cast<void*>(static_cast<uintptr_t>(cpb->buffer_addr)), &src,
						&dest, &proto);
		// On an error the data block is left unwritten, including when the frame was longer than
		// the buffer.
		if (efi_is_error(st))
			return st;
		memset(db, 0, sizeof(*db));
		memcpy(db->src_addr, src.addr, sizeof(db->src_addr));
		memcpy(db->dest_addr, dest.addr, sizeof(db->dest_addr));
		db->frame_len = static_cast<uint32_t>(len);
		db->protocol = proto;
		db->media_header_len = static_cast<uint16_t>(header_len);
		// The same type is given for every frame, as nothing here sorts frames by destination.
		db->type = PXE_FRAME_TYPE_PROMISCUOUS;
		return EFI_SUCCESS;
	}
	default:
		return EFI_UNSUPPORTED;
	}
}

// Only failures get here. EFI_NOT_READY becomes "no data" for an empty receive queue and for a
// full completion ring alike; a claim held at entry has already been answered as busy by
// efi_undi_issue.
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
	// Without a command block there is nowhere to put a status, so the call just returns.
	if (!cdb)
		return;
	efi_snp_device* found = nullptr;
	// All devices share this entry point, so the IfNum set in efi_undi_init selects the record.
	// Removed devices are off the list, and commands for them fail below.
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
	// Checked here for every command, because some, such as GET_STATE, never reach a Simple
	// Network method that would check it. It also gives the caller "busy" instead of the "no data"
	// that EFI_NOT_READY maps to.
	if (efi_snp_claimed()) {
		cdb->stat_code = PXE_STATCODE_BUSY;
		cdb->stat_flags = PXE_STATFLAGS_COMMAND_FAILED;
		return;
	}
	// Success is set before the command runs, since the handlers add their flags to this value;
	// setting it afterwards would wipe them out.
	cdb->stat_code = PXE_STATCODE_SUCCESS;
	cdb->stat_flags = PXE_STATFLAGS_COMMAND_COMPLETE;
	efi_status st = efi_undi_command(found, cdb);
	if (efi_is_error(st)) {
		// The completion bits must be cleared before the failure value is ORed in, or the two
		// would mix. The mask keeps the low fourteen bits, so a value of 0xC001 is cut to 0x0001
		// and the handler's own flag survives.
		cdb->stat_flags = static_cast<uint16_t>((cdb->stat_flags & 0x3fff) | PXE_STATFLAGS_COMMAND_FAILED);
		cdb->stat_code = efi_undi_statcode(st);
	}
}

} // namespace tarn
