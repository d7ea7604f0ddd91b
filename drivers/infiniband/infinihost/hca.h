#pragma once
// InfiniHost III host channel adapters: the adapter keeps its contexts in host memory
// the driver maps for it, and runs two InfiniBand ports whose management datagrams
// its firmware answers.
#include "core/errno.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/infiniband/mlx_hcr.h"
#include "drivers/io.h"
#include "net/infiniband/core.h"

namespace tarn {

constexpr unsigned MT25218_OBJECT = error_object(driver_object::infinihost3);
constexpr int EBUSY_MT25218 = make_error(EBUSY, MT25218_OBJECT);
constexpr int EIO_MT25218 = make_error(EIO, MT25218_OBJECT);
constexpr int ENOMEM_MT25218 = make_error(ENOMEM, MT25218_OBJECT);
constexpr int ENFILE_MT25218 = make_error(ENFILE, MT25218_OBJECT);
constexpr int ENOBUFS_MT25218 = make_error(ENOBUFS, MT25218_OBJECT);
constexpr int ENOTSUP_MT25218 = make_error(ENOTSUP, MT25218_OBJECT);

constexpr unsigned MT25218_NUM_PORTS = 2;
constexpr unsigned MT25218_MAX_CQS = 8;
constexpr unsigned MT25218_MAX_QPS = 8;
constexpr size_t MT25218_MBOX_LEN = 512;
constexpr unsigned MT25218_DBRECS = 512;
constexpr uint32_t MT25218_PD = 0x00123456;
// Doorbell-record types (bits 5-7 of the low byte of word 1).
constexpr uint32_t MT25218_DBREC_CQ_CI = 0x20;
constexpr uint32_t MT25218_DBREC_CQ_ARM = 0x40;
constexpr uint32_t MT25218_DBREC_SEND = 0x60;
constexpr uint32_t MT25218_DBREC_RECV = 0x80;

struct mt25218_cap {
	uint32_t reserved_qps, reserved_srqs, reserved_eecs, reserved_cqs;
	uint32_t eqn;
	uint32_t reserved_xlats, reserved_keys;
	uint32_t log_scratch; // log2 r: sizes the doorbell scratch table
	uint32_t uar;         // u: the doorbell page every queue is given
	uint32_t qpc_size, eec_size, qpc2_size, eec2_size, cqc_size, eqc_size, dbc_size, srqc_size;
	uint32_t key_size, xlat_size;
};

struct mt25218_eq {
	uint8_t* entries;
	size_t len;
	uint32_t eqn;
	uint32_t cons;
	uint64_t doorbell; // offset in the configuration window
};

struct mt25218 {
	pci_device* pci;
	io_window config;
	io_window doorbells; // the driver's doorbell page
	mlx_hcr hcr;
	uint64_t eq_doorbell_base;
	uint32_t open_count;
	bool started;
	size_t fw_len;
	void* fw_area;
	size_t ctx_len;
	size_t aux_len;
	void* ctx_mem;
	uint64_t dbrec_virt;
	uint8_t* dbrec;
	mt25218_eq eq;
	uint32_t lkey;
	uint8_t cq_inuse;
	uint8_t qp_inuse;
	mt25218_cap cap;
	uint32_t special_qpn_base, qpn_base;
	ib_device* ibdev[MT25218_NUM_PORTS];
};

int mt25218_cmd(mt25218* hca, const mlx_command* cmd, unsigned op_mod, const void* in, uint32_t in_mod, void* out);
int mt25218_start(mt25218* hca, int running);
void mt25218_stop(mt25218* hca);
int mt25218_mad(ib_device* ibdev, union ib_mad* mad);
// Doorbell record `index`: word 0 is the counter the driver updates, word 1 names the
// queue (0 marks the record free).
void mt25218_dbrec_set(mt25218* hca, unsigned index, uint32_t counter, uint32_t name);
void mt25218_dbrec_count(mt25218* hca, unsigned index, uint32_t counter);
// Takes a free slot of an 8-slot bitmap, or ENFILE.
int mt25218_slot_alloc(uint8_t* bitmap);
void mt25218_slot_free(uint8_t* bitmap, unsigned slot);

extern const ib_device_operations mt25218_ib_operations;

// Each command: opcode, input and output lengths, and whether each travels through a
// mailbox or in the immediate parameter.
#define MT25218_CMD(name, op, in, out, inm, outm)                                                                      \
	inline constexpr mlx_command name = {                                                                          \
		.opcode = op, .in_len = in, .out_len = out, .in_mbox = inm, .out_mbox = outm}
MT25218_CMD(MT25218_QUERY_DEV_CAP, 0x003, 0, 256, false, true);
MT25218_CMD(MT25218_QUERY_FW, 0x004, 0, 256, false, true);
MT25218_CMD(MT25218_INIT_HCA, 0x007, 512, 0, true, false);
MT25218_CMD(MT25218_CLOSE_HCA, 0x008, 0, 0, false, false);
MT25218_CMD(MT25218_INIT_PORT, 0x009, 256, 0, true, false);
MT25218_CMD(MT25218_CLOSE_PORT, 0x00a, 0, 0, false, false);
MT25218_CMD(MT25218_SW2HW_KEY, 0x00d, 64, 0, true, false);
MT25218_CMD(MT25218_MAP_EQ, 0x012, 8, 0, false, false);
MT25218_CMD(MT25218_SW2HW_EQ, 0x013, 64, 0, true, false);
MT25218_CMD(MT25218_HW2SW_EQ, 0x014, 0, 64, false, true);
MT25218_CMD(MT25218_SW2HW_CQ, 0x016, 64, 0, true, false);
MT25218_CMD(MT25218_HW2SW_CQ, 0x017, 0, 64, false, true);
MT25218_CMD(MT25218_RST2INIT_QP, 0x019, 512, 0, true, false);
MT25218_CMD(MT25218_INIT2RTR_QP, 0x01a, 512, 0, true, false);
MT25218_CMD(MT25218_RTR2RTS_QP, 0x01b, 512, 0, true, false);
MT25218_CMD(MT25218_RTS2RTS_QP, 0x01c, 512, 0, true, false);
MT25218_CMD(MT25218_2RST_QP, 0x021, 0, 0, false, false);
MT25218_CMD(MT25218_CONF_SPECIAL_QP, 0x023, 0, 0, false, false);
MT25218_CMD(MT25218_MAD_IFC, 0x024, 512, 512, true, true);
MT25218_CMD(MT25218_READ_MCG, 0x025, 0, 64, false, true);
MT25218_CMD(MT25218_WRITE_MCG, 0x026, 64, 0, true, false);
MT25218_CMD(MT25218_MGID_HASH, 0x027, 16, 8, true, false);
MT25218_CMD(MT25218_RUN_FW, 0xff6, 0, 0, false, false);
MT25218_CMD(MT25218_FW_PRESTART, 0xff8, 0, 32, false, true);
MT25218_CMD(MT25218_UNMAP_ICM, 0xff9, 8, 0, false, false);
MT25218_CMD(MT25218_MAP_ICM, 0xffa, 16, 0, true, false);
MT25218_CMD(MT25218_UNMAP_ICM_AUX, 0xffb, 0, 0, false, false);
MT25218_CMD(MT25218_MAP_ICM_AUX, 0xffc, 16, 0, true, false);
MT25218_CMD(MT25218_SET_ICM_SIZE, 0xffd, 8, 8, false, false);
MT25218_CMD(MT25218_UNMAP_FA, 0xffe, 0, 0, false, false);
MT25218_CMD(MT25218_MAP_FA, 0xfff, 16, 0, true, false);
#undef MT25218_CMD

} // namespace tarn
