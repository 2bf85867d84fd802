// Opening the shared ten-year practice (bench/support/ten_year.hpp) until the first command can run,
// as the program opens it: the encryption check, the pool, the write-ahead log, the version check,
// the migration runner, every opening service the program runs (the record templates, the derived
// structures checked and kept, the legacy document sweep), the publication and the escrow checks,
// then a first statement on the published pool; against opening the same file with one bare
// SQLCipher connection and running the same statement. Warm rounds (the file in the system's cache)
// and cold ones (its cached pages dropped before each side), interleaved; medians.
//
//   open_bench [--rounds=5]
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "app/commands/database.hpp"
#include "core/app_context.hpp"
#include "database/active_database.hpp"
#include "database/encryption.hpp"
#include "database/open.hpp"
#include "store/connect.hpp"
#include "support/gateway_host.hpp"
#include "support/side_by_side.hpp"
#include "support/ten_year.hpp"

namespace {

using namespace kalvoro;

// The statement a first command runs: one indexed read.
void first_statement(db::Connection& c) {
  auto v = testing::or_exit(c.query_value("SELECT COUNT(*) FROM appointments WHERE patient_id = (SELECT id FROM "
                                          "patients WHERE rowid = 17)"));
  (void)v;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(5, std::atoi(argv[i] + 9));
  testing::ScratchDir dir("kalvoro-open-bench");
  auto ctx = AppContext::for_tests(dir.path());
  db::DatabaseKey key;
  key.fill(0x55);
  testing::or_exit(db::store_recovered_database_key(*ctx, key), "key");
  const auto file = ctx->paths.data_dir / "personal.db";
  bench::copy_ten_year_fixture(file);
  const db::ConnectOptions bare{file, db::OpenMode::ReadWrite, bench::ten_year_key()};
  // The first opening brings the copy to the program's current structures; the rounds then open it
  // as every later start does.
  {
    db::ActiveDatabase active;
    db::DatabasePool pools;
    auto pool = testing::or_exit(
        db::open_and_initialize_database(*ctx, active, pools, std::nullopt, main::program_opening_services()), "open");
    pool->close();
  }
  auto program = [&] {
    db::ActiveDatabase active;
    db::DatabasePool pools;
    auto pool = testing::or_exit(
        db::open_and_initialize_database(*ctx, active, pools, std::nullopt, main::program_opening_services()), "open");
    {
      auto conn = testing::or_exit(pool->acquire());
      first_statement(conn.get());
    }
    pool->close();
  };
  auto plain = [&] {
    auto c = testing::or_exit(db::open_connection(bare));
    first_statement(c);
  };
  std::cout << fmt::format("ten-year practice, {:.0f} MiB; {} rounds, medians in ms\n",
                           bench::database_bytes(file) / 1048576.0, rounds);
  bench::print_table_head("opening until the first command");
  bench::print_row("warm", bench::time_rounds(rounds, {.gateway = program, .raw = plain}));
  bench::print_row("cold", bench::time_rounds(rounds, {.gateway = program,
                                                      .raw = plain,
                                                      .before_gateway = [&] { bench::drop_file_cache(file); },
                                                      .before_raw = [&] { bench::drop_file_cache(file); }}));
  return 0;
}
