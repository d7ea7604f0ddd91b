// ExaNIC low-latency adapters: up to eight ports, each its own net device. No rings:
// frames are copied into 2 KiB slots of a transmit buffer in BAR 2 and confirmed by a
// sequence word the adapter writes to host memory; received frames stream into a
// 2 MiB host ring of 128-byte chunks tagged with the lap they were written in.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/platform.h"
#include "core/timer.h"
#include "drivers/bus/i2c.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t EXANIC_REGS_BAR = PCI_BASE_ADDRESS_0;
// Config-space offset of BAR 2: BARs start at 0x10 and take 4 bytes each, so 0x10 + 2 * 4 = 0x18.
constexpr uint32_t EXANIC_TX_BAR = 0x18;
constexpr uint32_t EXANIC_REGS_LEN = 0x400;

constexpr uint32_t EXANIC_FEEDBACK_HI = 0x14;
constexpr uint32_t EXANIC_FEEDBACK_LO = 0x18;
constexpr uint32_t EXANIC_CAPS = 0x38;
// Bits 24 to 28, the same positions exanic_speeds uses, so the masked capability word serves
// directly as a port's set of speeds.
constexpr uint32_t EXANIC_CAPS_SPEEDS = 0x1f000000;
constexpr uint32_t EXANIC_GPIO = 0x12c;
constexpr uint32_t EXANIC_REG_138 = 0x138;
constexpr uint32_t EXANIC_REG_138_PROBE = 0xf0;
// A 32-bit address is marked so in bit 0 of its low half.
constexpr uint32_t EXANIC_ADDR_32BIT = 1u << 0;

constexpr unsigned EXANIC_MAX_PORTS = 8;
// Port i has its registers at 0x200 + 64 * i. Port 7 ends at 0x400, which is exactly
// EXANIC_REGS_LEN.
constexpr uint32_t EXANIC_PORT_BASE = 0x200;
constexpr uint32_t EXANIC_PORT_STRIDE = 64;

constexpr uint32_t EXANIC_PORT_ENABLE = 0x00;
constexpr uint32_t EXANIC_PORT_SPEED = 0x04;
constexpr uint32_t EXANIC_PORT_STATUS = 0x08;
constexpr uint32_t EXANIC_PORT_STATUS_ABSENT = 1u << 31;
constexpr uint32_t EXANIC_PORT_STATUS_LINK = 1u << 3;
constexpr uint32_t EXANIC_PORT_RX_START = 0x10;
constexpr uint32_t EXANIC_PORT_RX_HI = 0x14;
constexpr uint32_t EXANIC_PORT_RX_LO = 0x18;
constexpr uint32_t EXANIC_PORT_TX_DOORBELL = 0x20;
constexpr uint32_t EXANIC_PORT_TX_OFFSET = 0x24;
constexpr uint32_t EXANIC_PORT_TX_SIZE = 0x28;
constexpr uint32_t EXANIC_PORT_REG_34 = 0x34;

// Speeds by capability bit.
struct exanic_speed {
	unsigned bit;
	uint32_t mbps;
};
// Has an entry for each of the five bits in EXANIC_CAPS_SPEEDS; a bit added to that mask needs a
// row here, or the rotation would land on it without writing a speed.
static const exanic_speed exanic_speeds[] = {
	{24, 100}, {25, 1000}, {26, 10000}, {27, 40000}, {28, 100000},
};

// ---- I2C pins (an output bit set pulls its line low) -----------------------------------------

struct exanic_i2c_pins {
	uint32_t scl_out;
	uint32_t sda_out;
	uint32_t sda_in;
};
static const exanic_i2c_pins exanic_i2c_pin_sets[] = {
	{.scl_out = 1u << 7, .sda_out = 1u << 4, .sda_in = 1u << 12},
	{.scl_out = 1u << 7, .sda_out = 1u << 5, .sda_in = 1u << 13},
};
constexpr unsigned EXANIC_EEPROM_ADDR = 0x50;

// ---- host memory -----------------------------------------------------------------------------

constexpr size_t EXANIC_FEEDBACK_LEN = 4096;
// 128 bytes is the same distance as 64 16-bit words, so this and EXANIC_FEEDBACK_SLOT_STRIDE must
// change together. Port 3 has its word at byte 384, which is word 192. Eight ports use 1024 of the
// 4096 bytes.
constexpr size_t EXANIC_FEEDBACK_PORT_LEN = 128;
constexpr uint16_t EXANIC_FEEDBACK_SLOT_STRIDE = 64; // in 16-bit words

