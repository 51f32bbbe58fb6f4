#include "kelvoe/audit/component/audit_component.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "component_log.h"
#include "kelvo/c/types.h"
#include "kelvo/common/util/simple_logger.h"
#include "kelvoe/audit/component/options_yaml.h"
#include "kelvoe/cfg/module_cfg.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/ctx/post.h"
#include "kelvoe/sys/config.h"
#include "kelvoe/utils/env.h"

namespace kelvoe::audit::component {

namespace fs = std::filesystem;
using details::ComponentLog;
using details::ComponentLogNoThrow;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kReopenInterval = std::chrono::seconds(1);

// The file's failures go to standard error whatever logger the thread has:
// they concern the audit trail itself, which must not depend on another log.
template <typename... Args>
void ReportOnStderr(std::uint32_t level, std::source_location const& loc, fmt::format_string<Args...> format,
                    Args&&... args) noexcept {
  try {
    core::DefaultLogImpl(level, loc, format, std::forward<Args>(args)...);
  } catch (...) {
    // No memory to format the report: it is lost, the component goes on.
  }
}

}  // namespace

// Marks one consumer run as finished when it goes out of scope: after Handle
// returned, or when the run is dropped without ever starting (an executor that
// no longer runs work), so the destructor never waits for a run that cannot
// come.
class AuditComponent::ConsumerGuard {
 public:
  explicit ConsumerGuard(ConsumerSignal& signal) : signal_(&signal) {
    std::lock_guard lock(signal_->mutex);
    ++signal_->in_flight;
  }
  ConsumerGuard(ConsumerGuard&& other) noexcept : signal_(std::exchange(other.signal_, nullptr)) {}
  ConsumerGuard& operator=(ConsumerGuard&&) = delete;
  ~ConsumerGuard() {
    if (signal_ == nullptr) return;
    std::lock_guard lock(signal_->mutex);
    --signal_->in_flight;
    signal_->cv.notify_all();
  }

 private:
  ConsumerSignal* signal_;
};

AuditComponent::AuditComponent() {
  options.path = sys::internal::GetDataRoot() + "/" + utils::Env("EM_APP_NAME", "unknown");
}

AuditComponent::~AuditComponent() {
  running.exchange(false);
  queue.Stop();
  WaitForConsumer();
  CloseFile();
}

bool AuditComponent::OnConfigure(ctx::ModuleCfg& cfg) {
  ComponentLog(KELVO_LOG_LEVEL_INFO, std::source_location::current(), "Configuring AuditComponent...");
  YAML::Node node = cfg.Yaml()["component"]["audit"];
  cfg.ConfigAndDefineByDefault(node, options);
  return true;
}

bool AuditComponent::OnInitialize() {
  ComponentLog(KELVO_LOG_LEVEL_INFO, std::source_location::current(), "Initializing AuditComponent...");
  fs::create_directories(options.path);
  file_path = (fs::path(options.path) / options.filename).string();
  OpenNewFile();
  return true;
}

bool AuditComponent::OnStart() {
  ComponentLog(KELVO_LOG_LEVEL_INFO, std::source_location::current(), "Starting AuditComponent...");
  running.exchange(true);
  StartConsumer(std::source_location::current());
  return true;
}

void AuditComponent::OnShutdown() {
  ComponentLog(KELVO_LOG_LEVEL_INFO, std::source_location::current(), "Shutting down AuditComponent...");
  running.exchange(false);
  queue.Stop();
}

void AuditComponent::StartConsumer(std::source_location loc) {
  kelvoe::ctx::exe(options.exe, loc);
  // The guard travels with the callable, so a run that the executor's scope
  // drops unstarted still counts as finished.
  options.exe.Post([this, guard = ConsumerGuard(consumer)]() mutable { return RunConsumer(std::move(guard)); },
                   loc);
}

co::Task<void> AuditComponent::RunConsumer(ConsumerGuard guard) {
  ConsumerGuard const done = std::move(guard);
  Handle();
  co_return;
}

