#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "kelvoe/core/context.h"
#include "kelvoe/core/res.h"

namespace kelvoe::co {
template <typename T>
class Task;
}  // namespace kelvoe::co

namespace kelvoe::ctx {

// A named executor of the calling module. Starts unresolved (only the name
// set); it is a res::Executor and is passed wherever one is taken.
class Executor : public res::Executor {
 public:
  Executor() = default;
  explicit Executor(std::string name) { this->name = std::move(name); }

  // Runs the task that `f()` returns on this executor, later; does not wait.
  // Defined with the publishing templates (kelvoe/core/context/op_pub.h).
  template <typename F>
  void Post(F f, std::source_location loc = std::source_location::current()) const;
};

// The executor of `executor` in the calling thread's core context. Stops the
// process with "Broken context !" on a thread without one.
core::Context::OpExe exe(res::Executor const& executor, std::source_location loc = std::source_location::current());

// The log operation of the calling thread's core context (same stop).
core::Context::OpLog log(std::source_location loc = std::source_location::current());

// Completes after `duration`, suspending only the awaiting coroutine. It
// resumes on the executor of the awaiting task's thread context, or on the
// timer thread when that names none. A duration of zero or less still
// suspends once. When the awaiting task's stop token fires first (its core
// context ends, say), it completes as done at once, on the thread that asked
// for the stop, and so ends the awaiting task.
[[nodiscard]] co::Task<void> Sleep(std::chrono::nanoseconds const& duration,
                                   std::source_location loc = std::source_location::current());

// Gives the executor of the awaiting task's thread context the chance to run
// other work and resumes there; an executor that drops the resumption (it was
// stopped) ends the task as done. Without an executor the thread yields and
// the coroutine continues without suspending.
[[nodiscard]] co::Task<void> Yield(std::source_location loc = std::source_location::current());

namespace init {

// An executor handle for the executor of that name in the calling thread's
// core context, resolved now. Throws KelvoException for an unknown name.
ctx::Executor Executor(std::string_view const& name, std::source_location loc = std::source_location::current());

// The calling thread's core context; stops the process with "Broken context !"
// on a thread without one.
std::shared_ptr<core::Context> GetCorePtr(std::source_location loc = std::source_location::current());

}  // namespace init
}  // namespace kelvoe::ctx
