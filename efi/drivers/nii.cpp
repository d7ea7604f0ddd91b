// The "NII" firmware driver: a NIC driven by calling its software UNDI directly, found
// through the Network Interface Identifier protocol. Tarn issues the UNDI's commands and
// serves its callbacks for delays, locking, register access and DMA mapping through the
// PCI I/O protocol of the NIC's PCI function.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "core/platform.h"
#include "efi/protocols/network_interface_identifier.h"
#include "efi/protocols/pci_io.h"
#include "efi/protocols/undi.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

// The driver's life runs from nii_start, which finds the UNDI's entry point, starts it and reads
// its properties, to nii_stop, which undoes this. In between, the net device operations turn open,
// transmit, poll and close into UNDI commands, and nii_issue sends each of them. While a command
// runs the UNDI may call back, and it identifies the NIC by the nii_nic address it got with START.
// The commands must keep their nesting: START, then INITIALIZE, then traffic, then SHUTDOWN, then
// STOP. No interrupt handler is set, so received frames, transmit completions and link changes are
// noticed in nii_poll.
constexpr unsigned NII_OBJECT = error_object(platform_object::efi_nii);
constexpr int NII_ENOMEM = make_error(ENOMEM, NII_OBJECT);
constexpr int NII_ENODEV = make_error(ENODEV, NII_OBJECT);
// The last argument tells the two ENOTSUP cases apart: 1 for a hardware UNDI, 2 for an interface
// that is not Ethernet.
constexpr int NII_ENOTSUP_HW = make_error(ENOTSUP, NII_OBJECT, 1);
constexpr int NII_ENOTSUP_IFTYPE = make_error(ENOTSUP, NII_OBJECT, 2);
constexpr int NII_ECANCELED = make_error(ECANCELED, NII_OBJECT);
constexpr int NII_EMSGSIZE_RX = make_error(EMSGSIZE, NII_OBJECT, 1);

// Passed to make_platform_error so that a firmware failure shows which call it came from.
enum nii_site : unsigned {
	NII_OPEN_NII = 1,
	NII_OPEN_PCI_IO,
	NII_BAR_ATTRIBUTES,
};

// One past the last BAR index (0 to 5), so it cannot be mistaken for a real BAR.
constexpr unsigned NII_NO_BAR = 6;
// The most frames taken in one poll, so that a busy link cannot keep nii_poll from returning.
constexpr unsigned NII_RX_BATCH = 4;

// One live DMA mapping. The UNDI unmaps by address, while the PCI I/O protocol wants the token its
// map call returned, so the pair is remembered here.
struct nii_mapping {
	list_head list;
	uint64_t addr;
	void* mapping;
};

// The private area of the net device. Its address is the unique id given to the UNDI, so it must
// stay in place until the UNDI has been stopped.
struct nii_nic {
	efi_device* efidev;
	efi_network_interface_identifier_protocol* nii;
	pxe_sw_undi* undi;
	pxe_undi_entry entry;
	struct device dev;
	efi_handle pci_handle;
	efi_pci_io_protocol* pci_io;
	// BAR indexes from 0 to 5, or NII_NO_BAR, in which case nii_io drops accesses of that kind.
	unsigned mem_bar;
	unsigned io_bar;
	// The net device's ll_broadcast points here; nii_describe fills it in.
	uint8_t broadcast[32];
	// Frame data plus media header, and thus the size of each receive buffer.
	size_t mtu;
	// Memory lent to the UNDI from INITIALIZE until a successful SHUTDOWN; null when it asked for
	// none.
	void* buffer;
	size_t buffer_len;
	efi_tpl saved_tpl;
	// Nonzero when the UNDI can report media status; otherwise the link is declared up once, in
	// nii_start.
	int media;
	// The one frame the UNDI is still sending, or null when another may be sent.
	io_buffer* txbuf;
	// An empty buffer waiting for a frame; it survives polls that find no data.
	io_buffer* rxbuf;
	list_head mappings;
};

static nii_nic* nii_of(net_device* netdev) { return static_cast<nii_nic*>(netdev->priv); }
// Undoes the nii_addr(nic) that nii_start_undi stored as the unique id.
static nii_nic* nii_of(uint64_t unique_id) { return reinterpret_cast<nii_nic*>(static_cast<uintptr_t>(unique_id)); }
static uint64_t nii_addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// An UNDI failure: EIO carrying the UNDI's status code.
static int nii_error(int rc) { return make_error(EIO, NII_OBJECT, static_cast<unsigned>(-rc)); }

