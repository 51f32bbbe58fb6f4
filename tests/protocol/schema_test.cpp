/*
 * Checks the compiled protobuf schema against hand-written tables of expected messages, enums,
 * files and services. The tests look each table entry up by name in the generated descriptor pool,
 * turn the descriptor into a comparable form (a string of fields, a list of pairs, a
 * FileDescriptorProto) and compare. No message is sent or parsed; everything is read through
 * descriptors, default instances and compile-time assertions. A deliberate schema change needs the
 * matching table changed with it, and a new message or enum is covered only once it has a row.
 */
#include "pontix/protocol/common/control_source.pb.h"
#include "pontix/protocol/common/header.pb.h"
#include "pontix/protocol/common/rpc.pb.h"
#include "pontix/protocol/common/timestamp.pb.h"
#include "pontix/protocol/sm/sm_api.pb.h"
#include "pontix/protocol/sm/sm_channel.pb.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "pontix/protocol/sm/sm_service.pb.h"
#include "pontix/protocol/sm/sm_state.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace kelvoe::protocol_test {
namespace {

namespace gp = google::protobuf;
namespace pp = pontix::protocol;
using ::testing::ElementsAreArray;

// Holds the descriptors of the .proto files compiled into this binary. The pool keeps them for the
// life of the process, so the raw pointers taken from it below stay valid.
const gp::DescriptorPool& Pool() { return *gp::DescriptorPool::generated_pool(); }

// "number name type" per field, in declaration order; the type is the scalar
// name or the full name of the message or enum, prefixed by "repeated " or
// written as map<K,V>.
std::string Fields(const gp::Descriptor* desc) {
  std::string out;
  // Index order is the order in the .proto file, not that of the field numbers, so moving a field
  // changes the string. For SmOpStatus the loop builds "1 has_value bool", then appends "; 2 code
  // int32" and "; 3 message string".
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    if (!out.empty()) out += "; ";
    out += std::to_string(f->number()) + " " + f->name() + " ";
    // type_name() would give just "message" or "enum" for the non-scalar kinds, so those are
    // replaced by the full name of the type referred to; both pointers are null for scalars such
    // as int64.
    auto type_of = [](const gp::FieldDescriptor* fd) -> std::string {
      if (fd->message_type() != nullptr) return fd->message_type()->full_name();
      if (fd->enum_type() != nullptr) return fd->enum_type()->full_name();
      return fd->type_name();
    };
    // A map field is also a repeated field of a generated entry message, so it has to be caught
    // first; otherwise module_states would print as repeated
    // pontix.protocol.SmNodeState.ModuleStatesEntry.
    if (f->is_map()) {
      out += "map<" + type_of(f->message_type()->map_key()) + "," + type_of(f->message_type()->map_value()) + ">";
    } else {
      out += (f->is_repeated() ? "repeated " : "") + type_of(f);
    }
  }
  return out;
}

// One expected message: the name to look up, the generated accessor that must lead to the same
// descriptor, and the text Fields() must return for it.
struct MessageCase {
  const char* full_name;
  // A function pointer rather than a descriptor, so that building the table during static
  // initialization does not call into generated code; the call happens when a test runs.
  const gp::Descriptor* (*descriptor)();
  const char* fields;
};

