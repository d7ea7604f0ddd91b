// The Falcon board model (see falcon.h).
#include <array>
#include <map>
#include <string.h>
#include <vector>
#include "tests/platform/models/falcon.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

namespace {
// Controller registers as the chip decodes them.
constexpr uint32_t INT_EN = 0x0010, INT_ADR = 0x0030, SPI_CMD = 0x0100, SPI_ADR = 0x0110, SPI_DATA = 0x0120;
constexpr uint32_t EE_VPD_CFG = 0x0140, NIC_STAT = 0x0200, GPIO_CTL = 0x0210, GLB_CTL = 0x0220;
constexpr uint32_t ALTERA_BUILD = 0x0300, SRM_UPD = 0x0630, RX_DESC_UPD = 0x0830, TX_DESC_UPD = 0x0a10;
constexpr uint32_t MD_TXD = 0x0c00, MD_RXD = 0x0c10, MD_CS = 0x0c20, MD_PHY_ADR = 0x0c30, MD_ID = 0x0c40;
constexpr uint32_t MD_STAT = 0x0c50, MAC_CTRL = 0x0c80, XM_REG = 0x1200, XM_END = 0x1600;
constexpr uint32_t FPGA_TABLES = 0xf00000, FPGA_TABLES_END = 0xfb0800;
constexpr uint32_t FPGA_SRAM = 0x2800000;

// At 8 bytes an entry, 512 entries fill exactly one 4 KB page, so one buffer-table entry is enough
// to locate a ring.
constexpr uint32_t RING_ENTRIES = 512;
constexpr uint32_t RX_BUF = 1600;
constexpr uint32_t EV_RX = 0, EV_TX = 2u << 28, EV_RX_OK = 1u << 24;
constexpr unsigned long long RESET_USECS = 10000;

constexpr uint32_t GPIO_SCL_PULL = 1u << 24, GPIO_SDA_PULL = 1u << 27;
constexpr uint32_t GPIO_SCL_IN = 1u << 8, GPIO_SDA_IN = 1u << 11;

constexpr unsigned BOARD_AT = 0x3a0, MAC_AT = 0x310;
constexpr unsigned MMD_PRESENT[] = {1, 3, 4, 5};
// Packs device and register into one map key: device 3, register 0xd807 becomes 0x3d807.
uint32_t key(unsigned mmd, unsigned reg) { return mmd << 16 | reg; }
} // namespace

static const falcon_model::tables B0_TABLES = {0xf40000, 0xf50000, 0xf60000, 0xfa0000, 0x800000};
static const falcon_model::tables A1_TABLES = {0x11800, 0x11900, 0x11a00, 0x11b00, 0x18000};

const falcon_model::tables& falcon_model::t() const { return cfg.revision == 2 ? B0_TABLES : A1_TABLES; }

// ---- the board's I2C parts -------------------------------------------------------------

falcon_model::monitor::monitor() : eeprom_24cxx(256) {
	// The part is modelled as a serial EEPROM with its own bus address, registers in place of
	// cells and no write delay.
	device_address = 0x4e;
	write_usecs = 0;
	std::fill(mem.begin(), mem.end(), 0);
}

// Its limit register is written at 0x0b and read back at 5.
uint8_t falcon_model::monitor::fetch(uint32_t at) { return at == 5 ? mem[0x0b] : mem[at]; }

falcon_model::expander::expander() : eeprom_24cxx(256) {
	device_address = 0x74;
	write_usecs = 0;
	// With every register at 0xff the configuration test in store() fails, so a power pulse has no
	// effect until the host has set registers 6 and 7.
	std::fill(mem.begin(), mem.end(), 0xff);
}

// Input port 1, bit 0: power good.
uint8_t falcon_model::expander::fetch(uint32_t at) {
	return at == 1 ? uint8_t((mem[1] & ~1u) | (powered ? 1 : 0)) : mem[at];
}

