#include "kelvo/loopback/rpc_handle.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "c_strings.h"
#include "kelvo/common/util/string_hash.h"
#include "kelvo/loopback/buffer_array.h"
#include "kelvo/loopback/executor.h"
#include "kelvo/loopback/logger.h"
#include "kelvo/loopback/status.h"
#include "kelvo/loopback/timer.h"
#include "kelvo/rpc/context.h"
#include "kelvo/util/function.h"

namespace kelvo::loopback {
namespace {

using Callback = kelvo::util::Function<kelvo_function_rpc_callback_ops_t>;
using ServiceFunc = kelvo::util::Function<kelvo_function_service_func_ops_t>;
using Task = Executor::Task;

constexpr std::string_view kTracePrefix = "kelvo_otp-";
// Longer timeouts are as good as none, and this keeps deadline arithmetic in range.
constexpr std::uint64_t kLongestTimeoutMs = 100ULL * 365 * 24 * 3600 * 1000;
constexpr std::string_view kStartNewTraceKey = "kelvo_otp-start_new_trace";

struct ServiceEntry {
  const kelvo_type_support_base_t* req_ts;
  const kelvo_type_support_base_t* rsp_ts;
  // Taken over at registration, so that it stays callable for as long as the
  // runtime lives, whatever happens to the registering module.
  ServiceFunc func;
};

struct ClientEntry {
  const kelvo_type_support_base_t* req_ts;
  const kelvo_type_support_base_t* rsp_ts;
};

// The caller's side of one call. Whoever flips `done` first completes it:
// only that completion touches the caller's response and callback.
struct ClientCall {
  std::string name;
  std::string serialization_type;
  void* rsp = nullptr;
  const kelvo_type_support_base_t* rsp_ts = nullptr;
  Callback callback;
  std::uint64_t id = 0;
  // 0 while no timeout is armed; written once before the call is delivered,
  // read and cleared by the winning completion (acq_rel exchange).
  std::atomic<Timer::Id> timer_id{0};
  // false until completed; acq_rel exchange decides the single winner.
  std::atomic<bool> done{false};
};

// What invoke hands to the delivery thread.
struct Delivery {
  std::shared_ptr<ClientCall> call;
  std::shared_ptr<ServiceEntry> service;
  BufferArray payload;
  MetaValues meta;
  std::uint64_t timeout_ms = 0;
};

struct Completion {
  std::shared_ptr<ClientCall> call;
  std::uint32_t code = 0;
  BufferArray payload;
};

}  // namespace

struct RpcHandle::State : std::enable_shared_from_this<RpcHandle::State> {
  State(Links links, DeliveryMode mode, std::chrono::milliseconds timeout)
      : links(links), mode(mode), default_timeout_ms(timeout.count()) {}

  bool RegisterService(std::string_view name, const kelvo_type_support_base_t* req_ts,
                       const kelvo_type_support_base_t* rsp_ts, kelvo_function_base_t* func) noexcept;
  bool RegisterClient(std::string_view name, const kelvo_type_support_base_t* req_ts,
                      const kelvo_type_support_base_t* rsp_ts) noexcept;
  void Invoke(std::string_view name, const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp,
              kelvo_function_base_t* callback) noexcept;
  void InheritServerContext(const kelvo_rpc_context_base_t* server, const kelvo_rpc_context_base_t* client) noexcept;

  void Deliver(Delivery& delivery) noexcept;
  // Completes `call` now (sync mode) or on a delivery thread.
  void Finish(std::shared_ptr<ClientCall> call, std::uint32_t code, BufferArray payload) noexcept;
  // Completes `call` on the calling thread when nobody did before; returns
  // whether this was the completion.
  bool Complete(const std::shared_ptr<ClientCall>& call, std::uint32_t code, BufferArray* payload) noexcept;
  void Track(const std::shared_ptr<ClientCall>& call, std::uint64_t timeout_ms);
  // Runs `task` on a delivery thread, or right here once the delivery threads are gone.
  void Post(Task task) noexcept;
  void Log(kelvo_log_level_t level, std::initializer_list<std::string_view> parts,
           std::source_location loc = std::source_location::current()) noexcept;

