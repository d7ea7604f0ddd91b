// QLogic IBA7220: a single-port HCA with no command interface. Packets are copied whole
// into programmed-I/O send buffers; receives arrive through per-context header queues
// and receive-buffer tables. Everything is polled.
#include "drivers/infiniband/qib7220.h"
#include "drivers/infiniband/qib.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/infiniband/core.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"
#include "support/utility.h"

namespace tarn {

// Set by a build that carries the microcontroller's image; Tarn does not include it.
iba7220_image iba7220_microcode = {.data = nullptr, .len = 0};

// ---- registers -------------------------------------------------------------------------------

constexpr uint64_t IBA7220_REGS_LEN = 0x400000;
constexpr uint32_t IBA7220_CONTROL = 0x08;
constexpr uint64_t IBA7220_CONTROL_LINK_EN = 1u << 2;
constexpr uint32_t IBA7220_XGXS_STATUS = 0x70;
constexpr uint64_t IBA7220_XGXS_READY = 1u << 27;
constexpr uint32_t IBA7220_ERR_STATUS = 0x88;
constexpr uint32_t IBA7220_ERR_CLEAR = 0x90;
constexpr uint64_t IBA7220_ERR_IB_STATUS_CHANGED = uint64_t(1) << 48;
constexpr uint32_t IBA7220_RCV_CTRL = 0x100;
constexpr uint64_t IBA7220_RCV_CTRL_INIT = 0x4800000000;
// A context's two enable bits sit this far apart: context 2 uses bits 2 and 19 of the receive
// control register.
constexpr unsigned IBA7220_RCV_CTRL_INTR_SHIFT = 17;
constexpr uint32_t IBA7220_RCV_HDR_OFFSET = 0x108;
constexpr uint64_t IBA7220_RCV_HDR_OFFSET_INIT = 0xdead0;
constexpr uint32_t IBA7220_RCV_HDR_COUNT = 0x118;
constexpr uint32_t IBA7220_RCV_HDR_ENTSIZE = 0x120;
constexpr uint32_t IBA7220_RCV_EGR_BASE = 0x138;
constexpr uint32_t IBA7220_IB_STATUS = 0xc0;
constexpr unsigned IBA7220_IB_STATE_SHIFT = 5;
constexpr uint64_t IBA7220_IB_STATE_MASK = 7;
constexpr uint64_t IBA7220_IB_STATUS_DDR = 1u << 8;
constexpr uint64_t IBA7220_IB_STATUS_4X = 1u << 9;
constexpr uint32_t IBA7220_IB_CONTROL = 0xc8;
constexpr uint64_t IBA7220_IB_CONTROL_INIT = 0x4ff43200503;
constexpr unsigned IBA7220_IB_CONTROL_CMD_SHIFT = 19;
// The command field is two bits wide, bits 19 and 20, so it holds the values 0 to 3 only.
constexpr uint64_t IBA7220_IB_CONTROL_CMD_MASK = uint64_t(3) << IBA7220_IB_CONTROL_CMD_SHIFT;
constexpr uint32_t IBA7220_GPIO_IN = 0xd0;
constexpr uint32_t IBA7220_EXT_CTRL = 0xd8;
constexpr uint64_t IBA7220_EXT_CTRL_LED_ACTIVE = 1u << 2;
constexpr uint64_t IBA7220_EXT_CTRL_LED_LINK = 1u << 3;
constexpr uint32_t IBA7220_GPIO_OUT = 0xe0;
constexpr uint32_t IBA7220_HW_CONFIG = 0x180;
constexpr uint64_t IBA7220_HW_CONFIG_CLEAR = (1u << 0) | (1u << 3) | (1u << 4) | (1u << 16) | (1u << 17);
constexpr uint64_t IBA7220_HW_CONFIG_SET = 1u << 2;
constexpr uint32_t IBA7220_SEND_CTRL = 0x1c0;
constexpr uint64_t IBA7220_SEND_CTRL_INIT = 0xc;
constexpr uint32_t IBA7220_SEND_BUF_BASE = 0x1c8;
constexpr uint64_t IBA7220_SEND_BUF_BASE_MASK = 0x1fffff;
constexpr uint32_t IBA7220_SEND_AVAIL_ADDR = 0x1e0;
constexpr uint32_t IBA7220_RCV_HDR_ADDR = 0x270;
constexpr uint32_t IBA7220_RCV_TAIL_ADDR = 0x300;
constexpr uint32_t IBA7220_IBSD_CLAIM = 0x3c0;
constexpr uint64_t IBA7220_IBSD_CLAIM_GRANTED = 1u << 8;
constexpr uint32_t IBA7220_IBSD_ACCESS = 0x3c8;
constexpr uint64_t IBA7220_IBSD_READ = 1u << 24;
constexpr unsigned IBA7220_IBSD_ADDR_SHIFT = 8;
constexpr unsigned IBA7220_IBSD_PAGE_SHIFT = 25;
constexpr uint64_t IBA7220_IBSD_DONE = 1u << 31;
constexpr uint64_t IBA7220_IBSD_FAILED = 1u << 30;
constexpr uint32_t IBA7220_IBSD_STATUS = 0x3d8;
constexpr uint64_t IBA7220_IBSD_STATUS_CLEAR = (1u << 0) | (1u << 2);
constexpr uint32_t IBA7220_IBSD_RESET = 0x3e0;
constexpr uint64_t IBA7220_IBSD_RESET_RELEASE = 1u << 0;

// Per-context user registers.
constexpr uint32_t IBA7220_USER_BASE = 0x200000;
// Each context's user registers occupy their own 64 KiB window above the user base.
constexpr uint32_t IBA7220_USER_STRIDE = 0x10000;
constexpr uint32_t IBA7220_USER_HDR_HEAD = 0x08;
constexpr uint32_t IBA7220_USER_EGR_HEAD = 0x18;

// Polls are spaced by udelay(1), so a claim or an access is given up after roughly 500
// microseconds.
constexpr unsigned IBA7220_ACCESS_POLLS = 500;
// These polls are a millisecond apart, which gives the SerDes about one second to come ready.
constexpr unsigned IBA7220_LINK_READY_POLLS = 1000;
constexpr unsigned IBA7220_PORT_STATE_POLLS = 20;

// ---- send and receive layout -----------------------------------------------------------------

constexpr unsigned IBA7220_NUM_CONTEXTS = 5;
constexpr unsigned IBA7220_NUM_SEND_BUFS = 32;
// Equal to the number of send buffers on purpose: with at most 32 send WQEs over all queue pairs,
// the ring of free buffers cannot run dry, and posting a send needs no check for it.
constexpr unsigned IBA7220_MAX_SEND_WQES = 32;
constexpr uint32_t IBA7220_SEND_BUF_SIZE = 4096;
constexpr uint8_t IBA7220_SEND_BUF_GEN = 0x80;
constexpr uint8_t IBA7220_SEND_BUF_NUM = 0x7f;
constexpr size_t IBA7220_AVAIL_LEN = 40;
constexpr size_t IBA7220_AVAIL_ALIGN = 64;
constexpr uint64_t IBA7220_PBC_SEND = uint64_t(1) << 63;

// The table sizes and the offsets below belong together: at 8 bytes an entry, 2048 entries fill
// 0x4000 bytes and 4096 entries fill 0x8000, so the contexts' tables lie back to back. A changed
// count needs a changed offset.
constexpr uint32_t IBA7220_EGR_CTX0_COUNT = 2048;
constexpr uint32_t IBA7220_EGR_COUNT = 4096;
constexpr uint32_t IBA7220_EGR_CTX1_OFFSET = 0x4000;
constexpr uint32_t IBA7220_EGR_STRIDE = 0x8000;

// Must agree with QIB_HDRQ_LEN, which is 8 entries of 96 bytes: this count tells the adapter where
// to wrap in that memory.
constexpr unsigned IBA7220_HDRQ_ENTRIES = 8;

// SerDes addresses: page 1 holds the SerDes registers, page 2 the microcontroller.
constexpr uint32_t IBA7220_SD_PAGE = 0x10000;
constexpr uint32_t IBA7220_UC_CONTROL = 0x20060;
constexpr uint32_t IBA7220_UC_ADDR_LO = 0x20460;
constexpr uint32_t IBA7220_UC_ADDR_HI = 0x20660;
constexpr uint32_t IBA7220_UC_DATA = 0x20860;
constexpr uint8_t IBA7220_UC_WRITE = 1;
constexpr uint8_t IBA7220_UC_READ = 2;
constexpr uint8_t IBA7220_UC_END = 0;
constexpr size_t IBA7220_UC_BLOCK = 64;
// A marker that fills the whole five-bit channel field of a sequence word; it is expanded to
// channels 0 to 3 and never reaches the adapter as a channel number.
constexpr unsigned IBA7220_SD_ALL_CHANNELS = 0x1f;
constexpr unsigned IBA7220_SD_CHANNELS = 4;
constexpr unsigned IBA7220_SEQ_PAUSE_US = 415;

// ---- errors ----------------------------------------------------------------------------------

constexpr unsigned IBA7220_OBJECT = error_object(driver_object::qib7220);
constexpr int ENODEV_IBA7220_BAR = make_error(ENODEV, IBA7220_OBJECT, 1);     // no memory BAR
constexpr int ENOENT_IBA7220_IMAGE = make_error(ENOENT, IBA7220_OBJECT);      // no microcontroller image
constexpr int ENOENT_IBA7220_CONTEXT = make_error(ENOENT, IBA7220_OBJECT, 1); // all contexts in use
constexpr int ENOMEM_IBA7220 = make_error(ENOMEM, IBA7220_OBJECT);
constexpr int ENOBUFS_IBA7220 = make_error(ENOBUFS, IBA7220_OBJECT);              // send WQEs beyond 32
constexpr int ETIMEDOUT_IBA7220_ACCESS = make_error(ETIMEDOUT, IBA7220_OBJECT);   // access never done
constexpr int ETIMEDOUT_IBA7220_CLAIM = make_error(ETIMEDOUT, IBA7220_OBJECT, 1); // interface never granted
constexpr int ETIMEDOUT_IBA7220_LINK = make_error(ETIMEDOUT, IBA7220_OBJECT, 2);  // SerDes never ready
constexpr int ETIMEDOUT_IBA7220_STATE = make_error(ETIMEDOUT, IBA7220_OBJECT, 3); // port state not reached
constexpr int EIO_IBA7220_ACCESS = make_error(EIO, IBA7220_OBJECT);               // access failed
constexpr int EIO_IBA7220_VERIFY = make_error(EIO, IBA7220_OBJECT, 1);            // image read back differs
constexpr int EINVAL_IBA7220_STATE = make_error(EINVAL, IBA7220_OBJECT);          // port state out of range

// ---- the driver's record ---------------------------------------------------------------------

struct iba7220_send_work_queue {
	uint8_t* bufs; // buffer number (with its generation flag) per WQE
	// Slot for the next send. Both indexes wrap at the queue pair's num_wqes, and cons is the
	// oldest send not yet completed.
	uint32_t prod;
	uint32_t cons;
};

// Everything kept per adapter, held as the private data of the ib_device, so it lives exactly as
// long as that does. The send buffers are one pool shared by all contexts, while the work queues
// are per context.
struct iba7220 {
	io_window regs;
	uint8_t ctx_inuse[IBA7220_NUM_CONTEXTS];
	iba7220_send_work_queue send[IBA7220_NUM_CONTEXTS];
	qib_recv_work_queue recv[IBA7220_NUM_CONTEXTS];
	// Offset of send buffer 0 within the register window; buffer n follows at n times 4096.
	uint64_t send_base;
	// Memory the adapter writes the availability bits into. It may be freed only after
	// iba7220_stop.
	uint64_t* avail;
	// Ring of buffers ready for use. Each byte holds the buffer number in its low seven bits and,
	// in the top bit, the generation of its last send, which the next send inverts.
	uint8_t free_bufs[IBA7220_NUM_SEND_BUFS];
	uint32_t free_put;
	uint32_t free_take;
	// Send WQEs promised to live queue pairs, kept at or below 32.
	uint32_t send_wqes;
	unsigned long cq_counter;
	qib_i2c i2c;
	// One scratch area for all contexts, so two receive polls on the same adapter must not
	// overlap.
	qib_recv_scratch scratch;
};

static iba7220* iba7220_of(ib_device* ibdev) { return ib_get_drvdata<iba7220>(ibdev); }

// ---- SerDes and microcontroller access -------------------------------------------------------

static int iba7220_ibsd_claim(iba7220* qib) {
	// Asks for the SerDes interface, then waits for the grant bit. A caller also releases after a
	// timeout, which withdraws the request.
	qib->regs.write64(IBA7220_IBSD_CLAIM, 1);
	for (unsigned i = 0; i < IBA7220_ACCESS_POLLS; i++) {
		if (qib->regs.read64(IBA7220_IBSD_CLAIM) & IBA7220_IBSD_CLAIM_GRANTED)
			return 0;
		udelay(1);
	}
	return ETIMEDOUT_IBA7220_CLAIM;
}

static void iba7220_ibsd_release(iba7220* qib) { qib->regs.write64(IBA7220_IBSD_CLAIM, 0); }

// Runs one byte-wide access. The command word has the data in bits 0-7, the low 16 address bits in
// bits 8-23, the read flag in bit 24 and the page from bit 25 up. Writing 0x02 to 0x20060 thus
// gives 0x4006002. The caller must hold the claim.
static int iba7220_ibsd_access(iba7220* qib, uint32_t addr, bool read, uint8_t* data) {
	uint64_t cmd = (read ? 0 : *data) | uint64_t(addr & 0xffff) << IBA7220_IBSD_ADDR_SHIFT |
		       (read ? IBA7220_IBSD_READ : 0) | uint64_t(addr >> 16) << IBA7220_IBSD_PAGE_SHIFT;
	qib->regs.write64(IBA7220_IBSD_ACCESS, cmd);
	for (unsigned i = 0; i < IBA7220_ACCESS_POLLS; i++) {
		uint64_t v = qib->regs.read64(IBA7220_IBSD_ACCESS);
		// The failure bit and the data byte are looked at only once the done bit is set. On
		// failure or timeout *data is left as it was.
		if (v & IBA7220_IBSD_DONE) {
			if (v & IBA7220_IBSD_FAILED)
				return EIO_IBA7220_ACCESS;
			if (read)
				*data = uint8_t(v);
			return 0;
		}
		udelay(1);
	}
	return ETIMEDOUT_IBA7220_ACCESS;
}

static int iba7220_ibsd_write(iba7220* qib, uint32_t addr, uint8_t value) {
	return iba7220_ibsd_access(qib, addr, false, &value);
}

// Register-setting sequences: {word, value, mask} until a zero mask.
struct iba7220_serdes_entry {
	// Block in bits 0-3, channel in bits 4-8, register in bits 9-14.
	uint16_t word;
	uint8_t value;
	// Bits of the register to replace. The value must have no bits outside the mask, because it is
	// ORed in unmasked.
	uint8_t mask;
};

// Packs an address into 16 bits: block 6, all channels, register 5 gives 6 | 0x1f0 | 0xa00 =
// 0xbf6.
constexpr uint16_t iba7220_sd_word(unsigned block, unsigned channel, unsigned reg) {
	return uint16_t(block | channel << 4 | reg << 9);
}
constexpr uint16_t SD(unsigned block, unsigned reg) { return iba7220_sd_word(block, IBA7220_SD_ALL_CHANNELS, reg); }

// The entry with mask 0x0f changes only the low half of its register and so costs a read first;
// the others overwrite the whole byte. The last entry's zero mask ends the walk.
static const iba7220_serdes_entry iba7220_sequence_a[] = {
	{SD(6, 0x00), 0xd4, 0xff}, {SD(6, 0x05), 0x2d, 0xff}, {SD(6, 0x08), 0x03, 0x0f},
	{SD(7, 0x27), 0x10, 0xff}, {SD(7, 0x28), 0x30, 0xff}, {SD(6, 0x0e), 0x40, 0xff},
	{SD(7, 0x06), 0x04, 0xff}, {SD(6, 0x0f), 0x04, 0xff}, {0, 0, 0},
};

// Runs after the pause and begins by setting back to 0 the block 7 register 0x06 that the first
// sequence set to 4. Order matters: block 6 register 0x06 is written 0x20 and then 0x00, so the
// two entries cannot be merged. The last real entry names channel 7 alone and is written once, at
// 0x12a70.
static const iba7220_serdes_entry iba7220_sequence_b[] = {
	{SD(7, 0x06), 0x00, 0xff},
	{SD(9, 0x00), 0x3f, 0xff},
	{SD(9, 0x01), 0x3b, 0xff},
	{SD(9, 0x09), 0x9c, 0xff},
	{SD(9, 0x0a), 0xb4, 0xff},
	{SD(9, 0x06), 0x39, 0xff},
	{SD(9, 0x07), 0x33, 0xff},
	{SD(7, 0x27), 0x10, 0xff},
	{SD(7, 0x08), 0x00, 0xff},
	{SD(7, 0x21), 0x00, 0xff},
	{SD(7, 0x09), 0x02, 0xff},
	{SD(7, 0x23), 0x02, 0xff},
	{SD(7, 0x1b), 0x0c, 0xff},
	{SD(7, 0x1c), 0x0c, 0xff},
	{SD(7, 0x1e), 0x10, 0xff},
	{SD(7, 0x1f), 0x10, 0xff},
	{SD(6, 0x06), 0x20, 0xff},
	{SD(6, 0x06), 0x00, 0xff},
	{iba7220_sd_word(0, 7, 0x15), 0x80, 0xff},
	{0, 0, 0},
};

// Clears bits 3-5 of block 7 register 0x27, which the earlier sequences left at 0x10. It runs only
// after the microcode has been loaded and verified.
static const iba7220_serdes_entry iba7220_sequence_c[] = {
	{SD(7, 0x27), 0x00, 0x38},
	{0, 0, 0},
};

// Sets the masked bits of one register under a claim of its own, so the caller must not hold the
// interface already.
static int iba7220_serdes_set(iba7220* qib, uint32_t addr, uint8_t value, uint8_t mask) {
	int rc = iba7220_ibsd_claim(qib);
	if (rc == 0 && mask != 0xff) {
		uint8_t cur = 0;
		rc = iba7220_ibsd_access(qib, addr, true, &cur);
		// Keeps the bits outside the mask: with 0xa7 in the register, value 0x03 and mask 0x0f
		// give 0xa3. If the read failed, this result is dropped, since the write below needs rc to
		// be 0.
		value = uint8_t((cur & ~mask) | value);
	}
	if (rc == 0)
		rc = iba7220_ibsd_write(qib, addr, value);
	// Reached on every path, including a claim that timed out.
	iba7220_ibsd_release(qib);
	return rc;
}

// Applies entries in order and stops at the first error, leaving the earlier ones in force.
static int iba7220_serdes_sequence(iba7220* qib, const iba7220_serdes_entry* seq) {
	for (; seq->mask; seq++) {
		unsigned block = seq->word & 0xf;
		unsigned channel = (seq->word >> 4) & 0x1f;
		unsigned reg = (seq->word >> 9) & 0x3f;
		unsigned first = channel == IBA7220_SD_ALL_CHANNELS ? 0 : channel;
		unsigned last = channel == IBA7220_SD_ALL_CHANNELS ? IBA7220_SD_CHANNELS - 1 : channel;
		for (unsigned ch = first; ch <= last; ch++) {
			// For block 6, register 5 the four channels become 0x10a06, 0x10a16, 0x10a26 and
			// 0x10a36.
			uint32_t addr = IBA7220_SD_PAGE | reg << 9 | ch << 4 | block;
			int rc = iba7220_serdes_set(qib, addr, seq->value, seq->mask);
			if (rc != 0)
				return rc;
		}
	}
	return 0;
}

// Moves `len` bytes between `data` and microcontroller memory at `offset`, in blocks of
// 64 bytes that each carry their own address. The interface must be claimed.
static int iba7220_uc_transfer(iba7220* qib, uint32_t offset, uint8_t* data, size_t len, bool read) {
	int rc = 0;
	for (size_t i = 0; i < len && rc == 0; i++) {
		uint32_t addr = offset + uint32_t(i);
		// The address is sent at every 64-byte boundary and also for the first byte, so a transfer
		// may start inside a block. From offset 0x30, the first block runs to 0x3f and a new one
		// opens at 0x40.
		if (addr % IBA7220_UC_BLOCK == 0 || i == 0) {
			rc = iba7220_ibsd_write(qib, IBA7220_UC_CONTROL, read ? IBA7220_UC_READ : IBA7220_UC_WRITE);
			if (rc == 0)
				rc = iba7220_ibsd_write(qib, IBA7220_UC_ADDR_HI, uint8_t(addr >> 8));
			if (rc == 0)
				rc = iba7220_ibsd_write(qib, IBA7220_UC_ADDR_LO, uint8_t(addr));
		}
		if (rc == 0)
			rc = iba7220_ibsd_access(qib, IBA7220_UC_DATA, read, &data[i]);
		// Each block is closed after its last byte, as is a shorter one at the end of the
		// transfer.
		if (rc == 0 && ((addr + 1) % IBA7220_UC_BLOCK == 0 || i + 1 == len))
			rc = iba7220_ibsd_write(qib, IBA7220_UC_CONTROL, IBA7220_UC_END);
	}
	// Gives up the claim the caller made, on success and on error alike, so every further transfer
	// needs a new claim.
	iba7220_ibsd_release(qib);
	return rc;
}

// Writes the image in one transfer, then reads it back in 64-byte blocks and compares. The
// comparison takes whole blocks, so the image length must be a multiple of 64.
static int iba7220_load_microcode(iba7220* qib) {
	const iba7220_image& image = iba7220_microcode;
	int rc = iba7220_ibsd_claim(qib);
	// The const_cast is sound because a write only reads from the buffer. The release in the other
	// branch covers a failed claim alone, as the transfer releases by itself.
	if (rc == 0)
		rc = iba7220_uc_transfer(qib, 0, const_cast<uint8_t*>(image.data), image.len, false);
	else
		iba7220_ibsd_release(qib);
	for (size_t off = 0; rc == 0 && off < image.len; off += IBA7220_UC_BLOCK) {
		uint8_t block[IBA7220_UC_BLOCK];
		rc = iba7220_ibsd_claim(qib);
		if (rc != 0) {
			iba7220_ibsd_release(qib);
			break;
		}
		rc = iba7220_uc_transfer(qib, uint32_t(off), block, IBA7220_UC_BLOCK, true);
		if (rc == 0 && memcmp(block, image.data + off, IBA7220_UC_BLOCK) != 0)
			rc = EIO_IBA7220_VERIFY;
	}
	return rc;
}

// ---- link state ------------------------------------------------------------------------------

static void iba7220_link_state(ib_device* ibdev) {
	iba7220* qib = iba7220_of(ibdev);
	uint64_t status = qib->regs.read64(IBA7220_IB_STATUS);
	unsigned state = unsigned((status >> IBA7220_IB_STATE_SHIFT) & IBA7220_IB_STATE_MASK);
	// This register also holds the output enables of the EEPROM pins, so only the two LED bits may
	// change and the rest is written back as read.
	uint64_t ext = qib->regs.read64(IBA7220_EXT_CTRL) & ~(IBA7220_EXT_CTRL_LED_LINK | IBA7220_EXT_CTRL_LED_ACTIVE);
	if (state != 0)
		ext |= IBA7220_EXT_CTRL_LED_LINK;
	if (state > 2)
		ext |= IBA7220_EXT_CTRL_LED_ACTIVE;
	qib->regs.write64(IBA7220_EXT_CTRL, ext);
	// The adapter counts states from 0 and PortInfo from 1: adapter state 3 becomes 4, active, and
	// lights both LEDs.
	ibdev->port_state = uint8_t(state + 1);
	// PortInfo encoding: width 1 is 1X and 2 is 4X; speed 1 is SDR and 2 is DDR.
	ibdev->link_width_active = (status & IBA7220_IB_STATUS_4X) ? 2 : 1;
	ibdev->link_speed_active = (status & IBA7220_IB_STATUS_DDR) ? 2 : 1;
	ib_link_state_changed(ibdev);
}

static unsigned iba7220_port_state_now(iba7220* qib) {
	return unsigned((qib->regs.read64(IBA7220_IB_STATUS) >> IBA7220_IB_STATE_SHIFT) & IBA7220_IB_STATE_MASK);
}

// The PortInfo state is 4 bits; the adapter's link command takes down..active only.
static int iba7220_set_port_info(ib_device* ibdev, ib_mad* mad) {
	iba7220* qib = iba7220_of(ibdev);
	// Low half of the byte at 0x60, where the PortInfo attribute carries the port state. Zero asks
	// for no change, so it skips the command and only refreshes the link state.
	unsigned p = mad->bytes[0x60] & 0xf;
	int rc = 0;
	if (p > IB_PORT_STATE_ACTIVE)
		return EINVAL_IBA7220_STATE;
	if (p != 0) {
		uint64_t ctl = qib->regs.read64(IBA7220_IB_CONTROL) & ~IBA7220_IB_CONTROL_CMD_MASK;
		// The command uses the adapter's numbering, one below PortInfo's: active, 4, is sent as 3,
		// the largest value the two-bit field can take. The poll below waits for that same number.
		qib->regs.write64(IBA7220_IB_CONTROL, ctl | uint64_t(p - 1) << IBA7220_IB_CONTROL_CMD_SHIFT);
		rc = ETIMEDOUT_IBA7220_STATE;
		for (unsigned i = 0; i < IBA7220_PORT_STATE_POLLS; i++) {
			if (iba7220_port_state_now(qib) == p - 1) {
				rc = 0;
				break;
			}
			udelay(1);
		}
	}
	// Done after a timeout too, so the core sees the state the port really has.
	iba7220_link_state(ibdev);
	return rc;
}

// Reports link changes to the core. The error register is polled for the status-changed bit, and
// only that bit is written back to the clear register.
static void iba7220_poll_eq(ib_device* ibdev) {
	iba7220* qib = iba7220_of(ibdev);
	if (qib->regs.read64(IBA7220_ERR_STATUS) & IBA7220_ERR_IB_STATUS_CHANGED) {
		iba7220_link_state(ibdev);
		qib->regs.write64(IBA7220_ERR_CLEAR, IBA7220_ERR_IB_STATUS_CHANGED);
	}
}

// ---- queues ----------------------------------------------------------------------------------

static int iba7220_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
	// Completion queues have no counterpart on the adapter; the number comes from a counter and is
	// not given out again when a queue is destroyed.
	cq->cqn = ++iba7220_of(ibdev)->cq_counter;
	return 0;
}

