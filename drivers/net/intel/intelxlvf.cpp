// Intel 40 GbE virtual-function driver (XL710, X722 and the adaptive VF): the 40 GbE
// driver's admin queue and rings on the VF's register layout, with the queue pair
// configured by virtual-channel messages to the physical function's driver.
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/net/intel/intelxl.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t INTELXLVF_VFINT_DYN_CTL0 = 0x5c00;
// Both admin queues share this base. Their offset tables below are indexed by intelxl_admin_reg,
// so the command queue's tail is at 0x6000 + 0x2400 = 0x8400 and the event queue's at 0x6000 +
// 0x1000 = 0x7000.
constexpr uint32_t INTELXLVF_ADMIN_BASE = 0x6000;
constexpr uint32_t intelxlvf_admin_command_regs[] = {0x1c00, 0x1800, 0x0800, 0x0400, 0x2400};
constexpr uint32_t intelxlvf_admin_event_regs[] = {0x0c00, 0x0000, 0x2000, 0x1400, 0x1000};
constexpr uint32_t INTELXLVF_QTX_TAIL = 0x0000;
constexpr uint32_t INTELXLVF_QRX_TAIL = 0x2000;
constexpr uint32_t INTELXLVF_VFGEN_RSTAT = 0x8800;
constexpr uint32_t INTELXLVF_VFGEN_RSTAT_MASK = 0x3;
constexpr uint32_t INTELXLVF_VFGEN_RSTAT_ACTIVE = 2;

constexpr unsigned INTELXLVF_FLR_DELAY_MS = 100;
constexpr unsigned INTELXLVF_RESET_DELAY_MS = 100;
constexpr unsigned INTELXLVF_RESET_WAIT_MS = 1000;
constexpr unsigned INTELXLVF_ANSWER_WAIT_MS = 2000;

// Virtual-channel opcodes and their messages.
constexpr uint32_t INTELXLVF_RESET = 2;
constexpr uint32_t INTELXLVF_GET_RESOURCES = 3;
// Byte offsets into the answer copied to vbuf: the VSI number takes bytes 20 and 21, the MAC
// address bytes 30 to 35.
constexpr unsigned INTELXLVF_RESOURCES_VSI = 20;
constexpr unsigned INTELXLVF_RESOURCES_MAC = 30;
constexpr uint32_t INTELXLVF_CONFIG_QUEUES = 6;
constexpr size_t INTELXLVF_CONFIG_QUEUES_LEN = 136;
constexpr uint32_t INTELXLVF_CONFIG_IRQ = 7;
constexpr size_t INTELXLVF_CONFIG_IRQ_LEN = 26;
constexpr uint32_t INTELXLVF_ENABLE_QUEUES = 8;
constexpr uint32_t INTELXLVF_DISABLE_QUEUES = 9;
constexpr size_t INTELXLVF_QUEUES_LEN = 12;
constexpr uint32_t INTELXLVF_PROMISC = 14;
constexpr size_t INTELXLVF_PROMISC_LEN = 4;
constexpr uint16_t INTELXLVF_PROMISC_UNICAST = 1u << 0;
constexpr uint16_t INTELXLVF_PROMISC_MULTICAST = 1u << 1;
constexpr uint32_t INTELXLVF_EVENT = 17;
constexpr uint32_t INTELXLVF_EVENT_LINK = 1;
// Unlike the promiscuous flags above, this is a byte offset into the event message, not a bit.
constexpr unsigned INTELXLVF_EVENT_LINK_UP = 8;

constexpr unsigned INTELXLVF_OBJECT = error_object(driver_object::intel_40g_vf);
constexpr int INTELXLVF_ENOMEM = make_error(ENOMEM, INTELXLVF_OBJECT);
constexpr int INTELXLVF_ENODEV = make_error(ENODEV, INTELXLVF_OBJECT);
constexpr int INTELXLVF_ENXIO = make_error(ENXIO, INTELXLVF_OBJECT);
constexpr int INTELXLVF_ETIMEDOUT_ANSWER = make_error(ETIMEDOUT, INTELXLVF_OBJECT, 1);
constexpr int INTELXLVF_ETIMEDOUT_RESET = make_error(ETIMEDOUT, INTELXLVF_OBJECT, 2);
constexpr int INTELXLVF_EIO = make_error(EIO, INTELXLVF_OBJECT);

