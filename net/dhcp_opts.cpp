// DHCP option blocks. Every walk is bounded by the block's used length, and an item
// that claims more bytes than remain ends it, so a malformed block only shortens a search.
#include "net/dhcp_opts.h"
#include "libc/string.h"

namespace tarn {

namespace {

uint8_t* bytes(dhcp_options* options) { return static_cast<uint8_t*>(options->data); }

// Finds `want` among the items in [offset, end); END ends the search unless it is sought.
int find_in(dhcp_options* options, size_t offset, size_t end, unsigned want) {
	const uint8_t* p = bytes(options);
	while (offset < end) {
		unsigned t = p[offset];
		if (t == DHCP_PAD) {
			offset++;
			continue;
		}
		if (t == DHCP_END)
			return want == DHCP_END ? static_cast<int>(offset) : DHCPOPTS_ENOENT;
		// The test subtracts from what remains instead of adding to offset, so it cannot overflow.
		// With 5 bytes left and a length byte of 4, only 3 payload bytes remain and the search
		// ends.
		if (end - offset < 2 || end - offset - 2 < p[offset + 1])
			return DHCPOPTS_ENOENT;
		if (t == want)
			return static_cast<int>(offset);
		offset += 2 + p[offset + 1];
	}
	return DHCPOPTS_ENOENT;
}

} // namespace

// Whatever already lies in the buffer is parsed, not cleared, so the caller must have filled or
// zeroed all alloc_len bytes beforehand.
void dhcpopt_init(dhcp_options* options, void* data, size_t alloc_len, int (*realloc)(dhcp_options*, size_t)) {
	options->data = data;
	options->alloc_len = alloc_len;
	options->realloc = realloc;
	dhcpopt_update_used_len(options);
}

// Walks the whole allocation and, unlike find_in, carries on past END. PAD between items counts,
// trailing PAD does not: for 0, 53, 1, 5, 0, 255, 0, 0 the result is 6.
void dhcpopt_update_used_len(dhcp_options* options) {
	const uint8_t* p = bytes(options);
	size_t offset = 0, used = 0, end = options->alloc_len;
	while (offset < end) {
		unsigned t = p[offset];
		if (t == DHCP_PAD) {
			offset++;
			continue;
		}
		size_t size = 1;
		if (t != DHCP_END) {
			if (end - offset < 2)
				break;
			size = 2 + p[offset + 1];
		}
		if (size > end - offset)
			break;
		offset += size;
		used = offset;
	}
	options->used_len = used;
}

int find_dhcp_option(dhcp_options* options, unsigned tag, int* encap_offset) {
	if (tag == 0)
		return DHCPOPTS_ENOENT;
	if (!DHCP_IS_ENCAP_OPT(tag))
		return find_in(options, 0, options->used_len, tag);
	int encap = find_in(options, 0, options->used_len, DHCP_ENCAPSULATOR(tag));
	if (encap < 0)
		return encap;
	// Reported even when the sub-option itself is then not found; set_dhcp_option relies on this
	// to insert into an existing encapsulator.
	if (encap_offset)
		*encap_offset = encap;
	size_t start = static_cast<size_t>(encap) + 2;
	return find_in(options, start, start + bytes(options)[encap + 1], DHCP_ENCAPSULATED(tag));
}

// Inserts, replaces and deletes by one method: the size difference shifts everything behind the
// option, then the new bytes are written into the gap.
int set_dhcp_option(dhcp_options* options, unsigned tag, const void* data, size_t len) {
	// PAD and END are not options: storing under their numbers would corrupt the walk.
	if (tag == 0 || DHCP_ENCAPSULATED(tag) == DHCP_PAD || DHCP_ENCAPSULATED(tag) == DHCP_END)
		return DHCPOPTS_ENOTTY;
	// New options go in front of END, because find_in would not see anything placed behind it.
	int creation = find_in(options, 0, options->used_len, DHCP_END);
	if (creation < 0)
		creation = static_cast<int>(options->used_len);
	int encap = -1;
	int offset = find_dhcp_option(options, tag, &encap);
	size_t old_size = offset >= 0 ? 2 + bytes(options)[offset + 1] : 0;
	// Both sizes include the tag and length bytes, so at most 253 data bytes are accepted.
	size_t new_size = len ? len + 2 : 0;
	if (new_size > 255)
		return DHCPOPTS_ENOSPC;
	bool encapsulated = DHCP_IS_ENCAP_OPT(tag);
	if (encapsulated) {
		if (encap < 0) {
			// Deleting what is not there must not create (or fail to create) anything.
			if (!len)
				return creation;
			static const uint8_t end_only = DHCP_END;
			// A new encapsulator starts with just an inner END; the sub-option is then inserted in
			// front of it.
			encap = set_dhcp_option(options, DHCP_ENCAPSULATOR(tag), &end_only, 1);
			if (encap < 0)
				return encap;
		}
		creation = encap + 2;
	}
	if (offset < 0) {
		if (!len)
			return creation;
		offset = creation;
	}
	ssize_t delta = static_cast<ssize_t>(new_size) - static_cast<ssize_t>(old_size);
	if (encapsulated && bytes(options)[encap + 1] + delta > 255)
		return DHCPOPTS_ENOSPC;
	// Read only now, since creating the encapsulator above may have lengthened the block.
	size_t old_used = options->used_len;
	size_t new_used = old_used + delta;
	if (new_used > options->alloc_len) {
		size_t old_alloc = options->alloc_len;
		int rc = options->realloc(options, new_used);
		if (rc != 0)
			return rc;
		// Fresh space must be zero to keep the rule that bytes beyond used_len are PAD.
		memset(bytes(options) + old_alloc, 0, options->alloc_len - old_alloc);
	}
	uint8_t* p = bytes(options);
	if (encapsulated)
		p[encap + 1] = static_cast<uint8_t>(p[encap + 1] + delta);
	size_t after = static_cast<size_t>(offset) + old_size;
	// Replacing 4 data bytes by 1 at offset 10 with 30 bytes used moves bytes 16 to 29 down to 13,
	// and the 3 bytes left over at the end become PAD.
	memmove(p + offset + new_size, p + after, old_used - after);
	if (new_used < old_used)
		memset(p + new_used, 0, old_used - new_used);
	options->used_len = new_used;
	if (new_used < options->alloc_len) {
		int rc = options->realloc(options, new_used);
		if (rc != 0)
			return rc;
		// The hook may have moved the data, so the old pointer must not be used again.
		p = bytes(options);
	}
	if (len) {
		p[offset] = static_cast<uint8_t>(DHCP_ENCAPSULATED(tag));
		p[offset + 1] = static_cast<uint8_t>(len);
		memcpy(p + offset + 2, data, len);
	}
	// A length of 1 or less means that at most the inner END is left, so the whole encapsulator is
	// removed.
	if (encapsulated && p[encap + 1] <= 1) {
		int rc = set_dhcp_option(options, DHCP_ENCAPSULATOR(tag), nullptr, 0);
		if (rc < 0)
			return rc;
	}
	return offset;
}

int dhcpopt_store(dhcp_options* options, unsigned tag, const void* data, size_t len) {
	int offset = set_dhcp_option(options, tag, data, len);
	return offset < 0 ? offset : 0;
}

int dhcpopt_fetch(dhcp_options* options, unsigned tag, void* data, size_t len) {
	// END has no length byte, so it must not reach the code below that reads one.
	if (DHCP_ENCAPSULATED(tag) == DHCP_END)
		return DHCPOPTS_ENOENT;
	int offset = find_dhcp_option(options, tag, nullptr);
	if (offset < 0)
		return offset;
	const uint8_t* p = bytes(options) + offset;
	size_t optlen = p[1];
	memcpy(data, p + 2, len < optlen ? len : optlen);
	// The full length is returned even if the copy was cut: a 16-byte option read with len 4
	// copies 4 bytes and returns 16.
	return static_cast<int>(optlen);
}

int dhcpopt_no_realloc(dhcp_options* options, size_t new_len) {
	// alloc_len stays as it is, so a block that has shrunk can grow again up to the size of its
	// buffer.
	return new_len <= options->alloc_len ? 0 : DHCPOPTS_ENOSPC_FIXED;
}

} // namespace tarn
