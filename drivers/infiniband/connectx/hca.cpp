// ConnectX: the command registers, the firmware area, context memory and its layout,
// the memory key, the one event queue, the special queue pairs and the start/stop life
// cycle shared by both ports. Everything is polled; every wait is bounded.
#include "drivers/infiniband/connectx/hca.h"
#include "core/malloc.h"
#include "core/platform.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_backup.h"
#include "drivers/bus/pci/pci_order.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/infiniband/packet.h"
#include "support/endian.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t MT25408_PCI_CONFIG_BAR = 0x10;
// These are configuration-space offsets of BAR registers, not BAR numbers; 0x18 is BAR 2.
constexpr uint32_t MT25408_PCI_DOORBELL_BAR = 0x18;
constexpr uint32_t MT25408_RESET = 0xf0010;
constexpr uint32_t MT25408_RESET_MAGIC = 1;
constexpr unsigned MT25408_RESET_WAIT_MS = 1000;
constexpr uint32_t MT25408_EQ_DOORBELL = 0x800;

constexpr uint32_t MT25408_PAGE = 4096;
// ORed into the queue number passed to MAP_EQ to take the events away again.
constexpr uint32_t MT25408_UNMAP_EQ = 0x80000000u;
constexpr uint32_t MT25408_PD = 0x00123456;
constexpr uint32_t MT25408_KEY_TAG = 0x77;

// ---- small helpers ---------------------------------------------------------------------------

static unsigned mt25408_fls(uint64_t x) { return mlx_fls(x); }
static uint32_t hi32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
static uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }
// Example: bits(0x500, 8, 4) is 5. The width must stay below 32, where the shift would be
// undefined; callers here use at most 16.
static uint32_t bits(uint32_t word, unsigned shift, unsigned width) { return (word >> shift) & ((1u << width) - 1); }

// ---- command execution -----------------------------------------------------------------------

int mt25408_cmd(mt25408* hca, const mt25408_command* cmd, unsigned op_mod, const void* in, uint32_t in_mod, void* out) {
	return mlx_hcr_cmd(&hca->hcr, cmd, op_mod, in, in_mod, out);
}

static int mt25408_cmd_none(mt25408* hca, const mt25408_command* cmd, uint32_t in_mod) {
	return mt25408_cmd(hca, cmd, 0, nullptr, in_mod, nullptr);
}

// ---- reset, firmware area and chunk mapping --------------------------------------------------

static void mt25408_reset(mt25408* hca) {
	// These two configuration offsets are left out of both the save and the restore. The same list
	// must go to both calls.
	static const uint8_t keep[] = {0x58, 0x5c, PCI_CONFIG_BACKUP_EXCLUDE_END};
	pci_config_backup backup;
	pci_backup(hca->pci, &backup, keep);
	// The register is big-endian, so on a little-endian host the value 1 is written as 0x01000000.
	hca->config.write32(MT25408_RESET, bswap_32(MT25408_RESET_MAGIC));
	// The reset also loses the PCI configuration, so the adapter gets a full second before it is
	// written back.
	mdelay(MT25408_RESET_WAIT_MS);
	pci_restore(hca->pci, &backup, keep);
	// The command register starts afresh with the device, so the driver's copy of its toggle bit
	// must too.
	hca->hcr.toggle = 0;
}

int mt25408_map_chunks(mt25408* hca, const mt25408_command* cmd, uint64_t virt, uint64_t start, uint64_t len) {
	return mlx_map_chunks(&hca->hcr, cmd, virt, start, len);
}

static int mt25408_start_firmware(mt25408* hca) {
	uint8_t fw[256];
	int rc = mt25408_cmd(hca, &MT25408_QUERY_FW, 0, nullptr, 0, fw);
	if (rc != 0)
		return rc;
	// The upper half of the first word counts 4096-byte pages; 0x0100 there means 256 pages, or 1
	// MiB.
	size_t len = size_t(get_be32(fw) >> 16) * MT25408_PAGE;
	// The area outlives a stop and is used again by the next start, mapped with the length it was
	// allocated with. mt25408_free gives it back.
	if (!hca->fw_area) {
		hca->fw_area = user_realloc(nullptr, len);
		if (!hca->fw_area)
			return ENOMEM_MT25408;
		hca->fw_len = len;
	}
	rc = mt25408_map_chunks(hca, &MT25408_MAP_FA, 0, virt_to_bus(hca->fw_area), hca->fw_len);
	if (rc == 0)
		rc = mt25408_cmd_none(hca, &MT25408_RUN_FW, 0);
	if (rc != 0)
		mt25408_cmd_none(hca, &MT25408_UNMAP_FA, 0);
	return rc;
}

