#include "core/refcnt.h"
#include "core/malloc.h"

namespace tarn {

void ref_increment(refcount* refcnt) { refcnt->count++; }

void ref_decrement(refcount* refcnt) {
	if (refcnt->count-- > 0)
		return;
	if (refcnt->free)
		refcnt->free(refcnt);
	else
		free(refcnt);
}

void ref_no_free(refcount*) {}

} // namespace tarn