constexpr uint32_t EXANIC_TX_SLOT_LEN = 2048;
// Caps a port at 0x80000 / 2048 = 256 slots, far below the range of the 16-bit slot counters.
constexpr uint32_t EXANIC_TX_MAX_LEN = 0x80000;
constexpr uint32_t EXANIC_TX_SEQ = 0x00;
constexpr uint32_t EXANIC_TX_FEEDBACK = 0x02;
constexpr uint32_t EXANIC_TX_LENGTH = 0x04;
constexpr uint32_t EXANIC_TX_TYPE = 0x06;
constexpr uint32_t EXANIC_TX_FLAGS = 0x07;
constexpr uint32_t EXANIC_TX_RESERVED = 0x08;
constexpr uint32_t EXANIC_TX_DATA = 0x0a;
// 2048 - 10 = 2038 bytes of frame fit behind the slot header.
constexpr size_t EXANIC_TX_MAX_FRAME = EXANIC_TX_SLOT_LEN - EXANIC_TX_DATA;
// The length field counts two bytes beyond the frame.
constexpr uint16_t EXANIC_TX_LENGTH_EXTRA = 2;

constexpr size_t EXANIC_RX_LEN = 2 * 1024 * 1024;
constexpr size_t EXANIC_RX_CHUNK_LEN = 128;
// A chunk carries at most 120 bytes of frame; its trailer dword sits at byte 124, the last four of
// the 128.
constexpr size_t EXANIC_RX_CHUNK_DATA = 120;
constexpr size_t EXANIC_RX_TRAILER = 0x7c;
constexpr unsigned EXANIC_RX_COUNTER_BITS = 14; // 16384 chunks
constexpr uint32_t EXANIC_RX_INDEX_MASK = (1u << EXANIC_RX_COUNTER_BITS) - 1;
constexpr uint32_t EXANIC_RX_FLAGS_MASK = 0xf;
constexpr unsigned EXANIC_RX_LEN_SHIFT = 8;
constexpr unsigned EXANIC_RX_GEN_SHIFT = 24;
// Room for a 1518-byte Ethernet frame, CRC included, plus a 4-byte VLAN tag.
constexpr size_t EXANIC_RX_BUF_LEN = 1522;
constexpr size_t EXANIC_CRC_LEN = 4;
static_assert(EXANIC_RX_LEN == (size_t(1) << EXANIC_RX_COUNTER_BITS) * EXANIC_RX_CHUNK_LEN);

constexpr unsigned long EXANIC_LINK_TICKS = TICKS_PER_SEC;

constexpr unsigned EXANIC_OBJECT = error_object(driver_object::exanic);
constexpr int EXANIC_ENOMEM = make_error(ENOMEM, EXANIC_OBJECT);
constexpr int EXANIC_ENODEV = make_error(ENODEV, EXANIC_OBJECT);
constexpr int EXANIC_ECANCELED = make_error(ECANCELED, EXANIC_OBJECT);
constexpr int EXANIC_ENOTSUP = make_error(ENOTSUP, EXANIC_OBJECT);
constexpr int EXANIC_ENOBUFS = make_error(ENOBUFS, EXANIC_OBJECT);
constexpr int EXANIC_ERANGE = make_error(ERANGE, EXANIC_OBJECT);
constexpr int EXANIC_EINVAL = make_error(EINVAL, EXANIC_OBJECT); // a length no frame has
constexpr int exanic_eio(uint32_t flags) { return make_error(EIO, EXANIC_OBJECT, flags); }
// These pin the numeric error values, so a change to the object number or the encoding fails to
// compile instead of silently renumbering the errors.
static_assert(EXANIC_ENOMEM == -0x31c64089 && EXANIC_ENODEV == -0x2cc64087);
static_assert(EXANIC_ECANCELED == -0x0bc64095 && EXANIC_ENOTSUP == -0x3cc64083);
static_assert(EXANIC_ENOBUFS == -0x2ac64089 && EXANIC_ERANGE == -0x46c64085 && exanic_eio(0) == -0x1dc64098);

