// The vendor register-access layer: a window in the adapter's vendor PCI capability
// reaches numbered 32-bit address spaces; ICMD and the NODNIC interface live in them.
#include "drivers/infiniband/mlx_regs/mlx_utils.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "libc/string.h"

namespace tarn {

// ---- the vendor capability (offsets from its start) ------------------------------------
constexpr uint8_t MLX_VSC_ID = 9;
constexpr uint32_t MLX_VSC_SPACE = 0x04;
constexpr uint32_t MLX_VSC_SPACE_STATUS = 0x07; // byte: bit 5 = space supported
constexpr uint8_t MLX_VSC_SPACE_SUPPORTED = 1u << 5;
constexpr uint32_t MLX_VSC_COUNTER = 0x08;
constexpr uint32_t MLX_VSC_SEMAPHORE = 0x0c;
constexpr uint32_t MLX_VSC_ADDRESS = 0x10;
constexpr uint32_t MLX_VSC_DATA = 0x14;
constexpr uint32_t MLX_VSC_FLAG = 1u << 31;
constexpr uint32_t MLX_VSC_ADDRESS_MASK = 0x7fffffff;
constexpr unsigned MLX_CAP_HOPS = 48; // a capability list that loops ends here
// This read budget is shared by all claim attempts in one mlx_pci_gw_init; at 10 us a read it
// comes to at least 30 seconds.
constexpr unsigned MLX_GW_SEM_READS = 3000001;
constexpr unsigned MLX_GW_SEM_ATTEMPTS = 5000;
constexpr unsigned MLX_GW_FLAG_READS = 3000000;

// ---- ICMD space ------------------------------------------------------------------------
constexpr uint32_t ICMD_CTRL = 0x000000;
constexpr uint32_t ICMD_CTRL_BUSY = 1u << 0;
constexpr uint32_t ICMD_CTRL_STATUS_SHIFT = 8;
constexpr uint32_t ICMD_CTRL_OPCODE_SHIFT = 16;
constexpr uint32_t ICMD_MAX_MAILBOX = 0x001000;
constexpr uint32_t ICMD_MAILBOX = 0x100000;
constexpr uint32_t ICMD_SEMAPHORE = 0;
// With 10 ms between attempts, the wait for the semaphore lasts about 25.6 seconds.
constexpr unsigned ICMD_SEM_ATTEMPTS = 2560;
// With 10 ms before each read, a command gets about 10 seconds to finish.
constexpr unsigned ICMD_POLLS = 1024;
constexpr uint16_t ICMD_REG_ACCESS = 0x9001;
constexpr uint16_t ICMD_QUERY_9003 = 0x9003;
constexpr size_t ICMD_REG_HEADER = 20;
constexpr size_t ICMD_MAILBOX_SIZE = 256;

// Turns a layer status into an error number tagged with the caller's object. Configuration access
// errors travel through mlx_status unchanged, so a negative value outside the listed cases is
// passed on as it is.
int mlx_status_rc(mlx_status status, unsigned object) {
	switch (status) {
	case MLX_SUCCESS:
		return 0;
	case MLX_OUT_OF_RESOURCES:
		return make_error(ENOMEM, object);
	case MLX_INVALID_PARAMETER:
		return make_error(EINVAL, object);
	case MLX_UNSUPPORTED:
		return make_error(ENOTSUP, object);
	case MLX_NOT_FOUND:
		return make_error(ENODEV, object);
	case MLX_FAILED:
		return make_error(EIO, object);
	}
	// Already an error number of the stack (a configuration access's) or a stray value.
	return status < 0 ? status : make_error(EIO, object);
}

// ---- memory ----------------------------------------------------------------------------

mlx_status mlx_memory_zalloc(mlx_utils* utils, size_t size, void** out) {
	if (!utils || !out || size == 0)
		return MLX_INVALID_PARAMETER;
	*out = zalloc(size);
	return *out ? MLX_SUCCESS : MLX_OUT_OF_RESOURCES;
}

// Takes the address of the pointer so it can be cleared; a second free through the same variable
// then returns MLX_INVALID_PARAMETER instead of freeing twice.
mlx_status mlx_memory_free(mlx_utils* utils, void** ptr) {
	if (!utils || !ptr || !*ptr)
		return MLX_INVALID_PARAMETER;
	free(*ptr);
	*ptr = nullptr;
	return MLX_SUCCESS;
}

mlx_status mlx_memory_alloc_dma(mlx_utils* utils, size_t size, size_t align, void** out) {
	if (!utils || !out || size == 0)
		return MLX_INVALID_PARAMETER;
	*out = alloc_memblock(size, align, 0);
	if (!*out)
		return MLX_OUT_OF_RESOURCES;
	memset(*out, 0, size);
	return MLX_SUCCESS;
}

// The size must be the one given to mlx_memory_alloc_dma, because it is handed on to
// free_memblock.
mlx_status mlx_memory_free_dma(mlx_utils* utils, size_t size, void** ptr) {
	if (!utils || !ptr || !*ptr || size == 0)
		return MLX_INVALID_PARAMETER;
	free_memblock(*ptr, size);
	*ptr = nullptr;
	return MLX_SUCCESS;
}

// The bus address is the pointer's own value, which holds where memory is identity-mapped for the
// device. The length is ignored.
mlx_status mlx_dma_map(mlx_utils* utils, void* addr, size_t, uint64_t* bus) {
	if (!utils || !bus)
		return MLX_INVALID_PARAMETER;
	*bus = reinterpret_cast<uintptr_t>(addr);
	return MLX_SUCCESS;
}

// Rounds down: 4096 gives 12 and 4095 gives 11. Zero is handled apart because __builtin_clz is
// undefined for it.
mlx_status mlx_utils_ilog2(uint32_t value, uint32_t* out) {
	*out = value ? 31 - __builtin_clz(value) : 0xffffffff;
	return MLX_SUCCESS;
}

// Zero is excluded because the ICMD semaphore reads 0 when free, so a ticket of 0 could not mark
// an owner.
mlx_status mlx_random_nonzero(mlx_utils* utils, uint32_t* out) {
	if (!utils || !out)
		return MLX_INVALID_PARAMETER;
	do
		*out = uint32_t(random());
	while (*out == 0);
	return MLX_SUCCESS;
}

// ---- PCI configuration -----------------------------------------------------------------

static mlx_status mlx_pci_access(mlx_utils* utils, bool write, unsigned width, uint32_t offset, size_t count,
				 uint8_t* buf) {
	if (!utils || count == 0 || width > MLX_PCI_WIDTH_64)
		return MLX_INVALID_PARAMETER;
	// Configuration space is accessed in at most 32-bit units here, so a 64-bit item becomes two
	// 32-bit ones: count 3 turns into 6.
	if (width == MLX_PCI_WIDTH_64)
		width = MLX_PCI_WIDTH_32, count *= 2;
	static constexpr uint32_t widths[] = {PCI_CONFIG_8, PCI_CONFIG_16, PCI_CONFIG_32};
	// The width code is the log2 of the item's size in bytes, so 0, 1 and 2 give 1, 2 and 4, and
	// the same code indexes the table above.
	size_t item = size_t(1) << width;
	for (size_t i = 0; i < count; i++, offset += item, buf += item) {
		int rc;
		if (write) {
			// Zeroed first because a narrow item fills just the first bytes of v.
			uint32_t v = 0;
			memcpy(&v, buf, item);
			rc = pci_config_write(utils->pci, offset | widths[width], v);
		} else {
			// Preset to all ones, so the item does not keep stale caller data if the read fails
			// without storing anything.
			memset(buf, 0xff, item);
			rc = pci_config_read(utils->pci, offset | widths[width], buf);
		}
		// The configuration error is returned as the status itself; mlx_status_rc recognises it by
		// its sign. Items before the failing one have already been transferred.
		if (rc)
			return rc;
	}
	return MLX_SUCCESS;
}

mlx_status mlx_pci_read(mlx_utils* utils, unsigned width, uint32_t offset, size_t count, void* buffer) {
	return mlx_pci_access(utils, false, width, offset, count, static_cast<uint8_t*>(buffer));
}

mlx_status mlx_pci_write(mlx_utils* utils, unsigned width, uint32_t offset, size_t count, const void* buffer) {
	return mlx_pci_access(utils, true, width, offset, count,
			      const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)));
}

