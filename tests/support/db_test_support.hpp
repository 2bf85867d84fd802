#pragma once
// A private temporary folder per test, removed afterwards, and small helpers for database tests.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/connect.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kalvoro-db-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One integer read, asserting success.
inline std::int64_t query_int(db::Connection& c, const std::string& sql) {
  auto v = c.query_value(sql);
  EXPECT_TRUE(v.has_value()) << (v ? std::string() : std::string(v.error()));
  if (!v || !*v) return -1;
  if (auto* i = std::get_if<std::int64_t>(&**v)) return *i;
  return -1;
}

}  // namespace kalvoro::testing
