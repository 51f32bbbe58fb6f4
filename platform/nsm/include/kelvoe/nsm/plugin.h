#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kelvoe/cfg/backend/plugin/nsm/option.h"
#include "kelvoe/host/host.h"
#include "kelvoe/sm/node.h"

namespace kelvoe::nsm {

// Plays the framework's node-state-manager plug-in for tests and demos: it
// owns one state-management node and makes every call on it from its own
// thread, which carries the node module's thread context (no executor).
// The node is constructed and destroyed on that thread too.
class Plugin {
 public:
  Plugin(host::Module const& module, sm::Node::Option option, std::set<std::string> modules);
  // Stop() when Start() ran and Stop() did not, then destroys the node.
  ~Plugin();
  Plugin(Plugin const&) = delete;
  Plugin& operator=(Plugin const&) = delete;

  // Init, Start, BeforeModulesStart, then `start_modules` (on the calling
  // thread), then AfterModulesStart. Rethrows what a node call throws.
  void Start(std::function<void()> const& start_modules = {});

  // BeforeModulesShutdown, then `shutdown_modules` (on the calling thread),
  // then Shutdown, which waits for the publisher loop only; destroying the
  // plug-in waits for the switches and requests still using the node.
  void Stop(std::function<void()> const& shutdown_modules = {});

  // The single steps of Start and Stop, for hosts that act in between.
  void Init();
  void StartPublishing();
  void BeforeModulesStart();
  void AfterModulesStart();
  void BeforeModulesShutdown();
  void Shutdown();

  // Runs `fn` with the node on the plug-in thread and waits for it;
  // rethrows what it throws.
  void Run(std::function<void(sm::Node&)> fn);

  // For reading; calls that reach the framework go through Run.
  sm::Node& Node() noexcept { return *node_; }

 private:
  void Loop(core::details::ThreadContext ctx);

  sm::Node::Option option_;
  std::set<std::string> modules_;
  std::unique_ptr<sm::Node> node_;
  bool started_ = false;
  bool stopped_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool quit_ = false;                        // guarded by mutex_
  std::thread thread_;
};

}  // namespace kelvoe::nsm
