#pragma once
// The full-screen settings editor that "config" opens.

namespace tarn {

struct settings;

// Runs the editor on `block` until the user leaves it; every change is stored at once.
int settings_ui(settings* block);

} // namespace tarn
