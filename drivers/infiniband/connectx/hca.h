/*
 * Declares the state, firmware commands and entry points that the parts of the ConnectX driver
 * share. One mt25408 holds the whole adapter: its register windows, the firmware command channel,
 * one event queue, and the bitmaps from which both ports draw queue numbers and translation
 * entries. Queue and port setup goes through mt25408_cmd, which takes an entry of the command
 * table plus a modifier such as a queue number, while sends ring the doorbell window directly.
 * Each port points to a table of callbacks, so an event on the shared queue reaches the right
 * protocol without the poller knowing which it is.
 */
#pragma once
// ConnectX host channel adapters: one PCI function, up to two ports, each run as an
// InfiniBand port or as an Ethernet port over one queue pair of the same hardware.
#include "core/errno.h"
#include "drivers/bus/nvo.h"
#include "drivers/bus/nvs_vpd.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/infiniband/mlx_hcr.h"
#include "drivers/io.h"
#include "net/infiniband/core.h"
#include "net/netdevice.h"

namespace tarn {

constexpr unsigned MT25408_OBJECT = error_object(driver_object::connectx);
constexpr int EBUSY_MT25408 = make_error(EBUSY, MT25408_OBJECT);
constexpr int EIO_MT25408 = make_error(EIO, MT25408_OBJECT);
constexpr int ENOMEM_MT25408 = make_error(ENOMEM, MT25408_OBJECT);
constexpr int ENFILE_MT25408 = make_error(ENFILE, MT25408_OBJECT);
constexpr int ENOBUFS_MT25408 = make_error(ENOBUFS, MT25408_OBJECT);
constexpr int ENOTSUP_MT25408 = make_error(ENOTSUP, MT25408_OBJECT);
constexpr int EINVAL_MT25408 = make_error(EINVAL, MT25408_OBJECT);

constexpr unsigned MT25408_MAX_PORTS = 2;
constexpr unsigned MT25408_CTX_REGIONS = 5;
// Queue slots are single bits in the one-word bitmaps of mt25408, so neither limit can pass 32
// unless cq_inuse or qp_inuse grows too.
constexpr unsigned MT25408_MAX_CQS = 8;
constexpr unsigned MT25408_MAX_QPS = 8;
constexpr unsigned MT25408_MAX_XLATS = 64;
// Equals the longest mailbox transfer in the command table, the 1024 bytes of MT25408_SET_PORT.
constexpr size_t MT25408_MBOX_LEN = 1024;
constexpr uint32_t MT25408_SEND_DOORBELL = 0x80014; // in the doorbell window

using mt25408_command = mlx_command;

// Describes one buffer as the adapter reaches it. Queue contexts pass base to name its translation
// entries and page_offset to say where in the first page the data begins, so a buffer need not be
// page aligned.
struct mt25408_xlat {
	uint32_t first;
	uint32_t count;
	uint32_t base; // byte address in the translation table
	uint32_t page_offset;
};

struct mt25408;
// Port numbers passed here count from 1, so an implementation indexes hca->port with port - 1.
struct mt25408_port_type {
	int (*register_port)(mt25408* hca, unsigned port);
	// Called while polling events, with link_up as 1 or 0.
	void (*state_change)(mt25408* hca, unsigned port, int link_up);
	void (*unregister_port)(mt25408* hca, unsigned port);
};

struct mt25408_cap {
	// A driver slot becomes a hardware completion queue number by adding the reserved count: with
	// reserved_cqs at 128, slot 2 is queue 130.
	uint32_t reserved_qps, reserved_srqs, reserved_cqs, reserved_eqs, reserved_xlats, reserved_keys;
	uint32_t ports;
	bool can_sense;
	uint32_t first_eq;
	uint32_t qpc_size, aux1_size, aux2_size, cqc_size, eqc_size, key_ctx_size, srqc_size;
	uint32_t key_size, xlat_size;
};

struct mt25408_region {
	uint64_t virt;
	uint64_t len;
};

struct mt25408_eq {
	uint8_t* entries;
	size_t len;
	mt25408_xlat xlat;
	uint32_t eqn;
	// Running count of consumed events, not wrapped to the ring: the remainder by the ring size
	// gives the slot, the quotient the ownership phase expected there.
	unsigned long cons;
	uint32_t doorbell; // offset in the doorbell window
};

struct mt25408_port {
	ib_device* ibdev;
	net_device* netdev;
	ib_completion_queue* eth_cq;
	ib_queue_pair* eth_qp;
	// Must be set for each port up to num_ports before events are polled, since port events are
	// dispatched through it.
	const mt25408_port_type* type;
	nvo_block nvo;
};

struct mt25408 {
	pci_device* pci;
	io_window config;
	io_window doorbells;
	mlx_hcr hcr;
	uint32_t open_count;
	bool started;
	size_t fw_len;
	void* fw_area;
	mt25408_region ctx_map[MT25408_CTX_REGIONS];
	size_t ctx_len;
	size_t aux_len;
	void* ctx_mem;
	mt25408_eq eq;
	uint32_t lkey;
	uint32_t cq_inuse[1];
	uint32_t qp_inuse[1];
	uint32_t xlat_inuse[MT25408_MAX_XLATS / 32];
	mt25408_cap cap;
	// At special_qpn_base, offsets 0 and 1 are the SMI queue pairs of ports 1 and 2, offsets 2 and
	// 3 their GSI queue pairs. Other queue pairs are numbered from qpn_base by bitmap slot.
	uint32_t special_qpn_base, qpn_base;
	bool have_vpd;
	nvs_vpd_device nvs_vpd;
	unsigned num_ports;
	mt25408_port port[MT25408_MAX_PORTS];
};

// in and out may be null where the command's length is 0; otherwise they must have room for the
// length in the command table.
int mt25408_cmd(mt25408* hca, const mt25408_command* cmd, unsigned op_mod, const void* in, uint32_t in_mod, void* out);
int mt25408_map_chunks(mt25408* hca, const mt25408_command* cmd, uint64_t virt, uint64_t start, uint64_t len);
int mt25408_start(mt25408* hca, int running);
void mt25408_stop(mt25408* hca);
int mt25408_open(mt25408* hca);
void mt25408_close(mt25408* hca);
// Returns 0 with xlat filled in, or an error. Callers free the translation before the memory it
// covers.
int mt25408_alloc_xlat(mt25408* hca, const void* addr, size_t len, mt25408_xlat* xlat);
void mt25408_free_xlat(mt25408* hca, const mt25408_xlat* xlat);
// Returns the first index of the claimed run, or a negative error that callers pass on unchanged.
int mt25408_bitmap_alloc(uint32_t* bitmap, unsigned bits, unsigned run);
void mt25408_bitmap_free(uint32_t* bitmap, unsigned first, unsigned run);
int mt25408_sense_port_type(mt25408* hca, unsigned port);
int mt25408_mad(ib_device* ibdev, union ib_mad* mad);

extern const mt25408_port_type mt25408_ib_port_type;
extern const mt25408_port_type mt25408_eth_port_type;
extern const ib_device_operations mt25408_ib_operations;
extern const net_device_operations mt25408_eth_operations;

// Each command: opcode, input and output lengths, and whether each travels through a
// mailbox or in the immediate parameter.
#define MT25408_CMD(name, op, in, out, inm, outm)                                                                      \
	inline constexpr mt25408_command name = {                                                                      \
		.opcode = op, .in_len = in, .out_len = out, .in_mbox = inm, .out_mbox = outm}
// A transfer that does not use a mailbox is at most 8 bytes long in this table; a longer one has
// to be marked as a mailbox transfer.
MT25408_CMD(MT25408_QUERY_DEV_CAP, 0x003, 0, 256, false, true);
MT25408_CMD(MT25408_QUERY_FW, 0x004, 0, 256, false, true);
MT25408_CMD(MT25408_INIT_HCA, 0x007, 512, 0, true, false);
MT25408_CMD(MT25408_CLOSE_HCA, 0x008, 0, 0, false, false);
MT25408_CMD(MT25408_SW2HW_KEY, 0x00d, 64, 0, true, false);
MT25408_CMD(MT25408_WRITE_XLAT, 0x011, 24, 0, true, false);
MT25408_CMD(MT25408_MAP_EQ, 0x012, 8, 0, false, false);
MT25408_CMD(MT25408_SW2HW_EQ, 0x013, 64, 0, true, false);
MT25408_CMD(MT25408_HW2SW_EQ, 0x014, 0, 64, false, true);
MT25408_CMD(MT25408_SW2HW_CQ, 0x016, 64, 0, true, false);
MT25408_CMD(MT25408_HW2SW_CQ, 0x017, 0, 64, false, true);
MT25408_CMD(MT25408_RST2INIT_QP, 0x019, 512, 0, true, false);
MT25408_CMD(MT25408_INIT2RTR_QP, 0x01a, 512, 0, true, false);
MT25408_CMD(MT25408_RTR2RTS_QP, 0x01b, 512, 0, true, false);
MT25408_CMD(MT25408_RTS2RTS_QP, 0x01c, 512, 0, true, false);
MT25408_CMD(MT25408_2RST_QP, 0x021, 0, 0, false, false);
MT25408_CMD(MT25408_CONF_SPECIAL_QP, 0x023, 0, 0, false, false);
MT25408_CMD(MT25408_MAD_IFC, 0x024, 512, 512, true, true);
MT25408_CMD(MT25408_READ_MCG, 0x025, 0, 64, false, true);
MT25408_CMD(MT25408_WRITE_MCG, 0x026, 64, 0, true, false);
MT25408_CMD(MT25408_MGID_HASH, 0x027, 16, 8, true, false);
MT25408_CMD(MT25408_RUN_FW, 0xff6, 0, 0, false, false);
MT25408_CMD(MT25408_UNMAP_ICM, 0xff9, 8, 0, false, false);
MT25408_CMD(MT25408_MAP_ICM, 0xffa, 16, 0, true, false);
MT25408_CMD(MT25408_UNMAP_ICM_AUX, 0xffb, 0, 0, false, false);
MT25408_CMD(MT25408_MAP_ICM_AUX, 0xffc, 16, 0, true, false);
MT25408_CMD(MT25408_SET_ICM_SIZE, 0xffd, 8, 8, false, false);
MT25408_CMD(MT25408_UNMAP_FA, 0xffe, 0, 0, false, false);
MT25408_CMD(MT25408_MAP_FA, 0xfff, 16, 0, true, false);
MT25408_CMD(MT25408_QUERY_PORT, 0x043, 0, 64, false, true);
MT25408_CMD(MT25408_SENSE_PORT, 0x04d, 0, 8, false, false);
MT25408_CMD(MT25408_SET_PORT, 0x00c, 1024, 0, true, false);
MT25408_CMD(MT25408_INIT_PORT, 0x009, 0, 0, false, false);
MT25408_CMD(MT25408_CLOSE_PORT, 0x00a, 0, 0, false, false);
#undef MT25408_CMD

} // namespace tarn
