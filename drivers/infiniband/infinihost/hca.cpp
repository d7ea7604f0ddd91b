// InfiniHost III: the command registers, reset, the firmware area, the context memory
// and its layout, the doorbell-record page, the memory key, the event queue, the
// special queue pairs and the start/stop life cycle shared by both ports. Everything
// is polled; every wait is bounded.
#include "drivers/infiniband/infinihost/hca.h"
#include "core/malloc.h"
#include "core/platform.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_backup.h"
#include "drivers/bus/pci/pci_order.h"
#include "libc/string.h"
#include "net/infiniband/packet.h"
#include "support/endian.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t MT25218_PCI_CONFIG_BAR = 0x10;
constexpr uint32_t MT25218_PCI_DOORBELL_BAR = 0x18;
constexpr uint32_t MT25218_DOORBELL_PAGE = 0x1000; // page 1 of the doorbell BAR is the driver's
constexpr uint32_t MT25218_RESET = 0xf0010;
constexpr uint32_t MT25218_RESET_MAGIC = 1;
constexpr unsigned MT25218_RESET_TRIES = 1000;

constexpr uint32_t MT25218_PAGE = MLX_PAGE;
constexpr uint32_t MT25218_KEY_TAG = 0x77;
constexpr size_t MT25218_EQE_LEN = 32;
// The log2 of this count is written by hand into the context in mt25218_create_eq, so the two must
// change together.
constexpr unsigned MT25218_NUM_EQES = 4;
constexpr uint8_t MT25218_HW_OWNED = 0x80;
constexpr uint32_t MT25218_UNMAP_EQ = 0x80000000u;
constexpr unsigned MT25218_SPECIAL_SMI = 0, MT25218_SPECIAL_GSI = 1;
constexpr unsigned MT25218_EQ_TAKE_BACK = 1;
constexpr unsigned MT25218_FW_PRESTART_OPMOD = 1;
constexpr unsigned MT25218_DBREC_FIXED = 21; // the record the adapter itself keeps
constexpr uint32_t MT25218_DBREC_FIXED_NAME = 0x000000e0;
constexpr size_t MT25218_MCAST_TABLE = 512;

// ---- small helpers ---------------------------------------------------------------------------

static uint32_t hi32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
static uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }
// Extracts a field of fewer than 32 bits: shift 8 and width 4 take 5 out of 0x00000500.
static uint32_t bits(uint32_t word, unsigned shift, unsigned width) { return (word >> shift) & ((1u << width) - 1); }
// Divides instead of masking, so the step need not be a power of two: 5000 to a step of 4096 gives
// 8192. A step of 0, as for a table with no entry size, leaves the value alone.
static uint64_t round_up(uint64_t v, uint64_t to) { return to ? (v + to - 1) / to * to : v; }

int mt25218_cmd(mt25218* hca, const mlx_command* cmd, unsigned op_mod, const void* in, uint32_t in_mod, void* out) {
	return mlx_hcr_cmd(&hca->hcr, cmd, op_mod, in, in_mod, out);
}

static int mt25218_cmd_none(mt25218* hca, const mlx_command* cmd, unsigned op_mod, uint32_t in_mod) {
	return mt25218_cmd(hca, cmd, op_mod, nullptr, in_mod, nullptr);
}

// Takes the lowest free of eight slots: a bitmap of 0x05 yields slot 1 and becomes 0x07. A full
// bitmap is left unchanged and gives the error code.
int mt25218_slot_alloc(uint8_t* bitmap) {
	for (unsigned slot = 0; slot < 8; slot++) {
		if (!(*bitmap & (1u << slot))) {
			*bitmap = static_cast<uint8_t>(*bitmap | 1u << slot);
			return static_cast<int>(slot);
		}
	}
	return ENFILE_MT25218;
}

void mt25218_slot_free(uint8_t* bitmap, unsigned slot) { *bitmap = static_cast<uint8_t>(*bitmap & ~(1u << slot)); }

