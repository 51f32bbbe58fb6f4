#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kelvoe/core/res.h"
#include "pontix/protocol/sm/sm_internal.pb.h"

namespace kelvoe::sm {

// What a module's activate or deactivate hook answers; code 0 means success
// to the node.
struct OpStatus {
  std::int32_t code = 0;
  std::string message;
};

// A requested state switch, as the activate and deactivate hooks see it.
struct Transition {
  std::string previous_state;
  std::string next_state;
  std::string parameter;
};

// A fallback notice, as the fallback and fallback-done hooks see it.
struct Fallback {
  std::string current_state;
  std::int32_t diag_code = 0;
  std::string parameter;
};

// The module side of state management. Serves the module's state-switch
// function "/_/kelvoe/sm/rpc/module_state_switch/{name}" and its fallback
// function "/_/kelvoe/sm/rpc/module_fallback/{name}" (registered with "pb:"
// in front) inline, and forwards each request to the hook the module set.
//
// Requests run on the runtime's delivering threads, possibly several at
// once; hooks must tolerate concurrent calls. Setting a hook is safe while
// requests are served: a request calls the hook that was set when it
// arrived. A hook that throws is logged at Error and the request is answered
// as if no hook were set. After destruction the functions stay registered
// (the runtime cannot withdraw them) but answer without reaching this object
// or its hooks; a hook already running finishes on its own copy.
class Context {
 public:
  using TransitionHook = std::function<OpStatus(Transition const&)>;
  using FallbackHook = std::function<void(Fallback const&)>;

  // Registers and serves both functions for `name` through the calling
  // thread's core context. Stops the process with "Broken context !" on a
  // thread without one; throws KelvoException when the runtime refuses a
  // registration.
  explicit Context(std::string_view const& name);
  ~Context();

  // The served handlers refer to this object: it stays where it is.
  Context(Context const&) = delete;
  Context& operator=(Context const&) = delete;
  Context(Context&&) = delete;
  Context& operator=(Context&&) = delete;

  // Replace a hook; an empty function unsets it. Thread-safe.
  void SetOnActivate(TransitionHook hook);
  void SetOnDeactivate(TransitionHook hook);
  void SetOnFallback(FallbackHook hook);
  void SetOnFallbackDone(FallbackHook hook);

  static Transition Convert(pontix::protocol::SmAction const& action);
  static Fallback Convert(pontix::protocol::SmFallback const& fallback);
  // has_value is set whatever the code: it says that a hook answered.
  static pontix::protocol::SmOpStatus Convert(OpStatus&& status);

 private:
  struct Link;

  static void ServeAction(Link& link, pontix::protocol::SmAction const& action, pontix::protocol::SmOpStatus& reply);
  static void ServeFallback(Link& link, pontix::protocol::SmFallback const& fallback,
                            pontix::protocol::SmOpStatus& reply);

  res::Service<pontix::protocol::SmAction, pontix::protocol::SmOpStatus> action_service;
  res::Service<pontix::protocol::SmFallback, pontix::protocol::SmOpStatus> fallback_service;
  TransitionHook on_activate;
  TransitionHook on_deactivate;
  FallbackHook on_fallback;
  FallbackHook on_fallback_done;
  // Shared with the served handlers, which outlive this object; its mutex
  // guards the four hooks and the link back here.
  std::shared_ptr<Link> link_;
};

}  // namespace kelvoe::sm
