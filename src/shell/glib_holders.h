#pragma once
// Owning holders for GLib's manual lifetimes, so each release happens on every path out of a
// scope instead of being written by hand after each use.
#include <glib-object.h>
#include <glib.h>

#include <utility>

namespace tessaro::shell {

// One reference to a GObject, dropped when the holder goes.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (what *_new() and "transfer full" calls return).
  static GRef take(T* p) {
    GRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own to an object someone else owns ("transfer none").
  static GRef share(T* p) {
    if (p) g_object_ref(p);
    return take(p);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* p = nullptr) {
    if (p_) g_object_unref(p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

// A source attached to the default main context (a signal watch, a timeout), removed when the
// holder goes.
class GSourceTag {
 public:
  GSourceTag() = default;
  explicit GSourceTag(guint id) : id_(id) {}
  GSourceTag(GSourceTag&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  GSourceTag& operator=(GSourceTag&& o) noexcept {
    if (this != &o) {
      remove();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  GSourceTag(const GSourceTag&) = delete;
  GSourceTag& operator=(const GSourceTag&) = delete;
  ~GSourceTag() { remove(); }

 private:
  void remove() {
    if (id_) g_source_remove(id_);
    id_ = 0;
  }
  guint id_ = 0;
};

// A GError to be read and then freed; pass out() where GLib asks for a GError**.
class GErrorBox {
 public:
  GErrorBox() = default;
  GErrorBox(const GErrorBox&) = delete;
  GErrorBox& operator=(const GErrorBox&) = delete;
  ~GErrorBox() { g_clear_error(&e_); }
  GError** out() {
    g_clear_error(&e_);
    return &e_;
  }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  const char* message() const { return e_ && e_->message ? e_->message : ""; }

 private:
  GError* e_ = nullptr;
};

}  // namespace tessaro::shell
