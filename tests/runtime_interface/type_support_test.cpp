/*
 * Checks the function table through which the runtime creates, copies, moves, serializes and
 * parses protobuf messages without knowing their C++ type, and the two zero-copy streams for
 * buffer arrays. The Serialize and Deserialize helpers fetch the table for T and call it with a
 * type string, "pb" or "json". Output buffers come from a fake allocator that records the sizes
 * asked for, and input is a list of borrowed views whose bytes must outlive the call. The pb tests
 * fix buffer growth and parsing across buffer borders, the json tests fix the printed form and its
 * strictness, and the last tests drive the streams step by step.
 */
#include "kelvo/type_support/protobuf_type_support.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_allocator.h"
#include "kelvo/type_support/buffer_array_stream.h"
#include "pontix/protocol/common/rpc.pb.h"
#include "pontix/protocol/sm/sm_channel.pb.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "pontix/protocol/sm/sm_service.pb.h"

namespace {

using pontix::protocol::SmAction;
using pontix::protocol::SmNodeStateChannel;
using pontix::protocol::SmOpStatus;

// Both conversions keep pointer and length and copy nothing. No terminator is needed or looked
// for, so a zero byte inside the text counts like any other.
kelvo_string_view_t C(std::string_view s) { return {s.data(), s.size()}; }
std::string_view View(kelvo_string_view_t s) { return {s.str, s.len}; }

// The table takes the message as an untyped pointer. Choosing the table and the message by the
// same T is what keeps the two matched.
template <class T>
bool Serialize(std::string_view type, const T& msg, kelvo_test::FakeBufferArray& out) {
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<T>();
  return ts->serialize(ts->impl, C(type), &msg, &out.allocator, &out.array);
}

// Makes one view per string, so the caller decides where the input is split, and an empty string
// becomes a zero-length view. The views point into pieces, which owns the bytes during the call.
template <class T>
bool Deserialize(std::string_view type, const std::vector<std::string>& pieces, T& msg) {
  std::vector<kelvo_buffer_view_t> views;
  for (const auto& p : pieces) {
    views.push_back({p.data(), p.size()});
  }
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<T>();
  return ts->deserialize(ts->impl, C(type), {views.data(), views.size()}, &msg);
}

// Builds a message with nested messages and a map whose size grows with the argument. Protobuf
// does not fix the order of map entries on the wire, so results made from it are compared as
// messages and not as bytes.
SmNodeStateChannel NodeState(int modules) {
  SmNodeStateChannel msg;
  msg.mutable_header()->set_frame_id("node");
  msg.mutable_data()->set_node_name("planner_node");
  auto& states = *msg.mutable_data()->mutable_module_states();
  for (int i = 0; i < modules; ++i) {
    auto& s = states["module_" + std::to_string(i)];
    s.set_state(pontix::protocol::SmState_ACTIVE);
    s.mutable_last_action()->set_type(SmAction::Type_ACTIVATE);
    s.mutable_last_action()->set_module_name_pattern("module_.*");
    s.mutable_last_result()->set_has_value(true);
  }
  return msg;
}

TEST(TypeSupport, DescribesTheMessageType) {
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<SmNodeStateChannel>();
  // There is one table per message type and its address does not change, so tables can be compared
  // by pointer.
  EXPECT_EQ(ts, kelvo::GetProtobufMessageTypeSupport<SmNodeStateChannel>());
  EXPECT_NE(static_cast<const void*>(ts), kelvo::GetProtobufMessageTypeSupport<SmOpStatus>());
  EXPECT_EQ(ts->impl, nullptr);
  EXPECT_EQ(View(ts->type_name(ts->impl)), "pb:pontix.protocol.SmNodeStateChannel");
  // The same pointer twice means the name is stored once and not built for each call.
  EXPECT_EQ(ts->type_name(ts->impl).str, ts->type_name(ts->impl).str);
  ASSERT_EQ(ts->serialization_type_count(ts->impl), 2u);
  const kelvo_string_view_t* list = ts->serialization_type_list(ts->impl);
  EXPECT_EQ(View(list[0]), "pb");
  EXPECT_EQ(View(list[1]), "json");
  EXPECT_EQ(ts->descriptor(ts->impl), SmNodeStateChannel::descriptor());

  const auto* req = kelvo::GetProtobufMessageTypeSupport<pontix::protocol::SmActionRequest>();
  EXPECT_EQ(View(req->type_name(req->impl)), "pb:pontix.protocol.SmActionRequest");
}

// No other test here uses CommonResponse, so these threads can meet in the first construction of
// its table. The vector has its full size before the threads start, which keeps the captured
// references valid.
TEST(TypeSupport, FirstUseFromSeveralThreadsGivesOneTable) {
  std::vector<const kelvo_type_support_base_t*> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen) {
    threads.emplace_back([&s] { s = kelvo::GetProtobufMessageTypeSupport<pontix::protocol::CommonResponse>(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(View(s->type_name(s->impl)), "pb:pontix.protocol.CommonResponse");
  }
}

TEST(TypeSupport, CreateCopyMoveDestroy) {
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<SmOpStatus>();
  // Destroying null is allowed and does nothing.
  ts->destroy(ts->impl, nullptr);

  auto* a = static_cast<SmOpStatus*>(ts->create(ts->impl));
  auto* b = static_cast<SmOpStatus*>(ts->create(ts->impl));
  ASSERT_NE(a, nullptr);
  // Without an arena nothing else frees the message, so whoever calls create has to call destroy.
  EXPECT_EQ(a->GetArena(), nullptr);
  a->set_code(7);
  a->set_message("seven");
  b->set_code(1);
  b->set_has_value(true);

  ts->copy(ts->impl, a, b);  // clear, then merge: has_value does not survive
  EXPECT_EQ(b->code(), 7);
  EXPECT_EQ(b->message(), "seven");
  EXPECT_FALSE(b->has_value());

  // Moving a message onto itself must keep its contents.
  ts->move(ts->impl, a, a);
  EXPECT_EQ(a->message(), "seven");

  b->set_message("other");
  ts->move(ts->impl, a, b);  // neither has an arena: contents swapped
  EXPECT_EQ(b->message(), "seven");
  EXPECT_EQ(a->message(), "other");

  // A move exchanges contents and not ownership, so both messages still have to be destroyed.
  ts->destroy(ts->impl, a);
  ts->destroy(ts->impl, b);
}

// A status whose encoding is exactly n bytes.
SmOpStatus OfSize(std::size_t n) {
  // Lengthens the text until the encoding fits. Tag, length and one character already take three
  // bytes, so size 2 comes from a small code value instead. The length prefix grows by a byte at
  // 128 characters, which makes the total skip a value there. The loop stops only on an exact
  // match, so n has to be a size that this growth can reach.
  SmOpStatus msg;
  if (n == 2) {
    msg.set_code(1);
  }
  for (std::size_t len = 0; n > 2 && msg.ByteSizeLong() != n; ++len) {
    msg.set_message(std::string(len, 'x'));
  }
  EXPECT_EQ(msg.ByteSizeLong(), n);
  return msg;
}

TEST(TypeSupport, PbGrowsBuffersGeometricallyAndCutsTheLast) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> requested;
    std::vector<std::size_t> lengths;
  };
  // Requests double from 1024, so one, two and three buffers hold 1024, 3072 and 7168 bytes. For
  // 3000 bytes the second buffer is cut from 2048 to 1976, since 1024 + 1976 = 3000. One byte more
  // than 3072 asks for a third buffer of 4096 and keeps 1 byte of it.
  const Case cases[] = {
      {2, {1024}, {2}},
      {1024, {1024}, {1024}},
      {1025, {1024, 2048}, {1024, 1}},
      {3000, {1024, 2048}, {1024, 1976}},
      {3072, {1024, 2048}, {1024, 2048}},
      {3073, {1024, 2048, 4096}, {1024, 2048, 1}},
  };
  for (const Case& c : cases) {
    const SmOpStatus msg = OfSize(c.bytes);
    kelvo_test::FakeBufferArray out;
    ASSERT_TRUE(Serialize("pb", msg, out)) << c.bytes;
    EXPECT_EQ(out.requested, c.requested) << c.bytes;
    EXPECT_EQ(out.Lengths(), c.lengths) << c.bytes;
    EXPECT_EQ(out.Joined(), msg.SerializeAsString()) << c.bytes;

    // Parses from the very pieces that were written, so the split made by the output side is also
    // proven readable.
    SmOpStatus back;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < out.array.len; ++i) {
      pieces.emplace_back(static_cast<const char*>(out.array.data[i].data), out.array.data[i].len);
    }
    ASSERT_TRUE(Deserialize("pb", pieces, back)) << c.bytes;
    EXPECT_EQ(back.message(), msg.message()) << c.bytes;
  }
}