// The page lives while the adapter runs; queues outliving it have no records left.
void mt25218_dbrec_set(mt25218* hca, unsigned index, uint32_t counter, uint32_t name) {
	if (!hca->dbrec)
		return;
	// Records are 8 bytes, the counter first and the name second. mt25218_dbrec_count rewrites
	// just the counter and leaves the name standing.
	uint8_t* rec = hca->dbrec + index * 8;
	put_be32(rec, counter);
	put_be32(rec + 4, name);
}

void mt25218_dbrec_count(mt25218* hca, unsigned index, uint32_t counter) {
	if (hca->dbrec)
		put_be32(hca->dbrec + index * 8, counter);
}

// ---- reset and the firmware area -------------------------------------------------------------

static void mt25218_reset(mt25218* hca) {
	// Configuration offsets left out of the copy. Backup and restore must be given the same list.
	static const uint8_t keep[] = {0x58, 0x5c, PCI_CONFIG_BACKUP_EXCLUDE_END};
	pci_config_backup backup;
	// Has to come before the reset, which loses the configuration that pci_restore puts back.
	pci_backup(hca->pci, &backup, keep);
	hca->config.write32(MT25218_RESET, bswap_32(MT25218_RESET_MAGIC));
	// The function answers all ones until it is back; one that never answers is
	// restored anyway and found out by its first command.
	for (unsigned i = 0; i < MT25218_RESET_TRIES; i++) {
		// Waits before each read, so the function gets at least 1 ms, and about a second in total
		// before the loop gives up.
		mdelay(1);
		uint16_t vendor = 0xffff;
		if (pci_read_config_word(hca->pci, PCI_VENDOR_ID, &vendor) == 0 && vendor != 0xffff)
			break;
	}
	pci_restore(hca->pci, &backup, keep);
}

// After a successful unmap the area stays allocated for the next start. If the firmware keeps it,
// the pointer is forgotten, so mt25218_free leaves that memory alone and a later start allocates
// anew.
static void mt25218_stop_firmware(mt25218* hca) {
	// The firmware may still use an area it would not give back: leave it allocated.
	if (mt25218_cmd_none(hca, &MT25218_UNMAP_FA, 0, 0) != 0) {
		hca->fw_area = nullptr;
		hca->fw_len = 0;
	}
}

static int mt25218_start_firmware(mt25218* hca) {
	uint8_t fw[256];
	int rc = mt25218_cmd(hca, &MT25218_QUERY_FW, 0, nullptr, 0, fw);
	if (rc != 0)
		return rc;
	// The top half of the first word is the area's size in pages: 0x01000000 asks for 256.
	size_t len = size_t(get_be32(fw) >> 16) * MT25218_PAGE;
	// mt25218_create_eq adds the queue's own offset to this base.
	hca->eq_doorbell_base = uint64_t(get_be32(fw + 0x48)) << 32 | get_be32(fw + 0x4c);
	{
		uint8_t unused[32];
		// The result is not checked: the start goes on whether or not the firmware knows this
		// command.
		mt25218_cmd(hca, &MT25218_FW_PRESTART, MT25218_FW_PRESTART_OPMOD, nullptr, 0, unused);
	}
	// An area kept from an earlier start is used again with its recorded length.
	if (!hca->fw_area) {
		// A reported size of zero ends up as the same error as a failed allocation.
		hca->fw_area = len ? user_realloc(nullptr, len) : nullptr;
		if (!hca->fw_area)
			return ENOMEM_MT25218;
		hca->fw_len = len;
	}
	// A mapping that stopped part way is taken back too: the area must not stay the
	// firmware's when it is freed.
	rc = mlx_map_chunks(&hca->hcr, &MT25218_MAP_FA, 0, virt_to_bus(hca->fw_area), hca->fw_len);
	if (rc == 0)
		rc = mt25218_cmd_none(hca, &MT25218_RUN_FW, 0, 0);
	if (rc != 0)
		mt25218_stop_firmware(hca);
	return rc;
}

// ---- capabilities ----------------------------------------------------------------------------

