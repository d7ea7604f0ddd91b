#pragma once
// The adapter vendor's register-access layer shared by the Connect-IB/ConnectX-4 driver
// and the NODNIC layers: PCI gateway, ICMD mailbox, register access and the NODNIC
// interface's device commands. Every call returns a small utility status (mlx_status).
#include "drivers/bus/pci/pci.h"
#include "support/types.h"

namespace tarn {

using mlx_status = int32_t;
enum : mlx_status {
	MLX_SUCCESS = 0,
	MLX_OUT_OF_RESOURCES = -1,
	MLX_INVALID_PARAMETER = -2,
	MLX_UNSUPPORTED = -3,
	MLX_NOT_FOUND = -4,
	MLX_FAILED = -5,
};

// A utility status as the stack's 0-or-negative error number, under `object`.
int mlx_status_rc(mlx_status status, unsigned object);

struct mlx_utils {
	pci_device* pci;
	uint32_t vsc_offset; // the vendor capability; 0: no gateway
	uint16_t space;      // the gateway space last selected (0: none yet)
	uint8_t icmd_initialised;
	uint8_t icmd_semaphore_held;
	uint32_t icmd_max_size;
};

// Gateway spaces.
constexpr uint16_t MLX_SPACE_ICMD = 3;
constexpr uint16_t MLX_SPACE_NODNIC = 4;
constexpr uint16_t MLX_SPACE_SEMAPHORE = 10;

// ---- memory and small helpers ----------------------------------------------------------
mlx_status mlx_memory_zalloc(mlx_utils* utils, size_t size, void** out);
mlx_status mlx_memory_free(mlx_utils* utils, void** ptr);
mlx_status mlx_memory_alloc_dma(mlx_utils* utils, size_t size, size_t align, void** out);
mlx_status mlx_memory_free_dma(mlx_utils* utils, size_t size, void** ptr);
mlx_status mlx_dma_map(mlx_utils* utils, void* addr, size_t size, uint64_t* bus);
mlx_status mlx_utils_ilog2(uint32_t value, uint32_t* out);
mlx_status mlx_random_nonzero(mlx_utils* utils, uint32_t* out);

// ---- PCI configuration and the gateway ------------------------------------------------
enum mlx_pci_width : uint8_t { MLX_PCI_WIDTH_8 = 0, MLX_PCI_WIDTH_16 = 1, MLX_PCI_WIDTH_32 = 2, MLX_PCI_WIDTH_64 = 3 };
mlx_status mlx_pci_read(mlx_utils* utils, unsigned width, uint32_t offset, size_t count, void* buffer);
mlx_status mlx_pci_write(mlx_utils* utils, unsigned width, uint32_t offset, size_t count, const void* buffer);
mlx_status mlx_pci_gw_init(mlx_utils* utils);
mlx_status mlx_pci_gw_release(mlx_utils* utils);
mlx_status mlx_pci_gw_read(mlx_utils* utils, uint16_t space, uint32_t address, uint32_t* value);
mlx_status mlx_pci_gw_write(mlx_utils* utils, uint16_t space, uint32_t address, uint32_t value);

mlx_status mlx_utils_init(mlx_utils* utils, pci_device* pci);
mlx_status mlx_utils_release(mlx_utils* utils);
mlx_status init_mlx_utils(mlx_utils** utils, pci_device* pci);
void free_mlx_utils(mlx_utils** utils);
// 1 when the adapter offers the NODNIC interface. Takes and gives back the gateway
// semaphore, so it must not run while a context of the same adapter holds it.
int nodnic_hca_is_supported(pci_device* pci);

// ---- ICMD and adapter registers --------------------------------------------------------
constexpr size_t MLX_REG_PAYLOAD_MAX = 236;
constexpr uint16_t MLX_REG_PMTU = 0x5003;
constexpr uint16_t MLX_REG_PTYS = 0x5004;
enum : uint8_t { MLX_REG_QUERY = 1, MLX_REG_WRITE = 2 };
mlx_status mlx_icmd_send_command(mlx_utils* utils, uint16_t opcode, void* buffer, uint32_t in_size, uint32_t out_size);
mlx_status mlx_reg_access(mlx_utils* utils, uint16_t reg_id, uint8_t method, void* payload, size_t size,
			  uint32_t* reg_status);
mlx_status mlx_set_port_mtu(mlx_utils* utils, uint8_t port, uint32_t mtu);
mlx_status mlx_set_link_speed(mlx_utils* utils, uint8_t port, unsigned protocol, unsigned selector);
mlx_status mlx_icmd_query_9003(mlx_utils* utils, void* buffer);

// ---- the NODNIC interface --------------------------------------------------------------
struct nodnic_device {
	mlx_utils* utils;
	uint32_t nodnic_offset;
	uint8_t bit15, promisc_supported, bit13;
	uint8_t log_eq_size;
	uint8_t bits4_7;
	uint8_t port_count;
	uint8_t revision;
	uint32_t bits16_23;
	uint8_t log_max_ring_size;
	uint32_t second_low;
	uint32_t mkey;
	uint64_t guid;
	uint8_t support_rx_pi_dma;
	uint8_t send_db_uar;
	uint8_t cq_db_record;
	uint8_t log_uar_page_size;
	uint64_t uar_offset;
	void* uar; // null: no UAR page
};

// NODNIC space words.
constexpr uint32_t NODNIC_CMDQ_PHY_ADDR = 0x14;
constexpr uint32_t NODNIC_STATUS = 0x1fc;
constexpr uint32_t NODNIC_OFFSET = 0x240;
constexpr uint32_t NODNIC_IRQ_OFF = 0x100c;
constexpr uint32_t NODNIC_START = 0x200;
constexpr uint32_t NODNIC_DISABLE = 0x100;
constexpr uint32_t NODNIC_STATUS_BUSY = 1u << 31;
constexpr uint32_t NODNIC_STATUS_SUPPORTED = 1u << 26;

mlx_status nodnic_cmd_read(nodnic_device* dev, uint32_t address, uint32_t* value);
mlx_status nodnic_cmd_write(nodnic_device* dev, uint32_t address, uint32_t value);
mlx_status nodnic_device_init(nodnic_device* dev);
mlx_status nodnic_device_teardown(nodnic_device* dev);
mlx_status nodnic_device_get_cap(nodnic_device* dev);
mlx_status nodnic_device_irq_off(nodnic_device* dev);

} // namespace tarn