struct exanic_port {
	net_device* netdev;
	io_window regs;
	uint32_t tx_offset; // within BAR 2
	io_window tx;       // the port's transmit buffer
	uint16_t tx_count;  // slots, a power of two
	// Counts frames handed over and is never reduced to a slot number here; tx_prod - tx_cons,
	// taken modulo 65536, is the number still in flight.
	uint16_t tx_prod;   // free-running
	uint16_t tx_cons;
	// Index of the port's feedback word, counted in 16-bit words from the start of the shared
	// feedback page; open copies it into the header of each slot.
	uint16_t feedback_slot;
	volatile uint16_t* feedback;
	uint8_t* rx;
	uint32_t rx_counter; // chunk index in bits 0-13, lap above
	// The frame being assembled. It survives between polls when the chunks seen so far do not yet
	// end the frame, and is null between frames.
	io_buffer* rx_iobuf;
	// Error noted for the frame being assembled. Chunks are still consumed after an error, and the
	// code is reported once the last chunk arrives.
	int rx_rc;
	// Last status word acted upon, so the link is reported only when the register changes.
	uint32_t status;
	uint32_t default_speed;
	uint32_t speeds;
	// Capability bit of the speed tried last; the next rotation continues below it.
	unsigned speed_bit; // 0 before the first rotation
	retry_timer link_timer;
};

struct exanic_adapter {
	io_window regs;
	io_window tx;
	void* feedback;
	i2c_bit_basher i2cbit;
	const exanic_i2c_pins* pins;
	i2c_device eeprom;
	uint8_t mac[ETH_ALEN];
	uint32_t caps;
	exanic_port* port[EXANIC_MAX_PORTS];
};

// The address registers take the high half and a low half marked when the high one is 0.
static void exanic_write_address(const io_window& regs, uint32_t hi_reg, uint32_t lo_reg, uint64_t addr) {
	uint32_t hi = static_cast<uint32_t>(addr >> 32);
	uint32_t lo = static_cast<uint32_t>(addr);
	regs.write32(hi_reg, hi);
	regs.write32(lo_reg, hi ? lo : lo | EXANIC_ADDR_32BIT);
}

// Withdraws all host addresses from the adapter: each port is disabled before its receive address
// is zeroed, and the shared feedback address goes last. Probe runs it before handing over memory,
// and teardown before the feedback page is freed.
static void exanic_clear_registers(const io_window& regs) {
	for (unsigned i = 0; i < EXANIC_MAX_PORTS; i++) {
		io_window port = regs.sub(EXANIC_PORT_BASE + EXANIC_PORT_STRIDE * i, EXANIC_PORT_STRIDE);
		port.write32(EXANIC_PORT_ENABLE, 0);
		port.write32(EXANIC_PORT_REG_34, 0);
		port.write32(EXANIC_PORT_RX_HI, 0);
		port.write32(EXANIC_PORT_RX_LO, 0);
	}
	regs.write32(EXANIC_FEEDBACK_HI, 0);
	regs.write32(EXANIC_FEEDBACK_LO, 0);
}

// ---- I2C lines -------------------------------------------------------------------------------

static exanic_adapter* exanic_of_basher(bit_basher* basher) {
	return container_of(basher, exanic_adapter, i2cbit.basher);
}

// Setting an output bit pulls the line low, so a 1 is sent by clearing the bit and releasing the
// line. The read-modify-write leaves the other GPIO bits as they were.
static void exanic_i2c_write_bit(bit_basher* basher, unsigned int line, unsigned long data) {
	exanic_adapter* exanic = exanic_of_basher(basher);
	uint32_t bit = line == I2C_BIT_SCL ? exanic->pins->scl_out : exanic->pins->sda_out;
	uint32_t gpio = exanic->regs.read32(EXANIC_GPIO);
	exanic->regs.write32(EXANIC_GPIO, data ? gpio & ~bit : gpio | bit);
}

// The line argument is ignored: a pin set has only a data input, so the clock line cannot be read
// back.
static int exanic_i2c_read_bit(bit_basher* basher, unsigned int) {
	exanic_adapter* exanic = exanic_of_basher(basher);
	return (exanic->regs.read32(EXANIC_GPIO) & exanic->pins->sda_in) != 0;
}

static const bit_basher_operations exanic_basher_operations = {
	.open = nullptr,
	.close = nullptr,
	.write = exanic_i2c_write_bit,
	.read = exanic_i2c_read_bit,
};