// T sets how many bytes are written, so callers name it: a bare 1 would be an int and, put at
// offset 2, would also overwrite bytes 4 and 5. The copy goes through memcpy, so the offset needs
// no alignment, and the value keeps the host's byte order.
template <typename T> static void intelxlvf_put(uint8_t* msg, unsigned offset, T value) {
	memcpy(msg + offset, &value, sizeof(value));
}

// ---- messages to and from the physical function ----------------------------------------------

// Sends the message already in the command buffer and waits for its answer.
static int intelxlvf_admin_command(net_device* netdev, uint32_t opcode, size_t len) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	desc->opcode = INTELXL_ADMIN_SEND_TO_PF;
	desc->cookie = opcode;
	// A request without a body, such as INTELXLVF_GET_RESOURCES, attaches no buffer. With a body,
	// len must stay within the 256-byte admin buffer; the longest message here is 136 bytes.
	if (len) {
		desc->flags = INTELXL_ADMIN_FL_OUT;
		desc->len = uint16_t(len);
	}
	// Marked outstanding before the send, so that whichever poll meets the answer can match it.
	// intelxlvf_admin_event sets this back to zero, which is what the loop below waits for; hence
	// zero cannot serve as a request's opcode.
	intelxl->vopcode = opcode;
	// Success here covers only the admin command itself. The physical function's verdict comes
	// later as a separate event, whose result lands in vret.
	int rc = intelxl_admin_command(intelxl);
	if (rc != 0) {
		intelxl->vopcode = 0;
		return rc;
	}
	// Up to 2000 polls with 1 ms between them, so a silent physical function holds the caller for
	// at least two seconds. Link events that turn up meanwhile are handled by the same polling.
	for (unsigned i = 0; i < INTELXLVF_ANSWER_WAIT_MS; i++) {
		intelxl_poll_admin(netdev);
		if (!intelxl->vopcode)
			return intelxl->vret ? INTELXLVF_EIO : 0;
		mdelay(1);
	}
	// A late answer is not taken for the next request's.
	intelxl->vopcode = 0;
	return INTELXLVF_ETIMEDOUT_ANSWER;
}

// Sorts a message into the answer to the outstanding request, a link event, or something to drop.
// The answer is only stored here; intelxlvf_admin_command picks it up after its poll returns.
void intelxlvf_admin_event(net_device* netdev, const intelxl_admin_descriptor* desc, const uint8_t* buf) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	// The first test matters when nothing is outstanding: vopcode is then zero, and a message with
	// a zero cookie would otherwise pass for an answer.
	if (intelxl->vopcode && desc->cookie == intelxl->vopcode) {
		// The whole buffer is copied because the caller reads the answer after this handler has
		// returned. vbuf holds it until the next matched answer overwrites it.
		memcpy(intelxl->vbuf, buf, sizeof(intelxl->vbuf));
		intelxl->vret = desc->cookie_hi;
		intelxl->vopcode = 0;
		return;
	}
	if (desc->cookie != INTELXLVF_EVENT)
		return;
	uint32_t event;
	memcpy(&event, buf, sizeof(event));
	if (event != INTELXLVF_EVENT_LINK)
		return;
	if (buf[INTELXLVF_EVENT_LINK_UP])
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// ---- resets ----------------------------------------------------------------------------------

static void intelxlvf_reset_flr(pci_device* pci, int cap) {
	uint16_t control;
	pci_read_config_word(pci, unsigned(cap) + PCI_EXP_DEVCTL, &control);
	// Writing back the value just read keeps the other device-control settings. The function then
	// needs time before it is touched again, hence the delay.
	pci_write_config_word(pci, unsigned(cap) + PCI_EXP_DEVCTL, control | PCI_EXP_DEVCTL_FLR);
	mdelay(INTELXLVF_FLR_DELAY_MS);
}

