// The 8255x model (see i8255x.h).
#include <string.h>
#include <functional>
#include <vector>
#include "tests/platform/models/i8255x.h"

namespace tarn::test {

namespace {
// SCB offsets.
constexpr unsigned SCB_STATUS = 0x00, SCB_COMMAND = 0x02, SCB_IRQ_MASK = 0x03, SCB_POINTER = 0x04;
constexpr unsigned SCB_PORT = 0x08, SCB_EEPROM = 0x0e, SCB_MDI = 0x10, IO_SIZE = 0x40;
// Status interrupt bits: command done, frame received, unit left active, receiver stopped.
constexpr uint16_t IRQ_CX = 0x8000, IRQ_FR = 0x4000, IRQ_CNA = 0x2000, IRQ_RNR = 0x1000;
// Command block bits.
constexpr uint16_t CB_EL = 0x8000, CB_S = 0x4000, CB_SF = 0x0008, CB_CMD = 0x0007;
// These belong to the status word at offset 0 of a block, while CB_EL and CB_S are tested in the
// command word at offset 2. CB_C and CB_EL share the value 0x8000, so the word decides the
// meaning.
constexpr uint16_t CB_C = 0x8000, CB_OK = 0x2000, CB_U = 0x1000;
constexpr uint16_t RFD_EOF = 0x8000, RFD_F = 0x4000, RFD_SF = 0x0008;
// EEPROM control lines.
constexpr uint16_t EE_SK = 0x0001, EE_CS = 0x0002, EE_DI = 0x0004, EE_DO = 0x0008;
constexpr unsigned MAX_CHAIN = 64; // a ring that never suspends is a driver fault
constexpr uint16_t RFD_SIZE_MASK = 0x3fff;
} // namespace

i8255x_model::i8255x_model(uint32_t busdevfn, uint16_t device, unsigned eeprom_bits)
    : nic_chip(busdevfn), register_model(PORT, PORT_BASE, IO_SIZE), fn(busdevfn), eeprom(eeprom_bits) {
	fn.set_ids(0x8086, device, 0x020000);
	fn.set_bar(0, 0xfeb00000, 0x1000);
	// Bit 0 set marks the BAR as I/O space, as PCI defines it.
	fn.set_bar(1, PORT_BASE | 1u, IO_SIZE);
	fn.attach();
	attach();
}

void i8255x_model::set_mac(const uint8_t* mac) {
	// The words hold the address low byte first: 00:0f becomes 0x0f00.
	for (unsigned i = 0; i < 3; i++)
		eeprom.words[i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
}

bool i8255x_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// Status 0xa000 is CB_C with CB_OK, so the frame looks good and the count alone lies: it
		// claims 12288 bytes, while the copy stays within the descriptor's buffer size.
		return receive(frame, 0xa000, 0x3000);
	case RX_SHORTER_THAN_HEADER:
		return receive(frame, 0xa000, 0);
	case RX_ERROR_STATUS:
		return receive(frame, 0xa800, -1); // CRC error
	default:
		return false; // one descriptor per frame, and only the ones posted
	}
}

void i8255x_model::hold_tx(bool hold) {
	// A unit started while held stays active without touching its blocks; on release run_cu picks
	// up at cu_offset, or returns at once if the unit is idle or suspended.
	hold_cu = hold;
	if (!hold)
		run_cu();
}

i8255x_model::~i8255x_model() {
	detach();
	fn.detach();
}

// A suspended command unit and a ready receive unit with IRQ_FR pending read as 0x4000 | 0x40 |
// 0x10 = 0x4050.
uint16_t i8255x_model::status() const { return static_cast<uint16_t>(status_irq | (cus << 6) | (rus << 2)); }

void i8255x_model::software_reset() {
	software_resets++;
	cus = CU_IDLE;
	rus = RU_IDLE;
	status_irq = 0;
	command = 0;
	irq_mask = 0x01;
	pointer = cu_base = ru_base = dump_addr = cu_offset = ru_offset = 0;
	configured = false;
}