  mutable std::mutex registry_mutex;
  std::unordered_map<std::string, std::shared_ptr<ServiceEntry>, common::util::StringHash, std::equal_to<>> services;
  std::unordered_map<std::string, ClientEntry, common::util::StringHash, std::equal_to<>> clients;

  mutable std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ClientCall>> pending;
  std::uint64_t next_id = 1;

  // Guards `links`, which FinishShutdown clears: everything that reaches the
  // runtime's threads or logger holds it for that moment.
  std::mutex links_mutex;
  Links links;

  std::atomic<DeliveryMode> mode;
  std::atomic<std::int64_t> default_timeout_ms;
  // false until BeginShutdown; relaxed: invoke racing the shutdown may go either way.
  std::atomic<bool> stopping{false};
};

namespace {

// The server's side of one call: the runtime-owned request, response and
// context handed to the service function, and the way back to the caller.
struct ServerCall {
  std::shared_ptr<RpcHandle::State> state;
  std::shared_ptr<ClientCall> client;
  std::shared_ptr<ServiceEntry> service;
  void* req = nullptr;
  void* rsp = nullptr;
  kelvo::rpc::Context ctx;
  bool offered = false;  // the service function was called; written before the completion exists
  // false until the service's completion callback ran; exchange guards a repeated invocation.
  std::atomic<bool> answered{false};

  ServerCall(std::shared_ptr<RpcHandle::State> s, std::shared_ptr<ClientCall> c, std::shared_ptr<ServiceEntry> e)
      : state(std::move(s)), client(std::move(c)), service(std::move(e)) {}
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  ~ServerCall() {
    if (offered && !answered.load(std::memory_order_acquire)) {
      state->Log(KELVO_LOG_LEVEL_WARN, {"RPC function [", client->name, "] dropped its reply."});
      state->Finish(client, status::kNoReply, BufferArray());
    }
    if (req != nullptr) {
      service->req_ts->destroy(service->req_ts->impl, req);
    }
    if (rsp != nullptr) {
      service->rsp_ts->destroy(service->rsp_ts->impl, rsp);
    }
  }

  void Answer(std::uint32_t code) noexcept {
    if (answered.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    BufferArray payload;
    if (code == 0) {
      const auto* ts = service->rsp_ts;
      bool ok = false;
      try {
        ok = ts->serialize(ts->impl, ToC(client->serialization_type), rsp, MallocBufferArrayAllocator(),
                           payload.Record());
      } catch (...) {
      }
      if (!ok) {
        state->Log(KELVO_LOG_LEVEL_WARN,
                   {"Failed to serialize the response of [", client->name, "] as [", client->serialization_type, "]."});
        payload.Clear();
        code = status::kSerializeFailed;
      }
    }
    state->Finish(client, code, std::move(payload));
  }
};

// The completion callback handed to the service function (16 bytes: stored
// inside the callable record).
struct Reply {
  std::shared_ptr<ServerCall> call;
  void operator()(std::uint32_t code) const noexcept { call->Answer(code); }
};

}  // namespace

bool RpcHandle::State::RegisterService(std::string_view name, const kelvo_type_support_base_t* req_ts,
                                       const kelvo_type_support_base_t* rsp_ts, kelvo_function_base_t* func) noexcept {
  if (req_ts == nullptr || rsp_ts == nullptr || func == nullptr || func->ops == nullptr) {
    return false;
  }
  try {
    auto entry = std::make_shared<ServiceEntry>(ServiceEntry{req_ts, rsp_ts, ServiceFunc()});
    std::unique_lock lock(registry_mutex);
    if (!services.try_emplace(std::string(name), entry).second) {
      lock.unlock();
      Log(KELVO_LOG_LEVEL_WARN, {"RPC function [", name, "] is already registered."});
      return false;
    }
    // Taken over only once nothing can fail any more, so a refused
    // registration leaves the callable with the caller.
    entry->func = ServiceFunc(func);
    return true;
  } catch (...) {
    return false;
  }
}

bool RpcHandle::State::RegisterClient(std::string_view name, const kelvo_type_support_base_t* req_ts,
                                      const kelvo_type_support_base_t* rsp_ts) noexcept {
  if (req_ts == nullptr || rsp_ts == nullptr) {
    return false;
  }
  try {
    std::lock_guard lock(registry_mutex);
    clients.insert_or_assign(std::string(name), ClientEntry{req_ts, rsp_ts});
    return true;
  } catch (...) {
    return false;
  }
}

void RpcHandle::State::Invoke(std::string_view name, const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp,
                              kelvo_function_base_t* callback) noexcept {
  Callback cb(callback);
  if (cb.Empty()) {
    return;
  }
  if (stopping.load(std::memory_order_relaxed)) {
    cb(status::kShutdown);
    return;
  }
  std::shared_ptr<ClientCall> call;
  try {
    call = std::make_shared<ClientCall>();
    call->callback = std::move(cb);
    call->name.assign(name);
    call->rsp = rsp;

    auto delivery = std::make_unique<Delivery>();
    delivery->call = call;
    std::string_view serialization_type;
    if (ctx != nullptr && ctx->ops != nullptr) {
      serialization_type = FromC(ctx->ops->get_meta_value(ctx->impl, ToC(kSerializationTypeKey)));
      delivery->timeout_ms = ctx->ops->get_timeout(ctx->impl);
      delivery->meta = CopyMeta(ctx->ops->get_meta_key_values(ctx->impl));
    }
    call->serialization_type.assign(serialization_type.empty() ? kDefaultSerializationType : serialization_type);
    if (delivery->timeout_ms == 0) {
      delivery->timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, default_timeout_ms.load()));
    }
    delivery->timeout_ms = std::min(delivery->timeout_ms, kLongestTimeoutMs);