static void iba7220_destroy_cq(ib_device*, ib_completion_queue*) {}

static uint32_t iba7220_user_reg(unsigned ctx, uint32_t reg) {
	// Context 2's header head register, for example, is at 0x200000 + 0x20000 + 0x08 = 0x220008.
	return IBA7220_USER_BASE + ctx * IBA7220_USER_STRIDE + reg;
}

// Turns off one context's receive and interrupt bits and leaves the other contexts running.
// Callers do this before they free the header queue and buffers.
static void iba7220_rcv_disable(iba7220* qib, unsigned ctx) {
	uint64_t ctrl = qib->regs.read64(IBA7220_RCV_CTRL);
	ctrl &= ~((uint64_t(1) << ctx) | (uint64_t(1) << (ctx + IBA7220_RCV_CTRL_INTR_SHIFT)));
	qib->regs.write64(IBA7220_RCV_CTRL, ctrl);
	mb();
	// Reading back pushes the posted write out to the adapter, so the disable has arrived before
	// the caller goes on to free memory.
	qib->regs.read64(IBA7220_RCV_CTRL);
}

// Takes the lowest free context and sets up receive, then send. A failure undoes the finished
// steps in reverse through the labels at the end, and send_wqes is raised last, so no error path
// has to lower it.
static int iba7220_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
	iba7220* qib = iba7220_of(ibdev);
	unsigned ctx = 0;
	while (ctx < IBA7220_NUM_CONTEXTS && qib->ctx_inuse[ctx])
		ctx++;
	if (ctx == IBA7220_NUM_CONTEXTS)
		return ENOENT_IBA7220_CONTEXT;
	iba7220_send_work_queue* send = &qib->send[ctx];
	qib_recv_work_queue* recv = &qib->recv[ctx];
	int rc;

	qib->ctx_inuse[ctx] = 1;
	// iba7220_destroy_qp gets the context back by halving this number, so the two must change
	// together.
	qp->qpn = 2 * ctx;
	qp->send.drv_priv = send;
	qp->recv.drv_priv = recv;

	rc = qib_recv_alloc(recv, qp->recv.num_wqes);
	if (rc != 0)
		goto err_alloc;
	// The adapter must know both addresses before the context is enabled below, since it writes to
	// them from then on.
	qib->regs.write64(IBA7220_RCV_HDR_ADDR + 8 * ctx, virt_to_bus(recv->hdrq) & ~uint64_t(3));
	qib->regs.write64(IBA7220_RCV_TAIL_ADDR + 8 * ctx, virt_to_bus(&recv->tail) & ~uint64_t(3));
	qib->regs.write64(recv->hdr_head_reg, QIB_HDR_HEAD_UPDATE);
	qib->regs.write64(recv->egr_head_reg, 1);
	qib->regs.write64(IBA7220_RCV_CTRL, qib->regs.read64(IBA7220_RCV_CTRL) | (uint64_t(1) << ctx) |
						    (uint64_t(1) << (ctx + IBA7220_RCV_CTRL_INTR_SHIFT)));

	if (qib->send_wqes + qp->send.num_wqes > IBA7220_MAX_SEND_WQES) {
		rc = ENOBUFS_IBA7220;
		goto err_send;
	}
	send->prod = 0;
	send->cons = 0;
	// A queue pair without send WQEs still gets one byte, so a null pointer can only mean that the
	// allocation failed.
	send->bufs = static_cast<uint8_t*>(zalloc(qp->send.num_wqes ? qp->send.num_wqes : 1));
	if (!send->bufs) {
		rc = ENOBUFS_IBA7220;
		goto err_send;
	}
	qib->send_wqes += qp->send.num_wqes;
	return 0;

