// The PXE Base Code and Apple NetBoot protocols on a device Tarn exposes, so that a
// loader written for a PXE ROM reuses Tarn's own DHCP answers, TFTP client and UDP.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "efi/env.h"
#include "efi/expose/pxe.h"
#include "efi/owner.h"
#include "efi/protocols/pxe_base_code.h"
#include "libc/string.h"
#include "net/dhcp_pkt.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/tcpip.h"
#include "net/udp.h"

namespace tarn {

namespace {

// Publishes network boot services to EFI images as a record per exposed device, with the mode
// data, one TFTP download and one UDP connection. Each stateful method first looks its record up
// by protocol pointer in a shared list, so a record must be listed before its methods are called.
// Downloads and DHCP run the scheduler in a loop until a result is stored, while UDP reads take at
// most one step and leave waiting to the caller. The UDP connection outlives a call: a one-shot
// process closes it later unless another UDP call cancels that first.
constexpr unsigned EFI_PXE_OBJECT = error_object(platform_object::efi_pxe);
constexpr int ENOMEM_PXE = make_error(ENOMEM, EFI_PXE_OBJECT);
constexpr int ETIMEDOUT_PXE_DHCP = make_error(ETIMEDOUT, EFI_PXE_OBJECT);
// Marks a running transfer in tftp_rc; the wait loop in efi_pxe_mtftp ends when efi_pxe_tftp_close
// replaces it.
constexpr int EINPROGRESS_PXE_TFTP = make_error(EINPROGRESS, EFI_PXE_OBJECT);
constexpr int ERANGE_PXE_TOO_SMALL = make_error(ERANGE, EFI_PXE_OBJECT);
// Ends a size query early once the size is known. efi_pxe_mtftp turns it into success, so the
// caller does not see it.
constexpr int ECANCELED_PXE_SIZE_KNOWN = make_error(ECANCELED, EFI_PXE_OBJECT);
constexpr int ENOTSUP_PXE_FAMILY = make_error(ENOTSUP, EFI_PXE_OBJECT);
// Callers recognise a short buffer by this exact status and then retry with the returned size, so
// the mapping is pinned at compile time.
static_assert(error_to_efi(ERANGE_PXE_TOO_SMALL) == EFI_BUFFER_TOO_SMALL);

constexpr size_t PXE_IPV4_LEN = 4;
// An IPv4 header without options plus the UDP header. An MTU of 1500 leaves 1472 bytes for header
// and data in efi_pxe_udp_write.
constexpr size_t PXE_IP_UDP_HEADERS = 20 + 8;

// What each queued datagram carries in front of its payload.
struct efi_pxe_udp_record {
	// Holds an AF_ value, compared with the sa_family of the record's network protocol.
	uint32_t family;
	uint32_t dest_port; // host order
	uint32_t src_port;
	// Addresses stay in network byte order, as in the socket addresses, so they are compared and
	// copied as plain bytes.
	uint8_t dest[PXE_IPV4_LEN];
	uint8_t src[PXE_IPV4_LEN];
};
// Three 32-bit fields and two addresses make 20 bytes with no padding. The record is pushed and
// pulled as one block, so both sides must agree on this size.
static_assert(sizeof(efi_pxe_udp_record) == 12 + 2 * PXE_IPV4_LEN);

// One exposed device. Both protocol structures are embedded here, so the address of either leads
// back to the record, and base.mode points at the mode member beside it. The record must therefore
// stay at one address while it is installed.
struct efi_pxe {
	refcount refcnt;
	list_head list;
	net_device* netdev;
	efi_handle handle;
	// The image holds pointers to this member and to apple; efi_pxe_of and efi_pxe_of_apple map
	// them back to the record.
	efi_pxe_base_code_protocol base;
	efi_pxe_base_code_mode mode;
	efi_apple_net_boot_protocol apple;
	// Null after a Start that asked for IPv6 or found no IPv4 entry; efi_pxe_udp_read checks it
	// before matching a datagram.
	const tcpip_net_protocol* net;

	// The TFTP download of one Mtftp call, into the caller's buffer.
	object_interface tftp;
	// Borrowed from the caller for the length of one Mtftp call and reset to null before that call
	// returns.
	uint8_t* buffer;
	size_t buffer_len;
	size_t pos;       // where sequential data goes next
	size_t file_size; // the announced size, or the highest offset written
	// Set for a size query: data is counted but not copied, and overflow stays false.
	bool size_only;
	bool overflow;
	size_t announced; // a size announced ahead of the data
	bool data_seen;
	size_t window;
	// EINPROGRESS_PXE_TFTP while the transfer runs, then its final result.
	int tftp_rc;

