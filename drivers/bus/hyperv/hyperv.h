#pragma once
// A Hyper-V guest: the hypervisor interface (hyperv.cpp: hypercall page, synthetic
// interrupt controller, messages and events, the reference counter as a tick source)
// and the VMBus client above it (vmbus.cpp: version, channel offers, GPADLs, channel
// rings and packets).
#include "core/device.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/tables.h"
#include "support/types.h"

namespace tarn {

constexpr size_t HV_PAGE_SIZE = 4096;

// ---- the hypervisor interface -----------------------------------------------------------

constexpr uint32_t HV_X64_MSR_GUEST_OS_ID = 0x40000000;
constexpr uint32_t HV_X64_MSR_HYPERCALL = 0x40000001;
constexpr uint32_t HV_X64_MSR_TIME_REF_COUNT = 0x40000020;
constexpr uint32_t HV_X64_MSR_SCONTROL = 0x40000080;
constexpr uint32_t HV_X64_MSR_SIEFP = 0x40000082;
constexpr uint32_t HV_X64_MSR_SIMP = 0x40000083;
constexpr uint32_t HV_X64_MSR_EOM = 0x40000084;
constexpr uint32_t HV_X64_MSR_SINT0 = 0x40000090;
constexpr unsigned HV_SINT_COUNT = 16;

constexpr uint64_t HV_PAGE_ENABLE = 1;
constexpr uint64_t HV_PAGE_KEEP = 0xfff;    // bits kept when a page is enabled
constexpr uint64_t HV_PAGE_DISABLE = 0xffe; // bits kept when it is disabled
constexpr uint64_t HV_SCONTROL_ENABLE = 1;
constexpr uint64_t HV_SINT_VECTOR_MASK = 0xff;
constexpr uint64_t HV_SINT_MASKED = 1u << 16;
constexpr uint64_t HV_SINT_AUTO_EOI = 1u << 17;
constexpr uint64_t HV_SINT_VECTOR = 0x75;

constexpr uint32_t HV_CPUID_INTERFACE = 0x40000001;
constexpr uint32_t HV_CPUID_FEATURES = 0x40000003;
constexpr uint32_t HV_INTERFACE_SIGNATURE = 0x31237648; // "Hv#1"
constexpr uint32_t HV_FEATURE_TIME_REF_COUNT = 1u << 1;
constexpr uint32_t HV_FEATURE_SYNIC = 1u << 2;
constexpr uint32_t HV_FEATURE_HYPERCALL = 1u << 5;
constexpr uint32_t HV_PRIVILEGE_POST_MESSAGES = 1u << 4;
constexpr uint32_t HV_PRIVILEGE_SIGNAL_EVENTS = 1u << 5;

constexpr uint16_t HV_POST_MESSAGE = 0x5c;
constexpr uint16_t HV_SIGNAL_EVENT = 0x5d;
constexpr uint64_t HV_STATUS_MASK = 0xffff;

constexpr size_t HV_MESSAGE_SIZE = 256;
constexpr size_t HV_MESSAGE_HEADER = 16;
constexpr size_t HV_MESSAGE_MAX = HV_MESSAGE_SIZE - HV_MESSAGE_HEADER;

// A SynIC message slot, and the copy of the last one received.
struct hv_message {
	uint32_t type; // 0: slot empty
	uint8_t len;
	uint8_t flags;
	uint16_t reserved;
	uint64_t sender;
	uint8_t data[HV_MESSAGE_MAX];
};
static_assert(sizeof(hv_message) == HV_MESSAGE_SIZE);

struct hv_post_message_input {
	uint32_t connection;
	uint32_t reserved;
	uint32_t type;
	uint32_t len;
	uint8_t data[HV_MESSAGE_MAX];
};
struct hv_signal_event_input {
	uint32_t connection;
	uint16_t flag;
	uint16_t reserved;
};
static_assert(sizeof(hv_post_message_input) == HV_MESSAGE_SIZE && sizeof(hv_signal_event_input) == 8);

struct vmbus_state;
struct hv_hypervisor {
	void* hypercall;
	void* synic_message;
	void* synic_event;
	hv_message* message; // hypercall input, and the last message received
	vmbus_state* vmbus;
};

// Each takes page pointers (void**) up to a null one.
int hyperv_alloc_pages(hv_hypervisor* hv, ...);
void hyperv_free_pages(hv_hypervisor* hv, ...);
void hyperv_unmask_sint(hv_hypervisor* hv, unsigned sint);
void hyperv_mask_sint(hv_hypervisor* hv, unsigned sint);
int hyperv_post_message(hv_hypervisor* hv, uint32_t connection, uint32_t type, const void* data, size_t len);
int hyperv_signal_event(hv_hypervisor* hv, uint32_t connection, unsigned flag);
int hyperv_wait_for_message(hv_hypervisor* hv, unsigned sint);

// The "Hyper-V" root device; its private pointer holds the hv_hypervisor while active.
extern root_device hyperv_root_device;

// The reference counter (100 ns units) as ticks of 1/1024 s: count x 1024 / 10^7, that
// is count x 8 / 78125, split by the divisor so the product never overflows 64 bits.
constexpr unsigned long hyperv_ticks(uint64_t count) {
	constexpr uint64_t DIVISOR = 78125, FACTOR = 8;
	return static_cast<unsigned long>(count / DIVISOR * FACTOR + count % DIVISOR * FACTOR / DIVISOR);
}

// ---- VMBus --------------------------------------------------------------------------------

constexpr unsigned VMBUS_MESSAGE_SINT = 2;

struct vmbus_state {
	void* intr;
	void* monitor_in;
	void* monitor_out;
	const uint8_t* message; // payload of the last message received
};

struct vmbus_device;
struct vmbus_channel_operations {
	int (*recv_control)(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len);
	int (*recv_data)(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len, list_head* list);
	int (*recv_completion)(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len);
	int (*recv_cancellation)(vmbus_device* vmdev, uint64_t xid);
};

struct vmbus_xfer_pages;
struct vmbus_xfer_pages_operations {
	int (*copy)(vmbus_xfer_pages* pages, void* data, size_t offset, size_t len);
};
struct vmbus_xfer_pages {
	list_head list;
	uint16_t id;
	const vmbus_xfer_pages_operations* op;
};

// Ring buffer header page.
constexpr size_t VMBUS_RING_WRITE = 0;
constexpr size_t VMBUS_RING_READ = 4;
constexpr size_t VMBUS_RING_INTR_MASK = 8;

struct vmbus_driver;
struct vmbus_device {
	struct device dev;
	hv_hypervisor* hv;
	uint8_t instance[16];
	uint32_t channel;
	uint32_t monitor;
	int (*signal)(vmbus_device* vmdev);
	uint32_t out_len, in_len;
	uint8_t *out, *in; // ring header pages; the data follows each
	uint32_t gpadl;
	const vmbus_channel_operations* op;
	size_t mtu;
	uint8_t* packet;
	list_head pages;
	const vmbus_driver* driver;
	void* priv;
};

struct vmbus_driver {
	const char* name;
	uint8_t type[16];
	int (*probe)(vmbus_device* vmdev);
	int (*reset)(vmbus_device* vmdev);
	void (*remove)(vmbus_device* vmdev);
};
TARN_TABLE_DECLARE(vmbus_driver, vmbus_drivers);
#define VMBUS_DRIVER(order) TARN_TABLE_ENTRY(vmbus_drivers, order)
#define VMBUS_ORDER_NETVSC "01"

// The last GPADL id issued before the latest VMBus reset: ids up to it are gone.
extern uint32_t vmbus_obsolete_gpadl;
inline bool vmbus_gpadl_is_obsolete(uint32_t gpadl) { return gpadl <= vmbus_obsolete_gpadl; }

int vmbus_probe(hv_hypervisor* hv, device* parent);
int vmbus_reset(hv_hypervisor* hv, device* parent);
void vmbus_remove(hv_hypervisor* hv, device* parent);
int vmbus_establish_gpadl(vmbus_device* vmdev, const void* data, size_t len);
int vmbus_gpadl_teardown(vmbus_device* vmdev, uint32_t gpadl);
int vmbus_open(vmbus_device* vmdev, const vmbus_channel_operations* op, uint32_t out_len, uint32_t in_len, size_t mtu);
void vmbus_close(vmbus_device* vmdev);
int vmbus_send_control(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len);
int vmbus_send_data(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len, io_buffer* iobuf);
int vmbus_send_completion(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len);
int vmbus_send_cancellation(vmbus_device* vmdev, uint64_t xid);
int vmbus_poll(vmbus_device* vmdev);
// Frees every I/O buffer of a transfer-page packet's list.
void vmbus_free_buffers(list_head* list);
// Whether the inbound ring holds a packet.
bool vmbus_has_data(vmbus_device* vmdev);
void vmbus_dump_channel(vmbus_device* vmdev);

inline void vmbus_set_drvdata(vmbus_device* vmdev, void* priv) { vmdev->priv = priv; }

} // namespace tarn
