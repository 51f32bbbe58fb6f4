#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>

#include "kelvoe/cfg/backend/plugin/nsm/option.h"
#include "kelvoe/core/context/op_cli.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/res.h"
#include "kelvoe/ctx/ctx.h"
#include "kelvoe/sync/condition.h"
#include "kelvoe/sync/mutex.h"
#include "pontix/protocol/common/rpc.pb.h"
#include "pontix/protocol/sm/sm_channel.pb.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "pontix/protocol/sm/sm_service.kelvoe.h"
#include "pontix/protocol/sm/sm_service.pb.h"
#include "pontix/protocol/sm/sm_state.pb.h"

namespace kelvoe::sm {

// Longest module-name pattern accepted from a request, in bytes. The pattern
// comes from a remote peer, and compiling a regular expression recurses once
// per element: without a bound a long or deeply nested pattern overflows the
// serving thread's stack. A flat 16 KiB pattern needs up to about 2 MiB of
// stack in an optimised build (more under sanitizers).
inline constexpr std::size_t kMaxModuleNamePatternSize = 16 * 1024;

// Deepest group nesting accepted in a module-name pattern. Each level costs
// far more stack to compile than a flat element: 8192 nested groups, which
// fit in the size bound, need several MiB.
inline constexpr std::size_t kMaxModuleNamePatternNesting = 256;

// Most heap, in bytes, that std::regex's compiled form of a module-name
// pattern may need, by an estimate made before compiling. A counted repeat
// copies its operand, bracket expressions and all, once per count, and
// nested repeats multiply: a 16 KiB pattern can otherwise take gigabytes.
inline constexpr std::size_t kMaxModuleNamePatternMemory = 16 << 20;

// The expression that module names are matched against in full
// (std::regex_match): an empty pattern matches every name. Throws
// std::regex_error for a pattern that is not a valid ECMAScript regular
// expression, and, before compiling anything, for one that would cost too
// much to compile: with error_complexity when it is longer than
// kMaxModuleNamePatternSize, nests groups deeper than
// kMaxModuleNamePatternNesting, or its compiled form would need more than
// kMaxModuleNamePatternMemory or more than about 50 ms of work (each bracket
// expression or class fills a cache of its 256 answers, about 65 us; long
// runs of empty groups and long alternations are slow to link up); with
// error_space when it has more states than std::regex's own limit of
// 100000 (std::regex would throw the same after building them). The costs
// are estimated by reading the pattern as libstdc++'s std::regex does, counted
// repeats copied out as it copies them.
//
// It is the validity check of a request's pattern and says what the
// pattern means. The node matches names with an equivalent RE2 expression
// over bytes, in time linear in the pattern and the name whatever the
// pattern, and refuses like a malformed pattern (CommonState_INVALID) what
// this expression accepts but RE2 cannot run, or what ECMAScript and
// std::regex read differently:
// - back-references ("\1") and lookahead ("(?=...)", "(?!...)");
// - "[]", "[^]" and the collating terms "[.x.]" and "[=x=]";
// - escapes other than those of ^ $ \ . * + ? ( ) [ ] { } | / - and
//   "\f \n \r \t \v \xHH \d \D \s \S \w \W", and "\b \B" outside brackets:
//   so "\0", "\cX", "\uXXXX", "[\b]" and identity escapes such as "\a";
// - "\b" and "\B" when the global locale's word characters are not ASCII's;
// - a quantifier right after another ("a**", "a{2}{3}"; the lazy mark of
//   "a*?" is fine) and counts above 1000 ("a{1001}"); counts nested inside
//   each other may multiply beyond 1000 ("(?:[a-z]{1,40}_){1,30}");
// - a pattern whose RE2 form would be longer than 1 MiB, need more than
//   4 MiB, or take more than about 50 ms of work to build by the node's
//   estimate (RE2 nests the optional part of a count, at a cost that grows
//   with its square: "a{0,1000}" about 3.5 ms).
// As in std::regex, '.' matches every byte but '\n' and '\r', and classes are
// those of the global locale.
std::regex CreateModuleNameRegex(std::string const& pattern);

// The state manager of one software node. It keeps one state per module,
// switches modules between INACTIVE and ACTIVE through the modules' own
// state-switch functions, passes fallback notices on, and publishes the
// whole table on "/kelvoe/sm/node_state" every publish period.
//
// The host drives it: Init, Start, BeforeModulesStart, AfterModulesStart,
// BeforeModulesShutdown, Shutdown, in the order it chooses. Init and Start
// need a framework thread context on the calling thread; the other calls do
// not, and block the calling thread only for the node's state lock.
//
// The node stays at one address (its switch tasks and the requests it serves
// point to it). It is not copied or moved. Its served handlers stay with the
// core context after the node is gone and then answer without it.
class Node {
 public:
  using Option = kelvoe::cfg::backend::plugin::nsm::Option;
  using ActionClient = ctx::Client<pontix::protocol::SmAction, pontix::protocol::SmOpStatus>;
  using FallbackClient = ctx::Client<pontix::protocol::SmFallback, pontix::protocol::SmOpStatus>;
  using ActionClients = std::unordered_map<std::string, ActionClient>;
  using FallbackClients = std::unordered_map<std::string, FallbackClient>;

