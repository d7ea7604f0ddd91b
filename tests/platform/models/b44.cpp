// The BCM4401 model (see b44.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/b44.h"

namespace tarn::test {

namespace {
// Accesses arrive in read and write, which look at configuration dword 0x80 to choose the core and
// then switch on the offset. The driver has to bring the Ethernet core up through tmslow before
// its registers answer, and route it through pci_intvec before DMA. Writing the transmit pointer
// runs transmit, which walks descriptors from tx_slot and copies frames into sent. Tests call
// inject_rx, which filters by address, fills the buffer at rx_slot and latches a cause in istat.
// Breaches of the chip's rules are reported through DEVICE_EXPECT.
constexpr uint32_t DESC_EOT = 1u << 28, DESC_EOF = 1u << 30, DESC_SOF = 1u << 31, DESC_LEN = 0x1fff;
constexpr uint32_t DMA_ENABLE = 1, ENET_ENABLE = 1, ENET_DISABLE = 2;
constexpr uint32_t CAM_ENABLE = 1, CAM_WRITE = 8, CAM_VALID = 1u << 16;
constexpr uint32_t RXCONFIG_ALLMULTI = 2, RXCONFIG_PROMISC = 8;
constexpr unsigned MAX_SLOTS = 512; // a ring without an end-of-table mark stops here
constexpr size_t CRC_LEN = 4;
} // namespace

b44_model::b44_model(uint32_t busdevfn, uint16_t device)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x14e4, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	fn.set32(0x80, ENET_CORE);
	// Has to match the address that the MDIO write at 0x414 answers to.
	eeprom[90] = PHY_ADDR;
	set_mac(MAC);
	core_reset();
	fn.attach();
	attach();
}

b44_model::~b44_model() {
	detach();
	fn.detach();
}

// The core's registers as reset leaves them: engines off, the internal PHY present and
// held in reset.
void b44_model::core_reset() {
	// The EEPROM shadow, the PHY registers and the PCI core's routing are not touched here, so
	// they outlive a core reset.
	devctrl = (1u << 10) | (1u << 15);
	istat = imask = mac_ctrl = rcv_lazy = 0;
	tx_ctrl = tx_addr = tx_ptr = rx_ctrl = rx_addr = rx_ptr = 0;
	tx_slot = rx_slot = 0;
	rx_config = max_len[0] = max_len[1] = mdio_ctrl = emac_istat = enet_ctrl = 0;
	cam_lo = cam_hi = cam_ctrl = wmark = mib_ctrl = 0;
	memset(cam, 0, sizeof(cam));
}

// The core's bus addresses reach host memory only through the 1 GiB window, and only
// once the PCI core routes this core.
void* b44_model::dma(uint32_t bus, size_t len) {
	DEVICE_EXPECT(pci_intvec & 2, "b44: DMA before the PCI core routes the Ethernet core");
	// Subtracting instead of adding keeps bus + len from wrapping. A 0x1000-byte transfer fits up
	// to bus address 0x7ffff000.
	bool inside = bus >= DMA_OFFSET && len <= DMA_WINDOW && bus - DMA_OFFSET <= DMA_WINDOW - len;
	DEVICE_EXPECT(inside, "b44: bus address %#x (+%zu) outside the 1 GiB window", bus, len);
	return dma_at(inside ? bus - DMA_OFFSET : 0, len);
}

