// Prism2 (hfa384x) wireless adapters through the old driver interface. The controller's
// firmware scans, associates and frames 802.11 itself: the driver configures it to join
// any open network at probe and then moves Ethernet frames in and out of its buffers.
// One core, two builds: the native PCI part (registers in memory, offsets doubled) and
// a PCMCIA card behind a PLX9052 bridge (registers in I/O space, attribute memory).
#include "core/console.h"
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- registers (16-bit; offsets of the I/O build, doubled in the memory build) ----------

constexpr unsigned HFA_CMD = 0x00;
constexpr unsigned HFA_PARAM0 = 0x02, HFA_PARAM1 = 0x04, HFA_PARAM2 = 0x06;
constexpr unsigned HFA_STATUS = 0x08;
constexpr unsigned HFA_RESP0 = 0x0a, HFA_RESP1 = 0x0c, HFA_RESP2 = 0x0e;
constexpr unsigned HFA_INFOFID = 0x10;
constexpr unsigned HFA_SELECT0 = 0x18;
constexpr unsigned HFA_OFFSET0 = 0x1c;
constexpr unsigned HFA_RXFID = 0x20, HFA_ALLOCFID = 0x22, HFA_TXCOMPLFID = 0x24;
constexpr unsigned HFA_EVSTAT = 0x30, HFA_INTEN = 0x32, HFA_EVACK = 0x34;
constexpr unsigned HFA_DATA0 = 0x36;
constexpr uint32_t HFA_IO_LEN = 0x40;

constexpr uint16_t HFA_CMD_BUSY = 1u << 15;
constexpr uint16_t HFA_OFFSET_BUSY = 1u << 15, HFA_OFFSET_ERR = 1u << 14;

constexpr uint16_t EV_RX = 0x01, EV_TX = 0x02, EV_TXEXC = 0x04, EV_ALLOC = 0x08, EV_CMD = 0x10, EV_INFO = 0x80;

constexpr uint16_t CMD_INIT = 0x00, CMD_ENABLE = 0x01, CMD_ALLOC = 0x0a, CMD_TRANSMIT = 0x0b;
constexpr uint16_t CMD_ACCESS_READ = 0x21, CMD_ACCESS_WRITE = 0x121;

constexpr uint16_t RID_CNFOWNMACADDR = 0xfc01, RID_CNFMAXDATALEN = 0xfc07, RID_TXRATECNTL = 0xfc84;
constexpr uint16_t RID_CNFAUTHENTICATION = 0xfc2a, RID_CNFDESIREDSSID = 0xfc02, RID_CNFPORTTYPE = 0xfc00;
constexpr uint16_t RID_CURRENTBSSID = 0xfd42;

constexpr uint16_t INFO_LINKSTATUS = 0xf200;
constexpr uint16_t LINK_CONNECTED = 1;

// Buffer offsets are even and within the controller's 4 KiB frame buffers.
constexpr unsigned BAP_MAX_OFFSET = 4096;

// ---- frame descriptors (little-endian) --------------------------------------------------

constexpr unsigned DESC_LEN = 60;
constexpr unsigned DESC_TX_CONTROL = 12, DESC_FRAME_CONTROL = 14, DESC_ADDR1 = 18, DESC_ADDR2 = 24, DESC_ADDR3 = 30,
		   DESC_DATA_LEN = 44, DESC_8023_DEST = 46, DESC_8023_LEN = 58;
