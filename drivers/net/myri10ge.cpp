// Myricom 10 GbE driver: the controller's firmware is given commands through a window in
// the memory BAR, keeps the rings in its own memory and writes receive completions,
// interrupt data and command answers into a small DMA block. The address and an
// optional option store come from the EEPROM behind the vendor-specific capability.
#include "core/base16.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/nvo.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/endian.h"
#include "support/utility.h"

namespace tarn {

// ---- firmware interface ----------------------------------------------------------------------

constexpr uint32_t MYRI10GE_COMMAND_WINDOW = 0xf80000;
constexpr uint32_t MYRI10GE_COMMAND_WORDS = 16;

enum myri10ge_command_number : uint32_t {
	MXGEFW_CMD_RESET = 1,
	MXGEFW_CMD_SET_INTRQ_DMA = 3,
	MXGEFW_CMD_SET_BIG_BUFFER_SIZE = 4,
	MXGEFW_CMD_SET_SMALL_BUFFER_SIZE = 5,
	MXGEFW_CMD_GET_SEND_OFFSET = 6,
	MXGEFW_CMD_GET_SMALL_RX_OFFSET = 7,
	MXGEFW_CMD_GET_IRQ_ACK_OFFSET = 9,
	MXGEFW_CMD_GET_IRQ_DEASSERT_OFFSET = 10,
	MXGEFW_CMD_GET_SEND_RING_SIZE = 11,
	MXGEFW_CMD_GET_RX_RING_SIZE = 12,
	MXGEFW_CMD_SET_INTRQ_SIZE = 13,
	MXGEFW_CMD_ETHERNET_UP = 14,
	MXGEFW_CMD_SET_MTU = 16,
	MXGEFW_CMD_GET_INTR_COAL_DELAY_OFFSET = 17,
	MXGEFW_CMD_SET_MAC_ADDRESS = 22,
	MXGEFW_CMD_ENABLE_ALLMULTI = 24,
	MXGEFW_CMD_SET_PROMISC = 26,
	MXGEFW_CMD_SET_STATS_DMA = 31,
};
// Planted in the result word before a command. The firmware's answer replaces it: 0 for success,
// and another value is taken as a failure.
constexpr uint32_t MYRI10GE_RESPONSE_PENDING = 0xffffffff;
constexpr unsigned MYRI10GE_COMMAND_WAIT_MS = 2000;
constexpr uint32_t MYRI10GE_INTRQ_SIZE = 0x80000080; // 128 bytes, no strict size check
constexpr uint32_t MYRI10GE_MTU = ETH_FRAME_LEN;
constexpr size_t MYRI10GE_RX_BUF_SIZE = ETH_FRAME_LEN + 2;
constexpr size_t MYRI10GE_RX_PAD = 2; // puts the IP header on a word boundary
constexpr uint32_t MYRI10GE_CLAIM = 3;

// The DMA block: completion queue, interrupt data, command response.
constexpr size_t MYRI10GE_DMA_LEN = 200;
constexpr size_t MYRI10GE_DMA_ALIGN = 128;
// Thirty-two 4-byte entries fill bytes 0 to 127, interrupt data takes 128 to 191 and the 8-byte
// command response 192 to 199, which together make up MYRI10GE_DMA_LEN.
constexpr unsigned MYRI10GE_COMPLETIONS = 32;
constexpr size_t MYRI10GE_IRQ_DATA = 128;
constexpr size_t MYRI10GE_IRQ_DATA_LEN = 64;
constexpr size_t MYRI10GE_IRQ_SEND_DONE = MYRI10GE_IRQ_DATA + 24;
constexpr size_t MYRI10GE_IRQ_LINK = MYRI10GE_IRQ_DATA + 28;
constexpr size_t MYRI10GE_IRQ_STATS_UPDATED = MYRI10GE_IRQ_DATA + 62;
constexpr size_t MYRI10GE_IRQ_VALID = MYRI10GE_IRQ_DATA + 63;
constexpr uint8_t MYRI10GE_VALID_CLAIM = 1u << 0;
constexpr uint8_t MYRI10GE_VALID_SEND_DONE = 1u << 1;
// The firmware clears the valid byte shortly after the deassert write: 1 ms at most.
constexpr unsigned MYRI10GE_VALID_SPINS = 1000;
constexpr size_t MYRI10GE_RESPONSE = 192;

// Both counts are powers of two, so a slot taken from a free-running counter stays consistent when
// the counter wraps at 2^32. They limit how many buffers are outstanding; the firmware's rings may
// have more entries, and myri10ge_get_mask checks that they have no fewer.
constexpr unsigned MYRI10GE_TX_BUFS = 2;
constexpr unsigned MYRI10GE_RX_BUFS = 8;
constexpr size_t MYRI10GE_TX_ENTRY = 16;
constexpr size_t MYRI10GE_RX_ENTRY = 8;
constexpr uint32_t MYRI10GE_TX_RDMA_COUNT = 1;
constexpr uint32_t MYRI10GE_TX_FLAGS = 0x13; // first, last, small

// The vendor-specific capability's window on the EEPROM.
constexpr uint32_t MYRI10GE_VS_ADDR_LO = 5, MYRI10GE_VS_ADDR_MID = 6, MYRI10GE_VS_ADDR_HI = 7;
constexpr uint32_t MYRI10GE_VS_DATA = 0x08;
constexpr uint32_t MYRI10GE_VS_WRITE_ADDR = 0x0c;
constexpr uint32_t MYRI10GE_VS_MODE = 0x10;
constexpr uint32_t MYRI10GE_VS_STRING_DATA = 0x14;
constexpr uint32_t MYRI10GE_VS_STRING_ADDR = 0x18;
constexpr uint8_t MYRI10GE_VS_MODE_WRITE8 = 8;
constexpr uint8_t MYRI10GE_VS_MODE_READ32 = 3;
constexpr uint8_t MYRI10GE_VS_MODE_EEPROM_WRITE = 0x0b;
constexpr uint32_t MYRI10GE_VS_STRINGS = 3;
constexpr size_t MYRI10GE_STRINGS_MAX = 256;
constexpr unsigned MYRI10GE_EEPROM_BUSY_SPINS = 1000;

constexpr size_t MYRI10GE_EEPROM_HEADER = 28;
constexpr size_t MYRI10GE_NVO_LEN = 512;
constexpr uint16_t PCI_COMMAND_INTX_DISABLE = 1u << 10;

constexpr unsigned MYRI10GE_OBJECT = error_object(driver_object::myri10ge);
constexpr int MYRI10GE_ENOMEM = make_error(ENOMEM, MYRI10GE_OBJECT);
constexpr int MYRI10GE_ENODEV = make_error(ENODEV, MYRI10GE_OBJECT);
constexpr int MYRI10GE_ENOTSUP = make_error(ENOTSUP, MYRI10GE_OBJECT);
constexpr int MYRI10GE_ENOBUFS = make_error(ENOBUFS, MYRI10GE_OBJECT);
constexpr int MYRI10GE_EIO = make_error(EIO, MYRI10GE_OBJECT);
constexpr int MYRI10GE_ETIMEDOUT = make_error(ETIMEDOUT, MYRI10GE_OBJECT);
constexpr int MYRI10GE_EPROTO = make_error(EPROTO, MYRI10GE_OBJECT);
constexpr int MYRI10GE_EINVAL_RX = make_error(EINVAL, MYRI10GE_OBJECT); // received length

// Members before nvs are wiped as one block by myri10ge_clear_state, so their order matters: a
// field that must survive a close belongs at nvs or after it, and one that must restart from zero
// belongs before it.
struct myri10ge_private {
	// Ring and DMA state: all of it goes at close.
	uint32_t irq_claim; // BAR offsets
	uint32_t irq_deassert;
	uint8_t* dma;
	uint32_t tx_ring;
	uint32_t tx_mask;
	uint32_t tx_prod;
	uint32_t tx_done;
	io_buffer* tx_iob[MYRI10GE_TX_BUFS];
	uint32_t rx_ring;
	uint32_t rx_mask;
	uint32_t rx_prod;
	uint32_t rx_cons;
	io_buffer* rx_iob[MYRI10GE_RX_BUFS];
	uint32_t command;
	// Kept for the device's life.
	nvs_device nvs;
	nvo_block nvo;
	bool nvo_registered;
	uint8_t vs;
	io_window regs;
	pci_device* pci;
};

static void myri10ge_clear_state(myri10ge_private* priv) { memset(priv, 0, offsetof(myri10ge_private, nvs)); }

static void myri10ge_write_be(myri10ge_private* priv, uint32_t off, uint32_t value) {
	priv->regs.write32(off, htonl(value));
}
static uint32_t myri10ge_dma_be32(const myri10ge_private* priv, size_t off) { return get_be32(priv->dma + off); }
static void myri10ge_dma_put_be32(myri10ge_private* priv, size_t off, uint32_t value) {
	put_be32(priv->dma + off, value);
}

// ---- firmware commands -----------------------------------------------------------------------

static int myri10ge_command(myri10ge_private* priv, uint32_t cmd, const uint32_t* data, uint32_t* answer) {
	// Runs one command at a time: marks the response pending, writes the sixteen words, then polls
	// the response in the DMA block. The answer word is stored only on success, and a null pointer
	// declines it. priv->dma and priv->command have to be set first.
	myri10ge_dma_put_be32(priv, MYRI10GE_RESPONSE + 4, MYRI10GE_RESPONSE_PENDING);
	wmb();
	uint64_t response = virt_to_bus(priv->dma + MYRI10GE_RESPONSE);
	uint32_t words[MYRI10GE_COMMAND_WORDS] = {cmd,
						  data ? data[0] : 0,
						  data ? data[1] : 0,
						  data ? data[2] : 0,
						  uint32_t(response >> 32),
						  uint32_t(response)};
	for (unsigned i = 0; i < MYRI10GE_COMMAND_WORDS - 1; i++)
		myri10ge_write_be(priv, priv->command + 4 * i, words[i]);
	// The first fifteen words have to arrive before the last one, which completes the command.
	wmb();
	myri10ge_write_be(priv, priv->command + 4 * (MYRI10GE_COMMAND_WORDS - 1), 0);

	for (unsigned i = 0; i < MYRI10GE_COMMAND_WAIT_MS; i++) {
		rmb();
		uint32_t result = myri10ge_dma_be32(priv, MYRI10GE_RESPONSE + 4);
		if (result == 0) {
			if (answer)
				*answer = myri10ge_dma_be32(priv, MYRI10GE_RESPONSE);
			return 0;
		}
		if (result != MYRI10GE_RESPONSE_PENDING)
			return MYRI10GE_EIO;
		mdelay(1);
	}
	return MYRI10GE_ETIMEDOUT;
}

static int myri10ge_command1(myri10ge_private* priv, uint32_t cmd, uint32_t d0, uint32_t d1 = 0, uint32_t d2 = 0) {
	const uint32_t data[3] = {d0, d1, d2};
	return myri10ge_command(priv, cmd, data, nullptr);
}

// An offset the firmware names in the BAR, with room for `len` bytes there.
static int myri10ge_get_offset(myri10ge_private* priv, uint32_t cmd, uint32_t len, uint32_t* offset) {
	int rc = myri10ge_command(priv, cmd, nullptr, offset);
	if (rc != 0)
		return rc;
	// The sum is taken in 64 bits so that a large offset cannot wrap past the check: 0xfffffffc +
	// 8 is 0x100000004, not 4.
	if (uint64_t(*offset) + len > priv->regs.len())
		return MYRI10GE_EPROTO;
	return 0;
}

// A ring size in bytes, as a mask of entries; it must hold `needed` entries.
static int myri10ge_get_mask(myri10ge_private* priv, uint32_t cmd, size_t entry, unsigned needed, uint32_t* mask) {
	uint32_t bytes;
	int rc = myri10ge_command(priv, cmd, nullptr, &bytes);
	if (rc != 0)
		return rc;
	// The mask form needs a power of two: 4096 bytes of 8-byte entries give 512 entries and mask
	// 511, while 0 entries, 48 entries or fewer than needed are refused.
	uint32_t entries = uint32_t(bytes / entry);
	if (!entries || (entries & (entries - 1)) || entries < needed)
		return MYRI10GE_EPROTO;
	*mask = entries - 1;
	return 0;
}

// Works on the INTx disable bit of the PCI command register, so it needs only priv->pci and can
// run in probe before the registers are mapped. The bit is inverted: enabling clears it.
static void myri10ge_interrupts(net_device* netdev, int enable) {
	pci_device* pci = netdev_priv<myri10ge_private>(netdev)->pci;
	uint16_t command;
	pci_read_config_word(pci, PCI_COMMAND, &command);
	command = enable ? (command & ~PCI_COMMAND_INTX_DISABLE) : (command | PCI_COMMAND_INTX_DISABLE);
	pci_write_config_word(pci, PCI_COMMAND, command);
}

// ---- the vendor-specific capability: string area and EEPROM ----------------------------------

static void myri10ge_vs_write8(myri10ge_private* priv, uint32_t reg, uint8_t v) {
	pci_write_config_byte(priv->pci, priv->vs + reg, v);
}
static void myri10ge_vs_write32(myri10ge_private* priv, uint32_t reg, uint32_t v) {
	pci_write_config_dword(priv->pci, priv->vs + reg, v);
}
static uint32_t myri10ge_vs_read32(myri10ge_private* priv, uint32_t reg) {
	uint32_t v;
	pci_read_config_dword(priv->pci, priv->vs + reg, &v);
	return v;
}
static uint8_t myri10ge_vs_read8(myri10ge_private* priv, uint32_t reg) {
	uint8_t v;
	pci_read_config_byte(priv->pci, priv->vs + reg, &v);
	return v;
}

// "MAC=" and six hexadecimal bytes with one separator between them, inside `end`.
static bool myri10ge_parse_mac(const char* p, const char* end, uint8_t* mac) {
	static const char key[] = "MAC=";
	constexpr size_t text_len = 3 * ETH_ALEN - 1;
	if (end - p < ptrdiff_t(sizeof(key) - 1 + text_len) || memcmp(p, key, sizeof(key) - 1) != 0)
		return false;
	char text[text_len + 1];
	memcpy(text, p + sizeof(key) - 1, text_len);
	text[text_len] = 0;
	// The third character is passed as the separator, so 00:11:22:33:44:55 and 00-11-22-33-44-55
	// are both taken. Anything but six decoded bytes is refused.
	return hex_decode(text[2], text, mac, ETH_ALEN) == ETH_ALEN;
}

// Copies the string area out through configuration space alone, so it can run before the BAR is
// mapped, then looks for the first string holding a valid address. hw_addr is written only on
// success.
static int myri10ge_get_mac_addr(myri10ge_private* priv, uint8_t* hw_addr) {
	myri10ge_vs_write8(priv, MYRI10GE_VS_MODE, MYRI10GE_VS_MODE_WRITE8);
	myri10ge_vs_write32(priv, MYRI10GE_VS_STRING_ADDR, MYRI10GE_VS_STRINGS);
	uint32_t addr = myri10ge_vs_read32(priv, MYRI10GE_VS_STRING_ADDR);
	uint32_t len = myri10ge_vs_read32(priv, MYRI10GE_VS_STRING_DATA);
	// The length comes from the device and bounds the writes into a 256-byte stack buffer; a
	// multiple of four lets the loop move whole words. The mode goes back to 0 on this way out as
	// on the normal one.
	if (len > MYRI10GE_STRINGS_MAX || len % 4) {
		myri10ge_vs_write8(priv, MYRI10GE_VS_MODE, 0);
		return MYRI10GE_ENOTSUP;
	}
	char strings[MYRI10GE_STRINGS_MAX];
	myri10ge_vs_write8(priv, MYRI10GE_VS_MODE, MYRI10GE_VS_MODE_READ32);
	for (uint32_t i = 0; i < len; i += 4, addr += 4) {
		myri10ge_vs_write8(priv, MYRI10GE_VS_STRING_ADDR, uint8_t(addr));
		put_be32(strings + i, myri10ge_vs_read32(priv, MYRI10GE_VS_STRING_DATA));
	}
	myri10ge_vs_write8(priv, MYRI10GE_VS_MODE, 0);

	const char* end = strings + len;
	// The area is a run of NUL-terminated strings. One that does not match is skipped up to the
	// byte after its NUL, and a last string without a NUL ends the search.
	for (const char* p = strings; p < end;) {
		uint8_t mac[ETH_ALEN];
		if (myri10ge_parse_mac(p, end, mac) && is_valid_ether_addr(mac)) {
			memcpy(hw_addr, mac, ETH_ALEN);
			return 0;
		}
		const char* nul = static_cast<const char*>(memchr(p, 0, size_t(end - p)));
		if (!nul)
			break;
		p = nul + 1;
	}
	return MYRI10GE_ENOTSUP;
}

// The EEPROM address is split over three byte-wide registers, all set at the start. The loop then
// rewrites only the parts that change, high before low: reading 4 bytes at 0xfe steps the low part
// through 0xff, 0x00, 0x01 and 0x02, and sets the middle part to 1 on reaching 0x100.
static int myri10ge_nvs_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	myri10ge_private* priv = container_of(nvs, myri10ge_private, nvs);
	auto* bytes = static_cast<uint8_t*>(data);
	myri10ge_vs_write8(priv, MYRI10GE_VS_ADDR_HI, uint8_t(address >> 16));
	myri10ge_vs_write8(priv, MYRI10GE_VS_ADDR_MID, uint8_t(address >> 8));
	myri10ge_vs_write8(priv, MYRI10GE_VS_ADDR_LO, uint8_t(address));
	// The data window holds the four bytes before the address, the last in its low byte.
	for (size_t i = 0; i < len; i++) {
		unsigned next = address + unsigned(i) + 1;
		if (!(next & 0xffff))
			myri10ge_vs_write8(priv, MYRI10GE_VS_ADDR_HI, uint8_t(next >> 16));
		if (!(next & 0xff))
			myri10ge_vs_write8(priv, MYRI10GE_VS_ADDR_MID, uint8_t(next >> 8));
		myri10ge_vs_write8(priv, MYRI10GE_VS_ADDR_LO, uint8_t(next));
		// At i = 3 the address is four past the start, so one read returns bytes 0 to 3 with the
		// last of them lowest, which is why the copy runs backwards.
		if (i % 4 == 3) {
			uint32_t word = myri10ge_vs_read32(priv, MYRI10GE_VS_DATA);
			for (unsigned b = 0; b < 4; b++)
				bytes[i - b] = uint8_t(word >> (8 * b));
		}
	}
	// One to three bytes remain: with len 6 the two low bytes of the window are bytes 5 and 4, and
	// the upper two were copied already.
	if (size_t r = len % 4) {
		uint32_t word = myri10ge_vs_read32(priv, MYRI10GE_VS_DATA);
		for (size_t b = 0; b < r; b++)
			bytes[len - 1 - b] = uint8_t(word >> (8 * b));
	}
	return 0;
}