// The wire contract with peers: a wrong number, type or name breaks them.
const std::vector<MessageCase> kMessages = {
    {"pontix.protocol.Timestamp", &pp::Timestamp::descriptor, "1 seconds int64; 2 nanos int32; 3 ms_since_epoch int64"},
    {"pontix.protocol.Header", &pp::Header::descriptor,
     "1 seq uint32; 2 timestamp pontix.protocol.Timestamp; 3 frame_id string; "
     "4 control_source pontix.protocol.ControlSource"},
    {"pontix.protocol.RequestHeader", &pp::RequestHeader::descriptor,
     "1 timestamp pontix.protocol.Timestamp; 2 control_source pontix.protocol.ControlSource"},
    {"pontix.protocol.ResponseHeader", &pp::ResponseHeader::descriptor,
     "1 code uint64; 2 msg string; 3 timestamp pontix.protocol.Timestamp"},
    {"pontix.protocol.BlockableRequestHeader", &pp::BlockableRequestHeader::descriptor,
     "1 timestamp pontix.protocol.Timestamp; 2 blocked bool; 3 control_source pontix.protocol.ControlSource"},
    {"pontix.protocol.BlockableResponseHeader", &pp::BlockableResponseHeader::descriptor,
     "1 code uint64; 2 msg string; 3 timestamp pontix.protocol.Timestamp; 4 id uint64"},
    {"pontix.protocol.CommonRequest", &pp::CommonRequest::descriptor, "1 header pontix.protocol.RequestHeader"},
    {"pontix.protocol.CommonResponse", &pp::CommonResponse::descriptor,
     "1 header pontix.protocol.ResponseHeader; 2 state pontix.protocol.CommonState"},
    {"pontix.protocol.CommonTaskRequest", &pp::CommonTaskRequest::descriptor,
     "1 header pontix.protocol.RequestHeader; 2 task_id uint64"},
    {"pontix.protocol.CommonTaskResponse", &pp::CommonTaskResponse::descriptor,
     "1 header pontix.protocol.ResponseHeader; 2 task_id uint64; 3 state pontix.protocol.CommonState"},
    {"pontix.protocol.SmAction", &pp::SmAction::descriptor,
     "1 module_name_pattern string; 2 type pontix.protocol.SmAction.Type; 3 previous_state string; "
     "4 next_state string; 5 parameter string"},
    {"pontix.protocol.SmFallback", &pp::SmFallback::descriptor,
     "1 module_name_pattern string; 2 type pontix.protocol.SmFallback.Type; 3 diag_code int32; "
     "4 current_state string; 5 parameter string"},
    {"pontix.protocol.SmOpStatus", &pp::SmOpStatus::descriptor, "1 has_value bool; 2 code int32; 3 message string"},
    {"pontix.protocol.SmModuleState", &pp::SmModuleState::descriptor,
     "1 state pontix.protocol.SmState; 2 last_action pontix.protocol.SmAction; "
     "3 last_result pontix.protocol.SmOpStatus; 4 last_fallback pontix.protocol.SmFallback"},
    {"pontix.protocol.SmNodeState", &pp::SmNodeState::descriptor,
     "1 node_name string; 2 module_states map<string,pontix.protocol.SmModuleState>"},
    {"pontix.protocol.SmNodeStateChannel", &pp::SmNodeStateChannel::descriptor,
     "1 header pontix.protocol.Header; 2 data pontix.protocol.SmNodeState"},
    {"pontix.protocol.SmSystemStateChannel", &pp::SmSystemStateChannel::descriptor,
     "1 header pontix.protocol.Header; 2 cur_state string; 3 cur_status pontix.protocol.SystemStatus"},
    {"pontix.protocol.SmSystemNodeChannel", &pp::SmSystemNodeChannel::descriptor,
     "1 header pontix.protocol.Header; 2 cur_state string; 3 cur_status pontix.protocol.SystemStatus; "
     "4 all_node repeated string; 5 alive_node repeated string"},
    {"pontix.protocol.CheckRobotActiveRsp", &pp::CheckRobotActiveRsp::descriptor,
     "1 header pontix.protocol.ResponseHeader; 2 active bool"},
    {"pontix.protocol.CheckRobotConnectableReq", &pp::CheckRobotConnectableReq::descriptor,
     "1 header pontix.protocol.RequestHeader"},
    {"pontix.protocol.CheckRobotConnectableRsp", &pp::CheckRobotConnectableRsp::descriptor,
     "1 header pontix.protocol.ResponseHeader"},
    {"pontix.protocol.SetRobotConnectableReq", &pp::SetRobotConnectableReq::descriptor,
     "1 header pontix.protocol.RequestHeader; 2 enable bool"},
    {"pontix.protocol.SetRobotConnectableRsp", &pp::SetRobotConnectableRsp::descriptor,
     "1 header pontix.protocol.ResponseHeader"},
    {"pontix.protocol.SmActionRequest", &pp::SmActionRequest::descriptor,
     "1 header pontix.protocol.RequestHeader; 2 action pontix.protocol.SmAction"},
    {"pontix.protocol.SmFallbackRequest", &pp::SmFallbackRequest::descriptor,
     "1 header pontix.protocol.RequestHeader; 2 fallback pontix.protocol.SmFallback"},
    {"pontix.protocol.MigrateSystemStateRequest", &pp::MigrateSystemStateRequest::descriptor,
     "1 header pontix.protocol.RequestHeader; 2 state string"},
    {"pontix.protocol.MigrateSystemStateResponse", &pp::MigrateSystemStateResponse::descriptor,
     "1 header pontix.protocol.ResponseHeader"},
    {"pontix.protocol.GetSystemStateRequest", &pp::GetSystemStateRequest::descriptor,
     "1 header pontix.protocol.RequestHeader"},
    {"pontix.protocol.GetSystemStateResponse", &pp::GetSystemStateResponse::descriptor,
     "1 header pontix.protocol.ResponseHeader; 2 cur_state string; 3 cur_status pontix.protocol.SystemStatus"},
    {"pontix.protocol.ActionListType", &pp::ActionListType::descriptor, "1 action repeated string"},
    {"pontix.protocol.SetChildStateRequest", &pp::SetChildStateRequest::descriptor,
     "1 header pontix.protocol.RequestHeader; 2 parent_state string; 3 child_state string; "
     "4 transfer_list repeated string; 5 action_list repeated pontix.protocol.ActionListType"},
    {"pontix.protocol.SetChildStateResponse", &pp::SetChildStateResponse::descriptor,
     "1 header pontix.protocol.ResponseHeader"},
    {"pontix.protocol.GetSystemRunningStatusResponse", &pp::GetSystemRunningStatusResponse::descriptor,
     "1 header pontix.protocol.ResponseHeader; 2 startup_count int32; 3 uptime int64"},
};