// An allocator may return more than was asked for. The surplus has to be filled or cut away: with
// 3000 bytes, unused space left in the first buffer would end up in the middle of the message.
TEST(TypeSupport, BuffersLongerThanAskedForCarryOnlyMessageBytes) {
  for (std::size_t bytes : {std::size_t{2}, std::size_t{3000}}) {
    const SmOpStatus msg = OfSize(bytes);
    kelvo_test::FakeBufferArray out;
    out.mode = kelvo_test::FakeBufferArray::Mode::kLong;
    ASSERT_TRUE(Serialize("pb", msg, out));
    EXPECT_EQ(out.Joined(), msg.SerializeAsString()) << bytes;
  }
  kelvo_test::FakeBufferArray out;
  out.mode = kelvo_test::FakeBufferArray::Mode::kLong;
  ASSERT_TRUE(Serialize("json", SmOpStatus(), out));
  EXPECT_EQ(out.Joined(), R"({"has_value":false,"code":0,"message":""})");
}

TEST(TypeSupport, PbBufferCountIsTheSmallestThatFits) {
  // 1024 * (2^k - 1) >= n with the smallest k.
  for (int modules : {1, 10, 100, 1000}) {
    const SmNodeStateChannel msg = NodeState(modules);
    const std::size_t n = msg.ByteSizeLong();
    std::size_t k = 1;
    // Sums the doubling buffers. A message of 5000 bytes gives k = 3, because two buffers hold
    // 3072 bytes and three hold 7168.
    while (1024 * ((std::size_t{1} << k) - 1) < n) {
      ++k;
    }
    kelvo_test::FakeBufferArray out;
    ASSERT_TRUE(Serialize("pb", msg, out));
    EXPECT_EQ(out.requested.size(), k) << n << " bytes";
    SmNodeStateChannel back;
    ASSERT_TRUE(back.ParseFromString(out.Joined()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, msg));
  }
}

