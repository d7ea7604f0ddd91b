// The DNS resolver and the wire-format name helpers.
#include "net/dns.h"
#include "core/job.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "libc/ctype.h"
#include "libc/string.h"
#include "net/ipv4.h"
#include "net/netrand.h"
#include "net/resolv.h"
#include "support/endian.h"

namespace tarn {

// ---- names ----------------------------------------------------------------------------

namespace {
// Name helpers read and write length-prefixed labels in a buffer, and an asynchronous lookup is
// built on them. dns_start allocates a dns_request, writes the first question and lets a
// zero-delay timer send it. A matching reply goes through dns_parse_response, which either ends
// the request or leaves dns_xfer_deliver to ask the next record type or search suffix. Running
// requests share the server list that apply_dns_settings replaces, but each keeps its own copy of
// the search list.
inline uint8_t* name_bytes(const dns_name* name) { return static_cast<uint8_t*>(name->data); }
inline bool is_pointer(uint8_t b) { return (b & 0xc0) == 0xc0; }
} // namespace

// Returns the full encoded size even when the buffer is too small, as emit drops bytes past room.
// A zero-length buffer thus measures a name, and callers must check the result against their
// limit. "a.bc" becomes 1 a 2 b c 0 and returns 6.
int dns_encode(const char* string, dns_name* name) {
	uint8_t* out = name_bytes(name) + name->offset;
	size_t room = name->len > name->offset ? name->len - name->offset : 0;
	size_t pos = 0; // bytes of the result so far
	size_t label_at = 0;
	size_t label_len = 0;
	auto emit = [&](size_t at, uint8_t b) {
		if (at < room)
			out[at] = b;
	};
	pos = 1; // the first label's length byte
	for (const char* p = string; *p; p++) {
		if (*p == '.') {
			// An empty label, as in "a..b", is refused: its zero length byte would read as the end
			// of the name.
			if (!label_len)
				return DNS_EINVAL;
			emit(label_at, uint8_t(label_len));
			// One trailing dot ends the name.
			if (!p[1]) {
				emit(pos, 0);
				return static_cast<int>(pos + 1);
			}
			label_at = pos++;
			label_len = 0;
			continue;
		}
		if (++label_len > DNS_MAX_LABEL_LEN)
			return DNS_EINVAL;
		emit(pos++, static_cast<uint8_t>(*p));
	}
	if (!label_len) // the empty name: the root alone
		pos = label_at;
	else
		emit(label_at, uint8_t(label_len));
	emit(pos, 0);
	return static_cast<int>(pos + 1);
}

// Follows pointers until offset stands on a real label and returns that offset, so callers can
// read the length byte and the label behind it without more bounds checks.
int dns_label(const dns_name* name, size_t offset) {
	const uint8_t* p = name_bytes(name);
	for (;;) {
		if (offset >= name->len)
			return DNS_EINVAL;
		uint8_t b = p[offset];
		if (is_pointer(b)) {
			if (offset + 1 >= name->len)
				return DNS_EINVAL;
			size_t target = size_t(b & 0x3f) << 8 | p[offset + 1];
			// Only backwards, so every walk ends.
			if (target >= offset)
				return DNS_EINVAL;
			offset = target;
			continue;
		}
		// Length bytes from 64 to 191 are neither a label nor a pointer. The second test keeps the
		// whole label inside the valid data.
		if (b > DNS_MAX_LABEL_LEN || offset + 1 + b > name->len)
			return DNS_EINVAL;
		return static_cast<int>(offset);
	}
}

namespace {

// Calls fn(label bytes, length) for each label up to the root; at most len labels.
template <typename Fn> int dns_walk(const dns_name* name, Fn fn) {
	size_t offset = name->offset;
	// The backward rule in dns_label does not bound this loop: a label at 12 followed by a pointer
	// to 12 would repeat forever. A walk without a cycle visits each offset at most once, so more
	// than len steps means a cycle.
	for (size_t i = 0; i <= name->len; i++) {
		int at = dns_label(name, offset);
		if (at < 0)
			return at;
		const uint8_t* label = name_bytes(name) + at;
		if (!label[0])
			return 0;
		int rc = fn(label + 1, size_t(label[0]));
		if (rc)
			return rc;
		offset = size_t(at) + 1 + label[0];
	}
	return DNS_EINVAL;
}

} // namespace

// Returns the full text length without the terminator, even if data was too short, in the manner
// of snprintf. With len 0 nothing is written, so data may be null, as dnssl_format needs.
int dns_decode(const dns_name* name, char* data, size_t len) {
	size_t used = 0;
	auto put = [&](char c) {
		if (used + 1 < len)
			data[used] = c;
		used++;
	};
	int rc = dns_walk(name, [&](const uint8_t* label, size_t n) {
		if (used)
			put('.');
		for (size_t i = 0; i < n; i++)
			put(static_cast<char>(label[i]));
		return 0;
	});
	if (len)
		data[used < len ? used : len - 1] = '\0';
	return rc ? rc : static_cast<int>(used);
}

// Returns 0 for equal names, DNS_ENOENT at the first difference and another error for malformed
// data, so callers must tell the negative results apart. Letter case is ignored.
int dns_compare(const dns_name* a, const dns_name* b) {
	size_t off_a = a->offset, off_b = b->offset;
	for (size_t i = 0; i <= a->len; i++) {
		int at_a = dns_label(a, off_a);
		if (at_a < 0)
			return at_a;
		int at_b = dns_label(b, off_b);
		if (at_b < 0)
			return at_b;
		const uint8_t* la = name_bytes(a) + at_a;
		const uint8_t* lb = name_bytes(b) + at_b;
		if (la[0] != lb[0])
			return DNS_ENOENT;
		for (size_t j = 1; j <= la[0]; j++) {
			if (tolower(la[j]) != tolower(lb[j]))
				return DNS_ENOENT;
		}
		if (!la[0])
			return 0;
		off_a = size_t(at_a) + 1 + la[0];
		off_b = size_t(at_b) + 1 + lb[0];
	}
	return DNS_EINVAL;
}

// Writes src uncompressed at dst->offset, root byte included. Like dns_encode, it returns the full
// size and drops what does not fit.
int dns_copy(const dns_name* src, dns_name* dst) {
	uint8_t* out = name_bytes(dst) + dst->offset;
	size_t room = dst->len > dst->offset ? dst->len - dst->offset : 0;
	size_t used = 0;
	auto put = [&](uint8_t b) {
		if (used < room)
			out[used] = b;
		used++;
	};
	int rc = dns_walk(src, [&](const uint8_t* label, size_t n) {
		put(uint8_t(n));
		for (size_t i = 0; i < n; i++)
			put(label[i]);
		return 0;
	});
	if (rc)
		return rc;
	put(0);
	return static_cast<int>(used);
}

// Returns the offset just after the name as stored. A pointer ends the stored form, so it counts
// as two bytes and is not followed.
int dns_skip(const dns_name* name) {
	const uint8_t* p = name_bytes(name);
	size_t offset = name->offset;
	for (size_t i = 0; i <= name->len; i++) {
		if (offset >= name->len)
			return DNS_EINVAL;
		uint8_t b = p[offset];
		if (is_pointer(b)) {
			if (offset + 2 > name->len)
				return DNS_EINVAL;
			return static_cast<int>(offset + 2);
		}
		if (b > DNS_MAX_LABEL_LEN || offset + 1 + b > name->len)
			return DNS_EINVAL;
		offset += 1 + b;
		if (!b)
			return static_cast<int>(offset);
	}
	return DNS_EINVAL;
}

// Also steps over zero bytes behind the name, so padding in a search list is not taken for more
// names. A result equal to name->len means the list is finished.
int dns_skip_search(const dns_name* name) {
	int offset = dns_skip(name);
	if (offset < 0)
		return offset;
	const uint8_t* p = name_bytes(name);
	while (size_t(offset) < name->len && !p[offset])
		offset++;
	return offset;
}

int dnssl_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	dns_name name{const_cast<void*>(raw), 0, raw_len};
	size_t used = 0;
	while (name.offset < raw_len) {
		if (used) {
			if (used + 1 < len)
				buf[used] = ' ';
			used++;
		}
		int n = dns_decode(&name, used < len ? buf + used : nullptr, used < len ? len - used : 0);
		if (n < 0)
			return n;
		used += size_t(n);
		int next = dns_skip_search(&name);
		if (next < 0)
			return next;
		name.offset = size_t(next);
	}
	if (len)
		buf[used < len ? used : len - 1] = '\0';
	return static_cast<int>(used);
}

