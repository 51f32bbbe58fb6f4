// The generated wrappers have exactly the classes, fields and methods the two
// services call for, in schema order.

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "pontix/protocol/sm/sm_service.kelvoe.h"

namespace {

namespace pp = pontix::protocol;
using kelvo::rpc::ContextRef;
using kelvo::rpc::Status;
using kelvoe::core::Context;
template <class Req, class Rsp>
using Handle = kelvoe::res::Service<Req, Rsp>;

// Field types; a mismatch fails to compile.
#define KELVOE_EXPECT_FIELD(Class, field, Req, Rsp) \
  static_assert(std::is_same_v<decltype(&pp::res::Class::field), Handle<pp::Req, pp::Rsp> pp::res::Class::*>)

// The five handles that SmService and SmServiceProxy must share. The last line has no semicolon
// because each use supplies it.
#define KELVOE_EXPECT_SM_FIELDS(Class)                                                       \
  KELVOE_EXPECT_FIELD(Class, check_robot_connectable, CheckRobotConnectableReq, CheckRobotConnectableRsp); \
  KELVOE_EXPECT_FIELD(Class, set_robot_connectable, SetRobotConnectableReq, SetRobotConnectableRsp);       \
  KELVOE_EXPECT_FIELD(Class, activate_robot, CommonRequest, CommonResponse);                               \
  KELVOE_EXPECT_FIELD(Class, check_robot_active, CommonRequest, CheckRobotActiveRsp);                      \
  KELVOE_EXPECT_FIELD(Class, deactivate_robot, CommonRequest, CommonResponse)

// A pointer to member carries the class that declares the member, so these checks fail on a wrong
// handle type and also if a field moves into a base class.
KELVOE_EXPECT_SM_FIELDS(SmService);
KELVOE_EXPECT_SM_FIELDS(SmServiceProxy);
KELVOE_EXPECT_FIELD(SmNodeService, execute_action, SmActionRequest, CommonResponse);
KELVOE_EXPECT_FIELD(SmNodeService, execute_fallback, SmFallbackRequest, CommonResponse);
KELVOE_EXPECT_FIELD(SmNodeServiceProxy, execute_action, SmActionRequest, CommonResponse);
KELVOE_EXPECT_FIELD(SmNodeServiceProxy, execute_fallback, SmFallbackRequest, CommonResponse);
#undef KELVOE_EXPECT_SM_FIELDS
#undef KELVOE_EXPECT_FIELD

// Here the wrapper shares ownership of its implementation, while the implementation's owner field,
// checked below, is a raw pointer back.
static_assert(std::is_same_v<decltype(&pp::res::SmService::impl),
                             std::shared_ptr<pp::SmServiceKelvoeImpl> pp::res::SmService::*>);
static_assert(std::is_same_v<decltype(&pp::res::SmNodeService::impl),
                             std::shared_ptr<pp::SmNodeServiceKelvoeImpl> pp::res::SmNodeService::*>);

// Operations of every wrapper.
#define KELVOE_EXPECT_OPERATIONS(Class)                                                                         \
  static_assert(std::is_same_v<decltype(&pp::res::Class::Init),                                                \
                               void (pp::res::Class::*)(std::shared_ptr<Context> const&, std::string)>);       \
  static_assert(std::is_same_v<decltype(&pp::res::Class::GetMethodNames), std::vector<std::string> (*)(std::string)>)

// Init must be a non-static member, while GetMethodNames must be static because its address is a
// plain function pointer. Overloading either name would make the address ambiguous and stop
// compilation.
KELVOE_EXPECT_OPERATIONS(SmService);
KELVOE_EXPECT_OPERATIONS(SmNodeService);
KELVOE_EXPECT_OPERATIONS(SmServiceProxy);
KELVOE_EXPECT_OPERATIONS(SmNodeServiceProxy);
#undef KELVOE_EXPECT_OPERATIONS

// The implementations: Co services with the context, the owner and copies of
// the owner's handles after the base, and one override per method.
static_assert(std::is_base_of_v<pp::SmServiceCoService, pp::SmServiceKelvoeImpl>);
static_assert(std::is_base_of_v<pp::SmNodeServiceCoService, pp::SmNodeServiceKelvoeImpl>);
// A weak_ptr means the implementation does not keep the context alive, so it has to be locked
// before use.
static_assert(std::is_same_v<decltype(&pp::SmNodeServiceKelvoeImpl::ctx),
                             std::weak_ptr<Context> pp::SmNodeServiceKelvoeImpl::*>);
static_assert(std::is_same_v<decltype(&pp::SmServiceKelvoeImpl::owner), pp::res::SmService* pp::SmServiceKelvoeImpl::*>);
static_assert(std::is_same_v<decltype(&pp::SmNodeServiceKelvoeImpl::owner),
                             pp::res::SmNodeService* pp::SmNodeServiceKelvoeImpl::*>);
// The type names the implementation class itself. If the override were dropped, the address would
// resolve to a base class member and the types would differ.
static_assert(std::is_same_v<decltype(&pp::SmNodeServiceKelvoeImpl::ExecuteAction),
                             unifex::task<Status> (pp::SmNodeServiceKelvoeImpl::*)(ContextRef, const pp::SmActionRequest&,
                                                                                  pp::CommonResponse&)>);
static_assert(std::is_same_v<decltype(&pp::SmServiceKelvoeImpl::CheckRobotActive),
                             unifex::task<Status> (pp::SmServiceKelvoeImpl::*)(ContextRef, const pp::CommonRequest&,
                                                                              pp::CheckRobotActiveRsp&)>);

// No fields beyond those listed.
constexpr size_t kHandle = sizeof(Handle<pp::CommonRequest, pp::CommonResponse>);
// kHandle is measured on one instantiation, so these sums hold only while a handle's size does not
// depend on its request and response types. An extra data member that enlarges the class, or a
// first virtual function, breaks the equality.
static_assert(sizeof(pp::res::SmServiceProxy) == 5 * kHandle);
static_assert(sizeof(pp::res::SmNodeServiceProxy) == 2 * kHandle);
// shared_ptr<int> stands in for the impl pointer, whose size does not vary with the pointee.
static_assert(sizeof(pp::res::SmService) == 5 * kHandle + sizeof(std::shared_ptr<int>));
static_assert(sizeof(pp::res::SmNodeService) == 2 * kHandle + sizeof(std::shared_ptr<int>));
// Base, weak context, raw owner pointer and two handles must add up exactly, with no padding
// between or after them.
static_assert(sizeof(pp::SmNodeServiceKelvoeImpl) ==
              sizeof(pp::SmNodeServiceCoService) + sizeof(std::weak_ptr<Context>) + sizeof(void*) + 2 * kHandle);
// The implementation points back at its wrapper, which therefore stays put
// (requests read the implementation's own copies of the handles).
static_assert(!std::is_copy_constructible_v<pp::res::SmNodeService> &&
              !std::is_move_constructible_v<pp::res::SmNodeService>);
// The proxy consists of its two handles alone, so no back pointer ties it to one address.
static_assert(std::is_copy_constructible_v<pp::res::SmNodeServiceProxy>);

using Names = std::vector<std::string>;

struct Shape {
  std::string base;  // empty for the wrappers
  Names fields;
  Names methods;  // constructors and assignments left out
  // The vectors compare element by element, so a changed declaration order counts as a mismatch.
  bool operator==(const Shape&) const = default;
};

// GoogleTest finds this operator by argument lookup and uses it to print both maps when the
// comparison fails. It must stay in the same namespace as Shape.
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  os << "{base " << s.base << "; fields";
  for (const auto& f : s.fields) os << ' ' << f;
  os << "; methods";
  for (const auto& m : s.methods) os << ' ' << m;
  return os << '}';
}

