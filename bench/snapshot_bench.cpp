// Exporting a large practice as one snapshot document and importing it into an empty database,
// against VACUUM INTO on a raw SQLCipher handle of the same file and a copy of the file in the same
// rounds (the plain ways of writing the whole database out once), with the document's size against
// the 100 MiB cap the LAN transfer holds to (lifted here so that a large practice can be measured)
// and the peak resident growth of each side.
//
//   snapshot_bench            KALVORO_BENCH_SNAPSHOT_SCALE (default 1.0: 40,000 patients, 400,000
//                             appointments, 120,000 notes, 250,000 change-log rows; 5.0 is a ten-year
//                             practice of 200,000 patients) and KALVORO_BENCH_SNAPSHOT_ROUNDS (default
//                             5, at least 3) set the size and the rounds.
//
// The practice is generated once per run (its time is printed). Each round exports, imports the
// document into a freshly made empty database (made untimed) and runs the baselines; the medians are
// compared. The first round also measures each side's peak resident growth, so a large practice is
// not exported and imported again for it. Last, one export with the cap in force shows what the
// host spends before it refuses a document over the cap.
#include <cstdlib>
#include <filesystem>
#include <functional>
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
  const int rounds = std::max(3, std::getenv("KALVORO_BENCH_SNAPSHOT_ROUNDS")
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
  std::size_t export_peak = 0, import_peak = 0, vacuum_peak = 0, copy_peak = 0;
  // Times `work` into `times`; in the first round its peak resident growth too.
  auto timed = [](int round, std::vector<double>& times, std::size_t& peak, const std::function<void()>& work) {
    const auto t = bench::Steady::now();
    if (round == 0)
      peak = bench::peak_growth(work);
    else
      work();
    times.push_back(bench::ms_since(t));
  };
  for (int i = 0; i < rounds; ++i) {
    document.clear();
    document.shrink_to_fit();
    timed(i, exports, export_peak, do_export);
    fresh_target();
    timed(i, imports, import_peak, do_import);
    timed(i, vacuums, vacuum_peak, do_vacuum);
    timed(i, copies, copy_peak, do_copy);
    std::cerr << fmt::format("round {}: export {:.0f}, import {:.0f}, VACUUM INTO {:.0f}, file copy {:.0f} ms; "
                             "document {} bytes\n",
                             i + 1, exports.back(), imports.back(), vacuums.back(), copies.back(), document.size());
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
  const auto times_document = [&](std::size_t peak) {
    return static_cast<double>(peak) / static_cast<double>(std::max<std::size_t>(1, document.size()));
  };
  std::cout << fmt::format(
      "peak resident growth MiB (first round): export {:.1f} ({:.2f}x the document), import {:.1f} ({:.2f}x the "
      "document), VACUUM INTO {:.1f}, file copy {:.1f}\n",
      export_peak / 1048576.0, times_document(export_peak), import_peak / 1048576.0, times_document(import_peak),
      vacuum_peak / 1048576.0, copy_peak / 1048576.0);

  // What the host spends on a joiner's request before the cap refuses it (or the export as shipped,
  // when the document fits).
  const std::size_t document_bytes = document.size();
  document.clear();
  document.shrink_to_fit();
  std::string outcome;
  const auto t = bench::Steady::now();
  const std::size_t capped_peak = bench::peak_growth([&] {
    auto out = local_sync::export_snapshot(source.pool, *ctx.clock, "bench-device", practice.org);
    outcome = out ? "exported" : "refused";
  });
  std::cout << fmt::format("export with the cap in force: {} after {:.0f} ms, peak resident growth {:.1f} MiB "
                           "({} bytes against the cap's {})\n",
                           outcome, bench::ms_since(t), capped_peak / 1048576.0, document_bytes,
                           local_sync::kMaxSnapshotBytes);
  target->pool->close();
  source.pool->close();
  return 0;
}
