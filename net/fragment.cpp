// Fragment reassembly.
#include "net/fragment.h"
#include "core/malloc.h"
#include "libc/string.h"

namespace tarn {

namespace {

// Joins in-order fragments behind the first one's header: fragment_reassemble finds the partial
// datagram, appends the new payload and returns the whole once no more is to follow. Records sit
// on the reassembler's list, newest in front. An expired timer leads to fragment_fail, which
// counts a failure before fragment_free releases the record; fragment_flush frees without
// counting.
void fragment_free(fragment* frag) {
	retry_timer_stop(&frag->timer);
	list_del(&frag->list);
	free_iob(frag->iobuf);
	free(frag);
}

void fragment_fail(fragment* frag) {
	frag->fragments->stats->reasm_fails++;
	fragment_free(frag);
}

void fragment_expired(fragment* frag, int) { fragment_fail(frag); }

} // namespace

io_buffer* fragment_reassemble(fragment_reassembler* fragments, io_buffer* iobuf, size_t* hdrlen) {
	fragments->stats->reasm_reqds++;
	size_t offset = fragments->fragment_offset(iobuf, *hdrlen);
	int more = fragments->more_fragments(iobuf, *hdrlen);
	fragment* frag = nullptr;
	unsigned partials = 0;
	// No early exit on a match: when there is none, partials has to be the full list length for
	// the limit check.
	list_for_each_entry(f, &fragments->list, fragment, list) {
		partials++;
		if (!frag && fragments->is_fragment(f, iobuf, *hdrlen))
			frag = f;
	}

	if (!frag) {
		// Only a fragment at offset 0 can start a record, as its header becomes the datagram's.
		if (offset != 0)
			goto drop;
		if (partials >= FRAGMENT_MAX_PARTIALS)
			fragment_fail(list_last_entry(&fragments->list, fragment, list));
		frag = static_cast<fragment*>(zalloc(sizeof(*frag)));
		if (!frag)
			goto drop;
		frag->iobuf = iobuf;
		frag->hdrlen = *hdrlen;
		frag->fragments = fragments;
		timer_init(&frag->timer, TIMER_INIT(fragment, timer, fragment_expired), nullptr);
		list_add(&frag->list, &fragments->list);
		retry_timer_start_fixed(&frag->timer, FRAGMENT_TIMEOUT);
		return nullptr;
	}

	{
		// Only the next fragment in order is taken; others are dropped.
		io_buffer* old = frag->iobuf;
		// Payload so far: 1500 bytes with a 20-byte header give 1480, so the next offset must be
		// 1480. A repeat at offset 0 is dropped and the record kept.
		size_t gathered = iob_len(old) - frag->hdrlen;
		if (offset != gathered)
			goto drop;
		size_t add = iob_len(iobuf) - *hdrlen;
		if (iob_len(old) + add > FRAGMENT_MAX_DATAGRAM) {
			// Cannot become a valid datagram: give up on all of it.
			fragment_fail(frag);
			goto drop;
		}
		size_t headroom = iob_headroom(old);
		// If this fails, the data gathered earlier and its running timer stay as they were.
		io_buffer* joined = alloc_iob(headroom + iob_len(old) + add);
		if (!joined)
			goto drop;
		iob_reserve(joined, headroom);
		memcpy(iob_put(joined, iob_len(old)), old->data, iob_len(old));
		memcpy(iob_put(joined, add), static_cast<uint8_t*>(iobuf->data) + *hdrlen, add);
		free_iob(old);
		free_iob(iobuf);
		frag->iobuf = joined;
		retry_timer_stop(&frag->timer);
		if (more) {
			retry_timer_start_fixed(&frag->timer, FRAGMENT_TIMEOUT);
			return nullptr;
		}
		*hdrlen = frag->hdrlen;
		// Detached first, so that freeing the record leaves the returned datagram alone.
		frag->iobuf = nullptr;
		fragment_free(frag);
		fragments->stats->reasm_oks++;
		return joined;
	}

drop:
	fragments->stats->reasm_fails++;
	free_iob(iobuf);
	return nullptr;
}

void fragment_flush(fragment_reassembler* fragments) {
	list_for_each_entry_safe(f, &fragments->list, fragment, list)
		fragment_free(f);
}

} // namespace tarn
