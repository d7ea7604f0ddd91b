#pragma once
// Intel 8255x (EtherExpress Pro/100) Fast Ethernet controllers: the System Control
// Block in I/O space, a ring of four transmit command blocks and four receive frame
// descriptors at the head of the stack's own buffers.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

// ---- System Control Block (I/O offsets) ------------------------------------------------

constexpr uint32_t EEPRO100_SCB_STATUS = 0x00; // 16-bit
constexpr uint16_t EEPRO100_STATUS_RUS_SHIFT = 2;
constexpr uint16_t EEPRO100_STATUS_RUS_MASK = 0x0f;
constexpr uint16_t EEPRO100_STATUS_CUS_SHIFT = 6;
constexpr uint16_t EEPRO100_STATUS_CUS_MASK = 0x03;
constexpr uint16_t EEPRO100_STATUS_CUS_IDLE = 0;
constexpr uint16_t EEPRO100_STATUS_POLL_MASK = 0xf3ff; // what makes poll look further
// Receive-unit states in which it has stopped taking frames (suspended, no resources).
constexpr uint16_t EEPRO100_RUS_STOPPED_MASK = 0x1606;

constexpr uint32_t EEPRO100_SCB_CMD = 0x02;      // command byte; 0 once accepted
constexpr uint32_t EEPRO100_SCB_IRQ_MASK = 0x03; // written with the command byte as 16 bits
constexpr uint16_t EEPRO100_IRQ_ENABLE = 0x0c00;
constexpr uint16_t EEPRO100_IRQ_DISABLE = 0x0100;
constexpr uint32_t EEPRO100_SCB_POINTER = 0x04; // general pointer, 32-bit
constexpr uint32_t EEPRO100_SCB_PORT = 0x08;    // 32-bit
constexpr uint32_t EEPRO100_PORT_SOFTWARE_RESET = 0;
constexpr uint32_t EEPRO100_PORT_SELECTIVE_RESET = 2;
constexpr uint32_t EEPRO100_SCB_EEPROM = 0x0e; // 16-bit EEPROM lines
constexpr uint16_t EEPRO100_EE_CLOCK = 0x0001;
constexpr uint16_t EEPRO100_EE_TO_EEPROM = 0x0004;   // the EEPROM's data in
constexpr uint16_t EEPRO100_EE_FROM_EEPROM = 0x0008; // the EEPROM's data out
constexpr uint16_t EEPRO100_EE_SELECT = 0x4802;
constexpr uint32_t EEPRO100_SCB_MDI = 0x10; // 32-bit MDI control
constexpr uint32_t EEPRO100_MDI_REG_SHIFT = 16;
constexpr uint32_t EEPRO100_MDI_PHY_SHIFT = 21;
constexpr uint32_t EEPRO100_MDI_WRITE = 0x04000000;
constexpr uint32_t EEPRO100_MDI_READ = 0x08000000;
constexpr uint32_t EEPRO100_MDI_READY = 1u << 28;
constexpr uint32_t EEPRO100_IO_LEN = 0x40;

// Commands (the command byte).
constexpr uint8_t EEPRO100_RUC_START = 0x01;
constexpr uint8_t EEPRO100_RUC_LOAD_BASE = 0x06;
constexpr uint8_t EEPRO100_CUC_START = 0x10;
constexpr uint8_t EEPRO100_CUC_RESUME = 0x20;
constexpr uint8_t EEPRO100_CUC_DUMP_ADDR = 0x40;
constexpr uint8_t EEPRO100_CUC_LOAD_BASE = 0x60;

// ---- command blocks --------------------------------------------------------------------

constexpr uint16_t EEPRO100_CB_SUSPEND = 0x4000;
constexpr uint16_t EEPRO100_CB_IA = 0x0001;
constexpr uint16_t EEPRO100_CB_CONFIGURE = 0x0002;
constexpr uint16_t EEPRO100_CB_TRANSMIT = 0x0004;
constexpr uint16_t EEPRO100_CB_FLEXIBLE = 0x0008;
constexpr uint16_t EEPRO100_TCB_COMMAND = EEPRO100_CB_SUSPEND | EEPRO100_CB_FLEXIBLE | EEPRO100_CB_TRANSMIT;
constexpr uint16_t EEPRO100_TCB_UNDERRUN = 1u << 12;
// One buffer descriptor, transmit threshold 0x20, end of frame.
constexpr uint32_t EEPRO100_TCB_COUNT = 0x01208000;
constexpr uint32_t EEPRO100_TBD_LEN_MASK = 0x3fff;
constexpr unsigned EEPRO100_NUM_TX = 4;

