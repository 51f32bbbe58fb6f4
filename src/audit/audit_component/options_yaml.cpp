/*
 * Converts the audit component's options to and from a YAML map with five keys. Write builds that
 * map from an options object, and Read requires the same keys, ignoring extra ones. Read checks
 * the node itself first, then sends each key through a ReadField overload chosen by the type of
 * its output. Those overloads look the key up with Entry and report a mistyped value through
 * Wrong, so a bad entry ends in a std::runtime_error that names its key.
 */
#include "kelvoe/audit/component/options_yaml.h"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kelvoe::cfg {
namespace {

using details::ExecutorRfl;

const char* TypeName(YAML::Node const& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a map";
    case YAML::NodeType::Undefined:
      break;
  }
  return "nothing";
}

YAML::Node Entry(YAML::Node const& map, std::string_view key) {
  // Subscripting a const node adds no entry for an absent key; it yields an undefined node. A key
  // with an empty value is defined, so it passes here and is refused by the caller's type check.
  YAML::Node value = map[std::string(key)];
  if (!value.IsDefined()) {
    throw std::runtime_error(fmt::format("Config key \"{}\" is missing", key));
  }
  return value;
}

[[noreturn]] void Wrong(std::string_view key, const char* expected, YAML::Node const& value) {
  // A scalar is quoted as written, e.g. got "abc"; other nodes have no single text, so their kind
  // is named, e.g. got a sequence.
  if (value.IsScalar()) {
    throw std::runtime_error(
        fmt::format("Config key \"{}\": expected {}, got \"{}\"", key, expected, value.Scalar()));
  }
  throw std::runtime_error(
      fmt::format("Config key \"{}\": expected {}, got {}", key, expected, TypeName(value)));
}

// The options read and written field by field under their names, each key
// required with its type: what a reflecting reader does for a plain record.
void ExpectMap(YAML::Node const& node) {
  // An empty section stops here with "got null" instead of being reported as a missing "path".
  if (!node.IsMap()) {
    throw std::runtime_error(fmt::format("Config node: expected a map, got {}", TypeName(node)));
  }
}

void ReadField(YAML::Node const& map, std::string_view key, std::string& out) {
  YAML::Node value = Entry(map, key);
  if (!value.IsScalar()) {
    Wrong(key, "a string", value);
  }
  // Scalars are taken as text, so an unquoted 123 gives "123".
  out = value.Scalar();
}

void ReadField(YAML::Node const& map, std::string_view key, std::uint32_t& out) {
  YAML::Node value = Entry(map, key);
  std::uint32_t parsed = 0;
  // yaml-cpp refuses a sign, trailing text and values out of range.
  if (!value.IsScalar() || !YAML::convert<std::uint32_t>::decode(value, parsed)) {
    Wrong(key, "an unsigned 32-bit integer", value);
  }
  out = parsed;
}

void ReadField(YAML::Node const& map, std::string_view key, ExecutorRfl& out) {
  YAML::Node value = Entry(map, key);
  // Must precede the subscript below: on a scalar, yaml-cpp would throw its own error without the
  // key.
  if (!value.IsMap()) {
    Wrong(key, "a map with \"name\"", value);
  }
  YAML::Node name = value["name"];
  if (!name.IsDefined()) {
    throw std::runtime_error(fmt::format("Config key \"{}.name\" is missing", key));
  }
  if (!name.IsScalar()) {
    Wrong(fmt::format("{}.name", key), "a string", name);
  }
  out.name = name.Scalar();
}

YAML::Node WriteExecutor(ExecutorRfl const& exe) {
  YAML::Node node(YAML::NodeType::Map);
  node["name"] = exe.name;
  return node;
}

}  // namespace

YAML::Node YamlForm<kelvoe::audit::component::AuditComponent::Options>::Write(Options const& options) {
  YAML::Node node(YAML::NodeType::Map);
  node["path"] = options.path;
  node["filename"] = options.filename;
  node["max_file_size_m"] = options.max_file_size_m;
  node["max_file_num"] = options.max_file_num;
  node["exe"] = WriteExecutor(ExecutorRfl{options.exe.name});
  return node;
}

void YamlForm<kelvoe::audit::component::AuditComponent::Options>::Read(YAML::Node const& node, Options& options) {
  ExpectMap(node);
  // Read everything before touching `options`, so a failure changes nothing.
  std::string path;
  std::string filename;
  std::uint32_t max_file_size_m = 0;
  std::uint32_t max_file_num = 0;
  ExecutorRfl exe;
  ReadField(node, "path", path);
  ReadField(node, "filename", filename);
  ReadField(node, "max_file_size_m", max_file_size_m);
  ReadField(node, "max_file_num", max_file_num);
  ReadField(node, "exe", exe);

  options.path = std::move(path);
  options.filename = std::move(filename);
  options.max_file_size_m = max_file_size_m;
  options.max_file_num = max_file_num;
  // Only the name is kept in YAML, so the executor is built anew from it.
  options.exe = ctx::Executor(std::move(exe.name));
}

}  // namespace kelvoe::cfg
