/*
 * Collects lines in one growing heap string, separated by NULs. Each append takes input through
 * the first LF, and buffered_line then finds the newest line by scanning back from the end.
 */
#include "core/linebuf.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "libc/string.h"

namespace tarn {

static constexpr unsigned LINEBUF_OBJECT = error_object(core_object::linebuf);
static constexpr int EINVAL_LINEBUF = make_error(EINVAL, LINEBUF_OBJECT);
static constexpr int ENOMEM_LINEBUF = make_error(ENOMEM, LINEBUF_OBJECT);
static constexpr int ENOBUFS_LINEBUF = make_error(ENOBUFS, LINEBUF_OBJECT);
static_assert(EINVAL_LINEBUF == -0x1c062082 && ENOMEM_LINEBUF == -0x31062089);

ssize_t line_buffer_append(line_buffer* linebuf, const char* data, size_t len) {
	const char* lf = static_cast<const char*>(memchr(data, '\n', len));
	size_t take = lf ? static_cast<size_t>(lf - data) + 1 : len;
	// A NUL in the input would later be mistaken for the end of a line.
	if (memchr(data, '\0', take))
		return EINVAL_LINEBUF;
	// The stored length never exceeds the maximum, so this subtraction cannot wrap.
	if (take > LINE_BUFFER_MAX - linebuf->len)
		return ENOBUFS_LINEBUF;
	// One spare byte keeps the stored text terminated while a line is incomplete.
	char* grown = static_cast<char*>(realloc(linebuf->data, linebuf->len + take + 1));
	if (!grown)
		return ENOMEM_LINEBUF;
	linebuf->data = grown;
	memcpy(grown + linebuf->len, data, take);
	linebuf->len += take;
	grown[linebuf->len] = '\0';
	if (lf) {
		grown[linebuf->len - 1] = '\0';
		// The CR may have come in an earlier append. "ab\r\n" makes the length 4, then 3, leaving
		// one NUL after "ab".
		if (linebuf->len > 1 && grown[linebuf->len - 2] == '\r') {
			grown[linebuf->len - 2] = '\0';
			linebuf->len--;
		}
	}
	linebuf->consumed = take;
	return static_cast<ssize_t>(take);
}

char* buffered_line(line_buffer* linebuf) {
	// An append of zero bytes clears consumed, so an old line is not reported again.
	if (!linebuf->len || !linebuf->consumed || linebuf->data[linebuf->len - 1] != '\0')
		return nullptr;
	// The line starts after the NUL that ended the previous one.
	char* end = linebuf->data + linebuf->len - 1;
	char* start = end;
	while (start > linebuf->data && start[-1] != '\0')
		start--;
	return start;
}

void empty_line_buffer(line_buffer* linebuf) {
	free(linebuf->data);
	*linebuf = line_buffer{};
}

} // namespace tarn
