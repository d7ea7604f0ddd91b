#pragma once
// How a chip model writes a hostile receive completion (nic_chip.h): the length it
// reports, -1 for the true one, and whether it marks the frame good.
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct rx_completion {
	int length;
	bool good;
};

// False for a fault the chip cannot write (one frame per buffer, only buffers posted).
// `too_long` is the longest length its completion field holds.
inline bool hostile_completion(nic_rx_fault fault, int too_long, rx_completion* c) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		*c = {too_long, true};
		return true;
	case RX_SHORTER_THAN_HEADER:
		*c = {3, true};
		return true;
	case RX_ERROR_STATUS:
		*c = {-1, false};
		return true;
	default:
		return false;
	}
}

} // namespace tarn::test