    std::optional<ClientEntry> client;
    {
      std::lock_guard lock(registry_mutex);
      if (auto it = services.find(name); it != services.end()) {
        delivery->service = it->second;
      }
      if (auto it = clients.find(name); it != clients.end()) {
        client = it->second;
      }
    }
    if (delivery->service == nullptr) {
      Log(KELVO_LOG_LEVEL_WARN, {"Unknown RPC function [", call->name, "]."});
      Finish(std::move(call), status::kUnknownFunction, BufferArray());
      return;
    }
    // Without a client registration the server's types stand for the caller's.
    const kelvo_type_support_base_t* req_ts = client ? client->req_ts : delivery->service->req_ts;
    call->rsp_ts = client ? client->rsp_ts : delivery->service->rsp_ts;

    bool serialized = false;
    try {
      serialized = req_ts->serialize(req_ts->impl, ToC(call->serialization_type), req, MallocBufferArrayAllocator(),
                                     delivery->payload.Record());
    } catch (...) {
    }
    if (!serialized) {
      Log(KELVO_LOG_LEVEL_WARN,
          {"Failed to serialize the request of [", call->name, "] as [", call->serialization_type, "]."});
      Finish(std::move(call), status::kSerializeFailed, BufferArray());
      return;
    }

    Track(call, delivery->timeout_ms);
    Task task([self = shared_from_this(), d = std::move(delivery)]() noexcept { self->Deliver(*d); });
    if (mode.load(std::memory_order_relaxed) == DeliveryMode::kSync) {
      task();
    } else {
      Post(std::move(task));
    }
  } catch (...) {
    // Out of memory: complete what could be started, else the bare callback.
    if (call != nullptr) {
      Complete(call, status::kInternal, nullptr);
    } else if (!cb.Empty()) {
      cb(status::kInternal);
    }
  }
}

void RpcHandle::State::Deliver(Delivery& d) noexcept {
  const std::shared_ptr<ServiceEntry>& service = d.service;
  std::shared_ptr<ServerCall> server;
  try {
    server = std::make_shared<ServerCall>(shared_from_this(), d.call, service);
    server->req = service->req_ts->create(service->req_ts->impl);
    server->rsp = service->rsp_ts->create(service->rsp_ts->impl);
    if (server->req == nullptr || server->rsp == nullptr) {
      Complete(d.call, status::kInternal, nullptr);
      return;
    }
    bool parsed = false;
    try {
      parsed = service->req_ts->deserialize(service->req_ts->impl, ToC(d.call->serialization_type), d.payload.View(),
                                            server->req);
    } catch (...) {
    }
    if (!parsed) {
      Log(KELVO_LOG_LEVEL_WARN,
          {"Failed to deserialize the request of [", d.call->name, "] as [", d.call->serialization_type, "]."});
      Complete(d.call, status::kDeserializeFailed, nullptr);
      return;
    }
    for (const auto& [key, value] : d.meta) {
      server->ctx.SetMetaValue(key, value);
    }
    // The server sees how its request was encoded, also when the caller left it to the default.
    server->ctx.SetMetaValue(kSerializationTypeKey, d.call->serialization_type);
    const kelvo_rpc_context_base_t* ctx = server->ctx.NativeHandle();
    ctx->ops->set_timeout(ctx->impl, d.timeout_ms);

    Callback reply(Reply{server});
    server->offered = true;
    service->func(ctx, static_cast<const void*>(server->req), server->rsp, reply.Base());
    // `reply` still holding the callable means the service did not keep it:
    // destroying it here answers the caller with kNoReply unless it replied.
  } catch (...) {
    Complete(d.call, status::kInternal, nullptr);
  }
}

