#pragma once
// Hearing that a connection's statements are running: `alive` is called at the start of each
// statement (however short, the many of a schema copy included) and every few thousand steps of a
// long one. Used where slow work must show it is still moving (an opening's encryption and derived
// structures); nothing is called while the connection waits on anything but its own statements.
#include <sqlite3.h>

#include <functional>

namespace kalvoro::db {

// `alive` must outlive the watch; one watch per connection, replacing its trace and progress
// callbacks until removed.
void install_statement_watch(sqlite3* db, const std::function<void()>* alive);
void remove_statement_watch(sqlite3* db);

}  // namespace kalvoro::db