static void mt25408_stop_firmware(mt25408* hca) {
	// The firmware may still use an area it would not give back: leave it allocated.
	if (mt25408_cmd_none(hca, &MT25408_UNMAP_FA, 0) != 0) {
		// Forgetting the pointer keeps mt25408_free from releasing the area, and makes a later
		// start allocate a new one.
		hca->fw_area = nullptr;
		hca->fw_len = 0;
	}
}

// ---- capabilities ----------------------------------------------------------------------------

static int mt25408_query_cap(mt25408* hca) {
	uint8_t c[256];
	int rc = mt25408_cmd(hca, &MT25408_QUERY_DEV_CAP, 0, nullptr, 0, c);
	if (rc != 0)
		return rc;
	mt25408_cap* cap = &hca->cap;
	// The reserved amounts are mostly reported as powers of two: a field of 6 means 64 queue
	// pairs.
	cap->reserved_qps = 1u << bits(get_be32(c + 0x10), 8, 4);
	cap->reserved_srqs = 1u << bits(get_be32(c + 0x14), 28, 4);
	cap->reserved_cqs = 1u << bits(get_be32(c + 0x18), 8, 4);
	cap->reserved_eqs = bits(get_be32(c + 0x18), 24, 8);
	// The event queue count is first taken as a plain number; zero there means falling back to the
	// power-of-two field.
	if (cap->reserved_eqs == 0)
		cap->reserved_eqs = 1u << bits(get_be32(c + 0x1c), 8, 4);
	cap->reserved_xlats = 1u << bits(get_be32(c + 0x20), 28, 4);
	cap->reserved_keys = 1u << bits(get_be32(c + 0x20), 8, 4);
	cap->ports = bits(get_be32(c + 0x34), 0, 4);
	// The port arrays have MT25408_MAX_PORTS places, and num_ports is taken from this value.
	if (cap->ports > MT25408_MAX_PORTS)
		cap->ports = MT25408_MAX_PORTS;
	cap->can_sense = get_be32(c + 0x44) & (1u << 12);
	// Reported in groups of four, matching the four event queue doorbells per page used in
	// mt25408_create_eq.
	cap->first_eq = 4 * bits(get_be32(c + 0x48), 28, 4);
	cap->qpc_size = bits(get_be32(c + 0x80), 0, 16);
	cap->aux1_size = bits(get_be32(c + 0x84), 0, 16);
	cap->aux2_size = bits(get_be32(c + 0x84), 16, 16);
	cap->cqc_size = bits(get_be32(c + 0x88), 0, 16);
	cap->eqc_size = bits(get_be32(c + 0x88), 16, 16);
	cap->key_ctx_size = bits(get_be32(c + 0x8c), 0, 16);
	cap->srqc_size = bits(get_be32(c + 0x8c), 16, 16);
	cap->key_size = bits(get_be32(c + 0x90), 0, 16);
	cap->xlat_size = bits(get_be32(c + 0x90), 16, 16);
	return 0;
}

// ---- context memory --------------------------------------------------------------------------

static uint64_t round_up(uint64_t v, uint64_t to) { return to ? (v + to - 1) / to * to : v; }

// The log_ members are base-2 logarithms of entry counts; the others are byte addresses in the
// adapter's context space, and total is its end.
struct mt25408_layout {
	unsigned log_qps, log_srqs, log_cqs, log_eqs, log_xlats, log_keys;
	uint64_t qpc, aux1, aux2, srqc, cqc, eqc, xlat, key, mcast, total;
};