// The EEPROM answers on one of the two pin sets; the MAC is its first six bytes.
static int exanic_read_mac(exanic_adapter* exanic) {
	// Each pin set is tried in order, and the first one on which the EEPROM answers stays in
	// exanic->pins. A failure of the read itself is returned at once, without trying the other
	// set.
	exanic->eeprom = {.dev_addr = EXANIC_EEPROM_ADDR, .dev_addr_len = 1, .word_addr_len = 1};
	for (const exanic_i2c_pins& pins : exanic_i2c_pin_sets) {
		exanic->pins = &pins;
		if (init_i2c_bit_basher(&exanic->i2cbit, &exanic_basher_operations) != 0)
			continue;
		i2c_interface* i2c = &exanic->i2cbit.i2c;
		// A write of no data only tests whether a device answers at the address; nothing in the
		// EEPROM changes.
		if (i2c->write(i2c, &exanic->eeprom, 0, nullptr, 0) != 0)
			continue;
		return i2c->read(i2c, &exanic->eeprom, 0, exanic->mac, ETH_ALEN);
	}
	return EXANIC_ENODEV;
}

// ---- link ------------------------------------------------------------------------------------

static void exanic_check_link(net_device* netdev) {
	exanic_port* port = netdev_priv<exanic_port>(netdev);
	uint32_t status = port->regs.read32(EXANIC_PORT_STATUS);
	if (status == port->status)
		return;
	if (status & EXANIC_PORT_STATUS_LINK)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
	port->status = status;
}

static const exanic_speed* exanic_speed_of(unsigned bit) {
	for (const exanic_speed& s : exanic_speeds) {
		if (s.bit == bit)
			return &s;
	}
	return nullptr;
}

// While the link is down the port tries each supported speed in turn, fastest first.
static void exanic_link_tick(exanic_port* port, int) {
	// Re-armed before anything else, so the early return below does not end the polling. The tick
	// keeps running while the link is up and so notices when it drops.
	retry_timer_start_fixed(&port->link_timer, EXANIC_LINK_TICKS);
	exanic_check_link(port->netdev);
	// The test for an empty speed set is needed as well: with no bit set the search loop below
	// would never end.
	if (netdev_link_ok(port->netdev) || !port->speeds)
		return;
	// Starting from 32 makes the first search begin at bit 31 and meet the fastest speed first.
	// With bits 24 to 26 set, successive ticks choose 26, 25, 24, then wrap past bit 0 to 31 and
	// reach 26 again.
	unsigned bit = port->speed_bit ? port->speed_bit : 32;
	do {
		bit = bit ? bit - 1 : 31;
	} while (!(port->speeds & (1u << bit)));
	port->speed_bit = bit;
	if (const exanic_speed* speed = exanic_speed_of(bit))
		port->regs.write32(EXANIC_PORT_SPEED, speed->mbps);
}

// ---- open and close --------------------------------------------------------------------------

static int exanic_open(net_device* netdev) {
	exanic_port* port = netdev_priv<exanic_port>(netdev);
	// These header fields are the same for each frame, so they are written once here; transmit
	// fills in only the sequence, the length and the data.
	for (uint32_t i = 0; i < port->tx_count; i++) {
		uint32_t slot = i * EXANIC_TX_SLOT_LEN;
		port->tx.write16(slot + EXANIC_TX_FEEDBACK, port->feedback_slot);
		port->tx.write8(slot + EXANIC_TX_TYPE, 1);
		port->tx.write8(slot + EXANIC_TX_FLAGS, 0);
		port->tx.write16(slot + EXANIC_TX_RESERVED, 0);
	}
	// Tags the whole ring with lap 0xff. The reader starts at lap 0 and takes the lap before its
	// own as "not written yet", and 0 - 1 is 0xff in eight bits.
	memset(port->rx, 0xff, EXANIC_RX_LEN);
	*port->feedback = 0;
	// The counters restart together with the feedback word; an old value in it could otherwise
	// look like a confirmation of frames from this session.
	port->tx_prod = port->tx_cons = 0;
	port->rx_counter = 0;

	exanic_write_address(port->regs, EXANIC_PORT_RX_HI, EXANIC_PORT_RX_LO, virt_to_bus(port->rx));
	port->regs.write32(EXANIC_PORT_RX_START, 1);
	// Goes back to the speed found at probe, since rotation in an earlier session may have left
	// another one in the register.
	port->regs.write32(EXANIC_PORT_SPEED, port->default_speed);
	port->speed_bit = 0;
	port->status = 0;
	// The cleared ring and feedback word must be in memory before the port is enabled, or the
	// adapter's first writes could be overwritten by the clearing.
	mb();
	port->regs.write32(EXANIC_PORT_ENABLE, 1);
	retry_timer_start_fixed(&port->link_timer, EXANIC_LINK_TICKS);
	return 0;
}

