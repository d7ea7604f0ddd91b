#pragma once
// Shared fixtures of the shell tests: the scripted console is open for the test's life;
// ShellTest also starts with no stop pending and errno clear.
#include <gtest/gtest.h>
#include <string>
#include "tests/platform/scripted_console.h"
#include "core/errno.h"
#include "shell/command.h"

namespace tarn {

class ConsoleTest : public testing::Test {
protected:
	void SetUp() override { scripted_console_open(); }
	void TearDown() override { scripted_console_close(); }
	// The output so far, with the CR that precedes every LF removed.
	static std::string output() {
		std::string out = scripted_console_take(), text;
		for (char c : out)
			if (c != '\r')
				text.push_back(c);
		return text;
	}
};

class ShellTest : public ConsoleTest {
protected:
	void SetUp() override {
		ConsoleTest::SetUp();
		shell_stop_state = 0;
		errno = 0;
	}
	void TearDown() override {
		shell_stop_state = 0;
		ConsoleTest::TearDown();
	}
};

} // namespace tarn