// Reads the class and struct definitions of the generated header: name ->
// base, member variables and member functions in declaration order.
std::map<std::string, Shape> ReadGenerated() {
  std::ifstream in(KELVOE_WRAPPERS_HEADER);
  // A non-fatal check is needed because ASSERT_TRUE cannot be used in a function that returns a
  // value. If the open fails, the loop reads nothing and the returned map is empty, so the
  // comparison fails too.
  EXPECT_TRUE(in) << KELVOE_WRAPPERS_HEADER;
  std::map<std::string, Shape> shapes;
  // Name of the class being read, empty between classes.
  std::string current;
  std::string line;
  while (std::getline(in, line)) {
    // Matching is by text layout: the definition starts in column one and its brace ends the same
    // line. Forward declarations end in a semicolon and are passed over.
    if ((line.starts_with("struct ") || line.starts_with("class ")) && line.ends_with("{")) {
      const size_t begin = line.find(' ') + 1;
      // For "struct SmServiceKelvoeImpl : public SmServiceCoService {", begin is 7 and the name
      // runs to the next space. The base name is cut the same way after the intro text.
      current = line.substr(begin, line.find(' ', begin) - begin);
      const std::string intro = " : public ";
      if (const size_t base = line.find(intro); base != std::string::npos) {
        const size_t b = base + intro.size();
        shapes[current].base = line.substr(b, line.find(' ', b) - b);
      } else {
        // Indexing creates the entry, so a class without any members still appears in the result.
        shapes[current];
      }
    } else if (line == "};") {
      current.clear();
    } else if (!current.empty() && line.starts_with("  ") && !line.starts_with("  //") && !line.starts_with("   ")) {
      // Only lines indented by exactly two spaces get here, which leaves out function bodies and
      // wrapped parameters that are indented deeper. A parenthesis marks the line as a function.
      const size_t paren = line.find('(');
      if (paren == std::string::npos) {
        if (!line.ends_with(";")) continue;
        // Drops the initializer, or else the semicolon, then takes the last word: "  T* owner =
        // nullptr;" becomes "  T* owner" and yields "owner".
        std::string decl = line.substr(0, line.find(" = ") != std::string::npos ? line.find(" = ") : line.size() - 1);
        shapes[current].fields.push_back(decl.substr(decl.rfind(' ') + 1));
      } else {
        std::string head = line.substr(0, paren);
        std::string name = head.substr(head.rfind(' ') + 1);
        // A destructor keeps its tilde and so differs from current, which is why the expected
        // lists include destructors.
        if (name == current || name.find("operator") != std::string::npos) continue;
        shapes[current].methods.push_back(name);
      }
    }
  }
  return shapes;
}

