#pragma once
// Knobs of the host's stand-ins for the platform services.
#include "support/types.h"

namespace tarn::test {

// user_realloc refuses blocks larger than this (0: no limit).
extern size_t user_memory_limit;
// Blocks user_realloc has handed out and not yet freed.
extern size_t user_memory_blocks;
// What efi_get_time reports.
extern int64_t wall_clock;

} // namespace tarn::test
