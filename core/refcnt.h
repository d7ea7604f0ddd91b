#pragma once
// Reference counts embedded in shared objects.
#include "support/types.h"

namespace tarn {

struct refcount {
	// References minus one: a zero-filled counter stands for the creator's reference.
	int32_t count;
	// Called when the last reference goes; absent means the heap block that starts
	// at this counter is released with free().
	void (*free)(refcount* refcnt);
};

void ref_increment(refcount* refcnt);
void ref_decrement(refcount* refcnt);

inline void ref_get(refcount* refcnt) {
	if (refcnt)
		ref_increment(refcnt);
}
inline void ref_put(refcount* refcnt) {
	if (refcnt)
		ref_decrement(refcnt);
}
// The free routine of statically allocated counted objects.
void ref_no_free(refcount* refcnt);

// Initialises a counter whose last put calls `fn`.
inline void ref_init(refcount* refcnt, void (*fn)(refcount*)) {
	refcnt->count = 0;
	refcnt->free = fn;
}

} // namespace tarn

// Typed get/put on any object with a `refcnt` member.
#define ref_get_obj(obj) (::tarn::ref_get((obj) ? &(obj)->refcnt : nullptr), (obj))
#define ref_put_obj(obj) ::tarn::ref_put((obj) ? &(obj)->refcnt : nullptr)
