// Reads an encrypted database of this device with the key from its keyring, for end-to-end tests
// that check what the program left behind after it exited.
//
//   kalvoro-db-query [--write] <database file> <sql> [<text parameter>...]
//
// Prints the rows as one JSON array of arrays (text, integers, reals and null) and exits 0; on any
// failure prints the error to standard error and exits 1. The file is opened read-only unless
// "--write" comes first: then the statement may change it, the way rows arriving from another
// device would, while the program is not running.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "database/encryption.hpp"

int main(int argc, char** argv) {
  using namespace kalvoro;
  const bool write = argc > 1 && std::string_view(argv[1]) == "--write";
  if (write) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::cerr << "usage: kalvoro-db-query [--write] <database file> <sql> [<text parameter>...]\n";
    return 2;
  }
  const std::filesystem::path file = argv[1];
  if (!std::filesystem::exists(file)) {
    std::cerr << "no database at " << file << "\n";
    return 1;
  }
  auto ctx = AppContext::from_environment();
  if (!ctx) {
    std::cerr << ctx.error() << "\n";
    return 1;
  }
  auto key = db::read_database_key(**ctx);
  if (!key) {
    std::cerr << "this device's keyring holds no database key\n";
    return 1;
  }
  auto conn = db::open_connection(db::ConnectOptions{file, write ? db::OpenMode::ReadWrite : db::OpenMode::ReadOnly, db::key_text(*key)});
  if (!conn) {
    std::cerr << conn.error() << "\n";
    return 1;
  }
  auto st = conn->prepare(argv[2]);
  if (!st) {
    std::cerr << st.error() << "\n";
    return 1;
  }
  for (int i = 3; i < argc; ++i) st->bind(i - 2, std::string_view(argv[i]));
  nlohmann::json rows = nlohmann::json::array();
  for (;;) {
    auto row = st->step();
    if (!row) {
      std::cerr << row.error() << "\n";
      return 1;
    }
    if (!*row) break;
    nlohmann::json r = nlohmann::json::array();
    for (int i = 0; i < st->column_count(); ++i) {
      auto v = st->value(i);
      if (auto* s = std::get_if<std::string>(&v)) r.push_back(*s);
      else if (auto* n = std::get_if<std::int64_t>(&v)) r.push_back(*n);
      else if (auto* d = std::get_if<double>(&v)) r.push_back(*d);
      else r.push_back(nullptr);
    }
    rows.push_back(std::move(r));
  }
  std::cout << rows.dump() << "\n";
  return 0;
}
