/*
 * Routes SQLite's statement trace and progress callbacks into one caller-supplied function, which
 * both receive as their untyped context pointer.
 */
#include "store/statement_watch.hpp"

namespace kalvoro::db {

namespace {

int on_step(void* alive) {
  (*static_cast<const std::function<void()>*>(alive))();
  // A nonzero return from the progress handler would interrupt the running statement.
  return 0;
}

int on_statement(unsigned, void* alive, void*, void*) { return on_step(alive); }

}  // namespace

void install_statement_watch(sqlite3* db, const std::function<void()>* alive) {
  void* context = const_cast<std::function<void()>*>(alive);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, context);
  sqlite3_progress_handler(db, 10'000, &on_step, context);
}

void remove_statement_watch(sqlite3* db) {
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
}

}  // namespace kalvoro::db
