// Intel 8255x (EtherExpress Pro/100) driver: the command unit runs a ring of four
// transmit blocks, each suspending it, and is resumed per frame; the receive unit runs
// along a list of up to four descriptors that grows at its end as buffers come back,
// and is restarted only when it ran out.
#include "drivers/net/eepro100.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/spi.h"
#include "drivers/bus/threewire.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// Waits: the command byte is polled 1000 times 1 us apart, the MDI 256 times 16 us
// apart, the configure block 10 times 1 ms apart; each reset settles in 20 us.
constexpr unsigned EEPRO100_SCB_POLLS = 1000;
constexpr unsigned EEPRO100_MDI_POLLS = 256;
constexpr unsigned EEPRO100_MDI_DELAY_US = 16;
constexpr unsigned EEPRO100_CONFIG_POLLS = 10;
constexpr unsigned EEPRO100_RESET_DELAY_US = 20;
constexpr unsigned EEPRO100_EEPROM_LARGE_ADDR_BITS = 8;
constexpr unsigned EEPRO100_EEPROM_SMALL_ADDR_BITS = 6;
constexpr unsigned EEPRO100_SPI_MODE = SPI_MODE_SSPOL;
// PHY types that need the PHY's register 0x17 adjusted at open.
constexpr uint16_t EEPRO100_PHY_TYPE_A = 4;
constexpr uint16_t EEPRO100_PHY_TYPE_B = 10;
constexpr unsigned EEPRO100_PHY_REG_FIXUP = 0x17;
constexpr uint16_t EEPRO100_PHY_FIXUP_BITS = 0x0422;

constexpr uint8_t eepro100_config_bytes[EEPRO100_CONFIG_BYTES] = {
	0x16, 0x88, 0x00, 0x00, 0x00, 0x80, 0x32, 0x03, 0x01, 0x00, 0x2e,
	0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf2, 0x80, 0x3f, 0x0d,
};

struct eepro100_private {
	io_window io;
	uint32_t stats[24]; // dump-counters area; the controller writes it only on request
	uint16_t phy;       // EEPROM word 6
	eepro100_tcb* tcbs;
	eepro100_tcb* tcur;     // last block handed to the controller
	eepro100_tcb* tcb_tail; // oldest block not yet completed
	eepro100_rfd* rfd[EEPRO100_NUM_RX];
	io_buffer* rx_iob[EEPRO100_NUM_RX];
	eepro100_rfd* rx_end; // the posted descriptor that ends the list; null when none is
	unsigned cur_rx;
	bool cu_start; // the configuration chain ran: the next transmit starts the unit
	spi_bit_basher spibit;
	spi_device eeprom;
};

static eepro100_private* eepro100_of(net_device* netdev) { return static_cast<eepro100_private*>(netdev->priv); }
static uint16_t eepro100_status(eepro100_private* priv) { return priv->io.read16(EEPRO100_SCB_STATUS); }
static uint32_t eepro100_bus(const volatile void* p) { return static_cast<uint32_t>(virt_to_bus(p)); }

// ---- the System Control Block ----------------------------------------------------------------

// The command byte left non-zero: the last command is still pending.
static uint8_t eepro100_scb_wait(eepro100_private* priv) {
	uint8_t cmd = 0;
	for (unsigned i = 0; i < EEPRO100_SCB_POLLS; i++) {
		cmd = priv->io.read8(EEPRO100_SCB_CMD);
		if (!cmd)
			break;
		udelay(1);
	}
	return cmd;
}

// A command is not issued while the previous one is pending.
static int eepro100_scb_cmd(eepro100_private* priv, uint32_t pointer, uint8_t cmd) {
	if (eepro100_scb_wait(priv))
		return EEPRO100_ETIMEDOUT_SCB;
	priv->io.write32(EEPRO100_SCB_POINTER, pointer);
	priv->io.write8(EEPRO100_SCB_CMD, cmd);
	return 0;
}

static void eepro100_mask(eepro100_private* priv, uint16_t value) { priv->io.write16(EEPRO100_SCB_CMD, value); }