// A pulse on output bit 0 (0xa1 then 0xa0) with the outputs enabled powers the board;
// all outputs high switch it off.
void falcon_model::expander::store(uint32_t at, uint8_t value) {
	if (at == 2) {
		// Compares the new value with the old one still in mem[2], so the store at the end must
		// stay last. A dead board counts the pulse but stays unpowered.
		if (mem[2] == 0xa1 && value == 0xa0 && mem[7] == 0xef && mem[6] == 0) {
			pulses++;
			powered = !dead;
		}
		if (value == 0xff)
			powered = false;
	}
	mem[at] = value;
}

// ---- construction ----------------------------------------------------------------------

falcon_model::falcon_model(uint32_t busdevfn, const board& b)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), cfg(b), fn(busdevfn) {
	fn.set_ids(0x1924, cfg.revision == 2 ? 0x0710 : 0x0703, 0x020000);
	fn.set8(0x08, cfg.revision);
	fn.set_bar(2, uint32_t(BAR), BAR_SIZE);
	if (cfg.flash)
		flash = std::make_unique<spi_flash>(0, 3, 131072);
	if (cfg.eeprom) {
		eeprom = std::make_unique<spi_flash>(0, cfg.small_eeprom ? 1 : 2, cfg.small_eeprom ? 512 : 8192);
		eeprom->munge_bit8 = cfg.small_eeprom;
		eeprom->eeprom_cells = true;
		eeprom->page_size = cfg.small_eeprom ? 8 : 16;
	}
	// The descriptor is little-endian: 0xfa1c, then the version. Bytes not set here are zero.
	uint8_t desc[18] = {0x1c, 0xfa, uint8_t(cfg.version), uint8_t(cfg.version >> 8)};
	desc[8] = cfg.phy_addr, desc[9] = cfg.phy_type, desc[15] = cfg.board_type;
	store_image(BOARD_AT, desc, sizeof(desc));
	set_mac(MAC);
	for (unsigned mmd : MMD_PRESENT)
		c45[key(mmd, 8)] = 0x8000;
	c45[key(4, 5)] = 0x3a; // MMDs 1, 3, 4 and 5
	c22[4] = 0x1e1, c22[9] = 0x300, c22[5] = 0x1e1, c22[10] = 0xc00;
	fn.attach();
	attach();
}

falcon_model::~falcon_model() {
	detach();
	fn.detach();
}

void falcon_model::store_image(uint32_t at, const void* data, size_t len) {
	// Does nothing when there is no store or the data would run past its end, so a board without
	// one has no stored MAC or descriptor.
	spi_flash* store = config_store();
	if (store && at + len <= store->mem.size())
		memcpy(store->mem.data() + at, data, len);
}

void falcon_model::set_mac(const uint8_t* mac) { store_image(MAC_AT, mac, 6); }

void falcon_model::set_link(bool up) {
	link_up = up;
	// Remembers the drop even if the link returns at once; reading PHY register 1 clears it.
	if (!up)
		link_latched_low = true;
}

// ---- reset ---------------------------------------------------------------------------

// An FPGA B0 board keeps its queue and buffer tables through a reset; everything else
// goes back to zero.
void falcon_model::reset() {
	reset_count++;
	// GLB_CTL shows the reset bit until virtual time has moved on by 10000 microseconds, so a
	// driver that polls must let that clock advance.
	reset_until = virtual_clock_usecs() + RESET_USECS;
	bool keep_tables = cfg.revision == 2 && !cfg.asic;
	std::map<uint32_t, std::array<uint32_t, 4>> kept;
	// Where the tables survive, the queue states and buffer_table are left alone too, so they
	// still agree with the registers kept.
	if (keep_tables) {
		for (auto& [off, v] : regs)
			if (off >= FPGA_TABLES && off < FPGA_TABLES_END)
				kept[off] = v;
	} else {
		buffer_table.clear();
		rxq = {}, txq = {};
		evq_enabled = false;
	}
	regs = kept;
	spi_busy = srm_busy = mdio_busy = 0;
	// Zero pulls neither line low, which releases the I2C bus.
	gpio_lines(0);
}