TEST(Schema, EveryMessageIsInTheGeneratedPoolWithItsFields) {
  for (const auto& c : kMessages) {
    SCOPED_TRACE(c.full_name);
    const auto* desc = Pool().FindMessageTypeByName(c.full_name);
    // Fatal because the lines below dereference desc. It leaves the whole test, so rows after a
    // missing message are not checked in that run.
    ASSERT_NE(desc, nullptr);
    // A pool has one descriptor per type, so comparing addresses is enough to show that the name
    // and the C++ class belong together.
    EXPECT_EQ(desc, c.descriptor());
    EXPECT_EQ(Fields(desc), c.fields);
    // The prototype is the default instance of the class and has no field set, so it encodes to 0
    // bytes; as proto3 has no required fields, it also counts as initialized.
    const auto* prototype = gp::MessageFactory::generated_factory()->GetPrototype(desc);
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->GetTypeName(), c.full_name);
    EXPECT_EQ(prototype->GetDescriptor(), desc);
    EXPECT_EQ(prototype->ByteSizeLong(), 0u);
    EXPECT_TRUE(prototype->IsInitialized());
  }
}

TEST(Schema, OnlyTheModuleStatesEntryIsAMapEntry) {
  // The proto compiler turns the map field module_states into a nested message named after the
  // field in camel case plus Entry, with the key as field 1 and the value as field 2.
  const auto* entry = Pool().FindMessageTypeByName("pontix.protocol.SmNodeState.ModuleStatesEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_EQ(pp::SmNodeState_ModuleStatesEntry_DoNotUse().GetDescriptor(), entry);
  EXPECT_EQ(Fields(entry), "1 key string; 2 value pontix.protocol.SmModuleState");
  EXPECT_EQ(entry->containing_type(), pp::SmNodeState::descriptor());
  EXPECT_TRUE(pp::SmNodeState::descriptor()->FindFieldByName("module_states")->is_map());
  // An ordinary message must not carry the map_entry mark, which is reserved for the entry types
  // generated from map fields.
  for (const auto& c : kMessages) {
    if (c.descriptor() != entry) {
      EXPECT_FALSE(c.descriptor()->options().map_entry()) << c.full_name;
    }
  }
  pp::SmNodeStateChannel channel;
  EXPECT_EQ(channel.GetTypeName(), "pontix.protocol.SmNodeStateChannel");
}

struct EnumCase {
  const char* full_name;
  const gp::EnumDescriptor* (*descriptor)();
  bool (*is_valid)(int);
  // Name and number in declaration order; the comparison is ordered, so these lists cannot be
  // sorted freely.
  std::vector<std::pair<std::string, int>> values;
};

// Enum values live in the scope around their enum, not inside it, so their names must be unique
// there. Both Type enums can hold Type_UNDEFINED only because each sits in its own message.
const std::vector<EnumCase> kEnums = {
    {"pontix.protocol.ControlSource", &pp::ControlSource_descriptor, &pp::ControlSource_IsValid,
     {{"ControlSource_AUTO", 0}, {"ControlSource_MANUAL", 1}, {"ControlSource_SAFE", 2},
      {"ControlSource_DISABLED", 255}}},
    {"pontix.protocol.CommonState", &pp::CommonState_descriptor, &pp::CommonState_IsValid,
     {{"CommonState_UNKNOWN", 0}, {"CommonState_SUCCESS", 1}, {"CommonState_FAILURE", 2},
      {"CommonState_ABORTED", 3}, {"CommonState_TIMEOUT", 4}, {"CommonState_INVALID", 5},
      {"CommonState_IN_MANUAL", 6}, {"CommonState_NOT_READY", 100}, {"CommonState_PENDING", 200},
      {"CommonState_CREATED", 300}, {"CommonState_RUNNING", 400}}},
    {"pontix.protocol.SmAction.Type", &pp::SmAction_Type_descriptor, &pp::SmAction_Type_IsValid,
     {{"Type_UNDEFINED", 0}, {"Type_ACTIVATE", 1}, {"Type_DEACTIVATE", 2}}},
    {"pontix.protocol.SmFallback.Type", &pp::SmFallback_Type_descriptor, &pp::SmFallback_Type_IsValid,
     {{"Type_UNDEFINED", 0}, {"Type_FALLBACK", 1}, {"Type_FALLBACK_DONE", 2}}},
    {"pontix.protocol.SmState", &pp::SmState_descriptor, &pp::SmState_IsValid,
     {{"SmState_UNDEFINED", 0}, {"SmState_INITIALIZING", 1}, {"SmState_STARTING", 2}, {"SmState_INACTIVE", 3},
      {"SmState_ACTIVATING", 4}, {"SmState_ACTIVE", 5}, {"SmState_DEACTIVATING", 6},
      {"SmState_SHUTINGDOWN", 7}}},
    {"pontix.protocol.SystemStatus", &pp::SystemStatus_descriptor, &pp::SystemStatus_IsValid,
     {{"SystemStatus_IN_INITIAL", 0}, {"SystemStatus_IN_READY", 1}, {"SystemStatus_IN_MOVE", 2},
      {"SystemStatus_IN_ROLLBACK", 3}, {"SystemStatus_IN_RECOVERY", 4}}},
};

TEST(Schema, EveryEnumHasItsValuesAndIsValidAcceptsExactlyThem) {
  for (const auto& c : kEnums) {
    SCOPED_TRACE(c.full_name);
    const auto* desc = Pool().FindEnumTypeByName(c.full_name);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc, c.descriptor());
    std::vector<std::pair<std::string, int>> values;
    std::set<int> numbers;
    for (int i = 0; i < desc->value_count(); ++i) {
      values.emplace_back(desc->value(i)->name(), desc->value(i)->number());
      numbers.insert(desc->value(i)->number());
    }
    EXPECT_THAT(values, ElementsAreArray(c.values));
    // The range starts below zero and ends above 400, the largest number in the table, so gaps are
    // tested too: for ControlSource, 3 to 254 must be refused, 255 accepted and 256 to 512 refused
    // again.
    for (int n = -2; n <= 512; ++n) EXPECT_EQ(c.is_valid(n), numbers.count(n) == 1) << n;
  }
}