// Waits for the low byte of the data window to read 0xff, then streams the data through the string
// data register in EEPROM write mode. A timeout returns before the mode is changed and before a
// data byte is sent, so there is nothing to undo.
static int myri10ge_nvs_write(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	myri10ge_private* priv = container_of(nvs, myri10ge_private, nvs);
	auto* bytes = static_cast<const uint8_t*>(data);
	myri10ge_vs_write32(priv, MYRI10GE_VS_WRITE_ADDR, (address << 8) | 0xff);
	unsigned spins = 0;
	while (myri10ge_vs_read8(priv, MYRI10GE_VS_DATA) != 0xff) {
		if (++spins > MYRI10GE_EEPROM_BUSY_SPINS)
			return MYRI10GE_ETIMEDOUT;
		myri10ge_vs_write8(priv, MYRI10GE_VS_ADDR_LO, uint8_t(address));
	}
	myri10ge_vs_write8(priv, MYRI10GE_VS_MODE, MYRI10GE_VS_MODE_EEPROM_WRITE);
	myri10ge_vs_write32(priv, MYRI10GE_VS_STRING_ADDR, address);
	for (size_t i = 0; i < len; i++)
		myri10ge_vs_write8(priv, MYRI10GE_VS_STRING_DATA, bytes[i]);
	myri10ge_vs_write32(priv, MYRI10GE_VS_STRING_ADDR, 0xffffffff);
	myri10ge_vs_write8(priv, MYRI10GE_VS_MODE, 0);
	return 0;
}