static mlx_status vsc_read32(mlx_utils* utils, uint32_t reg, uint32_t* v) {
	return mlx_pci_read(utils, MLX_PCI_WIDTH_32, utils->vsc_offset + reg, 1, v);
}
static mlx_status vsc_write32(mlx_utils* utils, uint32_t reg, uint32_t v) {
	return mlx_pci_write(utils, MLX_PCI_WIDTH_32, utils->vsc_offset + reg, 1, &v);
}

// ---- the gateway -----------------------------------------------------------------------

mlx_status mlx_pci_gw_init(mlx_utils* utils) {
	if (!utils)
		return MLX_INVALID_PARAMETER;
	// Walks the capability list from its head pointer: the byte at pos is the capability's ID and
	// the byte after it is the position of the next one. Position 0 ends the list.
	uint8_t pos = 0;
	mlx_status st = mlx_pci_read(utils, MLX_PCI_WIDTH_8, PCI_CAPABILITY_LIST, 1, &pos);
	if (st)
		return st;
	for (unsigned hops = 0;; hops++) {
		if (pos == 0 || hops == MLX_CAP_HOPS)
			return MLX_NOT_FOUND;
		uint8_t id = 0;
		if ((st = mlx_pci_read(utils, MLX_PCI_WIDTH_8, pos, 1, &id)))
			return st;
		if (id == MLX_VSC_ID)
			break;
		if ((st = mlx_pci_read(utils, MLX_PCI_WIDTH_8, pos + 1u, 1, &pos)))
			return st;
	}
	// A nonzero offset marks the gateway as located: reads and writes refuse to run while it is 0,
	// and release skips its write.
	utils->vsc_offset = pos;

	// The semaphore is claimed by writing the counter's value and reading it back.
	unsigned reads = 0;
	// An attempt waits for the semaphore to read 0, then writes a counter value and checks that it
	// stuck. Losing the race to another claimant leads to a new attempt with a fresh counter
	// value.
	for (unsigned attempt = 0; attempt < MLX_GW_SEM_ATTEMPTS; attempt++) {
		uint32_t sem = 1;
		for (;;) {
			if (reads++ == MLX_GW_SEM_READS)
				return MLX_FAILED;
			if ((st = vsc_read32(utils, MLX_VSC_SEMAPHORE, &sem)))
				return st;
			if (sem == 0)
				break;
			udelay(10);
		}
		uint32_t counter, back;
		if ((st = vsc_read32(utils, MLX_VSC_COUNTER, &counter)) ||
		    (st = vsc_write32(utils, MLX_VSC_SEMAPHORE, counter)) ||
		    (st = vsc_read32(utils, MLX_VSC_SEMAPHORE, &back)))
			return st;
		if (back == counter)
			return MLX_SUCCESS;
	}
	return MLX_FAILED;
}