// ---- rings -----------------------------------------------------------------------------

uint64_t falcon_model::ring(unsigned id) {
	auto it = buffer_table.find(id);
	DEVICE_EXPECT(it != buffer_table.end(), "falcon: buffer-table entry %u never written", id);
	// The page number starts at bit 14 of an entry and pages are 4 KB: entry 0x48d14000 holds page
	// 0x12345, address 0x12345000.
	return it == buffer_table.end() ? 0 : (it->second >> 14) << 12;
}

uint32_t falcon_model::causes_standing() const {
	// Counts events written but not yet acknowledged, across the wrap: write 3 and read 510 give
	// (3 + 512 - 510) % 512 = 5. Reducing the read pointer first keeps the unsigned sum from going
	// below zero.
	return evq_enabled ? (ev_write + RING_ENTRIES - ev_read_reg % RING_ENTRIES) % RING_ENTRIES : 0;
}

bool falcon_model::write_event(uint32_t dw0, uint32_t dw1) {
	if (!evq_enabled)
		return false;
	uint64_t at = ring(evq_id) + 8 * ev_write;
	// A free slot reads as all ones, so the host must refill a slot with ones after consuming it.
	// Otherwise the event is dropped and ev_write stays where it is.
	if (dma_read32(at) != 0xffffffff || dma_read32(at + 4) != 0xffffffff) {
		ev_overflows++;
		return false;
	}
	dma_write32(at, dw0);
	dma_write32(at + 4, dw1);
	ev_write = (ev_write + 1) % RING_ENTRIES;
	return true;
}

void falcon_model::transmit() {
	bool any = false;
	uint32_t last = 0;
	while (txq.enabled && !tx_held && txq.read != txq.write) {
		uint64_t desc = ring(txq.id) + 8 * txq.read;
		uint32_t d0 = dma_read32(desc), d1 = dma_read32(desc + 4);
		// The first dword and the low 16 bits of the second form a 48-bit address; the top 16 bits
		// are the length. Each descriptor is taken as one whole frame.
		uint64_t addr = d0 | uint64_t(d1 & 0xffff) << 32;
		uint32_t len = d1 >> 16;
		auto* p = static_cast<const uint8_t*>(dma_at(addr, len));
		sent.emplace_back(p, p + len);
		last = txq.read;
		txq.read = (txq.read + 1) % RING_ENTRIES;
		any = true;
		if (complete_each)
			write_event(last, EV_TX);
	}
	// Without complete_each, one event naming the last descriptor stands for the whole batch.
	if (any && !complete_each)
		write_event(last, EV_TX);
}

bool falcon_model::complete_tx_past(unsigned past) {
	if (!txq.enabled || txq.read == txq.write)
		return false;
	if (past == 0) {
		hold_tx(false); // sends them all, and holds again
		hold_tx(true);
		return true;
	}
	// Reports a descriptor that was not posted, and sends nothing. With write at 5, `past` = 1
	// gives index 5, the first one beyond the posted range.
	return write_event((txq.write + RING_ENTRIES - 1 + past) % RING_ENTRIES, EV_TX);
}

void falcon_model::hold_tx(bool hold) {
	tx_held = hold;
	// Safe to call for either value: the loop in transmit() does not run while frames are held.
	transmit();
}

