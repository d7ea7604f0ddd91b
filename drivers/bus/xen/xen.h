#pragma once
// A Xen hardware-virtualised guest: the hypervisor reached through the platform PCI
// device (xen_hvm.cpp), the store client (xen_store.cpp), the guest's own grant table
// (xen_grant.cpp) and the bus of front-end devices found in the store (xen_bus.cpp).
#include "core/device.h"
#include "core/errno.h"
#include "core/tables.h"
#include "support/types.h"

namespace tarn {

constexpr size_t XEN_PAGE_SIZE = 4096;
constexpr uint16_t DOMID_SELF = 0x7ff0;

// Hypercall numbers; each is entered at 32 bytes times its number into the page.
constexpr unsigned XEN_HYPERCALL_STRIDE = 32;
constexpr unsigned XENHC_MEMORY_OP = 12;
constexpr unsigned XENHC_XEN_VERSION = 17;
constexpr unsigned XENHC_GRANT_TABLE_OP = 20;
constexpr unsigned XENHC_EVENT_CHANNEL_OP = 32;
constexpr unsigned XENHC_HVM_OP = 34;

constexpr unsigned XENMEM_ADD_TO_PHYSMAP = 7;
constexpr unsigned XENMEM_REMOVE_FROM_PHYSMAP = 15;
constexpr unsigned XENMAPSPACE_SHARED_INFO = 0;
constexpr unsigned XENMAPSPACE_GRANT_TABLE = 1;
constexpr unsigned XENVER_VERSION = 0;
constexpr unsigned XENVER_EXTRAVERSION = 1;
constexpr unsigned HVMOP_GET_PARAM = 1;
constexpr unsigned HVM_PARAM_STORE_PFN = 1;
constexpr unsigned HVM_PARAM_STORE_EVTCHN = 2;
constexpr unsigned GNTTABOP_QUERY_SIZE = 6;
constexpr unsigned GNTTABOP_SET_VERSION = 8;
constexpr unsigned GNTTABOP_GET_VERSION = 10;
constexpr unsigned EVTCHNOP_CLOSE = 3;
constexpr unsigned EVTCHNOP_SEND = 4;
constexpr unsigned EVTCHNOP_ALLOC_UNBOUND = 6;

// Event-channel ports the shared-info page has pending bits for.
constexpr uint32_t XEN_EVTCHN_PORTS = 4096;
constexpr size_t XEN_SHARED_INFO_PENDING = 0x800;

// Hypercall argument records (the hypervisor's little-endian layout).
struct xen_add_to_physmap {
	uint16_t domid;
	uint16_t size;
	uint32_t space;
	uint64_t idx;
	uint64_t gpfn;
};
struct xen_remove_from_physmap {
	uint16_t domid;
	uint8_t pad[6];
	uint64_t gpfn;
};
struct xen_hvm_param {
	uint16_t domid;
	uint8_t pad[2];
	uint32_t index;
	uint64_t value;
};
struct xen_gnttab_query_size {
	uint16_t dom;
	uint8_t pad[2];
	uint32_t nr_frames;
	uint32_t max_nr_frames;
	int16_t status;
	uint8_t pad2[2];
};
struct xen_gnttab_set_version {
	uint32_t version;
};
struct xen_gnttab_get_version {
	uint16_t dom;
	uint8_t pad[2];
	uint32_t version;
};
struct xen_evtchn_alloc_unbound {
	uint16_t dom;
	uint16_t remote_dom;
	uint32_t port;
};
struct xen_evtchn_port {
	uint32_t port;
};
static_assert(sizeof(xen_add_to_physmap) == 24 && sizeof(xen_remove_from_physmap) == 16 &&
	      sizeof(xen_hvm_param) == 16 && sizeof(xen_gnttab_query_size) == 16 &&
	      sizeof(xen_evtchn_alloc_unbound) == 8);

// Grant entries: flags u16 (type in bits 0-1), domid u16, then the frame (u32 at 4 in
// version 1 entries of 8 bytes, u64 at 8 in version 2 entries of 16).
constexpr uint16_t GTF_TYPE_MASK = 0x3;
constexpr uint16_t GTF_PERMIT_ACCESS = 1;
constexpr unsigned XEN_GRANT_RESERVED = 8;

struct xen_grant_table {
	uint8_t* table; // the mapped frames
	size_t len;     // bytes
	uint32_t shift; // 0: 8-byte entries, 1: 16-byte entries
	uint32_t used;  // references handed out
	uint32_t ref;   // where the next search starts
};

struct xen_hypervisor {
	uint8_t* hypercall;
	uint8_t* shared_info;
	xen_grant_table grant;
	struct {
		uint8_t* intf;
		uint32_t port;
	} store;
	uint32_t cpuid_base;
	size_t hypercall_len;
	struct {
		uint64_t start;
		uint64_t offset;
		uint64_t len;
	} mmio;
	uint32_t store_id; // the last store request id
};

// Calls the hypervisor; rax as the hypervisor returned it.
long xen_hypercall(xen_hypervisor* xen, unsigned call, uint64_t a1, uint64_t a2, uint64_t a3 = 0);
// A hypercall's negative result as an error of `object`: its code in the low byte (0xff
// for a positive result, which the hypervisor never gives for a failure).
constexpr int xen_rc(long rc, unsigned object) {
	unsigned low = rc < 0 ? static_cast<unsigned>(-rc) & 0xff : 0xff;
	return -static_cast<int>((unsigned(EPLATFORM) << 24) | (object << 13) | low);
}
// The same for a call that succeeds with 0 or fails with a negative result.
inline int xen_check(long rc, unsigned object) { return rc == 0 ? 0 : xen_rc(rc, object); }

// ---- the platform device ---------------------------------------------------------------

void* xen_hvm_map(xen_hypervisor* xen, unsigned space, size_t len);
void xen_hvm_unmap(xen_hypervisor* xen, void* addr, size_t len);

// ---- the store -------------------------------------------------------------------------
// A key is given as parts (joined with "/"), ended by a null part.

constexpr uint32_t XS_DIRECTORY = 1;
constexpr uint32_t XS_READ = 2;
constexpr uint32_t XS_WRITE = 11;
constexpr uint32_t XS_RM = 13;
constexpr uint32_t XS_ERROR = 16;
constexpr size_t XENSTORE_RING_SIZE = 1024;
constexpr size_t XENSTORE_REQ = 0x000;
constexpr size_t XENSTORE_RSP = 0x400;
constexpr size_t XENSTORE_REQ_CONS = 0x800;
constexpr size_t XENSTORE_REQ_PROD = 0x804;
constexpr size_t XENSTORE_RSP_CONS = 0x808;
constexpr size_t XENSTORE_RSP_PROD = 0x80c;
constexpr size_t XENSTORE_PAYLOAD_MAX = 4096;

struct xsd_sockmsg {
	uint32_t type;
	uint32_t req_id;
	uint32_t tx_id;
	uint32_t len;
};

int xen_store_read(xen_hypervisor* xen, char** value, ...);
int xen_store_read_num(xen_hypervisor* xen, unsigned long* value, ...);
int xen_store_write_num(xen_hypervisor* xen, unsigned long value, ...);
int xen_store_rm(xen_hypervisor* xen, ...);
int xen_store_directory(xen_hypervisor* xen, char** children, size_t* len, ...);

// ---- grant references ------------------------------------------------------------------

int xen_grant_init(xen_hypervisor* xen);
int xen_grant_alloc(xen_hypervisor* xen, uint32_t* refs, unsigned count);
void xen_grant_free(xen_hypervisor* xen, const uint32_t* refs, unsigned count);
// Grants the frame to `domid` through `ref`, or takes the grant back (idle, still held).
int xen_grant_permit_access(xen_hypervisor* xen, uint32_t ref, uint16_t domid, uint64_t frame);
void xen_grant_revoke(xen_hypervisor* xen, uint32_t ref);

// ---- the bus ---------------------------------------------------------------------------

constexpr unsigned XenbusStateInitialising = 1;
constexpr unsigned XenbusStateInitWait = 2;
constexpr unsigned XenbusStateConnected = 4;
constexpr unsigned XenbusStateClosed = 6;

struct xen_driver;
struct xen_device {
	struct device dev;
	xen_hypervisor* xen;
	const char* key; // "device/<type>/<instance>", stored after the record
	char* backend;
	unsigned long backend_id;
	const xen_driver* driver;
	void* priv;
};

struct xen_driver {
	const char* name;
	const char* type;
	int (*probe)(xen_device* xendev);
	void (*remove)(xen_device* xendev);
};
TARN_TABLE_DECLARE(xen_driver, xen_drivers);
#define XEN_DRIVER(order) TARN_TABLE_ENTRY(xen_drivers, order)
#define XEN_ORDER_NETFRONT "01"

int xen_bus_probe(xen_hypervisor* xen, device* parent);
void xen_bus_remove(xen_hypervisor* xen, device* parent);
int xen_device_set_state(xen_device* xendev, unsigned state);
int xen_backend_get_state(xen_device* xendev);
int xen_backend_wait_state(xen_device* xendev, unsigned state);

inline void xen_set_drvdata(xen_device* xendev, void* priv) { xendev->priv = priv; }

} // namespace tarn
