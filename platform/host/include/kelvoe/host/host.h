#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo/loopback/runtime.h"
#include "kelvoe/core/context.h"
#include "kelvoe/core/res.h"
#include "kelvoe/core/thread_context.h"

namespace kelvoe::host {

// Puts a module's thread context on the calling thread for a scope and
// restores what the thread held before.
class [[nodiscard]] ThreadScope {
 public:
  explicit ThreadScope(core::details::ThreadContext ctx);
  ~ThreadScope();
  ThreadScope(ThreadScope const&) = delete;
  ThreadScope& operator=(ThreadScope const&) = delete;

 private:
  core::details::ThreadContext saved_;
};

struct ModuleOptions {
  bool trace_enabled = false;
};

// One module ("process") of a Host: its own core context, with an id no
// other live module has, on the host's runtime.
class Module {
 public:
  Module(Module const&) = delete;
  Module& operator=(Module const&) = delete;

  std::string const& Name() const noexcept { return name_; }
  std::shared_ptr<core::Context> const& Context() const noexcept { return ctx_; }

  // The module's thread context: its core context, `executor` (default: none,
  // code runs inline), no request served.
  core::details::ThreadContext MakeThreadContext(res::Executor executor = {}) const;

  // Makes the calling thread work for this module until the scope ends.
  ThreadScope Enter(res::Executor executor = {}) const;

  // Runs `fn` on a new thread that works for this module; the returned
  // thread joins when destroyed.
  std::jthread Thread(std::function<void()> fn) const;

  // Runs `fn` once on the named executor of this module, with a thread
  // context that names that executor. Does not wait. Throws KelvoException
  // for an unknown executor.
  void Execute(std::string_view executor, std::function<void()> fn) const;

  // Ends the core context: closes its scope, asks what runs in it to stop
  // (a task in ctx::Sleep ends at once) and waits for it.
  void End() const { ctx_->End(); }

 private:
  friend class Host;
  Module(std::string name, std::shared_ptr<core::Context> ctx) : name_(std::move(name)), ctx_(std::move(ctx)) {}

  std::string name_;
  std::shared_ptr<core::Context> ctx_;
};

// A loopback runtime and the modules running on it, all in this process.
// Each test owns its own Host; nothing is shared between hosts.
class Host {
 public:
  explicit Host(kelvo::loopback::RuntimeOptions options = {});
  // Shutdown().
  ~Host();
  Host(Host const&) = delete;
  Host& operator=(Host const&) = delete;

  kelvo::loopback::Runtime& Runtime() noexcept { return *runtime_; }

  // Adds a module with its own core context. Its executors are the runtime's
  // (RuntimeOptions::executors, Runtime().AddExecutor), found by name.
  Module& AddModule(std::string name, ModuleOptions options = {});

  // Ends every module's core context (their tasks are asked to stop and
  // drain while the executors still run), then shuts the runtime down.
  // Idempotent. The contexts stay allocated until the host is destroyed.
  void Shutdown();

 private:
  std::unique_ptr<kelvo::loopback::Runtime> runtime_;
  // Timers of tasks that name no executor fire here.
  const kelvo_executor_base_t* timer_executor_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Module>> modules_;  // guarded by mutex_
  bool shut_down_ = false;                         // guarded by mutex_
};

}  // namespace kelvoe::host
