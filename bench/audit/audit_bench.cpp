// Durable-write throughput of the audit component against the bare cost of
// the same writes, and against spdlog's rotating file sink made as durable;
// then what Log costs its callers, alone and with other producers
// (BM_LogCpuPerCall gives the ratio of CPU per call at 4 threads to 1).
// All file benchmarks write into one temporary directory, so they share the
// file system.
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audit/audit_test_support.h"
#include "kelvoe/audit/component/audit_component.h"
#include "kelvoe/cfg/module_cfg.h"

#ifdef KELVOE_BENCH_HAVE_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#endif

namespace {

using kelvoe::audit::component::AuditComponent;
using kelvoe::audit::testing::TempDir;
using kelvoe::audit::testing::TestModule;

const std::string kMessage(64, 'm');

// What the audit component writes for one Log call, for the loops that
// write their own lines.
std::string LikeAnAuditLine() {
  return fmt::format("[2026-01-01 00:00:00.000000][{}][bench/audit/audit_bench.cpp:42 @Bench]{}", gettid(), kMessage);
}

std::unique_ptr<AuditComponent> MakeComponent(std::string const& path, std::string const& filename) {
  auto component = std::make_unique<AuditComponent>();
  kelvoe::ctx::ModuleCfg cfg(YAML::Load("component: {audit: {path: " + path + ", filename: " + filename + "}}"));
  component->OnConfigure(cfg);
  component->OnInitialize();
  return component;
}

// Three ways of making lines durable, each run as batches of kBatch lines.
// The comparison interleaves their batches, because the cost of an fsync
// depends on whatever else the file system is doing at that moment.
constexpr int kBatch = 100;

// Log -> queue -> consumer -> flushed and fsync'd file, with the component
// running all along. A batch ends when the consumer has written one more
// line after it: the consumer syncs each line before it takes the next, so
// by then every line of the batch is on disk.
class RunningAudit {
 public:
  explicit RunningAudit(TempDir const& dir)
      : component_(MakeComponent(dir.Str(), "audit.log")),
        path_(dir.Path() / "audit.log"),
        line_size_(LikeAnAuditLine().size() + 1) {
    component_->OnStart();
  }
  ~RunningAudit() { component_->OnShutdown(); }

  double Batch() {
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i <= kBatch; ++i) {
      component_->Log(42, "bench/audit/audit_bench.cpp", "Bench", kMessage.data(), kMessage.size());
    }
    written_ += (kBatch + 1) * line_size_;
    // Polled gently: a tight loop of stat calls on the file slows its fsyncs.
    while (std::filesystem::file_size(path_) < written_) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  std::unique_ptr<AuditComponent> component_;
  std::filesystem::path path_;
  std::uintmax_t line_size_;
  std::uintmax_t written_ = 0;
};

// The floor: one thread writing each line, flushing and syncing it.
double BareBatch(TempDir const& dir, int run, std::string const& line) {
  std::string const path = (dir.Path() / ("bare" + std::to_string(run) + ".log")).string();
  std::FILE* f = std::fopen(path.c_str(), "a");
  auto const start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
    fsync(fileno(f));
  }
  auto const end = std::chrono::steady_clock::now();
  std::fclose(f);
  return std::chrono::duration<double>(end - start).count();
}

#ifdef KELVOE_BENCH_HAVE_SPDLOG
// spdlog's rotating sink flushes every line itself (flush_on); the sync
// that makes the line durable is added after each line.
template <typename Mutex>
class SyncedSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  SyncedSink(std::string const& path, std::size_t max_size, std::size_t max_files) {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [this](spdlog::filename_t const&, std::FILE* f) { file_ = f; };
    handlers.before_close = [this](spdlog::filename_t const&, std::FILE*) { file_ = nullptr; };
    inner_ = std::make_unique<spdlog::sinks::rotating_file_sink<spdlog::details::null_mutex>>(
        path, max_size, max_files, false, handlers);
  }

 protected:
  void sink_it_(spdlog::details::log_msg const& msg) override {
    inner_->log(msg);
    inner_->flush();
    if (file_ != nullptr) fsync(fileno(file_));
  }
  void flush_() override { inner_->flush(); }
  void set_pattern_(std::string const& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

 private:
  std::unique_ptr<spdlog::sinks::rotating_file_sink<spdlog::details::null_mutex>> inner_;
  std::FILE* file_ = nullptr;
};

