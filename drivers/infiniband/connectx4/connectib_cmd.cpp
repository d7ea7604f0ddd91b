// Connect-IB native mode: the command queue with its mailboxes, firmware pages, the
// adapter's start in order and its stop in reverse, and the port query.
#include "core/malloc.h"
#include "core/platform.h"
#include "core/timer.h"
#include "drivers/infiniband/connectx4/connectib.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

// ---- registers and commands ----------------------------------------------------------------

constexpr uint32_t CIB_CMDQ_ADDR_HI = 0x10, CIB_CMDQ_ADDR_LO = 0x14, CIB_DOORBELL = 0x18;
constexpr uint8_t CIB_CMD_TYPE = 7;
// Bit 0 of an entry's byte 0x3f. The driver sets it when preparing a command, and the adapter
// clears it to hand the entry back.
constexpr uint8_t CIB_CMD_OWNER = 1;

enum : uint16_t {
	CIB_QUERY_HCA_CAP = 0x100,
	CIB_INIT_HCA = 0x102,
	CIB_TEARDOWN_HCA = 0x103,
	CIB_ENABLE_HCA = 0x104,
	CIB_DISABLE_HCA = 0x105,
	CIB_QUERY_PAGES = 0x107,
	CIB_MANAGE_PAGES = 0x108,
	CIB_SET_HCA_CAP = 0x109,
	CIB_CREATE_MKEY = 0x200,
	CIB_DESTROY_MKEY = 0x202,
	CIB_CREATE_EQ = 0x301,
	CIB_DESTROY_EQ = 0x302,
	CIB_QUERY_VPORT = 0x762,
	CIB_QUERY_GID = 0x764,
	CIB_QUERY_PKEY = 0x765,
	CIB_ALLOC_PD = 0x800,
	CIB_DEALLOC_PD = 0x801,
	CIB_ALLOC_UAR = 0x802,
	CIB_DEALLOC_UAR = 0x803,
};
// The boot and init kinds, less one, index cib->pages, which has two elements. The return kind
// must not be used that way.
constexpr uint16_t PAGES_BOOT = 1, PAGES_INIT = 2, PAGES_RETURN = 3;
constexpr uint16_t MANAGE_GIVE = 1, MANAGE_TAKE = 2;
// The first 16 bytes of a command or reply travel in the entry itself. Lengths count them too, so
// 0x100 bytes in a mailbox make a length of CMD_HDR + 0x100.
constexpr uint32_t CMD_HDR = 16;
constexpr size_t EQ_ENTRIES = 8, EQE_LEN = 64;
constexpr uint32_t EQ_UAR_DOORBELL = 0x40;

// Shared by every adapter: each command with an input mailbox takes the next value.
static uint8_t connectib_token;

// The signature is the complement of the XOR of the bytes: 0x01 and 0x02 give 0x03, hence 0xfc.
// Including that byte, the whole range then XORs to 0xff.
static uint8_t xor_signature(const uint8_t* p, size_t len) {
	uint8_t x = 0;
	for (size_t i = 0; i < len; i++)
		x ^= p[i];
	return uint8_t(~x);
}

uint8_t* connectib_mbox_in(connectib* cib, int index) { return cib->mbox_in + size_t(index) * CONNECTIB_MBOX_STRIDE; }
uint8_t* connectib_mbox_out(connectib* cib, int index) { return cib->mbox_out + size_t(index) * CONNECTIB_MBOX_STRIDE; }

// Slots are spaced by the stride the adapter reported, so setup_cmdq must have run. With a
// log_stride of 6, slot 1 is at byte 64.
static uint8_t* slot_entry(connectib* cib, unsigned slot) { return cib->cmdq + (size_t(slot) << cib->log_stride); }

