#pragma once
// Intrusive doubly linked lists. An empty head and an unlinked entry point to
// themselves; entries embed a list_head and are found from it with container_of.
#include "core/refcnt.h"
#include "support/utility.h"

namespace tarn {

struct list_head {
	list_head* next;
	list_head* prev;
};

#define LIST_HEAD_INIT(name)                                                                                           \
	{ &(name), &(name) }

inline void INIT_LIST_HEAD(list_head* list) {
	list->next = list;
	list->prev = list;
}
inline void list_link_(list_head* n, list_head* prev, list_head* next) {
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}
// Links `n` directly after `pos` (at the front when `pos` is a head).
inline void list_insert_after(list_head* n, list_head* pos) { list_link_(n, pos, pos->next); }
// Links `n` directly before `pos` (at the end when `pos` is a head).
inline void list_insert_before(list_head* n, list_head* pos) { list_link_(n, pos->prev, pos); }
inline void list_add(list_head* n, list_head* head) { list_insert_after(n, head); }
inline void list_add_tail(list_head* n, list_head* head) { list_insert_before(n, head); }
// Unlinks an entry; its own links are left stale.
inline void list_del(list_head* entry) {
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
}
// Unlinks an entry and makes it point to itself, so its state can be tested.
inline void list_del_init(list_head* entry) {
	list_del(entry);
	INIT_LIST_HEAD(entry);
}
inline bool list_empty(const list_head* head) { return head->next == head; }
inline bool list_is_singular(const list_head* head) { return !list_empty(head) && head->next == head->prev; }

// The entries of `head` up to and including `entry` become the whole of `new_head`.
void list_cut_position(list_head* new_head, list_head* head, list_head* entry);
// Moves every entry of `list` to the end of `head`, leaving `list` empty.
void list_splice_before_and_reinit(list_head* list, list_head* head);

} // namespace tarn

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)

// Walks entries of `type` linked through `member`.
#define list_for_each_entry(pos, head, type, member)                                                                   \
	for (type* pos = list_entry((head)->next, type, member); &pos->member != (head);                               \
	     pos = list_entry(pos->member.next, type, member))
// The same, allowing `pos` to be deleted in the body.
#define list_for_each_entry_safe(pos, head, type, member)                                                              \
	for (type* pos = list_entry((head)->next, type, member),                                                       \
		   *pos##_next_ = list_entry(pos->member.next, type, member);                                          \
	     &pos->member != (head);                                                                                   \
	     pos = pos##_next_, pos##_next_ = list_entry(pos##_next_->member.next, type, member))

namespace tarn {

// Closes every entry of `head` whose `owner_of` member is `owner`, one at a time: a close
// takes its entry off the list (and may take others with it), so each search starts
// again from the head, and a reference to the entry (member `refcnt`, entries linked
// through `list`) is held across its close.
template <typename T, typename Owner>
void list_close_each_owned(list_head* head, Owner* T::*owner_of, const Owner* owner, void (*close)(T*, int), int rc) {
	for (;;) {
		T* found = nullptr;
		list_for_each_entry(entry, head, T, list) {
			if (entry->*owner_of == owner) {
				found = entry;
				break;
			}
		}
		if (!found)
			return;
		ref_get(&found->refcnt);
		close(found, rc);
		ref_put(&found->refcnt);
	}
}

} // namespace tarn
