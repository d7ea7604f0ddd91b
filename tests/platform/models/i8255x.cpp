// The 8255x model (see i8255x_model.h).
#include <string.h>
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
constexpr uint16_t CB_C = 0x8000, CB_OK = 0x2000, CB_U = 0x1000;
constexpr uint16_t RFD_EOF = 0x8000, RFD_F = 0x4000, RFD_SF = 0x0008;
// EEPROM control lines.
constexpr uint16_t EE_SK = 0x0001, EE_CS = 0x0002, EE_DI = 0x0004, EE_DO = 0x0008;
constexpr unsigned MAX_CHAIN = 64; // a ring that never suspends is a driver fault
} // namespace

i8255x_model::i8255x_model(uint32_t busdevfn, uint16_t device, uint16_t port)
	: register_model(PORT, port, IO_SIZE), fn(busdevfn) {
	fn.set_ids(0x8086, device, 0x020000);
	fn.set_bar(0, 0xfeb00000, 0x1000);
	fn.set_bar(1, port | 1u, IO_SIZE);
	fn.attach();
	attach();
}

i8255x_model::~i8255x_model() {
	detach();
	fn.detach();
}

void* i8255x_model::dma(uint64_t addr, size_t len) {
	if (dma_check)
		dma_check(addr, len);
	return bus_to_virt(addr);
}

uint16_t i8255x_model::status() const {
	return static_cast<uint16_t>(status_irq | (cus << 6) | (rus << 2));
}

void i8255x_model::software_reset() {
	resets++;
	cus = CU_IDLE;
	rus = RU_IDLE;
	status_irq = 0;
	command = 0;
	irq_mask = 0x01;
	pointer = cu_base = ru_base = dump_addr = cu_offset = ru_offset = 0;
	configured = false;
}

uint64_t i8255x_model::read(uint64_t off, unsigned width) {
	if (off == SCB_STATUS && on_status_read)
		on_status_read();
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		uint64_t b;
		switch (off + i) {
		case SCB_STATUS: b = status() & 0xff; break;
		case SCB_STATUS + 1: b = status() >> 8; break;
		case SCB_COMMAND: b = command; break;
		case SCB_IRQ_MASK: b = irq_mask; break;
		case SCB_EEPROM:
			b = (eeprom_ctl & ~EE_DO) | (eeprom && eeprom->data_out() ? EE_DO : 0);
			b &= 0xff;
			break;
		case SCB_EEPROM + 1: b = eeprom_ctl >> 8; break;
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

void i8255x_model::write_eeprom_ctl(uint16_t v) {
	eeprom_ctl = v;
	if (eeprom)
		eeprom->drive(v & EE_CS, v & EE_SK, v & EE_DI);
}

void i8255x_model::execute(uint8_t cmd) {
	if (!cmd)
		return;
	if (stuck_command || command) {
		// Not accepted: the command byte keeps what was written last.
		command = cmd;
		return;
	}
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
		if (n == MAX_CHAIN) {
			if (dma_check)
				dma_check(0, 0); // a chain without end: report it as a fault
			cus = CU_IDLE;
			return;
		}
		uint32_t addr = cu_base + cu_offset;
		auto* cb = static_cast<uint8_t*>(dma(addr, 8));
		uint16_t cmd, st;
		uint32_t link;
		memcpy(&cmd, cb + 2, 2);
		memcpy(&link, cb + 4, 4);
		st = CB_C | CB_OK;
		switch (cmd & CB_CMD) {
		case 1:
			memcpy(individual_address, dma(addr + 8, 6), 6);
			break;
		case 2:
			memcpy(config, dma(addr + 8, sizeof(config)), sizeof(config));
			configured = true;
			break;
		case 4: {
			std::vector<uint8_t> frame;
			auto* tcb = static_cast<uint8_t*>(dma(addr + 8, 8));
			uint32_t tbd_array, count;
			memcpy(&tbd_array, tcb, 4);
			memcpy(&count, tcb + 4, 4);
			if (!(cmd & CB_SF)) {
				// Simplified: the data follows the block.
				size_t len = count & 0x3fff;
				auto* p = static_cast<uint8_t*>(dma(addr + 16, len));
				frame.assign(p, p + len);
			} else {
				unsigned tbds = count >> 24;
				for (unsigned i = 0; i < tbds; i++) {
					auto* tbd = static_cast<uint8_t*>(dma(tbd_array + 8 * i, 8));
					uint32_t buf, size;
					memcpy(&buf, tbd, 4);
					memcpy(&size, tbd + 4, 4);
					size &= 0x3fff;
					auto* p = static_cast<uint8_t*>(dma(buf, size));
					frame.insert(frame.end(), p, p + size);
				}
			}
			if (underrun)
				st |= CB_U;
			sent.push_back(frame);
			break;
		}
		default:
			break;
		}
		memcpy(cb, &st, 2);
		status_irq |= IRQ_CX;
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

bool i8255x_model::receive(const std::vector<uint8_t>& frame, uint16_t rfd_status, int count) {
	if (rus != RU_READY)
		return false;
	uint32_t addr = ru_base + ru_offset;
	auto* rfd = static_cast<uint8_t*>(dma(addr, 16));
	uint16_t cmd, size;
	uint32_t link;
	memcpy(&cmd, rfd + 2, 2);
	memcpy(&link, rfd + 4, 4);
	memcpy(&size, rfd + 14, 2);
	size &= 0x3fff;
	size_t len = frame.size() < size ? frame.size() : size;
	if (!(cmd & RFD_SF))
		memcpy(dma(addr + 16, len), frame.data(), len);
	uint16_t actual = static_cast<uint16_t>((count >= 0 ? unsigned(count) : len) | RFD_EOF | RFD_F);
	memcpy(rfd + 12, &actual, 2);
	memcpy(rfd, &rfd_status, 2);
	status_irq |= IRQ_FR;
	ru_offset = link;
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