constexpr uint16_t TX_CONTROL = 0x000e;
constexpr uint16_t FC_DATA_TODS = 0x0108;
constexpr unsigned SNAP_LEN = 8; // RFC 1042 LLC/SNAP: aa aa 03 00 00 00 and the type
constexpr uint8_t SNAP_RFC1042[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
constexpr uint16_t TX_FID_SIZE = 2366;

constexpr uint16_t TXS_ACKERR = 0x20, TXS_FORMERR = 0x08, TXS_DISCON = 0x04, TXS_AGED = 0x02, TXS_RETRYERR = 0x01;

// The join reads the info frame's type and first status word; longer frames are cut.
constexpr unsigned INFO_MAX_WORDS = 32;

// The PLX9052 build: configuration registers of the bridge, and the card's option
// register in attribute memory (configuration 1, level interrupts).
constexpr uint32_t PLX_LOCAL_CONFIG = 0x14, PLX_ATTR_MEMORY = 0x18, PLX_IO_BASE = 0x1c;
constexpr uint32_t CIS_COR = 0x3e0;
constexpr uint8_t COR_CONFIG1_LEVEL = 0x41;
constexpr uint8_t CISTPL_VERS_1 = 0x15, CISTPL_END = 0xff;

constexpr int HFA_ETIMEDOUT = make_error(ETIMEDOUT, LEGACY_OBJECT);
constexpr int HFA_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

struct hfa384x_state {
	io_window regs;
	unsigned shift; // 1 where each register sits at twice its offset
	uint16_t lastcmd;
	uint16_t status, resp0, resp1, resp2;
	uint8_t bssid[ETH_ALEN];
};

// One controller per build.
static hfa384x_state prism2_pci_state, prism2_plx_state;

static uint16_t hfa_read(hfa384x_state* hw, unsigned reg) { return hw->regs.read16(reg << hw->shift); }
static void hfa_write(hfa384x_state* hw, unsigned reg, uint16_t value) { hw->regs.write16(reg << hw->shift, value); }
static hfa384x_state* hw_of(legacy_nic* nic) { return static_cast<hfa384x_state*>(nic->priv_data); }

// ---- the controller core ---------------------------------------------------------------

// The command's result code, or a time-out.
static int hfa384x_cmd(hfa384x_state* hw, uint16_t cmd, uint16_t param0) {
	uint16_t reg = hfa_read(hw, HFA_CMD);
	for (unsigned i = 0; (reg & HFA_CMD_BUSY) && i < 10; i++) {
		udelay(10);
		reg = hfa_read(hw, HFA_CMD);
	}
	if (reg & HFA_CMD_BUSY) {
		printf("hfa384x_cmd timeout(1), reg=0x%0hx.\n", reg);
		return HFA_ETIMEDOUT;
	}
	hfa_write(hw, HFA_PARAM0, param0);
	hfa_write(hw, HFA_PARAM1, 0);
	hfa_write(hw, HFA_PARAM2, 0);
	hw->lastcmd = cmd;
	hfa_write(hw, HFA_CMD, cmd);

	reg = hfa_read(hw, HFA_EVSTAT);
	for (unsigned i = 0; !(reg & EV_CMD) && i < 5000; i++) {
		udelay(200);
		reg = hfa_read(hw, HFA_EVSTAT);
	}
	if (!(reg & EV_CMD)) {
		printf("hfa384x_cmd timeout(2), reg=0x%0hx.\n", reg);
		return HFA_ETIMEDOUT;
	}
	hw->status = hfa_read(hw, HFA_STATUS);
	hw->resp0 = hfa_read(hw, HFA_RESP0);
	hw->resp1 = hfa_read(hw, HFA_RESP1);
	hw->resp2 = hfa_read(hw, HFA_RESP2);
	hfa_write(hw, HFA_EVACK, EV_CMD);
	return (hw->status >> 8) & 0x7f;
}

// The event status once an event of `mask` is seen, with it (and `ack`) acknowledged; or
// 0. An event seen on the last read counts too, so that none is left pending unanswered.
static uint16_t hfa384x_wait_for_event(hfa384x_state* hw, uint16_t mask, uint16_t ack, unsigned delay, unsigned polls,
				       const char* name) {
	for (unsigned i = 0; i < polls; i++) {
		if (i)
			udelay(delay);
		uint16_t reg = hfa_read(hw, HFA_EVSTAT);
		if (reg & mask) {
			hfa_write(hw, HFA_EVACK, (mask | ack) & reg);
			return reg;
		}
	}
	printf("hfa384x: Timed out waiting for %s\n", name);
	return 0;
}

// 0, EINVAL for an offset the buffer cannot have, or the offset register's busy or error
// value.
static int hfa384x_prepare_bap(hfa384x_state* hw, uint16_t fid, uint16_t offset) {
	if (offset > BAP_MAX_OFFSET || (offset & 1))
		return HFA_EINVAL;
	hfa_write(hw, HFA_SELECT0, fid);
	udelay(10);
	hfa_write(hw, HFA_OFFSET0, offset);
	uint16_t reg = hfa_read(hw, HFA_OFFSET0);
	for (unsigned i = 1; (reg & HFA_OFFSET_BUSY) && i < 5000; i++) {
		udelay(2);
		reg = hfa_read(hw, HFA_OFFSET0);
	}
	if (reg & (HFA_OFFSET_BUSY | HFA_OFFSET_ERR))
		return reg;
	return 0;
}

static int copy_from_bap(hfa384x_state* hw, uint16_t fid, uint16_t offset, void* buf, unsigned len) {
	int rc = hfa384x_prepare_bap(hw, fid, offset);
	if (rc) {
		printf("copy_from_bap(%#hx, %#hx, %d) failed, result=%#hx\n", fid, offset, len,
		       static_cast<uint16_t>(rc));
		return rc;
	}
	auto* p = static_cast<uint8_t*>(buf);
	hw->regs.read16_string(HFA_DATA0 << hw->shift, p, len / 2);
	if (len & 1)
		p[len - 1] = static_cast<uint8_t>(hfa_read(hw, HFA_DATA0));
	return 0;
}

static int copy_to_bap(hfa384x_state* hw, uint16_t fid, uint16_t offset, const void* buf, unsigned len) {
	int rc = hfa384x_prepare_bap(hw, fid, offset);
	if (rc == 0) {
		auto* p = static_cast<const uint8_t*>(buf);
		hw->regs.write16_string(HFA_DATA0 << hw->shift, p, len / 2);
		if (len & 1) {
			// The last byte shares its word with whatever follows: read it, put it back.
			uint16_t word = hfa_read(hw, HFA_DATA0);
			rc = hfa384x_prepare_bap(hw, fid, static_cast<uint16_t>(offset + (len & ~1u)));
			if (rc == 0)
				hfa_write(hw, HFA_DATA0, static_cast<uint16_t>((word & 0xff00) | p[len - 1]));
		}
	}
	if (rc)
		printf("copy_to_bap(%#hx, %#hx, %d) failed, result=%#hx\n", fid, offset, len,
		       static_cast<uint16_t>(rc));
	return rc;
}

// A 6-byte configuration record into `buf`: 0 or -1.
static int hfa384x_get_config(hfa384x_state* hw, uint16_t rid, uint8_t* buf) {
	constexpr unsigned len = 6;
	if (hfa384x_cmd(hw, CMD_ACCESS_READ, rid) != 0) {
		printf("Call to hfa384x_cmd_access failed\n");
		return -1;
	}
	uint16_t header[2];
	if (copy_from_bap(hw, rid, 0, header, sizeof(header)) != 0)
		return -1;
	int fwlen = 2 * int(header[0]) - 2;
	if (fwlen != int(len)) {
		printf("RID len mismatch, rid=%#hx hlen=%d fwlen=%d\n", rid, len, fwlen);
		return -1;
	}
	return copy_from_bap(hw, rid, 4, buf, len) == 0 ? 0 : -1;
}

// 0, -1, or the access command's result.
static int hfa384x_set_config(hfa384x_state* hw, uint16_t rid, const void* data, unsigned len) {
	uint16_t header[2] = {static_cast<uint16_t>(len / 2 + 1), rid};
	if (copy_to_bap(hw, rid, 0, header, sizeof(header)) != 0) {
		printf("Failure writing record header\n");
		return -1;
	}
	if (copy_to_bap(hw, rid, 4, data, len) != 0) {
		printf("Failure writing record data\n");
		return -1;
	}
	return hfa384x_cmd(hw, CMD_ACCESS_WRITE, rid);
}

static int hfa384x_set_config_u16(hfa384x_state* hw, uint16_t rid, uint16_t value) {
	return hfa384x_set_config(hw, rid, &value, sizeof(value));
}

// ---- the NIC operations ----------------------------------------------------------------

static uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
static void put_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }

