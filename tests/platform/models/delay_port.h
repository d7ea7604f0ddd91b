#pragma once
// A port of the board's that drivers read or write only to let time pass (0x80, 0x84).
#include "tests/platform/io_model.h"

namespace tarn::test {

struct delay_port : register_model {
	unsigned accesses = 0;
	explicit delay_port(uint16_t port) : register_model(PORT, port, 1) { attach(); }
	~delay_port() override { detach(); }
	uint64_t read(uint64_t, unsigned) override { return accesses++, 0xff; }
	void write(uint64_t, unsigned, uint64_t) override { accesses++; }
};

} // namespace tarn::test
