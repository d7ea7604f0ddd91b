#pragma once
// The block translator: lets a data-transfer source (an HTTP transaction) answer a
// block request by writing what it delivers into the requester's buffer, or, without a
// buffer, by reporting the delivered length as a capacity.
#include "core/errno.h"
#include "core/interface.h"

namespace tarn {

constexpr unsigned BLOCKTRANS_OBJECT = error_object(core_object::blocktrans);
constexpr int BLOCKTRANS_ENOMEM = make_error(ENOMEM, BLOCKTRANS_OBJECT);
constexpr int BLOCKTRANS_ENOTSUP = make_error(ENOTSUP, BLOCKTRANS_OBJECT);

// Inserts a translator between `block` (the requester's data interface) and the source
// just plugged to it. With `buffer`, `size` is its length; without, `size` is the block
// size of capacity mode.
int block_translate(object_interface* block, void* buffer, size_t size);

} // namespace tarn
