#pragma once
// A large practice database at the current schema, as the program opens it: patients, a decade of
// appointments, clinical notes, stock items and change log, generated once into a temporary folder
// (removed with the object). The same scale gives the same rows on every run.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_context.hpp"
#include "store/connect.hpp"

namespace kalvoro::bench {

struct PracticeFile {
  // `program` prefixes the error a failed generation stops with; `folder_prefix` names the temporary
  // folder; `scale_variable` is the environment variable holding the size (1.0 when unset).
  PracticeFile(std::string_view program, std::string_view folder_prefix, const char* scale_variable);
  ~PracticeFile();
  PracticeFile(const PracticeFile&) = delete;
  PracticeFile& operator=(const PracticeFile&) = delete;

  // One plain SQLCipher connection's options for the file, read-write.
  db::ConnectOptions bare_options() const;

  std::filesystem::path root;
  std::shared_ptr<AppContext> ctx;
  std::string org = "bench_practice";
  std::filesystem::path file;

 private:
  [[noreturn]] void die(const std::string& what) const;
  void fill(double scale);
  std::string program_;
};

}  // namespace kalvoro::bench