static int mt25218_query_cap(mt25218* hca) {
	uint8_t c[256];
	int rc = mt25218_cmd(hca, &MT25218_QUERY_DEV_CAP, 0, nullptr, 0, c);
	if (rc != 0)
		return rc;
	mt25218_cap* cap = &hca->cap;
	// The reserved counts arrive as 4-bit log2 values, so a field of 4 means 16 entries.
	cap->reserved_qps = 1u << bits(get_be32(c + 0x10), 8, 4);
	cap->reserved_srqs = 1u << bits(get_be32(c + 0x14), 28, 4);
	cap->reserved_eecs = 1u << bits(get_be32(c + 0x14), 8, 4);
	cap->reserved_cqs = 1u << bits(get_be32(c + 0x18), 8, 4);
	// This is a queue number, not a log2, and is used as it stands; uar below is likewise a plain
	// index.
	cap->eqn = bits(get_be32(c + 0x1c), 8, 4);
	cap->reserved_xlats = 1u << bits(get_be32(c + 0x20), 28, 4);
	cap->reserved_keys = 1u << bits(get_be32(c + 0x20), 8, 4);
	cap->log_scratch = bits(get_be32(c + 0x2c), 28, 4);
	cap->uar = bits(get_be32(c + 0x48), 28, 4);
	// From here on each word packs two 16-bit entry sizes, one in each half.
	cap->qpc_size = bits(get_be32(c + 0x80), 0, 16);
	cap->eec_size = bits(get_be32(c + 0x80), 16, 16);
	cap->qpc2_size = bits(get_be32(c + 0x84), 0, 16);
	cap->eec2_size = bits(get_be32(c + 0x84), 16, 16);
	cap->cqc_size = bits(get_be32(c + 0x88), 0, 16);
	cap->eqc_size = bits(get_be32(c + 0x88), 16, 16);
	cap->dbc_size = bits(get_be32(c + 0x8c), 0, 16);
	cap->srqc_size = bits(get_be32(c + 0x8c), 16, 16);
	cap->key_size = bits(get_be32(c + 0x90), 0, 16);
	cap->xlat_size = bits(get_be32(c + 0x90), 16, 16);
	return 0;
}

// ---- context memory --------------------------------------------------------------------------

struct mt25218_layout {
	// Log2 of the number of entries in each table.
	unsigned log_qps, log_srqs, log_eecs, log_cqs, log_eqs, log_xlats, log_keys, log_scratch, log_dbcs;
	// Start of each table, as an offset in the adapter's virtual context range and not an address
	// in host memory.
	uint64_t qpc, qpc2, cqc, eqc, eec, srqc, key, scratch, eec2, mcast, xlat, dbc;
	uint64_t size;     // the context memory, to the end of the last table
	uint64_t dbc_page; // the doorbell context pages
};