// Region 4 holds every table, each aligned to its own size, from 4S upwards.
static void mt25408_compute_layout(mt25408* hca, mt25408_layout* l) {
	const mt25408_cap* cap = &hca->cap;
	// fls(n - 1) rounds a count n up to a power of two, so this makes room for the reserved pairs
	// plus 23. With 64 reserved, fls(86) is 7, giving 128 entries.
	l->log_qps = mt25408_fls(cap->reserved_qps + 22);
	l->log_srqs = mt25408_fls(cap->reserved_srqs - 1);
	l->log_cqs = mt25408_fls(cap->reserved_cqs + 7);
	l->log_eqs = mt25408_fls(cap->reserved_eqs + 7);
	l->log_xlats = mt25408_fls(cap->reserved_xlats + 63);
	// Room for the reserved keys and the single one made in mt25408_start: 16 reserved gives
	// fls(16) = 5, or 32 entries.
	l->log_keys = mt25408_fls(cap->reserved_keys);
	uint64_t e = cap->key_ctx_size;
	// Each of the first four regions gets address space for 2^24 entries but memory only for those
	// in use. With 64-byte entries s is 1 GiB, so the regions start at 0, 1, 2 and 3 GiB and the
	// fifth at 4 GiB.
	uint64_t s = e << 24;
	unsigned logs[4] = {l->log_qps, l->log_srqs, l->log_cqs, l->log_eqs};
	for (unsigned i = 0; i < 4; i++)
		hca->ctx_map[i] = {.virt = s * i, .len = round_up(e << logs[i], MT25408_PAGE)};

	uint64_t at = 4 * s;
	auto place = [&at](uint64_t len) {
		// Example: at 0x1800 with a length of 0x1000, the table starts at 0x2000 and the next
		// search begins at 0x3000. A table of length zero takes no space, as round_up then leaves
		// the address alone.
		at = round_up(at, len);
		uint64_t base = at;
		at += len;
		return base;
	};
	l->qpc = place(uint64_t(cap->qpc_size) << l->log_qps);
	l->aux1 = place(uint64_t(cap->aux1_size) << l->log_qps);
	l->aux2 = place(uint64_t(cap->aux2_size) << l->log_qps);
	l->srqc = place(uint64_t(cap->srqc_size) << l->log_srqs);
	l->cqc = place(uint64_t(cap->cqc_size) << l->log_cqs);
	l->eqc = place(uint64_t(cap->eqc_size) << l->log_eqs);
	l->xlat = place(uint64_t(cap->xlat_size) << l->log_xlats);
	l->key = place(uint64_t(cap->key_size) << l->log_keys);
	constexpr uint64_t MCAST_LEN = 8192;
	// Placed last with 8192-byte alignment, so the region ends on a page boundary.
	l->mcast = place(MCAST_LEN);
	l->total = at;
	hca->ctx_map[4] = {.virt = 4 * s, .len = at - 4 * s};
}

// Writes a 64-bit address as two big-endian words and puts low_or, a table's log size, into its
// low bits. That works because the alignment of the tables leaves those bits zero.
static void put_base(uint8_t* p, uint64_t base, uint32_t low_or) {
	put_be32(p, hi32(base));
	put_be32(p + 4, lo32(base) | low_or);
}

static void mt25408_unmap_ctx(mt25408* hca) {
	// Undoes the mapping in reverse order; the auxiliary area, which was mapped before the
	// regions, goes last.
	for (unsigned i = MT25408_CTX_REGIONS; i-- > 0;) {
		uint64_t pages = (hca->ctx_map[i].len + MT25408_PAGE - 1) / MT25408_PAGE;
		// An empty region (entry size 0) was never mapped, and has no page count to round.
		if (pages == 0)
			continue;
		uint8_t virt[8];
		put_be32(virt, hi32(hca->ctx_map[i].virt));
		put_be32(virt + 4, lo32(hca->ctx_map[i].virt));
		// The count is rounded up to a power of two: for 5 pages fls(4) is 3, so 8 pages are
		// unmapped.
		mt25408_cmd(hca, &MT25408_UNMAP_ICM, 0, virt, 1u << mt25408_fls(pages - 1), nullptr);
	}
	mt25408_cmd_none(hca, &MT25408_UNMAP_ICM_AUX, 0);
}

// ---- bitmaps and translation entries ---------------------------------------------------------

int mt25408_bitmap_alloc(uint32_t* bitmap, unsigned nbits, unsigned run) {
	// First-fit search for run clear bits in a row; the result is the index of the first one, or a
	// negative error when no gap is long enough.
	for (unsigned first = 0; first + run <= nbits; first++) {
		unsigned i = 0;
		while (i < run && !(bitmap[(first + i) / 32] & (1u << ((first + i) % 32))))
			i++;
		if (i < run) {
			// Moves onto the bit in use, and the loop's increment then steps past it. No run could
			// start at or before that bit, so none is missed.
			first += i;
			continue;
		}
		for (i = 0; i < run; i++)
			bitmap[(first + i) / 32] |= 1u << ((first + i) % 32);
		return static_cast<int>(first);
	}
	return ENFILE_MT25408;
}