// An empty message encodes to zero bytes, so no buffer is requested at all. The other direction
// has to agree: no buffers is a valid pb input and means an empty message.
TEST(TypeSupport, PbOfAnEmptyMessageAppendsNothing) {
  kelvo_test::FakeBufferArray out;
  ASSERT_TRUE(Serialize("pb", SmOpStatus(), out));
  EXPECT_TRUE(out.requested.empty());
  EXPECT_EQ(out.array.len, 0u);

  SmOpStatus msg;
  msg.set_code(3);
  EXPECT_TRUE(Deserialize("pb", {}, msg));
  EXPECT_EQ(msg.code(), 0) << "parsing clears first";
}

TEST(TypeSupport, PbParsesAcrossManySmallBuffers) {
  const SmNodeStateChannel msg = NodeState(20);
  const std::string wire = msg.SerializeAsString();
  // With pieces of one byte, every tag, length and number longer than a byte is split between
  // buffers, which the parser must put together again.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      pieces.push_back(wire.substr(at, piece));
    }
    pieces.insert(pieces.begin() + 1, std::string());  // an empty buffer is no end
    SmNodeStateChannel back;
    ASSERT_TRUE(Deserialize("pb", pieces, back)) << piece;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, msg)) << piece;
  }
  SmNodeStateChannel back;
  // The last field loses a byte, so the input ends inside it.
  EXPECT_FALSE(Deserialize("pb", {wire.substr(0, wire.size() - 1)}, back)) << "truncated";
}

// What the stream over the whole view accepts, as the "pb" entry parsed it
// before one buffer was read as a flat array.
template <class T>
bool ParseThroughAStream(const std::string& wire, T& msg) {
  google::protobuf::io::ArrayInputStream stream(wire.data(), static_cast<int>(wire.size()));
  return msg.ParseFromZeroCopyStream(&stream);
}