// Writing 0 frees the semaphore, since claimants wait for it to read 0. The result of the write is
// ignored, so release reports success regardless.
mlx_status mlx_pci_gw_release(mlx_utils* utils) {
	if (utils && utils->vsc_offset)
		vsc_write32(utils, MLX_VSC_SEMAPHORE, 0);
	return MLX_SUCCESS;
}

// Remembers the selected space so that consecutive accesses to one space skip the configuration
// cycles. The 16-bit write covers offsets 0x04 and 0x05, leaving the status byte at 0x07 to be
// read back as the device's answer.
static mlx_status mlx_pci_gw_select_space(mlx_utils* utils, uint16_t space) {
	if (space == utils->space)
		return MLX_SUCCESS;
	mlx_status st = mlx_pci_write(utils, MLX_PCI_WIDTH_16, utils->vsc_offset + MLX_VSC_SPACE, 1, &space);
	if (st)
		return st;
	uint8_t status = 0;
	if ((st = mlx_pci_read(utils, MLX_PCI_WIDTH_8, utils->vsc_offset + MLX_VSC_SPACE_STATUS, 1, &status)))
		return st;
	if (!(status & MLX_VSC_SPACE_SUPPORTED))
		return MLX_FAILED;
	// Recorded after the support check, so a rejected space is not remembered as selected.
	utils->space = space;
	return MLX_SUCCESS;
}

// Bit 31 of the address register signals completion with opposite polarity: a read waits for it to
// become set, a write for it to become clear. The limit amounts to at least 30 seconds of 10 us
// delays.
static mlx_status mlx_pci_gw_wait(mlx_utils* utils, uint32_t flag) {
	for (unsigned i = 0; i < MLX_GW_FLAG_READS; i++) {
		uint32_t v;
		mlx_status st = vsc_read32(utils, MLX_VSC_ADDRESS, &v);
		if (st)
			return st;
		if ((v & MLX_VSC_FLAG) == flag)
			return MLX_SUCCESS;
		udelay(10);
	}
	return MLX_FAILED;
}