static int prism2_rx_drop(legacy_nic* nic) {
	nic->rx_error = HFA_EINVAL;
	return 0;
}

// The controller hands up the 802.3 addresses and the 802.11 payload; an RFC 1042
// payload becomes an Ethernet II frame, anything else stays 802.3 with its length.
static int prism2_poll(legacy_nic* nic, int retrieve) {
	hfa384x_state* hw = hw_of(nic);
	uint16_t events = hfa_read(hw, HFA_EVSTAT);
	// Commands and transmits are waited for where they are issued, so any other event
	// here came after its wait gave up, or unasked: acknowledged now, it cannot pass
	// for the next wait's own.
	if (events & ~EV_RX)
		hfa_write(hw, HFA_EVACK, static_cast<uint16_t>(events & ~EV_RX));
	if (!(events & EV_RX))
		return 0;
	if (!retrieve)
		return 1;
	hfa_write(hw, HFA_EVACK, EV_RX);
	uint16_t fid = hfa_read(hw, HFA_RXFID);
	uint8_t desc[DESC_LEN];
	if (copy_from_bap(hw, fid, 0, desc, sizeof(desc)) != 0)
		return 0;
	unsigned len = get_le16(desc + DESC_DATA_LEN);
	nic->packetlen = 0;
	if (len == 0)
		return 1;

	uint8_t* pkt = nic->packet;
	memcpy(pkt, desc + DESC_8023_DEST, 2 * ETH_ALEN);
	uint8_t snap[SNAP_LEN];
	bool rfc1042 = len >= SNAP_LEN && copy_from_bap(hw, fid, DESC_LEN, snap, SNAP_LEN) == 0 &&
		       memcmp(snap, SNAP_RFC1042, sizeof(SNAP_RFC1042)) == 0;
	unsigned data_at = DESC_LEN, data_len = len;
	if (rfc1042) {
		memcpy(pkt + 2 * ETH_ALEN, snap + 6, 2);
		data_at += SNAP_LEN, data_len -= SNAP_LEN;
	} else {
		memcpy(pkt + 2 * ETH_ALEN, desc + DESC_8023_LEN, 2);
	}
	if (ETH_HLEN + data_len > LEGACY_PACKET_LEN)
		return prism2_rx_drop(nic);
	if (copy_from_bap(hw, fid, static_cast<uint16_t>(data_at), pkt + ETH_HLEN, data_len) != 0)
		return 0;
	nic->packetlen = ETH_HLEN + data_len;
	return 1;
}

