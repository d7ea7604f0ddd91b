#pragma once
// The ANSI escape parser of the console layer: a console that cannot interpret escape
// sequences itself feeds its output through it and gets calls of its own handlers.
#include "support/types.h"

namespace tarn {

constexpr int ANSIESC_MAX_PARAMS = 5;
constexpr uint32_t ESC = 0x1b;

struct ansi_escape_context;

struct ansi_escape_handler {
	// The final character, or the intermediate characters followed by it ('?' * 256 + 'h').
	uint32_t function;
	void (*handle)(ansi_escape_context* ctx, int count, int params[]);
};

struct ansi_escape_context {
	const ansi_escape_handler* handlers; // ended by an entry whose function is 0
	int count;                           // 0: not in a sequence; else parameters begun
	int params[ANSIESC_MAX_PARAMS];      // -1: absent
	uint32_t function;
};

// Returns the character when it is ordinary output, -1 when the parser consumed it.
int ansi_escape_process(ansi_escape_context* ctx, int c);

} // namespace tarn