mlx_status mlx_pci_gw_read(mlx_utils* utils, uint16_t space, uint32_t address, uint32_t* value) {
	if (!utils || !value || !utils->vsc_offset)
		return MLX_INVALID_PARAMETER;
	mlx_status st;
	// Writing the address with bit 31 clear requests a read. The data register is meaningful once
	// the device has set that bit, hence the wait before it is fetched.
	if ((st = mlx_pci_gw_select_space(utils, space)) ||
	    (st = vsc_write32(utils, MLX_VSC_ADDRESS, address & MLX_VSC_ADDRESS_MASK)) ||
	    (st = mlx_pci_gw_wait(utils, MLX_VSC_FLAG)))
		return st;
	return vsc_read32(utils, MLX_VSC_DATA, value);
}

mlx_status mlx_pci_gw_write(mlx_utils* utils, uint16_t space, uint32_t address, uint32_t value) {
	if (!utils || !utils->vsc_offset)
		return MLX_INVALID_PARAMETER;
	mlx_status st;
	// The data must be in place before the address, because the address write with bit 31 set
	// starts the transfer.
	if ((st = mlx_pci_gw_select_space(utils, space)) || (st = vsc_write32(utils, MLX_VSC_DATA, value)) ||
	    (st = vsc_write32(utils, MLX_VSC_ADDRESS, (address & MLX_VSC_ADDRESS_MASK) | MLX_VSC_FLAG)))
		return st;
	return mlx_pci_gw_wait(utils, 0);
}

// ---- context life cycle ----------------------------------------------------------------

mlx_status mlx_utils_init(mlx_utils* utils, pci_device* pci) {
	if (!utils || !pci)
		return MLX_INVALID_PARAMETER;
	utils->pci = pci;
	adjust_pci_device(pci);
	return MLX_SUCCESS;
}

mlx_status mlx_utils_release(mlx_utils* utils) { return utils ? MLX_SUCCESS : MLX_INVALID_PARAMETER; }

// On success the context holds the gateway semaphore until free_mlx_utils gives it back. On
// failure *utils is null, and every cause is reported as MLX_OUT_OF_RESOURCES.
mlx_status init_mlx_utils(mlx_utils** utils, pci_device* pci) {
	*utils = static_cast<mlx_utils*>(zalloc(sizeof(mlx_utils)));
	if (!*utils)
		return MLX_OUT_OF_RESOURCES;
	if (mlx_utils_init(*utils, pci))
		goto err_init;
	if (mlx_pci_gw_init(*utils))
		goto err_gw;
	return MLX_SUCCESS;
err_gw:
	mlx_utils_release(*utils);
err_init:
	free(*utils);
	*utils = nullptr;
	return MLX_OUT_OF_RESOURCES;
}

void free_mlx_utils(mlx_utils** utils) {
	if (!*utils)
		return;
	// Must come before the free, as releasing the semaphore needs the PCI device and capability
	// offset stored in the context.
	mlx_pci_gw_release(*utils);
	mlx_utils_release(*utils);
	free(*utils);
	*utils = nullptr;
}

// Probes with a temporary context on the stack and gives the gateway semaphore back before
// returning, so a later init_mlx_utils can claim it. A failure at any step counts as not
// supported.
int nodnic_hca_is_supported(pci_device* pci) {
	mlx_utils utils{};
	uint32_t status = 0;
	int supported = 0;
	if (mlx_utils_init(&utils, pci))
		return 0;
	if (mlx_pci_gw_init(&utils) == MLX_SUCCESS) {
		if (mlx_pci_gw_read(&utils, MLX_SPACE_NODNIC, NODNIC_STATUS, &status) == MLX_SUCCESS)
			supported = (status & NODNIC_STATUS_SUPPORTED) ? 1 : 0;
		mlx_pci_gw_release(&utils);
	}
	mlx_utils_release(&utils);
	return supported;
}

// ---- ICMD ------------------------------------------------------------------------------

static mlx_status icmd_ctrl(mlx_utils* utils, uint32_t* v) {
	return mlx_pci_gw_read(utils, MLX_SPACE_ICMD, ICMD_CTRL, v);
}

