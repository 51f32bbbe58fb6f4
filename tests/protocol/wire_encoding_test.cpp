/*
 * Pins the exact wire format of the schema's messages. A table pairs message builders with
 * expected bytes, and one test serializes each message, compares it in hex and parses the listed
 * bytes back. Other tests start from handwritten bytes to cover field order, duplicates,
 * truncation, unknown fields and undeclared enum values. The last ones check map ordering, map
 * access through reflection, and copying a message out of an arena.
 */
#include "wire_bytes.h"

#include "pontix/protocol/common/rpc.pb.h"
#include "pontix/protocol/sm/sm_api.pb.h"
#include "pontix/protocol/sm/sm_channel.pb.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "pontix/protocol/sm/sm_service.pb.h"
#include "pontix/protocol/sm/sm_state.pb.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kelvoe::protocol_test {
namespace {

namespace pp = pontix::protocol;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Nine 0xFF bytes and 0x01 after the tag: the varint of an all-ones 64-bit value.
std::string WithMaxVarint(int tag) {
  std::string out = Bytes({tag});
  // Nine bytes carry 7 bits each, 63 in total, and the closing 0x01 supplies the 64th.
  out.append(9, '\xFF');
  out.push_back('\x01');
  return out;
}

// One row of the table. The message is built through a function returning the base type, so rows
// of different message types fit in one vector.
struct EncodingCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string bytes;
};

// Turns a function that fills a T into a factory for messages of that type. T has to be spelled
// out by the caller, since it cannot be deduced from a lambda; it also fixes what auto& means in
// the lambdas passed in. The filler is captured by copy because the returned function outlives the
// parameter.
template <typename T>
std::function<std::unique_ptr<Message>()> Make(std::function<void(T&)> fill) {
  return [fill] {
    auto msg = std::make_unique<T>();
    fill(*msg);
    return msg;
  };
}

