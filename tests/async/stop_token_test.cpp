#include <unifex/inplace_stop_token.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using unifex::inplace_stop_callback;
using unifex::inplace_stop_source;
using unifex::inplace_stop_token;

TEST(InplaceStopToken, DefaultTokenNeverStops) {
  inplace_stop_token token;
  EXPECT_FALSE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  bool called = false;
  inplace_stop_callback cb(token, [&]() noexcept { called = true; });
  EXPECT_FALSE(called);
}

TEST(InplaceStopToken, RequestStopRunsEachRegisteredCallbackOnce) {
  inplace_stop_source source;
  int a = 0;
  int b = 0;
  int removed = 0;
  inplace_stop_callback ca(source.get_token(), [&]() noexcept { ++a; });
  std::optional<inplace_stop_callback<std::function<void()>>> gone;
  gone.emplace(source.get_token(), [&] { ++removed; });
  inplace_stop_callback cb(source.get_token(), [&]() noexcept { ++b; });
  gone.reset();  // deregistered before the stop: never runs

  EXPECT_FALSE(source.stop_requested());
  EXPECT_TRUE(source.request_stop());
  EXPECT_TRUE(source.get_token().stop_requested());
  EXPECT_FALSE(source.request_stop());  // a second request changes nothing
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(removed, 0);
}

TEST(InplaceStopToken, CallbackRegisteredAfterStopRunsInsideItsConstructor) {
  inplace_stop_source source;
  source.request_stop();
  bool called = false;
  inplace_stop_callback cb(source.get_token(), [&]() noexcept { called = true; });
  EXPECT_TRUE(called);
}

TEST(InplaceStopToken, CallbackMayDestroyItselfWhileRunning) {
  inplace_stop_source source;
  using Cb = inplace_stop_callback<std::function<void()>>;
  std::unique_ptr<Cb> self;
  int after = 0;
  self = std::make_unique<Cb>(source.get_token(), [&] { self.reset(); });
  inplace_stop_callback later(source.get_token(), [&]() noexcept { ++after; });
  source.request_stop();
  EXPECT_EQ(self, nullptr);
  EXPECT_EQ(after, 1);
}

// Destroying a callback while another thread runs it waits for it to return,
// so the callback never touches freed state.
TEST(InplaceStopToken, DestructorWaitsForCallbackRunningOnAnotherThread) {
  inplace_stop_source source;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto cb = std::make_unique<inplace_stop_callback<std::function<void()>>>(source.get_token(), [&] {
    entered = true;
    while (!release) {
      std::this_thread::yield();
    }
    finished = true;
  });
  std::thread stopper([&] { source.request_stop(); });
  while (!entered) {
    std::this_thread::yield();
  }
  std::thread destroyer([&] {
    cb.reset();
    EXPECT_TRUE(finished);
  });
  release = true;
  destroyer.join();
  stopper.join();
}

// Callbacks coming and going on several threads while another one stops:
// each runs at most once, one made after the stop runs inside its
// constructor, and what it wrote is visible once its destructor returns.
TEST(InplaceStopToken, ConcurrentRegistrationAndStop) {
  for (int round = 0; round < 50; ++round) {
    inplace_stop_source source;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          int runs = 0;
          const bool stopped_before = source.stop_requested();
          {
            inplace_stop_callback cb(source.get_token(), [&]() noexcept { ++runs; });
            if (stopped_before) {
              EXPECT_EQ(runs, 1);
            }
          }
          EXPECT_LE(runs, 1);
        }
      });
    }
    source.request_stop();
    for (auto& t : threads) {
      t.join();
    }
  }
}

}  // namespace