void b44_model::transmit() {
	for (unsigned n = 0; n < MAX_SLOTS && core_up() && (tx_ctrl & DMA_ENABLE) && !tx_held; n++) {
		// The pointer is a byte offset and a descriptor takes 8 bytes, so 0x18 stops the engine at
		// slot 3, with slots 0 to 2 sent.
		if (tx_slot == tx_ptr / 8)
			return;
		auto* d = static_cast<uint32_t*>(dma(tx_addr + tx_slot * 8, 8));
		uint32_t ctrl = d[0], addr = d[1];
		uint32_t len = ctrl & DESC_LEN;
		// A frame has to fit one descriptor, so both the start and the end mark are required.
		DEVICE_EXPECT((ctrl & (DESC_SOF | DESC_EOF)) == (DESC_SOF | DESC_EOF), "b44: transmit control %#x",
			      ctrl);
		DEVICE_EXPECT(len <= max_len[1], "b44: transmit of %u bytes", len);
		// With the MAC disabled the descriptor is still consumed and the cause still raised, but
		// no frame is recorded.
		if (enet_ctrl & ENET_ENABLE) {
			auto* p = static_cast<const uint8_t*>(dma(addr, len));
			sent.emplace_back(p, p + len);
		}
		tx_slot = (ctrl & DESC_EOT) ? 0 : tx_slot + 1;
		istat |= ISTAT_TX;
	}
}

bool b44_model::inject_rx(const bytes& frame, long len_field, uint16_t flags) {
	if (!core_up() || !(rx_ctrl & DMA_ENABLE) || !(enet_ctrl & ENET_ENABLE))
		return false; // a stopped core touches no memory
	if (rx_slot == rx_ptr / 8)
		return false;
	// Bit 0 of the first byte marks a group address, broadcast included. Without promiscuous or
	// all-multicast mode the address must match a table entry; the comparison reads six bytes, so
	// frame must hold at least that many.
	bool accept = (rx_config & RXCONFIG_PROMISC) || (frame[0] & 1 && (rx_config & RXCONFIG_ALLMULTI));
	for (auto& e : cam) {
		// The high word carries the first two bytes and the low word the other four:
		// 00:10:18:44:01:2c is stored as 0x00010010, valid bit included, and 0x1844012c.
		uint8_t a[6] = {uint8_t(e[1] >> 8),  uint8_t(e[1]),      uint8_t(e[0] >> 24),
				uint8_t(e[0] >> 16), uint8_t(e[0] >> 8), uint8_t(e[0])};
		if ((cam_ctrl & CAM_ENABLE) && (e[1] & CAM_VALID) && memcmp(a, frame.data(), 6) == 0)
			accept = true;
	}
	if (!accept)
		return false;
	uint32_t desc = rx_addr + rx_slot * 8;
	auto* d = static_cast<uint32_t*>(dma(desc, 8));
	uint32_t ctrl = d[0], addr = d[1];
	// The gap between the header and the frame comes from bits 1 to 7 of the receive control; 0x3d
	// gives 30.
	size_t room = ctrl & DESC_LEN, offset = (rx_ctrl >> 1) & 0x7f;
	size_t len = frame.size() + CRC_LEN;
	DEVICE_EXPECT(frame.size() <= room, "b44: %zu bytes into a %zu-byte buffer", len, room);
	if (frame.size() > room)
		return false;
	// A frame that fills the buffer loses its FCS.
	size_t fcs = len <= room ? CRC_LEN : room - frame.size();
	// A 1514-byte frame with 1516 bytes of room keeps two FCS bytes.
	auto* p = static_cast<uint8_t*>(dma(addr, offset + frame.size() + fcs));
	memcpy(p + offset, frame.data(), frame.size());
	memset(p + offset + frame.size(), 0xcc, fcs);
	// Only the reported length changes with len_field; the bytes copied stay the same, which lets
	// a test make the header disagree with the data.
	uint16_t hdr[2] = {uint16_t(len_field >= 0 ? len_field : long(len)), flags};
	memcpy(p, hdr, sizeof(hdr));
	rx_slot = (ctrl & DESC_EOT) ? 0 : rx_slot + 1;
	istat |= ISTAT_RX;
	return true;
}

uint64_t b44_model::read_pci_core(uint64_t off) {
	switch (off) {
	case 0x108:
		return pci_flags;
	case 0xf94:
		return pci_intvec;
	case 0xffc:
		return 0x4243; // the PCI core's identity
	default:
		DEVICE_EXPECT(false, "b44: PCI core read of %#llx", (unsigned long long)off);
		return 0;
	}
}