static void eepro100_reset(eepro100_private* priv) {
	priv->io.write32(EEPRO100_SCB_PORT, EEPRO100_PORT_SELECTIVE_RESET);
	eepro100_status(priv);
	udelay(EEPRO100_RESET_DELAY_US);
	priv->io.write32(EEPRO100_SCB_PORT, EEPRO100_PORT_SOFTWARE_RESET);
	eepro100_status(priv);
	udelay(EEPRO100_RESET_DELAY_US);
	eepro100_mask(priv, EEPRO100_IRQ_DISABLE);
}

// One MDI frame; the controller sets the ready bit when it has run it.
static uint32_t eepro100_mdi(eepro100_private* priv, uint32_t value) {
	priv->io.write32(EEPRO100_SCB_MDI, value);
	uint32_t mdi = 0;
	for (unsigned i = 0; i < EEPRO100_MDI_POLLS; i++) {
		mdi = priv->io.read32(EEPRO100_SCB_MDI);
		if (mdi & EEPRO100_MDI_READY)
			break;
		udelay(EEPRO100_MDI_DELAY_US);
	}
	return mdi;
}

// ---- EEPROM lines ----------------------------------------------------------------------------

// By SPI line number: clock, data to the EEPROM, data from it, select.
static const uint16_t eepro100_ee_lines[] = {
	EEPRO100_EE_CLOCK,
	EEPRO100_EE_TO_EEPROM,
	EEPRO100_EE_FROM_EEPROM,
	EEPRO100_EE_SELECT,
};

static eepro100_private* eepro100_of_basher(bit_basher* basher) {
	return container_of(basher, eepro100_private, spibit.basher);
}

static int eepro100_spi_read_bit(bit_basher* basher, unsigned int line) {
	eepro100_private* priv = eepro100_of_basher(basher);
	return (priv->io.read16(EEPRO100_SCB_EEPROM) & eepro100_ee_lines[line]) ? 1 : 0;
}

static void eepro100_spi_write_bit(bit_basher* basher, unsigned int line, unsigned long data) {
	eepro100_private* priv = eepro100_of_basher(basher);
	uint16_t mask = eepro100_ee_lines[line];
	uint16_t reg = priv->io.read16(EEPRO100_SCB_EEPROM);
	priv->io.write16(EEPRO100_SCB_EEPROM, static_cast<uint16_t>((reg & ~mask) | (data & mask)));
}

static const bit_basher_operations eepro100_basher_operations = {
	.open = nullptr,
	.close = nullptr,
	.write = eepro100_spi_write_bit,
	.read = eepro100_spi_read_bit,
};

// A 93C46 answers 6 address bits and holds 64 words, a 93C66 8 bits and 256 words.
static int eepro100_init_eeprom(eepro100_private* priv) {
	priv->spibit.bus.mode = EEPRO100_SPI_MODE;
	priv->spibit.basher.op = &eepro100_basher_operations;
	init_spi_bit_basher(&priv->spibit);
	spi_device* eeprom = &priv->eeprom;
	eeprom->nvs = {
		.word_len_log2 = 1,
		.size = EEPRO100_EEPROM_WORDS_SMALL,
		.block_size = 1,
		.read = threewire_read,
		.write = threewire_write,
	};
	eeprom->bus = &priv->spibit.bus;
	eeprom->command_len = THREEWIRE_CMD_LEN;
	eeprom->address_len = EEPRO100_EEPROM_SMALL_ADDR_BITS;
	int rc = threewire_detect_address_len(eeprom);
	if (rc != 0)
		return rc;
	if (eeprom->address_len == EEPRO100_EEPROM_LARGE_ADDR_BITS)
		eeprom->nvs.size = EEPRO100_EEPROM_WORDS_LARGE;
	return 0;
}

// ---- receive ---------------------------------------------------------------------------------

// A stopped unit is restarted at the oldest descriptor, but only while that one is
// still empty: one the unit filled after the last look is taken first, since restarting
// there would have the unit write into a buffer that is about to be handed up.
static void eepro100_check_ru(eepro100_private* priv) {
	uint16_t status = eepro100_status(priv);
	unsigned rus = (status >> EEPRO100_STATUS_RUS_SHIFT) & EEPRO100_STATUS_RUS_MASK;
	const volatile eepro100_rfd* rfd = priv->rfd[priv->cur_rx];
	if (!(EEPRO100_RUS_STOPPED_MASK & (1u << rus)) || !rfd || rfd->status)
		return;
	if (eepro100_scb_cmd(priv, eepro100_bus(rfd), EEPRO100_RUC_START) == 0)
		eepro100_scb_wait(priv);
}