static void prism2_tx_error(hfa384x_state* hw) {
	uint16_t fid = hfa_read(hw, HFA_TXCOMPLFID);
	printf("Tx exception occurred with fid %#hx\n", fid);
	uint16_t status = 0;
	copy_from_bap(hw, fid, 0, &status, sizeof(status));
	printf("hfa384x: Tx error occurred (status %#hx):\n", status);
	static const struct {
		uint16_t bit;
		const char* text;
	} errors[] = {
		{TXS_ACKERR, " ...acknowledgement error\n"}, {TXS_FORMERR, " ...format error\n"},
		{TXS_DISCON, " ...disconnected error\n"},    {TXS_AGED, " ...AGED error\n"},
		{TXS_RETRYERR, " ...retry error\n"},
	};
	for (const auto& e : errors)
		if (status & e.bit)
			printf("%s", e.text);
}

// Failures are printed only: the old interface reports none.
static void prism2_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			    const uint8_t* data) {
	hfa384x_state* hw = hw_of(nic);
	if (size > ETH_DATA_LEN)
		return;
	if (hfa384x_cmd(hw, CMD_ALLOC, TX_FID_SIZE) != 0) {
		printf("hfa384x: Tx FID allocate command failed: Aborting transmit..\n");
		return;
	}
	if (!hfa384x_wait_for_event(hw, EV_ALLOC, EV_INFO, 10, 50, "Tx FID to be allocated"))
		return;
	uint16_t fid = hfa_read(hw, HFA_ALLOCFID);

	uint8_t desc[DESC_LEN] = {};
	put_le16(desc + DESC_TX_CONTROL, TX_CONTROL);
	put_le16(desc + DESC_FRAME_CONTROL, FC_DATA_TODS);
	memcpy(desc + DESC_ADDR1, hw->bssid, ETH_ALEN);
	memcpy(desc + DESC_ADDR2, nic->node_addr, ETH_ALEN);
	memcpy(desc + DESC_ADDR3, dest, ETH_ALEN);
	// As on receive: the bytes that follow the descriptor, the SNAP header among them.
	put_le16(desc + DESC_DATA_LEN, static_cast<uint16_t>(SNAP_LEN + size));
	uint8_t snap[SNAP_LEN];
	memcpy(snap, SNAP_RFC1042, sizeof(SNAP_RFC1042));
	snap[6] = uint8_t(type >> 8), snap[7] = uint8_t(type);
	if (copy_to_bap(hw, fid, 0, desc, sizeof(desc)) || copy_to_bap(hw, fid, DESC_LEN, snap, sizeof(snap)) ||
	    copy_to_bap(hw, fid, DESC_LEN + SNAP_LEN, data, size))
		return;

	int rc = hfa384x_cmd(hw, CMD_TRANSMIT, fid);
	if (rc != 0) {
		printf("hfa384x: Transmit failed with result %#hx.\n", static_cast<uint16_t>(rc));
		return;
	}
	uint16_t ev = hfa384x_wait_for_event(hw, EV_TX | EV_TXEXC, EV_INFO, 200, 500, "Tx to complete");
	if (ev & EV_TXEXC)
		prism2_tx_error(hw);
}