TEST(Schema, GeneratedEnumConstantsCarryTheirPrefixes) {
  // The static assertions break the build, not the test run, when a constant or an alias changes.
  static_assert(pp::SmState_SHUTINGDOWN == 7);
  static_assert(pp::ControlSource_DISABLED == 255);
  // A nested enum is generated as SmAction_Type at namespace level, and the class SmAction holds
  // aliases for the type and its constants; both spellings must stay usable.
  static_assert(pp::SmAction::Type_ACTIVATE == pp::SmAction_Type_Type_ACTIVATE);
  static_assert(pp::SmFallback::Type_FALLBACK_DONE == 2);
  static_assert(std::is_same_v<pp::SmAction::Type, pp::SmAction_Type>);
  // Deriving from Message rather than just MessageLite is what gives a class the descriptors and
  // reflection that the other tests rely on.
  static_assert(std::is_base_of_v<gp::Message, pp::SmNodeStateChannel>);
  EXPECT_EQ(pp::SmState_Name(pp::SmState_SHUTINGDOWN), "SmState_SHUTINGDOWN");
}

struct FileCase {
  const char* name;
  std::vector<std::string> imports;
  // For header.proto, {0, 1} says that both imports are public, so whoever imports header also
  // sees timestamp and control_source; an empty list means nothing is passed on.
  std::vector<int> public_imports;  // indices into imports
};