// One virtual range from 0, each table aligned to its own size.
static void mt25218_compute_layout(const mt25218_cap* cap, mt25218_layout* l) {
	// The table must reach past the reserved numbers to the special queue pairs and the ordinary
	// ones that mt25218_start places after them.
	l->log_qps = mlx_fls(cap->reserved_qps + 12);
	l->log_srqs = mlx_fls(cap->reserved_srqs - 1);
	l->log_eecs = mlx_fls(cap->reserved_eecs - 1);
	l->log_cqs = mlx_fls(cap->reserved_cqs + 7);
	l->log_eqs = mlx_fls(cap->eqn + 63);
	l->log_xlats = mlx_fls(cap->reserved_xlats - 1);
	// No minus one here: mt25218_sw2hw_key uses the entry whose index equals reserved_keys, so the
	// table has to extend beyond the reserved ones.
	l->log_keys = mlx_fls(cap->reserved_keys);
	l->log_scratch = mlx_fls((1u << cap->log_scratch) + 12);
	l->log_dbcs = mlx_fls(cap->uar);
	uint64_t at = 0;
	// Hands out ranges in call order. With the mark at 0x1100, a table of 0x800 bytes starts at
	// 0x1800 and moves the mark to 0x2000.
	auto place = [&at](uint64_t len, uint64_t align) {
		at = round_up(at, align);
		uint64_t base = at;
		at += len;
		return base;
	};
	// Length and alignment are the same figure: 256-byte entries with a log of 5 give 8192 for
	// both.
	auto table = [&place](uint64_t entry, unsigned log) { return place(entry << log, entry << log); };
	l->qpc = table(cap->qpc_size, l->log_qps);
	l->qpc2 = table(cap->qpc2_size, l->log_qps);
	l->cqc = table(cap->cqc_size, l->log_cqs);
	l->eqc = table(cap->eqc_size, l->log_eqs);
	l->eec = table(cap->eec_size, l->log_eecs);
	l->srqc = table(cap->srqc_size, l->log_srqs);
	l->key = table(cap->key_size, l->log_keys);
	l->scratch = table(32, l->log_scratch);
	l->eec2 = table(cap->eec2_size, l->log_eecs);
	l->mcast = place(MT25218_MCAST_TABLE, MT25218_MCAST_TABLE);
	l->xlat = table(cap->xlat_size, l->log_xlats);
	l->dbc = table(cap->dbc_size, l->log_dbcs);
	l->size = round_up(at, MT25218_PAGE);
	// Lies beyond the last table, so the doorbell pages cannot overlap the context mapping that
	// starts at 0.
	l->dbc_page = round_up(l->size, uint64_t(MT25218_PAGE) << l->log_dbcs);
}

static void mt25218_init_block(const mt25218_cap* cap, const mt25218_layout* l, uint8_t* b) {
	memset(b, 0, 512);
	// Base and log2 share a word. This works because a table's base is a multiple of its own
	// length, which leaves the low bits free for the log.
	put_be32(b + 0x34, lo32(l->qpc) | l->log_qps);
	put_be32(b + 0x44, lo32(l->eec) | l->log_eecs);
	put_be32(b + 0x4c, lo32(l->srqc) | l->log_srqs);
	put_be32(b + 0x54, lo32(l->cqc) | l->log_cqs);
	// No log here or for eec2: these tables have as many entries as qpc and eec, which already
	// carry it.
	put_be32(b + 0x64, lo32(l->qpc2));
	put_be32(b + 0x74, lo32(l->eec2));
	put_be32(b + 0x84, lo32(l->eqc) | l->log_eqs);
	put_be32(b + 0x94, lo32(l->scratch));
	put_be32(b + 0xc4, lo32(l->mcast));
	put_be32(b + 0xd0, 6);
	put_be32(b + 0xd4, 8);
	put_be32(b + 0xd8, 3);
	put_be32(b + 0xf4, lo32(l->key));
	put_be32(b + 0xf8, l->log_keys);
	put_be32(b + 0x104, lo32(l->xlat));
	put_be32(b + 0x128, mlx_fls(cap->uar) << 8);
	put_be32(b + 0x134, lo32(l->dbc));
	put_be32(b + 0x13c, lo32(l->dbc_page));
}

// The address goes in the mailbox as two big-endian words, and the page count in the input
// modifier.
static void mt25218_unmap_icm(mt25218* hca, uint64_t virt, uint32_t pages) {
	uint8_t in[8];
	put_be32(in, hi32(virt));
	put_be32(in + 4, lo32(virt));
	mt25218_cmd(hca, &MT25218_UNMAP_ICM, 0, in, pages, nullptr);
}

// Results are ignored: nothing more can be done about a mapping the firmware keeps.
static void mt25218_unmap_ctx(mt25218* hca) {
	// Undoes mt25218_map_ctx from the end: the record page, the context memory, then the auxiliary
	// area that was mapped first. ctx_mem itself stays allocated for the next start.
	mt25218_unmap_icm(hca, hca->dbrec_virt, 1);
	mt25218_unmap_icm(hca, 0, static_cast<uint32_t>(hca->ctx_len / MT25218_PAGE));
	mt25218_cmd_none(hca, &MT25218_UNMAP_ICM_AUX, 0, 0);
	free_memblock(hca->dbrec, MT25218_PAGE);
	// With the pointer null, the two doorbell-record setters do nothing.
	hca->dbrec = nullptr;
}