// A tag byte is the field number shifted left by 3 plus the wire type: 0x10 is field 2 as a
// varint, 0x12 is field 2 with a length. Singular scalars and enums at their default write
// nothing, hence the rows with empty bytes, while a sub-message that is set but empty still writes
// its tag and a zero length.
std::vector<EncodingCase> EncodingCases() {
  // Varints hold 7 bits per byte, lowest group first. 0x90 0x03 is 16 + 3 * 128 = 400, and 0xFF
  // 0x01 is 127 + 128 = 255. In the uptime row five 0x80 bytes skip 35 bits and 0x20 sets bit 5 of
  // the next group, which gives bit 40.
  return {
      {"SmOpStatusAllDefaults", Make<pp::SmOpStatus>([](auto&) {}), ""},
      {"CommonResponseSuccess",
       Make<pp::CommonResponse>([](auto& m) { m.set_state(pp::CommonState_SUCCESS); }), Bytes({0x10, 0x01})},
      {"CommonResponseNotReady",
       Make<pp::CommonResponse>([](auto& m) { m.set_state(pp::CommonState_NOT_READY); }), Bytes({0x10, 0x64})},
      {"CommonResponseRunning",
       Make<pp::CommonResponse>([](auto& m) { m.set_state(pp::CommonState_RUNNING); }),
       Bytes({0x10, 0x90, 0x03})},
      {"CommonResponseUnknownIsZeroBytes",
       Make<pp::CommonResponse>([](auto& m) { m.set_state(pp::CommonState_UNKNOWN); }), ""},
      {"RequestHeaderControlSourceDisabled",
       Make<pp::RequestHeader>([](auto& m) { m.set_control_source(pp::ControlSource_DISABLED); }),
       Bytes({0x10, 0xFF, 0x01})},
      {"TimestampMinusOneSeconds", Make<pp::Timestamp>([](auto& m) { m.set_seconds(-1); }), WithMaxVarint(0x08)},
      {"ResponseHeaderMaxCode",
       Make<pp::ResponseHeader>([](auto& m) { m.set_code(std::numeric_limits<std::uint64_t>::max()); }),
       WithMaxVarint(0x08)},
      {"CommonRequestEmptyHeaderIsPresent", Make<pp::CommonRequest>([](auto& m) { m.mutable_header(); }),
       Bytes({0x0A, 0x00})},
      {"CommonRequestNoHeader", Make<pp::CommonRequest>([](auto&) {}), ""},
      {"SmOpStatusHasValueCodeZero", Make<pp::SmOpStatus>([](auto& m) { m.set_has_value(true); }),
       Bytes({0x08, 0x01})},
      {"SmOpStatusHasValueCodeMinusOne",
       Make<pp::SmOpStatus>([](auto& m) {
         m.set_has_value(true);
         // A negative value is sign-extended to 64 bits before encoding, so -1 takes ten bytes
         // after its tag and the whole message is 2 + 1 + 10 = 13 bytes.
         m.set_code(-1);
       }),
       Bytes({0x08, 0x01}) + WithMaxVarint(0x10)},
      {"SmActionDeactivate",
       Make<pp::SmAction>([](auto& m) { m.set_type(pp::SmAction::Type_DEACTIVATE); }), Bytes({0x10, 0x02})},
      {"SmActionUndefined", Make<pp::SmAction>([](auto& m) { m.set_type(pp::SmAction::Type_UNDEFINED); }), ""},
      {"SmFallbackDiagCodeIsFieldThree", Make<pp::SmFallback>([](auto& m) {
         m.set_type(pp::SmFallback::Type_FALLBACK_DONE);
         m.set_diag_code(3);
       }),
       Bytes({0x10, 0x02, 0x18, 0x03})},
      {"SmNodeStateOneDefaultModule",
       Make<pp::SmNodeState>([](auto& m) {
         // Indexing the map below is enough to insert a default value. An entry writes its key and
         // value even when they are empty: 0x12 0x05 covers three bytes for the key "m" and then
         // 0x12 0x00 for the empty value.
         m.set_node_name("n");
         (*m.mutable_module_states())["m"];
       }),
       Bytes({0x0A, 0x01, 0x6E, 0x12, 0x05, 0x0A, 0x01, 0x6D, 0x12, 0x00})},
      {"SmNodeStateEmptyModuleName", Make<pp::SmNodeState>([](auto& m) { (*m.mutable_module_states())[""]; }),
       Bytes({0x12, 0x04, 0x0A, 0x00, 0x12, 0x00})},
      {"SmNodeStateChannelNestsNodeState",
       Make<pp::SmNodeStateChannel>([](auto& m) {
         // Lengths add up from the inside. In the data part the entry is 3 key bytes plus 4 value
         // bytes, giving 0x07; its own tag and length make that 0x09 for the node state.
         m.mutable_header()->mutable_timestamp()->set_seconds(1);
         (*m.mutable_data()->mutable_module_states())["m"].set_state(pp::SmState_ACTIVE);
       }),
       Bytes({0x0A, 0x04, 0x12, 0x02, 0x08, 0x01,  // header.timestamp.seconds
              0x12, 0x09, 0x12, 0x07, 0x0A, 0x01, 0x6D, 0x12, 0x02, 0x08, 0x05})},
      {"SmActionRequestWithoutAction", Make<pp::SmActionRequest>([](auto&) {}), ""},
      {"SmActionRequestActivate",
       Make<pp::SmActionRequest>([](auto& m) { m.mutable_action()->set_type(pp::SmAction::Type_ACTIVATE); }),
       Bytes({0x12, 0x02, 0x10, 0x01})},
      {"SetRobotConnectableEnable", Make<pp::SetRobotConnectableReq>([](auto& m) { m.set_enable(true); }),
       Bytes({0x10, 0x01})},
      {"SetRobotConnectableDisable", Make<pp::SetRobotConnectableReq>([](auto& m) { m.set_enable(false); }), ""},
      {"SetChildStateTransferList",
       Make<pp::SetChildStateRequest>([](auto& m) {
         // Repeated strings are written one tag per element, in the order added, and an empty
         // element is not dropped.
         m.add_transfer_list("x");
         m.add_transfer_list("y");
       }),
       Bytes({0x22, 0x01, 0x78, 0x22, 0x01, 0x79})},
      {"SetChildStateEmptyTransferElement",
       Make<pp::SetChildStateRequest>([](auto& m) { m.add_transfer_list(""); }), Bytes({0x22, 0x00})},
      {"SetChildStateOneActionList",
       Make<pp::SetChildStateRequest>([](auto& m) { m.add_action_list()->add_action("a"); }),
       Bytes({0x2A, 0x03, 0x0A, 0x01, 0x61})},
      {"SetChildStateEmptyActionList", Make<pp::SetChildStateRequest>([](auto& m) { m.add_action_list(); }),
       Bytes({0x2A, 0x00})},
      {"GetSystemStateInitialIsZeroBytes",
       Make<pp::GetSystemStateResponse>([](auto& m) { m.set_cur_status(pp::SystemStatus_IN_INITIAL); }), ""},
      {"RunningStatusUptimeTwoPowForty",
       Make<pp::GetSystemRunningStatusResponse>([](auto& m) { m.set_uptime(std::int64_t{1} << 40); }),
       Bytes({0x18, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20})},
  };
}