static void exanic_close(net_device* netdev) {
	exanic_port* port = netdev_priv<exanic_port>(netdev);
	// The timer is stopped first so that no tick changes the port's speed while it is being shut
	// down.
	retry_timer_stop(&port->link_timer);
	port->regs.write32(EXANIC_PORT_ENABLE, 0);
	// The disable is ordered ahead of the address clearing, so the port is not left running with a
	// receive address of 0.
	mb();
	port->regs.write32(EXANIC_PORT_RX_HI, 0);
	port->regs.write32(EXANIC_PORT_RX_LO, 0);
	// A frame cut off in mid-assembly is handed back as cancelled; otherwise its buffer would
	// leak, or its start would be joined to the first frame after the next open.
	if (port->rx_iobuf)
		netdev_rx_err(netdev, port->rx_iobuf, EXANIC_ECANCELED);
	port->rx_iobuf = nullptr;
}

// ---- transmit and poll -----------------------------------------------------------------------

static int exanic_transmit(net_device* netdev, io_buffer* iobuf) {
	exanic_port* port = netdev_priv<exanic_port>(netdev);
	size_t len = iob_len(iobuf);
	if (len > EXANIC_TX_MAX_FRAME)
		return EXANIC_ENOTSUP;
	// The cast undoes integer promotion once the producer has wrapped: 2 - 65534 is negative as an
	// int but 4 as a uint16_t, the true number in flight.
	if (static_cast<uint16_t>(port->tx_prod - port->tx_cons) >= port->tx_count)
		return EXANIC_ENOBUFS;
	// With 256 slots and tx_prod at 259 the frame goes to slot 3, byte 6144 of the port's buffer.
	// Its sequence is 260, the producer after the increment, so a feedback word of 260 confirms
	// everything up to this frame.
	uint32_t slot = (port->tx_prod & (port->tx_count - 1u)) * EXANIC_TX_SLOT_LEN;
	port->tx_prod++;
	port->tx.write16(slot + EXANIC_TX_SEQ, port->tx_prod);
	port->tx.write16(slot + EXANIC_TX_LENGTH, static_cast<uint16_t>(len + EXANIC_TX_LENGTH_EXTRA));
	// The data starts two bytes past a dword: one word, then whole dwords.
	const auto* data = static_cast<const uint8_t*>(iobuf->data);
	uint32_t at = slot + EXANIC_TX_DATA;
	size_t done = 0;
	// Data starts at byte 10 of the slot, so one word brings the writes to a dword boundary. A
	// 61-byte frame goes out as bytes 0-1, fourteen dwords for bytes 2-57, then three single
	// bytes.
	if (len >= 2) {
		port->tx.write16(at, static_cast<uint16_t>(data[0] | data[1] << 8));
		done = 2;
	}
	for (; done + 4 <= len; done += 4) {
		uint32_t v;
		// After the first word the source may not be dword aligned, so it is read through memcpy.
		memcpy(&v, data + done, 4);
		port->tx.write32(at + done, v);
	}
	for (; done < len; done++)
		port->tx.write8(at + done, data[done]);
	// Header and data must reach the slot before the doorbell tells the adapter to send it.
	wmb();
	// The doorbell takes an offset from the start of BAR 2, while the slot writes above are
	// relative to the port's own window; hence tx_offset is added.
	port->regs.write32(EXANIC_PORT_TX_DOORBELL, slot + port->tx_offset);
	return 0;
}

static void exanic_poll_tx(net_device* netdev) {
	exanic_port* port = netdev_priv<exanic_port>(netdev);
	// Read once into a local, because the adapter may change the word between the range check and
	// the loop.
	uint16_t feedback = *port->feedback;
	// A word beyond the last frame handed over names nothing sent: believe none of it.
	if (static_cast<uint16_t>(feedback - port->tx_cons) > static_cast<uint16_t>(port->tx_prod - port->tx_cons))
		return;
	// One word can confirm several frames: with tx_cons at 5 and feedback at 8, three are
	// completed, oldest first. The comparison is for equality, so it also holds across the wrap at
	// 65536.
	while (port->tx_cons != feedback) {
		netdev_tx_complete_next_err(netdev, 0);
		port->tx_cons++;
	}
}

