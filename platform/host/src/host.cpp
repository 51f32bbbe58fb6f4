/*
 * Runs modules in one process on a loopback runtime. The host gives each module a core context
 * whose executor lookup and timer lead back to that runtime. A module then lends its context to
 * threads and executor tasks by placing it in the thread-local g_thread_ctx, where framework calls
 * look for it. Shutdown ends the contexts first and the runtime last.
 */
#include "kelvoe/host/host.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "kelvo/loopback/executor.h"
#include "kelvo/loopback/timer.h"
#include "kelvo/util/function.h"

namespace kelvoe::host {

namespace {

constexpr std::string_view kTimerExecutor = "kelvoe.host.timer";

}  // namespace

// The old context is moved out before the body overwrites it, so nested scopes unwind to the outer
// one, provided they end in reverse order on the same thread.
ThreadScope::ThreadScope(core::details::ThreadContext ctx) : saved_(std::move(core::details::g_thread_ctx)) {
  core::details::g_thread_ctx = std::move(ctx);
}

ThreadScope::~ThreadScope() { core::details::g_thread_ctx = std::move(saved_); }

core::details::ThreadContext Module::MakeThreadContext(res::Executor executor) const {
  core::details::ThreadContext tc;
  tc.ctx = ctx_;
  tc.exe = std::move(executor);
  return tc;
}

ThreadScope Module::Enter(res::Executor executor) const { return ThreadScope(MakeThreadContext(std::move(executor))); }

std::jthread Module::Thread(std::function<void()> fn) const {
  return std::jthread([tc = MakeThreadContext(), fn = std::move(fn)]() mutable {
    ThreadScope scope(std::move(tc));
    fn();
  });
}

void Module::Execute(std::string_view executor, std::function<void()> fn) const {
  res::Executor wanted;
  wanted.name = executor;
  // Resolved on the calling thread, so an unknown name throws to the caller and the task gets the
  // full handle, index included.
  auto op = ctx_->exe(wanted);
  auto* raw = core::Context::OpExe::GetRawRef(op);
  core::Context::ExecutorTask task([tc = MakeThreadContext(op.executor), fn = std::move(fn)]() mutable noexcept {
    core::details::g_thread_ctx = std::move(tc);
    // The lambda is noexcept, so an exception leaving it would terminate the process; it is
    // reported on stderr instead.
    try {
      fn();
    } catch (std::exception const& e) {
      std::fprintf(stderr, "kelvoe host: task on an executor threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "kelvoe host: task on an executor threw\n");
    }
  });
  raw->execute(raw->impl, task.Base());
}

Host::Host(kelvo::loopback::RuntimeOptions options)
    : runtime_(std::make_unique<kelvo::loopback::Runtime>(std::move(options))) {
  // Added before a module can exist, because AddModule copies this pointer into each run_after
  // function.
  timer_executor_ =
      runtime_
          ->AddExecutor(kelvo::loopback::ExecutorOptions{std::string(kTimerExecutor),
                                                         kelvo::loopback::ExecutorKind::kSingleThread, 1})
          .Record();
}

Host::~Host() { Shutdown(); }

Module& Host::AddModule(std::string name, ModuleOptions options) {
  core::Context::Environment env;
  env.core = kelvo::CoreRef(runtime_->Core());
  // A plain pointer is enough for the modules the host holds: modules_ is declared after runtime_
  // and so destroyed before it.
  auto* runtime = runtime_.get();
  env.find_executor = [runtime](std::string_view name) { return runtime->GetExecutor(name); };
  env.run_after = [runtime, fallback = timer_executor_](std::chrono::nanoseconds delay,
                                                       const kelvo_executor_base_t* executor,
                                                       core::Context::ExecutorTask task) {
    runtime->GetTimer().After(delay, executor != nullptr ? executor : fallback, std::move(task));
  };
  env.trace_enabled = options.trace_enabled;

  std::lock_guard lock(mutex_);
  modules_.push_back(std::unique_ptr<Module>(new Module(std::move(name), core::Context::Create(std::move(env)))));
  // The reference survives later growth of the vector, which moves only the unique_ptr, not the
  // module.
  return *modules_.back();
}

void Host::Shutdown() {
  std::vector<Module*> modules;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    // Pointers are collected so that the lock is not held while End blocks on running tasks. A
    // second caller returns above without waiting for the first.
    for (auto& m : modules_) modules.push_back(m.get());
  }
  for (auto* m : modules) m->End();
  runtime_->Shutdown();
}

}  // namespace kelvoe::host