static void prism2_irq(legacy_nic*, int) {}

// Each build has a table of its own, as it has a controller of its own.
static constexpr legacy_nic_operations prism2_operations() {
	return {.connect = legacy_dummy_connect, .poll = prism2_poll, .transmit = prism2_transmit, .irq = prism2_irq};
}
static const legacy_nic_operations prism2_pci_operations = prism2_operations();
static const legacy_nic_operations prism2_plx_operations = prism2_operations();

// ---- initialisation and join ------------------------------------------------------------

static void prism2_report(int rc, const char* message) {
	if (rc)
		printf(message, rc);
}

// 1 once joined to an access point, else 0.
static int prism2_init(legacy_nic* nic, hfa384x_state* hw, const legacy_nic_operations* ops) {
	nic->irqno = 0;
	nic->priv_data = hw;
	prism2_report(hfa384x_cmd(hw, CMD_INIT, 0), "Initialize command returned %#hx\n");
	hfa_write(hw, HFA_INTEN, 0);
	hfa_write(hw, HFA_EVACK, 0xffff);
	hfa384x_get_config(hw, RID_CNFOWNMACADDR, nic->node_addr);

	prism2_report(hfa384x_set_config_u16(hw, RID_CNFMAXDATALEN, 0x0908),
		      "Set Max Data Length command returned %#hx\n");
	prism2_report(hfa384x_set_config_u16(hw, RID_TXRATECNTL, 0x000f), "Set Transmit Rate command returned %#hx\n");
	prism2_report(hfa384x_set_config_u16(hw, RID_CNFAUTHENTICATION, 1),
		      "Set Authentication Type command returned %#hx\n");
	static const uint8_t any_ssid[34] = {}; // length 0: any network
	prism2_report(hfa384x_set_config(hw, RID_CNFDESIREDSSID, any_ssid, sizeof(any_ssid)),
		      "Set SSID command returned %#hx\n");
	prism2_report(hfa384x_set_config_u16(hw, RID_CNFPORTTYPE, 1), "Set port type command returned %#hx\n");
	prism2_report(hfa384x_cmd(hw, CMD_ENABLE, 0), "Enable command returned %#hx\n");

	for (int attempt = 1;; attempt++) {
		if (attempt > 2) {
			printf("Too many failed attempts - aborting\n");
			return 0;
		}
		printf("Attempting to autojoin to any available access point (attempt %d)...", attempt);
		if (!hfa384x_wait_for_event(hw, EV_INFO, 0, 1000, 2000, "Info event"))
			return 0;
		printf("done\n");
		uint16_t fid = hfa_read(hw, HFA_INFOFID);
		uint16_t words;
		if (copy_from_bap(hw, fid, 0, &words, sizeof(words)) != 0)
			return 0;
		// The type word, then the link status: what is beyond the buffer is not read.
		uint16_t info[INFO_MAX_WORDS] = {};
		unsigned read = words < INFO_MAX_WORDS ? words : INFO_MAX_WORDS;
		if (copy_from_bap(hw, fid, 2, info, 2 * read) != 0)
			return 0;
		if (info[0] != INFO_LINKSTATUS) {
			printf("Unexpected info frame type %#hx (not LinkStatus type)\n", info[0]);
			return 0;
		}
		if (info[1] != LINK_CONNECTED) {
			printf("Link not connected (status %#hx)\n", info[1]);
			continue;
		}
		break;
	}
	hfa384x_get_config(hw, RID_CURRENTBSSID, hw->bssid);
	nic->nic_op = ops;
	return 1;
}

