// One software node with three modules, all in this process on the stand-in
// runtime. The node-state manager brings the modules up, an operator
// activates them (the gripper refuses), sends a fallback notice, and the
// node shuts down. Every distinct node state published on
// "/kelvoe/sm/node_state" is printed as a table.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelvo/loopback/runtime.h"
#include "kelvo/rpc/context.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "kelvoe/host/host.h"
#include "kelvoe/nsm/plugin.h"
#include "kelvoe/sm/context.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"

namespace {

namespace pp = pontix::protocol;
using namespace std::chrono_literals;

constexpr char kTopic[] = "/kelvoe/sm/node_state";

// An enum value's name without its enum prefix: "SmState_ACTIVE" -> "ACTIVE".
std::string Bare(std::string const& name) { return name.substr(name.find('_') + 1); }

// Bare cuts at the first underscore only, so "Type_FALLBACK_DONE" would give "FALLBACK_DONE"; a
// name without an underscore comes back whole, because npos + 1 wraps to 0.
std::string StateName(pp::SmState s) { return Bare(pp::SmState_Name(s)); }

std::string ActionText(pp::SmModuleState const& m) {
  return m.has_last_action() ? Bare(pp::SmAction::Type_Name(m.last_action().type())) : "-";
}

// Three cases: no result recorded gives "-", a result without a value gives "no answer", and
// otherwise the code decides. Code 7 with "gripper not calibrated" reads "refused (7) gripper not
// calibrated"; code 0 reads "ok (0) ...".
std::string ResultText(pp::SmModuleState const& m) {
  if (!m.has_last_result()) return "-";
  auto const& r = m.last_result();
  if (!r.has_value()) return "no answer";
  return fmt::format("{} ({}) {}", r.code() == 0 ? "ok" : "refused", r.code(), r.message());
}

// Prints each distinct published state and lets the demo wait for one.
class Monitor {
 public:
  // Called from the channel subscription. The lock is held to the end, printing included, so
  // tables from concurrent deliveries cannot interleave, and a waiter that is woken here goes on
  // only after the table is out.
  void OnPublished(pp::SmNodeStateChannel const& state) {
    std::lock_guard lock(mutex_);
    ++publications_;
    latest_ = state;
    // Notifies before the duplicate check below: WaitFor needs a newer publication, even one whose
    // table looks the same as the last.
    cv_.notify_all();
    std::string table = fmt::format("  {:<8} {:<13} {:<11} {}\n", "module", "state", "last action", "last result");
    // module_states is a hash map: print in name order.
    std::vector<std::string> names;
    for (auto const& [name, m] : state.data().module_states()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (auto const& name : names) {
      auto const& m = state.data().module_states().at(name);
      table += fmt::format("  {:<8} {:<13} {:<11} {}\n", name, StateName(m.state()), ActionText(m), ResultText(m));
    }
    // Compares the rendered text, not the message, so a new timestamp alone prints nothing.
    // Repeats are still counted, which is why the printed publication numbers can jump.
    if (table == last_table_) return;
    last_table_ = table;
    std::printf("-- %s, publication %zu, stamped %lld.%09d\n%s", state.data().node_name().c_str(), publications_,
                static_cast<long long>(state.header().timestamp().seconds()), state.header().timestamp().nanos(),
                table.c_str());
    std::fflush(stdout);
  }

  // Waits for a publication in which every module is in `state`.
  void WaitForAll(pp::SmState state) {
    WaitFor([state](pp::SmNodeStateChannel const& s) {
      for (auto const& [name, m] : s.data().module_states()) {
        if (m.state() != state) return false;
      }
      // Without this an empty map would pass the loop and count as every module being in the
      // state.
      return !s.data().module_states().empty();
    });
  }

  // Waits for a publication in which no module is switching.
  void WaitForSettled() {
    // Suits switches that may be refused: it asks only that nothing is in transit, not where each
    // module ended up. An empty map passes here, unlike in WaitForAll.
    WaitFor([](pp::SmNodeStateChannel const& s) {
      for (auto const& [name, m] : s.data().module_states()) {
        if (m.state() == pp::SmState_ACTIVATING || m.state() == pp::SmState_DEACTIVATING) return false;
      }
      return true;
    });
  }

 private:
  void WaitFor(std::function<bool(pp::SmNodeStateChannel const&)> const& pred) {
    std::unique_lock lock(mutex_);
    // Only publications that arrive after this point count. If number 5 is the latest and already
    // matches, the wait still lasts until number 6 or later matches, so a state left from before
    // the last step is not taken for its outcome.
    auto const from = publications_;
    // The 10 s limit covers the whole wait, not each wake-up. The predicate reads latest_ with
    // mutex_ held, so it must not call back into the Monitor.
    if (!cv_.wait_for(lock, 10s, [&] { return publications_ > from && pred(latest_); })) {
      std::fprintf(stderr, "sm_demo: the node state never arrived\n");
      // exit does not unwind main, so the host and the plugin are not destroyed on this path.
      std::exit(1);
    }
  }

  // Guards all the fields below.
  std::mutex mutex_;
  std::condition_variable cv_;
  pp::SmNodeStateChannel latest_;
  std::size_t publications_ = 0;
  std::string last_table_;
};

// A module of the node: its own core context and its state context, whose
// hooks stand in for real hardware.
struct DemoModule {
  std::string name;
  // Not owned: points to the module that host.AddModule returned.
  kelvoe::host::Module* module = nullptr;
  std::unique_ptr<kelvoe::sm::Context> context;
};

// Blocks its calling thread for the 300 ms. A non-zero code in the returned status is what
// ResultText shows as "refused".
kelvoe::sm::OpStatus Activate(std::string const& name, kelvoe::sm::Transition const& t) {
  std::printf("   [%s] activating (%s -> %s, parameter \"%s\")\n", name.c_str(), t.previous_state.c_str(),
              t.next_state.c_str(), t.parameter.c_str());
  std::this_thread::sleep_for(300ms);  // powering up
  if (name == "gripper") return {7, "gripper not calibrated"};
  return {0, name + " ready"};
}

// Derives both states from the type: ACTIVATE asks for INACTIVE -> ACTIVE, any other type for
// ACTIVE -> INACTIVE. The printed status is that of the RPC itself, while the state after it is
// the service's answer.
pp::CommonState Execute(pp::SmNodeServiceSyncProxy& proxy, pp::SmAction::Type type, std::string const& pattern) {
  pp::SmActionRequest req;
  req.mutable_action()->set_type(type);
  req.mutable_action()->set_module_name_pattern(pattern);
  req.mutable_action()->set_previous_state(type == pp::SmAction::Type_ACTIVATE ? "INACTIVE" : "ACTIVE");
  req.mutable_action()->set_next_state(type == pp::SmAction::Type_ACTIVATE ? "ACTIVE" : "INACTIVE");
  req.mutable_action()->set_parameter("demo");
  pp::CommonResponse rsp;
  kelvo::rpc::Context ctx;
  auto status = proxy.ExecuteAction(ctx.NativeHandle(), req, rsp);
  std::printf(">> ExecuteAction %s \"%s\": status %u, %s\n", Bare(pp::SmAction::Type_Name(type)).c_str(),
              pattern.c_str(), status.Code(), Bare(pp::CommonState_Name(rsp.state())).c_str());
  return rsp.state();
}

void Fallback(pp::SmNodeServiceSyncProxy& proxy, pp::SmFallback::Type type, std::string const& pattern, int diag) {
  pp::SmFallbackRequest req;
  req.mutable_fallback()->set_type(type);
  req.mutable_fallback()->set_module_name_pattern(pattern);
  req.mutable_fallback()->set_diag_code(diag);
  req.mutable_fallback()->set_current_state("ACTIVE");
  pp::CommonResponse rsp;
  kelvo::rpc::Context ctx;
  auto status = proxy.ExecuteFallback(ctx.NativeHandle(), req, rsp);
  std::printf(">> ExecuteFallback %s \"%s\": status %u, %s\n", Bare(pp::SmFallback::Type_Name(type)).c_str(),
              pattern.c_str(), status.Code(), Bare(pp::CommonState_Name(rsp.state())).c_str());
}

}  // namespace

int main() {
  kelvo::loopback::RuntimeOptions options;
  // These two executor names must match the ones given to Node::Option below.
  options.executors.push_back({"nsm.publisher", kelvo::loopback::ExecutorKind::kSingleThread, 1});
  options.executors.push_back({"nsm.switch", kelvo::loopback::ExecutorKind::kThreadPool, 3});
  options.delivery_threads = 4;
  options.log_level = KELVO_LOG_LEVEL_WARN;
  kelvoe::host::Host host(options);

  Monitor monitor;
  // Subscribed before the node starts, so the first states are not missed. The callback holds a
  // reference to monitor, which therefore has to outlive delivery; host.Shutdown() runs while it
  // still exists.
  host.Runtime().Channels().Subscribe(kTopic, [&](kelvo::loopback::ReceivedMessage const& m) {
    pp::SmNodeStateChannel state;
    // A message that does not deserialize is dropped: it is not counted and wakes no waiter.
    if (m.Deserialize(kelvo::GetProtobufMessageTypeSupport<pp::SmNodeStateChannel>(), &state)) {
      monitor.OnPublished(state);
    }
  });

  std::vector<DemoModule> modules(3);
  modules[0].name = "arm";
  modules[1].name = "camera";
  modules[2].name = "gripper";
  std::set<std::string> names;
  for (auto& m : modules) {
    m.module = &host.AddModule(m.name);
    names.insert(m.name);
  }

  auto& node_module = host.AddModule("robot_node");
  // Held by pointer so that it can be destroyed at a chosen point, after the runtime has stopped
  // but before host goes out of scope.
  auto plugin = std::make_unique<kelvoe::nsm::Plugin>(
      node_module, kelvoe::sm::Node::Option{"robot_node", "nsm.publisher", 100ms, "nsm.switch"}, names);
  {
    auto& nsm = *plugin;
    std::printf("== node starts\n");
    nsm.Init();
    nsm.StartPublishing();
    // Each phase is awaited before the next call, so that its state is seen in a publication
    // before the node moves on.
    monitor.WaitForAll(pp::SmState_INITIALIZING);
    nsm.BeforeModulesStart();
    monitor.WaitForAll(pp::SmState_STARTING);
    for (auto& m : modules) {
      // Keeps the module entered while its state context is built and its hooks are set; the
      // constructor is given only a name, not the module.
      auto scope = m.module->Enter();
      m.context = std::make_unique<kelvoe::sm::Context>(m.name);
      // The hooks copy the name, so they do not depend on the DemoModule entry.
      m.context->SetOnActivate([name = m.name](kelvoe::sm::Transition const& t) { return Activate(name, t); });
      m.context->SetOnDeactivate([name = m.name](kelvoe::sm::Transition const&) {
        std::printf("   [%s] deactivating\n", name.c_str());
        std::this_thread::sleep_for(200ms);  // parking
        return kelvoe::sm::OpStatus{0, name + " parked"};
      });
      m.context->SetOnFallback([name = m.name](kelvoe::sm::Fallback const& f) {
        std::printf("   [%s] fallback, diagnosis %d in %s\n", name.c_str(), f.diag_code, f.current_state.c_str());
      });
      m.context->SetOnFallbackDone([name = m.name](kelvoe::sm::Fallback const& f) {
        std::printf("   [%s] fallback over, diagnosis %d\n", name.c_str(), f.diag_code);
      });
    }
    // Comes after the loop, so every module has its context and hooks by then.
    nsm.AfterModulesStart();
    monitor.WaitForAll(pp::SmState_INACTIVE);

    std::printf("== operator\n");
    pp::SmNodeServiceSyncProxy proxy(kelvo::rpc::RpcHandleRef(host.Runtime().Rpc().Record()));
    Execute(proxy, pp::SmAction::Type_ACTIVATE, "");
    // Not WaitForAll(ACTIVE): the gripper's hook refuses, so that wait would run into its time
    // limit.
    monitor.WaitForSettled();
    Fallback(proxy, pp::SmFallback::Type_FALLBACK, "camera", 12);
    Fallback(proxy, pp::SmFallback::Type_FALLBACK_DONE, "camera", 12);
    // As a regular expression this matches "camera" but neither "arm" nor "gripper".
    Execute(proxy, pp::SmAction::Type_DEACTIVATE, "cam.*");
    monitor.WaitForSettled();

    std::printf("== node shuts down\n");
    nsm.BeforeModulesShutdown();
    monitor.WaitForAll(pp::SmState_SHUTINGDOWN);
    // The contexts go while the plugin, the modules and the runtime still exist, and only once the
    // shutdown state has been published.
    for (auto& m : modules) m.context.reset();
    nsm.Shutdown();
  }
  // The runtime stops before the node goes, so no request can reach it late.
  host.Shutdown();
  plugin.reset();
  std::printf("== done\n");
  return 0;
}
