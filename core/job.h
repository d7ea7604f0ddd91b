#pragma once
// Job control: the progress of a long-running activity, asked over its job interface.
// Closing the interface ends the job; there is no separate abort.
#include "core/interface.h"

namespace tarn {

struct job_progress_record {
	uint64_t completed;
	uint64_t total;   // 0 when not known
	char message[32]; // NUL-terminated; empty for none
};

// Generic operation: fills `progress` (zeroed first). Default: 0 with nothing filled.
int job_progress(object_interface* intf, job_progress_record* progress);

} // namespace tarn