// ---- the two builds --------------------------------------------------------------------

static int prism2_pci_probe_body(legacy_nic* nic, pci_device* pci) {
	printf("Prism2.5 has registers at %#lx\n", static_cast<unsigned long>(pci->membase));
	nic->ioaddr = static_cast<uint32_t>(pci->membase);
	nic->irqno = 0;
	prism2_pci_state = {};
	prism2_pci_state.regs = io_window::mmio(pci->membase, HFA_IO_LEN << 1);
	prism2_pci_state.shift = 1;
	return prism2_init(nic, &prism2_pci_state, &prism2_pci_operations);
}

// The tuple strings from `p` on, every second byte, each ended by a zero byte, the list
// by an empty string; nothing is read beyond `end`, the tuple's own end.
static void prism2_print_cis_strings(const io_window& attr, uint64_t p, uint64_t end) {
	for (bool first = true; p < end; first = false) {
		if (attr.read8(p) == 0)
			break;
		if (!first)
			printf(" ");
		for (uint8_t c; p < end && (c = attr.read8(p)) != 0; p += 2)
			printf("%c", c);
		p += 2; // the string's zero byte
	}
	printf("\n");
}

// Walks the card information structure (one byte in each even address) for a version
// tuple: the card is there when one is found.
static bool prism2_find_card(const io_window& attr) {
	bool found = false;
	uint64_t end = attr.len();
	for (uint64_t p = 0; p + 2 < end;) {
		uint8_t code = attr.read8(p);
		if (code == CISTPL_END)
			break;
		uint8_t link = attr.read8(p + 2);
		uint64_t next = p + 2 * uint64_t(link) + 4;
		if (code == CISTPL_VERS_1) {
			printf("...found ");
			prism2_print_cis_strings(attr, p + 8, next < end ? next : end);
			found = true;
		}
		p = next;
	}
	return found;
}

