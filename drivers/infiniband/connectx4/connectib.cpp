// Connect-IB, ConnectX-4 and later adapters. An adapter that offers the NODNIC
// interface is driven through it (Ethernet ports), with this family's completion
// decoding, Ethernet send WQE and UAR send doorbell; any other is driven natively
// through its command queue, one InfiniBand device per port.
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/infiniband/connectx4/connectib.h"
#include "drivers/infiniband/nodnic/nodnic_hca.h"
#include "libc/string.h"

namespace tarn {

// ---- completion queue entries (64 bytes, big-endian words) -------------------------------
constexpr size_t CONNECTIB_CQE_SIZE = 64;
// Byte offsets of the words in one entry. The owner word is the last four bytes, 0x3c to 0x3f.
constexpr size_t CQE_RECV_QPN = 0x20, CQE_BYTE_CNT = 0x2c, CQE_SYNDROME = 0x34, CQE_SEND_QPN = 0x38,
		 CQE_OWNER_WORD = 0x3c;
constexpr uint32_t CQE_OWNER = 1u << 0;
constexpr unsigned CQE_OPCODE_SHIFT = 4;
constexpr uint32_t CQE_OPCODE_SEND = 0, CQE_OPCODE_LAST_RECV = 13;

// ---- the Ethernet send WQE (64 bytes) ----------------------------------------------------
constexpr uint32_t WQE_OPCODE_SEND = 0x0a;
constexpr uint32_t WQE_SEGMENTS = 4;
constexpr uint32_t WQE_CTRL_FLAGS = 0x0000000c;
// The inline area starts at 0x1e and takes 18 bytes, so it ends at 0x30, exactly where the data
// segment begins. Changing INLINE_HEADER alone would break that fit.
constexpr size_t WQE_INLINE_SIZE = 0x1c, WQE_INLINE = 0x1e, WQE_DATA = 0x30;
constexpr size_t INLINE_HEADER = 18;
constexpr uint32_t UAR_SEND_DB_EVEN = 0x800, UAR_SEND_DB_ODD = 0x900;

static uint32_t be32_at(const void* base, size_t off) {
	uint32_t v;
	memcpy(&v, static_cast<const uint8_t*>(base) + off, 4);
	return __builtin_bswap32(v);
}
static void put_be32_at(void* base, size_t off, uint32_t v) {
	v = __builtin_bswap32(v);
	memcpy(static_cast<uint8_t*>(base) + off, &v, 4);
}

static mlx_status connectib_fill_completion(const void* cqe, nodnic_completion* c) {
	// One word carries the counter in bits 31 to 16, the opcode in bits 7 to 4 and the owner in
	// bit 0. For 0x00050001 the owner is 1, the opcode 0 (a send) and the counter 5.
	uint32_t w = be32_at(cqe, CQE_OWNER_WORD);
	uint32_t opcode = (w >> CQE_OPCODE_SHIFT) & 0xf;
	c->owner = w & CQE_OWNER;
	if (opcode > CQE_OPCODE_LAST_RECV) {
		uint32_t s = be32_at(cqe, CQE_SYNDROME);
		c->is_error = 1;
		c->is_send = 0;
		c->syndrome = s & 0xff;
		c->vendor_syndrome = (s >> 8) & 0xff;
	} else {
		c->is_error = 0;
		c->is_send = opcode == CQE_OPCODE_SEND;
		c->wqe_counter = w >> 16;
		c->byte_cnt = be32_at(cqe, CQE_BYTE_CNT);
	}
	// Queue pair numbers have 24 bits, and the top byte of either word is masked off as it is not
	// part of the number.
	c->qpn = be32_at(cqe, c->is_send ? CQE_SEND_QPN : CQE_RECV_QPN) & 0xffffff;
	return MLX_SUCCESS;
}

static mlx_status connectib_cqe_set_owner(void* cq, unsigned num_cqes) {
	// The whole last word is overwritten, so the opcode and counter bits become zero along with
	// setting the owner bit. The other 60 bytes of an entry are left alone.
	for (unsigned i = 0; i < num_cqes; i++)
		put_be32_at(static_cast<uint8_t*>(cq) + i * CONNECTIB_CQE_SIZE, CQE_OWNER_WORD, CQE_OWNER);
	return MLX_SUCCESS;
}

static size_t connectib_get_cqe_size() { return CONNECTIB_CQE_SIZE; }

static mlx_status connectib_fill_eth_send_wqe(ib_device*, ib_queue_pair* qp, const ib_address_vector*, io_buffer* iobuf,
					      void* wqe, unsigned long index) {
	memset(wqe, 0, NODNIC_SEND_WQE_SIZE);
	// A frame must fill the inline header; the rest goes by reference.
	if (iob_len(iobuf) < INLINE_HEADER)
		return MLX_INVALID_PARAMETER;
	uint32_t qpn;
	mlx_status st = nodnic_hca_get_qpn(qp, &qpn);
	if (st)
		return st;
	auto* w = static_cast<uint8_t*>(wqe);
	// The low 16 bits of the index sit above the opcode: index 5 gives 0x0000050a. Bit 8 is thus
	// the index's lowest bit, which connectib_tx_uar_send_doorbell reads back to choose its
	// register.
	put_be32_at(w, 0x00, uint32_t(index & 0xffff) << 8 | WQE_OPCODE_SEND);
	// The segment count is in units of 16 bytes, so 4 covers the 64-byte entry. Queue pair 0x41
	// gives 0x00004104.
	put_be32_at(w, 0x04, qpn << 8 | WQE_SEGMENTS);
	put_be32_at(w, 0x08, WQE_CTRL_FLAGS);
	// The inline length is a big-endian 16-bit field, written here as its two bytes.
	w[WQE_INLINE_SIZE] = 0, w[WQE_INLINE_SIZE + 1] = INLINE_HEADER;
	memcpy(w + WQE_INLINE, iobuf->data, INLINE_HEADER);
	// The pull must come after the copy and before the address and length are taken, so that the
	// data segment describes only what follows the inline header. A 60-byte frame sends 18 bytes
	// inline and 42 by reference. The caller's buffer stays shortened.
	iob_pull(iobuf, INLINE_HEADER);
	uint64_t bus = virt_to_bus(iobuf->data);
	auto* nodnic = static_cast<nodnic_hca*>(qp->ibdev->drv_priv);
	put_be32_at(w, WQE_DATA, uint32_t(iob_len(iobuf)));
	// The adapter checks the reference against this key, the one the NODNIC layer holds for the
	// device.
	put_be32_at(w, WQE_DATA + 4, nodnic->device.mkey);
	put_be32_at(w, WQE_DATA + 8, uint32_t(bus >> 32));
	put_be32_at(w, WQE_DATA + 12, uint32_t(bus));
	return MLX_SUCCESS;
}

static mlx_status connectib_tx_uar_send_doorbell(ib_device* ibdev, const void* wqe) {
	auto* nodnic = static_cast<nodnic_hca*>(ibdev->drv_priv);
	if (!wqe || !nodnic->device.uar)
		return MLX_FAILED;
	// The doorbell value is the first eight bytes of the WQE exactly as they lie in memory,
	// already big-endian, so they are copied without a swap.
	uint64_t first;
	memcpy(&first, wqe, sizeof(first));
	// The WQE must be visible in memory before the doorbell write tells the adapter to fetch it.
	mb();
	// Successive sends alternate between two registers by index parity: index 4 goes to 0x800 and
	// index 5 to 0x900.
	size_t off = (be32_at(wqe, 0) & (1u << 8)) ? UAR_SEND_DB_ODD : UAR_SEND_DB_EVEN;
	writeq(first, static_cast<uint8_t*>(nodnic->device.uar) + off);
	return MLX_SUCCESS;
}

static const nodnic_hca_callbacks connectib_nodnic_callbacks = {
	.fill_completion = connectib_fill_completion,
	.cqe_set_owner = connectib_cqe_set_owner,
	.get_cqe_size = connectib_get_cqe_size,
	.fill_send_wqe = {nullptr, nullptr, nullptr, nullptr, connectib_fill_eth_send_wqe},
	.irq = nodnic_hca_eth_irq,
	.tx_uar_send_doorbell = connectib_tx_uar_send_doorbell,
};

// ---- PCI driver --------------------------------------------------------------------------

static void connectib_put_ports(connectib* cib, unsigned count) {
	// Only the first `count` slots are released, so a probe that failed partway can pass the
	// number it allocated. The slots are cleared because connectib_start writes to any port that
	// is not null.
	for (unsigned p = 0; p < count; p++) {
		ibdev_put(cib->port[p]);
		cib->port[p] = nullptr;
	}
}

static void connectib_free(pci_device* pci, connectib* cib) {
	// The caller must have stopped the adapter first: the page buffers freed here are lent to it
	// while it runs.
	free_mlx_utils(&cib->utils);
	connectib_free_pages(cib);
	pci_set_drvdata(pci, nullptr);
	free(cib);
}

static int connectib_probe(pci_device* pci) {
	if (!pci)
		return EINVAL_CONNECTIB;
	// The device id is tested first, so a Connect-IB is not asked about NODNIC at all.
	if (pci->device != CONNECTIB_DEVICE && nodnic_hca_is_supported(pci))
		return nodnic_hca_probe(pci, &connectib_nodnic_callbacks);

	auto* cib = static_cast<connectib*>(zalloc(sizeof(connectib)));
	if (!cib)
		return ENOMEM_CONNECTIB;
	// The mode is the record's first byte because connectib_remove reads that byte before it knows
	// which kind of record it has.
	cib->mode = MLX_MODE_NATIVE;
	cib->pci = pci;
	pci_set_drvdata(pci, cib);
	adjust_pci_device(pci);
	cib->bar = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	// Both counters are declared ahead of the first goto, since C++ forbids a jump past an
	// initialised variable.
	unsigned p, registered = 0;
	// The start comes before the port loop because it fills in num_ports and mkey, which the loop
	// uses.
	int rc = connectib_start(cib);
	if (rc != 0)
		goto err_free;
	// Connect-IB itself has no utility context: its starts make a passing one.
	if (pci->device != CONNECTIB_DEVICE) {
		rc = mlx_status_rc(init_mlx_utils(&cib->utils, pci), CONNECTIB_OBJECT);
		if (rc != 0)
			goto err_stop;
	}
	for (p = 0; p < cib->num_ports; p++) {
		ib_device* ibdev = alloc_ibdev(0);
		if (!ibdev) {
			connectib_put_ports(cib, p);
			rc = ENOMEM_CONNECTIB;
			goto err_stop;
		}
		ibdev->op = &connectib_ib_operations;
		ibdev->dev = &pci->dev;
		// Adapter ports count from 1, so port[0] is port 1.
		ibdev->port = p + 1;
		ibdev->drv_priv = cib;
		ibdev->rdma_key = cib->mkey;
		cib->port[p] = ibdev;
	}
	// On a failure `registered` is the index of the port that failed. With port[1] failing it is
	// 1, and the unwinding unregisters port[0] alone.
	for (registered = 0; registered < cib->num_ports; registered++) {
		connectib_query_port(cib, cib->port[registered]);
		rc = register_ibdev(cib->port[registered]);
		if (rc != 0)
			goto err_register;
	}
	// The adapter rests until a port is opened; an IPoIB device registered above may
	// have opened one already.
	if (cib->open_count == 0)
		connectib_stop(cib);
	return 0;

err_register:
	while (registered-- > 0)
		unregister_ibdev(cib->port[registered]);
	// Every port was allocated before the first registration, so all are released here, including
	// the one that failed to register.
	connectib_put_ports(cib, cib->num_ports);
err_stop:
	cib->open_count = 0;
	connectib_stop(cib);
err_free:
	connectib_free(pci, cib);
	return rc;
}

static void connectib_remove(pci_device* pci) {
	// The mode was fixed at probe; the adapter is not asked again while the NODNIC
	// context holds its gateway.
	auto* mode = pci_priv<uint8_t>(pci);
	// No private data means there is no record to undo.
	if (!mode)
		return;
	if (*mode == MLX_MODE_NODNIC) {
		nodnic_hca_remove(pci);
		return;
	}
	auto* cib = pci_priv<connectib>(pci);
	// Ports go in the reverse of their registration order. With two ports the body sees 1, then 0;
	// with none it does not run.
	for (unsigned p = cib->num_ports; p-- > 0;)
		unregister_ibdev(cib->port[p]);
	connectib_put_ports(cib, cib->num_ports);
	// Nothing should hold a port open now; a start left behind is undone all the same.
	cib->open_count = 0;
	// This does nothing if the adapter is already at rest, as it is when the last start was
	// undone.
	connectib_stop(cib);
	connectib_free(pci, cib);
}

static const pci_device_id connectib_ids[] = {
	{.name = "ConnectIB", .vendor = 0x15b3, .device = 0x1011, .driver_data = 0},
	{.name = "ConnectX-4", .vendor = 0x15b3, .device = 0x1013, .driver_data = 0},
	{.name = "ConnectX-4Lx", .vendor = 0x15b3, .device = 0x1015, .driver_data = 0},
	{.name = "ConnectX-5", .vendor = 0x15b3, .device = 0x1017, .driver_data = 0},
	{.name = "ConnectX-5EX", .vendor = 0x15b3, .device = 0x1019, .driver_data = 0},
	{.name = "ConnectX-6", .vendor = 0x15b3, .device = 0x101b, .driver_data = 0},
	{.name = "ConnectX-6DX", .vendor = 0x15b3, .device = 0x101d, .driver_data = 0},
	{.name = "BlueField", .vendor = 0x15b3, .device = 0xa2d2, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_CONNECTIB)
connectib_driver = {
	.ids = connectib_ids,
	.id_count = TARN_ARRAY_SIZE(connectib_ids),
	.probe = connectib_probe,
	.remove = connectib_remove,
};

} // namespace tarn
