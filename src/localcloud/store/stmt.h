#pragma once
// The statement wrapper the store's files share; every table is in schema.cc.
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "localcloud/store/store.h"

namespace tessaro::localcloud {

inline Error db_error(sqlite3* db, std::string_view what) {
  return Error(format("store: %s: %s", {what, sqlite3_errmsg(db)}));
}

// One prepared statement, bound by position, holding the connection lock while it lives.
class Stmt {
 public:
  Stmt(Store& s, const char* sql) : store_(s), db_(s.db_), lock_(s.mu_) {
    rc_ = sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(const std::string& v) {
    sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(const char* v) { return bind(std::string(v)); }
  Stmt& bind(int64_t v) {
    sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  Stmt& bind(int v) { return bind(static_cast<int64_t>(v)); }
  Stmt& bind(bool v) { return bind(static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(double v) {
    sqlite3_bind_double(st_, ++n_, v);
    return *this;
  }

  // true: a row is ready; false: done.
  Result<bool> step() {
    if (rc_ != SQLITE_OK) return fail(db_error(db_, "prepare"));
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      if (!sqlite3_stmt_readonly(st_)) store_.wrote();
      return false;
    }
    return fail(db_error(db_, "step"));
  }
  Result<> run() {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    return {};
  }
  int64_t i64(int col) { return sqlite3_column_int64(st_, col); }
  double dbl(int col) { return sqlite3_column_double(st_, col); }
  std::string text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  int changes() { return sqlite3_changes(db_); }

 private:
  Store& store_;
  sqlite3* db_;
  std::lock_guard<std::recursive_mutex> lock_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
  int n_ = 0;
};

// Every row of a query, each read by read(q).
template <class T, class Read>
Result<std::vector<T>> rows(Stmt& q, Read read) {
  std::vector<T> out;
  for (;;) {
    auto r = q.step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return out;
    out.push_back(read(q));
  }
}

// The first column of every row, as text (lists of ids).
inline Result<std::vector<std::string>> first_texts(Stmt& q) {
  return rows<std::string>(q, [](Stmt& r) { return r.text(0); });
}

}  // namespace tessaro::localcloud