void RpcHandle::State::Finish(std::shared_ptr<ClientCall> call, std::uint32_t code, BufferArray payload) noexcept {
  if (mode.load(std::memory_order_relaxed) == DeliveryMode::kSync) {
    Complete(call, code, &payload);
    return;
  }
  try {
    // Allocated before anything is moved in, so a failure leaves call and payload here.
    auto completion = std::make_unique<Completion>();
    completion->call = call;
    completion->code = code;
    completion->payload = std::move(payload);
    Post(Task([self = shared_from_this(), c = std::move(completion)]() noexcept {
      self->Complete(c->call, c->code, &c->payload);
    }));
  } catch (...) {
    if (call != nullptr) {
      Complete(call, code, &payload);
    }
  }
}

bool RpcHandle::State::Complete(const std::shared_ptr<ClientCall>& call, std::uint32_t code,
                                BufferArray* payload) noexcept {
  if (call->done.exchange(true, std::memory_order_acq_rel)) {
    return false;
  }
  if (const Timer::Id timer_id = call->timer_id.exchange(0, std::memory_order_acq_rel); timer_id != 0) {
    std::lock_guard lock(links_mutex);
    if (links.timer != nullptr) {
      links.timer->Cancel(timer_id);
    }
  }
  {
    std::lock_guard lock(pending_mutex);
    pending.erase(call->id);
  }
  if (code == 0 && payload != nullptr) {
    bool parsed = false;
    try {
      parsed = call->rsp_ts->deserialize(call->rsp_ts->impl, ToC(call->serialization_type), payload->View(), call->rsp);
    } catch (...) {
    }
    if (!parsed) {
      Log(KELVO_LOG_LEVEL_WARN,
          {"Failed to deserialize the response of [", call->name, "] as [", call->serialization_type, "]."});
      code = status::kDeserializeFailed;
    }
  }
  Callback callback = std::move(call->callback);
  callback(code);
  return true;
}

void RpcHandle::State::Track(const std::shared_ptr<ClientCall>& call, std::uint64_t timeout_ms) {
  {
    std::lock_guard lock(pending_mutex);
    call->id = next_id++;
    pending.emplace(call->id, call);
  }
  if (timeout_ms == 0) {
    return;
  }
  Task timeout([state = weak_from_this(), weak = std::weak_ptr<ClientCall>(call)]() noexcept {
    auto self = state.lock();
    auto c = weak.lock();
    if (self != nullptr && c != nullptr && self->Complete(c, status::kTimeout, nullptr)) {
      self->Log(KELVO_LOG_LEVEL_WARN, {"RPC call [", c->name, "] timed out."});
    }
  });
  std::lock_guard lock(links_mutex);
  // Not on the delivery threads: handlers that hold all of them must not
  // hold back the timeout as well.
  if (links.timer != nullptr && links.timeouts != nullptr) {
    call->timer_id.store(
        links.timer->After(std::chrono::milliseconds(timeout_ms), links.timeouts->Record(), std::move(timeout)),
        std::memory_order_release);
  }
}

void RpcHandle::State::Post(Task task) noexcept {
  {
    std::lock_guard lock(links_mutex);
    if (links.delivery != nullptr && links.delivery->TryExecute(task)) {
      return;
    }
  }
  task();
}