	// The promiscuous UDP connection of UdpWrite and UdpRead.
	object_interface udp;
	// True exactly while this connection holds one claim from efi_snp_add_claim, which keeps the
	// claims balanced when close runs twice.
	bool udp_open;
	// Received datagrams in order of arrival, each with an efi_pxe_udp_record in front of its
	// payload.
	list_head queue;
	// The pending close of the UDP connection. It runs only between UDP calls, as each call
	// cancels it on entry and schedules it again on exit.
	process proc;
};

list_head efi_pxe_list = LIST_HEAD_INIT(efi_pxe_list);

// The record behind a protocol pointer handed in by an image, found only among those
// installed, so a stray pointer is refused rather than followed.
efi_pxe* efi_pxe_of(const efi_pxe_base_code_protocol* base) { return efi_owner(&efi_pxe_list, &efi_pxe::base, base); }
efi_pxe* efi_pxe_of_apple(const efi_apple_net_boot_protocol* apple) {
	return efi_owner(&efi_pxe_list, &efi_pxe::apple, apple);
}

const tcpip_net_protocol* efi_pxe_net_protocol(sa_family_t family) {
	for (auto& net : TARN_TABLE(tcpip_net_protocols)) {
		if (net.sa_family == family)
			return &net;
	}
	return nullptr;
}

// Runs when the last reference goes, including after a failed install, and gives back the device
// reference taken in efi_pxe_install.
void efi_pxe_free(refcount* refcnt) {
	efi_pxe* pxe = container_of(refcnt, efi_pxe, refcnt);
	netdev_put(pxe->netdev);
	free(pxe);
}

// ---- the mode record from Tarn's own configuration ------------------------------------

void efi_pxe_ip(efi_pxe* pxe) {
	in_addr ip{0}, netmask{0};
	settings* block = netdev_settings(pxe->netdev);
	settings_fetch_ipv4(block, &ip_setting, &ip);
	settings_fetch_ipv4(block, &netmask_setting, &netmask);
	// The address type is larger than an IPv4 address, so it is cleared whole before the first
	// four bytes are filled; otherwise old bytes would remain behind them.
	memset(&pxe->mode.station_ip, 0, sizeof(pxe->mode.station_ip));
	memset(&pxe->mode.subnet_mask, 0, sizeof(pxe->mode.subnet_mask));
	memcpy(pxe->mode.station_ip.v4, &ip, PXE_IPV4_LEN);
	memcpy(pxe->mode.subnet_mask.v4, &netmask, PXE_IPV4_LEN);
}

// Builds one packet straight into the mode record. The flag is cleared first and set last, so a
// builder that fails leaves the packet marked as absent.
void efi_pxe_fake(efi_pxe* pxe, int (*builder)(net_device*, void*, size_t), efi_pxe_base_code_packet* packet,
		  efi_boolean* exists) {
	*exists = 0;
	if (pxe->mode.using_ipv6)
		return;
	if (builder(pxe->netdev, packet->raw, sizeof(packet->raw)) != 0)
		return;
	dhcp_packet pkt;
	dhcppkt_init(&pkt, packet->raw, sizeof(packet->raw));
	// The options in use end here. An end marker is written after them when the buffer still has a
	// byte left, so that a parser stops there and not in the unused rest.
	size_t end = sizeof(dhcphdr) + pkt.options.used_len;
	if (end < sizeof(packet->raw))
		packet->raw[end] = DHCP_END;
	*exists = 1;
}

// Runs at Start and again after a successful Dhcp, so packets an image stored through SetPackets
// in these three places are replaced then. The other packets of the mode are not built here.
void efi_pxe_fake_all(efi_pxe* pxe) {
	efi_pxe_base_code_mode* mode = &pxe->mode;
	efi_pxe_fake(pxe, fake_dhcp_discover, &mode->dhcp_discover, &mode->dhcp_discover_valid);
	efi_pxe_fake(pxe, fake_dhcp_ack, &mode->dhcp_ack, &mode->dhcp_ack_received);
	efi_pxe_fake(pxe, fake_pxebs_ack, &mode->pxe_reply, &mode->pxe_reply_received);
}

// ---- the TFTP download ----------------------------------------------------------------

void efi_pxe_tftp_close(efi_pxe* pxe, int rc) {
	// Restarting the interface rather than shutting it for good leaves it usable for the next
	// Mtftp call.
	interface_restart(&pxe->tftp, rc);
	pxe->tftp_rc = rc;
}

// Data lands in the caller's buffer at its offset. What does not fit is counted but
// not kept, so the caller learns how large a buffer the file needs.
int efi_pxe_tftp_deliver(efi_pxe* pxe, io_buffer* iobuf, xfer_metadata* meta) {
	size_t len = iob_len(iobuf);
	if (meta) {
		// An absolute offset counts from the start of the file, a relative one from the current
		// position. At position 1024, an absolute 512 gives 512 and a relative 512 gives 1536.
		if (meta->flags & XFER_FL_ABS_OFFSET)
			pxe->pos = 0;
		pxe->pos += static_cast<size_t>(meta->offset);
	}
	// An empty delivery that seeks to a positive absolute offset carries no data; it tells how
	// long the file is. A seek to 0 is just a rewind and does not count.
	bool announcement = len == 0 && meta && (meta->flags & XFER_FL_ABS_OFFSET) && meta->offset > 0;
	size_t end = pxe->pos + len;
	// The sum wrapped around, so the position cannot be real. The transfer ends here, before the
	// position is used for a copy.
	if (end < pxe->pos) {
		free_iob(iobuf);
		efi_pxe_tftp_close(pxe, ERANGE_PXE_TOO_SMALL);
		return ERANGE_PXE_TOO_SMALL;
	}
	// Kept as a maximum, since a later seek back to an earlier block must not shrink the size.
	if (end > pxe->file_size)
		pxe->file_size = end;
	// Copies only the part that fits. With a 1000-byte buffer, 200 bytes at position 900 find room
	// for 100; the end, 1100, then sets overflow and becomes the reported size.
	if (!pxe->size_only && pxe->pos < pxe->buffer_len) {
		size_t room = pxe->buffer_len - pxe->pos;
		memcpy(pxe->buffer + pxe->pos, iobuf->data, len < room ? len : room);
	}
	if (!pxe->size_only && end > pxe->buffer_len)
		pxe->overflow = true;
	pxe->pos = end;
	free_iob(iobuf);

	// The two flags record which came first, a size or data, and efi_pxe_tftp_size_known decides
	// by that.
	if (announcement)
		pxe->announced = end;
	else if (len)
		pxe->data_seen = true;
	return 0;
}

// A size announced before any data came from the server's option answer, so it is the
// whole file's: it ends a size query, and a read that cannot fit, without the data.
// (A server without options gets sizes announced block by block, with the data.)
bool efi_pxe_tftp_size_known(efi_pxe* pxe) {
	if (!pxe->announced || pxe->data_seen)
		return false;
	// The file fits the buffer, so the read goes on and fetches the data.
	if (!pxe->size_only && pxe->announced <= pxe->buffer_len)
		return false;
	// For a 5000-byte file and a 4096-byte buffer, the caller gets 5000 and EFI_BUFFER_TOO_SMALL
	// before any block is stored. A size query takes the same path but ends in success.
	pxe->file_size = pxe->announced;
	pxe->overflow = !pxe->size_only;
	efi_pxe_tftp_close(pxe, pxe->size_only ? ECANCELED_PXE_SIZE_KNOWN : ERANGE_PXE_TOO_SMALL);
	return true;
}

// Reports the limit set by efi_pxe_mtftp to the sender; without a limit it is the largest size_t.
size_t efi_pxe_tftp_window(efi_pxe* pxe) { return pxe->window; }

const interface_operation efi_pxe_tftp_ops[] = {
	INTF_OP(xfer_deliver, efi_pxe, efi_pxe_tftp_deliver),
	INTF_OP(xfer_window, efi_pxe, efi_pxe_tftp_window),
	INTF_OP(interface_close, efi_pxe, efi_pxe_tftp_close),
};
const interface_descriptor efi_pxe_tftp_desc = INTF_DESC(efi_pxe, tftp, efi_pxe_tftp_ops);

// ---- the UDP connection ---------------------------------------------------------------

void efi_pxe_udp_close(efi_pxe* pxe, int rc) {
	// Only the first close returns the claim; a repeated one, such as Stop after the scheduled
	// close, skips this.
	if (pxe->udp_open) {
		pxe->udp_open = false;
		efi_snp_add_claim(-1);
	}
	process_del(&pxe->proc);
	interface_restart(&pxe->udp, rc);
	// Datagrams nobody read are dropped with the connection, so a later open starts with an empty
	// queue. The safe iterator is needed because each entry is freed inside the loop.
	list_for_each_entry_safe(iobuf, &pxe->queue, io_buffer, list) {
		list_del(&iobuf->list);
		free_iob(iobuf);
	}
}

void efi_pxe_udp_scheduled_close(efi_pxe* pxe) { efi_pxe_udp_close(pxe, 0); }

int efi_pxe_udp_open(efi_pxe* pxe) {
	// A pending close means the connection is still open from an earlier call. Cancelling it keeps
	// the connection and its queued datagrams for this call, which must schedule the close again
	// when done.
	if (process_running(&pxe->proc)) {
		process_del(&pxe->proc);
		return 0;
	}
	if (pxe->udp_open)
		return 0;
	int rc = udp_open_promiscuous(&pxe->udp);
	if (rc != 0)
		return rc;
	// The flag and the claim change together, and only after the open succeeded, so a failed open
	// leaves nothing to undo.
	pxe->udp_open = true;
	efi_snp_add_claim(+1);
	return 0;
}

// Owns the buffer from here on: it is freed on every refusal and otherwise joins the queue, where
// efi_pxe_udp_read or the close frees it.
int efi_pxe_udp_deliver(efi_pxe* pxe, io_buffer* iobuf, xfer_metadata* meta) {
	auto* src = meta ? reinterpret_cast<const sockaddr_in*>(meta->src) : nullptr;
	auto* dest = meta ? reinterpret_cast<const sockaddr_in*>(meta->dest) : nullptr;
	if (!src || !dest || src->sin_family != AF_INET || dest->sin_family != AF_INET) {
		free_iob(iobuf);
		return ENOTSUP_PXE_FAMILY;
	}
	// The record goes in front of the payload, so the buffer needs 20 spare bytes there before the
	// push below.
	int rc = iob_ensure_headroom(iobuf, sizeof(efi_pxe_udp_record));
	if (rc != 0) {
		free_iob(iobuf);
		return rc;
	}
	// Filled as a local and copied in, as the buffer's data may not be aligned for the 32-bit
	// fields.
	efi_pxe_udp_record rec{};
	rec.family = AF_INET;
	// Ports are kept in host order because the image passes its ports that way, and
	// efi_pxe_udp_accepts compares them directly.
	rec.dest_port = ntohs(dest->sin_port);
	rec.src_port = ntohs(src->sin_port);
	memcpy(rec.dest, &dest->sin_addr, PXE_IPV4_LEN);
	memcpy(rec.src, &src->sin_addr, PXE_IPV4_LEN);
	memcpy(iob_push(iobuf, sizeof(rec)), &rec, sizeof(rec));
	list_add_tail(&iobuf->list, &pxe->queue);
	return 0;
}

const interface_operation efi_pxe_udp_ops[] = {
	INTF_OP(xfer_deliver, efi_pxe, efi_pxe_udp_deliver),
	INTF_OP(interface_close, efi_pxe, efi_pxe_udp_close),
};
const interface_descriptor efi_pxe_udp_desc = INTF_DESC(efi_pxe, udp, efi_pxe_udp_ops);
const process_descriptor efi_pxe_process_desc = PROC_DESC_ONCE(efi_pxe, proc, efi_pxe_udp_scheduled_close);

// ---- PXE Base Code methods ------------------------------------------------------------

efi_status EFIAPI efi_pxe_start(efi_pxe_base_code_protocol* base, efi_boolean use_ipv6) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	efi_pxe_base_code_mode* mode = &pxe->mode;
	// Start discards everything an image set before, including its filter, addresses and packets.
	// A refused IPv6 request also ends with this cleared mode, and started stays 0.
	memset(mode, 0, sizeof(*mode));
	mode->auto_arp = 1;
	mode->ttl = 16;
	mode->tos = 0;
	// With the promiscuous bit set by default, a read that uses the filter accepts every
	// destination until SetIpFilter installs a narrower one.
	mode->ip_filter.filters = EFI_PXE_BASE_CODE_IP_FILTER_STATION_IP | EFI_PXE_BASE_CODE_IP_FILTER_BROADCAST |
				  EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS |
				  EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS_MULTICAST;
	// IPv4 is the only network protocol Tarn has.
	mode->ipv6_available = mode->ipv6_supported = 0;
	pxe->net = efi_pxe_net_protocol(use_ipv6 ? 0 : AF_INET);
	if (use_ipv6 || !pxe->net)
		return EFI_UNSUPPORTED;
	mode->using_ipv6 = 0;
	efi_pxe_ip(pxe);
	efi_pxe_fake_all(pxe);
	mode->started = 1;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_stop(efi_pxe_base_code_protocol* base) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	// Only the started flag is cleared in the mode; addresses and packets stay readable until the
	// next Start.
	pxe->mode.started = 0;
	interface_restart(&pxe->tftp, 0);
	efi_pxe_udp_close(pxe, 0);
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_dhcp(efi_pxe_base_code_protocol* base, efi_boolean) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	// Held while the scheduler runs below. Each path from here must reach the matching release at
	// the end, so failures are carried in rc instead of returning early.
	efi_snp_add_claim(+1);
	int rc = netdev_configure_all(pxe->netdev);
	if (rc == 0) {
		// Each configurator ends by its own time-outs.
		while (netdev_configuration_in_progress(pxe->netdev))
			scheduler_step();
		if (!netdev_configuration_ok(pxe->netdev))
			rc = ETIMEDOUT_PXE_DHCP;
	}
	// The configuration may have brought a new address and new answers, so the mode is rebuilt
	// from them. After a failure it keeps its old contents.
	if (rc == 0) {
		efi_pxe_ip(pxe);
		efi_pxe_fake_all(pxe);
	}
	efi_snp_add_claim(-1);
	return error_to_efi(rc);
}

efi_status EFIAPI efi_pxe_discover(efi_pxe_base_code_protocol*, uint16_t, uint16_t*, efi_boolean, void*) {
	return EFI_UNSUPPORTED;
}

efi_status EFIAPI efi_pxe_mtftp(efi_pxe_base_code_protocol* base, efi_pxe_base_code_tftp_opcode operation,
				void* buffer_ptr, efi_boolean, uint64_t* buffer_size, uintptr_t* block_size,
				efi_ip_address* server_ip, uint8_t* filename, efi_pxe_base_code_mtftp_info*,
				efi_boolean dont_use_buffer) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	bool size_only = operation == EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE;
	// A multicast read is served as an ordinary TFTP read, and its multicast details are ignored.
	// Other operations, such as writing a file, are refused.
	if (!size_only && operation != EFI_PXE_BASE_CODE_TFTP_READ_FILE &&
	    operation != EFI_PXE_BASE_CODE_MTFTP_READ_FILE)
		return EFI_UNSUPPORTED;
	// A read may pass a null buffer when its size is 0. A file with any content then overflows at
	// once, so the caller learns the size it needs.
	if (!buffer_size || !server_ip || !filename || (!size_only && !buffer_ptr && *buffer_size))
		return EFI_INVALID_PARAMETER;

