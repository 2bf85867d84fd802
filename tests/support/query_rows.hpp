#pragma once
// Every row of a query as text, for comparing what a test left in a table: each column as its text,
// "<null>" for NULL. A query that fails to prepare or step is a test failure.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace kalvoro::testing {

using Rows = std::vector<std::vector<std::string>>;

inline Rows query_rows(db::Connection& db, std::string_view q) {
  Rows out;
  auto st = db.prepare(q);
  EXPECT_TRUE(st.has_value()) << st.error() << "\n" << q;
  if (!st) return out;
  for (;;) {
    auto r = st->step();
    EXPECT_TRUE(r.has_value()) << r.error() << "\n" << q;
    if (!r || !*r) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->column_count(); ++i) row.push_back(st->is_null(i) ? "<null>" : st->text(i));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace kalvoro::testing