void RpcHandle::State::Log(kelvo_log_level_t level, std::initializer_list<std::string_view> parts,
                           std::source_location loc) noexcept {
  std::lock_guard lock(links_mutex);
  if (links.logger != nullptr) {
    links.logger->Log(level, parts, loc);
  }
}

void RpcHandle::State::InheritServerContext(const kelvo_rpc_context_base_t* server,
                                            const kelvo_rpc_context_base_t* client) noexcept {
  if (server == nullptr || server->ops == nullptr || client == nullptr || client->ops == nullptr) {
    return;
  }
  try {
    // Copied first: the listing is the server context's scratch space.
    const MetaValues meta = CopyMeta(server->ops->get_meta_key_values(server->impl));
    for (const auto& [key, value] : meta) {
      // A request to start a trace concerns one call; it is not passed on.
      if (key.starts_with(kTracePrefix) && key != kStartNewTraceKey) {
        client->ops->set_meta_value(client->impl, ToC(key), ToC(value));
      }
    }
  } catch (...) {
  }
}

namespace {

RpcHandle::State& StateOf(void* impl) { return *static_cast<RpcHandle::State*>(impl); }

bool RegisterServiceEntry(void* impl, kelvo_string_view_t name, const void*, const kelvo_type_support_base_t* req_ts,
                          const kelvo_type_support_base_t* rsp_ts, kelvo_function_base_t* func) {
  return StateOf(impl).RegisterService(FromC(name), req_ts, rsp_ts, func);
}

bool RegisterClientEntry(void* impl, kelvo_string_view_t name, const void*, const kelvo_type_support_base_t* req_ts,
                         const kelvo_type_support_base_t* rsp_ts) {
  return StateOf(impl).RegisterClient(FromC(name), req_ts, rsp_ts);
}

void InvokeEntry(void* impl, kelvo_string_view_t name, const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp,
                 kelvo_function_base_t* callback) {
  StateOf(impl).Invoke(FromC(name), ctx, req, rsp, callback);
}

void InheritEntry(void* impl, const kelvo_rpc_context_base_t* server, const kelvo_rpc_context_base_t* client) {
  StateOf(impl).InheritServerContext(server, client);
}

}  // namespace

RpcHandle::RpcHandle(Links links, DeliveryMode mode, std::chrono::milliseconds default_timeout)
    : state_(std::make_shared<State>(links, mode, default_timeout)),
      record_{&RegisterServiceEntry, &RegisterClientEntry, &InvokeEntry, &InheritEntry, state_.get()} {}

RpcHandle::~RpcHandle() {
  BeginShutdown();
  FinishShutdown();
}

void RpcHandle::SetDeliveryMode(DeliveryMode mode) noexcept { state_->mode.store(mode, std::memory_order_relaxed); }

DeliveryMode RpcHandle::GetDeliveryMode() const noexcept { return state_->mode.load(std::memory_order_relaxed); }

void RpcHandle::SetDefaultTimeout(std::chrono::milliseconds timeout) noexcept {
  state_->default_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds RpcHandle::DefaultTimeout() const noexcept {
  return std::chrono::milliseconds(state_->default_timeout_ms.load(std::memory_order_relaxed));
}

bool RpcHandle::HasService(std::string_view full_name) const {
  std::lock_guard lock(state_->registry_mutex);
  return state_->services.find(full_name) != state_->services.end();
}

bool RpcHandle::HasClient(std::string_view full_name) const {
  std::lock_guard lock(state_->registry_mutex);
  return state_->clients.find(full_name) != state_->clients.end();
}

std::size_t RpcHandle::PendingCalls() const {
  std::lock_guard lock(state_->pending_mutex);
  return state_->pending.size();
}

void RpcHandle::BeginShutdown() noexcept { state_->stopping.store(true, std::memory_order_relaxed); }

void RpcHandle::FinishShutdown() noexcept {
  std::unordered_map<std::uint64_t, std::shared_ptr<ClientCall>> left;
  {
    std::lock_guard lock(state_->pending_mutex);
    left.swap(state_->pending);
  }
  for (auto& [id, call] : left) {
    state_->Complete(call, status::kShutdown, nullptr);
  }
  std::lock_guard lock(state_->links_mutex);
  state_->links = Links{nullptr, nullptr, nullptr, nullptr};
}

}  // namespace kelvo::loopback
