// One served round trip through the framework (client call, stand-in
// runtime, service callback, request task, invoker, inline handler,
// completion) against the same runtime calling a bare service function that
// fills the response itself. Delivery is synchronous, so every call runs on
// the benchmark thread and what differs between the two is the framework.
// The counter allocs_per_call is the heap allocations of one call. After the
// table, a line each gives the round trip's and the server half's medians as
// ratios to the bare function's, measured in the same run.
//
// The *Interleaved benchmarks measure the same calls in alternating batches
// of about 25 us of each side, so that both see the same machine; their
// lines (median of the per-batch ratios, and each side's time a call) are
// the figures to compare between runs:
//   taskset -c 7 build/bench/rpc/kelvoe-rpc-bench --benchmark_filter=Interleaved
//     --benchmark_min_time=0.5 --benchmark_repetitions=10
// One call of each side is a function of its own (BareCall, RawServedCall,
// RoundTripCall), so that callgrind's inclusive cost of it divided by its
// calls is the instructions a call.

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <benchmark/benchmark.h>

#include "kelvo/c/records.h"
#include "kelvo/core_ref.h"
#include "kelvo/loopback/runtime.h"
#include "kelvo/rpc/context.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "kelvo/util/function.h"
#include "kelvoe/core/context/op_cli.h"
#include "kelvoe/core/context/op_srv.h"
#include "kelvoe/host/host.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "support/alloc_counter.h"
#include "support/bench_ratio.h"

namespace {

using pontix::protocol::SmAction;
using pontix::protocol::SmOpStatus;
using StatusCB = kelvo::util::Function<kelvo_function_rpc_callback_ops_t>;
using ServiceFunc = kelvo::util::Function<kelvo_function_service_func_ops_t>;

kelvo::loopback::RuntimeOptions Options() {
  kelvo::loopback::RuntimeOptions options;
  options.delivery = kelvo::loopback::DeliveryMode::kSync;
  options.default_timeout = std::chrono::milliseconds(0);
  options.log_level = KELVO_LOG_LEVEL_WARN;
  return options;
}

void Fill(SmAction const& req, SmOpStatus& rsp) {
  rsp.set_has_value(true);
  rsp.set_code(static_cast<std::int32_t>(req.type()));
}

// Takes a task's result when it completes; with synchronous delivery that is
// inside start(). Moves the value out of the task once, as an await does.
template <typename T>
struct Receiver {
  std::optional<T>* out;
  void set_value(T&& v) && noexcept { out->emplace(std::move(v)); }
  void set_error(std::exception_ptr) && noexcept { std::terminate(); }
  void set_done() && noexcept { std::terminate(); }
};

struct Stand {
  Stand() : host(Options()), server(host.AddModule("server")), caller(host.AddModule("caller")) {
    {
      auto scope = server.Enter();
      auto service = server.Context()->srv().InitFunc<SmAction, SmOpStatus>("/served");
      kelvoe::ctx::init::ServeInline(service, Fill);
    }
    client = caller.Context()->cli().InitFunc<SmAction, SmOpStatus>("/served");

    auto const* rpc = kelvo::CoreRef(host.Runtime().Core()).GetRpcHandle().NativeHandle();
    ServiceFunc bare([](const kelvo_rpc_context_base_t*, const void* req, void* rsp,
                        kelvo_function_base_t* callback) noexcept {
      Fill(*static_cast<SmAction const*>(req), *static_cast<SmOpStatus*>(rsp));
      StatusCB done(callback);
      done(0);
    });
    constexpr std::string_view kBare = "pb:/bare";
    rpc->register_service_func(rpc->impl, kelvo_string_view_t{kBare.data(), kBare.size()}, nullptr,
                               kelvo::GetProtobufMessageTypeSupport<SmAction>(),
                               kelvo::GetProtobufMessageTypeSupport<SmOpStatus>(), bare.Base());
    action.set_type(SmAction::Type_ACTIVATE);
    action.set_next_state("ACTIVE");
  }

  // A call with a context and callback of its own, as a hand-written caller
  // of the runtime would make it; it names the serialization type as the
  // framework's client does, so the runtime does the same work for both.
  std::uint32_t RawCall(std::string_view name, SmOpStatus& rsp) {
    kelvo::rpc::Context ctx;
    ctx.SetMetaValue("kelvo-serialization_type", "pb");
    std::uint32_t code = ~0u;
    StatusCB callback([&code](std::uint32_t c) noexcept { code = c; });
    auto const* rpc = kelvo::CoreRef(host.Runtime().Core()).GetRpcHandle().NativeHandle();
    rpc->invoke(rpc->impl, kelvo_string_view_t{name.data(), name.size()}, ctx.NativeHandle(), &action, &rsp,
                callback.Base());
    return code;
  }

