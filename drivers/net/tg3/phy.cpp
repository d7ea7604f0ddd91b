// Tigon3 PHY and link: MDIO through the MAC, PHY identification (registers, SRAM, or
// the board's subsystem ids), PHY reset with its chip-specific DSP work, and the copper
// link path with the tail every link path shares.
#include "core/timer.h"
#include "drivers/net/tg3/tigon3.h"
#include "net/netdevice.h"

namespace tarn {

// Standard MII registers and the vendor ones this PHY family adds.
constexpr uint32_t MII_BMCR = 0x00, MII_BMSR = 0x01, MII_PHYSID1 = 0x02, MII_PHYSID2 = 0x03;
constexpr uint32_t MII_ADVERTISE = 0x04, MII_LPA = 0x05, MII_CTRL1000 = 0x09;
constexpr uint32_t TG3_PHY_EXT_CTRL = 0x10;
constexpr uint32_t TG3_PHY_DSP_RW = 0x15;
constexpr uint32_t TG3_PHY_DSP_MACRO = 0x16;
constexpr uint32_t TG3_PHY_DSP_ADDR = 0x17;
constexpr uint32_t TG3_PHY_AUX_CTRL = 0x18;
constexpr uint32_t TG3_PHY_AUX_STATUS = 0x19;
constexpr uint32_t TG3_PHY_INT_STATUS = 0x1a;
constexpr uint32_t TG3_PHY_INT_MASK = 0x1b;
constexpr uint32_t TG3_PHY_SHADOW_1C = 0x1c;
constexpr uint32_t TG3_PHY_TEST_1F = 0x1f;

constexpr uint32_t BMCR_RESET = 0x8000, BMCR_ANENABLE = 0x1000, BMCR_ANRESTART = 0x0200;
constexpr uint32_t BMCR_RESTART_AN = BMCR_ANENABLE | BMCR_ANRESTART;
constexpr uint32_t BMSR_LSTATUS = 0x0004;
// Copper pause bits. The 1000BASE-X pair below sits at other positions (0x80 and 0x100), so an
// advertisement word must go to the resolver of its own form.
constexpr uint32_t ADV_PAUSE = 0x400, ADV_ASYM = 0x800;
constexpr uint32_t ADV_1000X_PAUSE = 0x80, ADV_1000X_ASYM = 0x100;

// MDIO frames.
constexpr uint32_t TG3_MI_COM_READ = 0x28000000; // read, start
constexpr uint32_t TG3_MI_COM_WRITE = 0x24000000;
// The start bit in both frame words above is this same bit 29: writing a frame sets it, and
// tigon3_mdio waits for it to read back as 0.
constexpr uint32_t TG3_MI_COM_BUSY = 1u << 29;
constexpr uint32_t TG3_MI_MODE_AUTOPOLL = 1u << 4;
// With 10 us per poll, an MDIO transaction gives up after about 50 ms.
constexpr unsigned TG3_MDIO_POLLS = 5000;

// The low four bits of an id tell revisions apart, so they are dropped before an id is compared:
// 0x60008051 counts as 0x60008050.
constexpr uint32_t TG3_PHYID_MASK = 0xfffffff0;
constexpr uint32_t TG3_PHYID_DSP_CLASS = 0x60008050;
constexpr uint32_t TG3_PHYID_LED_CLASS = 0x60008070;
constexpr uint32_t TG3_PHYID_SERDES = 0x60010140;

// Compared with ids masked by TG3_PHYID_MASK, so an entry must end in a zero hex digit or it can't
// match.
static const uint32_t tigon3_phy_ids[] = {
	0x60008040, 0x60008050, 0x60008070, 0x60008160, 0x600081a0, 0x60008100, 0x60008110,
	0x60008180, 0x60008190, 0x60008340, 0x60008350, 0xbc050ed0, 0xbc050fd0, 0xbc050cc0,
	0xbc050ce0, 0xdc00ac40, 0xbc050ff0, 0x5c0d8a00, 0x5c0d8a20, 0x5c0d8a40, 0x60010140,
};

struct tigon3_subsys {
	uint16_t vendor, device;
	uint32_t phy_id; // 0: a serdes
};
// Last resort of tigon3_identify_phy. A vendor and device pair should appear once, since the
// search doesn't stop at a match and a later duplicate would win.
static const tigon3_subsys tigon3_subsys_table[] = {
	{0x14e4, 0x1644, 0x60008050}, {0x14e4, 0x0001, 0x60008110}, {0x14e4, 0x0002, 0x60010140},
	{0x14e4, 0x0003, 0},          {0x14e4, 0x0005, 0x60008110}, {0x14e4, 0x0006, 0x60008110},
	{0x14e4, 0x0007, 0},          {0x14e4, 0x0008, 0x60008110}, {0x14e4, 0x8008, 0x60008110},
	{0x14e4, 0x0009, 0x60008160}, {0x14e4, 0x8009, 0x60008160}, {0x10b7, 0x1000, 0x60008050},
	{0x10b7, 0x1006, 0x60008110}, {0x10b7, 0x1004, 0},          {0x10b7, 0x1007, 0x60008110},
	{0x10b7, 0x1008, 0x60008110}, {0x1028, 0x00d1, 0x60008050}, {0x1028, 0x0106, 0x60008050},
	{0x1028, 0x0109, 0x60008070}, {0x1028, 0x010a, 0x60008070}, {0x0e11, 0x007c, 0x60008110},
	{0x0e11, 0x009a, 0x60008110}, {0x0e11, 0x007d, 0},          {0x0e11, 0x0085, 0x60008110},
	{0x0e11, 0x0099, 0x60008110}, {0x1014, 0x0281, 0},
};

// Written into each DSP channel and read back to find a PHY that came up wrongly.
static const uint16_t tigon3_test_pattern[4][6] = {
	{0x5555, 0x0005, 0x2aaa, 0x000a, 0x3456, 0x0003},
	{0x2aaa, 0x000a, 0x3333, 0x0003, 0x789a, 0x0005},
	{0x5a5a, 0x0005, 0x2a6a, 0x000a, 0x1bcd, 0x0003},
	{0x2a5a, 0x000a, 0x33c3, 0x0003, 0x2ef1, 0x0005},
};

// `id` must have its low four bits clear, because only the masked part of phy_ident is compared.
static bool tigon3_phy_class(const tigon3_nic* tp, uint32_t id) { return (tp->phy_ident & TG3_PHYID_MASK) == id; }
static bool tigon3_serdes(const tigon3_nic* tp) { return tp->phy_quirks & TG3_PHY_SERDES; }

// ---- MDIO ------------------------------------------------------------------------------------

void tigon3_mdio_autopoll(tigon3_nic* tp, bool on) {
	uint32_t mode = on ? tp->mdio_mode_word | TG3_MI_MODE_AUTOPOLL : tp->mdio_mode_word & ~TG3_MI_MODE_AUTOPOLL;
	tigon3_write_reg_wait(tp, TG3_MAC_MI_MODE, mode, 0);
	udelay(80);
}

// Runs one complete MDIO frame and waits for it to finish. `value` is written only on success, so
// a caller that looks at it after a failure must set it beforehand. On timeout the result is
// TG3_EBUSY.
static int tigon3_mdio(tigon3_nic* tp, uint32_t frame, uint32_t* value) {
	bool autopoll = tp->mdio_mode_word & TG3_MI_MODE_AUTOPOLL;
	// The MAC's own polling uses the same MDIO interface, so it is stopped for the length of the
	// transaction.
	if (autopoll)
		tigon3_mdio_autopoll(tp, false);
	tigon3_write_reg_wait(tp, TG3_MAC_MI_COM, frame, 0);
	int rc = TG3_EBUSY;
	for (unsigned i = 0; i < TG3_MDIO_POLLS; i++) {
		udelay(10);
		uint32_t v = tigon3_read_reg(tp, TG3_MAC_MI_COM);
		if (!(v & TG3_MI_COM_BUSY)) {
			// The data is read again after a short settling time instead of being taken from the
			// read that first showed the busy bit clear.
			udelay(5);
			*value = tigon3_read_reg(tp, TG3_MAC_MI_COM) & 0xffff;
			rc = 0;
			break;
		}
	}
	// Reached after a timeout as well, so a failed transaction doesn't leave polling switched off.
	if (autopoll)
		tigon3_mdio_autopoll(tp, true);
	return rc;
}

// PHY address in bits 21-25, register in bits 16-20. Address 1 and register 1 give 0x00210000, and
// with the read command 0x28210000. mdio_address must therefore be chosen before the first MDIO
// access.
static uint32_t tigon3_mdio_frame(tigon3_nic* tp, uint32_t reg) {
	return (uint32_t(tp->mdio_address) << 21 & 0x03e00000) | (reg << 16 & 0x001f0000);
}

// `value` is 0 after a failed read. Several callers ignore the return code and rely on getting a
// defined word.
int tigon3_mdio_read(tigon3_nic* tp, uint32_t reg, uint32_t* value) {
	*value = 0;
	uint32_t v = 0;
	int rc = tigon3_mdio(tp, tigon3_mdio_frame(tp, reg) | TG3_MI_COM_READ, &v);
	if (rc == 0)
		*value = v;
	return rc;
}

int tigon3_mdio_write(tigon3_nic* tp, uint32_t reg, uint32_t value) {
	// This family's PHY has no 1000BASE-T control and no auxiliary control to write.
	if ((tp->phy_quirks & TG3_PHY_ASIC_C) && (reg == MII_CTRL1000 || reg == TG3_PHY_AUX_CTRL))
		return 0;
	// Receives the low half of the frame register once the write is done; it is not used.
	uint32_t v;
	return tigon3_mdio(tp, tigon3_mdio_frame(tp, reg) | (value & 0xffff) | TG3_MI_COM_WRITE, &v);
}

// BMSR latches link loss: the second read is the current state. A failed read is no link.
static bool tigon3_bmsr_link(tigon3_nic* tp) {
	uint32_t bmsr;
	// This result is dropped on purpose: the read serves to release the latched state.
	tigon3_mdio_read(tp, MII_BMSR, &bmsr);
	if (tigon3_mdio_read(tp, MII_BMSR, &bmsr) != 0)
		return false;
	return bmsr & BMSR_LSTATUS;
}

// Selects the DSP register, then writes its data through the shared window. If the selection fails
// the data is not written, as it would land in whichever register was selected before.
static int tigon3_dsp_write(tigon3_nic* tp, uint32_t address, uint32_t value) {
	int rc = tigon3_mdio_write(tp, TG3_PHY_DSP_ADDR, address);
	return rc ? rc : tigon3_mdio_write(tp, TG3_PHY_DSP_RW, value);
}

// One MII register fronts several shadow registers, and the low bits of the written word pick one.
// `value` must leave those bits free or already hold the same number, as a word from
// tigon3_aux_read(7) does when written back to shadow 7.
static int tigon3_aux_write(tigon3_nic* tp, uint32_t shadow, uint32_t value) {
	if (shadow == 7)
		value |= 0x8000; // shadow 7 is written only with its write-enable bit
	return tigon3_mdio_write(tp, TG3_PHY_AUX_CTRL, value | shadow);
}

// A read takes two steps: a write through shadow 7 names the wanted shadow in bits 12 and up, then
// the same register is read. Shadow 4 is requested with 0x4007. No write-enable bit is set, so the
// request doesn't alter shadow 7.
static int tigon3_aux_read(tigon3_nic* tp, uint32_t shadow, uint32_t* value) {
	int rc = tigon3_mdio_write(tp, TG3_PHY_AUX_CTRL, (shadow << 12) | 7);
	return rc ? rc : tigon3_mdio_read(tp, TG3_PHY_AUX_CTRL, value);
}

// Sets the reset bit and waits for the PHY to clear it itself. A read that fails while the PHY
// restarts counts as "not yet", not as an error. Settings made before this call have to be written
// again by the caller.
static int tigon3_phy_soft_reset(tigon3_nic* tp) {
	if (tigon3_mdio_write(tp, MII_BMCR, BMCR_RESET) != 0)
		return TG3_EBUSY;
	for (unsigned i = 0; i < TG3_MDIO_POLLS; i++) {
		uint32_t bmcr;
		if (tigon3_mdio_read(tp, MII_BMCR, &bmcr) == 0 && !(bmcr & BMCR_RESET)) {
			udelay(40);
			return 0;
		}
		udelay(10);
	}
	return TG3_EBUSY;
}

// Waits for bit 0x1000 of the macro register to clear. The loop has no delay of its own, because a
// successful MDIO read already takes at least 15 us, which makes 100 tries last 1.5 ms or more.
static int tigon3_dsp_wait(tigon3_nic* tp) {
	for (unsigned i = 0; i < 100; i++) {
		uint32_t v;
		if (tigon3_mdio_read(tp, TG3_PHY_DSP_MACRO, &v) == 0 && !(v & 0x1000))
			return 0;
	}
	return TG3_EBUSY;
}

static void tigon3_enable_wirespeed(tigon3_nic* tp) {
	if (tp->phy_quirks & TG3_PHY_NO_WIRESPEED)
		return;
	uint32_t v;
	// Read, change and write back, so the other bits of shadow 7 survive. If the read fails
	// nothing is written, since the word would be made up.
	if (tigon3_aux_read(tp, 7, &v) == 0)
		tigon3_aux_write(tp, 7, v | 0x10);
}

// Encodes the wanted directions as the standard pause pair. Receive alone needs both bits: the
// symmetric bit says this side honours pause frames, the asymmetric one that a single direction is
// acceptable. tigon3_resolve_copper decodes the same scheme.
static uint32_t tigon3_pause_adv(uint8_t flowctrl) {
	if (flowctrl == (TG3_FLOW_TX | TG3_FLOW_RX))
		return ADV_PAUSE;
	if (flowctrl == TG3_FLOW_TX)
		return ADV_ASYM;
	if (flowctrl == TG3_FLOW_RX)
		return ADV_PAUSE | ADV_ASYM;
	return 0;
}

// `mask` has one bit per mode: bits 0-3 are 10 half, 10 full, 100 half and 100 full, bits 4 and 5
// are 1000 half and full. Mask 0x3f with both pause directions writes 0x5e1 to the advertisement
// and 0x300 to the gigabit control. Higher mask bits are ignored. Negotiation is not restarted
// here; callers do that through BMCR.
static void tigon3_write_advertisement(tigon3_nic* tp, uint32_t mask, uint8_t flowctrl) {
	// The selector field: 1 stands for IEEE 802.3.
	uint32_t adv = 0x01;
	static const uint32_t bits[4] = {0x20, 0x40, 0x80, 0x100};
	for (unsigned i = 0; i < 4; i++)
		if (mask & (1u << i))
			adv |= bits[i];
	tigon3_mdio_write(tp, MII_ADVERTISE, adv | tigon3_pause_adv(flowctrl));
	if (tp->phy_quirks & TG3_PHY_10_100)
		return;
	uint32_t ctrl = ((mask & 0x10) ? 0x100 : 0) | ((mask & 0x20) ? 0x200 : 0);
	// The first revisions must be forced to master.
	if (tp->chip_id == 0x0000 || tp->chip_id == 0x0100)
		ctrl |= 0x1800;
	tigon3_mdio_write(tp, MII_CTRL1000, ctrl);
}

// Tests that the modes in `mask` are all advertised. Extra modes and the pause bits don't count
// against a match, and a failed read is a mismatch, which leads callers to advertise again.
static bool tigon3_advertisement_matches(tigon3_nic* tp, uint32_t mask) {
	uint32_t adv, want = 0;
	static const uint32_t bits[4] = {0x20, 0x40, 0x80, 0x100};
	for (unsigned i = 0; i < 4; i++)
		if (mask & (1u << i))
			want |= bits[i];
	if (tigon3_mdio_read(tp, MII_ADVERTISE, &adv) != 0 || (adv & want) != want)
		return false;
	if (tp->phy_quirks & TG3_PHY_10_100)
		return true;
	uint32_t ctrl, want1000 = ((mask & 0x10) ? 0x100 : 0) | ((mask & 0x20) ? 0x200 : 0);
	return tigon3_mdio_read(tp, MII_CTRL1000, &ctrl) == 0 && (ctrl & want1000) == want1000;
}

// ---- flow control ----------------------------------------------------------------------------

static uint8_t tigon3_resolve_copper(uint32_t local, uint32_t remote) {
	if (local & remote & ADV_PAUSE)
		return TG3_FLOW_TX | TG3_FLOW_RX;
	if (local & remote & ADV_ASYM) {
		if (local & ADV_PAUSE)
			return TG3_FLOW_RX;
		if (remote & ADV_PAUSE)
			return TG3_FLOW_TX;
	}
	return 0;
}

// The same rules as for copper, with the 1000BASE-X bit positions.
static uint8_t tigon3_resolve_1000x(uint32_t local, uint32_t remote) {
	bool lp = local & ADV_1000X_PAUSE, la = local & ADV_1000X_ASYM;
	bool rp = remote & ADV_1000X_PAUSE, ra = remote & ADV_1000X_ASYM;
	if (lp && rp)
		return TG3_FLOW_TX | TG3_FLOW_RX;
	if (lp && la && ra && !rp)
		return TG3_FLOW_RX;
	if (la && !lp && rp && ra)
		return TG3_FLOW_TX;
	return 0;
}

// `local` and `remote` are advertisement words: copper form, or 1000BASE-X on a serdes.
void tigon3_resolve_pause(tigon3_nic* tp, uint32_t local, uint32_t remote) {
	if (tigon3_has(tp, TG3_PAUSE_NEGOTIATED))
		tp->pause_state =
			tigon3_serdes(tp) ? tigon3_resolve_1000x(local, remote) : tigon3_resolve_copper(local, remote);
	else
		tp->pause_state = tp->cfg_flowctrl;
	// Bit 4 of the receive mode and bit 0x10 of the transmit mode switch pause handling. Both
	// registers are compared with their cached words, so an unchanged result causes no register
	// write; the cached words must stay equal to the hardware for this to work.
	uint32_t rx = (tp->rx_mode_word & ~4u) | ((tp->pause_state & TG3_FLOW_RX) ? 4 : 0);
	if (rx != tp->rx_mode_word) {
		tp->rx_mode_word = rx;
		tigon3_write_reg_wait(tp, TG3_MAC_RX_MODE, rx, 0);
	}
	uint32_t tx = (tp->tx_mode_word & ~0x10u) | ((tp->pause_state & TG3_FLOW_TX) ? 0x10 : 0);
	if (tx != tp->tx_mode_word) {
		tp->tx_mode_word = tx;
		tigon3_write_reg_wait(tp, TG3_MAC_TX_MODE, tx, 0);
	}
}

// ---- identification and reset ----------------------------------------------------------------

void tigon3_choose_phy_address(tigon3_nic* tp) {
	if (tp->level != 5) {
		tp->mdio_address = 1;
		return;
	}
	// On this level each PCI function has its own PHY address: function 0 uses 1 and function 3
	// uses 4. A serdes sits 7 higher, at 8 and 11. Copper or serdes is read from a MAC-side
	// register, because the PHY can't be asked before its address is known.
	tp->mdio_address = uint8_t(PCI_FUNC(tp->pci->busdevfn) + 1);
	bool serdes = tp->chip_id == 0x05717000 ? tigon3_read_reg(tp, 0x3664) & (1u << 5)
						: tigon3_read_reg(tp, TG3_SG_DIG_STATUS) & (1u << 8);
	if (serdes)
		tp->mdio_address += 7;
}

// Pulses bit 0 with the command held, then polls the status for completion, for about 1 ms at
// most.
static int tigon3_otp_command(tigon3_nic* tp, uint32_t cmd) {
	tigon3_write_reg(tp, 0x7504, cmd | 1);
	tigon3_write_reg(tp, 0x7504, cmd);
	for (unsigned i = 0; i < 100; i++) {
		if (tigon3_read_reg(tp, 0x7508) & 1)
			return 0;
		udelay(10);
	}
	return TG3_EBUSY;
}

// The wanted word straddles two OTP words: the low half of the first becomes the top, the high
// half of the second the bottom. 0x1111abcd and 0x1234ffff give 0xabcd1234. A failure returns 0,
// and tigon3_phy_reinit treats a zero otp_phy_cfg as nothing to apply.
uint32_t tigon3_otp_phy_word(tigon3_nic* tp) {
	tigon3_write_reg(tp, 0x7500, 1);
	if (tigon3_otp_command(tp, 8) != 0)
		return 0;
	tigon3_write_reg(tp, 0x750c, 0xa0);
	if (tigon3_otp_command(tp, 0) != 0)
		return 0;
	uint32_t first = tigon3_read_reg(tp, 0x7514);
	tigon3_write_reg(tp, 0x750c, 0x80);
	if (tigon3_otp_command(tp, 0) != 0)
		return 0;
	return (first << 16) | (tigon3_read_reg(tp, 0x7514) >> 16);
}

static int tigon3_dsp_init(tigon3_nic* tp) {
	// Opens the DSP for the writes that follow. Results are OR-ed together, so a failed write
	// doesn't stop the rest but still makes the whole call fail.
	int rc = tigon3_aux_write(tp, 0, 0x4c20);
	static const uint32_t writes[][2] = {
		{0x0012, 0x1804}, {0x0013, 0x1204}, {0x8006, 0x0132}, {0x8006, 0x0232}, {0x201f, 0x0a20},
	};
	for (const auto& w : writes)
		rc |= tigon3_dsp_write(tp, w[0], w[1]);
	udelay(40);
	return rc ? TG3_EBUSY : 0;
}

static bool tigon3_known_phy(uint32_t id) {
	for (uint32_t known : tigon3_phy_ids)
		if ((id & TG3_PHYID_MASK) == known)
			return true;
	return false;
}

// Settles phy_ident and the quirk bits first, since the later steps branch on them, then sets the
// link defaults and starts a copper PHY that has no link. An id already in phy_ident, anything but
// 0xffffffff, is kept when the PHY can't be read or isn't recognised.
int tigon3_identify_phy(tigon3_nic* tp) {
	// Flow control negotiated, both directions wanted.
	tp->flags |= TG3_PAUSE_NEGOTIATED;
	tp->cfg_flowctrl = TG3_FLOW_TX | TG3_FLOW_RX;
	bool mgmt = tp->flags & (TG3_MGMT_FW | TG3_MGMT_FW_MAC);

	// The PHY's own identifier, unless management firmware owns the PHY.
	bool known = false;
	if (!mgmt) {
		uint32_t id1, id2;
		tigon3_mdio_read(tp, MII_PHYSID1, &id1);
		tigon3_mdio_read(tp, MII_PHYSID2, &id2);
		// Packs the two id registers into this driver's own layout, which the tables use.
		// Registers 0x0020 and 0x6051 give 0x8000, 0x60000000 and 0x51, together 0x60008051.
		// Failed reads supply zeros, which match no table entry.
		uint32_t id = ((id1 << 10) & 0x03fffc00) | ((id2 << 16) & 0xfc000000) | (id2 & 0x3ff);
		if (tigon3_known_phy(id)) {
			known = true;
			tp->phy_ident = id;
			if ((id & TG3_PHYID_MASK) == TG3_PHYID_SERDES)
				tp->phy_quirks |= TG3_PHY_TBI;
			else
				tp->phy_quirks &= ~TG3_PHY_TBI;
		}
	}
	// The board's subsystem ids, when neither the PHY nor SRAM named it.
	if (!known && tp->phy_ident == 0xffffffff) {
		const tigon3_subsys* row = nullptr;
		for (const auto& s : tigon3_subsys_table)
			if (s.vendor == tp->subsys_vendor && s.device == tp->subsys_device)
				row = &s;
		if (!row)
			return TG3_ENODEV_PHY;
		// Both an id of 0 and the serdes id select the TBI link path.
		tp->phy_ident = row->phy_id;
		if (row->phy_id == 0 || row->phy_id == TG3_PHYID_SERDES)
			tp->phy_quirks |= TG3_PHY_TBI;
	}

	// Energy-efficient Ethernet PHYs.
	if (!tigon3_serdes(tp) && ((tp->pci->device == 0x1656 && tp->chip_id != 0x05717000) ||
				   (tigon3_asic(tp) == 0x57785 && tp->chip_id != 0x57785000)))
		tp->phy_quirks |= TG3_PHY_EEE;

	// Capabilities and the configured link: anything, negotiated.
	tp->adv_mask = (tp->phy_quirks & TG3_PHY_10_100) ? 0x2040 : 0x2070;
	tp->adv_mask |= tigon3_serdes(tp) ? 0x400 : 0x8f;
	// 0xffff for speed and 0xff for duplex mean "unknown" or "not fixed" throughout the link code.
	tp->cfg_speed = 0xffff;
	tp->cfg_duplex = 0xff;
	tp->cfg_autoneg = 1;
	tp->link_duplex = 0xff;

	// A copper PHY without link gets reset and a fresh advertisement.
	if (!tigon3_serdes(tp) && !mgmt && !tigon3_bmsr_link(tp)) {
		int rc = tigon3_phy_reinit(tp);
		if (rc != 0)
			return rc;
		tigon3_enable_wirespeed(tp);
		// 0x3f asks for the six copper modes together. Negotiation restarts only if one is
		// missing, so an advertisement that is already complete isn't disturbed.
		if (!tigon3_advertisement_matches(tp, 0x3f)) {
			tigon3_write_advertisement(tp, tp->adv_mask, tp->cfg_flowctrl);
			tigon3_mdio_write(tp, MII_BMCR, BMCR_RESTART_AN);
		}
	}

	// This PHY class needs its DSP set twice.
	if (tigon3_phy_class(tp, TG3_PHYID_DSP_CLASS)) {
		tigon3_dsp_init(tp);
		tigon3_dsp_init(tp);
	}
	return 0;
}

// The early chips' PHY can come up with a broken DSP: write a pattern into each channel,
// read it back, and reset until it sticks.
static int tigon3_test_pattern_reset(tigon3_nic* tp) {
	uint32_t ctrl1000 = 0, v;
	bool reset = true;
	for (unsigned attempt = 0; attempt < 10; attempt++) {
		if (reset) {
			int rc = tigon3_phy_soft_reset(tp);
			if (rc != 0)
				return rc;
			reset = false;
		}
		tigon3_mdio_read(tp, TG3_PHY_EXT_CTRL, &v);
		tigon3_mdio_write(tp, TG3_PHY_EXT_CTRL, v | 0x3000);
		// Forced gigabit full duplex with negotiation off, and the PHY forced to master just
		// below, so no link partner takes part in the test.
		tigon3_mdio_write(tp, MII_BMCR, 0x0140);
		tigon3_mdio_read(tp, MII_CTRL1000, &ctrl1000);
		tigon3_mdio_write(tp, MII_CTRL1000, 0x1800);
		int rc = tigon3_aux_write(tp, 0, 0x0c00);
		if (rc != 0)
			return rc;
		tigon3_dsp_write(tp, 0x8005, 0x0800);

		bool timed_out = false, mismatch = false;
		for (uint32_t c = 0; c < 4 && !timed_out; c++) {
			// Channels lie 0x2000 apart: channel 0 is at 0x0200 and channel 3 at 0x6200.
			tigon3_mdio_write(tp, TG3_PHY_DSP_ADDR, c * 0x2000 | 0x200);
			tigon3_mdio_write(tp, TG3_PHY_DSP_MACRO, 2);
			for (uint16_t w : tigon3_test_pattern[c])
				tigon3_mdio_write(tp, TG3_PHY_DSP_RW, w);
			tigon3_mdio_write(tp, TG3_PHY_DSP_MACRO, 0x202);
			timed_out = tigon3_dsp_wait(tp) != 0;
		}
		for (uint32_t c = 0; c < 4 && !timed_out && !mismatch; c++) {
			tigon3_mdio_write(tp, TG3_PHY_DSP_ADDR, c * 0x2000 | 0x200);
			tigon3_mdio_write(tp, TG3_PHY_DSP_MACRO, 0x82);
			timed_out = tigon3_dsp_wait(tp) != 0;
			if (timed_out)
				break;
			tigon3_mdio_write(tp, TG3_PHY_DSP_MACRO, 0x802);
			timed_out = tigon3_dsp_wait(tp) != 0;
			// Six words per channel form three low and high pairs, and successive reads of the
			// data register deliver them in order.
			for (unsigned i = 0; i < 6 && !timed_out; i += 2) {
				uint32_t low, high;
				tigon3_mdio_read(tp, TG3_PHY_DSP_RW, &low);
				tigon3_mdio_read(tp, TG3_PHY_DSP_RW, &high);
				timed_out = tigon3_dsp_wait(tp) != 0;
				// Only 15 bits of the low word and 4 of the high one are compared, so the table's
				// values must fit those widths.
				if ((low & 0x7fff) != tigon3_test_pattern[c][i] ||
				    (high & 0xf) != tigon3_test_pattern[c][i + 1])
					mismatch = true;
			}
		}
		if (timed_out) {
			reset = true;
			continue;
		}
		if (!mismatch)
			break;
		tigon3_mdio_write(tp, TG3_PHY_DSP_ADDR, 0x000b);
		tigon3_mdio_write(tp, TG3_PHY_DSP_RW, 0x4001);
		tigon3_mdio_write(tp, TG3_PHY_DSP_RW, 0x4005);
	}

	// Clear the channels again and give the PHY back its settings.
	for (uint32_t c = 0; c < 4; c++) {
		tigon3_mdio_write(tp, TG3_PHY_DSP_ADDR, c * 0x2000 | 0x200);
		tigon3_mdio_write(tp, TG3_PHY_DSP_MACRO, 2);
		for (unsigned i = 0; i < 6; i++)
			tigon3_mdio_write(tp, TG3_PHY_DSP_RW, 0);
		tigon3_mdio_write(tp, TG3_PHY_DSP_MACRO, 0x202);
		if (tigon3_dsp_wait(tp) != 0)
			return TG3_EBUSY;
	}
	tigon3_dsp_write(tp, 0x8005, 0);
	tigon3_mdio_write(tp, TG3_PHY_DSP_ADDR, 0x8200);
	tigon3_mdio_write(tp, TG3_PHY_DSP_MACRO, 0);
	tigon3_aux_write(tp, 0, 0x0400);
	tigon3_mdio_write(tp, MII_CTRL1000, ctrl1000);
	if (tigon3_mdio_read(tp, TG3_PHY_EXT_CTRL, &v) != 0)
		return TG3_EBUSY;
	tigon3_mdio_write(tp, TG3_PHY_EXT_CTRL, v & ~0x3000u);
	return 0;
}

// Spreads the fields of one OTP word over six DSP registers. For instance, bits 5-7 move to bits
// 4-6 of register 1 with the low three bits set, so a word of 0xe0 writes 0x77 there. The
// auxiliary writes around the block open DSP access and end it again.
static void tigon3_apply_otp(tigon3_nic* tp) {
	uint32_t otp = tp->otp_phy_cfg;
	tigon3_aux_write(tp, 0, 0x0c00);
	tigon3_dsp_write(tp, 0x0001, ((otp >> 1) & 0x70) | 7);
	tigon3_dsp_write(tp, 0x001f, (otp >> 1) & 0x380);
	tigon3_dsp_write(tp, 0x601f, ((otp >> 11) & 1) | 2);
	tigon3_dsp_write(tp, 0x0f75, otp >> 24);
	tigon3_dsp_write(tp, 0x0f96, (otp >> 8) & 0xf0);
	tigon3_dsp_write(tp, 0x0f97, ((otp >> 16) & 0x1c) | ((otp >> 11) & 0x1c00));
	tigon3_aux_write(tp, 0, 0x0400);
}

// Takes the link down, resets the PHY and puts back the chip and PHY settings the reset lost.
// Advertisement and negotiation are left to the caller. phy_ident and phy_quirks must be set, as
// they select the workarounds. A PHY that doesn't answer ends the call before the link is reported
// down.
int tigon3_phy_reinit(tigon3_nic* tp) {
	uint32_t asic = tigon3_asic(tp), v;

	// PHY out of low-power mode.
	if (asic == 0xc) {
		tigon3_write_reg_wait(tp, TG3_GRC_MISC_CFG, tigon3_read_reg(tp, TG3_GRC_MISC_CFG) & ~(1u << 21), 0);
		udelay(40);
	}
	uint32_t bmsr;
	if (tigon3_mdio_read(tp, MII_BMSR, &bmsr) != 0 || tigon3_mdio_read(tp, MII_BMSR, &bmsr) != 0)
		return TG3_EBUSY;
	netdev_link_down(tp->netdev);
	// The serdes paths report only changes: they must know this one was reported.
	tp->serdes_link = 0;

	if (asic == 0x1 || asic == 0x2 || asic == 0x3) {
		int rc = tigon3_test_pattern_reset(tp);
		if (rc != 0)
			return rc;
	} else {
		// The power unit must not see the PHY reset on one family.
		bool cpmu = asic == 0x5784 && tigon3_chip_rev(tp) != 0x57840;
		uint32_t saved = 0;
		if (cpmu) {
			saved = tigon3_read_reg(tp, 0x3600);
			tigon3_write_reg(tp, 0x3600, saved & ~(1u << 16));
		}
		int rc = tigon3_phy_soft_reset(tp);
		if (cpmu) {
			// Runs before the reset result is checked, so the saved power register value returns
			// even if the reset failed.
			tigon3_dsp_write(tp, 0x0f08, 0x0201);
			tigon3_write_reg(tp, 0x3600, saved);
		}
		if (rc != 0)
			return rc;
		if (tigon3_chip_rev(tp) == 0x57840 || tigon3_chip_rev(tp) == 0x57610) {
			v = tigon3_read_reg(tp, 0x360c);
			if ((v & 0x1f0000) == 0x110000) {
				udelay(40);
				tigon3_write_reg(tp, 0x360c, v & ~0x1f0000u);
			}
		}
		// An MII serdes on this level needs none of the copper DSP and frame-length work below.
		if (tp->level == 5 && (tp->phy_quirks & TG3_PHY_MII_SERDES))
			return 0;
		if (tp->otp_phy_cfg)
			tigon3_apply_otp(tp);
	}

	// Per-PHY DSP workarounds.
	if (tp->phy_quirks & TG3_PHY_ADC) {
		tigon3_aux_write(tp, 0, 0x0c00);
		tigon3_dsp_write(tp, 0x201f, 0x2aaa);
		tigon3_dsp_write(tp, 0x000a, 0x0323);
		tigon3_aux_write(tp, 0, 0x0400);
	}
	if (tp->phy_quirks & TG3_PHY_5704_A0) {
		tigon3_mdio_write(tp, TG3_PHY_SHADOW_1C, 0x8d68);
		tigon3_mdio_write(tp, TG3_PHY_SHADOW_1C, 0x8d68);
	}
	// The BER settings take precedence over the jitter ones: both write DSP register 0x000a, and a
	// PHY with both quirks gets the first set.
	if (tp->phy_quirks & TG3_PHY_BER) {
		tigon3_aux_write(tp, 0, 0x0c00);
		tigon3_dsp_write(tp, 0x000a, 0x310b);
		tigon3_dsp_write(tp, 0x201f, 0x9506);
		tigon3_dsp_write(tp, 0x401f, 0x14e2);
		tigon3_aux_write(tp, 0, 0x0400);
	} else if (tp->phy_quirks & TG3_PHY_JITTER) {
		tigon3_aux_write(tp, 0, 0x0c00);
		tigon3_mdio_write(tp, TG3_PHY_DSP_ADDR, 0x000a);
		if (tp->phy_quirks & TG3_PHY_JITTER_ADJ) {
			tigon3_mdio_write(tp, TG3_PHY_DSP_RW, 0x110b);
			tigon3_mdio_write(tp, TG3_PHY_TEST1, 0x0014);
		} else {
			tigon3_mdio_write(tp, TG3_PHY_DSP_RW, 0x010b);
		}
		tigon3_aux_write(tp, 0, 0x0400);
	}
	if (tigon3_phy_class(tp, TG3_PHYID_DSP_CLASS))
		tigon3_aux_write(tp, 0, 0x4c20);
	if (asic == 0xc)
		tigon3_mdio_write(tp, TG3_PHY_DSP_ADDR, 0x0012);

	// Longer frames through the copper PHY.
	if (tp->level >= 1 && !tigon3_serdes(tp)) {
		// This family can't use the auxiliary control register, whose writes tigon3_mdio_write
		// drops. It is set through the test register instead: bit 0x80 is raised around the change
		// to the extended control, then the saved value goes back.
		if (tp->phy_quirks & TG3_PHY_ASIC_C) {
			uint32_t test;
			tigon3_mdio_read(tp, TG3_PHY_TEST_1F, &test);
			tigon3_mdio_write(tp, TG3_PHY_TEST_1F, test | 0x80);
			tigon3_mdio_read(tp, TG3_PHY_EXT_CTRL, &v);
			tigon3_mdio_write(tp, TG3_PHY_EXT_CTRL, v | 0x4000);
			tigon3_mdio_write(tp, TG3_PHY_TEST_1F, test);
		} else if (tigon3_aux_read(tp, 7, &v) == 0) {
			tigon3_aux_write(tp, 7, v | 0x200);
		}
	}
	tigon3_enable_wirespeed(tp);
	return 0;
}

// ---- link ------------------------------------------------------------------------------------

void tigon3_report_link(tigon3_nic* tp, bool up) {
	if (up)
		netdev_link_err(tp->netdev, 0);
	else
		netdev_link_down(tp->netdev);
}

// Turns the negotiated mode field in bits 8-10 into speed and duplex, with 0 for half and 1 for
// full. 0x500 is 100 full. On the family that uses the low bits, 0x9 is also 100 full. Other PHYs
// give "unknown" for an unlisted value.
static void tigon3_decode_aux_status(tigon3_nic* tp, uint32_t aux, uint16_t* speed, uint8_t* duplex) {
	switch (aux & 0x700) {
	case 0x100:
		*speed = 10, *duplex = 0;
		break;
	case 0x200:
		*speed = 10, *duplex = 1;
		break;
	case 0x300:
		*speed = 100, *duplex = 0;
		break;
	case 0x500:
		*speed = 100, *duplex = 1;
		break;
	case 0x600:
		*speed = 1000, *duplex = 0;
		break;
	case 0x700:
		*speed = 1000, *duplex = 1;
		break;
	default:
		// This family's PHY reports 10/100 in the low bits instead.
		if (tp->phy_quirks & TG3_PHY_ASIC_C) {
			*speed = (aux & 0x8) ? 100 : 10;
			*duplex = aux & 1;
		} else {
			*speed = 0xffff, *duplex = 0xff;
		}
	}
}

// Prepares the PHY, waits for link, accepts it only if it matches the configuration, and otherwise
// starts a new negotiation. The MAC is then set to match the result, and a change is reported at
// the end. A negotiation started here usually finishes later, to be picked up by a further call.
static int tigon3_copper_link_setup(tigon3_nic* tp, bool force_reset) {
	uint32_t asic = tigon3_asic(tp), v;
	int rc;

	// Quiet the MAC's link events and auto-polling while the PHY is worked on.
	tigon3_write_reg(tp, TG3_MAC_EVENT, 0);
	tigon3_write_reg_wait(tp, TG3_MAC_STATUS, 0x00401018, 40);
	if (tp->mdio_mode_word & TG3_MI_MODE_AUTOPOLL) {
		// The cached word is cleared too; otherwise the next MDIO access would see polling as
		// enabled and switch it back on.
		tp->mdio_mode_word &= ~TG3_MI_MODE_AUTOPOLL;
		tigon3_mdio_autopoll(tp, false);
	}
	tigon3_aux_write(tp, 2, 0);

	// Reset the PHY when asked, or on the early chips when it lost a link we reported.
	bool reset = force_reset;
	if ((asic == 0x1 || asic == 0x2 || asic == 0x3) && netdev_link_ok(tp->netdev) && !tigon3_bmsr_link(tp))
		reset = true;
	if (reset) {
		rc = tigon3_phy_reinit(tp);
		if (rc != 0)
			return rc;
	}

	// PHY-specific set-up.
	if (tigon3_phy_class(tp, TG3_PHYID_DSP_CLASS)) {
		rc = tigon3_dsp_init(tp);
		if (rc != 0)
			return rc;
		bool link = false;
		// Gives the link time to come back after the DSP writes. Running out of tries isn't an
		// error here; it matters only to the revision 1 check below.
		for (unsigned i = 0; i < 1000 && !link; i++) {
			uint32_t bmsr;
			link = tigon3_mdio_read(tp, MII_BMSR, &bmsr) == 0 && (bmsr & BMSR_LSTATUS);
			if (!link)
				udelay(10);
		}
		// link_speed still holds the result of the previous call at this point, so this applies
		// when a revision 1 PHY has just lost a gigabit link.
		if ((tp->phy_ident & 0xf) == 1 && !link && tp->link_speed == 1000) {
			rc = tigon3_phy_reinit(tp);
			if (rc == 0)
				rc = tigon3_dsp_init(tp);
			if (rc != 0)
				return rc;
		}
	} else if (tp->chip_id == 0x0000 || tp->chip_id == 0x0100) {
		tigon3_mdio_write(tp, TG3_PHY_DSP_RW, 0x0a75);
		tigon3_mdio_write(tp, TG3_PHY_SHADOW_1C, 0x8c68);
		tigon3_mdio_write(tp, TG3_PHY_SHADOW_1C, 0x8d68);
		tigon3_mdio_write(tp, TG3_PHY_SHADOW_1C, 0x8c68);
	}

	// PHY interrupts: clear what is latched, choose what is raised.
	tigon3_mdio_read(tp, TG3_PHY_INT_STATUS, &v);
	tigon3_mdio_read(tp, TG3_PHY_INT_STATUS, &v);
	if (tp->phy_quirks & TG3_PHY_ASIC7_COPPER)
		tigon3_mdio_write(tp, TG3_PHY_INT_MASK, 0xfffd);
	else if (!(tp->phy_quirks & TG3_PHY_ASIC_C))
		tigon3_mdio_write(tp, TG3_PHY_INT_MASK, 0xffff);
	if (asic == 0x7 || asic == 0x0)
		tigon3_mdio_write(tp, TG3_PHY_EXT_CTRL, tp->led_word == 0x800 ? 2 : 0);

	// `up` means a link that is accepted, not merely present. `relink` skips the wait after shadow
	// 4 has changed, so control goes straight to a new negotiation.
	bool up = false, relink = false;
	uint16_t speed = 0xffff;
	uint8_t duplex = 0xff;
	if (tp->phy_quirks & TG3_PHY_CFG2_B17) {
		if (tigon3_aux_read(tp, 4, &v) == 0 && !(v & 0x400)) {
			tigon3_aux_write(tp, 4, v | 0x400);
			relink = true;
		}
	}

	// Wait for the link, then read what was negotiated.
	bool link = false;
	for (unsigned i = 0; i < 100 && !relink && !link; i++) {
		link = tigon3_bmsr_link(tp);
		if (!link)
			udelay(40);
	}
	if (link) {
		uint32_t aux = 0, bmcr = 0;
		// The status can lag behind the link bit, so zero is taken as "not ready". If it stays
		// zero, the decoder is given zero.
		for (unsigned i = 0; i < 2000; i++) {
			if (tigon3_mdio_read(tp, TG3_PHY_AUX_STATUS, &aux) == 0 && aux)
				break;
			udelay(10);
		}
		tigon3_decode_aux_status(tp, aux, &speed, &duplex);
		for (unsigned i = 0; i < 200; i++) {
			// 0 and 0x7fff are not accepted as real control words, and the read is repeated.
			if (tigon3_mdio_read(tp, MII_BMCR, &bmcr) == 0 && bmcr && bmcr != 0x7fff)
				break;
			udelay(10);
		}
		tp->link_speed = speed;
		tp->link_duplex = duplex;

		// The link counts only when it came from our advertisement.
		if ((bmcr & BMCR_ANENABLE) && tigon3_advertisement_matches(tp, tp->adv_mask)) {
			uint32_t adv = 0, lpa = 0;
			tigon3_mdio_read(tp, MII_ADVERTISE, &adv);
			// Pause only matters at full duplex. There, wrong pause bits leave `up` false and
			// force a new negotiation: with both directions configured, 0x5e1 passes because its
			// pause bits are 0x400. At half duplex the link is kept, and the advertisement is
			// corrected for the next negotiation.
			uint32_t expected = tigon3_pause_adv(tp->cfg_flowctrl);
			if (duplex == 1) {
				if ((adv & (ADV_PAUSE | ADV_ASYM)) == expected) {
					up = true;
					if (tigon3_has(tp, TG3_PAUSE_NEGOTIATED))
						tigon3_mdio_read(tp, MII_LPA, &lpa);
					tigon3_resolve_pause(tp, adv, lpa);
				}
			} else {
				up = true;
				if ((adv & (ADV_PAUSE | ADV_ASYM)) != expected)
					tigon3_mdio_write(tp, MII_ADVERTISE,
							  (adv & ~(ADV_PAUSE | ADV_ASYM)) | expected);
			}
		}
	} else {
		tp->link_speed = 0xffff;
		tp->link_duplex = 0xff;
	}

	// No link, or not the one configured: advertise again and restart negotiation.
	if (!up) {
		uint32_t mask;
		// A fixed speed is still negotiated, with a single mode on offer. 1000 full becomes mask
		// 0x20, which sets 0x200 in the gigabit control and no 10 or 100 mode.
		if (tp->cfg_speed == 0xffff) {
			mask = tp->adv_mask;
			if (tp->phy_quirks & TG3_PHY_10_100)
				mask &= ~0x30u;
		} else if (tp->cfg_speed == 1000) {
			mask = tp->cfg_duplex == 1 ? 0x20 : 0x10;
		} else if (tp->cfg_speed == 100) {
			mask = tp->cfg_duplex == 1 ? 0x8 : 0x4;
		} else {
			mask = tp->cfg_duplex == 1 ? 0x2 : 0x1;
		}
		tigon3_write_advertisement(tp, mask, tp->cfg_flowctrl);
		tigon3_mdio_write(tp, MII_BMCR, BMCR_RESTART_AN);
		// Bit 0x10 of the MAC mode makes the link count as up whatever the PHY says.
		up = tigon3_bmsr_link(tp) || (tp->mac_mode_word & 0x10);
	}

	// MAC port mode and duplex to match.
	tp->mac_mode_word &= ~0xcu;
	if (up)
		tp->mac_mode_word |= (tp->link_speed == 10 || tp->link_speed == 100) ? 0x4 : 0x8;
	else
		tp->mac_mode_word |= (tp->phy_quirks & TG3_PHY_ASIC_C) ? 0x4 : 0x8;
	// Only a known half duplex sets the bit. The unknown value 0xff is treated as full.
	if (tp->link_duplex == 0)
		tp->mac_mode_word |= 0x2;
	else
		tp->mac_mode_word &= ~0x2u;
	if (asic == 0x7) {
		bool led_class = tigon3_phy_class(tp, TG3_PHYID_LED_CLASS);
		bool ten = tp->link_speed == 10;
		// For the LED class the bit is set at speeds other than 10, for other PHYs at 10 only. A
		// led_word of 0x1000 sets it at any speed, and link down clears it.
		if (up && (tp->led_word == 0x1000 || (led_class ? !ten : ten)))
			tp->mac_mode_word |= 0x400;
		else
			tp->mac_mode_word &= ~0x400u;
		if (led_class && tp->chip_id == 0x7104) {
			// The cached word is updated first, so later MDIO transactions restore polling when
			// they finish.
			tp->mdio_mode_word |= TG3_MI_MODE_AUTOPOLL;
			tigon3_mdio_autopoll(tp, true);
		}
	}
	tigon3_write_reg_wait(tp, TG3_MAC_MODE, tp->mac_mode_word, 40);
	// Link events were masked on entry and come back only now, after the MAC mode has been
	// written.
	tigon3_write_reg_wait(tp, TG3_MAC_EVENT, 0x1000, 40);

	// One early chip drops its first gigabit frames on these buses without a nudge.
	if (asic == 0x7 && up && tp->link_speed == 1000 && (tp->flags & (TG3_PCIX | TG3_PCI_STATE_B3))) {
		udelay(120);
		tigon3_write_reg_wait(tp, TG3_MAC_STATUS, 0x18, 40);
		tigon3_sram_write(tp, TG3_SRAM_FW_MBOX, 0x4861764b);
	}

	// Clock request follows the speed.
	if (tigon3_has(tp, TG3_LINK_CTL_CLOCK) && tp->bus_cap) {
		uint16_t lnk, want;
		pci_read_config_word(tp->pci, tp->bus_cap + TG3_PCIE_LNKCTL, &lnk);
		bool slow = tp->link_speed == 10 || tp->link_speed == 100;
		want = slow ? uint16_t(lnk & ~TG3_PCIE_LNKCTL_CLKREQ) : uint16_t(lnk | TG3_PCIE_LNKCTL_CLKREQ);
		if (want != lnk)
			pci_write_config_word(tp->pci, tp->bus_cap + TG3_PCIE_LNKCTL, want);
	}

	// Only changes are reported. A PHY reset earlier in the call has already taken the link down,
	// so a link that returns counts as a change.
	if (up != netdev_link_ok(tp->netdev))
		tigon3_report_link(tp, up);
	return 0;
}

// Common entry for the three kinds of link. The TBI quirk is tested first and wins over the MII
// serdes one. The settings below run even if the path failed, using the link state it left behind,
// and its error is returned at the end.
int tigon3_link_setup(tigon3_nic* tp, bool force_reset) {
	int rc;
	if (tp->phy_quirks & TG3_PHY_TBI)
		rc = tigon3_tbi_link_setup(tp);
	else if (tp->phy_quirks & TG3_PHY_MII_SERDES)
		rc = tigon3_mii_serdes_link_setup(tp, force_reset);
	else
		rc = tigon3_copper_link_setup(tp, force_reset);

	// Slot time and inter-packet gap; gigabit half duplex needs the long slot.
	bool up = netdev_link_ok(tp->netdev);
	// The two values differ in the low byte, the slot time: 0xff for gigabit half duplex, 0x20
	// otherwise.
	uint32_t lengths = (up && tp->link_speed == 1000 && tp->link_duplex == 0) ? 0x26ff : 0x2620;
	// On this chip the upper half of the register holds other settings, which must be carried
	// over.
	if (tigon3_asic(tp) == 0x5720)
		lengths |= tigon3_read_reg(tp, TG3_MAC_TX_LENGTHS) & 0xffff0000;
	tigon3_write_reg(tp, TG3_MAC_TX_LENGTHS, lengths);
	// The first level stops its periodic statistics while the link is down by writing an interval
	// of 0.
	if (tp->level == 0)
		tigon3_write_reg(tp, TG3_HOSTCC_STATS_TICKS, up ? 1000000 : 0);
	uint32_t eee = tigon3_read_reg(tp, TG3_CPMU_EEE);
	tigon3_write_reg(tp, TG3_CPMU_EEE, up ? eee | 0xff00 : eee & ~0xff00u);
	return rc;
}

// Does nothing unless the link bit in the status block is set, so it can be called for any event.
void tigon3_link_event(tigon3_nic* tp) {
	if (!(tp->status_block[0] & 2))
		return;
	// Cleared before the setup runs, so a link change signalled during it remains set for the next
	// call.
	tp->status_block[0] = tp->status_block[0] & ~2u;
	tigon3_link_setup(tp, false);
}

} // namespace tarn
