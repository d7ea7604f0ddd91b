#pragma once
// The command registers of the InfiniHost III and ConnectX adapters: seven big-endian
// words, a go bit, a status byte and (ConnectX only) a toggle bit, with input and
// output mailboxes; and the chunk mapping both use to hand memory to their firmware.
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

struct mlx_command {
	uint16_t opcode;
	uint16_t in_len;
	uint16_t out_len;
	bool in_mbox;
	bool out_mbox;
};

struct mlx_hcr {
	io_window config; // the window holding the registers at MLX_HCR
	uint8_t* mailbox_in;
	uint8_t* mailbox_out;
	size_t mbox_len;
	bool toggles;    // the firmware flips a toggle bit with every command it takes
	uint32_t toggle; // the toggle the next command expects to find
	unsigned error_object;
};

constexpr uint32_t MLX_HCR = 0x80680;
constexpr uint32_t MLX_PAGE = 4096;

// 1-based position of the highest set bit; 0 for 0.
inline unsigned mlx_fls(uint64_t x) {
	unsigned n = 0;
	for (; x; x >>= 1)
		n++;
	return n;
}

// Both allocate their mailboxes and give them back the same way.
// The register window is set once the BAR is known.
int mlx_hcr_alloc(mlx_hcr* hcr, size_t mbox_len, bool toggles, unsigned error_object);
void mlx_hcr_free(mlx_hcr* hcr);
int mlx_hcr_cmd(mlx_hcr* hcr, const mlx_command* cmd, unsigned op_mod, const void* in, uint32_t in_mod, void* out);
// Maps [start, start + len) at `virt` onward, one command per naturally aligned
// power-of-two chunk of at least a page.
int mlx_map_chunks(mlx_hcr* hcr, const mlx_command* cmd, uint64_t virt, uint64_t start, uint64_t len);
// A MAD answered by the firmware in place (opcode modifier 3, the port as modifier); a
// nonzero MAD status is an I/O error.
int mlx_mad_ifc(mlx_hcr* hcr, const mlx_command* cmd, unsigned port, void* mad, size_t mad_len);
// The multicast table index the firmware hashes a GID to.
int mlx_mgid_hash(mlx_hcr* hcr, const mlx_command* cmd, const void* gid, uint32_t* index);
// The group's entry at its hash index, when the hash and the read both succeed.
int mlx_mcg_read(mlx_hcr* hcr, const mlx_command* hash, const mlx_command* read, const void* gid, uint32_t* index,
		 void* entry);

} // namespace tarn