TEST(WireEncoding, MessagesEncodeToTheListedBytesAndParseBack) {
  for (const auto& c : EncodingCases()) {
    SCOPED_TRACE(c.name);
    const auto msg = c.build();
    // The size is computed separately from the writing, and nested length prefixes depend on it,
    // so it gets its own check.
    EXPECT_EQ(msg->ByteSizeLong(), c.bytes.size());
    // Map order is not fixed here. That works because no row puts more than one entry in a map; a
    // row with two would need the deterministic flag.
    const std::string wire = Serialize(*msg);
    EXPECT_EQ(Hex(wire), Hex(c.bytes));

    std::unique_ptr<Message> parsed(msg->New());
    // Parses the listed bytes, not wire, so decoding is held to the table even when encoding has
    // already failed.
    ASSERT_TRUE(parsed->ParseFromString(c.bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(*msg, *parsed)) << parsed->ShortDebugString();
    EXPECT_EQ(Hex(Serialize(*parsed)), Hex(c.bytes));
  }
}

TEST(WireEncoding, AbsentSubMessageReadsAsDefaultAfterParse) {
  pp::SmActionRequest req;
  // Empty input is a valid message. Reading action() afterwards yields the default instance and
  // does not make the field present.
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_FALSE(req.has_action());
  EXPECT_EQ(req.action().type(), pp::SmAction::Type_UNDEFINED);
  EXPECT_EQ(req.action().module_name_pattern(), "");
}

TEST(WireEncoding, EmptyActionListElementParsesAsOneEmptyList) {
  pp::SetChildStateRequest req;
  ASSERT_TRUE(req.ParseFromString(Bytes({0x2A, 0x00})));
  ASSERT_EQ(req.action_list_size(), 1);
  EXPECT_EQ(req.action_list(0).action_size(), 0);
}

// The input holds field 3 (0x1A), then 2 (0x10), then 1 (0x08); the output comes back as 1, 2, 3.
TEST(WireEncoding, ParseAcceptsAnyFieldOrderAndWritesAscending) {
  pp::SmOpStatus status;
  ASSERT_TRUE(status.ParseFromString(Bytes({0x1A, 0x01, 0x6F, 0x10, 0x05, 0x08, 0x01})));
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(status.code(), 5);
  EXPECT_EQ(status.message(), "o");
  EXPECT_EQ(Hex(Serialize(status)), Hex(Bytes({0x08, 0x01, 0x10, 0x05, 0x1A, 0x01, 0x6F})));
}

// A singular scalar seen twice keeps the later value, here 2 over 1. A singular sub-message seen
// twice is merged: the first copy sets only the type, the second only the pattern, and both
// remain.
TEST(WireEncoding, RepeatedScalarLastWinsAndRepeatedMessageMerges) {
  pp::CommonResponse rsp;
  ASSERT_TRUE(rsp.ParseFromString(Bytes({0x10, 0x01, 0x10, 0x02})));
  EXPECT_EQ(rsp.state(), pp::CommonState_FAILURE);

  pp::SmActionRequest req;
  ASSERT_TRUE(req.ParseFromString(Bytes({0x12, 0x02, 0x10, 0x01, 0x12, 0x03, 0x0A, 0x01, 0x61})));
  EXPECT_EQ(req.action().type(), pp::SmAction::Type_ACTIVATE);
  EXPECT_EQ(req.action().module_name_pattern(), "a");
}

TEST(WireEncoding, TruncatedInputFailsToParse) {
  pp::SmActionRequest req;
  // The length announces five bytes but two follow. The header case below ends inside a varint, as
  // both 0xFF bytes have the continuation bit set.
  EXPECT_FALSE(req.ParseFromString(Bytes({0x12, 0x05, 0x10, 0x01})));
  pp::ResponseHeader header;
  EXPECT_FALSE(header.ParseFromString(Bytes({0x08, 0xFF, 0xFF})));
}

TEST(UnknownFields, SurviveParseAndAreWrittenAfterKnownFields) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    std::string input;
    std::string output;
  };
  // The unknown tags are 0x78 (15 << 3), 0x4A (9 << 3 | 2) and 0x35 (6 << 3 | 5). Each message
  // keeps its own unknown fields, so a nested one is written back at its own level and the
  // enclosing lengths stay the same; only the order within that message can change, as in 78 05 08
  // 01 becoming 08 01 78 05.
  const std::vector<Case> cases = {
      // Field 15 varint in SmOpStatus.
      {"Varint", [] { return std::make_unique<pp::SmOpStatus>(); }, Bytes({0x08, 0x01, 0x78, 0x05}),
       Bytes({0x08, 0x01, 0x78, 0x05})},
      {"BeforeKnownField", [] { return std::make_unique<pp::SmOpStatus>(); }, Bytes({0x78, 0x05, 0x08, 0x01}),
       Bytes({0x08, 0x01, 0x78, 0x05})},
      // Field 9 length-delimited inside the map value of SmNodeState.
      {"InsideMapValue", [] { return std::make_unique<pp::SmNodeState>(); },
       Bytes({0x12, 0x0A, 0x0A, 0x01, 0x6D, 0x12, 0x05, 0x08, 0x03, 0x4A, 0x01, 0x7A}),
       Bytes({0x12, 0x0A, 0x0A, 0x01, 0x6D, 0x12, 0x05, 0x08, 0x03, 0x4A, 0x01, 0x7A})},
      // Fixed32 field 6 in a Timestamp nested in a Header.
      {"Fixed32InNested", [] { return std::make_unique<pp::Header>(); },
       Bytes({0x12, 0x07, 0x35, 0x01, 0x02, 0x03, 0x04, 0x08, 0x02}),
       Bytes({0x12, 0x07, 0x08, 0x02, 0x35, 0x01, 0x02, 0x03, 0x04})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = c.make();
    ASSERT_TRUE(msg->ParseFromString(c.input));
    EXPECT_EQ(Hex(Serialize(*msg)), Hex(c.output));
  }
}

