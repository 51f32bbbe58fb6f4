#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/c/records.h"
#include "kelvo/core_ref.h"
#include "kelvo/loopback/logger.h"
#include "kelvo/loopback/runtime.h"
#include "kelvo/rpc/context.h"
#include "kelvo/util/function.h"
#include "kelvoe/core/context.h"

namespace kelvoe::service_test {

// Keeps the lines of a runtime logger for the life of the capture.
class LogCapture {
 public:
  struct Line {
    kelvo_log_level_t level;
    std::string text;
  };

  explicit LogCapture(kelvo::loopback::Logger& logger) : logger_(logger) {
    logger_.SetSink([this](kelvo::loopback::LogRecord const& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(Line{r.level, std::string(r.text)});
    });
  }
  ~LogCapture() { logger_.SetSink({}); }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // How many lines with this level and text arrived.
  int Count(kelvo_log_level_t level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto const& line : lines_) n += line.level == level && line.text == text ? 1 : 0;
    return n;
  }

 private:
  kelvo::loopback::Logger& logger_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

using ServiceFunc = kelvo::util::Function<kelvo_function_service_func_ops_t>;
using StatusCB = kelvo::util::Function<kelvo_function_rpc_callback_ops_t>;

// A runtime core whose RPC handle keeps the service callables registered with
// it, so a test can play the runtime and call them itself; lines go to the
// given loopback logger.
class CapturingCore {
 public:
  explicit CapturingCore(kelvo::loopback::Logger& logger) : logger_(logger.Record()) {
    rpc_.register_service_func = [](void* impl, kelvo_string_view_t name, const void*,
                                    const kelvo_type_support_base_t* req, const kelvo_type_support_base_t* rsp,
                                    kelvo_function_base_t* func) {
      auto* self = static_cast<CapturingCore*>(impl);
      std::unique_lock lock(self->mutex_);
      ++self->registrations;
      if (self->refuse || req == nullptr || rsp == nullptr) return false;
      std::string const key(name.str, name.len);
      if (self->keep_address) {
        self->kept_[key] = func;
      } else {
        self->services_[key] = ServiceFunc(func);
      }
      lock.unlock();
      if (self->on_register) self->on_register(key);
      return true;
    };
    rpc_.register_client_func = [](void* impl, kelvo_string_view_t, const void*, const kelvo_type_support_base_t*,
                                   const kelvo_type_support_base_t*) {
      auto* self = static_cast<CapturingCore*>(impl);
      std::lock_guard lock(self->mutex_);
      ++self->registrations;
      return !self->refuse;
    };
    rpc_.invoke = [](void*, kelvo_string_view_t, const kelvo_rpc_context_base_t*, const void*, void*,
                     kelvo_function_base_t*) {};
    rpc_.inherit_server_context = [](void*, const kelvo_rpc_context_base_t*, const kelvo_rpc_context_base_t*) {};
    rpc_.impl = this;
    core_.get_logger = [](void* impl) { return static_cast<CapturingCore*>(impl)->logger_; };
    core_.get_rpc_handle = [](void* impl) -> const kelvo_rpc_handle_base_t* {
      return &static_cast<CapturingCore*>(impl)->rpc_;
    };
    core_.get_channel_handle = [](void*) -> const kelvo_channel_handle_base_t* { return nullptr; };
    core_.impl = this;
  }
  CapturingCore(CapturingCore const&) = delete;
  CapturingCore& operator=(CapturingCore const&) = delete;

  // `find_executor` resolves executor names for the new context (none when
  // empty).
  std::shared_ptr<core::Context> MakeContext(
      std::function<const kelvo_executor_base_t*(std::string_view)> find_executor = {}) {
    core::Context::Environment env;
    env.core = kelvo::CoreRef(&core_);
    env.find_executor = std::move(find_executor);
    return core::Context::Create(std::move(env));
  }

  // The callable registered under `name`; null when there is none.
  ServiceFunc* Registered(std::string const& name) {
    std::lock_guard lock(mutex_);
    auto it = services_.find(name);
    return it == services_.end() ? nullptr : &it->second;
  }