	// Taken after the argument checks, so their early returns have no claim to give back.
	efi_snp_add_claim(+1);
	pxe->buffer = static_cast<uint8_t*>(buffer_ptr);
	pxe->buffer_len = size_only ? 0 : static_cast<size_t>(*buffer_size);
	pxe->pos = 0;
	pxe->file_size = 0;
	pxe->size_only = size_only;
	pxe->overflow = false;
	pxe->announced = 0;
	pxe->data_seen = false;
	// The caller's block size limits the window only when it declined the buffering and gave a
	// size other than zero. A zero window would tell the sender that nothing can be accepted.
	pxe->window = (dont_use_buffer && block_size && *block_size) ? *block_size : ~static_cast<size_t>(0);

	sockaddr_in server{};
	server.sin_family = AF_INET;
	// Ties the server address to this record's device by its index.
	server.sin_scope_id = static_cast<uint16_t>(pxe->netdev->index);
	memcpy(&server.sin_addr, server_ip->v4, PXE_IPV4_LEN);
	efi_status st;
	uri* u = uri_for_tftp_server(reinterpret_cast<sockaddr*>(&server), reinterpret_cast<const char*>(filename));
	if (!u) {
		st = EFI_UNSUPPORTED;
	} else {
		// Set before the open, since a close during the open already stores its result here and
		// must not be overwritten afterwards.
		pxe->tftp_rc = EINPROGRESS_PXE_TFTP;
		int rc = xfer_open_uri(&pxe->tftp, u);
		// Drops this method's own reference, whether or not the open succeeded.
		uri_put(u);
		if (rc == 0) {
			// The TFTP client ends every transfer by its own time-outs.
			while (pxe->tftp_rc == EINPROGRESS_PXE_TFTP && !efi_pxe_tftp_size_known(pxe))
				scheduler_step();
			rc = pxe->tftp_rc;
		}
		// Also covers a failed open, so nothing stays attached to the interface when the method
		// returns.
		interface_restart(&pxe->tftp, rc);
		if (rc == ECANCELED_PXE_SIZE_KNOWN)
			rc = 0;
		// The transfer itself succeeded, but part of the file did not fit the buffer.
		if (rc == 0 && pxe->overflow)
			rc = ERANGE_PXE_TOO_SMALL;
		// The size is returned in both cases: as the length read or queried, or as the length to
		// allocate for a retry. Other errors leave the caller's value alone.
		if (rc == 0 || rc == ERANGE_PXE_TOO_SMALL)
			*buffer_size = pxe->file_size;
		st = error_to_efi(rc);
	}
	// The buffer belongs to the caller again. With the length at 0 as well, efi_pxe_tftp_deliver
	// has nowhere to copy to.
	pxe->buffer = nullptr;
	pxe->buffer_len = 0;
	efi_snp_add_claim(-1);
	return st;
}