// Runs one command with the ICMD semaphore already held: opcode, mailbox input, busy bit, poll,
// status, mailbox output. words serves as both input and output, so the reply overwrites the
// request.
static mlx_status icmd_run(mlx_utils* utils, uint16_t opcode, uint32_t* words, uint32_t in_size, uint32_t out_size) {
	uint32_t ctrl;
	mlx_status st;
	if ((st = icmd_ctrl(utils, &ctrl)))
		return st;
	// Keeps the low half of the control word and replaces the opcode in the high half; opcode
	// 0x9001 gives 0x9001 in bits 16 to 31.
	ctrl = (ctrl & 0xffff) | uint32_t(opcode) << ICMD_CTRL_OPCODE_SHIFT;
	if ((st = mlx_pci_gw_write(utils, MLX_SPACE_ICMD, ICMD_CTRL, ctrl)))
		return st;
	// Sizes are in bytes but whole words are moved: 20 bytes take 5 words and 21 take 6.
	for (uint32_t i = 0; 4 * i < in_size; i++)
		if ((st = mlx_pci_gw_write(utils, MLX_SPACE_ICMD, ICMD_MAILBOX + 4 * i, words[i])))
			return st;
	if ((st = icmd_ctrl(utils, &ctrl)))
		return st;
	// The interface must be idle at this point, because setting the busy bit below is what starts
	// the command.
	if (ctrl & ICMD_CTRL_BUSY)
		return MLX_FAILED;
	if ((st = mlx_pci_gw_write(utils, MLX_SPACE_ICMD, ICMD_CTRL, ctrl | ICMD_CTRL_BUSY)))
		return st;
	unsigned polls = 0;
	do {
		if (polls++ == ICMD_POLLS)
			return MLX_FAILED;
		mdelay(10);
		if ((st = icmd_ctrl(utils, &ctrl)))
			return st;
	} while (ctrl & ICMD_CTRL_BUSY);
	if ((st = icmd_ctrl(utils, &ctrl)))
		return st;
	// Bits 8 to 15 hold the command's status; a nonzero value fails the command before any output
	// is read.
	if ((ctrl >> ICMD_CTRL_STATUS_SHIFT) & 0xff)
		return MLX_FAILED;
	for (uint32_t i = 0; 4 * i < out_size; i++)
		if ((st = mlx_pci_gw_read(utils, MLX_SPACE_ICMD, ICMD_MAILBOX + 4 * i, &words[i])))
			return st;
	return MLX_SUCCESS;
}

// buffer supplies in_size bytes and receives out_size bytes, so it must be large enough for both.
// It is left untouched unless the command succeeds.
mlx_status mlx_icmd_send_command(mlx_utils* utils, uint16_t opcode, void* buffer, uint32_t in_size, uint32_t out_size) {
	if (!utils || !buffer)
		return MLX_INVALID_PARAMETER;
	mlx_status st;
	// The first command on a context asks the device for its mailbox limit; later commands reuse
	// it. A failed read leaves the flag clear, so the next command asks again.
	if (!utils->icmd_initialised) {
		utils->icmd_semaphore_held = 0;
		if ((st = mlx_pci_gw_read(utils, MLX_SPACE_ICMD, ICMD_MAX_MAILBOX, &utils->icmd_max_size)))
			return st;
		utils->icmd_initialised = 1;
	}
	if (utils->icmd_max_size < in_size || utils->icmd_max_size < out_size)
		return MLX_INVALID_PARAMETER;
	uint32_t ticket;
	mlx_random_nonzero(utils, &ticket);
	// The loop is skipped when the semaphore is still held, which happens if the releasing write
	// of an earlier command failed.
	for (unsigned attempt = 0; !utils->icmd_semaphore_held; attempt++) {
		if (attempt == ICMD_SEM_ATTEMPTS)
			return MLX_FAILED;
		uint32_t sem;
		if ((st = mlx_pci_gw_read(utils, MLX_SPACE_SEMAPHORE, ICMD_SEMAPHORE, &sem)))
			return st;
		if (sem == 0) {
			if ((st = mlx_pci_gw_write(utils, MLX_SPACE_SEMAPHORE, ICMD_SEMAPHORE, ticket)) ||
			    (st = mlx_pci_gw_read(utils, MLX_SPACE_SEMAPHORE, ICMD_SEMAPHORE, &sem)))
				return st;
			// Another claimant may have written between the two accesses; reading back our own
			// random ticket shows that this claim won.
			if (sem == ticket) {
				utils->icmd_semaphore_held = 1;
				break;
			}
		}
		mdelay(10);
	}
	// The mailbox is moved as whole words: pad the caller's bytes into a local copy.
	uint32_t words[(ICMD_MAILBOX_SIZE + 3) / 4 + 1] = {};
	uint32_t max = in_size > out_size ? in_size : out_size;
	// The local copy holds 65 words, or 260 bytes. Larger sizes set an error rather than return
	// here, because the semaphore still has to be released below.
	if (max > sizeof(words))
		st = MLX_INVALID_PARAMETER;
	else {
		memcpy(words, buffer, in_size);
		st = icmd_run(utils, opcode, words, in_size, out_size);
		if (st == MLX_SUCCESS)
			memcpy(buffer, words, out_size);
	}
	// Reached whether the command succeeded or failed. The held flag is cleared when the release
	// got through, so it keeps matching what the device was told.
	if (mlx_pci_gw_write(utils, MLX_SPACE_SEMAPHORE, ICMD_SEMAPHORE, 0) == MLX_SUCCESS)
		utils->icmd_semaphore_held = 0;
	return st;
}

