// The parts the QLogic IBA7220 and IBA7322 drivers share (see qib.h).
#include "drivers/infiniband/qib.h"
#include "core/malloc.h"
#include "libc/string.h"
#include "net/infiniband/packet.h"
#include "support/utility.h"

namespace tarn {

// ---- the EEPROM ------------------------------------------------------------------------------

constexpr unsigned QIB_GPIO_SHIFT = 48;
constexpr uint64_t QIB_GPIO_SCL = 0x1;
constexpr uint64_t QIB_GPIO_SDA = 0x2;
constexpr unsigned QIB_EEPROM_ADDR = 0x51;
constexpr unsigned QIB_EEPROM_ADDR_ALT = 0x50;
constexpr unsigned QIB_EEPROM_GUID = 3;

static const uint64_t qib_i2c_lines[2] = {QIB_GPIO_SCL, QIB_GPIO_SDA};

static int qib_i2c_read_bit(bit_basher* basher, unsigned int bit_id) {
	qib_i2c* q = container_of(basher, qib_i2c, i2c.basher);
	return int((q->regs->read64(q->in_reg) >> QIB_GPIO_SHIFT) & qib_i2c_lines[bit_id & 1]);
}

// Open drain: a line is pulled low by enabling its output (always 0), released otherwise.
static void qib_i2c_write_bit(bit_basher* basher, unsigned int bit_id, unsigned long data) {
	qib_i2c* q = container_of(basher, qib_i2c, i2c.basher);
	uint64_t line = qib_i2c_lines[bit_id & 1];
	uint64_t oe = q->regs->read64(q->oe_reg) & ~(line << QIB_GPIO_SHIFT);
	uint64_t out = q->regs->read64(q->out_reg);
	if (!data)
		oe |= line << QIB_GPIO_SHIFT;
	q->regs->write64(q->oe_reg, oe);
	q->regs->write64(q->out_reg, out & ~line);
	mb();
}

static const bit_basher_operations qib_i2c_operations = {
	.open = nullptr,
	.close = nullptr,
	.write = qib_i2c_write_bit,
	.read = qib_i2c_read_bit,
};

int qib_read_guid(qib_i2c* q, uint8_t* guid) {
	int rc = init_i2c_bit_basher(&q->i2c, &qib_i2c_operations);
	if (rc != 0)
		return rc;
	i2c_interface* i2c = &q->i2c.i2c;
	q->eeprom = i2c_device{.dev_addr = QIB_EEPROM_ADDR, .dev_addr_len = 1, .word_addr_len = 1};
	if (i2c->write(i2c, &q->eeprom, 0, nullptr, 0) != 0) {
		q->eeprom.dev_addr = QIB_EEPROM_ADDR_ALT;
		if (i2c->write(i2c, &q->eeprom, 0, nullptr, 0) != 0)
			return ENODEV_QIB_EEPROM;
	}
	return i2c->read(i2c, &q->eeprom, QIB_EEPROM_GUID, guid, 8);
}

// ---- send ------------------------------------------------------------------------------------

constexpr size_t QIB_SEND_SCRATCH = 68;
constexpr size_t QIB_PBC_LEN = 8;
constexpr size_t QIB_ICRC_LEN = 4;

// Copies `len` bytes as 32-bit stores from `offset` on; returns the offset after them.
static uint64_t qib_write_words(const io_window& regs, uint64_t offset, const uint8_t* data, size_t len) {
	for (size_t i = 0; i < len; i += 4) {
		uint32_t word = 0;
		memcpy(&word, data + i, len - i < 4 ? len - i : 4);
		regs.write32(offset, word);
		offset += 4;
	}
	return offset;
}

void qib_write_packet(const io_window& regs, uint64_t offset, uint64_t pbc, ib_device* ibdev, ib_queue_pair* qp,
		      const ib_address_vector* av, io_buffer* iobuf) {
	// The headers are built backwards from the end of a scratch buffer.
	uint8_t scratch[QIB_SEND_SCRATCH];
	io_buffer headers = {};
	headers.head = scratch;
	headers.data = headers.tail = headers.end = scratch + sizeof(scratch);
	size_t len = iob_len(iobuf);
	ib_push_headers(ibdev, &headers, qp, len, av);
	size_t hdr_len = iob_len(&headers);

	regs.write64(offset, pbc | (hdr_len + len + QIB_ICRC_LEN + 3) / 4);
	offset = qib_write_words(regs, offset + QIB_PBC_LEN, static_cast<uint8_t*>(headers.data), hdr_len);
	qib_write_words(regs, offset, static_cast<uint8_t*>(iobuf->data), len);
}

bool qib_send_buf_done(const volatile uint64_t* avail, unsigned n, bool gen) {
	uint64_t word = avail[n / 32];
	unsigned bit = 2 * (n % 32);
	bool busy = (word >> (bit + 1)) & 1;
	return !busy && bool((word >> bit) & 1) == gen;
}

// ---- receive ---------------------------------------------------------------------------------

constexpr size_t QIB_HDRQ_ALIGN = 64;
constexpr uint64_t QIB_EGR_VALID = 0x2000000000;
constexpr unsigned QIB_RHF_INDEX_SHIFT = 16;
constexpr uint64_t QIB_RHF_INDEX_MASK = 0xfff;
constexpr uint64_t QIB_RHF_BUF_USED = 1u << 31;
constexpr unsigned QIB_RHF_HDR_SHIFT = 36;
constexpr uint64_t QIB_RHF_HDR_MASK = 0x7ff;
constexpr uint64_t QIB_RHF_ERRORS = uint64_t(0x1ff) << 55;

int qib_recv_alloc(qib_recv_work_queue* recv, unsigned num_wqes) {
	recv->hdrq = static_cast<uint8_t*>(alloc_memblock(QIB_HDRQ_LEN, QIB_HDRQ_ALIGN, 0));
	recv->rx_slots = num_wqes;
	recv->rx_area =
		num_wqes ? static_cast<uint8_t*>(alloc_memblock(num_wqes * QIB_RECV_BUF_SIZE, QIB_RECV_BUF_SIZE, 0))
			 : nullptr;
	if (!recv->hdrq || (num_wqes && !recv->rx_area)) {
		qib_recv_free(recv);
		return ENOMEM_QIB;
	}
	memset(recv->hdrq, 0, QIB_HDRQ_LEN);
	recv->tail = 0;
	recv->head = 0;
	recv->prod = 0;
	recv->cons = 0;
	recv->bad_entries = 0;
	return 0;
}

void qib_recv_free(qib_recv_work_queue* recv) {
	if (recv->rx_area)
		free_memblock(recv->rx_area, recv->rx_slots * QIB_RECV_BUF_SIZE);
	if (recv->hdrq)
		free_memblock(recv->hdrq, QIB_HDRQ_LEN);
	recv->rx_area = nullptr;
	recv->hdrq = nullptr;
}

int qib_post_recv(const io_window& regs, ib_queue_pair* qp, io_buffer* iobuf) {
	auto* recv = static_cast<qib_recv_work_queue*>(qp->recv.drv_priv);
	unsigned slot = recv->prod % qp->recv.num_wqes;
	// The buffer table wraps at its own size, which the ring need not divide.
	if (qp->recv.iobufs[slot])
		return ENOBUFS_QIB_SLOT;
	qp->recv.iobufs[slot] = iobuf;
	uint64_t bus = virt_to_bus(recv->rx_area + slot * QIB_RECV_BUF_SIZE);
	regs.write64(recv->egr_reg + 8 * recv->prod, bus / QIB_RECV_BUF_SIZE | QIB_EGR_VALID);
	recv->prod = (recv->prod + 1) % recv->egr_count;
	regs.write64(recv->egr_head_reg, (recv->prod + 1) % recv->egr_count);
	return 0;
}

// Completes the buffer at the consumer and moves the consumer on.
static void qib_complete_buf(ib_device* ibdev, const io_window& regs, ib_queue_pair* qp, ib_queue_pair* dest_qp,
			     ib_address_vector* dest, ib_address_vector* source, const uint8_t* payload, size_t len,
			     int rc) {
	auto* recv = static_cast<qib_recv_work_queue*>(qp->recv.drv_priv);
	unsigned slot = recv->cons % qp->recv.num_wqes;
	io_buffer* iob = qp->recv.iobufs[slot];
	qp->recv.iobufs[slot] = nullptr;
	regs.write64(recv->egr_reg + 8 * recv->cons, 0);
	recv->cons = (recv->cons + 1) % recv->egr_count;
	if (!iob) {
		ibdev->stray_completions++;
		return;
	}
	if (dest_qp != qp) {
		// The buffer was posted to this queue pair; its completion is the destination's,
		// in a buffer of the destination's making (IPoIB's keep room in front of the data).
		if (qp->recv.fill)
			qp->recv.fill--;
		free_iob(iob);
		iob = dest_qp->op && dest_qp->op->alloc_iob ? dest_qp->op->alloc_iob(IB_MAX_PAYLOAD) : nullptr;
		if (!iob)
			return;
		dest_qp->recv.fill++;
	}
	if (rc == 0 && payload) {
		if (len > iob_tailroom(iob))
			rc = EPROTO_QIB_RECV;
		else
			memcpy(iob_put(iob, len), payload, len);
	}
	ib_complete_recv(ibdev, dest_qp, dest, source, iob, rc);
}

static void qib_recv_entry(ib_device* ibdev, const io_window& regs, ib_queue_pair* qp, const uint8_t* entry,
			   qib_recv_scratch* scratch) {
	auto* recv = static_cast<qib_recv_work_queue*>(qp->recv.drv_priv);
	uint64_t flags;
	memcpy(&flags, entry + QIB_HDRQ_FLAGS, sizeof(flags));
	uint32_t index = uint32_t((flags >> QIB_RHF_INDEX_SHIFT) & QIB_RHF_INDEX_MASK);
	size_t hdr_start = size_t((flags >> QIB_RHF_HDR_SHIFT) & QIB_RHF_HDR_MASK) * 4;
	bool used = flags & QIB_RHF_BUF_USED;

	// The index must name a buffer still posted, and the headers must lie in the entry.
	uint32_t outstanding = (recv->prod + recv->egr_count - recv->cons) % recv->egr_count;
	uint32_t ahead = (index + recv->egr_count - recv->cons) % recv->egr_count;
	if (index >= recv->egr_count || ahead >= outstanding || hdr_start > QIB_HDRQ_FLAGS) {
		recv->bad_entries++;
		return;
	}

	size_t hdr_len = QIB_HDRQ_FLAGS - hdr_start;
	memcpy(scratch->bytes, entry + hdr_start, hdr_len);
	size_t total = hdr_len;
	if (used) {
		memcpy(scratch->bytes + hdr_len, recv->rx_area + (index % qp->recv.num_wqes) * QIB_RECV_BUF_SIZE,
		       QIB_RECV_BUF_SIZE);
		total += QIB_RECV_BUF_SIZE;
	}
	io_buffer pkt = {};
	pkt.head = pkt.data = scratch->bytes;
	pkt.tail = pkt.end = scratch->bytes + total;
	ib_queue_pair* dest_qp = nullptr;
	size_t payload_len = 0;
	ib_address_vector dest, source;
	int rc = ib_pull_headers(ibdev, &pkt, qp->qpn == 0 ? &dest_qp : nullptr, &payload_len, &dest, &source);
	if (rc != 0 || (flags & QIB_RHF_ERRORS))
		rc = EIO_QIB_RECV;
	if (!dest_qp)
		dest_qp = qp;
	int result = rc != 0 ? rc : used ? 0 : ECANCELED_QIB_RECV;

	while (recv->cons != index) {
		ib_address_vector none_dest = {}, none_source = {};
		qib_complete_buf(ibdev, regs, qp, qp, &none_dest, &none_source, nullptr, 0, ECANCELED_QIB_RECV);
	}
	qib_complete_buf(ibdev, regs, qp, dest_qp, &dest, &source, used ? static_cast<uint8_t*>(pkt.data) : nullptr,
			 payload_len, result);
}

void qib_poll_recv(ib_device* ibdev, const io_window& regs, ib_queue_pair* qp, qib_recv_scratch* scratch,
		   unsigned max_entries) {
	auto* recv = static_cast<qib_recv_work_queue*>(qp->recv.drv_priv);
	rmb();
	uint64_t tail = recv->tail * 4;
	// A tail outside the queue or between entries is no position the adapter writes.
	if (tail >= QIB_HDRQ_LEN || tail % QIB_HDRQ_ENTRY) {
		recv->bad_entries++;
		return;
	}
	unsigned done = 0;
	while (recv->head != tail && done < max_entries) {
		qib_recv_entry(ibdev, regs, qp, recv->hdrq + recv->head, scratch);
		recv->head = (recv->head + QIB_HDRQ_ENTRY) % QIB_HDRQ_LEN;
		done++;
	}
	if (done)
		regs.write64(recv->hdr_head_reg, recv->head / 4 | QIB_HDR_HEAD_UPDATE);
}

} // namespace tarn
