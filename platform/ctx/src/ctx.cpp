#include "kelvoe/ctx/ctx.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <unifex/inplace_stop_token.hpp>
#include <unifex/receiver_concepts.hpp>

#include "kelvo/co/kelvo_scheduler.h"
#include "kelvo/util/function.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/expect_context.h"

namespace kelvoe::ctx {
namespace {

using core::details::ExpectContext;
using core::details::g_thread_ctx;

// The operation of a SleepSender. The timer completes it with a value, on
// `executor` (null: a timer thread of the host); a stop request on the
// receiver's token completes it as done, on the thread that asks for the
// stop. Whichever comes first completes it; the other then does nothing.
template <typename Receiver>
class SleepOperation {
 public:
  SleepOperation(core::Context* core, std::chrono::nanoseconds delay, const kelvo_executor_base_t* executor,
                 Receiver r)
      : core_(core), delay_(delay), executor_(executor), receiver_(std::move(r)) {}
  SleepOperation(SleepOperation const&) = delete;
  SleepOperation& operator=(SleepOperation const&) = delete;

  // Throws what arming the timer throws, before anything else happened.
  // Completes inside this call only for a stop requested before it (or an
  // executor that runs the timer's task inline, on this thread).
  void start() {
    auto shared = std::make_shared<Shared>(this);
    core_->RunAfter(delay_, executor_, core::Context::ExecutorTask([shared]() noexcept { shared->Finish(kTimer); }));
    stop_.emplace(unifex::get_stop_token(receiver_), StopCallback{shared});
    // Until here a completion from this thread is only noted, and one from
    // another thread waits; from here on the first one completes the
    // receiver itself, and nothing of this may be touched.
    int expected = kArming;
    bool const armed = shared->state.compare_exchange_strong(expected, kWaiting, std::memory_order_seq_cst);
    // Before completing: the continuation may run long on this thread.
    shared->state.notify_all();
    if (!armed) Complete(expected == kTimerFirst ? kTimer : kStop);
  }

 private:
  // kArming until start() has armed both; then kWaiting; kDone once
  // completed. A completion on start()'s own thread while arming leaves
  // kTimerFirst or kStopFirst for start() to act on. Seq-cst: the waiter
  // count that notify_all reads must not pass the store before it; the
  // completing side sees start()'s work.
  static constexpr int kArming = 0;
  static constexpr int kWaiting = 1;
  static constexpr int kDone = 2;
  static constexpr int kTimerFirst = 3;
  static constexpr int kStopFirst = 4;
  static constexpr bool kTimer = true;
  static constexpr bool kStop = false;

  // Outlives the operation when the later of the two fires.
  struct Shared {
    explicit Shared(SleepOperation* o) : op(o), starter(std::this_thread::get_id()) {}
    void Finish(bool timer) noexcept {
      for (;;) {
        int seen = state.load(std::memory_order_seq_cst);
        if (seen == kWaiting) {
          if (state.compare_exchange_strong(seen, kDone, std::memory_order_seq_cst)) op->Complete(timer);
          return;
        }
        if (seen != kArming) return;
        if (std::this_thread::get_id() == starter) {
          // Inside start(), which completes what is noted first. Only this
          // thread leaves kArming.
          state.store(timer ? kTimerFirst : kStopFirst, std::memory_order_seq_cst);
          return;
        }
        // So that the completion runs here, on the thread it belongs to.
        // start() has a few steps left and wakes this one; the wait sleeps
        // rather than spins, so start() gets the core even on a single one.
        state.wait(kArming, std::memory_order_seq_cst);
      }
    }
    SleepOperation* op;
    // Only compared while start() runs on it.
    std::thread::id const starter;
    std::atomic<int> state{kArming};
  };

  struct StopCallback {
    std::shared_ptr<Shared> shared;
    void operator()() noexcept { shared->Finish(kStop); }
  };

  void Complete(bool timer) noexcept {
    if (timer) {
      unifex::set_value(std::move(receiver_));
    } else {
      unifex::set_done(std::move(receiver_));
    }
  }

  core::Context* core_;
  std::chrono::nanoseconds delay_;
  const kelvo_executor_base_t* executor_;
  Receiver receiver_;
  std::optional<unifex::inplace_stop_callback<StopCallback>> stop_;
};

// A pause that ends early, as done, when the awaiting task is asked to stop.
struct SleepSender {
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = Variant<Tuple<>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = true;

  core::Context* core;
  std::chrono::nanoseconds delay;
  const kelvo_executor_base_t* executor;

  template <typename Receiver>
  SleepOperation<std::remove_cvref_t<Receiver>> connect(Receiver&& r) const {
    return SleepOperation<std::remove_cvref_t<Receiver>>(core, delay, executor, std::forward<Receiver>(r));
  }
};

// A parameter of its own: the caller's duration may be a temporary that is
// gone by the time the lazily started body runs.
co::Task<void> SleepFor(std::chrono::nanoseconds duration, std::source_location loc) {
  auto core = ExpectContext(loc);
  // Wake up on the task's own executor, so the body goes on where it ran.
  const kelvo_executor_base_t* executor = nullptr;
  if (g_thread_ctx.exe.IsSet()) executor = core::Context::OpExe::GetRawRef(core->exe(g_thread_ctx.exe, loc));
  core::Context* raw = core.get();
  // A sleeping task holds its module only weakly, like any other task.
  core.reset();
  co_await SleepSender{raw, duration, executor};
}

}  // namespace

core::Context::OpExe exe(res::Executor const& executor, std::source_location loc) {
  return ExpectContext(loc)->exe(executor, loc);
}

core::Context::OpLog log(std::source_location loc) { return ExpectContext(loc)->log(loc); }

co::Task<void> Sleep(std::chrono::nanoseconds const& duration, std::source_location loc) {
  return SleepFor(duration, loc);
}

co::Task<void> Yield(std::source_location loc) {
  if (!g_thread_ctx.exe.IsSet()) {
    std::this_thread::yield();
    co_return;
  }
  const kelvo_executor_base_t* executor = nullptr;
  {
    auto core = ExpectContext(loc);
    executor = core::Context::OpExe::GetRawRef(core->exe(g_thread_ctx.exe, loc));
  }
  // Through the scheduler: an executor that drops the task unrun (stopped)
  // ends this task as done instead of leaving it suspended for ever.
  co_await kelvo::co::KelvoScheduler(executor).schedule();
}

namespace init {

ctx::Executor Executor(std::string_view const& name, std::source_location loc) {
  res::Executor wanted;
  wanted.name = name;
  auto op = ExpectContext(loc)->exe(wanted, loc);
  ctx::Executor out(std::move(op.executor.name));
  out.index = op.executor.index;
  out.context_id = op.executor.context_id;
  return out;
}

std::shared_ptr<core::Context> GetCorePtr(std::source_location loc) { return ExpectContext(loc); }

}  // namespace init
}  // namespace kelvoe::ctx
