#pragma once
// Connect-IB and ConnectX-4 adapters driven natively: the command queue, firmware pages,
// the adapter's start and stop, and one InfiniBand device per port. Adapters that offer
// the NODNIC interface go to that layer instead (connectib.cpp).
#include "core/errno.h"
#include "core/error_objects.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/infiniband/mlx_regs/mlx_utils.h"
#include "drivers/io.h"
#include "net/infiniband/core.h"

namespace tarn {

constexpr unsigned CONNECTIB_OBJECT = error_object(driver_object::connectib);
constexpr int EINVAL_CONNECTIB = make_error(EINVAL, CONNECTIB_OBJECT);
constexpr int ENOMEM_CONNECTIB = make_error(ENOMEM, CONNECTIB_OBJECT);
constexpr int EBUSY_CONNECTIB = make_error(EBUSY, CONNECTIB_OBJECT);
constexpr int EIO_CONNECTIB = make_error(EIO, CONNECTIB_OBJECT);
constexpr int EFAULT_CONNECTIB = make_error(EFAULT, CONNECTIB_OBJECT);
// The adapter answered with something it may not: a count, index or size out of range.
constexpr int EPROTO_CONNECTIB = make_error(EPROTO, CONNECTIB_OBJECT);

constexpr uint16_t CONNECTIB_DEVICE = 0x1011;
constexpr unsigned CONNECTIB_MAX_PORTS = 2;
constexpr size_t CONNECTIB_PAGE = 4096;
constexpr size_t CONNECTIB_MBOX_STRIDE = 1024;
constexpr size_t CONNECTIB_MBOX_LEN = 0x240;
constexpr size_t CONNECTIB_MBOX_DATA = 0x200;
constexpr unsigned CONNECTIB_CMD_TRIES = 10000;
constexpr unsigned CONNECTIB_PAGES_PER_CMD = 62;
constexpr int CONNECTIB_NO_MBOX = -1;

// Command slots and mailbox indices: page commands have their own.
constexpr unsigned CONNECTIB_SLOT_PAGES = 0, CONNECTIB_SLOT_CMD = 1;
constexpr int CONNECTIB_MBOX_PAGES = 0, CONNECTIB_MBOX_CMD = 1;

// Capability block fields (byte offsets, big-endian).
constexpr size_t CAP_LOG_MAX_SEND_WQES = 0x11, CAP_LOG_PKEY_TABLE = 0x32, CAP_PORTS = 0x37, CAP_SEND_LIMIT = 0x52,
		 CAP_RECV_LIMIT = 0x56;

struct connectib {
	uint8_t mode; // MLX_MODE_NATIVE: the NODNIC layer's record starts with its own mode
	pci_device* pci;
	io_window bar;
	uint8_t* cmdq;
	uint16_t log_stride;
	uint16_t entries;
	uint8_t* mbox_in;
	uint8_t* mbox_out;
	uint32_t inflight;
	uint8_t cap[256];
	uint32_t pages_given;
	struct {
		void* buf;
		uint32_t count;
	} pages[2];
	uint32_t uar_index;
	io_window uar;
	struct {
		uint8_t eqn;
		uint8_t* buf;
		uint32_t cons;
	} eq;
	uint32_t pd;
	uint32_t mkey;
	uint8_t started;
	uint32_t open_count;
	mlx_utils* utils;
	unsigned num_ports;
	ib_device* port[CONNECTIB_MAX_PORTS];
};

// ---- the command queue --------------------------------------------------------------------
// Prepares slot's entry (returned, for the caller's arguments from byte 0x18); with mailbox
// indices, clears those blocks. Post rings the doorbell and waits: 0, EIO for a status the
// adapter reports, EBUSY when it never hands the entry back.
uint8_t* connectib_cmd_prepare(connectib* cib, unsigned slot, uint16_t opcode, uint16_t op_mod, int in_mbox,
			       int out_mbox, uint32_t in_len, uint32_t out_len);
int connectib_cmd_post(connectib* cib, unsigned slot, int in_mbox, int out_mbox);
uint8_t* connectib_mbox_in(connectib* cib, int index);
uint8_t* connectib_mbox_out(connectib* cib, int index);
// A command with no mailbox and one argument word at entry 0x18.
int connectib_cmd_simple(connectib* cib, uint16_t opcode, uint16_t op_mod, uint32_t arg, uint32_t* result);

int connectib_start(connectib* cib);
void connectib_stop(connectib* cib);
int connectib_query_port(connectib* cib, ib_device* ibdev);
void connectib_eq_doorbell(connectib* cib);
void connectib_free_pages(connectib* cib);

extern const ib_device_operations connectib_ib_operations;

} // namespace tarn