// ---- event queue -----------------------------------------------------------------------------

static void mt25218_free_eq(mt25218* hca) {
	free_memblock(hca->eq.entries, hca->eq.len);
	// The null entries pointer left behind is what mt25218_destroy_eq takes to mean there is no
	// queue.
	hca->eq = {};
}

// The queue is the hardware's until it gives it back; memory it keeps is never freed.
static void mt25218_take_back_eq(mt25218* hca) {
	uint8_t out[64];
	if (mt25218_cmd(hca, &MT25218_HW2SW_EQ, MT25218_EQ_TAKE_BACK, nullptr, hca->eq.eqn, out) == 0)
		mt25218_free_eq(hca);
	else
		hca->eq = {};
}

static int mt25218_create_eq(mt25218* hca) {
	mt25218_eq* eq = &hca->eq;
	eq->eqn = hca->cap.eqn;
	// Each queue has 8 bytes of doorbell space, so number 5 rings at base + 40. The check below
	// compares before it subtracts, so the remaining length cannot wrap.
	eq->doorbell = hca->eq_doorbell_base + uint64_t(eq->eqn) * 8;
	// The doorbell lies where the firmware says, which must be inside the window.
	if (eq->doorbell > hca->config.len() || hca->config.len() - eq->doorbell < 4) {
		*eq = {};
		return EIO_MT25218;
	}
	eq->len = MT25218_NUM_EQES * MT25218_EQE_LEN;
	eq->entries = static_cast<uint8_t*>(alloc_memblock(eq->len, MT25218_EQE_LEN, 0));
	if (!eq->entries) {
		*eq = {};
		return ENOMEM_MT25218;
	}
	memset(eq->entries, 0, eq->len);
	// The last byte of an entry holds its owner. All of them start as the hardware's, so none
	// looks like an event that has arrived.
	for (unsigned i = 0; i < MT25218_NUM_EQES; i++)
		eq->entries[i * MT25218_EQE_LEN + 31] = MT25218_HW_OWNED;
	uint8_t ctx[64] = {};
	uint64_t bus = virt_to_bus(eq->entries);
	put_be32(ctx + 0x00, 0x00000a00);
	put_be32(ctx + 0x04, hi32(bus));
	put_be32(ctx + 0x08, lo32(bus));
	put_be32(ctx + 0x0c, 0x02000000); // log2 of 4 entries
	put_be32(ctx + 0x18, MT25218_PD);
	// The queue is reached through the memory key, so mt25218_sw2hw_key must have run first.
	put_be32(ctx + 0x1c, hca->lkey);
	int rc = mt25218_cmd(hca, &MT25218_SW2HW_EQ, 0, ctx, eq->eqn, nullptr);
	if (rc != 0) {
		// The hand-over failed, so the memory is still the driver's and can be freed directly.
		// Once it has succeeded, as in the next failure branch, the queue must be taken back
		// first.
		mt25218_free_eq(hca);
		return rc;
	}
	static const uint8_t all_events[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	rc = mt25218_cmd(hca, &MT25218_MAP_EQ, 0, all_events, eq->eqn, nullptr);
	if (rc != 0) {
		mt25218_take_back_eq(hca);
		return rc;
	}
	return 0;
}

static void mt25218_destroy_eq(mt25218* hca) {
	if (!hca->eq.entries)
		return;
	static const uint8_t no_events[8] = {0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00};
	// The flag in the modifier turns the mapping command into an unmapping. It goes out before the
	// queue is taken back, while the queue number is still recorded.
	mt25218_cmd(hca, &MT25218_MAP_EQ, 0, no_events, hca->eq.eqn | MT25218_UNMAP_EQ, nullptr);
	mt25218_take_back_eq(hca);
}

// ---- start and stop --------------------------------------------------------------------------

static int mt25218_map_ctx(mt25218* hca) {
	// One allocation serves two mappings: the auxiliary area fills the first aux_len bytes and the
	// context memory the rest.
	uint64_t phys = virt_to_bus(hca->ctx_mem);
	int rc = mlx_map_chunks(&hca->hcr, &MT25218_MAP_ICM_AUX, 0, phys, hca->aux_len);
	if (rc != 0)
		return rc;
	rc = mlx_map_chunks(&hca->hcr, &MT25218_MAP_ICM, 0, phys + hca->aux_len, hca->ctx_len);
	// The record page is separate host memory, mapped at its own virtual address outside the table
	// range.
	if (rc == 0)
		rc = mlx_map_chunks(&hca->hcr, &MT25218_MAP_ICM, hca->dbrec_virt, virt_to_bus(hca->dbrec),
				    MT25218_PAGE);
	if (rc != 0) {
		// Sent even if the context mapping stopped part way. The record page is left to the
		// caller, which frees it at err_map.
		mt25218_unmap_icm(hca, 0, static_cast<uint32_t>(hca->ctx_len / MT25218_PAGE));
		mt25218_cmd_none(hca, &MT25218_UNMAP_ICM_AUX, 0, 0);
	}
	return rc;
}

static int mt25218_sw2hw_key(mt25218* hca) {
	// The first entry past the reserved ones.
	uint32_t index = hca->cap.reserved_keys;
	uint8_t key[64] = {};
	put_be32(key + 0x00, 0x00007f00);
	// The entry and lkey hold the same two parts in a different order: for index 16 the entry gets
	// 0x77000010 and lkey becomes 0x1077.
	put_be32(key + 0x08, MT25218_KEY_TAG << 24 | index);
	put_be32(key + 0x0c, 0x10123456);
	memset(key + 0x18, 0xff, 8); // the whole of memory
	int rc = mt25218_cmd(hca, &MT25218_SW2HW_KEY, 0, key, index, nullptr);
	if (rc != 0)
		return rc;
	hca->lkey = index << 8 | MT25218_KEY_TAG;
	// Both ports work with this one key.
	for (ib_device* ibdev : hca->ibdev)
		ibdev->rdma_key = hca->lkey;
	return 0;
}

// With `running` the firmware is already up (probe); the unwinding stops it only when
// this start started it.
int mt25218_start(mt25218* hca, int running) {
	int rc;
	mt25218_layout l;
	if (!running) {
		rc = mt25218_start_firmware(hca);
		if (rc != 0)
			return rc;
	}
	// Depends only on the capabilities read at probe, so each start gets the same layout and
	// memory kept from an earlier start still fits.
	mt25218_compute_layout(&hca->cap, &l);
	{
		uint8_t in[8], out[8];
		put_be32(in, hi32(l.size));
		put_be32(in + 4, lo32(l.size));
		rc = mt25218_cmd(hca, &MT25218_SET_ICM_SIZE, 0, in, 0, out);
		if (rc != 0)
			goto err_firmware;
		// The firmware answers with the auxiliary pages it wants. Once memory exists, aux_len must
		// go on describing that block, so a later answer is not taken.
		if (!hca->ctx_mem)
			hca->aux_len = size_t(get_be32(out + 4)) * MT25218_PAGE;
	}
	if (!hca->ctx_mem) {
		hca->ctx_len = static_cast<size_t>(l.size);
		hca->ctx_mem = user_realloc(nullptr, hca->aux_len + hca->ctx_len);
		if (!hca->ctx_mem) {
			rc = ENOMEM_MT25218;
			goto err_firmware;
		}
	}
	// Each UAR has one page in the doorbell context range, and this is the page of the driver's
	// own.
	hca->dbrec_virt = l.dbc_page + uint64_t(hca->cap.uar) * MT25218_PAGE;
	// Allocated on every start, unlike the context memory, because mt25218_unmap_ctx frees it.
	hca->dbrec = static_cast<uint8_t*>(alloc_memblock(MT25218_PAGE, MT25218_PAGE, 0));
	if (!hca->dbrec) {
		rc = ENOMEM_MT25218;
		goto err_firmware;
	}
	rc = mt25218_map_ctx(hca);
	if (rc != 0)
		goto err_map;
	memset(hca->dbrec, 0, MT25218_PAGE);
	// Set before INIT_HCA, so the adapter finds its own record in place when it comes up.
	mt25218_dbrec_set(hca, MT25218_DBREC_FIXED, 0, MT25218_DBREC_FIXED_NAME);
	{
		uint8_t block[512];
		mt25218_init_block(&hca->cap, &l, block);
		rc = mt25218_cmd(hca, &MT25218_INIT_HCA, 0, block, 0, nullptr);
		if (rc != 0)
			goto err_ctx;
	}
	// The order matters: the key lives in the context memory set up by INIT_HCA, and the event
	// queue needs the key.
	rc = mt25218_sw2hw_key(hca);
	if (rc != 0)
		goto err_close;
	rc = mt25218_create_eq(hca);
	if (rc != 0)
		goto err_close;
	// Rounded up to an even number: with 1 reserved pair the SMI base is 2, the GSI base 4, and
	// ordinary pairs begin at 6.
	hca->special_qpn_base = static_cast<uint32_t>(round_up(hca->cap.reserved_qps, 2));
	hca->qpn_base = hca->special_qpn_base + 4;
	rc = mt25218_cmd_none(hca, &MT25218_CONF_SPECIAL_QP, MT25218_SPECIAL_SMI, hca->special_qpn_base);
	if (rc == 0)
		rc = mt25218_cmd_none(hca, &MT25218_CONF_SPECIAL_QP, MT25218_SPECIAL_GSI, hca->special_qpn_base + 2);
	if (rc != 0)
		goto err_eq;
	// Set only when everything is up, so a failed start never leaves the adapter marked as
	// running.
	hca->started = true;
	return 0;

// The labels undo the steps in reverse and fall through from the latest one reached.
err_eq:
	mt25218_destroy_eq(hca);
err_close:
	mt25218_cmd_none(hca, &MT25218_CLOSE_HCA, 0, 0);
err_ctx:
	mt25218_unmap_ctx(hca);
	// Skips err_map because mt25218_unmap_ctx has already freed the record page.
	goto err_firmware;
err_map:
	free_memblock(hca->dbrec, MT25218_PAGE);
	hca->dbrec = nullptr;
err_firmware:
	// When probe started the firmware, probe also stops it, so it must not be stopped here first.
	if (!running)
		mt25218_stop_firmware(hca);
	return rc;
}

// Runs the start backwards and ends with a reset. The firmware area, if given back, and the
// context memory stay allocated, so the next start can reuse them.
void mt25218_stop(mt25218* hca) {
	hca->started = false;
	mt25218_destroy_eq(hca);
	mt25218_cmd_none(hca, &MT25218_CLOSE_HCA, 0, 0);
	mt25218_unmap_ctx(hca);
	mt25218_stop_firmware(hca);
	mt25218_reset(hca);
}

// ---- probe and remove ------------------------------------------------------------------------

static void mt25218_put_ibdevs(mt25218* hca) {
	// The test comes before the decrement, so the unsigned counter visits the last port down to 0.
	// Ports that a failed probe never allocated are passed over.
	for (unsigned p = MT25218_NUM_PORTS; p-- > 0;) {
		if (hca->ibdev[p])
			ibdev_put(hca->ibdev[p]);
		hca->ibdev[p] = nullptr;
	}
}

static void mt25218_free(mt25218* hca) {
	// A size of zero makes user_realloc free the block. fw_area is null when the firmware would
	// not give it back.
	if (hca->ctx_mem)
		user_realloc(hca->ctx_mem, 0);
	if (hca->fw_area)
		user_realloc(hca->fw_area, 0);
	mlx_hcr_free(&hca->hcr);
	free(hca);
}

// Brings the adapter up once to read its capabilities and register both ports, then lets it rest
// unless a port was opened meanwhile.
static int mt25218_probe(pci_device* pci) {
	int rc;
	auto* hca = static_cast<mt25218*>(zalloc(sizeof(mt25218)));
	if (!hca)
		return ENOMEM_MT25218;
	rc = mlx_hcr_alloc(&hca->hcr, MT25218_MBOX_LEN, false, MT25218_OBJECT);
	if (rc != 0)
		goto err_free;
	hca->pci = pci;
	pci_set_drvdata(pci, hca);
	adjust_pci_device(pci);
	hca->config = pci_bar_window(pci, MT25218_PCI_CONFIG_BAR);
	hca->doorbells = pci_bar_window(pci, MT25218_PCI_DOORBELL_BAR).sub(MT25218_DOORBELL_PAGE, MT25218_PAGE);
	// Commands go through this window, so it must be set before the first one is sent.
	hca->hcr.config = hca->config;

	for (unsigned p = 0; p < MT25218_NUM_PORTS; p++) {
		ib_device* ibdev = alloc_ibdev(0);
		if (!ibdev) {
			rc = ENOMEM_MT25218;
			goto err_ibdev;
		}
		ibdev->op = &mt25218_ib_operations;
		ibdev->dev = &pci->dev;
		ibdev->port = p + 1;
		ibdev->drv_priv = hca;
		hca->ibdev[p] = ibdev;
	}

	// Start from a known state, whatever used the adapter before.
	mt25218_reset(hca);
	rc = mt25218_start_firmware(hca);
	if (rc != 0)
		goto err_ibdev;
	rc = mt25218_query_cap(hca);
	if (rc != 0)
		goto err_firmware;
	// The firmware is already running here, so a failure inside leaves stopping it to
	// err_firmware.
	rc = mt25218_start(hca, 1);
	if (rc != 0)
		goto err_firmware;
	// Runs while the adapter is up, since mt25218_mad is the way to it, and before either port is
	// registered.
	for (ib_device* ibdev : hca->ibdev)
		ib_smc_init(ibdev, mt25218_mad);

	rc = register_ibdev(hca->ibdev[0]);
	if (rc != 0)
		goto err_register;
	rc = register_ibdev(hca->ibdev[1]);
	if (rc != 0)
		goto err_register2;
	// Nothing opened a port while it registered: the adapter rests until an open.
	if (hca->open_count == 0)
		mt25218_stop(hca);
	return 0;

err_register2:
	unregister_ibdev(hca->ibdev[0]);
err_register:
	// Unregistering closes an opened port, and the last close stops the adapter.
	if (hca->started)
		mt25218_stop(hca);
	// mt25218_stop has already stopped the firmware and reset the adapter, so err_firmware is
	// skipped.
	goto err_ibdev;
// Used while the firmware is up but the start has not completed, so there is no event queue or
// context to undo.
err_firmware:
	mt25218_stop_firmware(hca);
	mt25218_reset(hca);
err_ibdev:
	mt25218_put_ibdevs(hca);
err_free:
	pci_set_drvdata(pci, nullptr);
	mt25218_free(hca);
	return rc;
}

// No stop is called directly: unregistering closes an open port, and the last close stops the
// adapter. That must happen before the devices are released and hca is freed.
static void mt25218_remove(pci_device* pci) {
	mt25218* hca = pci_priv<mt25218>(pci);
	unregister_ibdev(hca->ibdev[1]);
	unregister_ibdev(hca->ibdev[0]);
	mt25218_put_ibdevs(hca);
	pci_set_drvdata(pci, nullptr);
	mt25218_free(hca);
}

// Both devices are driven identically; driver_data carries no distinction.
static const pci_device_id mt25218_nics[] = {
	{.name = "mt25218", .vendor = 0x15b3, .device = 0x6282, .driver_data = 0},
	{.name = "mt25204", .vendor = 0x15b3, .device = 0x6274, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_INFINIHOST3)
mt25218_driver = {
	.ids = mt25218_nics,
	.id_count = TARN_ARRAY_SIZE(mt25218_nics),
	.probe = mt25218_probe,
	.remove = mt25218_remove,
};

} // namespace tarn