bool efi_pxe_ip_equal(const efi_ip_address* ip, const uint8_t* addr) { return !memcmp(ip->v4, addr, PXE_IPV4_LEN); }

efi_status EFIAPI efi_pxe_udp_write(efi_pxe_base_code_protocol* base, uint16_t op_flags, efi_ip_address* dest_ip,
				    efi_pxe_base_code_udp_port* dest_port, efi_ip_address*, efi_ip_address* src_ip,
				    efi_pxe_base_code_udp_port* src_port, uintptr_t* header_size, void* header_ptr,
				    uintptr_t* buffer_size, void* buffer_ptr) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	if (!dest_ip || !dest_port || !buffer_size || (*buffer_size && !buffer_ptr) ||
	    (header_size && *header_size && !header_ptr))
		return EFI_INVALID_PARAMETER;
	size_t hlen = header_size ? *header_size : 0;
	// An MTU no larger than the headers gives 0 rather than wrapping to a huge value.
	size_t room = pxe->netdev->mtu > PXE_IP_UDP_HEADERS ? pxe->netdev->mtu - PXE_IP_UDP_HEADERS : 0;
	// Compared by subtraction, so two large sizes cannot add up past the limit unnoticed. At an
	// MTU of 1500 a 100-byte header leaves 1372 bytes for data.
	if (hlen > room || *buffer_size > room - hlen)
		return EFI_BAD_BUFFER_SIZE;

	int rc = efi_pxe_udp_open(pxe);
	if (rc != 0)
		return error_to_efi(rc);

	sockaddr_in dest{}, src{};
	dest.sin_family = src.sin_family = AF_INET;
	memcpy(&dest.sin_addr, dest_ip->v4, PXE_IPV4_LEN);
	dest.sin_port = htons(*dest_port);
	// Without a source address the mode's station address is used, including one the image set
	// through SetStationIp.
	memcpy(&src.sin_addr, (src_ip ? src_ip : &pxe->mode.station_ip)->v4, PXE_IPV4_LEN);
	uint16_t sport;
	if (src_port && !(op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT)) {
		sport = *src_port;
	} else {
		// Setting bit 10 keeps the chosen port at 1024 or above: 0x0050 becomes 0x0450, which is
		// 1104. The port is returned so that the caller can listen for replies on it.
		sport = static_cast<uint16_t>(random() | 0x0400);
		if (src_port)
			*src_port = sport;
	}
	src.sin_port = htons(sport);

	io_buffer* iobuf = xfer_alloc_iob(&pxe->udp, hlen + *buffer_size);
	efi_status st;
	if (!iobuf) {
		st = EFI_OUT_OF_RESOURCES;
	} else {
		// Header and data are appended back to back and leave as one datagram.
		if (hlen)
			memcpy(iob_put(iobuf, hlen), header_ptr, hlen);
		if (*buffer_size)
			memcpy(iob_put(iobuf, *buffer_size), buffer_ptr, *buffer_size);
		xfer_metadata meta{};
		meta.src = reinterpret_cast<sockaddr*>(&src);
		meta.dest = reinterpret_cast<sockaddr*>(&dest);
		// Names the device to send from, so the choice is not left to routing.
		meta.netdev = pxe->netdev;
		st = error_to_efi(xfer_deliver(&pxe->udp, iobuf, &meta));
	}
	// Scheduled even when the send failed, because the connection is open by now. A UDP call made
	// before the process runs cancels it and goes on with the same connection.
	process_add(&pxe->proc);
	return st;
}

