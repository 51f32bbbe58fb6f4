#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "kelvo/c/records.h"

namespace kelvo::loopback {

class Executor;
class Logger;
class Timer;

enum class DeliveryMode {
  kAsync,  // invoke returns at once; the call is delivered and completed on delivery threads
  kSync,   // the call is delivered inside invoke; a handler that finishes inline completes it there too
};

// The RPC handle behind kelvo_rpc_handle_base_t. Every call stays inside the
// process: the request is serialized with the caller's type support and the
// context's "kelvo-serialization_type" ("pb" when empty), deserialized with
// the server's type support, handed to the registered service function, and
// the server's response travels back the same way. The request bytes, the
// meta values and the timeout are captured inside invoke, so nothing of the
// caller's is touched after invoke returns except the response and the
// callback, and those only by the single completion that wins.
//
// A registered service callable is taken over (the passed record is left
// empty) and kept until the handle dies, so a request that arrives after the
// registering module is gone still finds a live callable. A second
// registration of a name is refused and leaves its callable with the caller.
// The service's completion callback may be invoked on any thread; destroying
// it unused answers the caller with kNoReply.
//
// A call's timeout is kept by the timer and completes the call (kTimeout)
// on a thread of its own, never on a delivery thread, so it arrives while
// every delivery thread is held by slow handlers (a caller's callback that
// blocks there holds up the timeouts after it). Whichever of reply,
// timeout and shutdown comes first completes the call; the others are
// dropped.
//
// Codes of failed calls: kelvo/loopback/status.h. Timeouts are in
// milliseconds; a context timeout of 0 means the default.
//
// Thread-safe. Made and shut down by Runtime.
class RpcHandle {
 public:
  struct Links {
    Logger* logger;
    Timer* timer;
    Executor* delivery;
    Executor* timeouts;  // runs the timer's timeout completions only
  };

  RpcHandle(Links links, DeliveryMode mode, std::chrono::milliseconds default_timeout);
  RpcHandle(const RpcHandle&) = delete;
  RpcHandle& operator=(const RpcHandle&) = delete;
  ~RpcHandle();

  // The record that the core's get_rpc_handle entry returns.
  const kelvo_rpc_handle_base_t* Record() const noexcept { return &record_; }

  void SetDeliveryMode(DeliveryMode mode) noexcept;
  DeliveryMode GetDeliveryMode() const noexcept;

  // For calls whose context names no timeout; 0 = such calls never time out.
  void SetDefaultTimeout(std::chrono::milliseconds timeout) noexcept;
  std::chrono::milliseconds DefaultTimeout() const noexcept;

  bool HasService(std::string_view full_name) const;
  bool HasClient(std::string_view full_name) const;

  // Calls invoked and not yet completed.
  std::size_t PendingCalls() const;

  // From now on invoke completes at once with kShutdown.
  void BeginShutdown() noexcept;

  // Completes every pending call with kShutdown on the calling thread and
  // forgets the timer, the delivery executor and the logger. Late completions
  // afterwards only release memory.
  void FinishShutdown() noexcept;

  // Shared with calls in flight, so that a late completion finds it alive.
  struct State;

 private:
  std::shared_ptr<State> state_;
  kelvo_rpc_handle_base_t record_;
};

}  // namespace kelvo::loopback