  kelvoe::host::Host host;
  kelvoe::host::Module& server;
  kelvoe::host::Module& caller;
  kelvoe::ctx::Client<SmAction, SmOpStatus> client;
  SmAction action;
};

Stand& TheStand() {
  static Stand stand;
  return stand;
}

[[gnu::noinline]] bool BareCall(Stand& stand) {
  SmOpStatus rsp;
  bool const ok = stand.RawCall("pb:/bare", rsp) == 0 && rsp.has_value();
  benchmark::DoNotOptimize(rsp);
  return ok;
}

[[gnu::noinline]] bool RawServedCall(Stand& stand) {
  SmOpStatus rsp;
  bool const ok = stand.RawCall("pb:/served", rsp) == 0 && rsp.has_value();
  benchmark::DoNotOptimize(rsp);
  return ok;
}

// On a thread that carries the caller module's context.
[[gnu::noinline]] bool RoundTripCall(Stand& stand) {
  std::optional<std::optional<SmOpStatus>> result;
  auto op = unifex::connect(stand.client(stand.action), Receiver<std::optional<SmOpStatus>>{&result});
  unifex::start(op);
  benchmark::DoNotOptimize(result);
  return result && *result && (*result)->has_value();
}

void BM_BareServiceFunction(benchmark::State& state) {
  Stand& stand = TheStand();
  std::uint64_t calls = 0;
  kelvoe::test::AllocCounter allocs;
  for (auto _ : state) {
    if (!BareCall(stand)) state.SkipWithError("bare call failed");
    ++calls;
  }
  state.counters["allocs_per_call"] = static_cast<double>(allocs.ThisThread()) / static_cast<double>(calls);
}
BENCHMARK(BM_BareServiceFunction);

// The framework's server half only: the raw caller of the bare benchmark.
void BM_ServedFunctionRawCaller(benchmark::State& state) {
  Stand& stand = TheStand();
  std::uint64_t calls = 0;
  kelvoe::test::AllocCounter allocs;
  for (auto _ : state) {
    if (!RawServedCall(stand)) state.SkipWithError("served call failed");
    ++calls;
  }
  state.counters["allocs_per_call"] = static_cast<double>(allocs.ThisThread()) / static_cast<double>(calls);
}
BENCHMARK(BM_ServedFunctionRawCaller);

// The whole stack: ctx::Client call to a served function.
void BM_ServedRoundTrip(benchmark::State& state) {
  Stand& stand = TheStand();
  auto scope = stand.caller.Enter();
  std::uint64_t calls = 0;
  kelvoe::test::AllocCounter allocs;
  for (auto _ : state) {
    if (!RoundTripCall(stand)) state.SkipWithError("client call failed");
    ++calls;
  }
  state.counters["allocs_per_call"] = static_cast<double>(allocs.ThisThread()) / static_cast<double>(calls);
}
BENCHMARK(BM_ServedRoundTrip);

// A failed call would make either side cheap; the benchmark then stops.
template <typename Call>
auto Checked(benchmark::State& state, Stand& stand, Call call) {
  return [&state, &stand, call] {
    if (!call(stand)) state.SkipWithError("call failed");
  };
}

// The whole stack against the bare function, batch by batch.
void BM_ServedRoundTripInterleaved(benchmark::State& state) {
  Stand& stand = TheStand();
  auto scope = stand.caller.Enter();
  kelvoe::test::RunInterleaved(state, Checked(state, stand, RoundTripCall), Checked(state, stand, BareCall),
                               {"framework_ns", "bare_ns"});
}
BENCHMARK(BM_ServedRoundTripInterleaved);

// The server half against the bare function, batch by batch.
void BM_ServedFunctionRawCallerInterleaved(benchmark::State& state) {
  Stand& stand = TheStand();
  kelvoe::test::RunInterleaved(state, Checked(state, stand, RawServedCall), Checked(state, stand, BareCall),
                               {"framework_ns", "bare_ns"});
}
BENCHMARK(BM_ServedFunctionRawCallerInterleaved);

}  // namespace

int main(int argc, char** argv) {
  return kelvoe::test::RunWithRatios(argc, argv,
                                     {{"BM_ServedRoundTrip", "BM_BareServiceFunction"},
                                      {"BM_ServedFunctionRawCaller", "BM_BareServiceFunction"}});
}