// Whether a datagram to `dest` passes the caller's receive filter.
bool efi_pxe_filter_accepts(const efi_pxe* pxe, const uint8_t* dest) {
	const efi_pxe_base_code_ip_filter* filter = &pxe->mode.ip_filter;
	if (filter->filters & EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS)
		return true;
	if ((filter->filters & EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS_MULTICAST) && (dest[0] & 0xf0) == 0xe0)
		return true;
	static const uint8_t broadcast[PXE_IPV4_LEN] = {0xff, 0xff, 0xff, 0xff};
	if ((filter->filters & EFI_PXE_BASE_CODE_IP_FILTER_BROADCAST) && !memcmp(dest, broadcast, PXE_IPV4_LEN))
		return true;
	if ((filter->filters & EFI_PXE_BASE_CODE_IP_FILTER_STATION_IP) && efi_pxe_ip_equal(&pxe->mode.station_ip, dest))
		return true;
	// The image can write the mode directly, so the count is bounded here too.
	unsigned count = filter->ip_cnt < EFI_PXE_BASE_CODE_MAX_IPCNT ? filter->ip_cnt : EFI_PXE_BASE_CODE_MAX_IPCNT;
	for (unsigned i = 0; i < count; i++) {
		if (efi_pxe_ip_equal(&filter->ip_list[i], dest))
			return true;
	}
	return false;
}

