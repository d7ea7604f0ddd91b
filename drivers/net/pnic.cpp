// The emulator's pseudo NIC: numbered commands through three I/O ports, each with an
// optional input block, a status word and an output block. No rings and no DMA.
#include "core/console.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- ports and commands ----------------------------------------------------------------------

constexpr uint32_t PNIC_REGS_LEN = 6;
constexpr uint32_t PNIC_REG_CMD = 0;  // command (written), status (read)
constexpr uint32_t PNIC_REG_LEN = 2;  // input length (written), output length (read)
constexpr uint32_t PNIC_REG_DATA = 4; // byte stream both ways

constexpr uint16_t PNIC_STATUS_OK = 0x4f4b;

enum pnic_cmd : uint16_t {
	PNIC_CMD_API_VER = 1,
	PNIC_CMD_READ_MAC = 2,
	PNIC_CMD_RESET = 3,
	PNIC_CMD_XMIT = 4,
	PNIC_CMD_RECV = 5,
	PNIC_CMD_RECV_QLEN = 6,
	PNIC_CMD_MASK_IRQ = 7,
};

constexpr uint16_t PNIC_API_VERSION = 0x0101;
// Serves as both the allocation size and the read limit for a received frame, so the two cannot
// drift apart.
constexpr size_t PNIC_RX_LEN = ETH_FRAME_LEN;
// Frames taken in one poll: a card that keeps reporting a quota cannot hold the loop.
constexpr unsigned PNIC_POLL_MAX = 64;

// Lives in the net device's private area. It needs no ring indices or pending buffers because each
// command runs to completion inside pnic_command.
struct pnic {
	io_window regs;
};

constexpr unsigned PNIC_OBJECT = error_object(driver_object::pnic);
constexpr int PNIC_ENOMEM = make_error(ENOMEM, PNIC_OBJECT);
constexpr int PNIC_EIO = make_error(EIO, PNIC_OBJECT);
constexpr int PNIC_ENODEV = make_error(ENODEV, PNIC_OBJECT);

// ---- commands --------------------------------------------------------------------------------

// Issues `command`; reads at most `room` output bytes. Without `out_len` the card must
// answer exactly `room` bytes.
static uint16_t pnic_command(pnic* nic, uint16_t command, const void* input, uint16_t input_len, void* output,
			     uint16_t room, uint16_t* out_len) {
	// Input goes in before the command: first its length, then its bytes. With a null input the
	// length port is not written at all.
	if (input) {
		nic->regs.write16(PNIC_REG_LEN, input_len);
		auto* in = static_cast<const uint8_t*>(input);
		for (uint16_t i = 0; i < input_len; i++)
			nic->regs.write8(PNIC_REG_DATA, in[i]);
	}
	// Writing the command port starts the command; reading it back gives the status. Status and
	// output length are fetched before any output byte.
	nic->regs.write16(PNIC_REG_CMD, command);
	uint16_t status = nic->regs.read16(PNIC_REG_CMD);
	uint16_t len = nic->regs.read16(PNIC_REG_LEN);
	// The caller gets the card's own figure, before it is cut to `room`, and must bound it itself.
	// A mismatch without `out_len` is only printed and leaves the returned status unchanged.
	if (out_len)
		*out_len = len;
	else if (len != room)
		printf("pnic_command %#hx: wrong data length returned (expected %d, got %d)\n", command, room, len);
	if (output) {
		// With room for 6 bytes and an answer of 8, only the first 6 are stored. A shorter answer
		// leaves the tail of `output` as it was, which is why callers zero their small arrays
		// first.
		if (len > room) {
			printf("pnic_command %#hx: output buffer too small (have %d, need %d)\n", command, room, len);
			len = room;
		}
		auto* out = static_cast<uint8_t*>(output);
		for (uint16_t i = 0; i < len; i++)
			out[i] = nic->regs.read8(PNIC_REG_DATA);
	}
	// Output has been copied by now even if the command failed, so the returned status alone tells
	// whether it counts.
	if (status != PNIC_STATUS_OK)
		printf("PNIC command %#hx (len %#hx) failed with status %#hx\n", command, input_len, status);
	return status;
}

// For commands without input whose answer has a fixed size: `room` is both the buffer limit and
// the exact length expected.
static uint16_t pnic_command_quiet(pnic* nic, uint16_t command, void* output, uint16_t room) {
	return pnic_command(nic, command, nullptr, 0, output, room, nullptr);
}

// ---- operations ------------------------------------------------------------------------------

static int pnic_open(net_device*) { return 0; }
// Nothing to undo: no frame or buffer is held between calls.
static void pnic_close(net_device*) {}

