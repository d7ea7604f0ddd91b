// The SPI flash model (see spi_flash.h).
#include "tests/platform/models/spi_flash.h"
#include "drivers/bus/spi.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

spi_flash::spi_flash(uint32_t spi_mode, unsigned int abytes, size_t size)
    : cpol(spi_mode & SPI_MODE_CPOL), cpha(spi_mode & SPI_MODE_CPHA), address_bytes(abytes), mem(size, 0xff) {
	// The clock starts at its idle level, so the first change after selection counts as the
	// leading edge.
	sck = cpol;
}

uint8_t spi_flash::status() const {
	bool wip = never_ready || virtual_clock_usecs() < ready_at;
	return uint8_t((wip ? STATUS_WIP : 0) | (wel ? STATUS_WEL : 0));
}

uint32_t spi_flash::address() const {
	uint32_t a = 0;
	for (unsigned i = 1; i <= address_bytes && i < in.size(); i++)
		a = (a << 8) | in[i];
	// The command's bit 3 supplies address bit 8: with it set, address byte 0x10 means 0x110.
	if (munge_bit8 && (in[0] & SPI_MUNGE_ADDRESS_BIT8))
		a |= 0x100;
	return a % mem.size();
}

// The command without the address bit a small EEPROM takes from it.
uint8_t spi_flash::op() const { return munge_bit8 ? uint8_t(in[0] & ~SPI_MUNGE_ADDRESS_BIT8) : in[0]; }

// What goes out during byte `index` of the selection.
uint8_t spi_flash::output(size_t index) const {
	if (in.empty())
		return 0xff;
	// Status is computed afresh for each byte, so a driver can poll within one selection.
	if (op() == SPI_RDSR && index >= 1)
		return status();
	// With two address bytes, index 3 is the first data byte and reads mem at the address itself;
	// later ones wrap at the end of memory.
	if (op() == SPI_READ && index > address_bytes && !(status() & STATUS_WIP))
		return mem[(address() + index - 1 - address_bytes) % mem.size()];
	return 0xff;
}

void spi_flash::shift_out() {
	if (bits_out == 0)
		out_byte = output(bytes_out);
	so = (out_byte >> (7 - bits_out)) & 1;
	if (++bits_out == 8)
		bits_out = 0, bytes_out++;
}

void spi_flash::latch() {
	shift = uint8_t((shift << 1) | si);
	if (++bits_in % 8 == 0) {
		in.push_back(shift);
		if (in.size() == 1)
			commands.push_back(shift);
	}
}

void spi_flash::drive(unsigned int line, bool level) {
	switch (line) {
	case CS:
		if (!level && !selected) {
			selected = true;
			in.clear();
			bits_in = bits_out = 0;
			bytes_out = 0;
			so = true;
			if (!cpha)
				shift_out();
		} else if (level && selected) {
			deselect();
		}
		break;
	case SCK:
		if (selected && level != sck) {
			// With cpol set the clock idles high, so the falling edge is the leading one. Phase 0
			// latches on it and phase 1 shifts out.
			bool leading = level != cpol;
			if (leading == !cpha)
				latch();
			else
				shift_out();
		}
		sck = level;
		break;
	case SI:
		si = level;
		break;
	default:
		break;
	}
}

bool spi_flash::sense(unsigned int line) { return line == SO && selected ? so : true; }

// Commands run when select rises, whole bytes only; only RDSR is heard while busy.
void spi_flash::deselect() {
	selected = false;
	if (in.empty() || bits_in % 8 || (status() & STATUS_WIP))
		return;
	switch (op()) {
	case SPI_WREN:
		wel = true;
		break;
	case SPI_WRDI:
		wel = false;
		break;
	case SPI_WRITE:
		if (!wel || in.size() <= 1 + address_bytes)
			break;
		for (size_t i = 1 + address_bytes; i < in.size(); i++) {
			uint32_t a = address();
			uint32_t page = a - a % page_size;
			// Only the offset within the page advances: with 16-byte pages, a write at 0x1e puts
			// its third byte at 0x10.
			uint32_t at = page + uint32_t(a % page_size + i - 1 - address_bytes) % page_size;
			// Flash can only clear bits, so 0x3c written over 0xf0 leaves 0x30.
			mem[at % mem.size()] = eeprom_cells ? in[i] : uint8_t(mem[at % mem.size()] & in[i]);
		}
		// Each write uses up its enable, so the next one needs WREN again.
		wel = false;
		programs++;
		ready_at = virtual_clock_usecs() + program_usecs;
		break;
	default:
		break;
	}
}

} // namespace tarn::test