TEST(UnknownFields, CopiedByCopyConstructorAndDroppedByClear) {
  pp::SmOpStatus status;
  ASSERT_TRUE(status.ParseFromString(Bytes({0x08, 0x01, 0x78, 0x05})));
  pp::SmOpStatus copy(status);
  EXPECT_EQ(Hex(Serialize(copy)), Hex(Bytes({0x08, 0x01, 0x78, 0x05})));
  copy.Clear();
  EXPECT_EQ(Serialize(copy), "");
}

// Proto3 enums are open: a number without a declared name is stored as it came and written back
// unchanged. Code that switches on such a field therefore has to expect values for which IsValid
// is false.
TEST(EnumFields, UndeclaredValuesAreKeptAndReportedInvalid) {
  struct Case {
    const char* name;
    std::string bytes;
    int value;
  };
  const std::vector<Case> response_cases = {
      {"Seven", Bytes({0x10, 0x07}), 7},
      {"NinetyNine", Bytes({0x10, 0x63}), 99},
      {"MinusOne", WithMaxVarint(0x10), -1},
  };
  for (const auto& c : response_cases) {
    SCOPED_TRACE(c.name);
    pp::CommonResponse rsp;
    ASSERT_TRUE(rsp.ParseFromString(c.bytes));
    EXPECT_EQ(static_cast<int>(rsp.state()), c.value);
    EXPECT_FALSE(pp::CommonState_IsValid(c.value));
    EXPECT_EQ(Hex(Serialize(rsp)), Hex(c.bytes));
  }
  // The value is placed directly as the varint byte, which holds only for numbers below 128.
  for (int value : {8, 9}) {
    SCOPED_TRACE(value);
    pp::SmModuleState state;
    ASSERT_TRUE(state.ParseFromString(Bytes({0x08, value})));
    EXPECT_EQ(static_cast<int>(state.state()), value);
    EXPECT_FALSE(pp::SmState_IsValid(value));
    EXPECT_EQ(Hex(Serialize(state)), Hex(Bytes({0x08, value})));
  }
}

