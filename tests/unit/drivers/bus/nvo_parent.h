#pragma once
// A NIC's settings block for option-store tests to hang their "nvo" block under; it
// checks that the store gives back every heap byte it took.
#include <gtest/gtest.h>
#include <string>
#include "core/malloc.h"
#include "core/settings.h"
#include "drivers/bus/nvo.h"

namespace tarn::test {

struct nvo_parent : ::testing::Test {
	generic_settings nic{};
	nvo_block nvo{};
	bool registered = false;
	size_t heap_used = 0;

	void SetUp() override {
		generic_settings_init(&nic, nullptr);
		ASSERT_EQ(settings_register(&nic.settings, nullptr, "nvotest"), 0);
		heap_used = heap_statistics.used_bytes;
	}
	void TearDown() override {
		if (registered)
			unregister_nvo(&nvo);
		EXPECT_EQ(heap_statistics.used_bytes, heap_used);
		settings_unregister(&nic.settings);
		generic_settings_clear(&nic.settings);
	}
	// Registers the store nvo_init prepared.
	int register_store() {
		int rc = register_nvo(&nvo, &nic.settings);
		registered = rc == 0;
		return rc;
	}
	void unregister_store() {
		unregister_nvo(&nvo);
		registered = false;
	}
	std::string filename() {
		char buf[64];
		int len = settings_fetch_string(&nvo.settings, &filename_setting, buf, sizeof(buf));
		return len < 0 ? "<none>" : std::string(buf);
	}
};

} // namespace tarn::test
