#pragma once
// What the QLogic IBA7220 and IBA7322 share: the I2C EEPROM on two GPIO pins, packets
// written whole into a programmed-I/O send buffer, the send buffers' availability bits,
// and receive header queues whose buffer tables the adapter fills.
#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/bus/i2c.h"
#include "drivers/io.h"
#include "net/infiniband/core.h"

namespace tarn {

constexpr unsigned QIB_OBJECT = error_object(driver_object::qib);
constexpr int ENODEV_QIB_EEPROM = make_error(ENODEV, QIB_OBJECT);     // no EEPROM answers
constexpr int ENOMEM_QIB = make_error(ENOMEM, QIB_OBJECT);            // header queue or buffers
constexpr int ENOBUFS_QIB_SLOT = make_error(ENOBUFS, QIB_OBJECT);     // receive slot still taken
constexpr int EIO_QIB_RECV = make_error(EIO, QIB_OBJECT);             // bad headers or error flags
constexpr int EPROTO_QIB_RECV = make_error(EPROTO, QIB_OBJECT);       // payload beyond the buffer
constexpr int ECANCELED_QIB_RECV = make_error(ECANCELED, QIB_OBJECT); // buffer skipped by the adapter

// ---- the EEPROM ------------------------------------------------------------------------------

// The pins: input levels in bits 48-63 of `in_reg`, output enables in bits 48-63 of
// `oe_reg`, output values in bits 0-15 of `out_reg`.
struct qib_i2c {
	i2c_bit_basher i2c;
	const io_window* regs;
	uint32_t in_reg, oe_reg, out_reg;
	i2c_device eeprom;
};
// The node GUID: 8 bytes at offset 3 of the EEPROM at 0x51, or else at 0x50.
int qib_read_guid(qib_i2c* i2c, uint8_t* guid);

// ---- send ------------------------------------------------------------------------------------

// Writes a packet into the send buffer at `offset`: the send control word (`pbc` with
// the packet's length in words ORed in), the headers, then the payload.
void qib_write_packet(const io_window& regs, uint64_t offset, uint64_t pbc, ib_device* ibdev, ib_queue_pair* qp,
		      const ib_address_vector* av, io_buffer* iobuf);
// True once buffer `n` is no longer busy and shows generation `gen`.
bool qib_send_buf_done(const volatile uint64_t* avail, unsigned n, bool gen);

// ---- receive ---------------------------------------------------------------------------------

constexpr size_t QIB_RECV_BUF_SIZE = 2048;
constexpr uint32_t QIB_HDRQ_ENTRY = 96;
constexpr uint32_t QIB_HDRQ_LEN = 8 * QIB_HDRQ_ENTRY;
constexpr uint32_t QIB_HDRQ_FLAGS = 0x58;
constexpr uint64_t QIB_HDR_HEAD_UPDATE = uint64_t(1) << 32;

struct qib_recv_work_queue {
	uint8_t* hdrq;
	alignas(8) volatile uint64_t tail; // written by the adapter, in 32-bit words
	uint32_t head;
	uint32_t egr_reg;
	uint32_t egr_count;
	uint32_t prod;
	uint32_t cons;
	uint32_t hdr_head_reg; // the context's user registers
	uint32_t egr_head_reg;
	// The adapter needs 2048-byte aligned buffers; the stack's need not be, so the
	// adapter fills these and each payload is copied out.
	uint8_t* rx_area;
	uint32_t rx_slots;
	uint32_t bad_entries; // entries dropped for fields no adapter writes
};

// One packet's headers followed by its buffer, for the header parser.
struct qib_recv_scratch {
	uint8_t bytes[QIB_HDRQ_FLAGS + QIB_RECV_BUF_SIZE];
};

// Allocates the header queue and receive buffers and empties the queue.
int qib_recv_alloc(qib_recv_work_queue* recv, unsigned num_wqes);
void qib_recv_free(qib_recv_work_queue* recv);
int qib_post_recv(const io_window& regs, ib_queue_pair* qp, io_buffer* iobuf);
// Handles up to `max_entries` header-queue entries. Queue pair 0 receives for every
// special queue pair: the headers name the destination.
void qib_poll_recv(ib_device* ibdev, const io_window& regs, ib_queue_pair* qp, qib_recv_scratch* scratch,
		   unsigned max_entries);

} // namespace tarn
