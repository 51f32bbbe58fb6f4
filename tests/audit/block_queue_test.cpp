#include "kelvoe/container/block_queue.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvoe::container::BlockQueue;
using kelvoe::container::BlockQueueStoppedException;

TEST(BlockQueueTest, StoppedQueueRefusesDequeueButYieldsRemainingItemsInOrder) {
  BlockQueue<std::string> queue;
  queue.Enqueue("a");
  queue.Enqueue("b");
  queue.Stop();

  EXPECT_THROW(queue.Enqueue("c"), BlockQueueStoppedException);
  try {
    queue.Dequeue();
    FAIL() << "Dequeue on a stopped queue returned";
  } catch (BlockQueueStoppedException const& e) {
    EXPECT_STREQ(e.what(), "BlockQueue is stopped");
  }
  // Dequeue took nothing: the items are still there, oldest first.
  EXPECT_EQ(queue.TryDequeue(), "a");
  EXPECT_EQ(queue.TryDequeue(), "b");
  EXPECT_EQ(queue.TryDequeue(), std::nullopt);
}

TEST(BlockQueueTest, DequeueTakesItemsInOrderAndTryDequeueDoesNotBlockWhenEmpty) {
  BlockQueue<std::string> queue;
  EXPECT_EQ(queue.TryDequeue(), std::nullopt);
  queue.Enqueue("first");
  queue.Enqueue("second");
  EXPECT_EQ(queue.Dequeue(), "first");
  EXPECT_EQ(queue.TryDequeue(), "second");
}

TEST(BlockQueueTest, BlockedConsumerIsWokenByEnqueueAndLeavesWhenStopped) {
  BlockQueue<std::string> queue;
  std::promise<void> first_taken;
  auto consumer = std::async(std::launch::async, [&] {
    std::string got = queue.Dequeue();
    first_taken.set_value();
    try {
      queue.Dequeue();  // blocks on the empty queue until Stop
    } catch (BlockQueueStoppedException const&) {
      return got;
    }
    return std::string("no exception");
  });
  queue.Enqueue("item");
  first_taken.get_future().wait();
  queue.Stop();
  EXPECT_EQ(consumer.get(), "item");
}

TEST(BlockQueueTest, ItemsFromManyProducersAllArriveOnceEachInProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  BlockQueue<std::string> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kItems; ++i) queue.Enqueue(std::to_string(p) + ":" + std::to_string(i));
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kItems; ++n) {
    std::string item = queue.Dequeue();
    auto colon = item.find(':');
    int p = std::stoi(item.substr(0, colon));
    ASSERT_EQ(std::stoi(item.substr(colon + 1)), next[p]++) << "producer " << p;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.TryDequeue(), std::nullopt);
}

// Every round the producers add one item each while the consumer has just
// emptied the queue, so it goes to sleep again and again and each round
// depends on a wake-up from Enqueue. A lost wake-up shows as a stall, which
// the test bounds instead of hanging on it.
TEST(BlockQueueTest, ConsumerThatEmptiedTheQueueIsWokenForEveryNewItem) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 3000;
  BlockQueue<std::string> queue;
  std::barrier round(kProducers + 1);  // the producers and the consumer
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      try {
        for (int r = 0; r < kRounds; ++r) {
          queue.Enqueue(std::to_string(p) + ":" + std::to_string(r));
          round.arrive_and_wait();
        }
      } catch (BlockQueueStoppedException const&) {
        // The test gave up on a stalled consumer.
      }
    });
  }
  auto consumer = std::async(std::launch::async, [&] {
    std::vector<int> next(kProducers, 0);
    std::string error;
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kProducers; ++i) {
        std::string const item = queue.Dequeue();
        auto const colon = item.find(':');
        int const p = std::stoi(item.substr(0, colon));
        if (std::stoi(item.substr(colon + 1)) != next[p]++ && error.empty()) error = "out of order: " + item;
      }
      round.arrive_and_wait();
    }
    return error;
  });
  bool const finished = consumer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!finished) {
    // The consumer's Dequeue throws once stopped; the producers wait at the
    // barrier for it, so arrive in its place: their next Enqueue throws too.
    queue.Stop();
    round.arrive_and_drop();
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(finished) << "the consumer stalled: a wake-up was lost";
  EXPECT_EQ(consumer.get(), "");
  EXPECT_EQ(queue.TryDequeue(), std::nullopt);
}

}  // namespace
