// The Neterion X3100 hardware layer (see hw.h).
#include "drivers/net/x3100/hw.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

// ---- register blocks -------------------------------------------------------------------------

constexpr uint64_t X3100_BAR_16M = 0x1000000;
constexpr uint64_t X3100_LEGACY_16M = 0x800000;

// Lengths of the blocks as far as this layer reaches into them.
constexpr uint64_t X3100_LEGACY_LEN = 0x40;
// Each length ends just past the highest register this layer uses in the block, for example 0x4b0
// + 8 = 0x4b8 here and 0x22c0 + 8 = 0x22c8 for a vpath. A register added beyond that end needs a
// larger length, because x3100_block checks only the stated length against BAR 0.
constexpr uint64_t X3100_TOC_LEN = 0x4b8;
constexpr uint64_t X3100_COMMON_LEN = 0x1120;
constexpr uint64_t X3100_MRPCIM_LEN = 0x1eb8;
constexpr uint64_t X3100_VPMGMT_LEN = 0x268;
constexpr uint64_t X3100_VPATH_LEN = 0x22c8;
constexpr uint64_t X3100_DOORBELL_LEN = 16;

constexpr uint32_t X3100_LG_SWAPPER_FB = 0x10;
constexpr uint32_t X3100_LG_SWAPPER_18 = 0x18;
constexpr uint32_t X3100_LG_SWAPPER_20 = 0x20;
constexpr uint32_t X3100_LG_SWAPPER_28 = 0x28;
constexpr uint32_t X3100_LG_SWAPPER_30 = 0x30;
constexpr uint32_t X3100_LG_TOC = 0x38;
constexpr uint64_t X3100_SWAPPER_OK = 0x0123456789abcdef;
// The same test pattern with the bits of each byte reversed: 0x01 becomes 0x80 and 0x23 becomes
// 0xc4. The next pattern has its eight bytes in reverse order, and the last has both changes.
constexpr uint64_t X3100_SWAPPER_BIT_FLIPPED = 0x80c4a2e691d5b3f7;
constexpr uint64_t X3100_SWAPPER_BYTE_SWAPPED = 0xefcdab8967452301;
constexpr uint64_t X3100_SWAPPER_BOTH = 0xf7b3d591e6a2c480;

constexpr uint32_t X3100_TOC_COMMON = 0x50;
constexpr uint32_t X3100_TOC_MRPCIM = 0x1e0;
constexpr uint32_t X3100_TOC_VPMGMT = 0x278;
constexpr uint32_t X3100_TOC_VPATH = 0x390;
constexpr uint32_t X3100_TOC_DOORBELL = 0x4a0;
constexpr uint32_t X3100_TOC_DOORBELL_STRIDE = 0x4b0;

constexpr uint32_t X3100_CM_VPATH_RESET = 0x0d04;
constexpr uint32_t X3100_CM_RESET_IN_PROGRESS = 0x0ee0;
// One bit per vpath, numbered as in vpath_bit: vpath 0 is bit 63 and vpath 16 is bit 47.
constexpr uint64_t X3100_RESET_IN_PROGRESS_ALL = 0xffff800000000000; // bits 47-63
constexpr uint32_t X3100_CM_TIM_MASK0 = 0x0e80;
constexpr uint32_t X3100_CM_TIM_MASK0_CLEAR = 0x0e88;
constexpr uint32_t X3100_CM_TIM_MASK1 = 0x0e94;
constexpr uint32_t X3100_CM_TIM_MASK1_CLEAR = 0x0e9c;
constexpr uint32_t X3100_CM_VPATH_ASSIGNMENTS = 0x1108;
constexpr uint32_t X3100_CM_FUNCTION_MODE = 0x1118;
constexpr uint32_t X3100_MRPCIM_1EB0 = 0x1eb0;

constexpr uint32_t X3100_VM_HOST_TYPE = 0x40;
constexpr uint32_t X3100_VM_FRAME_LIMITS[3] = {0x1d8, 0x1e0, 0x1e8};
constexpr uint32_t X3100_VM_VPATH_SET = 0x240;
constexpr uint32_t X3100_VM_LINK = 0x260;
constexpr uint64_t X3100_VM_LINK_UP = uint64_t(1) << 60;
constexpr uint64_t X3100_VM_BLOCKED = uint64_t(1) << 56;

constexpr uint32_t X3100_VP_MEMO_CMD = 0x0c98;
constexpr uint32_t X3100_VP_MEMO_DATA0 = 0x0ca0;
constexpr uint32_t X3100_VP_MEMO_DATA1 = 0x0ca8;
constexpr uint64_t X3100_MEMO_STROBE = uint64_t(1) << 48;
constexpr uint64_t X3100_MEMO_SUCCESS = uint64_t(1) << 63;
// Both selectors are odd, and selector bit 0 lands on bit 48 of the command, which is
// X3100_MEMO_STROBE. The selector therefore starts the command by itself; an even one would leave
// the strobe clear, and x3100_memo_finish would take the command for finished.
constexpr uint64_t X3100_MEMO_SEL_FW = 0xd1;
constexpr uint64_t X3100_MEMO_SEL_MAC = 0x01;
constexpr uint64_t X3100_MEMO_FW_VERSION = 0, X3100_MEMO_MAC_FIRST = 2, X3100_MEMO_NEXT = 3, X3100_MEMO_QUERY = 0x1d;
constexpr unsigned X3100_MAC_TRIES = 32;

constexpr unsigned X3100_WAIT_BUDGET = 1000;

// The adapter numbers vpaths from the most significant bit: vpath 0 is bit 63 and vpath 2 is bit
// 61. The 32-bit form follows the same order from bit 31.
static uint64_t vpath_bit(unsigned n) { return uint64_t(1) << (63 - n); }
static uint32_t vpath_bit32(unsigned n) { return 0x80000000u >> n; }

// Returns the lowest-numbered vpath in the mask, or X3100_MAX_VPATHS if there is none. Callers
// must test for that value before using the result as an index.
unsigned x3100_first_vpath(uint64_t mask) {
	for (unsigned n = 0; n < X3100_MAX_VPATHS; n++) {
		if (mask & vpath_bit(n))
			return n;
	}
	return X3100_MAX_VPATHS;
}

