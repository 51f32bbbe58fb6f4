/*
 * Builds a core record from callbacks that find the fake through their impl pointer, so a test can
 * create contexts on it and read back what they log. MakeContext passes the record on as Ref, and
 * log lines come back through the callback into a list guarded by a mutex. ScopedThreadContext
 * stands apart and swaps the thread context for a scope.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo/c/records.h"
#include "kelvo/core_ref.h"
#include "kelvoe/core/context.h"

namespace kelvoe::test {

// A runtime core record whose logger keeps every line it is given; the RPC
// and channel handles are absent.
class FakeCore {
 public:
  struct Line {
    std::uint32_t level;
    std::uint32_t line;
    std::string file;
    std::string function;
    std::string text;
  };

  FakeCore() {
    // The threshold is read on every call and without the mutex, so a test may change it after
    // making a context, but not while other threads log.
    logger_.get_log_level = [](void* impl) { return static_cast<FakeCore*>(impl)->threshold; };
    logger_.log = [](void* impl, kelvo_log_level_t level, std::uint32_t line, const char* file, const char* function,
                     const char* data, std::size_t size) {
      auto* self = static_cast<FakeCore*>(impl);
      std::lock_guard lock(self->mutex_);
      // The text is built from pointer and size and needs no terminator; file and function are
      // read as C strings and must not be null.
      self->lines_.push_back(Line{level, line, file, function, std::string(data, size)});
    };
    logger_.impl = this;
    core_.get_logger = [](void* impl) -> const kelvo_logger_base_t* { return &static_cast<FakeCore*>(impl)->logger_; };
    core_.get_rpc_handle = [](void*) -> const kelvo_rpc_handle_base_t* { return nullptr; };
    core_.get_channel_handle = [](void*) -> const kelvo_channel_handle_base_t* { return nullptr; };
    core_.impl = this;
  }
  // Both records point back at this object, so a copy's callbacks would write to the original.
  FakeCore(FakeCore const&) = delete;
  FakeCore& operator=(FakeCore const&) = delete;

  // The reference points into this object and is valid only while the fake lives.
  kelvo::CoreRef Ref() const noexcept { return kelvo::CoreRef(&core_); }

  std::shared_ptr<core::Context> MakeContext() {
    core::Context::Environment env;
    env.core = Ref();
    return core::Context::Create(std::move(env));
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  kelvo_log_level_t threshold = KELVO_LOG_LEVEL_INFO;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  kelvo_logger_base_t logger_{};
  kelvo_core_base_t core_{};
};

// Puts a thread context in place for a scope and restores the previous one.
class ScopedThreadContext {
 public:
  explicit ScopedThreadContext(core::details::ThreadContext ctx) : saved_(core::details::g_thread_ctx) {
    core::details::g_thread_ctx = std::move(ctx);
  }
  ~ScopedThreadContext() { core::details::g_thread_ctx = std::move(saved_); }
  ScopedThreadContext(ScopedThreadContext const&) = delete;
  ScopedThreadContext& operator=(ScopedThreadContext const&) = delete;

 private:
  core::details::ThreadContext saved_;
};

}  // namespace kelvoe::test