// Each new descriptor ends the list and is linked after the one that ended it before,
// whether refilled in this pass or still waiting for a frame: the unit, reading a
// descriptor's command only once it has filled it, runs on into the new buffers
// instead of suspending. The posted descriptors stay one run in slot order from
// cur_rx, so a buffer that cannot be had leaves the slots after it empty too.
static void eepro100_refill_rx(eepro100_private* priv) {
	for (unsigned i = 0; i < EEPRO100_NUM_RX; i++) {
		unsigned slot = (priv->cur_rx + i) % EEPRO100_NUM_RX;
		if (priv->rfd[slot] || priv->rx_iob[slot])
			continue;
		io_buffer* iobuf = alloc_iob(EEPRO100_RX_BUF_LEN);
		if (!iobuf)
			break;
		auto* rfd = static_cast<eepro100_rfd*>(iobuf->data);
		*rfd = {
			.status = 0,
			.command = EEPRO100_RFD_LAST,
			.link = 0,
			.rbd_addr = EEPRO100_RFD_NO_RBD,
			.count = 0,
			.size = EEPRO100_RFD_SIZE,
		};
		iob_reserve(iobuf, sizeof(*rfd));
		wmb();
		if (eepro100_rfd* end = priv->rx_end) {
			end->link = eepro100_bus(rfd);
			wmb();
			end->command = 0;
		}
		priv->rx_end = rfd;
		priv->rfd[slot] = rfd;
		priv->rx_iob[slot] = iobuf;
	}
	wmb();
	eepro100_check_ru(priv);
}

static void eepro100_empty_rx(eepro100_private* priv) {
	for (unsigned i = 0; i < EEPRO100_NUM_RX; i++) {
		free_iob(priv->rx_iob[i]);
		priv->rx_iob[i] = nullptr;
		priv->rfd[i] = nullptr;
	}
	priv->rx_end = nullptr;
}

static void eepro100_poll_rx(net_device* netdev) {
	eepro100_private* priv = eepro100_of(netdev);
	while (priv->rfd[priv->cur_rx] && priv->rx_iob[priv->cur_rx]) {
		const volatile eepro100_rfd* rfd = priv->rfd[priv->cur_rx];
		uint16_t status = rfd->status;
		if (!status)
			break;
		rmb();
		io_buffer* iobuf = priv->rx_iob[priv->cur_rx];
		size_t len = rfd->count & EEPRO100_RFD_COUNT_MASK;
		priv->rfd[priv->cur_rx] = nullptr;
		priv->rx_iob[priv->cur_rx] = nullptr;
		priv->cur_rx = (priv->cur_rx + 1) % EEPRO100_NUM_RX;
		// The buffer is the stack's from here on: nothing is linked after it any more.
		if (rfd == priv->rx_end)
			priv->rx_end = nullptr;
		if ((status & EEPRO100_RFD_STATUS_MASK) != EEPRO100_RFD_OK)
			netdev_rx_err(netdev, iobuf, EEPRO100_EINVAL);
		else if (len < ETH_HLEN || len > EEPRO100_RFD_SIZE || len > iob_tailroom(iobuf))
			netdev_rx_err(netdev, iobuf, EEPRO100_EINVAL_LEN);
		else {
			iob_put(iobuf, len);
			netdev_rx(netdev, iobuf);
		}
	}
}

// ---- transmit --------------------------------------------------------------------------------

