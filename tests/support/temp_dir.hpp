#pragma once
// A fresh folder per use, named after the running test, removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kalvoro::testing {

class TempDir {
 public:
  // Named after the running test for whoever looks in the temporary folder, and unique, so two
  // folders made in one test never share their files.
  TempDir() {
    std::string name = "kalvoro";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name += "-" + std::string(info->test_suite_name()) + "-" + info->name();
    }
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    // Room is left for socket paths inside the folder.
    if (name.size() > 48) name.resize(48);
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace kalvoro::testing