uint8_t* connectib_cmd_prepare(connectib* cib, unsigned slot, uint16_t opcode, uint16_t op_mod, int in_mbox,
			       int out_mbox, uint32_t in_len, uint32_t out_len) {
	uint8_t* e = slot_entry(cib, slot);
	// Clearing the entry also wipes the last reply and arguments, so callers write their arguments
	// after this call and read results before the next one on the same slot.
	memset(e, 0, 64);
	e[0x00] = CIB_CMD_TYPE;
	put_be32(e + 0x04, in_len);
	put_be32(e + 0x38, out_len);
	put_be16(e + 0x10, opcode);
	put_be16(e + 0x16, op_mod);
	e[0x3f] = CIB_CMD_OWNER;
	if (in_mbox != CONNECTIB_NO_MBOX) {
		uint8_t* m = connectib_mbox_in(cib, in_mbox);
		memset(m, 0, CONNECTIB_MBOX_LEN);
		put_be64(e + 0x08, virt_to_bus(m));
		// The counter is one byte and wraps from 255 to 0. A command with only an output mailbox
		// keeps token 0, and connectib_cmd_post copies the same byte into that mailbox, so the two
		// still agree.
		e[0x3c] = ++connectib_token;
	}
	if (out_mbox != CONNECTIB_NO_MBOX) {
		uint8_t* m = connectib_mbox_out(cib, out_mbox);
		memset(m, 0, CONNECTIB_MBOX_LEN);
		put_be64(e + 0x30, virt_to_bus(m));
	}
	// The slot counts as in flight from here, and the doorbell writes the whole mask. A prepared
	// command must therefore be posted before the other slot is used, or it would be rung half
	// filled.
	cib->inflight |= 1u << slot;
	return e;
}

static void sign_mbox(uint8_t* m, uint8_t token) {
	// The token goes in first because the signature covers it: 0x3e bytes from 0x200 end at 0x23d.
	// The data in the first 0x200 bytes is not signed.
	m[0x23d] = token;
	m[0x23e] = xor_signature(m + 0x200, 0x3e);
}

int connectib_cmd_post(connectib* cib, unsigned slot, int in_mbox, int out_mbox) {
	uint8_t* e = slot_entry(cib, slot);
	if (in_mbox != CONNECTIB_NO_MBOX)
		sign_mbox(connectib_mbox_in(cib, in_mbox), e[0x3c]);
	if (out_mbox != CONNECTIB_NO_MBOX)
		sign_mbox(connectib_mbox_out(cib, out_mbox), e[0x3c]);
	// The signature byte lies inside the 64 bytes it covers, so it is zeroed before the sum.
	// Signing waits until post because the caller's arguments are covered as well.
	e[0x3d] = 0;
	e[0x3d] = xor_signature(e, 64);
	// The entry and mailboxes must reach memory before the doorbell makes the adapter read them.
	mb();
	// The doorbell takes one bit per slot: slot 0 rings as 1 and slot 1 as 2.
	cib->bar.write32(CIB_DOORBELL, bswap_32(cib->inflight));
	int rc = EBUSY_CONNECTIB;
	// One try per millisecond, so the wait gives up after about ten seconds.
	for (unsigned i = 0; i < CONNECTIB_CMD_TRIES; i++) {
		mb();
		// The volatile read makes each pass look at memory again, where the adapter clears the
		// bit.
		if (!(reinterpret_cast<volatile uint8_t*>(e)[0x3f] & CIB_CMD_OWNER)) {
			// Any status the adapter reports is a failure of the command.
			rc = e[0x20] ? EIO_CONNECTIB : 0;
			break;
		}
		mdelay(1);
	}
	// The slot leaves the mask even after a timeout, so that the next doorbell does not ring it
	// again. Its owner bit stays set in the entry, which is what free_blocks looks for.
	cib->inflight &= ~(1u << slot);
	return rc;
}

int connectib_cmd_simple(connectib* cib, uint16_t opcode, uint16_t op_mod, uint32_t arg, uint32_t* result) {
	uint8_t* e = connectib_cmd_prepare(cib, CONNECTIB_SLOT_CMD, opcode, op_mod, CONNECTIB_NO_MBOX,
					   CONNECTIB_NO_MBOX, CMD_HDR, CMD_HDR);
	put_be32(e + 0x18, arg);
	int rc = connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX);
	// The result is written only on success; after a failure the caller's variable is unchanged.
	if (rc == 0 && result)
		*result = get_be32(e + 0x28);
	return rc;
}