static int eepro100_transmit(net_device* netdev, io_buffer* iobuf) {
	eepro100_private* priv = eepro100_of(netdev);
	eepro100_tcb* tcb = priv->tcur->next;
	if (tcb->status || tcb->iobuf)
		return EEPRO100_ENOBUFS;
	tcb->command = EEPRO100_TCB_COMMAND;
	tcb->count = EEPRO100_TCB_COUNT;
	tcb->buf_addr = eepro100_bus(iobuf->data);
	tcb->buf_len = static_cast<uint32_t>(iob_len(iobuf)) & EEPRO100_TBD_LEN_MASK;
	tcb->iobuf = iobuf;
	wmb();

	// A command that stays pending is not issued: the block is taken back and the
	// stack completes the buffer with the error.
	int rc;
	uint16_t cus = (eepro100_status(priv) >> EEPRO100_STATUS_CUS_SHIFT) & EEPRO100_STATUS_CUS_MASK;
	if (priv->cu_start || cus == EEPRO100_STATUS_CUS_IDLE) {
		rc = eepro100_scb_cmd(priv, eepro100_bus(tcb), EEPRO100_CUC_START);
		if (rc == 0)
			priv->cu_start = false;
	} else if (eepro100_scb_wait(priv)) {
		rc = EEPRO100_ETIMEDOUT_SCB;
	} else {
		// The unit continues from the block it suspended on, past it to this one.
		priv->io.write32(EEPRO100_SCB_POINTER, 0);
		priv->tcur->command = static_cast<uint16_t>(priv->tcur->command & ~EEPRO100_CB_SUSPEND);
		wmb();
		priv->io.write8(EEPRO100_SCB_CMD, EEPRO100_CUC_RESUME);
		rc = 0;
	}
	if (rc != 0) {
		tcb->iobuf = nullptr;
		tcb->command = 0;
		return rc;
	}
	eepro100_scb_wait(priv);
	priv->tcur = tcb;
	return 0;
}

static void eepro100_poll_tx(net_device* netdev) {
	eepro100_private* priv = eepro100_of(netdev);
	for (;;) {
		eepro100_tcb* tcb = priv->tcb_tail;
		uint16_t status = static_cast<const volatile eepro100_tcb*>(tcb)->status;
		if (!status || !tcb->iobuf)
			break;
		io_buffer* iobuf = tcb->iobuf;
		tcb->iobuf = nullptr;
		tcb->status = 0;
		priv->tcb_tail = tcb->next;
		netdev_tx_complete_err(netdev, iobuf, (status & EEPRO100_TCB_UNDERRUN) ? EEPRO100_EINVAL : 0);
	}
}

static void eepro100_poll(net_device* netdev) {
	eepro100_private* priv = eepro100_of(netdev);
	uint16_t status = eepro100_status(priv);
	priv->io.write16(EEPRO100_SCB_STATUS, status);
	status = eepro100_status(priv);
	if (!(status & EEPRO100_STATUS_POLL_MASK))
		return;
	eepro100_poll_tx(netdev);
	eepro100_poll_rx(netdev);
	eepro100_refill_rx(priv);
}

static void eepro100_irq(net_device* netdev, int enable) {
	eepro100_mask(eepro100_of(netdev), enable ? EEPRO100_IRQ_ENABLE : EEPRO100_IRQ_DISABLE);
}

// ---- open and close --------------------------------------------------------------------------

static int eepro100_alloc_tx(eepro100_private* priv) {
	constexpr size_t len = EEPRO100_NUM_TX * sizeof(eepro100_tcb);
	priv->tcbs = static_cast<eepro100_tcb*>(alloc_memblock(len, 2, 0));
	if (!priv->tcbs)
		return EEPRO100_ENOMEM;
	for (unsigned i = 0; i < EEPRO100_NUM_TX; i++) {
		eepro100_tcb* tcb = &priv->tcbs[i];
		eepro100_tcb* next = &priv->tcbs[(i + 1) % EEPRO100_NUM_TX];
		*tcb = {
			.status = 0,
			.command = 0,
			.link = eepro100_bus(next),
			.tbd_addr = eepro100_bus(&tcb->buf_addr),
			.count = EEPRO100_TCB_COUNT,
			.buf_addr = 0,
			.buf_len = 0,
			.iobuf = nullptr,
			.next = next,
		};
	}
	priv->tcb_tail = &priv->tcbs[0];
	priv->tcur = &priv->tcbs[EEPRO100_NUM_TX - 1];
	return 0;
}

static void eepro100_free_tx(eepro100_private* priv) {
	free_memblock(priv->tcbs, EEPRO100_NUM_TX * sizeof(eepro100_tcb));
	priv->tcbs = priv->tcur = priv->tcb_tail = nullptr;
}

