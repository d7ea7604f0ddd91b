#pragma once
// Pending operations: unfinished background work (connections not yet closed cleanly)
// that "sync" waits to see finish.
#include "support/types.h"

namespace tarn {

struct pending_operations {
	int32_t count;
};

// The sum of every pending count.
extern int pending_total;

void pending_get(pending_operations* pending);
void pending_put(pending_operations* pending);
inline bool is_pending(const pending_operations* pending) { return pending->count != 0; }

// Waits in the foreground until nothing is pending; 0, or ETIMEDOUT after `timeout`
// ticks (0: wait forever) or ECANCELED on Ctrl-C.
int sync_wait(unsigned long timeout);

} // namespace tarn