err_send:
	iba7220_rcv_disable(qib, ctx);
	qib_recv_free(recv);
err_alloc:
	qib->ctx_inuse[ctx] = 0;
	return rc;
}

static void iba7220_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
	iba7220* qib = iba7220_of(ibdev);
	// Queue pair number 6 belongs to context 3.
	unsigned ctx = unsigned(qp->qpn / 2);
	iba7220_send_work_queue* send = &qib->send[ctx];
	// Buffers of sends still outstanding go back to the ring, or they would be lost.
	for (unsigned i = 0; i < qp->send.fill; i++) {
		// Oldest first, starting at cons. With no sends outstanding the loop is skipped, which
		// also avoids a remainder by a num_wqes of zero. The byte keeps its generation flag, so
		// the next user inverts the right value.
		qib->free_bufs[qib->free_put] = send->bufs[(send->cons + i) % qp->send.num_wqes];
		qib->free_put = (qib->free_put + 1) % IBA7220_NUM_SEND_BUFS;
	}
	free(send->bufs);
	send->bufs = nullptr;
	qib->send_wqes -= qp->send.num_wqes;
	// Receive has to be off before the buffers go, because the adapter writes into them.
	iba7220_rcv_disable(qib, ctx);
	qib_recv_free(&qib->recv[ctx]);
	qib->ctx_inuse[ctx] = 0;
}

