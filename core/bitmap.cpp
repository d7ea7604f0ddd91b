/*
 * Keeps the bits in 64-bit words and moves first_gap forward as bits are set, so finding the
 * lowest unset bit needs no search.
 */
#include "core/bitmap.h"
#include "core/errno.h"
#include "core/malloc.h"

namespace tarn {

static constexpr int ENOMEM_BITMAP = make_error(ENOMEM, error_object(core_object::bitmap));
static_assert(ENOMEM_BITMAP == -0x310f2089);

static size_t bitmap_words(uint32_t length) { return (size_t(length) + 63) / 64; }

int bitmap_resize(bitmap* bm, uint32_t new_length) {
	size_t old_words = bitmap_words(bm->length);
	size_t new_words = bitmap_words(new_length);
	if (new_words != old_words) {
		void* grown = realloc(bm->blocks, new_words * sizeof(uint64_t));
		if (!grown)
			return ENOMEM_BITMAP;
		bm->blocks = static_cast<uint64_t*>(grown);
		// realloc leaves the added words undefined, and new bits must read as unset.
		for (size_t i = old_words; i < new_words; i++)
			bm->blocks[i] = 0;
	}
	// Bits cut off by a shrink must not come back if the bitmap grows again.
	if (new_length < bm->length && (new_length % 64))
		bm->blocks[new_length / 64] &= (uint64_t(1) << (new_length % 64)) - 1;
	bm->length = new_length;
	return 0;
}

int bitmap_test(const bitmap* bm, uint32_t bit) {
	if (bit >= bm->length)
		return 0;
	return (bm->blocks[bit / 64] >> (bit % 64)) & 1;
}

void bitmap_set(bitmap* bm, uint32_t bit) {
	if (bit >= bm->length)
		return;
	bm->blocks[bit / 64] |= uint64_t(1) << (bit % 64);
	// Setting bit 1 first leaves the gap at 0; setting bit 0 then carries it past both to 2.
	while (bm->first_gap < bm->length && bitmap_test(bm, bm->first_gap))
		bm->first_gap++;
}

void bitmap_free(bitmap* bm) {
	// The struct goes back to an empty bitmap, so it can be resized and used again.
	free(bm->blocks);
	*bm = bitmap{};
}

} // namespace tarn
