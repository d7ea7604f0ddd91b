// The command registers shared by the InfiniHost III and ConnectX adapters. Every wait
// is bounded: 2000 reads 1 ms apart.
#include "drivers/infiniband/mlx_hcr.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

namespace {

// Runs firmware commands one at a time through a block of big-endian registers. A command waits
// for the previous one to finish, loads its parameters, writes the command word, waits again, then
// checks the status byte and copies out the result. The chunk mapping, MAD and multicast helpers
// go through mlx_hcr_cmd and so share the mailboxes and toggle kept in mlx_hcr. mlx_hcr_alloc
// clears the register window, so the caller sets it afterwards, before the first command.
constexpr uint32_t HCR_IN_PARAM = 0x00;
constexpr uint32_t HCR_IN_MOD = 0x08;
constexpr uint32_t HCR_OUT_PARAM = 0x0c;
constexpr uint32_t HCR_TOKEN = 0x14;
constexpr uint32_t HCR_COMMAND = 0x18;
constexpr uint32_t HCR_OPMOD_SHIFT = 12;
constexpr uint32_t HCR_TOGGLE_SHIFT = 21;
constexpr uint32_t HCR_GO = 1u << 23;
constexpr uint32_t HCR_STATUS_SHIFT = 24;
constexpr unsigned HCR_TRIES = 2000;

uint32_t hcr_read(mlx_hcr* hcr, uint32_t off) { return bswap_32(hcr->config.read32(MLX_HCR + off)); }
void hcr_write(mlx_hcr* hcr, uint32_t off, uint32_t v) { hcr->config.write32(MLX_HCR + off, bswap_32(v)); }
uint32_t hi32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }

int wait_ready(mlx_hcr* hcr, uint32_t* word) {
	for (unsigned i = 0; i < HCR_TRIES; i++) {
		uint32_t w = hcr_read(hcr, HCR_COMMAND);
		// With toggles on, a clear go bit is not enough: bit 21 must also match the expected
		// value, or the word is still the one from before the command was taken.
		bool toggled = !hcr->toggles || ((w >> HCR_TOGGLE_SHIFT) & 1) == hcr->toggle;
		if (!(w & HCR_GO) && toggled) {
			*word = w;
			return 0;
		}
		mdelay(1);
	}
	return make_error(EBUSY, hcr->error_object);
}

} // namespace

int mlx_hcr_alloc(mlx_hcr* hcr, size_t mbox_len, bool toggles, unsigned error_object) {
	*hcr = {.config = {},
		.mailbox_in = static_cast<uint8_t*>(alloc_memblock(mbox_len, MLX_PAGE, 0)),
		.mailbox_out = static_cast<uint8_t*>(alloc_memblock(mbox_len, MLX_PAGE, 0)),
		.mbox_len = mbox_len,
		.toggles = toggles,
		.toggle = 0,
		.error_object = error_object};
	if (hcr->mailbox_in && hcr->mailbox_out)
		return 0;
	mlx_hcr_free(hcr);
	return make_error(ENOMEM, error_object);
}

void mlx_hcr_free(mlx_hcr* hcr) {
	free_memblock(hcr->mailbox_out, hcr->mbox_len);
	free_memblock(hcr->mailbox_in, hcr->mbox_len);
	hcr->mailbox_in = hcr->mailbox_out = nullptr;
}

