#pragma once
// URIs: parsing, formatting with percent-encoding, resolving relative references.
#include "core/refcnt.h"
#include "support/types.h"

namespace tarn {

struct sockaddr;

// Field indices, in formatting order.
enum uri_field : unsigned {
	URI_SCHEME = 0,
	URI_OPAQUE,
	URI_USER,
	URI_PASSWORD,
	URI_HOST,
	URI_PORT,
	URI_PATH,
	URI_QUERY,
	URI_FRAGMENT,
	URI_FIELDS
};

// One allocation: the record, then the text of every field. Fields are absent (null)
// when not present; their texts are percent-decoded, except that an escape whose byte
// would change how the text parses again (a NUL anywhere, "/" in a path or opaque part,
// ":" in a host) is kept as it was written.
struct uri {
	refcount refcnt;
	const char* scheme;
	const char* opaque;
	const char* user;
	const char* password;
	const char* host;
	const char* port;
	const char* path;
	const char* query;
	const char* fragment;
};

const char* uri_field_text(const uri* u, unsigned field);

inline uri* uri_get(uri* u) { return ref_get_obj(u); }
inline void uri_put(uri* u) { ref_put_obj(u); }

uri* uri_parse(const char* text);
// snprintf-style: returns the full length; an absent URI gives an empty text.
size_t uri_format(const uri* u, char* buf, size_t len);
char* uri_format_alloc(const uri* u);
uri* uri_duplicate(const uri* u);
unsigned int uri_port_or_default(const uri* u, unsigned int default_port);
// Whether the port, when there is one, is a whole number a socket can carry (0-65535).
bool uri_port_valid(const uri* u);
uri* uri_resolve(const uri* base, uri* relative);
char* uri_resolve_path(const char* base_path, const char* relative_path);
uri* uri_for_tftp_server(const sockaddr* server, const char* filename);

// The working URI against which transfers opened by URI are resolved.
extern uri* cwuri;
void change_working_uri(uri* u);

size_t uri_percent_decode(const char* text, char* buf, size_t len);
size_t uri_percent_encode(unsigned field, const void* raw, size_t raw_len, char* buf, size_t len);
size_t uri_percent_encode_string(unsigned field, const char* raw, char* buf, size_t len);

// "%08x-%04x-..." of 16 bytes in stored order, in a static buffer.
const char* uuid_to_text(const uint8_t uuid[16]);

} // namespace tarn