// The search list's text form is this code's (it decodes compressed names).
SETTING_TYPE(SETTING_TYPE_ORDER_DNSSL)
setting_type_dnssl = {
	.name = "dnssl",
	.parse = nullptr,
	.format = dnssl_format,
	.denumerate = nullptr,
	.numerate = nullptr,
};

// ---- configuration ----------------------------------------------------------------------

namespace {

// One set shared by the requests. Server numbers cover the IPv6 entries first, then the IPv4 ones:
// with two IPv6 and one IPv4 server, number 2 is ipv4[0].
struct dns_config {
	in_addr* ipv4;
	unsigned ipv4_count;
	uint8_t* ipv6; // 16 bytes each
	unsigned ipv6_count;
	unsigned count;
	unsigned index; // rotates across queries, never reset
	uint8_t* search;
	size_t search_len;
} dns_servers;

// Queries for AAAA records (and AAAA answers) only make sense with an IPv6 layer.
bool dns_have_ipv6() {
	for (auto& proto : TARN_TABLE(tcpip_net_protocols)) {
		if (!strcmp(proto.name, "IPv6"))
			return true;
	}
	return false;
}

} // namespace

// Replaces the whole configuration. Fetched blocks are kept as they are and freed by the next
// call. Without a dnssl_setting value, the search list is domain_setting encoded as a single name.
int apply_dns_settings() {
	free(dns_servers.ipv4);
	free(dns_servers.ipv6);
	dns_servers.ipv4 = nullptr;
	dns_servers.ipv6 = nullptr;
	dns_servers.ipv4_count = dns_servers.ipv6_count = 0;

	void* data = nullptr;
	int len = settings_fetch_raw_copy(nullptr, &dns_setting, &data);
	// Errors and short values take the other branch. Bytes that do not fill an address are
	// ignored: 10 bytes give two servers.
	if (len >= int(sizeof(in_addr))) {
		dns_servers.ipv4 = static_cast<in_addr*>(data);
		dns_servers.ipv4_count = unsigned(len) / sizeof(in_addr);
	} else {
		free(data);
	}
	data = nullptr;
	len = settings_fetch_raw_copy(nullptr, &dns6_setting, &data);
	if (len >= 16) {
		dns_servers.ipv6 = static_cast<uint8_t*>(data);
		dns_servers.ipv6_count = unsigned(len) / 16;
	} else {
		free(data);
	}
	dns_servers.count = dns_servers.ipv4_count + dns_servers.ipv6_count;

	free(dns_servers.search);
	dns_servers.search = nullptr;
	dns_servers.search_len = 0;
	data = nullptr;
	len = settings_fetch_raw_copy(nullptr, &dnssl_setting, &data);
	if (len > 0) {
		dns_servers.search = static_cast<uint8_t*>(data);
		dns_servers.search_len = size_t(len);
		return 0;
	}
	free(data);
	char* domain = nullptr;
	if (settings_fetch_string_copy(nullptr, &domain_setting, &domain) > 0 && domain) {
		dns_name sizing{nullptr, 0, 0};
		int need = dns_encode(domain, &sizing);
		if (need > 0) {
			auto* list = static_cast<uint8_t*>(malloc(size_t(need)));
			if (list) {
				dns_name enc{list, 0, size_t(need)};
				dns_encode(domain, &enc);
				dns_servers.search = list;
				dns_servers.search_len = size_t(need);
			}
		}
	}
	free(domain);
	return 0;
}

