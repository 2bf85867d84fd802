/*
 * Records the real and CPU time of each finished run by benchmark name while still printing the
 * usual console report, so that two benchmarks can be compared afterwards.
 */
#include "support/ratio_report.hpp"

#include <vector>

namespace kalvoro::bench {

void initialize_interleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Added after the caller's own arguments; the string must stay alive while Initialize reads it.
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& r : runs) {
    // A later run with the same name replaces the earlier one.
    times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  ConsoleReporter::ReportRuns(runs);
}

std::optional<double> RatioReporter::ratio(const std::string& name, const std::string& baseline) const {
  return ratio_in(times_, name, baseline);
}

std::optional<double> RatioReporter::cpu_ratio(const std::string& name, const std::string& baseline) const {
  return ratio_in(cpu_, name, baseline);
}

std::optional<double> RatioReporter::ratio_in(const std::map<std::string, double>& times, const std::string& name,
                                              const std::string& baseline) const {
  // The suffix is added to both names, so like is compared with like. Times of 30 and 20 give 1.5;
  // a missing name or a baseline of zero gives no ratio.
  auto a = times.find(name + suffix_), b = times.find(baseline + suffix_);
  if (a == times.end() || b == times.end() || b->second <= 0) return std::nullopt;
  return a->second / b->second;
}

}  // namespace kalvoro::bench
