/*
 * Checks waiting in the foreground for a job, and for pending operations, against a clock that
 * moves only when a simulated process is stepped. While foreground_job_wait runs, the scheduler
 * steps the test job, which advances the clock, counts progress and may finish, so time passes
 * without real delays. The job is plugged into the global `monojob` interface before each test,
 * and both ends must be unplugged afterwards. Console input and output are simulated as well,
 * which lets tests type keys at a given tick and read the exact text printed.
 */
#include <gtest/gtest.h>
#include <string>
#include "core/errno.h"
#include "core/job.h"
#include "core/monojob.h"
#include "core/pending.h"
#include "core/process.h"
#include "core/timer.h"
#include "tests/platform/test_console.h"
#include "tests/platform/virtual_clock.h"

using namespace tarn;
namespace tc = tarn::test_console;

namespace {

constexpr int ECANCELED_MONOJOB = -0x0b072095;
constexpr int ETIMEDOUT_MONOJOB = -0x4c072092;

// A job driven by a process that moves the virtual clock one tick per step: it makes
// progress until `stall_at`, finishes with `final_rc` at `finish_at`.
struct test_job {
	refcount refcnt;
	object_interface job;
	process proc;
	unsigned long start;
	unsigned long stall_at = ~0ul;
	unsigned long finish_at = ~0ul;
	int final_rc = 0;
	uint64_t completed = 0;
	uint64_t total = 0;
	uint64_t step_size = 1;
	const char* message = "";
	int progress_rc = 0;
	unsigned long last_progress = 0; // tick of the last change
	int closes = 0;
	int close_rc = 1;
};

// Reached when the waiting side gives up, through Ctrl-C or a timeout. It records the reason, then
// stops the process so that no further step runs on a closed job.
void job_close(test_job* j, int rc) {
	j->closes++;
	j->close_rc = rc;
	process_del(&j->proc);
	interface_shutdown(&j->job, rc);
}
int job_progress_of(test_job* j, job_progress_record* p) {
	p->completed = j->completed;
	p->total = j->total;
	snprintf(p->message, sizeof(p->message), "%s", j->message);
	return j->progress_rc;
}
// The clock moves before the comparison, so the first step sees an elapsed time of at least 1; a
// `stall_at` of 0 therefore means no progress at all.
void job_step(test_job* j) {
	virtual_clock_advance(1);
	unsigned long elapsed = currticks() - j->start;
	if (elapsed < j->stall_at) {
		j->completed += j->step_size;
		j->last_progress = currticks();
	}
	// Finishing shuts the interface down directly and bypasses job_close, which is why `closes`
	// stays 0 for a job that ends by itself.
	if (elapsed >= j->finish_at) {
		process_del(&j->proc);
		interface_shutdown(&j->job, j->final_rc);
	}
}

const interface_operation job_ops[] = {
	INTF_OP(interface_close, test_job, job_close),
	INTF_OP(job_progress, test_job, job_progress_of),
};
const interface_descriptor job_desc = INTF_DESC(test_job, job, job_ops);
const process_descriptor job_proc_desc = PROC_DESC(test_job, proc, job_step);

struct MonojobTest : testing::Test {
	test_job j;
	void SetUp() override {
		tc::reset();
		// The job is a member of the fixture, not a heap block, so dropping the last reference
		// must not free it.
		ref_init(&j.refcnt, ref_no_free);
		intf_init(&j.job, &job_desc, &j.refcnt);
		j.start = currticks();
		process_init(&j.proc, &job_proc_desc, &j.refcnt);
		interface_plug_plug(&monojob, &j.job);
	}
	void TearDown() override {
		// A finished or closed job has already left the queue; deleting it again does no harm, and
		// a job still queued would outlive the fixture.
		process_del(&j.proc);
		EXPECT_EQ(monojob.dest, &null_interface);
		EXPECT_EQ(j.job.dest, &null_interface);
		tc::reset();
	}
	unsigned long elapsed() const { return currticks() - j.start; }
};

} // namespace

TEST_F(MonojobTest, JobFinishingShowsProgressAndOk) {
	// With one unit per tick and 2500 ticks, the job ends at 62 percent, so a partial percentage
	// is shown along the way.
	j.total = 4000;
	j.message = "abc";
	j.finish_at = 2500;
	EXPECT_EQ(foreground_job_wait("Loading", 0), 0);
	std::string out = tc::output();
	EXPECT_EQ(out.rfind("Loading...", 0), 0u) << out;
	EXPECT_NE(out.find("%"), std::string::npos) << out;
	EXPECT_NE(out.find(" [abc]"), std::string::npos) << out;
	EXPECT_EQ(out.substr(out.size() - 5), " ok\r\n") << out;
	// The last progress text was erased before " ok": "Loading..." then text, erased.
	std::string body = out.substr(10, out.size() - 15);
	// `body` is what lies between the 10 characters of "Loading..." and the 5 of " ok\r\n".
	// Erasing ends with spaces followed by backspaces, so whatever follows the last space must be
	// backspaces, and at least one.
	size_t n = body.size() - body.rfind(' ', body.size() - 1) - 1; // trailing backspaces
	EXPECT_EQ(body.substr(body.size() - n), std::string(n, '\b')) << out;
	EXPECT_GT(n, 0u);
	EXPECT_EQ(j.closes, 0); // it closed itself
}

