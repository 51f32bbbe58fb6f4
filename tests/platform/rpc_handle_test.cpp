/*
 * Exercises calls over the loopback RPC handle from registration to completion, including each way
 * a call can fail. A call serializes the request, runs the registered handler with its own request
 * and response objects, and on the handler's reply serializes the response back to the caller. The
 * rule behind nearly all tests is that a call completes exactly once, whether by reply, error,
 * timeout or shutdown, and that only a successful reply fills the caller's response. Rig bundles
 * the runtime with helpers, and CallProbe counts completions and records their code and thread.
 */
#include "kelvo/loopback/rpc_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/loopback/runtime.h"
#include "kelvo/loopback/status.h"
#include "kelvo/rpc/context.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "platform/probes.h"
#include "platform/text_message.h"

namespace kelvo::loopback {
namespace {

using test::Callback;
using test::CallProbe;
using test::Latch;
using test::ServiceFunc;
using test::TextMessage;
using test::TextTypeSupport;

constexpr std::string_view kEcho = "pb:/test.Echo/Say";

// The result is a view, not a copy, so it must be used while the context is alive. A key that was
// not set gives an empty view.
std::string_view MetaOf(const kelvo_rpc_context_base_t* ctx, std::string_view key) {
  const kelvo_string_view_t v = ctx->ops->get_meta_value(ctx->impl, {key.data(), key.size()});
  return {v.str, v.len};
}

// One runtime and the calls made on it.
struct Rig {
  // The 10 second default is far longer than a handler here needs, so a timeout appears only in
  // tests that ask for one.
  explicit Rig(DeliveryMode mode = DeliveryMode::kAsync, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : runtime(Options(mode, timeout)) {}
  explicit Rig(RuntimeOptions options) : runtime(std::move(options)) {}

  static RuntimeOptions Options(DeliveryMode mode, std::chrono::milliseconds timeout) {
    RuntimeOptions options;
    options.delivery = mode;
    options.default_timeout = timeout;
    return options;
  }

  const kelvo_rpc_handle_base_t* Handle() { return runtime.Rpc().Record(); }

  // Registers `f`, called as f(ctx, request, response, callback record).
  template <class F>
  bool Serve(std::string_view name, F f) {
    // Owns the callable until the registration succeeds. After a refusal it is destroyed here, at
    // the end of Serve.
    ServiceFunc func(std::move(f));
    const bool ok = Handle()->register_service_func(Handle()->impl, {name.data(), name.size()}, nullptr,
                                                    TextTypeSupport(), TextTypeSupport(), func.Base());
    EXPECT_EQ(func.Empty(), ok) << "a registered callable is taken over, a refused one stays";
    return ok;
  }

  // An echo service: "echo:<request>|<serialization type>|<x-tag meta value>".
  bool ServeEcho(std::string_view name = kEcho) {
    // The two meta values are part of the answer, so a caller can tell from the response text
    // alone what the server's context held.
    return Serve(name, [](const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp, kelvo_function_base_t* cb) {
      // Taking the callback over obliges the handler to call it: destroying it uncalled ends the
      // call with kNoReply.
      Callback reply(cb);
      static_cast<TextMessage*>(rsp)->text = "echo:" + static_cast<const TextMessage*>(req)->text + "|" +
                                             std::string(MetaOf(ctx, "kelvo-serialization_type")) + "|" +
                                             std::string(MetaOf(ctx, "x-tag"));
      reply(0);
    });
  }

  // The context may be null. The request, response, context and probe are only lent, so in async
  // mode they have to live until the probe reports completion.
  void Invoke(std::string_view name, const kelvo::rpc::Context* ctx, const TextMessage& req, TextMessage& rsp,
              CallProbe& probe) {
    Callback cb = probe.MakeCallback();
    kelvo::rpc::RpcHandleRef(Handle()).Invoke(name, ctx == nullptr ? nullptr : ctx->NativeHandle(), &req, &rsp,
                                              cb.Base());
    EXPECT_TRUE(cb.Empty()) << "invoke takes the callback over";
  }

  Runtime runtime;
};

// A value of 0 means that the context sets no timeout of its own and the runtime's default
// applies.
void SetTimeout(const kelvo::rpc::Context& ctx, std::uint64_t ms) {
  const kelvo_rpc_context_base_t* record = ctx.NativeHandle();
  record->ops->set_timeout(record->impl, ms);
}

// One of many calls in flight, kept in place until it completes.
struct Call {
  kelvo::rpc::Context ctx;
  TextMessage req;
  // A marker value: if it is still there after the call, nothing was written into the caller's
  // response.
  TextMessage rsp{"untouched"};
  CallProbe probe;
};

// For behaviour that must be the same whether a call is served on a delivery thread or inside
// invoke. Tests on this fixture run once per mode.
class RpcDelivery : public ::testing::TestWithParam<DeliveryMode> {};

INSTANTIATE_TEST_SUITE_P(BothModes, RpcDelivery, ::testing::Values(DeliveryMode::kAsync, DeliveryMode::kSync),
                         [](const auto& info) { return info.param == DeliveryMode::kAsync ? "Async" : "Sync"; });

TEST_P(RpcDelivery, RoundTripSerializesBothWaysAndCarriesMetaValues) {
  struct Case {
    std::string serialization_type;  // as set on the caller's context; empty = not set
    std::string seen_by_server;
  };
  // The first case leaves the type unset and still expects the server to see "pb", so the default
  // is filled in on the way to the server.
  for (const Case& c : {Case{"", "pb"}, Case{"pb", "pb"}, Case{"json", "json"}}) {
    SCOPED_TRACE(c.serialization_type);
    Rig rig(GetParam());
    std::uint64_t server_timeout = 0;
    ASSERT_TRUE(rig.Serve(
        kEcho, [&](const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp, kelvo_function_base_t* cb) {
          Callback reply(cb);
          // The caller sets no timeout, so this is the runtime's default of 10 seconds, given in
          // milliseconds: 10000.
          server_timeout = ctx->ops->get_timeout(ctx->impl);
          static_cast<TextMessage*>(rsp)->text = "echo:" + static_cast<const TextMessage*>(req)->text + "|" +
                                                 std::string(MetaOf(ctx, "kelvo-serialization_type")) + "|" +
                                                 std::string(MetaOf(ctx, "x-tag"));
          reply(0);
        }));
    kelvo::rpc::Context ctx;
    if (!c.serialization_type.empty()) {
      ctx.SetMetaValue("kelvo-serialization_type", c.serialization_type);
    }
    ctx.SetMetaValue("x-tag", "t1");
    const TextMessage req{"hello"};
    TextMessage rsp;
    CallProbe probe;
    rig.Invoke(kEcho, &ctx, req, rsp, probe);
    ASSERT_TRUE(probe.Wait());
    // Shutting down before the count is read gives a wrong second completion the chance to show
    // up.
    rig.runtime.Shutdown();
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(probe.Code(), 0u);
    EXPECT_EQ(rsp.text, "echo:hello|" + c.seen_by_server + "|t1");
    EXPECT_EQ(server_timeout, 10000u) << "the server context carries the effective timeout";
  }
}

TEST(RpcHandle, AsyncInvokeReturnsAtOnceAndCompletesOnADeliveryThread) {
  Rig rig(DeliveryMode::kAsync);
  Latch release;
  std::thread::id served_on;
  ASSERT_TRUE(rig.Serve(kEcho, [&](const kelvo_rpc_context_base_t*, const void*, void*, kelvo_function_base_t* cb) {
    Callback reply(cb);
    served_on = std::this_thread::get_id();
    // If invoke ran the handler inline, this wait would end only at the latch's own limit, and the
    // count checked after invoke would be 1 instead of 0.
    release.Wait();
    reply(0);
  }));
  const TextMessage req{"x"};
  TextMessage rsp;
  CallProbe probe;
  rig.Invoke(kEcho, nullptr, req, rsp, probe);
  EXPECT_EQ(probe.Count(), 0) << "the handler is still blocked, so invoke must have returned before completion";
  release.Open();
  ASSERT_TRUE(probe.Wait());
  rig.runtime.Shutdown();
  // Reading served_on needs no lock: the handler wrote it before replying, and the test has waited
  // for that reply.
  EXPECT_NE(served_on, std::this_thread::get_id());
  EXPECT_NE(probe.Thread(), std::this_thread::get_id());
  EXPECT_EQ(probe.Code(), 0u);
}

TEST(RpcHandle, SyncDeliveryCompletesInsideInvokeOnTheCallersThread) {
  Rig rig(DeliveryMode::kAsync);
  // The rig starts in async mode, so the checks below hold only if this switch takes effect.
  rig.runtime.Rpc().SetDeliveryMode(DeliveryMode::kSync);  // switchable on a running runtime
  ASSERT_TRUE(rig.ServeEcho());
  const TextMessage req{"x"};
  TextMessage rsp;
  CallProbe probe;
  rig.Invoke(kEcho, nullptr, req, rsp, probe);
  // There is deliberately no wait before this check: the completion has to have happened by the
  // time invoke returned.
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(probe.Thread(), std::this_thread::get_id());
  // The null context gives the default type "pb" and no x-tag, which leaves the text after the
  // last bar empty.
  EXPECT_EQ(rsp.text, "echo:x|pb|");
}

TEST(RpcHandle, SyncDeliveryOfALateReplyCompletesOnTheReplyingThread) {
  Rig rig(DeliveryMode::kSync);
  // Keeps the completion beyond the handler's return, which leaves the call pending even in sync
  // mode.
  std::optional<Callback> kept;
  ASSERT_TRUE(rig.Serve(kEcho, [&](const kelvo_rpc_context_base_t*, const void*, void* rsp, kelvo_function_base_t* cb) {
    static_cast<TextMessage*>(rsp)->text = "later";
    kept.emplace(cb);
  }));
  const TextMessage req{"x"};
  TextMessage rsp;
  CallProbe probe;
  rig.Invoke(kEcho, nullptr, req, rsp, probe);
  ASSERT_EQ(probe.Count(), 0);
  std::thread::id replier;
  std::thread([&] {
    replier = std::this_thread::get_id();
    (*kept)(0);
    kept.reset();
  }).join();
  // The join above makes both the replier's id and the completed call visible here without further
  // locking.
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(probe.Thread(), replier);
  EXPECT_EQ(rsp.text, "later");
}

TEST_P(RpcDelivery, FailuresCompleteOnceWithTheirOwnCode) {
  struct Case {
    const char* what;
    std::string_view func;
    std::string request;
    std::string serialization_type;
    std::string reply;           // what the server writes into its response
    std::uint32_t handler_code;  // what the server completes with
    bool handler_runs;
    std::uint32_t expected;
  };
  // The cases follow the path of a call. The first four fail before the handler is reached, the
  // next two when the response is written or read, and the last is an error chosen by the handler
  // itself.
  const Case cases[] = {
      {"unknown function", "pb:/test.Echo/Nope", "a", "pb", "r", 0, false, status::kUnknownFunction},
      {"request not serializable", kEcho, std::string(test::kUnserializable), "pb", "r", 0, false,
       status::kSerializeFailed},
      {"unsupported serialization type", kEcho, "a", "xml", "r", 0, false, status::kSerializeFailed},
      {"request not parsable by the server", kEcho, std::string(test::kUnparsable), "json", "r", 0, false,
       status::kDeserializeFailed},
      {"response not serializable", kEcho, "a", "pb", std::string(test::kUnserializable), 0, true,
       status::kSerializeFailed},
      {"response not parsable by the caller", kEcho, "a", "pb", std::string(test::kUnparsable), 0, true,
       status::kDeserializeFailed},
      {"handler status passes through", kEcho, "a", "pb", "r", 1002, true, 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh runtime per case keeps a completion left over from one case out of the next.
    Rig rig(GetParam());
    std::atomic<int> runs{0};
    ASSERT_TRUE(
        rig.Serve(kEcho, [&](const kelvo_rpc_context_base_t*, const void*, void* rsp, kelvo_function_base_t* cb) {
          Callback reply(cb);
          ++runs;
          static_cast<TextMessage*>(rsp)->text = c.reply;
          reply(c.handler_code);
        }));
    kelvo::rpc::Context ctx;
    ctx.SetMetaValue("kelvo-serialization_type", c.serialization_type);
    const TextMessage req{c.request};
    TextMessage rsp{"untouched"};
    CallProbe probe;
    rig.Invoke(c.func, &ctx, req, rsp, probe);
    ASSERT_TRUE(probe.Wait());
    rig.runtime.Shutdown();
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(probe.Code(), c.expected);
    EXPECT_EQ(runs.load(), c.handler_runs ? 1 : 0);
    // The handler did write c.reply into its response, so the marker also shows that the server's
    // response object is separate from the caller's and is not copied over on an error.
    EXPECT_EQ(rsp.text, "untouched") << "a failed call leaves the caller's response alone";
  }
}

TEST(RpcHandle, CodesOfTheRuntimeAreDistinctAndClearOfTheFrameworksOwn) {
  const std::vector<std::uint32_t> codes = {
      status::kUnknownFunction, status::kSerializeFailed, status::kDeserializeFailed, status::kTimeout,
      status::kShutdown,        status::kNoReply,         status::kInternal};
  // Compares each pair once: 7 codes give 21 pairs. Zero is excluded because it means success. The
  // handler status 1002 passes through to callers unchanged, so a runtime code with that value
  // could not be told apart from it.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_NE(codes[i], 0u);
    EXPECT_NE(codes[i], 1002u);
    EXPECT_NE(codes[i], 1003u);
    for (std::size_t j = i + 1; j < codes.size(); ++j) {
      EXPECT_NE(codes[i], codes[j]);
    }
  }
}

TEST(RpcHandle, TimeoutCompletesOnceAndALateReplyTouchesNothing) {
  struct Case {
    const char* what;
    std::chrono::milliseconds runtime_default;
    std::uint64_t context_timeout_ms;
  };
  // Both cases end after 20 ms by different routes: in the first the context's value wins over the
  // 10 second default, in the second the context holds 0 and the default of 20 ms steps in.
  for (const Case& c : {Case{"context timeout", std::chrono::seconds(10), 20},
                        Case{"runtime default", std::chrono::milliseconds(20), 0}}) {
    SCOPED_TRACE(c.what);
    Rig rig(DeliveryMode::kAsync, c.runtime_default);
    std::mutex mutex;
    std::optional<Callback> kept;
    Latch served;
    ASSERT_TRUE(rig.Serve(kEcho, [&](const kelvo_rpc_context_base_t*, const void*, void*, kelvo_function_base_t* cb) {
      // The callback is stored on a delivery thread and used later by the test's thread, hence the
      // lock.
      std::lock_guard lock(mutex);
      kept.emplace(cb);
      served.Open();
    }));
    // Held on the heap so that the test can free them right after the timeout. A late reply that
    // still used them would then touch freed memory.
    auto ctx = std::make_unique<kelvo::rpc::Context>();
    SetTimeout(*ctx, c.context_timeout_ms);
    auto req = std::make_unique<TextMessage>(TextMessage{"x"});
    auto rsp = std::make_unique<TextMessage>(TextMessage{"untouched"});
    CallProbe probe;
    rig.Invoke(kEcho, ctx.get(), *req, *rsp, probe);
    ASSERT_TRUE(probe.Wait());
    EXPECT_EQ(probe.Code(), status::kTimeout);
    EXPECT_EQ(rsp->text, "untouched");
    // The timed-out call no longer counts as pending, although the handler still holds its
    // callback.
    EXPECT_EQ(rig.runtime.Rpc().PendingCalls(), 0u);

    // The caller is done with everything it lent; the handler answers late.
    ctx.reset();
    req.reset();
    rsp.reset();
    // The timeout may fire before the handler has run at all. Without this wait, kept could still
    // be empty when it is called below.
    ASSERT_TRUE(served.Wait());
    {
      std::lock_guard lock(mutex);
      (*kept)(0);
      kept.reset();
    }
    rig.runtime.Shutdown();
    EXPECT_EQ(probe.Count(), 1);
  }
}

// Handlers hold every delivery thread; a timeout still completes its call
// on its own path, and the held calls are answered once they are let go.
TEST(RpcHandle, ATimeoutArrivesWhileEveryDeliveryThreadIsHeld) {
  constexpr std::size_t kDeliveryThreads = 3;
  RuntimeOptions options;
  options.delivery_threads = kDeliveryThreads;
  // The held calls pass a null context, so this default is what applies to them, and 0 here means
  // no limit.
  options.default_timeout = std::chrono::milliseconds(0);  // the held calls never time out
  Rig rig(std::move(options));
  Latch release;
  Latch all_held;
  std::mutex mutex;
  std::vector<std::thread::id> holders;  // guarded by mutex
  ASSERT_TRUE(rig.Serve(kEcho, [&](const kelvo_rpc_context_base_t*, const void*, void*, kelvo_function_base_t* cb) {
    Callback reply(cb);
    {
      std::lock_guard lock(mutex);
      holders.push_back(std::this_thread::get_id());
      // The third handler to arrive opens the latch. From then on no delivery thread is free,
      // since each one is waiting for release.
      if (holders.size() == kDeliveryThreads) {
        all_held.Open();
      }
    }
    EXPECT_TRUE(release.Wait());
    reply(0);
  }));

  // Holds pointers because the runtime keeps the addresses of each call's request, response and
  // probe: growing the vector moves the pointers and leaves the calls where they are.
  std::vector<std::unique_ptr<Call>> held;
  for (std::size_t i = 0; i < kDeliveryThreads; ++i) {
    held.push_back(std::make_unique<Call>());
    rig.Invoke(kEcho, nullptr, held.back()->req, held.back()->rsp, held.back()->probe);
  }
  ASSERT_TRUE(all_held.Wait());

  kelvo::rpc::Context ctx;
  // A timeout in the context applies even though the runtime's default is off.
  SetTimeout(ctx, 300);
  const TextMessage req{"timed"};
  TextMessage rsp{"untouched"};
  CallProbe timed;
  rig.Invoke(kEcho, &ctx, req, rsp, timed);
  // Stored and checked with EXPECT rather than ASSERT: leaving the test here would skip
  // release.Open() while three handlers still wait on latches that live on this stack.
  const bool timed_out = timed.Wait();
  EXPECT_TRUE(timed_out) << "the timeout waited for a delivery thread";
  EXPECT_EQ(timed.Code(), status::kTimeout);
  EXPECT_EQ(rsp.text, "untouched");
  // Four calls were made and the timed one is finished, so the three held ones remain.
  EXPECT_EQ(rig.runtime.Rpc().PendingCalls(), kDeliveryThreads);
  {
    std::lock_guard lock(mutex);
    // The completion ran on none of the threads stuck in a handler, which shows that timeouts do
    // not depend on a free delivery thread.
    EXPECT_EQ(std::count(holders.begin(), holders.end(), timed.Thread()), 0);
  }

  // Let go: the held calls are answered, the timed one's late reply is dropped.
  release.Open();
  for (auto& call : held) {
    ASSERT_TRUE(call->probe.Wait());
  }
  rig.runtime.Shutdown();
  for (auto& call : held) {
    EXPECT_EQ(call->probe.Count(), 1);
    EXPECT_EQ(call->probe.Code(), 0u);
  }
  EXPECT_EQ(timed.Count(), 1);
  EXPECT_EQ(rsp.text, "untouched");
  EXPECT_EQ(rig.runtime.Rpc().PendingCalls(), 0u);
}

// Replies and timeouts of 1 ms race: the handler works from 0 to 2 ms, so
// either may come first. Every call is completed once, and only a call
// completed by its reply has its response filled.
TEST(RpcHandle, AReplyRacingItsTimeoutCompletesTheCallOnce) {
  constexpr int kCalls = 200;
  RuntimeOptions options;
  options.log_level = KELVO_LOG_LEVEL_ERROR;  // a Warn line per timeout is noise here
  Rig rig(std::move(options));
  ASSERT_TRUE(
      rig.Serve(kEcho, [](const kelvo_rpc_context_base_t*, const void* req, void* rsp, kelvo_function_base_t* cb) {
        Callback reply(cb);
        const std::string& text = static_cast<const TextMessage*>(req)->text;
        // Spreads the work over nine steps of 250 microseconds. Request "13" gives 13 % 9 = 4, so
        // 1000 microseconds, right at the 1 ms timeout; "8" gives 2000 and "9" gives 0. The loop
        // spins because a sleep would be too coarse for such steps.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(250) * (std::stoi(text) % 9);
        while (std::chrono::steady_clock::now() < until) {
        }
        static_cast<TextMessage*>(rsp)->text = "echo:" + text;
        reply(0);
      }));
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Call>());
    Call& call = *calls.back();
    call.req.text = std::to_string(i);
    SetTimeout(call.ctx, 1);
    rig.Invoke(kEcho, &call.ctx, call.req, call.rsp, call.probe);
    // Waits for each call before making the next, so calls do not pile up in the queue and time
    // out merely for lack of a thread.
    ASSERT_TRUE(call.probe.Wait());
  }
  rig.runtime.Shutdown();
  for (auto& call : calls) {
    SCOPED_TRACE(call->req.text);
    EXPECT_EQ(call->probe.Count(), 1);
    // Either outcome is accepted, but code and response have to agree: code 0 with the marker, or
    // a timeout with a filled response, would mean that both sides of the race had acted.
    if (call->probe.Code() == 0) {
      EXPECT_EQ(call->rsp.text, "echo:" + call->req.text);
    } else {
      EXPECT_EQ(call->probe.Code(), status::kTimeout);
      EXPECT_EQ(call->rsp.text, "untouched");
    }
  }
}

TEST(RpcHandle, TheLongestContextTimeoutDoesNotFire) {
  Rig rig;
  ASSERT_TRUE(rig.ServeEcho());
  kelvo::rpc::Context ctx;
  // Adding this many milliseconds to the current time does not fit a clock value. A deadline that
  // wrapped around would lie in the past and end the call with kTimeout instead of 0.
  SetTimeout(ctx, std::numeric_limits<std::uint64_t>::max());
  const TextMessage req{"x"};
  TextMessage rsp;
  CallProbe probe;
  rig.Invoke(kEcho, &ctx, req, rsp, probe);
  ASSERT_TRUE(probe.Wait());
  rig.runtime.Shutdown();
  EXPECT_EQ(probe.Code(), 0u);
}

TEST_P(RpcDelivery, AServiceThatDropsItsCompletionAnswersNoReply) {
  struct Case {
    const char* what;
    bool take_over;  // keep the callback for a while before dropping it
  };
  for (const Case& c : {Case{"never taken over", false}, Case{"taken over, then destroyed", true}}) {
    SCOPED_TRACE(c.what);
    Rig rig(GetParam());
    ASSERT_TRUE(rig.Serve(kEcho, [&](const kelvo_rpc_context_base_t*, const void*, void*, kelvo_function_base_t* cb) {
      // In the first case the handler returns without touching the callback; in the second, the
      // local object takes it over and is destroyed uncalled at the end of the block. Both have to
      // end the call, or the caller would wait for its timeout.
      if (c.take_over) {
        Callback dropped(cb);
      }
    }));
    const TextMessage req{"x"};
    TextMessage rsp;
    CallProbe probe;
    rig.Invoke(kEcho, nullptr, req, rsp, probe);
    ASSERT_TRUE(probe.Wait());
    rig.runtime.Shutdown();
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(probe.Code(), status::kNoReply);
  }
}

TEST(RpcHandle, ARepeatedReplyIsIgnored) {
  // In sync mode both replies have been made by the time invoke returns, so the count can be
  // checked at once.
  Rig rig(DeliveryMode::kSync);
  ASSERT_TRUE(rig.Serve(kEcho, [](const kelvo_rpc_context_base_t*, const void*, void*, kelvo_function_base_t* cb) {
    Callback reply(cb);
    reply(0);
    // The different code makes it visible which reply won: the first, so the caller sees 0 and not
    // 7.
    reply(7);
  }));
  const TextMessage req{"x"};
  TextMessage rsp;
  CallProbe probe;
  rig.Invoke(kEcho, nullptr, req, rsp, probe);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(probe.Code(), 0u);
}

TEST(RpcHandle, ASecondRegistrationOfANameIsRefusedAndTheFirstKeepsServing) {
  Rig rig(DeliveryMode::kSync);
  ASSERT_TRUE(rig.ServeEcho());
  // Rig::Serve checks that the refused callable stays with the caller.
  EXPECT_FALSE(rig.Serve(kEcho, [](const kelvo_rpc_context_base_t*, const void*, void* rsp, kelvo_function_base_t* cb) {
    Callback reply(cb);
    static_cast<TextMessage*>(rsp)->text = "second";
    reply(0);
  }));
  EXPECT_TRUE(rig.runtime.Rpc().HasService(kEcho));

  const TextMessage req{"x"};
  TextMessage rsp;
  CallProbe probe;
  rig.Invoke(kEcho, nullptr, req, rsp, probe);
  EXPECT_EQ(probe.Code(), 0u);
  // The text comes from the echo service. Had the second registration replaced it, this would read
  // "second".
  EXPECT_EQ(rsp.text, "echo:x|pb|");
}

TEST(RpcHandle, RegistrationsWithoutTypeSupportsOrCallableAreRefused) {
  Rig rig;
  const auto* h = rig.Handle();
  ServiceFunc func([](const kelvo_rpc_context_base_t*, const void*, void*, kelvo_function_base_t*) {});
  // The name's length is given by hand: "pb:/a/b" has 7 characters. The same callable is offered
  // twice, which works because a refusal leaves it in func.
  EXPECT_FALSE(h->register_service_func(h->impl, {"pb:/a/b", 7}, nullptr, nullptr, TextTypeSupport(), func.Base()));
  EXPECT_FALSE(h->register_service_func(h->impl, {"pb:/a/b", 7}, nullptr, TextTypeSupport(), nullptr, func.Base()));
  // Default-constructed, so it holds no callable; here both type supports are present and the
  // empty function is the only reason for refusal.
  ServiceFunc empty;
  EXPECT_FALSE(
      h->register_service_func(h->impl, {"pb:/a/b", 7}, nullptr, TextTypeSupport(), TextTypeSupport(), empty.Base()));
  EXPECT_FALSE(h->register_client_func(h->impl, {"pb:/a/b", 7}, nullptr, nullptr, TextTypeSupport()));
  EXPECT_FALSE(rig.runtime.Rpc().HasService("pb:/a/b"));
  EXPECT_FALSE(func.Empty());

  // The typed reference builds the name from its three parts: "pb", "a" and "b" become "pb:/a/b",
  // the key that HasClient finds.
  EXPECT_TRUE(
      kelvo::rpc::RpcHandleRef(h).RegisterClientFunc("pb", "a", "b", nullptr, TextTypeSupport(), TextTypeSupport()));
  EXPECT_TRUE(rig.runtime.Rpc().HasClient("pb:/a/b"));
}

TEST(RpcHandle, ShutdownFailsPendingCallsOnceAndRefusesNewOnes) {
  Rig rig;
  std::mutex mutex;
  std::optional<Callback> kept;
  Latch served;
  ASSERT_TRUE(rig.Serve(kEcho, [&](const kelvo_rpc_context_base_t*, const void*, void*, kelvo_function_base_t* cb) {
    std::lock_guard lock(mutex);
    kept.emplace(cb);
    served.Open();
  }));
  const TextMessage req{"x"};
  TextMessage rsp;
  CallProbe pending;
  rig.Invoke(kEcho, nullptr, req, rsp, pending);
  // Makes sure that the handler has stored its callback, so the shutdown meets a call that was
  // served but not answered.
  ASSERT_TRUE(served.Wait());
  EXPECT_EQ(rig.runtime.Rpc().PendingCalls(), 1u);

  rig.runtime.Shutdown();
  EXPECT_EQ(pending.Count(), 1);
  EXPECT_EQ(pending.Code(), status::kShutdown);
  // Shutdown itself completes what is pending, on the thread that called it. A completion callback
  // therefore has to expect to run inside Shutdown.
  EXPECT_EQ(pending.Thread(), std::this_thread::get_id());

  {
    std::lock_guard lock(mutex);
    (*kept)(0);  // late reply after shutdown: harmless
    kept.reset();
  }
  EXPECT_EQ(pending.Count(), 1);

  CallProbe refused;
  rig.Invoke(kEcho, nullptr, req, rsp, refused);
  // The rig is in async mode, yet no wait is needed: after shutdown the call is refused on the
  // caller's own thread.
  EXPECT_EQ(refused.Count(), 1) << "completed inside invoke";
  EXPECT_EQ(refused.Code(), status::kShutdown);
}

TEST(RpcHandle, InheritServerContextCopiesTheTraceValuesOnly) {
  Rig rig;
  kelvo::rpc::Context server;
  server.SetMetaValue("kelvo_otp-traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  server.SetMetaValue("kelvo_otp-tracestate", "k=v");
  server.SetMetaValue("kelvo_otp-start_new_trace", "True");
  server.SetMetaValue("kelvo-function_name", "pb:/a/b");
  server.SetMetaValue("kelvo-serialization_type", "json");
  kelvo::rpc::Context client;
  // Set beforehand to show that inheriting leaves the client's own function name alone rather than
  // replacing it with the server's.
  client.SetMetaValue("kelvo-function_name", "pb:/c/d");
  kelvo::rpc::RpcHandleRef(rig.Handle()).InheritServerContext(server.NativeHandle(), client.NativeHandle());

  const auto* c = client.NativeHandle();
  EXPECT_EQ(MetaOf(c, "kelvo_otp-traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(MetaOf(c, "kelvo_otp-tracestate"), "k=v");
  // The flag belongs to the server's call and is not handed on, although its key shares the prefix
  // of the two values that are copied.
  EXPECT_EQ(MetaOf(c, "kelvo_otp-start_new_trace"), "");
  EXPECT_EQ(MetaOf(c, "kelvo-function_name"), "pb:/c/d");
  EXPECT_EQ(MetaOf(c, "kelvo-serialization_type"), "");

  // Null contexts are ignored.
  kelvo::rpc::RpcHandleRef(rig.Handle()).InheritServerContext(nullptr, client.NativeHandle());
  kelvo::rpc::RpcHandleRef(rig.Handle()).InheritServerContext(server.NativeHandle(), nullptr);
}

TEST(RpcHandle, ConcurrentCallsEachCompleteOnceWithTheirOwnReply) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 100;
  Rig rig;
  ASSERT_TRUE(rig.ServeEcho());
  std::vector<std::unique_ptr<Call>> calls;
  // All calls are created before the first thread starts, so the vector no longer changes while
  // the callers index into it.
  for (int i = 0; i < kThreads * kCallsPerThread; ++i) {
    calls.push_back(std::make_unique<Call>());
    calls.back()->req.text = std::to_string(i);
  }
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      // Each thread has its own range of 100 calls, for example 200 to 299 for t = 2, so no two
      // threads touch the same Call and the test needs no lock.
      for (int i = t * kCallsPerThread; i < (t + 1) * kCallsPerThread; ++i) {
        rig.Invoke(kEcho, nullptr, calls[i]->req, calls[i]->rsp, calls[i]->probe);
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  for (auto& call : calls) {
    ASSERT_TRUE(call->probe.Wait());
  }
  rig.runtime.Shutdown();
  for (auto& call : calls) {
    EXPECT_EQ(call->probe.Count(), 1);
    EXPECT_EQ(call->probe.Code(), 0u);
    // The request text is the call's index, so a reply delivered to the wrong call would show up
    // as a foreign number.
    EXPECT_EQ(call->rsp.text, "echo:" + call->req.text + "|pb|");
  }
}

}  // namespace
}  // namespace kelvo::loopback