// The static assertions above check named members; this test also catches additional classes and
// methods, which they would not notice.
TEST(GeneratedWrapperShape, ClassesFieldsAndMethodsAreExactlyTheListedOnes) {
  const Names sm_fields = {"check_robot_connectable", "set_robot_connectable", "activate_robot", "check_robot_active",
                           "deactivate_robot"};
  const Names node_fields = {"execute_action", "execute_fallback"};
  // The list is taken by value, so sm_fields and node_fields stay unchanged for the proxies, which
  // have no impl.
  auto with_impl = [](Names fields) {
    fields.push_back("impl");
    return fields;
  };
  const std::map<std::string, Shape> expected = {
      {"SmService", {"", with_impl(sm_fields), {"Init", "GetMethodNames"}}},
      {"SmServiceProxy", {"", sm_fields, {"Init", "GetMethodNames"}}},
      {"SmNodeService", {"", with_impl(node_fields), {"Init", "GetMethodNames"}}},
      {"SmNodeServiceProxy", {"", node_fields, {"Init", "GetMethodNames"}}},
      {"SmServiceKelvoeImpl",
       {"SmServiceCoService",
        [&] {
          // Context and owner come before the handles, matching the declaration order that the
          // reader records.
          Names fields = {"ctx", "owner"};
          fields.insert(fields.end(), sm_fields.begin(), sm_fields.end());
          return fields;
        }(),
        {"~SmServiceKelvoeImpl", "CheckRobotConnectable", "SetRobotConnectable", "ActivateRobot", "CheckRobotActive",
         "DeactivateRobot"}}},
      {"SmNodeServiceKelvoeImpl",
       {"SmNodeServiceCoService",
        {"ctx", "owner", "execute_action", "execute_fallback"},
        {"~SmNodeServiceKelvoeImpl", "ExecuteAction", "ExecuteFallback"}}},
  };
  // Map equality covers the keys as well, so a missing class and an unexpected one both fail.
  EXPECT_EQ(ReadGenerated(), expected);
}

}  // namespace
