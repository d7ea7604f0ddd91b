#pragma once
// Error numbers. An error is a negative 32-bit number whose magnitude packs:
//   bits 24-30 code (POSIX names numbered alphabetically; 127 = carries a foreign status)
//   bits 16-23 object index, 13-15 object class, 8-12 disambiguator,
//   bits 0-7   0x80 | the firmware status number to report, or 0.
// A user or support engineer can read the origin of a failure straight from the number.
#include "core/error_message_order.h"
#include "core/error_objects.h"
#include "core/tables.h"
#include "support/types.h"

// The host's <errno.h> defines these names as macros; Tarn's own codes replace them
// in every file that includes this header.

#undef E2BIG
#undef EACCES
#undef EADDRINUSE
#undef EADDRNOTAVAIL
#undef EAFNOSUPPORT
#undef EAGAIN
#undef EALREADY
#undef EBADF
#undef EBADMSG
#undef EBUSY
#undef ECANCELED
#undef ECHILD
#undef ECONNABORTED
#undef ECONNREFUSED
#undef ECONNRESET
#undef EDEADLK
#undef EDESTADDRREQ
#undef EDOM
#undef EDQUOT
#undef EEXIST
#undef EFAULT
#undef EFBIG
#undef EHOSTUNREACH
#undef EIDRM
#undef EILSEQ
#undef EINPROGRESS
#undef EINTR
#undef EINVAL
#undef EIO
#undef EISCONN
#undef EISDIR
#undef ELOOP
#undef EMFILE
#undef EMLINK
#undef EMSGSIZE
#undef EMULTIHOP
#undef ENAMETOOLONG
#undef ENETDOWN
#undef ENETRESET
#undef ENETUNREACH
#undef ENFILE
#undef ENOBUFS
#undef ENODATA
#undef ENODEV
#undef ENOENT
#undef ENOEXEC
#undef ENOLCK
#undef ENOLINK
#undef ENOMEM
#undef ENOMSG
#undef ENOPROTOOPT
#undef ENOSPC
#undef ENOSR
#undef ENOSTR
#undef ENOSYS
#undef ENOTCONN
#undef ENOTDIR
#undef ENOTEMPTY
#undef ENOTSOCK
#undef ENOTSUP
#undef ENOTTY
#undef ENXIO
#undef EOPNOTSUPP
#undef EOVERFLOW
#undef EPERM
#undef EPIPE
#undef EPROTO
#undef EPROTONOSUPPORT
#undef EPROTOTYPE
#undef ERANGE
#undef EROFS
#undef ESPIPE
#undef ESRCH
#undef ESTALE
#undef ETIME
#undef ETIMEDOUT
#undef ETXTBSY
#undef EWOULDBLOCK
#undef EXDEV
#undef errno