// Every wait: a short spin, then about a second of 1 ms steps.
static unsigned x3100_wait(const io_window& regs, uint32_t reg, uint64_t mask) {
	udelay(10);
	for (unsigned i = 0; i < 10; i++) {
		if (!(regs.read64(reg) & mask))
			return X3100_OK;
		udelay(100);
	}
	for (unsigned i = 0; i <= X3100_WAIT_BUDGET; i++) {
		if (!(regs.read64(reg) & mask))
			return X3100_OK;
		mdelay(1);
	}
	return X3100_FAIL;
}

// A block the table of contents places at `offset`: empty unless it lies within BAR 0.
static io_window x3100_block(const io_window& bar0, uint64_t offset, uint64_t len) {
	// The offset is tested first so that the subtraction cannot wrap. A plain sum could: offset
	// 0xffffffffffffff00 plus length 0x4b8 wraps to 0x3b8 and would look as if it fitted.
	if (offset > bar0.len() || len > bar0.len() - offset)
		return io_window();
	return bar0.sub(offset, len);
}

// Reads the known pattern, turns on the reordering it calls for, and reads it again. The enabling
// value is all ones, which is the same in any bit or byte order, so it arrives intact while the
// path is still wrong. A window that already reads correctly is left unwritten, so the check can
// be repeated, as x3100_vpath_init does.
static unsigned x3100_swapper_check(const io_window& legacy) {
	mb();
	switch (legacy.read64(X3100_LG_SWAPPER_FB)) {
	case X3100_SWAPPER_OK:
		return X3100_OK;
	case X3100_SWAPPER_BIT_FLIPPED:
		legacy.write64(X3100_LG_SWAPPER_20, ~uint64_t(0));
		legacy.write64(X3100_LG_SWAPPER_30, ~uint64_t(0));
		break;
	case X3100_SWAPPER_BYTE_SWAPPED:
		legacy.write64(X3100_LG_SWAPPER_18, ~uint64_t(0));
		legacy.write64(X3100_LG_SWAPPER_28, ~uint64_t(0));
		break;
	case X3100_SWAPPER_BOTH:
		legacy.write64(X3100_LG_SWAPPER_18, ~uint64_t(0));
		legacy.write64(X3100_LG_SWAPPER_20, ~uint64_t(0));
		legacy.write64(X3100_LG_SWAPPER_28, ~uint64_t(0));
		legacy.write64(X3100_LG_SWAPPER_30, ~uint64_t(0));
		break;
	default:
		break;
	}
	// The result rests on the second read, not on the case taken, so an unknown pattern fails here
	// unless it now reads correctly.
	return legacy.read64(X3100_LG_SWAPPER_FB) == X3100_SWAPPER_OK ? X3100_OK : X3100_ERR_SWAPPER_CTRL;
}

// Works in a fixed order: the legacy block, the swapper, the table of contents, then the blocks it
// places. The swapper has to be right first, since the offsets are themselves 64-bit register
// reads. A missing common block is an error, but mrpcim and the per-vpath windows may stay empty;
// x3100_read_function checks those of the assigned vpaths. On failure `b` may be partly filled.
static unsigned x3100_map(const io_window& bar0, x3100_blocks* b) {
	*b = x3100_blocks{};
	b->bar0 = bar0;
	uint64_t legacy = bar0.len() == X3100_BAR_16M ? X3100_LEGACY_16M : 0;
	b->legacy = x3100_block(bar0, legacy, X3100_LEGACY_LEN);
	if (!b->legacy || x3100_swapper_check(b->legacy) != X3100_OK)
		return X3100_ERR_NO_REGISTERS;
	uint64_t toc = b->legacy.read64(X3100_LG_TOC);
	// A zero offset counts as no table; otherwise it would map the start of BAR 0 as one.
	b->toc = toc ? x3100_block(bar0, toc, X3100_TOC_LEN) : io_window();
	if (!b->toc)
		return X3100_ERR_NO_REGISTERS;
	b->common = x3100_block(bar0, b->toc.read64(X3100_TOC_COMMON), X3100_COMMON_LEN);
	b->mrpcim = x3100_block(bar0, b->toc.read64(X3100_TOC_MRPCIM), X3100_MRPCIM_LEN);
	if (!b->common)
		return X3100_ERR_NO_REGISTERS;
	for (unsigned i = 0; i < X3100_MAX_VPATHS; i++) {
		b->vpmgmt[i] = x3100_block(bar0, b->toc.read64(X3100_TOC_VPMGMT + 8 * i), X3100_VPMGMT_LEN);
		b->vpath[i] = x3100_block(bar0, b->toc.read64(X3100_TOC_VPATH + 8 * i), X3100_VPATH_LEN);
	}
	uint64_t doorbell = b->toc.read64(X3100_TOC_DOORBELL);
	// With any of the low three bits set, `doorbells` stays false and mapping still succeeds. The
	// device can then be identified, but x3100_hw_vpath_open refuses it. The area's range is also
	// checked there, once the vpath number is known.
	if (!(doorbell & 7)) {
		b->doorbells = true;
		b->doorbell_area = doorbell;
		b->doorbell_stride = b->toc.read64(X3100_TOC_DOORBELL_STRIDE);
	}
	return X3100_OK;
}

// The rights a function has, by its mode and the host type of its first vpath.
static uint32_t x3100_access_rights(uint32_t mode, uint32_t host_type) {
	// Bit 2 of the result is what X3100_RIGHTS_PRIVILEGED tests: 7 contains it, 3 and 1 do not.
	// The host type matters only in mode 0, where type 0 gets 7 and the others get 1.
	switch (mode) {
	case 0:
		return host_type == 0 ? 7 : 1;
	case 1:
	case 2:
		return 7;
	case 5:
	case 7:
		return 3;
	default:
		return 1;
	}
}
constexpr uint32_t X3100_RIGHTS_PRIVILEGED = 1u << 2;