// ---- firmware pages --------------------------------------------------------------------------

static int query_pages(connectib* cib, uint16_t kind, uint8_t function[2], int32_t* count) {
	uint8_t* e = connectib_cmd_prepare(cib, CONNECTIB_SLOT_PAGES, CIB_QUERY_PAGES, kind, CONNECTIB_NO_MBOX,
					   CONNECTIB_NO_MBOX, CMD_HDR, CMD_HDR);
	int rc = connectib_cmd_post(cib, CONNECTIB_SLOT_PAGES, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX);
	if (rc != 0)
		return rc;
	// The function id is kept as raw bytes and handed back unswapped by manage_pages, so its byte
	// order does not matter here.
	memcpy(function, e + 0x2a, 2);
	*count = int32_t(get_be32(e + 0x2c));
	return 0;
}

// One page command of `m` pages from `first` (give) or of the adapter's choice (take):
// the count it reports through `taken`.
static int manage_pages(connectib* cib, uint16_t how, const uint8_t function[2], const uint8_t* first, uint32_t m,
			uint32_t* taken) {
	// Of the input's 0x20 + 8 * m bytes, 16 are in the entry and the rest in the mailbox. With 62
	// pages the mailbox carries 0x10 + 496 = 512 bytes, exactly its data area, so m must not
	// exceed CONNECTIB_PAGES_PER_CMD.
	uint8_t* e = connectib_cmd_prepare(cib, CONNECTIB_SLOT_PAGES, CIB_MANAGE_PAGES, how, CONNECTIB_MBOX_PAGES,
					   CONNECTIB_MBOX_PAGES, 0x20 + 8 * m, 0x10 + 8 * m);
	memcpy(e + 0x1a, function, 2);
	put_be32(e + 0x1c, m);
	// The address list follows 16 leading bytes of the mailbox.
	uint8_t* data = connectib_mbox_in(cib, CONNECTIB_MBOX_PAGES) + 0x10;
	// A take passes no first page, so the list stays zero as prepared.
	for (uint32_t i = 0; first && i < m; i++)
		put_be64(data + 8 * i, virt_to_bus(first + i * CONNECTIB_PAGE));
	int rc = connectib_cmd_post(cib, CONNECTIB_SLOT_PAGES, CONNECTIB_MBOX_PAGES, CONNECTIB_MBOX_PAGES);
	if (rc == 0 && taken)
		*taken = get_be32(e + 0x28);
	return rc;
}

static int supply_pages(connectib* cib, uint16_t kind) {
	uint8_t function[2];
	int32_t count;
	int rc = query_pages(cib, kind, function, &count);
	if (rc != 0)
		return rc;
	// The count is signed and its magnitude is used: -5 asks for 5 pages. Widening to 64 bits
	// first keeps the negation of the smallest 32-bit value from overflowing. The mask then keeps
	// the low 16 bits.
	uint32_t n = uint32_t(count < 0 ? -int64_t(count) : count) & 0xffff;
	auto& buf = cib->pages[kind - 1];
	// A later start may ask for more than the buffer of an earlier one holds: every page
	// was taken back at the stop, so the buffer may move as it grows.
	if (n > buf.count) {
		void* grown = user_realloc(buf.buf, n * CONNECTIB_PAGE);
		if (!grown)
			return ENOMEM_CONNECTIB;
		// The record changes only once the buffer has grown; after a failed allocation it still
		// names the old buffer for connectib_free_pages.
		buf.buf = grown;
		buf.count = n;
	}
	const auto* page = static_cast<const uint8_t*>(buf.buf);
	// Pages go out in batches: 130 pages take commands of 62, 62 and 6.
	while (n > 0) {
		uint32_t m = n < CONNECTIB_PAGES_PER_CMD ? n : CONNECTIB_PAGES_PER_CMD;
		rc = manage_pages(cib, MANAGE_GIVE, function, page, m, nullptr);
		if (rc != 0)
			return rc;
		n -= m;
		// Counting after each batch keeps pages_given equal to what the adapter accepted, so
		// return_pages can reclaim the right number if a later batch fails.
		cib->pages_given += m;
		page += m * CONNECTIB_PAGE;
	}
	return 0;
}