namespace tarn {

// Object classes of the reporting module.
enum error_class : unsigned {
	ERRCLASS_CORE = 1,
	ERRCLASS_DRIVER = 2,
	ERRCLASS_NET = 3,
	ERRCLASS_IMAGE = 4,
	ERRCLASS_PLATFORM = 7,
};

// An object identity: (index << 3) | class, as carried in bits 13-23.
constexpr unsigned error_object(unsigned cls, unsigned index) { return (index << 3) | cls; }
// A registered object's identity (core/error_objects.h): the class comes with the index.
constexpr unsigned error_object(core_object o) { return error_object(ERRCLASS_CORE, unsigned(o)); }
constexpr unsigned error_object(driver_object o) { return error_object(ERRCLASS_DRIVER, unsigned(o)); }
constexpr unsigned error_object(net_object o) { return error_object(ERRCLASS_NET, unsigned(o)); }
constexpr unsigned error_object(image_object o) { return error_object(ERRCLASS_IMAGE, unsigned(o)); }
constexpr unsigned error_object(platform_object o) { return error_object(ERRCLASS_PLATFORM, unsigned(o)); }

// POSIX-style codes, numbered alphabetically from 1.
enum error_code : unsigned {
	E2BIG = 1,
	EACCES = 2,
	EADDRINUSE = 3,
	EADDRNOTAVAIL = 4,
	EAFNOSUPPORT = 5,
	EAGAIN = 6,
	EALREADY = 7,
	EBADF = 8,
	EBADMSG = 9,
	EBUSY = 10,
	ECANCELED = 11,
	ECHILD = 12,
	ECONNABORTED = 13,
	ECONNREFUSED = 14,
	ECONNRESET = 15,
	EDEADLK = 16,
	EDESTADDRREQ = 17,
	EDOM = 18,
	EDQUOT = 19,
	EEXIST = 20,
	EFAULT = 21,
	EFBIG = 22,
	EHOSTUNREACH = 23,
	EIDRM = 24,
	EILSEQ = 25,
	EINPROGRESS = 26,
	EINTR = 27,
	EINVAL = 28,
	EIO = 29,
	EISCONN = 30,
	EISDIR = 31,
	ELOOP = 32,
	EMFILE = 33,
	EMLINK = 34,
	EMSGSIZE = 35,
	EMULTIHOP = 36,
	ENAMETOOLONG = 37,
	ENETDOWN = 38,
	ENETRESET = 39,
	ENETUNREACH = 40,
	ENFILE = 41,
	ENOBUFS = 42,
	ENODATA = 43,
	ENODEV = 44,
	ENOENT = 45,
	ENOEXEC = 46,
	ENOLCK = 47,
	ENOLINK = 48,
	ENOMEM = 49,
	ENOMSG = 50,
	ENOPROTOOPT = 51,
	ENOSPC = 52,
	ENOSR = 53,
	ENOSTR = 54,
	ENOSYS = 55,
	ENOTCONN = 56,
	ENOTDIR = 57,
	ENOTEMPTY = 58,
	ENOTSOCK = 59,
	ENOTSUP = 60,
	ENOTTY = 61,
	ENXIO = 62,
	EOPNOTSUPP = 63,
	EOVERFLOW = 64,
	EPERM = 65,
	EPIPE = 66,
	EPROTO = 67,
	EPROTONOSUPPORT = 68,
	EPROTOTYPE = 69,
	ERANGE = 70,
	EROFS = 71,
	ESPIPE = 72,
	ESRCH = 73,
	ESTALE = 74,
	ETIME = 75,
	ETIMEDOUT = 76,
	ETXTBSY = 77,
	EWOULDBLOCK = 78,
	EXDEV = 79,
	EPLATFORM = 127, // carries a foreign (firmware or hypervisor) status
};

// The firmware status number (UEFI numbering) each code is reported as, 0 for none.
constexpr unsigned error_efi_status(unsigned code) {
	switch (code) {
	case ENOEXEC:
		return 1;
	case EFAULT:
	case EILSEQ:
	case EINVAL:
		return 2;
	case EAFNOSUPPORT:
	case ENOSYS:
	case ENOTSUP:
	case ENOTTY:
	case EOPNOTSUPP:
	case EPROTONOSUPPORT:
		return 3;
	case EMSGSIZE:
		return 4;
	case EOVERFLOW:
	case ERANGE:
		return 5;
	case EADDRNOTAVAIL:
	case EAGAIN:
	case EDEADLK:
	case EINTR:
	case EWOULDBLOCK:
		return 6;
	case ENODEV:
		return 7;
	case EEXIST:
		return 8;
	case ENFILE:
	case ENOBUFS:
	case ENOLINK:
	case ENOMEM:
		return 9;
	case ELOOP:
	case EXDEV:
		return 10;
	case ENOSPC:
		return 11;
	case ENOENT:
	case ENXIO:
		return 14;
	case EACCES:
	case EPERM:
		return 15;
	case EBUSY:
	case ECONNREFUSED:
	case EHOSTUNREACH:
	case ENETDOWN:
	case ENETUNREACH:
		return 16;
	case ETIME:
	case ETIMEDOUT:
		return 18;
	case ENOTCONN:
		return 19;
	case EADDRINUSE:
	case EALREADY:
	case EINPROGRESS:
		return 20;
	case ECANCELED:
	case ECONNABORTED:
	case ECONNRESET:
	case EPIPE:
		return 21;
	case EIO:
	case EPROTO:
	case ESTALE:
		return 24;
	default:
		return 0;
	}
}

// The negative error number of `code` raised by `object` (error_object()) with a
// disambiguator. Write each site's number as a constant built from this.
constexpr int make_error(unsigned code, unsigned object, unsigned disambig = 0) {
	unsigned status = error_efi_status(code);
	unsigned magnitude = (code << 24) | (object << 13) | ((disambig & 0x1f) << 8) | (status ? (0x80 | status) : 0);
	return -static_cast<int>(magnitude);
}

// An error that carries a foreign 64-bit status: its top bit goes to bit 7, its low
// seven bits stay, so error_to_efi() gives back the status it was made from.
constexpr int make_platform_error(uint64_t status, unsigned object, unsigned disambig) {
	unsigned low = static_cast<unsigned>((status >> 56) & 0x80) | static_cast<unsigned>(status & 0x7f);
	unsigned magnitude = (EPLATFORM << 24) | (object << 13) | ((disambig & 0x1f) << 8) | low;
	return -static_cast<int>(magnitude);
}

// The firmware status to report for an error number (0 stays success).
constexpr uint64_t error_to_efi(int rc) {
	unsigned magnitude = static_cast<unsigned>(rc < 0 ? -rc : rc);
	uint64_t low = magnitude & 0xff;
	return ((low & 0x80) << 56) | (low & 0x7f);
}

// Fields of an error number, for tests and diagnostics.
constexpr unsigned error_magnitude(int rc) { return static_cast<unsigned>(rc < 0 ? -rc : rc); }
constexpr unsigned error_code_of(int rc) { return (error_magnitude(rc) >> 24) & 0x7f; }

// An entry of the message table. Entries that stand for a whole code carry only the
// code and the firmware byte.
struct error_message {
	uint32_t errno; // magnitude
	const char* text;
};
TARN_TABLE_DECLARE(error_message, error_messages);
#define ERROR_MESSAGE(order) TARN_TABLE_ENTRY(error_messages, order)

// Text for an error number: message table lookup plus the help link, in one static
// 64-byte buffer that the next call overwrites.
const char* strerror(int rc);

// The status of the last failing command (the builtin setting "errno").
extern int errno;

static_assert(make_error(EPIPE, error_object(core_object::xfer)) == -0x420e2095);
static_assert(make_error(ENOMEM, error_object(core_object::xfer)) == -0x310e2089);
static_assert(make_error(ENOBUFS, error_object(core_object::iobuf)) == -0x2a042089);

} // namespace tarn
