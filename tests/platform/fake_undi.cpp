/*
 * Plays both sides below a network driver: a PCI function whose register accesses and DMA mappings
 * are kept in memory, and an UNDI driven through command blocks. A caller passes a block's address
 * to the static entry, which hands it to the active instance; command() logs it, runs a small
 * state machine and writes the outcome into the same block. START must come first because it
 * supplies the callbacks that later commands use for mapping, synchronising and register access.
 * Sent frames are copied out to a list, and received ones are taken from a queue that a test
 * fills.
 */
#include <cstring>

#include "tests/platform/fake_undi.h"
#include "efi/env.h"

namespace tarn {

// Set by the constructor to the newest instance; null until one exists.
fake_undi* fake_undi::active;

namespace {

fake_pci_io* pci_of(efi_pci_io_protocol* p) { return reinterpret_cast<fake_pci_io*>(p); }

// Shared by the four accessors. The width enum is the log2 of the byte count, so width 2 is logged
// as 4 bytes. Rejected calls leave no record, and reads return 0xa5 in each byte so that a result
// taken from here is recognisable.
efi_status access(efi_pci_io_protocol* p, char kind, bool write, efi_pci_io_width width, uint8_t bar, uint64_t offset,
		  uintptr_t count, void* buffer) {
	if (bar > 5 || count != 1 || !buffer || width > EfiPciIoWidthUint64)
		return EFI_INVALID_PARAMETER;
	pci_of(p)->accesses.emplace_back(kind, write, 1 << width, bar, offset);
	if (!write)
		std::memset(buffer, 0xa5, size_t(1) << width);
	return EFI_SUCCESS;
}
efi_status EFIAPI mem_read(efi_pci_io_protocol* p, efi_pci_io_width w, uint8_t bar, uint64_t off, uintptr_t n,
			   void* b) {
	return access(p, 'm', false, w, bar, off, n, b);
}
efi_status EFIAPI mem_write(efi_pci_io_protocol* p, efi_pci_io_width w, uint8_t bar, uint64_t off, uintptr_t n,
			    void* b) {
	return access(p, 'm', true, w, bar, off, n, b);
}
efi_status EFIAPI io_read(efi_pci_io_protocol* p, efi_pci_io_width w, uint8_t bar, uint64_t off, uintptr_t n, void* b) {
	return access(p, 'i', false, w, bar, off, n, b);
}
efi_status EFIAPI io_write(efi_pci_io_protocol* p, efi_pci_io_width w, uint8_t bar, uint64_t off, uintptr_t n,
			   void* b) {
	return access(p, 'i', true, w, bar, off, n, b);
}

// The length is both input and output: with short_by at 100, a request for 1500 comes back as 1400
// and one for 64 as 0. The call still succeeds, so a caller has to compare the lengths to notice.
efi_status EFIAPI map(efi_pci_io_protocol* p, efi_pci_io_operation, void* host, uintptr_t* len,
		      efi_physical_address* device, void** mapping) {
	fake_pci_io* f = pci_of(p);
	if (!host || !len || !device || !mapping)
		return EFI_INVALID_PARAMETER;
	*len = *len > f->short_by ? *len - f->short_by : 0;
	// The heap address serves as a unique token. It is freed by unmap or, for mappings left open,
	// by the destructor of fake_undi.
	auto* token = new int;
	auto& bounce = f->mappings[token];
	if (f->bounce) {
		// The buffer starts as zeros, not as a copy of the host data, so a missing synchronisation
		// shows up as wrong bytes.
		bounce.assign(*len, 0);
		*device = reinterpret_cast<uintptr_t>(bounce.data());
	} else {
		*device = reinterpret_cast<uintptr_t>(host);
	}
	*mapping = token;
	return EFI_SUCCESS;
}

// Looks the token up before freeing it, so an unknown token is refused instead of being deleted.
// Bounce data is dropped here without being copied back to the host.
efi_status EFIAPI unmap(efi_pci_io_protocol* p, void* mapping) {
	fake_pci_io* f = pci_of(p);
	auto it = f->mappings.find(mapping);
	if (it == f->mappings.end())
		return EFI_INVALID_PARAMETER;
	f->mappings.erase(it);
	delete static_cast<int*>(mapping);
	return EFI_SUCCESS;
}

// On success the caller receives a pool buffer holding a resource list; the error paths allocate
// nothing that is left behind.
efi_status EFIAPI get_bar_attributes(efi_pci_io_protocol* p, uint8_t bar, uint64_t*, void** resources) {
	fake_pci_io* f = pci_of(p);
	if (bar > 5 || !resources)
		return EFI_INVALID_PARAMETER;
	if (f->failing_bar == bar)
		return EFI_DEVICE_ERROR;
	if (f->bars[bar] == -1)
		return EFI_UNSUPPORTED;
	void* buf;
	// The two extra bytes hold the end tag: 0x79 and a checksum byte, left at zero.
	efi_status st = efi_systab->boot_services->allocate_pool(EfiBootServicesData,
								 sizeof(efi_acpi_address_space_descriptor) + 2, &buf);
	if (efi_is_error(st))
		return st;
	auto* bytes = static_cast<uint8_t*>(buf);
	std::memset(bytes, 0, sizeof(efi_acpi_address_space_descriptor) + 2);
	if (f->bars[bar] == -2) {
		// Only the end tag; the byte where a type would be holds a misleading value.
		bytes[0] = 0x79;
		// Offset 3 is where a descriptor keeps its resource type, and 0 there means memory. Code
		// that skips the tag check would take this unused BAR for a memory BAR.
		bytes[3] = 0;
	} else {
		auto* d = static_cast<efi_acpi_address_space_descriptor*>(buf);
		d->desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
		// The length field does not count the tag byte or its own two bytes.
		d->len = sizeof(*d) - 3;
		d->res_type = static_cast<uint8_t>(f->bars[bar]);
		bytes[sizeof(*d)] = 0x79;
	}
	*resources = buf;
	return EFI_SUCCESS;
}

// Unpacks segment, bus, device and function: 0x00010a1a gives segment 1, bus 0x0a, device 3,
// function 2.
efi_status EFIAPI get_location(efi_pci_io_protocol* p, uintptr_t* seg, uintptr_t* bus, uintptr_t* dev, uintptr_t* fn) {
	uint32_t bdf = pci_of(p)->busdevfn;
	*seg = bdf >> 16;
	*bus = (bdf >> 8) & 0xff;
	*dev = (bdf >> 3) & 0x1f;
	*fn = bdf & 7;
	return EFI_SUCCESS;
}

} // namespace

// Members not assigned here stay null from the initialiser in the class, so a driver can use just
// these services.
fake_pci_io::fake_pci_io() {
	pci_io.get_location = get_location;
	pci_io.mem = {mem_read, mem_write};
	pci_io.io = {io_read, io_write};
	pci_io.map = map;
	pci_io.unmap = unmap;
	pci_io.get_bar_attributes = get_bar_attributes;
}

// The object must stay where it was built: nii.id, a relative entry point and the active pointer
// all depend on its address.
fake_undi::fake_undi(const uint8_t (&mac)[6], uint32_t implementation, bool absolute) {
	undi.signature = PXE_ROMID_SIGNATURE;
	undi.len = sizeof(undi);
	undi.rev = 3;
	undi.if_cnt = 0;
	undi.major_ver = 3;
	undi.minor_ver = 1;
	undi.implementation = implementation | (absolute ? PXE_ROMID_IMP_SW_VIRT_ADDR : 0);
	uintptr_t fn = reinterpret_cast<uintptr_t>(&fake_undi::entry);
	// Without the absolute flag this is an offset from the start of undi. The subtraction may
	// wrap, but adding the address of undi back wraps again and gives the function.
	undi.entry_point = absolute ? fn : fn - reinterpret_cast<uintptr_t>(&undi);
	nii.revision = 0x00020000;
	nii.id = reinterpret_cast<uintptr_t>(&undi);
	std::memcpy(nii.string_id, "UNDI", 4);
	nii.type = 2;
	nii.major_ver = 3;
	nii.minor_ver = 1;
	nii.if_num = 0;
	std::memcpy(station, mac, 6);
	// STATION_ADDRESS can change the station copy; this one keeps the address given at
	// construction.
	std::memcpy(permanent, mac, 6);
	active = this;
}

// Frees the tokens of mappings the driver left open; their bounce buffers go with the map.
fake_undi::~fake_undi() {
	for (auto& [token, bounce] : pci.mappings)
		delete static_cast<int*>(token);
	// A newer instance may have taken over, and its pointer must survive.
	if (active == this)
		active = nullptr;
}

// Counts failed commands too, since command() logs before it checks.
unsigned fake_undi::count(uint16_t opcode) const {
	unsigned n = 0;
	for (auto& c : commands)
		n += c.op_code == opcode;
	return n;
}

// Flags come back in the order the commands were issued, with repeats kept.
std::vector<uint16_t> fake_undi::flags_of(uint16_t opcode) const {
	std::vector<uint16_t> flags;
	for (auto& c : commands) {
		if (c.op_code == opcode)
			flags.push_back(c.op_flags);
	}
	return flags;
}

// The calling convention passes just the block's address, so the instance comes from active, which
// must not be null here.
void EFIAPI fake_undi::entry(uint64_t cdb) {
	auto* c = reinterpret_cast<pxe_cdb*>(static_cast<uintptr_t>(cdb));
	active->command(*c);
}

void fake_undi::command(pxe_cdb& cdb) {
	// Logged before the status fields are written, so the copy shows the block as the caller sent
	// it.
	commands.push_back(cdb);
	void* cpb = reinterpret_cast<void*>(static_cast<uintptr_t>(cdb.cpb_addr));
	void* db = reinterpret_cast<void*>(static_cast<uintptr_t>(cdb.db_addr));
	// Success is the default; the cases below change it through fail or by adding flags.
	cdb.stat_flags = 0;
	cdb.stat_code = PXE_STATCODE_SUCCESS;
	auto fail = [&](uint16_t code) {
		cdb.stat_code = code;
		cdb.stat_flags = 0x8000; // command failed
	};
	if (cdb.if_num != nii.if_num)
		return fail(PXE_STATCODE_INVALID_CDB);
	// One-shot: the entry is erased before failing, so a repeat of the command runs normally. The
	// state machine is not reached and the state stays as it was.
	if (auto it = fail_next.find(cdb.op_code); it != fail_next.end()) {
		uint16_t code = it->second;
		fail_next.erase(it);
		return fail(code);
	}
	using delay_fn = void(EFIAPI*)(uint64_t, uintptr_t);
	using block_fn = void(EFIAPI*)(uint64_t, uint32_t);
	using io_fn = void(EFIAPI*)(uint64_t, uint8_t, uint8_t, uint64_t, uint64_t);
	using map_fn = void(EFIAPI*)(uint64_t, uint64_t, uint32_t, uint32_t, uint64_t);
	// Read before START copies in new callbacks, which is why that case uses callbacks.unique_id
	// itself.
	auto id = callbacks.unique_id;
	auto map_mem = [&](void* p, uint32_t size, uint32_t dir) {
		// The callback writes the device address here. All ones remain if it writes nothing, which
		// differs from the 0 that TRANSMIT treats as a failed mapping.
		uint64_t mapped = ~0ULL;
		reinterpret_cast<map_fn>(callbacks.map_mem)(id, reinterpret_cast<uintptr_t>(p), size, dir,
							    reinterpret_cast<uintptr_t>(&mapped));
		return mapped;
	};
	auto unmap_mem = [&](void* p, uint32_t size, uint32_t dir, uint64_t mapped) {
		reinterpret_cast<map_fn>(callbacks.unmap_mem)(id, reinterpret_cast<uintptr_t>(p), size, dir, mapped);
	};
	auto sync_mem = [&](void* p, uint32_t size, uint32_t dir, uint64_t mapped) {
		reinterpret_cast<map_fn>(callbacks.sync_mem)(id, reinterpret_cast<uintptr_t>(p), size, dir, mapped);
	};
	// Memory and I/O accesses share one callback, told apart by type. Values read are discarded
	// and writes send 0, because the access itself is what gets recorded.
	auto reg = [&](uint8_t type, uint8_t len, uint64_t offset) {
		uint64_t value = 0;
		reinterpret_cast<io_fn>(callbacks.mem_io)(id, type, len, offset, reinterpret_cast<uintptr_t>(&value));
	};
	bool initialized = state == INITIALIZED;

	switch (cdb.op_code) {
	case PXE_OPCODE_START:
		if (state != STOPPED)
			return fail(0x0005); // already started
		// The size check accepts just the 3.1 layout, which the copy into callbacks relies on.
		if (cdb.cpb_size != sizeof(pxe_cpb_start_31) || !cpb)
			return fail(0x0002);
		std::memcpy(&callbacks, cpb, sizeof(callbacks));
		state = STARTED;
		reinterpret_cast<delay_fn>(callbacks.delay)(callbacks.unique_id, 10);
		return;
	case PXE_OPCODE_STOP:
		if (state == STOPPED)
			return fail(0x0006);
		state = STOPPED;
		return;
	case PXE_OPCODE_GET_INIT_INFO: {
		if (state == STOPPED || cdb.db_size != sizeof(pxe_db_get_init_info))
			return fail(0x0001);
		pxe_db_get_init_info info{};
		info.memory_required = memory_required;
		info.frame_data_len = 1500;
		info.media_header_len = 14;
		info.hw_addr_len = 6;
		info.if_type = if_type;
		std::memcpy(db, &info, sizeof(info));
		// Set after the info is copied out, so a test can add flags to a successful reply.
		cdb.stat_flags = init_statflags;
		return;
	}
	case PXE_OPCODE_INITIALIZE: {
		// From the initialized state the code is 0x0008; from stopped it is 0x0006.
		if (state != STARTED)
			return fail(initialized ? 0x0008 : 0x0006);
		pxe_cpb_initialize init;
		std::memcpy(&init, cpb, sizeof(init));
		// With memory_required at 0, a null address is accepted and nothing is mapped.
		if (memory_required && (!init.memory_addr || init.memory_length < memory_required))
			return fail(0x0002);
		// Fails before memory is touched and leaves the state at STARTED, so the caller can try
		// again without cable detection.
		if (cdb.op_flags == PXE_OPFLAGS_INITIALIZE_DETECT_CABLE && cable_detect_fails)
			return fail(PXE_STATCODE_DEVICE_FAILURE);
		memory = reinterpret_cast<void*>(static_cast<uintptr_t>(init.memory_addr));
		// Overwrites the required size, not the whole length offered, so that the driver's memory
		// is really used.
		if (memory)
			std::memset(memory, 0x3c, memory_required);
		memory_mapped = memory ? map_mem(memory, memory_required, PXE_TO_AND_FROM_DEVICE) : 0;
		// The register accesses run inside a block/unblock pair, as a critical section.
		reinterpret_cast<block_fn>(callbacks.block)(id, 1);
		reg(PXE_MEM_READ, 4, 0x10);
		reg(PXE_IO_READ, 2, 0x04);
		reinterpret_cast<block_fn>(callbacks.block)(id, 0);
		state = INITIALIZED;
		return;
	}
	// Returns to STARTED, so INITIALIZE can follow without a new START. The unmap repeats the size
	// and direction of the earlier map.
	case PXE_OPCODE_SHUTDOWN:
		if (!initialized)
			return fail(0x0009);
		if (memory)
			unmap_mem(memory, memory_required, PXE_TO_AND_FROM_DEVICE, memory_mapped);
		memory = nullptr;
		tx_pending = false;
		state = STARTED;
		return;
	case PXE_OPCODE_RECEIVE_FILTERS:
		if (!initialized)
			return fail(0x0009);
		return;
	case PXE_OPCODE_STATION_ADDRESS:
		if (!initialized)
			return fail(0x0009);
		if (cpb)
			std::memcpy(station, cpb, 6);
		// Runs after the optional update, so one command can set an address and read back the new
		// one.
		if (db) {
			pxe_db_station_address addrs{};
			std::memcpy(addrs.station_addr, station, 6);
			std::memset(addrs.broadcast_addr, 0xff, 6);
			std::memcpy(addrs.permanent_addr, permanent, 6);
			std::memcpy(db, &addrs, sizeof(addrs));
		}
		return;
	case PXE_OPCODE_GET_STATUS:
		if (!initialized)
			return fail(0x0009);
		// A sent frame stays pending until a call asks for transmitted buffers while hold_tx is
		// off. That call clears it, so one frame is reported once.
		if (!(cdb.op_flags & PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS) || !tx_pending || hold_tx)
			cdb.stat_flags |= PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN;
		else
			tx_pending = false;
		if ((cdb.op_flags & PXE_OPFLAGS_GET_MEDIA_STATUS) && no_media)
			cdb.stat_flags |= PXE_STATFLAGS_GET_STATUS_NO_MEDIA;
		return;
	case PXE_OPCODE_TRANSMIT: {
		if (!initialized)
			return fail(0x0009);
		if (tx_pending)
			return fail(0x0004); // queue full
		pxe_cpb_transmit tx;
		std::memcpy(&tx, cpb, sizeof(tx));
		void* frame = reinterpret_cast<void*>(static_cast<uintptr_t>(tx.frame_addr));
		uint64_t mapped = map_mem(frame, tx.data_len, PXE_TO_DEVICE);
		if (!mapped)
			return fail(PXE_STATCODE_DEVICE_FAILURE);
		// Must come before the frame is read: with a bounce buffer, the mapped memory has no frame
		// data until then.
		sync_mem(frame, tx.data_len, PXE_TO_DEVICE, mapped);
		// Reads through the device address, not the host pointer, so the list shows what a device
		// would have seen.
		auto* bytes = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(mapped));
		sent.emplace_back(bytes, bytes + tx.data_len);
		reg(PXE_MEM_WRITE, 4, 0x20);
		if (odd_register_width)
			reg(PXE_MEM_WRITE, 3, 0x24);
		// The frame has already been copied, so the mapping can go; tx_pending still blocks the
		// next TRANSMIT until GET_STATUS clears it.
		unmap_mem(frame, tx.data_len, PXE_TO_DEVICE, mapped);
		tx_pending = true;
		return;
	}
	case PXE_OPCODE_RECEIVE: {
		if (!initialized)
			return fail(0x0009);
		if (incoming.empty())
			return fail(PXE_STATCODE_NO_DATA);
		pxe_cpb_receive rx;
		std::memcpy(&rx, cpb, sizeof(rx));
		auto& f = incoming.front();
		// The frame stays at the front of the queue, so a later call with a larger buffer can
		// still receive it.
		if (f.size() > rx.buffer_len)
			return fail(0x000d); // buffer full
		void* buf = reinterpret_cast<void*>(static_cast<uintptr_t>(rx.buffer_addr));
		uint64_t mapped = map_mem(buf, rx.buffer_len, PXE_FROM_DEVICE);
		std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(mapped)), f.data(), f.size());
		// Must precede the unmap, which throws the bounce data away.
		sync_mem(buf, rx.buffer_len, PXE_FROM_DEVICE, mapped);
		unmap_mem(buf, rx.buffer_len, PXE_FROM_DEVICE, mapped);
		pxe_db_receive r{};
		// With overlong_receive, a 60-byte frame in a 1514-byte buffer is reported as 1574 bytes,
		// more than the buffer can hold.
		r.frame_len = static_cast<uint32_t>(f.size()) + (overlong_receive ? rx.buffer_len : 0);
		r.media_header_len = 14;
		std::memcpy(db, &r, sizeof(r));
		// Left until last because f refers to this element.
		incoming.pop_front();
		return;
	}
	default:
		return fail(PXE_STATCODE_UNSUPPORTED);
	}
}

} // namespace tarn