// Reads or writes one device register through ICMD. The return value covers the transport, while
// *reg_status carries the register's own verdict; callers must check both, and *reg_status is set
// on success alone.
mlx_status mlx_reg_access(mlx_utils* utils, uint16_t reg_id, uint8_t method, void* payload, size_t size,
			  uint32_t* reg_status) {
	if (!utils || !payload || !reg_status || size > MLX_REG_PAYLOAD_MAX)
		return MLX_INVALID_PARAMETER;
	// Five header words come first and the payload starts at word 5, matching the 20 bytes of
	// ICMD_REG_HEADER. Words 2 and 3 stay zero.
	uint32_t mbox[ICMD_MAILBOX_SIZE / 4] = {};
	mbox[0] = 1u << 27 | 4u << 16;
	mbox[1] = uint32_t(reg_id) << 16 | uint32_t(method & 0x7f) << 8 | 1;
	// The length field counts the payload in words, rounded up, plus one: 16 bytes give 23 / 4 =
	// 5, and 64 bytes give 17.
	mbox[4] = 3u << 27 | uint32_t(((size + 7) / 4) & 0x7ff) << 16;
	memcpy(&mbox[5], payload, size);
	// The same length is used both ways, as the reply comes back in the request's layout: a
	// 16-byte payload moves 36 bytes.
	uint32_t len = uint32_t(size + ICMD_REG_HEADER);
	mlx_status st = mlx_icmd_send_command(utils, ICMD_REG_ACCESS, mbox, len, len);
	if (st)
		return st;
	memcpy(payload, &mbox[5], size);
	*reg_status = (mbox[0] >> 8) & 0x7f;
	return MLX_SUCCESS;
}

mlx_status mlx_set_port_mtu(mlx_utils* utils, uint8_t port, uint32_t mtu) {
	if (!utils)
		return MLX_INVALID_PARAMETER;
	// The port goes into word 0 from bit 16 and the MTU into the upper half of word 2: 1500
	// (0x5dc) becomes 0x05dc0000.
	uint32_t reg[4] = {uint32_t(port) << 16, 0, (mtu & 0xffff) << 16, 0};
	uint32_t reg_status;
	mlx_status st = mlx_reg_access(utils, MLX_REG_PMTU, MLX_REG_WRITE, reg, sizeof(reg), &reg_status);
	if (st)
		return st;
	return reg_status ? MLX_FAILED : MLX_SUCCESS;
}

// Queries the port's register, changes the enabled speeds and writes the whole register back, so
// the other fields keep the values the device reported.
mlx_status mlx_set_link_speed(mlx_utils* utils, uint8_t port, unsigned protocol, unsigned selector) {
	if (!utils)
		return MLX_INVALID_PARAMETER;
	enum { ETH_SUPPORTED = 3, IB_SUPPORTED = 4, ETH_ENABLED = 6, IB_ENABLED = 7 };
	uint32_t reg[16] = {};
	// The protocol number becomes one of three bits: 0, 1 and 2 give 1, 2 and 4, and larger
	// numbers give 0. The bound of 32 keeps the shift defined.
	uint32_t mask = protocol < 32 ? (1u << protocol) & 7 : 0;
	reg[0] = mask | uint32_t(port) << 16;
	uint32_t reg_status;
	mlx_status st = mlx_reg_access(utils, MLX_REG_PTYS, MLX_REG_QUERY, reg, sizeof(reg), &reg_status);
	if (st)
		return st;
	if (reg_status)
		return MLX_FAILED;
	static constexpr uint32_t eth_masks[] = {0x03000003, 0x00007010, 0x000180c0, 0x00f00000};
	// Selectors 0 to 3 intersect a speed group with what the port supports, so no unsupported
	// speed is enabled. Selector 4 keeps the lowest InfiniBand bit and 5 takes everything
	// supported; a higher value writes the register back as queried.
	if (selector < 4)
		reg[ETH_ENABLED] = reg[ETH_SUPPORTED] & eth_masks[selector];
	else if (selector == 4)
		reg[IB_ENABLED] = (reg[IB_ENABLED] & 0xffff0000) | (reg[IB_SUPPORTED] & 1);
	else if (selector == 5) {
		if (protocol == 2)
			reg[ETH_ENABLED] = reg[ETH_SUPPORTED];
		else
			reg[IB_ENABLED] = (reg[IB_ENABLED] & 0xffff0000) | (reg[IB_SUPPORTED] & 0xffff);
	}
	if ((st = mlx_reg_access(utils, MLX_REG_PTYS, MLX_REG_WRITE, reg, sizeof(reg), &reg_status)))
		return st;
	return reg_status ? MLX_FAILED : MLX_SUCCESS;
}

