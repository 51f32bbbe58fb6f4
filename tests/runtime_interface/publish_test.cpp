/*
 * Runs Publish against a fake publisher and checks the message type name, the serialization type
 * written into the context, and the message address passed on. The cases cover a caller's context,
 * no context, null references and a record without ops. The last test shows that, once the type
 * name has been built, publishing allocates nothing.
 */
#include "kelvo/channel/publish.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_runtime.h"
#include "kelvo/channel/context.h"
#include "pontix/protocol/sm/sm_channel.pb.h"
#include "support/alloc_counter.h"

namespace {

using pontix::protocol::SmNodeStateChannel;
using Meta = std::vector<std::pair<std::string, std::string>>;

struct PublishTest : testing::Test {
  kelvo_test::FakePublisher fake;
  kelvo::channel::PublisherRef publisher{&fake.record};
  SmNodeStateChannel msg;
};

TEST_F(PublishTest, SerializationTypeOfTheCallerContext) {
  struct Case {
    const char* given;  // null: not set at all
    const char* sent;
  };
  // An empty type counts as missing, so both are sent as pb, while json is kept although the
  // message is a protobuf one. The result is written back into the caller's context.
  for (const Case c : {Case{"json", "json"}, Case{"pb", "pb"}, Case{"", "pb"}, Case{nullptr, "pb"}}) {
    kelvo::channel::Context ctx;
    ctx.SetMetaValue("kelvo_otp-traceparent", "t");
    if (c.given != nullptr) {
      ctx.SetMetaValue("kelvo-serialization_type", c.given);
    }
    kelvo::channel::Publish(publisher, ctx.NativeHandle(), msg);
    EXPECT_EQ(fake.ctx, ctx.NativeHandle());
    EXPECT_EQ(fake.msg, &msg);
    const kelvo::channel::ContextRef ref = ctx.NativeHandle();
    EXPECT_EQ(ref.GetMetaValue("kelvo-serialization_type"), c.sent);
    EXPECT_EQ(ref.GetMetaValue("kelvo_otp-traceparent"), "t");
  }
}

TEST_F(PublishTest, WithoutAContextPublishesAFreshOneSayingPb) {
  kelvo::channel::Publish(publisher, {}, msg);
  ASSERT_NE(fake.ctx, nullptr);
  // Checked through the copies made during the call, because the fresh context need not exist once
  // Publish has returned.
  EXPECT_EQ(fake.seen_meta, (Meta{{"kelvo-serialization_type", "pb"}}));
  EXPECT_EQ(fake.msg, &msg);
}

TEST_F(PublishTest, TypeNameIsTheSameStringEveryTime) {
  kelvo::channel::Publish(publisher, {}, msg);
  EXPECT_EQ(fake.msg_type, "pb:pontix.protocol.SmNodeStateChannel");
  const std::string first = fake.msg_type;
  kelvo::channel::Publish(publisher, {}, msg);
  EXPECT_EQ(fake.msg_type, first);
}

TEST_F(PublishTest, NullReferences) {
  kelvo::channel::Context ctx;
  EXPECT_THROW(kelvo::channel::Publish(kelvo::channel::PublisherRef(), ctx.NativeHandle(), msg),
               kelvo::common::util::KelvoException);
  EXPECT_EQ(kelvo::channel::ContextRef(ctx.NativeHandle()).GetMetaValue("kelvo-serialization_type"), "pb")
      << "the type is set before the publisher is used";
  EXPECT_THROW(kelvo::channel::Publish(kelvo::channel::PublisherRef(), {}, msg), kelvo::common::util::KelvoException);

  // This reference is not null, but with no ops there is nothing to set the type with, so Publish
  // throws before it reaches the publisher.
  const kelvo_channel_context_base_t no_ops{nullptr, nullptr};
  EXPECT_THROW(kelvo::channel::Publish(publisher, &no_ops, msg), kelvo::common::util::KelvoException);
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(PublishTest, AllocatesNothingAfterFirstUse) {
  kelvo::channel::Publish(publisher, {}, msg);  // builds the type name
  fake.ctx = nullptr;
  // The fake's listing keeps copies; count only what Publish itself does.
  kelvo_test::FakePublisher quiet;
  // Only the publish entry is replaced; impl still points at quiet, so the cast holds.
  quiet.record.publish = [](void* impl, kelvo_string_view_t, const kelvo_channel_context_base_t* ctx, const void*) {
    static_cast<kelvo_test::FakePublisher*>(impl)->ctx = ctx;
  };
  const kelvo::channel::PublisherRef ref(&quiet.record);
  // Built before the counter starts, so just the two Publish calls are measured: one that adds the
  // type to this context and one that makes its own.
  kelvo::channel::Context ctx;
  kelvoe::test::AllocCounter counter;
  kelvo::channel::Publish(ref, ctx.NativeHandle(), msg);
  kelvo::channel::Publish(ref, {}, msg);
  EXPECT_EQ(counter.ThisThread(), 0u);
}

}  // namespace