uint64_t i8255x_model::read(uint64_t off, unsigned width) {
	// The callback runs before any byte is built, so a frame it delivers already shows in this
	// read.
	if (off == SCB_STATUS && on_status_read)
		on_status_read();
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		uint64_t b;
		switch (off + i) {
		case SCB_STATUS:
			b = status() & 0xff;
			break;
		case SCB_STATUS + 1:
			b = status() >> 8;
			break;
		case SCB_COMMAND:
			b = command;
			break;
		case SCB_IRQ_MASK:
			b = irq_mask;
			break;
		case SCB_EEPROM:
			// The data-out bit comes live from the EEPROM model, not from the value last written.
			b = (eeprom_ctl & ~EE_DO & 0xff) | (eeprom.sense(eeprom_93cx6::DO) ? EE_DO : 0);
			break;
		case SCB_EEPROM + 1:
			b = eeprom_ctl >> 8;
			break;
		default:
			if (off + i >= SCB_POINTER && off + i < SCB_POINTER + 4)
				b = (pointer >> (8 * (off + i - SCB_POINTER))) & 0xff;
			else if (off + i >= SCB_MDI && off + i < SCB_MDI + 4)
				b = (mdi >> (8 * (off + i - SCB_MDI))) & 0xff;
			else
				b = 0;
		}
		v |= b << (8 * i);
	}
	return v;
}

void i8255x_model::write(uint64_t off, unsigned width, uint64_t value) {
	if (off == SCB_STATUS) {
		// Interrupt bits are acknowledged by writing ones; a 16-bit or wider write
		// at 0 also carries the byte at 1.
		if (width >= 2)
			status_irq = static_cast<uint16_t>(status_irq & ~(value & 0xff00));
		// A 32-bit write also spans the command word: bits 16-23 are the command and bits 24-31
		// the mask, which is stored before the command runs.
		if (width >= 4) {
			irq_mask = static_cast<uint8_t>(value >> 24);
			execute(static_cast<uint8_t>(value >> 16));
		}
		return;
	}
	if (off == SCB_COMMAND) {
		if (width >= 2)
			irq_mask = static_cast<uint8_t>(value >> 8);
		execute(static_cast<uint8_t>(value));
		return;
	}
	if (off == SCB_IRQ_MASK && width == 1) {
		irq_mask = static_cast<uint8_t>(value);
		return;
	}
	if (off == SCB_POINTER && width == 4) {
		pointer = static_cast<uint32_t>(value);
		return;
	}
	if (off == SCB_PORT && width == 4) {
		// Selective reset stops both units; software reset clears everything.
		if ((value & 0xf) == 2) {
			cus = CU_IDLE;
			rus = RU_IDLE;
		} else if ((value & 0xf) == 0) {
			software_reset();
		}
		return;
	}
	if (off == SCB_EEPROM && width == 2) {
		write_eeprom_ctl(static_cast<uint16_t>(value));
		return;
	}
	if (off == SCB_MDI && width == 4) {
		uint32_t v = static_cast<uint32_t>(value);
		mdi_frames.push_back(v);
		// The operation completes at once, so bit 28 is set on the way out. A read of register 1,
		// 0x08210000, leaves 0x18210000 with the register's value in the low 16 bits.
		unsigned reg = (v >> 16) & 0x1f;
		unsigned op = (v >> 26) & 3;
		if (op == 2)
			v = (v & 0xffff0000) | phy_regs[reg];
		else if (op == 1)
			phy_regs[reg] = static_cast<uint16_t>(v);
		mdi = v | (1u << 28);
		return;
	}
}

// The pins follow their bits; data in settles before the clock edge it is sampled on.
void i8255x_model::write_eeprom_ctl(uint16_t v) {
	// Only pins whose bit differs are driven, so writing the same value again makes no clock edge.
	uint16_t changed = eeprom_ctl ^ v;
	eeprom_ctl = v;
	if (changed & EE_DI)
		eeprom.drive(eeprom_93cx6::DI, v & EE_DI);
	if (changed & EE_CS)
		eeprom.drive(eeprom_93cx6::CS, v & EE_CS);
	if (changed & EE_SK)
		eeprom.drive(eeprom_93cx6::SK, v & EE_SK);
}

void i8255x_model::execute(uint8_t cmd) {
	if (!cmd)
		return;
	// An accepted command leaves the byte at zero. Once one is refused the byte stays nonzero, and
	// later commands are refused too, even with stuck_command cleared, until software_reset.
	if (stuck_command || command) {
		// Not accepted: the command byte keeps what was written last.
		command = cmd;
		return;
	}
	// One byte can carry a command for each unit, the command unit's in the high nibble and the
	// receive unit's in the low three bits; both take their argument from the same pointer.
	switch (cmd & 0xf0) {
	case 0x10: // CU start
		cu_starts++;
		cu_offset = pointer;
		cus = CU_ACTIVE;
		run_cu();
		break;
	case 0x20: // CU resume: only a suspended unit resumes, at the link it saved
		cu_resumes++;
		if (cus == CU_SUSPENDED) {
			cus = CU_ACTIVE;
			run_cu();
		}
		break;
	case 0x40:
		dump_addr = pointer;
		break;
	case 0x60:
		cu_base = pointer;
		break;
	default:
		break;
	}
	switch (cmd & 0x07) {
	case 0x01: // RU start
		ru_starts++;
		ru_offset = pointer;
		rus = RU_READY;
		break;
	case 0x06:
		ru_base = pointer;
		break;
	default:
		break;
	}
}

