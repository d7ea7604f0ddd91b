#pragma once
// The "3c509" root device's state that lasts for the run: boards keep the tags that
// isolation gave them, so the count of tags given is never reset by a later root probe.
#include "support/types.h"

namespace tarn {

extern unsigned t509_tags;

} // namespace tarn
