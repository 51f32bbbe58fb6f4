/*
 * Gives the tests temporary files and a module environment they control. TestModule links the
 * parts: its core record hands out the TestLogger and its context answers executor lookups with
 * the TestExecutor, so a component started on a thread that called Enter runs its consumer on that
 * executor and logs into that logger. The records are C structs whose impl pointer leads back to
 * the owning object, which must therefore stay at one address while in use. Logger and executor
 * guard what several threads share with a mutex.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo/c/records.h"
#include "kelvo/core_ref.h"
#include "kelvo/util/function.h"
#include "kelvoe/core/context.h"

namespace kelvoe::audit::testing {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the directory already exists, so another random number
    // is tried until the directory is a new one.
    do {
      path_ = base / ("kelvoe-audit-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDir() {
    // The error_code form does not throw when removal fails, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::filesystem::path const& Path() const { return path_; }
  std::string Str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as "", the same as an empty one; a caller that needs the
// difference has to check existence itself.
inline std::string ReadAll(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteAll(std::filesystem::path const& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b". Text after the last line
// feed still counts as a line.
inline std::vector<std::string> SplitLines(std::string const& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

/// One-thread executor record: tasks run in order on its own thread. The
/// destructor runs what is still queued, then joins.
class TestExecutor {
 public:
  using Task = kelvo::util::Function<kelvo_function_executor_task_ops_t>;

  TestExecutor() : thread_([this] { Run(); }) {
    record_.execute = &Execute;
    record_.impl = this;
  }
  ~TestExecutor() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that the change cannot fall between the worker's check of the
      // condition and its going to sleep, where the notification would be missed.
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  TestExecutor(TestExecutor const&) = delete;
  TestExecutor& operator=(TestExecutor const&) = delete;

  kelvo_executor_base_t const* Record() const { return &record_; }
  std::thread::id ThreadId() const { return thread_.get_id(); }

 private:
  static void Execute(void* impl, kelvo_function_base_t* task) {
    auto* self = static_cast<TestExecutor*>(impl);
    {
      std::lock_guard lock(self->mutex_);
      self->tasks_.emplace_back(task);
    }
    self->cv_.notify_one();
  }

  void Run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        // The queue can be empty here only after a stop, so tasks still queued at that time run
        // first. With two left, the loop runs both and returns on the third pass.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without the lock, so that a task may post another one through Execute. A task that
      // does not return keeps the destructor waiting in join.
      task();
    }
  }

  kelvo_executor_base_t record_{};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stop_ = false;
  // Declared last: Run starts as soon as the thread is constructed and uses the mutex, the
  // condition variable, the queue and stop_, which must exist by then.
  std::thread thread_;
};

/// Logger record with a settable threshold that keeps every line it gets.
class TestLogger {
 public:
  struct Line {
    std::uint32_t level;
    std::string text;
  };

  TestLogger() {
    record_.get_log_level = [](void* impl) { return static_cast<TestLogger*>(impl)->level_.load(); };
    // The threshold is only reported by get_log_level and not applied here: a line that arrives is
    // kept, and filtering is up to the caller.
    record_.log = [](void* impl, kelvo_log_level_t level, std::uint32_t, const char*, const char*, const char* data,
                     std::size_t size) {
      auto* self = static_cast<TestLogger*>(impl);
      std::lock_guard lock(self->mutex_);
      self->lines_.push_back(Line{static_cast<std::uint32_t>(level), std::string(data, size)});
    };
    record_.impl = this;
  }

  void SetLevel(kelvo_log_level_t level) { level_.store(level); }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  kelvo_logger_base_t const* Record() const { return &record_; }

 private:
  kelvo_logger_base_t record_{};
  std::atomic<kelvo_log_level_t> level_{KELVO_LOG_LEVEL_TRACE};
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

/// A module for the component: a core context whose logger is a TestLogger
/// and whose every executor name resolves to one TestExecutor. Enter() puts
/// the context on the calling thread. Declare it before the component, so
/// that the executor outlives the component's consumer.
class TestModule {
 public:
  TestModule() {
    core_.get_logger = [](void* impl) { return static_cast<TestModule*>(impl)->logger.Record(); };
    core_.impl = this;
    core::Context::Environment env;
    env.core = kelvo::CoreRef(&core_);
    env.find_executor = [this](std::string_view) { return executor.Record(); };
    ctx = core::Context::Create(std::move(env));
  }
  ~TestModule() {
    Leave();
    ctx->End();
  }
  TestModule(TestModule const&) = delete;
  TestModule& operator=(TestModule const&) = delete;

  void Enter() { core::details::g_thread_ctx.ctx = ctx; }
  static void Leave() { core::details::g_thread_ctx = core::details::ThreadContext{}; }

  // Declared before executor, so it is still alive while the executor's destructor runs the last
  // queued tasks, which may log.
  TestLogger logger;
  TestExecutor executor;
  std::shared_ptr<core::Context> ctx;

 private:
  kelvo_core_base_t core_{};
};

}  // namespace kelvoe::audit::testing