// Mask, mode, first vpath, host type and rights, as both device reads need them.
static unsigned x3100_read_function(const x3100_blocks& b, uint64_t* mask, uint32_t* mode, unsigned* first,
				    uint32_t* host_type, uint32_t* rights) {
	*mask = b.common.read64(X3100_CM_VPATH_ASSIGNMENTS);
	*mode = static_cast<uint32_t>((b.common.read64(X3100_CM_FUNCTION_MODE) >> 56) & 7);
	*first = x3100_first_vpath(*mask);
	*host_type = 0;
	*rights = 0;
	// No assigned vpath is not an error here. The caller gets X3100_OK with `first` at
	// X3100_MAX_VPATHS and zero host type and rights, and has to check `first` itself.
	if (*first >= X3100_MAX_VPATHS)
		return X3100_OK;
	// Every vpath assigned must be reachable: the layer works in their blocks.
	for (unsigned n = 0; n < X3100_MAX_VPATHS; n++) {
		if ((*mask & vpath_bit(n)) && (!b.vpmgmt[n] || !b.vpath[n]))
			return X3100_ERR_NO_REGISTERS;
	}
	*host_type = static_cast<uint32_t>((b.vpmgmt[*first].read64(X3100_VM_HOST_TYPE) >> 56) & 0x1f);
	*rights = x3100_access_rights(*mode, *host_type);
	// mrpcim is optional in x3100_map, so even a privileged function may have an empty window
	// here.
	if ((*rights & X3100_RIGHTS_PRIVILEGED) && b.mrpcim)
		b.mrpcim.write64(X3100_MRPCIM_1EB0, 0);
	return X3100_OK;
}

// ---- memo commands ---------------------------------------------------------------------------

// 0 and the two data words, X3100_FAIL for an answer without success, or ETIMEDOUT_MEMO.
constexpr unsigned X3100_MEMO_TIMEOUT = 0x100;

// The two failures are kept apart because callers treat them differently: a refused command can be
// skipped or tried again, while a timeout ends the whole query. The data words are written only on
// success.
static unsigned x3100_memo_finish(const io_window& vp, uint64_t* data0, uint64_t* data1) {
	if (x3100_wait(vp, X3100_VP_MEMO_CMD, X3100_MEMO_STROBE) != X3100_OK)
		return X3100_MEMO_TIMEOUT;
	// The success bit is read only after the strobe has cleared; before that the command is still
	// running.
	if (!(vp.read64(X3100_VP_MEMO_CMD) & X3100_MEMO_SUCCESS))
		return X3100_FAIL;
	*data0 = vp.read64(X3100_VP_MEMO_DATA0);
	*data1 = vp.read64(X3100_VP_MEMO_DATA1);
	return X3100_OK;
}

// The device-information form: the command goes as two 32-bit halves, low first.
static unsigned x3100_memo_read(const io_window& vp, uint64_t action, uint64_t selector, bool with_data,
				uint64_t* data0, uint64_t* data1) {
	if (with_data) {
		// The command word is cleared before the arguments are stored, and the barrier after them
		// keeps the new command from overtaking its data.
		vp.write64(X3100_VP_MEMO_CMD, 0);
		vp.write64(X3100_VP_MEMO_DATA0, *data0);
		vp.write64(X3100_VP_MEMO_DATA1, *data1);
		mb();
	}
	// Action 3 with selector 0xd1 gives 0x03d1000000000000. The strobe, bit 48, is in the upper
	// half, so that half must be written last: writing it starts the command, and the lower half
	// and the data must be in place by then.
	uint64_t cmd = action << 56 | selector << 48;
	vp.write32(X3100_VP_MEMO_CMD, static_cast<uint32_t>(cmd));
	mb();
	vp.write32(X3100_VP_MEMO_CMD + 4, static_cast<uint32_t>(cmd >> 32));
	mb();
	return x3100_memo_finish(vp, data0, data1);
}

// Splits one firmware word into numbers and text. The low half holds the version: 0x01080003 is
// major 1, minor 8, build 3, printed as "1.8.3". The high half holds day, month and year from the
// top down, while the text puts the month first. Both text buffers must hold 32 bytes.
static void x3100_version_text(uint64_t word, uint32_t* major, uint32_t* minor, uint32_t* build, char* version,
			       uint32_t* day, uint32_t* month, uint32_t* year, char* date) {
	*major = static_cast<uint32_t>((word >> 24) & 0xff);
	*minor = static_cast<uint32_t>((word >> 16) & 0xff);
	*build = static_cast<uint32_t>(word & 0xffff);
	snprintf(version, 32, "%d.%d.%d", int(*major), int(*minor), int(*build));
	*day = static_cast<uint32_t>((word >> 56) & 0xff);
	*month = static_cast<uint32_t>((word >> 48) & 0xff);
	*year = static_cast<uint32_t>((word >> 32) & 0xffff);
	snprintf(date, 32, "%d/%d/%d", int(*month), int(*day), int(*year));
}

// Eight bytes of text, most significant first.
static void x3100_put_text(char* to, uint64_t word) {
	// The top byte goes to to[0], so a word starting 0x4142 begins "AB". No terminator is added;
	// the surrounding bytes come from the record that x3100_hw_device_info zeroes.
	for (unsigned i = 0; i < 8; i++)
		to[i] = static_cast<char>(word >> (56 - 8 * i));
}

// Fetches the texts in 16-byte pieces, two data words each. A refused piece only blanks its
// string, but a timeout ends the read with X3100_FAIL. The first piece of the description must
// stay ahead of the other three: if a later one is refused, the zero put at its start must not be
// overwritten.
static unsigned x3100_read_strings(const io_window& vp, x3100_device_info* info) {
	struct {
		uint64_t request;
		char* to;
		bool first;
	} const pieces[] = {
		{1, info->serial_number, true},      {0, info->part_number, true},
		{4, info->product_desc, true},       {5, info->product_desc + 16, false},
		{6, info->product_desc + 32, false}, {7, info->product_desc + 48, false},
	};
	for (const auto& p : pieces) {
		// data0 carries the piece number in and the first eight characters out, so it is set again
		// for each piece.
		uint64_t data0 = p.request, data1 = 0;
		unsigned rc = x3100_memo_read(vp, X3100_MEMO_NEXT, X3100_MEMO_SEL_FW, true, &data0, &data1);
		if (rc == X3100_MEMO_TIMEOUT)
			return X3100_FAIL;
		// A refused continuation piece blanks the description from its first character, not from
		// the piece's own offset, so a text with a hole in it reads as empty.
		char* string = p.first ? p.to : info->product_desc;
		if (rc != X3100_OK) {
			string[0] = 0;
			continue;
		}
		x3100_put_text(p.to, data0);
		x3100_put_text(p.to + 8, data1);
	}
	return X3100_OK;
}

