/*
 * Drives the event by hand-connected operations and by coroutine tasks, checking when waits
 * complete and on which thread. A wait started before set() is completed by it, while one started
 * on a set event completes within start(). After reset(), new waits are held until the next set().
 */
#include <unifex/async_manual_reset_event.hpp>
#include <unifex/sync_wait.hpp>
#include <unifex/task.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Holds pointers because connect takes the receiver into the operation; the counters must outlive
// that operation.
struct FlagReceiver {
  int* completions;
  std::thread::id* where;
  void set_value() && noexcept {
    ++*completions;
    *where = std::this_thread::get_id();
  }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept {}
};

TEST(AsyncManualResetEvent, WaitersCompleteInsideSetOnTheSettingThread) {
  unifex::async_manual_reset_event evt;
  int completions = 0;
  std::thread::id where;
  // Both operations are locals that stay in place until set() has completed them.
  auto a = unifex::connect(evt.async_wait(), FlagReceiver{&completions, &where});
  auto b = unifex::connect(evt.async_wait(), FlagReceiver{&completions, &where});
  unifex::start(a);
  unifex::start(b);
  EXPECT_FALSE(evt.ready());
  EXPECT_EQ(completions, 0);

  std::thread setter([&] { evt.set(); });
  // Read before join(), after which get_id() no longer names the thread.
  std::thread::id setter_id = setter.get_id();
  setter.join();
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(where, setter_id);
  EXPECT_TRUE(evt.ready());
}

TEST(AsyncManualResetEvent, SetEventCompletesWaitAtOnceUntilReset) {
  unifex::async_manual_reset_event evt(true);
  int completions = 0;
  std::thread::id where;
  auto now = unifex::connect(evt.async_wait(), FlagReceiver{&completions, &where});
  unifex::start(now);
  EXPECT_EQ(completions, 1);
  evt.set();  // setting again is harmless
  EXPECT_EQ(completions, 1);

  evt.reset();
  EXPECT_FALSE(evt.ready());
  auto later = unifex::connect(evt.async_wait(), FlagReceiver{&completions, &where});
  unifex::start(later);
  EXPECT_EQ(completions, 1);
  evt.set();
  EXPECT_EQ(completions, 2);
}

TEST(AsyncManualResetEvent, TasksWaitingFromManyThreadsAllResume) {
  unifex::async_manual_reset_event evt;
  std::vector<std::thread> threads;
  std::atomic<int> resumed{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      unifex::sync_wait([](unifex::async_manual_reset_event& e, std::atomic<int>& r) -> unifex::task<void> {
        co_await e.async_wait();
        r.fetch_add(1);
      }(evt, resumed));
    });
  }
  // May run before, between or after the four waits; a late waiter finds the event set and goes
  // straight on.
  evt.set();
  for (auto& t : threads) {
    t.join();
  }
  // Each thread ends only after its sync_wait returns, so the joins make this count final.
  EXPECT_EQ(resumed.load(), 4);
}

}  // namespace
