/*
 * Confines a state-management node to one thread. Loop builds the node, takes jobs from the queue
 * in order and destroys the node at the end; Run queues a job and blocks until it has finished.
 * The lifecycle steps are all such jobs, while the callbacks given to Start and Stop run on the
 * caller's thread between them.
 */
#include "kelvoe/nsm/plugin.h"

#include <exception>
#include <future>
#include <utility>

namespace kelvoe::nsm {

Plugin::Plugin(host::Module const& module, sm::Node::Option option, std::set<std::string> modules)
    : option_(std::move(option)), modules_(std::move(modules)) {
  thread_ = std::thread([this, ctx = module.MakeThreadContext()]() mutable { Loop(std::move(ctx)); });
  // An empty job makes the constructor wait until Loop has built the node, so Node() never sees a
  // null pointer afterwards.
  Run([](sm::Node&) {});
}

Plugin::~Plugin() {
  if (started_ && !stopped_) {
    try {
      Stop();
    } catch (...) {
      // Nothing to report to from a destructor; the node still gets destroyed.
    }
  }
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Plugin::Loop(core::details::ThreadContext ctx) {
  host::ThreadScope scope(std::move(ctx));
  node_ = std::make_unique<sm::Node>();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Quitting takes effect only once the queue is empty, so jobs already queued still run.
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so other threads can queue work meanwhile.
    job();
  }
  // Done explicitly, while the thread context set by scope is still in place.
  node_.reset();
}

void Plugin::Run(std::function<void(sm::Node&)> fn) {
  std::promise<void> done;
  auto result = done.get_future();
  {
    std::lock_guard lock(mutex_);
    // Capturing by reference works because Run stays blocked on the result until the job has set
    // it. Run must not be called from within a job: the loop could not reach the new one, and both
    // would wait for ever.
    queue_.push_back([&] {
      try {
        fn(*node_);
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
  }
  wake_.notify_all();
  result.get();
}

void Plugin::Init() {
  // Set first, so the destructor also calls Stop after an Init that threw.
  started_ = true;
  Run([this](sm::Node& node) { node.Init(option_, modules_); });
}

void Plugin::StartPublishing() {
  Run([](sm::Node& node) { node.Start(); });
}

void Plugin::BeforeModulesStart() {
  Run([](sm::Node& node) { node.BeforeModulesStart(); });
}

void Plugin::AfterModulesStart() {
  Run([](sm::Node& node) { node.AfterModulesStart(); });
}

void Plugin::BeforeModulesShutdown() {
  Run([](sm::Node& node) { node.BeforeModulesShutdown(); });
}

void Plugin::Shutdown() {
  // Set first, so the destructor does not repeat a Shutdown that threw. If BeforeModulesShutdown
  // throws instead, the flag stays false and the destructor tries Stop again.
  stopped_ = true;
  Run([](sm::Node& node) { node.Shutdown(); });
}

void Plugin::Start(std::function<void()> const& start_modules) {
  Init();
  StartPublishing();
  BeforeModulesStart();
  if (start_modules) start_modules();
  AfterModulesStart();
}

void Plugin::Stop(std::function<void()> const& shutdown_modules) {
  BeforeModulesShutdown();
  if (shutdown_modules) shutdown_modules();
  Shutdown();
}

}  // namespace kelvoe::nsm
