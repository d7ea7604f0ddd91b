// Error texts: the message table and the lookup behind strerror.
#include "core/errno.h"
#include "libc/stdio.h"

namespace tarn {

TARN_TABLE_DEFINE(error_messages);

int errno;

namespace {

constexpr const char help_prefix[] = "https://tarn.invalid/";
constexpr unsigned generic_mask = 0x7f0000ff; // code and firmware byte only

// Protocol and device states that users meet as error numbers, then one entry per code
// that has a text of its own (object, class and disambiguator 0).
ERROR_MESSAGE(ERROR_MESSAGE_ORDER_ALL)
messages[] = {
	{0x1d0c6498, "HTTP 4xx Client Error"},
	{0x1d0c6598, "HTTP 5xx Server Error"},
	{0x1a136194, "Initialising"},
	{0x1a136294, "Armed"},
	{0x1a474194, "Joining"},
	{0x1c1f6682, "Packet decryption error"},
	{0x0f1f6195, "Unspecified reason"},
	{0x0f1f6495, "Disassociated due to inactivity"},
	{0x0f1f6f95, "4-Way Handshake timeout"},
	{0x0f1f7795, "IEEE 802.1X authentication failed"},
	{0x0e1f6190, "Unspecified failure"},
	{0x0e1f6c90, "Association denied for another reason"},
	{0x0e1f6d90, "Authentication algorithm unsupported"},
	{0x1c276182, "Key must be 8 to 63 characters or 64 hex digits"},
	{0x1a086194, "Unknown"},
	{0x38086193, "Down"},
	{0x1a086294, "Unused"},
	{0x1a086394, "Incomplete"},
	{0x00000000, "Operation completed successfully"},
	{0x0200008f, "Permission denied"},
	{0x0b000095, "Operation canceled"},
	{0x0f000095, "Connection reset"},
	{0x1c000082, "Invalid argument"},
	{0x1d000098, "Input/output error"},
	{0x28000090, "Network unreachable"},
	{0x2c000087, "No such device"},
	{0x2d00008e, "No such file or directory"},
	{0x2e000081, "Exec format error"},
	{0x31000089, "Not enough space"},
	{0x3400008b, "No space left on device"},
	{0x38000093, "The socket is not connected"},
	{0x3c000083, "Operation not supported"},
	{0x4100008f, "Operation not permitted"},
	{0x46000085, "Result too large"},
	{0x4c000092, "Connection timed out"},
	{0x040ee186, "No configuration methods succeeded"},
	{0x1c092182, "Invalid port number"},
};

// The generic entries are exactly what make_error gives for the bare code.
static_assert(0x0200008f == -make_error(EACCES, 0));
static_assert(0x31000089 == -make_error(ENOMEM, 0));
static_assert(0x4c000092 == -make_error(ETIMEDOUT, 0));
static_assert(0x1d0c6498 == -make_error(EIO, error_object(net_object::http), 4));
static_assert(0x1a474194 == -make_error(EINPROGRESS, error_object(driver_object::ipoib), 1));
static_assert(0x040ee186 == -make_error(EADDRNOTAVAIL, error_object(platform_object::ifconf), 1));
static_assert(0x1c092182 == -make_error(EINVAL, error_object(core_object::open), 1));

const error_message* find_message(unsigned magnitude) {
	for (auto& m : TARN_TABLE(error_messages)) {
		if (m.errno == magnitude)
			return &m;
	}
	for (auto& m : TARN_TABLE(error_messages)) {
		if (m.errno == (magnitude & generic_mask))
			return &m;
	}
	return nullptr;
}

} // namespace

const char* strerror(int rc) {
	static char text[64];
	unsigned magnitude = error_magnitude(rc);
	const error_message* m = find_message(magnitude);
	// One formatting each, cut as a whole at the buffer's end.
	if (m)
		snprintf(text, sizeof(text), "%s (%s%08x)", m->text, help_prefix, magnitude);
	else
		snprintf(text, sizeof(text), "Error %#08x (%s%08x)", magnitude, help_prefix, magnitude);
	return text;
}

} // namespace tarn