// Sends no input and stores 20 bytes of reply, so buffer must hold at least that much.
mlx_status mlx_icmd_query_9003(mlx_utils* utils, void* buffer) {
	if (!utils || !buffer)
		return MLX_INVALID_PARAMETER;
	return mlx_icmd_send_command(utils, ICMD_QUERY_9003, buffer, 0, 20);
}

// ---- NODNIC device commands ------------------------------------------------------------

mlx_status nodnic_cmd_read(nodnic_device* dev, uint32_t address, uint32_t* value) {
	if (!dev || !value)
		return MLX_INVALID_PARAMETER;
	return mlx_pci_gw_read(dev->utils, MLX_SPACE_NODNIC, address, value);
}

mlx_status nodnic_cmd_write(nodnic_device* dev, uint32_t address, uint32_t value) {
	if (!dev)
		return MLX_INVALID_PARAMETER;
	return mlx_pci_gw_write(dev->utils, MLX_SPACE_NODNIC, address, value);
}

// Polls the busy bit ten times, 100 ms apart, so it gives up after about a second. It is used both
// before starting the interface and after changing its state.
static mlx_status nodnic_wait_ready(nodnic_device* dev) {
	for (unsigned i = 0; i < 10; i++) {
		uint32_t status;
		mlx_status st = nodnic_cmd_read(dev, NODNIC_STATUS, &status);
		if (st)
			return st;
		if (!(status & NODNIC_STATUS_BUSY))
			return MLX_SUCCESS;
		mdelay(100);
	}
	return MLX_FAILED;
}

static mlx_status disable_nodnic_inteface(nodnic_device* dev) {
	mlx_status st = nodnic_cmd_write(dev, NODNIC_CMDQ_PHY_ADDR, NODNIC_DISABLE);
	if (st) {
		printf("%s: failed to write cmdq_phy_addr + nic_interface (Status = %d)\n", __func__, st);
		return st;
	}
	if ((st = nodnic_wait_ready(dev)))
		printf("%s: failed to initialize device (Status = %d)\n", __func__, st);
	return st;
}

static mlx_status nodnic_device_start_nodnic(nodnic_device* dev) {
	mlx_status st = nodnic_wait_ready(dev);
	if (st) {
		printf("%s: failed to initialize device (Status = %d)\n", __func__, st);
		return st;
	}
	// Support is checked once the device is ready and before the start command is written, so an
	// adapter without the interface is left unstarted.
	uint32_t status;
	if ((st = nodnic_cmd_read(dev, NODNIC_STATUS, &status))) {
		printf("check_nodnic_interface_supported: failed to read nic_interface_supported (Status = %d)\n", st);
		printf("%s: failed to check nic_interface_supported (Status = %d)\n", __func__, st);
		return st;
	}
	if (!(status & NODNIC_STATUS_SUPPORTED))
		return MLX_UNSUPPORTED;
	if ((st = nodnic_cmd_write(dev, NODNIC_CMDQ_PHY_ADDR, NODNIC_START))) {
		printf("%s: failed to write cmdq_phy_addr + nic_interface (Status = %d)\n", __func__, st);
		return st;
	}
	if ((st = nodnic_wait_ready(dev)))
		printf("%s: failed to initialize device (Status = %d)\n", __func__, st);
	return st;
}

