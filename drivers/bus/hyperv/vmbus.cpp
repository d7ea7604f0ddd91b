// The VMBus client: the protocol version, channel offers turned into devices for the
// VMBus drivers, GPADLs describing guest memory to the host, channels with a pair of
// ring buffers, and the packets sent and received on them.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/hyperv/hyperv.h"
#include "drivers/io.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

// Bring-up runs from vmbus_probe: shared pages are allocated, a version is agreed, offers with a
// matching driver become devices on the parent's list, and each device is then probed. Control
// traffic is one request at a time, and every reply lands in the single buffer behind
// hv->vmbus->message, so its fields must be read before the next wait. A driver opens its channel,
// which builds both rings in one block and describes it to the host by a GPADL, then sends through
// vmbus_send. Incoming packets are taken by vmbus_poll, one per call, and handed to the driver's
// channel operations. Closing or resetting hinges on the GPADL: ring memory is freed only once its
// teardown succeeds.
TARN_TABLE_DEFINE(vmbus_drivers);

constexpr unsigned VMBUS_OBJECT = error_object(driver_object::vmbus);
// Failures that share an errno are told apart by the last argument, so a returned code points to
// the kind of check that failed.
constexpr int VMBUS_ENOMEM = make_error(ENOMEM, VMBUS_OBJECT);
constexpr int VMBUS_ENOTSUP_VERSION = make_error(ENOTSUP, VMBUS_OBJECT);
constexpr int VMBUS_ENOTSUP_TYPE = make_error(ENOTSUP, VMBUS_OBJECT, 1);
constexpr int VMBUS_EINVAL_MESSAGE = make_error(EINVAL, VMBUS_OBJECT);
constexpr int VMBUS_EINVAL_GPADL = make_error(EINVAL, VMBUS_OBJECT, 1);
constexpr int VMBUS_EINVAL_HEADER = make_error(EINVAL, VMBUS_OBJECT, 2);
constexpr int VMBUS_EINVAL_RANGES = make_error(EINVAL, VMBUS_OBJECT, 3);
constexpr int VMBUS_EPROTO = make_error(EPROTO, VMBUS_OBJECT);
constexpr int VMBUS_EPROTO_SHORT = make_error(EPROTO, VMBUS_OBJECT, 1);
constexpr int VMBUS_EPROTO_GPADL = make_error(EPROTO, VMBUS_OBJECT, 2);
constexpr int VMBUS_EPROTO_OPEN = make_error(EPROTO, VMBUS_OBJECT, 3);
constexpr int VMBUS_EPROTO_INDEX = make_error(EPROTO, VMBUS_OBJECT, 4);
constexpr int VMBUS_EPROTO_LEN = make_error(EPROTO, VMBUS_OBJECT, 5);
constexpr int VMBUS_ENOBUFS = make_error(ENOBUFS, VMBUS_OBJECT);
constexpr int VMBUS_ERANGE = make_error(ERANGE, VMBUS_OBJECT);
constexpr int VMBUS_ENOENT = make_error(ENOENT, VMBUS_OBJECT);

// Host messages: posted on connection 1 as message type 1, events on connection 2.
constexpr uint32_t VMBUS_MESSAGE_CONNECTION = 1;
constexpr uint32_t VMBUS_MESSAGE_TYPE = 1;
constexpr uint32_t VMBUS_EVENT_CONNECTION = 2;

constexpr uint32_t VMBUS_OFFER_CHANNEL = 1;
constexpr uint32_t VMBUS_REQUEST_OFFERS = 3;
constexpr uint32_t VMBUS_ALL_OFFERS_DELIVERED = 4;
constexpr uint32_t VMBUS_OPEN_CHANNEL = 5;
constexpr uint32_t VMBUS_OPEN_CHANNEL_RESULT = 6;
constexpr uint32_t VMBUS_CLOSE_CHANNEL = 7;
constexpr uint32_t VMBUS_GPADL_HEADER = 8;
constexpr uint32_t VMBUS_GPADL_CREATED = 10;
constexpr uint32_t VMBUS_GPADL_TEARDOWN = 11;
constexpr uint32_t VMBUS_GPADL_TORNDOWN = 12;
constexpr uint32_t VMBUS_INITIATE_CONTACT = 14;
constexpr uint32_t VMBUS_VERSION_RESPONSE = 15;
constexpr uint32_t VMBUS_UNLOAD = 16;
constexpr uint32_t VMBUS_UNLOAD_RESPONSE = 17;

constexpr uint32_t VMBUS_VERSION_PROBE = 0x30000; // 3.0, asked first and given up
constexpr uint32_t VMBUS_VERSION = 0x000d;        // 0.13, the version the bus runs at

// Offer fields within the channel message.
constexpr size_t VMBUS_OFFER_TYPE = 8;
constexpr size_t VMBUS_OFFER_INSTANCE = 24;
constexpr size_t VMBUS_OFFER_CHANNEL_ID = 184;
constexpr size_t VMBUS_OFFER_MONITOR = 188;
constexpr size_t VMBUS_OFFER_MONITOR_ALLOCATED = 189;
constexpr size_t VMBUS_OFFER_LEN = 190;

// The interrupt page's second half holds a bit per channel; a monitor page holds
// trigger groups of pending bits from byte 8.
constexpr size_t VMBUS_INTR_OUT = HV_PAGE_SIZE / 2;
// With 4096-byte pages the half page is 2048 bytes of bits, so channels 0 to 16383 can be
// signalled.
constexpr uint32_t VMBUS_MAX_CHANNEL = VMBUS_INTR_OUT * 8;
constexpr size_t VMBUS_MONITOR_PENDING = 8;

