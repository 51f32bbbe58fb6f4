#include "kelvoe/sm/node.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelvo/c/types.h"
#include "kelvoe/core/context/op_cli.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/context/op_pub.h"
#include "kelvoe/core/context/op_srv.h"
#include "kelvoe/core/expect_context.h"
#include "kelvoe/ctx/post.h"
#include "kelvoe/panic/panic.h"
#include "kelvoe/sys/config.h"
#include "module_name_matcher.h"

namespace kelvoe::sm {

namespace pp = pontix::protocol;

namespace {

constexpr std::string_view kNodeStateTopic = "/kelvoe/sm/node_state";
constexpr std::string_view kStateSwitchFormat = "/_/kelvoe/sm/rpc/module_state_switch/{}";
constexpr std::string_view kFallbackFormat = "/_/kelvoe/sm/rpc/module_fallback/{}";
constexpr std::string_view kServiceName = "pontix.protocol.SmNodeService";

// Keeps the calling thread's framework context across code that may leave
// another one behind (a blocking lock whose hand-over runs other tasks here,
// or a Post).
class KeepThreadContext {
 public:
  KeepThreadContext() : saved_(core::details::g_thread_ctx) {}
  ~KeepThreadContext() { core::details::g_thread_ctx = std::move(saved_); }
  KeepThreadContext(KeepThreadContext const&) = delete;
  KeepThreadContext& operator=(KeepThreadContext const&) = delete;

 private:
  core::details::ThreadContext saved_;
};

// The iterators of the clients whose module name matches `pattern` in full,
// in the map's own order; nothing when the pattern is refused, or when
// checking or matching it fails in any way (memory included): a request's
// pattern is answered, never turned into a failed call. The names never
// change after Init, so this runs without the state lock.
template <typename Map>
std::optional<std::vector<typename Map::iterator>> MatchModules(Map& clients, std::string const& pattern) noexcept {
  try {
    auto const matcher = ModuleNameMatcher::Create(pattern);
    if (!matcher) return std::nullopt;
    std::vector<typename Map::iterator> matched;
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (matcher->Matches(it->first)) matched.push_back(it);
    }
    return matched;
  } catch (...) {
    return std::nullopt;
  }
}

void ReportPublishFailure(std::exception_ptr const& failure) {
  auto ctx = core::details::ExpectContext();
  try {
    std::rethrow_exception(failure);
  } catch (std::exception const& e) {
    ctx->Log(KELVO_LOG_LEVEL_ERROR, std::source_location::current(), "Publishing the node state failed: {}",
              e.what());
  } catch (...) {
    ctx->Log(KELVO_LOG_LEVEL_ERROR, std::source_location::current(), "Publishing the node state failed.");
  }
}

}  // namespace

struct Node::Link {
  std::mutex mutex;
  std::condition_variable idle;
  // Null once the node's destruction has begun; guarded by `mutex`.
  Node* node;
  // Requests, switch tasks and the publisher loop using the node; guarded
  // by `mutex`.
  std::size_t uses = 0;

  explicit Link(Node* n) : node(n) {}

  // Whether the node's destruction has begun.
  bool Ending() {
    std::lock_guard lock(mutex);
    return node == nullptr;
  }
};

class Node::Use {
 public:
  // A further use of a node that the caller is using.
  explicit Use(Node* node) noexcept : link_(node->link_), node_(node) {
    std::lock_guard lock(link_->mutex);
    ++link_->uses;
  }

  // A use of the node, or an empty Use once its destruction has begun.
  static Use Enter(std::shared_ptr<Link> const& link) {
    std::lock_guard lock(link->mutex);
    if (link->node == nullptr) return Use(nullptr, nullptr);
    ++link->uses;
    return Use(link, link->node);
  }

  // Runs `handler` and ends `use` after it, with this frame.
  static co::Task<void> Keep([[maybe_unused]] Use use, co::Task<void> handler) { co_await std::move(handler); }

  Use(Use const& other) noexcept : link_(other.link_), node_(other.node_) {
    if (!link_) return;
    std::lock_guard lock(link_->mutex);
    ++link_->uses;
  }
  Use(Use&& other) noexcept : link_(std::move(other.link_)), node_(std::exchange(other.node_, nullptr)) {}
  Use& operator=(Use const&) = delete;
  Use& operator=(Use&&) = delete;

  ~Use() {
    if (!link_) return;
    std::lock_guard lock(link_->mutex);
    if (--link_->uses == 0) link_->idle.notify_all();
  }

  explicit operator bool() const noexcept { return link_ != nullptr; }
  // The node, there until this Use is gone; null for an empty Use.
  Node* node() const noexcept { return node_; }

 private:
  // Takes over a count already made (none for a null link).
  Use(std::shared_ptr<Link> link, Node* node) noexcept : link_(std::move(link)), node_(node) {}

  std::shared_ptr<Link> link_;
  Node* node_;
};

namespace {

// What a request is answered with once the node has gone: the reply as the
// serving layer made it.
co::Task<void> AnswerUnchanged() { co_return; }

}  // namespace