// Reads before it sleeps, so a condition that already holds costs no delay. Otherwise it gives up
// after 1000 reads, about a second.
static int intelxlvf_wait(intelxl_nic* intelxl, uint32_t reg, uint32_t mask, uint32_t want) {
	for (unsigned i = 0; i < INTELXLVF_RESET_WAIT_MS; i++) {
		if ((intelxl->regs.read32(reg) & mask) == want)
			return 0;
		mdelay(1);
	}
	return INTELXLVF_ETIMEDOUT_RESET;
}

// The PF takes the admin queue down while it resets this function, then marks it active.
static int intelxlvf_reset_admin(intelxl_nic* intelxl) {
	// Built by hand rather than through intelxlvf_admin_command, which would wait for an answer on
	// a queue that this very request takes down. With vopcode left at zero, nothing is outstanding
	// across the reset.
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	desc->opcode = INTELXL_ADMIN_SEND_TO_PF;
	desc->cookie = INTELXLVF_RESET;
	intelxl_admin_command(intelxl);
	mdelay(INTELXLVF_RESET_DELAY_MS);
	// The event queue's enable bit has to drop first. VFGEN_RSTAT alone could still read active
	// from before the reset began, and the wait would end too early.
	int rc = intelxlvf_wait(intelxl, intelxl->event.reg(INTELXL_ADMIN_LEN), INTELXL_ADMIN_LEN_ENABLE, 0);
	if (rc == 0)
		rc = intelxlvf_wait(intelxl, INTELXLVF_VFGEN_RSTAT, INTELXLVF_VFGEN_RSTAT_MASK,
				    INTELXLVF_VFGEN_RSTAT_ACTIVE);
	// Done whether or not the waits succeeded. Probe sends its next request,
	// INTELXLVF_GET_RESOURCES, over this queue.
	intelxl_admin_reset(intelxl);
	return rc;
}

// ---- open and close --------------------------------------------------------------------------

static int intelxlvf_queues(net_device* netdev, uint32_t opcode) {
	// Serves both enabling and disabling, as the two messages differ only in opcode. The values at
	// offsets 4 and 8 are masks with one bit per queue, so 1 selects queue 0 alone.
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	uint8_t* msg = intelxl_admin_command_buffer(intelxl);
	intelxlvf_put<uint16_t>(msg, 0, uint16_t(intelxl->vsi));
	intelxlvf_put<uint32_t>(msg, 4, 1); // receive queue 0
	intelxlvf_put<uint32_t>(msg, 8, 1); // transmit queue 0
	return intelxlvf_admin_command(netdev, opcode, INTELXLVF_QUEUES_LEN);
}

// Describes the rings to the physical function, then ties both queues to vector 0. In the first
// message the header starts at byte 0, the transmit queue at 8 and the receive queue at 32. Both
// rings must already be allocated, since their bus addresses are sent.
static int intelxlvf_configure(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	auto vsi = uint16_t(intelxl->vsi);
	uint8_t* msg = intelxl_admin_command_buffer(intelxl);
	intelxlvf_put<uint16_t>(msg, 0, vsi);
	intelxlvf_put<uint16_t>(msg, 2, 1); // queue pairs
	intelxlvf_put<uint16_t>(msg, 8, vsi);
	// Ring lengths are counted in descriptors, not bytes: 64 of 16 bytes and 32 of 32 bytes each
	// fill the 1024-byte ring.
	intelxlvf_put<uint16_t>(msg, 12, INTELXL_TX_NUM_DESC);
	intelxlvf_put<uint64_t>(msg, 16, virt_to_bus(intelxl->tx.desc));
	intelxlvf_put<uint16_t>(msg, 32, vsi);
	intelxlvf_put<uint32_t>(msg, 36, INTELXL_RX_NUM_DESC);
	// Buffer size and largest frame are given the same value, so a frame fits in one receive
	// buffer. An MTU of 1500 gives (1500 + 273) rounded down to a multiple of 256, which is 1536.
	intelxlvf_put<uint32_t>(msg, 44, uint32_t(intelxl->mfs));
	intelxlvf_put<uint32_t>(msg, 48, uint32_t(intelxl->mfs));
	intelxlvf_put<uint64_t>(msg, 56, virt_to_bus(intelxl->rx.desc));
	int rc = intelxlvf_admin_command(netdev, INTELXLVF_CONFIG_QUEUES, INTELXLVF_CONFIG_QUEUES_LEN);
	if (rc != 0)
		return rc;

	// The buffer is fetched anew for each message, because the previous command has used up its
	// slot.
	msg = intelxl_admin_command_buffer(intelxl);
	intelxlvf_put<uint16_t>(msg, 0, 1); // vectors
	intelxlvf_put<uint16_t>(msg, 2, vsi);
	intelxlvf_put<uint16_t>(msg, 6, 1); // receive queue 0 on vector 0
	intelxlvf_put<uint16_t>(msg, 8, 1); // transmit queue 0 on vector 0
	return intelxlvf_admin_command(netdev, INTELXLVF_CONFIG_IRQ, INTELXLVF_CONFIG_IRQ_LEN);
}

