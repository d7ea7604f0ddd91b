#pragma once
// Cooperative processes: step routines that do a bounded amount of work and return.
#include "core/list.h"
#include "core/process_order.h"
#include "core/refcnt.h"
#include "core/tables.h"

namespace tarn {

struct process_descriptor {
	const char* name;
	size_t object_offset;
	void (*step)(void* object);
	int32_t reschedule; // nonzero: stays queued and runs on every pass
};

struct process {
	list_head list; // self-linked when not queued
	const process_descriptor* desc;
	refcount* refcnt;
};

// A descriptor whose step is exactly `void step(type*)` for the process at `member`.
template <typename Obj, void (*Step)(Obj*)> void process_step_thunk(void* object) { Step(static_cast<Obj*>(object)); }
#define PROC_DESC(type, member, step_fn)                                                                               \
	::tarn::process_descriptor {                                                                                   \
#step_fn, offsetof(type, member), &::tarn::process_step_thunk < type, &step_fn>, 1                     \
	}
#define PROC_DESC_ONCE(type, member, step_fn)                                                                          \
	::tarn::process_descriptor {                                                                                   \
#step_fn, offsetof(type, member), &::tarn::process_step_thunk < type, &step_fn>, 0                     \
	}
// A process that stands alone (no owner object).
template <void (*Step)()> void process_bare_thunk(void*) { Step(); }
#define PROC_DESC_PURE(step_fn)                                                                                        \
	::tarn::process_descriptor { #step_fn, 0, &::tarn::process_bare_thunk < &step_fn>, 1 }

inline void process_init_stopped(process* p, const process_descriptor* desc, refcount* refcnt) {
	INIT_LIST_HEAD(&p->list);
	p->desc = desc;
	p->refcnt = refcnt;
}
void process_init(process* p, const process_descriptor* desc, refcount* refcnt);
inline bool process_running(const process* p) { return !list_empty(&p->list); }
void process_add(process* p);
void process_del(process* p);
inline void* process_object(process* p) { return reinterpret_cast<char*>(p) - p->desc->object_offset; }
void init_processes();
void scheduler_step();

// Permanent processes: a table of static processes queued at start, in order.
struct permanent_process {
	process* proc;
};
TARN_TABLE_DECLARE(permanent_process, permanent_processes);
#define PERMANENT_PROCESS(order) TARN_TABLE_ENTRY(permanent_processes, order)

} // namespace tarn
