/*
 * Creates core contexts, hands out their operation objects, resolves executor handles and drains
 * the scope at the end. The operation objects hold a plain pointer to the context, so they must
 * not outlive it. Executor lookups go through executors_, a cache filled on first use under its
 * mutex, while timers go straight to the function the host supplied.
 */
#include "kelvoe/core/context.h"

#include <atomic>
#include <utility>

#include <unifex/sync_wait.hpp>

#include "kelvo/common/util/exception.h"
#include "kelvoe/core/context/op_cli.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/context/op_pub.h"
#include "kelvoe/core/context/op_srv.h"

namespace kelvoe::core {

namespace details {

thread_local ThreadContext g_thread_ctx;
[[gnu::tls_model("initial-exec")]] thread_local constinit bool g_thread_synchronized = false;

}  // namespace details

namespace {

// Ids are never reused, so they stay unique among live contexts. -1 is the
// unset id of the handles and must never be handed out.
std::int32_t NextContextId() {
  static std::atomic<std::int32_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<Context> Context::Create(Environment env) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Context>(new Context(NextContextId(), std::move(env)));
}

Context::Context(std::int32_t id, Environment env)
    : id(id),
      core(env.core),
      trace_enabled(env.trace_enabled),
      find_executor_(std::move(env.find_executor)),
      run_after_(std::move(env.run_after)) {}

Context::~Context() { End(); }

void Context::End() {
  // A second caller blocks in call_once until the first has drained the scope, and the
  // destructor's call returns at once when End already ran.
  std::call_once(end_once_, [this] { unifex::sync_wait(scope.cleanup()); });
}

Context::OpSrv Context::srv(std::source_location loc) & { return OpSrv{this, loc}; }
Context::OpCli Context::cli(std::source_location loc) & { return OpCli{this, loc}; }
Context::OpPub Context::pub(std::source_location loc) & { return OpPub{this, loc}; }
Context::OpLog Context::log(std::source_location loc) & { return OpLog{this, loc}; }
Context::OpRaise Context::raise(std::source_location loc) & { return OpRaise{this, loc}; }
Context::OpCheck Context::check(bool ok, std::source_location loc) & { return OpCheck{this, loc, ok}; }

Context::OpExe Context::exe(res::Executor const& executor, std::source_location loc) & {
  std::unique_lock lock(executors_mutex_);
  std::uint64_t index = executor.index;
  // The index is trusted only if the context id matches, it is in range and the name, when given,
  // agrees. A handle with just a name falls through to the search below.
  if (executor.context_id != id || index >= executors_.size() ||
      (!executor.name.empty() && executors_[index].name != executor.name)) {
    if (executor.name.empty()) {
      // Unlocked first, so the mutex is not held while the error is raised. The raise has to
      // throw, since the code below needs a name.
      lock.unlock();
      raise(loc).Error("No executor given, context is [{}].", id);
    }
    index = 0;
    while (index < executors_.size() && executors_[index].name != executor.name) ++index;
    // With two cached names and a new third one, the search stops at index 2, which equals the
    // size; the entry pushed below then sits at index 2. A failed lookup is not cached, so the
    // host is asked again next time.
    if (index == executors_.size()) {
      const kelvo_executor_base_t* raw = find_executor_ ? find_executor_(executor.name) : nullptr;
      if (raw == nullptr) {
        lock.unlock();
        raise(loc).Error("Executor [{}] not found in context [{}].", executor.name, id);
      }
      executors_.push_back(ExecutorEntry{executor.name, raw});
    }
  }
  // Name and record are copied while the lock is held, because another thread's push_back may move
  // the entries afterwards.
  OpExe op{this, res::Executor{}, executors_[index].raw, loc};
  op.executor.name = executors_[index].name;
  op.executor.index = index;
  op.executor.context_id = id;
  return op;
}

void Context::RunAfter(std::chrono::nanoseconds delay, const kelvo_executor_base_t* executor, ExecutorTask task) {
  if (!run_after_) throw kelvo::common::util::KelvoException(fmt::format("No timer in context [{}].", id));
  run_after_(delay, executor, std::move(task));
}

}  // namespace kelvoe::core