// Each field must match unless its ANY flag is set, and a null pointer without that flag refuses
// the datagram. Requires a non-null pxe->net, which efi_pxe_udp_read checks first.
bool efi_pxe_udp_accepts(const efi_pxe* pxe, const efi_pxe_udp_record* rec, uint16_t op_flags,
			 const efi_ip_address* dest_ip, const efi_pxe_base_code_udp_port* dest_port,
			 const efi_ip_address* src_ip, const efi_pxe_base_code_udp_port* src_port) {
	if (rec->family != pxe->net->sa_family)
		return false;
	if (!(op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_PORT) && (!dest_port || *dest_port != rec->dest_port))
		return false;
	if (!(op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT) && (!src_port || *src_port != rec->src_port))
		return false;
	if (!(op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP) && (!src_ip || !efi_pxe_ip_equal(src_ip, rec->src)))
		return false;
	// The filter replaces the destination address test altogether, so neither dest_ip nor the
	// ANY_DEST_IP flag is looked at here.
	if (op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_USE_FILTER)
		return efi_pxe_filter_accepts(pxe, rec->dest);
	return (op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_IP) ||
	       (dest_ip && efi_pxe_ip_equal(dest_ip, rec->dest));
}

void efi_pxe_set_ip(efi_ip_address* ip, const uint8_t* addr) {
	memset(ip, 0, sizeof(*ip));
	memcpy(ip->v4, addr, PXE_IPV4_LEN);
}

efi_status EFIAPI efi_pxe_udp_read(efi_pxe_base_code_protocol* base, uint16_t op_flags, efi_ip_address* dest_ip,
				   efi_pxe_base_code_udp_port* dest_port, efi_ip_address* src_ip,
				   efi_pxe_base_code_udp_port* src_port, uintptr_t* header_size, void* header_ptr,
				   uintptr_t* buffer_size, void* buffer_ptr) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	if (!buffer_size || (*buffer_size && !buffer_ptr) || (header_size && *header_size && !header_ptr))
		return EFI_INVALID_PARAMETER;
	// Must come before the scheduler step below, which could otherwise run the pending close and
	// throw the queue away.
	int rc = efi_pxe_udp_open(pxe);
	if (rc != 0)
		return error_to_efi(rc);
	// One step gives the network a chance to deliver. The method does not wait longer, so an image
	// polls by calling again on EFI_TIMEOUT.
	if (list_empty(&pxe->queue))
		scheduler_step();
	if (list_empty(&pxe->queue) || !pxe->net) {
		process_add(&pxe->proc);
		return EFI_TIMEOUT;
	}
	io_buffer* iobuf = list_first_entry(&pxe->queue, io_buffer, list);
	// Taken off the queue before it is matched: a datagram the caller did not ask for is dropped,
	// not kept for a later read, and the call reports EFI_TIMEOUT.
	list_del(&iobuf->list);
	efi_pxe_udp_record rec;
	memcpy(&rec, iobuf->data, sizeof(rec));
	iob_pull(iobuf, sizeof(rec));

	efi_status st = EFI_TIMEOUT;
	if (efi_pxe_udp_accepts(pxe, &rec, op_flags, dest_ip, dest_port, src_ip, src_port)) {
		// The address and port arguments were match values up to here and now receive the
		// datagram's real ones, which matters where an ANY flag skipped the test.
		if (dest_ip)
			efi_pxe_set_ip(dest_ip, rec.dest);
		if (dest_port)
			*dest_port = static_cast<uint16_t>(rec.dest_port);
		if (src_ip)
			efi_pxe_set_ip(src_ip, rec.src);
		if (src_port)
			*src_port = static_cast<uint16_t>(rec.src_port);
		const uint8_t* data = static_cast<const uint8_t*>(iobuf->data);
		size_t len = iob_len(iobuf);
		// The header buffer is filled first and the data buffer gets the rest. For 100 bytes with
		// room for 8 and 64, they receive 8 and 64, the last 28 are dropped, and the result is
		// EFI_BUFFER_TOO_SMALL.
		if (header_size) {
			size_t n = *header_size < len ? *header_size : len;
			if (n)
				memcpy(header_ptr, data, n);
			*header_size = n;
			data += n;
			len -= n;
		}
		size_t n = *buffer_size < len ? *buffer_size : len;
		if (n)
			memcpy(buffer_ptr, data, n);
		*buffer_size = n;
		st = n < len ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
	}
	free_iob(iobuf);
	process_add(&pxe->proc);
	return st;
}

