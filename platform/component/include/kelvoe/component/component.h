#pragma once

namespace kelvoe::ctx {
class ModuleCfg;
}  // namespace kelvoe::ctx

namespace kelvoe::component {

/// A framework component. The host calls, one at a time and in this order:
/// OnConfigure, OnInitialize, OnStart, OnShutdown, then destroys it.
class ComponentBase {
 public:
  virtual ~ComponentBase();
  /// Read the component's options from `cfg`; false refuses the component.
  virtual bool OnConfigure(ctx::ModuleCfg& cfg) = 0;
  virtual bool OnInitialize() = 0;
  /// Called with the module's framework context on the calling thread.
  virtual bool OnStart() = 0;
  virtual void OnShutdown() = 0;

 protected:
  ComponentBase() = default;
  ComponentBase(ComponentBase const&) = delete;
  ComponentBase& operator=(ComponentBase const&) = delete;
};

/// A component keyed by a sub-context id of the core context.
template <auto kSubContext>
class CompontWithID : public ComponentBase {};

}  // namespace kelvoe::component