// Copies the packet into the next free buffer and records it in the producer slot. Neither a full
// queue nor an empty ring is checked: the caller must not post more than num_wqes sends at once.
static int iba7220_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf) {
	iba7220* qib = iba7220_of(ibdev);
	auto* send = static_cast<iba7220_send_work_queue*>(qp->send.drv_priv);
	// Inverting the flag lets the poll tell this send from the buffer's previous one. Buffer 5
	// goes out as 0x85 the first time and as 0x05 the second, both at send_base + 0x5000.
	uint8_t b = qib->free_bufs[qib->free_take] ^ IBA7220_SEND_BUF_GEN;
	qib->free_take = (qib->free_take + 1) % IBA7220_NUM_SEND_BUFS;

	unsigned slot = send->prod;
	qp->send.iobufs[slot] = iobuf;
	send->bufs[slot] = b;
	uint64_t offset = qib->send_base + uint64_t(b & IBA7220_SEND_BUF_NUM) * IBA7220_SEND_BUF_SIZE;
	qib_write_packet(qib->regs, offset, IBA7220_PBC_SEND, ibdev, qp, av, iobuf);
	send->prod = (send->prod + 1) % qp->send.num_wqes;
	return 0;
}

// Completes sends in posting order. It stops at the first unfinished buffer, even when later ones
// are done, because cons can only move past a finished slot. Nothing here lowers fill; the loop
// counts on ib_complete_send for that.
static void iba7220_poll_send(ib_device* ibdev, ib_queue_pair* qp) {
	iba7220* qib = iba7220_of(ibdev);
	auto* send = static_cast<iba7220_send_work_queue*>(qp->send.drv_priv);
	while (qp->send.fill) {
		unsigned slot = send->cons;
		uint8_t b = send->bufs[slot];
		rmb();
		if (!qib_send_buf_done(qib->avail, b & IBA7220_SEND_BUF_NUM, b & IBA7220_SEND_BUF_GEN))
			break;
		// The slot is emptied, the buffer returned and cons advanced before the completion is
		// reported, so the queue is already consistent when the core is called.
		io_buffer* iob = qp->send.iobufs[slot];
		qp->send.iobufs[slot] = nullptr;
		send->bufs[slot] = 0;
		// Stored with the generation just used, which the next send from this buffer inverts.
		qib->free_bufs[qib->free_put] = b;
		qib->free_put = (qib->free_put + 1) % IBA7220_NUM_SEND_BUFS;
		send->cons = (send->cons + 1) % qp->send.num_wqes;
		ib_complete_send(ibdev, qp, iob, 0);
	}
}