const std::vector<FileCase> kFiles = {
    {"pontix/protocol/common/timestamp.proto", {}, {}},
    {"pontix/protocol/common/control_source.proto", {}, {}},
    {"pontix/protocol/common/header.proto",
     {"pontix/protocol/common/timestamp.proto", "pontix/protocol/common/control_source.proto"}, {0, 1}},
    {"pontix/protocol/common/rpc.proto",
     {"pontix/protocol/common/timestamp.proto", "pontix/protocol/common/header.proto"}, {0, 1}},
    {"pontix/protocol/sm/sm_internal.proto", {}, {}},
    {"pontix/protocol/sm/sm_state.proto",
     {"pontix/protocol/common/rpc.proto", "pontix/protocol/sm/sm_internal.proto"}, {}},
    {"pontix/protocol/sm/sm_channel.proto",
     {"pontix/protocol/common/header.proto", "pontix/protocol/sm/sm_state.proto", "pontix/protocol/sm/sm_api.proto"},
     {}},
    {"pontix/protocol/sm/sm_service.proto",
     {"pontix/protocol/common/header.proto", "pontix/protocol/common/rpc.proto",
      "pontix/protocol/sm/sm_internal.proto"},
     {}},
    {"pontix/protocol/sm/sm_api.proto", {"pontix/protocol/common/header.proto"}, {}},
};

// The options the compiler synthesises for map entries are the only ones.
void ExpectNoOptions(const gp::DescriptorProto& msg, const std::string& scope) {
  // scope serves the failure messages only: it starts as the package and grows by one message name
  // per nesting level, so the map entry is reported as
  // pontix.protocol.SmNodeState.ModuleStatesEntry.
  EXPECT_TRUE(!msg.has_options() || msg.options().map_entry()) << scope << "." << msg.name();
  for (const auto& f : msg.field()) {
    EXPECT_FALSE(f.has_options()) << scope << "." << msg.name() << "." << f.name();
    EXPECT_FALSE(f.has_default_value()) << f.name();
    // A proto3 field marked optional is put into a synthetic oneof of its own, so it would trip
    // this check as well as the next one.
    EXPECT_FALSE(f.has_oneof_index()) << f.name();
    EXPECT_FALSE(f.proto3_optional()) << f.name();
  }
  for (const auto& e : msg.enum_type()) EXPECT_FALSE(e.has_options()) << e.name();
  // The recursion reaches nested types at any depth, among them the map entry whose options the
  // first check lets through.
  for (const auto& nested : msg.nested_type()) ExpectNoOptions(nested, scope + "." + msg.name());
  EXPECT_EQ(msg.extension_size(), 0);
  EXPECT_EQ(msg.reserved_range_size(), 0);
}