// Pages the adapter keeps must outlive the driver's record: they are forgotten, never freed.
static void return_pages(connectib* cib) {
	uint8_t function[2];
	int32_t count;
	// With nothing given, the jump leaves the buffers recorded, and a later start can use them
	// again.
	if (cib->pages_given == 0 || query_pages(cib, PAGES_RETURN, function, &count) != 0)
		goto kept;
	while (cib->pages_given > 0) {
		uint32_t m = cib->pages_given < CONNECTIB_PAGES_PER_CMD ? cib->pages_given : CONNECTIB_PAGES_PER_CMD;
		uint32_t taken = 0;
		// A count of none, or more than were asked for, would never end the loop.
		if (manage_pages(cib, MANAGE_TAKE, function, nullptr, m, &taken) != 0 || taken == 0 || taken > m)
			goto kept;
		// The adapter may return fewer pages than asked for; the loop then asks again for the
		// remainder.
		cib->pages_given -= taken;
	}
	return;
kept:
	// The count does not say which buffer the missing pages belong to, so both are forgotten.
	if (cib->pages_given) {
		for (auto& buf : cib->pages)
			buf = {};
	}
	cib->pages_given = 0;
}

void connectib_free_pages(connectib* cib) {
	// This must follow return_pages, which has already cleared the pointers of any buffer the
	// adapter may still use. Those are skipped here.
	for (auto& buf : cib->pages) {
		if (buf.buf)
			user_realloc(buf.buf, 0);
		buf = {};
	}
}

// ---- start and stop --------------------------------------------------------------------------

void connectib_eq_doorbell(connectib* cib) {
	// The queue number fills the top byte and the consumer counter the low 24 bits: queue 3 with
	// counter 9 gives 0x03000009 before the swap.
	cib->uar.write32(EQ_UAR_DOORBELL + 8, bswap_32(uint32_t(cib->eq.eqn) << 24 | (cib->eq.cons & 0xffffff)));
	mb();
}

static int set_link_speeds(connectib* cib) {
	mlx_utils* utils = cib->utils;
	mlx_status st = MLX_SUCCESS;
	// During the first start cib->utils is not yet set, as probe fills it in afterwards, so a
	// temporary context is made here.
	if (!utils)
		st = init_mlx_utils(&utils, cib->pci);
	// Needs num_ports, so query_caps must have run. The first error ends the loop, and a failed
	// init skips it.
	for (unsigned p = 1; st == MLX_SUCCESS && p <= cib->num_ports; p++)
		st = mlx_set_link_speed(utils, uint8_t(p), 0, 4);
	// Only the temporary context differs from the record's, so the shared one is left open.
	if (utils != cib->utils)
		free_mlx_utils(&utils);
	return mlx_status_rc(st, CONNECTIB_OBJECT);
}