static void eepro100_phy_fixup(eepro100_private* priv) {
	uint16_t type = (priv->phy >> EEPRO100_PHY_TYPE_SHIFT) & EEPRO100_PHY_TYPE_MASK;
	if (type != EEPRO100_PHY_TYPE_A && type != EEPRO100_PHY_TYPE_B)
		return;
	uint32_t where = (uint32_t(priv->phy & EEPRO100_PHY_ADDR_MASK) << EEPRO100_MDI_PHY_SHIFT) |
			 (EEPRO100_PHY_REG_FIXUP << EEPRO100_MDI_REG_SHIFT);
	uint32_t value = eepro100_mdi(priv, EEPRO100_MDI_READ | where) & 0xffff;
	eepro100_mdi(priv, EEPRO100_MDI_WRITE | where | value | EEPRO100_PHY_FIXUP_BITS);
}

// The individual address, then the configuration, each run once by the command unit,
// which suspends after the configure block.
static int eepro100_configure(net_device* netdev) {
	eepro100_private* priv = eepro100_of(netdev);
	auto* ia = static_cast<eepro100_ia_block*>(alloc_memblock(sizeof(eepro100_ia_block), 2, 0));
	auto* cfg = static_cast<eepro100_config_block*>(alloc_memblock(sizeof(eepro100_config_block), 2, 0));
	int rc = EEPRO100_ENOMEM;
	if (!ia || !cfg)
		goto out;
	memset(cfg, 0, sizeof(*cfg));
	cfg->command = EEPRO100_CB_SUSPEND | EEPRO100_CB_CONFIGURE;
	cfg->link = eepro100_bus(priv->tcbs);
	memcpy(cfg->config, eepro100_config_bytes, sizeof(cfg->config));
	memset(ia, 0, sizeof(*ia));
	ia->command = EEPRO100_CB_IA;
	ia->link = eepro100_bus(cfg);
	memcpy(ia->addr, netdev->ll_addr, ETH_ALEN);
	wmb();
	rc = eepro100_scb_cmd(priv, eepro100_bus(ia), EEPRO100_CUC_START);
	if (rc != 0)
		goto out;
	eepro100_scb_wait(priv);
	priv->cu_start = true;
	rc = EEPRO100_ETIMEDOUT_CONFIG;
	for (unsigned i = 0; i < EEPRO100_CONFIG_POLLS; i++) {
		if (static_cast<volatile eepro100_config_block*>(cfg)->status) {
			rc = 0;
			break;
		}
		mdelay(1);
	}
	// A chain that never completed may still be read: stop the controller first.
	if (rc != 0)
		eepro100_reset(priv);
out:
	free_memblock(cfg, sizeof(eepro100_config_block));
	free_memblock(ia, sizeof(eepro100_ia_block));
	return rc;
}

static int eepro100_open(net_device* netdev) {
	eepro100_private* priv = eepro100_of(netdev);
	eepro100_mask(priv, EEPRO100_IRQ_DISABLE);
	int rc = eepro100_scb_cmd(priv, 0, EEPRO100_RUC_LOAD_BASE);
	if (rc == 0)
		rc = eepro100_scb_cmd(priv, eepro100_bus(priv->stats), EEPRO100_CUC_DUMP_ADDR);
	if (rc == 0)
		rc = eepro100_scb_cmd(priv, 0, EEPRO100_CUC_LOAD_BASE);
	if (rc != 0)
		goto err_reset;

	priv->cur_rx = 0;
	eepro100_refill_rx(priv);
	rc = eepro100_alloc_tx(priv);
	if (rc != 0)
		goto err_rx;
	eepro100_phy_fixup(priv);
	rc = eepro100_configure(netdev);
	if (rc != 0)
		goto err_tx;
	if (priv->rfd[0] && eepro100_scb_cmd(priv, eepro100_bus(priv->rfd[0]), EEPRO100_RUC_START) == 0)
		eepro100_scb_wait(priv);
	return 0;

err_tx:
	eepro100_reset(priv);
	eepro100_free_tx(priv);
err_rx:
	eepro100_reset(priv);
	eepro100_empty_rx(priv);
err_reset:
	eepro100_reset(priv);
	return rc;
}

