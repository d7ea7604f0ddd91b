/*
 * Counts unfinished work per owner and in total, and lets sync_wait run a foreground job that
 * closes once the total is zero.
 */
#include "core/pending.h"
#include "core/job.h"
#include "core/monojob.h"

namespace tarn {

int pending_total;

void pending_get(pending_operations* pending) {
	pending->count++;
	pending_total++;
}

void pending_put(pending_operations* pending) {
	// Ignoring a put at zero keeps the total equal to the sum of the counts.
	if (pending->count) {
		pending->count--;
		pending_total--;
	}
}

// The sync job: each progress poll checks whether everything has finished.
static int sync_progress(object_interface* intf, job_progress_record*) {
	if (pending_total == 0)
		interface_close(intf, 0);
	return 0;
}

static const interface_operation sync_ops[] = {
	INTF_OP(job_progress, object_interface, sync_progress),
};
static const interface_descriptor sync_desc = {0, TARN_ARRAY_SIZE(sync_ops), sync_ops, 0};
static object_interface sync_intf = {&null_interface, nullptr, &sync_desc, &sync_desc};

int sync_wait(unsigned long timeout) {
	// This job never reports a completed amount, so the time-out runs from the start of the wait.
	interface_plug_plug(&monojob, &sync_intf);
	return foreground_job_wait(nullptr, timeout);
}

} // namespace tarn
