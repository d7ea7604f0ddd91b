#pragma once
// Wire tests need root for their namespaces and taps. Run without it they skip with the
// one message tools/test.sh fails a run for, as it does for a missing peer (unless
// TARN_PEERS_OPTIONAL=1 says this machine may lack them).
#include <unistd.h>
#include <gtest/gtest.h>

#define WIRE_NEED_ROOT()                                                                                               \
	if (::geteuid() == 0) {                                                                                        \
	} else                                                                                                         \
		GTEST_SKIP() << "wire tests need root"