static void eepro100_close(net_device* netdev) {
	eepro100_private* priv = eepro100_of(netdev);
	eepro100_mask(priv, EEPRO100_IRQ_DISABLE);
	priv->io.write16(EEPRO100_SCB_STATUS, eepro100_status(priv));
	eepro100_reset(priv);
	eepro100_empty_rx(priv);
	// Buffers still in blocks are the stack's; it completes them itself at close.
	eepro100_free_tx(priv);
}

static const net_device_operations eepro100_operations = {
	.open = eepro100_open,
	.close = eepro100_close,
	.transmit = eepro100_transmit,
	.poll = eepro100_poll,
	.irq = eepro100_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int eepro100_probe(pci_device* pci) {
	if (!pci->ioaddr)
		return EEPRO100_EINVAL;
	net_device* netdev = alloc_ethernet_netdev(sizeof(eepro100_private));
	if (!netdev)
		return EEPRO100_ENOMEM;
	netdev->op = &eepro100_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	adjust_pci_device(pci);
	eepro100_private* priv = eepro100_of(netdev);
	priv->io = io_window::port(static_cast<uint16_t>(pci->ioaddr), EEPRO100_IO_LEN);
	eepro100_reset(priv);

	int rc = eepro100_init_eeprom(priv);
	if (rc == 0)
		rc = nvs_read(&priv->eeprom.nvs, EEPRO100_EEPROM_MAC, netdev->hw_addr, ETH_ALEN);
	if (rc == 0)
		rc = nvs_read(&priv->eeprom.nvs, EEPRO100_EEPROM_PHY, &priv->phy, sizeof(priv->phy));
	if (rc == 0)
		rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	netdev_link_up(netdev);
	return 0;

err:
	eepro100_reset(priv);
	netdev_nullify(netdev);
	netdev_put(netdev);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

static void eepro100_remove(pci_device* pci) {
	auto* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	eepro100_reset(eepro100_of(netdev));
	netdev_nullify(netdev);
	netdev_put(netdev);
}

static const pci_device_id eepro100_nics[] = {
	{"id1029", 0x8086, 0x1029, 0},        {"id1030", 0x8086, 0x1030, 0},
	{"82801cam", 0x8086, 0x1031, 0},      {"eepro100-1032", 0x8086, 0x1032, 0},
	{"eepro100-1033", 0x8086, 0x1033, 0}, {"eepro100-1034", 0x8086, 0x1034, 0},
	{"eepro100-1035", 0x8086, 0x1035, 0}, {"eepro100-1036", 0x8086, 0x1036, 0},
	{"eepro100-1037", 0x8086, 0x1037, 0}, {"id1038", 0x8086, 0x1038, 0},
	{"82562et", 0x8086, 0x1039, 0},       {"id103a", 0x8086, 0x103a, 0},
	{"82562etb", 0x8086, 0x103b, 0},      {"eepro100-103c", 0x8086, 0x103c, 0},
	{"eepro100-103d", 0x8086, 0x103d, 0}, {"eepro100-103e", 0x8086, 0x103e, 0},
	{"prove", 0x8086, 0x1051, 0},         {"82551qm", 0x8086, 0x1059, 0},
	{"82559er", 0x8086, 0x1209, 0},       {"82865", 0x8086, 0x1227, 0},
	{"82556", 0x8086, 0x1228, 0},         {"eepro100", 0x8086, 0x1229, 0},
	{"82562em", 0x8086, 0x2449, 0},       {"82562-1", 0x8086, 0x2459, 0},
	{"82562-2", 0x8086, 0x245d, 0},       {"82562ez", 0x8086, 0x1050, 0},
	{"82562-3", 0x8086, 0x1065, 0},       {"eepro100-5200", 0x8086, 0x5200, 0},
	{"eepro100-5201", 0x8086, 0x5201, 0}, {"82562-3", 0x8086, 0x1092, 0},
	{"eepro100-27dc", 0x8086, 0x27dc, 0}, {"82552", 0x8086, 0x10fe, 0},
};

PCI_DRIVER(PCI_ORDER_EEPRO100)
eepro100_driver = {
	.ids = eepro100_nics,
	.id_count = TARN_ARRAY_SIZE(eepro100_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = eepro100_probe,
	.remove = eepro100_remove,
};

} // namespace tarn
