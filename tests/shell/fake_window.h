/*
 * Stands in for a real window so that hooks can be tested without a display. Code under test
 * registers callbacks, which are only stored; a test then triggers them itself with fire or
 * resize_to and reads the recorded sizes and counters. Setters change the state that size() and
 * maximised() report but raise no events.
 */
#pragma once
// A window that records what the hooks do to it, for the sizing and persistence tests.
#include <optional>
#include <vector>

#include "shell/window.h"

namespace tessaro::testing {

class FakeWindow : public shell::Window {
 public:
  void set_size(shell::Size s) override {
    sizes.push_back(s);
    current = s;
  }
  shell::Size size() const override { return current; }
  void center() override { ++centred; }
  void maximise() override {
    ++maximise_calls;
    is_maximised = true;
  }
  bool maximised() const override { return is_maximised; }
  void show() override { ++shows; }
  std::optional<shell::Size> primary_work_area() const override { return work_area; }

  void on_application_started(std::function<void()> fn) override { started.push_back(std::move(fn)); }
  void on_runtime_ready(std::function<void()> fn) override { ready.push_back(std::move(fn)); }
  void on_navigation_completed(std::function<void()> fn) override { loaded.push_back(std::move(fn)); }
  void on_shown(std::function<void()> fn) override { shown.push_back(std::move(fn)); }
  void on_resized(std::function<void()> fn) override { resized.push_back(std::move(fn)); }
  void on_closing(std::function<void()> fn) override { closing.push_back(std::move(fn)); }
  // These hooks take the dropped paths, so fire does not fit them and tests call the entries of
  // dropped directly.
  void on_files_dropped(std::function<void(const std::vector<std::string>&)> fn) override {
    dropped.push_back(std::move(fn));
  }

  static void fire(const std::vector<std::function<void()>>& hooks) {
    for (auto& h : hooks) h();
  }
  // The user drags the window to a new size.
  void resize_to(shell::Size s) {
    // Set before the hooks run, so that one calling size() sees the new size. The sizes list is
    // untouched, as it holds only what set_size was given.
    current = s;
    fire(resized);
  }

  // Left unset, it means that no primary screen is known.
  std::optional<shell::Size> work_area;
  shell::Size current{1280, 800};
  bool is_maximised = false;
  std::vector<shell::Size> sizes;
  int centred = 0, maximise_calls = 0, shows = 0;
  std::vector<std::function<void()>> started, ready, loaded, shown, resized, closing;
  std::vector<std::function<void(const std::vector<std::string>&)>> dropped;
};

}  // namespace tessaro::testing