// Issues one command. Returns the negated status code, or the status flags without the
// command state.
static int nii_issue(nii_nic* nic, uint32_t op, void* cpb, size_t cpb_len, void* db, size_t db_len) {
	// The size and address fields are zero for a command that has no parameter or data block.
	pxe_cdb cdb{};
	cdb.op_code = static_cast<uint16_t>(op);
	cdb.op_flags = static_cast<uint16_t>(op >> 16);
	cdb.cpb_size = static_cast<uint16_t>(cpb_len);
	cdb.db_size = static_cast<uint16_t>(db_len);
	cdb.cpb_addr = cpb ? nii_addr(cpb) : 0;
	cdb.db_addr = db ? nii_addr(db) : 0;
	cdb.if_num = nic->nii->if_num;
	// Once an operating system owns the machine no boot service runs, TPL calls included.
	bool raise = !efi_boot_services_gone;
	// At TPL_CALLBACK, event handlers of that level are held back, so they cannot enter the UNDI
	// in the middle of a command.
	efi_tpl tpl = raise ? efi_systab->boot_services->raise_tpl(TPL_CALLBACK) : 0;
	nic->entry(nii_addr(&cdb));
	if (raise)
		efi_systab->boot_services->restore_tpl(tpl);
	// Failures are negative so that callers can test rc < 0, and can still pick out one code, as
	// nii_poll_rx does with -PXE_STATCODE_NO_DATA.
	if (cdb.stat_code != PXE_STATCODE_SUCCESS)
		return -static_cast<int>(cdb.stat_code);
	return cdb.stat_flags & ~PXE_STATFLAGS_STATUS_MASK;
}

static int nii_issue_simple(nii_nic* nic, uint32_t op) { return nii_issue(nic, op, nullptr, 0, nullptr, 0); }

// Packs the opcode into the low half and the flags into the high half, which nii_issue splits
// again: opcode 0x0005 with flags 0x0001 gives 0x00010005.
static constexpr uint32_t nii_op(uint16_t opcode, uint16_t flags) { return opcode | (uint32_t(flags) << 16); }

// ---- callbacks -------------------------------------------------------------------------

static void EFIAPI nii_delay(uint64_t, uintptr_t microseconds) { udelay(microseconds); }

// The UNDI's lock. A nonzero `enable` raises to TPL_NOTIFY, above the TPL_CALLBACK level nii_issue
// runs at, and zero returns to the level saved by the raise.
static void EFIAPI nii_block(uint64_t unique_id, uint32_t enable) {
	nii_nic* nic = nii_of(unique_id);
	efi_boot_services* bs = efi_systab->boot_services;
	if (efi_boot_services_gone)
		return;
	if (enable)
		nic->saved_tpl = bs->raise_tpl(TPL_NOTIFY);
	else
		bs->restore_tpl(nic->saved_tpl);
}

// Performs one register access of `len` bytes. The UNDI names no BAR, so the access type picks the
// memory or the I/O one. There is no way to report an error: an unknown width or type, or a
// missing BAR, leaves the registers and the buffer untouched.
static void EFIAPI nii_io(uint64_t unique_id, uint8_t type, uint8_t len, uint64_t offset, uint64_t buffer) {
	nii_nic* nic = nii_of(unique_id);
	efi_pci_io_width width;
	// Only the access widths the PCI I/O protocol has are served.
	switch (len) {
	case 1:
		width = EfiPciIoWidthUint8;
		break;
	case 2:
		width = EfiPciIoWidthUint16;
		break;
	case 4:
		width = EfiPciIoWidthUint32;
		break;
	case 8:
		width = EfiPciIoWidthUint64;
		break;
	default:
		return;
	}
	bool memory = type == PXE_MEM_READ || type == PXE_MEM_WRITE;
	bool read = type == PXE_MEM_READ || type == PXE_IO_READ;
	if (!memory && type != PXE_IO_READ && type != PXE_IO_WRITE)
		return;
	unsigned bar = memory ? nic->mem_bar : nic->io_bar;
	if (bar == NII_NO_BAR)
		return;
	efi_pci_io_access& space = memory ? nic->pci_io->mem : nic->pci_io->io;
	void* buf = reinterpret_cast<void*>(static_cast<uintptr_t>(buffer));
	if (read)
		space.read(nic->pci_io, width, static_cast<uint8_t>(bar), offset, 1, buf);
	else
		space.write(nic->pci_io, width, static_cast<uint8_t>(bar), offset, 1, buf);
}

