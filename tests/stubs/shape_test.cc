// The generated stubs have exactly the classes, bases, methods and wrappers
// that the two services call for, in schema order.

#include <fstream>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/type_support/protobuf_type_support.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"

namespace {

namespace pp = pontix::protocol;
using kelvo::rpc::ContextRef;
using kelvo::rpc::Status;
using Callback = std::function<void(Status)>&&;

using Names = std::vector<std::string>;
// Order matters: these lists are compared as vectors with the methods found in the header, so a
// reordered method fails just like a missing one.
const Names kSmServiceMethods = {"CheckRobotConnectable", "SetRobotConnectable", "ActivateRobot", "CheckRobotActive",
                                 "DeactivateRobot"};
const Names kSmNodeServiceMethods = {"ExecuteAction", "ExecuteFallback"};

// Signatures, flavour by flavour: a mismatch fails to compile.
#define KELVOE_EXPECT_METHOD(Service, Method, Req, Rsp)                                                            \
  static_assert(std::is_same_v<decltype(&pp::Service##CoProxy::Method),                                          \
                               unifex::task<Status> (pp::Service##CoProxy::*)(ContextRef, const pp::Req&, pp::Rsp&)>); \
  static_assert(std::is_same_v<decltype(&pp::Service##SyncProxy::Method),                                        \
                               Status (pp::Service##SyncProxy::*)(ContextRef, const pp::Req&, pp::Rsp&)>);            \
  static_assert(std::is_same_v<decltype(&pp::Service##AsyncProxy::Method),                                       \
                               void (pp::Service##AsyncProxy::*)(ContextRef, const pp::Req&, pp::Rsp&, Callback)>);   \
  static_assert(std::is_same_v<decltype(&pp::Service##FutureProxy::Method),                                      \
                               std::future<Status> (pp::Service##FutureProxy::*)(ContextRef, const pp::Req&,         \
                                                                                 pp::Rsp&)>);                         \
  static_assert(std::is_same_v<decltype(&pp::Service##CoService::Method),                                        \
                               unifex::task<Status> (pp::Service##CoService::*)(ContextRef, const pp::Req&,          \
                                                                                pp::Rsp&)>);                          \
  static_assert(std::is_same_v<decltype(&pp::Service##SyncService::Method),                                      \
                               Status (pp::Service##SyncService::*)(ContextRef, const pp::Req&, pp::Rsp&)>);          \
  static_assert(std::is_same_v<decltype(&pp::Service##AsyncService::Method),                                     \
                               void (pp::Service##AsyncService::*)(ContextRef, const pp::Req&, pp::Rsp&, Callback)>)

// Each use checks one method in all seven flavours. The type of a member pointer names the class
// that declares the member, so a method merely inherited from a base would not match. An
// overloaded method name would not compile either, as decltype could not pick one. The macro body
// ends without a semicolon; the use supplies it.
KELVOE_EXPECT_METHOD(SmService, CheckRobotConnectable, CheckRobotConnectableReq, CheckRobotConnectableRsp);
KELVOE_EXPECT_METHOD(SmService, SetRobotConnectable, SetRobotConnectableReq, SetRobotConnectableRsp);
KELVOE_EXPECT_METHOD(SmService, ActivateRobot, CommonRequest, CommonResponse);
// Same request type as its neighbours ActivateRobot and DeactivateRobot, but a response type of
// its own.
KELVOE_EXPECT_METHOD(SmService, CheckRobotActive, CommonRequest, CheckRobotActiveRsp);
KELVOE_EXPECT_METHOD(SmService, DeactivateRobot, CommonRequest, CommonResponse);
// The two node methods differ in their request types and share CommonResponse.
KELVOE_EXPECT_METHOD(SmNodeService, ExecuteAction, SmActionRequest, CommonResponse);
KELVOE_EXPECT_METHOD(SmNodeService, ExecuteFallback, SmFallbackRequest, CommonResponse);
#undef KELVOE_EXPECT_METHOD

// One check per flavour, alternating between the services; the header scan below covers every
// combination. is_base_of ignores access, and it is the scan that insists on public inheritance.
static_assert(std::is_base_of_v<kelvo::rpc::CoProxyBase, pp::SmServiceCoProxy>);
static_assert(std::is_base_of_v<kelvo::rpc::SyncProxyBase, pp::SmNodeServiceSyncProxy>);
static_assert(std::is_base_of_v<kelvo::rpc::AsyncProxyBase, pp::SmServiceAsyncProxy>);
static_assert(std::is_base_of_v<kelvo::rpc::FutureProxyBase, pp::SmNodeServiceFutureProxy>);
static_assert(std::is_base_of_v<kelvo::rpc::CoServiceBase, pp::SmNodeServiceCoService>);
// The sync and async services sit directly on ServiceBase, whereas the coroutine services have a
// base of their own.
static_assert(std::is_base_of_v<kelvo::rpc::ServiceBase, pp::SmServiceSyncService>);
static_assert(std::is_base_of_v<kelvo::rpc::ServiceBase, pp::SmNodeServiceAsyncService>);
// Proxies add no fields to their bases.
static_assert(sizeof(pp::SmServiceCoProxy) == sizeof(kelvo::rpc::CoProxyBase));
static_assert(sizeof(pp::SmNodeServiceSyncProxy) == sizeof(kelvo::rpc::SyncProxyBase));
// The cast succeeds only if an overload with exactly this parameter list exists.
static_assert(std::is_same_v<decltype(static_cast<bool (*)(kelvo::rpc::RpcHandleRef, std::string_view)>(
                                 &pp::RegisterSmServiceClientFunc)),
                             bool (*)(kelvo::rpc::RpcHandleRef, std::string_view)>);
// The form without a name must be a real overload: a default argument on the two-parameter
// function would not convert to this one-parameter pointer type.
static_assert(std::is_same_v<decltype(static_cast<bool (*)(kelvo::rpc::RpcHandleRef)>(
                                 &pp::RegisterSmNodeServiceClientFunc)),
                             bool (*)(kelvo::rpc::RpcHandleRef)>);

// class name -> (base, methods in declaration order), read from the
// generated header.
std::map<std::string, std::pair<std::string, Names>> ReadGeneratedClasses() {
  std::ifstream in(KELVOE_STUBS_HEADER);
  // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. If the file
  // cannot be opened, the loop ends at once and the empty map makes the comparison fail too.
  EXPECT_TRUE(in) << KELVOE_STUBS_HEADER;
  // The three patterns match the header as text, so they depend on its exact spacing, its leading
  // "::" qualifiers and the parameter name ctx. A change of layout in the generated code must be
  // followed here.
  const std::string class_intro = "class ";
  const std::string base_intro = " : public ::kelvo::rpc::";
  const std::string first_param = "(::kelvo::rpc::ContextRef ctx,";
  std::map<std::string, std::pair<std::string, Names>> classes;
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    const size_t base = line.find(base_intro);
    // The class must start in the first column and open its body on the same line, which leaves
    // out forward declarations. An empty line fails the first test, so back() is not called on it.
    if (line.rfind(class_intro, 0) == 0 && base != std::string::npos && line.back() == '{') {
      // For "class SmServiceCoProxy : public ::kelvo::rpc::CoProxyBase {", base is 22, so this
      // takes 16 characters from offset 6: "SmServiceCoProxy".
      current = line.substr(class_intro.size(), base - class_intro.size());
      const size_t base_begin = base + base_intro.size();
      // Continuing the example, base_begin is 22 + 24 = 46, and the next space is at 57, which
      // yields the 11 characters "CoProxyBase".
      classes[current].first = line.substr(base_begin, line.find(' ', base_begin) - base_begin);
    } else if (line == "};") {
      // Only an unindented "};" ends a class. Clearing the name keeps matching lines between
      // classes from being credited to the previous one.
      current.clear();
    } else if (const size_t params = line.find(first_param); !current.empty() && params != std::string::npos) {
      // The name lies between the last space before the parenthesis and the parenthesis itself: "
      // ExecuteAction(" gives "ExecuteAction". With no space at all, npos + 1 wraps to 0 and the
      // name starts at the line's beginning.
      const size_t name_begin = line.rfind(' ', params) + 1;
      classes[current].second.push_back(line.substr(name_begin, params - name_begin));
    }
  }
  return classes;
}

TEST(GeneratedShape, EachServiceHasExactlyItsSevenClassesAndMethodsInSchemaOrder) {
  std::map<std::string, std::pair<std::string, Names>> expected;
  // The service names decay to const char*, so both pairs have the same type and can share one
  // list.
  for (const auto& [service, methods] : {std::pair{"SmService", kSmServiceMethods},
                                         std::pair{"SmNodeService", kSmNodeServiceMethods}}) {
    // Converted to std::string so that + can append the flavour suffix.
    const std::string s = service;
    expected[s + "CoProxy"] = {"CoProxyBase", methods};
    expected[s + "SyncProxy"] = {"SyncProxyBase", methods};
    expected[s + "AsyncProxy"] = {"AsyncProxyBase", methods};
    expected[s + "FutureProxy"] = {"FutureProxyBase", methods};
    expected[s + "CoService"] = {"CoServiceBase", methods};
    expected[s + "SyncService"] = {"ServiceBase", methods};
    expected[s + "AsyncService"] = {"ServiceBase", methods};
  }
  // Map equality works both ways: a missing class fails, and so does an extra one with a
  // kelvo::rpc base. Two services with seven flavours make 14 entries.
  EXPECT_EQ(ReadGeneratedClasses(), expected);
}

// What one wrapper must carry, by position: entry i of a table is compared with func_wrappers[i].
struct WrapperCase {
  const char* name;
  const kelvo_type_support_base_t* req;
  const kelvo_type_support_base_t* rsp;
};

template <class Service>
void ExpectWrappers(const char* service_name, const std::vector<WrapperCase>& cases) {
  Service service;
  EXPECT_EQ(service.rpc_type, "pb");
  EXPECT_EQ(service.service_name, service_name);
  // Must be fatal, since the loop indexes the wrappers by the length of the table.
  ASSERT_EQ(service.func_wrappers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& w = service.func_wrappers[i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(w.func_name, cases[i].name);
    EXPECT_EQ(w.custom_type_support, nullptr);
    // Type supports are compared by address, which relies on GetProtobufMessageTypeSupport
    // returning the same pointer each time for a given message type.
    EXPECT_EQ(w.req_type_support, cases[i].req);
    EXPECT_EQ(w.rsp_type_support, cases[i].rsp);
    // A filled-in service function, even though no method is overridden here.
    EXPECT_FALSE(w.service_func.Empty());
  }
}

TEST(GeneratedShape, ServicesDescribeTheirMethodsToTheRuntimeInSchemaOrder) {
  using kelvo::GetProtobufMessageTypeSupport;
  // One table serves all three flavours of the service, because the description given to the
  // runtime must not depend on how the methods are written.
  const std::vector<WrapperCase> sm = {
      {"CheckRobotConnectable", GetProtobufMessageTypeSupport<pp::CheckRobotConnectableReq>(),
       GetProtobufMessageTypeSupport<pp::CheckRobotConnectableRsp>()},
      {"SetRobotConnectable", GetProtobufMessageTypeSupport<pp::SetRobotConnectableReq>(),
       GetProtobufMessageTypeSupport<pp::SetRobotConnectableRsp>()},
      {"ActivateRobot", GetProtobufMessageTypeSupport<pp::CommonRequest>(),
       GetProtobufMessageTypeSupport<pp::CommonResponse>()},
      {"CheckRobotActive", GetProtobufMessageTypeSupport<pp::CommonRequest>(),
       GetProtobufMessageTypeSupport<pp::CheckRobotActiveRsp>()},
      {"DeactivateRobot", GetProtobufMessageTypeSupport<pp::CommonRequest>(),
       GetProtobufMessageTypeSupport<pp::CommonResponse>()},
  };
  const std::vector<WrapperCase> node = {
      {"ExecuteAction", GetProtobufMessageTypeSupport<pp::SmActionRequest>(),
       GetProtobufMessageTypeSupport<pp::CommonResponse>()},
      {"ExecuteFallback", GetProtobufMessageTypeSupport<pp::SmFallbackRequest>(),
       GetProtobufMessageTypeSupport<pp::CommonResponse>()},
  };
  ExpectWrappers<pp::SmServiceCoService>("pontix.protocol.SmService", sm);
  ExpectWrappers<pp::SmServiceSyncService>("pontix.protocol.SmService", sm);
  ExpectWrappers<pp::SmServiceAsyncService>("pontix.protocol.SmService", sm);
  ExpectWrappers<pp::SmNodeServiceCoService>("pontix.protocol.SmNodeService", node);
  ExpectWrappers<pp::SmNodeServiceSyncService>("pontix.protocol.SmNodeService", node);
  ExpectWrappers<pp::SmNodeServiceAsyncService>("pontix.protocol.SmNodeService", node);
}

TEST(GeneratedShape, ProxiesStartWithTheDefaultNameAndNoDefaultContext) {
  // A null handle is enough to construct a proxy; nothing is called through it in this test.
  const kelvo::rpc::RpcHandleRef none;
  pp::SmServiceCoProxy co(none);
  pp::SmNodeServiceFutureProxy future(none);
  // The second argument replaces the default service name for this one proxy.
  pp::SmNodeServiceSyncProxy named(none, "custom");
  EXPECT_EQ(co.rpc_type, "pb");
  EXPECT_EQ(co.service_name, "pontix.protocol.SmService");
  EXPECT_EQ(future.service_name, "pontix.protocol.SmNodeService");
  EXPECT_EQ(named.service_name, "custom");
  EXPECT_EQ(co.default_context, nullptr);
}

}  // namespace
