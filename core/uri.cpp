/*
 * Splits URI text into fields, formats them back, and resolves relative references. Parsing cuts
 * one private copy of the text in place, and the fields point into the bytes behind the record, so
 * they live exactly as long as it does. Formatting and duplicating walk the same member table by
 * field index. Code that builds a new URI fills a temporary record with borrowed pointers and
 * passes it to uri_duplicate, which gathers the texts into one allocation.
 */
#include "core/uri.h"
#include "core/base16.h"
#include "core/malloc.h"
#include "core/socket.h"
#include "core/textbuf.h"
#include "libc/ctype.h"
#include "libc/stdio.h"
#include "libc/stdlib.h"
#include "libc/string.h"

namespace tarn {

uri* cwuri;

// Indexed by uri_field, so its order must match the enum; uri_format also relies on it for the
// order of the output.
static const char* uri::*const field_members[URI_FIELDS] = {
	&uri::scheme, &uri::opaque, &uri::user,  &uri::password, &uri::host,
	&uri::port,   &uri::path,   &uri::query, &uri::fragment,
};

const char* uri_field_text(const uri* u, unsigned field) { return u->*field_members[field]; }

// Characters encoded in each field on top of "%" and everything outside 0x21-0x7e. A
// port ending in "]" would make its host look like a bracketed literal without a port.
static const char* const field_reserved[URI_FIELDS] = {
	"/#:@?=&", "#", "/#:@?", "/#:@?", "/#@?", "/#:@?]", "#:@?", "#:@?", "/#:@?",
};

// Bytes whose escape is kept in the field text: decoding them would change how the
// formatted text parses again (and a NUL would cut the field short).
static bool escape_kept(unsigned field, int byte) {
	// Decoding "a%2Fb" in a path would create a second segment, and "h%3A80" in a host would
	// format as host and port.
	switch (byte) {
	case 0:
		return true;
	case '/':
		return field == URI_PATH || field == URI_OPAQUE;
	case ':':
		return field == URI_HOST;
	default:
		return false;
	}
}

// Valid only for a character that already passed isxdigit.
static int hexval(char c) { return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10; }

// Decodes "%" and one or two hex digits; `field` >= URI_FIELDS keeps no escape.
static size_t percent_decode(unsigned field, const char* text, char* buf, size_t len) {
	size_t used = 0;
	// Counts bytes past `len` without storing them, and no NUL is added: terminating is left to
	// the caller.
	auto put = [&](char c) {
		if (used < len)
			buf[used] = c;
		used++;
	};
	while (*text) {
		if (text[0] != '%' || !isxdigit(text[1])) {
			put(*text++);
			continue;
		}
		// text[1] is a hex digit here, so text[2] is at worst the terminating NUL. "%4g" gives
		// byte 4, then "g".
		size_t digits = isxdigit(text[2]) ? 2 : 1;
		int byte = digits == 2 ? hexval(text[1]) * 16 + hexval(text[2]) : hexval(text[1]);
		if (field < URI_FIELDS && escape_kept(field, byte)) {
			for (size_t i = 0; i <= digits; i++)
				put(text[i]);
		} else {
			put(static_cast<char>(byte));
		}
		text += digits + 1;
	}
	return used;
}

size_t uri_percent_decode(const char* text, char* buf, size_t len) {
	return percent_decode(URI_FIELDS, text, buf, len);
}

static bool needs_encoding(unsigned field, uint8_t c) {
	return c < 0x21 || c > 0x7e || c == '%' || strchr(field_reserved[field], c);
}

// With `keep_escapes`, an escape the parser kept in the text is copied unchanged.
static void encode_into(bounded_text& out, unsigned field, const char* raw, size_t raw_len, bool keep_escapes) {
	static const char digits[] = "0123456789ABCDEF";
	for (size_t i = 0; i < raw_len; i++) {
		uint8_t c = static_cast<uint8_t>(raw[i]);
		// Only the "%" needs this exception: the two digits after it are in no reserved set and
		// pass through on the next turns.
		bool kept = keep_escapes && c == '%' && i + 2 < raw_len && isxdigit(raw[i + 1]) &&
			    isxdigit(raw[i + 2]) && escape_kept(field, hexval(raw[i + 1]) * 16 + hexval(raw[i + 2]));
		if (kept || !needs_encoding(field, c)) {
			out.put(static_cast<char>(c));
		} else {
			out.put('%');
			out.put(digits[c >> 4]);
			out.put(digits[c & 0xf]);
		}
	}
}

size_t uri_percent_encode(unsigned field, const void* raw, size_t raw_len, char* buf, size_t len) {
	// The input is raw bytes, not field text, so "%2F" becomes "%252F" and a NUL becomes "%00".
	bounded_text out{buf, len};
	encode_into(out, field, static_cast<const char*>(raw), raw_len, false);
	return out.finish();
}

size_t uri_percent_encode_string(unsigned field, const char* raw, char* buf, size_t len) {
	return uri_percent_encode(field, raw, strlen(raw), buf, len);
}

static char* cut(char* at) {
	*at = '\0';
	return at + 1;
}

uri* uri_parse(const char* text) {
	size_t text_len = strlen(text);
	// Zeroed memory makes every field absent until a cut below sets it.
	uri* u = static_cast<uri*>(zalloc(sizeof(uri) + text_len + 1));
	if (!u)
		return nullptr;
	char* raw = reinterpret_cast<char*>(u + 1);
	memcpy(raw, text, text_len + 1);

	if (char* params = strstr(raw, "##params"))
		*params = '\0';
	if (char* hash = strchr(raw, '#'))
		u->fragment = cut(hash);

	char* hier = raw;
	// The fragment is already cut off, so a colon inside it cannot pass for the end of a scheme.
	// Without a "/" after the colon the rest is opaque, any "?" included: "a:b?c" has the opaque
	// part "b?c" and no query.
	if (char* colon = strchr(raw, ':')) {
		u->scheme = raw;
		hier = cut(colon);
		if (*hier != '/') {
			u->opaque = hier;
			goto decode;
		}
	}
	if (char* question = strchr(hier, '?'))
		u->query = cut(question);
	// Text such as "?q" leaves the path absent rather than empty, which uri_resolve takes as
	// keeping the base's path.
	if (!*hier)
		goto decode;

	if (u->scheme && hier[0] == '/' && hier[1] == '/') {
		char* authority = hier + 2;
		if (char* slash = strchr(authority, '/')) {
			// Shift the authority left over the second "/" so it can end without
			// touching the path's leading "/".
			size_t n = static_cast<size_t>(slash - authority);
			// With "//h/p" the "h" moves to index 1 and the NUL goes to index 2, leaving "/p"
			// whole at index 3.
			memmove(authority - 1, authority, n);
			authority--;
			authority[n] = '\0';
			u->path = slash;
		}
		// The user part is cut off first, so in "u:p@h:80" the password search sees only "u:p" and
		// the port search only "h:80".
		if (char* at = strchr(authority, '@')) {
			u->user = authority;
			u->host = cut(at);
			if (char* colon = strchr(authority, ':'))
				u->password = cut(colon);
		} else {
			u->host = authority;
		}
		size_t host_len = strlen(u->host);
		if (!host_len || u->host[host_len - 1] != ']') {
			if (char* colon = strrchr(u->host, ':'))
				u->port = cut(colon);
		}
	} else {
		u->path = hier;
	}

decode:
	// Decoding waits until all cuts are made, so a decoded delimiter never splits a field. It can
	// run in place because the output is never longer than the input.
	for (unsigned f = 0; f < URI_FIELDS; f++) {
		char* field = const_cast<char*>(u->*field_members[f]);
		if (field)
			field[percent_decode(f, field, field, strlen(field))] = '\0';
	}
	ref_init(&u->refcnt, nullptr);
	return u;
}

size_t uri_format(const uri* u, char* buf, size_t len) {
	bounded_text out{buf, len};
	if (u) {
		for (unsigned f = 0; f < URI_FIELDS; f++) {
			const char* text = u->*field_members[f];
			if (!text)
				continue;
			if (f == URI_PASSWORD || f == URI_PORT)
				out.put(':');
			else if (f == URI_HOST && u->user)
				out.put('@');
			else if (f == URI_QUERY)
				out.put('?');
			else if (f == URI_FRAGMENT)
				out.put('#');
			encode_into(out, f, text, strlen(text), true);
			if (f == URI_SCHEME) {
				out.put(':');
				if (u->host) {
					out.put('/');
					out.put('/');
				}
			}
		}
	}
	return out.finish();
}

char* uri_format_alloc(const uri* u) {
	// The first pass has size 0, so it only counts and never touches the null buffer.
	size_t len = uri_format(u, nullptr, 0) + 1;
	char* text = static_cast<char*>(malloc(len));
	if (text)
		uri_format(u, text, len);
	return text;
}

uri* uri_duplicate(const uri* u) {
	// An empty field still takes one byte for its NUL, so it stays present in the copy, while an
	// absent one stays null.
	size_t total = 0;
	for (auto member : field_members)
		total += u->*member ? strlen(u->*member) + 1 : 0;
	uri* dup = static_cast<uri*>(zalloc(sizeof(uri) + total));
	if (!dup)
		return nullptr;
	char* text = reinterpret_cast<char*>(dup + 1);
	for (auto member : field_members) {
		if (const char* src = u->*member) {
			size_t n = strlen(src) + 1;
			memcpy(text, src, n);
			dup->*member = text;
			text += n;
		}
	}
	ref_init(&dup->refcnt, nullptr);
	return dup;
}

unsigned int uri_port_or_default(const uri* u, unsigned int default_port) {
	// An empty port ("http://h:/") is no port at all: the scheme's own.
	if (!u || !u->port || !*u->port)
		return default_port;
	// Base 0 accepts C prefixes: "0x50" is port 80 and "010" is port 8.
	return static_cast<unsigned int>(strtoul(u->port, nullptr, 0));
}

bool uri_port_valid(const uri* u) {
	if (!u || !u->port || !*u->port)
		return true;
	// The reading uri_port_or_default makes, but of the whole text and without a sign or
	// blanks, so that no text wraps round to another port.
	if (!isdigit(u->port[0]))
		return false;
	char* end;
	unsigned long port = strtoul(u->port, &end, 0);
	// Trailing text such as "80x" stops short of the NUL and fails; a number too large for strtoul
	// comes back as its maximum and fails the range test.
	return !*end && port <= 0xffff;
}

// Returns a string the caller must free. Only leading "." and ".." segments are resolved: base
// "/a/b/c" with "../d" goes from "/a/b" to "/a" and gives "/a/d".
char* uri_resolve_path(const char* base_path, const char* relative_path) {
	if (relative_path[0] == '/')
		return strdup(relative_path);
	char* dir = strdup(base_path);
	if (!dir)
		return nullptr;
	// The directory of a path: up to its last "/" ("/" when that is the first
	// character, "." when there is none).
	auto to_parent = [](char* d) {
		char* slash = strrchr(d, '/');
		if (!slash)
			strcpy(d, ".");
		else if (slash == d)
			d[1] = '\0';
		else
			*slash = '\0';
	};
	to_parent(dir);
	for (;;) {
		if (strncmp(relative_path, "./", 2) == 0) {
			relative_path += 2;
		} else if (strcmp(relative_path, ".") == 0) {
			// Leaves an empty remainder, so "." against "/a/b" gives "/a/", with the slash kept.
			relative_path += 1;
		} else if (strncmp(relative_path, "../", 3) == 0) {
			relative_path += 3;
			to_parent(dir);
		} else if (strcmp(relative_path, "..") == 0) {
			relative_path += 2;
			to_parent(dir);
		} else {
			break;
		}
	}
	size_t dir_len = strlen(dir);
	// The root directory already ends in "/", so no second one is added.
	bool slash = !dir_len || dir[dir_len - 1] != '/';
	size_t total = dir_len + slash + strlen(relative_path) + 1;
	char* resolved = static_cast<char*>(malloc(total));
	if (resolved) {
		strcpy(resolved, dir);
		if (slash)
			strcat(resolved, "/");
		strcat(resolved, relative_path);
	}
	free(dir);
	return resolved;
}

// The caller owns one reference to the result, which may be `relative` itself when it has a scheme
// or there is no base.
uri* uri_resolve(const uri* base, uri* relative) {
	if (relative->scheme || !base)
		return uri_get(relative);
	// A shallow copy that borrows the texts of both URIs; uri_duplicate must run before `path` is
	// freed.
	uri combined = *base;
	char* path = nullptr;
	if (relative->path) {
		path = uri_resolve_path(base->path ? base->path : "/", relative->path);
		if (!path)
			return nullptr;
		combined.path = path;
		combined.query = relative->query;
		combined.fragment = relative->fragment;
	} else if (relative->query) {
		combined.query = relative->query;
		combined.fragment = relative->fragment;
	} else if (relative->fragment) {
		combined.fragment = relative->fragment;
	}
	uri* resolved = uri_duplicate(&combined);
	free(path);
	return resolved;
}

void change_working_uri(uri* u) {
	// Resolving comes before the release because the old working URI is the base. A null `u`
	// clears it.
	uri* fresh = u ? uri_resolve(cwuri, u) : nullptr;
	uri_put(cwuri);
	cwuri = fresh;
}

uri* uri_for_tftp_server(const sockaddr* server, const char* filename) {
	if (!filename || !*filename)
		return nullptr;
	uri* parsed = uri_parse(filename);
	if (!parsed)
		return nullptr;
	// A full URI is used as it stands. A name like "c:boot" parses as scheme and opaque part, so
	// it is treated as a plain filename.
	if (parsed->scheme && !parsed->opaque)
		return parsed;
	uri_put(parsed);

	const char* host = server ? sockaddr_to_text(server) : nullptr;
	if (!host)
		return nullptr;
	char port[8] = {};
	if (unsigned port_num = ntohs(reinterpret_cast<const sockaddr_tcpip*>(server)->st_port))
		snprintf(port, sizeof(port), "%u", port_num);
	size_t path_len = strlen(filename) + 2;
	char* path = static_cast<char*>(malloc(path_len));
	if (!path)
		return nullptr;
	// The slash is added even if the filename starts with one, so "/x" becomes "//x". The name is
	// stored undecoded, and formatting escapes its special characters.
	path[0] = '/';
	strcpy(path + 1, filename);
	uri tftp{};
	tftp.scheme = "tftp";
	tftp.host = host;
	tftp.port = port[0] ? port : nullptr;
	tftp.path = path;
	uri* result = uri_duplicate(&tftp);
	free(path);
	return result;
}

const char* uuid_to_text(const uint8_t uuid[16]) {
	// Hyphens after bytes 4, 6, 8 and 10.
	static char text[37];
	// Bytes per group: 32 digits, 4 hyphens and the NUL fill the 37 characters. The next call
	// overwrites the text.
	static const uint8_t groups[] = {4, 2, 2, 2, 6};
	size_t pos = 0, byte = 0;
	for (uint8_t g : groups) {
		if (pos)
			text[pos++] = '-';
		pos += hex_encode(0, uuid + byte, g, text + pos, sizeof(text) - pos);
		byte += g;
	}
	return text;
}

} // namespace tarn
