/*
 * Checks how a context finds the record behind a service handle and how function names get their
 * prefix. A handle carries an index and the id of the context that made it; the id has to match
 * before the index means anything.
 */
#include "kelvoe/core/context/service.h"

#include <string>

#include <gtest/gtest.h>

#include "core/fake_core.h"
#include "kelvo/common/util/exception.h"

namespace kelvoe::core {
namespace {

struct Req {};
struct Rsp {};

// Returns the text of the ownership error, or "no error" when the handle was accepted.
std::string OwnershipError(Context& ctx, res::Service<Req, Rsp> const& service) {
  try {
    ctx.GetServiceContext(service);
  } catch (kelvo::common::util::KelvoException const& e) {
    return e.what();
  }
  return "no error";
}

TEST(GetServiceContextTest, ReturnsTheRecordOfItsOwnHandle) {
  test::FakeCore fake;
  auto ctx = fake.MakeContext();
  ctx->service_contexts.resize(2);
  res::Service<Req, Rsp> service;
  service.name = "pb:/b";
  service.index = 1;
  service.context_id = ctx->id;
  // Addresses are compared, to show that the stored record itself comes back and not a copy.
  EXPECT_EQ(&ctx->GetServiceContext(service), &ctx->service_contexts[1]);
  EXPECT_TRUE(fake.Lines().empty());
}

TEST(GetServiceContextTest, HandleOfAnotherContextNamesBothIds) {
  test::FakeCore fake;
  auto mine = fake.MakeContext();
  auto theirs = fake.MakeContext();
  ASSERT_NE(mine->id, theirs->id);
  // Index 0 is valid in the other context, so only the differing id makes the handle wrong.
  theirs->service_contexts.resize(1);
  res::Service<Req, Rsp> service;
  service.name = "pb:/x";
  service.index = 0;
  service.context_id = theirs->id;

  EXPECT_EQ(OwnershipError(*mine, service), fmt::format("Wrong use of res::Service [pb:/x], current context is [{}], "
                                                        "but yours is [{}].",
                                                        mine->id, theirs->id));
  auto lines = fake.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4u);
}

// A handle that was never set has an empty name and the context id -1, and is refused like a
// foreign one.
TEST(GetServiceContextTest, UnsetHandlePrintsMinusOne) {
  test::FakeCore fake;
  auto ctx = fake.MakeContext();
  EXPECT_EQ(OwnershipError(*ctx, res::Service<Req, Rsp>{}),
            fmt::format("Wrong use of res::Service [], current context is [{}], but yours is [-1].", ctx->id));
}

TEST(WrapRpcFuncNameTest, PrefixesTheSerializationType) {
  struct Case {
    std::string_view name;
    std::string_view wrapped;
  };
  // A missing leading slash is added and one already there is not doubled, so "x" and "/x" would
  // give the same result. Wrapping is not idempotent: "pb:/x" counts as a plain name and becomes
  // "pb:/pb:/x".
  const Case kCases[] = {
      {"/_/kelvoe/sm/rpc/module_state_switch/arm", "pb:/_/kelvoe/sm/rpc/module_state_switch/arm"},
      {"_/kelvoe/sm/rpc/module_state_switch/arm", "pb:/_/kelvoe/sm/rpc/module_state_switch/arm"},
      {"x", "pb:/x"},
      {"", "pb:/"},
      {"/", "pb:/"},
      {"pb:/x", "pb:/pb:/x"},
  };
  for (auto const& c : kCases) {
    EXPECT_EQ(details::WrapRpcFuncName<Req>(c.name), c.wrapped) << "name '" << c.name << "'";
  }
}

}  // namespace
}  // namespace kelvoe::core
