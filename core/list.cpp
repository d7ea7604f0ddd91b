/*
 * Moves whole runs of entries between circular lists by relinking only their ends, whatever their
 * length.
 */
#include "core/list.h"

namespace tarn {

void list_cut_position(list_head* new_head, list_head* head, list_head* entry) {
	// Nothing is cut here, and new_head keeps its old links.
	if (entry == head)
		return;
	list_head* first = head->next;
	new_head->next = first;
	first->prev = new_head;
	head->next = entry->next;
	entry->next->prev = head;
	entry->next = new_head;
	new_head->prev = entry;
}

void list_splice_before_and_reinit(list_head* list, list_head* head) {
	// An empty head's links point to itself and must not be spliced in.
	if (!list_empty(list)) {
		list_head* first = list->next;
		list_head* last = list->prev;
		list_head* tail = head->prev;
		tail->next = first;
		first->prev = tail;
		last->next = head;
		head->prev = last;
	}
	INIT_LIST_HEAD(list);
}

} // namespace tarn
