// The cooperative scheduler: one run queue, one process per step.
#include "core/process.h"
#include "core/init.h"

namespace tarn {

TARN_TABLE_DEFINE(permanent_processes);

namespace {
list_head run_queue = LIST_HEAD_INIT(run_queue);
}

void process_add(process* p) {
	if (process_running(p))
		return;
	ref_get(p->refcnt);
	list_add_tail(&p->list, &run_queue);
}

void process_del(process* p) {
	if (!process_running(p))
		return;
	list_del_init(&p->list);
	ref_put(p->refcnt);
}

void process_init(process* p, const process_descriptor* desc, refcount* refcnt) {
	process_init_stopped(p, desc, refcnt);
	process_add(p);
}

void init_processes() {
	for (auto& entry : TARN_TABLE(permanent_processes))
		process_add(entry.proc);
}

INIT_FN(INIT_ORDER_PROCESSES) processes_init = {init_processes};

void scheduler_step() {
	if (list_empty(&run_queue))
		return;
	process* p = list_first_entry(&run_queue, process, list);
	// Held across the step, so an owner that the step releases outlives it.
	refcount* owner = p->refcnt;
	ref_get(owner);
	if (p->desc->reschedule) {
		list_del(&p->list);
		list_add_tail(&p->list, &run_queue);
	} else {
		process_del(p);
	}
	p->desc->step(process_object(p));
	ref_put(owner);
}

} // namespace tarn