// One buffer, the same bytes spread over several and the stream of old
// accept and refuse the same input, and accepted input gives the same message.
template <class T>
void ExpectOneBufferParsesAsMany(const std::string& wire, const std::string& what) {
  SCOPED_TRACE(what);
  T reference;
  const bool accepted = ParseThroughAStream(wire, reference);
  // Holds the whole input, its two halves, and one buffer per byte. Input of zero or one byte
  // cannot be split, so it gets the first layout only.
  std::vector<std::vector<std::string>> layouts = {{wire}};
  if (wire.size() > 1) {
    layouts.push_back({wire.substr(0, wire.size() / 2), wire.substr(wire.size() / 2)});
    std::vector<std::string> bytes;
    for (char c : wire) {
      bytes.emplace_back(1, c);
    }
    layouts.push_back(std::move(bytes));
  }
  for (const auto& pieces : layouts) {
    T msg;
    EXPECT_EQ(Deserialize("pb", pieces, msg), accepted) << pieces.size() << " buffers";
    // A refused parse may leave a partly filled message behind, so contents are compared only
    // after success.
    if (accepted) {
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(msg, reference)) << pieces.size() << " buffers";
    }
  }
}

TEST(TypeSupport, PbAcceptsAndRefusesTheSameInOneBufferAsInMany) {
  SmAction action;
  action.set_type(SmAction::Type_ACTIVATE);
  action.set_next_state("ACTIVE");
  const std::string wire = action.SerializeAsString();
  // Two bytes for the type and eight for next_state: tag, length and six letters. The truncation
  // loop below depends on this being a small but complete message.
  ASSERT_EQ(wire.size(), 10u);

  struct Case {
    const char* what;
    std::string bytes;
  };
  // Where a string holds a zero byte its length is given, because a literal would end there. "AC"
  // is a separate literal because A and C are hex digits and would be taken into the escape before
  // them. The 101 nested groups go past protobuf's default limit of 100, and 50 stay under it.
  const Case cases[] = {
      {"valid", wire},
      {"empty", ""},
      {"unknown field kept", wire + std::string("\x30\x01", 2)},
      {"tag 0", std::string("\x00", 1)},
      {"end-group tag at the top", "\x0c"},
      {"wire types 6 and 7", "\x0e\x01\x0f\x01"},
      {"varint longer than 10 bytes", "\x10" + std::string(10, '\x80') + "\x01"},
      {"length past the end", std::string("\x22\x05") + "AC"},
      {"invalid UTF-8 in a string", "\x22\x02\xc3\x28"},
      {"garbage", "\xff\xff\xff\xff"},
      {"groups nested past the recursion limit", std::string(101, '\x3b') + std::string(101, '\x3c')},
      {"groups nested within the limit", std::string(50, '\x3b') + std::string(50, '\x3c')},
  };
  for (const Case& c : cases) {
    ExpectOneBufferParsesAsMany<SmAction>(c.bytes, c.what);
  }
  // A cut between the two fields leaves a valid shorter message, while a cut inside a field does
  // not. The expected answer therefore comes from the reference parse and is not written down
  // here.
  for (std::size_t len = 0; len < wire.size(); ++len) {
    ExpectOneBufferParsesAsMany<SmAction>(wire.substr(0, len), "truncated to " + std::to_string(len));
  }
  SmAction stale;
  stale.set_parameter("stale");
  ASSERT_TRUE(Deserialize("pb", {wire}, stale));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stale, action)) << "parsing one buffer clears first";

  // Deterministic corruptions of a message with nested messages and a map.
  const std::string node = NodeState(3).SerializeAsString();
  // The fixed seed repeats the same positions and byte values on each run. A changed byte may
  // still give a valid message, so again only agreement is checked.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::string bytes = node;
    bytes[random() % bytes.size()] = static_cast<char>(random());
    ExpectOneBufferParsesAsMany<SmNodeStateChannel>(bytes, "corruption " + std::to_string(i));
  }
}