int mlx_hcr_cmd(mlx_hcr* hcr, const mlx_command* cmd, unsigned op_mod, const void* in, uint32_t in_mod, void* out) {
	uint32_t word;
	int rc = wait_ready(hcr, &word);
	if (rc != 0)
		return rc;
	// Flipped before the command word is built, so the same value is sent in bit 21 and awaited
	// afterwards: from 0, the command carries 1 and completes when 1 reads back.
	if (hcr->toggles)
		hcr->toggle = 1 - hcr->toggle;

	uint32_t regs[7] = {};
	if (cmd->in_mbox) {
		// Clearing the whole mailbox keeps bytes of an earlier, longer command out of this one.
		memset(hcr->mailbox_in, 0, hcr->mbox_len);
		memcpy(hcr->mailbox_in, in, cmd->in_len);
		uint64_t bus = virt_to_bus(hcr->mailbox_in);
		regs[0] = hi32(bus);
		regs[1] = lo32(bus);
	} else if (cmd->in_len) {
		// Input without a mailbox travels in the two parameter registers, so in_len may be at most
		// 8 here; shorter input is zero-padded.
		uint8_t imm[8] = {};
		memcpy(imm, in, cmd->in_len);
		regs[0] = get_be32(imm);
		regs[1] = get_be32(imm + 4);
	}
	regs[2] = in_mod;
	if (cmd->out_mbox) {
		uint64_t bus = virt_to_bus(hcr->mailbox_out);
		regs[3] = hi32(bus);
		regs[4] = lo32(bus);
	}
	regs[6] = cmd->opcode | op_mod << HCR_OPMOD_SHIFT | HCR_GO;
	if (hcr->toggles)
		regs[6] |= hcr->toggle << HCR_TOGGLE_SHIFT;
	// The command word goes last: its go bit hands the command over.
	hcr_write(hcr, HCR_IN_PARAM, regs[0]);
	hcr_write(hcr, HCR_IN_PARAM + 4, regs[1]);
	hcr_write(hcr, HCR_IN_MOD, regs[2]);
	hcr_write(hcr, HCR_OUT_PARAM, regs[3]);
	hcr_write(hcr, HCR_OUT_PARAM + 4, regs[4]);
	hcr_write(hcr, HCR_TOKEN, regs[5]);
	hcr_write(hcr, HCR_COMMAND, regs[6]);

	rc = wait_ready(hcr, &word);
	if (rc != 0)
		return rc;
	if (word >> HCR_STATUS_SHIFT)
		return make_error(EIO, hcr->error_object);
	if (cmd->out_mbox) {
		memcpy(out, hcr->mailbox_out, cmd->out_len);
	} else if (cmd->out_len) {
		uint8_t imm[8];
		put_be32(imm, hcr_read(hcr, HCR_OUT_PARAM));
		put_be32(imm + 4, hcr_read(hcr, HCR_OUT_PARAM + 4));
		memcpy(out, imm, cmd->out_len);
	}
	return 0;
}

int mlx_map_chunks(mlx_hcr* hcr, const mlx_command* cmd, uint64_t virt, uint64_t start, uint64_t len) {
	uint64_t end = start + len;
	if (end == start)
		return 0;
	// The highest bit where start and end differ gives the largest chunk to try, and low is the
	// boundary inside the range that chunks grow away from. For 0x3000 to 0x9000, size starts at
	// 0x8000 and low at 0x8000; the chunks issued are 0x4000 (16 KiB), 0x3000 and 0x8000 (4 KiB
	// each). virt advances in that issue order, not in address order.
	uint64_t size = uint64_t(1) << (mlx_fls(start ^ end) - 1);
	uint64_t low = end & ~(size - 1);
	uint64_t high = low;
	while (size >= MLX_PAGE) {
		uint64_t chunk;
		if (start + size <= low) {
			low -= size;
			chunk = low;
		} else if (high + size <= end) {
			chunk = high;
			high += size;
		} else {
			size >>= 1;
			continue;
		}
		uint8_t entry[16];
		put_be32(entry, hi32(virt));
		put_be32(entry + 4, lo32(virt) & ~0xfffu);
		put_be32(entry + 8, hi32(chunk));
		// Page alignment leaves the low 12 bits free for the chunk's size as log2 minus 12: 16 KiB
		// gives 15 - 1 - 12 = 2.
		put_be32(entry + 12, (lo32(chunk) & ~0xfffu) | (mlx_fls(size) - 1 - 12));
		int rc = mlx_hcr_cmd(hcr, cmd, 0, entry, 1, nullptr);
		if (rc != 0)
			return rc;
		virt += size;
	}
	return 0;
}

int mlx_mad_ifc(mlx_hcr* hcr, const mlx_command* cmd, unsigned port, void* mad, size_t mad_len) {
	constexpr unsigned MAD_IFC_OPMOD = 3;
	uint8_t buf[512] = {};
	memcpy(buf, mad, mad_len);
	int rc = mlx_hcr_cmd(hcr, cmd, MAD_IFC_OPMOD, buf, port, buf);
	if (rc != 0)
		return rc;
	// The reply is copied back before its status is checked, so the caller has it even when EIO is
	// returned.
	memcpy(mad, buf, mad_len);
	return get_be16(buf + 4) ? make_error(EIO, hcr->error_object) : 0;
}

int mlx_mgid_hash(mlx_hcr* hcr, const mlx_command* cmd, const void* gid, uint32_t* index) {
	uint8_t out[8];
	int rc = mlx_hcr_cmd(hcr, cmd, 0, gid, 0, out);
	if (rc == 0)
		*index = get_be32(out + 4) & 0xffff;
	return rc;
}

int mlx_mcg_read(mlx_hcr* hcr, const mlx_command* hash, const mlx_command* read, const void* gid, uint32_t* index,
		 void* entry) {
	int rc = mlx_mgid_hash(hcr, hash, gid, index);
	if (rc == 0)
		rc = mlx_hcr_cmd(hcr, read, 0, nullptr, *index, entry);
	return rc;
}

} // namespace tarn
