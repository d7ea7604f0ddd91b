#pragma once
// The platform's noise source for the random bit generator. Between enable and
// disable the platform may let its own events run, so callers keep the
// enable-sample-disable sequence together.
#include "support/types.h"

namespace tarn {

// Prepares sampling: 0 or an error number.
int efi_entropy_enable();
// Stores one raw, unconditioned noise byte: 0 or an error number.
int efi_get_noise(uint8_t* noise);
// Ends sampling; called after the last sample and on every failure after an enable.
void efi_entropy_disable();

} // namespace tarn
