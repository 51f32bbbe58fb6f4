#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/c/records.h"
#include "kelvo/loopback/channel_handle.h"
#include "kelvo/loopback/executor.h"
#include "kelvo/loopback/logger.h"
#include "kelvo/loopback/rpc_handle.h"
#include "kelvo/loopback/timer.h"

namespace kelvo::loopback {

struct RuntimeOptions {
  // Executors made with the runtime; more can be added with AddExecutor.
  std::vector<ExecutorOptions> executors;
  // For calls whose context names no timeout; 0 = such calls never time out.
  std::chrono::milliseconds default_timeout{10000};
  DeliveryMode delivery = DeliveryMode::kAsync;
  // Threads that deliver calls and completions. More than one, so that a
  // handler that blocks on a nested call cannot stall its own reply.
  std::size_t delivery_threads = 2;
  kelvo_log_level_t log_level = KELVO_LOG_LEVEL_INFO;
};

// A whole runtime inside one process: core record, logger, RPC and channel
// handles, named executors, a timer, the thread that completes timed-out
// calls and the delivery threads. Modules that share a Runtime reach each
// other's RPC functions and topics.
//
// Each owner (test, demo host) makes its own; nothing is process-wide. Not
// copyable or movable: the records point into it.
class Runtime {
 public:
  // Starts the timer, the delivery threads and the executors of `options`.
  // Throws KelvoException when two executors share a name.
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shutdown().
  ~Runtime();

  // The core record for kelvo::CoreRef: get_logger, get_rpc_handle and
  // get_channel_handle. Valid as long as the runtime.
  const kelvo_core_base_t* Core() const noexcept { return &core_; }

  // The executor record of that name, or null. Thread-safe.
  const kelvo_executor_base_t* GetExecutor(std::string_view name) const;

  // The executor of that name, or null. Thread-safe.
  Executor* FindExecutor(std::string_view name) const;

  // Makes and starts another executor. Throws KelvoException when the name
  // is taken or the runtime is shut down. Thread-safe.
  Executor& AddExecutor(ExecutorOptions options);

  Logger& GetLogger() noexcept { return logger_; }
  RpcHandle& Rpc() noexcept { return *rpc_; }
  ChannelHandle& Channels() noexcept { return *channels_; }
  Timer& GetTimer() noexcept { return *timer_; }

  // The allocator that serialization into runtime buffers uses.
  const kelvo_buffer_array_allocator_t* BufferAllocator() const noexcept;

  // Stops in this order: new calls complete at once with kShutdown; the
  // timer stops (pending timer tasks are destroyed unrun); the timeout
  // thread, the executors and then the delivery threads run what is queued
  // and join; calls still pending complete with kShutdown. Idempotent. Stop
  // the framework (drain its scopes) first, and never call this from a
  // runtime thread.
  void Shutdown();

 private:
  Executor& MakeExecutor(ExecutorOptions options);  // executors_mutex_ held

  Logger logger_;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<Executor> delivery_;
  std::unique_ptr<Executor> timeouts_;
  std::unique_ptr<RpcHandle> rpc_;
  std::unique_ptr<ChannelHandle> channels_;
  mutable std::mutex executors_mutex_;
  std::map<std::string, std::unique_ptr<Executor>, std::less<>> executors_;  // guarded by executors_mutex_
  bool shut_down_ = false;                                                   // guarded by executors_mutex_
  kelvo_core_base_t core_;
};

}  // namespace kelvo::loopback