bool falcon_model::inject_rx(const bytes& frame, long len, bool ok) {
	// Needs a posted descriptor and an event queue, as a frame with nowhere to report itself is
	// refused.
	if (!rxq.enabled || rxq.read == rxq.write || !evq_enabled)
		return false;
	uint64_t desc = ring(rxq.id) + 8 * rxq.read;
	uint32_t d0 = dma_read32(desc), d1 = dma_read32(desc + 4);
	uint64_t addr = d0 | uint64_t(d1 & 0xffff) << 32;
	uint32_t size = (d1 >> 16) & 0x3fff;
	DEVICE_EXPECT(size == RX_BUF, "falcon: receive buffer of %u bytes", size);
	// The copy is limited to the posted buffer whatever length the event claims, so an oversized
	// claim does not overwrite host memory.
	size_t n = frame.size() < size ? frame.size() : size;
	dma_write(addr, frame.data(), n);
	rxq.read = (rxq.read + 1) % RING_ENTRIES;
	// A negative `len` reports the bytes really copied; any other value goes into the 14-bit field
	// as given.
	uint32_t field = uint32_t(len < 0 ? long(n) : len) & 0x3fff;
	return write_event(field << 16, EV_RX | (ok ? EV_RX_OK : 0));
}

bool falcon_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, RX_BUF + 1);
	case RX_SHORTER_THAN_HEADER:
		// One byte short of the 14-byte Ethernet header.
		return inject_rx(frame, 13);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, false);
	default:
		return false;
	}
}

// ---- SPI host ----------------------------------------------------------------------------

// One byte each way, most significant bit first, in clock mode 0.
static uint8_t spi_byte(spi_flash* m, uint8_t out) {
	uint8_t in = 0;
	for (int i = 7; i >= 0; i--) {
		m->drive(spi_flash::SI, (out >> i) & 1);
		// The output bit is sampled before the clock rises, because in mode 0 it is already valid
		// while the clock is low.
		bool bit = m->sense(spi_flash::SO);
		m->drive(spi_flash::SCK, true);
		m->drive(spi_flash::SCK, false);
		in = uint8_t(in << 1 | bit);
	}
	return in;
}

void falcon_model::spi_transaction() {
	uint32_t cmd = dw0(SPI_CMD);
	// The command packs opcode, address byte count, direction, length and target: 0x81048303
	// starts a read of 4 bytes from the flash with opcode 0x03 and 3 address bytes.
	bool to_flash = cmd & (1u << 24), reading = cmd & (1u << 15);
	unsigned address_bytes = (cmd >> 8) & 0x7f, len = (cmd >> 16) & 0xff;
	uint32_t address = dw0(SPI_ADR);
	DEVICE_EXPECT(len <= 16, "falcon: SPI transfer of %u bytes", len);
	DEVICE_EXPECT(address_bytes <= 3, "falcon: %u SPI address bytes", address_bytes);
	if (len > 16)
		len = 16;
	uint8_t data[16];
	memcpy(data, regs[SPI_DATA].data(), 16);
	spi_flash* m = to_flash ? flash.get() : eeprom.get();
	// The log records only the address bits that go out on the wire. The 64-bit shift keeps the
	// mask valid for a count of 4.
	uint32_t wire = address_bytes ? address & ((uint64_t(1) << (8 * address_bytes)) - 1) : 0;
	spi_log.push_back({to_flash, uint8_t(cmd), address_bytes, wire});
	// The transfer completes in this call, but the next two reads of SPI_CMD still show the start
	// bit, so polling code is exercised.
	spi_busy = 2;
	// With no part fitted, nothing drives the data line and a read yields ones.
	if (!m) {
		if (reading)
			memset(regs[SPI_DATA].data(), 0xff, 16);
		return;
	}
	m->drive(spi_flash::CS, false);
	spi_byte(m, uint8_t(cmd));
	// The address goes out most significant byte first.
	for (unsigned i = address_bytes; i-- > 0;)
		spi_byte(m, uint8_t(address >> (8 * i)));
	for (unsigned i = 0; i < len; i++) {
		uint8_t in = spi_byte(m, reading ? 0xff : data[i]);
		if (reading)
			data[i] = in;
	}
	m->drive(spi_flash::CS, true);
	// The buffer began as a copy of the register, so bytes beyond `len` keep their old contents.
	if (reading)
		memcpy(regs[SPI_DATA].data(), data, 16);
}

