/*
 * Owns the logger, timer, executors, RPC and channel handles, and exposes them to C callers
 * through the record core_, whose entries cast impl back to the Runtime. Named executors live in a
 * map guarded by executors_mutex_, together with the shut_down_ flag. Shutdown stops the parts in
 * a fixed order, so that work still draining finds what it depends on.
 */
#include "kelvo/loopback/runtime.h"

#include <utility>

#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/buffer_array.h"

namespace kelvo::loopback {
namespace {

void Unused(void*) {}

Runtime& RuntimeOf(void* impl) { return *static_cast<Runtime*>(impl); }

const kelvo_logger_base_t* GetLoggerEntry(void* impl) { return RuntimeOf(impl).GetLogger().Record(); }

const kelvo_rpc_handle_base_t* GetRpcHandleEntry(void* impl) { return RuntimeOf(impl).Rpc().Record(); }

const kelvo_channel_handle_base_t* GetChannelHandleEntry(void* impl) { return RuntimeOf(impl).Channels().Record(); }

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : logger_(options.log_level),
      timer_(std::make_unique<Timer>(&logger_)),
      delivery_(std::make_unique<Executor>(
          ExecutorOptions{"kelvo-delivery", ExecutorKind::kThreadPool, options.delivery_threads}, &logger_)),
      timeouts_(
          std::make_unique<Executor>(ExecutorOptions{"kelvo-timeouts", ExecutorKind::kSingleThread, 1}, &logger_)),
      rpc_(std::make_unique<RpcHandle>(RpcHandle::Links{&logger_, timer_.get(), delivery_.get(), timeouts_.get()},
                                       options.delivery, options.default_timeout)),
      channels_(std::make_unique<ChannelHandle>(&logger_)),
      core_{&Unused, &Unused, &Unused, &GetLoggerEntry, &Unused, &GetRpcHandleEntry, &GetChannelHandleEntry,
            &Unused, this} {
  // The destructor does not run when a constructor throws, so the handler shuts down the threads
  // already started. The lock is released by then, which lets Shutdown take it.
  try {
    std::lock_guard lock(executors_mutex_);
    for (auto& executor : options.executors) {
      MakeExecutor(std::move(executor));
    }
  } catch (...) {
    Shutdown();
    throw;
  }
}

Runtime::~Runtime() { Shutdown(); }

const kelvo_executor_base_t* Runtime::GetExecutor(std::string_view name) const {
  const Executor* executor = FindExecutor(name);
  return executor == nullptr ? nullptr : executor->Record();
}

// The pointer outlives the lock: Shutdown stops executors but leaves them in the map.
Executor* Runtime::FindExecutor(std::string_view name) const {
  std::lock_guard lock(executors_mutex_);
  auto it = executors_.find(name);
  return it == executors_.end() ? nullptr : it->second.get();
}

Executor& Runtime::AddExecutor(ExecutorOptions options) {
  std::lock_guard lock(executors_mutex_);
  if (shut_down_) {
    throw kelvo::common::util::KelvoException("Runtime is shut down; cannot add executor [" + options.name + "].");
  }
  return MakeExecutor(std::move(options));
}

// The caller must hold executors_mutex_. A duplicate name is refused before the executor is built,
// as building one starts its threads.
Executor& Runtime::MakeExecutor(ExecutorOptions options) {
  if (executors_.contains(options.name)) {
    throw kelvo::common::util::KelvoException("Executor [" + options.name + "] already exists.");
  }
  // Copied because options is moved from before the name is used as the key.
  std::string name = options.name;
  auto executor = std::make_unique<Executor>(std::move(options), &logger_);
  return *executors_.emplace(std::move(name), std::move(executor)).first->second;
}

const kelvo_buffer_array_allocator_t* Runtime::BufferAllocator() const noexcept { return MallocBufferArrayAllocator(); }

// Must not run on a thread of an executor it stops, since Executor::Stop aborts the process there.
// A repeated call returns at once.
void Runtime::Shutdown() {
  std::vector<Executor*> executors;
  {
    std::lock_guard lock(executors_mutex_);
    if (shut_down_) {
      return;
    }
    // Set under the same lock as the listing below, so a concurrent AddExecutor is either listed
    // and stopped or throws.
    shut_down_ = true;
    for (auto& [name, executor] : executors_) {
      executors.push_back(executor.get());
    }
  }
  rpc_->BeginShutdown();
  timer_->Stop();
  // Before the executors: the callbacks of timed-out calls may still post to them.
  timeouts_->Stop();
  // Outside the lock: a draining task may still look executors up.
  for (Executor* executor : executors) {
    // Returns once the queued tasks have run and the workers are joined.
    executor->Stop();
  }
  // After the named executors, whose last tasks may still post replies here; later replies
  // complete on the thread that posts them.
  delivery_->Stop();
  // Completes the calls still pending with kShutdown, then clears the links to the logger and
  // threads.
  rpc_->FinishShutdown();
}

}  // namespace kelvo::loopback