// The adapter lists the vpath's addresses from its first entry on; the first unicast one
// is ours. A firmware that never answers with one is given a bounded number of tries.
static unsigned x3100_read_mac(const io_window& vp, uint8_t* mac, uint8_t* mask) {
	// The first successful answer switches the action from the first entry to the next one. A
	// refused command leaves the action as it was and is repeated, using up one of the tries.
	uint64_t action = X3100_MEMO_MAC_FIRST;
	for (unsigned tries = 0; tries < X3100_MAC_TRIES; tries++) {
		uint64_t data0 = 0, data1 = 0;
		unsigned rc = x3100_memo_read(vp, action, X3100_MEMO_SEL_MAC, false, &data0, &data1);
		if (rc == X3100_MEMO_TIMEOUT)
			return X3100_FAIL;
		if (rc != X3100_OK)
			continue;
		// Address and mask sit in the top six bytes of their words. They are stored before the
		// entry is judged, so after a failure the outputs may hold a rejected entry.
		for (unsigned k = 0; k < 6; k++) {
			mac[k] = static_cast<uint8_t>(data0 >> (56 - 8 * k));
			mask[k] = static_cast<uint8_t>(data1 >> (56 - 8 * k));
		}
		// Shifting out the low 16 bits leaves the 48 address bits. An entry also fails if bit 0 of
		// its first byte is set, which marks a group address: 0x02 passes and 0x33 does not.
		bool zero = !(data0 >> 16);
		if (!zero && !(mac[0] & 1))
			return X3100_OK;
		action = X3100_MEMO_NEXT;
	}
	return X3100_FAIL;
}

// Collects identity data through a temporary register map, without creating a device record.
// Firmware versions and strings are asked of the first assigned vpath, while each address comes
// from its own vpath's block.
unsigned x3100_hw_device_info(pci_device*, io_window bar0, x3100_device_info* info) {
	*info = x3100_device_info{};
	x3100_blocks b;
	unsigned rc = x3100_map(bar0, &b);
	if (rc != X3100_OK)
		return rc;
	x3100_wait(b.common, X3100_CM_RESET_IN_PROGRESS, X3100_RESET_IN_PROGRESS_ALL);
	unsigned first;
	uint32_t rights;
	rc = x3100_read_function(b, &info->vpath_mask, &info->function_mode, &first, &info->host_type, &rights);
	// With no vpath assigned this returns X3100_OK with just the mask and mode read, so the caller
	// must look at vpath_mask before relying on the rest.
	if (rc != X3100_OK || first >= X3100_MAX_VPATHS)
		return rc;
	const io_window& vp = b.vpath[first];
	uint64_t data0 = 0, data1 = 0;
	// Unlike a missing string, a refused version command is fatal, just as a timeout is.
	if (x3100_memo_read(vp, X3100_MEMO_FW_VERSION, X3100_MEMO_SEL_FW, false, &data0, &data1) != X3100_OK)
		return X3100_FAIL;
	x3100_version_text(data0, &info->fw_major, &info->fw_minor, &info->fw_build, info->fw_version, &info->fw_day,
			   &info->fw_month, &info->fw_year, info->fw_date);
	x3100_version_text(data1, &info->flash_major, &info->flash_minor, &info->flash_build, info->flash_version,
			   &info->flash_day, &info->flash_month, &info->flash_year, info->flash_date);
	rc = x3100_read_strings(vp, info);
	if (rc != X3100_OK)
		return rc;
	// The address arrays are indexed by vpath number, not packed, and the entries of unassigned
	// vpaths stay zero.
	for (unsigned n = 0; n < X3100_MAX_VPATHS; n++) {
		if (!(info->vpath_mask & vpath_bit(n)))
			continue;
		rc = x3100_read_mac(b.vpath[n], info->mac_addrs[n], info->mac_masks[n]);
		if (rc != X3100_OK)
			return rc;
	}
	return X3100_OK;
}

// ---- the device record -----------------------------------------------------------------------

constexpr uint32_t X3100_MAGIC = 0x12345678;
constexpr uint32_t X3100_DEAD = 0xdeaddead;
// Bits 6 and 8 of the PCI command register: parity error response and SERR# reporting.
constexpr uint16_t X3100_PCI_COMMAND_BITS = 0x140;

// Builds the record that the later calls work on. `out` is written only on success, when the
// caller takes ownership and must release it with x3100_hw_device_free; on failure the record is
// already freed. A function with no vpath still gets a record, and x3100_hw_vpath_open then
// refuses it.
unsigned x3100_hw_device_init(x3100_hldev** out, io_window bar0, pci_device* pci, bool revision_1) {
	auto* hldev = static_cast<x3100_hldev*>(zalloc(sizeof(x3100_hldev)));
	if (!hldev)
		return X3100_ERR_OUT_OF_MEMORY;
	hldev->magic = X3100_MAGIC;
	hldev->pci = pci;
	hldev->revision_1 = revision_1;
	uint16_t cmd = 0;
	pci_read_config_word(pci, PCI_COMMAND, &cmd);
	// The bits are ORed into the value just read, so whatever was already enabled in the command
	// register stays enabled.
	pci_write_config_word(pci, PCI_COMMAND, cmd | X3100_PCI_COMMAND_BITS);
	x3100_blocks* b = &hldev->blocks;
	if (x3100_map(bar0, b) != X3100_OK) {
		free(hldev);
		return X3100_FAIL;
	}
	x3100_wait(b->common, X3100_CM_RESET_IN_PROGRESS, X3100_RESET_IN_PROGRESS_ALL);
	if (x3100_read_function(*b, &hldev->vpath_mask, &hldev->function_mode, &hldev->first_vpath, &hldev->host_type,
				&hldev->access_rights) != X3100_OK) {
		free(hldev);
		return X3100_FAIL;
	}
	*out = hldev;
	return X3100_OK;
}

// Frees only the record. The ring, its buffers and the transmit descriptors are released by
// x3100_hw_vpath_close, which must come first because the record holds the only pointers to them
// used here.
void x3100_hw_device_free(x3100_hldev* hldev) {
	hldev->magic = X3100_DEAD;
	free(hldev);
}

// One blocked frame-limit register out of the three is enough. `n` must be a vpath whose
// management block was mapped, which x3100_read_function ensures for assigned ones.
bool x3100_hw_vpath_mgmt_blocked(x3100_hldev* hldev, unsigned n) {
	const io_window& vm = hldev->blocks.vpmgmt[n];
	for (uint32_t reg : X3100_VM_FRAME_LIMITS) {
		if (vm.read64(reg) & X3100_VM_BLOCKED)
			return true;
	}
	return false;
}

