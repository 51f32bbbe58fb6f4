#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <unifex/receiver_concepts.hpp>

#include "kelvo/c/records.h"
#include "kelvo/detail/null_reference.h"
#include "kelvo/util/function.h"

namespace kelvo::co {

// A unifex scheduler over a runtime executor: scheduling queues one task on
// the executor, and the waiting operation completes on the executor's
// thread. Works with unifex::schedule, co_await of the schedule sender and
// async_scope::spawn_on. Copyable; never null.
class KelvoScheduler {
 public:
  using ExecutorTask = kelvo::util::Function<kelvo_function_executor_task_ops_t>;

  template <class R>
  class OperationState;

  // The sender of schedule(): completes with no value, on the executor's
  // thread; never with an error. It completes as done only when the executor
  // destroys the task without running it (refused, or dropped at shutdown):
  // a waiter must not be left suspended forever, nor a scope undrained.
  class Task {
   public:
    template <template <class...> class Variant, template <class...> class Tuple>
    using value_types = Variant<Tuple<>>;
    template <template <class...> class Variant>
    using error_types = Variant<std::exception_ptr>;
    static constexpr bool sends_done = true;

    template <class R>
    OperationState<std::remove_cvref_t<R>> connect(R&& receiver) const
        noexcept(std::is_nothrow_constructible_v<std::remove_cvref_t<R>, R>) {
      return OperationState<std::remove_cvref_t<R>>(executor_, std::forward<R>(receiver));
    }

   private:
    friend class KelvoScheduler;
    explicit Task(const kelvo_executor_base_t* executor) noexcept : executor_(executor) {}

    const kelvo_executor_base_t* executor_;
  };

  template <class R>
  class OperationState {
   public:
    OperationState(const kelvo_executor_base_t* executor, R&& receiver) noexcept(
        std::is_nothrow_move_constructible_v<R>)
        : executor_(executor), receiver_(std::move(receiver)) {}
    OperationState(const kelvo_executor_base_t* executor, const R& receiver)
        : executor_(executor), receiver_(receiver) {}

    OperationState(const OperationState&) = delete;
    OperationState& operator=(const OperationState&) = delete;

    // Hands the receiver to the executor inside a task and returns; the
    // receiver is completed on the executor's thread, possibly before start
    // returns, so nothing of *this is touched after execute. Allocates
    // nothing for receivers of up to 16 bytes.
    void start() noexcept(ExecutorTask::kStoredInline<Completion>) {
      ExecutorTask task(Completion(std::move(receiver_)));
      const kelvo_executor_base_t* executor = executor_;
      executor->execute(executor->impl, task.Base());
      // An executor that did not take the task over leaves it to us: it is
      // destroyed here, unrun, which completes the receiver as done.
    }

   private:
    // The executor task's callable: runs the receiver's value signal once, or
    // its done signal when destroyed unrun. Moved-from shells complete
    // nothing.
    class Completion {
     public:
      explicit Completion(R&& receiver) noexcept(std::is_nothrow_move_constructible_v<R>)
          : receiver_(std::move(receiver)) {}
      Completion(Completion&& other) noexcept(std::is_nothrow_move_constructible_v<R>)
          : receiver_(std::move(other.receiver_)), armed_(std::exchange(other.armed_, false)) {}
      Completion& operator=(Completion&&) = delete;
      ~Completion() {
        if (armed_) {
          unifex::set_done(std::move(receiver_));
        }
      }

      void operator()() noexcept {
        armed_ = false;
        unifex::set_value(std::move(receiver_));
      }

     private:
      R receiver_;
      bool armed_ = true;
    };

    const kelvo_executor_base_t* executor_;
    R receiver_;
  };

  // Throws KelvoException "Reference is null." for a null executor, so that
  // no scheduling can be attempted (and no work registered) on it.
  explicit KelvoScheduler(const kelvo_executor_base_t* executor) : executor_(executor) {
    if (executor_ == nullptr) {
      kelvo::detail::ThrowNullReference();
    }
  }

  Task schedule() const noexcept { return Task(executor_); }

  const kelvo_executor_base_t* NativeHandle() const noexcept { return executor_; }

  friend bool operator==(const KelvoScheduler&, const KelvoScheduler&) noexcept = default;

 private:
  const kelvo_executor_base_t* executor_;
};

}  // namespace kelvo::co
