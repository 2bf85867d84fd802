// Builds the shared ten-year practice when it is not cached yet (support/ten_year.hpp) and prints
// what it holds: each large table's rows, the file's size, and that it carries no statistics.
//
//   fixture_bench
#include <iostream>

#include <fmt/format.h>

#include "store/connect.hpp"
#include "support/gateway_host.hpp"
#include "support/ten_year.hpp"

int main() {
  using namespace kalvoro;
  const auto file = bench::ten_year_fixture();
  auto conn = testing::or_exit(db::open_connection(db::ConnectOptions{file, db::OpenMode::ReadOnly, bench::ten_year_key()}));
  std::cout << fmt::format("{}: {:.0f} MiB\n", file.string(), bench::database_bytes(file) / 1048576.0);
  for (const char* table : {"patients", "appointments", "invoices", "invoice_items", "payments", "audit_log",
                            "sync_changelog", "field_timestamps", "appointment_materials_used"}) {
    auto n = testing::or_exit(conn.query_value(fmt::format("SELECT COUNT(*) FROM {}", table)));
    std::cout << fmt::format("  {:<28} {:>10}\n", table, n ? std::get<std::int64_t>(*n) : 0);
  }
  auto stats = testing::or_exit(conn.has_table("sqlite_stat1"));
  std::cout << (stats ? "  statistics: present (unexpected)\n" : "  statistics: none\n");
  return 0;
}