// Uses the one-write form of the command: 0x1dd1000000000000, strobe included, goes out at once
// after both data words are cleared. Only the low byte of the first answer word is returned, and
// `out` is untouched on failure. The function must have a vpath, since first_vpath indexes the
// block.
unsigned x3100_hw_memo_query(x3100_hldev* hldev, uint8_t* out) {
	const io_window& vp = hldev->blocks.vpath[hldev->first_vpath];
	vp.write64(X3100_VP_MEMO_DATA0, 0);
	vp.write64(X3100_VP_MEMO_DATA1, 0);
	mb();
	vp.write64(X3100_VP_MEMO_CMD, X3100_MEMO_QUERY << 56 | X3100_MEMO_SEL_FW << 48);
	mb();
	uint64_t data0 = 0, data1 = 0;
	if (x3100_memo_finish(vp, &data0, &data1) != X3100_OK)
		return X3100_FAIL;
	*out = static_cast<uint8_t>(data0);
	return X3100_OK;
}

// ---- vpath reset and initialisation ----------------------------------------------------------

unsigned x3100_hw_vpath_reset(x3100_hldev* hldev) {
	// Only starts the reset; x3100_hw_vpath_reset_wait watches it finish. The request is 32 bits
	// wide and the progress register 64, so vpath 2 writes 0x20000000 and then waits on
	// 0x2000000000000000.
	hldev->blocks.common.write32(X3100_CM_VPATH_RESET, vpath_bit32(hldev->vpath.id));
	return X3100_OK;
}

unsigned x3100_hw_vpath_reset_wait(x3100_hldev* hldev) {
	return x3100_wait(hldev->blocks.common, X3100_CM_RESET_IN_PROGRESS, vpath_bit(hldev->vpath.id));
}

constexpr uint32_t X3100_VP_RXMAC_CFG0 = 0x0a48;
constexpr uint32_t X3100_VP_PRC_CFG7 = 0x0a70;
constexpr uint32_t X3100_VP_PRC_CFG5 = 0x0a68;
constexpr uint32_t X3100_VP_PRC_CFG4 = 0x0a60;
constexpr uint32_t X3100_VP_KDFC = 0x2200;
constexpr uint32_t X3100_VP_KDFC_CFG = 0x2220;
constexpr uint32_t X3100_VP_XMAC_VSPORT = 0x0d00;
constexpr uint32_t X3100_VP_XMAC_CFG = 0x0c90;
constexpr uint32_t X3100_VP_FIFO_LEN = 0x0c48;
constexpr uint32_t X3100_VP_KDFC_FIFO0 = 0x0c00;
constexpr uint32_t X3100_VP_KDFC_FIFO1 = 0x0c08;
constexpr uint32_t X3100_VP_KDFC_FIFO2 = 0x0c10;
constexpr uint32_t X3100_VP_KDFC_FIFO5 = 0x0c28;
constexpr uint32_t X3100_VP_RTDMA_CFG = 0x0d88;
constexpr uint32_t X3100_VP_STEER_CTRL = 0x22b0;
constexpr uint32_t X3100_VP_STEER_STROBE = 0x22b8;
constexpr uint32_t X3100_VP_STEER_DATA = 0x22c0;

struct x3100_reg_value {
	uint32_t reg;
	uint64_t value;
};
// Written in this order by x3100_vpath_init. The zero entries are stored too, so these registers
// do not depend on what they held before.
static const x3100_reg_value x3100_tim_values[] = {
	{0x0a80, 0},
	{0x1080, 0},
	{0x1068, 0},
	{0x1078, 0},
	{0x1000, 0x000e064d0b050f28},
	{0x1020, 0x00050028003c0064},
	{0x1040, 0x0000000044000e5c},
	{0x1008, 0x0000039702050f28},
	{0x1028, 0x00010005000a000f},
	{0x1048, 0x000000004800016f},
	{0x1010, 0},
	{0x1030, 0},
	{0x1050, 0},
	{0x1018, 0},
	{0x1038, 0},
	{0x1058, 0},
};

// Read, then write back: the other bits survive, but two overlapping updates of one register would
// lose one of them.
static void x3100_or64(const io_window& w, uint32_t reg, uint64_t bits) { w.write64(reg, w.read64(reg) | bits); }

// Programs a vpath that x3100_hw_vpath_open has just reset and recorded; `id`, `regs` and `mgmt`
// must be set. The doorbell offset it computes is left in hldev->fifo for the caller to carry
// over.
static unsigned x3100_vpath_init(x3100_hldev* hldev) {
	x3100_vpath* vp = &hldev->vpath;
	unsigned n = vp->id;
	if (!(hldev->vpath_mask & vpath_bit(n)))
		return X3100_ERR_VPATH_NOT_AVAILABLE;
	if (x3100_swapper_check(hldev->blocks.legacy) != X3100_OK)
		return X3100_ERR_SWAPPER_CTRL;
	const io_window& r = vp->regs;
	x3100_or64(r, X3100_VP_KDFC, uint64_t(1) << 48);

	// If several bits are set the last match wins, so vpaths 1 and 3 give 3. With none set,
	// vpath_set keeps the 0 that x3100_hw_vpath_open gave it.
	uint64_t set = vp->mgmt.read64(X3100_VM_VPATH_SET);
	for (unsigned i = 0; i < X3100_MAX_VPATHS; i++) {
		if (set & vpath_bit(i))
			vp->vpath_set = i;
	}
	r.write64(X3100_VP_XMAC_VSPORT, uint64_t(vp->vpath_set) << 56);
	r.write64(X3100_VP_XMAC_CFG, r.read64(X3100_VP_XMAC_CFG) & ~((uint64_t(1) << 16) | (uint64_t(3) << 20)));

	// All ones here is what x3100_swapper_check writes when bytes need swapping, so the vpath's
	// own setting follows the one made for the legacy block.
	if (hldev->blocks.legacy.read64(X3100_LG_SWAPPER_28) == ~uint64_t(0))
		x3100_or64(r, X3100_VP_KDFC_CFG, 0x7000000000000000);
	uint64_t fifo = (r.read64(X3100_VP_FIFO_LEN) + 1) >> 32;
	// Both uses drop bit 0 of `fifo`. A value of 0x100 gives a fifo_length of 0x80, and the
	// register below gets 0xff in its upper half.
	vp->fifo_length = static_cast<uint32_t>((fifo >> 1) & 0x3fff);
	r.write64(X3100_VP_KDFC_FIFO0, ((fifo & 0x7ffe) - 1) << 32);
	r.write64(X3100_VP_KDFC_FIFO1, uint64_t(1) << 56);
	r.write64(X3100_VP_KDFC_FIFO2, (r.read64(X3100_VP_KDFC_FIFO2) & 0xfffcffff00ffffff) | 0x0001010000000000);
	r.write64(X3100_VP_KDFC_FIFO5, 0);
	mb();
	hldev->fifo.doorbell = hldev->blocks.doorbell_area + n * hldev->blocks.doorbell_stride;

	for (const x3100_reg_value& t : x3100_tim_values)
		r.write64(t.reg, t.value);
	// Each vpath has four consecutive numbers starting at 4 * n, the one stored as the FIFO's
	// interrupt; this is the second, so vpath 2 writes 9 into the top byte.
	r.write64(0x1070, uint64_t(4 * n + 1) << 56);
	x3100_or64(r, 0x1088, uint64_t(1) << 56);

	uint64_t rtdma = r.read64(X3100_VP_RTDMA_CFG);
	r.write64(X3100_VP_STEER_CTRL, uint64_t(0x78) << 52 | uint64_t(1) << 48);
	mb();
	r.write64(X3100_VP_STEER_STROBE, uint64_t(1) << 63);
	mb();
	// The whole strobe register has to read zero. After a timeout, or an answer with bit 63 set,
	// bits 40 to 44 go back as they were read and setup continues.
	if (x3100_wait(r, X3100_VP_STEER_STROBE, ~uint64_t(0)) == X3100_OK) {
		uint64_t answer = r.read64(X3100_VP_STEER_DATA);
		if (!(answer & (uint64_t(1) << 63))) {
			uint64_t value = answer & 0xffffffff;
			// Bits 12 to 14 of the answer move to bits 40 to 42, and bit 44 is set beside them. An
			// answer of 0x2000 yields 2 in that field, so the bits added are 0x0000120000000000.
			rtdma = (rtdma & ~(uint64_t(7) << 40)) | ((value >> 12) & 7) << 40 | uint64_t(1) << 44;
		}
	}
	rtdma = (rtdma & ~(uint64_t(7) << 24)) | 0x12000000;
	r.write64(X3100_VP_RTDMA_CFG, rtdma);
	return X3100_OK;
}