constexpr uint16_t VMBUS_DATA_INBAND = 6;
constexpr uint16_t VMBUS_DATA_XFER_PAGES = 7;
constexpr uint16_t VMBUS_DATA_GPA_DIRECT = 9;
constexpr uint16_t VMBUS_CANCELLATION = 10;
constexpr uint16_t VMBUS_COMPLETION = 11;
constexpr uint16_t VMBUS_COMPLETION_REQUESTED = 1;

// The list follows 28 bytes of fixed fields: 26 pages make 236 bytes, and a 27th would make 244,
// past the 240-byte payload of a Hyper-V message.
constexpr size_t VMBUS_GPADL_MAX_PAGES = 26;
// Bytes that follow each packet in a ring. They take ring space but are not counted in the
// packet's own length, so space checks add them separately.
constexpr size_t VMBUS_TRAILER = 8;
constexpr uint32_t VMBUS_GPADL_START = 0x0d180000;

// Both lengths count units of 8 bytes: hdr_qlen covers this record and any page or range list
// after it, len_qlen the whole packet without its trailer. A plain header with 20 bytes of data is
// padded to 40 bytes, giving hdr_qlen 2 and len_qlen 5.
struct vmbus_packet_header {
	uint16_t type;
	uint16_t hdr_qlen;
	uint16_t len_qlen;
	uint16_t flags;
	uint64_t xid;
};
// Describes one buffer by page numbers instead of carrying its bytes. Only the page numbers in use
// are sent, so the header is 40 bytes for one page and 48 for two.
struct vmbus_gpa_direct_header {
	vmbus_packet_header header;
	uint32_t reserved;
	uint32_t range_count;
	uint32_t len;
	uint32_t offset;
	uint64_t pfn[2];
};
// Followed directly by range_count records of vmbus_xfer_range, each naming a piece of the page
// set that holds the received data.
struct vmbus_xfer_page_header {
	vmbus_packet_header header;
	uint16_t pageset;
	uint16_t reserved;
	uint32_t range_count;
};
struct vmbus_xfer_range {
	uint32_t len;
	uint32_t offset;
};
static_assert(sizeof(vmbus_packet_header) == 16 && sizeof(vmbus_xfer_page_header) == 24);

// The last GPADL id handed out before the latest reset. It lets vmbus_gpadl_teardown tell ids from
// before the reset, which need no exchange with the host.
uint32_t vmbus_obsolete_gpadl;
static uint32_t vmbus_gpadl = VMBUS_GPADL_START;

// Copies the field out, so an offset within a message need not be aligned for T.
template <typename T> static T vmbus_get(const uint8_t* at) {
	T v;
	memcpy(&v, at, sizeof(v));
	return v;
}
template <typename T> static void vmbus_put(uint8_t* at, T v) { memcpy(at, &v, sizeof(v)); }

// ---- channel messages ---------------------------------------------------------------------

static int vmbus_post(hv_hypervisor* hv, const void* data, size_t len) {
	return hyperv_post_message(hv, VMBUS_MESSAGE_CONNECTION, VMBUS_MESSAGE_TYPE, data, len);
}

// The next host message: its channel message type, or an error.
static int vmbus_receive(hv_hypervisor* hv) {
	int rc = hyperv_wait_for_message(hv, VMBUS_MESSAGE_SINT);
	if (rc != 0)
		return rc;
	// The buffer could hold a Hyper-V message that is not a channel message, whose payload must
	// not be read as one.
	if (hv->message->type != VMBUS_MESSAGE_TYPE)
		return VMBUS_EINVAL_MESSAGE;
	if (hv->message->len < 8)
		return VMBUS_EPROTO_SHORT;
	// The top bit is dropped so that no type the host writes can come out negative and be taken
	// for an error: 0xffffffff becomes 0x7fffffff.
	return static_cast<int>(vmbus_get<uint32_t>(hv->vmbus->message) & 0x7fffffff);
}

// Waits for a message of `type` holding at least `len` bytes; others are passed over.
static int vmbus_wait(hv_hypervisor* hv, uint32_t type, size_t len) {
	// Messages passed over are lost, not queued: an offer that arrives while a GPADL reply is
	// awaited is dropped. The length is tested only on the wanted message, and lets the caller
	// read that many bytes of the reply without further checks.
	for (;;) {
		int got = vmbus_receive(hv);
		if (got < 0)
			return got;
		if (uint32_t(got) != type)
			continue;
		return hv->message->len < len ? VMBUS_EPROTO_SHORT : 0;
	}
}

// Gives the host the bus addresses of the three shared pages along with the version. The reply
// needs 9 bytes because byte 8 says whether the version was accepted; zero becomes
// VMBUS_ENOTSUP_VERSION.
static int vmbus_initiate_contact(hv_hypervisor* hv, uint32_t version) {
	vmbus_state* vmbus = hv->vmbus;
	uint8_t msg[40] = {};
	vmbus_put<uint32_t>(msg, VMBUS_INITIATE_CONTACT);
	vmbus_put<uint32_t>(msg + 8, version);
	vmbus_put<uint64_t>(msg + 16, virt_to_bus(vmbus->intr));
	vmbus_put<uint64_t>(msg + 24, virt_to_bus(vmbus->monitor_in));
	vmbus_put<uint64_t>(msg + 32, virt_to_bus(vmbus->monitor_out));
	int rc = vmbus_post(hv, msg, sizeof(msg));
	if (rc == 0)
		rc = vmbus_wait(hv, VMBUS_VERSION_RESPONSE, 9);
	if (rc != 0)
		return rc;
	return vmbus->message[8] ? 0 : VMBUS_ENOTSUP_VERSION;
}

