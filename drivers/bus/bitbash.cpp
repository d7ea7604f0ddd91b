// Line helpers: drivers' read operations answer with whatever bit their register holds,
// so both directions are widened to 0 or all ones here.
#include "drivers/bus/bitbash.h"

namespace tarn {

void write_bit(bit_basher* basher, unsigned int bit_id, unsigned long data) {
	basher->op->write(basher, bit_id, data ? ~0UL : 0UL);
}

int read_bit(bit_basher* basher, unsigned int bit_id) { return basher->op->read(basher, bit_id) ? -1 : 0; }

} // namespace tarn
