#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "unifex/receiver_concepts.hpp"
#include "unifex/sender_concepts.hpp"
#include "unifex/unit.hpp"

namespace unifex {

namespace _sync_wait {

template <typename T>
struct state {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  // empty (done), value, exception
  std::variant<std::monostate, T, std::exception_ptr> result;

  template <typename F>
  void finish(F&& store) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    store();
    finished = true;
    // Under the lock: the waiter may destroy the state as soon as it can see
    // `finished`.
    cv.notify_one();
  }
};

template <typename T>
struct receiver {
  state<T>* st;

  template <typename... Vs>
  void set_value(Vs&&... vs) && noexcept {
    st->finish([&]() noexcept {
      try {
        st->result.template emplace<1>(std::forward<Vs>(vs)...);
      } catch (...) {
        st->result.template emplace<2>(std::current_exception());
      }
    });
  }
  void set_error(std::exception_ptr e) && noexcept {
    st->finish([&]() noexcept { st->result.template emplace<2>(std::move(e)); });
  }
  void set_done() && noexcept {
    st->finish([]() noexcept {});
  }
};

struct sync_wait_fn {
  template <typename S>
    requires unifex::sender<S>
  auto operator()(S&& s) const {
    using value = sender_value_t<S>;
    using T = std::conditional_t<std::is_void_v<value>, unit, value>;
    state<T> st;
    auto op = unifex::connect(std::forward<S>(s), receiver<T>{&st});
    unifex::start(op);
    {
      std::unique_lock<std::mutex> lock(st.mutex);
      st.cv.wait(lock, [&] { return st.finished; });
    }
    if (st.result.index() == 2) {
      std::rethrow_exception(std::get<2>(std::move(st.result)));
    }
    if (st.result.index() == 0) {
      return std::optional<T>{};
    }
    return std::optional<T>{std::get<1>(std::move(st.result))};
  }
};

}  // namespace _sync_wait

// Starts s and blocks the calling thread until it completes: its value (unit
// for none), std::nullopt when it completed as done, or its error rethrown.
// The sender gets a stop token that never stops.
inline constexpr _sync_wait::sync_wait_fn sync_wait{};

}  // namespace unifex
