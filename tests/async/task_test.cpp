#include <unifex/inline_scheduler.hpp>
#include <unifex/sync_wait.hpp>
#include <unifex/task.hpp>
#include <unifex/then.hpp>

#include <gtest/gtest.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "async/thread_executor.h"
#include "support/alloc_counter.h"

namespace {

using unifex::task;

task<int> Twice(int x) { co_return x * 2; }

task<int> AddOne(task<int> inner) { co_return co_await std::move(inner) + 1; }

TEST(Task, BodyRunsOnlyWhenAwaited) {
  bool ran = false;
  auto make = [&]() -> task<int> {
    ran = true;
    co_return 1;
  };
  task<int> t = make();
  EXPECT_FALSE(ran);
  EXPECT_EQ(unifex::sync_wait(AddOne(std::move(t))), 2);
  EXPECT_TRUE(ran);
}

TEST(Task, DroppedUnstartedTaskDestroysItsFrame) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  {
    auto make = [](std::shared_ptr<int> p) -> task<int> { co_return *p; };
    task<int> t = make(std::move(owned));
    EXPECT_FALSE(watch.expired());  // the argument lives in the frame
  }
  EXPECT_TRUE(watch.expired());
}

// If a synchronously completing await nested a resume() on the stack, these
// loops would overflow it (unoptimised and sanitizer builds get no tail calls).
TEST(Task, LongLoopsOfAwaitsDoNotGrowTheStack) {
  auto tasks = []() -> task<long> {
    long sum = 0;
    for (int i = 0; i < 1'000'000; ++i) {
      sum += co_await Twice(1);
    }
    co_return sum;
  };
  EXPECT_EQ(unifex::sync_wait(tasks()), 2'000'000);

  auto senders = []() -> task<int> {
    int n = 0;
    for (; n < 1'000'000; ++n) {
      co_await unifex::schedule(unifex::inline_scheduler{});
    }
    co_return n;
  };
  EXPECT_EQ(unifex::sync_wait(senders()), 1'000'000);
}

