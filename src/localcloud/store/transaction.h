#pragma once
// A store transaction: it holds the store's connection lock from BEGIN to COMMIT, so no other
// thread's statement lands inside it, and rolls back when it ends without commit() (an early
// return on an error). A transaction begun inside another on the same thread becomes a
// savepoint of the outer one, so helpers that need one can be called from a larger step.
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localcloud/store/store.h"

namespace tessaro::localcloud {

class Transaction {
 public:
  // `step` names the change for the crash points of the tests (see Store::set_crash_point).
  Transaction(Store& store, std::string_view step);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Whether BEGIN worked; nothing may be written in a transaction that did not begin.
  [[nodiscard]] const Result<>& begun() const { return begun_; }
  // Makes the changes durable; after an error here they are rolled back.
  [[nodiscard]] Result<> commit();

 private:
  void roll_back();

  Store& s_;
  std::unique_lock<std::recursive_mutex> lock_;
  Result<> begun_;
  int depth_ = 0;  // 1 for the outermost
  bool open_ = false;
};

}  // namespace tessaro::localcloud
