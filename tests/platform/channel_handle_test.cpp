/*
 * Drives the loopback channels through their C records: a publisher is fetched by topic, given a
 * message type, and asked to publish while subscribers on the same runtime record what arrives.
 * Delivery happens inside the publish call, so the tests check results right after it without
 * waiting. A type has to be registered on the publisher before its messages go out. The fixture
 * owns the runtime and the list of received messages that the subscribers fill.
 */
#include "kelvo/loopback/channel_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/channel/context.h"
#include "kelvo/loopback/runtime.h"
#include "platform/text_message.h"

namespace kelvo::loopback {
namespace {

using test::TextMessage;
using test::TextTypeSupport;

constexpr std::string_view kTopic = "/kelvoe/sm/node_state";
// The length is written by hand and has to match the literal: 5 characters for "test:" plus 11 for
// "TextMessage" make 16.
constexpr kelvo_string_view_t kTypeName{"test:TextMessage", 16};

// Owned copies of what a subscriber saw. The checks run after publish has returned, so they must
// not depend on the message object that was passed to the callback.
struct Received {
  std::string topic;
  std::string type_name;
  std::string serialization_type;
  std::string bytes;
  std::string traceparent;
  std::size_t meta_count;
  TextMessage message;
  bool parsed;
};

class ChannelTest : public ::testing::Test {
 protected:
  // Goes through the C function table as a module would. The result is null when the topic is
  // denied, so tests that need a publisher check it first.
  const kelvo_channel_publisher_base_t* PublisherOf(std::string_view topic) {
    const kelvo_channel_handle_base_t* handle = runtime.Channels().Record();
    return handle->get_publisher(handle->impl, {topic.data(), topic.size()});
  }

  void Collect(std::string topic) {
    runtime.Channels().Subscribe(std::move(topic), [this](const ReceivedMessage& m) {
      Received r{std::string(m.topic),
                 std::string(m.type_name),
                 std::string(m.serialization_type),
                 m.Bytes(),
                 std::string(m.MetaValue("kelvo_otp-traceparent")),
                 m.meta.size(),
                 {},
                 false};
      // Parsing back into a TextMessage shows that the bytes and the serialization type belong
      // together, which comparing them one by one would not.
      r.parsed = m.Deserialize(TextTypeSupport(), &r.message);
      received.push_back(std::move(r));
    });
  }

  Runtime runtime;
  std::vector<Received> received;  // written inside publish, on the test's thread
};

TEST_F(ChannelTest, APublicationReachesTheTopicsSubscribersWithTypeAndMetaValues) {
  struct Case {
    std::string serialization_type;  // empty = not set on the context
    std::string expected_type;
    std::string expected_bytes;
  };
  const auto* publisher = PublisherOf(kTopic);
  ASSERT_NE(publisher, nullptr);
  ASSERT_TRUE(publisher->register_publish_type(publisher->impl, TextTypeSupport()));
  Collect(std::string(kTopic));
  // This subscriber fills the same vector, so a message delivered to the wrong topic would raise
  // the count from 1 to 2.
  Collect("/other");

  for (const Case& c : {Case{"", "pb", "ready"}, Case{"json", "json", "{\"text\":\"ready\"}"}}) {
    SCOPED_TRACE(c.expected_type);
    // The subscription outlives the loop pass. Without clearing, the second case would find two
    // entries.
    received.clear();
    const TextMessage msg{"ready"};
    {
      kelvo::channel::Context ctx;
      if (!c.serialization_type.empty()) {
        ctx.SetMetaValue("kelvo-serialization_type", c.serialization_type);
      }
      ctx.SetMetaValue("kelvo_otp-traceparent", "00-1-2-01");
      publisher->publish(publisher->impl, kTypeName, ctx.NativeHandle(), &msg);
    }  // the context may go as soon as publish returns
    ASSERT_EQ(received.size(), 1u) << "only the topic's own subscriber, inside publish";
    const Received& r = received[0];
    EXPECT_EQ(r.topic, kTopic);
    EXPECT_EQ(r.type_name, "test:TextMessage");
    EXPECT_EQ(r.serialization_type, c.expected_type);
    EXPECT_EQ(r.bytes, c.expected_bytes);
    EXPECT_EQ(r.traceparent, "00-1-2-01");
    // An unset type is delivered as "pb" but is not added to the meta values: only the traceparent
    // is counted. With "json" set there are two.
    EXPECT_EQ(r.meta_count, c.serialization_type.empty() ? 1u : 2u);
    EXPECT_TRUE(r.parsed);
    EXPECT_EQ(r.message.text, "ready");
  }

  // Without a context: "pb" and no meta values.
  received.clear();
  const TextMessage msg{"bare"};
  publisher->publish(publisher->impl, kTypeName, nullptr, &msg);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].serialization_type, "pb");
  EXPECT_EQ(received[0].meta_count, 0u);
}

TEST_F(ChannelTest, EachTopicHasOnePublisherMadeOnFirstRequest) {
  const auto* first = PublisherOf(kTopic);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(PublisherOf(kTopic), first);
  EXPECT_NE(PublisherOf("/other"), first);
}

TEST_F(ChannelTest, DeniedTopicsAndPublishTypesAreRefused) {
  runtime.Channels().DenyTopic("/denied");
  EXPECT_EQ(PublisherOf("/denied"), nullptr);

  runtime.Channels().DenyPublishType("/typeless");
  // Denying the publish type still yields a publisher; only the later registration fails. A denied
  // topic gives no publisher at all.
  const auto* typeless = PublisherOf("/typeless");
  ASSERT_NE(typeless, nullptr);
  EXPECT_FALSE(typeless->register_publish_type(typeless->impl, TextTypeSupport()));

  const auto* fine = PublisherOf(kTopic);
  EXPECT_FALSE(fine->register_publish_type(fine->impl, nullptr));
}

TEST_F(ChannelTest, MessagesThatCannotBeSentAreDroppedWithAWarning) {
  std::vector<std::string> warnings;
  runtime.GetLogger().SetSink([&](const LogRecord& r) {
    if (r.level == KELVO_LOG_LEVEL_WARN) {
      warnings.emplace_back(r.text);
    }
  });
  Collect(std::string(kTopic));
  const auto* publisher = PublisherOf(kTopic);
  const TextMessage msg{"x"};
  // Has to come before the registration below, since it provokes the first of the two warnings.
  publisher->publish(publisher->impl, kTypeName, nullptr, &msg);  // type not registered yet

  ASSERT_TRUE(publisher->register_publish_type(publisher->impl, TextTypeSupport()));
  const TextMessage bad{std::string(test::kUnserializable)};
  publisher->publish(publisher->impl, kTypeName, nullptr, &bad);

  EXPECT_TRUE(received.empty());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("not registered"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("Failed to serialize"), std::string::npos) << warnings[1];
}

TEST_F(ChannelTest, UnsubscribedCallbacksAreNotCalled) {
  int calls = 0;
  const auto id = runtime.Channels().Subscribe(std::string(kTopic), [&](const ReceivedMessage&) { ++calls; });
  const auto* publisher = PublisherOf(kTopic);
  ASSERT_TRUE(publisher->register_publish_type(publisher->impl, TextTypeSupport()));
  const TextMessage msg{"x"};
  publisher->publish(publisher->impl, kTypeName, nullptr, &msg);
  runtime.Channels().Unsubscribe(id);
  // Published after Unsubscribe. The count of 1 shows both that the first message arrived and that
  // this one did not.
  publisher->publish(publisher->impl, kTypeName, nullptr, &msg);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelvo::loopback