TEST(MapOrder, DeterministicSerializationSortsKeysBytewise) {
  pp::SmNodeState node;
  // Inserted in reverse of the expected order, so insertion order cannot pass for sorting. "ab"
  // falls between "a" and "b" because a prefix sorts before the longer key.
  for (const char* key : {"b", "ab", "a"}) (*node.mutable_module_states())[key];
  const std::string entry_a = Bytes({0x12, 0x05, 0x0A, 0x01, 'a', 0x12, 0x00});
  const std::string entry_ab = Bytes({0x12, 0x06, 0x0A, 0x02, 'a', 'b', 0x12, 0x00});
  const std::string entry_b = Bytes({0x12, 0x05, 0x0A, 0x01, 'b', 0x12, 0x00});
  EXPECT_EQ(Hex(Serialize(node, true)), Hex(entry_a + entry_ab + entry_b));

  // Without determinism the order is the map's own, but every entry is there.
  pp::SmNodeState back;
  ASSERT_TRUE(back.ParseFromString(Serialize(node, false)));
  EXPECT_TRUE(MessageDifferencer::Equals(node, back));
}

TEST(MapOrder, SingleEntryIsTheSameWithOrWithoutDeterminism) {
  pp::SmNodeState node;
  (*node.mutable_module_states())["m"].set_state(pp::SmState_INACTIVE);
  EXPECT_EQ(Hex(Serialize(node, true)), Hex(Serialize(node, false)));
}

// Reflection (the JSON mapping, MessageDifferencer) reads the map through the
// protobuf library's own code, which must agree with ours on its layout.
TEST(MapReflection, SeesEntriesAddedThroughGeneratedAccessors) {
  // Reflection sees a map field as a repeated list of entry messages. The test switches between
  // that view and the generated accessors in both directions, and a change made through one must
  // show up in the other.
  pp::SmNodeState node;
  (*node.mutable_module_states())["m1"].set_state(pp::SmState_ACTIVE);
  (*node.mutable_module_states())["m2"];
  const auto* field = node.GetDescriptor()->FindFieldByName("module_states");
  const auto* reflection = node.GetReflection();
  ASSERT_EQ(reflection->FieldSize(node, field), 2);

  pp::SmNodeState copy;
  // Index 0 may be either "m1" or "m2", since the order is not fixed, so only sizes are checked.
  // "m3" differs from both and must bring the count to 2.
  copy.GetReflection()->AddMessage(&copy, field)->CopyFrom(reflection->GetRepeatedMessage(node, field, 0));
  EXPECT_EQ(copy.module_states_size(), 1);
  (*copy.mutable_module_states())["m3"];
  EXPECT_EQ(copy.GetReflection()->FieldSize(copy, field), 2);
}

TEST(Arena, NodeStateOnArenaKeepsMapEntriesAndCopiesOut) {
  // Declared outside the block so that it outlives the arena whose contents it receives.
  pp::SmNodeState heap_copy;
  {
    google::protobuf::Arena arena;
    // The arena owns this message and frees it when the block ends, so it must not be deleted.
    auto* node = google::protobuf::Arena::CreateMessage<pp::SmNodeState>(&arena);
    node->set_node_name("node");
    for (const char* key : {"m1", "m2", "m3"}) {
      auto& state = (*node->mutable_module_states())[key];
      state.set_state(pp::SmState_ACTIVE);
      // Sixty-four characters exceed the inline buffer of common std::string implementations, so
      // the copy has to duplicate separately allocated text as well.
      state.mutable_last_action()->set_parameter(std::string(64, 'p'));
    }
    EXPECT_EQ(node->GetArena(), &arena);
    // Different arenas: a move must copy, leaving both usable.
    heap_copy = std::move(*node);
    EXPECT_EQ(node->module_states_size(), 3);
  }
  // The arena (and the map storage it owned) is gone; the copy stands alone.
  ASSERT_EQ(heap_copy.module_states_size(), 3);
  EXPECT_EQ(heap_copy.module_states().at("m2").last_action().parameter(), std::string(64, 'p'));
}

}  // namespace
}  // namespace kelvoe::protocol_test