// ---- MDIO and the PHY ----------------------------------------------------------------------

uint16_t falcon_model::phy_read(unsigned mmd, unsigned r) {
	// Saved before the status read clears it: the first read after a drop reports link down even
	// if the link is back, and the next one reports its present state.
	bool latched = link_latched_low;
	if (!cfg.ten_g) {
		if (r == 1) {
			link_latched_low = false;
			return uint16_t(0x7809 | (link_up && !latched ? 4 : 0));
		}
		if (r == 0x11)
			return link_up ? 0x400 : 0;
		return c22[r & 31];
	}
	// An unknown register is created as zero, so it reads 0.
	uint16_t& v = c45[key(mmd, r)];
	if (r == 0) {
		// After a reset write, the next two reads of register 0 still show bit 15, counted
		// separately for each device.
		if (mmd_reset_reads[mmd & 31]) {
			mmd_reset_reads[mmd & 31]--;
			return uint16_t(v | 0x8000);
		}
		return uint16_t(v & ~0x8000);
	}
	if (r == 1) {
		link_latched_low = false;
		return link_up && !latched ? 4 : 0;
	}
	if (mmd == 4 && r == 0x18)
		return link_up ? 0x1000 : 0;
	if (mmd == 3 && r == 0xc004) {
		uint16_t now = v;
		v = uint16_t(v & ~0x4000); // the test select clears once taken
		return now;
	}
	if (mmd == 3 && r == 0xd000)
		return pcs_booting ? 8 : 0;
	return v;
}

void falcon_model::phy_write(unsigned mmd, unsigned r, uint16_t value) {
	if (!cfg.ten_g) {
		c22[r & 31] = value;
		return;
	}
	if (r == 0 && (value & 0x8000)) {
		mmd_reset_reads[mmd & 31] = 2;
		// The reset bit is not stored; the read counter stands in for it.
		value &= 0x7fff;
	}
	if (mmd == 3 && r == 0xd807 && value == 8)
		pcs_booting = true;
	c45[key(mmd, r)] = value;
}

void falcon_model::mdio_command(uint32_t cmd) {
	uint32_t id = dw0(MD_ID);
	// `field` is the device number in clause 45, with the register taken from MD_PHY_ADR, and the
	// register number itself in clause 22. An id of 0x8c0 is PHY 1, field 3.
	unsigned phy = (id >> 11) & 0x1f, field = (id >> 6) & 0x1f, r = dw0(MD_PHY_ADR) & 0xffff;
	// An abort clears the failure and leaves the busy count alone.
	if (cmd == 0x10) {
		mdio_aborts++;
		mdio_failed = false;
		return;
	}
	mdio_busy = 1;
	// Busy was set first, so MD_STAT reads 1 once and then 4 until an abort.
	if (mdio_error) {
		mdio_failed = true;
		return;
	}
	bool clause45 = cmd == 1 || cmd == 2;
	// Both the address and the clause must match the fitted PHY. Otherwise reads give 0xffff and
	// writes are dropped.
	bool ours = phy == cfg.phy_addr && clause45 == cfg.ten_g;
	switch (cmd) {
	case 2:
	case 0x14:
		reg(MD_RXD, 0) = ours ? phy_read(field, clause45 ? r : field) : 0xffff;
		break;
	case 1:
	case 0x11:
		if (ours)
			phy_write(field, clause45 ? r : field, uint16_t(dw0(MD_TXD)));
		break;
	default:
		break;
	}
}

uint32_t falcon_model::xmac_read(unsigned n) {
	uint32_t v = regs[XM_REG + 16 * n][0];
	if (n == 0x16)
		return link_up ? 0x1f0000 : 0;
	if (n == 0xf)
		return link_up ? 0 : 3;
	return v;
}

