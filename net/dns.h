#pragma once
// The DNS resolver: standard queries over UDP to the configured servers, search
// suffixes for names without a dot, canonical names followed; and the name helpers
// over wire-format names (labels, compression pointers).
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

struct setting_type;
struct object_interface;
struct sockaddr;

// A wire-format name inside a buffer: the name starts at offset, the buffer's valid
// data ends at len. Compression pointers are offsets from data.
struct dns_name {
	void* data;
	size_t offset;
	size_t len;
};

struct dns_header {
	uint16_t id;
	uint16_t flags;
	uint16_t qdcount;
	uint16_t ancount;
	uint16_t nscount;
	uint16_t arcount;
};
static_assert(sizeof(dns_header) == 12);

constexpr uint16_t DNS_FLAG_RD = 0x0100;
constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_CNAME = 5;
constexpr uint16_t DNS_TYPE_AAAA = 28;
constexpr uint16_t DNS_CLASS_IN = 1;
constexpr uint16_t DNS_PORT = 53;
constexpr size_t DNS_MAX_NAME_LEN = 255;
constexpr unsigned DNS_MAX_LABEL_LEN = 63;
constexpr unsigned DNS_MAX_CNAME_RECURSION = 32;

constexpr unsigned DNS_OBJECT = error_object(net_object::dns);
constexpr int DNS_ENOMEM = make_error(ENOMEM, DNS_OBJECT);
constexpr int DNS_EINVAL = make_error(EINVAL, DNS_OBJECT);
constexpr int DNS_ENXIO_NO_RECORD = make_error(ENXIO, DNS_OBJECT, 1);
constexpr int DNS_ENXIO_NO_NAMESERVER = make_error(ENXIO, DNS_OBJECT, 2);
constexpr int DNS_ETIMEDOUT = make_error(ETIMEDOUT, DNS_OBJECT);
constexpr int DNS_ELOOP = make_error(ELOOP, DNS_OBJECT);
constexpr int DNS_ECONNABORTED = make_error(ECONNABORTED, DNS_OBJECT);
constexpr int DNS_ENOENT = make_error(ENOENT, DNS_OBJECT);
constexpr int DNS_EAFNOSUPPORT = make_error(EAFNOSUPPORT, DNS_OBJECT);

int dns_encode(const char* string, dns_name* name);
int dns_label(const dns_name* name, size_t offset);
int dns_decode(const dns_name* name, char* data, size_t len);
int dns_compare(const dns_name* a, const dns_name* b);
int dns_copy(const dns_name* src, dns_name* dst);
int dns_skip(const dns_name* name);
int dns_skip_search(const dns_name* name);

int dns_start(object_interface* resolv, const char* name, sockaddr* sa);
int apply_dns_settings();
int dnssl_format(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len);

} // namespace tarn
