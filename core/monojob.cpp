/*
 * Runs the scheduler in a loop until the job plugged into monojob closes, a key cancels it or its
 * progress stalls. The close handler passes the job's status to the loop through monojob_rc, which
 * is shared, so one wait can run at a time. Once per tick the loop also reads the keyboard, polls
 * job_progress and refreshes the display.
 */
#include "core/monojob.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/job.h"
#include "core/process.h"
#include "core/timer.h"
#include "libc/stdio.h"

namespace tarn {

static constexpr unsigned MONOJOB_OBJECT = error_object(core_object::monojob);
static constexpr int EINPROGRESS_MONOJOB = make_error(EINPROGRESS, MONOJOB_OBJECT);
static constexpr int ECANCELED_MONOJOB = make_error(ECANCELED, MONOJOB_OBJECT);
static constexpr int ETIMEDOUT_MONOJOB = make_error(ETIMEDOUT, MONOJOB_OBJECT);
static_assert(EINPROGRESS_MONOJOB == -0x1a072094 && ECANCELED_MONOJOB == -0x0b072095 &&
	      ETIMEDOUT_MONOJOB == -0x4c072092);

// The progress display is refreshed at most once a second.
static constexpr unsigned long MONOJOB_DISPLAY_INTERVAL = 1023;

// EINPROGRESS_MONOJOB here means that the job has not closed yet.
static int monojob_rc;

// The foreground interface has no owner: the interface is its own object.
static const interface_operation monojob_ops[] = {
	INTF_OP(interface_close, object_interface, foreground_job_close),
};
static const interface_descriptor monojob_desc = {0, TARN_ARRAY_SIZE(monojob_ops), monojob_ops, 0};
object_interface monojob = {&null_interface, nullptr, &monojob_desc, &monojob_desc};

void foreground_job_close(object_interface* intf, int rc) {
	monojob_rc = rc;
	interface_restart(intf, rc);
}

// Backspacing alone only moves the cursor, so the text is overwritten with spaces and the cursor
// is moved back again.
void foreground_job_clear_progress(unsigned n) {
	for (unsigned i = 0; i < n; i++)
		putchar('\b');
	for (unsigned i = 0; i < n; i++)
		putchar(' ');
	for (unsigned i = 0; i < n; i++)
		putchar('\b');
}

int foreground_job_wait(const char* text, unsigned long timeout) {
	if (text)
		printf("%s...", text);
	monojob_rc = EINPROGRESS_MONOJOB;
	unsigned long last_check = currticks();
	unsigned long last_change = last_check;
	unsigned long last_display = last_check;
	uint64_t last_completed = 0;
	unsigned shown = 0;
	int rc = EINPROGRESS_MONOJOB;

	for (;;) {
		scheduler_step();
		// The job closing inside the step ends the wait with its status.
		if (monojob_rc != EINPROGRESS_MONOJOB) {
			rc = monojob_rc;
			break;
		}
		unsigned long now = currticks();
		// The scheduler runs on every pass, but the checks below run only when the tick count has
		// changed.
		if (now == last_check) {
			cpu_pause();
			continue;
		}
		last_check = now;

		// Keys other than Ctrl-C are read and dropped.
		if (iskey() && getchar() == CTRL_C) {
			rc = ECANCELED_MONOJOB;
			break;
		}
		job_progress_record progress;
		// The job may close inside this call; unless this pass times out, the loop notices after
		// the next scheduler step.
		int progress_rc = job_progress(&monojob, &progress);
		if (progress.completed != last_completed) {
			last_completed = progress.completed;
			last_change = now;
		}
		// Unsigned subtraction stays right when the tick counter wraps. An error from the progress
		// call is preferred to the plain time-out.
		if (timeout && now - last_change >= timeout) {
			rc = progress_rc ? progress_rc : ETIMEDOUT_MONOJOB;
			break;
		}
		if (text && now - last_display > MONOJOB_DISPLAY_INTERVAL) {
			foreground_job_clear_progress(shown);
			shown = 0;
			// Shifted so that totals of many gigabytes cannot overflow.
			if (uint64_t total = progress.total >> 7) {
				// With 1 MiB of 4 MiB done this is 8192 * 100 / 32768 = 25. Totals below 128 shift
				// to 0 and show no percentage.
				uint64_t percent = ((progress.completed >> 7) * 100) / total;
				shown += static_cast<unsigned>(printf("%3d%%", static_cast<int>(percent)));
			}
			if (progress.message[0])
				shown += static_cast<unsigned>(printf(" [%s]", progress.message));
			last_display = now;
		}
	}

	// The job hears the outcome, which stops it when it is still running.
	foreground_job_close(&monojob, rc);
	foreground_job_clear_progress(shown);
	if (text) {
		if (rc == 0)
			printf(" ok\n");
		else
			printf(" %s\n", strerror(rc));
	}
	return rc;
}

} // namespace tarn