// ---- rings -----------------------------------------------------------------------------------

static int myri10ge_post_rx(myri10ge_private* priv, io_buffer* iobuf) {
	// The ring entry is picked with the firmware's mask, the buffer slot with the driver's own
	// count of eight: at rx_prod 9 and mask 511 that is entry 9 and slot 1.
	uint32_t entry = priv->rx_ring + MYRI10GE_RX_ENTRY * (priv->rx_prod & priv->rx_mask);
	uint64_t addr = virt_to_bus(iobuf->data);
	priv->rx_iob[priv->rx_prod % MYRI10GE_RX_BUFS] = iobuf;
	myri10ge_write_be(priv, entry, uint32_t(addr >> 32));
	// The low half goes last, behind a barrier, so that the firmware does not find a new low half
	// beside an old high half.
	wmb();
	myri10ge_write_be(priv, entry + 4, uint32_t(addr));
	priv->rx_prod++;
	return 0;
}

static io_buffer* myri10ge_alloc_rx() {
	io_buffer* iobuf = alloc_iob(MYRI10GE_RX_BUF_SIZE);
	if (iobuf)
		iob_reserve(iobuf, MYRI10GE_RX_PAD);
	return iobuf;
}

static void myri10ge_free_rx(myri10ge_private* priv) {
	for (io_buffer*& iobuf : priv->rx_iob) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
}

