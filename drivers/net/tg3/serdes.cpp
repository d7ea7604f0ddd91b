// Tigon3 serdes links: fibre through the MAC's ten-bit interface (with the chip's own
// 1000BASE-X negotiation, or the driver's) and the MII-attached serdes.
#include "core/timer.h"
#include "drivers/net/tg3/tigon3.h"
#include "net/netdevice.h"

namespace tarn {

constexpr uint32_t MII_BMCR = 0x00, MII_BMSR = 0x01, MII_ADVERTISE = 0x04, MII_LPA = 0x05;
constexpr uint32_t BMSR_LSTATUS = 0x0004;
constexpr uint32_t TG3_MII_SERDES_STATUS = 0x14;

// MAC status bits of a ten-bit interface.
constexpr uint32_t TG3_STATUS_PCS_SYNCED = 1u << 0;
constexpr uint32_t TG3_STATUS_SIGNAL_DET = 1u << 1;
constexpr uint32_t TG3_STATUS_RCVD_CFG = 1u << 2;
constexpr uint32_t TG3_STATUS_CHANGES = (1u << 3) | (1u << 4);
constexpr uint32_t TG3_MAC_MODE_SEND_CONFIGS = 1u << 17;

constexpr uint32_t ADV_1000X_FULL = 0x20, ADV_1000X_HALF = 0x40;
constexpr uint32_t ADV_1000X_PAUSE = 0x80, ADV_1000X_ASYM = 0x100;

// The two words differ in bit 31 alone, so that bit tells whether negotiation is switched on in
// the control register.
constexpr uint32_t TG3_SG_DIG_EXPECTED = 0x81388400, TG3_SG_DIG_PARALLEL = 0x01388400;
constexpr uint32_t TG3_SG_DIG_RESTART = 0x40000000;
constexpr uint32_t TG3_SG_DIG_COMPLETE = 1u << 1;

// Turns the configured directions into the two pause bits a 1000BASE-X partner understands.
// Receive-only advertises 0x80 | 0x100 = 0x180, because the asymmetric bit alone would offer the
// opposite direction; no flow control gives 0.
static uint32_t tigon3_1000x_pause(uint8_t flowctrl) {
	if (flowctrl == (TG3_FLOW_TX | TG3_FLOW_RX))
		return ADV_1000X_PAUSE;
	if (flowctrl == TG3_FLOW_TX)
		return ADV_1000X_ASYM;
	if (flowctrl == TG3_FLOW_RX)
		return ADV_1000X_PAUSE | ADV_1000X_ASYM;
	return 0;
}

// Edits the cached mode word and writes it whole, so bits owned by other steps survive. Clearing
// comes before setting: with set 0xc and clear 0xe, bits 2 and 3 end up on and bit 1 off.
static void tigon3_mac_mode(tigon3_nic* tp, uint32_t set, uint32_t clear, unsigned usecs) {
	tp->mac_mode_word = (tp->mac_mode_word & ~clear) | set;
	tigon3_write_reg(tp, TG3_MAC_MODE, tp->mac_mode_word);
	udelay(usecs);
}

// Sync without received configuration words, so the partner is not negotiating. Status 1 passes;
// status 5 does not, as bit 2 says words are arriving.
static bool tigon3_pcs_only(uint32_t status) {
	return (status & (TG3_STATUS_PCS_SYNCED | TG3_STATUS_RCVD_CFG)) == TG3_STATUS_PCS_SYNCED;
}

// Passes on transitions and swallows repeats, so checking an unchanged link reports nothing.
// serdes_link holds the last state reported.
static void tigon3_serdes_report(tigon3_nic* tp, bool up) {
	if (uint32_t(up) == tp->serdes_link)
		return;
	tp->serdes_link = up;
	tigon3_report_link(tp, up);
}

// ---- hardware-assisted negotiation -----------------------------------------------------------

static void tigon3_write_serdes_cfg(tigon3_nic* tp, bool restart) {
	if (tp->chip_id == 0x2000 || tp->chip_id == 0x2001)
		return;
	uint32_t v = tigon3_read_reg(tp, TG3_SERDES_CFG) & 0xf06fff;
	if (restart)
		v |= 0x0c011000;
	else
		v |= (tigon3_read_reg(tp, 0xb8) & (1u << 2)) ? 0x04010000 : 0x0c010000;
	tigon3_write_reg(tp, TG3_SERDES_CFG, v);
}

// Makes one step per link check and does not wait for negotiation to end; what must last between
// checks sits in serdes_countdown and TG3_PHY_PARALLEL. The control register shows the stage:
// unless it holds the expected word, negotiation has to be started.
static bool tigon3_hw_negotiation(tigon3_nic* tp, uint32_t status) {
	uint32_t adv = tigon3_1000x_pause(tp->cfg_flowctrl);
	// With both pause directions configured this is 0x81388400 | 0x800 = 0x81388c00. A changed
	// flow-control setting changes the word, so the comparison further down restarts negotiation.
	uint32_t expected =
		TG3_SG_DIG_EXPECTED | ((adv & ADV_1000X_PAUSE) ? 0x800 : 0) | ((adv & ADV_1000X_ASYM) ? 0x1000 : 0);
	uint32_t sg = tigon3_read_reg(tp, TG3_SG_DIG_CTRL);

	if (!tp->cfg_autoneg) {
		if (sg & (1u << 31)) {
			tigon3_write_serdes_cfg(tp, false);
			tigon3_write_reg(tp, TG3_SG_DIG_CTRL, TG3_SG_DIG_PARALLEL);
		}
		bool up = status & TG3_STATUS_PCS_SYNCED;
		if (up)
			tigon3_resolve_pause(tp, 0, 0);
		return up;
	}

	// Bit 30 goes up for 5 microseconds and down again; the last write leaves exactly the expected
	// word, which the next check looks for. The count of 2 gives the partner time before parallel
	// detection is tried.
	auto restart = [&]() {
		tigon3_write_serdes_cfg(tp, true);
		tigon3_write_reg(tp, TG3_SG_DIG_CTRL, expected | TG3_SG_DIG_RESTART);
		udelay(5);
		tigon3_write_reg(tp, TG3_SG_DIG_CTRL, expected);
		tp->phy_quirks &= ~TG3_PHY_PARALLEL;
		tp->serdes_countdown = 2;
		return false;
	};

	if (sg != expected) {
		// A link found by parallel detection is kept for a few checks.
		if ((tp->phy_quirks & TG3_PHY_PARALLEL) && tp->serdes_countdown && tigon3_pcs_only(status)) {
			// The parallel word lacks bit 31, so a link found that way differs from the expected
			// word and comes through here. Detection sets the count to 1: one later check keeps
			// the link, the next negotiates again.
			tp->serdes_countdown--;
			return true;
		}
		return restart();
	}
	// With neither sync nor signal there is no partner to wait for; refilling the count keeps an
	// empty port from running into parallel detection.
	if (!(status & (TG3_STATUS_PCS_SYNCED | TG3_STATUS_SIGNAL_DET))) {
		tp->serdes_countdown = 2;
		return false;
	}
	uint32_t dig = tigon3_read_reg(tp, TG3_SG_DIG_STATUS);
	if (dig & TG3_SG_DIG_COMPLETE) {
		if (!(status & TG3_STATUS_PCS_SYNCED))
			return false;
		uint32_t local =
			((expected & 0x800) ? ADV_1000X_PAUSE : 0) | ((expected & 0x1000) ? ADV_1000X_ASYM : 0);
		uint32_t remote =
			((dig & (1u << 19)) ? ADV_1000X_PAUSE : 0) | ((dig & (1u << 20)) ? ADV_1000X_ASYM : 0);
		tigon3_resolve_pause(tp, local, remote);
		tp->serdes_countdown = 0;
		tp->phy_quirks &= ~TG3_PHY_PARALLEL;
		return true;
	}
	// After a restart the count goes from 2 to 1 on the first unfinished check, which returns, and
	// to 0 on the second, which falls through to parallel detection.
	if (tp->serdes_countdown)
		tp->serdes_countdown--;
	if (tp->serdes_countdown)
		return false;
	// The partner does not negotiate: try it as a plain 1000BASE-X link.
	tigon3_write_serdes_cfg(tp, false);
	tigon3_write_reg(tp, TG3_SG_DIG_CTRL, TG3_SG_DIG_PARALLEL);
	udelay(40);
	// Read afresh, since the status passed in predates the change of mode. Configuration words
	// arriving now mean the partner does negotiate, so negotiation restarts.
	if (tigon3_pcs_only(tigon3_read_reg(tp, TG3_MAC_STATUS))) {
		tigon3_resolve_pause(tp, 0, 0);
		tp->phy_quirks |= TG3_PHY_PARALLEL;
		tp->serdes_countdown = 1;
		return true;
	}
	return restart();
}

// ---- software negotiation --------------------------------------------------------------------

enum tigon3_an_result { TG3_AN_NONE, TG3_AN_DONE, TG3_AN_FAILED };
constexpr uint32_t TG3_AN_ENABLED = 1u << 0, TG3_AN_COMPLETE = 1u << 1, TG3_AN_PAGE = 1u << 2, TG3_AN_LINK_OK = 1u << 3,
		   TG3_AN_PARTNER_FD = 1u << 4, TG3_AN_PARTNER_PAUSE = 1u << 5, TG3_AN_PARTNER_ASYM = 1u << 6,
		   TG3_AN_PARTNER_NP = 1u << 7;
// One tick lasts at least a microsecond, so the link timer is about 10 ms and an attempt gives up
// after 195 ms or somewhat more. A smooth run waits out the timer three times, a little over 30000
// ticks.
constexpr unsigned TG3_AN_TICKS = 195000, TG3_AN_TIMER = 10000;
constexpr uint32_t TG3_AN_FULL_DUPLEX = 1u << 13, TG3_AN_PAUSE = 1u << 15, TG3_AN_ASYM = 1u << 0;
constexpr uint32_t TG3_AN_ACK = 1u << 6, TG3_AN_NEXT_PAGE = 1u << 7, TG3_AN_BAD_BITS = 0x1f06;

// State of one negotiation, zeroed at its start. A smooth run goes through states 0, 2, 3 and 5 to
// 13; states 8, 10 and 12 can fall back to 1, which begins again.
struct tigon3_an {
	unsigned state;
	uint32_t flags;
	unsigned link_time, cur_time;
	uint32_t ability_match_cfg;
	unsigned ability_match_count;
	bool ability_match, idle_match, ack_match;
	uint32_t txconfig, rxconfig;
	uint32_t matched; // the partner word the exchange is acknowledging
};

static void tigon3_an_send(tigon3_nic* tp, tigon3_an* an, bool configs) {
	tigon3_write_reg(tp, TG3_MAC_TX_AUTONEG, an->txconfig);
	tigon3_mac_mode(tp, configs ? TG3_MAC_MODE_SEND_CONFIGS : 0, configs ? 0 : TG3_MAC_MODE_SEND_CONFIGS, 0);
}

// One tick of the 1000BASE-X arbitration, as seen from our side of the fibre.
static tigon3_an_result tigon3_an_step(tigon3_nic* tp, tigon3_an* an) {
	an->cur_time++;
	if (tigon3_read_reg(tp, TG3_MAC_STATUS) & TG3_STATUS_RCVD_CFG) {
		uint32_t rx = tigon3_read_reg(tp, TG3_MAC_RX_AUTONEG);
		// A newly seen word starts the count at 0 and needs two further equal reads to count as
		// matched. One differing read starts the count again.
		if (rx == an->ability_match_cfg && an->ability_match_count < 2) {
			if (++an->ability_match_count == 2)
				an->ability_match = true;
		} else if (rx != an->ability_match_cfg) {
			an->ability_match_cfg = rx;
			an->ability_match_count = 0;
			an->ability_match = false;
		}
		an->ack_match = rx & TG3_AN_ACK;
		an->idle_match = false;
		an->rxconfig = rx;
	} else {
		an->rxconfig = 0;
		an->idle_match = true;
		an->ability_match = false;
		an->ability_match_count = 0;
		an->ability_match_cfg = 0;
		an->ack_match = false;
	}
	bool timer = an->cur_time - an->link_time > TG3_AN_TIMER;
	// A zero word received steadily is the partner asking to begin again. Silence leaves zero in
	// rxconfig too, but without a match.
	bool restart = an->ability_match && an->rxconfig == 0;

	switch (an->state) {
	case 0:
	case 1:
		an->flags &= ~(TG3_AN_COMPLETE | TG3_AN_PAGE);
		if (an->flags & TG3_AN_ENABLED) {
			an->ability_match = an->ack_match = false;
			an->ability_match_count = 0;
			an->state = 2;
		}
		break;
	case 2:
		// Zero words go out for a full timer, long enough for the partner to notice that
		// negotiation restarts.
		an->link_time = an->cur_time;
		an->txconfig = 0;
		tigon3_an_send(tp, an, true);
		an->state = 3;
		break;
	case 3:
		if (timer)
			an->state = 5;
		break;
	case 4:
		return TG3_AN_DONE;
	case 5: {
		uint32_t adv = tigon3_1000x_pause(tp->cfg_flowctrl);
		an->txconfig = TG3_AN_FULL_DUPLEX | ((adv & ADV_1000X_PAUSE) ? TG3_AN_PAUSE : 0) |
			       ((adv & ADV_1000X_ASYM) ? TG3_AN_ASYM : 0);
		tigon3_an_send(tp, an, true);
		an->state = 6;
		break;
	}
	case 6:
		if (an->ability_match && an->rxconfig) {
			an->matched = an->rxconfig;
			an->state = 7;
		}
		break;
	case 7:
		an->txconfig |= TG3_AN_ACK;
		tigon3_an_send(tp, an, true);
		an->state = 8;
		break;
	case 8:
		// The acknowledge bit is left out of the comparison because the partner adds it meanwhile:
		// 0xa000 matched and 0xa040 received are the same offer. A different offer starts over.
		if (an->ack_match)
			an->state = (an->rxconfig & ~TG3_AN_ACK) == (an->matched & ~TG3_AN_ACK) ? 9 : 1;
		else if (restart)
			an->state = 1;
		break;
	case 9:
		if (an->rxconfig & TG3_AN_BAD_BITS)
			return TG3_AN_FAILED;
		if (an->rxconfig & TG3_AN_FULL_DUPLEX)
			an->flags |= TG3_AN_PARTNER_FD;
		if (an->rxconfig & TG3_AN_PAUSE)
			an->flags |= TG3_AN_PARTNER_PAUSE;
		if (an->rxconfig & TG3_AN_ASYM)
			an->flags |= TG3_AN_PARTNER_ASYM;
		if (an->rxconfig & TG3_AN_NEXT_PAGE)
			an->flags |= TG3_AN_PARTNER_NP;
		// The acknowledged word is still being sent during the timer that starts here, so the
		// partner has time to see the acknowledgement.
		an->link_time = an->cur_time;
		an->state = 10;
		break;
	case 10:
		if (restart)
			an->state = 1;
		else if (timer) {
			// Next pages are not spoken here.
			if (an->flags & TG3_AN_PARTNER_NP)
				return TG3_AN_FAILED;
			an->state = 11;
		}
		break;
	case 11:
		an->link_time = an->cur_time;
		tigon3_mac_mode(tp, 0, TG3_MAC_MODE_SEND_CONFIGS, 0);
		an->state = 12;
		break;
	case 12:
		if (restart)
			an->state = 1;
		else if (timer)
			an->state = 13;
		break;
	case 13:
		an->flags |= TG3_AN_LINK_OK | TG3_AN_COMPLETE;
		return TG3_AN_DONE;
	}
	return TG3_AN_NONE;
}

// Busy-waits through the whole exchange, holding the caller up to the tick limit. Running out of
// ticks returns TG3_AN_NONE, with the last word and the flags gathered so far.
static tigon3_an_result tigon3_software_negotiation(tigon3_nic* tp, uint32_t* txconfig, uint32_t* flags) {
	tigon3_write_reg(tp, TG3_MAC_TX_AUTONEG, 0);
	tigon3_mac_mode(tp, 0x8, 0xc, 40);
	tigon3_mac_mode(tp, TG3_MAC_MODE_SEND_CONFIGS, 0, 40);
	tigon3_an an = {};
	an.flags = TG3_AN_ENABLED;
	tigon3_an_result result = TG3_AN_NONE;
	for (unsigned tick = 0; tick < TG3_AN_TICKS && result == TG3_AN_NONE; tick++) {
		result = tigon3_an_step(tp, &an);
		udelay(1);
	}
	tigon3_mac_mode(tp, 0, TG3_MAC_MODE_SEND_CONFIGS, 40);
	*txconfig = an.txconfig;
	*flags = an.flags;
	return result;
}

// ---- the ten-bit interface -------------------------------------------------------------------

int tigon3_tbi_link_setup(tigon3_nic* tp) {
	// Fibre port mode.
	tigon3_write_reg_wait(tp, TG3_MAC_TX_AUTONEG, 0, 0);
	tigon3_mac_mode(tp, 0xc, 0xe, 40);

	// This serdes PHY needs its own initialisation on every check.
	if ((tp->phy_ident & 0xfffffff0) == 0x60010140) {
		tigon3_mdio_write(tp, 0x16, 0x8007);
		tigon3_mdio_write(tp, MII_BMCR, 0x8000);
		mdelay(5);
		static const uint32_t init[][2] = {
			{0x10, 0x8411}, {0x11, 0x0a10}, {0x18, 0x00a0}, {0x16, 0x41ff}, {0x13, 0x0400}};
		for (const auto& w : init)
			tigon3_mdio_write(tp, w[0], w[1]);
		udelay(40);
		tigon3_mdio_write(tp, 0x13, 0);
		tigon3_mdio_write(tp, 0x11, 0x0a50);
		udelay(40);
		tigon3_mdio_write(tp, 0x11, 0x0a10);
		mdelay(150);
		tigon3_mdio_write(tp, 0x10, 0x8011);
	}

	tigon3_write_reg_wait(tp, TG3_MAC_EVENT, 0x1000, 40);
	uint32_t status = tigon3_read_reg(tp, TG3_MAC_STATUS);
	bool up = false;

	if (tigon3_has(tp, TG3_SERDES_HW_NEG)) {
		up = tigon3_hw_negotiation(tp, status);
	} else if (status & TG3_STATUS_PCS_SYNCED) {
		if (!tp->cfg_autoneg) {
			tigon3_resolve_pause(tp, 0, 0);
			tigon3_mac_mode(tp, TG3_MAC_MODE_SEND_CONFIGS, 0, 40);
			tigon3_mac_mode(tp, 0, TG3_MAC_MODE_SEND_CONFIGS, 40);
			up = true;
		} else {
			uint32_t txconfig = 0, flags = 0;
			tigon3_an_result res = tigon3_software_negotiation(tp, &txconfig, &flags);
			for (unsigned i = 0; i < 30; i++) {
				tigon3_write_reg(tp, TG3_MAC_STATUS, 0x18);
				udelay(20);
				udelay(40);
				if (!(tigon3_read_reg(tp, TG3_MAC_STATUS) & TG3_STATUS_CHANGES))
					break;
			}
			if (res == TG3_AN_DONE && (flags & (TG3_AN_LINK_OK | TG3_AN_COMPLETE | TG3_AN_PARTNER_FD))) {
				uint32_t local = ((txconfig & TG3_AN_PAUSE) ? ADV_1000X_PAUSE : 0) |
						 ((txconfig & TG3_AN_ASYM) ? ADV_1000X_ASYM : 0);
				uint32_t remote = ((flags & TG3_AN_PARTNER_PAUSE) ? ADV_1000X_PAUSE : 0) |
						  ((flags & TG3_AN_PARTNER_ASYM) ? ADV_1000X_ASYM : 0);
				tigon3_resolve_pause(tp, local, remote);
				up = true;
			} else {
				// Failed or unfinished negotiation can still leave a usable link, if the partner
				// is in sync and sends no configuration words.
				up = tigon3_pcs_only(tigon3_read_reg(tp, TG3_MAC_STATUS));
			}
		}
	}

	// Acknowledge the link change and show the result on the LEDs.
	if (tp->status_block)
		tp->status_block[0] = (tp->status_block[0] | 1) & ~2u;
	for (unsigned i = 0; i < 100; i++) {
		tigon3_write_reg(tp, TG3_MAC_STATUS, 0x18);
		udelay(5);
		if (!(tigon3_read_reg(tp, TG3_MAC_STATUS) & (TG3_STATUS_CHANGES | (1u << 12))))
			break;
	}
	status = tigon3_read_reg(tp, TG3_MAC_STATUS);
	if ((status & TG3_STATUS_PCS_SYNCED) && up) {
		tp->link_speed = 1000;
		tp->link_duplex = 1;
		tigon3_write_reg(tp, TG3_MAC_LED, tp->led_word | 3);
	} else {
		up = false;
		tp->link_speed = 0xffff;
		tp->link_duplex = 0xff;
		tigon3_write_reg(tp, TG3_MAC_LED, tp->led_word | 0x11);
		// With no count running, a brief burst of configuration words goes out to a silent
		// partner. A count above 0 means hardware negotiation is still being given time.
		if (!(status & TG3_STATUS_PCS_SYNCED) && tp->cfg_autoneg && tp->serdes_countdown == 0) {
			tigon3_mac_mode(tp, TG3_MAC_MODE_SEND_CONFIGS, 0, 1);
			tigon3_mac_mode(tp, 0, TG3_MAC_MODE_SEND_CONFIGS, 0);
		}
	}
	tigon3_serdes_report(tp, up);
	return 0;
}

// ---- the MII serdes --------------------------------------------------------------------------

int tigon3_mii_serdes_link_setup(tigon3_nic* tp, bool force_reset) {
	uint32_t asic = tigon3_asic(tp);
	uint32_t bmsr = 0, bmcr = 0, adv = 0, lpa = 0, v;
	int rc = 0;
	bool up = false;
	uint16_t speed = 0xffff;
	uint8_t duplex = 0xff;

	// These chips report the serdes state in one status register.
	if ((asic == 0x5719 || asic == 0x5720) && tigon3_mdio_read(tp, TG3_MII_SERDES_STATUS, &v) == 0 && (v & 1)) {
		if (force_reset)
			tigon3_phy_reinit(tp);
		tp->mac_mode_word &= ~0xcu;
		if (!(v & 2)) {
			tp->mac_mode_word |= 0x8;
		} else {
			up = true;
			if (v & 0x10)
				speed = 1000, tp->mac_mode_word |= 0x8;
			else
				speed = (v & 0x8) ? 100 : 10, tp->mac_mode_word |= 0x4;
			duplex = (v & 4) ? 1 : 0;
		}
		tigon3_mac_mode(tp, 0, 0, 40);
		tigon3_write_reg(tp, TG3_MAC_EVENT, 0);
		tigon3_write_reg_wait(tp, TG3_MAC_STATUS, 0x00401018, 40);
		goto report;
	}

	tigon3_mac_mode(tp, 0x8, 0, 40);
	tigon3_write_reg(tp, TG3_MAC_EVENT, 0);
	tigon3_write_reg_wait(tp, TG3_MAC_STATUS, 0x00401018, 40);
	if (force_reset)
		tigon3_phy_reinit(tp);
	// The link bit of BMSR latches low, so the first read may show an old drop and the second
	// shows the present.
	rc |= tigon3_mdio_read(tp, MII_BMSR, &bmsr);
	rc |= tigon3_mdio_read(tp, MII_BMSR, &bmsr);
	if (asic == 0x9)
		bmsr = (bmsr & ~BMSR_LSTATUS) | ((tigon3_read_reg(tp, 0x460) & (1u << 3)) ? BMSR_LSTATUS : 0);
	rc |= tigon3_mdio_read(tp, MII_BMCR, &bmcr);

	// A link held by parallel detection skips both branches unless a reset is forced, since
	// renegotiating would drop it.
	if (tp->cfg_autoneg && !((tp->phy_quirks & TG3_PHY_PARALLEL) && !force_reset)) {
		// Negotiate what the configuration asks for.
		rc |= tigon3_mdio_read(tp, MII_ADVERTISE, &adv);
		uint32_t want = (adv & ~0x1ffu) | tigon3_1000x_pause(tp->cfg_flowctrl);
		want |= (tp->adv_mask & 0x10) ? ADV_1000X_HALF : 0;
		want |= (tp->adv_mask & 0x20) ? ADV_1000X_FULL : 0;
		want |= (tp->adv_mask & 0x2000) ? ADV_1000X_PAUSE : 0;
		want |= (tp->adv_mask & 0x4000) ? ADV_1000X_ASYM : 0;
		if (want != adv || !(bmcr & 0x1000)) {
			tigon3_mdio_write(tp, MII_ADVERTISE, want);
			tigon3_mdio_write(tp, MII_BMCR, bmcr | 0x1200);
			tigon3_write_reg(tp, TG3_MAC_EVENT, 0x1000);
			tp->serdes_countdown = 1;
			tp->phy_quirks &= ~TG3_PHY_PARALLEL;
			return rc;
		}
	} else if (!tp->cfg_autoneg) {
		// Forced 1000 Mb/s at the configured duplex.
		uint32_t want = (bmcr & ~(0x40u | 0x100u | 0x1000u)) | (tp->cfg_duplex == 1 ? 0x100 : 0);
		if (want != (bmcr & ~0x40u)) {
			want |= 0x40;
			// Withdrawing the duplex abilities and restarting negotiation takes the old link down
			// before the new mode is forced.
			if (tp->serdes_link) {
				rc |= tigon3_mdio_read(tp, MII_ADVERTISE, &adv);
				tigon3_mdio_write(tp, MII_ADVERTISE, adv & ~0x7fu);
				tigon3_mdio_write(tp, MII_BMCR, bmcr | 0x1200);
				udelay(10);
				tigon3_serdes_report(tp, false);
			}
			tigon3_mdio_write(tp, MII_BMCR, want);
			bmcr = want;
			rc |= tigon3_mdio_read(tp, MII_BMSR, &bmsr);
			rc |= tigon3_mdio_read(tp, MII_BMSR, &bmsr);
			tp->phy_quirks &= ~TG3_PHY_PARALLEL;
		}
	}

	if (bmsr & BMSR_LSTATUS) {
		up = true;
		speed = 1000;
		duplex = (bmcr & 0x100) ? 1 : 0;
		if (bmcr & 0x1000) {
			rc |= tigon3_mdio_read(tp, MII_ADVERTISE, &adv);
			rc |= tigon3_mdio_read(tp, MII_LPA, &lpa);
			// The shared ability decides: 0x60 advertised and 0x20 received leave 0x20, full
			// duplex. With neither in common the duplex taken from BMCR stays.
			uint32_t common = adv & lpa;
			if (common & ADV_1000X_FULL)
				duplex = 1;
			else if (common & ADV_1000X_HALF)
				duplex = 0;
		}
	}
	// Pause frames belong to full duplex. lpa is still 0 on a forced link, as no partner word was
	// read.
	if (up && duplex == 1)
		tigon3_resolve_pause(tp, adv, lpa);
	tigon3_mac_mode(tp, duplex == 0 ? 0x2 : 0, duplex == 0 ? 0 : 0x2, 40);
	tigon3_write_reg(tp, TG3_MAC_EVENT, 0x1000);

report:
	tp->link_speed = speed;
	tp->link_duplex = duplex;
	// A lost link gives up its parallel-detection mark, so the next check can negotiate again.
	if (uint32_t(up) != tp->serdes_link && !up)
		tp->phy_quirks &= ~TG3_PHY_PARALLEL;
	tigon3_serdes_report(tp, up);
	// The read results are merged with OR, which garbles their codes; a failure in one of them
	// becomes TG3_EBUSY.
	return rc ? TG3_EBUSY : 0;
}

} // namespace tarn