TEST_F(MonojobTest, JobFailureIsPassedThroughWithItsMessage) {
	j.final_rc = -0x2a042089;
	j.finish_at = 10;
	EXPECT_EQ(foreground_job_wait("Fetching", 0), -0x2a042089);
	std::string out = tc::output();
	std::string tail = std::string(" ") + tarn::strerror(-0x2a042089) + "\r\n";
	EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST_F(MonojobTest, CtrlCCancelsAndTheJobHearsIt) {
	tc::type_char(CTRL_C, 500);
	tc::type("x", 0); // keys other than Ctrl-C are discarded
	EXPECT_EQ(foreground_job_wait(nullptr, 0), ECANCELED_MONOJOB);
	EXPECT_EQ(j.closes, 1);
	EXPECT_EQ(j.close_rc, ECANCELED_MONOJOB);
	EXPECT_GE(elapsed(), 500u);
}

TEST_F(MonojobTest, OtherKeysAreDiscarded) {
	tc::type("abc", 5);
	j.finish_at = 100;
	EXPECT_EQ(foreground_job_wait(nullptr, 0), 0);
	EXPECT_EQ(tc::pending(), 0u);
}

TEST_F(MonojobTest, TimeoutCountsFromTheLastProgress) {
	j.stall_at = 1000;
	EXPECT_EQ(foreground_job_wait(nullptr, 2000), ETIMEDOUT_MONOJOB);
	// Measured from the last change, not from the start: progress ends just before tick 1000, so
	// the whole wait takes about 3000 ticks. The 10 ticks of slack allow for steps between checks.
	unsigned long idle = currticks() - j.last_progress;
	EXPECT_GE(idle, 2000u);
	EXPECT_LT(idle, 2010u);
	EXPECT_GE(elapsed(), 2990u);
	EXPECT_EQ(j.close_rc, ETIMEDOUT_MONOJOB);
}

TEST_F(MonojobTest, StalledJobReportsItsOwnError) {
	// When the timeout is reached, an error from the job's progress report takes precedence over
	// the general timeout status.
	j.stall_at = 0;
	j.progress_rc = -0x1c062082;
	EXPECT_EQ(foreground_job_wait(nullptr, 100), -0x1c062082);
}

TEST_F(MonojobTest, ProgressingJobNeverTimesOut) {
	// The job runs fifty times longer than the timeout, but each tick brings progress and restarts
	// the count.
	j.finish_at = 5000;
	EXPECT_EQ(foreground_job_wait(nullptr, 100), 0);
	EXPECT_GE(elapsed(), 5000u);
}

TEST_F(MonojobTest, UnknownTotalShowsOnlyTheMessage) {
	j.message = "waiting";
	j.finish_at = 1500;
	EXPECT_EQ(foreground_job_wait("Link", 0), 0);
	std::string out = tc::output();
	EXPECT_EQ(out.find("%"), std::string::npos) << out;
	EXPECT_NE(out.find(" [waiting]"), std::string::npos) << out;
}

TEST_F(MonojobTest, HugeTotalsDoNotOverflowThePercentage) {
	// Half of the total is done, so 50% is expected; 5 GiB times 100 needs more than 32 bits. A
	// step size of 0 holds the value still, and the timeout of 0 keeps the stalled job from being
	// ended.
	j.total = 10ull << 30; // 10 GiB
	j.completed = 5ull << 30;
	j.step_size = 0;
	j.finish_at = 1100;
	EXPECT_EQ(foreground_job_wait("Big", 0), 0);
	EXPECT_NE(std::string(tc::output()).find(" 50%"), std::string::npos) << tc::output();
}

TEST_F(MonojobTest, WithoutTextNothingIsPrinted) {
	j.total = 100;
	j.message = "m";
	j.finish_at = 3000;
	EXPECT_EQ(foreground_job_wait(nullptr, 0), 0);
	EXPECT_STREQ(tc::output(), "");
}

namespace {
// Moves the clock while sync waits, and finishes a pending operation on cue.
struct ticker {
	refcount refcnt;
	process proc;
	unsigned long finish_at;
	pending_operations* op;
};
void ticker_step(ticker* t) {
	virtual_clock_advance(1);
	// Until `op` is set, the ticker only moves the clock and leaves `finish_at` alone. Afterwards
	// it drops the operation once, on the step that brings the count to zero.
	if (t->op && --t->finish_at == 0)
		pending_put(t->op);
}
const process_descriptor ticker_desc = PROC_DESC(ticker, proc, ticker_step);
} // namespace

TEST(Pending, SyncWaitsForPendingOperations) {
	ticker t{};
	ref_init(&t.refcnt, ref_no_free);
	process_init(&t.proc, &ticker_desc, &t.refcnt);
	int before = pending_total;
	EXPECT_EQ(sync_wait(100), 0);

	pending_operations op{};
	pending_put(&op); // nothing pending: no change
	EXPECT_EQ(pending_total, before);
	// Gets are counted: two of them need two puts, and the operation stays pending after the
	// first.
	pending_get(&op);
	pending_get(&op);
	EXPECT_EQ(pending_total, before + 2);
	EXPECT_TRUE(is_pending(&op));
	// `t.op` is still null, so nothing can finish the operation and the wait has to time out. The
	// ticker is needed even here, because without it the clock would stand still.
	EXPECT_EQ(sync_wait(100), ETIMEDOUT_MONOJOB);
	pending_put(&op);
	t.op = &op;
	t.finish_at = 300;
	unsigned long start = currticks();
	EXPECT_EQ(sync_wait(0), 0);
	EXPECT_GE(currticks() - start, 300u);
	EXPECT_FALSE(is_pending(&op));
	EXPECT_EQ(pending_total, before);
	// The ticker repeats for ever and lives on the stack, so it must leave the queue before the
	// function returns.
	process_del(&t.proc);
	EXPECT_EQ(monojob.dest, &null_interface);
}