Node::Node() : link_(std::make_shared<Link>(this)) {}

Node::~Node() {
  {
    std::lock_guard lock(link_->mutex);
    link_->node = nullptr;
  }
  running.store(false);
  stopped.Wait();
  std::unique_lock lock(link_->mutex);
  link_->idle.wait(lock, [this] { return link_->uses == 0; });
}

template <typename Req>
co::Task<void> Node::Serve(std::shared_ptr<Link> const& link,
                           co::Task<void> (Node::*handler)(Req const&, pp::CommonResponse&), Req const& req,
                           pp::CommonResponse& rsp) {
  Use use = Use::Enter(link);
  if (!use) return AnswerUnchanged();
  Node* node = use.node();
  return Use::Keep(std::move(use), (node->*handler)(req, rsp));
}

template <typename F>
void Node::WithStateLocked(F&& f) {
  KeepThreadContext keep;
  // A plain caller waits here; a contended lock is handed over to it on the
  // releasing thread, which then only wakes this one.
  auto lock = state_mutex.ScopedLock().Sync();
  f();
  // Unlocking may run the next waiter's task on this thread.
  lock.unlock();
}

void Node::StampTime() {
  auto const since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto* timestamp = node_state.mutable_header()->mutable_timestamp();
  timestamp->set_seconds(since_epoch.count() / 1'000'000'000);
  timestamp->set_nanos(static_cast<std::int32_t>(since_epoch.count() % 1'000'000'000));
}

pp::SmModuleState& Node::ModuleEntry(std::string const& name) {
  return (*node_state.mutable_data()->mutable_module_states())[name];
}

void Node::Init(Option opt, std::set<std::string> names) {
  option = std::move(opt);
  modules = std::move(names);

  node_state_channel = core::details::ExpectContext()->pub().Init<pp::SmNodeStateChannel>(kNodeStateTopic);
  publisher_executor = ctx::init::Executor(option.publisher_executor_name);

  WithStateLocked([this] {
    StampTime();
    node_state.mutable_data()->set_node_name(option.node_name);
  });

  for (auto const& name : modules) {
    SetModuleState(name, pp::SmState_INITIALIZING);
    action_clients[name] = core::details::ExpectContext()->cli().InitFunc<pp::SmAction, pp::SmOpStatus>(
        fmt::format(fmt::runtime(kStateSwitchFormat), name));
    fallback_clients[name] = core::details::ExpectContext()->cli().InitFunc<pp::SmFallback, pp::SmOpStatus>(
        fmt::format(fmt::runtime(kFallbackFormat), name));
  }

  switch_executor = ctx::init::Executor(option.switch_executor_name);

  std::string service_name(kServiceName);
  if (auto const app = sys::config::EMAppName(); !app.empty()) service_name.append("/").append(app);
  node_service.Init(ctx::init::GetCorePtr(), std::move(service_name));

  // Through the link: the handlers stay in the core context after the node.
  ctx::init::ServeInline(node_service.execute_action,
                         [link = link_](pp::SmActionRequest const& req, pp::CommonResponse& rsp) {
                           return Serve(link, &Node::ServingExecuteAction, req, rsp);
                         });
  ctx::init::ServeInline(node_service.execute_fallback,
                         [link = link_](pp::SmFallbackRequest const& req, pp::CommonResponse& rsp) {
                           return Serve(link, &Node::ServingExecuteFallback, req, rsp);
                         });
}

void Node::Start() {
  stopped.Init(false);

  // Satisfies `stopped` when the loop never got to run (the posting failed,
  // or the context's scope no longer took work); a loop that runs satisfies
  // it itself. Its use of the node ends only after that.
  struct Ticket {
    explicit Ticket(Node* n) : node(n), use(n) {}
    Ticket(Ticket const&) = delete;
    Ticket& operator=(Ticket const&) = delete;
    ~Ticket() {
      if (!started) node->stopped.Satisfy();
    }
    Node* node;
    Use use;
    bool started = false;
  };
  auto ticket = std::make_shared<Ticket>(this);

  KeepThreadContext keep;
  publisher_executor.Post([this, ticket] {
    ticket->started = true;
    return PublisherLoop();
  });
}

co::Task<void> Node::PublisherLoop() {
  struct SatisfyOnExit {
    sync::Condition& stopped;
    ~SatisfyOnExit() { stopped.Satisfy(); }
  } satisfy{stopped};

  // This loop's own context. Releasing the lock can run the next holder on
  // this thread, which leaves its context behind until our next suspension.
  auto const own = core::details::g_thread_ctx;
  while (running.load()) {
    std::exception_ptr failure;
    try {
      auto lock = co_await state_mutex.ScopedLock();
      StampTime();
      core::details::ExpectContext()->pub().Publish(node_state_channel, node_state);
    } catch (...) {
      failure = std::current_exception();
    }
    core::details::g_thread_ctx = own;
    if (failure) ReportPublishFailure(failure);
    // A pause that cannot be taken ends the loop rather than spinning it.
    co_await ctx::Sleep(option.publish_period);
  }
}

void Node::Shutdown() {
  running.store(false);
  stopped.Wait();
}

void Node::SetModuleState(std::string const& name, pp::SmState state) {
  WithStateLocked([&] { ModuleEntry(name).set_state(state); });
}

void Node::BeforeModulesStart() {
  WithStateLocked([this] {
    for (auto const& name : modules) ModuleEntry(name).set_state(pp::SmState_STARTING);
  });
}

void Node::AfterModulesStart() {
  WithStateLocked([this] {
    for (auto const& name : modules) ModuleEntry(name).set_state(pp::SmState_INACTIVE);
  });
  ready.store(true);
}

void Node::BeforeModulesShutdown() {
  ready.store(false);
  WithStateLocked([this] {
    for (auto const& name : modules) ModuleEntry(name).set_state(pp::SmState_SHUTINGDOWN);
  });
}

co::Task<void> Node::ServingExecuteAction(pp::SmActionRequest const& req, pp::CommonResponse& rsp) {
  if (!ready.load()) {
    rsp.set_state(pp::CommonState_INVALID);
    co_return;
  }

  pp::SmAction const& action = req.action();
  pp::SmState target;
  pp::SmState transitional;
  switch (action.type()) {
    case pp::SmAction::Type_ACTIVATE:
      target = pp::SmState_ACTIVE;
      transitional = pp::SmState_ACTIVATING;
      break;
    case pp::SmAction::Type_DEACTIVATE:
      target = pp::SmState_INACTIVE;
      transitional = pp::SmState_DEACTIVATING;
      break;
    default:
      rsp.set_state(pp::CommonState_INVALID);
      co_return;
  }

  auto matched = MatchModules(action_clients, action.module_name_pattern());
  if (!matched) {
    rsp.set_state(pp::CommonState_INVALID);
    co_return;
  }

  auto lock = co_await state_mutex.ScopedLock();
  std::vector<Match> matches;
  matches.reserve(matched->size());
  for (auto client : *matched) {
    pp::SmModuleState& entry = ModuleEntry(client->first);
    if (entry.state() != pp::SmState_INACTIVE && entry.state() != pp::SmState_ACTIVE) {
      lock.unlock();
      rsp.set_state(pp::CommonState_FAILURE);
      co_return;
    }
    matches.push_back(Match{client, &entry, entry.state() == target});
  }

  {
    KeepThreadContext keep;
    for (auto const& m : matches) {
      *m.module_state->mutable_last_action() = action;
      if (m.already) continue;
      // Marked only once the switch is posted, so a failed post leaves no
      // module switching without a task; the switch commits under the lock
      // held here, so it cannot see the state before it is marked.
      switch_executor.Post([this, client = m.client, state = m.module_state, use = Use(this)] {
        return SwitchModuleState(client, state);
      });
      m.module_state->set_state(transitional);
    }
  }

  lock.unlock();
  rsp.set_state(pp::CommonState_SUCCESS);
}

co::Task<void> Node::SwitchModuleState(ActionClients::iterator client, pp::SmModuleState* module_state) {
  std::optional<pp::SmOpStatus> reply;
  try {
    reply = co_await client->second(module_state->last_action());
  } catch (...) {
    // A call that raises counts as a failed one.
    reply.reset();
  }

  auto lock = co_await state_mutex.ScopedLock();
  if (reply) {
    *module_state->mutable_last_result() = std::move(*reply);
  } else {
    *module_state->mutable_last_result() = pp::SmOpStatus();
  }
  bool const ok = module_state->last_result().has_value() && module_state->last_result().code() == 0;

  switch (module_state->state()) {
    case pp::SmState_ACTIVATING:
      module_state->set_state(ok ? pp::SmState_ACTIVE : pp::SmState_INACTIVE);
      break;
    case pp::SmState_DEACTIVATING:
      module_state->set_state(ok ? pp::SmState_INACTIVE : pp::SmState_ACTIVE);
      break;
    case pp::SmState_SHUTINGDOWN:
      break;
    default:
      panic_details::Panic().wtf("never reach here");
  }
}

co::Task<void> Node::ServingExecuteFallback(pp::SmFallbackRequest const& req, pp::CommonResponse& rsp) {
  pp::SmFallback const& fallback = req.fallback();
  auto matched = MatchModules(fallback_clients, fallback.module_name_pattern());
  if (!matched) {
    rsp.set_state(pp::CommonState_INVALID);
    co_return;
  }
  for (auto client : *matched) {
    // Once the node's destruction has begun, the modules not called yet
    // count as failed calls: the destructor, which waits for this request,
    // waits for the call under way only.
    if (link_->Ending()) break;
    try {
      (void)co_await client->second(fallback);
    } catch (...) {
      // Ignored like any failed call; the next module still gets the notice.
    }
  }
  rsp.set_state(pp::CommonState_SUCCESS);
}

}  // namespace kelvoe::sm
