// The strict reader and the writers against the library's own parse and dump of the same text:
// one command-sized record and a thousand-row array like a snapshot page. Prints ours/library
// ratios of the medians at the end.
#include <benchmark/benchmark.h>

#include <iostream>

#include "core/json.hpp"
#include "support/ratio_report.hpp"

namespace {

using kalvoro::json::Json;

// Times reading and writing on texts computed once and then shared, so that both sides of a ratio
// work on the same bytes. Sample records come from patient(), are dumped to text for the reading
// benchmarks and parsed back outside the loop for the writing ones. This record type is the target
// of the decoding benchmark, and its fields match the keys patient() writes. The ratios are found
// by benchmark name plus a fixed suffix, so the repetition settings and that suffix must change
// together.
struct PatientInput {
  std::string first_name;
  std::string last_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> date_of_birth;
  std::optional<std::string> address;
  std::optional<std::string> notes;
  std::optional<double> balance;
  std::optional<std::int64_t> visits;
  std::vector<std::string> tags;
  Json extra;
  KALVORO_JSON_RECORD(PatientInput, first_name, last_name, email, phone, date_of_birth, address, notes, balance, visits,
                      tags, extra)
};

// Depends on i alone, so runs are comparable. For i = 7 the phone ends in 1007, the birth date is
// 1984-06-17 and the balance is 1241.5. The accented name and the line break in the notes bring in
// non-ASCII text and an escape.
Json patient(int i) {
  return Json{{"first_name", "Ana " + std::to_string(i)},
              {"last_name", "García Pérez"},
              {"email", "ana" + std::to_string(i) + "@example.org"},
              {"phone", "+52 55 1234 " + std::to_string(1000 + i % 9000)},
              {"date_of_birth", "1984-06-1" + std::to_string(i % 10)},
              {"address", "Av. Insurgentes Sur 1234, Col. del Valle, CDMX"},
              {"notes", "Allergic to penicillin.\nPrefers morning appointments."},
              {"balance", 1234.5 + i},
              {"visits", i},
              {"tags", Json::array({"vip", "ortho", "follow-up"})},
              {"extra", Json{{"insurer", "MetLife"}, {"policy", "P-" + std::to_string(i)}}}};
}

const std::string& one_text() {
  static const std::string t = kalvoro::json::dump(patient(7));
  return t;
}
const std::string& many_text() {
  static const std::string t = [] {
    Json arr = Json::array();
    for (int i = 0; i < 1000; ++i) arr.push_back(patient(i));
    return kalvoro::json::dump(arr);
  }();
  return t;
}

void BM_ParseOne_Library(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(Json::parse(one_text()));
}
void BM_ParseOne_Strict(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(kalvoro::json::parse(one_text()));
}
// Compared with a plain library parse, so its ratio includes filling the record as well as reading
// the text.
void BM_DecodeOne_Strict(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(kalvoro::json::decode_text<PatientInput>(one_text()));
}
void BM_ParseMany_Library(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(Json::parse(many_text()));
}
void BM_ParseMany_Strict(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(kalvoro::json::parse(many_text()));
}
// The value is parsed before the loop, so only the writing is timed; the two writers below start
// from the same value.
void BM_DumpMany_Library(benchmark::State& s) {
  const Json v = Json::parse(many_text());
  for (auto _ : s) benchmark::DoNotOptimize(v.dump());
}
void BM_DumpMany_Ours(benchmark::State& s) {
  const Json v = Json::parse(many_text());
  for (auto _ : s) benchmark::DoNotOptimize(kalvoro::json::dump(v));
}
void BM_CanonicalMany_Ours(benchmark::State& s) {
  const Json v = Json::parse(many_text());
  for (auto _ : s) benchmark::DoNotOptimize(kalvoro::json::canonical(v));
}

// MinTime and Repetitions become part of the reported name, and with aggregates only there is no
// plain run to look up.
#define KALVORO_JSON_BENCH(fn) BENCHMARK(fn)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)
KALVORO_JSON_BENCH(BM_ParseOne_Library);
KALVORO_JSON_BENCH(BM_ParseOne_Strict);
KALVORO_JSON_BENCH(BM_DecodeOne_Strict);
KALVORO_JSON_BENCH(BM_ParseMany_Library);
KALVORO_JSON_BENCH(BM_ParseMany_Strict);
KALVORO_JSON_BENCH(BM_DumpMany_Library);
KALVORO_JSON_BENCH(BM_DumpMany_Ours);
KALVORO_JSON_BENCH(BM_CanonicalMany_Ours);

}  // namespace

int main(int argc, char** argv) {
  kalvoro::bench::initialize_interleaved(argc, argv);
  // Must spell what the macro's 0.2 seconds and 5 repetitions add to a name, or no ratio is found.
  kalvoro::bench::RatioReporter r("/min_time:0.200/repeats:5_median");
  benchmark::RunSpecifiedBenchmarks(&r);
  // In each pair the first name is the side measured and the second its baseline.
  const std::pair<const char*, std::pair<const char*, const char*>> ratios[] = {
      {"strict parse / library parse (one record)", {"BM_ParseOne_Strict", "BM_ParseOne_Library"}},
      {"strict parse + decode / library parse (one record)", {"BM_DecodeOne_Strict", "BM_ParseOne_Library"}},
      {"strict parse / library parse (1000 records)", {"BM_ParseMany_Strict", "BM_ParseMany_Library"}},
      {"compact text / library dump (1000 records)", {"BM_DumpMany_Ours", "BM_DumpMany_Library"}},
      {"canonical text / library dump (1000 records)", {"BM_CanonicalMany_Ours", "BM_DumpMany_Library"}},
  };
  for (const auto& [label, pair] : ratios) {
    // A pair without a ratio is passed over, for example when a filter left out one of its sides.
    if (auto ratio = r.ratio(pair.first, pair.second)) std::cout << label << ": " << *ratio << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