// Stores the base offset that nodnic_device_get_cap adds to its reads, so this has to succeed
// before capabilities are queried.
static mlx_status nodnic_device_get_nodnic_data(nodnic_device* dev) {
	mlx_status st = nodnic_cmd_read(dev, NODNIC_OFFSET, &dev->nodnic_offset);
	if (st) {
		printf("%s: failed to read nodnic offset (Status = %d)\n", __func__, st);
		return st;
	}
	uint32_t first;
	// The first pass checks the revision in the top byte; the second reads the word again, and
	// bits 16 to 23 are taken from that later value.
	for (int pass = 0; pass < 2; pass++) {
		if ((st = nodnic_cmd_read(dev, dev->nodnic_offset, &first))) {
			printf("%s: failed to read nodnic revision (Status = %d)\n", __func__, st);
			return st;
		}
		if (pass == 0) {
			dev->revision = uint8_t(first >> 24);
			if (dev->revision != 1)
				return MLX_UNSUPPORTED;
		}
	}
	dev->bits16_23 = (first >> 16) & 0xff;
	return MLX_SUCCESS;
}

mlx_status nodnic_device_init(nodnic_device* dev) {
	if (!dev)
		return MLX_INVALID_PARAMETER;
	mlx_status st = nodnic_device_start_nodnic(dev);
	if (st) {
		printf("%s: nodnic_device_start_nodnic failed (Status = %d)\n", __func__, st);
		return st;
	}
	// The interface is already running here, so a failure stops it again. The caller gets the
	// status of the failed read, not that of the shutdown.
	if ((st = nodnic_device_get_nodnic_data(dev))) {
		disable_nodnic_inteface(dev);
		printf("%s: nodnic_device_get_nodnic_data failed (Status = %d)\n", __func__, st);
	}
	return st;
}

mlx_status nodnic_device_teardown(nodnic_device* dev) {
	mlx_status st = disable_nodnic_inteface(dev);
	if (st)
		printf("%s: failed to disable nodnic interface (Status = %d)\n", __func__, st);
	return st;
}

mlx_status nodnic_device_get_cap(nodnic_device* dev) {
	if (!dev)
		return MLX_INVALID_PARAMETER;
	static const char* const names[] = {"first dword", "second dword",      "third dword",      "guid_h",
					    "guid_l",      "support_rx_pi_dma", "log_uar_page_size"};
	// Runs parallel to names and to the switch cases below; a new word needs an entry in both
	// tables, a larger w and loop bound, and its own case.
	static constexpr uint32_t offsets[] = {0x00, 0x04, 0x08, 0x10, 0x14, 0x1c, 0x20};
	uint32_t w[7];
	for (unsigned i = 0; i < 7; i++) {
		mlx_status st = nodnic_cmd_read(dev, dev->nodnic_offset + offsets[i], &w[i]);
		if (st) {
			printf("%s: failed to read nodnic %s (Status = %d)\n", __func__, names[i], st);
			return st;
		}
		// Fields are stored as their word arrives, so a failed read leaves those from earlier
		// words updated.
		switch (i) {
		case 0:
			dev->bit15 = (w[0] >> 15) & 1;
			dev->promisc_supported = (w[0] >> 14) & 1;
			dev->bit13 = (w[0] >> 13) & 1;
			dev->log_eq_size = (w[0] >> 8) & 7;
			dev->bits4_7 = (w[0] >> 4) & 0xf;
			// Bit 0 holds the port count less one: 0 means one port and 1 means two.
			dev->port_count = uint8_t((w[0] & 1) + 1);
			dev->revision = uint8_t(w[0] >> 24);
			dev->bits16_23 = (w[0] >> 16) & 0xff;
			break;
		case 1:
			dev->log_max_ring_size = (w[1] >> 24) & 0x3f;
			dev->second_low = w[1] & 0xffffff;
			break;
		case 2:
			dev->mkey = w[2];
			break;
		case 3:
			dev->guid = uint64_t(w[3]) << 32;
			break;
		case 4:
			// Merges the low half into the high half assigned by the previous step, so the guid_h
			// word has to be read first.
			dev->guid |= w[4];
			break;
		case 5:
			dev->support_rx_pi_dma = (w[5] >> 31) & 1;
			dev->send_db_uar = (w[5] >> 29) & 1;
			dev->cq_db_record = (w[5] >> 27) & 1;
			break;
		case 6:
			dev->log_uar_page_size = uint8_t(w[6]);
			break;
		}
	}
	return MLX_SUCCESS;
}

mlx_status nodnic_device_irq_off(nodnic_device* dev) { return nodnic_cmd_write(dev, NODNIC_IRQ_OFF, 1); }

} // namespace tarn