static int query_caps(connectib* cib) {
	connectib_cmd_prepare(cib, CONNECTIB_SLOT_CMD, CIB_QUERY_HCA_CAP, 1, CONNECTIB_NO_MBOX, CONNECTIB_MBOX_CMD,
			      CMD_HDR, CMD_HDR + 0x100);
	int rc = connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_NO_MBOX, CONNECTIB_MBOX_CMD);
	if (rc != 0)
		return rc;
	// The capabilities are copied out before the mailboxes are used again. This copy keeps the
	// values as reported, while the changes below are made only in the block sent back.
	memcpy(cib->cap, connectib_mbox_out(cib, CONNECTIB_MBOX_CMD), sizeof(cib->cap));
	unsigned ports = cib->cap[CAP_PORTS];
	if (ports == 0)
		return EPROTO_CONNECTIB;
	// The ports registered at probe stay what they are, whatever a later start reports.
	if (!cib->num_ports)
		cib->num_ports = ports > CONNECTIB_MAX_PORTS ? CONNECTIB_MAX_PORTS : ports;

	connectib_cmd_prepare(cib, CONNECTIB_SLOT_CMD, CIB_SET_HCA_CAP, 0, CONNECTIB_MBOX_CMD, CONNECTIB_NO_MBOX,
			      CMD_HDR + 0x100, CMD_HDR);
	uint8_t* m = connectib_mbox_in(cib, CONNECTIB_MBOX_CMD);
	// The adapter's own block is returned with a few fields altered, so the other capabilities
	// keep their reported values.
	memcpy(m, cib->cap, sizeof(cib->cap));
	m[0x45] &= uint8_t(~(1u << 6));
	memset(m + 0x90, 0, 4);
	m[0x12] = 1;
	m[0x13] = 0;
	return connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_MBOX_CMD, CONNECTIB_NO_MBOX);
}

static int create_eq(connectib* cib) {
	cib->eq.cons = 0;
	cib->eq.buf = static_cast<uint8_t*>(alloc_memblock(CONNECTIB_PAGE, CONNECTIB_PAGE, 0));
	if (!cib->eq.buf)
		return ENOMEM_CONNECTIB;
	memset(cib->eq.buf, 0, CONNECTIB_PAGE);
	// The last byte of each entry starts at 1, its owner bit, so that an entry the adapter has not
	// yet written is not mistaken for an event. This is done before the adapter learns the
	// address.
	for (size_t i = 0; i < EQ_ENTRIES; i++)
		cib->eq.buf[i * EQE_LEN + 0x3f] = 1;
	// The length 0x118 is 16 bytes in the entry plus 0x108 in the mailbox, which ends just after
	// the one page address at 0x100.
	uint8_t* e = connectib_cmd_prepare(cib, CONNECTIB_SLOT_CMD, CIB_CREATE_EQ, 0, CONNECTIB_MBOX_CMD,
					   CONNECTIB_NO_MBOX, 0x118, CMD_HDR);
	uint8_t* m = connectib_mbox_in(cib, CONNECTIB_MBOX_CMD);
	put_be64(m + 0x100, virt_to_bus(cib->eq.buf));
	// The 3 in the top byte is the base-2 logarithm of the entry count, so it must change together
	// with EQ_ENTRIES. The low 24 bits name the UAR page: index 5 gives 0x03000005.
	put_be32(m + 0x0c, cib->uar_index | 0x03000000); // 8 entries
	// The event mask is big-endian, and bit 1 of its second-lowest byte is bit 8 + 1 = 9.
	m[0x4e] = 0x02;                                  // port changes (type 9) only
	int rc = connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_MBOX_CMD, CONNECTIB_NO_MBOX);
	if (rc != 0) {
		free_memblock(cib->eq.buf, CONNECTIB_PAGE);
		cib->eq.buf = nullptr;
		return rc;
	}
	// The entry still holds the reply, as nothing has prepared the slot again since the post.
	cib->eq.eqn = e[0x2b];
	connectib_eq_doorbell(cib);
	return 0;
}

static void destroy_eq(connectib* cib) {
	uint8_t* e = connectib_cmd_prepare(cib, CONNECTIB_SLOT_CMD, CIB_DESTROY_EQ, 0, CONNECTIB_NO_MBOX,
					   CONNECTIB_NO_MBOX, CMD_HDR, CMD_HDR);
	e[0x1b] = cib->eq.eqn;
	connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX);
	// The buffer goes only after the destroy command, because the adapter may write events into it
	// until then.
	free_memblock(cib->eq.buf, CONNECTIB_PAGE);
	cib->eq.buf = nullptr;
}

