#pragma once

#include <string>
#include <string_view>

namespace kelvo::rpc {

// The full name of an RPC function: rpc type + ":/" + service name + "/" +
// function name, e.g. "pb:/pontix.protocol.SmService/CheckRobotConnectable".
// One allocation of the exact length.
inline std::string GetFullFuncName(std::string_view rpc_type, std::string_view service_name,
                                   std::string_view func_name) {
  std::string name;
  name.reserve(rpc_type.size() + 2 + service_name.size() + 1 + func_name.size());
  name.append(rpc_type).append(":/").append(service_name).append("/").append(func_name);
  return name;
}

}  // namespace kelvo::rpc