  // The record a runtime that keeps the caller's callable (instead of taking
  // it over) was given under `name`; null when there is none.
  kelvo_function_base_t* Kept(std::string const& name) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(name);
    return it == kept_.end() ? nullptr : it->second;
  }

  // Set before registering: the handle then refuses.
  bool refuse = false;
  // Set before registering: the handle keeps the callable's address.
  bool keep_address = false;
  // Called inside each accepted registration, once the callable is stored:
  // a runtime that delivers a request before registration returns.
  std::function<void(std::string const& name)> on_register;
  int registrations = 0;

 private:
  const kelvo_logger_base_t* logger_;
  std::mutex mutex_;
  std::map<std::string, ServiceFunc> services_;
  std::map<std::string, kelvo_function_base_t*> kept_;
  kelvo_rpc_handle_base_t rpc_{};
  kelvo_core_base_t core_{};
};

// An executor that never runs what it is given: it leaves each task with the
// caller, which destroys it unrun, as a runtime does when it refuses work or
// is shutting down.
struct RefusingExecutor {
  RefusingExecutor() {
    record.execute = [](void* impl, kelvo_function_base_t*) { ++static_cast<RefusingExecutor*>(impl)->refused; };
    record.impl = this;
  }
  RefusingExecutor(RefusingExecutor const&) = delete;
  RefusingExecutor& operator=(RefusingExecutor const&) = delete;

  kelvo_executor_base_t record{};
  std::atomic<int> refused{0};
};

// What the runtime learns from one completion callback.
struct Completion {
  std::atomic<int> count{0};
  std::atomic<std::uint32_t> code{0};
  std::thread::id thread;
  std::promise<void> answered;

  void Wait() { answered.get_future().wait(); }
};

// Plays the runtime for one request: calls `func` the way a delivering
// thread does and returns when the service callable returns.
template <typename Req, typename Rsp>
void Deliver(ServiceFunc& func, kelvo::rpc::Context& ctx, Req const& req, Rsp& rsp, Completion& done) {
  StatusCB callback([c = &done](std::uint32_t code) noexcept {
    c->code = code;
    c->thread = std::this_thread::get_id();
    if (c->count.fetch_add(1) == 0) c->answered.set_value();
  });
  func(ctx.NativeHandle(), &req, &rsp, callback.Base());
}

// As Deliver, through a callable record the runtime did not take over.
template <typename Req, typename Rsp>
void DeliverTo(kelvo_function_base_t* record, kelvo::rpc::Context& ctx, Req const& req, Rsp& rsp, Completion& done) {
  StatusCB callback([c = &done](std::uint32_t code) noexcept {
    c->code = code;
    c->thread = std::this_thread::get_id();
    if (c->count.fetch_add(1) == 0) c->answered.set_value();
  });
  static_cast<kelvo_function_service_func_ops_t const*>(record->ops)
      ->invoke(&record->storage, ctx.NativeHandle(), &req, &rsp, callback.Base());
}

// One call through a loopback runtime's RPC handle with a context of its own,
// blocking until it completes; returns the status code.
template <typename Req, typename Rsp>
std::uint32_t RawInvoke(kelvo::loopback::Runtime& runtime, std::string_view name, Req const& req, Rsp& rsp,
                        kelvo::rpc::Context* ctx = nullptr) {
  kelvo::rpc::Context own;
  if (ctx == nullptr) ctx = &own;
  std::promise<std::uint32_t> result;
  StatusCB callback([&result](std::uint32_t code) noexcept { result.set_value(code); });
  auto const* rpc = kelvo::CoreRef(runtime.Core()).GetRpcHandle().NativeHandle();
  rpc->invoke(rpc->impl, kelvo_string_view_t{name.data(), name.size()}, ctx->NativeHandle(), &req, &rsp,
              callback.Base());
  return result.get_future().get();
}

}  // namespace kelvoe::service_test
