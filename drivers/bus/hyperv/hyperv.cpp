// The Hyper-V hypervisor interface: detection, the hypercall page, the synthetic
// interrupt controller's message and event-flags pages, posting messages, signalling
// events and waiting for host messages; the "Hyper-V" root device that starts VMBus,
// the reference counter as a tick source, and the quiescer that hands it all back.
#include <stdarg.h>
#include "core/cpuid.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/version.h"
#include "drivers/bus/hyperv/hyperv.h"
#include "drivers/io.h"
#include "libc/string.h"

namespace tarn {

// Brings up the guest side of the Hyper-V interface and takes it down again. Probing checks CPUID,
// allocates memory, then enables the hypercall page, the interrupt controller and VMBus in that
// order; removal undoes this in reverse. The state is one hv_hypervisor behind the root device's
// private pointer, which also tells the quiescer whether anything is active. Its message buffer is
// both the hypercall input and the copy of the last message received, so a received message must
// be used before the next post or signal. The tick source needs only CPUID and the counter
// register, not a probed root device.
constexpr unsigned HYPERV_OBJECT = error_object(driver_object::hyperv);
constexpr int HYPERV_ENODEV = make_error(ENODEV, HYPERV_OBJECT);
constexpr int HYPERV_ENODEV_FEATURES = make_error(ENODEV, HYPERV_OBJECT, 1);
constexpr int HYPERV_EACCES = make_error(EACCES, HYPERV_OBJECT);
constexpr int HYPERV_ENOTSUP = make_error(ENOTSUP, HYPERV_OBJECT);
constexpr int HYPERV_ENOMEM = make_error(ENOMEM, HYPERV_OBJECT);
constexpr int HYPERV_ETIMEDOUT = make_error(ETIMEDOUT, HYPERV_OBJECT);
constexpr int HYPERV_EPROTO_LEN = make_error(EPROTO, HYPERV_OBJECT);

constexpr uint64_t HV_GUEST_OS_ID = (uint64_t(1) << 63) | (uint64_t(program_tag) << 48);
// An identity of exactly this value means the interface is already in use.
constexpr uint64_t HV_GUEST_OS_ID_TAKEN = uint64_t(1) << 40;
constexpr unsigned HV_WAIT_ROUNDS = 1000;

// A non-zero hypercall status, with its low byte kept.
constexpr int hyperv_status(uint64_t status) {
	// The object number starts at bit 13 and the status fills bits 0 to 7, so statuses 0x0112 and
	// 0x0012 give the same code.
	return -static_cast<int>((unsigned(EPLATFORM) << 24) | (HYPERV_OBJECT << 13) | unsigned(status & 0xff));
}

static int hyperv_check_hypervisor() {
	uint32_t eax, ebx, ecx, edx;
	cpuid(CPUID_FEATURES, 0, &eax, &ebx, &ecx, &edx);
	// Bit 31 says that some hypervisor is present; only then does the interface leaf mean
	// anything, and its signature rules out the other hypervisors.
	if (!(ecx & (1u << 31)))
		return HYPERV_ENODEV;
	cpuid(HV_CPUID_INTERFACE, 0, &eax, &ebx, &ecx, &edx);
	return eax == HV_INTERFACE_SIGNATURE ? 0 : HYPERV_ENODEV;
}

// All or nothing: on failure the pages already handed out are freed and their pointers set back to
// null.
int hyperv_alloc_pages(hv_hypervisor* hv, ...) {
	va_list ap;
	va_start(ap, hv);
	int rc = 0;
	void** page;
	unsigned done = 0;
	while ((page = va_arg(ap, void**)) != nullptr) {
		*page = alloc_memblock(HV_PAGE_SIZE, HV_PAGE_SIZE, 0);
		if (!*page) {
			rc = HYPERV_ENOMEM;
			break;
		}
		memset(*page, 0, HV_PAGE_SIZE);
		done++;
	}
	va_end(ap);
	if (rc == 0)
		return 0;
	// The argument list is walked a second time from the start, for `done` entries only: if the
	// third page fails, the first two are freed.
	va_start(ap, hv);
	while (done--) {
		page = va_arg(ap, void**);
		free_memblock(*page, HV_PAGE_SIZE);
		*page = nullptr;
	}
	va_end(ap);
	return rc;
}

// Takes the pages themselves, not the addresses of their pointers as the allocator does. A null
// page ends the list, so whatever follows it would not be freed.
void hyperv_free_pages(hv_hypervisor* hv, ...) {
	va_list ap;
	va_start(ap, hv);
	while (void* page = va_arg(ap, void*))
		free_memblock(page, HV_PAGE_SIZE);
	va_end(ap);
}

void hyperv_unmask_sint(hv_hypervisor*, unsigned sint) {
	uint64_t value = read_msr(HV_X64_MSR_SINT0 + sint);
	// The old vector has to be cleared before the new one is ORed in, or the two would mix. The
	// register's other bits are kept.
	value &= ~(HV_SINT_VECTOR_MASK | HV_SINT_MASKED);
	value |= HV_SINT_VECTOR | HV_SINT_AUTO_EOI;
	write_msr(HV_X64_MSR_SINT0 + sint, value);
}

void hyperv_mask_sint(hv_hypervisor*, unsigned sint) {
	uint64_t value = read_msr(HV_X64_MSR_SINT0 + sint);
	if (value & HV_SINT_MASKED)
		return;
	write_msr(HV_X64_MSR_SINT0 + sint, (value & ~HV_SINT_AUTO_EOI) | HV_SINT_MASKED);
}

static int hyperv_call(hv_hypervisor* hv, uint16_t code) {
	// The input is passed by bus address and always sits in hv->message; the zero is the output
	// address, as neither call returns data.
	uint64_t status = hypercall(hypercall_abi::hyperv, hv->hypercall, code, virt_to_bus(hv->message), 0);
	status &= HV_STATUS_MASK;
	return status == 0 ? 0 : hyperv_status(status);
}

// Builds the input over hv->message, which destroys the last message received there. `data` must
// therefore not point into that buffer.
int hyperv_post_message(hv_hypervisor* hv, uint32_t connection, uint32_t type, const void* data, size_t len) {
	auto* input = reinterpret_cast<hv_post_message_input*>(hv->message);
	memset(input, 0, sizeof(*input));
	input->connection = connection;
	input->type = type;
	input->len = static_cast<uint32_t>(len);
	memcpy(input->data, data, len);
	return hyperv_call(hv, HV_POST_MESSAGE);
}

int hyperv_signal_event(hv_hypervisor* hv, uint32_t connection, unsigned flag) {
	auto* input = reinterpret_cast<hv_signal_event_input*>(hv->message);
	memset(input, 0, sizeof(*input));
	input->connection = connection;
	input->flag = static_cast<uint16_t>(flag);
	return hyperv_call(hv, HV_SIGNAL_EVENT);
}

int hyperv_wait_for_message(hv_hypervisor* hv, unsigned sint) {
	// The page is an array of 256-byte slots indexed by interrupt source: source 2 has its slot at
	// byte 512.
	auto* slot = static_cast<volatile hv_message*>(hv->synic_message) + sint;
	for (unsigned round = 0; round < HV_WAIT_ROUNDS; round++) {
		if (slot->type != 0) {
			// The type is what marks the slot as filled, so the length and payload must not be
			// read ahead of it.
			rmb();
			size_t len = slot->len;
			// The host's size byte can claim more than a slot holds.
			if (len > HV_MESSAGE_MAX) {
				slot->type = 0;
				write_msr(HV_X64_MSR_EOM, 0);
				return HYPERV_EPROTO_LEN;
			}
			// Clearing the whole buffer first leaves zeros after a short message, not the tail of
			// an earlier message or hypercall input.
			memset(hv->message, 0, HV_MESSAGE_SIZE);
			memcpy(hv->message, const_cast<hv_message*>(slot), HV_MESSAGE_HEADER + len);
			// The copy must be complete before the type is cleared, because an empty slot may be
			// refilled by the host at once.
			mb();
			slot->type = 0;
			return 0;
		}
		// Tells the host that the slot is free, so that a message it held back can be delivered.
		// After a successful receive this is left to the next wait.
		write_msr(HV_X64_MSR_EOM, 0);
		mdelay(1);
	}
	return HYPERV_ETIMEDOUT;
}

// ---- enabling and disabling ---------------------------------------------------------------

static void hyperv_enable_page(uint32_t msr, const void* page) {
	// The page is 4096-aligned, so its address leaves the low 12 bits clear for the kept bits and
	// the enable bit.
	write_msr(msr, (read_msr(msr) & HV_PAGE_KEEP) | virt_to_bus(page) | HV_PAGE_ENABLE);
}
// The mask drops the address as well as the enable bit; only bits 1 to 11 survive.
static void hyperv_disable_page(uint32_t msr) { write_msr(msr, read_msr(msr) & HV_PAGE_DISABLE); }

static void hyperv_map_hypercall(hv_hypervisor* hv) {
	// The identity must be set first: the hypervisor does not let the hypercall page be enabled
	// while it is zero.
	write_msr(HV_X64_MSR_GUEST_OS_ID, HV_GUEST_OS_ID);
	// The vendor text is read but not used.
	uint32_t eax, ebx, ecx, edx;
	cpuid(HV_CPUID_INTERFACE - 1, 0, &eax, &ebx, &ecx, &edx);
	hyperv_enable_page(HV_X64_MSR_HYPERCALL, hv->hypercall);
}

static void hyperv_unmap_hypercall() {
	hyperv_disable_page(HV_X64_MSR_HYPERCALL);
	write_msr(HV_X64_MSR_GUEST_OS_ID, 0);
}

static void hyperv_enable_synic(hv_hypervisor* hv) {
	// Cleared before the host can see them, since a stale non-zero type would be taken for a
	// waiting message.
	memset(hv->synic_message, 0, HV_PAGE_SIZE);
	memset(hv->synic_event, 0, HV_PAGE_SIZE);
	hyperv_enable_page(HV_X64_MSR_SIMP, hv->synic_message);
	hyperv_enable_page(HV_X64_MSR_SIEFP, hv->synic_event);
	write_msr(HV_X64_MSR_SCONTROL, read_msr(HV_X64_MSR_SCONTROL) | HV_SCONTROL_ENABLE);
}

static void hyperv_disable_synic() {
	// The controller is turned off before its pages are withdrawn, the reverse of enabling.
	write_msr(HV_X64_MSR_SCONTROL, read_msr(HV_X64_MSR_SCONTROL) & ~HV_SCONTROL_ENABLE);
	hyperv_disable_page(HV_X64_MSR_SIEFP);
	hyperv_disable_page(HV_X64_MSR_SIMP);
}

// ---- the root device ----------------------------------------------------------------------

static void hyperv_free(hv_hypervisor* hv) {
	free_memblock(hv->message, HV_MESSAGE_SIZE);
	hyperv_free_pages(hv, hv->hypercall, hv->synic_message, hv->synic_event, nullptr);
	free(hv);
}

static int hyperv_probe(root_device* rootdev) {
	int rc = hyperv_check_hypervisor();
	if (rc != 0)
		return rc;
	auto* hv = static_cast<hv_hypervisor*>(zalloc(sizeof(hv_hypervisor)));
	if (!hv)
		return HYPERV_ENOMEM;
	uint32_t features, privileges, ecx, edx;
	cpuid(HV_CPUID_FEATURES, 0, &features, &privileges, &ecx, &edx);
	// Compared with the full mask because both features are needed; a plain non-zero test would
	// accept either one.
	if ((features & (HV_FEATURE_HYPERCALL | HV_FEATURE_SYNIC)) != (HV_FEATURE_HYPERCALL | HV_FEATURE_SYNIC)) {
		rc = HYPERV_ENODEV_FEATURES;
		goto err_features;
	}
	if ((privileges & (HV_PRIVILEGE_POST_MESSAGES | HV_PRIVILEGE_SIGNAL_EVENTS)) !=
	    (HV_PRIVILEGE_POST_MESSAGES | HV_PRIVILEGE_SIGNAL_EVENTS)) {
		rc = HYPERV_EACCES;
		goto err_features;
	}
	if (read_msr(HV_X64_MSR_GUEST_OS_ID) == HV_GUEST_OS_ID_TAKEN) {
		rc = HYPERV_ENOTSUP;
		goto err_features;
	}
	rc = hyperv_alloc_pages(hv, &hv->hypercall, &hv->synic_message, &hv->synic_event, nullptr);
	if (rc != 0)
		goto err_features;
	// Aligned to its own size, the 256-byte buffer cannot cross a page boundary, so one bus
	// address covers it as hypercall input.
	hv->message = static_cast<hv_message*>(alloc_memblock(HV_MESSAGE_SIZE, HV_MESSAGE_SIZE, 0));
	if (!hv->message) {
		rc = HYPERV_ENOMEM;
		goto err_message;
	}
	hyperv_map_hypercall(hv);
	hyperv_enable_synic(hv);
	// VMBus comes last because it talks to the host through the hypercall page and message slots
	// enabled just above.
	rc = vmbus_probe(hv, &rootdev->dev);
	if (rc != 0)
		goto err_vmbus;
	// Set only after everything has succeeded; removal and the quiescer take null to mean that
	// there is nothing to undo.
	rootdev->priv = hv;
	return 0;

// The labels fall through, each undoing what was set up before the matching failure.
err_vmbus:
	hyperv_disable_synic();
	hyperv_unmap_hypercall();
	free_memblock(hv->message, HV_MESSAGE_SIZE);
err_message:
	hyperv_free_pages(hv, hv->hypercall, hv->synic_message, hv->synic_event, nullptr);
err_features:
	free(hv);
	return rc;
}

static void hyperv_remove(root_device* rootdev) {
	auto* hv = static_cast<hv_hypervisor*>(rootdev->priv);
	if (!hv)
		return;
	// VMBus goes first, while hypercalls and messages still work.
	vmbus_remove(hv, &rootdev->dev);
	hyperv_disable_synic();
	hyperv_unmap_hypercall();
	hyperv_free(hv);
	rootdev->priv = nullptr;
}

static const root_driver hyperv_root_driver = {.probe = hyperv_probe, .remove = hyperv_remove};
root_device hyperv_root_device = {
	.dev = {"Hyper-V", nullptr, {}, {}, {}, nullptr}, .driver = &hyperv_root_driver, .priv = nullptr};
ROOT_DEVICE(ROOT_DEVICE_ORDER_HYPERV) hyperv_root_device_entry = &hyperv_root_device;

// ---- quiescing ----------------------------------------------------------------------------

static void hyperv_quiesce() {
	auto* hv = static_cast<hv_hypervisor*>(hyperv_root_device.priv);
	if (!hv)
		return;
	// Every interrupt source is masked before the pages go. The memory itself stays allocated, so
	// unquiescing can enable the same pages again.
	for (unsigned sint = 0; sint < HV_SINT_COUNT; sint++)
		hyperv_mask_sint(hv, sint);
	// SynIC control stays enabled; only its pages go.
	hyperv_disable_page(HV_X64_MSR_SIEFP);
	hyperv_disable_page(HV_X64_MSR_SIMP);
	hyperv_unmap_hypercall();
}

static void hyperv_unquiesce() {
	auto* hv = static_cast<hv_hypervisor*>(hyperv_root_device.priv);
	// A message page still enabled means nothing was quiesced.
	if (!hv || (read_msr(HV_X64_MSR_SIMP) & HV_PAGE_ENABLE))
		return;
	hyperv_map_hypercall(hv);
	hyperv_enable_synic(hv);
	// VMBus has to be set up again because the host side was cut off; its result is not passed on,
	// as this function returns nothing.
	vmbus_reset(hv, &hyperv_root_device.dev);
}

QUIESCER(QUIESCER_ORDER_HYPERV) hyperv_quiescer = {.quiesce = hyperv_quiesce, .unquiesce = hyperv_unquiesce};

// ---- the tick source ----------------------------------------------------------------------

static int hyperv_timer_probe() {
	int rc = hyperv_check_hypervisor();
	if (rc != 0)
		return rc;
	uint32_t features, ebx, ecx, edx;
	cpuid(HV_CPUID_FEATURES, 0, &features, &ebx, &ecx, &edx);
	return (features & HV_FEATURE_TIME_REF_COUNT) ? 0 : HYPERV_ENODEV;
}

static unsigned long hyperv_timer_currticks() { return hyperv_ticks(read_msr(HV_X64_MSR_TIME_REF_COUNT)); }

static void hyperv_timer_udelay(unsigned long usecs) {
	// In pieces, so the count in 100 ns units never reaches the 32-bit wrap.
	constexpr unsigned long PIECE = 100000000;
	while (usecs) {
		unsigned long part = usecs < PIECE ? usecs : PIECE;
		usecs -= part;
		// Only the low 32 bits are used, and unsigned subtraction survives their wrap: from
		// 0xfffffff0 to 0x10 is 0x20 units. The longest piece is 10^9 units, below 2^32.
		uint32_t start = static_cast<uint32_t>(read_msr(HV_X64_MSR_TIME_REF_COUNT));
		while (static_cast<uint32_t>(read_msr(HV_X64_MSR_TIME_REF_COUNT)) - start < 10 * part)
			cpu_pause();
	}
}

TICK_SOURCE(TICK_SOURCE_ORDER_HYPERV)
hyperv_tick_source = {
	.name = "Hyper-V",
	.probe = hyperv_timer_probe,
	.currticks = hyperv_timer_currticks,
	.udelay = hyperv_timer_udelay,
};

} // namespace tarn
