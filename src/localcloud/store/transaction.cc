#include "localcloud/store/transaction.h"

#include <sqlite3.h>

#include "base/text.h"
#include "localcloud/store/stmt.h"

namespace tessaro::localcloud {

namespace {

Result<> exec_sql(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db, sql));
  return {};
}

}  // namespace

Transaction::Transaction(Store& store, std::string_view step) : s_(store), lock_(store.mu_) {
  depth_ = ++s_.depth_;
  if (depth_ == 1) {
    // IMMEDIATE takes the write lock now, so a read-check-write never meets another
    // program's writer half-way (the `lyrics add` command opens the same file).
    begun_ = exec_sql(s_.db_, "BEGIN IMMEDIATE");
    s_.step_ = std::string(step);
    s_.writes_ = 0;
  } else {
    begun_ = exec_sql(s_.db_, format("SAVEPOINT t%d", {depth_}));
  }
  open_ = begun_.has_value();
  if (!open_) --s_.depth_;
}

Transaction::~Transaction() {
  if (open_) roll_back();
}

Result<> Transaction::commit() {
  if (!open_) {
    if (!begun_) return begun_;
    return fail("store: the transaction has already ended");
  }
  auto r = exec_sql(s_.db_, depth_ == 1 ? std::string("COMMIT") : format("RELEASE t%d", {depth_}));
  if (!r) {
    roll_back();
    return r;
  }
  open_ = false;
  --s_.depth_;
  if (depth_ == 1) s_.step_.clear();
  return {};
}

void Transaction::roll_back() {
  // A failed ROLLBACK means SQLite has already rolled the transaction back itself (it does
  // so on I/O and disk-full errors), so there is nothing left to undo.
  if (depth_ == 1) {
    sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    s_.step_.clear();
  } else {
    sqlite3_exec(s_.db_, format("ROLLBACK TO t%d; RELEASE t%d", {depth_, depth_}).c_str(), nullptr, nullptr,
                 nullptr);
  }
  open_ = false;
  --s_.depth_;
}

}  // namespace tessaro::localcloud