static int iba7220_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
	return qib_post_recv(iba7220_of(ibdev)->regs, qp, iobuf);
}

static void iba7220_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
	iba7220* qib = iba7220_of(ibdev);
	// A queue may serve several work queues of both kinds. Each receive queue is limited to 8
	// entries per poll, one full header queue, so a busy one cannot hold up the others.
	list_for_each_entry_safe(wq, &cq->work_queues, ib_work_queue, list) {
		if (wq->is_send)
			iba7220_poll_send(ibdev, wq->qp);
		else
			qib_poll_recv(ibdev, qib->regs, wq->qp, &qib->scratch, IBA7220_HDRQ_ENTRIES);
	}
}

// Queue pair attributes are not passed to the adapter, so a change succeeds with nothing to do.
static int iba7220_modify_qp(ib_device*, ib_queue_pair*) { return 0; }

static int iba7220_open(ib_device* ibdev) {
	iba7220* qib = iba7220_of(ibdev);
	// Only the link enable bit changes. Probe leaves it clear, so the link stays down until the
	// device is opened.
	qib->regs.write64(IBA7220_CONTROL, qib->regs.read64(IBA7220_CONTROL) | IBA7220_CONTROL_LINK_EN);
	return 0;
}

static void iba7220_close(ib_device* ibdev) {
	iba7220* qib = iba7220_of(ibdev);
	qib->regs.write64(IBA7220_CONTROL, qib->regs.read64(IBA7220_CONTROL) & ~IBA7220_CONTROL_LINK_EN);
}