static int create_mkey(connectib* cib) {
	uint8_t* e = connectib_cmd_prepare(cib, CONNECTIB_SLOT_CMD, CIB_CREATE_MKEY, 0, CONNECTIB_MBOX_CMD,
					   CONNECTIB_NO_MBOX, CMD_HDR + 0x100, CMD_HDR);
	uint8_t* m = connectib_mbox_in(cib, CONNECTIB_MBOX_CMD);
	m[0x02] = 0x0c; // local read and write
	put_be32(m + 0x04, 0xffffff00);
	// The key belongs to the protection domain, so cib->pd must be set before this runs.
	put_be32(m + 0x0c, cib->pd | 0x80000000); // the whole address space
	int rc = connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_MBOX_CMD, CONNECTIB_NO_MBOX);
	if (rc == 0)
		cib->mkey = (get_be32(e + 0x28) & 0xffffff) << 8;
	return rc;
}

// A command the adapter never handed back may still be answered into its entry and the
// mailboxes it names: those blocks are forgotten, never freed under it.
static void free_blocks(connectib* cib) {
	bool keep_cmdq = false, keep_in = false, keep_out = false;
	// The queue may be null when alloc_blocks failed. On a first start `entries` is still zero
	// until setup_cmdq runs, and then no entry is examined.
	for (unsigned slot = 0; cib->cmdq && slot < cib->entries && slot <= CONNECTIB_SLOT_CMD; slot++) {
		const uint8_t* e = slot_entry(cib, slot);
		if (!(e[0x3f] & CIB_CMD_OWNER))
			continue;
		keep_cmdq = true;
		// A prepared entry has a non-zero address only for a mailbox it uses. Both slots'
		// mailboxes share one page per direction, so either slot is enough to keep that page.
		keep_in |= get_be64(e + 0x08) != 0;
		keep_out |= get_be64(e + 0x30) != 0;
	}
	if (!keep_out)
		free_memblock(cib->mbox_out, CONNECTIB_PAGE);
	if (!keep_in)
		free_memblock(cib->mbox_in, CONNECTIB_PAGE);
	if (!keep_cmdq)
		free_memblock(cib->cmdq, CONNECTIB_PAGE);
	cib->mbox_out = cib->mbox_in = cib->cmdq = nullptr;
}

static int alloc_blocks(connectib* cib) {
	cib->cmdq = static_cast<uint8_t*>(alloc_memblock(CONNECTIB_PAGE, CONNECTIB_PAGE, 0));
	cib->mbox_in = static_cast<uint8_t*>(alloc_memblock(CONNECTIB_PAGE, CONNECTIB_PAGE, 0));
	cib->mbox_out = static_cast<uint8_t*>(alloc_memblock(CONNECTIB_PAGE, CONNECTIB_PAGE, 0));
	// The clear comes before the failure check because free_blocks reads the owner bits, and after
	// an earlier start `entries` is no longer zero. Leftover memory could otherwise look like a
	// command in flight.
	if (cib->cmdq)
		memset(cib->cmdq, 0, CONNECTIB_PAGE);
	if (!cib->cmdq || !cib->mbox_in || !cib->mbox_out) {
		free_blocks(cib);
		return ENOMEM_CONNECTIB;
	}
	return 0;
}

// The queue's geometry comes from the adapter: it must hold both slots within its page.
static int setup_cmdq(connectib* cib) {
	uint32_t w = bswap_32(cib->bar.read32(CIB_CMDQ_ADDR_LO));
	unsigned log_stride = w & 0xf, log_entries = (w >> 4) & 0xf;
	// An entry takes 64 bytes, hence a stride of at least 6, and two slots need at least one bit
	// of entries. A low byte of 0x56 means 32 entries of 64 bytes, 2048 in all, which fits.
	if (log_stride < 6 || log_entries < 1 || (1u << (log_stride + log_entries)) > CONNECTIB_PAGE)
		return EPROTO_CONNECTIB;
	cib->log_stride = uint16_t(log_stride);
	cib->entries = uint16_t(1u << log_entries);
	uint64_t bus = virt_to_bus(cib->cmdq);
	cib->bar.write32(CIB_CMDQ_ADDR_HI, bswap_32(uint32_t(bus >> 32)));
	// The queue is page-aligned, so the low 12 bits of this half are zero.
	cib->bar.write32(CIB_CMDQ_ADDR_LO, bswap_32(uint32_t(bus)));
	mb();
	// Reading the register back forces the posted writes out to the adapter before any doorbell.
	cib->bar.read32(CIB_CMDQ_ADDR_LO);
	return 0;
}

