/*
 * Exercises Runtime from the outside: whether its C core record leads to the same handles as its
 * C++ accessors, how executors are registered and found by name, and what shutdown does to queued
 * work. Each test builds its own Runtime, so the tests share no state.
 */
#include "kelvo/loopback/runtime.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kelvo/common/util/exception.h"
#include "kelvo/core_ref.h"
#include "platform/probes.h"

namespace kelvo::loopback {
namespace {

using test::Latch;
using test::Task;

TEST(Runtime, TheCoreRecordLeadsToTheRuntimesHandles) {
  Runtime runtime;
  const kelvo::CoreRef core(runtime.Core());
  EXPECT_EQ(core.GetLogger().NativeHandle(), runtime.GetLogger().Record());
  EXPECT_EQ(core.GetRpcHandle().NativeHandle(), runtime.Rpc().Record());
  EXPECT_EQ(core.GetChannelHandle().NativeHandle(), runtime.Channels().Record());
}

TEST(Runtime, ExecutorsAreFoundByName) {
  Runtime runtime(RuntimeOptions{
      .executors = {{"sm_switch", ExecutorKind::kSingleThread}, {"sm_publisher", ExecutorKind::kThreadPool, 2}}});
  ASSERT_NE(runtime.FindExecutor("sm_switch"), nullptr);
  EXPECT_EQ(runtime.FindExecutor("sm_switch")->Kind(), ExecutorKind::kSingleThread);
  EXPECT_EQ(runtime.GetExecutor("sm_publisher"), runtime.FindExecutor("sm_publisher")->Record());
  EXPECT_EQ(runtime.GetExecutor("nope"), nullptr);

  Executor& added = runtime.AddExecutor({"audit"});
  EXPECT_EQ(runtime.GetExecutor("audit"), added.Record());
  // A name can be taken only once, whether the clash comes from a later AddExecutor or from two
  // entries in the options.
  EXPECT_THROW(runtime.AddExecutor({"audit"}), kelvo::common::util::KelvoException);

  EXPECT_THROW(Runtime(RuntimeOptions{.executors = {{"twice"}, {"twice"}}}), kelvo::common::util::KelvoException);
}

TEST(Runtime, ShutdownRunsQueuedTasksJoinsAndIsIdempotent) {
  Runtime runtime(RuntimeOptions{.executors = {{"work", ExecutorKind::kSingleThread}}});
  // The gate holds the single worker thread, so the three counting tasks queue up behind it. It
  // opens before Shutdown, which has to join that thread.
  Latch gate;
  std::atomic<int> ran{0};
  const kelvo_executor_base_t* work = runtime.GetExecutor("work");
  Task first([&] { gate.Wait(); });
  work->execute(work->impl, first.Base());
  for (int i = 0; i < 3; ++i) {
    Task task([&] { ++ran; });
    work->execute(work->impl, task.Base());
  }
  gate.Open();
  // ran and gate are declared after runtime and so are destroyed before it; draining here keeps a
  // queued lambda from touching them once they are gone.
  runtime.Shutdown();
  EXPECT_EQ(ran.load(), 3);
  runtime.Shutdown();
  EXPECT_THROW(runtime.AddExecutor({"late"}), kelvo::common::util::KelvoException);
}

}  // namespace
}  // namespace kelvo::loopback