static int prism2_plx_probe_body(legacy_nic* nic, pci_device* pci) {
	uint32_t local = 0, attr_addr = 0, iobase = 0;
	pci_read_config_dword(pci, PLX_LOCAL_CONFIG, &local);
	pci_read_config_dword(pci, PLX_ATTR_MEMORY, &attr_addr);
	pci_read_config_dword(pci, PLX_IO_BASE, &iobase);
	local &= ~3u, iobase &= ~3u;
	printf("PLX9052 has local config registers at %#x\n", local);
	printf("Prism2 has attribute memory at %#x and I/O base at %#x\n", attr_addr, iobase);
	printf("Searching for PCMCIA card...\n");

	// The walk stays inside the window the bridge decodes, and the option register too.
	uint32_t attr_len = pci_bar_size(pci, PLX_ATTR_MEMORY);
	io_window attr = io_window::mmio(attr_addr, attr_len);
	bool found = attr_len && prism2_find_card(attr);
	if (!found)
		printf("...nothing found\n");
	if (attr_len > CIS_COR)
		attr.write8(CIS_COR, COR_CONFIG1_LEVEL);
	if (!found)
		return 0;
	nic->irqno = 0;
	nic->ioaddr = iobase;
	prism2_plx_state = {};
	prism2_plx_state.regs = io_window::port(static_cast<uint16_t>(iobase), HFA_IO_LEN);
	prism2_plx_state.shift = 0;
	return prism2_init(nic, &prism2_plx_state, &prism2_plx_operations);
}

static void prism2_disable(legacy_nic*, pci_device*) {}
static void* prism2_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

static constexpr const legacy_driver* prism2_pci_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, prism2_get_drvdata, prism2_pci_probe_body, prism2_disable>;
static constexpr const legacy_driver* prism2_plx_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, prism2_get_drvdata, prism2_plx_probe_body, prism2_disable>;

static int prism2_pci_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, prism2_pci_legacy); }
static void prism2_pci_remove(pci_device* pci) { legacy_remove(pci, prism2_pci_legacy); }
static int prism2_plx_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, prism2_plx_legacy); }
static void prism2_plx_remove(pci_device* pci) { legacy_remove(pci, prism2_plx_legacy); }

static const pci_device_id prism2_pci_nics[] = {
	{"prism2_pci", 0x1260, 0x3873, 0},
};

static const pci_device_id prism2_plx_nics[] = {
	{"ma301", 0x1385, 0x4100, 0},     {"3c-airconnect", 0x10b7, 0x7770, 0}, {"ss1023", 0x111a, 0x1023, 0},
	{"correga", 0x15e8, 0x0130, 0},   {"smc2602w", 0x1638, 0x1100, 0},      {"gl24110p", 0x16ab, 0x1100, 0},
	{"16ab-1101", 0x16ab, 0x1101, 0}, {"wdt11", 0x16ab, 0x1102, 0},         {"usr2415", 0x16ec, 0x3685, 0},
	{"f5d6000", 0xec80, 0xec00, 0},   {"emobility", 0x126c, 0x8030, 0},
};

PCI_DRIVER(PCI_ORDER_PRISM2_PCI)
prism2_pci_driver = {
	.ids = prism2_pci_nics,
	.id_count = TARN_ARRAY_SIZE(prism2_pci_nics),
	.probe = prism2_pci_probe,
	.remove = prism2_pci_remove,
};

PCI_DRIVER(PCI_ORDER_PRISM2_PLX)
prism2_plx_driver = {
	.ids = prism2_plx_nics,
	.id_count = TARN_ARRAY_SIZE(prism2_plx_nics),
	.probe = prism2_plx_probe,
	.remove = prism2_plx_remove,
};

} // namespace tarn
