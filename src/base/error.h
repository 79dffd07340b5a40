#pragma once
// Errors are values: an Error carries the exact text a user or log sees, an optional wrapped
// cause (kept so callers can still inspect it) and an optional typed payload.
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tessaro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  template <class T>
  Error&& with_payload(T value) && {
    payload_ = std::make_shared<std::any>(std::move(value));
    return std::move(*this);
  }
  template <class T>
  Error& with_payload(T value) & {
    payload_ = std::make_shared<std::any>(std::move(value));
    return *this;
  }

  // The payload of this error or of any error it wraps, nearest first.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }
  template <class T>
  bool is() const { return find<T>() != nullptr; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> payload_;
};

// A result must be looked at: dropping one silently drops its error. A class rather than an
// alias so that [[nodiscard]] holds at every call, not just where a function is marked.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Markers for the two ways a Context ends; found with Error::is<>.
struct CanceledMark {};
struct DeadlineMark {};

inline Error canceled_error() { return Error("context canceled").with_payload(CanceledMark{}); }
inline Error deadline_error() { return Error("context deadline exceeded").with_payload(DeadlineMark{}); }

}  // namespace tessaro
