/*
 * Drives one component through configure, initialize, start and shutdown, with step_ deciding
 * which call may come next. A call out of order, or without a component, returns false or does
 * nothing. Destruction shuts a started component down before freeing it.
 */
#include "kelvoe/component/component_host.h"

#include "kelvoe/cfg/module_cfg.h"

#include <utility>

namespace kelvoe::component {

ComponentHost::ComponentHost(std::unique_ptr<ComponentBase> component, ctx::ModuleCfg& cfg,
                             ExecutorMaker make_executor)
    : component_(std::move(component)), cfg_(&cfg), make_executor_(std::move(make_executor)) {}

ComponentHost::~ComponentHost() {
  Shutdown();
  Destroy();
}

bool ComponentHost::Configure() {
  if (!component_ || step_ != Step::kCreated) return false;
  // Set before the callback, so a false return or an exception leaves kFailed behind and neither a
  // retry nor a later step gets past its check.
  step_ = Step::kFailed;
  if (!component_->OnConfigure(*cfg_)) return false;
  if (make_executor_) {
    for (auto const& name : cfg_->DeclaredExecutors()) make_executor_(name);
  }
  step_ = Step::kConfigured;
  return true;
}

bool ComponentHost::Initialize() {
  if (!component_ || step_ != Step::kConfigured) return false;
  step_ = Step::kFailed;
  if (!component_->OnInitialize()) return false;
  step_ = Step::kInitialized;
  return true;
}

bool ComponentHost::Start() {
  if (!component_ || step_ != Step::kInitialized) return false;
  step_ = Step::kFailed;
  if (!component_->OnStart()) return false;
  step_ = Step::kStarted;
  return true;
}

void ComponentHost::Shutdown() {
  // A component whose OnStart failed is at kFailed, so it gets no OnShutdown.
  if (!component_ || step_ != Step::kStarted) return;
  step_ = Step::kShutDown;
  component_->OnShutdown();
}

void ComponentHost::Destroy() { component_.reset(); }

bool ComponentHost::Run() { return Configure() && Initialize() && Start(); }

}  // namespace kelvoe::component