static void exanic_poll_rx(net_device* netdev) {
	// Takes chunks in ring order until it meets one not yet written in this lap, appending each to
	// rx_iobuf. A frame may end in this poll or in a later one, and one poll may deliver several
	// frames.
	exanic_port* port = netdev_priv<exanic_port>(netdev);
	for (;;) {
		uint32_t index = port->rx_counter & EXANIC_RX_INDEX_MASK;
		// A counter of 3 * 16384 + 5 means chunk 5 in lap 3. Only eight bits of the lap are kept,
		// as the trailer has no more.
		uint8_t lap = static_cast<uint8_t>(port->rx_counter >> EXANIC_RX_COUNTER_BITS);
		const uint8_t* chunk = port->rx + index * EXANIC_RX_CHUNK_LEN;
		auto* trailer_at = reinterpret_cast<const volatile uint32_t*>(chunk + EXANIC_RX_TRAILER);
		uint32_t trailer = *trailer_at;
		// A tag one lap behind means the chunk is still old data. Other tags are processed; one
		// that does not match the current lap is caught by the second look at the trailer.
		if (static_cast<uint8_t>(trailer >> EXANIC_RX_GEN_SHIFT) == static_cast<uint8_t>(lap - 1))
			return;
		// Without a buffer the counter stays where it is, so the same chunk is tried again at the
		// next poll.
		if (!port->rx_iobuf) {
			port->rx_iobuf = alloc_iob(EXANIC_RX_BUF_LEN);
			if (!port->rx_iobuf)
				return;
			port->rx_rc = 0;
		}
		// A length field of 0 means a full 120-byte chunk with more to follow; a nonzero one ends
		// the frame. A 300-byte frame arrives with fields 0, 0 and 60.
		size_t field = (trailer >> EXANIC_RX_LEN_SHIFT) & 0xff;
		size_t len = field ? field : EXANIC_RX_CHUNK_DATA;
		if (len > EXANIC_RX_CHUNK_DATA) {
			port->rx_rc = EXANIC_EINVAL;
		} else if (iob_len(port->rx_iobuf) + len <= EXANIC_RX_BUF_LEN) {
			// The data may only be read after the trailer has shown the chunk to be written.
			rmb();
			memcpy(iob_put(port->rx_iobuf, len), chunk, len);
		} else {
			port->rx_rc = EXANIC_ERANGE;
		}
		// The copy must finish before the trailer is read again; a tag read too early could miss
		// an overwrite that happened during the copy.
		rmb();
		// Overwritten while it was copied: the frame is lost, the stream goes on.
		if (static_cast<uint8_t>(*trailer_at >> EXANIC_RX_GEN_SHIFT) != lap)
			port->rx_rc = EXANIC_ENOBUFS;
		port->rx_counter++;
		if (!field)
			continue;

		uint32_t flags = trailer & EXANIC_RX_FLAGS_MASK;
		// Error flags from the last chunk replace whatever error was noted earlier in the frame.
		if (flags)
			port->rx_rc = exanic_eio(flags);
		// The frame ends with its CRC: anything shorter holds no frame at all.
		if (!port->rx_rc && iob_len(port->rx_iobuf) < EXANIC_CRC_LEN)
			port->rx_rc = EXANIC_EINVAL;
		io_buffer* iobuf = port->rx_iobuf;
		// Cleared before the buffer is passed on, so the port keeps no pointer to it and the next
		// chunk starts a fresh frame.
		port->rx_iobuf = nullptr;
		if (port->rx_rc) {
			netdev_rx_err(netdev, iobuf, port->rx_rc);
		} else {
			iob_unput(iobuf, EXANIC_CRC_LEN);
			netdev_rx(netdev, iobuf);
		}
	}
}

static void exanic_poll(net_device* netdev) {
	exanic_poll_tx(netdev);
	exanic_poll_rx(netdev);
}

static const net_device_operations exanic_operations = {
	.open = exanic_open,
	.close = exanic_close,
	.transmit = exanic_transmit,
	.poll = exanic_poll,
	.irq = nullptr,
};

