#pragma once
// Fragment reassembly for a network layer: fragments that arrive in order are joined
// into one datagram. Partial datagrams are bounded in number and size and discarded
// when no fragment has come for a while.
#include "core/iobuf.h"
#include "core/list.h"
#include "core/timer.h"
#include "net/tcpip.h"

namespace tarn {

struct fragment_reassembler;

// One partial datagram: the data so far behind the first fragment's header.
struct fragment {
	list_head list;
	io_buffer* iobuf;
	size_t hdrlen;
	retry_timer timer;
	fragment_reassembler* fragments;
};

struct fragment_reassembler {
	list_head list; // newest first
	// Nonzero when `iobuf` belongs to the same datagram as `frag`.
	int (*is_fragment)(fragment* frag, io_buffer* iobuf, size_t hdrlen);
	size_t (*fragment_offset)(io_buffer* iobuf, size_t hdrlen);
	int (*more_fragments)(io_buffer* iobuf, size_t hdrlen);
	ip_statistics* stats;
};

// Time a partial datagram waits for its next fragment.
constexpr unsigned long FRAGMENT_TIMEOUT = 512;
// Partial datagrams kept at once; a new one beyond this displaces the oldest. Each may
// grow to 64 KiB, so a few already claim a good share of the 512 KiB heap.
constexpr unsigned FRAGMENT_MAX_PARTIALS = 4;
// Largest datagram, header included, that reassembly builds.
constexpr size_t FRAGMENT_MAX_DATAGRAM = 65535;

// Consumes the fragment; returns the complete datagram (its header length in *hdrlen)
// once the last fragment has arrived, otherwise nothing.
io_buffer* fragment_reassemble(fragment_reassembler* fragments, io_buffer* iobuf, size_t* hdrlen);
// Discards every partial datagram.
void fragment_flush(fragment_reassembler* fragments);

} // namespace tarn
