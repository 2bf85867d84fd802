#pragma once
// Small helpers for database tests, with the private temporary folder of support/temp_dir.hpp.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/connect.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::testing {

// One integer read, asserting success.
inline std::int64_t query_int(db::Connection& c, const std::string& sql) {
  auto v = c.query_value(sql);
  EXPECT_TRUE(v.has_value()) << (v ? std::string() : std::string(v.error()));
  if (!v || !*v) return -1;
  if (auto* i = std::get_if<std::int64_t>(&**v)) return *i;
  return -1;
}

}  // namespace kalvoro::testing
