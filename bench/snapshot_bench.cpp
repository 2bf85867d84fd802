// Exporting a large practice as one snapshot document and importing it into an empty database,
// against VACUUM INTO on a raw SQLCipher handle of the same file and a copy of the file in the same
// rounds (the plain ways of writing the whole database out once), with the document's size against
// the 100 MiB cap the LAN transfer holds to (lifted here so that a large practice can be measured)
// and the peak resident growth of each side.
//
//   snapshot_bench            KALVORO_BENCH_SNAPSHOT_SCALE (default 1.0: 40,000 patients, 400,000
//                             appointments, 120,000 notes, 250,000 change-log rows) and
//                             KALVORO_BENCH_SNAPSHOT_ROUNDS (default 5) set the size and the rounds.
//
// Each round exports, imports the document into a freshly made empty database (made untimed) and runs
// the baseline; the medians are compared.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/modules.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "replication/snapshot_export.hpp"
#include "replication/snapshot_import.hpp"
#include "store/connect.hpp"
#include "support/practice_file.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "snapshot_bench: " << what << "\n";
  std::exit(1);
}

struct Opened {
  db::ActiveDatabase active;
  db::DatabasePool pools;
  db::PoolHandle pool;
};

void open_into(Opened& o, const AppContext& ctx, const std::string& org) {
  auto pool = db::open_and_initialize_database(ctx, o.active, o.pools, org);
  if (!pool) die(pool.error());
  o.pool = *pool;
}

}  // namespace

int main() {
  bench::PracticeFile practice("snapshot_bench", "kalvoro-snapshot-bench", "KALVORO_BENCH_SNAPSHOT_SCALE");
  const int rounds = std::max(5, std::getenv("KALVORO_BENCH_SNAPSHOT_ROUNDS")
                                     ? std::atoi(std::getenv("KALVORO_BENCH_SNAPSHOT_ROUNDS"))
                                     : 5);
  auto& ctx = *practice.ctx;
  Opened source;
  open_into(source, ctx, practice.org);
  const auto& bridges = main::program_modules().bridges();
  constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

  std::string document;
  auto do_export = [&] {
    auto out = local_sync::export_snapshot(source.pool, *ctx.clock, "bench-device", practice.org, kNoCap);
    if (!out) die(out.error());
    document = std::move(out->document);
  };
  const fs::path vacuumed = practice.root / "vacuumed.db";
  auto do_vacuum = [&] {
    fs::remove(vacuumed);
    auto c = db::open_connection(practice.bare_options());
    if (!c) die(c.error());
    if (auto r = c->exec("VACUUM INTO '" + vacuumed.string() + "'"); !r) die(r.error());
    c->close();
  };
  // The plainest way of moving the practice: the encrypted file copied as it lies.
  const fs::path copied = practice.root / "copied.db";
  auto do_copy = [&] {
    fs::remove(copied);
    std::error_code ec;
    if (!fs::copy_file(practice.file, copied, ec)) die("copying the database file: " + ec.message());
  };
  int made = 0;
  std::unique_ptr<Opened> target;
  auto fresh_target = [&] {
    if (target) {
      target->pool->close();
      target.reset();
    }
    for (const auto& e : fs::directory_iterator(ctx.paths.data_dir))
      if (e.path().filename().string().starts_with("bench_target")) fs::remove(e.path());
    target = std::make_unique<Opened>();
    open_into(*target, ctx, "bench_target_" + std::to_string(made++));
  };
  auto do_import = [&] {
    auto r = local_sync::import_snapshot(target->pool, ctx, bridges, document);
    if (!r) die(r.error());
  };

  std::vector<double> exports, imports, vacuums, copies;
  for (int i = 0; i < rounds; ++i) {
    auto t = bench::Steady::now();
    do_export();
    exports.push_back(bench::ms_since(t));
    fresh_target();
    t = bench::Steady::now();
    do_import();
    imports.push_back(bench::ms_since(t));
    t = bench::Steady::now();
    do_vacuum();
    vacuums.push_back(bench::ms_since(t));
    t = bench::Steady::now();
    do_copy();
    copies.push_back(bench::ms_since(t));
  }
  const double e = bench::median(exports), im = bench::median(imports), v = bench::median(vacuums),
               cp = bench::median(copies);
  std::error_code ec;
  const double file_mib = static_cast<double>(fs::file_size(practice.file, ec)) / (1024 * 1024);
  const double doc_mib = static_cast<double>(document.size()) / (1024 * 1024);
  std::cout << fmt::format("rounds {}; database file {:.1f} MiB; document {:.1f} MiB = {:.2f} of the {:.0f} MiB cap\n",
                           rounds, file_mib, doc_mib,
                           static_cast<double>(document.size()) / local_sync::kMaxSnapshotBytes,
                           local_sync::kMaxSnapshotBytes / (1024.0 * 1024));
  std::cout << fmt::format("median ms: export {:.0f}, import {:.0f}, VACUUM INTO {:.0f}, file copy {:.0f}\n", e, im, v,
                           cp);
  std::cout << fmt::format("export / VACUUM INTO = {:.2f}; import / VACUUM INTO = {:.2f}\n", e / v, im / v);
  std::cout << fmt::format("export / file copy = {:.2f}; import / file copy = {:.2f}\n", e / std::max(cp, 0.001),
                           im / std::max(cp, 0.001));

  const std::size_t vacuum_peak = bench::peak_growth(do_vacuum);
  document.clear();
  document.shrink_to_fit();
  const std::size_t export_peak = bench::peak_growth(do_export);
  fresh_target();
  const std::size_t import_peak = bench::peak_growth(do_import);
  std::cout << fmt::format(
      "peak resident growth MiB: export {:.1f} ({:.2f}x the document), import {:.1f} ({:.2f}x the document), VACUUM "
      "INTO {:.1f}\n",
      export_peak / 1048576.0, static_cast<double>(export_peak) / std::max<std::size_t>(1, document.size()),
      import_peak / 1048576.0, static_cast<double>(import_peak) / std::max<std::size_t>(1, document.size()),
      vacuum_peak / 1048576.0);
  target->pool->close();
  source.pool->close();
  return 0;
}
