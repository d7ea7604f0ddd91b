#pragma once
// Frames for NIC driver tests now come with the shared fixture.
#include "tests/platform/nic_fixture.h"