// Maps memory for DMA and stores the device's address through `mapped`. The result is zeroed first
// and set last, so every failure after that point reads as address 0.
static void EFIAPI nii_map(uint64_t unique_id, uint64_t addr, uint32_t size, uint32_t direction, uint64_t mapped) {
	nii_nic* nic = nii_of(unique_id);
	auto* result = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(mapped));
	if (!result)
		return;
	*result = 0;
	efi_pci_io_operation op;
	// The UNDI names the direction of the data, PCI I/O the action of the device: data coming from
	// the device is a bus master write into memory.
	switch (direction) {
	case PXE_TO_AND_FROM_DEVICE:
		op = EfiPciIoOperationBusMasterCommonBuffer;
		break;
	case PXE_FROM_DEVICE:
		op = EfiPciIoOperationBusMasterWrite;
		break;
	case PXE_TO_DEVICE:
		op = EfiPciIoOperationBusMasterRead;
		break;
	default:
		return;
	}
	uintptr_t len = size;
	efi_physical_address device_addr = 0;
	void* mapping = nullptr;
	efi_status st = nic->pci_io->map(nic->pci_io, op, reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), &len,
					 &device_addr, &mapping);
	if (efi_is_error(st))
		return;
	// A mapping that covers less than asked would let the device miss part of it.
	auto* record = len >= size ? static_cast<nii_mapping*>(zalloc(sizeof(nii_mapping))) : nullptr;
	// Reached for a short mapping and for a failed allocation alike. Without a record nii_unmap
	// could not find the mapping again, so it is released now.
	if (!record) {
		nic->pci_io->unmap(nic->pci_io, mapping);
		return;
	}
	record->addr = addr;
	record->mapping = mapping;
	list_add(&record->list, &nic->mappings);
	*result = device_addr;
}

// Looks the mapping up by the address the UNDI passed to nii_map; an unknown address is ignored.
// The return after free matters, because the plain list walk would go on to read the freed record.
static void EFIAPI nii_unmap(uint64_t unique_id, uint64_t addr, uint32_t, uint32_t, uint64_t) {
	nii_nic* nic = nii_of(unique_id);
	list_for_each_entry(record, &nic->mappings, nii_mapping, list) {
		if (record->addr == addr) {
			nic->pci_io->unmap(nic->pci_io, record->mapping);
			list_del(&record->list);
			free(record);
			return;
		}
	}
}

// Copies between the UNDI's memory and the mapped address when the two differ. PXE_FROM_DEVICE
// copies towards the UNDI, every other direction towards the device. With equal addresses both
// sides already share the memory.
static void EFIAPI nii_sync(uint64_t, uint64_t addr, uint32_t size, uint32_t direction, uint64_t mapped) {
	if (addr == mapped)
		return;
	auto* virt = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
	auto* dev = reinterpret_cast<void*>(static_cast<uintptr_t>(mapped));
	if (direction == PXE_FROM_DEVICE)
		memcpy(virt, dev, size);
	else
		memcpy(dev, virt, size);
}

// Releases the mappings the UNDI has left behind. It runs after STOP, and needs the safe list walk
// because each record is freed on the way. Once boot services are gone just the records are freed.
static void nii_unmap_all(nii_nic* nic) {
	list_for_each_entry_safe(record, &nic->mappings, nii_mapping, list) {
		if (!efi_boot_services_gone)
			nic->pci_io->unmap(nic->pci_io, record->mapping);
		list_del(&record->list);
		free(record);
	}
}

// ---- the UNDI's life -------------------------------------------------------------------