// ---- open and close --------------------------------------------------------------------------

// Resets the firmware before its buffers and DMA block go. A firmware that never took
// the reset may still write into them: they are given up, never freed.
static void myri10ge_stop(myri10ge_private* priv) {
	if (myri10ge_command(priv, MXGEFW_CMD_RESET, nullptr, nullptr) != 0)
		return;
	myri10ge_free_rx(priv);
	free_memblock(priv->dma, MYRI10GE_DMA_LEN);
}

// Brings the firmware up from a reset, and the order counts: a command runs only if those before
// it succeeded, ring sizes are fetched before the offsets checked against them, and receive
// buffers are posted before ETHERNET_UP. A failure once the DMA block exists ends at err, which
// stops the firmware and clears the state.
static int myri10ge_open(net_device* netdev) {
	myri10ge_private* priv = netdev_priv<myri10ge_private>(netdev);
	priv->command = MYRI10GE_COMMAND_WINDOW;
	myri10ge_interrupts(netdev, 0);
	priv->dma = static_cast<uint8_t*>(alloc_memblock(MYRI10GE_DMA_LEN, MYRI10GE_DMA_ALIGN, 0));
	if (!priv->dma)
		return MYRI10GE_ENOMEM;
	memset(priv->dma, 0, MYRI10GE_DMA_LEN);

	uint64_t dma = virt_to_bus(priv->dma);
	const uint8_t* mac = netdev->ll_addr;
	uint32_t coal = 0;
	int rc = myri10ge_command(priv, MXGEFW_CMD_RESET, nullptr, nullptr);
	if (rc == 0)
		rc = myri10ge_command1(priv, MXGEFW_CMD_SET_INTRQ_SIZE, MYRI10GE_INTRQ_SIZE);
	if (rc == 0)
		rc = myri10ge_command1(priv, MXGEFW_CMD_SET_INTRQ_DMA, uint32_t(dma), uint32_t(dma >> 32));
	if (rc == 0)
		rc = myri10ge_get_offset(priv, MXGEFW_CMD_GET_IRQ_ACK_OFFSET, 8, &priv->irq_claim);
	if (rc == 0)
		rc = myri10ge_get_offset(priv, MXGEFW_CMD_GET_IRQ_DEASSERT_OFFSET, 4, &priv->irq_deassert);
	if (rc == 0)
		rc = myri10ge_get_offset(priv, MXGEFW_CMD_GET_INTR_COAL_DELAY_OFFSET, 4, &coal);
	if (rc != 0)
		goto err;
	priv->regs.write32(coal, 0);
	// First byte highest: 00:11:22:33:44:55 goes as the words 0x00112233 and 0x4455.
	rc = myri10ge_command1(priv, MXGEFW_CMD_SET_MAC_ADDRESS,
			       (uint32_t(mac[0]) << 24) | (mac[1] << 16) | (mac[2] << 8) | mac[3],
			       (mac[4] << 8) | mac[5]);
	if (rc == 0)
		rc = myri10ge_command(priv, MXGEFW_CMD_SET_PROMISC, nullptr, nullptr);
	if (rc == 0)
		rc = myri10ge_command(priv, MXGEFW_CMD_ENABLE_ALLMULTI, nullptr, nullptr);
	if (rc == 0)
		rc = myri10ge_get_mask(priv, MXGEFW_CMD_GET_SEND_RING_SIZE, MYRI10GE_TX_ENTRY, MYRI10GE_TX_BUFS,
				       &priv->tx_mask);
	if (rc == 0)
		rc = myri10ge_get_mask(priv, MXGEFW_CMD_GET_RX_RING_SIZE, MYRI10GE_RX_ENTRY, MYRI10GE_RX_BUFS,
				       &priv->rx_mask);
	if (rc == 0)
		rc = myri10ge_get_offset(priv, MXGEFW_CMD_GET_SEND_OFFSET, MYRI10GE_TX_ENTRY * (priv->tx_mask + 1),
					 &priv->tx_ring);
	if (rc == 0)
		rc = myri10ge_get_offset(priv, MXGEFW_CMD_GET_SMALL_RX_OFFSET, MYRI10GE_RX_ENTRY * (priv->rx_mask + 1),
					 &priv->rx_ring);
	if (rc == 0)
		rc = myri10ge_command1(priv, MXGEFW_CMD_SET_MTU, MYRI10GE_MTU);
	if (rc == 0)
		rc = myri10ge_command1(priv, MXGEFW_CMD_SET_SMALL_BUFFER_SIZE, MYRI10GE_RX_BUF_SIZE);
	if (rc == 0)
		rc = myri10ge_command1(priv, MXGEFW_CMD_SET_BIG_BUFFER_SIZE, MYRI10GE_RX_BUF_SIZE);
	if (rc == 0) {
		// The low half of the address is the first data word here, as for SET_INTRQ_DMA. That is
		// the reverse of the response address inside a command, where the high half comes first.
		uint64_t irq = dma + MYRI10GE_IRQ_DATA;
		rc = myri10ge_command1(priv, MXGEFW_CMD_SET_STATS_DMA, uint32_t(irq), uint32_t(irq >> 32),
				       MYRI10GE_IRQ_DATA_LEN);
	}
	if (rc != 0)
		goto err;

	for (unsigned i = 0; i < MYRI10GE_RX_BUFS; i++) {
		io_buffer* iobuf = myri10ge_alloc_rx();
		rc = MYRI10GE_ENOMEM;
		if (!iobuf)
			goto err;
		myri10ge_post_rx(priv, iobuf);
	}
	rc = myri10ge_command(priv, MXGEFW_CMD_ETHERNET_UP, nullptr, nullptr);
	if (rc != 0)
		goto err;
	return 0;

err:
	// The firmware may hold the response, interrupt-queue and statistics addresses from
	// the commands it took: the block goes only once a reset has been answered.
	myri10ge_stop(priv);
	myri10ge_clear_state(priv);
	return rc;
}