// ---- requests ---------------------------------------------------------------------------

namespace {

constexpr size_t DNS_NAME_LIMIT = sizeof(dns_header) + DNS_MAX_NAME_LEN; // 267

// Lives by its reference count. buf holds the packet, and name, offset and question are positions
// in it. search.offset moves through search_list and reaches search.len when no suffix is left.
struct dns_request {
	refcount refcnt;
	object_interface resolv;
	object_interface socket;
	retry_timer timer;
	union {
		sockaddr sa;
		sockaddr_in sin;
	} address;
	uint16_t qtype;     // the initial type
	uint16_t qtype_now; // the type being asked
	union {
		dns_header hdr;
		uint8_t bytes[DNS_NAME_LIMIT + 4];
	} buf;
	dns_name name;
	size_t offset;   // end of the name proper
	size_t question; // position of the question's type and class
	size_t len;
	dns_name search;
	unsigned recursion;
	uint8_t search_list[]; // the copied search list
};

bool dns_search_used_up(const dns_request* req) { return req->search.offset >= req->search.len; }

// Completes the packet behind the name with the current suffix, or just the root byte, then type
// and class. For "host" offset is 17; the suffix "lab" takes 5 bytes, so end is 22 and len 26.
int dns_question(dns_request* req) {
	size_t end;
	if (!dns_search_used_up(req)) {
		dns_name dst{req->buf.bytes, req->offset, DNS_NAME_LIMIT};
		int n = dns_copy(&req->search, &dst);
		if (n < 0)
			return n;
		end = req->offset + size_t(n);
	} else {
		end = req->offset + 1;
		if (end <= DNS_NAME_LIMIT)
			req->buf.bytes[req->offset] = 0;
	}
	// dns_copy reports the full size even when it cut the name short, so this check must come
	// before type and class are written at end.
	if (end > DNS_NAME_LIMIT)
		return DNS_EINVAL;
	req->question = end;
	put_be16(&req->buf.bytes[end], req->qtype_now);
	put_be16(&req->buf.bytes[end + 2], DNS_CLASS_IN);
	req->len = end + 4;
	req->name.len = end;
	// Zero means no id yet: replies are dropped until dns_send_packet draws a new one.
	req->buf.hdr.id = 0;
	return 0;
}

// The common end of a running request. The timer stops first, so no retry runs on a finished one.
void dns_done(dns_request* req, int rc) {
	retry_timer_stop(&req->timer);
	interface_shutdown(&req->socket, rc);
	interface_shutdown(&req->resolv, rc);
}

int dns_send_packet(dns_request* req) {
	// Started before anything can fail, so a failed send still gets another attempt when the timer
	// expires.
	retry_timer_start(&req->timer);
	unsigned n = dns_servers.count;
	if (!n)
		return DNS_EINVAL;
	unsigned index = dns_servers.index % n;
	if (index < dns_servers.ipv6_count) {
		// No IPv6 layer carries it; the timer moves on to the next server.
		return DNS_EAFNOSUPPORT;
	}
	sockaddr_in server{};
	server.sin_family = AF_INET;
	server.sin_port = htons(DNS_PORT);
	server.sin_addr = dns_servers.ipv4[index - dns_servers.ipv6_count];
	// Zero is redrawn because it stands for "no id". A resend keeps its id, so a late reply to an
	// earlier send still counts.
	while (!req->buf.hdr.id)
		req->buf.hdr.id = static_cast<uint16_t>(net_random_u32());
	xfer_metadata meta{};
	meta.dest = reinterpret_cast<sockaddr*>(&server);
	return xfer_deliver_raw_meta(&req->socket, req->buf.bytes, req->len, &meta);
}

void dns_timer_fired(dns_request* req, int fail) {
	if (fail) {
		dns_done(req, DNS_ETIMEDOUT);
		return;
	}
	if (req->buf.hdr.id)
		dns_servers.index++;
	dns_send_packet(req);
}

// Accepts any configured IPv4 server, not just the last one asked, since a slow reply may arrive
// after a retry went elsewhere.
bool dns_from_server(const xfer_metadata* meta) {
	if (!meta || !meta->src)
		return false;
	auto* sin = reinterpret_cast<const sockaddr_in*>(meta->src);
	if (sin->sin_family != AF_INET || sin->sin_port != htons(DNS_PORT))
		return false;
	for (unsigned i = 0; i < dns_servers.ipv4_count; i++) {
		if (dns_servers.ipv4[i].s_addr == sin->sin_addr.s_addr)
			return true;
	}
	return false;
}

// Takes the canonical name at `at` in the response as the name asked for.
int dns_follow_cname(dns_request* req, const dns_name* rsp, size_t at) {
	dns_name src{rsp->data, at, rsp->len};
	dns_name dst{req->buf.bytes, sizeof(dns_header), DNS_NAME_LIMIT};
	int n = dns_copy(&src, &dst);
	if (n < 0)
		return n;
	if (size_t(n) > DNS_MAX_NAME_LEN)
		return DNS_EINVAL;
	// The canonical name is complete, so marking the list as used up keeps dns_question from
	// adding a suffix.
	req->search.offset = req->search.len;
	req->offset = sizeof(dns_header) + size_t(n) - 1;
	return dns_question(req);
}

// Walks the answer; returns 1 when the request ended, 0 when no usable record was
// found, or an error for a malformed response.
int dns_parse_response(dns_request* req, dns_name* rsp, size_t records) {
	const uint8_t* p = name_bytes(rsp);
	bool ipv6 = dns_have_ipv6();
	size_t offset = records;
	// Runs to the end of the data and not by the header's counts, so records in the later sections
	// are examined too.
	while (offset < rsp->len) {
		rsp->offset = offset;
		int end = dns_skip(rsp);
		if (end < 0)
			return end;
		// Type, class, TTL and length take 10 bytes, with the type at end and the length at end +
		// 8.
		if (size_t(end) + 10 > rsp->len)
			return DNS_EINVAL;
		uint16_t type = get_be16(&p[end]);
		size_t rdlength = get_be16(&p[end + 8]);
		size_t rdata = size_t(end) + 10;
		if (rdata + rdlength > rsp->len)
			return DNS_EINVAL;
		offset = rdata + rdlength;

		int cmp = dns_compare(rsp, &req->name);
		if (cmp == DNS_ENOENT)
			continue;
		if (cmp < 0)
			return cmp;

		if (type == DNS_TYPE_A && rdlength >= 4) {
			// Only family and address are set; the port stays as dns_start copied it from the
			// caller.
			req->address.sin.sin_family = AF_INET;
			memcpy(&req->address.sin.sin_addr, &p[rdata], 4);
			// The address must go out before dns_done shuts down the same interface.
			resolv_done(&req->resolv, &req->address.sa);
			dns_done(req, 0);
			return 1;
		}
		if (type == DNS_TYPE_AAAA && ipv6) {
			// No IPv6 address form exists yet to carry the answer.
			continue;
		}
		if (type == DNS_TYPE_CNAME) {
			// Counts over the whole request, so aliases that point at each other end in DNS_ELOOP
			// instead of rescanning forever.
			if (++req->recursion > DNS_MAX_CNAME_RECURSION) {
				dns_done(req, DNS_ELOOP);
				return 1;
			}
			int rc = dns_follow_cname(req, rsp, rdata);
			if (rc) {
				dns_done(req, rc);
				return 1;
			}
			// Starts over because records for the new name may stand before the alias.
			offset = records;
		}
	}
	return 0;
}

int dns_xfer_deliver(dns_request* req, io_buffer* iobuf, xfer_metadata* meta) {
	size_t len = iob_len(iobuf);
	int rc = DNS_EINVAL;
	dns_header hdr;
	if (!dns_from_server(meta) || len < sizeof(hdr)) {
		free_iob(iobuf);
		return rc;
	}
	memcpy(&hdr, iobuf->data, sizeof(hdr));
	// With an id of zero the question has not been sent, so no reply can belong to it. The
	// question count must be 1 because just one question is skipped below.
	if (!req->buf.hdr.id || hdr.id != req->buf.hdr.id || hdr.qdcount != htons(1)) {
		free_iob(iobuf);
		return rc;
	}
	// dns_done may drop the other references; this one keeps req alive up to the ref_put.
	ref_get(&req->refcnt);
	dns_name rsp{iobuf->data, sizeof(dns_header), len};
	int end = dns_skip(&rsp);
	if (end < 0 || size_t(end) + 4 > len)
		goto out;
	rc = dns_parse_response(req, &rsp, size_t(end) + 4);
	if (rc < 0)
		goto out; // malformed: dropped, the query goes on
	if (rc == 1) {
		rc = 0;
		goto out;
	}

	// From here each path must either send again, which restarts the timer, or call dns_done;
	// otherwise the request would hang.
	retry_timer_stop(&req->timer);
	switch (req->qtype_now) {
	case DNS_TYPE_AAAA:
		req->qtype_now = DNS_TYPE_A;
		break;
	case DNS_TYPE_A:
		req->qtype_now = DNS_TYPE_CNAME;
		break;
	default:
		if (dns_search_used_up(req)) {
			dns_done(req, DNS_ENXIO_NO_RECORD);
			rc = 0;
			goto out;
		}
		{
			// Steps to the next suffix; after the last one the bare name is asked. A malformed
			// list counts as used up.
			int next = dns_skip_search(&req->search);
			req->search.offset = next < 0 ? req->search.len : size_t(next);
		}
		req->qtype_now = req->qtype;
		break;
	}
	rc = dns_question(req);
	// A failed send does not end the request, as its timer is already running. A question that
	// cannot be built does.
	if (rc == 0)
		rc = dns_send_packet(req);
	else
		dns_done(req, rc);
out:
	free_iob(iobuf);
	ref_put(&req->refcnt);
	return rc;
}

// A socket that closes without an error still leaves the name unresolved, so zero is turned into
// an error.
void dns_xfer_close(dns_request* req, int rc) { dns_done(req, rc ? rc : DNS_ECONNABORTED); }

int dns_progress(dns_request* req, job_progress_record* progress) {
	dns_name name{req->buf.bytes, sizeof(dns_header), req->name.len};
	if (dns_decode(&name, progress->message, sizeof(progress->message)) < 0)
		progress->message[0] = '\0';
	return 0;
}

void dns_resolv_close(dns_request* req, int rc) { dns_done(req, rc); }

constexpr interface_operation dns_resolv_ops[] = {
	INTF_OP(job_progress, dns_request, dns_progress),
	INTF_OP(interface_close, dns_request, dns_resolv_close),
};
constexpr interface_descriptor dns_resolv_desc = INTF_DESC(dns_request, resolv, dns_resolv_ops);
constexpr interface_operation dns_socket_ops[] = {
	INTF_OP(xfer_deliver, dns_request, dns_xfer_deliver),
	INTF_OP(interface_close, dns_request, dns_xfer_close),
};
constexpr interface_descriptor dns_socket_desc = INTF_DESC(dns_request, socket, dns_socket_ops);

} // namespace

