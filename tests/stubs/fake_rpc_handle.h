#pragma once

// A scripted RPC handle record: it records what the stubs hand it and lets a
// test decide how each call completes (inline, later, or never).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/c/records.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvo/util/function.h"

namespace kelvoe::test {

class FakeRpcHandle {
 public:
  enum class Completion {
    kInline,   // invoke the callback with `inline_code` before invoke returns
    kKeep,     // take the callback over; the test completes or drops it
    kDestroy,  // take the callback over and destroy it uninvoked
  };

  struct Registration {
    std::string name;
    const void* custom_type_support;
    const kelvo_type_support_base_t* req_type_support;
    const kelvo_type_support_base_t* rsp_type_support;
    kelvo_function_base_t* service_func;  // service registrations only
  };

  struct Call {
    std::string name;
    const kelvo_rpc_context_base_t* ctx;
    const void* req;
    void* rsp;
    // Meta key/values of the context as invoke saw them.
    std::map<std::string, std::string> meta;
  };

  FakeRpcHandle() = default;
  FakeRpcHandle(const FakeRpcHandle&) = delete;
  FakeRpcHandle& operator=(const FakeRpcHandle&) = delete;

  kelvo::rpc::RpcHandleRef Ref() const noexcept { return kelvo::rpc::RpcHandleRef(&record_); }

  // Registrations of these full names return false.
  std::set<std::string> refuse;
  Completion completion = Completion::kInline;
  std::uint32_t inline_code = 0;
  // False keeps invoke free of allocations of its own (for counting tests).
  bool record_calls = true;
  // Runs inside invoke right after an inline completion, before it returns.
  std::function<void()> after_inline;

  std::vector<Registration> services;
  std::vector<Registration> clients;
  std::vector<Call> calls;
  std::vector<kelvo::util::Function<kelvo_function_rpc_callback_ops_t>> kept;
  std::vector<std::pair<const kelvo_rpc_context_base_t*, const kelvo_rpc_context_base_t*>> inherited;

  // Completes the oldest kept call.
  void CompleteKept(std::uint32_t code) {
    auto cb = std::move(kept.front());
    kept.erase(kept.begin());
    cb(code);
  }

 private:
  static FakeRpcHandle& Self(void* impl) { return *static_cast<FakeRpcHandle*>(impl); }

  static std::map<std::string, std::string> MetaOf(const kelvo_rpc_context_base_t* ctx) {
    std::map<std::string, std::string> meta;
    if (ctx == nullptr) return meta;
    kelvo_string_view_list_t kv = ctx->ops->get_meta_key_values(ctx->impl);
    for (size_t i = 0; i + 1 < kv.len; i += 2) {
      meta.emplace(std::string(kv.data[i].str, kv.data[i].len), std::string(kv.data[i + 1].str, kv.data[i + 1].len));
    }
    return meta;
  }

  static bool RegisterService(void* impl, kelvo_string_view_t name, const void* custom,
                              const kelvo_type_support_base_t* req, const kelvo_type_support_base_t* rsp,
                              kelvo_function_base_t* func) {
    auto& self = Self(impl);
    std::string n(name.str, name.len);
    self.services.push_back({n, custom, req, rsp, func});
    return self.refuse.count(n) == 0;
  }

  static bool RegisterClient(void* impl, kelvo_string_view_t name, const void* custom,
                             const kelvo_type_support_base_t* req, const kelvo_type_support_base_t* rsp) {
    auto& self = Self(impl);
    std::string n(name.str, name.len);
    self.clients.push_back({n, custom, req, rsp, nullptr});
    return self.refuse.count(n) == 0;
  }

  static void Invoke(void* impl, kelvo_string_view_t name, const kelvo_rpc_context_base_t* ctx, const void* req,
                     void* rsp, kelvo_function_base_t* callback) {
    auto& self = Self(impl);
    if (self.record_calls) {
      self.calls.push_back({std::string(name.str, name.len), ctx, req, rsp, MetaOf(ctx)});
    }
    kelvo::util::Function<kelvo_function_rpc_callback_ops_t> cb(callback);
    switch (self.completion) {
      case Completion::kInline:
        cb(self.inline_code);
        if (self.after_inline) self.after_inline();
        break;
      case Completion::kKeep:
        self.kept.push_back(std::move(cb));
        break;
      case Completion::kDestroy:
        break;
    }
  }

  static void Inherit(void* impl, const kelvo_rpc_context_base_t* server, const kelvo_rpc_context_base_t* client) {
    Self(impl).inherited.emplace_back(server, client);
  }

  kelvo_rpc_handle_base_t record_{&RegisterService, &RegisterClient, &Invoke, &Inherit, this};
};

}  // namespace kelvoe::test
