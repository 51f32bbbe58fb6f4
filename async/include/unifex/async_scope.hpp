#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "unifex/async_manual_reset_event.hpp"
#include "unifex/detail/frame_pool.hpp"
#include "unifex/inline_scheduler.hpp"
#include "unifex/inplace_stop_token.hpp"
#include "unifex/receiver_concepts.hpp"
#include "unifex/scheduler_concepts.hpp"
#include "unifex/sender_concepts.hpp"

namespace unifex {

class async_scope;

namespace _scope {

// Starts a sender once a schedule operation on Scheduler has completed, on
// the thread that completed it.
template <typename Scheduler, typename Sender, typename Receiver>
class on_operation {
  struct schedule_receiver {
    on_operation* op;
    void set_value() && noexcept { op->start_inner(); }
    void set_error(std::exception_ptr e) && noexcept { unifex::set_error(std::move(op->receiver_), std::move(e)); }
    void set_done() && noexcept { unifex::set_done(std::move(op->receiver_)); }
    inplace_stop_token get_stop_token() const noexcept { return unifex::get_stop_token(op->receiver_); }
  };

  struct inner_receiver {
    on_operation* op;
    template <typename... Vs>
    void set_value(Vs&&... vs) && noexcept {
      unifex::set_value(std::move(op->receiver_), std::forward<Vs>(vs)...);
    }
    void set_error(std::exception_ptr e) && noexcept { unifex::set_error(std::move(op->receiver_), std::move(e)); }
    void set_done() && noexcept { unifex::set_done(std::move(op->receiver_)); }
    inplace_stop_token get_stop_token() const noexcept { return unifex::get_stop_token(op->receiver_); }
  };

  using schedule_op = connect_result_t<schedule_result_t<Scheduler&>, schedule_receiver>;
  using inner_op = connect_result_t<Sender, inner_receiver>;

 public:
  template <typename Sch, typename S, typename R>
  on_operation(Sch&& sch, S&& s, R&& r)
      : receiver_(std::forward<R>(r)),
        sender_(std::forward<S>(s)),
        scheduler_(std::forward<Sch>(sch)),
        schedule_op_(unifex::connect(unifex::schedule(scheduler_), schedule_receiver{this})) {}
  on_operation(const on_operation&) = delete;
  on_operation& operator=(const on_operation&) = delete;
  ~on_operation() {
    if (inner_started_) {
      inner_op_.~inner_op();
    }
  }

  void start() { unifex::start(schedule_op_); }

 private:
  void start_inner() noexcept {
    try {
      ::new (static_cast<void*>(&inner_op_)) inner_op(unifex::connect(std::move(sender_), inner_receiver{this}));
    } catch (...) {
      unifex::set_error(std::move(receiver_), std::current_exception());
      return;
    }
    inner_started_ = true;
    try {
      unifex::start(inner_op_);
    } catch (...) {
      unifex::set_error(std::move(receiver_), std::current_exception());
    }
  }

  Receiver receiver_;
  Sender sender_;
  Scheduler scheduler_;
  schedule_op schedule_op_;
  bool inner_started_ = false;
  union {
    inner_op inner_op_;
  };
};

template <typename Scheduler, typename Sender>
struct on_sender {
  using value = sender_value_t<Sender>;

  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = std::conditional_t<std::is_void_v<value>, Variant<Tuple<>>, Variant<Tuple<value>>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = true;

  Scheduler scheduler;
  Sender sender;

  template <typename Receiver>
  auto connect(Receiver&& r) && {
    return on_operation<Scheduler, Sender, std::remove_cvref_t<Receiver>>{
        std::move(scheduler), std::move(sender), std::forward<Receiver>(r)};
  }
};

// The heap record of one spawned sender (from the per-thread frame cache);
// frees itself when the sender ends.
template <typename Sender>
class spawn_operation : public _frame::pooled {
  struct receiver {
    spawn_operation* op;
    template <typename... Vs>
    void set_value(Vs&&...) && noexcept {
      op->finish();
    }
    // Whatever is spawned handles its own errors; one that still arrives is
    // dropped so that the spawner is never brought down by it.
    void set_error(std::exception_ptr) && noexcept { op->finish(); }
    void set_done() && noexcept { op->finish(); }
    inplace_stop_token get_stop_token() const noexcept;
  };

 public:
  template <typename S>
  spawn_operation(S&& s, async_scope* scope)
      : scope_(scope), inner_(unifex::connect(std::forward<S>(s), receiver{this})) {}

  void start() { unifex::start(inner_); }

 private:
  friend class ::unifex::async_scope;
  inline void finish() noexcept;

  async_scope* scope_;
  connect_result_t<Sender, receiver> inner_;
};

}  // namespace _scope

// Owns work spawned into it, counted with one lock-free atomic word, and can
// close to new work, ask its work to stop, and say when all of it has ended.
// Thread-safe. The destructor requires that nothing is in flight (cleanup()
// has completed, or nothing was spawned).
class async_scope {
 public:
  async_scope() noexcept = default;
  async_scope(const async_scope&) = delete;
  async_scope& operator=(const async_scope&) = delete;
  ~async_scope() { assert((op_state_.load(std::memory_order_acquire) >> 1) == 0); }