// ---- GPIO lines ---------------------------------------------------------------------------

void falcon_model::gpio_lines(uint32_t value) {
	// A set bit pulls its line low, so the levels are the inverse of the register bits.
	bool scl = !(value & GPIO_SCL_PULL), sda = !(value & GPIO_SDA_PULL);
	// Only changes are passed on, clock before data. When one write lowers the clock and moves
	// data, the parts see data change with the clock low, which I2C does not take as a start or
	// stop.
	if (scl != scl_out) {
		scl_out = scl;
		if (mon_present)
			mon.drive(eeprom_24cxx::SCL, scl);
		exp.drive(eeprom_24cxx::SCL, scl);
	}
	if (sda != sda_out) {
		sda_out = sda;
		if (mon_present)
			mon.drive(eeprom_24cxx::SDA, sda);
		exp.drive(eeprom_24cxx::SDA, sda);
	}
}

// Open drain: low when anyone pulls it low.
bool falcon_model::line_level(unsigned line, bool out) {
	return out && (!mon_present || mon.sense(line)) && exp.sense(line);
}

// ---- registers ----------------------------------------------------------------------------

void falcon_model::commit(uint32_t base) {
	auto& v = regs[base];
	if (base == GLB_CTL && (v[0] & 1)) {
		reset();
		// reset() replaces the register map, so `v` must not be used after it.
		return;
	}
	if (base == INT_EN && (v[0] & 8)) {
		// A forced interrupt writes a 16-byte block with its first byte set to 1, at the 64-bit
		// address in INT_ADR.
		uint8_t block[16] = {1};
		dma_write(dw0(INT_ADR) | uint64_t(reg(INT_ADR, 1)) << 32, block, sizeof(block));
		forced_interrupts++;
	} else if (base == SPI_CMD && (v[0] & (1u << 31))) {
		spi_transaction();
	} else if (base == MD_CS) {
		mdio_command(v[0]);
	} else if (base == SRM_UPD && (v[0] & 8)) {
		srm_busy = 2;
	} else if (base == GPIO_CTL) {
		gpio_lines(v[0]);
	} else if (base == MAC_CTRL) {
		mac_ctrl = v[0];
	} else if (base == RX_DESC_UPD) {
		// The descriptor pointer sits in the top dword and is reduced to a ring index.
		rxq.write = v[3] % RING_ENTRIES;
	} else if (base == TX_DESC_UPD) {
		txq.write = v[3] % RING_ENTRIES;
		transmit();
	} else if (base == t().rx) {
		bool on = (v[0] & 1) && !(v[0] & 0x1000000);
		// Only the change from off to on loads the ring id and restarts both indexes at 0;
		// rewriting an enabled entry keeps its position.
		if (on && !rxq.enabled)
			rxq = {.enabled = true, .id = (v[1] >> 4) & 0xfffff};
		rxq.enabled = on;
	} else if (base == t().tx) {
		bool on = (v[2] & 0x9000000) == 0x9000000 && !(v[0] & 0x1000);
		if (on && !txq.enabled)
			txq = {.enabled = true, .id = (v[1] >> 4) & 0xfffff};
		txq.enabled = on;
	} else if (base == t().ev) {
		evq_enabled = v[0] & 0x800000;
		evq_id = v[0] & 0xfffff;
		// Any commit of this entry restarts the event writer at slot 0, even if the queue was
		// already on.
		ev_write = 0;
	} else if (base >= XM_REG && base < XM_END) {
		unsigned n = (base - XM_REG) / 16;
		if (n == 2 || n == 0x10)
			v[0] &= ~1u; // core and XGXS resets finish at once
	}
}

