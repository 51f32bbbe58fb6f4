/*
 * Fills the C records for a logger and a core with captureless lambdas, which find their way back
 * to the object through `impl`. A context from MakeContext() refers to the core record, and the
 * code under test reaches the logger and the RPC handle through it. Log lines may arrive from
 * several threads, so a mutex guards them and readers get copies. The object has to outlive
 * whatever still uses such a context.
 */
#pragma once

// A runtime core record for contexts that need an RPC handle the test
// scripts (or none at all); its logger keeps every line.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo/c/records.h"
#include "kelvo/core_ref.h"
#include "kelvoe/core/context.h"

namespace kelvoe::test {

struct LogLine {
  std::uint32_t level;
  std::string file;
  std::string function;
  std::string text;
};

class ScriptedCore {
 public:
  // `rpc` may be null: every use of the RPC handle then throws.
  explicit ScriptedCore(const kelvo_rpc_handle_base_t* rpc) : rpc_(rpc) {
    // The lowest level is reported so that no line is held back before it gets here.
    logger_.get_log_level = [](void*) { return KELVO_LOG_LEVEL_TRACE; };
    logger_.log = [](void* impl, kelvo_log_level_t level, std::uint32_t, const char* file, const char* function,
                     const char* data, std::size_t size) {
      auto* self = static_cast<ScriptedCore*>(impl);
      std::lock_guard lock(self->mutex_);
      // The text is built from pointer and size and needs no terminator, while `file` and
      // `function` are read as C strings and must not be null.
      self->lines_.push_back(LogLine{static_cast<std::uint32_t>(level), file, function, std::string(data, size)});
    };
    logger_.impl = this;
    core_.get_logger = [](void* impl) -> const kelvo_logger_base_t* {
      return &static_cast<ScriptedCore*>(impl)->logger_;
    };
    core_.get_rpc_handle = [](void* impl) { return static_cast<ScriptedCore*>(impl)->rpc_; };
    core_.get_channel_handle = [](void*) -> const kelvo_channel_handle_base_t* { return nullptr; };
    core_.impl = this;
  }
  // Both records point at this object, so a copy would carry pointers to the one it was copied
  // from.
  ScriptedCore(const ScriptedCore&) = delete;
  ScriptedCore& operator=(const ScriptedCore&) = delete;

  std::shared_ptr<core::Context> MakeContext() const {
    core::Context::Environment env;
    env.core = kelvo::CoreRef(&core_);
    return core::Context::Create(std::move(env));
  }

  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& line : lines_) texts.push_back(line.text);
    return texts;
  }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  const kelvo_rpc_handle_base_t* rpc_;
  kelvo_logger_base_t logger_{};
  kelvo_core_base_t core_{};
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace kelvoe::test