void mt25408_bitmap_free(uint32_t* bitmap, unsigned first, unsigned run) {
	for (unsigned i = first; i < first + run; i++)
		bitmap[i / 32] &= ~(1u << (i % 32));
}

int mt25408_alloc_xlat(mt25408* hca, const void* addr, size_t len, mt25408_xlat* xlat) {
	uint64_t bus = virt_to_bus(addr);
	uint32_t offset = bus % MT25408_PAGE;
	// Counts the pages touched, not just the length: an offset of 0xf00 with 0x200 bytes gives
	// 0x20ff / 0x1000 = 2 pages.
	uint64_t pages = (offset + len + MT25408_PAGE - 1) / MT25408_PAGE;
	// Checked in 64 bits, before the count is narrowed for the bitmap.
	if (pages > MT25408_MAX_XLATS)
		return ENFILE_MT25408;
	int first = mt25408_bitmap_alloc(hca->xlat_inuse, MT25408_MAX_XLATS, static_cast<unsigned>(pages));
	if (first < 0)
		return first;
	*xlat = {.first = static_cast<uint32_t>(first),
		 .count = static_cast<uint32_t>(pages),
		 .base = (hca->cap.reserved_xlats + first) * hca->cap.xlat_size,
		 .page_offset = offset};
	for (uint32_t i = 0; i < pages; i++) {
		uint8_t entry[24] = {};
		// Page addresses start at the page holding the buffer; the offset within it is kept apart
		// in page_offset.
		uint64_t page = bus - offset + uint64_t(i) * MT25408_PAGE;
		// Names the entry to write by its byte offset in the translation table, reserved entries
		// included.
		put_be32(entry + 4, xlat->base + i * hca->cap.xlat_size);
		put_be32(entry + 0x10, hi32(page));
		// The page address has its low bits clear, so they are free for the flag in bit 0.
		put_be32(entry + 0x14, (lo32(page) & ~7u) | 1);
		int rc = mt25408_cmd(hca, &MT25408_WRITE_XLAT, 0, entry, 1, nullptr);
		if (rc != 0) {
			// Releases the whole run, including the pages not written yet, so the caller has
			// nothing to free on an error.
			mt25408_free_xlat(hca, xlat);
			return rc;
		}
	}
	return 0;
}

void mt25408_free_xlat(mt25408* hca, const mt25408_xlat* xlat) {
	// Only the bitmap changes. The adapter's entries keep their old contents until the next owner
	// overwrites them, so the hardware must be done with the buffer first.
	mt25408_bitmap_free(hca->xlat_inuse, xlat->first, xlat->count);
}

// ---- event queue -----------------------------------------------------------------------------

constexpr size_t MT25408_EQE_LEN = 32;
constexpr unsigned MT25408_NUM_EQES = 8;
constexpr uint8_t MT25408_OWNER = 0x80;

static void mt25408_free_eq_ring(mt25408* hca) {
	mt25408_free_xlat(hca, &hca->eq.xlat);
	free_memblock(hca->eq.entries, hca->eq.len);
	hca->eq = {};
}