TEST(Schema, FilesKeepTheirImportsAndCarryNoOptions) {
  for (const auto& c : kFiles) {
    SCOPED_TRACE(c.name);
    const auto* file = Pool().FindFileByName(c.name);
    ASSERT_NE(file, nullptr);
    // The copy records whether options were present at all; the descriptor's own options() returns
    // a default object when there were none, which hides the difference.
    gp::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.syntax(), "proto3");
    EXPECT_EQ(proto.package(), "pontix.protocol");
    // Imports are compared as paths and in order. public_dependency holds positions in that same
    // list, so reordering the imports of a file can change both.
    EXPECT_THAT(proto.dependency(), ElementsAreArray(c.imports));
    EXPECT_THAT(proto.public_dependency(), ElementsAreArray(c.public_imports));
    EXPECT_FALSE(proto.has_options());
    EXPECT_EQ(proto.extension_size(), 0);
    for (const auto& msg : proto.message_type()) ExpectNoOptions(msg, proto.package());
    // Top-level enums and the services are checked here, since ExpectNoOptions covers only
    // messages and what is nested in them.
    for (const auto& e : proto.enum_type()) EXPECT_FALSE(e.has_options()) << e.name();
    for (const auto& s : proto.service()) {
      EXPECT_FALSE(s.has_options()) << s.name();
      for (const auto& m : s.method()) EXPECT_FALSE(m.has_options()) << m.name();
    }
  }
}

TEST(Schema, PublicImportsMakeHeaderTypesVisibleThroughRpc) {
  // sm_state uses nothing from rpc, yet its import brings the header types
  // into scope of anything that imports rpc.
  const auto* rpc = Pool().FindFileByName("pontix/protocol/common/rpc.proto");
  ASSERT_NE(rpc, nullptr);
  ASSERT_EQ(rpc->public_dependency_count(), 2);
  EXPECT_EQ(rpc->public_dependency(1)->name(), "pontix/protocol/common/header.proto");
  // Follows two public hops, rpc to header to control_source, which is how ControlSource becomes
  // visible to a file that imports just rpc.
  EXPECT_EQ(rpc->public_dependency(1)->public_dependency(1)->name(), "pontix/protocol/common/control_source.proto");
}

struct MethodCase {
  std::string name, input, output;
  // ElementsAreArray compares elements with ==; the defaulted operator requires name, input and
  // output all to match.
  bool operator==(const MethodCase&) const = default;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MethodCase. A mismatch then reads like ExecuteAction(pontix.protocol.SmActionRequest) ->
// pontix.protocol.CommonResponse instead of a dump of bytes.
void PrintTo(const MethodCase& m, std::ostream* os) { *os << m.name << "(" << m.input << ") -> " << m.output; }

TEST(Schema, ServicesListTheirMethodsInOrder) {
  struct ServiceCase {
    const char* full_name;
    std::vector<MethodCase> methods;
  };
  const std::vector<ServiceCase> cases = {
      {"pontix.protocol.SmService",
       {{"CheckRobotConnectable", "pontix.protocol.CheckRobotConnectableReq",
         "pontix.protocol.CheckRobotConnectableRsp"},
        {"SetRobotConnectable", "pontix.protocol.SetRobotConnectableReq", "pontix.protocol.SetRobotConnectableRsp"},
        {"ActivateRobot", "pontix.protocol.CommonRequest", "pontix.protocol.CommonResponse"},
        {"CheckRobotActive", "pontix.protocol.CommonRequest", "pontix.protocol.CheckRobotActiveRsp"},
        {"DeactivateRobot", "pontix.protocol.CommonRequest", "pontix.protocol.CommonResponse"}}},
      {"pontix.protocol.SmNodeService",
       {{"ExecuteAction", "pontix.protocol.SmActionRequest", "pontix.protocol.CommonResponse"},
        {"ExecuteFallback", "pontix.protocol.SmFallbackRequest", "pontix.protocol.CommonResponse"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    const auto* service = Pool().FindServiceByName(c.full_name);
    ASSERT_NE(service, nullptr);
    // SmActionRequest marks the file the services belong to; a service moved to another file fails
    // here even if its methods still match.
    EXPECT_EQ(service->file(), pp::SmActionRequest::descriptor()->file());
    std::vector<MethodCase> methods;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      // With both flags false, a call takes one request and gives one response.
      EXPECT_FALSE(m->client_streaming()) << m->name();
      EXPECT_FALSE(m->server_streaming()) << m->name();
      methods.push_back({m->name(), m->input_type()->full_name(), m->output_type()->full_name()});
    }
    // Order counts: the same methods declared in another order fail, even though each still
    // matches by name and types.
    EXPECT_THAT(methods, ElementsAreArray(c.methods));
  }
}

}  // namespace
}  // namespace kelvoe::protocol_test