int connectib_start(connectib* cib) {
	// A second call while running is harmless and returns success, so callers need not check
	// first.
	if (cib->started)
		return 0;
	int rc = alloc_blocks(cib);
	if (rc != 0)
		return rc;
	uint32_t v;
	rc = setup_cmdq(cib);
	if (rc != 0)
		goto err_blocks;
	rc = connectib_cmd_simple(cib, CIB_ENABLE_HCA, 0, 0, nullptr);
	if (rc != 0)
		goto err_blocks;
	// A failure here goes to err_pages, not err_blocks, since some batches may have been given
	// already and the adapter is enabled.
	rc = supply_pages(cib, PAGES_BOOT);
	if (rc != 0)
		goto err_pages;
	rc = query_caps(cib);
	if (rc != 0)
		goto err_pages;
	rc = supply_pages(cib, PAGES_INIT);
	if (rc != 0)
		goto err_pages;
	rc = set_link_speeds(cib);
	if (rc != 0)
		goto err_pages;
	rc = connectib_cmd_simple(cib, CIB_INIT_HCA, 0, 0, nullptr);
	if (rc != 0)
		goto err_pages;
	rc = connectib_cmd_simple(cib, CIB_ALLOC_UAR, 0, 0, &v);
	if (rc != 0)
		goto err_init;
	cib->uar_index = v & 0xffffff;
	// The UAR page must lie inside BAR 0.
	if ((uint64_t(cib->uar_index) + 1) * CONNECTIB_PAGE > cib->bar.len()) {
		rc = EPROTO_CONNECTIB;
		goto err_uar;
	}
	// The window covers a single page: index 2 maps bytes 8192 to 12287 of the BAR.
	cib->uar = cib->bar.sub(uint64_t(cib->uar_index) * CONNECTIB_PAGE, CONNECTIB_PAGE);
	rc = create_eq(cib);
	if (rc != 0)
		goto err_uar;
	rc = connectib_cmd_simple(cib, CIB_ALLOC_PD, 0, 0, &v);
	if (rc != 0)
		goto err_eq;
	cib->pd = v & 0xffffff;
	rc = create_mkey(cib);
	if (rc != 0)
		goto err_pd;
	// Each start creates a new key, so devices made at probe must be given it. On the first start
	// the port slots are still null and are skipped.
	for (unsigned p = 0; p < cib->num_ports; p++)
		if (cib->port[p])
			cib->port[p]->rdma_key = cib->mkey;
	// Set only at the very end: a failed start has undone itself, and connectib_stop then has
	// nothing to do.
	cib->started = 1;
	return 0;

// The labels fall through, each undoing one step, in the reverse of the order above.
err_pd:
	connectib_cmd_simple(cib, CIB_DEALLOC_PD, 0, cib->pd, nullptr);
err_eq:
	destroy_eq(cib);
err_uar:
	connectib_cmd_simple(cib, CIB_DEALLOC_UAR, 0, cib->uar_index, nullptr);
err_init:
	connectib_cmd_simple(cib, CIB_TEARDOWN_HCA, 0, 0, nullptr);
err_pages:
	return_pages(cib);
	connectib_cmd_simple(cib, CIB_DISABLE_HCA, 0, 0, nullptr);
err_blocks:
	free_blocks(cib);
	return rc;
}

