#include "names.h"

#include <string_view>

namespace kelvo::codegen {

namespace {

std::string DotsToColons(std::string_view dotted) {
  std::string out;
  out.reserve(dotted.size() + 8);
  for (char c : dotted) {
    if (c == '.') {
      out += "::";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PackageNamespace(const google::protobuf::FileDescriptor* file) {
  return DotsToColons(file->package());
}

std::string QualifiedClassName(const google::protobuf::Descriptor* message) {
  // Nested messages are flattened with '_' by the message code generator.
  std::string name = message->name();
  for (auto* outer = message->containing_type(); outer != nullptr; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  std::string ns = PackageNamespace(message->file());
  return ns.empty() ? "::" + name : "::" + ns + "::" + name;
}

std::string SnakeCase(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + 8);
  for (size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    if (c >= 'A' && c <= 'Z') {
      // A new word starts at an upper-case letter after a lower-case one or a
      // digit, or at the last capital of a run ("RPCCall" -> "rpc_call").
      const bool after_lower = i > 0 && ((camel[i - 1] >= 'a' && camel[i - 1] <= 'z') ||
                                         (camel[i - 1] >= '0' && camel[i - 1] <= '9'));
      const bool ends_run = i > 0 && camel[i - 1] >= 'A' && camel[i - 1] <= 'Z' && i + 1 < camel.size() &&
                            camel[i + 1] >= 'a' && camel[i + 1] <= 'z';
      if (after_lower || ends_run) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::string FileStem(const google::protobuf::FileDescriptor* file) {
  std::string_view name = file->name();
  constexpr std::string_view kSuffix = ".proto";
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

}  // namespace kelvo::codegen