static void myri10ge_close(net_device* netdev) {
	myri10ge_private* priv = netdev_priv<myri10ge_private>(netdev);
	myri10ge_interrupts(netdev, 0);
	myri10ge_stop(priv);
	// The option store and the capability stay: they outlive an open.
	myri10ge_clear_state(priv);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int myri10ge_transmit(net_device* netdev, io_buffer* iobuf) {
	myri10ge_private* priv = netdev_priv<myri10ge_private>(netdev);
	if (priv->tx_prod - priv->tx_done >= MYRI10GE_TX_BUFS)
		return MYRI10GE_ENOBUFS;
	priv->tx_iob[priv->tx_prod % MYRI10GE_TX_BUFS] = iobuf;
	iob_pad(iobuf, ETH_ZLEN);
	uint32_t entry = priv->tx_ring + MYRI10GE_TX_ENTRY * (priv->tx_prod & priv->tx_mask);
	uint64_t addr = virt_to_bus(iobuf->data);
	myri10ge_write_be(priv, entry, uint32_t(addr >> 32));
	myri10ge_write_be(priv, entry + 4, uint32_t(addr));
	myri10ge_write_be(priv, entry + 8, uint32_t(iob_len(iobuf))); // pseudo-header offset 0, length
	wmb();
	// Count and flags share the last word: (1 << 16) | 0x13 = 0x10013. It is written behind a
	// barrier so that address and length are in place when the firmware sees the entry marked as
	// filled.
	myri10ge_write_be(priv, entry + 12, (MYRI10GE_TX_RDMA_COUNT << 16) | MYRI10GE_TX_FLAGS);
	wmb();
	priv->tx_prod++;
	return 0;
}

// Reads the valid byte once into bits and acts on that copy; the byte itself is looked at again
// only to wait for it to clear. The write to the second claim word comes last, after the record
// has been used.
static void myri10ge_poll_irq(net_device* netdev) {
	myri10ge_private* priv = netdev_priv<myri10ge_private>(netdev);
	volatile uint8_t* valid = priv->dma + MYRI10GE_IRQ_VALID;
	rmb();
	uint8_t bits = *valid;
	if (!bits)
		return;
	priv->regs.write32(priv->irq_deassert, 0);
	if (bits & MYRI10GE_VALID_CLAIM)
		myri10ge_write_be(priv, priv->irq_claim, MYRI10GE_CLAIM);
	if (bits & MYRI10GE_VALID_SEND_DONE) {
		// The count is a running total, compared by distance: with 5 done and 7 sent, 6 gives 1 <=
		// 2 and completes one frame, while 4 gives 0xffffffff and is refused.
		uint32_t count = myri10ge_dma_be32(priv, MYRI10GE_IRQ_SEND_DONE);
		// A count past what was sent would complete slots never filled.
		if (count - priv->tx_done <= priv->tx_prod - priv->tx_done) {
			while (priv->tx_done != count) {
				io_buffer*& iobuf = priv->tx_iob[priv->tx_done % MYRI10GE_TX_BUFS];
				netdev_tx_complete(netdev, iobuf);
				iobuf = nullptr;
				priv->tx_done++;
			}
		} else {
			netdev_tx_err(netdev, nullptr, MYRI10GE_EPROTO);
		}
	}
	// The link word is read only when the statistics are marked as updated; 1 means up, other
	// values down. Probe sets no link state, so this is where the driver first reports one.
	if (priv->dma[MYRI10GE_IRQ_STATS_UPDATED]) {
		if (myri10ge_dma_be32(priv, MYRI10GE_IRQ_LINK) == 1)
			netdev_link_up(netdev);
		else
			netdev_link_down(netdev);
	}
	// Bounded, so that a firmware which leaves the byte set costs a poll about a millisecond
	// rather than hanging it.
	for (unsigned i = 0; *valid && i < MYRI10GE_VALID_SPINS; i++) {
		udelay(1);
		rmb();
	}
	myri10ge_write_be(priv, priv->irq_claim + 4, MYRI10GE_CLAIM);
}

static void myri10ge_poll(net_device* netdev) {
	myri10ge_private* priv = netdev_priv<myri10ge_private>(netdev);
	myri10ge_poll_irq(netdev);
	// Completions are taken in the order the buffers were posted, so one counter walks both: at
	// rx_cons 35 the completion is entry 3, at byte 12, and the buffer is slot 35 % 8 = 3.
	while (priv->rx_cons != priv->rx_prod) {
		uint8_t* entry = priv->dma + 4 * (priv->rx_cons % MYRI10GE_COMPLETIONS);
		rmb();
		size_t len = get_be16(entry + 2);
		// A zero length marks an entry not yet filled, which is why open zeroes the block.
		if (!len)
			break;
		// The replacement is obtained before anything is taken. Without memory the completion and
		// its buffer stay untouched, and a later poll can still deliver the frame.
		io_buffer* replacement = myri10ge_alloc_rx();
		if (!replacement)
			break;
		io_buffer*& iobuf = priv->rx_iob[priv->rx_cons % MYRI10GE_RX_BUFS];
		io_buffer* got = iobuf;
		iobuf = nullptr;
		// Cleared before the new buffer is posted, or the old length would be read as a new frame
		// when the queue comes round after 32 completions.
		memset(entry + 2, 0, 2);
		wmb();
		myri10ge_post_rx(priv, replacement);
		priv->rx_cons++;
		// The buffer holds a frame of at most this much after its alignment pad.
		if (len < ETH_HLEN || len > MYRI10GE_RX_BUF_SIZE - MYRI10GE_RX_PAD) {
			netdev_rx_err(netdev, got, MYRI10GE_EINVAL_RX);
			continue;
		}
		iob_put(got, len);
		netdev_rx(netdev, got);
	}
}

static const net_device_operations myri10ge_operations = {
	.open = myri10ge_open,
	.close = myri10ge_close,
	.transmit = myri10ge_transmit,
	.poll = myri10ge_poll,
	.irq = myri10ge_interrupts,
};

// ---- probe and remove ------------------------------------------------------------------------

static uint32_t myri10ge_be_at(const uint8_t* p) { return get_be32(p); }

// The option store, when the EEPROM header describes room for one.
static int myri10ge_nvo_setup(net_device* netdev) {
	// An EEPROM without a usable store is no failure: unsuitable header fields return 0 and the
	// device works on without one. A failed read or registration does fail the probe.
	myri10ge_private* priv = netdev_priv<myri10ge_private>(netdev);
	priv->nvs = {.word_len_log2 = 0,
		     .size = MYRI10GE_EEPROM_HEADER,
		     .block_size = 0,
		     .read = myri10ge_nvs_read,
		     .write = myri10ge_nvs_write};
	uint8_t header[MYRI10GE_EEPROM_HEADER];
	int rc = nvs_read(&priv->nvs, 0, header, sizeof(header));
	if (rc != 0)
		return rc;
	uint32_t size = myri10ge_be_at(header + 8), reserved = myri10ge_be_at(header + 12);
	uint32_t options = myri10ge_be_at(header + 20), pointer = myri10ge_be_at(header + 24);
	if (!pointer)
		return 0;
	// The header's fields decide where the store goes: it must lie inside the EEPROM.
	if (reserved > size || uint64_t(pointer) + 4 > size || (reserved & (reserved - 1)) ||
	    reserved < MYRI10GE_NVO_LEN)
		return 0;
	uint8_t word[4];
	rc = nvs_read(&priv->nvs, pointer, word, sizeof(word));
	if (rc != 0)
		return rc;
	uint32_t len = myri10ge_be_at(word);
	// reserved was checked against size above, so the subtraction cannot wrap. The 64-bit sum of
	// len and options must not reach past the start of the reserved tail.
	if (uint64_t(size - reserved) < uint64_t(len) + options)
		return 0;
	// With size 0x80000 and reserved 0x1000 the store takes 512 bytes from 0x7f000. reserved also
	// becomes the block size, and the checks above have made it a power of two of at least 512.
	priv->nvs.size = size;
	priv->nvs.block_size = reserved;
	nvo_init(&priv->nvo, &priv->nvs, size - reserved, MYRI10GE_NVO_LEN, nullptr, &netdev->refcnt);
	rc = register_nvo(&priv->nvo, netdev_settings(netdev));
	if (rc != 0)
		return rc;
	priv->nvo_registered = true;
	return 0;
}

static int myri10ge_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(myri10ge_private));
	if (!netdev)
		return MYRI10GE_ENOMEM;
	netdev->op = &myri10ge_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	myri10ge_private* priv = netdev_priv<myri10ge_private>(netdev);
	priv->pci = pci;
	myri10ge_interrupts(netdev, 0);

	int rc = MYRI10GE_ENOTSUP;
	priv->vs = uint8_t(pci_find_capability(pci, PCI_CAP_ID_VNDR));
	if (!priv->vs)
		goto err;
	rc = myri10ge_get_mac_addr(priv, netdev->hw_addr);
	if (rc != 0)
		goto err;
	adjust_pci_device(pci);
	rc = MYRI10GE_ENODEV;
	priv->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	// The BAR must reach the end of the command window, 0xf80000 + 64 = 0xf80040 bytes, because
	// commands are written there without a further check.
	if (!priv->regs.is_mmio() || priv->regs.len() < MYRI10GE_COMMAND_WINDOW + 4 * MYRI10GE_COMMAND_WORDS)
		goto err;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	// The store hangs below the device's settings, so it is set up after registration. Its failure
	// therefore has a label of its own, which unregisters the device first.
	rc = myri10ge_nvo_setup(netdev);
	if (rc != 0)
		goto err_nvo;
	return 0;

err_nvo:
	unregister_netdev(netdev);
err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void myri10ge_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	myri10ge_private* priv = netdev_priv<myri10ge_private>(netdev);
	// The flag stays false when the header described no usable store. The store goes before the
	// device because its settings lie under the device's.
	if (priv->nvo_registered)
		unregister_nvo(&priv->nvo);
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id myri10ge_nics[] = {
	{"myri10ge", 0x14c1, 0x0008, 0},
};

PCI_DRIVER(PCI_ORDER_MYRI10GE)
myri10ge_driver = {
	.ids = myri10ge_nics,
	.id_count = TARN_ARRAY_SIZE(myri10ge_nics),
	.probe = myri10ge_probe,
	.remove = myri10ge_remove,
};

} // namespace tarn