struct io_buffer;

// Transmit command block: the controller's 24 bytes, then the driver's bookkeeping.
struct eepro100_tcb {
	uint16_t status; // non-zero once done
	uint16_t command;
	uint32_t link;
	uint32_t tbd_addr; // the descriptor below, inside this block
	uint32_t count;
	uint32_t buf_addr;
	uint32_t buf_len;
	io_buffer* iobuf;
	eepro100_tcb* next;
};
static_assert(sizeof(eepro100_tcb) == 40);

// Receive frame descriptor at the start of each receive buffer; the frame follows.
constexpr uint16_t EEPRO100_RFD_OK = 1u << 13;
constexpr uint16_t EEPRO100_RFD_STATUS_MASK = 0x2b11; // OK and the error bits
constexpr uint16_t EEPRO100_RFD_LAST = 0xc000;        // end of list, suspend
constexpr uint32_t EEPRO100_RFD_NO_RBD = 0xffffffff;
constexpr uint16_t EEPRO100_RFD_COUNT_MASK = 0x3fff;
constexpr uint16_t EEPRO100_RFD_SIZE = 1518;
constexpr size_t EEPRO100_RX_BUF_LEN = 1536;
constexpr unsigned EEPRO100_NUM_RX = 4;

struct eepro100_rfd {
	uint16_t status;
	uint16_t command;
	uint32_t link;
	uint32_t rbd_addr;
	uint16_t count;
	uint16_t size;
};
static_assert(sizeof(eepro100_rfd) == 16);

// Configure and individual-address blocks, only for the set-up chain at open.
constexpr unsigned EEPRO100_CONFIG_BYTES = 22;
struct eepro100_config_block {
	uint16_t status;
	uint16_t command;
	uint32_t link;
	uint8_t config[EEPRO100_CONFIG_BYTES];
	uint8_t pad[2];
};
static_assert(sizeof(eepro100_config_block) == 32);
struct eepro100_ia_block {
	uint16_t status;
	uint16_t command;
	uint32_t link;
	uint8_t addr[6];
	uint8_t pad[2];
};
static_assert(sizeof(eepro100_ia_block) == 16);

// EEPROM word 6: the PHY.
constexpr unsigned EEPRO100_EEPROM_MAC = 0;
constexpr unsigned EEPRO100_EEPROM_PHY = 6;
constexpr uint16_t EEPRO100_PHY_ADDR_MASK = 0x1f;
constexpr unsigned EEPRO100_PHY_TYPE_SHIFT = 8;
constexpr uint16_t EEPRO100_PHY_TYPE_MASK = 0x3f;
constexpr unsigned EEPRO100_EEPROM_WORDS_SMALL = 64;
constexpr unsigned EEPRO100_EEPROM_WORDS_LARGE = 256;

constexpr unsigned EEPRO100_OBJECT = error_object(driver_object::eepro100);
constexpr int EEPRO100_EINVAL = make_error(EINVAL, EEPRO100_OBJECT);
constexpr int EEPRO100_ENOMEM = make_error(ENOMEM, EEPRO100_OBJECT);
constexpr int EEPRO100_ENOBUFS = make_error(ENOBUFS, EEPRO100_OBJECT);
constexpr int EEPRO100_EINVAL_LEN = make_error(EINVAL, EEPRO100_OBJECT, 1);       // received count
constexpr int EEPRO100_ETIMEDOUT_SCB = make_error(ETIMEDOUT, EEPRO100_OBJECT, 1); // command pending
constexpr int EEPRO100_ETIMEDOUT_CONFIG = make_error(ETIMEDOUT, EEPRO100_OBJECT, 2);
static_assert(EEPRO100_EINVAL == -0x1c384082 && EEPRO100_ENOMEM == -0x31384089 && EEPRO100_ENOBUFS == -0x2a384089);

} // namespace tarn
