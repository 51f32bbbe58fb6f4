#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvoe::cfg {

/// YAML form of an options record, field by field under the field names.
/// Specialise for each options type T:
///   static YAML::Node Write(T const&);            // a fresh map with every key
///   static void Read(YAML::Node const&, T& out);  // all or nothing; throws
///                                                 // std::runtime_error naming
///                                                 // the key that failed
template <class T>
struct YamlForm;

namespace details {

/// Reflected form of an executor handle: only its name is configured.
struct ExecutorRfl {
  std::string name;
};

/// Throws std::runtime_error unless `node` is a map.
void ExpectMap(YAML::Node const& node);

/// Read the entry `key` of the map `map` into `out`. Throws std::runtime_error
/// naming the key when it is missing or has the wrong type; `out` is then
/// unchanged.
void ReadField(YAML::Node const& map, std::string_view key, std::string& out);
void ReadField(YAML::Node const& map, std::string_view key, std::uint32_t& out);
void ReadField(YAML::Node const& map, std::string_view key, ExecutorRfl& out);

/// The map {"name": name}.
YAML::Node WriteExecutor(ExecutorRfl const& exe);

}  // namespace details
}  // namespace kelvoe::cfg