int dns_start(object_interface* resolv, const char* name, sockaddr* sa) {
	if (!dns_servers.count)
		return DNS_ENXIO_NO_NAMESERVER;
	// A name with a dot is asked as it stands. Others try each suffix in turn and the bare name
	// last.
	size_t search_len = strchr(name, '.') ? 0 : dns_servers.search_len;
	// id and recursion rely on the zeroed memory. The search list is copied into the tail because
	// apply_dns_settings may free the original during the lookup.
	auto* req = static_cast<dns_request*>(zalloc(sizeof(dns_request) + search_len));
	if (!req)
		return DNS_ENOMEM;
	ref_init(&req->refcnt, nullptr);
	intf_init(&req->resolv, &dns_resolv_desc, &req->refcnt);
	intf_init(&req->socket, &dns_socket_desc, &req->refcnt);
	timer_init(&req->timer, TIMER_INIT(dns_request, timer, dns_timer_fired), &req->refcnt);
	if (sa)
		memcpy(&req->address.sa, sa, sizeof(req->address.sa));
	if (search_len)
		memcpy(req->search_list, dns_servers.search, search_len);
	req->search = dns_name{req->search_list, 0, search_len};
	req->qtype = (dns_servers.ipv6_count && dns_have_ipv6()) ? DNS_TYPE_AAAA : DNS_TYPE_A;
	req->qtype_now = req->qtype;
	req->buf.hdr.flags = htons(DNS_FLAG_RD);
	req->buf.hdr.qdcount = htons(1);
	req->name = dns_name{req->buf.bytes, sizeof(dns_header), DNS_NAME_LIMIT};

	int rc = dns_encode(name, &req->name);
	// An overlong name shows up here because dns_encode counts past the buffer. 255 bytes after
	// the 12-byte header just fill DNS_NAME_LIMIT.
	if (rc >= 0 && size_t(rc) > DNS_MAX_NAME_LEN)
		rc = DNS_EINVAL;
	if (rc >= 0) {
		req->offset = sizeof(dns_header) + size_t(rc) - 1;
		rc = dns_question(req);
	}
	if (rc == 0) {
		// The source port is drawn from random(): keep it from the tick count.
		net_random_reseed();
		rc = xfer_open_socket(&req->socket, SOCK_DGRAM, nullptr, nullptr);
	}
	if (rc == 0) {
		// The first send is left to the timer, so the caller's interface is plugged in before any
		// result can arrive.
		retry_timer_start_fixed(&req->timer, 0);
		interface_plug_plug(&req->resolv, resolv);
	}
	// Gives up this function's own reference on success and failure alike, so req must not be
	// touched afterwards.
	ref_put(&req->refcnt);
	return rc < 0 ? rc : 0;
}

RESOLVER(RESOLVER_ORDER_DNS) dns_resolver = {.name = "DNS", .resolv = dns_start};
SETTINGS_APPLICATOR(SETTINGS_APPLICATOR_ORDER_DNS) dns_applicator = {.apply = apply_dns_settings};

} // namespace tarn
