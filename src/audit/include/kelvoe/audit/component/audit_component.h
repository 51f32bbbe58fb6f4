#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "kelvoe/component/component.h"
#include "kelvoe/container/block_queue.h"
#include "kelvoe/core/context.h"
#include "kelvoe/ctx/ctx.h"

namespace kelvoe::ctx {
class ModuleCfg;
}  // namespace kelvoe::ctx

namespace kelvoe::audit::component {

/// Audit log component: `Log` queues one line per entry from any thread; a
/// single consumer on the executor `Options::exe` writes the lines, each one
/// flushed and fsync'd, into a size-limited file rotated into numbered files.
///
/// A failed open, write, flush or sync of the file is reported on standard
/// error once per streak of failures, and the first entry written after a
/// streak says so, with the number of entries that are not in the file. What
/// a failed write left of its entry is cut off again, so the file holds whole
/// entries only; where that cannot be done, the next entry begins on a new
/// line. While no file is open after a failed open, writing an entry tries to
/// open it again, at most once a second.
///
/// The host calls OnConfigure, OnInitialize, OnStart and OnShutdown in that
/// order, one at a time, then destroys the component. The destructor waits
/// until a started consumer has drained the queue, so every entry queued
/// before OnShutdown reaches the file; it must therefore not run on the
/// consumer's own executor while the consumer is still queued there.
class AuditComponent : public kelvoe::component::CompontWithID<core::Context::SubContext::kAudit> {
 public:
  /// Options; the field names are the configuration keys under
  /// "component" / "audit".
  struct Options {
    std::string path;                     // default: data root + "/" + application name
    std::string filename = "audit.log";   // active file inside `path`
    std::uint32_t max_file_size_m = 20;   // size limit of the active file, MiB
    std::uint32_t max_file_num = 50;      // rotated files kept: ".0" .. ".<n-1>"
    ctx::Executor exe{"~/audit"};         // where the consumer runs
  };

  AuditComponent();
  ~AuditComponent() override;

  AuditComponent(AuditComponent const&) = delete;
  AuditComponent& operator=(AuditComponent const&) = delete;

  /// Reads the options from the section "component" / "audit" of `cfg`
  /// (absent keys keep their defaults), writes the effective options back
  /// there and declares the executor. Throws std::runtime_error for a section
  /// that cannot be read; the options are then unchanged.
  bool OnConfigure(ctx::ModuleCfg& cfg) override;
  /// Creates the directory (throws std::filesystem::filesystem_error on
  /// failure) and opens the active file.
  bool OnInitialize() override;
  /// Starts the consumer on `Options::exe`. Needs the module's framework
  /// context on the calling thread (else the process stops).
  bool OnStart() override;
  /// Refuses new entries; the consumer writes what is queued and ends.
  void OnShutdown() override;

  /// Formats one entry and queues it. Any thread, any time; never throws:
  /// an entry that cannot be queued (after OnShutdown) is lost.
  void Log(std::uint32_t line, const char* file, const char* func, const char* msg, std::size_t len) const noexcept;

  /// The consumer loop: writes entries as they come and returns only once
  /// the queue has been stopped and drained, so every entry that was queued
  /// is written. One consumer at a time.
  void Handle();
  /// Writes one entry and a line feed, rotating first when the entry would
  /// pass the size limit; flushed and synced. An entry whose write, flush or
  /// sync fails is taken out of the file again and not counted in its size.
  /// Consumer only; never throws.
  void Write(std::string&& entry) noexcept;
  /// Closes the active file, shifts the numbered files up by one (the oldest
  /// is replaced), moves the active file to ".0" and opens a new one.
  void RotateFile() noexcept;
  /// Opens the active file for appending and takes its size. After a
  /// failure no file is open, and Write tries again a second later.
  void OpenNewFile() noexcept;
  /// Flushes and closes the active file, if any.
  void CloseFile() noexcept;
  /// Flushes the stream and syncs the file to the device, if one is open.
  void FlushAndSync() noexcept;

 private:
  friend struct AuditComponentTestPeer;
  using Clock = std::chrono::steady_clock;

  // Counts consumer runs that have been handed to the executor and have not
  // yet returned from Handle (or were dropped without running).
  struct ConsumerSignal {
    std::mutex mutex;
    std::condition_variable cv;
    int in_flight = 0;  // guarded by mutex
  };
  class ConsumerGuard;

  // Posts one run of Handle to `options.exe`.
  void StartConsumer(std::source_location loc);
  co::Task<void> RunConsumer(ConsumerGuard guard);
  void WaitForConsumer();

  // Failure streaks of the file, consumer only (like `file`). A failure
  // starts a streak, reported once; the first entry written whole after it
  // ends the streak, reported too.
  void Failed(const char* what, int error) noexcept;
  // Opens the file again if an open failed and the last attempt is a second
  // old; true when a file is open.
  bool ReopenIfDue() noexcept;
  // Takes out of the file what a failed write of one line left there: the
  // line began at `start` and held a line feed first when `lead`, then
  // `entry` and its own line feed. True when the entry is not in the file.
  bool CutBack(std::uint64_t start, bool lead, std::string_view entry) noexcept;
  static int Truncate(int fd, std::uint64_t size) noexcept;

  Options options;
  std::atomic<bool> running{false};  // true from OnStart to OnShutdown; written by exchange only
  std::FILE* file = nullptr;         // consumer-owned while the consumer runs
  std::uint64_t cur_size = 0;
  std::string file_path;
  mutable kelvoe::container::BlockQueue<std::string> queue;
  ConsumerSignal consumer;

  // Consumer only, like `file`.
  Clock::time_point (*now_)() noexcept = &Clock::now;  // steered by tests
  int (*truncate_)(int fd, std::uint64_t size) noexcept = &Truncate;  // steered by tests
  bool size_known_ = false;              // cur_size is the open file's real size
  bool torn_ = false;                    // the file may end inside a line
  bool open_failed_ = false;             // the last open failed; Write retries
  Clock::time_point last_open_attempt_;  // when that open was tried
  bool failing_ = false;                 // inside a reported failure streak
  std::uint64_t failures_ = 0;           // failed operations so far
  std::uint64_t failed_entries_ = 0;     // entries dropped or failed in the streak
};

}  // namespace kelvoe::audit::component
