// ExecuteAction from request to reply with every module matched, and one
// publication of a large node state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelvo/loopback/runtime.h"
#include "kelvo/rpc/context.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvoe/core/context/op_pub.h"
#include "kelvoe/host/host.h"
#include "kelvoe/sm/context.h"
#include "kelvoe/sm/node.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"

namespace {

namespace pp = pontix::protocol;
using namespace std::chrono_literals;

kelvo::loopback::RuntimeOptions Options() {
  kelvo::loopback::RuntimeOptions options;
  // Both executor names must match the strings the Bed constructor passes to node.Init.
  options.executors.push_back({"bench.publisher", kelvo::loopback::ExecutorKind::kSingleThread, 1});
  options.executors.push_back({"bench.switch", kelvo::loopback::ExecutorKind::kThreadPool, 4});
  options.delivery_threads = 4;
  options.log_level = KELVO_LOG_LEVEL_ERROR;
  return options;
}

// A node with `n` modules, all served by state contexts in one other core
// context, brought up to accept actions. The publisher runs at a usual pace
// alongside.
struct Bed {
  // The contexts are built first, inside the scope of `modules`, and that scope closes before the
  // node's scope opens. The same `names` set then goes to node.Init, so the node knows exactly the
  // modules that have a context.
  explicit Bed(int n) {
    std::set<std::string> names;
    {
      auto scope = modules.Enter();
      for (int i = 0; i < n; ++i) {
        // Padding to four digits gives module_0000 to module_0999 for n = 1000, so names have
        // equal length at every size used here and all match "module_.*".
        auto name = fmt::format("module_{:04}", i);
        names.insert(name);
        // Held by pointer so that a context keeps its address when the vector grows.
        contexts.push_back(std::make_unique<kelvoe::sm::Context>(name));
        // Both callbacks return at once with code 0, so a switch carries no work of the module's
        // own.
        contexts.back()->SetOnActivate([](kelvoe::sm::Transition const&) { return kelvoe::sm::OpStatus{0, "ok"}; });
        contexts.back()->SetOnDeactivate([](kelvoe::sm::Transition const&) { return kelvoe::sm::OpStatus{0, "ok"}; });
      }
    }
    // Stays entered to the end of the constructor, covering Init and the three start calls.
    auto scope = node_module.Enter();
    node.Init({"bench_node", "bench.publisher", 100ms, "bench.switch"}, names);
    node.Start();
    node.BeforeModulesStart();
    node.AfterModulesStart();
  }

  // Runs before any member is destroyed, so the node shuts down while the host and the contexts
  // still exist.
  ~Bed() {
    node.Shutdown();
    host.Shutdown();
  }

  // Polls until no module is switching.
  void Settle() {
    for (;;) {
      {
        // Held only for the scan; the inner block releases it before the sleep, leaving the mutex
        // free between polls.
        auto lock = node.state_mutex.ScopedLock().Sync();
        bool switching = false;
        for (auto const& [name, m] : node.node_state.data().module_states()) {
          switching = switching || m.state() == pp::SmState_ACTIVATING || m.state() == pp::SmState_DEACTIVATING;
        }
        // Any state other than the two transitional ones counts as settled, and so does an empty
        // map. There is no timeout.
        if (!switching) return;
      }
      std::this_thread::sleep_for(100us);
    }
  }

  // Declared first because the two module references below are initialised from it; it is also
  // destroyed last, after the node and the contexts.
  kelvoe::host::Host host{Options()};
  kelvoe::host::Module& modules = host.AddModule("modules");
  kelvoe::host::Module& node_module = host.AddModule("node");
  std::vector<std::unique_ptr<kelvoe::sm::Context>> contexts;
  kelvoe::sm::Node node;
};

void BM_ExecuteActionAllModules(benchmark::State& state) {
  Bed bed(static_cast<int>(state.range(0)));
  pp::SmNodeServiceSyncProxy proxy(kelvo::rpc::RpcHandleRef(bed.host.Runtime().Rpc().Record()));
  // Flips after each request, so successive requests ask for opposite states and the modules have
  // something to switch every time.
  bool activate = true;
  for (auto _ : state) {
    pp::SmActionRequest req;
    req.mutable_action()->set_type(activate ? pp::SmAction::Type_ACTIVATE : pp::SmAction::Type_DEACTIVATE);
    req.mutable_action()->set_module_name_pattern("module_.*");
    pp::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    auto status = proxy.ExecuteAction(ctx.NativeHandle(), req, rsp);
    if (!status.OK() || rsp.state() != pp::CommonState_SUCCESS) state.SkipWithError("request refused");
    // Waiting for the switches is kept out of the measured time, and the next, opposite request
    // starts with no module mid-switch.
    state.PauseTiming();
    bed.Settle();
    activate = !activate;
    state.ResumeTiming();
  }
  state.SetLabel("every module switches");
}
// Wall time, because the request is also served on threads other than the benchmark's, whose CPU
// time would not be counted.
BENCHMARK(BM_ExecuteActionAllModules)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same road with a pattern that matches nothing: the cost of the round
// trip through the runtime, for comparison.
void BM_ExecuteActionNoMatch(benchmark::State& state) {
  Bed bed(static_cast<int>(state.range(0)));
  pp::SmNodeServiceSyncProxy proxy(kelvo::rpc::RpcHandleRef(bed.host.Runtime().Rpc().Record()));
  // Built once, outside the loop: nothing matches, so no state changes and the same request can be
  // repeated without Settle.
  pp::SmActionRequest req;
  req.mutable_action()->set_type(pp::SmAction::Type_ACTIVATE);
  req.mutable_action()->set_module_name_pattern("nobody");
  for (auto _ : state) {
    pp::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    auto status = proxy.ExecuteAction(ctx.NativeHandle(), req, rsp);
    if (!status.OK() || rsp.state() != pp::CommonState_SUCCESS) state.SkipWithError("request refused");
  }
}
BENCHMARK(BM_ExecuteActionNoMatch)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PublishNodeState(benchmark::State& state) {
  Bed bed(static_cast<int>(state.range(0)));
  {
    // Fill every entry the way a switched module looks.
    auto lock = bed.node.state_mutex.ScopedLock().Sync();
    // Changes the node's own state in place, under the mutex that the publishing loop below takes
    // as well.
    for (auto& [name, m] : *bed.node.node_state.mutable_data()->mutable_module_states()) {
      m.set_state(pp::SmState_ACTIVE);
      m.mutable_last_action()->set_type(pp::SmAction::Type_ACTIVATE);
      m.mutable_last_action()->set_module_name_pattern("module_.*");
      m.mutable_last_result()->set_has_value(true);
      m.mutable_last_result()->set_message("ok");
    }
  }
  auto scope = bed.node_module.Enter();
  auto core = bed.node_module.Context();
  for (auto _ : state) {
    // Taken anew in each iteration, so the measurement includes locking and unlocking.
    auto lock = bed.node.state_mutex.ScopedLock().Sync();
    core->pub().Publish(bed.node.node_state_channel, bed.node.node_state);
  }
  // Serialized size of one state times the iterations: 1000 iterations of a 50,000-byte state
  // would count as 50,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bed.node.node_state.ByteSizeLong()));
}
BENCHMARK(BM_PublishNodeState)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