// Multicast groups and the partition key table are not programmed into the adapter; these report
// success without touching it.
static int iba7220_mcast_attach(ib_device*, ib_queue_pair*, const ib_gid*) { return 0; }
static void iba7220_mcast_detach(ib_device*, ib_queue_pair*, const ib_gid*) {}
static int iba7220_set_pkey_table(ib_device*, ib_mad*) { return 0; }

static const ib_device_operations iba7220_ib_operations = {
	.create_cq = iba7220_create_cq,
	.destroy_cq = iba7220_destroy_cq,
	.create_qp = iba7220_create_qp,
	.modify_qp = iba7220_modify_qp,
	.destroy_qp = iba7220_destroy_qp,
	.post_send = iba7220_post_send,
	.post_recv = iba7220_post_recv,
	.poll_cq = iba7220_poll_cq,
	.poll_eq = iba7220_poll_eq,
	.open = iba7220_open,
	.close = iba7220_close,
	.mcast_attach = iba7220_mcast_attach,
	.mcast_detach = iba7220_mcast_detach,
	.set_port_info = iba7220_set_port_info,
	.set_pkey_table = iba7220_set_pkey_table,
};

// ---- probe and remove ------------------------------------------------------------------------

static void iba7220_init_registers(iba7220* qib) {
	io_window& r = qib->regs;
	// The low six address bits are masked off, which loses nothing because the block was allocated
	// with 64-byte alignment.
	r.write64(IBA7220_SEND_AVAIL_ADDR, virt_to_bus(qib->avail) & ~uint64_t(IBA7220_AVAIL_ALIGN - 1));
	r.write64(IBA7220_SEND_CTRL, IBA7220_SEND_CTRL_INIT);
	// This value has all context enable bits clear; iba7220_create_qp sets them one context at a
	// time.
	r.write64(IBA7220_RCV_CTRL, IBA7220_RCV_CTRL_INIT);
	r.write64(IBA7220_RCV_HDR_COUNT, IBA7220_HDRQ_ENTRIES);
	// The entry size is given in 32-bit words: 96 / 4 = 24.
	r.write64(IBA7220_RCV_HDR_ENTSIZE, QIB_HDRQ_ENTRY / 4);
	uint32_t egr = uint32_t(r.read64(IBA7220_RCV_EGR_BASE));
	for (unsigned c = 0; c < IBA7220_NUM_CONTEXTS; c++) {
		// Context 0 has the smaller table at the base, and the others follow it: context 3 starts
		// at base + 0x4000 + 2 * 0x8000 = base + 0x14000.
		qib->recv[c].egr_reg = c == 0 ? egr : egr + IBA7220_EGR_CTX1_OFFSET + (c - 1) * IBA7220_EGR_STRIDE;
		qib->recv[c].egr_count = c == 0 ? IBA7220_EGR_CTX0_COUNT : IBA7220_EGR_COUNT;
		// These offsets must be in place before a queue pair is created, which writes through
		// them.
		qib->recv[c].hdr_head_reg = iba7220_user_reg(c, IBA7220_USER_HDR_HEAD);
		qib->recv[c].egr_head_reg = iba7220_user_reg(c, IBA7220_USER_EGR_HEAD);
	}
	r.write64(IBA7220_RCV_HDR_OFFSET, IBA7220_RCV_HDR_OFFSET_INIT);
	r.write64(IBA7220_CONTROL, r.read64(IBA7220_CONTROL) & ~IBA7220_CONTROL_LINK_EN);
	r.write64(IBA7220_IB_CONTROL, IBA7220_IB_CONTROL_INIT);
	r.write64(IBA7220_HW_CONFIG, (r.read64(IBA7220_HW_CONFIG) & ~IBA7220_HW_CONFIG_CLEAR) | IBA7220_HW_CONFIG_SET);
}