// Changes only the copies in memory; x3100_hw_write_tim_masks sends them to the adapter. The first
// 16 vpaths have four bits each in a 64-bit word and use the top two: vpath 2 owns bits 55 and 54.
// Vpath 16 has no room there and goes into tim_mask1, whose halves are two separate 32-bit words.
static void x3100_set_tim_masks(x3100_hldev* hldev, bool on) {
	unsigned n = hldev->vpath.id;
	if (n < 16) {
		uint64_t b0 = uint64_t(1) << (63 - 4 * n), b1 = uint64_t(1) << (62 - 4 * n);
		hldev->tim_mask0[0] = on ? hldev->tim_mask0[0] | b0 : hldev->tim_mask0[0] & ~b0;
		hldev->tim_mask0[1] = on ? hldev->tim_mask0[1] | b1 : hldev->tim_mask0[1] & ~b1;
	} else {
		hldev->tim_mask1 = on ? 0x4000000080000000 : 0;
	}
}

// ---- FIFO and ring ---------------------------------------------------------------------------

constexpr size_t X3100_FIFO_LEN = X3100_FIFO_COUNT * sizeof(x3100_txd);
constexpr size_t X3100_FIFO_ALIGN = 128;
constexpr size_t X3100_BLOCK_LEN = 4096;
// The last 16 bytes of the block, 0xff0 to 0xfff, hold link words and not a descriptor.
constexpr size_t X3100_BLOCK_NEXT = 0xff0;

// Also cleans up after a half-finished x3100_create_ring. That relies on the ring having been
// zeroed beforehand, so that entries not yet reached are null and not stale pointers. The adapter
// must no longer be writing to the block or its buffers.
static void x3100_destroy_ring(x3100_ring* ring) {
	for (auto& iobuf : ring->iobufs) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	if (ring->block)
		free_memblock(ring->block, X3100_BLOCK_LEN);
	ring->block = nullptr;
}

static x3100_rxd* x3100_rxd_at(x3100_ring* ring, unsigned i) { return reinterpret_cast<x3100_rxd*>(ring->block) + i; }

// Hands descriptor `i` to the adapter with buffer `b`.
static void x3100_arm_rxd(x3100_ring* ring, unsigned i, unsigned b) {
	x3100_rxd* rxd = x3100_rxd_at(ring, i);
	io_buffer* iobuf = ring->iobufs[b];
	// Both control words are cleared before the address changes, so the descriptor does not carry
	// an old ownership bit while it is being rewritten.
	rxd->control1 = 0;
	rxd->control0 = 0;
	rxd->host_control = reinterpret_cast<uintptr_t>(iobuf);
	rxd->buffer = virt_to_bus(iobuf->data);
	rxd->control1 = uint64_t(X3100_MTU + X3100_FRAME_EXTRA) << X3100_RXD_SIZE_SHIFT;
	// Ownership goes last, behind the barrier. Without it the adapter could take the descriptor
	// before the buffer address and size are visible.
	wmb();
	rxd->control0 = X3100_RXD_OWN;
	ring->buffer_of[i] = static_cast<int16_t>(b);
}

// Ten buffers serve the block: only as many descriptors as buffers are the adapter's at
// once, so it can never write into a buffer whose frame is still to be copied.
static unsigned x3100_create_ring(x3100_ring* ring) {
	// Aligned to its own size, so the low address bits are zero and clearing the low three for
	// X3100_VP_PRC_CFG5 loses nothing.
	ring->block = static_cast<uint8_t*>(alloc_memblock(X3100_BLOCK_LEN, X3100_BLOCK_LEN, 0));
	if (!ring->block)
		return X3100_ERR_OUT_OF_MEMORY;
	memset(ring->block, 0, X3100_BLOCK_LEN);
	for (auto& iobuf : ring->iobufs) {
		iobuf = alloc_iob(X3100_MTU + X3100_FRAME_EXTRA);
		if (!iobuf) {
			x3100_destroy_ring(ring);
			return X3100_ERR_OUT_OF_MEMORY;
		}
	}
	// -1 marks a descriptor without a buffer. The loop below then gives the first
	// X3100_RING_BUFFERS descriptors the buffer of the same index, and the rest stay zero and
	// unowned.
	for (auto& b : ring->buffer_of)
		b = -1;
	for (unsigned i = 0; i < X3100_RING_BUFFERS; i++)
		x3100_arm_rxd(ring, i, i);
	// The block names itself as its successor, so the adapter goes round in this single block.
	uint64_t self = virt_to_bus(ring->block);
	memcpy(ring->block + X3100_BLOCK_NEXT, &self, 8);
	memcpy(ring->block + X3100_BLOCK_NEXT + 8, &self, 8);
	ring->index = 0;
	ring->doorbell_pending = ring->block_position = 0;
	return X3100_OK;
}