static int vmbus_unload(hv_hypervisor* hv) {
	uint8_t msg[8] = {};
	vmbus_put<uint32_t>(msg, VMBUS_UNLOAD);
	int rc = vmbus_post(hv, msg, sizeof(msg));
	return rc != 0 ? rc : vmbus_wait(hv, VMBUS_UNLOAD_RESPONSE, 8);
}

// The lower version is not a fallback. A host that refuses 3.0 fails the negotiation at the first
// step; one that accepts it is unloaded and contacted again at 0.13, so both contacts and the
// unload between them must succeed.
static int vmbus_negotiate(hv_hypervisor* hv) {
	int rc = vmbus_initiate_contact(hv, VMBUS_VERSION_PROBE);
	if (rc == 0)
		rc = vmbus_unload(hv);
	if (rc == 0)
		rc = vmbus_initiate_contact(hv, VMBUS_VERSION);
	return rc;
}

static int vmbus_request_offers(hv_hypervisor* hv) {
	uint8_t msg[8] = {};
	vmbus_put<uint32_t>(msg, VMBUS_REQUEST_OFFERS);
	return vmbus_post(hv, msg, sizeof(msg));
}

// ---- devices ------------------------------------------------------------------------------

static const vmbus_driver* vmbus_find_driver(const uint8_t* type) {
	for (const vmbus_driver& driver : TARN_TABLE(vmbus_drivers)) {
		if (memcmp(driver.type, type, sizeof(driver.type)) == 0)
			return &driver;
	}
	return nullptr;
}

// The event carries no channel number. The host finds the channel by the bit that vmbus_send sets
// in the interrupt page beforehand.
static int vmbus_signal_event(vmbus_device* vmdev) { return hyperv_signal_event(vmdev->hv, VMBUS_EVENT_CONNECTION, 0); }

// Atomic because the host changes bits in the same words. Bit 37 from byte 2048 is bit 5 of the
// word at byte 2052; `byte` must be a multiple of 4.
static void vmbus_set_bit(void* base, size_t byte, unsigned bit) {
	auto* word = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(base) + byte + bit / 32 * 4);
	__atomic_fetch_or(word, 1u << (bit % 32), __ATOMIC_SEQ_CST);
}

