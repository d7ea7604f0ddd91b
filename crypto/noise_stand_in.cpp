// Weak stand-ins for the platform's noise source: without one the generator cannot be
// seeded and stays invalid. The firmware layer's definitions override these at link
// time; delete this file once they are in the tree.
#include "crypto/entropy.h"
#include "efi/efi_entropy.h"

namespace tarn {

__attribute__((weak)) int efi_entropy_enable() { return make_error(ENOTSUP, ENTROPY_ERROR_OBJECT, 4); }
__attribute__((weak)) int efi_get_noise(uint8_t*) { return make_error(ENOTSUP, ENTROPY_ERROR_OBJECT, 4); }
__attribute__((weak)) void efi_entropy_disable() {}

} // namespace tarn