// ---- probe and remove ------------------------------------------------------------------------

static void exanic_remove_port(exanic_adapter* exanic, unsigned i) {
	// The port structure lives inside the netdev, so the pointer to the netdev is taken first and
	// the reference dropped last. An empty entry, left by a port that was absent or had no buffer,
	// is skipped.
	exanic_port* port = exanic->port[i];
	if (!port)
		return;
	net_device* netdev = port->netdev;
	unregister_netdev(netdev);
	user_realloc(port->rx, 0);
	exanic->port[i] = nullptr;
	netdev_nullify(netdev);
	netdev_put(netdev);
}

// The port's transmit buffer as BAR 2 holds it; 0 slots for a port that has none.
static uint16_t exanic_tx_slots(const exanic_adapter* exanic, uint32_t offset, uint32_t size) {
	if (size > EXANIC_TX_MAX_LEN)
		size = EXANIC_TX_MAX_LEN;
	// The offset is checked first so that the subtraction cannot wrap below zero.
	if (offset > exanic->tx.len() || size > exanic->tx.len() - offset)
		return 0;
	// Slots are picked by masking the producer, so only a power of two of them is usable.
	uint32_t count = size / EXANIC_TX_SLOT_LEN;
	// Each step removes the lowest set bit until one is left: 12 slots (1100 in binary) become 8.
	// A count of 0 passes straight through.
	while (count & (count - 1))
		count &= count - 1;
	return static_cast<uint16_t>(count);
}

static int exanic_probe_port(exanic_adapter* exanic, pci_device* pci, unsigned i) {
	io_window regs = exanic->regs.sub(EXANIC_PORT_BASE + EXANIC_PORT_STRIDE * i, EXANIC_PORT_STRIDE);
	// Returning 0 without filling exanic->port[i] lets the probe carry on with the remaining
	// ports.
	if (regs.read32(EXANIC_PORT_STATUS) & EXANIC_PORT_STATUS_ABSENT)
		return 0;
	uint32_t offset = regs.read32(EXANIC_PORT_TX_OFFSET);
	uint16_t count = exanic_tx_slots(exanic, offset, regs.read32(EXANIC_PORT_TX_SIZE));
	if (!count)
		return 0;

	net_device* netdev = alloc_ethernet_netdev(sizeof(exanic_port));
	if (!netdev)
		return EXANIC_ENOMEM;
	netdev->op = &exanic_operations;
	netdev->dev = &pci->dev;
	exanic_port* port = netdev_priv<exanic_port>(netdev);
	*port = exanic_port{};
	port->netdev = netdev;
	port->regs = regs;
	port->tx_offset = offset;
	port->tx = exanic->tx.sub(offset, uint64_t(count) * EXANIC_TX_SLOT_LEN);
	port->tx_count = count;
	port->feedback_slot = static_cast<uint16_t>(i * EXANIC_FEEDBACK_SLOT_STRIDE);
	port->feedback = reinterpret_cast<volatile uint16_t*>(static_cast<uint8_t*>(exanic->feedback) +
							      i * EXANIC_FEEDBACK_PORT_LEN);
	timer_init(&port->link_timer, TIMER_INIT(exanic_port, link_timer, exanic_link_tick), &netdev->refcnt);
	int rc = EXANIC_ENOMEM;
	port->rx = static_cast<uint8_t*>(user_realloc(nullptr, EXANIC_RX_LEN));
	if (!port->rx)
		goto err_rx;
	memcpy(netdev->hw_addr, exanic->mac, ETH_ALEN);
	// The port number is added to the last byte only, without a carry: a base ending in ff gives
	// port 1 an address ending in 00.
	netdev->hw_addr[ETH_ALEN - 1] = static_cast<uint8_t>(exanic->mac[ETH_ALEN - 1] + i);
	port->default_speed = regs.read32(EXANIC_PORT_SPEED);
	port->speeds = exanic->caps & EXANIC_CAPS_SPEEDS;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_register;
	// Recorded only after registration succeeded. Until then this function cleans up after itself,
	// and the adapter's error path finds nothing here to remove.
	exanic->port[i] = port;
	exanic_check_link(netdev);
	return 0;

// The labels undo the steps in reverse, and a failed receive ring allocation enters below the
// free.
err_register:
	user_realloc(port->rx, 0);
err_rx:
	netdev_nullify(netdev);
	netdev_put(netdev);
	return rc;
}

