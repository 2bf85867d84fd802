#pragma once
// The console table plus each run's time per iteration, so that a bench can print how one side
// compares with its baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>

namespace kalvoro::bench {

// benchmark::Initialize with the repetitions interleaved, so that both sides of a ratio see the same
// machine load.
void initialize_interleaved(int argc, char** argv);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `suffix` completes a benchmark's name to its median run, e.g. "/min_time:0.300/repeats:5_median".
  explicit RatioReporter(std::string suffix) : suffix_(std::move(suffix)) {}

  void ReportRuns(const std::vector<Run>& runs) override;

  // Median wall (or CPU) time of `name` over that of `baseline`; none when either did not run.
  std::optional<double> ratio(const std::string& name, const std::string& baseline) const;
  std::optional<double> cpu_ratio(const std::string& name, const std::string& baseline) const;

 private:
  std::optional<double> ratio_in(const std::map<std::string, double>& times, const std::string& name,
                                 const std::string& baseline) const;

  std::string suffix_;
  std::map<std::string, double> times_, cpu_;
};

}  // namespace kalvoro::bench