x3100_rxd* x3100_hw_rxd(x3100_ring* ring, unsigned i) { return x3100_rxd_at(ring, i); }

// Clears a finished descriptor and hands its buffer to the one X3100_RING_BUFFERS further on,
// wrapping at X3100_RING_COUNT. With ten buffers, recycling 0 arms 10 and the armed run moves from
// 0-9 to 1-10. Descriptors must therefore be recycled in order and after the frame has been copied
// out, since the buffer is the adapter's again at once. One without a buffer is only cleared.
void x3100_hw_ring_recycle(x3100_ring* ring, unsigned i) {
	int16_t b = ring->buffer_of[i];
	*x3100_rxd_at(ring, i) = x3100_rxd{};
	ring->buffer_of[i] = -1;
	if (b >= 0)
		x3100_arm_rxd(ring, (i + X3100_RING_BUFFERS) % X3100_RING_COUNT, unsigned(b));
}

// Opens the function's first vpath, the only one this layer runs. The reset has to finish before
// the registers are programmed, and the ring must be complete before its address is given to the
// adapter near the end. A failure undoes the finished steps in reverse through the labels and
// leaves the vpath record empty, so opening can be tried again.
unsigned x3100_hw_vpath_open(x3100_hldev* hldev, net_device* netdev) {
	unsigned n = hldev->first_vpath;
	if (n >= X3100_MAX_VPATHS || !(hldev->vpath_mask & vpath_bit(n)))
		return X3100_ERR_VPATH_NOT_AVAILABLE;
	if (hldev->vpath.open)
		return X3100_ERR_VPATH_ALREADY_OPEN;
	x3100_vpath* vp = &hldev->vpath;
	*vp = x3100_vpath{.id = n,
			  .open = true,
			  .regs = hldev->blocks.vpath[n],
			  .mgmt = hldev->blocks.vpmgmt[n],
			  .max_frame = 0,
			  .vpath_set = 0,
			  .fifo_length = 0};
	hldev->netdev = netdev;
	unsigned rc = x3100_hw_vpath_reset(hldev);
	if (rc == X3100_OK)
		rc = x3100_hw_vpath_reset_wait(hldev);
	if (rc != X3100_OK)
		goto err_record;
	// The transmit doorbell must lie in BAR 0.
	if (!hldev->blocks.doorbells ||
	    !x3100_block(hldev->blocks.bar0, hldev->blocks.doorbell_area + n * hldev->blocks.doorbell_stride,
			 X3100_DOORBELL_LEN)) {
		rc = X3100_ERR_NO_REGISTERS;
		goto err_record;
	}
	x3100_set_tim_masks(hldev, true);
	rc = x3100_vpath_init(hldev);
	if (rc != X3100_OK)
		goto err_masks;
	// max_frame becomes the largest of the three 14-bit limits plus the frame overhead, and
	// x3100_hw_set_mtu later uses it as its upper bound.
	for (uint32_t reg : X3100_VM_FRAME_LIMITS) {
		uint32_t limit = static_cast<uint32_t>(vp->mgmt.read64(reg) & 0x3fff) + X3100_FRAME_EXTRA;
		if (limit > vp->max_frame)
			vp->max_frame = limit;
	}
	hldev->link_state = (vp->mgmt.read64(X3100_VM_LINK) & X3100_VM_LINK_UP) ? X3100_LINK_UP : X3100_LINK_DOWN;

	// The record is rebuilt from scratch except for the doorbell, which x3100_vpath_init has just
	// computed and which must survive.
	hldev->fifo = x3100_fifo{.descs = nullptr,
				 .iobufs = {},
				 .sw_index = 0,
				 .hw_index = 0,
				 .interrupt = 4 * n,
				 .doorbell = hldev->fifo.doorbell};
	hldev->fifo.descs = static_cast<x3100_txd*>(alloc_memblock(X3100_FIFO_LEN, X3100_FIFO_ALIGN, 0));
	rc = X3100_ERR_OUT_OF_MEMORY;
	if (!hldev->fifo.descs)
		goto err_masks;
	memset(hldev->fifo.descs, 0, X3100_FIFO_LEN);
	// Zeroed before building because x3100_destroy_ring may run on it half built.
	hldev->ring = x3100_ring{};
	rc = x3100_create_ring(&hldev->ring);
	if (rc != X3100_OK)
		goto err_fifo;

	x3100_or64(vp->regs, X3100_VP_RXMAC_CFG0, 0x10000000);
	vp->regs.write64(X3100_VP_PRC_CFG7,
			 (vp->regs.read64(X3100_VP_PRC_CFG7) & 0xfffffe00f007ffff) | 0x0400000300780000);
	vp->regs.write64(X3100_VP_PRC_CFG5, virt_to_bus(hldev->ring.block) & ~uint64_t(7));
	vp->regs.write64(X3100_VP_PRC_CFG4,
			 (vp->regs.read64(X3100_VP_PRC_CFG4) & 0xfffcffffffffffff) | 0x0100000100000000);
	return X3100_OK;

// The labels fall through, each undoing one earlier step. Freeing the memory is possible because
// every jump here comes before the ring address is written to the adapter.
err_fifo:
	free_memblock(hldev->fifo.descs, X3100_FIFO_LEN);
	hldev->fifo.descs = nullptr;
err_masks:
	x3100_set_tim_masks(hldev, false);
err_record:
	*vp = x3100_vpath{};
	return rc;
}

// `quiesced` is the caller's word that the adapter has stopped using the memory. If it is false,
// the ring, its buffers and the transmit descriptors are abandoned and never reused. Buffers still
// listed in fifo.iobufs are not touched here.
unsigned x3100_hw_vpath_close(x3100_hldev* hldev, bool quiesced) {
	x3100_vpath* vp = &hldev->vpath;
	if (!vp->open)
		return X3100_ERR_VPATH_NOT_OPEN;
	hldev->open_mask &= ~vpath_bit(vp->id);
	if (quiesced) {
		x3100_destroy_ring(&hldev->ring);
		free_memblock(hldev->fifo.descs, X3100_FIFO_LEN);
	} else {
		// A vpath that never finished its reset may still write there: give the memory up.
		for (auto& iobuf : hldev->ring.iobufs)
			iobuf = nullptr;
		hldev->ring.block = nullptr;
	}
	hldev->fifo.descs = nullptr;
	// Has to come before the record is wiped, because it takes the vpath number from there.
	x3100_set_tim_masks(hldev, false);
	*vp = x3100_vpath{};
	return X3100_OK;
}

