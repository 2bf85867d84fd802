#pragma once
// A real encrypted database file in a fresh temporary folder, brought to the current schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/migrations/runner.hpp"
#include "store/sqlite.hpp"
#include "support/query_rows.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::testing {

class TempDatabase {
 public:
  TempDatabase() {
    db = open();
    auto migrated = db::migrations::run_migrations(db, nullptr, db::migrations::default_capture_hooks());
    EXPECT_TRUE(migrated.has_value()) << migrated.error();
  }
  ~TempDatabase() {
    db.close();
  }

  // Another connection to the same file.
  db::Connection open() {
    auto c = db::Connection::open(path().string());
    EXPECT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE(c->exec(std::string("PRAGMA key = ") + kKeyText + "; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA synchronous = OFF").has_value());
    return std::move(*c);
  }

  void sql(std::string_view text) {
    auto r = db.exec(text);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << text;
  }

  // Every row of a query, each column as text ("<null>" for NULL).
  std::vector<std::vector<std::string>> rows(std::string_view q) { return query_rows(db, q); }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path path() const { return dir_.path() / "practice.db"; }
  static constexpr const char* kKeyText = "\"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"";

  db::Connection db;

 private:
  TempDir dir_;
};

}  // namespace kalvoro::testing
