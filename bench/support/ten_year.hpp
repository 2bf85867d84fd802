#pragma once
// The ten-year practice the benchmarks share: 200,000 patients (4 % inactive, 3 % archived), 500,000
// appointments over ten years, 200,000 invoices with 600,000 lines and 300,000 payments, 400,000
// used-material rows, 1,000,000 audit rows with a change-log row each, and every patient's 29 field
// stamps (5.8 million), as the program's writes leave them: the stamped fields, the change-log data
// and the audit values are copied from a patient the real `create_patient` wrote first. No
// statistics (the program never runs ANALYZE); the structures the program adds on opening are there.
//
// Built once into a cache folder outside the repository ($KALVORO_BENCH_FIXTURES, else
// ~/.cache/kalvoro-bench) and kept there, so that rounds and later runs do not rebuild it; each run
// works on a copy (or, with KALVORO_BENCH_FIXTURE_IN_PLACE=1, on the cached file itself). A newer program's derived structures are added to the cached file when it is
// next used. The same build gives the same rows on every machine.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kalvoro::bench {

struct TenYearCounts {
  static constexpr int patients = 200'000;
  static constexpr int appointments = 500'000;
  static constexpr int invoices = 200'000;
  static constexpr int lines = 600'000;
  static constexpr int payments = 300'000;
  static constexpr int audit = 1'000'000;
  static constexpr int used_materials = 400'000;
};

// The PRAGMA key text of the fixture's file.
std::string ten_year_key();
// "Today" in the fixture: 2026-12-15 15:00 UTC (its last visits are booked after it).
std::chrono::system_clock::time_point ten_year_now();

// The cached file, built when missing (several programs at once wait for one build), with the
// program's current derived structures. Stops the program on a failure.
std::filesystem::path ten_year_fixture();
// A copy of the cached file at `target` (its folder created), for a run that writes or measures
// cold reads; its side files are not copied (the cached file is checkpointed).
void copy_ten_year_fixture(const std::filesystem::path& target);

// Sizes of a file and its side files, in bytes.
std::uint64_t database_bytes(const std::filesystem::path& file);

}  // namespace kalvoro::bench