static int mt25408_create_eq(mt25408* hca) {
	mt25408_eq* eq = &hca->eq;
	// The larger of the two limits is the first queue that is neither reserved nor below the
	// driver's range.
	uint32_t eqn = hca->cap.first_eq > hca->cap.reserved_eqs ? hca->cap.first_eq : hca->cap.reserved_eqs;
	eq->len = MT25408_NUM_EQES * MT25408_EQE_LEN;
	eq->entries = static_cast<uint8_t*>(alloc_memblock(eq->len, MT25408_EQE_LEN, 0));
	if (!eq->entries) {
		*eq = {};
		return ENOMEM_MT25408;
	}
	memset(eq->entries, 0, eq->len);
	// The last byte of an entry holds the ownership bit. Setting it at the start makes unused
	// entries look as if they still belong to the hardware.
	for (unsigned i = 0; i < MT25408_NUM_EQES; i++)
		eq->entries[i * MT25408_EQE_LEN + 31] = MT25408_OWNER;
	eq->eqn = eqn;
	// Four doorbells of 8 bytes share a page: queue 6 gives 1 * 4096 + 0x800 + 2 * 8 = 0x1810.
	eq->doorbell = (eqn / 4) * MT25408_PAGE + MT25408_EQ_DOORBELL + (eqn % 4) * 8;
	int rc = mt25408_alloc_xlat(hca, eq->entries, eq->len, &eq->xlat);
	if (rc != 0) {
		free_memblock(eq->entries, eq->len);
		*eq = {};
		return rc;
	}
	uint8_t ctx[64] = {};
	put_be32(ctx, 0x00020a00);
	// The ring is allocated with 32-byte alignment, so the mask removes nothing.
	put_be32(ctx + 0x08, eq->xlat.page_offset & ~0x1fu);
	put_be32(ctx + 0x0c, 0x03000000);
	put_be32(ctx + 0x1c, eq->xlat.base & ~7u);
	rc = mt25408_cmd(hca, &MT25408_SW2HW_EQ, 0, ctx, eqn, nullptr);
	if (rc != 0)
		goto err_sw2hw;
	{
		static const uint8_t all_events[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
		rc = mt25408_cmd(hca, &MT25408_MAP_EQ, 0, all_events, eqn, nullptr);
	}
	if (rc != 0)
		goto err_map;
	return 0;

err_map : {
	uint8_t out[64];
	// The queue stays the hardware's unless it gives it back.
	if (mt25408_cmd(hca, &MT25408_HW2SW_EQ, 1, nullptr, eqn, out) != 0) {
		*eq = {};
		// Neither the ring nor its translation entries are released, since the hardware may still
		// write there. Clearing the record makes mt25408_destroy_eq a no-op.
		return rc;
	}
}
err_sw2hw:
	mt25408_free_eq_ring(hca);
	return rc;
}

static void mt25408_destroy_eq(mt25408* hca) {
	static const uint8_t all_events[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	uint8_t out[64];
	// Also covers a queue that was never created or already given up.
	if (!hca->eq.entries)
		return;
	// Events are routed away before the queue is taken back, so that no new ones are aimed at it.
	mt25408_cmd(hca, &MT25408_MAP_EQ, 0, all_events, hca->eq.eqn | MT25408_UNMAP_EQ, nullptr);
	if (mt25408_cmd(hca, &MT25408_HW2SW_EQ, 1, nullptr, hca->eq.eqn, out) == 0)
		mt25408_free_eq_ring(hca);
	else
		hca->eq = {}; // the hardware kept it: so does the memory
}

// ---- start and stop --------------------------------------------------------------------------

static void mt25408_init_block(mt25408* hca, const mt25408_layout* l, uint8_t* b) {
	memset(b, 0, 512);
	put_be32(b + 0x00, 0x02000000);
	put_be32(b + 0x14, 0x00000001);
	// The queue tables carry their log size in the low bits of the base; the key table's size has
	// a word of its own further down.
	put_base(b + 0x30, l->qpc, l->log_qps);
	put_base(b + 0x48, l->srqc, l->log_srqs);
	put_base(b + 0x50, l->cqc, l->log_cqs);
	put_base(b + 0x60, l->aux1, 0);
	put_base(b + 0x70, l->aux2, 0);
	put_base(b + 0x80, l->eqc, l->log_eqs);
	put_base(b + 0xc0, l->mcast, 0);
	put_be32(b + 0xd0, 6);
	put_be32(b + 0xd4, 7);
	put_be32(b + 0xd8, 7);
	put_base(b + 0xf0, l->key, 0);
	put_be32(b + 0xf8, l->log_keys);
	put_base(b + 0x100, l->xlat, 0);
	put_be32(b + 0x128, 0x00000800);
	(void)hca;
}

// Takes the adapter from firmware to a working event queue. A nonzero running means that the
// firmware is already up, as in probe; mt25408_open passes 0. On an error the steps done so far
// are undone through the labels, and started stays false.
int mt25408_start(mt25408* hca, int running) {
	int rc = 0;
	if (!running) {
		rc = mt25408_start_firmware(hca);
		if (rc != 0)
			return rc;
	}
	mt25408_layout l;
	// Depends on the capabilities alone, which are read once in probe, so a later start gets the
	// same layout and can reuse ctx_mem.
	mt25408_compute_layout(hca, &l);
	{
		uint8_t in[8], out[8];
		put_be32(in, hi32(l.total));
		put_be32(in + 4, lo32(l.total));
		rc = mt25408_cmd(hca, &MT25408_SET_ICM_SIZE, 0, in, 0, out);
		if (rc != 0)
			goto err_firmware;
		// The reply gives the auxiliary area in pages. It is stored only when memory is about to
		// be allocated, so aux_len keeps matching the block.
		if (!hca->ctx_mem)
			hca->aux_len = size_t(get_be32(out + 4)) * MT25408_PAGE;
	}
	if (!hca->ctx_mem) {
		hca->ctx_len = 0;
		for (const mt25408_region& r : hca->ctx_map)
			hca->ctx_len += r.len;
		// One block serves for both: the auxiliary area first, then the five regions end to end.
		// Like the firmware area it survives a stop.
		hca->ctx_mem = user_realloc(nullptr, hca->aux_len + hca->ctx_len);
		if (!hca->ctx_mem) {
			rc = ENOMEM_MT25408;
			goto err_firmware;
		}
	}
	{
		uint64_t phys = virt_to_bus(hca->ctx_mem);
		// The auxiliary area has to be mapped first, because the adapter uses it to keep track of
		// the region mappings that follow.
		rc = mt25408_map_chunks(hca, &MT25408_MAP_ICM_AUX, 0, phys, hca->aux_len);
		phys += hca->aux_len;
		for (unsigned i = 0; rc == 0 && i < MT25408_CTX_REGIONS; i++) {
			rc = mt25408_map_chunks(hca, &MT25408_MAP_ICM, hca->ctx_map[i].virt, phys, hca->ctx_map[i].len);
			phys += hca->ctx_map[i].len;
		}
		if (rc != 0) {
			mt25408_cmd_none(hca, &MT25408_UNMAP_ICM_AUX, 0);
			goto err_firmware;
		}
	}
	{
		uint8_t block[512];
		mt25408_init_block(hca, &l, block);
		rc = mt25408_cmd(hca, &MT25408_INIT_HCA, 0, block, 0, nullptr);
		if (rc != 0)
			goto err_ctx;
	}
	{
		// The first key after the reserved ones.
		uint32_t index = hca->cap.reserved_keys;
		uint8_t key[64] = {};
		put_be32(key + 0x00, 0x00007f00);
		put_be32(key + 0x08, MT25408_KEY_TAG << 24 | index);
		put_be32(key + 0x0c, MT25408_PD);
		put_be32(key + 0x28, 0x00400000);
		rc = mt25408_cmd(hca, &MT25408_SW2HW_KEY, 0, key, index, nullptr);
		if (rc != 0)
			goto err_close;
		// The same index and tag in the order used by work requests: index 16 is 0x77000010 in the
		// context above and 0x1077 here.
		hca->lkey = index << 8 | MT25408_KEY_TAG;
		// The IB devices must already exist, which is why probe allocates them before the first
		// start.
		for (unsigned p = 0; p < hca->num_ports; p++)
			hca->port[p].ibdev->rdma_key = hca->lkey;
	}
	rc = mt25408_create_eq(hca);
	if (rc != 0)
		goto err_close;
	// The special pairs need a block of 8 aligned to 8, and ordinary pairs follow it. With 64
	// reserved the special ones are 64 to 71 and qpn_base is 72.
	hca->special_qpn_base = static_cast<uint32_t>(round_up(hca->cap.reserved_qps, 8));
	hca->qpn_base = hca->special_qpn_base + 8;
	rc = mt25408_cmd_none(hca, &MT25408_CONF_SPECIAL_QP, hca->special_qpn_base);
	if (rc != 0)
		goto err_eq;
	// Set last, so mt25408_open and mt25408_close never take a half-started adapter for a running
	// one.
	hca->started = true;
	return 0;

err_eq:
	mt25408_destroy_eq(hca);
err_close:
	mt25408_cmd_none(hca, &MT25408_CLOSE_HCA, 0);
err_ctx:
	mt25408_unmap_ctx(hca);
err_firmware:
	mt25408_stop_firmware(hca);
	return rc;
}

// Undoes mt25408_start in reverse and then resets the adapter, so the next start must bring up the
// firmware again. The firmware and context memory stay allocated for it.
void mt25408_stop(mt25408* hca) {
	hca->started = false;
	mt25408_destroy_eq(hca);
	mt25408_cmd_none(hca, &MT25408_CLOSE_HCA, 0);
	mt25408_unmap_ctx(hca);
	mt25408_stop_firmware(hca);
	mt25408_reset(hca);
}

int mt25408_open(mt25408* hca) {
	// Probe runs the adapter while it registers the ports; an open then finds it running.
	if (!hca->started) {
		int rc = mt25408_start(hca, 0);
		if (rc != 0)
			return rc;
	}
	// Counted only after a successful start, so a failed open needs no matching close.
	hca->open_count++;
	return 0;
}

void mt25408_close(mt25408* hca) {
	// Keeps a surplus close from wrapping the unsigned count.
	if (hca->open_count == 0)
		return;
	// The last user stops the adapter. Both ports share it, so closing one leaves the other
	// working.
	if (--hca->open_count == 0 && hca->started)
		mt25408_stop(hca);
}

// ---- probe and remove ------------------------------------------------------------------------

static void mt25408_put_netdevs(mt25408* hca, unsigned count) {
	// The count says how many were allocated, so a loop that failed at index p passes p.
	for (unsigned p = 0; p < count; p++) {
		netdev_nullify(hca->port[p].netdev);
		netdev_put(hca->port[p].netdev);
		hca->port[p].netdev = nullptr;
	}
}

static void mt25408_put_ibdevs(mt25408* hca, unsigned count) {
	for (unsigned p = 0; p < count; p++) {
		ibdev_put(hca->port[p].ibdev);
		hca->port[p].ibdev = nullptr;
	}
}

static void mt25408_free(mt25408* hca) {
	// Runs once the adapter is down. The two areas are null if never allocated, and fw_area also
	// if the firmware kept it.
	if (hca->ctx_mem)
		user_realloc(hca->ctx_mem, 0);
	if (hca->fw_area)
		user_realloc(hca->fw_area, 0);
	mlx_hcr_free(&hca->hcr);
	free(hca);
}

static int mt25408_probe(pci_device* pci) {
	int rc;
	unsigned p, registered = 0;
	auto* hca = static_cast<mt25408*>(zalloc(sizeof(mt25408)));
	if (!hca)
		return ENOMEM_MT25408;
	rc = mlx_hcr_alloc(&hca->hcr, MT25408_MBOX_LEN, true, MT25408_OBJECT);
	if (rc != 0)
		goto err_alloc;
	hca->pci = pci;
	// Set early, so each failure path from here on must clear it again before the block is freed.
	pci_set_drvdata(pci, hca);
	adjust_pci_device(pci);
	hca->config = pci_bar_window(pci, MT25408_PCI_CONFIG_BAR);
	hca->hcr.config = hca->config;
	hca->doorbells = pci_bar_window(pci, MT25408_PCI_DOORBELL_BAR);

	// Starts from a known state, whatever ran on the adapter before; the command toggle is reset
	// along with it.
	mt25408_reset(hca);
	rc = mt25408_start_firmware(hca);
	if (rc != 0)
		goto err_alloc;
	rc = mt25408_query_cap(hca);
	if (rc != 0)
		goto err_cap;
	// Limited to the array size by mt25408_query_cap, so the loops below can index port directly.
	hca->num_ports = hca->cap.ports;

	for (p = 0; p < hca->num_ports; p++) {
		ib_device* ibdev = alloc_ibdev(0);
		if (!ibdev) {
			mt25408_put_ibdevs(hca, p);
			rc = ENOMEM_MT25408;
			goto err_cap;
		}
		ibdev->op = &mt25408_ib_operations;
		ibdev->dev = &pci->dev;
		ibdev->port = p + 1;
		// Both IB devices share the one adapter block, whereas a net device's priv below is its
		// own port entry. That memory must outlive the devices.
		ibdev->drv_priv = hca;
		hca->port[p].ibdev = ibdev;
	}
	for (p = 0; p < hca->num_ports; p++) {
		net_device* netdev = alloc_ethernet_netdev(0);
		if (!netdev) {
			mt25408_put_netdevs(hca, p);
			rc = ENOMEM_MT25408;
			goto err_netdev;
		}
		netdev->op = &mt25408_eth_operations;
		netdev->dev = &pci->dev;
		netdev->priv = &hca->port[p];
		hca->port[p].netdev = netdev;
	}

	// Started before sensing and registration, because both send commands to the adapter.
	rc = mt25408_start(hca, 1);
	if (rc != 0)
		goto err_start;
	for (p = 0; p < hca->num_ports; p++) {
		rc = mt25408_sense_port_type(hca, p + 1);
		// Zero and one are both valid answers here, so only a negative value is an error.
		if (rc < 0)
			goto err_sense;
		hca->port[p].type = rc ? &mt25408_eth_port_type : &mt25408_ib_port_type;
	}

	// Without VPD there is no store to offer.
	hca->have_vpd = nvs_vpd_init(&hca->nvs_vpd, pci) == 0;
	for (p = 0; hca->have_vpd && p < hca->num_ports; p++) {
		// Gives port 1 the field "V5" and port 2 the field "V6".
		unsigned field = PCI_VPD_FIELD(PCI_VPD_TAG_RW, 'V', '4' + p + 1);
		nvs_vpd_nvo_init(&hca->nvs_vpd, field, &hca->port[p].nvo, nullptr);
	}

	for (registered = 0; registered < hca->num_ports; registered++) {
		rc = hca->port[registered].type->register_port(hca, registered + 1);
		if (rc != 0)
			goto err_register;
	}
	// Registration may have opened a port; if none is open the adapter is put to rest until the
	// first mt25408_open.
	if (hca->open_count == 0 && hca->started)
		mt25408_stop(hca);
	return 0;

err_register:
	// The failing port sits at index registered and has cleaned up after itself, so the rollback
	// begins with the one before it.
	while (registered-- > 0)
		hca->port[registered].type->unregister_port(hca, registered + 1);
err_sense:
	// The ports' closes may have stopped it already.
	if (hca->started)
		mt25408_stop(hca);
	// The devices point into hca, so they are released before it is freed.
	mt25408_put_netdevs(hca, hca->num_ports);
	mt25408_put_ibdevs(hca, hca->num_ports);
	goto err_free;
err_start:
	mt25408_put_netdevs(hca, hca->num_ports);
err_netdev:
	mt25408_put_ibdevs(hca, hca->num_ports);
err_cap:
	mt25408_stop_firmware(hca);
	goto err_free;
err_alloc:
err_free:
	pci_set_drvdata(pci, nullptr);
	mt25408_free(hca);
	return rc;
}

static void mt25408_remove(pci_device* pci) {
	mt25408* hca = pci_priv<mt25408>(pci);
	// Ports go in reverse order of registration. No stop is called here: probe stops an adapter
	// with no open port, and mt25408_close stops it on the last close.
	for (unsigned p = hca->num_ports; p-- > 0;)
		hca->port[p].type->unregister_port(hca, p + 1);
	mt25408_put_netdevs(hca, hca->num_ports);
	mt25408_put_ibdevs(hca, hca->num_ports);
	pci_set_drvdata(pci, nullptr);
	mt25408_free(hca);
}

// The listed models are all handled alike; what differs between them is read from the adapter in
// mt25408_query_cap.
static const pci_device_id mt25408_nics[] = {
	{.name = "mt25408", .vendor = 0x15b3, .device = 0x6340, .driver_data = 0},
	{.name = "mt25418", .vendor = 0x15b3, .device = 0x634a, .driver_data = 0},
	{.name = "mt26418", .vendor = 0x15b3, .device = 0x6732, .driver_data = 0},
	{.name = "mt26428", .vendor = 0x15b3, .device = 0x673c, .driver_data = 0},
	{.name = "mt26438", .vendor = 0x15b3, .device = 0x6746, .driver_data = 0},
	{.name = "mt26488", .vendor = 0x15b3, .device = 0x6778, .driver_data = 0},
	{.name = "mt25448", .vendor = 0x15b3, .device = 0x6368, .driver_data = 0},
	{.name = "mt26448", .vendor = 0x15b3, .device = 0x6750, .driver_data = 0},
	{.name = "mt25458", .vendor = 0x15b3, .device = 0x6372, .driver_data = 0},
	{.name = "mt26458", .vendor = 0x15b3, .device = 0x675a, .driver_data = 0},
	{.name = "mt26468", .vendor = 0x15b3, .device = 0x6764, .driver_data = 0},
	{.name = "mt26478", .vendor = 0x15b3, .device = 0x676e, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_CONNECTX)
mt25408_driver = {
	.ids = mt25408_nics,
	.id_count = TARN_ARRAY_SIZE(mt25408_nics),
	.probe = mt25408_probe,
	.remove = mt25408_remove,
};

} // namespace tarn
