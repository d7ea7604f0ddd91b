#pragma once
// Key codes returned by the key readers: characters as themselves, Ctrl-A to Ctrl-Z as
// 1 to 0x1a, escape sequences folded into (n + 1) * 256 + final character.

namespace tarn {

constexpr int KEY_NONE = -1; // no key before the time-out
constexpr int CTRL_A = 0x01;
constexpr int CTRL_B = 0x02;
constexpr int CTRL_C = 0x03;
constexpr int CTRL_D = 0x04;
constexpr int CTRL_E = 0x05;
constexpr int CTRL_F = 0x06;
constexpr int KEY_BACKSPACE = 0x08;
constexpr int KEY_TAB = 0x09;
constexpr int KEY_LF = 0x0a;
constexpr int CTRL_K = 0x0b;
constexpr int KEY_CR = 0x0d;
constexpr int CTRL_U = 0x15;
constexpr int CTRL_W = 0x17;
constexpr int KEY_ESC = 0x1b;
constexpr int KEY_UP = 0x141;
constexpr int KEY_DOWN = 0x142;
constexpr int KEY_RIGHT = 0x143;
constexpr int KEY_LEFT = 0x144;
constexpr int KEY_END = 0x146;
constexpr int KEY_HOME = 0x148;
constexpr int KEY_IC = 0x37e;
constexpr int KEY_DC = 0x47e;
constexpr int KEY_PPAGE = 0x67e;
constexpr int KEY_NPAGE = 0x77e;

// One character, or -1 when none arrived within `timeout` ticks (0 waits forever).
int getchar_timeout(unsigned long timeout);
// One key with escape sequences folded; the time-out applies to the first character.
int getkey(unsigned long timeout);

} // namespace tarn