// The order is fixed: mfs and the rings feed the configuration message, and the queues are enabled
// only once configured. The VSI number used throughout comes from intelxlvf_get_resources at
// probe.
static int intelxlvf_open(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl->mfs = intelxl_mfs(netdev->mtu);
	int rc = intelxl_alloc_ring(intelxl, &intelxl->tx);
	if (rc != 0)
		return rc;
	rc = intelxl_alloc_ring(intelxl, &intelxl->rx);
	if (rc != 0)
		goto err_rx;
	rc = intelxlvf_configure(netdev);
	if (rc != 0)
		goto err_configure;
	rc = intelxlvf_queues(netdev, INTELXLVF_ENABLE_QUEUES);
	if (rc != 0)
		goto err_configure;
	{
		// The enclosing braces end msg's scope before the labels, since C++ forbids the earlier
		// gotos to jump past its initialisation. The two flags combine to 3, asking for all
		// unicast and multicast frames.
		uint8_t* msg = intelxl_admin_command_buffer(intelxl);
		intelxlvf_put<uint16_t>(msg, 0, uint16_t(intelxl->vsi));
		intelxlvf_put<uint16_t>(msg, 2, INTELXLVF_PROMISC_UNICAST | INTELXLVF_PROMISC_MULTICAST);
		rc = intelxlvf_admin_command(netdev, INTELXLVF_PROMISC, INTELXLVF_PROMISC_LEN);
	}
	if (rc != 0)
		goto err_promisc;
	// The first poll fills the receive ring.
	return 0;

err_promisc:
	intelxlvf_queues(netdev, INTELXLVF_DISABLE_QUEUES);
err_configure:
	intelxl_free_ring(intelxl, &intelxl->rx);
err_rx:
	intelxl_free_ring(intelxl, &intelxl->tx);
	return rc;
}

static void intelxlvf_close(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	// Queues the PF may still run keep their memory.
	if (intelxlvf_queues(netdev, INTELXLVF_DISABLE_QUEUES) != 0)
		return;
	// Reached only after the physical function has confirmed the disable, so the device no longer
	// uses the rings or writes into the receive buffers released last.
	intelxl_free_ring(intelxl, &intelxl->tx);
	intelxl_free_ring(intelxl, &intelxl->rx);
	intelxl_empty_rx(intelxl);
}

// Transmit and poll are the shared ring code, which reaches this device through the tail registers
// set in probe. Only open and close differ, because they go through the virtual channel.
static const net_device_operations intelxlvf_operations = {
	.open = intelxlvf_open,
	.close = intelxlvf_close,
	.transmit = intelxl_transmit,
	.poll = intelxl_poll,
	.irq = nullptr, // polled only
};

// ---- probe and remove ------------------------------------------------------------------------

static int intelxlvf_get_resources(net_device* netdev) {
	// Must succeed before the device is registered: it supplies the hardware address and the VSI
	// number that every queue message from open and close carries.
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	int rc = intelxlvf_admin_command(netdev, INTELXLVF_GET_RESOURCES, 0);
	if (rc != 0)
		return rc;
	uint16_t vsi;
	memcpy(&vsi, intelxl->vbuf + INTELXLVF_RESOURCES_VSI, sizeof(vsi));
	intelxl->vsi = vsi;
	memcpy(netdev->hw_addr, intelxl->vbuf + INTELXLVF_RESOURCES_MAC, ETH_ALEN);
	// A PF that assigned no address: a device of its own still needs one.
	if (!is_valid_ether_addr(netdev->hw_addr))
		ethernet_random_addr(netdev->hw_addr);
	return 0;
}