unsigned x3100_hw_set_mtu(x3100_hldev* hldev, uint32_t mtu) {
	x3100_vpath* vp = &hldev->vpath;
	uint32_t frame = mtu + X3100_FRAME_EXTRA;
	const io_window& r = vp->regs;
	uint64_t mask = X3100_RXD_SIZE_MASK << 48;
	r.write64(X3100_VP_RXMAC_FRAME_LEN, (r.read64(X3100_VP_RXMAC_FRAME_LEN) & ~mask) | uint64_t(frame) << 48);
	// The length including overhead must be at least 68 and at most max_frame: with a max_frame of
	// 1518, 68 to 1518 pass. max_frame is filled in by x3100_hw_vpath_open, so the vpath must be
	// open.
	return frame <= 67 || frame > vp->max_frame ? X3100_ERR_INVALID_MTU : X3100_OK;
}

void x3100_hw_clear_mtu(x3100_hldev* hldev) {
	const io_window& r = hldev->vpath.regs;
	r.write64(X3100_VP_RXMAC_FRAME_LEN, r.read64(X3100_VP_RXMAC_FRAME_LEN) & ~(X3100_RXD_SIZE_MASK << 48));
}

// ---- interrupts ------------------------------------------------------------------------------

static const uint32_t x3100_unmask_first[] = {0x2044, 0x205c, 0x2074, 0x208c, 0x2014, 0x1e24,
					      0x1e04, 0x0a34, 0x0a04, 0x0d44, 0x0d34};
// These five also appear in x3100_mask_regs, so the second pass writes the same value there as
// x3100_vpath_mask does.
static const uint32_t x3100_unmask_second[] = {0x1e0c, 0x1e2c, 0x2094, 0x207c, 0x2064};
// Each entry is a register of x3100_unmask_first plus 8. An entry added to one list usually needs
// its partner in the other.
static const uint32_t x3100_mask_regs[] = {0x204c, 0x2064, 0x207c, 0x2094, 0x201c, 0x1e2c,
					   0x1e0c, 0x0a0c, 0x0a3c, 0x0d3c, 0x0d4c};

// The counterpart of x3100_vpath_mask. Register 0x200c is cleared last here and filled first
// there, so the individual settings change only while it is all ones.
static void x3100_vpath_unmask(x3100_hldev* hldev) {
	const io_window& r = hldev->vpath.regs;
	if (!hldev->vpath.open)
		return;
	r.write64(0x2020, ~uint64_t(0));
	for (uint32_t reg : x3100_unmask_first)
		r.write32(reg, ~uint32_t(0));
	// The value is dropped; a PCI read makes the writes posted before it reach the device.
	r.read64(X3100_VP_GENERAL_INT);
	for (uint32_t reg : x3100_unmask_second)
		r.write32(reg, ~uint32_t(0));
	r.write64(0x2048, 0x1111000);
	r.write32(0x202c, 0x1101100);
	r.write32(0x201c, 0);
	r.write32(0x0a3c, 0x80000000);
	r.write32(0x0a0c, 0);
	r.write32(0x0d3c, 0);
	// x3100_hw_vpath_open always takes first_vpath, so a vpath opened by this layer gets 0x1100.
	r.write32(0x0d4c, hldev->vpath.id == hldev->first_vpath ? 0x1100 : ~uint32_t(0));
	r.write32(0x200c, 0);
}

static void x3100_vpath_mask(x3100_hldev* hldev) {
	const io_window& r = hldev->vpath.regs;
	// A closed vpath has an empty register window, so nothing may be written through it.
	if (!hldev->vpath.open)
		return;
	r.write32(0x200c, ~uint32_t(0));
	r.write64(0x2028, ~uint64_t(0));
	for (uint32_t reg : x3100_mask_regs)
		r.write32(reg, ~uint32_t(0));
}

// Sends the masks kept in memory, with the complement going to the paired clear register: vpath 2
// writes 0x00c0000000000000 and then its inverse. A zero mask skips its pair, so after a close
// this call changes nothing; x3100_hw_device_intr_disable is what writes all ones to the clear
// registers.
void x3100_hw_write_tim_masks(x3100_hldev* hldev) {
	const io_window& c = hldev->blocks.common;
	uint64_t mask0 = hldev->tim_mask0[0] | hldev->tim_mask0[1];
	if (mask0) {
		c.write64(X3100_CM_TIM_MASK0, mask0);
		c.write64(X3100_CM_TIM_MASK0_CLEAR, ~mask0);
	}
	// The two halves are merged into one 32-bit word: 0x4000000080000000 becomes 0xc0000000.
	uint32_t mask1 = static_cast<uint32_t>(hldev->tim_mask1) | static_cast<uint32_t>(hldev->tim_mask1 >> 32);
	if (mask1) {
		c.write32(X3100_CM_TIM_MASK1, mask1);
		c.write32(X3100_CM_TIM_MASK1_CLEAR, ~mask1);
	}
}

// Masks at the common block first, so that nothing is raised while the vpath and timer masks
// change. That mask is still in place on return. The final read pushes the posted writes out to
// the device.
void x3100_hw_device_intr_enable(x3100_hldev* hldev) {
	hldev->blocks.common.write32(X3100_CM_INT_MASK, X3100_INT_MASK_ALL);
	x3100_vpath_unmask(hldev);
	x3100_hw_write_tim_masks(hldev);
	hldev->blocks.common.read64(X3100_CM_INT_STATUS);
}

// Call it before x3100_hw_vpath_close, since x3100_vpath_mask does nothing for a closed vpath. The
// masks in memory are kept, so x3100_hw_device_intr_enable can write them again.
void x3100_hw_device_intr_disable(x3100_hldev* hldev) {
	const io_window& c = hldev->blocks.common;
	c.write32(X3100_CM_INT_MASK, X3100_INT_MASK_ALL);
	c.write64(X3100_CM_TIM_MASK0_CLEAR, ~uint64_t(0));
	c.write32(X3100_CM_TIM_MASK1_CLEAR, ~uint32_t(0));
	x3100_vpath_mask(hldev);
}

} // namespace tarn