  // Connects s, then: when the scope is closed, destroys it without starting;
  // when stop has been requested, ends it as done without starting; otherwise
  // starts it at once on this thread with the scope's stop token. Its value,
  // error or done is discarded. Throws only what connecting or allocating
  // throws, or what a throwing start() throws (the operation is then
  // uncounted and destroyed first).
  template <typename Sender>
    requires sender<Sender>
  void spawn(Sender&& s) {
    using op_t = _scope::spawn_operation<std::remove_cvref_t<Sender>>;
    auto* op = new op_t(std::forward<Sender>(s), this);
    if (!try_record_start()) {
      delete op;
      return;
    }
    if (stop_source_.stop_requested()) {
      delete op;
      record_done();
      return;
    }
    try {
      op->start();
    } catch (...) {
      delete op;
      record_done();
      throw;
    }
  }

  // spawn() of: schedule on sch, then start s on the thread that completes
  // the schedule. The inline scheduler's schedule completes at once inside
  // start(), so on it this is spawn(s).
  template <typename Scheduler, typename Sender>
    requires scheduler<Scheduler> && sender<Sender>
  void spawn_on(Scheduler&& sch, Sender&& s) {
    if constexpr (std::is_same_v<std::remove_cvref_t<Scheduler>, inline_scheduler>) {
      spawn(std::forward<Sender>(s));
    } else {
      spawn(_scope::on_sender<std::remove_cvref_t<Scheduler>, std::remove_cvref_t<Sender>>{
          std::forward<Scheduler>(sch), std::forward<Sender>(s)});
    }
  }

  // Asks spawned work to stop (through the stop token it got); the scope stays
  // open. false when stop had been requested before.
  bool request_stop() noexcept { return stop_source_.request_stop(); }

  inplace_stop_token get_stop_token() noexcept { return stop_source_.get_token(); }

  template <typename Receiver>
  class cleanup_operation {
    using wait_op = connect_result_t<async_manual_reset_event::wait_sender, Receiver>;

   public:
    cleanup_operation(async_scope* scope, Receiver r)
        : scope_(scope), wait_(unifex::connect(scope->evt_.async_wait(), std::move(r))) {}
    cleanup_operation(const cleanup_operation&) = delete;
    cleanup_operation& operator=(const cleanup_operation&) = delete;

    void start() noexcept {
      scope_->request_stop();
      scope_->end_of_scope();
      unifex::start(wait_);
    }

   private:
    async_scope* scope_;
    wait_op wait_;
  };

  class cleanup_sender {
   public:
    template <template <class...> class Variant, template <class...> class Tuple>
    using value_types = Variant<Tuple<>>;
    template <template <class...> class Variant>
    using error_types = Variant<std::exception_ptr>;
    static constexpr bool sends_done = false;

    template <typename Receiver>
    cleanup_operation<std::remove_cvref_t<Receiver>> connect(Receiver&& r) const {
      return {scope_, std::forward<Receiver>(r)};
    }

   private:
    friend class async_scope;
    explicit cleanup_sender(async_scope* scope) noexcept : scope_(scope) {}
    async_scope* scope_;
  };

  // When started: requests stop, closes the scope to new work, and completes
  // once every spawned operation has ended: at once when none is in flight,
  // else on the thread that ends the last one.
  [[nodiscard]] cleanup_sender cleanup() noexcept { return cleanup_sender{this}; }

 private:
  template <typename Sender>
  friend class _scope::spawn_operation;

  bool try_record_start() noexcept {
    std::size_t old = op_state_.load(std::memory_order_relaxed);
    do {
      if ((old & kOpen) == 0) {
        return false;
      }
    } while (!op_state_.compare_exchange_weak(old, old + kOne, std::memory_order_relaxed, std::memory_order_relaxed));
    return true;
  }

  void record_done() noexcept {
    // acq_rel: the last one to leave sees all the others' work before it
    // signals cleanup.
    if (op_state_.fetch_sub(kOne, std::memory_order_acq_rel) == kOne) {
      evt_.set();
    }
  }

  void end_of_scope() noexcept {
    if ((op_state_.fetch_and(~kOpen, std::memory_order_acq_rel) >> 1) == 0) {
      evt_.set();
    }
  }

  static constexpr std::size_t kOpen = 1;
  static constexpr std::size_t kOne = 2;

  // Bit 0: open to new work. Bits 1 and up: operations in flight.
  std::atomic<std::size_t> op_state_{kOpen};
  inplace_stop_source stop_source_;
  async_manual_reset_event evt_;
};

namespace _scope {

template <typename Sender>
inplace_stop_token spawn_operation<Sender>::receiver::get_stop_token() const noexcept {
  return op->scope_->get_stop_token();
}

template <typename Sender>
void spawn_operation<Sender>::finish() noexcept {
  async_scope* scope = scope_;
  delete this;
  scope->record_done();
}

}  // namespace _scope

}  // namespace unifex