// Brings the function up in stages: function-level reset, MSI-X, admin queue, reset through the
// physical function, resources, registration. The labels at the end undo the completed stages in
// reverse.
static int intelxlvf_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(intelxl_nic));
	if (!netdev)
		return INTELXLVF_ENOMEM;
	netdev->op = &intelxlvf_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl->intr = INTELXLVF_VFINT_DYN_CTL0;
	intelxl->command = {.base = INTELXLVF_ADMIN_BASE, .regs = intelxlvf_admin_command_regs};
	intelxl->event = {.base = INTELXLVF_ADMIN_BASE, .regs = intelxlvf_admin_event_regs};
	// No enable register or context callback is set for either ring, as the physical function
	// configures and enables the queues on request.
	intelxl->tx = {.tail_reg = INTELXLVF_QTX_TAIL, .len = INTELXL_RING_LEN};
	intelxl->rx = {.tail_reg = INTELXLVF_QRX_TAIL, .len = INTELXL_RING_LEN};

	adjust_pci_device(pci);
	int rc = INTELXLVF_ENODEV;
	// Declared ahead of the first goto, which could not otherwise jump past its initialisation.
	int cap = 0;
	intelxl->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	if (!intelxl->regs.is_mmio())
		goto err_bar;
	rc = INTELXLVF_ENXIO;
	cap = pci_find_capability(pci, PCI_CAP_ID_EXP);
	if (!cap)
		goto err_bar;
	// Comes before the MSI-X and admin queue set-up, which a later function-level reset would
	// undo.
	intelxlvf_reset_flr(pci, cap);

	rc = intelxl_msix_enable(intelxl, pci);
	if (rc != 0)
		goto err_msix;
	rc = intelxl_admin_open(intelxl);
	if (rc != 0)
		goto err_admin;
	rc = intelxlvf_reset_admin(intelxl);
	// Each step runs only if the one before it succeeded, and all three share one unwind path,
	// since each leaves just the admin queue and MSI-X to take down.
	if (rc == 0)
		rc = intelxlvf_get_resources(netdev);
	if (rc == 0)
		rc = register_netdev(netdev);
	if (rc != 0)
		goto err_resources;
	return 0;

err_resources:
	intelxl_admin_close(intelxl);
err_admin:
	intelxl_msix_disable(intelxl, pci);
err_msix:
	intelxlvf_reset_flr(pci, cap);
err_bar:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void intelxlvf_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	unregister_netdev(netdev);
	// Needs the admin queue, so it precedes the close. Its result is not used: removal goes on
	// regardless and ends with a function-level reset.
	intelxlvf_reset_admin(intelxl);
	intelxl_admin_close(intelxl);
	intelxl_msix_disable(intelxl, pci);
	// Probe turned away devices without this capability, so the lookup is expected to find it
	// again.
	intelxlvf_reset_flr(pci, pci_find_capability(pci, PCI_CAP_ID_EXP));
	// Last, because the intelxl record used by the steps above lives in the net device's private
	// area.
	netdev_release(netdev, pci, pci_set_drvdata);
}

// Probe does not look at which entry matched; all of these devices are driven through the same
// register layout and messages.
static const pci_device_id intelxlvf_nics[] = {
	{"xl710-vf", 0x8086, 0x154c, 0}, {"xl710-vf-hv", 0x8086, 0x1571, 0}, {"xl710-vf-ad", 0x8086, 0x1889, 0},
	{"x722-vf", 0x8086, 0x37cd, 0},  {"x722-vf-hv", 0x8086, 0x37d9, 0},
};

PCI_DRIVER(PCI_ORDER_INTEL_40G_VF)
intelxlvf_driver = {
	.ids = intelxlvf_nics,
	.id_count = TARN_ARRAY_SIZE(intelxlvf_nics),
	.probe = intelxlvf_probe,
	.remove = intelxlvf_remove,
};

} // namespace tarn
