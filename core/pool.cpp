#include "core/pool.h"

namespace tarn {

void pool_add(pooled_connection* pool, list_head* list, unsigned long expiry) {
	list_add_tail(&pool->list, list);
	retry_timer_start_fixed(&pool->timer, expiry);
}

void pool_del(pooled_connection* pool) {
	list_del_init(&pool->list);
	retry_timer_stop(&pool->timer);
	// The next user may find it closed under it before anything arrives.
	pool->flags = POOL_REOPENABLE;
}

void pool_idle_timeout(retry_timer* timer, int) {
	pooled_connection* pool = container_of(timer, pooled_connection, timer);
	pool_del(pool);
	pool->timed_out(pool);
}

void pool_recycle(object_interface* intf) { interface_poke<&pool_recycle>(intf); }
void pool_reopen(object_interface* intf) { interface_poke<&pool_reopen>(intf); }

} // namespace tarn
