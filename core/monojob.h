#pragma once
// The foreground job: commands plug a long activity's job interface into it and wait,
// with Ctrl-C, an inactivity time-out and progress on the console.
#include "core/interface.h"

namespace tarn {

extern object_interface monojob;

// Waits until the job plugged into `monojob` closes; prints "<text>..." and the
// progress when `text` is given. A `timeout` of 0 never times out; otherwise the wait
// fails once the completed amount has not moved for `timeout` ticks.
int foreground_job_wait(const char* text, unsigned long timeout);
// Close handler of the foreground interface: keeps the status and unplugs the job.
void foreground_job_close(object_interface* intf, int rc);
// Erases `n` characters of progress text.
void foreground_job_clear_progress(unsigned n);

} // namespace tarn