efi_status EFIAPI efi_pxe_set_ip_filter(efi_pxe_base_code_protocol* base, efi_pxe_base_code_ip_filter* filter) {
	efi_pxe* pxe = efi_pxe_of(base);
	// The count is checked before the copy, since it later bounds the walk over ip_list.
	if (!pxe || !filter || filter->ip_cnt > EFI_PXE_BASE_CODE_MAX_IPCNT)
		return EFI_INVALID_PARAMETER;
	memcpy(&pxe->mode.ip_filter, filter, sizeof(*filter));
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_arp(efi_pxe_base_code_protocol*, efi_ip_address*, efi_mac_address*) {
	return EFI_UNSUPPORTED;
}

efi_status EFIAPI efi_pxe_set_parameters(efi_pxe_base_code_protocol* base, efi_boolean* auto_arp,
					 efi_boolean* send_guid, uint8_t* ttl, uint8_t* tos,
					 efi_boolean* make_callbacks) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	// A null argument leaves its parameter as it is; this holds for the address and packet setters
	// below as well.
	if (auto_arp)
		pxe->mode.auto_arp = *auto_arp;
	if (send_guid)
		pxe->mode.send_guid = *send_guid;
	if (ttl)
		pxe->mode.ttl = *ttl;
	if (tos)
		pxe->mode.tos = *tos;
	if (make_callbacks)
		pxe->mode.make_callbacks = *make_callbacks;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_set_station_ip(efi_pxe_base_code_protocol* base, efi_ip_address* station_ip,
					 efi_ip_address* subnet_mask) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	// Changes only the mode record, not Tarn's settings, so the next Start or successful Dhcp
	// overwrites it. Until then UdpWrite and the station filter use it.
	if (station_ip)
		pxe->mode.station_ip = *station_ip;
	if (subnet_mask)
		pxe->mode.subnet_mask = *subnet_mask;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_set_packets(efi_pxe_base_code_protocol* base, efi_boolean* dhcp_discover_valid,
				      efi_boolean* dhcp_ack_received, efi_boolean* proxy_offer_received,
				      efi_boolean* pxe_discover_valid, efi_boolean* pxe_reply_received,
				      efi_boolean* pxe_bis_reply_received, efi_pxe_base_code_packet* dhcp_discover,
				      efi_pxe_base_code_packet* dhcp_ack, efi_pxe_base_code_packet* proxy_offer,
				      efi_pxe_base_code_packet* pxe_discover, efi_pxe_base_code_packet* pxe_reply,
				      efi_pxe_base_code_packet* pxe_bis_reply) {
	efi_pxe* pxe = efi_pxe_of(base);
	if (!pxe)
		return EFI_INVALID_PARAMETER;
	efi_pxe_base_code_mode* mode = &pxe->mode;
	// Pairs each optional argument with its place in the mode, so one loop handles the flags and
	// another the packets. A flag and its packet are independent: either can be set alone.
	const struct {
		efi_boolean* from;
		efi_boolean* to;
	} flags[] = {
		{dhcp_discover_valid, &mode->dhcp_discover_valid},
		{dhcp_ack_received, &mode->dhcp_ack_received},
		{proxy_offer_received, &mode->proxy_offer_received},
		{pxe_discover_valid, &mode->pxe_discover_valid},
		{pxe_reply_received, &mode->pxe_reply_received},
		{pxe_bis_reply_received, &mode->pxe_bis_reply_received},
	};
	const struct {
		efi_pxe_base_code_packet* from;
		efi_pxe_base_code_packet* to;
	} packets[] = {
		{dhcp_discover, &mode->dhcp_discover}, {dhcp_ack, &mode->dhcp_ack},
		{proxy_offer, &mode->proxy_offer},     {pxe_discover, &mode->pxe_discover},
		{pxe_reply, &mode->pxe_reply},         {pxe_bis_reply, &mode->pxe_bis_reply},
	};
	for (auto& f : flags) {
		if (f.from)
			*f.to = *f.from;
	}
	for (auto& p : packets) {
		if (p.from)
			memcpy(p.to, p.from, sizeof(*p.to));
	}
	return EFI_SUCCESS;
}

// ---- Apple NetBoot --------------------------------------------------------------------

efi_status efi_pxe_copy_packet(efi_apple_net_boot_protocol* apple, uintptr_t* size, void* buffer,
			       efi_pxe_base_code_packet efi_pxe_base_code_mode::*packet) {
	efi_pxe* pxe = efi_pxe_of_apple(apple);
	if (!pxe || !size)
		return EFI_INVALID_PARAMETER;
	// Checked before the buffer pointer, so a call with size 0 and a null buffer is a valid way to
	// ask for the length.
	if (*size < EFI_PXE_PACKET_LEN) {
		*size = EFI_PXE_PACKET_LEN;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!buffer)
		return EFI_INVALID_PARAMETER;
	memcpy(buffer, &(pxe->mode.*packet), EFI_PXE_PACKET_LEN);
	*size = EFI_PXE_PACKET_LEN;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_apple_get_dhcp_response(efi_apple_net_boot_protocol* apple, uintptr_t* size, void* buffer) {
	return efi_pxe_copy_packet(apple, size, buffer, &efi_pxe_base_code_mode::dhcp_ack);
}

// Answers from the packet that fake_pxebs_ack built, or from one stored through SetPackets.
efi_status EFIAPI efi_apple_get_bsdp_response(efi_apple_net_boot_protocol* apple, uintptr_t* size, void* buffer) {
	return efi_pxe_copy_packet(apple, size, buffer, &efi_pxe_base_code_mode::pxe_reply);
}

int efi_pxe_error(efi_status st, unsigned site) { return make_platform_error(st, EFI_PXE_OBJECT, site); }

} // namespace

// Creates the record, fills its mode and publishes both protocols on the handle. The record holds
// its own device reference, and the reference from ref_init is kept until efi_pxe_uninstall or the
// failure path drops it.
int efi_pxe_install(efi_handle handle, net_device* netdev) {
	auto* pxe = static_cast<efi_pxe*>(zalloc(sizeof(efi_pxe)));
	if (!pxe)
		return ENOMEM_PXE;
	ref_init(&pxe->refcnt, efi_pxe_free);
	pxe->netdev = netdev_get(netdev);
	pxe->handle = handle;
	pxe->base = {
		.revision = EFI_PXE_BASE_CODE_PROTOCOL_REVISION,
		.start = efi_pxe_start,
		.stop = efi_pxe_stop,
		.dhcp = efi_pxe_dhcp,
		.discover = efi_pxe_discover,
		.mtftp = efi_pxe_mtftp,
		.udp_write = efi_pxe_udp_write,
		.udp_read = efi_pxe_udp_read,
		.set_ip_filter = efi_pxe_set_ip_filter,
		.arp = efi_pxe_arp,
		.set_parameters = efi_pxe_set_parameters,
		.set_station_ip = efi_pxe_set_station_ip,
		.set_packets = efi_pxe_set_packets,
		.mode = &pxe->mode,
	};
	pxe->apple = {.get_dhcp_response = efi_apple_get_dhcp_response,
		      .get_bsdp_response = efi_apple_get_bsdp_response};
	intf_init(&pxe->tftp, &efi_pxe_tftp_desc, &pxe->refcnt);
	intf_init(&pxe->udp, &efi_pxe_udp_desc, &pxe->refcnt);
	INIT_LIST_HEAD(&pxe->queue);
	// Starts out stopped, as there is no connection to close yet.
	process_init_stopped(&pxe->proc, &efi_pxe_process_desc, &pxe->refcnt);
	// Listed first: the methods find their record only among the listed ones.
	list_add_tail(&pxe->list, &efi_pxe_list);
	// Fills the mode before the protocol becomes visible, so an image finds addresses and packets
	// without calling Start.
	efi_pxe_start(&pxe->base, 0);

	// Both protocols go in with one call, which installs them together or not at all, so a failure
	// leaves neither to remove.
	efi_status st = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&handle, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe->base, &EFI_APPLE_NET_BOOT_PROTOCOL_GUID, &pxe->apple,
		nullptr);
	if (efi_is_error(st)) {
		// Unlinked before the reference is dropped, since that may free the record and the list
		// would then point at freed memory.
		list_del(&pxe->list);
		ref_put(&pxe->refcnt);
		return efi_pxe_error(st, 1);
	}
	return 0;
}

void efi_pxe_uninstall(efi_handle handle) {
	list_for_each_entry(pxe, &efi_pxe_list, efi_pxe, list) {
		if (pxe->handle != handle)
			continue;
		// Stops first, while the record is still listed, because efi_pxe_stop looks it up there.
		// This also closes the UDP connection and returns its claim.
		efi_pxe_stop(&pxe->base);
		efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
			handle, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe->base, &EFI_APPLE_NET_BOOT_PROTOCOL_GUID,
			&pxe->apple, nullptr);
		list_del(&pxe->list);
		ref_put(&pxe->refcnt);
		// Returning here is required: the plain iterator would otherwise read its next link from a
		// record that may be freed.
		return;
	}
}

} // namespace tarn