void AuditComponent::WaitForConsumer() {
  std::unique_lock lock(consumer.mutex);
  consumer.cv.wait(lock, [this] { return consumer.in_flight == 0; });
}

void AuditComponent::Log(std::uint32_t line, const char* file_name, const char* func, const char* msg,
                         std::size_t len) const noexcept {
  try {
    std::uint64_t const tid = kelvo::common::util::GetThreadId();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string_view const time = kelvo::common::util::GetTimeStr(ns / 1'000'000'000);
    auto const micros = (ns / 1'000) % 1'000'000;
    // "[{}.{:0>6}][{}][{}:{} @{}]{}": the prefix goes through a stack buffer
    // and the message is appended as raw bytes, so the entry costs exactly
    // one allocation whatever the message's length.
    fmt::basic_memory_buffer<char, 500> prefix;
    fmt::format_to(fmt::appender(prefix), "[{}.{:0>6}][{}][{}:{} @{}]", time, micros, tid,
                   file_name != nullptr ? file_name : "", line, func != nullptr ? func : "");
    std::size_t const msg_len = msg != nullptr ? len : 0;
    std::string entry;
    entry.reserve(prefix.size() + msg_len);
    entry.append(prefix.data(), prefix.size());
    entry.append(msg_len != 0 ? msg : "", msg_len);
    queue.Enqueue(std::move(entry));
  } catch (...) {
    // The entry is lost: a stopped queue, or no memory to format it.
  }
}

void AuditComponent::Handle() {
  try {
    while (running.load()) Write(queue.Dequeue());
    // The flag is cleared just before the queue is stopped, and Log may still
    // queue entries in between; keep taking them until the stop, or they
    // would be left behind in a queue that nobody reads.
    for (;;) Write(queue.Dequeue());
  } catch (...) {
    // Stopped (or the queue's mutex failed): drain what is left.
  }
  while (std::optional<std::string> entry = queue.TryDequeue()) {
    Write(std::move(*entry));
  }
}

void AuditComponent::Write(std::string&& entry) noexcept {
  std::uint64_t const limit = std::uint64_t{options.max_file_size_m} * kMiB;
  if (ReopenIfDue() && entry.size() + cur_size + 1 + (torn_ ? 1 : 0) > limit) RotateFile();
  if (file == nullptr) {
    if (failing_) ++failed_entries_;
    return;
  }
  // A line that a failed write left torn is ended before this one begins.
  bool const lead = torn_;
  std::uint64_t const start = cur_size;
  std::uint64_t const failures_before = failures_;
  if ((lead && std::fputc('\n', file) == EOF) || std::fwrite(entry.data(), 1, entry.size(), file) != entry.size() ||
      std::fputc('\n', file) == EOF) {
    Failed("write", errno);
  } else {
    FlushAndSync();
  }
  cur_size = start + (lead ? 1 : 0) + entry.size() + 1;
  if (failures_ != failures_before) {
    if (CutBack(start, lead, entry)) ++failed_entries_;
    return;
  }
  torn_ = false;
  if (failing_) {
    failing_ = false;
    std::uint64_t const failed = std::exchange(failed_entries_, 0);
    ReportOnStderr(KELVO_LOG_LEVEL_WARN, std::source_location::current(),
                   "AuditComponent: log file {} written again after {} failed {}", file_path, failed,
                   failed == 1 ? "entry" : "entries");
  }
}

bool AuditComponent::CutBack(std::uint64_t start, bool lead, std::string_view entry) noexcept {
  // Nothing of the line may stay in the stream's buffer, or a later flush
  // would write it after the cut.
  __fpurge(file);
  std::clearerr(file);
  int const fd = fileno(file);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // How much of the line is there is unknown: it counts as written.
    size_known_ = false;
    torn_ = true;
    return true;
  }
  std::uint64_t const size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t const lead_len = lead ? 1 : 0;
  std::uint64_t const line = lead_len + entry.size() + 1;
  bool const as_left = size_known_ && size >= start && size - start <= line;
  cur_size = size;
  size_known_ = true;
  if (!as_left) {
    // The file is not as this component left it (someone else cut or wrote
    // it, or its size was unknown): a cut could grow it or take more than
    // this line.
    torn_ = true;
    return true;
  }
  std::uint64_t const landed = size - start;
  if (landed == 0) return true;
  if (truncate_(fd, start) == 0) {
    cur_size = start;
    fsync(fd);
    return true;
  }
  // What reached the file stays; the next line begins on a line of its own
  // unless the last byte there is a line feed.
  std::uint64_t const last = landed - 1;
  torn_ = last >= lead_len && last < lead_len + entry.size() && entry[last - lead_len] != '\n';
  return landed != line;
}

int AuditComponent::Truncate(int fd, std::uint64_t size) noexcept {
  return ftruncate(fd, static_cast<off_t>(size));
}

void AuditComponent::Failed(const char* what, int error) noexcept {
  ++failures_;
  if (file != nullptr) std::clearerr(file);
  if (failing_) return;
  failing_ = true;
  failed_entries_ = 0;
  ReportOnStderr(KELVO_LOG_LEVEL_ERROR, std::source_location::current(), "AuditComponent: failed to {} log file {}: {}",
                 what, file_path, std::strerror(error));
}

bool AuditComponent::ReopenIfDue() noexcept {
  if (file == nullptr && open_failed_ && now_() - last_open_attempt_ >= kReopenInterval) OpenNewFile();
  return file != nullptr;
}

void AuditComponent::RotateFile() noexcept {
  FlushAndSync();
  CloseFile();
  auto rename = [&](std::string const& from, std::string const& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      ComponentLogNoThrow(KELVO_LOG_LEVEL_ERROR, std::source_location::current(),
                          "RotateFile: rename {} -> {} failed: {}", from, to, ec.message());
    }
    return !ec;
  };
  try {
    // Oldest first, so that nothing is overwritten before it has moved on. The
    // count is taken as signed 32 bits (a huge one shifts nothing); the
    // subtraction is done wider so that it cannot overflow.
    for (std::int64_t i = std::int64_t{static_cast<std::int32_t>(options.max_file_num)} - 2; i >= 0; --i) {
      std::string const from = fmt::format("{}.{}", file_path, i);
      std::error_code ec;
      if (fs::exists(from, ec)) rename(from, fmt::format("{}.{}", file_path, i + 1));
    }
    std::error_code ec;
    // A torn line moves on with its file; one that stays active stays torn.
    if (fs::exists(file_path, ec)) {
      if (rename(file_path, file_path + ".0")) torn_ = false;
    } else {
      torn_ = false;
      ComponentLogNoThrow(KELVO_LOG_LEVEL_WARN, std::source_location::current(),
                          "RotateFile: source file {} does not exist, skip rename.", file_path);
    }
  } catch (...) {
    // Only allocation can fail here; the new file is opened regardless.
  }
  OpenNewFile();
}

void AuditComponent::OpenNewFile() noexcept {
  file = std::fopen(file_path.c_str(), "a");
  open_failed_ = file == nullptr;
  if (file == nullptr) {
    int const error = errno;
    last_open_attempt_ = now_();
    cur_size = 0;
    Failed("open", error);
    return;
  }
  struct stat st {};
  size_known_ = fstat(fileno(file), &st) == 0;
  cur_size = size_known_ ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void AuditComponent::CloseFile() noexcept {
  if (file == nullptr) return;
  std::fflush(file);
  std::fclose(file);
  file = nullptr;
  cur_size = 0;
}

void AuditComponent::FlushAndSync() noexcept {
  if (file == nullptr) return;
  if (std::fflush(file) != 0) Failed("flush", errno);
  if (fsync(fileno(file)) != 0) Failed("sync", errno);
}

}  // namespace kelvoe::audit::component
