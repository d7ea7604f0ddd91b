/*
 * Formats text as UTF-16 by giving vcprintf a per-character handler that stores into a bounded
 * buffer and drops what does not fit, while the running length still counts it.
 */
#include "efi/strings.h"
#include "libc/vsprintf.h"

namespace tarn {

namespace {
struct wide_context {
	printf_context ctx;
	char16_t* buf;
	size_t max_len; // characters that fit before the NUL
};

void wide_handler(printf_context* ctx, unsigned int c) {
	// The cast holds because ctx is the first member of wide_context.
	auto* wctx = reinterpret_cast<wide_context*>(ctx);
	if (ctx->len < wctx->max_len)
		wctx->buf[ctx->len] = static_cast<char16_t>(c);
}
} // namespace

int wide_vsnprintf(char16_t* buf, size_t size, const char* fmt, va_list args) {
	wide_context wctx = {{wide_handler, 0}, buf, size ? size - 1 : 0};
	size_t len = vcprintf(&wctx.ctx, fmt, args);
	if (size)
		buf[len < wctx.max_len ? len : wctx.max_len] = 0;
	return static_cast<int>(len);
}

int wide_snprintf(char16_t* buf, size_t size, const char* fmt, ...) {
	va_list args;
	va_start(args, fmt);
	int len = wide_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return len;
}

} // namespace tarn
