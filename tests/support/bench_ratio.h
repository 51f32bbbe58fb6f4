#pragma once

// A console reporter for the benchmarks that compare one side against a
// yardstick of the same run: after the table it prints, for each pair, the
// ratio of the medians of their repetitions (wall and cpu) and both sides'
// counters. Run with --benchmark_repetitions=N and
// --benchmark_enable_random_interleaving=true so that every side shares the
// machine's noise.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace kelvoe::test {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Pairs of full benchmark names (as the table shows them, without
  // aggregate suffixes): {measured, yardstick}.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_report_aggregates_only only the aggregates arrive:
      // then the median stands for the repetitions.
      bool const median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Sample& s = samples_[run.run_name.str()];
      if (median) s = Sample{};
      s.repetitions = median ? static_cast<std::size_t>(run.repetitions) : s.repetitions + 1;
      s.wall.push_back(run.GetAdjustedRealTime());
      s.cpu.push_back(run.GetAdjustedCPUTime());
      for (auto const& [name, counter] : run.counters) s.counters[name].push_back(counter.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto const& [measured, yardstick] : pairs_) {
      auto const m = samples_.find(measured);
      auto const y = samples_.find(yardstick);
      if (m == samples_.end() || y == samples_.end()) continue;
      std::printf("ratio %s / %s: %.2fx wall, %.2fx cpu (medians of %zu and %zu)", measured.c_str(),
                  yardstick.c_str(), Median(m->second.wall) / Median(y->second.wall),
                  Median(m->second.cpu) / Median(y->second.cpu), m->second.repetitions, y->second.repetitions);
      for (auto const& [name, values] : m->second.counters) {
        auto const other = y->second.counters.find(name);
        std::printf("; %s %.3g", name.c_str(), Median(values));
        if (other != y->second.counters.end()) std::printf(" vs %.3g", Median(other->second));
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  struct Sample {
    std::size_t repetitions = 0;
    std::vector<double> wall;
    std::vector<double> cpu;
    std::map<std::string, std::vector<double>> counters;
  };

  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t const n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, Sample> samples_;
};

// main() of such a benchmark.
inline int RunWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelvoe::test