  Node();
  // From its first step on, requests are answered at once with a default
  // reply, without reaching the node, and a fallback request already under
  // way calls no further module (the rest count as failed calls). Then
  // blocks until the publisher loop (when started), the switch tasks and the
  // requests already using the node have ended: at most one pause of the
  // loop or the longest module call in flight, whichever is longer. Call it
  // from a thread that none of those needs in order to finish.
  ~Node();

  Node(Node const&) = delete;
  Node& operator=(Node const&) = delete;
  Node(Node&&) = delete;
  Node& operator=(Node&&) = delete;

  // Creates the publisher, the executors, one state entry and two clients
  // per module, then binds and serves SmNodeService. Starts nothing.
  // Framework errors are thrown as KelvoException; nothing is undone.
  void Init(Option option, std::set<std::string> modules);

  // Posts the publisher loop to the publisher executor and returns at once.
  // The first publication follows without a pause.
  void Start();

  // Stops the publisher loop and blocks until it has ended: at most one lock
  // wait, one publication and one period. Waits neither for switch tasks nor
  // for requests, which the node keeps serving. Returns at once when Start
  // was never called. Call it from a thread that the loop does not need in
  // order to finish (not from the publisher executor).
  void Shutdown();

  // Sets the state of `name`, adding an entry when there is none.
  void SetModuleState(std::string const& name, pontix::protocol::SmState state);

  // Every module to STARTING.
  void BeforeModulesStart();
  // Every module to INACTIVE, then actions are accepted.
  void AfterModulesStart();
  // Actions are refused from now on, then every module to SHUTINGDOWN.
  void BeforeModulesShutdown();

  // Handler of ExecuteAction: checks the request, marks every matched module
  // as switching, posts one switch per module and answers at once in
  // rsp.state. Starts on the delivering thread; after a contended state lock
  // it continues on the thread that released it.
  [[nodiscard]] co::Task<void> ServingExecuteAction(pontix::protocol::SmActionRequest const& req,
                                                    pontix::protocol::CommonResponse& rsp);

  // Handler of ExecuteFallback: calls the fallback function of every matched
  // module, one after the other, and answers once all have answered.
  [[nodiscard]] co::Task<void> ServingExecuteFallback(pontix::protocol::SmFallbackRequest const& req,
                                                      pontix::protocol::CommonResponse& rsp);

  // Calls one module's state-switch function with its last action and
  // commits (or reverts) its state from the answer. Runs on the switch
  // executor.
  [[nodiscard]] co::Task<void> SwitchModuleState(ActionClients::iterator client,
                                                 pontix::protocol::SmModuleState* module_state);

 private:
  // Shared with the served handlers, which outlive the node, and with every
  // Use: tells them whether the node is still there and counts its users.
  struct Link;
  // One request, switch task or publisher loop that uses the node; the
  // destructor waits until none is left. Copies count again, so one can ride
  // in a copied callable.
  class Use;

  struct Match {
    ActionClients::iterator client;
    pontix::protocol::SmModuleState* module_state;
    bool already;
  };

  [[nodiscard]] co::Task<void> PublisherLoop();
  void StampTime();
  pontix::protocol::SmModuleState& ModuleEntry(std::string const& name);
  // Runs `f` with state_mutex held, blocking the calling thread meanwhile.
  template <typename F>
  void WithStateLocked(F&& f);
  // A served handler: runs `handler` for the request while the node is
  // there, else answers at once with the reply as it is.
  template <typename Req>
  static co::Task<void> Serve(std::shared_ptr<Link> const& link,
                              co::Task<void> (Node::*handler)(Req const&, pontix::protocol::CommonResponse&),
                              Req const& req, pontix::protocol::CommonResponse& rsp);

 public:
  // Fields in the order the node's data is defined; public like the data
  // of a plain record, for the host and for tests. Read node_state only
  // with state_mutex held.
  Option option;
  std::set<std::string> modules;
  // Seq-cst stores; plain loads.
  std::atomic<bool> ready{false};
  pontix::protocol::res::SmNodeService node_service;
  ctx::Executor switch_executor;
  ActionClients action_clients;
  FallbackClients fallback_clients;
  pontix::protocol::SmNodeStateChannel node_state;
  sync::v2::Mutex state_mutex;
  res::Channel<pontix::protocol::SmNodeStateChannel> node_state_channel;
  ctx::Executor publisher_executor;
  // Nothing sets it true again once Shutdown cleared it.
  std::atomic<bool> running{true};
  // Satisfied while no publisher loop runs: a Shutdown without Start returns.
  sync::Condition stopped{true};

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace kelvoe::sm