static int exanic_probe(pci_device* pci) {
	auto* exanic = static_cast<exanic_adapter*>(zalloc(sizeof(exanic_adapter)));
	if (!exanic)
		return EXANIC_ENOMEM;
	pci_set_drvdata(pci, exanic);
	adjust_pci_device(pci);

	int rc = EXANIC_ENODEV;
	unsigned i = 0;
	exanic->regs = pci_bar_window(pci, EXANIC_REGS_BAR);
	if (!exanic->regs.is_mmio() || exanic->regs.len() < EXANIC_REGS_LEN)
		goto err_regs;
	// The register window is cut to the length just checked, whatever the size of the BAR.
	exanic->regs = exanic->regs.sub(0, EXANIC_REGS_LEN);
	exanic_clear_registers(exanic->regs);
	exanic->caps = exanic->regs.read32(EXANIC_CAPS);
	exanic->regs.write32(EXANIC_REG_138, EXANIC_REG_138_PROBE);
	rc = exanic_read_mac(exanic);
	if (rc != 0)
		goto err_regs;

	rc = EXANIC_ENODEV;
	exanic->tx = pci_bar_window(pci, EXANIC_TX_BAR);
	if (!exanic->tx.is_mmio())
		goto err_regs;
	rc = EXANIC_ENOMEM;
	// Aligned to its own size, so the low address bits are clear and bit 0 can carry the 32-bit
	// mark.
	exanic->feedback = alloc_memblock(EXANIC_FEEDBACK_LEN, EXANIC_FEEDBACK_LEN, 0);
	if (!exanic->feedback)
		goto err_regs;
	memset(exanic->feedback, 0, EXANIC_FEEDBACK_LEN);
	exanic_write_address(exanic->regs, EXANIC_FEEDBACK_HI, EXANIC_FEEDBACK_LO, virt_to_bus(exanic->feedback));

	for (i = 0; i < EXANIC_MAX_PORTS; i++) {
		rc = exanic_probe_port(exanic, pci, i);
		if (rc != 0)
			goto err_ports;
	}
	return 0;

err_ports:
	// If port 2 fails, ports 1 and 0 are removed; port 2 has already released what it had taken.
	while (i--)
		exanic_remove_port(exanic, i);
	// The adapter must lose the feedback address before the page is freed, or it could still write
	// into memory that has a new owner.
	exanic_clear_registers(exanic->regs);
	free_memblock(exanic->feedback, EXANIC_FEEDBACK_LEN);
err_regs:
	free(exanic);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

static void exanic_remove(pci_device* pci) {
	exanic_adapter* exanic = pci_priv<exanic_adapter>(pci);
	// Same order as the error path of the probe: ports first, then the adapter's host addresses,
	// then the memory behind them.
	for (unsigned i = 0; i < EXANIC_MAX_PORTS; i++)
		exanic_remove_port(exanic, i);
	exanic_clear_registers(exanic->regs);
	free_memblock(exanic->feedback, EXANIC_FEEDBACK_LEN);
	free(exanic);
	pci_set_drvdata(pci, nullptr);
}

static const pci_device_id exanic_ids[] = {
	{.name = "exanic-old", .vendor = 0x10ee, .device = 0x2b00, .driver_data = 0},
	{.name = "exanic-x4", .vendor = 0x1ce4, .device = 0x0001, .driver_data = 0},
	{.name = "exanic-x2", .vendor = 0x1ce4, .device = 0x0002, .driver_data = 0},
	{.name = "exanic-x10", .vendor = 0x1ce4, .device = 0x0003, .driver_data = 0},
	{.name = "exanic-x10gm", .vendor = 0x1ce4, .device = 0x0004, .driver_data = 0},
	{.name = "exanic-x40", .vendor = 0x1ce4, .device = 0x0005, .driver_data = 0},
	{.name = "exanic-x10hpt", .vendor = 0x1ce4, .device = 0x0006, .driver_data = 0},
	{.name = "exanic-x40g", .vendor = 0x1ce4, .device = 0x0007, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_EXANIC)
exanic_driver = {
	.ids = exanic_ids,
	.id_count = TARN_ARRAY_SIZE(exanic_ids),
	.probe = exanic_probe,
	.remove = exanic_remove,
};

} // namespace tarn