// A null buffer and one shorter than requested both have to end in false. Accepting the short one
// would mean writing past its end.
TEST(TypeSupport, PbFailsWhenTheAllocatorFails) {
  for (std::size_t bytes : {std::size_t{2}, std::size_t{3000}}) {
    const SmOpStatus msg = OfSize(bytes);
    for (auto mode : {kelvo_test::FakeBufferArray::Mode::kNull, kelvo_test::FakeBufferArray::Mode::kShort}) {
      kelvo_test::FakeBufferArray out;
      out.mode = mode;
      EXPECT_FALSE(Serialize("pb", msg, out)) << bytes;
    }
  }
}

TEST(TypeSupport, JsonPrintsDefaultsUnderSchemaNames) {
  kelvo_test::FakeBufferArray out;
  ASSERT_TRUE(Serialize("json", SmOpStatus(), out));
  EXPECT_EQ(out.Joined(), R"({"has_value":false,"code":0,"message":""})");
  // The text arrives in a single buffer.
  ASSERT_EQ(out.array.len, 1u);

  SmAction action;
  action.set_type(SmAction::Type_DEACTIVATE);
  action.set_module_name_pattern("m.*");
  kelvo_test::FakeBufferArray out2;
  ASSERT_TRUE(Serialize("json", action, out2));
  const std::string text = out2.Joined();
  // Enum values are printed by name, and field names keep their underscores instead of turning
  // into lowerCamelCase, protobuf's default for JSON.
  EXPECT_NE(text.find(R"("type":"Type_DEACTIVATE")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("module_name_pattern":"m.*")"), std::string::npos) << text;
}

TEST(TypeSupport, JsonFailsOnAShortOrMissingBuffer) {
  for (auto mode : {kelvo_test::FakeBufferArray::Mode::kNull, kelvo_test::FakeBufferArray::Mode::kShort}) {
    kelvo_test::FakeBufferArray out;
    out.mode = mode;
    EXPECT_FALSE(Serialize("json", SmOpStatus(), out));
  }
}

TEST(TypeSupport, JsonParsesAcrossBuffers) {
  const std::string text = R"({"has_value":true,"code":42,"message":"split over buffers"})";
  SmOpStatus whole;
  ASSERT_TRUE(Deserialize("json", {text}, whole));
  EXPECT_EQ(whole.code(), 42);

  SmOpStatus split;
  split.set_message("stale");
  // The cuts fall inside names, after {"has_valu and within "message", so parsing buffer by buffer
  // could not work. The old message text has to be gone afterwards.
  ASSERT_TRUE(Deserialize("json", {text.substr(0, 10), text.substr(10, 25), text.substr(35)}, split));
  EXPECT_EQ(split.SerializeAsString(), whole.SerializeAsString());

  SmOpStatus msg;
  // Unlike pb, where no bytes mean an empty message, json needs at least an object.
  EXPECT_FALSE(Deserialize("json", {}, msg)) << "no buffers";
  EXPECT_FALSE(Deserialize("json", {R"({"code":1,"no_such_field":2})"}, msg)) << "unknown field";
  SmAction action;
  EXPECT_TRUE(Deserialize("json", {R"({"type":"Type_ACTIVATE"})"}, action));
  EXPECT_FALSE(Deserialize("json", {R"({"type":"type_activate"})"}, action)) << "enum names are case-sensitive";
}

TEST(TypeSupport, UnknownSerializationTypesFail) {
  SmOpStatus msg;
  msg.set_code(1);
  const std::string wire = msg.SerializeAsString();
  using namespace std::string_view_literals;
  // The type has to match in full, including case and length. "p" and "jso" are prefixes, "pbx"
  // and "pb " are too long, and "json\0"sv has five characters because the literal suffix counts
  // the zero, so a comparison that stops at a terminator would wrongly accept it.
  for (std::string_view type :
       {""sv, "PB"sv, "Pb"sv, "p"sv, "pb "sv, "pbx"sv, "JSON"sv, "Json"sv, "jso"sv, "json\0"sv, "protobuf"sv}) {
    kelvo_test::FakeBufferArray out;
    EXPECT_FALSE(Serialize(type, msg, out)) << '"' << type << '"';
    // The type is rejected before the allocator is asked for anything.
    EXPECT_TRUE(out.requested.empty());
    SmOpStatus back;
    EXPECT_FALSE(Deserialize(type, {wire}, back)) << '"' << type << '"';
  }
}

