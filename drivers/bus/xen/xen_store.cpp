// The store client: one request at a time over the shared store ring, the store told
// by its event channel and answering through the same channel's pending bit.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/xen/xen.h"
#include "drivers/io.h"
#include "libc/stdio.h"
#include "libc/stdlib.h"
#include "libc/string.h"

namespace tarn {

constexpr unsigned XENSTORE_OBJECT = error_object(driver_object::xen);
constexpr int XENSTORE_EPROTO_ID = make_error(EPROTO, XENSTORE_OBJECT, 1);
constexpr int XENSTORE_EPROTO_LEN = make_error(EPROTO, XENSTORE_OBJECT, 2);
constexpr int XENSTORE_EPROTO_RING = make_error(EPROTO, XENSTORE_OBJECT, 3);
constexpr int XENSTORE_ENOMEM = make_error(ENOMEM, XENSTORE_OBJECT, 1);
constexpr int XENSTORE_EIO = make_error(EIO, XENSTORE_OBJECT, 1);
constexpr int XENSTORE_EINVAL = make_error(EINVAL, XENSTORE_OBJECT, 1);
constexpr int XENSTORE_ETIMEDOUT = make_error(ETIMEDOUT, XENSTORE_OBJECT, 1);

// The store is expected to answer; one that stops does not hang the boot.
constexpr unsigned long XENSTORE_TIMEOUT = 5 * TICKS_PER_SEC;

static volatile uint32_t* xenstore_index(xen_hypervisor* xen, size_t off) {
	return reinterpret_cast<volatile uint32_t*>(xen->store.intf + off);
}

// Waits, napping, until `ready` holds; false after the time-out.
template <typename F> static bool xenstore_wait(F ready) {
	unsigned long start = currticks();
	while (!ready()) {
		if (currticks() - start > XENSTORE_TIMEOUT)
			return false;
		cpu_nap();
		mb();
	}
	return true;
}

static int xenstore_send(xen_hypervisor* xen, const void* data, size_t len) {
	volatile uint32_t* cons = xenstore_index(xen, XENSTORE_REQ_CONS);
	volatile uint32_t* prod = xenstore_index(xen, XENSTORE_REQ_PROD);
	const uint8_t* bytes = static_cast<const uint8_t*>(data);
	for (size_t i = 0; i < len; i++) {
		uint32_t at = *prod;
		// A consumer more than a ring behind (or ahead) cannot be the store's.
		if (at - *cons > XENSTORE_RING_SIZE)
			return XENSTORE_EPROTO_RING;
		if (!xenstore_wait([&] { return *prod - *cons < XENSTORE_RING_SIZE; }))
			return XENSTORE_ETIMEDOUT;
		xen->store.intf[XENSTORE_REQ + (at % XENSTORE_RING_SIZE)] = bytes[i];
		mb();
		*prod = at + 1;
		mb();
	}
	return 0;
}

// Reads `len` reply bytes into `data` (or drops them when it is null).
static int xenstore_recv(xen_hypervisor* xen, void* data, size_t len) {
	volatile uint32_t* cons = xenstore_index(xen, XENSTORE_RSP_CONS);
	volatile uint32_t* prod = xenstore_index(xen, XENSTORE_RSP_PROD);
	uint8_t* bytes = static_cast<uint8_t*>(data);
	for (size_t i = 0; i < len; i++) {
		if (!xenstore_wait([&] { return *prod != *cons; }))
			return XENSTORE_ETIMEDOUT;
		uint32_t at = *cons;
		if (*prod - at > XENSTORE_RING_SIZE)
			return XENSTORE_EPROTO_RING;
		mb();
		if (bytes)
			bytes[i] = xen->store.intf[XENSTORE_RSP + (at % XENSTORE_RING_SIZE)];
		*cons = at + 1;
		mb();
	}
	return 0;
}

// The store's answer shows as its event channel's pending bit, taken atomically.
static bool xenstore_take_event(xen_hypervisor* xen) {
	uint32_t port = xen->store.port;
	auto* pending = reinterpret_cast<uint64_t*>(xen->shared_info + XEN_SHARED_INFO_PENDING);
	uint64_t bit = uint64_t(1) << (port % 64);
	return __atomic_fetch_and(&pending[port / 64], ~bit, __ATOMIC_SEQ_CST) & bit;
}

static int xenstore_send_key(xen_hypervisor* xen, va_list key) {
	bool first = true;
	for (const char* part; (part = va_arg(key, const char*)) != nullptr; first = false) {
		int rc = first ? 0 : xenstore_send(xen, "/", 1);
		if (rc == 0)
			rc = xenstore_send(xen, part, strlen(part));
		if (rc != 0)
			return rc;
	}
	return xenstore_send(xen, "", 1);
}

// One request and its reply. On success a reply the caller asked for is a zeroed heap
// block one byte longer than its payload, so text replies end in a NUL.
static int xenstore_request(xen_hypervisor* xen, uint32_t type, const char* value, char** reply, size_t* reply_len,
			    va_list key) {
	uint32_t len = 0;
	va_list parts;
	va_copy(parts, key);
	for (const char* part; (part = va_arg(parts, const char*)) != nullptr;)
		len += strlen(part) + 1;
	va_end(parts);
	if (value)
		len += strlen(value);
	xsd_sockmsg msg = {.type = type, .req_id = ++xen->store_id, .tx_id = 0, .len = len};
	int rc = xenstore_send(xen, &msg, sizeof(msg));
	if (rc == 0)
		rc = xenstore_send_key(xen, key);
	if (rc == 0 && value)
		rc = xenstore_send(xen, value, strlen(value));
	if (rc != 0)
		return rc;

	xen_evtchn_port send = {.port = xen->store.port};
	rc = xen_check(xen_hypercall(xen, XENHC_EVENT_CHANNEL_OP, EVTCHNOP_SEND, virt_to_bus(&send)), XENSTORE_OBJECT);
	if (rc != 0)
		return rc;
	if (!xenstore_wait([&] { return xenstore_take_event(xen); }))
		return XENSTORE_ETIMEDOUT;

	xsd_sockmsg answer;
	rc = xenstore_recv(xen, &answer, sizeof(answer));
	if (rc != 0)
		return rc;
	// "length + 1" of a foreign length would wrap: the store never sends more than this.
	if (answer.len > XENSTORE_PAYLOAD_MAX)
		return XENSTORE_EPROTO_LEN;
	char* buf = static_cast<char*>(zalloc(answer.len + 1));
	rc = xenstore_recv(xen, buf, answer.len);
	if (rc == 0 && answer.req_id != msg.req_id)
		rc = XENSTORE_EPROTO_ID;
	else if (rc == 0 && !buf)
		rc = XENSTORE_ENOMEM;
	else if (rc == 0 && answer.type == XS_ERROR)
		rc = XENSTORE_EIO;
	if (rc != 0 || !reply) {
		free(buf);
		return rc;
	}
	*reply = buf;
	if (reply_len)
		*reply_len = answer.len;
	return 0;
}

static int xenstore_vread(xen_hypervisor* xen, char** value, va_list key) {
	return xenstore_request(xen, XS_READ, nullptr, value, nullptr, key);
}

int xen_store_read(xen_hypervisor* xen, char** value, ...) {
	va_list key;
	va_start(key, value);
	int rc = xenstore_vread(xen, value, key);
	va_end(key);
	return rc;
}

int xen_store_read_num(xen_hypervisor* xen, unsigned long* value, ...) {
	va_list key;
	va_start(key, value);
	char* text;
	int rc = xenstore_vread(xen, &text, key);
	va_end(key);
	if (rc != 0)
		return rc;
	char* end;
	unsigned long number = strtoul(text, &end, 10);
	// Only decimal digits, at least one: strtoul would also take blanks and a sign.
	bool digits = text[0] != '\0' && *end == '\0';
	for (const char* p = text; *p; p++)
		digits = digits && *p >= '0' && *p <= '9';
	free(text);
	if (!digits)
		return XENSTORE_EINVAL;
	*value = number;
	return 0;
}

int xen_store_write_num(xen_hypervisor* xen, unsigned long value, ...) {
	char text[24];
	snprintf(text, sizeof(text), "%ld", static_cast<long>(value));
	va_list key;
	va_start(key, value);
	int rc = xenstore_request(xen, XS_WRITE, text, nullptr, nullptr, key);
	va_end(key);
	return rc;
}

int xen_store_rm(xen_hypervisor* xen, ...) {
	va_list key;
	va_start(key, xen);
	int rc = xenstore_request(xen, XS_RM, nullptr, nullptr, nullptr, key);
	va_end(key);
	return rc;
}

int xen_store_directory(xen_hypervisor* xen, char** children, size_t* len, ...) {
	va_list key;
	va_start(key, len);
	int rc = xenstore_request(xen, XS_DIRECTORY, nullptr, children, len, key);
	va_end(key);
	return rc;
}

} // namespace tarn