static int nii_initialise(nii_nic* nic, uint16_t flags) {
	// Cleared first, so that with a buffer_len of 0 it stays null and nii_shutdown has nothing to
	// free.
	nic->buffer = nullptr;
	if (nic->buffer_len) {
		nic->buffer = umalloc(nic->buffer_len);
		if (!nic->buffer)
			return NII_ENOMEM;
	}
	pxe_cpb_initialize cpb{};
	cpb.memory_addr = nic->buffer ? nii_addr(nic->buffer) : 0;
	cpb.memory_length = static_cast<uint32_t>(nic->buffer_len);
	pxe_db_initialize db{};
	int rc = nii_issue(nic, nii_op(PXE_OPCODE_INITIALIZE, flags), &cpb, sizeof(cpb), &db, sizeof(db));
	// The memory goes back on failure, which lets nii_open try again with other flags without
	// losing the first buffer.
	if (rc < 0) {
		if (nic->buffer)
			ufree(nic->buffer);
		nic->buffer = nullptr;
		return nii_error(rc);
	}
	return 0;
}

static int nii_shutdown(nii_nic* nic) {
	int rc = nii_issue_simple(nic, PXE_OPCODE_SHUTDOWN);
	// An UNDI that failed to shut down may still use its memory.
	if (rc < 0)
		return nii_error(rc);
	if (nic->buffer)
		ufree(nic->buffer);
	nic->buffer = nullptr;
	return 0;
}