// The input stream against the zero-copy input contract, step by step.
class InputStream : public testing::Test {
 protected:
  // Declaration order matters: views points into a and b, and stream reads views, so the strings
  // have to be initialized first.
  std::string a = "0123456789";  // 10 bytes
  std::string b = "abcdefg";     // 7 bytes
  kelvo_buffer_view_t views[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  kelvo::BufferArrayZeroCopyInputStream stream{{views, 2}};
  const void* data = nullptr;
  int size = 0;

  std::string NextText() {
    if (!stream.Next(&data, &size)) {
      return "<end>";
    }
    return std::string(static_cast<const char*>(data), size);
  }
};

TEST_F(InputStream, BackedUpBytesComeBackOnce) {
  EXPECT_EQ(NextText(), a);
  EXPECT_EQ(NextText(), b);
  // Of the 17 bytes read, 5 go back, leaving a count of 12. The next call returns just those five
  // and not the whole second buffer.
  stream.BackUp(5);
  EXPECT_EQ(stream.ByteCount(), 12);
  EXPECT_EQ(NextText(), "cdefg");
  EXPECT_EQ(NextText(), "<end>");
  EXPECT_EQ(stream.ByteCount(), 17);
}

TEST_F(InputStream, SkipsWithinAndAcrossBuffers) {
  // Skipping 3 leaves seven bytes of the first buffer. Backing up 2 makes "89" unread again,
  // skipping 1 leaves "9", and the last skip of 2 starts in the second buffer and passes "ab".
  EXPECT_TRUE(stream.Skip(3));
  EXPECT_EQ(NextText(), "3456789");
  stream.BackUp(2);
  EXPECT_TRUE(stream.Skip(1));
  EXPECT_EQ(NextText(), "9");
  EXPECT_TRUE(stream.Skip(2));
  EXPECT_EQ(NextText(), "cdefg");
  EXPECT_EQ(stream.ByteCount(), 17);
}

// Landing on the end is a success although nothing is left to read. Only asking for more than
// remains is a failure.
TEST_F(InputStream, SkipToExactlyTheEndSucceeds) {
  EXPECT_TRUE(stream.Skip(17));
  EXPECT_EQ(stream.ByteCount(), 17);
  EXPECT_EQ(NextText(), "<end>");
}

TEST_F(InputStream, SkipBeyondTheEndFailsAtTheEnd) {
  EXPECT_EQ(NextText(), a);
  // Seven bytes remain, so a skip of 8 uses them up and then reports failure.
  EXPECT_FALSE(stream.Skip(8));
  EXPECT_EQ(stream.ByteCount(), 17) << "stops at the end of the stream";
  EXPECT_EQ(NextText(), "<end>");
}

TEST(OutputStream, HandsOutTheRestOfTheLastBufferBeforeAskingForMore) {
  kelvo_test::FakeBufferArray out;
  kelvo::BufferArrayZeroCopyOutputStream stream(&out.array, &out.allocator);
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(stream.Next(&data, &size));
  EXPECT_EQ(size, 1024);
  EXPECT_EQ(data, out.array.data[0].data);
  // Gives back 24 of the 1024 bytes. The next call has to offer those 24, starting at offset 1000,
  // before a second buffer is requested.
  stream.BackUp(24);
  EXPECT_EQ(stream.ByteCount(), 1000);
  ASSERT_TRUE(stream.Next(&data, &size));
  EXPECT_EQ(size, 24);
  EXPECT_EQ(data, static_cast<unsigned char*>(out.array.data[0].data) + 1000);
  ASSERT_TRUE(stream.Next(&data, &size));
  EXPECT_EQ(size, 2048);
  stream.BackUp(48);
  // Cuts the last buffer from 2048 to the 2000 bytes in use. BackUp alone only moves the position,
  // and the array would otherwise still count 48 unwritten bytes. The total is 1024 + 2000 = 3024.
  stream.TrimLastBuffer();
  EXPECT_EQ(out.Lengths(), (std::vector<std::size_t>{1024, 2000}));
  EXPECT_EQ(stream.ByteCount(), 3024);
}

}  // namespace
