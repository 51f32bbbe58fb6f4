#pragma once

// A node and its modules, each in its own core context on one loopback
// runtime, and a client that reaches the node through the generated proxy.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvo/loopback/runtime.h"
#include "kelvo/rpc/context.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "kelvoe/host/host.h"
#include "kelvoe/sm/context.h"
#include "kelvoe/sm/node.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"

namespace kelvoe::sm::test {

namespace pp = pontix::protocol;
using namespace std::chrono_literals;

inline constexpr char kPublisherExecutor[] = "node.publisher";
inline constexpr char kSwitchExecutor[] = "node.switch";
inline constexpr char kTopic[] = "/kelvoe/sm/node_state";
inline constexpr char kNodeName[] = "robot_node";
// Only a broken node ever waits this long.
inline constexpr auto kGuard = 20s;

inline kelvo::loopback::RuntimeOptions NodeRuntimeOptions() {
  kelvo::loopback::RuntimeOptions options;
  options.executors.push_back({kPublisherExecutor, kelvo::loopback::ExecutorKind::kSingleThread, 1});
  options.executors.push_back({kSwitchExecutor, kelvo::loopback::ExecutorKind::kThreadPool, 2});
  // Hooks that block hold a delivery thread each.
  options.delivery_threads = 6;
  options.log_level = KELVO_LOG_LEVEL_WARN;
  return options;
}

// A door that a hook waits at until the test opens it.
class Gate {
 public:
  // Called by the hook.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, kGuard, [this] { return open_; });
  }
  bool WaitEntered(int n = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Keeps the latest node state published on the topic.
class StateWatcher {
 public:
  explicit StateWatcher(kelvo::loopback::ChannelHandle& channels) : channels_(channels) {
    id_ = channels_.Subscribe(kTopic, [this](kelvo::loopback::ReceivedMessage const& m) {
      pp::SmNodeStateChannel state;
      if (!m.Deserialize(kelvo::GetProtobufMessageTypeSupport<pp::SmNodeStateChannel>(), &state)) return;
      std::lock_guard lock(mutex_);
      latest_ = std::move(state);
      ++count_;
      cv_.notify_all();
    });
  }
  ~StateWatcher() { channels_.Unsubscribe(id_); }

  // The first publication from now on that satisfies `pred`.
  std::optional<pp::SmNodeStateChannel> WaitFor(std::function<bool(pp::SmNodeStateChannel const&)> const& pred) {
    std::unique_lock lock(mutex_);
    auto const from = count_;
    if (!cv_.wait_for(lock, kGuard, [&] { return count_ > from && pred(latest_); })) return std::nullopt;
    return latest_;
  }

  // Until `n` publications in all have been seen.
  bool WaitForCount(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return count_ >= n; });
  }

  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  kelvo::loopback::ChannelHandle& channels_;
  kelvo::loopback::ChannelHandle::SubscriptionId id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  pp::SmNodeStateChannel latest_;
  std::size_t count_ = 0;
};

// One module of the node, with its own core context and state context.
struct FakeModule {
  host::Module* module = nullptr;
  std::unique_ptr<sm::Context> context;
};

class NodeFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node) node->Shutdown();
    host.Shutdown();
    node.reset();
  }

  // A module whose hooks the test sets.
  sm::Context& AddModule(std::string const& name) {
    auto& m = fakes.emplace_back(std::make_unique<FakeModule>());
    m->module = &host.AddModule(name);
    auto scope = m->module->Enter();
    m->context = std::make_unique<sm::Context>(name);
    return *m->context;
  }

  void Init(std::set<std::string> names, std::chrono::nanoseconds period = 2ms) {
    auto scope = node_module.Enter();
    node->Init(sm::Node::Option{kNodeName, kPublisherExecutor, period, kSwitchExecutor}, std::move(names));
  }

  void Start() {
    auto scope = node_module.Enter();
    node->Start();
  }

  // Init, Start and the start of every module: the node accepts actions.
  void BringUp(std::set<std::string> names) {
    Init(std::move(names));
    Start();
    node->BeforeModulesStart();
    node->AfterModulesStart();
  }

  kelvo::rpc::RpcHandleRef Rpc() { return kelvo::rpc::RpcHandleRef(host.Runtime().Rpc().Record()); }

  pp::CommonState Execute(pp::SmAction action, std::string const& service = "pontix.protocol.SmNodeService") {
    pp::SmNodeServiceSyncProxy proxy(Rpc(), service);
    pp::SmActionRequest req;
    *req.mutable_action() = std::move(action);
    pp::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    auto status = proxy.ExecuteAction(ctx.NativeHandle(), req, rsp);
    EXPECT_EQ(status.Code(), 0u);
    return rsp.state();
  }

  pp::CommonState Execute(int type, std::string const& pattern) { return Execute(Action(type, pattern)); }

  pp::CommonState SendFallback(int type, std::string const& pattern, int diag_code = 0) {
    pp::SmNodeServiceSyncProxy proxy(Rpc());
    pp::SmFallbackRequest req;
    req.mutable_fallback()->set_type(static_cast<pp::SmFallback::Type>(type));
    req.mutable_fallback()->set_module_name_pattern(pattern);
    req.mutable_fallback()->set_diag_code(diag_code);
    pp::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    auto status = proxy.ExecuteFallback(ctx.NativeHandle(), req, rsp);
    EXPECT_EQ(status.Code(), 0u);
    return rsp.state();
  }

  static pp::SmAction Action(int type, std::string const& pattern) {
    pp::SmAction action;
    action.set_type(static_cast<pp::SmAction::Type>(type));
    action.set_module_name_pattern(pattern);
    return action;
  }

  // The node's record, read under its lock.
  pp::SmNodeStateChannel Snapshot() {
    auto lock = node->state_mutex.ScopedLock().Sync();
    return node->node_state;
  }

  pp::SmModuleState Module(std::string const& name) {
    auto snapshot = Snapshot();
    auto const& states = snapshot.data().module_states();
    auto it = states.find(name);
    return it == states.end() ? pp::SmModuleState() : it->second;
  }

  // Waits for a publication in which no module is switching: every switch
  // started before has committed.
  bool Settle() {
    return watcher
        .WaitFor([](pp::SmNodeStateChannel const& s) {
          for (auto const& [name, m] : s.data().module_states()) {
            if (m.state() == pp::SmState_ACTIVATING || m.state() == pp::SmState_DEACTIVATING) return false;
          }
          return true;
        })
        .has_value();
  }

  // Waits for a publication in which `name` has `state`.
  bool WaitForState(std::string const& name, pp::SmState state) {
    return watcher
        .WaitFor([&](pp::SmNodeStateChannel const& s) {
          auto it = s.data().module_states().find(name);
          return it != s.data().module_states().end() && it->second.state() == state;
        })
        .has_value();
  }

  host::Host host{NodeRuntimeOptions()};
  host::Module& node_module = host.AddModule("node");
  StateWatcher watcher{host.Runtime().Channels()};
  std::vector<std::unique_ptr<FakeModule>> fakes;
  std::unique_ptr<sm::Node> node = std::make_unique<sm::Node>();
};

inline sm::OpStatus Answer(int code, std::string message = {}) { return sm::OpStatus{code, std::move(message)}; }

}  // namespace kelvoe::sm::test