TEST(Task, ExceptionTravelsUpTheChainAndOutOfSyncWait) {
  auto inner = []() -> task<int> {
    throw std::runtime_error("inner failed");
    co_return 0;
  };
  EXPECT_THROW(
      {
        try {
          unifex::sync_wait(AddOne(inner()));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "inner failed");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Task, AwaitedFrameIsGoneWhenTheHandlerRuns) {
  struct Flag {
    bool* destroyed;
    ~Flag() { *destroyed = true; }
  };
  bool destroyed = false;
  auto inner = [](bool* d) -> task<void> {
    Flag f{d};
    throw std::logic_error("x");
    co_return;
  };
  auto outer = [&]() -> task<bool> {
    try {
      co_await inner(&destroyed);
    } catch (const std::logic_error&) {
      co_return destroyed;
    }
    co_return false;
  };
  EXPECT_EQ(unifex::sync_wait(outer()), true);
}

TEST(Task, TaskWithoutSuspendingYieldsItsValueInline) {
  std::thread::id seen;
  auto outer = [&]() -> task<int> {
    int v = co_await Twice(21);
    seen = std::this_thread::get_id();
    co_return v;
  };
  EXPECT_EQ(unifex::sync_wait(outer()), 42);
  EXPECT_EQ(seen, std::this_thread::get_id());
}

// No scheduler affinity: after a suspension the task goes on where it was
// resumed, and so does the task awaiting it.
TEST(Task, ContinuesOnTheThreadThatResumedIt) {
  async_test::ThreadExecutor exe;
  std::thread::id inner_after;
  std::thread::id outer_after;
  auto inner = [&]() -> task<int> {
    co_await unifex::schedule(exe.GetScheduler());
    inner_after = std::this_thread::get_id();
    co_return 5;
  };
  auto outer = [&]() -> task<int> {
    int v = co_await inner();
    outer_after = std::this_thread::get_id();
    co_return v;
  };
  EXPECT_EQ(unifex::sync_wait(outer()), 5);
  EXPECT_EQ(inner_after, exe.Id());
  EXPECT_EQ(outer_after, exe.Id());
}

// Completes on a thread of its own and waits for it inside start(): the
// completion comes from elsewhere before start() returns.
struct ElsewhereBeforeStartReturns {
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = Variant<Tuple<>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = false;

  std::thread::id* completer;
  template <typename R>
  struct Op {
    R r;
    std::thread::id* completer;
    void start() noexcept {
      std::thread t([this, where = completer] {
        *where = std::this_thread::get_id();
        unifex::set_value(std::move(r));
      });
      t.join();
    }
  };
  template <typename R>
  Op<std::remove_cvref_t<R>> connect(R&& r) && {
    return {std::forward<R>(r), completer};
  }
};

TEST(Task, EarlyCompletionFromAnotherThreadStillMovesTheTaskThere) {
  std::thread::id completer;
  std::thread::id inner_after;
  std::thread::id outer_after;
  auto inner = [&]() -> task<void> {
    co_await ElsewhereBeforeStartReturns{&completer};
    inner_after = std::this_thread::get_id();
  };
  auto outer = [&]() -> task<void> {
    co_await inner();
    outer_after = std::this_thread::get_id();
  };
  unifex::sync_wait(outer());
  EXPECT_NE(completer, std::this_thread::get_id());
  EXPECT_EQ(inner_after, completer);
  EXPECT_EQ(outer_after, completer);
}

// An awaitable of someone else's that resumes its coroutine inside
// await_suspend, as a callback-driven API completing inline does, and notes
// what the test's probe says just before it returns.
struct ResumesInside {
  std::function<bool()> probe;
  bool* seen_before_return;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto check = probe;
    bool* seen = seen_before_return;
    h.resume();  // may destroy this awaiter
    *seen = check();
  }
  int await_resume() const noexcept { return 1; }
};

// Only the ready awaits of tasks on the awaiting thread are trampolined; a
// completion that comes back through foreign code finishes the whole chain
// there, so the callback's caller sees every level done.
TEST(Task, ForeignInlineResumeFinishesTheWholeChainBeforeItReturns) {
  bool outer_done = false;
  bool seen = false;
  auto leaf = [&]() -> task<int> { co_return co_await ResumesInside{[&] { return outer_done; }, &seen}; };
  auto middle = [&]() -> task<int> { co_return co_await leaf() + 1; };
  auto outer = [&]() -> task<int> {
    int v = co_await middle();
    outer_done = true;
    co_return v;
  };
  EXPECT_EQ(unifex::sync_wait(outer()), 2);
  EXPECT_TRUE(seen);
}

// A sender that completes as done.
struct DoneSender {
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = Variant<Tuple<int>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = true;

  template <typename R>
  struct Op {
    R r;
    void start() noexcept { unifex::set_done(std::move(r)); }
  };
  template <typename R>
  Op<std::remove_cvref_t<R>> connect(R&& r) && {
    return {std::forward<R>(r)};
  }
};

struct ErrorSender {
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = Variant<Tuple<>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = false;

  template <typename R>
  struct Op {
    R r;
    void start() noexcept { unifex::set_error(std::move(r), std::make_exception_ptr(std::out_of_range("sender"))); }
  };
  template <typename R>
  Op<std::remove_cvref_t<R>> connect(R&& r) && {
    return {std::forward<R>(r)};
  }
};


TEST(Task, AwaitedSenderOutcomes) {
  bool after_done = false;
  auto inner = [&]() -> task<int> {
    int v = co_await DoneSender{};
    after_done = true;
    co_return v;
  };
  // done passes through the awaiting task too: neither body goes on.
  EXPECT_EQ(unifex::sync_wait(AddOne(inner())), std::nullopt);
  EXPECT_FALSE(after_done);

  auto failing = []() -> task<void> { co_await ErrorSender{}; };
  EXPECT_THROW(unifex::sync_wait(failing()), std::out_of_range);

  auto scheduled = []() -> task<int> {
    co_await unifex::schedule(unifex::inline_scheduler{});
    co_return 3;
  };
  EXPECT_EQ(unifex::sync_wait(scheduled()), 3);

  // A start() that throws surfaces at the co_await, where the body can catch it.
  auto refused = []() -> task<std::string> {
    try {
      co_await async_test::ThrowingStartSender{};
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "not thrown";
  };
  EXPECT_EQ(unifex::sync_wait(refused()), "Reference is null.");
}


// A receiver for driving a connected task by hand.
struct ProbeReceiver {
  unifex::inplace_stop_token token;
  std::optional<unifex::inplace_stop_token>* out;
  void set_value(unifex::inplace_stop_token t) && noexcept { *out = t; }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept {}
  unifex::inplace_stop_token get_stop_token() const noexcept { return token; }
};

TEST(Task, StopTokenReachesNestedAwaits) {
  auto inner = []() -> task<unifex::inplace_stop_token> { co_return co_await async_test::TokenSender{}; };
  auto outer = [&]() -> task<unifex::inplace_stop_token> { co_return co_await inner(); };
  unifex::inplace_stop_source source;
  std::optional<unifex::inplace_stop_token> seen;
  auto op = unifex::connect(outer(), ProbeReceiver{source.get_token(), &seen});
  unifex::start(op);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, source.get_token());
}

// Counts its live copies, values and exceptions alike.
struct Counted {
  int* alive;
  explicit Counted(int* a) : alive(a) { ++*alive; }
  Counted(Counted const& other) : alive(other.alive) { ++*alive; }
  Counted(Counted&& other) noexcept : alive(other.alive) { ++*alive; }
  Counted& operator=(Counted const&) = delete;
  ~Counted() { --*alive; }
};

// Completes without taking the value out of the task.
struct IgnoringReceiver {
  template <typename T>
  void set_value(T&&) && noexcept {}
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept {}
};

// Whatever the result slot holds is destroyed exactly once: a value taken by
// the await, a value nobody takes, and an exception caught above.
TEST(Task, ResultSlotDestroysWhatItHoldsExactlyOnce) {
  int alive = 0;
  auto make = [&]() -> task<Counted> { co_return Counted(&alive); };
  auto take = [&]() -> task<int> {
    Counted c = co_await make();
    co_return *c.alive;
  };
  EXPECT_EQ(unifex::sync_wait(take()), 1);
  EXPECT_EQ(alive, 0);

  {
    auto op = unifex::connect(make(), IgnoringReceiver{});
    unifex::start(op);
    EXPECT_EQ(alive, 1);  // still in the finished frame's slot
  }
  EXPECT_EQ(alive, 0);

  auto fail = [&]() -> task<int> {
    if (alive >= 0) throw Counted(&alive);
    co_return 0;
  };
  auto catching = [&]() -> task<bool> {
    try {
      co_await fail();
    } catch (Counted const&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(unifex::sync_wait(catching()));
  EXPECT_EQ(alive, 0);
}

TEST(Then, MapsTheValueAndTurnsThrowsIntoErrors) {
  EXPECT_EQ(unifex::sync_wait(unifex::then(Twice(4), [](int v) { return std::to_string(v); })), "8");

  int seen = 0;
  EXPECT_EQ(unifex::sync_wait(unifex::then(Twice(4), [&](int v) { seen = v; })), unifex::unit{});
  EXPECT_EQ(seen, 8);

  EXPECT_THROW(unifex::sync_wait(unifex::then(Twice(4),
                                              [](int) -> int { throw std::invalid_argument("then"); })),
               std::invalid_argument);
}

TEST(SyncWait, WaitsForCompletionOnAnotherThread) {
  async_test::ThreadExecutor exe;
  EXPECT_EQ(unifex::sync_wait(unifex::then(unifex::schedule(exe.GetScheduler()),
                                           [] { return std::this_thread::get_id(); })),
            exe.Id());
}

// A task type of its own, built on task_promise the way a framework task is:
// its await_transform wraps every default awaiter to run a hook on each
// resumption.
template <typename T>
class HookedTask {
 public:
  struct promise_type : unifex::task_promise<T> {
    int* resumptions = nullptr;

    HookedTask get_return_object() noexcept {
      return HookedTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }

    template <typename Inner>
    struct Counting {
      Inner inner;
      int* resumptions;
      bool await_ready() { return inner.await_ready(); }
      template <typename P>
      auto await_suspend(std::coroutine_handle<P> h) {
        return inner.await_suspend(h);
      }
      decltype(auto) await_resume() {
        ++*resumptions;
        return inner.await_resume();
      }
    };

    template <typename X>
    auto await_transform(X&& x) {
      using Inner = decltype(unifex::task_promise<T>::await_transform(std::forward<X>(x)));
      return Counting<Inner>{unifex::task_promise<T>::await_transform(std::forward<X>(x)), resumptions};
    }
  };

  HookedTask(HookedTask&& other) noexcept : coro_(std::exchange(other.coro_, {})) {}
  ~HookedTask() {
    if (coro_) {
      coro_.destroy();
    }
  }

  void SetCounter(int* c) { coro_.promise().resumptions = c; }

  unifex::task_handle<T> release_task_handle() && noexcept {
    auto h = std::exchange(coro_, {});
    return {h, &h.promise()};
  }

 private:
  explicit HookedTask(std::coroutine_handle<promise_type> h) noexcept : coro_(h) {}
  std::coroutine_handle<promise_type> coro_;
};

TEST(TaskPromise, DerivedTaskTypesInteroperateWithTask) {
  async_test::ThreadExecutor exe;
  int resumptions = 0;
  auto hooked = [&]() -> HookedTask<int> {
    int a = co_await Twice(5);                      // a unifex::task
    co_await unifex::schedule(exe.GetScheduler());  // a sender
    co_return a + 1;
  };
  auto failing = []() -> HookedTask<int> {
    throw std::runtime_error("hooked");
    co_return 0;
  };
  auto outer = [&]() -> task<int> {
    HookedTask<int> h = hooked();
    h.SetCounter(&resumptions);
    int v = co_await std::move(h);  // a derived task awaited from a unifex::task
    try {
      HookedTask<int> f = failing();
      f.SetCounter(&resumptions);
      co_await std::move(f);
    } catch (const std::runtime_error&) {
      v += 100;
    }
    co_return v;
  };
  EXPECT_EQ(unifex::sync_wait(outer()), 111);
  EXPECT_EQ(resumptions, 2);

  // And connected directly, like any task.
  HookedTask<int> direct = hooked();
  direct.SetCounter(&resumptions);
  EXPECT_EQ(unifex::sync_wait(std::move(direct)), 11);
}

// Awaiting allocates nothing besides the frames of the tasks it creates, and
// those come from the thread's frame cache once one has been freed.
TEST(Task, AwaitingAllocatesOnlyTaskFrames) {
  std::uint64_t inner_allocs = 0;
  std::uint64_t sender_allocs = 0;
  auto body = [&]() -> task<void> {
    kelvoe::test::AllocCounter counter;
    for (int i = 0; i < 100; ++i) {
      co_await Twice(i);
    }
    inner_allocs = counter.ThisThread();
    kelvoe::test::AllocCounter sender_counter;
    for (int i = 0; i < 100; ++i) {
      co_await unifex::schedule(unifex::inline_scheduler{});
    }
    sender_allocs = sender_counter.ThisThread();
  };
  unifex::sync_wait(body());
  if constexpr (unifex::_frame::enabled) {
    EXPECT_LE(inner_allocs, 1u);
  } else {
    EXPECT_EQ(inner_allocs, 100u);
  }
  EXPECT_EQ(sender_allocs, 0u);
}

}  // namespace
