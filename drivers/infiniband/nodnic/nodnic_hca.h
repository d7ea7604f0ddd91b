#pragma once
// The NODNIC device layer: an adapter's ports driven through their NODNIC register
// blocks, each Ethernet port a net device whose one queue pair and completion queue
// live on an unregistered InfiniBand device. An adapter family supplies the callbacks
// that know its completion and send-WQE formats.
#include "core/errno.h"
#include "core/error_objects.h"
#include "drivers/infiniband/nodnic/nodnic_port.h"
#include "net/infiniband/core.h"
#include "net/netdevice.h"

namespace tarn {

constexpr unsigned NODNIC_HCA_OBJECT = error_object(driver_object::nodnic_hca);
constexpr int EINVAL_NODNIC = make_error(EINVAL, NODNIC_HCA_OBJECT);
constexpr int ENETUNREACH_NODNIC = make_error(ENETUNREACH, NODNIC_HCA_OBJECT);
constexpr int ENETDOWN_NODNIC = make_error(ENETDOWN, NODNIC_HCA_OBJECT);
constexpr int ENOBUFS_NODNIC = make_error(ENOBUFS, NODNIC_HCA_OBJECT);
constexpr int EIO_NODNIC = make_error(EIO, NODNIC_HCA_OBJECT);
constexpr int ENOTTY_NODNIC = make_error(ENOTTY, NODNIC_HCA_OBJECT);
constexpr int EMSGSIZE_NODNIC = make_error(EMSGSIZE, NODNIC_HCA_OBJECT);
constexpr int ECANCELED_NODNIC = make_error(ECANCELED, NODNIC_HCA_OBJECT);

constexpr unsigned NODNIC_MAX_PORTS = 2;
constexpr size_t NODNIC_SEND_WQE_SIZE = 64;
constexpr size_t NODNIC_RECV_WQE_SIZE = 16;

struct nodnic_completion {
	uint8_t owner;
	uint32_t qpn;
	uint32_t is_send;
	uint32_t is_error;
	uint32_t syndrome;
	uint32_t vendor_syndrome;
	uint32_t wqe_counter;
	uint32_t byte_cnt;
};

struct nodnic_hca_callbacks {
	mlx_status (*fill_completion)(const void* cqe, nodnic_completion* completion);
	mlx_status (*cqe_set_owner)(void* cq, unsigned num_cqes);
	size_t (*get_cqe_size)();
	mlx_status (*fill_send_wqe[5])(ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector* av,
				       io_buffer* iobuf, void* wqe, unsigned long index);
	void (*irq)(net_device* netdev, int enable);
	mlx_status (*tx_uar_send_doorbell)(ib_device* ibdev, const void* wqe);
};

struct nodnic_hca;
struct nodnic_hca_port;
struct nodnic_hca_port_type {
	int (*register_dev)(nodnic_hca* nodnic, nodnic_hca_port* port);
	void (*state_change)(nodnic_hca* nodnic, nodnic_hca_port* port, int up);
	void (*unregister_dev)(nodnic_hca* nodnic, nodnic_hca_port* port);
};

enum : uint8_t { NODNIC_PORT_OPEN = 1u << 0, NODNIC_PORT_CLOSING = 1u << 1 };

struct nodnic_hca_port {
	ib_device* ibdev;
	net_device* netdev;
	nodnic_port port;
	const nodnic_hca_port_type* type;
	ib_completion_queue* eth_cq;
	ib_queue_pair* eth_qp;
	uint8_t cmdsn;
	uint8_t flags;
};

// The adapter driver's record starts with its mode, so its remove knows which layer
// owns the PCI device without asking the adapter again.
enum : uint8_t { MLX_MODE_NATIVE = 0, MLX_MODE_NODNIC = 1 };

struct nodnic_hca {
	uint8_t mode; // MLX_MODE_NODNIC
	pci_device* pci;
	const nodnic_hca_callbacks* callbacks;
	nodnic_device device;
	nodnic_hca_port port[NODNIC_MAX_PORTS];
	uint16_t port_mask;
};

int nodnic_hca_probe(pci_device* pci, const nodnic_hca_callbacks* callbacks);
void nodnic_hca_remove(pci_device* pci);
mlx_status nodnic_hca_get_qpn(ib_queue_pair* qp, uint32_t* qpn);
void nodnic_hca_eth_irq(net_device* netdev, int enable);

} // namespace tarn
