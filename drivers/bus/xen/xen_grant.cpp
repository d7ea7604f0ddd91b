// The guest's own grant table: references handed out to front ends, and the grants
// they make through them.
#include "drivers/bus/xen/xen.h"
#include "drivers/io.h"
#include "libc/string.h"

namespace tarn {

// Hands out slots of the table shared with the hypervisor and switches them between granted and
// merely reserved. Sizing and version choice come first, since they fix the number of entries and
// where the frame number sits, and the table must be mapped before an entry is touched. The state
// is kept in the entry itself: type bits set means granted, no type with our own domain id means
// allocated but idle, and no type with another id means free.
constexpr unsigned XENGRANT_OBJECT = error_object(driver_object::xen);
constexpr int XENGRANT_ENOTSUP = make_error(ENOTSUP, XENGRANT_OBJECT, 4);
constexpr int XENGRANT_ENOBUFS = make_error(ENOBUFS, XENGRANT_OBJECT, 4);
constexpr int XENGRANT_ERANGE = make_error(ERANGE, XENGRANT_OBJECT, 4);

constexpr size_t GRANT_V1_SIZE = 8;
constexpr size_t GRANT_FLAGS = 0;
constexpr size_t GRANT_DOMID = 2;
constexpr size_t GRANT_V1_FRAME = 4;
constexpr size_t GRANT_V2_FRAME = 8;

static uint32_t xengrant_entries(xen_hypervisor* xen) {
	// A 4096-byte frame holds 512 entries of 8 bytes, or 256 of 16 bytes when shift is 1.
	return static_cast<uint32_t>((xen->grant.len / GRANT_V1_SIZE) >> xen->grant.shift);
}
static size_t xengrant_size(xen_hypervisor* xen) { return GRANT_V1_SIZE << xen->grant.shift; }
static uint8_t* xengrant_entry(xen_hypervisor* xen, uint32_t ref) {
	return xen->grant.table + ref * xengrant_size(xen);
}
static volatile uint16_t* xengrant_u16(xen_hypervisor* xen, uint32_t ref, size_t off) {
	return reinterpret_cast<volatile uint16_t*>(xengrant_entry(xen, ref) + off);
}

int xen_grant_init(xen_hypervisor* xen) {
	xen_gnttab_query_size size = {
		.dom = DOMID_SELF, .pad = {}, .nr_frames = 0, .max_nr_frames = 0, .status = 0, .pad2 = {}};
	long rc = xen_hypercall(xen, XENHC_GRANT_TABLE_OP, GNTTABOP_QUERY_SIZE, virt_to_bus(&size), 1);
	if (rc == 0 && size.status < 0)
		rc = size.status;
	if (rc != 0)
		return xen_rc(rc, XENGRANT_OBJECT);
	xen->grant.len = size_t(size.nr_frames) * XEN_PAGE_SIZE;

	xen_gnttab_set_version set = {.version = 1};
	// The result is not checked, because the version read back next decides the layout, whether or
	// not the request for version 1 was granted.
	xen_hypercall(xen, XENHC_GRANT_TABLE_OP, GNTTABOP_SET_VERSION, virt_to_bus(&set), 1);
	xen_gnttab_get_version get = {.dom = DOMID_SELF, .pad = {}, .version = 0};
	rc = xen_hypercall(xen, XENHC_GRANT_TABLE_OP, GNTTABOP_GET_VERSION, virt_to_bus(&get), 1);
	if (rc != 0)
		return xen_rc(rc, XENGRANT_OBJECT);
	if (get.version == 0 || get.version == 1)
		xen->grant.shift = 0;
	else if (get.version == 2)
		xen->grant.shift = 1;
	else
		return XENGRANT_ENOTSUP;
	return 0;
}

static bool xengrant_free_entry(xen_hypervisor* xen, uint32_t ref) {
	return ref >= XEN_GRANT_RESERVED && !(*xengrant_u16(xen, ref, GRANT_FLAGS) & GTF_TYPE_MASK) &&
	       *xengrant_u16(xen, ref, GRANT_DOMID) != DOMID_SELF;
}

int xen_grant_alloc(xen_hypervisor* xen, uint32_t* refs, unsigned count) {
	uint32_t entries = xengrant_entries(xen);
	// Added in 64 bits so that a large count cannot wrap past the limit.
	if (uint64_t(xen->grant.used) + XEN_GRANT_RESERVED + count > entries)
		return XENGRANT_ENOBUFS;
	// One pass over the table: entries the firmware's own front ends left granted are in
	// use without being counted, so free ones may run out before the count says.
	uint32_t ref = xen->grant.ref;
	unsigned taken = 0;
	for (uint32_t seen = 0; seen < entries && taken < count; seen++) {
		ref %= entries;
		if (xengrant_free_entry(xen, ref)) {
			// Zeroing drops the old frame and flags; the domain id written next marks the slot
			// taken, so later searches pass over it.
			memset(xengrant_entry(xen, ref), 0, xengrant_size(xen));
			*xengrant_u16(xen, ref, GRANT_DOMID) = DOMID_SELF;
			// Filled from the back: with count 3 and free slots 20, 21 and 22, refs becomes 22,
			// 21, 20.
			refs[count - 1 - taken++] = ref;
		}
		ref++;
	}
	if (taken < count) {
		// Walks the same back-to-front positions. The used count and the cursor are not yet
		// changed, so a failed call leaves both as they were.
		for (unsigned i = 0; i < taken; i++)
			memset(xengrant_entry(xen, refs[count - 1 - i]), 0, xengrant_size(xen));
		return XENGRANT_ENOBUFS;
	}
	xen->grant.used += count;
	xen->grant.ref = ref % entries;
	return 0;
}

void xen_grant_free(xen_hypervisor* xen, const uint32_t* refs, unsigned count) {
	// A zeroed entry has no type and domain id 0, which xengrant_free_entry accepts as free.
	for (unsigned i = 0; i < count; i++)
		memset(xengrant_entry(xen, refs[i]), 0, xengrant_size(xen));
	xen->grant.used -= count;
}

int xen_grant_permit_access(xen_hypervisor* xen, uint32_t ref, uint16_t domid, uint64_t frame) {
	uint8_t* entry = xengrant_entry(xen, ref);
	if (xen->grant.shift == 0) {
		// Version 1 has 32 bits for the frame, so 0x100000000 is refused before the entry is
		// written.
		if (frame >> 32)
			return XENGRANT_ERANGE;
		*reinterpret_cast<volatile uint32_t*>(entry + GRANT_V1_FRAME) = static_cast<uint32_t>(frame);
	} else {
		*reinterpret_cast<volatile uint64_t*>(entry + GRANT_V2_FRAME) = frame;
	}
	*xengrant_u16(xen, ref, GRANT_DOMID) = domid;
	// The frame and domain id must be visible before the flags make the grant live, or the peer
	// could act on stale values.
	mb();
	*xengrant_u16(xen, ref, GRANT_FLAGS) = GTF_PERMIT_ACCESS;
	mb();
	return 0;
}

// Ends the grant but keeps the reference allocated: our own domain id stops xen_grant_alloc from
// handing it out, and it can be granted again until xen_grant_free.
void xen_grant_revoke(xen_hypervisor* xen, uint32_t ref) {
	*xengrant_u16(xen, ref, GRANT_FLAGS) = 0;
	*xengrant_u16(xen, ref, GRANT_DOMID) = DOMID_SELF;
	mb();
}

} // namespace tarn