static int nii_open(net_device* netdev) {
	nii_nic* nic = nii_of(netdev);
	// If initialising with cable detection fails, a second attempt without it still lets the
	// device open.
	int rc = nii_initialise(nic, PXE_OPFLAGS_INITIALIZE_DETECT_CABLE);
	if (rc != 0)
		rc = nii_initialise(nic, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
	if (rc != 0)
		return rc;

	uint32_t impl = nic->undi->implementation;
	// The result is ignored: a refused station address does not keep the device from opening.
	if (impl & PXE_ROMID_IMP_STATION_ADDR_SETTABLE) {
		pxe_cpb_station_address cpb{};
		memcpy(cpb.station_addr, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
		nii_issue(nic, PXE_OPCODE_STATION_ADDRESS, &cpb, sizeof(cpb), nullptr, 0);
	}

	// Unicast reception is always requested; the wider filters are added when the UNDI's
	// implementation flags claim them.
	uint16_t filters = PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST;
	if (impl & PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED)
		filters |= PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;
	if (impl & PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED)
		filters |= PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS;
	if (impl & PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED)
		filters |= PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST;
	rc = nii_issue_simple(nic, nii_op(PXE_OPCODE_RECEIVE_FILTERS, filters));
	// Undoes the INITIALIZE above, since a failed open leaves no other call here to do it.
	if (rc < 0) {
		nii_shutdown(nic);
		return nii_error(rc);
	}
	return 0;
}

static void nii_close(net_device* netdev) {
	nii_nic* nic = nii_of(netdev);
	// The shutdown comes before the buffers are given up, because the UNDI holds the address of
	// the frame it is sending.
	nii_shutdown(nic);
	if (io_buffer* pending = nic->txbuf) {
		nic->txbuf = nullptr;
		netdev_tx_complete_err(netdev, pending, NII_ECANCELED);
	}
	free_iob(nic->rxbuf);
	nic->rxbuf = nullptr;
}

static int nii_transmit(net_device* netdev, io_buffer* iobuf) {
	nii_nic* nic = nii_of(netdev);
	// There is room for one frame in flight. A second one is deferred, not failed, and 0 is
	// returned.
	if (nic->txbuf) {
		netdev_tx_defer(netdev, iobuf);
		return 0;
	}
	pxe_cpb_transmit cpb{};
	cpb.frame_addr = nii_addr(iobuf->data);
	cpb.data_len = static_cast<uint32_t>(iob_len(iobuf));
	cpb.media_header_len = netdev->ll_protocol->ll_header_len;
	// The whole frame is passed in one piece and the command does not wait for it to be sent;
	// nii_poll learns of the completion later.
	int rc = nii_issue(nic, nii_op(PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_WHOLE_DONT_BLOCK), &cpb, sizeof(cpb),
			   nullptr, 0);
	if (rc < 0)
		return nii_error(rc);
	// Recorded once the UNDI has accepted the frame. After an error the buffer is not kept here,
	// so nii_poll will not complete it.
	nic->txbuf = iobuf;
	return 0;
}

static void nii_poll_rx(net_device* netdev) {
	nii_nic* nic = nii_of(netdev);
	for (unsigned i = 0; i < NII_RX_BATCH; i++) {
		if (!nic->rxbuf) {
			nic->rxbuf = alloc_iob(nic->mtu);
			if (!nic->rxbuf)
				return;
		}
		size_t room = iob_tailroom(nic->rxbuf);
		pxe_cpb_receive cpb{};
		cpb.buffer_addr = nii_addr(nic->rxbuf->data);
		cpb.buffer_len = static_cast<uint32_t>(room);
		pxe_db_receive db{};
		int rc = nii_issue(nic, PXE_OPCODE_RECEIVE, &cpb, sizeof(cpb), &db, sizeof(db));
		// The normal end of a batch. The unused buffer stays in nic->rxbuf for the next poll.
		if (rc == -PXE_STATCODE_NO_DATA)
			return;
		// The error is counted without a buffer, because the one in nic->rxbuf is kept for reuse.
		if (rc < 0) {
			netdev_rx_err(netdev, nullptr, nii_error(rc));
			return;
		}
		// The UNDI reports the frame's length: never believe one past the room given.
		if (db.frame_len > room) {
			netdev_rx_err(netdev, nullptr, NII_EMSGSIZE_RX);
			return;
		}
		// The UNDI wrote the bytes but the buffer does not know its length yet. Once handed to
		// netdev_rx it is no longer the driver's, so the pointer is cleared and the next round
		// allocates anew.
		iob_put(nic->rxbuf, db.frame_len);
		netdev_rx(netdev, nic->rxbuf);
		nic->rxbuf = nullptr;
	}
}

static void nii_poll(net_device* netdev) {
	nii_nic* nic = nii_of(netdev);
	// One GET_STATUS command serves both transmit completion and link state, and asks for each
	// just when it is of use.
	uint16_t flags = PXE_OPFLAGS_GET_INTERRUPT_STATUS;
	if (nic->txbuf)
		flags |= PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS;
	if (nic->media)
		flags |= PXE_OPFLAGS_GET_MEDIA_STATUS;
	pxe_db_get_status db{};
	int stat = nii_issue(nic, nii_op(PXE_OPCODE_GET_STATUS, flags), nullptr, 0, &db, sizeof(db));
	if (stat < 0)
		return;

	// The flag is negative: set means that nothing has completed. With a single frame outstanding,
	// a clear flag can only mean this one, so no addresses are compared.
	if (io_buffer* pending = nic->txbuf; pending && !(stat & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN)) {
		nic->txbuf = nullptr;
		netdev_tx_complete(netdev, pending);
	}

	nii_poll_rx(netdev);

	// The link is touched when its state differs from the reported one, so an unchanged link
	// causes no calls.
	if (nic->media) {
		if (stat & PXE_STATFLAGS_GET_STATUS_NO_MEDIA) {
			if (netdev_link_ok(netdev))
				netdev_link_down(netdev);
		} else if (!netdev_link_ok(netdev)) {
			netdev_link_up(netdev);
		}
	}
}

static const net_device_operations nii_operations = {
	.open = nii_open, .close = nii_close, .transmit = nii_transmit, .poll = nii_poll, .irq = nullptr};

// The lowest-numbered memory and I/O BARs of the function.
static int nii_pci_bars(nii_nic* nic) {
	nic->mem_bar = NII_NO_BAR;
	nic->io_bar = NII_NO_BAR;
	// Counting down makes the lowest BAR win, as later finds overwrite earlier ones: with memory
	// BARs 2 and 0, mem_bar becomes 2 and then 0.
	for (int bar = 5; bar >= 0; bar--) {
		void* resources = nullptr;
		efi_status st =
			nic->pci_io->get_bar_attributes(nic->pci_io, static_cast<uint8_t>(bar), nullptr, &resources);
		if (st == EFI_UNSUPPORTED)
			continue;
		if (efi_is_error(st))
			return make_platform_error(st, NII_OBJECT, NII_BAR_ATTRIBUTES);
		if (!resources)
			continue;
		// An unused BAR gives only the end tag: look at a descriptor only when it is one.
		auto* desc = static_cast<efi_acpi_address_space_descriptor*>(resources);
		if (desc->desc == ACPI_ADDRESS_SPACE_DESCRIPTOR) {
			if (desc->res_type == ACPI_ADDRESS_SPACE_TYPE_MEM)
				nic->mem_bar = static_cast<unsigned>(bar);
			else if (desc->res_type == ACPI_ADDRESS_SPACE_TYPE_IO)
				nic->io_bar = static_cast<unsigned>(bar);
		}
		// The firmware allocated the descriptors for this call, so they are freed in each round.
		efi_systab->boot_services->free_pool(resources);
	}
	return 0;
}

// Opens the UNDI's PCI function and starts the UNDI with Tarn's callbacks.
static int nii_start_undi(nii_nic* nic) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle device = nic->efidev->device;
	// The PCI function may be an ancestor of the NIC's handle, so it is searched for along the
	// device path.
	int rc = efi_locate_device(device, &EFI_PCI_IO_PROTOCOL_GUID, &nic->pci_handle);
	if (rc != 0)
		return rc;
	void* intf;
	efi_status st = bs->open_protocol(nic->pci_handle, &EFI_PCI_IO_PROTOCOL_GUID, &intf, efi_image_handle, device,
					  EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_is_error(st))
		return make_platform_error(st, NII_OBJECT, NII_OPEN_PCI_IO);
	nic->pci_io = static_cast<efi_pci_io_protocol*>(intf);

	// The BARs must be known before START, since the UNDI may access registers through nii_io as
	// soon as it has the callbacks.
	rc = nii_pci_bars(nic);
	if (rc == 0) {
		pxe_cpb_start_31 cpb{};
		cpb.delay = reinterpret_cast<uintptr_t>(nii_delay);
		cpb.block = reinterpret_cast<uintptr_t>(nii_block);
		cpb.mem_io = reinterpret_cast<uintptr_t>(nii_io);
		cpb.map_mem = reinterpret_cast<uintptr_t>(nii_map);
		cpb.unmap_mem = reinterpret_cast<uintptr_t>(nii_unmap);
		cpb.sync_mem = reinterpret_cast<uintptr_t>(nii_sync);
		cpb.unique_id = nii_addr(nic);
		int stat = nii_issue(nic, PXE_OPCODE_START, &cpb, sizeof(cpb), nullptr, 0);
		if (stat >= 0)
			return 0;
		rc = nii_error(stat);
	}
	// Reached when the BAR scan or START fails; nii_start's cleanup for this case does not close
	// the PCI protocol.
	efi_close_protocol(nic->pci_handle, &EFI_PCI_IO_PROTOCOL_GUID, device);
	return rc;
}

// Reads what the UNDI tells of itself into the device.
static int nii_describe(net_device* netdev) {
	nii_nic* nic = nii_of(netdev);
	pxe_db_get_init_info info{};
	int stat = nii_issue(nic, PXE_OPCODE_GET_INIT_INFO, nullptr, 0, &info, sizeof(info));
	if (stat < 0)
		return nii_error(stat);
	if (info.if_type != PXE_IFTYPE_ETHERNET)
		return NII_ENOTSUP_IFTYPE;
	// Must be set before nii_initialise, which allocates this much.
	nic->buffer_len = info.memory_required;
	// For example, 1500 bytes of data and a 14-byte Ethernet header give 1514.
	nic->mtu = static_cast<size_t>(info.frame_data_len) + info.media_header_len;
	netdev->max_pkt_len = nic->mtu;
	nic->media = stat & PXE_STATFLAGS_GET_STATUS_NO_MEDIA_SUPPORTED;

	// The UNDI is initialised just long enough to read its station addresses. Cable detection is
	// skipped because no traffic follows.
	int rc = nii_initialise(nic, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
	if (rc != 0)
		return rc;
	pxe_db_station_address addrs{};
	stat = nii_issue(nic, PXE_OPCODE_STATION_ADDRESS, nullptr, 0, &addrs, sizeof(addrs));
	if (stat >= 0) {
		memcpy(netdev->ll_addr, addrs.station_addr, netdev->ll_protocol->ll_addr_len);
		memcpy(netdev->hw_addr, addrs.permanent_addr, netdev->ll_protocol->hw_addr_len);
		memcpy(nic->broadcast, addrs.broadcast_addr, sizeof(nic->broadcast));
	}
	// Runs even if the address command failed, to leave the UNDI started but not initialised; the
	// command's error then takes precedence.
	rc = nii_shutdown(nic);
	return stat < 0 ? nii_error(stat) : rc;
}

static int nii_start(efi_device* efidev) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle device = efidev->device;
	net_device* netdev = alloc_ethernet_netdev(sizeof(nii_nic));
	if (!netdev)
		return NII_ENOMEM;
	netdev->op = &nii_operations;
	nii_nic* nic = nii_of(netdev);
	nic->efidev = efidev;
	// Must be ready before START, as nii_map adds to it and the error path walks it.
	INIT_LIST_HEAD(&nic->mappings);
	efidev->priv = netdev;
	netdev->ll_broadcast = nic->broadcast;
	efi_device_info(device, "NII", &nic->dev);
	nic->dev.driver_name = "NII";
	nic->dev.parent = &efidev->dev;
	INIT_LIST_HEAD(&nic->dev.children);
	list_add(&nic->dev.siblings, &efidev->dev.children);
	netdev->dev = &nic->dev;

	int rc;
	void* intf;
	// An exclusive open makes the firmware disconnect a driver that already holds the protocol, so
	// two drivers do not run the same UNDI.
	efi_status st =
		bs->open_protocol(device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, &intf, efi_image_handle,
				  device, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, NII_OBJECT, NII_OPEN_NII);
		goto err_open;
	}
	nic->nii = static_cast<efi_network_interface_identifier_protocol*>(intf);

	nic->undi = reinterpret_cast<pxe_sw_undi*>(static_cast<uintptr_t>(nic->nii->id));
	if (!nic->undi || nic->undi->signature != PXE_ROMID_SIGNATURE) {
		rc = NII_ENODEV;
		goto err_undi;
	}
	// A hardware UNDI is commanded through device registers and has no entry point to call.
	if (nic->undi->implementation & PXE_ROMID_IMP_HW_UNDI) {
		rc = NII_ENOTSUP_HW;
		goto err_undi;
	}
	{
		// Without the virtual address flag the entry point is an offset from the UNDI structure:
		// 0x400 in a structure at 0x7f000000 gives 0x7f000400.
		uint64_t entry = nic->undi->entry_point;
		if (!(nic->undi->implementation & PXE_ROMID_IMP_SW_VIRT_ADDR))
			entry += nii_addr(nic->undi);
		nic->entry = reinterpret_cast<pxe_undi_entry>(static_cast<uintptr_t>(entry));
	}

	rc = nii_start_undi(nic);
	if (rc != 0)
		goto err_undi;
	rc = nii_describe(netdev);
	if (rc != 0)
		goto err_started;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_started;
	// Without media status nii_poll never changes the link, so it has to be declared up here.
	if (!nic->media)
		netdev_link_up(netdev);
	return 0;

// The labels fall through and undo the steps in reverse order. STOP precedes the unmapping so that
// the UNDI can still release its own mappings.
err_started:
	nii_issue_simple(nic, PXE_OPCODE_STOP);
	nii_unmap_all(nic);
	efi_close_protocol(nic->pci_handle, &EFI_PCI_IO_PROTOCOL_GUID, device);
err_undi:
	efi_close_protocol(device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, device);
err_open:
	list_del(&nic->dev.siblings);
	netdev_nullify(netdev);
	netdev_put(netdev);
	efidev->priv = nullptr;
	return rc;
}

static void nii_stop(efi_device* efidev) {
	auto* netdev = static_cast<net_device*>(efidev->priv);
	nii_nic* nic = nii_of(netdev);
	efi_handle device = efidev->device;
	// The net device goes first, while the UNDI is still started and its callbacks can still be
	// served; STOP and the protocol closes follow.
	unregister_netdev(netdev);
	nii_issue_simple(nic, PXE_OPCODE_STOP);
	nii_unmap_all(nic);
	efi_close_protocol(nic->pci_handle, &EFI_PCI_IO_PROTOCOL_GUID, device);
	efi_close_protocol(device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31, device);
	list_del(&nic->dev.siblings);
	netdev_nullify(netdev);
	netdev_put(netdev);
}

EFI_DRIVER(EFI_DRIVER_ORDER_NII)
nii_driver = {.name = "NII", .supported = nii_supported, .start = nii_start, .stop = nii_stop};

} // namespace tarn