void b44_model::write_pci_core(uint64_t off, uint32_t v) {
	switch (off) {
	case 0x108:
		pci_flags = v;
		break;
	case 0xf94:
		pci_intvec = v;
		break;
	default:
		DEVICE_EXPECT(false, "b44: PCI core write of %#x to %#llx", v, (unsigned long long)off);
	}
}

uint64_t b44_model::read(uint64_t off, unsigned width) {
	uint32_t window = fn.get32(0x80);
	// The shadow is read in 16-bit units, so it is handled before the 4-byte rule below.
	if (off >= 0x1000 && off < 0x1080 && window == ENET_CORE) {
		DEVICE_EXPECT(width == 2, "b44: %u-byte EEPROM shadow read", width);
		return eeprom[off - 0x1000] | eeprom[off - 0x1000 + 1] << 8;
	}
	DEVICE_EXPECT(width == 4, "b44: %u-byte read", width);
	if (window == PCI_CORE)
		return read_pci_core(off);
	DEVICE_EXPECT(window == ENET_CORE, "b44: window on core %#x", window);
	// These backplane registers answer while the core is down, because the driver needs them to
	// bring it up.
	switch (off) {
	case 0xf90:
		return imstate;
	case 0xf98:
		return tmslow;
	case 0xf9c:
		return tmshigh;
	case 0xffc:
		return 0x4244;
	}
	DEVICE_EXPECT(core_up(), "b44: read of %#llx while the core is down", (unsigned long long)off);
	switch (off) {
	case 0x000:
		return devctrl;
	case 0x020:
		return istat;
	case 0x024:
		return imask;
	case 0x0a8:
		return mac_ctrl;
	case 0x100:
		return rcv_lazy;
	case 0x200:
		return tx_ctrl;
	case 0x204:
		return tx_addr;
	case 0x208:
		return tx_ptr;
	case 0x20c:
		return tx_slot << 3;
	case 0x210:
		return rx_ctrl;
	case 0x214:
		return rx_addr;
	case 0x218:
		return rx_ptr;
	case 0x21c:
		// The slot is given as a byte offset, comparable with the pointer register, with status
		// bits above it.
		return rx_slot << 3 | (rx_ctrl & DMA_ENABLE ? 1u << 16 : 0) | 1u << 13;
	case 0x400:
		return rx_config;
	case 0x410:
		return mdio_ctrl;
	case 0x414:
		return 0;
	case 0x41c:
		return emac_istat;
	case 0x428:
		return cam_ctrl;
	case 0x42c: {
		uint32_t v = enet_ctrl;
		enet_ctrl &= ~ENET_DISABLE; // the disable completes once seen
		return v;
	}
	default:
		DEVICE_EXPECT(false, "b44: read of %#llx", (unsigned long long)off);
		return 0;
	}
}