static int pnic_transmit(net_device* netdev, io_buffer* iobuf) {
	pnic* nic = netdev_priv<pnic>(netdev);
	// Padding comes before the length is taken, so a 42-byte frame goes out as 60 bytes.
	iob_pad(iobuf, ETH_ZLEN);
	uint16_t status = pnic_command(nic, PNIC_CMD_XMIT, iobuf->data, static_cast<uint16_t>(iob_len(iobuf)), nullptr,
				       0, nullptr);
	// A frame the card refused was not sent: say so rather than report success.
	netdev_tx_complete_err(netdev, iobuf, status == PNIC_STATUS_OK ? 0 : PNIC_EIO);
	// The result, good or bad, has already been given with the completion, so this is 0 even for a
	// refused frame.
	return 0;
}

static void pnic_poll(net_device* netdev) {
	pnic* nic = netdev_priv<pnic>(netdev);
	for (unsigned n = 0; n < PNIC_POLL_MAX; n++) {
		uint8_t quota[2] = {};
		// The queue is asked again before each frame, so the loop ends as soon as the card reports
		// none waiting.
		if (pnic_command_quiet(nic, PNIC_CMD_RECV_QLEN, quota, sizeof(quota)) != PNIC_STATUS_OK)
			return;
		// Low byte first: 02 00 means 2. Only zero or non-zero matters here.
		if (!(quota[0] | quota[1] << 8))
			return;
		io_buffer* iobuf = alloc_iob(PNIC_RX_LEN);
		if (!iobuf) {
			// No receive command has been issued yet at this point, so there is no buffer to hand
			// over with the error.
			netdev_rx_err(netdev, nullptr, PNIC_ENOMEM);
			return;
		}
		uint16_t len = 0;
		if (pnic_command(nic, PNIC_CMD_RECV, nullptr, 0, iobuf->data, PNIC_RX_LEN, &len) != PNIC_STATUS_OK) {
			netdev_rx_err(netdev, iobuf, PNIC_EIO);
			return;
		}
		// `len` is the card's unbounded figure while pnic_command stored at most PNIC_RX_LEN
		// bytes. A claimed 1600 therefore becomes 1514, matching what was really read.
		iob_put(iobuf, len < PNIC_RX_LEN ? len : PNIC_RX_LEN);
		netdev_rx(netdev, iobuf);
	}
}

// Despite the command's name, the byte sent is 1 to enable interrupts and 0 to disable them.
static void pnic_irq(net_device* netdev, int enable) {
	uint8_t mask = enable ? 1 : 0;
	pnic_command(netdev_priv<pnic>(netdev), PNIC_CMD_MASK_IRQ, &mask, 1, nullptr, 0, nullptr);
}

static const net_device_operations pnic_operations = {
	.open = pnic_open,
	.close = pnic_close,
	.transmit = pnic_transmit,
	.poll = pnic_poll,
	.irq = pnic_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int pnic_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(pnic));
	if (!netdev)
		return PNIC_ENOMEM;
	netdev->op = &pnic_operations;
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	pnic* nic = netdev_priv<pnic>(netdev);
	adjust_pci_device(pci);

	int rc = PNIC_ENODEV;
	if (!pci->ioaddr)
		goto err;
	nic->regs = io_window::port(static_cast<uint16_t>(pci->ioaddr), PNIC_REGS_LEN);
	{
		// The first command doubles as the presence check: a bad status ends the probe, while a
		// different version only prints a warning. The bytes 00 01 combine to 0x0100, shown as
		// 1.0.
		uint8_t version[2] = {};
		uint16_t status = pnic_command_quiet(nic, PNIC_CMD_API_VER, version, sizeof(version));
		if (status != PNIC_STATUS_OK) {
			printf("PNIC failed installation check, code %#hx\n", status);
			rc = PNIC_EIO;
			goto err;
		}
		uint16_t api = uint16_t(version[0] | version[1] << 8);
		if (api != PNIC_API_VERSION) {
			printf("Warning: API version mismatch! (NIC's is %d.%d, ours is %d.%d)\n", api >> 8, api & 0xff,
			       PNIC_API_VERSION >> 8, PNIC_API_VERSION & 0xff);
			if (api <= 0x0100)
				printf("** You may need to update your copy of Bochs **\n");
		}
	}
	// The address is read straight into the net device before registration, so it is in place when
	// the device is announced.
	pnic_command_quiet(nic, PNIC_CMD_READ_MAC, netdev->hw_addr, ETH_ALEN);
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	// The driver has no link query, so the link is declared up once here and not changed
	// afterwards.
	netdev_link_up(netdev);
	return 0;

err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

// The device is unregistered before the card is reset. The release comes last because the port
// window used by the reset lives in the net device's private area.
static void pnic_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	pnic_command_quiet(netdev_priv<pnic>(netdev), PNIC_CMD_RESET, nullptr, 0);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id pnic_nics[] = {
	{.name = "pnic", .vendor = 0xfefe, .device = 0xefef, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_PSEUDO_NIC)
pnic_driver = {
	.ids = pnic_nics,
	.id_count = TARN_ARRAY_SIZE(pnic_nics),
	.probe = pnic_probe,
	.remove = pnic_remove,
};

} // namespace tarn
