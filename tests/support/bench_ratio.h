#pragma once

// A console reporter for the benchmarks that compare one side against a
// yardstick of the same run: after the table it prints, for each pair, the
// ratio of the medians of their repetitions (wall and cpu) and both sides'
// counters. Run with --benchmark_repetitions=N and
// --benchmark_enable_random_interleaving=true so that every side shares the
// machine's noise.
//
// Whole benchmarks are tens of milliseconds apart, which is enough for a
// shared machine's load or clock to change between the two sides. For a
// figure that must hold from one run to the next, RunInterleaved measures
// both sides inside one benchmark in short alternating batches, and the
// reporter prints a line for each such benchmark as well.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace kelvoe::test {

namespace details {

template <typename F>
double BatchNs(F& f, long batch) {
  auto const start = std::chrono::steady_clock::now();
  for (long i = 0; i < batch; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t const n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace details

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The counter of RunInterleaved's ratio; its times are the counters whose
  // names end in "_ns".
  static constexpr char const* kInterleavedRatio = "ratio";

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
      if (median && s.iterations) continue;
      s.iterations = !median;
      s.repetitions = median ? static_cast<std::size_t>(run.repetitions) : s.repetitions + 1;
      s.wall.push_back(run.GetAdjustedRealTime());
      s.cpu.push_back(run.GetAdjustedCPUTime());
      for (auto const& [name, counter] : run.counters) s.counters[name].push_back(counter.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto const& [name, s] : samples_) {
      auto const ratio = s.counters.find(kInterleavedRatio);
      if (ratio == s.counters.end()) continue;
      auto const [low, high] = std::minmax_element(ratio->second.begin(), ratio->second.end());
      std::printf("ratio %s (interleaved): %.2fx (repetitions from %.2fx to %.2fx)", name.c_str(),
                  details::Median(ratio->second), *low, *high);
      for (auto const& [counter, values] : s.counters) {
        if (counter.ends_with("_ns")) std::printf("; %s %.4g", counter.c_str(), details::Median(values));
      }
      std::printf("\n");
    }
    for (auto const& [measured, yardstick] : pairs_) {
      auto const m = samples_.find(measured);
      auto const y = samples_.find(yardstick);
      if (m == samples_.end() || y == samples_.end()) continue;
      std::printf("ratio %s / %s: %.2fx wall, %.2fx cpu (medians of %zu and %zu)", measured.c_str(),
                  yardstick.c_str(), details::Median(m->second.wall) / details::Median(y->second.wall),
                  details::Median(m->second.cpu) / details::Median(y->second.cpu), m->second.repetitions,
                  y->second.repetitions);
      for (auto const& [name, values] : m->second.counters) {
        auto const other = y->second.counters.find(name);
        std::printf("; %s %.3g", name.c_str(), details::Median(values));
        if (other != y->second.counters.end()) std::printf(" vs %.3g", details::Median(other->second));
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  struct Sample {
    // Filled from the repetitions themselves rather than their median.
    bool iterations = false;
    std::size_t repetitions = 0;
    std::vector<double> wall;
    std::vector<double> cpu;
    std::map<std::string, std::vector<double>> counters;
  };

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, Sample> samples_;
};

// Counter names of RunInterleaved: each side's median time of one operation.
struct InterleavedNames {
  char const* measured = "measured_ns";
  char const* yardstick = "yardstick_ns";
};

// Runs `measured` and `yardstick` (callables of one operation each) in
// alternating batches of about `batch_ns` each: one batch of each side per
// benchmark iteration, the side that goes first changing every time. Sets the
// counter "ratio", the median of the per-batch ratios (measured over
// yardstick), and each side's median time of one operation under `names`.
// Short batches make many of them, so that a disturbance spoils few; long
// enough that reading the clock does not count.
template <typename Measured, typename Yardstick>
void RunInterleaved(benchmark::State& state, Measured measured, Yardstick yardstick, InterleavedNames names = {},
                    double batch_ns = 25000) {
  details::BatchNs(measured, 16);
  details::BatchNs(yardstick, 16);
  double const guess = details::BatchNs(yardstick, 16) / 16;
  long const batch = static_cast<long>(std::clamp(batch_ns / std::max(guess, 1.0), 1.0, 100000.0));
  std::vector<double> m_ns;
  std::vector<double> y_ns;
  std::vector<double> ratios;
  bool measured_first = true;
  for (auto _ : state) {
    double m = 0;
    double y = 0;
    if (measured_first) {
      m = details::BatchNs(measured, batch);
      y = details::BatchNs(yardstick, batch);
    } else {
      y = details::BatchNs(yardstick, batch);
      m = details::BatchNs(measured, batch);
    }
    measured_first = !measured_first;
    m_ns.push_back(m / static_cast<double>(batch));
    y_ns.push_back(y / static_cast<double>(batch));
    ratios.push_back(m / y);
  }
  state.counters[RatioReporter::kInterleavedRatio] = details::Median(std::move(ratios));
  state.counters[names.measured] = details::Median(std::move(m_ns));
  state.counters[names.yardstick] = details::Median(std::move(y_ns));
}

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
