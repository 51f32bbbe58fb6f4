/*
 * Feeds text that is not valid UTF-8 into protobuf string fields and checks how the two directions
 * differ: serializing still succeeds and writes the bytes, parsing them back fails, and both log
 * the full field name. A fixture swaps the protobuf log handler for one that appends to a static
 * list, which the tests read back as one string. That list outlives a single test, so it is
 * emptied before a test starts and again between steps whose log lines would look alike.
 */
#include "wire_bytes.h"

#include "pontix/protocol/common/header.pb.h"
#include "pontix/protocol/sm/sm_api.pb.h"
#include "pontix/protocol/sm/sm_channel.pb.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "pontix/protocol/sm/sm_service.pb.h"
#include "pontix/protocol/sm/sm_state.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvoe::protocol_test {
namespace {

namespace gp = google::protobuf;
namespace pp = pontix::protocol;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Captures the protobuf runtime's log for the duration of a test.
class Utf8Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied before the handler goes in, so lines left by an earlier test cannot satisfy an
    // expectation in this one.
    Lines().clear();
    previous_ = gp::SetLogHandler(&Capture);
  }
  void TearDown() override { gp::SetLogHandler(previous_); }

  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

  static std::string Log() {
    std::lock_guard lock(Mutex());
    std::string all;
    for (const auto& line : Lines()) all += line + "\n";
    return all;
  }

  static void ClearLog() {
    std::lock_guard lock(Mutex());
    Lines().clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }

  // Static because SetLogHandler takes a plain function pointer, which cannot carry a fixture
  // object. File name and line are ignored, and the level survives only as a prefix: an error is
  // stored as "ERROR " plus the message, other levels as "OTHER " plus the message.
  static void Capture(gp::LogLevel level, const char*, int, const std::string& message) {
    std::lock_guard lock(Mutex());
    Lines().push_back((level == gp::LOGLEVEL_ERROR ? "ERROR " : "OTHER ") + message);
  }

  gp::LogHandler* previous_ = nullptr;
};

// The byte 0xFF occurs nowhere in valid UTF-8, so a single one is enough to spoil a string.
const std::string kBad = "\xFF";

// Builds a message from its full name alone: the descriptor comes from the pool of generated
// types, and New on its prototype gives an empty instance that the caller owns. An unknown name
// returns null.
std::unique_ptr<gp::Message> NewMessage(const std::string& full_name) {
  const auto* desc = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (desc == nullptr) return nullptr;
  return std::unique_ptr<gp::Message>(gp::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

// Every string field of the schema; each is checked under its full name.
TEST_F(Utf8Check, EveryStringFieldFailsParseButIsStillWrittenAndLogsItsName) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"pontix.protocol.Header", "frame_id"},
      {"pontix.protocol.ResponseHeader", "msg"},
      {"pontix.protocol.BlockableResponseHeader", "msg"},
      {"pontix.protocol.SmAction", "module_name_pattern"},
      {"pontix.protocol.SmAction", "previous_state"},
      {"pontix.protocol.SmAction", "next_state"},
      {"pontix.protocol.SmAction", "parameter"},
      {"pontix.protocol.SmFallback", "module_name_pattern"},
      {"pontix.protocol.SmFallback", "current_state"},
      {"pontix.protocol.SmFallback", "parameter"},
      {"pontix.protocol.SmOpStatus", "message"},
      {"pontix.protocol.SmNodeState", "node_name"},
      {"pontix.protocol.SmSystemStateChannel", "cur_state"},
      {"pontix.protocol.SmSystemNodeChannel", "cur_state"},
      {"pontix.protocol.SmSystemNodeChannel", "all_node"},
      {"pontix.protocol.SmSystemNodeChannel", "alive_node"},
      {"pontix.protocol.MigrateSystemStateRequest", "state"},
      {"pontix.protocol.GetSystemStateResponse", "cur_state"},
      {"pontix.protocol.ActionListType", "action"},
      {"pontix.protocol.SetChildStateRequest", "parent_state"},
      {"pontix.protocol.SetChildStateRequest", "child_state"},
      {"pontix.protocol.SetChildStateRequest", "transfer_list"},
  };
  for (const auto& [message, field] : fields) {
    const std::string full = message + "." + field;
    SCOPED_TRACE(full);
    auto msg = NewMessage(message);
    ASSERT_NE(msg, nullptr);
    const auto* fd = msg->GetDescriptor()->FindFieldByName(field);
    ASSERT_NE(fd, nullptr);
    // The UTF-8 rule applies to string fields; a bytes field would accept kBad, so a changed field
    // type stops the test here.
    ASSERT_EQ(fd->type(), gp::FieldDescriptor::TYPE_STRING);
    if (fd->is_repeated()) {
      // A bad element after a good one: each element is checked.
      msg->GetReflection()->AddString(msg.get(), fd, "ok");
      msg->GetReflection()->AddString(msg.get(), fd, kBad);
    } else {
      msg->GetReflection()->SetString(msg.get(), fd, kBad);
    }

    ClearLog();
    std::string wire;
    EXPECT_TRUE(msg->SerializeToString(&wire));
    EXPECT_NE(wire.find(kBad), std::string::npos) << Hex(wire);
    EXPECT_THAT(Log(), HasSubstr(full));
    EXPECT_THAT(Log(), HasSubstr("ERROR"));

    // Serializing has just logged the same field name, so without this the check after the parse
    // could pass on the old line.
    ClearLog();
    std::unique_ptr<gp::Message> parsed(msg->New());
    EXPECT_FALSE(parsed->ParseFromString(wire));
    EXPECT_THAT(Log(), HasSubstr(full));
  }
}

