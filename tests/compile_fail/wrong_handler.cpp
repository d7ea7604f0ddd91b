// Handlers are bound by type: each CASE but 0 must fail to compile. Case 0 is the
// control that proves the file itself is sound.
#include "core/interface.h"
#include "core/process.h"
#include "core/timer.h"

namespace {

using namespace tarn;

// One record holding each kind of member the three macros bind, so all the cases share the same
// owner.
struct owner {
	refcount refcnt;
	object_interface intf;
	process proc;
	retry_timer timer;
};
struct other {};

// The operation being bound: a matching handler takes owner* in place of object_interface* and
// keeps the int argument and int result.
int query(object_interface* intf, int value) {
	(void)intf;
	return value;
}

int good_query(owner*, int v) { return v; }
int query_other_owner(other*, int v) { return v; }
// A long result converts to int implicitly, so a check for mere convertibility would let this
// through; the types must match exactly.
long query_wrong_result(owner*, int v) { return v; }
int query_wrong_argument(owner*, long v) { return static_cast<int>(v); }
int query_missing_argument(owner*) { return 0; }
void good_step(owner*) {}
void step_wrong(owner*, int) {}
void good_expired(owner*, int) {}
void expired_wrong(other*, int) {}

#if CASE == 0
interface_operation ops[] = {INTF_OP(query, owner, good_query)};
const process_descriptor desc = PROC_DESC(owner, proc, good_step);
auto fired = TIMER_INIT(owner, timer, good_expired);
#elif CASE == 1
interface_operation ops[] = {INTF_OP(query, owner, query_other_owner)};
#elif CASE == 2
interface_operation ops[] = {INTF_OP(query, owner, query_wrong_result)};
#elif CASE == 3
interface_operation ops[] = {INTF_OP(query, owner, query_wrong_argument)};
#elif CASE == 4
interface_operation ops[] = {INTF_OP(query, owner, query_missing_argument)};
#elif CASE == 5
const process_descriptor desc = PROC_DESC(owner, proc, step_wrong);
#elif CASE == 6
// Only the owner type is wrong here; the int argument and void result match good_expired.
auto fired = TIMER_INIT(owner, timer, expired_wrong);
#endif

} // namespace
