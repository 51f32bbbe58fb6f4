/*
 * Checks how the Function wrapper stores, calls, moves and hands over a callable for three kinds
 * of ops. Allocation counts tell inline storage from heap storage, while live-object counts and
 * shared_ptr use counts show whether each move leaves exactly one owner. The hand-over tests go
 * through the raw record from Base, since building a Function from that pointer takes the callable
 * and empties the record.
 */
#include "kelvo/util/function.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "kelvo/c/context.h"
#include "support/alloc_counter.h"

namespace {

using ServiceFunc = kelvo::util::Function<kelvo_function_service_func_ops_t>;
using StatusCB = kelvo::util::Function<kelvo_function_rpc_callback_ops_t>;
using Task = kelvo::util::Function<kelvo_function_executor_task_ops_t>;

// Counts live objects, so a relocation that forgets to destroy its source, or
// destroys twice, shows up.
struct Tracked {
  // Static, so the counts carry over from one test to the next; a test that checks them resets
  // them first.
  static inline int live = 0;
  static inline int calls = 0;
  std::array<std::uint64_t, 2> payload{1, 2};

  Tracked() { ++live; }
  Tracked(const Tracked& o) noexcept : payload(o.payload) { ++live; }
  // A move adds a live object just as a copy does, so the count falls back only when the
  // moved-from object is destroyed too.
  Tracked(Tracked&& o) noexcept : payload(o.payload) { ++live; }
  ~Tracked() { --live; }
  void operator()(std::uint32_t) const { ++calls; }
};

// The size is N plus one pointer: with 8-byte pointers, N = 16 gives 24 bytes and N = 24 gives 32,
// one on each side of the inline limit.
template <std::size_t N>
struct Sized {
  std::array<unsigned char, N> bytes{};
  std::uint32_t* out;
  explicit Sized(std::uint32_t* o) : out(o) {}
  void operator()(std::uint32_t code) const { *out = code; }
};

TEST(Function, CallablesUpToTwentyFourBytesStayInline) {
  static_assert(sizeof(Sized<16>) == 24 && sizeof(Sized<24>) == 32);
  static_assert(StatusCB::kStoredInline<Sized<16>>);
  static_assert(!StatusCB::kStoredInline<Sized<24>>);

  std::uint32_t seen = 0;
  {
    kelvoe::test::AllocCounter counter;
    StatusCB inline_cb(Sized<16>{&seen});
    inline_cb(7);
    StatusCB moved(std::move(inline_cb));
    moved(8);
    EXPECT_EQ(counter.ThisThread(), 0u);
  }
  EXPECT_EQ(seen, 8u);
  {
    kelvoe::test::AllocCounter counter;
    StatusCB heap_cb(Sized<24>{&seen});
    StatusCB moved(std::move(heap_cb));
    moved(9);
    // The one allocation is for storing the callable; the move must hand that block on without
    // allocating another.
    EXPECT_EQ(counter.ThisThread(), 1u);
  }
  EXPECT_EQ(seen, 9u);
}

TEST(Function, InvokesEachKindWithItsArguments) {
  const kelvo_rpc_context_base_t ctx{nullptr, nullptr};
  int req = 0, rsp = 0;
  kelvo_function_base_t callback{};
  const void* seen[4] = {};
  ServiceFunc service([&](const kelvo_rpc_context_base_t* c, const void* q, void* r, kelvo_function_base_t* cb) {
    seen[0] = c;
    seen[1] = q;
    seen[2] = r;
    seen[3] = cb;
  });
  service(&ctx, &req, &rsp, &callback);
  EXPECT_EQ(seen[0], &ctx);
  EXPECT_EQ(seen[1], &req);
  EXPECT_EQ(seen[2], &rsp);
  EXPECT_EQ(seen[3], &callback);

  int runs = 0;
  Task task([&runs] { ++runs; });
  task();
  task();
  EXPECT_EQ(runs, 2);
}

TEST(Function, MovedFromIsEmptyAndSelfMoveKeepsTheCallable) {
  Tracked::live = 0;
  {
    StatusCB cb(Tracked{});
    EXPECT_TRUE(cb);
    StatusCB other(std::move(cb));
    EXPECT_TRUE(cb.Empty());
    // An empty Function has null ops in its record, so code that sees only the record can tell as
    // well.
    EXPECT_EQ(cb.Base()->ops, nullptr);
    EXPECT_TRUE(other);

    // The alias keeps the self-move out of the compiler's sight, which may otherwise warn about
    // it.
    auto& alias = other;
    other = std::move(alias);
    EXPECT_TRUE(other);
    EXPECT_EQ(Tracked::live, 1);

    StatusCB third(Tracked{});
    EXPECT_EQ(Tracked::live, 2);
    third = std::move(other);  // destroys third's own callable first
    EXPECT_EQ(Tracked::live, 1);
    EXPECT_TRUE(other.Empty());
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(Function, InlineRelocationLeavesExactlyOneLiveObject) {
  static_assert(StatusCB::kStoredInline<Tracked>);
  Tracked::live = 0;
  Tracked::calls = 0;
  auto shared = std::make_shared<int>(5);
  {
    StatusCB cb([s = shared](std::uint32_t) { ++*s; });
    StatusCB second(std::move(cb));
    StatusCB taken(second.Base());  // as a receiver behind a record entry would
    EXPECT_TRUE(second.Empty());
    // One count is shared itself and the other is the capture now in taken. A move that left its
    // source undestroyed would make it 3 or more.
    EXPECT_EQ(shared.use_count(), 2);
    taken(0);
    EXPECT_EQ(*shared, 6);

    StatusCB t(Tracked{});
    StatusCB t2(std::move(t));
    StatusCB t3(std::move(t2));
    EXPECT_EQ(Tracked::live, 1);
    t3(1);
    EXPECT_EQ(Tracked::calls, 1);
  }
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(Tracked::live, 0);
}

// A receiver behind a record entry, as the runtime would be: it either takes
// the callable over or only looks at it.
void Receive(kelvo_function_base_t* record, bool take, std::unique_ptr<Task>* kept) {
  // Without take, the record is left untouched and kept stays null, so the callable still belongs
  // to the caller.
  if (take) {
    *kept = std::make_unique<Task>(record);
  }
}

TEST(Function, CallerDestroysOnlyWhatTheReceiverDidNotTake) {
  struct Case {
    bool take;
    bool heap;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    Tracked::live = 0;
    std::unique_ptr<Task> kept;
    {
      // Tracked takes 16 bytes and fits inline; together with this 24-byte pad the capture is 40
      // bytes, which forces the heap.
      std::array<std::uint64_t, 3> pad{};
      Task task = c.heap ? Task([t = Tracked{}, pad] {}) : Task([t = Tracked{}] {});
      ASSERT_EQ(Tracked::live, 1);
      Receive(task.Base(), c.take, &kept);
      EXPECT_EQ(task.Empty(), c.take);
    }  // caller's clean-up
    // The caller's Function is gone by now, so a live object can only be the one held by kept.
    EXPECT_EQ(Tracked::live, c.take ? 1 : 0) << "take " << c.take << " heap " << c.heap;
    kept.reset();
    EXPECT_EQ(Tracked::live, 0);
  }
}

TEST(Function, TakingOverNullOrEmptyGivesEmpty) {
  StatusCB from_null(static_cast<kelvo_function_base_t*>(nullptr));
  EXPECT_TRUE(from_null.Empty());
  // Value-initialised, so its ops are null, which marks it as holding nothing.
  kelvo_function_base_t empty{};
  StatusCB from_empty(&empty);
  EXPECT_TRUE(from_empty.Empty());
}

}  // namespace
