// Yukon-2 PHY layer: PHY access through the port's MAC window, the MAC reset, PHY set-up
// with each chip's adjustments, PHY interrupts and link reporting, power-down at close.
#include "core/timer.h"
#include "drivers/net/yukon/yukon2.h"
#include "net/netdevice.h"

namespace tarn {

constexpr unsigned GM_SMI_CONTROL = 0x80;
constexpr unsigned GM_SMI_DATA = 0x84;
constexpr uint16_t GM_SMI_READ = 0x20;
constexpr uint16_t GM_SMI_READ_VALID = 0x10;
constexpr uint16_t GM_SMI_BUSY = 0x08;
constexpr uint16_t GM_SMI_GONE = 0xffff; // the chip no longer answers
constexpr unsigned GM_SMI_REG_SHIFT = 6;
// With the 10 us delay this bounds a stuck PHY access to roughly 10 ms.
constexpr unsigned GM_SMI_TRIES = 1000;
constexpr unsigned GM_SMI_DELAY_US = 10;
constexpr uint16_t GM_RX_CONTROL_FILTERS = 0xc000;
constexpr uint16_t GM_GP_FULL_DUPLEX = 0x20;
constexpr uint16_t GM_GP_POWER_DOWN = 0x4f;

constexpr unsigned PHY_CONTROL = 0x00;
constexpr uint16_t PHY_CONTROL_POWER_DOWN = 0x0800;
constexpr unsigned PHY_ADVERTISE = 0x04;
constexpr unsigned PHY_PARTNER = 0x05;
constexpr uint16_t PHY_PARTNER_REMOTE_FAULT = 0x2000;
constexpr uint16_t PHY_PAUSE = 0x0400;
constexpr uint16_t PHY_PAUSE_ASYM = 0x0800;
constexpr unsigned PHY_1000_CONTROL = 0x09;
constexpr unsigned PHY_EXT_CONTROL = 0x10;
constexpr unsigned PHY_STATUS = 0x11;
constexpr uint16_t PHY_STATUS_DUPLEX = 0x2000;
constexpr uint16_t PHY_STATUS_RESOLVED = 0x0800;
constexpr uint16_t PHY_STATUS_LINK = 0x0400;
constexpr uint16_t PHY_STATUS_SPEED = 0xc000;
constexpr uint16_t PHY_STATUS_100 = 0x4000;
constexpr uint16_t PHY_STATUS_1000 = 0x8000;
constexpr unsigned PHY_IRQ_MASK = 0x12;
constexpr uint16_t PHY_IRQ_AUTONEG = 0x0800;
// 0x4000 | 0x2000 | 0x0400: the speed, duplex and link changes that yukon2_phy_intr handles
// outside a negotiation.
constexpr uint16_t PHY_IRQ_FORCED = 0x6400;
constexpr unsigned PHY_IRQ_STATUS = 0x13;
constexpr uint16_t PHY_IRQ_SPEED = 0x4000;
constexpr uint16_t PHY_IRQ_DUPLEX = 0x2000;
constexpr uint16_t PHY_IRQ_AUTONEG_DONE = 0x0800;
constexpr uint16_t PHY_IRQ_LINK = 0x0400;
constexpr unsigned PHY_EXT_ADDR = 0x14;
constexpr unsigned PHY_PAGE = 0x16;
constexpr unsigned PHY_LED_CONTROL = 0x18;
constexpr unsigned PHY_LED_OVERRIDE = 0x19;
// The same register number as PHY_PAGE. On YUKON2_FE the set-up treats it as a register with a
// field of its own, not as a page selector.
constexpr unsigned PHY_FE_LED_PAR = 0x16;
constexpr unsigned PHY_FE_P_CONTROL = 0x1c;
constexpr uint16_t ADV_SELECTOR = 0x0001;

// Pause advertisement and forced MAC control, by requested pause mode (0-3).
constexpr uint16_t PAUSE_COPPER[4] = {0x0000, 0x0800, 0x0400, 0x0c00};
constexpr uint16_t PAUSE_FIBRE[4] = {0x0000, 0x0100, 0x0080, 0x0180};
// These bits switch pause off: mode 0 sets both (0x2000 | 0x0010), modes 1 and 2 one each, mode 3
// neither.
constexpr uint16_t PAUSE_FORCED_MAC[4] = {0x2010, 0x0010, 0x2000, 0x0000};

// For example, port 1 and register 0x04 give 0x2800 + 0x1000 + 0x04 = 0x3804.
static uint32_t mac_reg(unsigned port, unsigned reg) { return YUKON2_MAC + YUKON2_MAC_STRIDE * port + reg; }
static bool bit(uint32_t v, unsigned n) { return v & (1u << n); }
// A pause mode outside the tables reads as none.
static unsigned pause_mode(uint32_t mode) { return mode < 4 ? mode : 0; }

uint16_t yukon2_read16(yukon2_hw* hw, unsigned port, unsigned reg) { return hw->regs.read16(mac_reg(port, reg)); }
void yukon2_write16(yukon2_hw* hw, unsigned port, unsigned reg, uint16_t value) {
	hw->regs.write16(mac_reg(port, reg), value);
}

// The value must be in the data register before the control write, because that write starts the
// transfer. The register number sits from bit 6 up: 0x12 becomes 0x480. Returns 0 once the busy
// bit clears, YUKON2_EIO if the chip is gone and YUKON2_ETIMEDOUT when the tries run out.
int yukon2_phy_write(yukon2_hw* hw, unsigned port, unsigned reg, uint16_t value) {
	yukon2_write16(hw, port, GM_SMI_DATA, value);
	yukon2_write16(hw, port, GM_SMI_CONTROL, uint16_t(reg << GM_SMI_REG_SHIFT));
	for (unsigned i = 0; i < GM_SMI_TRIES; i++) {
		uint16_t c = yukon2_read16(hw, port, GM_SMI_CONTROL);
		// All ones has the busy bit set too, so without this test a vanished chip would use up the
		// whole wait.
		if (c == GM_SMI_GONE)
			return YUKON2_EIO;
		if (!(c & GM_SMI_BUSY))
			return 0;
		udelay(GM_SMI_DELAY_US);
	}
	return YUKON2_ETIMEDOUT;
}

// Starts a read cycle and polls until the data is marked valid. A vanished chip and a timeout both
// give 0, which a caller cannot tell from a register that holds 0.
uint16_t yukon2_phy_read(yukon2_hw* hw, unsigned port, unsigned reg) {
	yukon2_write16(hw, port, GM_SMI_CONTROL, uint16_t(reg << GM_SMI_REG_SHIFT | GM_SMI_READ));
	for (unsigned i = 0; i < GM_SMI_TRIES; i++) {
		uint16_t c = yukon2_read16(hw, port, GM_SMI_CONTROL);
		if (c == GM_SMI_GONE)
			return 0;
		if (c & GM_SMI_READ_VALID)
			return yukon2_read16(hw, port, GM_SMI_DATA);
		udelay(GM_SMI_DELAY_US);
	}
	return 0;
}

// Brings the port's MAC to a quiet start: an empty hash filter, with both filter bits of the
// receive control added to whatever else is set there.
void yukon2_mac_reset(yukon2_hw* hw, unsigned port) {
	hw->regs.write8(yukon2_port_reg(YUKON2_GMAC_LINK, port), 0);
	for (unsigned reg : YUKON2_GM_HASH)
		yukon2_write16(hw, port, reg, 0);
	yukon2_write16(hw, port, YUKON2_GM_RX_CONTROL,
		       yukon2_read16(hw, port, YUKON2_GM_RX_CONTROL) | GM_RX_CONTROL_FILTERS);
}

// Turns a PHY status word into Mb/s. Fibre is fixed at 1000, and a chip without gigabit is judged
// by bit 0x4000 alone. Otherwise the top two bits decide: 0x8000 gives 1000, 0x4000 gives 100, and
// both or neither give 10.
uint16_t yukon2_speed(yukon2_hw* hw, uint16_t status) {
	if (hw->flags & YUKON2_FIBRE)
		return 1000;
	if (!(hw->flags & YUKON2_GIGABIT))
		return (status & PHY_STATUS_100) ? 100 : 10;
	switch (status & PHY_STATUS_SPEED) {
	case PHY_STATUS_100:
		return 100;
	case PHY_STATUS_1000:
		return 1000;
	default:
		return 10;
	}
}

static yukon2_port* port_of(yukon2_hw* hw, unsigned port) { return netdev_priv<yukon2_port>(hw->dev[port]); }

struct phy_write {
	uint8_t reg;
	uint16_t value;
};

// Two writes on page 3 of the PHY's paged registers, the page selection restored after.
static void yukon2_phy_page3(yukon2_hw* hw, unsigned port, phy_write first, phy_write second) {
	// Later code addresses registers without choosing a page, so the former selection has to come
	// back.
	uint16_t saved = yukon2_phy_read(hw, port, PHY_PAGE);
	yukon2_phy_write(hw, port, PHY_PAGE, 3);
	yukon2_phy_write(hw, port, first.reg, first.value);
	yukon2_phy_write(hw, port, second.reg, second.value);
	yukon2_phy_write(hw, port, PHY_PAGE, saved);
}

// Programs the PHY from the port's requested settings, restarts it and unmasks the interrupt that
// reports the outcome. It leaves the MAC's transmitter and receiver off; yukon2_link_up turns them
// on. yukon2_link_down calls it again to start over, so it must work from any PHY state.
void yukon2_phy_init(yukon2_hw* hw, unsigned port) {
	yukon2_port* yp = port_of(hw, port);
	bool fibre = hw->flags & YUKON2_FIBRE, gigabit = hw->flags & YUKON2_GIGABIT;
	bool newer = hw->flags & YUKON2_NEWER_PHY;
	unsigned mode = pause_mode(yp->flow_control);

	if (yp->autoneg && !newer) {
		// The mask 0xf08f clears the field 0x0f70 and keeps the rest, then the chip's own value
		// for that field goes in.
		uint16_t ext = yukon2_phy_read(hw, port, PHY_EXT_ADDR);
		yukon2_phy_write(hw, port, PHY_EXT_ADDR,
				 uint16_t((ext & 0xf08f) | (hw->chip_id == YUKON2_EC ? 0x570 : 0x170)));
	}
	uint16_t c = yukon2_phy_read(hw, port, PHY_EXT_CONTROL);
	if (fibre)
		c &= 0xff9f;
	else if (!gigabit) {
		c |= 0x30;
		if (yukon2_is(hw, YUKON2_FE_P, 0))
			yukon2_phy_write(hw, port, PHY_FE_P_CONTROL, yukon2_phy_read(hw, port, PHY_FE_P_CONTROL) | 1);
	} else if (yp->autoneg && newer) {
		// 0x8cff clears bits 0x7300 before the new field values are added; the branch below clears
		// only 0x0300.
		c = (c & 0x8cff) | 0x2860;
	} else {
		c = (c & 0xfcff) | 0x60;
	}
	yukon2_phy_write(hw, port, PHY_EXT_CONTROL, c);

	if (hw->chip_id == YUKON2_XL && fibre) {
		// On pages 2 and 1 register 0x10 is a different register from the one just written, so the
		// page in use is saved here and restored after the changes.
		uint16_t saved = yukon2_phy_read(hw, port, PHY_PAGE);
		yukon2_phy_write(hw, port, PHY_PAGE, 2);
		yukon2_phy_write(hw, port, PHY_EXT_CONTROL, yukon2_phy_read(hw, port, PHY_EXT_CONTROL) | 0x380);
		if (hw->pmd_type == 'P') {
			yukon2_phy_write(hw, port, PHY_PAGE, 1);
			yukon2_phy_write(hw, port, PHY_EXT_CONTROL, yukon2_phy_read(hw, port, PHY_EXT_CONTROL) | 0x200);
		}
		yukon2_phy_write(hw, port, PHY_PAGE, saved);
	}

	uint16_t t, a, control, g;
	uint32_t adv = yp->advertising;
	if (yp->autoneg) {
		if (!fibre) {
			// With all six modes offered (0x3f) and pause mode 3, t is 0x300 and a is 0x0001 +
			// 0x01e0 + 0x0c00 = 0x0de1.
			t = uint16_t((bit(adv, 5) ? 0x200 : 0) | (bit(adv, 4) ? 0x100 : 0));
			a = uint16_t(ADV_SELECTOR | (bit(adv, 3) ? 0x100 : 0) | (bit(adv, 2) ? 0x80 : 0) |
				     (bit(adv, 1) ? 0x40 : 0) | (bit(adv, 0) ? 0x20 : 0) | PAUSE_COPPER[mode]);
		} else {
			t = 0;
			// Fibre has its own bit positions for the two gigabit modes, full at 0x20 and half at
			// 0x40, and its own pause bits. The lower speeds are not offered.
			a = uint16_t(ADV_SELECTOR | (bit(adv, 5) ? 0x20 : 0) | (bit(adv, 4) ? 0x40 : 0) |
				     PAUSE_FIBRE[mode]);
		}
		g = 0;
		// Reset, autonegotiation enable and restart together: 0x8000 | 0x1000 | 0x0200.
		control = 0x9200;
	} else {
		// Forced link: g tells the MAC and control tells the PHY, and the two must agree. For 100
		// full with pause mode 3, g is 0x0f | 0x20 = 0x2f and control is 0xa000 | 0x0100 = 0xa100.
		if (yp->speed == 100) {
			g = 0x0f;
			control = 0xa000;
		} else if (yp->speed == 1000) {
			g = 0x8f;
			control = 0x8040;
		} else {
			g = 0x07;
			control = 0x8000;
		}
		if (yp->duplex == YUKON2_DUPLEX_FULL) {
			g |= GM_GP_FULL_DUPLEX;
			control |= 0x100;
		} else if (yp->speed != 1000) {
			// Pause frames need full duplex.
			yp->flow_control = mode = 0;
		}
		g |= PAUSE_FORCED_MAC[mode];
		hw->regs.write8(yukon2_port_reg(YUKON2_GMAC_CONTROL, port),
				(mode & 2) ? YUKON2_PAUSE_ON : YUKON2_PAUSE_OFF);
		a = ADV_SELECTOR;
		t = 0x1000;
	}
	// A whole-register write: none of the values g can take includes YUKON2_GM_TX_RX, so this also
	// stops traffic.
	yukon2_write16(hw, port, YUKON2_GM_GP_CONTROL, g);
	if (gigabit)
		yukon2_phy_write(hw, port, PHY_1000_CONTROL, t);
	yukon2_phy_write(hw, port, PHY_ADVERTISE, a);
	// Written after the advertisement registers because it carries the reset bit and, when
	// negotiating, the restart, which must find the new values in place.
	yukon2_phy_write(hw, port, PHY_CONTROL, control);

	uint16_t ledctrl = 0x4101, ledover = 8;
	// The defaults above stay for chips without a case, YUKON2_EC and YUKON2_UL_2. A ledover of 0
	// means no override is wanted by default.
	switch (hw->chip_id) {
	case YUKON2_XL:
		yukon2_phy_page3(hw, port, {0x10, 0x1777}, {0x11, 0x44aa});
		ledctrl = 0x4000, ledover = 0;
		break;
	case YUKON2_EC_U:
	case YUKON2_EX:
	case YUKON2_SUPR:
		yukon2_phy_page3(hw, port, {0x10, 0x1877}, {0x12, 0x4100});
		ledctrl = 0x4000, ledover = 0;
		break;
	case YUKON2_FE:
		yukon2_phy_write(hw, port, PHY_FE_LED_PAR,
				 uint16_t((yukon2_phy_read(hw, port, PHY_FE_LED_PAR) & 0xff0f) | 0xb0));
		ledctrl = 0x4200, ledover = 0;
		break;
	case YUKON2_FE_P:
		yukon2_phy_write(hw, port, 0x10, uint16_t((yukon2_phy_read(hw, port, 0x10) & 0xadff) | 0x1000));
		yukon2_phy_write(hw, port, PHY_PAGE, 0x0b54);
		ledctrl = 0x4000, ledover = 0;
		break;
	default:
		break;
	}

	if (hw->chip_id == YUKON2_EC_U || hw->chip_id == YUKON2_UL_2) {
		yukon2_phy_write(hw, port, PHY_PAGE, 0xff);
		yukon2_phy_write(hw, port, 0x18, 0xaa99);
		yukon2_phy_write(hw, port, 0x17, 0x2011);
		if (hw->chip_id == YUKON2_EC_U) {
			yukon2_phy_write(hw, port, 0x18, 0xa204);
			yukon2_phy_write(hw, port, 0x17, 0x2002);
		}
		yukon2_phy_write(hw, port, PHY_PAGE, 0);
	} else if (yukon2_is(hw, YUKON2_FE_P, 0)) {
		yukon2_phy_write(hw, port, 0x1d, 0x11);
		yukon2_phy_write(hw, port, 0x1e, 0x3f60);
	} else if (hw->chip_id <= YUKON2_FE_P && hw->chip_id != YUKON2_EX) {
		yukon2_phy_write(hw, port, PHY_LED_CONTROL, ledctrl);
		// On YUKON2_EC a forced link or a speed of 100 writes 0x08 | 0xc0 = 0xc8; otherwise it
		// writes 8.
		if (!yp->autoneg || yp->speed == 100)
			yukon2_phy_write(hw, port, PHY_LED_OVERRIDE, uint16_t(ledover | 0xc0));
		else if (ledover)
			yukon2_phy_write(hw, port, PHY_LED_OVERRIDE, ledover);
	}
	// While negotiating, only completion is of interest; yukon2_link_up then switches to the
	// change interrupts. A forced link waits for those from the start.
	yukon2_phy_write(hw, port, PHY_IRQ_MASK, yp->autoneg ? PHY_IRQ_AUTONEG : PHY_IRQ_FORCED);
}

// Opens the MAC to traffic, then listens for changes instead of negotiation, and only then reports
// the link, so the port can already carry frames when the network layer hears of it.
void yukon2_link_up(yukon2_port* yp) {
	yukon2_hw* hw = yp->hw;
	unsigned port = yp->port;
	yukon2_write16(hw, port, YUKON2_GM_GP_CONTROL, yukon2_read16(hw, port, YUKON2_GM_GP_CONTROL) | YUKON2_GM_TX_RX);
	yukon2_phy_write(hw, port, PHY_IRQ_MASK, PHY_IRQ_FORCED);
	netdev_link_err(yp->netdev, 0);
	hw->regs.write8(yukon2_port_reg(YUKON2_LINK_CONTROL, port), YUKON2_LINK_UP);
}

static void yukon2_link_down(yukon2_port* yp) {
	yukon2_hw* hw = yp->hw;
	unsigned port = yp->port;
	// Silences the PHY while the link is taken down; yukon2_phy_init at the end unmasks it again.
	yukon2_phy_write(hw, port, PHY_IRQ_MASK, 0);
	yukon2_write16(hw, port, YUKON2_GM_GP_CONTROL,
		       yukon2_read16(hw, port, YUKON2_GM_GP_CONTROL) & ~YUKON2_GM_TX_RX);
	netdev_link_down(yp->netdev);
	hw->regs.write8(yukon2_port_reg(YUKON2_LINK_CONTROL, port), YUKON2_LINK_DOWN);
	yukon2_phy_init(hw, port);
}

// Handles one PHY event. A completed negotiation settles speed, duplex and pause and returns
// early; otherwise the change bits are taken one by one, speed and duplex before link, so that
// link-up sees current values.
void yukon2_phy_intr(yukon2_hw* hw, unsigned port) {
	yukon2_port* yp = port_of(hw, port);
	uint16_t i = yukon2_phy_read(hw, port, PHY_IRQ_STATUS);
	uint16_t s = yukon2_phy_read(hw, port, PHY_STATUS);

	if (yp->autoneg && (i & PHY_IRQ_AUTONEG_DONE)) {
		uint16_t a = yukon2_phy_read(hw, port, PHY_ADVERTISE);
		uint16_t p = yukon2_phy_read(hw, port, PHY_PARTNER);
		// A faulty or unresolved negotiation leaves the link as it was.
		if ((p & PHY_PARTNER_REMOTE_FAULT) || !(s & PHY_STATUS_RESOLVED))
			return;
		yp->speed = yukon2_speed(hw, s);
		yp->duplex = (s & PHY_STATUS_DUPLEX) ? 1 : 0;
		yp->flow_status = 0;
		// Compares the two advertisements. Both with PHY_PAUSE gives 3. Ours 0x0c00 against a peer
		// without PHY_PAUSE gives 2. Ours 0x0800 against a peer with 0x0c00 gives 1. Anything else
		// stays 0.
		if (a & PHY_PAUSE) {
			if (p & PHY_PAUSE)
				yp->flow_status = 3;
			else if (a & PHY_PAUSE_ASYM)
				yp->flow_status = 2;
		} else if ((a & PHY_PAUSE_ASYM) && (p & PHY_PAUSE) && (p & PHY_PAUSE_ASYM)) {
			yp->flow_status = 1;
		}
		// Half duplex below gigabit drops pause, except on the two chips named here.
		if (!yp->duplex && yp->speed < 1000 && hw->chip_id != YUKON2_EC_U && hw->chip_id != YUKON2_EX)
			yp->flow_status = 0;
		hw->regs.write8(yukon2_port_reg(YUKON2_GMAC_CONTROL, port),
				(yp->flow_status & 1) ? YUKON2_PAUSE_ON : YUKON2_PAUSE_OFF);
		yukon2_link_up(yp);
		return;
	}
	if (i & PHY_IRQ_SPEED)
		yp->speed = yukon2_speed(hw, s);
	if (i & PHY_IRQ_DUPLEX)
		yp->duplex = (s & PHY_STATUS_DUPLEX) ? 1 : 0;
	if (i & PHY_IRQ_LINK) {
		if (s & PHY_STATUS_LINK)
			yukon2_link_up(yp);
		else
			yukon2_link_down(yp);
	}
}

void yukon2_phy_power_down(yukon2_hw* hw, unsigned port) {
	if (hw->flags & YUKON2_NEWER_PHY) {
		// The bit to clear is in page 2's register 0x10; the page goes back to 0 for the unpaged
		// write at the end.
		yukon2_phy_write(hw, port, PHY_PAGE, 2);
		yukon2_phy_write(hw, port, PHY_EXT_CONTROL, yukon2_phy_read(hw, port, PHY_EXT_CONTROL) & 0xfff7);
		yukon2_phy_write(hw, port, PHY_PAGE, 0);
	}
	// Replaces the register outright. The value lacks YUKON2_GM_TX_RX, so traffic stops here.
	yukon2_write16(hw, port, YUKON2_GM_GP_CONTROL, GM_GP_POWER_DOWN);
	if (hw->chip_id == YUKON2_EC)
		return;
	if (hw->chip_id == YUKON2_EC_U) {
		yukon2_phy_write(hw, port, PHY_PAGE, 2);
		yukon2_phy_write(hw, port, PHY_EXT_CONTROL, yukon2_phy_read(hw, port, PHY_EXT_CONTROL) | 4);
		yukon2_phy_write(hw, port, PHY_PAGE, 0);
	}
	// Overwrites the negotiation and speed bits as well, so bringing the port back takes a full
	// yukon2_phy_init.
	yukon2_phy_write(hw, port, PHY_CONTROL, PHY_CONTROL_POWER_DOWN);
}

} // namespace tarn
