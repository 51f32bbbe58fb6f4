#pragma once

#include "kelvoe/component/component.h"

#include <functional>
#include <memory>
#include <string>

namespace kelvoe::ctx {
class ModuleCfg;
}  // namespace kelvoe::ctx

namespace kelvoe::component {

/// Drives one component through its lifecycle. Each step runs at most once
/// and only after the previous one succeeded; a step that returns false, or
/// throws, stops the sequence (the exception reaches the caller).
/// Not thread-safe: the host's owner calls it from one thread.
class ComponentHost {
 public:
  /// Called once per executor the component declared while configuring,
  /// before Initialize; the callee creates the executor under that name.
  using ExecutorMaker = std::function<void(std::string const& name)>;

  ComponentHost(std::unique_ptr<ComponentBase> component, ctx::ModuleCfg& cfg,
                ExecutorMaker make_executor);
  /// Runs Shutdown (if started) and Destroy.
  ~ComponentHost();

  bool Configure();
  bool Initialize();
  /// Needs the module's framework context on the calling thread.
  bool Start();
  void Shutdown();
  void Destroy();

  /// Configure, Initialize and Start; false at the first step that fails.
  bool Run();

  ComponentBase* Get() const { return component_.get(); }

 private:
  enum class Step { kCreated, kConfigured, kInitialized, kStarted, kShutDown, kFailed };

  std::unique_ptr<ComponentBase> component_;
  ctx::ModuleCfg* cfg_;
  ExecutorMaker make_executor_;
  Step step_ = Step::kCreated;
};

}  // namespace kelvoe::component
