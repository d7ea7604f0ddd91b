// The Xen platform PCI device: finds the hypervisor, installs its hypercall page, maps
// the shared-info page and the grant table into the device's memory window, finds the
// store, and starts the Xen bus.
#include "core/cpuid.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/xen/xen.h"
#include "drivers/io.h"
#include "libc/string.h"

namespace tarn {

// Brings up the path to the hypervisor in order of dependency: CPUID gives the base leaf, the leaf
// gives the hypercall page, and the later steps call through that page. Shared info and the grant
// table are placed one after the other in the device's memory window, the store's port and ring
// are looked up, and a trial read precedes the bus scan. The xen_hypervisor block carries these
// results between the steps and on to the bus, grant and store code. Failure unwinds through the
// labels in reverse order.
constexpr unsigned XENHVM_OBJECT = error_object(driver_object::xen);
constexpr int XENHVM_ENOMEM = make_error(ENOMEM, XENHVM_OBJECT);
constexpr int XENHVM_ENOMEM_SHARED_INFO = make_error(ENOMEM, XENHVM_OBJECT, 6);
constexpr int XENHVM_ENODEV = make_error(ENODEV, XENHVM_OBJECT);
constexpr int XENHVM_ENODEV_GRANT = make_error(ENODEV, XENHVM_OBJECT, 7);
constexpr int XENHVM_ENODEV_STORE = make_error(ENODEV, XENHVM_OBJECT, 8);

constexpr uint32_t XEN_CPUID_FIRST = 0x40000000;
constexpr uint32_t XEN_CPUID_END = 0x40010000;
constexpr uint32_t XEN_CPUID_STEP = 0x100;
constexpr uint32_t XEN_CPUID_HYPERCALL = 2; // leaf base+2: page count, MSR
constexpr char XEN_SIGNATURE[] = "XenVMMXenVMM";
constexpr size_t XEN_EXTRAVERSION_LEN = 16;

// A call number selects its entry point at a fixed stride into the hypercall page, so nothing may
// call this before xen_install_hypercall has succeeded.
long xen_hypercall(xen_hypervisor* xen, unsigned call, uint64_t a1, uint64_t a2, uint64_t a3) {
	return static_cast<long>(
		hypercall(hypercall_abi::xen, xen->hypercall + XEN_HYPERCALL_STRIDE * call, a1, a2, a3));
}

static int xen_find_cpuid_base(xen_hypervisor* xen) {
	// Tries 256 bases, 0x40000000, 0x40000100 and so on up to 0x4000ff00, since another hypervisor
	// interface may occupy the first one.
	for (uint32_t leaf = XEN_CPUID_FIRST; leaf < XEN_CPUID_END; leaf += XEN_CPUID_STEP) {
		uint32_t regs[4];
		cpuid(leaf, 0, &regs[0], &regs[1], &regs[2], &regs[3]);
		// EBX, ECX and EDX lie side by side in regs[1] to regs[3] and hold the 12 signature bytes;
		// the literal's NUL is left out.
		if (memcmp(&regs[1], XEN_SIGNATURE, 12) == 0) {
			xen->cpuid_base = leaf;
			return 0;
		}
	}
	return XENHVM_ENODEV;
}

static int xen_install_hypercall(xen_hypervisor* xen) {
	uint32_t pages, msr, ecx, edx;
	cpuid(xen->cpuid_base + XEN_CPUID_HYPERCALL, 0, &pages, &msr, &ecx, &edx);
	// A page count of zero leaves nothing to call through.
	if (pages == 0)
		return XENHVM_ENODEV;
	size_t len = size_t(pages) * XEN_PAGE_SIZE;
	xen->hypercall = static_cast<uint8_t*>(alloc_memblock(len, XEN_PAGE_SIZE, 0));
	if (!xen->hypercall)
		return XENHVM_ENOMEM;
	xen->hypercall_len = len;
	// The hypervisor fills the page with its call stubs in answer to this write; until then there
	// is nothing in it to execute.
	write_msr(msr, virt_to_bus(xen->hypercall));
	return 0;
}

static void xen_remove_page(xen_hypervisor* xen, uint64_t gpfn) {
	xen_remove_from_physmap remove = {.domid = DOMID_SELF, .pad = {}, .gpfn = gpfn};
	xen_hypercall(xen, XENHC_MEMORY_OP, XENMEM_REMOVE_FROM_PHYSMAP, virt_to_bus(&remove));
}

void* xen_hvm_map(xen_hypervisor* xen, unsigned space, size_t len) {
	// The first test keeps the subtraction from wrapping, and subtracting avoids an overflowing
	// sum. With a window of 0x3000 and offset 0x1000, a len of 0x2000 just fits.
	if (len > xen->mmio.len || xen->mmio.offset > xen->mmio.len - len)
		return nullptr;
	uint64_t address = xen->mmio.start + xen->mmio.offset;
	uint64_t gpfn = address / XEN_PAGE_SIZE;
	size_t pages = len / XEN_PAGE_SIZE;
	for (size_t i = 0; i < pages; i++) {
		xen_add_to_physmap add = {.domid = DOMID_SELF, .size = 0, .space = space, .idx = i, .gpfn = gpfn + i};
		if (xen_hypercall(xen, XENHC_MEMORY_OP, XENMEM_ADD_TO_PHYSMAP, virt_to_bus(&add)) != 0) {
			// Here i is the page that failed, so if page 2 fails, pages 1 and 0 are taken out
			// again.
			while (i-- > 0)
				xen_remove_page(xen, gpfn + i);
			return nullptr;
		}
	}
	// Moves on only after full success. xen_hvm_unmap does not lower it, so window space is not
	// reused during the life of this block.
	xen->mmio.offset += len;
	return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

void xen_hvm_unmap(xen_hypervisor* xen, void* addr, size_t len) {
	uint64_t gpfn = virt_to_bus(addr) / XEN_PAGE_SIZE;
	for (size_t i = 0; i < len / XEN_PAGE_SIZE; i++)
		xen_remove_page(xen, gpfn + i);
}

static int xen_get_param(xen_hypervisor* xen, uint32_t index, uint64_t* value) {
	xen_hvm_param param = {.domid = DOMID_SELF, .pad = {}, .index = index, .value = 0};
	long rc = xen_hypercall(xen, XENHC_HVM_OP, HVMOP_GET_PARAM, virt_to_bus(&param));
	if (rc != 0)
		return xen_rc(rc, XENHVM_OBJECT);
	*value = param.value;
	return 0;
}

static int xen_find_store(xen_hypervisor* xen) {
	uint64_t port, frame;
	int rc = xen_get_param(xen, HVM_PARAM_STORE_EVTCHN, &port);
	if (rc == 0)
		rc = xen_get_param(xen, HVM_PARAM_STORE_PFN, &frame);
	if (rc != 0)
		return rc;
	// The port indexes the shared-info page's pending bits.
	if (frame == 0 || port >= XEN_EVTCHN_PORTS)
		return XENHVM_ENODEV_STORE;
	xen->store.port = static_cast<uint32_t>(port);
	// The guest frame is used directly as a pointer, which relies on that memory being reachable
	// at its physical address. No mapping is made, so the unwinding has none to drop.
	xen->store.intf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(frame * XEN_PAGE_SIZE));
	return 0;
}

static int xen_hvm_probe(pci_device* pci) {
	xen_hypervisor* xen = static_cast<xen_hypervisor*>(zalloc(sizeof(*xen)));
	if (!xen)
		return XENHVM_ENOMEM;
	int rc;
	// Declared ahead of the first goto, because C++ forbids jumping past an initialised
	// declaration.
	long version;
	char extra[XEN_EXTRAVERSION_LEN];
	char* name;
	// The BAR registers are 4 bytes apart, so this is BAR 1.
	xen->mmio.start = pci_bar_start(pci, PCI_BASE_ADDRESS_0 + 4);
	xen->mmio.len = pci_bar_size(pci, PCI_BASE_ADDRESS_0 + 4);
	adjust_pci_device(pci);

	rc = xen_find_cpuid_base(xen);
	if (rc != 0)
		goto err_cpuid;
	rc = xen_install_hypercall(xen);
	if (rc != 0)
		goto err_cpuid;

	// The version itself is not used; the extra version proves the page answers.
	xen_hypercall(xen, XENHC_XEN_VERSION, XENVER_VERSION, 0);
	version = xen_hypercall(xen, XENHC_XEN_VERSION, XENVER_EXTRAVERSION, virt_to_bus(extra));
	rc = xen_check(version, XENHVM_OBJECT);
	if (rc != 0)
		goto err_version;

	// Must precede the first store request, whose reply is noticed through a pending bit in this
	// page.
	xen->shared_info = static_cast<uint8_t*>(xen_hvm_map(xen, XENMAPSPACE_SHARED_INFO, XEN_PAGE_SIZE));
	if (!xen->shared_info) {
		rc = XENHVM_ENOMEM_SHARED_INFO;
		goto err_version;
	}
	rc = xen_grant_init(xen);
	if (rc != 0)
		goto err_grant;
	// The length comes from xen_grant_init, which therefore runs first.
	xen->grant.table = static_cast<uint8_t*>(xen_hvm_map(xen, XENMAPSPACE_GRANT_TABLE, xen->grant.len));
	if (!xen->grant.table) {
		rc = XENHVM_ENODEV_GRANT;
		goto err_grant;
	}
	rc = xen_find_store(xen);
	if (rc != 0)
		goto err_store;
	// A trial of the whole request path; the text itself is thrown away.
	rc = xen_store_read(xen, &name, "name", nullptr);
	if (rc != 0)
		goto err_store;
	free(name);
	rc = xen_bus_probe(xen, &pci->dev);
	if (rc != 0)
		goto err_bus;
	// Set after the last step that can fail, so a failed probe leaves no pointer to the freed
	// block.
	pci_set_drvdata(pci, xen);
	return 0;

err_bus:
	// Devices probed before the failing one go with the bus.
	xen_bus_remove(xen, &pci->dev);
err_store:
	xen_hvm_unmap(xen, xen->grant.table, xen->grant.len);
err_grant:
	xen_hvm_unmap(xen, xen->shared_info, XEN_PAGE_SIZE);
err_version:
	free_memblock(xen->hypercall, xen->hypercall_len);
err_cpuid:
	free(xen);
	return rc;
}

static void xen_hvm_remove(pci_device* pci) {
	xen_hypervisor* xen = pci_priv<xen_hypervisor>(pci);
	// The bus goes first, because the drivers' remove calls may still need the store, the grants
	// and hypercalls.
	xen_bus_remove(xen, &pci->dev);
	xen_hvm_unmap(xen, xen->grant.table, xen->grant.len);
	xen_hvm_unmap(xen, xen->shared_info, XEN_PAGE_SIZE);
	free_memblock(xen->hypercall, xen->hypercall_len);
	free(xen);
	pci_set_drvdata(pci, nullptr);
}

static const pci_device_id xen_hvm_ids[] = {
	{"hvm", 0x5853, 0x0001, 0},
	{"hvm2", 0x5853, 0x0002, 0},
};

PCI_DRIVER(PCI_ORDER_XEN_PLATFORM)
xen_hvm_driver = {
	.ids = xen_hvm_ids,
	.id_count = TARN_ARRAY_SIZE(xen_hvm_ids),
	.probe = xen_hvm_probe,
	.remove = xen_hvm_remove,
};

} // namespace tarn
