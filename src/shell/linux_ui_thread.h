#pragma once
// Running work on the GTK main thread from any thread.
#include <functional>

namespace tessaro::shell::ui {

// Runs fn on the main thread: at once when called there, else queued on its main loop.
void invoke(std::function<void()> fn);
// True on the thread that owns the main loop.
bool on_ui_thread();

}  // namespace tessaro::shell::ui