// Signals by a bit in the shared monitor page, with no call to the hypervisor. Monitor 37 is group
// 1, bit 5, so the word at byte 16 is changed.
static int vmbus_signal_monitor(vmbus_device* vmdev) {
	unsigned group = vmdev->monitor / 32;
	vmbus_set_bit(vmdev->hv->vmbus->monitor_out, VMBUS_MONITOR_PENDING + 8 * group, vmdev->monitor % 32);
	return 0;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": the first three fields are stored little-endian.
static void vmbus_guid_name(const uint8_t* g, char* name, size_t len) {
	snprintf(name, len, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g[3], g[2], g[1],
		 g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// Turns one offer into a device on the parent's list. The caller has already checked that the
// message holds VMBUS_OFFER_LEN bytes. Everything needed is copied, since the next message
// overwrites the offer.
static int vmbus_add_device(hv_hypervisor* hv, device* parent, const vmbus_driver* driver, const uint8_t* offer) {
	uint32_t channel = vmbus_get<uint32_t>(offer + VMBUS_OFFER_CHANNEL_ID);
	// A channel's bit must lie in the interrupt page.
	if (channel >= VMBUS_MAX_CHANNEL)
		return VMBUS_EPROTO;
	auto* vmdev = static_cast<vmbus_device*>(zalloc(sizeof(vmbus_device)));
	if (!vmdev)
		return VMBUS_ENOMEM;
	memcpy(vmdev->instance, offer + VMBUS_OFFER_INSTANCE, sizeof(vmdev->instance));
	vmbus_guid_name(vmdev->instance, vmdev->dev.name, sizeof(vmdev->dev.name));
	vmdev->dev.desc.bus_type = BUS_TYPE_HV;
	vmdev->dev.driver_name = driver->name;
	vmdev->dev.parent = parent;
	INIT_LIST_HEAD(&vmdev->dev.children);
	// Added at the tail, so devices are probed in the order they were offered.
	list_add_tail(&vmdev->dev.siblings, &parent->children);
	vmdev->hv = hv;
	vmdev->channel = channel;
	vmdev->monitor = offer[VMBUS_OFFER_MONITOR];
	// The offer decides how the host is woken for this channel: through the monitor page if it was
	// allocated a monitor bit, else by an event.
	vmdev->signal = offer[VMBUS_OFFER_MONITOR_ALLOCATED] ? vmbus_signal_monitor : vmbus_signal_event;
	INIT_LIST_HEAD(&vmdev->pages);
	vmdev->driver = driver;
	return 0;
}

// Frees the records without calling their drivers, so each device that was probed must have been
// removed before. The cast relies on the device being the first member of vmbus_device.
static void vmbus_free_devices(device* parent) {
	list_for_each_entry_safe(dev, &parent->children, device, siblings) {
		list_del(&dev->siblings);
		free(reinterpret_cast<vmbus_device*>(dev));
	}
}

// Devices added before an error stay on the parent's list for the caller to free. With a null
// parent the offers are read to the end and nothing is added.
static int vmbus_read_offers(hv_hypervisor* hv, device* parent) {
	int rc = vmbus_request_offers(hv);
	if (rc != 0)
		return rc;
	for (;;) {
		int type = vmbus_receive(hv);
		if (type < 0)
			return type;
		if (uint32_t(type) == VMBUS_ALL_OFFERS_DELIVERED)
			return 0;
		// Unlike vmbus_wait, an unexpected message here is an error, since only offers and their
		// end should follow the request.
		if (uint32_t(type) != VMBUS_OFFER_CHANNEL)
			return VMBUS_EPROTO;
		// A reset only drains the offers: its devices are the ones it had.
		if (!parent)
			continue;
		if (hv->message->len < VMBUS_OFFER_LEN)
			return VMBUS_EPROTO_SHORT;
		const vmbus_driver* driver = vmbus_find_driver(hv->vmbus->message + VMBUS_OFFER_TYPE);
		if (!driver)
			continue;
		rc = vmbus_add_device(hv, parent, driver, hv->vmbus->message);
		if (rc != 0)
			return rc;
	}
}

// The message interrupt is masked before the state goes away. The message buffer itself belongs to
// hv and is not freed.
static void vmbus_free_state(hv_hypervisor* hv) {
	vmbus_state* vmbus = hv->vmbus;
	hyperv_mask_sint(hv, VMBUS_MESSAGE_SINT);
	hyperv_free_pages(hv, vmbus->intr, vmbus->monitor_in, vmbus->monitor_out, nullptr);
	free(vmbus);
	hv->vmbus = nullptr;
}

// Any failure undoes the whole bus: devices are freed, the contact is unloaded and hv->vmbus is
// null again.
int vmbus_probe(hv_hypervisor* hv, device* parent) {
	auto* vmbus = static_cast<vmbus_state*>(zalloc(sizeof(vmbus_state)));
	if (!vmbus)
		return VMBUS_ENOMEM;
	vmbus->message = reinterpret_cast<const uint8_t*>(hv->message) + HV_MESSAGE_HEADER;
	// Set before any message is exchanged, because vmbus_receive reads through hv->vmbus.
	hv->vmbus = vmbus;
	int rc = hyperv_alloc_pages(hv, &vmbus->intr, &vmbus->monitor_in, &vmbus->monitor_out, nullptr);
	if (rc != 0) {
		free(vmbus);
		hv->vmbus = nullptr;
		return rc;
	}
	hyperv_unmask_sint(hv, VMBUS_MESSAGE_SINT);

	rc = vmbus_negotiate(hv);
	if (rc == 0)
		rc = vmbus_read_offers(hv, parent);
	if (rc == 0) {
		list_for_each_entry(dev, &parent->children, device, siblings) {
			auto* vmdev = reinterpret_cast<vmbus_device*>(dev);
			// One failed probe fails the bus. The failing device does not get a remove call, so
			// its probe must undo its own work.
			rc = vmdev->driver->probe(vmdev);
			if (rc == 0)
				continue;
			// Those probed before it go, the last first.
			for (device* prev = dev; prev->siblings.prev != &parent->children;) {
				prev = list_entry(prev->siblings.prev, device, siblings);
				auto* done = reinterpret_cast<vmbus_device*>(prev);
				done->driver->remove(done);
			}
			break;
		}
	}
	if (rc == 0)
		return 0;
	vmbus_free_devices(parent);
	vmbus_unload(hv);
	vmbus_free_state(hv);
	return rc;
}

// Contacts the host anew while keeping the devices and their records. If the negotiation or the
// offers fail, no device is reset.
int vmbus_reset(hv_hypervisor* hv, device* parent) {
	vmbus_state* vmbus = hv->vmbus;
	// Recorded before the drivers' resets run, so that ring memory from the old contact can be
	// released without a teardown reply.
	vmbus_obsolete_gpadl = vmbus_gpadl;
	memset(vmbus->intr, 0, HV_PAGE_SIZE);
	memset(vmbus->monitor_in, 0, HV_PAGE_SIZE);
	memset(vmbus->monitor_out, 0, HV_PAGE_SIZE);
	hyperv_unmask_sint(hv, VMBUS_MESSAGE_SINT);
	int rc = vmbus_negotiate(hv);
	if (rc == 0)
		rc = vmbus_read_offers(hv, nullptr);
	if (rc != 0)
		return rc;
	// Every device is reset; the first failure is the result.
	list_for_each_entry(dev, &parent->children, device, siblings) {
		auto* vmdev = reinterpret_cast<vmbus_device*>(dev);
		int err = vmdev->driver->reset(vmdev);
		if (rc == 0)
			rc = err;
	}
	return rc;
}

void vmbus_remove(hv_hypervisor* hv, device* parent) {
	list_for_each_entry_safe(dev, &parent->children, device, siblings) {
		auto* vmdev = reinterpret_cast<vmbus_device*>(dev);
		vmdev->driver->remove(vmdev);
		list_del(&dev->siblings);
		free(vmdev);
	}
	// The host was given the bus addresses of the shared pages, so the contact is ended before
	// they are freed.
	vmbus_unload(hv);
	vmbus_free_state(hv);
}

// ---- GPADLs -------------------------------------------------------------------------------

int vmbus_establish_gpadl(vmbus_device* vmdev, const void* data, size_t len) {
	hv_hypervisor* hv = vmdev->hv;
	uint64_t addr = virt_to_bus(data);
	if (len == 0)
		return VMBUS_EINVAL_GPADL;
	uint64_t first = addr / HV_PAGE_SIZE;
	// Counts the pages touched, not the length: 0x20 bytes at 0x1ff0 run from page 1 to page 2, so
	// two pages. The numbers sent are consecutive, which needs memory that is contiguous in bus
	// addresses.
	size_t pages = static_cast<size_t>((addr + len - 1) / HV_PAGE_SIZE - first + 1);
	// The whole list travels in one message.
	if (pages > VMBUS_GPADL_MAX_PAGES || len > UINT32_MAX)
		return VMBUS_EINVAL_GPADL;
	uint32_t gpadl = ++vmbus_gpadl;
	uint8_t msg[28 + 8 * VMBUS_GPADL_MAX_PAGES] = {};
	vmbus_put<uint32_t>(msg, VMBUS_GPADL_HEADER);
	vmbus_put<uint32_t>(msg + 8, vmdev->channel);
	vmbus_put<uint32_t>(msg + 12, gpadl);
	// Size of the range record: 8 bytes for length and offset plus 8 per page, so 32 for three
	// pages.
	vmbus_put<uint16_t>(msg + 16, static_cast<uint16_t>(8 + 8 * pages));
	vmbus_put<uint16_t>(msg + 18, 1);
	vmbus_put<uint32_t>(msg + 20, static_cast<uint32_t>(len));
	vmbus_put<uint32_t>(msg + 24, static_cast<uint32_t>(addr % HV_PAGE_SIZE));
	for (size_t i = 0; i < pages; i++)
		vmbus_put<uint64_t>(msg + 28 + 8 * i, first + i);
	int rc = vmbus_post(hv, msg, 28 + 8 * pages);
	if (rc == 0)
		rc = vmbus_wait(hv, VMBUS_GPADL_CREATED, 20);
	if (rc != 0)
		return rc;
	const uint8_t* reply = hv->vmbus->message;
	if (vmbus_get<uint32_t>(reply + 8) != vmdev->channel || vmbus_get<uint32_t>(reply + 12) != gpadl ||
	    vmbus_get<uint32_t>(reply + 16) != 0)
		return VMBUS_EPROTO_GPADL;
	// Ids count up from VMBUS_GPADL_START and are positive as an int, so callers can test for a
	// negative error.
	return static_cast<int>(gpadl);
}

// Zero means the memory behind the GPADL may be reused. On any other result the callers keep it
// allocated.
int vmbus_gpadl_teardown(vmbus_device* vmdev, uint32_t gpadl) {
	if (vmbus_gpadl_is_obsolete(gpadl))
		return 0;
	hv_hypervisor* hv = vmdev->hv;
	uint8_t msg[16] = {};
	vmbus_put<uint32_t>(msg, VMBUS_GPADL_TEARDOWN);
	vmbus_put<uint32_t>(msg + 8, vmdev->channel);
	vmbus_put<uint32_t>(msg + 12, gpadl);
	int rc = vmbus_post(hv, msg, sizeof(msg));
	if (rc == 0)
		rc = vmbus_wait(hv, VMBUS_GPADL_TORNDOWN, 12);
	if (rc != 0)
		return rc;
	return vmbus_get<uint32_t>(hv->vmbus->message + 8) == gpadl ? 0 : VMBUS_EPROTO_GPADL;
}

// ---- channels -----------------------------------------------------------------------------

int vmbus_open(vmbus_device* vmdev, const vmbus_channel_operations* op, uint32_t out_len, uint32_t in_len, size_t mtu) {
	hv_hypervisor* hv = vmdev->hv;
	// One block holds both rings, each a control page followed by its data: out control, out data,
	// in control, in data. Two 16 KiB rings take 10 pages, and the GPADL limit leaves 24 pages for
	// data in all.
	size_t block_len = size_t(out_len) + in_len + 2 * HV_PAGE_SIZE;
	uint8_t msg[148] = {};
	uint32_t open_id = static_cast<uint32_t>(random());
	const uint8_t* reply = hv->vmbus->message;
	int rc = VMBUS_ENOMEM;
	// Declared without a value ahead of the first goto, because C++ does not let a jump skip an
	// initialisation.
	uint8_t* block;
	int gpadl;
	auto* packet = static_cast<uint8_t*>(malloc(mtu));
	if (!packet)
		goto err_packet;
	block = static_cast<uint8_t*>(alloc_memblock(block_len, HV_PAGE_SIZE, 0));
	if (!block)
		goto err_block;
	// Zeroed before the host learns of it, so both rings start with equal indexes, which means
	// empty.
	memset(block, 0, block_len);
	gpadl = vmbus_establish_gpadl(vmdev, block, block_len);
	if (gpadl < 0) {
		rc = gpadl;
		goto err_gpadl;
	}

	vmbus_put<uint32_t>(msg, VMBUS_OPEN_CHANNEL);
	vmbus_put<uint32_t>(msg + 8, vmdev->channel);
	vmbus_put<uint32_t>(msg + 12, open_id);
	vmbus_put<uint32_t>(msg + 16, uint32_t(gpadl));
	// The page at which the incoming ring starts: 16 KiB of outgoing data gives 4 + 1 = 5. Ring
	// lengths must therefore be whole pages.
	vmbus_put<uint32_t>(msg + 24, static_cast<uint32_t>(out_len / HV_PAGE_SIZE + 1));
	rc = vmbus_post(hv, msg, sizeof(msg));
	if (rc == 0)
		rc = vmbus_wait(hv, VMBUS_OPEN_CHANNEL_RESULT, 20);
	if (rc == 0 && (vmbus_get<uint32_t>(reply + 8) != vmdev->channel ||
			vmbus_get<uint32_t>(reply + 12) != open_id || vmbus_get<uint32_t>(reply + 16) != 0))
		rc = VMBUS_EPROTO_OPEN;
	if (rc != 0)
		goto err_open;

	// The device's fields are set only after the host accepted the channel, so a failed open
	// leaves them as they were.
	vmdev->out_len = out_len;
	vmdev->in_len = in_len;
	vmdev->out = block;
	vmdev->in = block + out_len + HV_PAGE_SIZE;
	vmdev->gpadl = uint32_t(gpadl);
	vmdev->op = op;
	vmdev->packet = packet;
	vmdev->mtu = mtu;
	return 0;

err_open:
	// Memory the host may still reach is never given back.
	if (vmbus_gpadl_teardown(vmdev, uint32_t(gpadl)) != 0)
		goto err_block;
err_gpadl:
	free_memblock(block, block_len);
err_block:
	free(packet);
err_packet:
	return rc;
}

void vmbus_close(vmbus_device* vmdev) {
	uint8_t msg[12] = {};
	vmbus_put<uint32_t>(msg, VMBUS_CLOSE_CHANNEL);
	vmbus_put<uint32_t>(msg + 8, vmdev->channel);
	vmbus_post(vmdev->hv, msg, sizeof(msg));
	// Without a successful teardown the rings and the packet buffer stay allocated, as in
	// vmbus_open.
	if (vmbus_gpadl_teardown(vmdev, vmdev->gpadl) != 0)
		return;
	free_memblock(vmdev->out, size_t(vmdev->out_len) + vmdev->in_len + 2 * HV_PAGE_SIZE);
	free(vmdev->packet);
	// Null rings mark the channel closed: vmbus_send then returns VMBUS_ENOBUFS, and vmbus_poll
	// and vmbus_has_data find nothing.
	vmdev->out = vmdev->in = nullptr;
	vmdev->packet = nullptr;
}

// ---- rings --------------------------------------------------------------------------------

static volatile uint32_t* vmbus_index(uint8_t* ring, size_t at) {
	// Volatile because the host changes these words while the code runs, so each use must read
	// memory again.
	return reinterpret_cast<volatile uint32_t*>(ring + at);
}

// An index the host may have written: a byte offset into the data, in whole 8 bytes.
static bool vmbus_index_ok(uint32_t index, uint32_t len) { return index < len && index % 8 == 0; }

// Copies in up to two pieces and returns the next offset. In a 4096-byte ring, 16 bytes at 4088
// put 8 at the end and 8 at the start, and the result is 8. The caller must have checked the
// space; the shared index is not moved here.
static uint32_t vmbus_ring_put(uint8_t* ring, uint32_t len, uint32_t at, const void* data, size_t n) {
	uint8_t* base = ring + HV_PAGE_SIZE;
	const auto* p = static_cast<const uint8_t*>(data);
	size_t first = n < len - at ? n : len - at;
	memcpy(base + at, p, first);
	memcpy(base, p + first, n - first);
	return static_cast<uint32_t>((at + n) % len);
}

static uint32_t vmbus_ring_get(uint8_t* ring, uint32_t len, uint32_t at, void* data, size_t n) {
	const uint8_t* base = ring + HV_PAGE_SIZE;
	auto* p = static_cast<uint8_t*>(data);
	size_t first = n < len - at ? n : len - at;
	memcpy(p, base + at, first);
	memcpy(p + first, base, n - first);
	return static_cast<uint32_t>((at + n) % len);
}

// The common path of all sends: checks the space, writes header, data, padding and trailer,
// publishes the new write index, and wakes the host if needed. header_len must be a multiple of 8.
// Nothing is written to the ring when it returns VMBUS_ENOBUFS for lack of space.
static int vmbus_send(vmbus_device* vmdev, vmbus_packet_header* header, size_t header_len, const void* data,
		      size_t len) {
	if (!vmdev->out)
		return VMBUS_ENOBUFS;
	static const uint8_t zero[8] = {};
	uint8_t* ring = vmdev->out;
	uint32_t ring_len = vmdev->out_len;
	// Rounds the packet up to 8 bytes: 20 bytes of data get 4 of padding, 24 get none.
	size_t pad = -len & 7;
	size_t total = header_len + len + pad;
	uint32_t old = *vmbus_index(ring, VMBUS_RING_WRITE);
	uint32_t read = *vmbus_index(ring, VMBUS_RING_READ);
	if (!vmbus_index_ok(old, ring_len) || !vmbus_index_ok(read, ring_len))
		return VMBUS_EPROTO_INDEX;
	// The subtraction may wrap, which is right when the ring length is a power of two: in 4096
	// bytes, a write index of 8 and a read index of 4088 leave 16 bytes used.
	uint32_t used = (old - read) % ring_len;
	// Full is one trailer short of the whole ring, so equal indexes always mean empty.
	if (used + total + VMBUS_TRAILER >= ring_len)
		return VMBUS_ENOBUFS;
	header->len_qlen = static_cast<uint16_t>(total / 8);
	// The trailer holds the packet's starting offset in its upper half.
	uint64_t trailer = uint64_t(old) << 32;
	uint32_t at = vmbus_ring_put(ring, ring_len, old, header, header_len);
	at = vmbus_ring_put(ring, ring_len, at, data, len);
	at = vmbus_ring_put(ring, ring_len, at, zero, pad);
	at = vmbus_ring_put(ring, ring_len, at, &trailer, sizeof(trailer));
	// The packet's bytes must be visible before the index that announces them, or the host could
	// read stale data.
	mb();
	*vmbus_index(ring, VMBUS_RING_WRITE) = at;
	// The new index must be visible before the mask and the host's read index are looked at.
	// Otherwise the host could go idle without seeing the packet while this side decides that no
	// signal is needed.
	mb();
	if (*vmbus_index(ring, VMBUS_RING_INTR_MASK) != 0)
		return 0;
	mb();
	// The host is woken only when it had read everything before this packet.
	if (*vmbus_index(ring, VMBUS_RING_READ) != old)
		return 0;
	// The channel's bit goes in before the signal, so that the host finds it when it wakes.
	vmbus_set_bit(vmdev->hv->vmbus->intr, VMBUS_INTR_OUT, vmdev->channel);
	return vmdev->signal(vmdev);
}

// len_qlen is left at zero here; vmbus_send fills it in once the padded length is known.
static vmbus_packet_header vmbus_header(uint16_t type, size_t header_len, uint16_t flags, uint64_t xid) {
	return {.type = type,
		.hdr_qlen = static_cast<uint16_t>(header_len / 8),
		.len_qlen = 0,
		.flags = flags,
		.xid = xid};
}

// A zero xid sends the message without asking for a completion; any other value asks for one that
// carries the same xid.
int vmbus_send_control(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len) {
	vmbus_packet_header header =
		vmbus_header(VMBUS_DATA_INBAND, sizeof(header), xid ? VMBUS_COMPLETION_REQUESTED : 0, xid);
	return vmbus_send(vmdev, &header, sizeof(header), data, len);
}

// `data` is copied into the ring, but the buffer is only described by its pages. The host reads it
// later, so it must stay untouched until the completion for `xid` arrives.
int vmbus_send_data(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len, io_buffer* iobuf) {
	uint64_t addr = virt_to_bus(iobuf->data);
	size_t bytes = iob_len(iobuf);
	uint64_t first = addr / HV_PAGE_SIZE;
	// An empty buffer still counts as one page, since the range needs a page number.
	size_t pages = bytes ? static_cast<size_t>((addr + bytes - 1) / HV_PAGE_SIZE - first + 1) : 1;
	// Frames and control messages fit in two pages; a longer buffer has no header here.
	if (pages > 2)
		return VMBUS_EINVAL_RANGES;
	// The header is cut after the pages in use, so the second page number below is sent only for a
	// buffer that crosses a page boundary.
	size_t header_len = offsetof(vmbus_gpa_direct_header, pfn) + 8 * pages;
	vmbus_gpa_direct_header header = {
		.header = vmbus_header(VMBUS_DATA_GPA_DIRECT, header_len, VMBUS_COMPLETION_REQUESTED, xid),
		.reserved = 0,
		.range_count = 1,
		.len = static_cast<uint32_t>(bytes),
		.offset = static_cast<uint32_t>(addr % HV_PAGE_SIZE),
		.pfn = {first, first + 1},
	};
	return vmbus_send(vmdev, &header.header, header_len, data, len);
}

// `xid` is the id of the received packet being answered.
int vmbus_send_completion(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len) {
	vmbus_packet_header header = vmbus_header(VMBUS_COMPLETION, sizeof(header), 0, xid);
	return vmbus_send(vmdev, &header, sizeof(header), data, len);
}

int vmbus_send_cancellation(vmbus_device* vmdev, uint64_t xid) {
	vmbus_packet_header header = vmbus_header(VMBUS_CANCELLATION, sizeof(header), 0, xid);
	return vmbus_send(vmdev, &header, sizeof(header), nullptr, 0);
}

bool vmbus_has_data(vmbus_device* vmdev) {
	return vmdev->in && *vmbus_index(vmdev->in, VMBUS_RING_READ) != *vmbus_index(vmdev->in, VMBUS_RING_WRITE);
}

void vmbus_free_buffers(list_head* list) {
	list_for_each_entry_safe(iobuf, list, io_buffer, list) {
		list_del(&iobuf->list);
		free_iob(iobuf);
	}
}

// The buffers of a transfer-page packet, in the order of its ranges.
static int vmbus_xfer_buffers(vmbus_device* vmdev, const uint8_t* packet, size_t header_len, list_head* list) {
	uint16_t id = vmbus_get<uint16_t>(packet + offsetof(vmbus_xfer_page_header, pageset));
	uint32_t count = vmbus_get<uint32_t>(packet + offsetof(vmbus_xfer_page_header, range_count));
	// The size test comes first so that the subtraction cannot wrap. A 40-byte header leaves room
	// for (40 - 24) / 8 = 2 ranges.
	if (header_len < sizeof(vmbus_xfer_page_header) ||
	    count > (header_len - sizeof(vmbus_xfer_page_header)) / sizeof(vmbus_xfer_range))
		return VMBUS_EINVAL_RANGES;
	vmbus_xfer_pages* pages = nullptr;
	list_for_each_entry(candidate, &vmdev->pages, vmbus_xfer_pages, list) {
		if (candidate->id == id)
			pages = candidate;
	}
	if (!pages)
		return VMBUS_ENOENT;
	const uint8_t* range = packet + sizeof(vmbus_xfer_page_header);
	for (uint32_t i = 0; i < count; i++, range += sizeof(vmbus_xfer_range)) {
		uint32_t len = vmbus_get<uint32_t>(range);
		uint32_t offset = vmbus_get<uint32_t>(range + 4);
		io_buffer* iobuf = alloc_iob(len);
		if (!iobuf) {
			vmbus_free_buffers(list);
			return VMBUS_ENOMEM;
		}
		// Linked before the copy, so that a failed copy frees this buffer along with the earlier
		// ones.
		list_add_tail(&iobuf->list, list);
		// Offset and length are passed as the host wrote them; the copy operation is where a range
		// outside its pages has to be refused.
		int rc = pages->op->copy(pages, iob_put(iobuf, len), offset, len);
		if (rc != 0) {
			vmbus_free_buffers(list);
			return rc;
		}
	}
	return 0;
}

// A transfer-page packet that never reaches its driver still hands its sections of the
// receive buffer back: otherwise each one refused costs the host a section for good.
static void vmbus_complete_refused(vmbus_device* vmdev, const vmbus_packet_header& header) {
	if (header.type == VMBUS_DATA_XFER_PAGES)
		vmbus_send_completion(vmdev, header.xid, nullptr, 0);
}

// Takes at most one packet and returns zero if there is none; otherwise the result is an error or
// what the driver's operation returned.
int vmbus_poll(vmbus_device* vmdev) {
	uint8_t* ring = vmdev->in;
	if (!ring)
		return 0;
	uint32_t ring_len = vmdev->in_len;
	uint32_t read = *vmbus_index(ring, VMBUS_RING_READ);
	uint32_t write = *vmbus_index(ring, VMBUS_RING_WRITE);
	if (read == write)
		return 0;
	if (!vmbus_index_ok(read, ring_len) || !vmbus_index_ok(write, ring_len))
		return VMBUS_EPROTO_INDEX;
	// The write index must be read before the packet bytes it covers, or old ring contents could
	// be taken for the packet.
	rmb();
	uint32_t avail = (write - read) % ring_len;
	vmbus_packet_header header;
	if (avail < sizeof(header) + VMBUS_TRAILER) {
		*vmbus_index(ring, VMBUS_RING_READ) = write;
		return VMBUS_EPROTO_LEN;
	}
	vmbus_ring_get(ring, ring_len, read, &header, sizeof(header));
	size_t header_len = size_t(header.hdr_qlen) * 8;
	size_t total = size_t(header.len_qlen) * 8;
	list_head list = LIST_HEAD_INIT(list);
	int rc = 0;
	// A bad packet is consumed like a good one, so the next one can be read (a packet
	// that is bad for good would wedge the ring); one whose length cannot be trusted
	// takes all that was written with it, and is not answered: its transaction id
	// comes from the same header and may name a transaction the host never began.
	if (total < sizeof(header) || total + VMBUS_TRAILER > avail) {
		*vmbus_index(ring, VMBUS_RING_READ) = write;
		return VMBUS_EPROTO_LEN;
	}
	if (header_len < sizeof(header) || header_len > total)
		rc = VMBUS_EINVAL_HEADER;
	else if (vmdev->mtu < total + VMBUS_TRAILER)
		rc = VMBUS_ERANGE;
	if (rc == 0) {
		// The packet is copied out because its ring space returns to the host before the driver
		// sees it. Lengths and type come from the header copy checked above, not from this second
		// read.
		vmbus_ring_get(ring, ring_len, read, vmdev->packet, total + VMBUS_TRAILER);
		if (header.type == VMBUS_DATA_XFER_PAGES)
			rc = vmbus_xfer_buffers(vmdev, vmdev->packet, header_len, &list);
	}
	// The copy must be finished before the read index moves, since the host may then overwrite the
	// space.
	mb();
	*vmbus_index(ring, VMBUS_RING_READ) = static_cast<uint32_t>((read + total + VMBUS_TRAILER) % ring_len);
	if (rc != 0) {
		vmbus_complete_refused(vmdev, header);
		return rc;
	}

	const uint8_t* data = vmdev->packet + header_len;
	// Includes the sender's padding, so 20 bytes sent arrive as 24; the true length has to come
	// from the data itself.
	size_t len = total - header_len;
	switch (header.type) {
	case VMBUS_DATA_INBAND:
		return vmdev->op->recv_control(vmdev, header.xid, data, len);
	case VMBUS_DATA_XFER_PAGES:
		// The buffers go to the driver with the list and are not freed here afterwards. Completing
		// the transaction is also left to the driver.
		return vmdev->op->recv_data(vmdev, header.xid, data, len, &list);
	case VMBUS_COMPLETION:
		return vmdev->op->recv_completion(vmdev, header.xid, data, len);
	case VMBUS_CANCELLATION:
		return vmdev->op->recv_cancellation(vmdev, header.xid);
	default:
		return VMBUS_ENOTSUP_TYPE;
	}
}

void vmbus_dump_channel(vmbus_device*) {}

} // namespace tarn