void i8255x_model::run_cu() {
	for (unsigned n = 0; cus == CU_ACTIVE && !hold_cu; n++) {
		// The count covers one call and starts again at each start or resume, so a long-lived ring
		// that suspends regularly does not reach the limit.
		if (n == MAX_CHAIN) {
			device_fault("8255x: a command chain that never suspends");
			cus = CU_IDLE;
			return;
		}
		uint32_t addr = cu_base + cu_offset;
		uint16_t cmd, st = CB_C | CB_OK;
		uint32_t link;
		dma_read(addr + 2, &cmd, 2);
		dma_read(addr + 4, &link, 4);
		switch (cmd & CB_CMD) {
		case 1:
			dma_read(addr + 8, individual_address, 6);
			break;
		case 2:
			dma_read(addr + 8, config, sizeof(config));
			configured = true;
			break;
		case 4: {
			bytes frame;
			// The last word packs two values: the low 14 bits are the length of data held in the
			// block, the top byte the number of buffer descriptors. 0x02000000 means two
			// descriptors of 8 bytes, address then size.
			uint32_t tbd_array = dma_read32(addr + 8), count = dma_read32(addr + 12);
			if (!(cmd & CB_SF)) {
				// Simplified: the data follows the block.
				frame.resize(count & 0x3fff);
				dma_read(addr + 16, frame.data(), frame.size());
			} else {
				for (unsigned i = 0; i < count >> 24; i++) {
					uint32_t buf = dma_read32(tbd_array + 8 * i);
					uint32_t size = dma_read32(tbd_array + 8 * i + 4) & 0x3fff;
					size_t at = frame.size();
					frame.resize(at + size);
					dma_read(buf, frame.data() + at, size);
				}
			}
			if (underrun)
				st |= CB_U;
			// A frame is recorded even when the underrun bit is reported for it.
			sent.push_back(frame);
			break;
		}
		default:
			break;
		}
		// Status goes out after the block and its data have been read, since CB_C tells the driver
		// that it may reuse them.
		dma_write(addr, &st, 2);
		status_irq |= IRQ_CX;
		// The link is saved before the stop bits are looked at, so that a resume continues with
		// the next block. After CB_EL the unit is idle, and a resume does nothing until a new
		// start.
		cu_offset = link;
		if (cmd & CB_EL) {
			cus = CU_IDLE;
			status_irq |= IRQ_CNA;
		} else if (cmd & CB_S) {
			cus = CU_SUSPENDED;
			status_irq |= IRQ_CNA;
		}
	}
}

bool i8255x_model::receive(const bytes& frame, uint16_t rfd_status, int count) {
	if (rus != RU_READY)
		return false;
	uint32_t addr = ru_base + ru_offset;
	uint16_t cmd, size;
	uint32_t link;
	dma_read(addr + 2, &cmd, 2);
	dma_read(addr + 4, &link, 4);
	dma_read(addr + 14, &size, 2);
	size &= RFD_SIZE_MASK;
	size_t len = frame.size() < size ? frame.size() : size;
	if (!(cmd & RFD_SF))
		dma_write(addr + 16, frame.data(), len);
	// With count -1 a 60-byte frame that fits gives 0x3c | 0xc000 = 0xc03c. The count is written
	// before the status word, whose CB_C bit tells the driver that the descriptor is complete.
	uint16_t actual = static_cast<uint16_t>((count >= 0 ? unsigned(count) : len) | RFD_EOF | RFD_F);
	dma_write(addr + 12, &actual, 2);
	dma_write(addr, &rfd_status, 2);
	status_irq |= IRQ_FR;
	ru_offset = link;
	// The descriptor carrying the stop bit has still been filled; later frames are refused until
	// another RU start.
	if (cmd & CB_EL) {
		rus = RU_NO_RESOURCES;
		status_irq |= IRQ_RNR;
	} else if (cmd & CB_S) {
		rus = RU_SUSPENDED;
		status_irq |= IRQ_RNR;
	}
	return true;
}

} // namespace tarn::test
