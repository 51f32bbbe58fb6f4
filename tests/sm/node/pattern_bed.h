#pragma once

// A node serving a few modules on a host of its own, and the answers it
// gives to a pattern: for the tests and the benchmark of hostile patterns.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/loopback/runtime.h"
#include "kelvo/rpc/context.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvoe/host/host.h"
#include "kelvoe/sm/context.h"
#include "kelvoe/sm/node.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"

namespace kelvoe::sm::test {

class PatternBed {
 public:
  // A node accepting actions for `names`, each served by a state context.
  // `options` gets the node's two executors added.
  PatternBed(kelvo::loopback::RuntimeOptions options, std::set<std::string> names)
      : host_(WithExecutors(std::move(options))), names_(std::move(names)) {
    for (auto const& name : names_) {
      auto scope = host_.AddModule(name).Enter();
      contexts_.push_back(std::make_unique<sm::Context>(name));
      contexts_.back()->SetOnDeactivate([](Transition const&) { return OpStatus{0, "ok"}; });
    }
    auto scope = node_module_.Enter();
    node_.Init(Node::Option{"pattern_node", kPublisher, std::chrono::milliseconds(50), kSwitch}, names_);
    node_.Start();
    node_.BeforeModulesStart();
    node_.AfterModulesStart();
  }

  ~PatternBed() {
    node_.Shutdown();
    host_.Shutdown();
  }

  PatternBed(PatternBed const&) = delete;
  PatternBed& operator=(PatternBed const&) = delete;

  // The answer to a DEACTIVATE for `pattern` (the modules are INACTIVE, so
  // nothing switches): the reply state without its prefix ("SUCCESS",
  // "INVALID"), or "status N" when the call itself fails.
  std::string Execute(std::string const& pattern) {
    pontix::protocol::SmActionRequest req;
    req.mutable_action()->set_type(pontix::protocol::SmAction::Type_DEACTIVATE);
    req.mutable_action()->set_module_name_pattern(pattern);
    pontix::protocol::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    auto const status = Proxy().ExecuteAction(ctx.NativeHandle(), req, rsp);
    return Answer(status.Code(), rsp);
  }

  // The answer to a fallback notice for `pattern`, in the same form.
  std::string Fallback(std::string const& pattern) {
    pontix::protocol::SmFallbackRequest req;
    req.mutable_fallback()->set_module_name_pattern(pattern);
    pontix::protocol::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    auto const status = Proxy().ExecuteFallback(ctx.NativeHandle(), req, rsp);
    return Answer(status.Code(), rsp);
  }

 private:
  static constexpr char kPublisher[] = "pattern.publisher";
  static constexpr char kSwitch[] = "pattern.switch";

  static kelvo::loopback::RuntimeOptions WithExecutors(kelvo::loopback::RuntimeOptions options) {
    options.executors.push_back({kPublisher, kelvo::loopback::ExecutorKind::kSingleThread, 1});
    options.executors.push_back({kSwitch, kelvo::loopback::ExecutorKind::kThreadPool, 2});
    return options;
  }

  static std::string Answer(std::uint32_t status, pontix::protocol::CommonResponse const& rsp) {
    if (status != 0) return "status " + std::to_string(status);
    return pontix::protocol::CommonState_Name(rsp.state()).substr(sizeof("CommonState_") - 1);
  }

  pontix::protocol::SmNodeServiceSyncProxy Proxy() {
    return pontix::protocol::SmNodeServiceSyncProxy(kelvo::rpc::RpcHandleRef(host_.Runtime().Rpc().Record()));
  }

  host::Host host_;
  std::set<std::string> names_;
  host::Module& node_module_ = host_.AddModule("node");
  std::vector<std::unique_ptr<sm::Context>> contexts_;
  Node node_;
};

}  // namespace kelvoe::sm::test
