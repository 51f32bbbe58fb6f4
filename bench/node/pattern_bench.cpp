// Module-name patterns from a hostile peer, one ExecuteAction each through a
// node on the stand-in runtime, next to ordinary ones:
// - BM_PatternRequest: the time of one request;
// - BM_PatternPeakMemory: in a child process, what one request takes above
//   the idle process: the peak live heap (heap_MiB, counted by this binary's
//   allocation functions, heap_meter.cpp) and the peak resident set
//   (rss_MiB, VmHWM). The child's address space is capped 3 GiB above what
//   it had;
// - BM_NormalRequestBeside8: the latency of an ordinary request on one
//   delivery thread while eight others serve the pattern in a loop.
// Each line's label is the answer the pattern gets.
//   taskset -c 2-7 build/bench/node/kelvoe-pattern-bench
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/loopback/runtime.h"
#include "sm/node/heap_meter.h"
#include "sm/node/pattern_bed.h"

namespace {

using namespace std::chrono_literals;

std::string Repeat(std::string const& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct Family {
  char const* name;
  std::string pattern;
};

std::vector<Family> const& Families() {
  static std::vector<Family> const families = [] {
    std::string names;
    for (int i = 0; i < 1300; ++i) names += (i ? "|module_" : "module_") + std::to_string(i);
    return std::vector<Family>{
        {"negated_classes_1000x99", "(?:[" + Repeat("\\D", 8150) + "]{1000}){99}"},
        {"equivalences_1000x99", "(?:[" + Repeat("[=a=]", 3260) + "]{1000}){99}"},
        {"equivalences_1000", "[" + Repeat("[=a=]", 3260) + "]{1000}"},
        {"empty_groups_400x99", "(?:(?:){400}){99}"},
        {"optional_chain_16k", Repeat("a?", 8192)},
        {"alternation_16k", Repeat("a|", 8191) + "b"},
        {"module_names_16k", names},
        {"classes_16k", Repeat("\\d", 8192)},
        {"bracket_16k", "[" + Repeat("a-z", 5460) + "]"},
        // Accepted, near the budgets.
        {"near_memory_budget", "[" + Repeat("\\D", 3900) + "]{1000}"},
        {"near_work_budget", Repeat("\\d", 740)},
        {"near_matcher_budget", Repeat("a{0,1000}b", 10)},
        {"near_both_work_budgets", Repeat("\\d", 370) + Repeat("a{0,1000}b", 5)},
        {"dots_8500", Repeat(".", 8500)},
        {"ordinary", "module_00.*"},
        {"ordinary_nested_64x32", "(?:[a-z0-9_]{1,64}/){1,32}"},
    };
  }();
  return families;
}

namespace heap = kelvoe::sm::test::heap;

// Ten modules; their names match "module_0001" and "module_00.*".
std::set<std::string> ModuleNames() {
  std::set<std::string> names;
  for (int i = 0; i < 10; ++i) names.insert("module_000" + std::to_string(i));
  return names;
}

struct Bed : kelvoe::sm::test::PatternBed {
  Bed() : PatternBed(Options(), ModuleNames()) {}

  static kelvo::loopback::RuntimeOptions Options() {
    kelvo::loopback::RuntimeOptions options;
    // Eight for the patterns, one for the ordinary request, one spare.
    options.delivery_threads = 10;
    options.log_level = KELVO_LOG_LEVEL_ERROR;
    return options;
  }
};

Family const& FamilyOf(benchmark::State const& state) { return Families()[static_cast<std::size_t>(state.range(0))]; }

void AllFamilies(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < Families().size(); ++i) b->Arg(static_cast<std::int64_t>(i));
}

void BM_PatternRequest(benchmark::State& state) {
  Family const& family = FamilyOf(state);
  Bed bed;
  std::string answer;
  for (auto _ : state) answer = bed.Execute(family.pattern);
  state.SetLabel(std::string(family.name) + ": " + answer);
}
// Counted only where a benchmark measures the heap: counting makes threads
// that allocate at once contend.
[[maybe_unused]] bool const kCountingOff = (heap::Count(false), true);

BENCHMARK(BM_PatternRequest)->Apply(AllFamilies)->Unit(benchmark::kMillisecond)->UseRealTime();

// A figure of /proc/self/status ("VmRSS", "VmSize"), in bytes.
std::size_t ProcessFigure(std::string const& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

struct Peak {
  double heap_mib = -1;
  double rss_mib = -1;
  char answer[32] = {};
};

void BM_PatternPeakMemory(benchmark::State& state) {
  Family const& family = FamilyOf(state);
  Peak peak;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    std::fflush(nullptr);
    pid_t const pid = fork();
    if (pid == 0) {
      close(fds[0]);
      heap::Count(true);
      // One malloc arena, so that the resident set grows with the heap.
      mallopt(M_ARENA_MAX, 1);
      Peak out;
      {
        Bed bed;
        (void)bed.Execute("module_0001");
        rlimit const limit{ProcessFigure("VmSize") + (3ul << 30), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
        std::int64_t const idle_heap = heap::Live();
        // Starts the peak resident set afresh from the current one.
        std::ofstream("/proc/self/clear_refs") << "5";
        std::size_t const idle_rss = ProcessFigure("VmRSS");
        heap::ResetPeak();
        std::string const answer = bed.Execute(family.pattern);
        out.heap_mib = static_cast<double>(heap::Peak() - idle_heap) / (1 << 20);
        out.rss_mib = (static_cast<double>(ProcessFigure("VmHWM")) - static_cast<double>(idle_rss)) / (1 << 20);
        std::snprintf(out.answer, sizeof out.answer, "%s", answer.c_str());
      }
      (void)!write(fds[1], &out, sizeof out);
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &peak, sizeof peak) != sizeof peak) state.SkipWithError("child failed");
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.counters["heap_MiB"] = peak.heap_mib;
  state.counters["rss_MiB"] = peak.rss_mib;
  state.SetLabel(std::string(family.name) + ": " + peak.answer);
}
BENCHMARK(BM_PatternPeakMemory)->Apply(AllFamilies)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NormalRequestBeside8(benchmark::State& state) {
  Family const& family = FamilyOf(state);
  Bed bed;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> hostile{0};
  std::vector<std::jthread> peers;
  for (int i = 0; i < 8; ++i) {
    peers.emplace_back([&] {
      while (!stop.load()) {
        (void)bed.Execute(family.pattern);
        hostile.fetch_add(1);
      }
    });
  }
  // Every peer has a request in flight.
  std::this_thread::sleep_for(20ms);
  std::vector<double> latencies;
  std::string answer;
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    answer = bed.Execute("module_0001");
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // About one ordinary request every 2 ms.
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  peers.clear();
  std::sort(latencies.begin(), latencies.end());
  auto const at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back();
  state.counters["hostile_per_s"] =
      benchmark::Counter(static_cast<double>(hostile.load()), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(family.name) + ": " + answer);
}
BENCHMARK(BM_NormalRequestBeside8)->Apply(AllFamilies)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