uint64_t falcon_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "falcon: %u-byte read at %#llx", width, (unsigned long long)off);
	uint32_t base = uint32_t(off & ~15ull), d = uint32_t(off & 15) / 4;
	bool fpga_a1 = cfg.revision != 2 && !cfg.asic;
	// The lookup avoids creating an entry for a register that was only read.
	uint32_t v = regs.count(base) ? regs[base][d] : 0;
	// Status bits and busy counters live in dword 0, so reading the other dwords changes nothing.
	if (d != 0)
		return v;
	switch (base) {
	case GLB_CTL:
		return (v & ~1u) | (reset_stuck || virtual_clock_usecs() < reset_until ? 1 : 0);
	case NIC_STAT:
		// This board type does not report its fitted parts here; GPIO_CTL shows them as bits 0x40
		// and 0x80.
		if (fpga_a1)
			return v & (1u << 16);
		return (v & (1u << 16)) | (cfg.ten_g ? 4 : 0) | (eeprom ? 0x100 : 0) | (flash ? 0x200 : 0);
	case GPIO_CTL:
		// Output bits are echoed, while the input bits show the real line levels, including a part
		// holding a line low.
		return (v & (GPIO_SCL_PULL | GPIO_SDA_PULL | 0x2020000)) |
		       (line_level(eeprom_24cxx::SCL, scl_out) ? GPIO_SCL_IN : 0) |
		       (line_level(eeprom_24cxx::SDA, sda_out) ? GPIO_SDA_IN : 0) | (fpga_a1 && eeprom ? 0x40 : 0) |
		       (fpga_a1 && flash ? 0x80 : 0);
	case EE_VPD_CFG:
		return cfg.small_eeprom ? 2 : 0;
	case ALTERA_BUILD:
		return cfg.asic ? 0 : (cfg.ten_g ? 0x140001 : 0x130001);
	case SPI_CMD:
		if (spi_busy) {
			spi_busy--;
			return v;
		}
		return v & ~(1u << 31);
	case SRM_UPD:
		if (srm_busy) {
			srm_busy--;
			return v;
		}
		return v & ~8u;
	case MD_STAT:
		// Each status read uses up one busy count, so a command looks in progress once before its
		// result shows.
		if (mdio_busy) {
			mdio_busy--;
			return 1;
		}
		return mdio_failed ? 4 : 0;
	default:
		if (base >= XM_REG && base < XM_END)
			return xmac_read((base - XM_REG) / 16);
		return v;
	}
}

void falcon_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "falcon: %u-byte write at %#llx", width, (unsigned long long)off);
	uint32_t o = uint32_t(off), base = o & ~15u, d = (o & 15) / 4, v = uint32_t(value);
	// The table holds 65536 entries of 8 bytes, and bit 2 of the offset picks the half: offset
	// 0x0c from its start is the high half of entry 1. Each half takes effect at once, without
	// commit().
	if (o >= t().buftbl && o < t().buftbl + 8 * 0x10000) {
		unsigned index = (o - t().buftbl) / 8;
		uint64_t& e = buffer_table[index];
		e = (o & 4) ? (e & 0xffffffff) | uint64_t(v) << 32 : (e & ~0xffffffffull) | v;
		return;
	}
	if (o >= FPGA_SRAM) {
		sram_clears++; // the FPGA's SRAM, cleared by its driver
		return;
	}
	bool table = o >= FPGA_TABLES && o < FPGA_TABLES_END;
	// Only the first queue's entries are modelled, so the rest of the table range is not stored
	// and reads back as 0.
	if (table && base != t().rx && base != t().tx && base != t().ev && base != t().rptr) {
		regs.erase(base); // other queues' entries, all kept at zero here
		return;
	}
	regs[base][d] = v;
	// The event read pointer acts on a single dword write, unlike the registers handled by
	// commit().
	if (base == t().rptr) {
		ev_read_reg = v;
		return;
	}
	// A 16-byte register takes effect when its last dword is written, so the other three must be
	// written before it.
	if (d == 3)
		commit(base);
}

} // namespace tarn::test
