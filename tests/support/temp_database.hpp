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

namespace kalvoro::testing {

class TempDatabase {
 public:
  TempDatabase() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised test's names hold '/': one folder, not a nest whose top would outlive the test.
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = std::filesystem::temp_directory_path() / ("kalvoro-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db = open();
    auto migrated = db::migrations::run_migrations(db, nullptr, db::migrations::default_capture_hooks());
    EXPECT_TRUE(migrated.has_value()) << migrated.error();
  }
  ~TempDatabase() {
    db.close();
    std::filesystem::remove_all(dir_);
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

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_ / "practice.db"; }
  static constexpr const char* kKeyText = "\"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"";

  db::Connection db;

 private:
  std::filesystem::path dir_;
};

}  // namespace kalvoro::testing