TEST_F(Utf8Check, SmActionPatternOfOneBadByte) {
  pp::SmAction action;
  action.set_module_name_pattern(kBad);
  std::string wire;
  EXPECT_TRUE(action.SerializeToString(&wire));
  // 0x0A is field 1 with wire type 2 (1 << 3 | 2), 0x01 is the length and 0xFF the payload.
  EXPECT_EQ(Hex(wire), Hex(Bytes({0x0A, 0x01, 0xFF})));
  EXPECT_THAT(Log(), HasSubstr("pontix.protocol.SmAction.module_name_pattern"));

  ClearLog();
  pp::SmAction parsed;
  EXPECT_FALSE(parsed.ParseFromString(Bytes({0x0A, 0x01, 0xFF})));
  EXPECT_THAT(Log(), HasSubstr("pontix.protocol.SmAction.module_name_pattern"));
}

TEST_F(Utf8Check, BadMapKeyFailsNodeStateAndEnclosingChannel) {
  // A map travels as repeated entry messages. Protobuf names the entry type after the field, so
  // module_states gives ModuleStatesEntry, and the log uses that name for a bad key.
  const std::string key_name = "pontix.protocol.SmNodeState.ModuleStatesEntry.key";
  pp::SmNodeStateChannel channel;
  channel.mutable_data()->set_node_name("n");
  (*channel.mutable_data()->mutable_module_states())["m" + kBad].set_state(pp::SmState_ACTIVE);

  std::string wire;
  EXPECT_TRUE(channel.SerializeToString(&wire));
  EXPECT_NE(wire.find("m" + kBad), std::string::npos);
  EXPECT_THAT(Log(), HasSubstr(key_name));

  std::string node_wire;
  EXPECT_TRUE(channel.data().SerializeToString(&node_wire));

  ClearLog();
  pp::SmNodeState node;
  EXPECT_FALSE(node.ParseFromString(node_wire));
  EXPECT_THAT(Log(), HasSubstr(key_name));

  ClearLog();
  pp::SmNodeStateChannel parsed;
  EXPECT_FALSE(parsed.ParseFromString(wire));
  EXPECT_THAT(Log(), HasSubstr(key_name));
}

TEST_F(Utf8Check, BadStringDeepInsideARequestFailsTheWholeParse) {
  pp::SmActionRequest req;
  // The bad byte sits one level down, in the action. Its failure ends the parse of the request
  // too, and the log names the inner field rather than the request.
  req.mutable_action()->set_parameter(kBad);
  std::string wire;
  ASSERT_TRUE(req.SerializeToString(&wire));
  ClearLog();
  pp::SmActionRequest parsed;
  EXPECT_FALSE(parsed.ParseFromString(wire));
  EXPECT_THAT(Log(), HasSubstr("pontix.protocol.SmAction.parameter"));
}

TEST_F(Utf8Check, ValidMultiByteTextPassesWithoutLog) {
  pp::SmNodeState node;
  // The literal is split before "e" because a hex escape takes in all the hex digits that follow,
  // so \x9Fe would be read as one oversized value. With the map key and message below, the text
  // covers sequences of two, three and four bytes.
  node.set_node_name("gr\xC3\xBC\xC3\x9F" "e");
  (*node.mutable_module_states())["\xE6\x97\xA5\xE6\x9C\xAC"].mutable_last_result()->set_message("\xF0\x9F\x98\x80");
  std::string wire;
  ASSERT_TRUE(node.SerializeToString(&wire));
  pp::SmNodeState parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.node_name(), node.node_name());
  EXPECT_EQ(parsed.module_states().at("\xE6\x97\xA5\xE6\x9C\xAC").last_result().message(), "\xF0\x9F\x98\x80");
  // No ClearLog ran earlier in this test, so this covers the serialize and the parse together, at
  // any log level.
  EXPECT_THAT(Lines(), IsEmpty());
}

}  // namespace
}  // namespace kelvoe::protocol_test