void connectib_stop(connectib* cib) {
	if (!cib->started)
		return;
	// Results are ignored throughout, so one failed command does not keep the rest from being
	// undone. The key goes before the protection domain it refers to.
	connectib_cmd_simple(cib, CIB_DESTROY_MKEY, 0, cib->mkey >> 8, nullptr);
	cib->mkey = 0;
	connectib_cmd_simple(cib, CIB_DEALLOC_PD, 0, cib->pd, nullptr);
	destroy_eq(cib);
	connectib_cmd_simple(cib, CIB_DEALLOC_UAR, 0, cib->uar_index, nullptr);
	connectib_cmd_simple(cib, CIB_TEARDOWN_HCA, 0, 0, nullptr);
	// Pages are reclaimed after the teardown but before the disable, while the adapter still
	// answers page commands.
	return_pages(cib);
	connectib_cmd_simple(cib, CIB_DISABLE_HCA, 0, 0, nullptr);
	// The blocks go last because each command above runs through them.
	free_blocks(cib);
	cib->started = 0;
}

// ---- the port query --------------------------------------------------------------------------

static uint8_t* port_cmd(connectib* cib, uint16_t opcode, ib_device* ibdev, uint32_t out_len) {
	uint8_t* e = connectib_cmd_prepare(cib, CONNECTIB_SLOT_CMD, opcode, 0, CONNECTIB_NO_MBOX, CONNECTIB_MBOX_CMD,
					   CMD_HDR, out_len);
	e[0x19] = uint8_t(ibdev->port & 0xf);
	return e;
}

// The P_Key table's length: capability 0x32 is read big-endian like every other field of
// the block, and the reply is capped at what one output mailbox holds, as nothing reads it.
static uint32_t pkey_query_len(const connectib* cib) {
	uint32_t v = get_be16(cib->cap + CAP_LOG_PKEY_TABLE);
	// Even v = 0 gives (4 << 7) + 16 = 528, which equals the cap, and v = 1 gives 1040, cut to
	// 528. From 16 up the length is taken as the largest value without shifting, which avoids an
	// oversized shift.
	uint64_t len = v < 16 ? (uint64_t(4) << (v + 7)) + CMD_HDR : ~uint64_t(0);
	return len > CMD_HDR + CONNECTIB_MBOX_DATA ? uint32_t(CMD_HDR + CONNECTIB_MBOX_DATA) : uint32_t(len);
}

int connectib_query_port(connectib* cib, ib_device* ibdev) {
	port_cmd(cib, CIB_QUERY_VPORT, ibdev, 0xe0);
	int rc = connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_NO_MBOX, CONNECTIB_MBOX_CMD);
	if (rc != 0)
		return rc;
	// The three queries share this mailbox, and preparing the next one clears it, so each reply is
	// copied into the device first.
	const uint8_t* out = connectib_mbox_out(cib, CONNECTIB_MBOX_CMD);
	memcpy(ibdev->node_guid, out + 0x38, 8);
	ibdev->port_state = out[0x23] & 0xf;
	ibdev->lid = get_be16(out + 0x60);
	ibdev->sm_lid = get_be16(out + 0x64);
	ibdev->sm_sl = out[0x66] & 0xf;

	uint8_t* e = port_cmd(cib, CIB_QUERY_GID, ibdev, CMD_HDR + 0x10);
	// Index 0, the port's first GID, is the one asked for.
	put_be16(e + 0x1e, 0);
	rc = connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_NO_MBOX, CONNECTIB_MBOX_CMD);
	if (rc != 0)
		return rc;
	memcpy(&ibdev->gid, out, 16);

	e = port_cmd(cib, CIB_QUERY_PKEY, ibdev, pkey_query_len(cib));
	put_be16(e + 0x1e, 0xffff);
	// Only the outcome of this last query is used. If it fails, the fields filled from the first
	// two replies stay updated.
	return connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_NO_MBOX, CONNECTIB_MBOX_CMD);
}

} // namespace tarn
