/*
 * Calls the progress handler found at the interface's destination on a cleared record, returning 0
 * when there is none.
 */
#include "core/job.h"
#include "libc/string.h"

namespace tarn {

int job_progress(object_interface* intf, job_progress_record* progress) {
	memset(progress, 0, sizeof(*progress));
	object_interface* dest;
	auto op = intf_dest_op<&job_progress>(intf, &dest);
	int rc = op ? op(interface_object(dest), progress) : 0;
	interface_put(dest);
	return rc;
}

} // namespace tarn
