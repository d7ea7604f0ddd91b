// TEMPORARY: the console layer owns ansi_escape_process. Until it lands, this weak
// definition lets the firmware console parse its output; the console layer's own
// (strong) definition replaces it at link time, and this file is then deleted.
#include "core/ansiesc.h"

namespace tarn {

__attribute__((weak)) int ansi_escape_process(ansi_escape_context* ctx, int c) {
	if (ctx->count == 0) {
		if (c != static_cast<int>(ESC))
			return c;
		ctx->count = 1;
		for (int& p : ctx->params)
			p = -1;
		ctx->function = 0;
		return -1;
	}
	if (c == '[')
		return -1;
	if (c >= '0' && c <= '9') {
		int& p = ctx->params[ctx->count - 1];
		if (p < 0)
			p = 0;
		p = p * 10 + (c - '0');
		return -1;
	}
	if (c == ';') {
		if (++ctx->count > ANSIESC_MAX_PARAMS)
			ctx->count = 0;
		return -1;
	}
	ctx->function = (ctx->function << 8) | static_cast<uint32_t>(c & 0xff);
	if ((c >= 0x20 && c <= 0x2f) || c == '?')
		return -1;
	int count = ctx->count;
	ctx->count = 0;
	for (const ansi_escape_handler* h = ctx->handlers; h && h->function; h++) {
		if (h->function == ctx->function) {
			h->handle(ctx, count, ctx->params);
			break;
		}
	}
	return -1;
}

} // namespace tarn