// Brings up the SerDes in a fixed order: first sequence, pause, second sequence, microcode, third
// sequence, then the wait for ready. Any error before the wait ends it at once.
static int iba7220_start_serdes(iba7220* qib) {
	int rc = iba7220_serdes_sequence(qib, iba7220_sequence_a);
	if (rc != 0)
		return rc;
	udelay(IBA7220_SEQ_PAUSE_US);
	rc = iba7220_serdes_sequence(qib, iba7220_sequence_b);
	if (rc == 0)
		rc = iba7220_load_microcode(qib);
	if (rc == 0)
		rc = iba7220_serdes_sequence(qib, iba7220_sequence_c);
	if (rc != 0)
		return rc;

	io_window& r = qib->regs;
	// Bit 0 is held clear during the wait and set again below, whether or not the ready bit
	// appeared.
	r.write64(IBA7220_IBSD_RESET, r.read64(IBA7220_IBSD_RESET) & ~IBA7220_IBSD_RESET_RELEASE);
	rc = ETIMEDOUT_IBA7220_LINK;
	for (unsigned i = 0; i < IBA7220_LINK_READY_POLLS; i++) {
		if (r.read64(IBA7220_XGXS_STATUS) & IBA7220_XGXS_READY) {
			rc = 0;
			break;
		}
		mdelay(1);
	}
	r.write64(IBA7220_IBSD_RESET, r.read64(IBA7220_IBSD_RESET) | IBA7220_IBSD_RESET_RELEASE);
	// The two status bits are cleared only once the SerDes is ready; after a timeout they stay as
	// they were.
	if (rc == 0)
		r.write64(IBA7220_IBSD_STATUS, r.read64(IBA7220_IBSD_STATUS) & ~IBA7220_IBSD_STATUS_CLEAR);
	return rc;
}