double SpdlogBatch(TempDir const& dir, int run) {
  std::string const path = (dir.Path() / ("spdlog" + std::to_string(run) + ".log")).string();
  auto sink = std::make_shared<SyncedSink<std::mutex>>(path, 20 * 1024 * 1024, 50);
  spdlog::logger logger("bench", sink);
  logger.set_pattern("[%Y-%m-%d %H:%M:%S.%f][%t][bench/audit/audit_bench.cpp:42 @Bench]%v");
  logger.flush_on(spdlog::level::trace);
  auto const start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) logger.info(kMessage);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
#endif

// Lines per second of each way (audit_lps, bare_lps, spdlog_lps) and the
// audit component's ratio to the other two (>1: the component is faster).
void BM_DurableLines(benchmark::State& state) {
  TempDir dir;
  TestModule module;
  module.logger.SetLevel(KELVO_LOG_LEVEL_WARN);
  module.Enter();
  std::string const line = LikeAnAuditLine();
  RunningAudit running_audit(dir);
  double audit = 0;
  double bare = 0;
  double spd = 0;
  int run = 0;
  for (auto _ : state) {
    ++run;
    // Which way goes first changes every iteration, so none of them always
    // follows the same neighbour.
    for (int k = 0; k < 3; ++k) {
      switch ((run + k) % 3) {
        case 0:
          audit += running_audit.Batch();
          break;
        case 1:
          bare += BareBatch(dir, run, line);
          break;
        default:
#ifdef KELVOE_BENCH_HAVE_SPDLOG
          spd += SpdlogBatch(dir, run);
#endif
          break;
      }
    }
  }
  double const lines = static_cast<double>(run) * kBatch;
  // Each audit batch also makes the previous batch's closing line durable.
  double const audit_lps = static_cast<double>(run) * (kBatch + 1) / audit;
  state.counters["audit_lps"] = audit_lps;
  state.counters["bare_lps"] = lines / bare;
  state.counters["audit_vs_bare"] = audit_lps / (lines / bare);
  if (spd > 0) {
    state.counters["spdlog_lps"] = lines / spd;
    state.counters["audit_vs_spdlog"] = audit_lps / (lines / spd);
  }
  TestModule::Leave();
}
BENCHMARK(BM_DurableLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

// Cost of one Log call with several producers.
//
// BM_LogCall: the consumer is not started, as when it is busy syncing: the
// producers only format and queue (the queue grows, so the iterations are
// fixed). BM_LogCallWakingConsumer: the active file is a directory, which
// cannot be opened, so the consumer drops what it takes at once and waits
// again; every Log then also has to wake it, the worst case for a producer.
struct Shared {
  TempDir dir;
  TestModule module;
  std::unique_ptr<AuditComponent> component;
};
Shared* g_shared = nullptr;

void LogCall(benchmark::State& state, bool start_consumer) {
  if (state.thread_index() == 0) {
    g_shared = new Shared();
    g_shared->module.logger.SetLevel(KELVO_LOG_LEVEL_WARN);
    g_shared->module.Enter();
    std::filesystem::create_directory(g_shared->dir.Path() / "not-a-file");
    g_shared->component = MakeComponent(g_shared->dir.Str(), start_consumer ? "not-a-file" : "audit.log");
    if (start_consumer) g_shared->component->OnStart();
  }
  for (auto _ : state) {
    g_shared->component->Log(42, "bench/audit/audit_bench.cpp", "Bench", kMessage.data(), kMessage.size());
  }
  if (state.thread_index() == 0) {
    g_shared->component->OnShutdown();
    g_shared->component.reset();  // without a consumer: closes at once, drops the queue
    TestModule::Leave();
    delete g_shared;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LogCall(benchmark::State& state) { LogCall(state, false); }
BENCHMARK(BM_LogCall)->Threads(1)->Threads(8)->Iterations(50000)->UseRealTime();

void BM_LogCallWakingConsumer(benchmark::State& state) { LogCall(state, true); }
BENCHMARK(BM_LogCallWakingConsumer)->Threads(1)->Threads(8)->UseRealTime();

std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Producer threads that stay up across batches, so that a batch measures only
// Log calls: each active thread times its own calls with its CPU clock.
class Producers {
 public:
  explicit Producers(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Producers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Producers(Producers const&) = delete;
  Producers& operator=(Producers const&) = delete;

  // Runs `calls` Log calls on each of the first `active` threads at once and
  // returns the CPU time that one call took, in ns, over all of them.
  double Run(AuditComponent const& component, int active, int calls) {
    std::unique_lock lock(mutex_);
    component_ = &component;
    active_ = active;
    calls_ = calls;
    cpu_ns_ = 0;
    pending_ = active;
    ++generation_;
    start_.notify_all();
    done_.wait(lock, [this] { return pending_ == 0; });
    return static_cast<double>(cpu_ns_) / (static_cast<double>(active) * calls);
  }

 private:
  void Loop(int index) {
    std::uint64_t seen = 0;
    for (;;) {
      AuditComponent const* component = nullptr;
      int calls = 0;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stop_ || (generation_ != seen && index < active_); });
        if (stop_) return;
        seen = generation_;
        component = component_;
        calls = calls_;
      }
      std::int64_t const start = ThreadCpuNs();
      for (int i = 0; i < calls; ++i) {
        component->Log(42, "bench/audit/audit_bench.cpp", "Bench", kMessage.data(), kMessage.size());
      }
      std::int64_t const used = ThreadCpuNs() - start;
      std::lock_guard lock(mutex_);
      cpu_ns_ += used;
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  AuditComponent const* component_ = nullptr;  // the rest: guarded by mutex_
  int active_ = 0;
  int calls_ = 0;
  int pending_ = 0;
  std::int64_t cpu_ns_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t const n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// CPU time of one Log call at 1 and at 4 producer threads, measured side by
// side: each iteration runs one batch of each, in alternating order, and the
// counters give the medians (cpu_ns_1t, cpu_ns_4t) and the median of the
// per-iteration ratios (ratio_4t_vs_1t). Argument 0: the consumer runs and
// writes nothing (its file cannot be opened), so it waits on an empty queue
// whenever it has caught up, the case in which producers have to wake it;
// argument 1: no consumer takes entries, as while it syncs a slow device.
void BM_LogCpuPerCall(benchmark::State& state) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 20000;
  bool const consumer_waits = state.range(0) == 0;
  TempDir dir;
  TestModule module;
  module.logger.SetLevel(KELVO_LOG_LEVEL_WARN);
  module.Enter();
  std::filesystem::create_directory(dir.Path() / "not-a-file");
  Producers producers(kThreads);
  std::vector<double> one;
  std::vector<double> four;
  std::vector<double> ratios;
  std::unique_ptr<AuditComponent> component;
  for (auto _ : state) {
    // A component that nobody drains is replaced every iteration, so that the
    // queue does not grow from one batch to the next.
    if (!consumer_waits || component == nullptr) {
      component.reset();
      component = MakeComponent(dir.Str(), consumer_waits ? "not-a-file" : "audit.log");
      if (consumer_waits) component->OnStart();
    }
    bool const one_first = one.size() % 2 == 0;
    double const a = producers.Run(*component, one_first ? 1 : kThreads, kCalls);
    double const b = producers.Run(*component, one_first ? kThreads : 1, kCalls);
    one.push_back(one_first ? a : b);
    four.push_back(one_first ? b : a);
    ratios.push_back(four.back() / one.back());
  }
  if (consumer_waits) component->OnShutdown();
  component.reset();
  TestModule::Leave();
  state.counters["cpu_ns_1t"] = Median(one);
  state.counters["cpu_ns_4t"] = Median(four);
  state.counters["ratio_4t_vs_1t"] = Median(ratios);
}
BENCHMARK(BM_LogCpuPerCall)->ArgName("busy_consumer")->Arg(0)->Arg(1)->Iterations(101)->Unit(benchmark::kMillisecond);

}  // namespace
