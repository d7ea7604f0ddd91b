#pragma once
// Connection pools: idle reusable connections (HTTP keep-alive) wait in a pool for
// their next user, each for a limited time.
#include "core/interface.h"
#include "core/list.h"
#include "core/timer.h"

namespace tarn {

constexpr uint32_t POOL_RECYCLABLE = 1; // the user said the connection may be reused
constexpr uint32_t POOL_REOPENABLE = 2; // taken from the idle pool for a new user
constexpr uint32_t POOL_ALIVE = 4;      // data arrived since it was taken
// How long an idle connection waits in its pool.
constexpr unsigned long POOL_IDLE_TIMEOUT = 10240;

struct pooled_connection {
	list_head list; // in its pool; self-linked when not pooled
	retry_timer timer;
	void (*timed_out)(pooled_connection* pool);
	uint32_t flags;
};

void pool_idle_timeout(retry_timer* timer, int fail);

inline void pool_init(pooled_connection* pool, void (*timed_out)(pooled_connection*), refcount* refcnt) {
	INIT_LIST_HEAD(&pool->list);
	timer_init(&pool->timer, pool_idle_timeout, refcnt);
	pool->timed_out = timed_out;
	pool->flags = 0;
}

void pool_add(pooled_connection* pool, list_head* list, unsigned long expiry);
void pool_del(pooled_connection* pool);
inline bool pool_is_pooled(const pooled_connection* pool) { return !list_empty(&pool->list); }
inline void pool_recyclable(pooled_connection* pool) { pool->flags |= POOL_RECYCLABLE; }
inline bool pool_is_recyclable(const pooled_connection* pool) { return pool->flags & POOL_RECYCLABLE; }
inline void pool_alive(pooled_connection* pool) { pool->flags |= POOL_ALIVE; }
// Taken from the pool and closed by the server before anything arrived.
inline bool pool_is_reopenable(const pooled_connection* pool) {
	return (pool->flags & (POOL_REOPENABLE | POOL_ALIVE)) == POOL_REOPENABLE;
}

// Generic operations sent with interface_poke (no arguments, result or default).
void pool_recycle(object_interface* intf);
void pool_reopen(object_interface* intf);

} // namespace tarn
