#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unifex/async_scope.hpp>

#include "kelvo/c/records.h"
#include "kelvo/core_ref.h"
#include "kelvo/util/function.h"
#include "kelvoe/core/context/records.h"
#include "kelvoe/core/res.h"
#include "kelvoe/core/thread_context.h"

namespace kelvoe::core {

// The core context of one module: its link to the runtime, its registered
// functions and publishers, its executors and the scope that owns its request
// and posted tasks. Always owned by a std::shared_ptr (see Create); framework
// code holds it strongly only for one request or call, weakly otherwise.
//
// The operation objects that srv, cli, pub, log, raise and check return carry
// this context and the caller's location; their templates live in
// kelvoe/core/context/op_*.h, which must be included to use them.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // Ids of the framework's sub-contexts; components are keyed by them.
  enum class SubContext : std::uint32_t {
    kModule = 0,
    kAudit = 5,
  };

  using ServiceContext = details::ServiceContext;
  using ChannelContext = details::ChannelContext;

  struct OpSrv;
  struct OpCli;
  struct OpPub;
  struct OpLog;
  struct OpRaise;
  struct OpCheck;

  // An executor of this context, resolved from a handle.
  struct OpExe {
    Context* ctx;
    // The resolved handle: the executor's name, its index in this context and
    // this context's id.
    res::Executor executor;
    const kelvo_executor_base_t* raw;
    std::source_location loc;

    // The runtime executor record, never null; for kelvo::co::KelvoScheduler.
    static const kelvo_executor_base_t* GetRawRef(OpExe const& op) noexcept { return op.raw; }
  };

  using ExecutorTask = kelvo::util::Function<kelvo_function_executor_task_ops_t>;

  // What the host supplies beyond the runtime's core record.
  struct Environment {
    // The module's runtime core; may be null (then every runtime call throws
    // "Reference is null.").
    kelvo::CoreRef core;
    // Finds a runtime executor by name; null when there is none.
    std::function<const kelvo_executor_base_t*(std::string_view name)> find_executor;
    // Hands `task` to `executor` once `delay` has passed; a null executor
    // means any thread of the host's choosing.
    std::function<void(std::chrono::nanoseconds delay, const kelvo_executor_base_t* executor, ExecutorTask task)>
        run_after;
    bool trace_enabled = false;
  };

  // Makes a context with an id no other live context has.
  static std::shared_ptr<Context> Create(Environment env);

  Context(Context const&) = delete;
  Context& operator=(Context const&) = delete;

  // Ends the context if End was not called; must then not run inside one of
  // the context's own scope tasks.
  ~Context();

  // Closes the scope and blocks until every request and posted task in it has
  // finished; later spawns are dropped. Idempotent; concurrent callers all
  // wait for the drain. Must not be called from a task of this context's
  // scope, and the executors those tasks run on must still be running.
  void End();

  [[nodiscard]] OpSrv srv(std::source_location loc = std::source_location::current()) &;
  [[nodiscard]] OpCli cli(std::source_location loc = std::source_location::current()) &;
  [[nodiscard]] OpPub pub(std::source_location loc = std::source_location::current()) &;
  [[nodiscard]] OpLog log(std::source_location loc = std::source_location::current()) &;
  [[nodiscard]] OpRaise raise(std::source_location loc = std::source_location::current()) &;
  [[nodiscard]] OpCheck check(bool ok, std::source_location loc = std::source_location::current()) &;

  // Resolves `executor` in this context: by index when the handle is this
  // context's, else by name. Throws KelvoException for an unset handle or a
  // name the runtime does not know. Thread-safe.
  [[nodiscard]] OpExe exe(res::Executor const& executor,
                          std::source_location loc = std::source_location::current()) &;

  static kelvo::CoreRef GetRawRef(Context const& ctx) noexcept { return ctx.core; }

  // Writes one line when `level` passes the logger's threshold; formats only
  // then. Defined in kelvoe/core/context/op_log.h.
  template <typename... Args>
  void Log(std::uint32_t level, std::source_location loc, fmt::format_string<Args...> format, Args&&... args);

  // The record of `service` after checking that the handle belongs to this
  // context. Defined in kelvoe/core/context/service.h.
  template <typename Req, typename Rsp>
  ServiceContext& GetServiceContext(res::Service<Req, Rsp> const& service,
                                    std::source_location loc = std::source_location::current());

  // Runs `task` on `executor` (null: a thread of the host's) once `delay` has
  // passed. Throws KelvoException when the host gave no timer.
  void RunAfter(std::chrono::nanoseconds delay, const kelvo_executor_base_t* executor, ExecutorTask task);

  // Read by the framework templates. The vectors only grow, during the
  // module's initialisation; nothing here is locked.
  std::int32_t const id;
  kelvo::CoreRef const core;
  std::vector<ServiceContext> service_contexts;
  std::vector<ChannelContext> channel_contexts;
  unifex::async_scope scope;
  bool trace_enabled;

 private:
  struct ExecutorEntry {
    std::string name;
    const kelvo_executor_base_t* raw;
  };

  Context(std::int32_t id, Environment env);

  std::function<const kelvo_executor_base_t*(std::string_view)> find_executor_;
  std::function<void(std::chrono::nanoseconds, const kelvo_executor_base_t*, ExecutorTask)> run_after_;
  std::mutex executors_mutex_;
  std::vector<ExecutorEntry> executors_;  // index = res::Executor::index
  std::once_flag end_once_;
};

}  // namespace kelvoe::core

namespace kelvoe::core::details {

// The framework context of the calling thread. One per thread per process.
extern thread_local ThreadContext g_thread_ctx;
// Set by the core on threads whose caller blocks on the result (no hop back).
[[gnu::tls_model("initial-exec")]] extern thread_local constinit bool g_thread_synchronized;

}  // namespace kelvoe::core::details
