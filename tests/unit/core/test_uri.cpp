/*
 * Checks URI parsing, formatting, resolution, port reading and the building of TFTP URIs, mostly
 * from tables of input and expected text. The helpers turn a parsed URI into one line of quoted
 * fields or back into URI text, so a case is compared as a string. A small holder puts the
 * reference each call returns. Socket addresses go through a made-up address family registered
 * here, which the library finds by its family number or by its text prefix.
 */
#include <gtest/gtest.h>
#include <string>
#include "core/errno.h"
#include "core/malloc.h"
#include "core/socket.h"
#include "core/uri.h"

using namespace tarn;

namespace {

// A family of its own (number 0x7f) laid out like IPv4, so these tests do not depend on
// the network stack: "A.B.C.D" of the four address bytes.
constexpr sa_family_t AF_TEST = 0x7f;
// The family has to come first, since the struct is read through sockaddr pointers. The port has
// to sit where the library looks for it: the TFTP test sets it here and expects it in the URI.
struct sockaddr_test {
	sa_family_t family;
	uint16_t flags, port, scope;
	uint8_t addr[4];
	uint8_t pad[20];
};
// The text lives in a static buffer, so the next call overwrites it.
const char* test_ntoa(const sockaddr* sa) {
	static char buf[20];
	auto* t = reinterpret_cast<const sockaddr_test*>(sa);
	snprintf(buf, sizeof(buf), "%u.%u.%u.%u", t->addr[0], t->addr[1], t->addr[2], t->addr[3]);
	return buf;
}
// Writes only the address bytes; the family number is left to the caller.
int test_aton(const char* text, sockaddr* sa) {
	unsigned a, b, c, d;
	char tail;
	if (sscanf(text, "test:%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4)
		return -1;
	auto* t = reinterpret_cast<sockaddr_test*>(sa);
	uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
	memcpy(t->addr, bytes, 4);
	return 0;
}

} // namespace

SOCKADDR_FAMILY("99") test_family = {AF_TEST, test_ntoa, test_aton};

namespace {

// Takes over the caller's reference and puts it on leaving scope. Do not copy one, as both copies
// would put the same reference.
struct uri_ptr {
	uri* u;
	explicit uri_ptr(uri* p) : u(p) {}
	~uri_ptr() { uri_put(u); }
	uri* operator->() const { return u; }
	uri* get() const { return u; }
};

std::string field(const uri* u, unsigned f) {
	const char* t = uri_field_text(u, f);
	return t ? std::string("'") + t + "'" : "-";
}
std::string fields(const uri* u) {
	std::string s;
	for (unsigned f = 0; f < URI_FIELDS; f++)
		s += field(u, f) + (f + 1 < URI_FIELDS ? " " : "");
	return s;
}
std::string format(const uri* u) {
	char buf[256];
	// The result is the full length even when the text was cut, so the check below catches a case
	// too long for the buffer.
	size_t n = uri_format(u, buf, sizeof(buf));
	EXPECT_LT(n, sizeof(buf));
	return buf;
}

} // namespace

// Fields in order: scheme opaque user password host port path query fragment.
TEST(Uri, ParseFieldsAndRoundTrip) {
	struct {
		const char* text;
		const char* fields;
		const char* formatted; // null: the text itself
	} cases[] = {
		{"http://u:p@h:8080/a/b?q=1#f", "'http' - 'u' 'p' 'h' '8080' '/a/b' 'q=1' 'f'", nullptr},
		{"tftp://10.0.0.1/pxe%20boot", "'tftp' - - - '10.0.0.1' - '/pxe boot' - -", nullptr},
		{"urn:uuid:x", "'urn' 'uuid:x' - - - - - - -", nullptr},
		{"http://[fe80::1]/x", "'http' - - - '[fe80::1]' - '/x' - -", nullptr},
		{"http://[fe80::1]:81/x", "'http' - - - '[fe80::1]' '81' '/x' - -", nullptr},
		{"http://h", "'http' - - - 'h' - - - -", nullptr},
		{"http://h?q", "'http' - - - 'h' - - 'q' -", nullptr},
		{"file", "- - - - - - 'file' - -", nullptr},
		{"../a/b?x#y", "- - - - - - '../a/b' 'x' 'y'", nullptr},
		{"//host/x", "- - - - - - '//host/x' - -", nullptr},
		{"?q", "- - - - - - - 'q' -", nullptr},
		{"#f", "- - - - - - - - 'f'", nullptr},
		{"", "- - - - - - - - -", nullptr},
		{"http://h/x##params=1&a=b", "'http' - - - 'h' - '/x' - -", "http://h/x"},
		{"http://h/a#b##params", "'http' - - - 'h' - '/a' - 'b'", "http://h/a#b"},
		{"http://h/%c3%a9", "'http' - - - 'h' - '/\xc3\xa9' - -", "http://h/%C3%A9"},
		{"http://h/a%3fb", "'http' - - - 'h' - '/a?b' - -", "http://h/a%3Fb"},
		{"http://h/50%", "'http' - - - 'h' - '/50%' - -", "http://h/50%25"},
		{"http://u@", "'http' - 'u' - '' - - - -", nullptr},
		// Escapes that would change the parse if decoded stay in the text.
		{"http://h/a%2Fb%00c", "'http' - - - 'h' - '/a%2Fb%00c' - -", nullptr},
		{"file:/%2Fx", "'file' - - - - - '/%2Fx' - -", nullptr},
		{"http://a%3A1/", "'http' - - - 'a%3A1' - '/' - -", nullptr},
		{"urn:%2Fx", "'urn' '%2Fx' - - - - - - -", nullptr},
		// A "]" ending the port is escaped, or the host would read as a bracketed literal.
		{"%0f://:%5d", "'\x0f' - - - '' ']' - - -", "%0F://:%5D"},
		{"http://[::1]:8%5d/", "'http' - - - '[::1]' '8]' '/' - -", "http://[::1]:8%5D/"},
	};
	for (auto& c : cases) {
		uri_ptr u(uri_parse(c.text));
		ASSERT_NE(u.get(), nullptr);
		EXPECT_EQ(fields(u.get()), c.fields) << c.text;
		std::string text = format(u.get());
		EXPECT_EQ(text, c.formatted ? c.formatted : c.text);
		uri_ptr again(uri_parse(text.c_str()));
		EXPECT_EQ(fields(again.get()), fields(u.get())) << c.text;
	}
}

TEST(Uri, FormatMeasuresTruncatesAndEncodesPerField) {
	uri_ptr u(uri_parse("http://h/x"));
	EXPECT_EQ(uri_format(u.get(), nullptr, 0), 10u);
	char small[5];
	// Five bytes hold "http" and the terminator, yet the full length still comes back.
	EXPECT_EQ(uri_format(u.get(), small, sizeof(small)), 10u);
	EXPECT_STREQ(small, "http");
	char empty[4] = "zz";
	// A null URI formats as the empty string, and the terminator is still written over the old
	// contents.
	EXPECT_EQ(uri_format(nullptr, empty, sizeof(empty)), 0u);
	EXPECT_STREQ(empty, "");
	char* alloc = uri_format_alloc(u.get());
	EXPECT_STREQ(alloc, "http://h/x");
	// The allocated text belongs to the caller and has to go back to the library's own heap.
	tarn::free(alloc);

	char buf[64];
	// Two letters stay as they are and five characters become three each: 2 + 15 = 17.
	EXPECT_EQ(uri_percent_encode_string(URI_SCHEME, "a b/=&%", buf, sizeof(buf)), 17u);
	EXPECT_STREQ(buf, "a%20b%2F%3D%26%25");
	// What is escaped depends on the field. A path keeps "/" and "=" but not ":", "@", "?" or "#",
	// which could be read as delimiters.
	uri_percent_encode_string(URI_PATH, "/a:b@c?d#e=f", buf, sizeof(buf));
	EXPECT_STREQ(buf, "/a%3Ab%40c%3Fd%23e=f");
	// Brackets and colons stay, or an IPv6 literal would no longer read as a host.
	uri_percent_encode_string(URI_HOST, "[::1]", buf, sizeof(buf));
	EXPECT_STREQ(buf, "[::1]");
	// The public decoder decodes everything, one-digit escapes included.
	char dec[16];
	// "%2F" gives "/", "%4" gives byte 4 because the next character is no hex digit, and "%zz"
	// stays as it is: 7 bytes.
	EXPECT_EQ(uri_percent_decode("a%2Fb%4%zz", dec, sizeof(dec)), 7u);
	EXPECT_EQ(std::string(dec, 7), "a/b\x04%zz");
}

TEST(Uri, Resolve) {
	// A relative part replaces its own component and drops what follows it: "?q" loses the old
	// fragment, "#f" keeps the query. "//other/x" counts as a path here, so the host stays "h".
	struct {
		const char* base;
		const char* relative;
		const char* resolved;
	} cases[] = {
		{"http://h/dir/index", "file", "http://h/dir/file"},
		{"http://h/a?b#c", "?q", "http://h/a?q"},
		{"http://h/a?b#c", "#f", "http://h/a?b#f"},
		{"http://h/a?b#c", "", "http://h/a?b#c"},
		{"http://h/boot/pxe/menu", "../x", "http://h/boot/x"},
		{"http://h/a/b", "./c", "http://h/a/c"},
		{"http://h/a/b", "/abs?z", "http://h/abs?z"},
		{"http://h", "x", "http://h/x"},
		{"http://u:p@h:1/a/b", "../../..", "http://u:p@h:1/"},
		{"http://h/a", "tftp://o/z", "tftp://o/z"},
		{"http://h/a", "//other/x", "http://h//other/x"},
	};
	for (auto& c : cases) {
		uri_ptr base(uri_parse(c.base));
		uri_ptr rel(uri_parse(c.relative));
		uri_ptr res(uri_resolve(base.get(), rel.get()));
		EXPECT_EQ(format(res.get()), c.resolved) << c.base << " + " << c.relative;
	}
	uri_ptr rel(uri_parse("x"));
	uri_ptr same(uri_resolve(nullptr, rel.get()));
	// Without a base the relative URI itself comes back, with a further reference, as both holders
	// put it.
	EXPECT_EQ(same.get(), rel.get());
}

TEST(Uri, ResolvePath) {
	// The base loses everything after its last slash before the relative path is applied:
	// "/boot/pxe/menu" leaves "/boot/pxe/", and "../x" then gives "/boot/x". Extra ".." steps stop
	// at the root.
	struct {
		const char* base;
		const char* rel;
		const char* out;
	} cases[] = {{"/boot/pxe/menu", "../x", "/boot/x"},
		     {"/a/b", "./c", "/a/c"},
		     {"/", "x", "/x"},
		     {"noslash", "x", "./x"},
		     {"/a/b", "..", "/"},
		     {"/a/b", ".", "/a/"},
		     {"/a/b/c", ".././../d", "/d"},
		     {"/a/b", "/x", "/x"}};
	for (auto& c : cases) {
		char* r = uri_resolve_path(c.base, c.rel);
		EXPECT_STREQ(r, c.out) << c.base << " + " << c.rel;
		tarn::free(r);
	}
}

TEST(Uri, WorkingUriFollowsChanges) {
	uri_ptr first(uri_parse("http://h/dir/boot.efi"));
	uri_ptr second(uri_parse("x.efi"));
	change_working_uri(first.get());
	// A relative URI is resolved against the working URI already set, so only the file name
	// changes.
	change_working_uri(second.get());
	EXPECT_EQ(format(cwuri), "http://h/dir/x.efi");
	// Null clears the working URI, which is global and would otherwise carry over into later
	// tests.
	change_working_uri(nullptr);
	EXPECT_EQ(cwuri, nullptr);
}

// A port is read as strtoul reads it, but only a whole number up to 65535 is valid:
// anything else would reach another port.
TEST(Uri, PortOrDefaultAndValidity) {
	struct {
		const char* text;
		unsigned port;
		bool valid;
	} cases[] = {
		{"http://h:0x50/", 80, true},
		{"http://h:8080/", 8080, true},
		{"http://h:010/", 8, true},
		{"http://h/", 99, true},
		{"http://h:65535/", 65535, true},
		{"http://h:0/", 0, true},
		{"http://h:/", 99, true},
		{"http://h:65536/", 65536, false},
		{"http://h:65616/", 65616, false},
		{"http://h:99999/", 99999, false},
		{"http://h:0x10050/", 0x10050, false},
		{"http://h:80abc/", 80, false},
		{"http://h:0x/", 0, false},
		{"http://h:-1/", unsigned(-1), false},
		{"http://h:%2080/", 80, false},
		{"http://h:+80/", 80, false},
		{"http://h:99999999999999999999/", unsigned(-1), false},
	};
	for (auto& c : cases) {
		uri_ptr u(uri_parse(c.text));
		// Value and validity are separate answers. "80abc" reads as 80 from its leading digits but
		// is not valid, and an empty port counts as none, giving the default.
		EXPECT_EQ(uri_port_or_default(u.get(), 99), c.port) << c.text;
		EXPECT_EQ(uri_port_valid(u.get()), c.valid) << c.text;
	}
	// A null URI has no port, so it gives the default and counts as valid.
	EXPECT_EQ(uri_port_or_default(nullptr, 7), 7u);
	EXPECT_TRUE(uri_port_valid(nullptr));
}

TEST(Uri, ForTftpServer) {
	sockaddr_test server{};
	server.family = AF_TEST;
	uint8_t addr[4] = {10, 0, 0, 1};
	memcpy(server.addr, addr, 4);
	auto* sa = reinterpret_cast<sockaddr*>(&server);
	// The server's port is still zero, which leaves the port out of the URI.
	uri_ptr plain(uri_for_tftp_server(sa, "pxelinux.0"));
	EXPECT_EQ(format(plain.get()), "tftp://10.0.0.1/pxelinux.0");
	server.port = htons(69);
	// A drive letter is an opaque part, not a scheme of its own: the name stays whole.
	uri_ptr drive(uri_for_tftp_server(sa, "C:\\boot file"));
	EXPECT_EQ(fields(drive.get()), "'tftp' - - - '10.0.0.1' '69' '/C:\\boot file' - -");
	// A name that is a full URI of its own wins over the server address.
	uri_ptr http(uri_for_tftp_server(sa, "http://h/x"));
	EXPECT_EQ(format(http.get()), "http://h/x");
	// An all-zero address has no registered family and so no text form, hence no URI.
	sockaddr none{};
	EXPECT_EQ(uri_for_tftp_server(&none, "pxelinux.0"), nullptr);
	EXPECT_EQ(uri_for_tftp_server(sa, ""), nullptr);
	EXPECT_EQ(uri_for_tftp_server(sa, nullptr), nullptr);
}

TEST(Uri, UuidText) {
	uint8_t uuid[16];
	for (int i = 0; i < 16; i++)
		uuid[i] = static_cast<uint8_t>(i * 0x11);
	// Byte i is i * 0x11, so each byte shows its position: they are printed in stored order,
	// without swapping.
	EXPECT_STREQ(uuid_to_text(uuid), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(SockaddrFamilies, TextConversions) {
	sockaddr zero{};
	// Family 0 has no entry, so there is no text for it.
	EXPECT_EQ(sockaddr_to_text(&zero), nullptr);
	sockaddr sa{};
	EXPECT_EQ(text_to_sockaddr("test:10.0.0.1", &sa), 0);
	// test_aton() does not set this; text_to_sockaddr() fills it in from the matching entry.
	EXPECT_EQ(sa.sa_family, AF_TEST);
	EXPECT_STREQ(sockaddr_to_text(&sa), "10.0.0.1");
	EXPECT_EQ(text_to_sockaddr("foo", &sa), -0x1c386082);
}
