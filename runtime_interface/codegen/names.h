#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace kelvo::codegen {

// "::pkg::sub::Outer_Inner": the C++ name protoc's message code gives a message.
std::string QualifiedClassName(const google::protobuf::Descriptor* message);

// "a::b" for package "a.b"; empty for no package.
std::string PackageNamespace(const google::protobuf::FileDescriptor* file);

// "check_robot_connectable" for "CheckRobotConnectable": the field name a
// wrapper gives a method's handle.
std::string SnakeCase(std::string_view camel);

// The file name without its ".proto" suffix ("pontix/protocol/sm/sm_service").
std::string FileStem(const google::protobuf::FileDescriptor* file);

}  // namespace kelvo::codegen
