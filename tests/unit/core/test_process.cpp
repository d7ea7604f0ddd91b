#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/malloc.h"
#include "core/process.h"

using namespace tarn;

namespace {

std::string ran;

struct worker {
	refcount refcnt;
	process proc;
	const char* name;
	int runs;
	bool again;     // re-adds itself during its step
	bool drop_self; // drops its creator's reference during its step
	bool* freed;
};

void worker_free(refcount* r) { *container_of(r, worker, refcnt)->freed = true; }

void worker_step(worker* w) {
	ran += w->name;
	w->runs++;
	if (w->again)
		process_add(&w->proc);
	if (w->drop_self) {
		EXPECT_FALSE(*w->freed);
		ref_put(&w->refcnt);
		EXPECT_FALSE(*w->freed) << "freed while its step runs";
	}
}

const process_descriptor once_desc = PROC_DESC_ONCE(worker, proc, worker_step);
const process_descriptor repeat_desc = PROC_DESC(worker, proc, worker_step);

// The permanent processes are queued in every test binary; these tests run with an
// empty queue of their own and put them back afterwards.
class Scheduler : public testing::Test {
protected:
	void SetUp() override {
		for (auto& e : TARN_TABLE(permanent_processes))
			process_del(e.proc);
		ran.clear();
	}
	void TearDown() override { init_processes(); }
	static void make(worker& w, const char* name, const process_descriptor* desc, bool* freed) {
		w = worker{};
		ref_init(&w.refcnt, worker_free);
		w.name = name;
		w.freed = freed;
		process_init_stopped(&w.proc, desc, &w.refcnt);
	}
	static void steps(int n) {
		while (n--)
			scheduler_step();
	}
};

} // namespace

TEST_F(Scheduler, EmptyQueueDoesNothing) {
	scheduler_step();
	EXPECT_EQ(ran, "");
}

TEST_F(Scheduler, RunsInOrderAndKeepsRepeatingProcesses) {
	bool fa = false, fb = false, fc = false;
	worker a, b, c;
	make(a, "a", &repeat_desc, &fa);
	make(b, "b", &once_desc, &fb);
	make(c, "c", &repeat_desc, &fc);
	process_add(&a.proc);
	process_add(&b.proc);
	process_add(&c.proc);
	EXPECT_EQ(a.refcnt.count, 1); // the queue's reference
	// Queued twice is queued once, in the same place, with one reference.
	process_add(&a.proc);
	EXPECT_EQ(a.refcnt.count, 1);
	steps(7);
	EXPECT_EQ(ran, "abcacac");
	EXPECT_FALSE(process_running(&b.proc));
	EXPECT_EQ(b.refcnt.count, 0); // the one-shot gave its queue reference back
	EXPECT_EQ(process_object(&a.proc), &a);
	process_del(&a.proc);
	process_del(&a.proc);
	process_del(&c.proc);
	EXPECT_EQ(a.refcnt.count, 0);
	EXPECT_EQ(c.refcnt.count, 0);
	EXPECT_FALSE(fa || fb || fc);
}

TEST_F(Scheduler, OneShotReaddedDuringItsStepGoesToTheTail) {
	bool fr = false, fo = false;
	worker r, o;
	make(r, "r", &repeat_desc, &fr);
	make(o, "o", &once_desc, &fo);
	o.again = true;
	process_add(&o.proc);
	process_add(&r.proc);
	steps(4);
	EXPECT_EQ(ran, "oror");
	EXPECT_EQ(o.refcnt.count, 1);
	o.again = false;
	steps(2);
	EXPECT_EQ(ran, "ororor");
	steps(1);
	EXPECT_EQ(ran, "orororr");
	process_del(&r.proc);
	EXPECT_EQ(o.refcnt.count, 0);
}

TEST_F(Scheduler, OwnerReleasedByItsOwnStepIsFreedAfterIt) {
	bool freed = false;
	worker w;
	make(w, "w", &once_desc, &freed);
	w.drop_self = true;
	process_add(&w.proc);
	scheduler_step();
	EXPECT_TRUE(freed);
	EXPECT_EQ(ran, "w");
}

TEST_F(Scheduler, HeapOwnedProcessIsFreedWithItsLastReference) {
	auto* w = static_cast<worker*>(zalloc(sizeof(worker)));
	ASSERT_TRUE(w);
	bool freed_flag = false;
	w->name = "h";
	w->freed = &freed_flag;
	w->drop_self = true;
	process_init(&w->proc, &once_desc, &w->refcnt); // no free routine: the heap takes it
	size_t used = heap_statistics.used_bytes;
	scheduler_step();
	EXPECT_LT(heap_statistics.used_bytes, used);
	EXPECT_EQ(heap_check(), 0);
}

TEST(PermanentProcesses, RunInTableOrderAndStayQueuedInIt) {
	// Only the entries linked into this binary are present ("retry_step" always is).
	std::vector<process*> procs;
	for (auto& e : TARN_TABLE(permanent_processes))
		procs.push_back(e.proc);
	std::string names;
	for (process* p : procs)
		names += std::string(p->desc->name) + " ";
	EXPECT_NE(names.find("retry_step "), std::string::npos);
	const char* expected[] = {"ib_step ", "net_step ", "retry_step "};
	size_t at = 0;
	for (const char* n : expected) {
		size_t pos = names.find(n);
		if (pos == std::string::npos)
			continue;
		EXPECT_GE(pos, at) << names;
		at = pos;
	}
	auto queued_in_table_order = [&] {
		for (size_t i = 0; i + 1 < procs.size(); i++) {
			if (procs[i]->list.next != &procs[i + 1]->list)
				return false;
		}
		return true;
	};
	for (process* p : procs)
		EXPECT_EQ(p->desc->reschedule, 1);
	// Earlier tests step and re-queue them: start from the queue that start-up builds.
	for (process* p : procs)
		process_del(p);
	init_processes();
	EXPECT_TRUE(queued_in_table_order());
	for (size_t i = 0; i < procs.size(); i++) {
		scheduler_step();
		EXPECT_TRUE(process_running(procs[i]));
	}
	EXPECT_TRUE(queued_in_table_order());
}