void b44_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "b44: %u-byte write", width);
	auto v = uint32_t(value);
	uint32_t window = fn.get32(0x80);
	if (window == PCI_CORE)
		return write_pci_core(off, v);
	DEVICE_EXPECT(window == ENET_CORE, "b44: window on core %#x", window);
	switch (off) {
	case 0xf90:
		imstate = v;
		return;
	case 0xf9c:
		tmshigh = v;
		return;
	case 0xf98:
		// Setting bit 0 wipes the core; the change from 1 to 0 counts as one reset. Afterwards
		// core_up wants bit 16 set and bits 0 and 1 clear, so 0x10000 is up and 0x10002 is not.
		if (v & 1)
			core_reset();
		else if (tmslow & 1)
			reset_count++; // out of reset
		tmslow = v;
		return;
	}
	DEVICE_EXPECT(core_up(), "b44: write of %#x to %#llx while the core is down", v, (unsigned long long)off);
	switch (off) {
	case 0x000:
		// Bit 10 is read-only to the driver: the stored one is kept whatever is written.
		devctrl = (devctrl & (1u << 10)) | (v & ~(1u << 10));
		break;
	case 0x020:
		istat &= ~v; // ones clear
		break;
	case 0x024:
		imask = v;
		break;
	case 0x0a8:
		mac_ctrl = v;
		break;
	case 0x100:
		rcv_lazy = v;
		break;
	case 0x200:
		tx_ctrl = v;
		if (!(v & DMA_ENABLE))
			tx_slot = 0;
		break;
	case 0x204:
		tx_addr = v, tx_slot = 0;
		break;
	case 0x208:
		tx_ptr = v;
		// Enabling the engine does not send by itself; the pointer write does, so the ring address
		// and enable bit must be set first.
		transmit();
		break;
	case 0x210:
		rx_ctrl = v;
		if (!(v & DMA_ENABLE))
			rx_slot = 0;
		break;
	case 0x214:
		rx_addr = v, rx_slot = 0;
		break;
	case 0x218:
		rx_ptr = v;
		break;
	case 0x400:
		rx_config = v;
		break;
	case 0x404:
		max_len[0] = v;
		break;
	case 0x408:
		max_len[1] = v;
		break;
	case 0x410:
		mdio_ctrl = v;
		break;
	case 0x414: {
		DEVICE_EXPECT(mdio_ctrl == 0x8d, "b44: MDIO without its clock (%#x)", mdio_ctrl);
		DEVICE_EXPECT((v & 0xc0030000) == 0x40020000, "b44: MDIO frame %#x", v);
		// Writing 0x8000 to register 0 of PHY 1 arrives as 0x50828000 and leaves 0 in phy[0].
		unsigned addr = (v >> 23) & 0x1f, reg = (v >> 18) & 0x1f, op = (v >> 28) & 3;
		if (addr == PHY_ADDR && op == 1)
			phy[reg] = uint16_t(v) & (reg == 0 ? 0x7fff : 0xffff); // the PHY's reset clears itself
		// Raised for an address nobody answers too, so a driver polling for completion gets out.
		emac_istat |= 1;
		break;
	}
	case 0x41c:
		emac_istat &= ~v;
		break;
	case 0x420:
		cam_lo = v;
		break;
	case 0x424:
		cam_hi = v;
		break;
	case 0x428:
		if (v & CAM_WRITE) {
			// Six bits of index cover the 64 entries. The driver must load cam_lo and cam_hi
			// before this write, as they are copied now.
			unsigned index = (v >> 16) & 0x3f;
			cam[index][0] = cam_lo;
			cam[index][1] = cam_hi;
		}
		// The write bit is not kept, so the table write reads back as finished.
		cam_ctrl = v & ~(CAM_WRITE | (1u << 31));
		break;
	case 0x42c:
		// A disable request overrides the other bits, enable included, so receiving stops at once.
		enet_ctrl = v & ENET_DISABLE ? ENET_DISABLE : v;
		break;
	case 0x434:
		wmark = v;
		break;
	case 0x438:
		mib_ctrl = v;
		break;
	default:
		DEVICE_EXPECT(false, "b44: write of %#x to %#llx", v, (unsigned long long)off);
	}
}

// The shadow keeps the address as byte-swapped 16-bit words from byte 78 on.
void b44_model::set_mac(const uint8_t* mac) {
	// For 00:10:18:44:01:2c the first word reads back as 0x0010.
	for (unsigned i = 0; i < 6; i += 2) {
		eeprom[78 + i] = mac[i + 1];
		eeprom[79 + i] = mac[i];
	}
}

bool b44_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, 1605);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 2);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, 0x4);
	default:
		return false;
	}
}

void b44_model::hold_tx(bool hold) {
	tx_held = hold;
	// Releasing the hold sends what was queued meanwhile; setting it makes this call do nothing.
	transmit();
}

} // namespace tarn::test
