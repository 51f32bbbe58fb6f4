/*
 * Exercises the lazy coroutine task: when its body runs, which thread context it sees, how results
 * and exceptions travel, and how it mixes with unifex tasks. A task takes the thread context in
 * place when it is created and puts it back whenever its body runs or resumes, whichever thread
 * that is on. Each task has to be awaited, run with Sync or moved from, since dropping an unused
 * one ends the process.
 */
#include "kelvoe/core/coroutine.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unifex/inline_scheduler.hpp>
#include <unifex/scheduler_concepts.hpp>
#include <unifex/sync_wait.hpp>
#include <unifex/task.hpp>

#include "core/fake_core.h"

namespace kelvoe::co {
namespace {

using core::details::g_thread_ctx;
using core::details::ThreadContext;

// Resumes the awaiting coroutine on a new thread, which the test joins.
struct ResumeOnNewThread {
  std::thread* thread;
  // Never ready, so the body is certain to suspend and change threads.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    *thread = std::thread([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

// A copy of the thread context's parts, so they can be compared after the thread they were read on
// has ended.
struct Snapshot {
  std::shared_ptr<core::Context> ctx;
  std::string exe_name;
  std::uint64_t exe_index = 0;
  std::int32_t exe_context_id = 0;
  const kelvo_rpc_context_base_t* served = nullptr;
  std::thread::id thread;
};

Snapshot Take() {
  Snapshot s;
  s.ctx = g_thread_ctx.ctx.lock();
  s.exe_name = g_thread_ctx.exe.name;
  s.exe_index = g_thread_ctx.exe.index;
  s.exe_context_id = g_thread_ctx.exe.context_id;
  s.served = g_thread_ctx.served_ctx ? g_thread_ctx.served_ctx->NativeHandle() : nullptr;
  s.thread = std::this_thread::get_id();
  return s;
}

Task<int> Answer(bool* started) {
  *started = true;
  co_return 42;
}

// The moved-from task is destroyed at the end of the test without a panic, as its duty to be used
// went with the move.
TEST(TaskTest, BodyRunsOnlyWhenAwaitedAndMovedFromTasksDieSilently) {
  bool started = false;
  Task<int> task = Answer(&started);
  EXPECT_FALSE(started);

  Task<int> moved = std::move(task);
  EXPECT_FALSE(started);

  // The inner task is a parameter, so it lives in the outer frame while awaited. Its 42 plus 1
  // gives the 43 below.
  auto outer = [](Task<int> t) -> Task<int> { co_return co_await std::move(t) + 1; };
  EXPECT_EQ(outer(std::move(moved)).Sync(), 43);
  EXPECT_TRUE(started);
}

TEST(TaskTest, BodySeesTheContextCapturedAtCreationOnEveryThread) {
  test::FakeCore fake;
  auto module = fake.MakeContext();
  auto other = fake.MakeContext();
  // Only the address of this record is compared; nothing is called through it.
  kelvo_rpc_context_base_t served_record{};

  ThreadContext captured;
  captured.ctx = module;
  captured.exe.name = "worker";
  captured.exe.index = 3;
  captured.exe.context_id = module->id;
  captured.served_ctx = kelvo::rpc::ContextRef(&served_record);

  std::thread hop;
  Snapshot at_start;
  Snapshot after_hop;
  auto body = [&]() -> Task<void> {
    at_start = Take();
    co_await ResumeOnNewThread{&hop};
    after_hop = Take();
  };

  // The optional lets the task outlive the scope in which it is created.
  std::optional<Task<void>> task;
  {
    test::ScopedThreadContext creating(captured);
    // This is the moment of capture: the body has not started, and the scope restores the old
    // context right after.
    task.emplace(body());
  }
  // Started from a thread that works for another module.
  std::thread starter([&] {
    // A different live context is in place on the starting thread, so a body that merely inherited
    // the thread's context would fail the checks.
    ThreadContext foreign;
    foreign.ctx = other;
    g_thread_ctx = foreign;
    std::move(*task).Sync();
  });
  starter.join();
  // Joined second, because hop is assigned on the starter thread while the body suspends.
  hop.join();

  for (Snapshot const* s : {&at_start, &after_hop}) {
    EXPECT_EQ(s->ctx, module);
    EXPECT_EQ(s->exe_name, "worker");
    EXPECT_EQ(s->exe_index, 3u);
    EXPECT_EQ(s->exe_context_id, module->id);
    EXPECT_EQ(s->served, &served_record);
  }
  // The starter is still waiting in Sync while hop runs the rest of the body, so the two ids
  // cannot be equal through reuse.
  EXPECT_NE(after_hop.thread, at_start.thread);
}

// Its destructor reports the frame's end: parameters live as long as the frame.
struct FrameProbe {
  std::shared_ptr<bool> destroyed;
  // Moving empties the source pointer, so only the last holder, the one in the coroutine frame,
  // reports its destruction.
  FrameProbe(FrameProbe&& other) noexcept = default;
  explicit FrameProbe(std::shared_ptr<bool> d) : destroyed(std::move(d)) {}
  ~FrameProbe() {
    if (destroyed) *destroyed = true;
  }
};

Task<int> Throws(FrameProbe) {
  throw std::runtime_error("boom");
  // Never reached, but without it the function would not be a coroutine and would throw at the
  // call.
  co_return 0;
}

TEST(TaskTest, ExceptionIsCaughtAroundTheAwaitAfterTheAwaitedFrameIsGone) {
  auto destroyed = std::make_shared<bool>(false);
  auto outer = [](std::shared_ptr<bool> destroyed) -> Task<std::string> {
    try {
      // The awaited task is a temporary of this statement, so its frame is gone before the handler
      // below reads the flag.
      co_await Throws(FrameProbe(destroyed));
    } catch (std::runtime_error const& e) {
      co_return std::string(e.what()) + (*destroyed ? " after frame" : " frame alive");
    }
    co_return "no exception";
  };
  EXPECT_EQ(outer(destroyed).Sync(), "boom after frame");
}

TEST(TaskTest, SyncRethrowsTheBodysException) {
  auto destroyed = std::make_shared<bool>(false);
  EXPECT_THROW(Throws(FrameProbe(destroyed)).Sync(), std::runtime_error);
  EXPECT_TRUE(*destroyed);
}

unifex::task<int> UnifexAnswer(int v) {
  // The inline scheduler completes on the spot, which gives the task a real sender to await
  // without changing threads.
  co_await unifex::schedule(unifex::inline_scheduler{});
  co_return v;
}

unifex::task<int> UnifexThrows() {
  throw std::logic_error("unifex boom");
  co_return 0;
}

Task<int> TaskAnswer(int v) { co_return v; }

TEST(TaskTest, AwaitsAndIsAwaitedByUnifexTasks) {
  auto task_awaits_unifex = []() -> Task<int> { co_return co_await UnifexAnswer(7); };
  EXPECT_EQ(task_awaits_unifex().Sync(), 7);

  auto unifex_awaits_task = []() -> unifex::task<int> { co_return co_await TaskAnswer(8); };
  // sync_wait returns an optional, which would be empty had the task ended as done.
  EXPECT_EQ(unifex::sync_wait(unifex_awaits_task()), std::optional<int>(8));

  auto task_catches_unifex = []() -> Task<std::string> {
    try {
      co_await UnifexThrows();
    } catch (std::logic_error const& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(task_catches_unifex().Sync(), "unifex boom");

  auto unifex_catches_task = []() -> unifex::task<std::string> {
    try {
      // With a null pointer the probe reports nothing; only the exception matters here.
      co_await Throws(FrameProbe(nullptr));
    } catch (std::runtime_error const& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(unifex::sync_wait(unifex_catches_task()), std::optional<std::string>("boom"));
}

TEST(TaskTest, AwaitingASenderRestoresTheContextBeforeTheBodyGoesOn) {
  test::FakeCore fake;
  auto module = fake.MakeContext();
  ThreadContext captured;
  captured.ctx = module;

  std::optional<Task<bool>> task;
  {
    test::ScopedThreadContext creating(captured);
    // The lambda is a temporary that dies before the body runs, which is fine only because it
    // captures nothing.
    task.emplace([]() -> Task<bool> {
      co_await unifex::schedule(unifex::inline_scheduler{});
      // True only if the captured context was back after the await, since the thread's own one is
      // empty by then.
      co_return !g_thread_ctx.ctx.expired();
    }());
  }
  // Whatever ran on this thread in between left another context behind.
  g_thread_ctx = ThreadContext{};
  EXPECT_TRUE(std::move(*task).Sync());
  // Leaves the thread without a context for the tests that follow.
  g_thread_ctx = ThreadContext{};
}

Task<int> NeverUsed() { co_return 1; }

TEST(TaskDeathTest, DroppingAnUnusedTaskStopsWithTheTaskDefinitionsLocation) {
  // Pins the exact length of the text, whose wording the pattern below checks.
  EXPECT_EQ(std::strlen(details::kNeverUsedText), 125u);
  // The task is destroyed at the closing brace, and that is where the process stops. The location
  // lies in the coroutine header, not at the call, so the result type in the function name is the
  // hint to which task was dropped.
  EXPECT_DEATH(
      { [[maybe_unused]] auto t = NeverUsed(); },
      "\\[panic\\(\\)\\.wtf\\] It makes no sense to create a coroutine but never use it !\n"
      "Perhaps use 'co_await your_co_func\\(\\)' or 'your_co_func\\(\\)\\.Sync\\(\\)' \\? "
      "@[^ ]*kelvoe/core/coroutine\\.h:[0-9]+ [^\n]*get_return_object[^\n]*T = int");
}

}  // namespace
}  // namespace kelvoe::co
