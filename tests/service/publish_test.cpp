/*
 * Checks publishing through module contexts, handle creation when the runtime lacks a needed part,
 * and posting coroutines to a named executor. The publishing tests mostly go through a host's
 * loopback channels; the allocation test uses a hand-built core whose publisher does almost
 * nothing. The posting tests share a fixture whose Record task copies the thread-local context
 * into a promise, so the test thread can inspect what the worker saw. A module has to be entered
 * before posting from a thread, and ending it comes before checks that depend on its tasks being
 * finished.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/channel/context.h"
#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/channel_handle.h"
#include "kelvo/loopback/executor.h"
#include "kelvo/loopback/runtime.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "kelvoe/core/context/op_cli.h"
#include "kelvoe/core/context/op_pub.h"
#include "kelvoe/core/context/op_srv.h"
#include "kelvoe/ctx/ctx.h"
#include "kelvoe/ctx/post.h"
#include "kelvoe/host/host.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "service/fixture.h"
#include "support/alloc_counter.h"

namespace kelvoe::service_test {
namespace {

using namespace std::chrono_literals;
using pontix::protocol::SmAction;
using pontix::protocol::SmOpStatus;

// Adds one single-thread executor, which the posting tests look up by the name "worker" both to
// post to it and to ask whether the current thread is its own.
kelvo::loopback::RuntimeOptions WithWorker() {
  kelvo::loopback::RuntimeOptions options;
  options.executors.push_back({"worker", kelvo::loopback::ExecutorKind::kSingleThread, 1});
  return options;
}

// The error messages name contexts by their decimal id, so expected texts are built from the live
// context instead of a fixed number.
std::string Id(host::Module const& module) { return std::to_string(module.Context()->id); }

TEST(Publishing, RefusedTopicsRaiseAndAppendNothing) {
  host::Host host;
  auto& module = host.AddModule("m");
  host.Runtime().Channels().DenyTopic("/denied");
  host.Runtime().Channels().DenyPublishType("/typeless");
  struct Case {
    std::string topic;
    std::string error;
  };
  // The two topics fail at different steps, getting the publisher and registering the type, and
  // each step has its own message.
  for (Case const& c : {Case{"/denied", "Get publisher for topic [/denied] failed."},
                        Case{"/typeless", "Register publish type for topic [/typeless] failed."}}) {
    try {
      (void)module.Context()->pub().Init<SmAction>(c.topic);
      ADD_FAILURE() << c.topic;
    } catch (kelvo::common::util::KelvoException const& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_TRUE(module.Context()->channel_contexts.empty()) << c.topic;
  }
  // Index 0 after two refusals shows that a failed Init uses up no slot.
  EXPECT_EQ(module.Context()->pub().Init<SmAction>("/fine").index, 0u);
}

TEST(Publishing, EachPublicationCarriesTheTraceRuleAndTheMessage) {
  host::Host host;
  auto& plain = host.AddModule("plain");
  auto& traced = host.AddModule("traced", host::ModuleOptions{true});
  struct Got {
    std::string start_new_trace;
    std::string trace_parent;
    std::string parameter;
  };
  // The callback appends without a lock and the test reads the vector right after the last
  // Publish, so it relies on the loopback delivering before Publish returns.
  std::vector<Got> got;
  host.Runtime().Channels().Subscribe("/t", [&got](kelvo::loopback::ReceivedMessage const& m) {
    SmAction msg;
    EXPECT_TRUE(m.Deserialize(kelvo::GetProtobufMessageTypeSupport<SmAction>(), &msg));
    got.push_back(Got{std::string(m.MetaValue("kelvo_otp-start_new_trace")),
                      std::string(m.MetaValue("kelvo_otp-traceparent")), msg.parameter()});
  });
  auto plain_channel = plain.Context()->pub().Init<SmAction>("/t");
  auto traced_channel = traced.Context()->pub().Init<SmAction>("/t");
  // Indexes count per context: the plain module already opened this topic, yet the traced module's
  // first channel is still 0.
  EXPECT_EQ(traced_channel.index, 0u);

  SmAction msg;
  msg.set_parameter("m");
  plain.Context()->pub().Publish(plain_channel, msg);
  traced.Context()->pub().Publish(traced_channel, msg);
  traced.Context()->pub().Publish(traced_channel, msg);
  // A caller's context that already names a trace parent must be passed on as it is. Asking for a
  // new trace as well would cut the publication off from that parent, hence the empty start value
  // expected in got[3].
  kelvo::channel::Context with_parent;
  with_parent.SetMetaValue("kelvo_otp-traceparent", "00-abc-01");
  traced.Context()->pub().Publish(traced_channel, with_parent.NativeHandle(), msg);

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].start_new_trace, "");
  EXPECT_EQ(got[1].start_new_trace, "True");
  EXPECT_EQ(got[2].start_new_trace, "True");
  EXPECT_EQ(got[3].start_new_trace, "");
  EXPECT_EQ(got[3].trace_parent, "00-abc-01");
  for (auto const& g : got) EXPECT_EQ(g.parameter, "m");

  // Both modules opened the same topic as their first channel, so topic and index cannot tell the
  // handles apart; the context id stored in the handle has to.
  try {
    traced.Context()->pub().Publish(plain_channel, msg);
    ADD_FAILURE() << "foreign channel was accepted";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_EQ(std::string(e.what()),
              "Wrong use of res::Channel [/t], current context is [" + Id(traced) + "], but yours is [" + Id(plain) +
                  "].");
  }
  // A default-constructed handle belongs to no context and must raise too, not be taken for
  // channel 0.
  EXPECT_THROW(traced.Context()->pub().Publish(res::Channel<SmAction>{}, msg), kelvo::common::util::KelvoException);
}

// A runtime core whose only publisher accepts every type and keeps nothing of
// a publication but the trace value it carried.
class SilentChannelCore {
 public:
  // Wires C records to lambdas without captures, which convert to plain function pointers. State
  // therefore travels through each record's impl pointer, which is cast back to this class.
  explicit SilentChannelCore(kelvo::loopback::Logger& logger) : logger_(logger.Record()) {
    publisher_.register_publish_type = [](void*, const kelvo_type_support_base_t*) { return true; };
    publisher_.publish = [](void* impl, kelvo_string_view_t, const kelvo_channel_context_base_t* ctx, const void*) {
      auto* self = static_cast<SilentChannelCore*>(impl);
      ++self->publications;
      // Keeps a flag instead of a copy of the text, because this callback runs while
      // PublicationContextAllocatesNothing is counting allocations on the thread.
      self->started_new_trace = kelvo::channel::ContextRef(ctx).GetMetaValue("kelvo_otp-start_new_trace") == "True";
    };
    publisher_.impl = this;
    channels_.get_publisher = [](void* impl, kelvo_string_view_t) -> const kelvo_channel_publisher_base_t* {
      return &static_cast<SilentChannelCore*>(impl)->publisher_;
    };
    channels_.impl = this;
    core_.get_logger = [](void* impl) { return static_cast<SilentChannelCore*>(impl)->logger_; };
    // Only channels are offered; asking this core for an RPC handle yields null.
    core_.get_rpc_handle = [](void*) -> const kelvo_rpc_handle_base_t* { return nullptr; };
    core_.get_channel_handle = [](void* impl) -> const kelvo_channel_handle_base_t* {
      return &static_cast<SilentChannelCore*>(impl)->channels_;
    };
    core_.impl = this;
  }
  // The records hold the address of this object, so calls through a copy would still reach the
  // original.
  SilentChannelCore(SilentChannelCore const&) = delete;
  SilentChannelCore& operator=(SilentChannelCore const&) = delete;

  // The environment refers to core_ by address, so this object has to outlive the contexts made
  // from it.
  std::shared_ptr<core::Context> MakeContext(bool trace_enabled) {
    core::Context::Environment env;
    env.core = kelvo::CoreRef(&core_);
    env.trace_enabled = trace_enabled;
    return core::Context::Create(std::move(env));
  }

  // Updated by the publish callback without a lock, so publish and read from the same thread.
  int publications = 0;
  bool started_new_trace = false;  // of the last publication

 private:
  const kelvo_logger_base_t* logger_;
  kelvo_channel_publisher_base_t publisher_{};
  kelvo_channel_handle_base_t channels_{};
  kelvo_core_base_t core_{};
};

TEST(Publishing, PublicationContextAllocatesNothing) {
  kelvo::loopback::Runtime runtime;
  SilentChannelCore silent(runtime.GetLogger());
  // The traced pass matters most: there the publication must also carry the start value, and
  // setting that may not allocate either.
  for (bool const traced : {false, true}) {
    auto context = silent.MakeContext(traced);
    auto channel = context->pub().Init<SmAction>("/quiet");
    SmAction msg;
    // Text too long for the string's internal buffer lives on the heap, so an accidental copy of
    // the message would show up in the count.
    msg.set_parameter("a parameter longer than any short-string buffer");
    // The first publication of a type builds its type name once.
    context->pub().Publish(channel, msg);
    // Guards against an empty success: zero allocations prove nothing unless the measured call
    // also reached the publisher.
    int const before = silent.publications;
    // Created after the warm-up publication, so the one-time work stays out of the count.
    test::AllocCounter allocs;
    context->pub().Publish(channel, msg);
    EXPECT_EQ(allocs.ThisThread(), 0u) << "traced " << traced;
    EXPECT_EQ(silent.publications, before + 1);
    EXPECT_EQ(silent.started_new_trace, traced);
  }
}

TEST(RuntimeReferences, InitWithoutARuntimeThrowsReferenceIsNull) {
  // A default environment holds no core, so every runtime lookup below starts from a null
  // reference.
  auto context = core::Context::Create(core::Context::Environment{});
  auto expect_null = [](auto&& init, char const* what) {
    try {
      init();
      ADD_FAILURE() << what << " did not throw";
    } catch (kelvo::common::util::KelvoException const& e) {
      EXPECT_STREQ(e.what(), "Reference is null.") << what;
    }
  };
  expect_null([&] { (void)context->srv().InitFunc<SmAction, SmOpStatus>("/s"); }, "server");
  // A server record is appended before the runtime is asked; a client or
  // publisher record only once the runtime has agreed.
  EXPECT_EQ(context->service_contexts.size(), 1u);
  expect_null([&] { (void)context->cli().InitFunc<SmAction, SmOpStatus>("/c"); }, "client");
  EXPECT_EQ(context->service_contexts.size(), 1u);
  expect_null([&] { (void)context->pub().Init<SmAction>("/p"); }, "publisher");

  // A runtime without channels.
  kelvo::loopback::Runtime runtime;
  // This core exists but returns null for its channel handle, so the publisher must fail one step
  // later with the same message.
  CapturingCore capturing(runtime.GetLogger());
  auto without_channels = capturing.MakeContext();
  expect_null([&] { (void)without_channels->pub().Init<SmAction>("/p"); }, "publisher without channels");
  EXPECT_TRUE(context->channel_contexts.empty());
  EXPECT_TRUE(without_channels->channel_contexts.empty());
}

// What a posted task saw when it ran.
struct Ran {
  bool on_worker = false;
  std::string executor;
  bool served = false;
  // Locked from the thread's weak reference while the task runs; null if the context was already
  // gone.
  std::shared_ptr<core::Context> ctx;
};

class Posting : public ::testing::Test {
 protected:
  Posting() : host(WithWorker()), log(host.Runtime().GetLogger()), module(host.AddModule("m")) {}

  // The promise is taken by reference and must outlive the task. A promise accepts one value, so
  // each one may be handed to a single Record task.
  co::Task<void> Record(std::promise<Ran>& ran) {
    ran.set_value(Ran{host.Runtime().FindExecutor("worker")->IsCurrent(), core::details::g_thread_ctx.exe.name,
                      core::details::g_thread_ctx.served_ctx.has_value(), core::details::g_thread_ctx.ctx.lock()});
    co_return;
  }

  // Declaration order matters: the capture needs the host's logger, and on destruction it removes
  // its sink while the host still exists.
  host::Host host;
  LogCapture log;
  host::Module& module;
};

TEST_F(Posting, TaskPostedWhileServingRunsOnTheExecutorWithoutTheRequest) {
  auto& caller = host.AddModule("caller");
  std::promise<Ran> ran;
  {
    // Serving inline needs a current context on this thread. The scope closes before the client
    // call, which must run as the caller module instead.
    auto scope = module.Enter();
    auto service = module.Context()->srv().InitFunc<SmAction, SmOpStatus>("/post");
    ctx::init::ServeInline(service, [this, &ran](SmAction const&, SmOpStatus&) {
      // The lambda only calls Record, whose own frame holds this and the promise reference, so the
      // task does not depend on the lambda's captures staying alive.
      ctx::Executor("worker").Post([this, &ran] { return Record(ran); });
      // Posting leaves this thread's context naming the target.
      EXPECT_EQ(core::details::g_thread_ctx.exe.name, "worker");
      EXPECT_FALSE(core::details::g_thread_ctx.served_ctx);
    });
  }
  ctx::Client<SmAction, SmOpStatus> client = caller.Context()->cli().InitFunc<SmAction, SmOpStatus>("/post");
  {
    auto scope = caller.Enter();
    ASSERT_TRUE(client(SmAction()).Sync());
  }
  // Sync returns once the handler has replied, which may be before the posted task runs, so the
  // result has to be awaited separately.
  Ran const seen = ran.get_future().get();
  EXPECT_TRUE(seen.on_worker);
  EXPECT_EQ(seen.executor, "worker");
  EXPECT_FALSE(seen.served);
  // The task inherits the context of the serving module, not that of the caller whose request was
  // being handled.
  EXPECT_EQ(seen.ctx, module.Context());
}

TEST_F(Posting, CallMadeRightAfterPostingRepliesOnTheTargetExecutor) {
  auto& peer = host.AddModule("peer");
  {
    auto scope = peer.Enter();
    auto service = peer.Context()->srv().InitFunc<SmAction, SmOpStatus>("/peer");
    ctx::init::ServeInline(service, [](SmAction const&, SmOpStatus&) {});
  }
  ctx::Client<SmAction, SmOpStatus> client = module.Context()->cli().InitFunc<SmAction, SmOpStatus>("/peer");
  std::promise<bool> on_worker;
  auto* worker = host.Runtime().FindExecutor("worker");
  auto scope = module.Enter();
  // The empty task is there for its side effect: after Post, this thread's context names the
  // worker, and the next call picks its reply executor from that.
  ctx::Executor("worker").Post([] () -> co::Task<void> { co_return; });
  // A coroutine lambda reads its captures from the closure object, so the closure is a named local
  // that stays alive until the future below is ready.
  auto call = [&]() -> co::Task<void> {
    (void)co_await client(SmAction());
    on_worker.set_value(worker->IsCurrent());
  };
  module.Context()->scope.spawn(call());
  EXPECT_TRUE(on_worker.get_future().get());
}

TEST_F(Posting, UnknownExecutorThrowsBeforeAnythingIsCounted) {
  auto scope = module.Enter();
  bool made = false;
  try {
    // The body would set the flag if the coroutine ever started; the lookup has to fail before
    // that.
    ctx::Executor("nowhere").Post([&made]() -> co::Task<void> {
      made = true;
      co_return;
    });
    ADD_FAILURE() << "unknown executor was accepted";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_EQ(std::string(e.what()), "Executor [nowhere] not found in context [" + Id(module) + "].");
  }
  EXPECT_FALSE(made);
  // Nothing is left in the scope to wait for.
  module.End();
}

TEST_F(Posting, ExceptionEndsOnlyItsOwnTaskAndIsLogged) {
  auto scope = module.Enter();
  std::promise<Ran> after;
  ctx::Executor worker("worker");
  worker.Post([]() -> co::Task<void> {
    // Suspending first makes the exception surface when the task is resumed, not during its first
    // step.
    co_await ctx::Yield();
    throw std::runtime_error("posted boom");
  });
  // Goes to the same single-thread executor, so its result shows that the failed task did not take
  // the worker down with it.
  worker.Post([this, &after] { return Record(after); });
  EXPECT_TRUE(after.get_future().get().on_worker);
  // The second task can report while the first is still waiting after its yield. Ending the module
  // waits for both, so the error line is there when counted.
  module.End();
  EXPECT_EQ(log.Count(KELVO_LOG_LEVEL_ERROR, "Posted task failed: posted boom"), 1);
}

TEST_F(Posting, PostAfterTheScopeClosedRunsNothing) {
  auto scope = module.Enter();
  // The module is ended while still entered, so the thread keeps its context and Post fails to
  // start work because the scope is closed, not because a context is lacking.
  module.End();
  bool ran = false;
  ctx::Executor("worker").Post([&ran]() -> co::Task<void> {
    ran = true;
    co_return;
  });
  // Checking right after Post could miss a task that was queued but had not run yet, so the host
  // is shut down first.
  host.Shutdown();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelvoe::service_test