// Stops the adapter's send side, and the read back makes sure the write has arrived. Must come
// before the availability memory is freed.
static void iba7220_stop(iba7220* qib) {
	qib->regs.write64(IBA7220_SEND_CTRL, 0);
	mb();
	qib->regs.read64(IBA7220_SEND_CTRL);
}

// Checks the image and the BAR before it allocates anything or touches the adapter. Later failures
// unwind through two labels: err_start once the adapter knows the availability memory, err_guid
// before that.
static int iba7220_probe(pci_device* pci) {
	// Without the microcontroller's image the adapter cannot be brought up.
	if (!iba7220_microcode.data || iba7220_microcode.len != IBA7220_MICROCODE_LEN)
		return ENOENT_IBA7220_IMAGE;
	if (!pci->membase)
		return ENODEV_IBA7220_BAR;

	ib_device* ibdev = alloc_ibdev(sizeof(iba7220));
	if (!ibdev)
		return ENOMEM_IBA7220;
	iba7220* qib = iba7220_of(ibdev);
	int rc;
	uint8_t guid[8];

	ibdev->port = 1;
	ibdev->op = &iba7220_ib_operations;
	ibdev->dev = &pci->dev;
	pci_set_drvdata(pci, ibdev);
	adjust_pci_device(pci);
	qib->regs = io_window::mmio(pci->membase, IBA7220_REGS_LEN);
	// Width 3 is the PortInfo bit mask for 1X and 4X; speed 1 is SDR.
	ibdev->link_width_supported = ibdev->link_width_enabled = 3;
	ibdev->link_speed_supported = ibdev->link_speed_enabled = 1;

	// The pin registers must be filled in before the GUID is read. The pointer leads into the same
	// record, so it stays valid as long as the record does.
	qib->i2c.regs = &qib->regs;
	qib->i2c.in_reg = IBA7220_GPIO_IN;
	qib->i2c.oe_reg = IBA7220_EXT_CTRL;
	qib->i2c.out_reg = IBA7220_GPIO_OUT;
	rc = qib_read_guid(&qib->i2c, guid);
	if (rc != 0)
		goto err_guid;
	memcpy(ibdev->node_guid, guid, 8);
	// The lower eight bytes of a GID are the port's GUID; on this single-port adapter the node
	// GUID serves for both.
	memcpy(ibdev->gid.bytes + 8, guid, 8);

	qib->send_base = qib->regs.read64(IBA7220_SEND_BUF_BASE) & IBA7220_SEND_BUF_BASE_MASK;
	// All buffers start free with the generation flag clear, so each one's first send carries it
	// set.
	for (unsigned i = 0; i < IBA7220_NUM_SEND_BUFS; i++)
		qib->free_bufs[i] = uint8_t(i);
	qib->avail = static_cast<uint64_t*>(alloc_memblock(IBA7220_AVAIL_LEN, IBA7220_AVAIL_ALIGN, 0));
	if (!qib->avail) {
		rc = ENOMEM_IBA7220;
		goto err_guid;
	}
	// Cleared before the adapter learns the address, so polls never see leftover memory contents.
	memset(qib->avail, 0, IBA7220_AVAIL_LEN);

	iba7220_init_registers(qib);
	rc = iba7220_start_serdes(qib);
	if (rc != 0)
		goto err_start;
	// Comes last, when the registers, the buffer ring and the SerDes that the operations depend on
	// are ready.
	rc = register_ibdev(ibdev);
	if (rc != 0)
		goto err_start;
	return 0;

err_start:
	iba7220_stop(qib);
	free_memblock(qib->avail, IBA7220_AVAIL_LEN);
err_guid:
	pci_set_drvdata(pci, nullptr);
	ibdev_put(ibdev);
	return rc;
}

static void iba7220_remove(pci_device* pci) {
	auto* ibdev = static_cast<ib_device*>(pci_get_drvdata(pci));
	iba7220* qib = iba7220_of(ibdev);
	// The core must let go of the device first; only then can the send side be stopped and its
	// memory freed. The reference is dropped last because the driver's record lives inside the
	// ib_device.
	unregister_ibdev(ibdev);
	iba7220_stop(qib);
	free_memblock(qib->avail, IBA7220_AVAIL_LEN);
	pci_set_drvdata(pci, nullptr);
	ibdev_put(ibdev);
}

static const pci_device_id iba7220_nics[] = {
	{.name = "iba7220", .vendor = 0x1077, .device = 0x7220, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_IBA7220)
iba7220_driver = {
	.ids = iba7220_nics,
	.id_count = TARN_ARRAY_SIZE(iba7220_nics),
	.probe = iba7220_probe,
	.remove = iba7220_remove,
};

} // namespace tarn
